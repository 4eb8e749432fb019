# SPDX-License-Identifier: MIT
# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build of its own.
ASAN_BUILD ?= build-asan
# The broker cluster's cases wait on three nats-server nodes electing
# leaders; they run once, in `make test`, where the build is not slowed by a
# sanitizer or by a second suite beside it. The bridge itself runs under the
# sanitizers in the mosquitto cases.
BROKER_CLUSTER_TESTS := ^NatsTest\.

# Halt at the first report; leaks count. abort_on_error stays off so that a
# finding ends the process with an error status that CTest sees.
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=report_objects=1

CHECK_TARGETS += check-sanitize
.PHONY: check-sanitize

check-sanitize:
	@scripts/configure $(ASAN_BUILD) -DZORV_SANITIZE=ON -DZORV_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) \
		-E '$(BROKER_CLUSTER_TESTS)'
