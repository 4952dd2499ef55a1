#!/usr/bin/env bash
# Makes the image debian:bookworm-slim in a Docker Engine that reaches no image
# registry: debootstrap builds Debian 12 from Debian's package mirror into a
# folder, trimmed the way the published slim image is (no manual pages, no
# documentation but the copyright files, no translations), and `docker import`
# tags it. The root file system is kept as a tarball in the cache folder, so
# later runs (and other engines) only import it.
#
#   scripts/debian-image.sh          make the image unless the engine has it
#
# Environment: DOCKER_HOST selects the engine (as for the docker command);
# KESTLE_CACHE_DIR is the cache folder (default /var/cache/kestle);
# DEBIAN_MIRROR the package mirror (default http://deb.debian.org/debian).
# Making the tarball needs root and debootstrap (Debian package debootstrap).
set -euo pipefail

image=debian:bookworm-slim
cache=${KESTLE_CACHE_DIR:-/var/cache/kestle}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
tarball="$cache/debian-bookworm-slim.tar.gz"

if docker image inspect "$image" >/dev/null 2>&1; then
  exit 0
fi

mkdir -p "$cache"
# One maker at a time: a second caller waits and then finds the tarball.
exec 9>"$cache/debian-image.lock"
flock 9

if [ ! -s "$tarball" ]; then
  command -v debootstrap >/dev/null || {
    echo "debian-image: debootstrap is not installed (Debian package debootstrap)" >&2
    exit 1
  }
  [ "$(id -u)" -eq 0 ] || {
    echo "debian-image: debootstrap needs root" >&2
    exit 1
  }
  root=$(mktemp -d "$cache/rootfs.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  echo "debian-image: debootstrap bookworm from $mirror (once; cached in $tarball)" >&2
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || {
    tail -n 20 "$root.log" >&2
    exit 1
  }
  rm -f "$root.log"

  # What the slim image leaves out, now and for every package installed later.
  cat >"$root/etc/dpkg/dpkg.cfg.d/docker" <<'EOF'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-exclude /usr/share/lintian/*
path-exclude /usr/share/linda/*
EOF
  find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
  find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
  rm -rf "$root"/usr/share/{man,groff,info,locale,lintian,linda}/*
  # apt keeps no package files or index translations in the image.
  cat >"$root/etc/apt/apt.conf.d/docker-clean" <<'EOF'
DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
APT::Update::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
  echo 'Acquire::Languages "none";' >"$root/etc/apt/apt.conf.d/docker-no-languages"
  # The package sources of the published image.
  rm -f "$root/etc/apt/sources.list"
  cat >"$root/etc/apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/* "$root"/var/log/* "$root"/tmp/* "$root"/root/.cache
  : >"$root/etc/hostname"
  tar -C "$root" --numeric-owner -czf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
  rm -rf "$root"
  trap - EXIT
fi

docker import --change 'CMD ["bash"]' "$tarball" "$image" >/dev/null
echo "debian-image: imported $image from $tarball" >&2
