# SPDX-License-Identifier: MIT
# What `zorv bridge` adds, beside the same message to a plain bus member:
# its own broker and two bridges on a private bus. Long, so not part of check.
BRIDGE_BENCH_FLAGS ?= --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
	--benchmark_min_time=0.3
.PHONY: bench-bridge
bench-bridge: all
	scripts/private-bus $(BUILD)/bench/zorv_bench_bridge $(BRIDGE_BENCH_FLAGS)
