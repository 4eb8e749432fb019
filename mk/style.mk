# SPDX-License-Identifier: MIT
# The tree's style and static checks: clang-format, clang-tidy and
# shellcheck. Each fails on any finding.

# Every C and C++ file of the tree, tracked or new (build directories are
# ignored by git).
STYLE_SOURCES = $(shell git ls-files --cached --others --exclude-standard \
	'*.c' '*.h' '*.cpp' '*.hpp' 2>/dev/null)
# Every shell script.
SHELL_SCRIPTS = $(filter-out %.py,$(wildcard scripts/* tests/*.sh tests/hosts/* tests/consumer/run \
	tests/packages/run tests/soak/run tests/cross/run tests/debian13/run tests/footprint/run \
	tests/support/*.sh tests/tool/*.sh tests/wireshark/*.sh tests/bridge/rabbitmq-cluster \
	bench/hosts-bench cmake/deb/*)) .ci/run
# What check-tidy reads from the build's compile_commands.json: the
# project's own sources, not those of the dependencies. The build's flags
# are gcc's, and clang does not know all of them (-Wno-restrict).
TIDY_FILES := $(abspath .)/(src|include|tools|tests|bench|fuzz|examples)/

CHECK_TARGETS += check-format check-shellcheck check-tidy
.PHONY: check-format check-shellcheck check-tidy

check-format:
	@clang-format --dry-run -Werror $(STYLE_SOURCES) && \
		echo "check-format: $(words $(STYLE_SOURCES)) files formatted as .clang-format says"

check-shellcheck:
	@shellcheck -x $(SHELL_SCRIPTS) && \
		echo "check-shellcheck: $(words $(SHELL_SCRIPTS)) scripts clean"

# The findings of one run go to $(BUILD)/tidy.log; only the diagnostics are
# shown. The compile commands are gcc's: clang-tidy passes over the gcc
# warning options that clang does not know.
check-tidy: all
	@log=$(BUILD)/tidy.log; \
	if run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet -extra-arg=-Wno-unknown-warning-option \
		'$(TIDY_FILES)' > $$log 2>&1; then \
		echo "check-tidy: no finding in $$(grep -c '^clang-tidy' $$log) files"; \
	else \
		sed 's/\x1b\[[0-9;]*m//g' $$log | \
			grep -A3 -E '(^|: )(warning|error): |^Error while processing' || tail -n 40 $$log; \
		echo "check-tidy: findings above (all of them in $$log)"; exit 1; \
	fi
