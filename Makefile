# Entry points for developers and CI. Every target installs what is missing first.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all build setup run test asan tsan fuzz clean ui certs

all: build

setup:
	@scripts/setup.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts kestle with the demo set-up (see README).
run: build
	scripts/run-demo.sh $(BUILD_DIR)/kestle

# The wildcard certificate pair for the base domain in ./certs (see README).
certs:
	scripts/certs.sh

test: build
	scripts/test.sh $(BUILD_DIR)

# AddressSanitizer + UndefinedBehaviorSanitizer build and test run.
asan:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DKESTLE_SANITIZE=address -DKESTLE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"

# ThreadSanitizer build and test run.
tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DKESTLE_SANITIZE=thread -DKESTLE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"

# Rebuilds the dashboard into ui/dist (committed, so that building kestle needs
# no Node.js). The setup script runs npm ci whenever package-lock.json changed.
ui:
	@scripts/setup.sh
	cd ui && npm run build

# The fuzz targets (libFuzzer with clang, AFL++ with g++), run for FUZZ_SECONDS
# in total (default 60).
fuzz: setup
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-fuzz-afl
