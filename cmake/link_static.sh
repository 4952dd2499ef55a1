#!/bin/sh
# Link launcher of the kestle program (src/app/CMakeLists.txt).
#
#   link_static.sh NAME... -- LINK COMMAND...
#
# Runs the link command with every shared library lib<NAME>.so[.*] on it
# replaced by the static archive lib<NAME>.a of the same folder, where that
# archive exists (Debian's -dev packages ship both). The libraries come to the
# link through the build's imported targets, which name the shared objects,
# and GNU ld binds a symbol to the first library that defines it, so the
# swap must happen in place on the command line: an archive added anywhere
# else would lose to the shared object or miss the references to it.
set -eu
names=
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
  names="$names $1"
  shift
done
[ "$#" -gt 0 ] || { echo "link_static.sh: no -- before the link command" >&2; exit 2; }
shift
for arg do
  shift
  for name in $names; do
    case $arg in
      */lib"$name".so | */lib"$name".so.*)
        if [ -f "${arg%/*}/lib$name.a" ]; then arg=${arg%/*}/lib$name.a; fi ;;
    esac
  done
  set -- "$@" "$arg"
done
exec "$@"
