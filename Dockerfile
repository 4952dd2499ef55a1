# kestle in a container: a build stage that compiles the program with its
# dashboard compiled in (ui/dist is committed, so no Node.js is needed), and a
# small runtime stage with the program, the shared libraries it links (its C++
# libraries and jemalloc are inside the program) and the CA certificates that
# verify https:// upstreams. Needs BuildKit (the default of
# `docker compose` and of Docker 23 and later) for its cache mounts.
#
#   docker compose up -d --build            (see compose.yaml)
#   docker build -t kestle .                (the image alone)

FROM debian:bookworm-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build ccache pkg-config \
      libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev libre2-dev libjemalloc-dev \
      libyaml-cpp-dev libfmt-dev nlohmann-json3-dev \
 && rm -rf /var/lib/apt/lists/*
# The sources are the build context, which holds only what .dockerignore lets
# through (the build files, the sources and the built dashboard), mounted for
# this step alone: the stage keeps nothing of the build but the program. The
# compiler cache stays with the builder between image builds, so a rebuild
# after a small change compiles only what changed. CCACHE_REMOTE_STORAGE may
# name a shared cache as well (ccache's syntax, for example
# redis://127.0.0.1:6379); empty by default. The program is optimised as
# `make build` builds it, without debugging information.
ARG CCACHE_REMOTE_STORAGE=
RUN --mount=type=bind,target=/src,rw --mount=type=cache,target=/root/.cache/ccache \
    export CCACHE_REMOTE_STORAGE="$CCACHE_REMOTE_STORAGE" CCACHE_NOHASHDIR=true \
 && cd /src \
 && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
      -DKESTLE_BUILD_TESTS=OFF -DKESTLE_BUILD_BENCH=OFF \
 && cmake --build build --target kestle \
 && install -s build/kestle /usr/local/bin/kestle

FROM debian:bookworm-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      ca-certificates libnghttp2-14 libssl3 \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /usr/local/bin/kestle /usr/local/bin/kestle
# A library missing from the list above fails the build here, not the first start.
RUN ! ldd /usr/local/bin/kestle | grep 'not found'
# The routes file and the certificates directory are mounted at these paths
# (compose.yaml), so the self report can name their folders on the host.
WORKDIR /app
ENV ROUTES_FILE=/app/routes.yaml CERTS_DIR=/app/certs
# HTTPS, the HTTP redirect, and the TCP entry points postgres, redis and mysql.
EXPOSE 9443 9080 5432 6379 3306
ENTRYPOINT ["/usr/local/bin/kestle"]
