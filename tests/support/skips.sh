# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# skips.sh - the lists of tests that a run elsewhere than on the machine
# leaves out, with why (sourced by tests/cross/run and tests/debian13/run).
#
# A list holds one test per line: a CTest regular expression, then the
# reason; '#' starts a comment. A test that the run does not leave out runs
# and must pass: one that skips itself there (its own check of what is
# missing) fails the run until it runs or is listed, so that no test stops
# running there unseen.

# skip_pattern LABEL FILE...: prints each listed test with its reason and
# sets $exclude to the one expression for CTest's -E (empty when none).
skip_pattern() {
    label=$1
    shift
    exclude=""
    while read -r pattern reason; do
        case $pattern in '' | '#'*) continue ;; esac
        echo "$label: left out: $pattern: $reason"
        exclude="${exclude:+$exclude|}$pattern"
    done <<EOF
$(cat "$@" 2>/dev/null)
EOF
}

# unlisted_skips LABEL LOG LIST: fails, naming them, when CTest's output in
# LOG shows tests that skipped themselves.
unlisted_skips() {
    skipped=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$2")
    [ -z "$skipped" ] && return 0
    echo "$1: these tests skipped themselves; make them run here, or list each in $3 with why:" >&2
    echo "$skipped" | while IFS= read -r name; do echo "  $name"; done >&2
    echo "(ctest -V -R NAME in the build shows why each skipped)" >&2
    return 1
}
