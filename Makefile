# The short way in. The build itself is CMake's.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure test check clean install

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

test: deps all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The deep check that CI runs: the tests, then every extra check that the
# parts of the project add to CHECK_TARGETS.
CHECK_TARGETS :=
-include mk/*.mk

check: test
	@set -e; for t in $(CHECK_TARGETS); do $(MAKE) --no-print-directory $$t; done

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) build-*
