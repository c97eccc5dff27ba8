# SPDX-License-Identifier: GPL-3.0-or-later
# Every target installs what is missing first (scripts/install-deps), so a
# fresh Debian 12 machine needs nothing beyond make: `run`, `demo`,
# `package` and `install` only what building and running the program (and
# making the .deb) need, the others everything.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The build's own make would announce each folder it enters.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build test test-busy test-debian13 run demo screenshot package install uninstall release bench test-sanitize clean

all: build

deps:
	@scripts/install-deps test

CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Everything, the tests included.
build: deps
	@$(CONFIGURE) -DBUILD_TESTING=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The suite as CI's machine may run it: a busy loop beside it on every
# core. Run it before you submit; BUSY_LOOPS sets how many.
BUSY_LOOPS ?= $(JOBS)
test-busy: build
	testing/busy -n $(BUSY_LOOPS) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The same suite on Debian 13, from a fresh clone of what is committed, in
# a root of its own that is made once (downloaded from the Debian mirror
# that apt uses here) and kept: scripts/debian13. Needs root or sudo.
test-debian13:
	@scripts/install-deps debian13
	scripts/debian13 make test

# Builds only the targets named in $(1). A new build folder is set up
# without the tests, which need packages of their own; one set up before
# keeps its settings.
define build_targets
@[ -f $(BUILD_DIR)/CMakeCache.txt ] || $(CONFIGURE) -DBUILD_TESTING=OFF >/dev/null
@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(1)
endef

# Installs and builds only what the program needs. With a display, opens
# the window; without one, runs the headless demo.
run:
ifneq ($(DISPLAY),)
	@scripts/install-deps run
	$(call build_targets,ondrel)
	$(BUILD_DIR)/ui/ondrel
else
	@scripts/install-deps run demo
	$(call build_targets,ondrel close_window)
	@echo "No display (DISPLAY is not set): running the headless demo instead."
	@scripts/demo $(BUILD_DIR)
endif

demo:
	@scripts/install-deps run demo
	$(call build_targets,ondrel close_window)
	@scripts/demo $(BUILD_DIR)

# The README's picture of the window.
screenshot: build
	@scripts/screenshot $(BUILD_DIR) docs/ondrel.png

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then bounded fuzzing runs of the copy's naming and of the filter of the
# tool's terminal output (clang's libFuzzer).
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DONDREL_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@# Tests that become the user "nobody" read the suppressions too: a copy
	@# where they can, as a clone in a home folder is out of their reach.
	@supp=$$(mktemp "$${TMPDIR:-/tmp}/ondrel-lsan-XXXXXX") && trap 'rm -f "$$supp"' EXIT && \
	  cp testing/lsan.supp "$$supp" && chmod 644 "$$supp" && \
	  LSAN_OPTIONS=suppressions=$$supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)
	@CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DONDREL_FUZZ=ON \
	  -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) --target reversed_path_fuzzer output_filter_fuzzer
	@corpus=$$(mktemp -d) && trap 'rm -rf "$$corpus"' EXIT && \
	  $(FUZZ_DIR)/fuzz/reversed_path_fuzzer -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(FUZZ_DIR)/ "$$corpus" fuzz/corpus
	@corpus=$$(mktemp -d) && trap 'rm -rf "$$corpus"' EXIT && \
	  $(FUZZ_DIR)/fuzz/output_filter_fuzzer -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(FUZZ_DIR)/ "$$corpus" fuzz/output-corpus

# Start-up, memory and reversal cost next to their references: one table.
bench: build
	@testing/with-xvfb $(BUILD_DIR)/bench/ondrel_bench

# What is shipped, in a folder of its own set up without the tests: the
# program and the compressed documents, nothing else. Installing does not
# build everything first, as it would by default (the benchmark's programs).
RELEASE_DIR ?= build-release
release:
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target ondrel compressed_documents

# A .deb in $(RELEASE_DIR), for: sudo apt install ./$(RELEASE_DIR)/ondrel_*.deb
# The package set adds `file`, with which the .deb's library dependencies
# are found. The same commit gives the same .deb byte for byte, wherever and
# whenever it is made: its times are the last commit's (or SOURCE_DATE_EPOCH,
# packaging/package-time.cmake), and the modes of its folders and members
# follow the umask, so that is set here.
package:
	@scripts/install-deps run package
	@$(MAKE) release
	@cd $(RELEASE_DIR) && umask 022 && cpack

# From source, under /usr/local (or PREFIX).
PREFIX ?= /usr/local
install:
	@scripts/install-deps run
	@$(MAKE) release
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX) --strip

uninstall:
	xargs -d '\n' rm -f < $(RELEASE_DIR)/install_manifest.txt

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(RELEASE_DIR)
