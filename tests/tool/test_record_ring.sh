#!/bin/sh
# SPDX-License-Identifier: MIT
# test_record_ring.sh - zorv record for long captures: the ring of files of
# --rotate and --files, their names, and the filters.
#
#   private-bus sh test_record_ring.sh ZORV
#
# Exit status 77 outside a private network namespace, or without tcpdump
# (which reads the files back).
set -u

ZORV=$1

if [ -z "${ZORV_PRIVATE_NETNS:-}" ] || [ "$(readlink /proc/self/ns/net)" != "$ZORV_PRIVATE_NETNS" ]; then
    echo "not inside a private network namespace; skipped"
    exit 77
fi
command -v tcpdump >/dev/null 2>&1 || { echo "skipped: tcpdump is not installed"; exit 77; }

T=$(mktemp -d)
PIDS=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# start_record ARGS...: zorv record in the background (pid in REC), once
# it is a member of the group.
start_record() {
    # Emptied first: the background shell truncates it only when it runs,
    # and the last recorder's line must not pass for this one's.
    : >"$T/record.err"
    "$ZORV" record -v "$@" 2>>"$T/record.err" &
    REC=$!
    PIDS="$PIDS $REC"
    i=0
    while ! grep -q "^zorv record: group " "$T/record.err"; do
        i=$((i + 1))
        [ "$i" -le 200 ] || { fail "record never joined: $(cat "$T/record.err")"; return 1; }
        sleep 0.05
    done
}
# actions FILE...: the actions of the datagrams in the files, in order.
actions() {
    for f in "$@"; do tcpdump -nn -A -r "$f" 2>/dev/null; done |
        grep -o '"action":"[^"]*"' | sed 's/"action":"//; s/"$//' | tr '\n' ' '
}
A=3f0c2a9e-0000-4000-8000-0000000000a1
B=3f0c2a9e-0000-4000-8000-0000000000b2
PAD=$(head -c 200 /dev/zero | tr '\0' x)

# A ring by size: 20 datagrams of about 400 bytes into files of 1 KiB
# (two a file), of which the last 3 are kept.
mkdir "$T/ring"
start_record --rotate 1k --files 3 -n 20 --for 30 "$T/ring/bus.pcap" || exit 1
before=$(date +%Y%m%d%H%M%S)
for i in $(seq 1 20); do
    "$ZORV" send -q --type notify --action "n$i" --body "{\"pad\":\"$PAD\"}"
done
wait "$REC" || fail "record --rotate exited with $?: $(cat "$T/record.err")"
after=$(date +%Y%m%d%H%M%S)
# shellcheck disable=SC2012 # names without odd characters
ls "$T/ring" >"$T/names"
[ "$(wc -l <"$T/names")" -eq 3 ] || fail "--files 3 kept $(wc -l <"$T/names") files: $(cat "$T/names")"
n=0
while read -r name; do
    n=$((n + 1))
    case $name in
    bus_000[0-9][0-9]_[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9].pcap) ;;
    *) fail "file name '$name' is not bus_NNNNN_YYYYmmddHHMMSS.pcap" ;;
    esac
    stamp=${name#bus_?????_}
    stamp=${stamp%.pcap}
    if [ "$stamp" -lt "$before" ] || [ "$stamp" -gt "$after" ]; then
        fail "file '$name' starts outside the recording ($before..$after)"
    fi
    size=$(stat -c %s "$T/ring/$name")
    [ "$size" -le 1024 ] || fail "file '$name' holds $size bytes, more than 1k"
done <"$T/names"
case $(sed -n 1p "$T/names") in
bus_00008_*) ;;
*) fail "the kept files are not the last three of ten: $(cat "$T/names")" ;;
esac
# shellcheck disable=SC2046 # the file names
got=$(actions $(sed "s|^|$T/ring/|" "$T/names"))
[ "$got" = "n15 n16 n17 n18 n19 n20 " ] || fail "the kept files hold '$got', not the last 6 datagrams"
grep -q "^zorv record: 20 datagrams, .* in 10 files (3 kept, the last $T/ring/bus_00010_" "$T/record.err" ||
    fail "summary: $(tail -n 1 "$T/record.err")"

# A ring by time: a datagram, one more a little over a second later, a
# third at once: two files, the second holding two.
mkdir "$T/timed"
start_record --rotate 1s -n 3 --for 30 "$T/timed/bus.pcap" || exit 1
"$ZORV" send -q --type notify --action first
sleep 1.2
"$ZORV" send -q --type notify --action second
"$ZORV" send -q --type notify --action third
wait "$REC" || fail "record --rotate 1s exited with $?"
set -- "$T"/timed/bus_*.pcap
[ "$#" -eq 2 ] || fail "--rotate 1s made $# files: $*"
[ "$(actions "$1")" = "first " ] || fail "the first file of --rotate 1s holds '$(actions "$1")'"
[ "$(actions "$2")" = "second third " ] || fail "the second file of --rotate 1s holds '$(actions "$2")'"

# Filters: each list on its own and together; a datagram that is no
# message passes none of them.
sendall() {
    "$ZORV" send -q --as "$A" --dev-type sensor.temp --type notify --action alive --body '{"timeout":60}'
    "$ZORV" send -q --as "$B" --dev-type light.dimmer --type notify --action alive --body '{"timeout":60}'
    "$ZORV" send -q --as "$A" --dev-type sensor.temp --type notify --action measure
    "$ZORV" send -q --as "$B" --dev-type light.dimmer --type request --action getDescription --to "$A"
    bash -c 'printf "not json" >/dev/udp/239.255.77.77/7477' 2>/dev/null ||
        python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"not json", ("239.255.77.77", 7477))'
    "$ZORV" send -q --as "$A" --dev-type sensor.temp --type notify --action last
}
# filter|actions recorded
while IFS='|' read -r filter want; do
    # The last datagram of each case ends it: its count is the number
    # that the filter lets through.
    count=$(printf '%s' "$want" | wc -w)
    # shellcheck disable=SC2086 # the filter's words
    start_record $filter -n "$count" --for 15 "$T/f.pcap" || exit 1
    sendall
    wait "$REC" || fail "record $filter exited with $?"
    got=$(actions "$T/f.pcap")
    [ "$got" = "$want " ] || fail "record $filter: '$got', want '$want '"
done <<EOF
--type notify|alive alive measure last
--action alive,last|alive alive last
--source $A|alive measure last
--dev-type light.dimmer,none.such --action alive,getDescription|alive getDescription
--type notify --source $B --action alive|alive
EOF
# Without a filter the datagram that is no message is there too.
start_record -n 6 --for 15 "$T/all.pcap" || exit 1
sendall
wait "$REC" || fail "record without filters exited with $?"
[ "$(tcpdump -nn -r "$T/all.pcap" 2>/dev/null | wc -l)" -eq 6 ] || fail "record without filters missed datagrams"

# Usage errors, one line each.
for args in "--rotate 0 x.pcap" "--rotate 10q x.pcap" "--rotate 100 --files 0 x.pcap" "--files 2 x.pcap" \
    "--rotate 1M -"; do
    # shellcheck disable=SC2086 # the words of the case
    "$ZORV" record $args >"$T/out" 2>"$T/err"
    st=$?
    [ "$st" -eq 2 ] || fail "record $args: status $st, not 2"
    [ "$(wc -l <"$T/err")" -eq 1 ] || fail "record $args: $(cat "$T/err")"
done

if [ "$failures" -ne 0 ]; then
    echo "record ring: $failures failure(s)" >&2
    exit 1
fi
echo "record ring: all passed"
