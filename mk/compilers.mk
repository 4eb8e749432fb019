# SPDX-License-Identifier: MIT
# The tree built by both compilers, warnings as errors, each in
# build-<compiler>-<type>: gcc in Debug and Release (its warnings depend on
# the optimizer's flow analysis, so both levels are built) and clang in
# Release (its warnings come from the front end, whatever the level). The
# suite runs in gcc Debug, the one build with assertions on, and in clang
# Release; `make test` has run it in the gcc RelWithDebInfo build already.
COMPILER_BUILDS := gcc-Debug gcc-Release clang-Release
COMPILER_BUILDS_TESTED := gcc-Debug clang-Release
# Most of the suite waits on the bus, not on the processor: twice as many
# tests as cores halves the time of a run.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

CHECK_TARGETS += check-compilers
.PHONY: check-compilers

# Each build's output goes to its own log, shown when it fails.
check-compilers:
	@set -e; for b in $(COMPILER_BUILDS); do \
	  dir=build-$$b; mkdir -p $$dir; \
	  case $$b in gcc-*) cc=gcc cxx=g++ ;; clang-*) cc=clang cxx=clang++ ;; esac; \
	  if ! { CC=$$cc CXX=$$cxx scripts/configure $$dir -DCMAKE_BUILD_TYPE=$${b#*-} \
	           -DZORV_WERROR=ON $(CMAKE_FLAGS) && \
	         cmake --build $$dir -j $(JOBS); } > $$dir/build.log 2>&1; then \
	    tail -n 80 $$dir/build.log; echo "check-compilers: $$b: the build FAILED"; exit 1; fi; \
	  echo "check-compilers: $$b: built with -Werror"; \
	done; \
	for b in $(COMPILER_BUILDS_TESTED); do \
	  dir=build-$$b; \
	  if ! ctest --test-dir $$dir --output-on-failure -j $(TEST_JOBS) \
	       -E '$(BROKER_CLUSTER_TESTS)' > $$dir/test.log 2>&1; then \
	    grep -v '^ *[0-9]*/[0-9]* Test *#.* Passed' $$dir/test.log | tail -n 120; \
	    echo "check-compilers: $$b: tests FAILED"; exit 1; fi; \
	  echo "check-compilers: $$b: $$(grep 'tests passed' $$dir/test.log)"; \
	done
