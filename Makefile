# SPDX-License-Identifier: MIT
# The short way in. The build itself is CMake's.
# No "Entering directory" lines from the make that CMake runs below.
MAKEFLAGS += --no-print-directory
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps deps-test configure test check deep-check clean bench install demo

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# What the suite needs (`make test`), and everything (`make deps`, `make
# check`, `make deep-check`): scripts/deps has the sets.
deps:
	@scripts/deps all

deps-test:
	@scripts/deps test

# Configures $(BUILD) when it has not been, and again whenever CMAKE_FLAGS
# differ from those of its last configure.
configure:
	@scripts/configure $(BUILD) $(CMAKE_FLAGS)

# Under CI (CI=true) a machine without namespaces, or any test skipped
# but those that only the deep checks run, fails the run with the reason.
test: deps-test all
	@tests/check_ci_skips.py namespace scripts/private-bus
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --output-junit ctest-junit.xml
	@tests/check_ci_skips.py report $(BUILD)/ctest-junit.xml

# The deep checks that the parts of the project add to CHECK_TARGETS
# (sanitizers, valgrind, fuzzing, install, many hosts; what each does and
# how long it takes is in docs/testing.md). `make check` runs
# the tests first; `make deep-check` runs only the deep checks, for CI,
# which has just run `make test`.
CHECK_TARGETS :=
# The checks that do not fit in CI's time (the cross builds under
# emulation, the next Debian): `make check` runs them after the deep checks.
LONG_CHECK_TARGETS :=
-include mk/*.mk

check: deps test deep-check
	@set -e; for t in $(LONG_CHECK_TARGETS); do $(MAKE) --no-print-directory $$t; done

# The deep checks do not depend on each other: they run side by side when
# the machine has the cores, CHECK_JOBS at once (a quarter of the cores, at
# least one), each building with CHECK_JOB_CORES of them (at least 2). The
# longest start first. Each check writes to a log of its own in
# $(CHECK_LOGS), and its line is printed when it ends; at the end, the log
# of every check that failed, and which they were. Each check builds in a
# directory of its own (build-asan, build-gcc-Debug, ...) and the private
# buses are namespaces without names, so two never share one; the checks
# that read $(BUILD) find it built by `all` here and do not build it again.
CHECK_JOBS ?= $(shell n=$$(( $(JOBS) / 4 )); echo $$(( n > 0 ? n : 1 )))
CHECK_JOB_CORES ?= $(shell n=$$(( $(JOBS) / $(CHECK_JOBS) )); echo $$(( n > 2 ? n : 2 )))
CHECK_LOGS ?= $(BUILD)/deep-check
CHECK_LONGEST := check-compilers check-sanitize check-tidy check-packages check-fuzz check-valgrind \
	check-hosts check-consumer check-tsan
CHECK_ORDER = $(filter $(CHECK_TARGETS),$(CHECK_LONGEST)) $(filter-out $(CHECK_LONGEST),$(CHECK_TARGETS))

deep-check: deps all
	@rm -rf $(CHECK_LOGS); mkdir -p $(CHECK_LOGS)
	@echo "deep-check: $(words $(CHECK_TARGETS)) checks, $(CHECK_JOBS) at a time, logs in $(CHECK_LOGS)"
	@$(MAKE) --no-print-directory -k -j $(CHECK_JOBS) $(addprefix run-,$(CHECK_ORDER)) \
		JOBS=$(CHECK_JOB_CORES) CHECK_LOGS=$(CHECK_LOGS) || true
	@scripts/deep-check-summary $(CHECK_LOGS) $(CHECK_ORDER)

# One deep check, its output in its log, its status and seconds beside it.
# `all` has been made by deep-check: -o keeps the check from making it
# again while others read the build.
run-%:
	@start=$$(date +%s); status=0; \
	$(MAKE) --no-print-directory -o all -o configure $* > $(CHECK_LOGS)/$*.log 2>&1 || status=$$?; \
	took=$$(( $$(date +%s) - start )); echo "$$status $$took" > $(CHECK_LOGS)/$*.status; \
	if [ $$status -eq 0 ]; then echo "deep-check: $* passed ($$took s)"; \
	else echo "deep-check: $* FAILED ($$took s)"; fi

# The library against the floor of the same work done directly, with the
# ratio table at the end; long, so not part of check. The JSON results in
# $(BUILD)/bench.json compare one commit with another.
BENCH_FLAGS ?= --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
	--benchmark_display_aggregates_only=true --benchmark_min_time=0.1 \
	--benchmark_out=$(BUILD)/bench.json --benchmark_out_format=json
# The benchmarks of single pieces, which open no socket: one list, so that
# what is run is what was just built.
BENCH_PIECES := zorv_bench_locator zorv_bench_pieces zorv_bench_guard zorv_bench_federation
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
