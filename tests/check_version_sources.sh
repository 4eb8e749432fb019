#!/bin/sh
# SPDX-License-Identifier: MIT
# check_version_sources.sh HEADER MANUAL... - the manual pages name the
# release of the header: its ZORV_VERSION_MAJOR.MINOR in their .TH line.
# CMake and the Python package read the version from the header itself.
set -eu
header=$1
shift
part() {
    sed -n "s/^#define ZORV_VERSION_$1 \([0-9][0-9]*\)\$/\1/p" "$header"
}
major=$(part MAJOR)
minor=$(part MINOR)
if [ -z "$major" ] || [ -z "$minor" ]; then
    echo "$header: no ZORV_VERSION_MAJOR or _MINOR" >&2
    exit 1
fi
want="libzorv $major.$minor"
status=0
for page in "$@"; do
    th=$(grep -m 1 '^\.TH ' "$page" || true)
    case $th in
    *"\"$want\""*) ;;
    *)
        echo "$page: the .TH line names another release than \"$want\": $th" >&2
        status=1
        ;;
    esac
done
[ $status -ne 0 ] || echo "the manual pages name $want, as $header does"
exit $status
