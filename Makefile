# Every target installs what is missing first (scripts/install-deps), so a
# fresh Debian 12 machine needs nothing beyond make.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test run clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: build
	@echo "The window is not there yet; the core is built and tested by 'make test'."

clean:
	rm -rf $(BUILD_DIR)
