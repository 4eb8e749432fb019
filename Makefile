# SPDX-License-Identifier: MIT
# The short way in. The build itself is CMake's.
# No "Entering directory" lines from the make that CMake runs below.
MAKEFLAGS += --no-print-directory
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure test check deep-check clean bench install demo

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps

# Configures $(BUILD) when it has not been, and again whenever CMAKE_FLAGS
# differ from those of its last configure.
configure:
	@scripts/configure $(BUILD) $(CMAKE_FLAGS)

# Under CI (CI=true) a machine without namespaces, or any test skipped
# but those that only the deep checks run, fails the run with the reason.
test: deps all
	@tests/check_ci_skips.py namespace scripts/private-bus
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --output-junit ctest-junit.xml
	@tests/check_ci_skips.py report $(BUILD)/ctest-junit.xml

# The deep checks that the parts of the project add to CHECK_TARGETS
# (sanitizers, valgrind, fuzzing, install, many hosts). `make check` runs
# the tests first; `make deep-check` runs only the deep checks, for CI,
# which has just run `make test`.
CHECK_TARGETS :=
# The checks that do not fit in CI's time (the cross builds under
# emulation, the next Debian): `make check` runs them after the deep checks.
LONG_CHECK_TARGETS :=
-include mk/*.mk

check: test deep-check
	@set -e; for t in $(LONG_CHECK_TARGETS); do $(MAKE) --no-print-directory $$t; done

deep-check: all
	@set -e; for t in $(CHECK_TARGETS); do $(MAKE) --no-print-directory $$t; done

# The library against the floor of the same work done directly, with the
# ratio table at the end; long, so not part of check. The JSON results in
# $(BUILD)/bench.json compare one commit with another.
BENCH_FLAGS ?= --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
	--benchmark_display_aggregates_only=true --benchmark_min_time=0.1 \
	--benchmark_out=$(BUILD)/bench.json --benchmark_out_format=json
# The benchmarks of single pieces, which open no socket: one list, so that
# what is run is what was just built.
BENCH_PIECES := zorv_bench_locator zorv_bench_pieces
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target zorv_bench $(BENCH_PIECES)
	scripts/private-bus $(BUILD)/bench/zorv_bench $(BENCH_FLAGS)
	@set -e; for b in $(BENCH_PIECES); do $(BUILD)/bench/$$b --benchmark_min_time=0.2; done

# A few simulated devices and a discovery of them, on a private bus.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zorv_tool
	scripts/private-bus $(BUILD)/tools/zorv demo

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) build-*
