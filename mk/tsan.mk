# SPDX-License-Identifier: MIT
# Three buses read at once from three threads (one in batches) while three
# more send, under ThreadSanitizer: a build of the library's objects and that
# one test only, then one run.
TSAN_BUILD ?= build-tsan

CHECK_TARGETS += check-tsan
.PHONY: check-tsan

check-tsan:
	@scripts/configure $(TSAN_BUILD) -DZORV_SANITIZE_THREAD=ON -DZORV_BUILD_TOOLS=OFF \
		  -DZORV_BUILD_BENCH=OFF -DZORV_BUILD_FUZZ=OFF -DZORV_BUILD_EXAMPLES=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_threads
	@TSAN_OPTIONS=halt_on_error=1:exitcode=66 timeout 300 $(TSAN_BUILD)/tests/test_threads \
		--gtest_brief=1 && echo "check-tsan: no data race with three buses read at once"
