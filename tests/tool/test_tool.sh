#!/bin/sh
# SPDX-License-Identifier: MIT
# test_tool.sh - the zorv tool end to end, on a private bus.
#
#   private-bus sh test_tool.sh ZORV CASE
#
# ZORV is the tool's binary, CASE one of the case_* functions below without
# the prefix. Exit status 0 when every check of the case passed, 77 when
# this is not a private network namespace (nothing is run then), or a tool
# that the case needs is missing, 1 otherwise.
set -u

ZORV=$1
CASE=$2

if [ -z "${ZORV_PRIVATE_NETNS:-}" ] || [ "$(readlink /proc/self/ns/net)" != "$ZORV_PRIVATE_NETNS" ]; then
    echo "not inside a private network namespace; skipped"
    exit 77
fi

T=$(mktemp -d)
PIDS=""
failures=0
# The private bus gives its end of the link an IPv4 address, which
# senders show.
SENDER_IP=${ZORV_PRIVATE_BUS_IPV4:?the private bus names no address}
SENDER="$SENDER_IP:7477"

cleanup() {
    for pid in $PIDS; do
        kill "$pid" 2>/dev/null
    done
    [ -S "$T/tmux" ] && tmux -S "$T/tmux" kill-server 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Starts a command in the background, remembering its pid in LAST.
spawn() {
    "$@" &
    LAST=$!
    PIDS="$PIDS $LAST"
}

# The terminal of the tmux cases: the screen of the session on $sock, and
# until_shows PATTERN [SECONDS], which waits (5 s by default) until the
# screen shows the extended regular expression PATTERN.
screen() { tmux -S "$sock" capture-pane -p; }
until_shows() {
    i=0
    while ! screen | grep -qE -- "$1"; do
        i=$((i + 1))
        [ "$i" -gt $((${2:-5} * 20)) ] && { fail "the terminal never showed '$1':"; screen >&2; return 1; }
        sleep 0.05
    done
}

# until_has FILE PATTERN [SECONDS] waits (5 s by default) until FILE holds
# a line that matches the extended regular expression PATTERN;
# until_count FILE TEXT N [SECONDS] until it holds TEXT (a fixed string,
# binary files too) N times or more. Each fails the case when the time
# runs out: the waits are bounds on a busy machine, never what is checked.
until_has() {
    i=0
    while ! grep -qE -- "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -gt $((${3:-5} * 20)) ] && { fail "$1 never held a line like '$2':"; sed 's/^/    /' "$1" >&2; return 1; }
        sleep 0.05
    done
}
until_count() {
    i=0
    while [ "$(grep -aoF -- "$2" "$1" 2>/dev/null | wc -l)" -lt "$3" ]; do
        i=$((i + 1))
        [ "$i" -gt $((${4:-5} * 20)) ] && { fail "$1 never held '$2' $3 times"; return 1; }
        sleep 0.05
    done
}

# Waits until N sockets are bound to the bus port (at most 5 s).
wait_members() {
    i=0
    while [ "$(ss -Hlun "sport = :${2:-7477}" | wc -l)" -lt "$1" ]; do
        i=$((i + 1))
        if [ "$i" -gt 100 ]; then
            fail "only $(ss -Hlun "sport = :${2:-7477}" | wc -l) of $1 bus members came up"
            return 1
        fi
        sleep 0.05
    done
}

# Stops a background process with SIGTERM and checks that it exits 0.
stop() {
    kill -TERM "$1"
    wait "$1"
    st=$?
    [ "$st" -eq 0 ] || fail "$2 exited with $st on SIGTERM"
}

# has FILE PATTERN WHAT / lacks FILE PATTERN WHAT: a fixed-string check.
has() {
    grep -qF -- "$2" "$1" || { fail "$3: no '$2' in:"; sed 's/^/    /' "$1" >&2; }
}
lacks() {
    if grep -qF -- "$2" "$1"; then
        fail "$3: unexpected '$2' in:"
        sed 's/^/    /' "$1" >&2
    fi
}

# check STATUS PATTERN CMD...: runs CMD, which must exit with STATUS, print
# nothing on stdout and one line matching PATTERN (grep -E) on stderr.
check() {
    want=$1
    pattern=$2
    shift 2
    "$@" >"$T/out" 2>"$T/err" </dev/null
    st=$?
    [ "$st" -eq "$want" ] || fail "$*: exit status $st, expected $want"
    grep -qE -- "$pattern" "$T/err" || { fail "$*: stderr lacks /$pattern/:"; sed 's/^/    /' "$T/err" >&2; }
    [ "$(wc -l <"$T/err")" -eq 1 ] || { fail "$*: not one line on stderr:"; sed 's/^/    /' "$T/err" >&2; }
    [ ! -s "$T/out" ] || { fail "$*: printed on stdout:"; sed 's/^/    /' "$T/out" >&2; }
}

# count FILE PATTERN: lines of FILE holding PATTERN (fixed string).
count() { grep -cF -- "$2" "$1"; }

# raw_text FILE: fails when FILE holds a byte that a terminal acts on or
# that hides or reorders text: controls other than tab and newline, DEL,
# the C1 controls, the direction and zero-width format characters, the
# separators and the byte order mark in UTF-8, and bytes that are not UTF-8.
raw_text() {
    if LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\x8b-\x8f\xa8-\xae]|\xe2\x81[\xa0-\xa4\xa6-\xaf]|\xef\xbb\xbf' "$1"; then
        fail "$2: raw control bytes reached the output:"
        od -c "$1" | head -n 20 >&2
    fi
    iconv -f UTF-8 -t UTF-8 "$1" >/dev/null 2>&1 || fail "$2: bytes that are not UTF-8 reached the output"
}

# need TOOL...: skips the case unless every tool is there.
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "no $tool here; skipped"; exit 77; }
    done
}

# device_config FILE ADDR TYPE [EXTRA-JSON]: a device configuration.
device_config() {
    printf '{"addr": "%s", "devType": "%s"%s}\n' "$2" "$3" "${4:+, $4}" >"$1"
}

A=0000aaaa-0000-4000-8000-00000000000a
B=0000bbbb-0000-4000-8000-00000000000b
G=0000cccc-0000-4000-8000-00000000000c
W=0000dddd-0000-4000-8000-00000000000d
I=0000eeee-0000-4000-8000-00000000000e
C=0000ffff-0000-4000-8000-00000000000f

case_discovery() {
    cat >"$T/a.json" <<JSON
{"addr": "$A", "devType": "sensor.temp", "alivePeriod": 30,
 "vendorId": "Acme", "productId": "T-100", "version": "1.2.0",
 "url": "http://example.invalid/t100"}
JSON
    device_config "$T/b.json" "$B" light.dimmer
    spawn "$ZORV" device --config "$T/a.json" 2>"$T/a.log"
    dev_a=$LAST
    # The configuration may come on standard input.
    spawn sh -c "exec \"$ZORV\" device --config - <\"$T/b.json\" 2>\"$T/b.log\""
    dev_b=$LAST
    wait_members 2 || return

    "$ZORV" discover --wait 1 >"$T/table" 2>"$T/err" || fail "discover exited with $?"
    grep -qE "^$A +sensor\.temp +Acme +T-100 +1\.2\.0 +(59|60) s +none +$SENDER$" "$T/table" ||
        { fail "table lacks device A:"; cat "$T/table" >&2; }
    grep -qE "^$B +light\.dimmer +- +- +- +(59|60) s +none +$SENDER$" "$T/table" ||
        { fail "table lacks device B:"; cat "$T/table" >&2; }
    [ "$(wc -l <"$T/table")" -eq 3 ] || fail "table has other rows than the two devices"

    "$ZORV" discover -w 1 -j >"$T/json" || fail "discover --json exited with $?"
    has "$T/json" "{\"address\":\"$A\",\"type\":\"sensor.temp\",\"vendor\":\"Acme\",\"product\":\"T-100\",\"version\":\"1.2.0\",\"expires_in\":" "discover --json"
    has "$T/json" "{\"address\":\"$B\",\"type\":\"light.dimmer\",\"vendor\":null,\"product\":null,\"version\":null,\"expires_in\":" "discover --json"
    has "$T/json" "\"sender\":\"$SENDER\",\"cipher\":\"none\"}" "discover --json"
    [ "$(wc -l <"$T/json")" -eq 1 ] || fail "discover --json printed more than one line"

    "$ZORV" discover --wait 1.5 --json --types light.any --as "$G" >"$T/light"
    has "$T/light" "\"address\":\"$B\"" "--types light.any"
    lacks "$T/light" "$A" "--types light.any"
    "$ZORV" discover --wait 0.5 --json --types door.lock,any.other >"$T/none"
    [ "$(cat "$T/none")" = "[]" ] || fail "--types of no device listed: $(cat "$T/none")"

    # A discovery right after another: the devices, which answer at most
    # once a second, answer it at the end of their second, and it waits
    # for them rather than taking its first quiet rounds for an empty bus.
    "$ZORV" discover -w 3 -j >"$T/first" || fail "first of two discoveries exited with $?"
    "$ZORV" discover -w 3 -j >"$T/second" || fail "second of two discoveries exited with $?"
    for f in first second; do
        has "$T/$f" "\"address\":\"$A\",\"type\":\"sensor.temp\",\"vendor\":\"Acme\"" "$f of two discoveries"
        has "$T/$f" "\"address\":\"$B\"" "$f of two discoveries"
    done

    # --expect: a health check in one exit status.
    "$ZORV" discover -q -w 1.5 --expect 2 >/dev/null 2>"$T/err" || fail "--expect 2 of 2 failed"
    [ ! -s "$T/err" ] || fail "discover -q said something: $(cat "$T/err")"
    # Within a second of their last answer the devices answer at the end
    # of that second: a wait that reaches past it.
    "$ZORV" discover -w 1.5 --expect 3 >/dev/null 2>"$T/err"
    st=$?
    [ "$st" -eq 1 ] || fail "--expect 3 of 2 exited with $st"
    has "$T/err" "described 2 devices, fewer than the 3 expected" "--expect"

    # The other standard requests, answered to the asker only; one for
    # another device and one without a standard answer are not.
    spawn "$ZORV" monitor --json >"$T/replies"
    mon=$LAST
    wait_members 3 || return
    for action in getDescription getCiphers setCiphers getBusConfig setBusConfig reboot; do
        "$ZORV" send --type request --action "$action" --to "$A" --as "$G" ||
            fail "send $action failed"
    done
    "$ZORV" send --type request --action getCiphers --to "$W" --as "$G"
    # The five answers, and the request that has none, taken.
    until_count "$T/replies" "\"source\":\"$A\"" 5
    until_count "$T/a.log" "ignored request reboot from $G" 1
    stop "$mon" "monitor"
    grep "\"source\":\"$A\"" "$T/replies" >"$T/from-a"
    has "$T/from-a" "\"msgType\":\"reply\",\"action\":\"getCiphers\",\"cipher\":\"none\",\"targets\":[\"$G\"],\"body\":{\"supportedCiphers\":[\"none\"],\"enabledCiphers\":[\"none\"]}" "getCiphers reply"
    has "$T/from-a" "\"action\":\"setCiphers\",\"cipher\":\"none\",\"targets\":[\"$G\"],\"body\":{\"ciphers\":[\"none\"]}" "setCiphers reply"
    has "$T/from-a" "\"action\":\"getBusConfig\",\"cipher\":\"none\",\"targets\":[\"$G\"],\"body\":{\"busAddr\":\"239.255.77.77\",\"busPort\":7477,\"hops\":1}" "getBusConfig reply"
    has "$T/from-a" "\"action\":\"setBusConfig\"," "setBusConfig reply"
    has "$T/from-a" "\"msgType\":\"reply\",\"action\":\"getDescription\",\"cipher\":\"none\",\"targets\":[\"$G\"],\"body\":{\"vendorId\":\"Acme\",\"productId\":\"T-100\",\"version\":\"1.2.0\",\"url\":\"http://example.invalid/t100\"}" "getDescription reply"
    [ "$(wc -l <"$T/from-a")" -eq 5 ] || fail "device A sent other than five replies"
    has "$T/a.log" "ignored request reboot from $G" "device log"

    stop "$dev_a" "device A"
    stop "$dev_b" "device B"
    has "$T/a.log" "announced itself (timeout 60 s)" "device log"
    has "$T/a.log" "replied getDescription to $G" "device log"
    has "$T/a.log" "answered isAlive from" "device log"
    lacks "$T/a.log" "answered isAlive from $G" "device A answered a query for lights"
    has "$T/b.log" "answered isAlive from $G" "device B, a light, did not answer a query for lights"
}

# A signed bus: the right lock (signed only), one with the wrong key and an
# unsigned impostor. A key alone makes the tool signed.
case_signed() {
    printf 'the right phrase\n' >"$T/good.pass"
    printf 'a wrong phrase\n' >"$T/wrong.pass"
    chmod 600 "$T/good.pass" "$T/wrong.pass"
    "$ZORV" keygen --passphrase-file "$T/good.pass" -o "$T/good.key" || fail "keygen failed"
    for who in G W I; do
        eval addr=\$$who
        device_config "$T/$who.json" "$addr" lock.door '"vendorId": "Bolt"'
    done

    spawn "$ZORV" monitor --json --key-file "$T/good.key" >"$T/mon"
    mon=$LAST
    spawn "$ZORV" monitor >"$T/mon-nokey"
    mon_nokey=$LAST
    spawn "$ZORV" watch --key-file "$T/good.key" >"$T/watch" 2>"$T/watch.err"
    watch=$LAST
    wait_members 3 || return
    # The right device derives the key from the pass phrase; the others use
    # what keygen wrote: they must agree. None says which ciphers in its
    # file: the key alone makes two of them signed.
    spawn "$ZORV" device --config "$T/G.json" --passphrase-file "$T/good.pass" 2>"$T/G.log"
    dev_g=$LAST
    spawn "$ZORV" device --config "$T/W.json" --passphrase-file "$T/wrong.pass" 2>"$T/W.log"
    dev_w=$LAST
    spawn "$ZORV" device --config "$T/I.json" 2>"$T/I.log"
    dev_i=$LAST
    wait_members 6 || return

    # The manual's example: a key file and nothing else.
    "$ZORV" discover --wait 1 --json --key-file "$T/good.key" >"$T/found" 2>"$T/found.err"
    has "$T/found" "{\"address\":\"$G\",\"type\":\"lock.door\",\"vendor\":\"Bolt\"" "signed discovery"
    has "$T/found" "\"cipher\":\"hmac-sha256\"}" "signed discovery"
    lacks "$T/found" "$W" "signed discovery listed the wrong-key device"
    lacks "$T/found" "$I" "signed discovery listed the unsigned impostor"
    has "$T/found.err" "zorv discover: refused " "signed discovery counts the refused"
    has "$T/found.err" "cipher not accepted" "signed discovery counts the impostor"
    has "$T/found.err" "--verbose names them" "signed discovery"
    # The unsigned device is left out, and said to be, with the option that
    # shows it; the wrong-key device is not taken for an unsigned one.
    has "$T/found.err" "zorv discover: left out 1 unsigned device; --accept none,hmac-sha256 shows it" "signed discovery"
    "$ZORV" discover --wait 1 --key-file "$T/good.key" --verbose >/dev/null 2>"$T/verbose"
    grep -qE "refused from $SENDER: cipher not accepted \(notify/alive from $I\)" "$T/verbose" ||
        { fail "--verbose does not name the impostor:"; cat "$T/verbose" >&2; }
    # Asked both ways and told which cipher each answered with.
    "$ZORV" discover --wait 1 --key-file "$T/good.key" --accept none,hmac-sha256 >"$T/mixed" 2>"$T/mixed.err"
    lacks "$T/mixed.err" "left out" "mixed discovery"
    grep -qE "^$G +lock\.door +Bolt +.* +hmac-sha256 +$SENDER$" "$T/mixed" ||
        { fail "mixed discovery lacks the lock:"; cat "$T/mixed" >&2; }
    grep -qE "^$I +lock\.door +Bolt +.* +none +$SENDER$" "$T/mixed" ||
        { fail "mixed discovery lacks the unsigned device:"; cat "$T/mixed" >&2; }
    lacks "$T/mixed" "$W" "mixed discovery listed the wrong-key device"
    # Unsigned, only the impostor answers; a keyed device takes no
    # unsigned request. (The waits here reach past the second within
    # which a device that has just answered the discovery before answers
    # again.)
    "$ZORV" discover --wait 1.5 --json >"$T/unsigned"
    has "$T/unsigned" "\"address\":\"$I\"" "unsigned discovery"
    lacks "$T/unsigned" "$G" "the signed lock answered an unsigned query"
    "$ZORV" query --action getCiphers --to "$G" --as "$C" -w 0.5 >"$T/q" 2>/dev/null
    st=$?
    [ "$st" -eq 1 ] || fail "unsigned query to the signed lock exited with $st: $(cat "$T/q")"

    # The last datagram sent, seen by both monitors.
    until_count "$T/mon" "\"source\":\"$C\"" 1
    until_count "$T/mon-nokey" "$C" 1
    stop "$mon" "monitor"
    stop "$mon_nokey" "monitor without a key"
    stop "$watch" "watch with a key"
    jq -e 'select(.summary) | .summary.unsignedDevicesLeftOut >= 1' "$T/mon" >/dev/null ||
        { fail "monitor summary counts no unsigned device:"; tail -n 1 "$T/mon" >&2; }
    head -n 1 "$T/watch.err" >"$T/watch.first"
    has "$T/watch.first" "zorv watch: left out 1 unsigned device; --accept none,hmac-sha256 shows it" "watch with a key"
    lacks "$T/watch" "$I" "watch with a key listed the unsigned device"
    grep -qE "^\+ .*  $G  lock\.door  " "$T/watch" || { fail "watch with a key lacks the lock:"; cat "$T/watch" >&2; }
    grep "\"source\":\"$W\"" "$T/mon" >"$T/mon-w"
    grep "\"reason\":\"bad signature\"" "$T/mon" >"$T/mon-bad"
    [ -s "$T/mon-bad" ] || fail "monitor refused nothing as a bad signature"
    has "$T/mon-bad" "\"sender\":\"$SENDER\"" "monitor, wrong-key device"
    lacks "$T/mon-w" '"accepted":true' "monitor accepted the wrong-key device"
    # Named by the source it claims, marked unverified.
    has "$T/mon-bad" "\"source\":\"$W\",\"sourceVerified\":false" "monitor names the wrong-key device"
    grep "\"reason\":\"cipher not accepted\"" "$T/mon" | grep -qF '"sourceVerified":false' ||
        fail "monitor took the unsigned impostor's source for verified"
    # Its refusals are its own: the right lock on the same host is charged none.
    grep -qE "^! .*  $W  -  $SENDER  refused: bad signature, source unverified$" "$T/watch" ||
        { fail "watch with a key does not name the wrong-key device:"; cat "$T/watch" >&2; }
    grep -E "^[+=] " "$T/watch" | grep -qF "$W" && { fail "watch listed the wrong-key device as a device:"; cat "$T/watch" >&2; }
    grep "\"source\":\"$G\"" "$T/mon" >"$T/mon-g"
    has "$T/mon-g" '"accepted":true,' "monitor, right device"
    # Its description came in its signed alive answer.
    has "$T/mon-g" '"action":"alive","cipher":"hmac-sha256","targets":[],"body":{"timeout":60,"description":{"vendorId":"Bolt"}}' "monitor, right device"
    grep "\"source\":\"$I\"" "$T/mon" >"$T/mon-i"
    has "$T/mon-i" '"accepted":false,' "monitor, impostor"
    has "$T/mon-i" '"reason":"cipher not accepted"' "monitor, impostor"
    has "$T/mon" '"summary":{"datagrams":' "monitor summary"
    has "$T/mon" '"refused":{"bad signature":' "monitor summary"
    has "$T/mon-nokey" "refused: no key for the cipher" "monitor without a key"

    # The wrong-key device took datagrams that it could not verify and
    # still runs; it answered nothing, and counted what it refused.
    kill -0 "$dev_w" 2>/dev/null || fail "the wrong-key device died"
    stop "$dev_w" "wrong-key device"
    stop "$dev_g" "right device"
    stop "$dev_i" "impostor"
    lacks "$T/W.log" "replied" "wrong-key device log"
    has "$T/W.log" "stopped; refused " "wrong-key device log"
    has "$T/W.log" "bad signature" "wrong-key device log"
    has "$T/G.log" "answered isAlive from" "right device log"
    has "$T/G.log" "cipher not accepted" "right device counts unsigned requests"
    # discover asks again several times a second; a signed device must not
    # take those requests for replays of each other.
    lacks "$T/G.log" "replay" "the signed lock took a request asked again for a replay"
}

case_roundtrip() {
    spawn "$ZORV" monitor --json --count 3 >"$T/mon"
    mon=$LAST
    spawn "$ZORV" monitor --count 3 >"$T/human"
    human=$LAST
    printf 'bus phrase' >"$T/p"
    chmod 600 "$T/p"
    spawn "$ZORV" monitor --json --count 3 --passphrase-file "$T/p" >"$T/signed"
    signed=$LAST
    spawn "$ZORV" monitor --json -n 1 -f action=meas* -f action=none -f source="$G" >"$T/filtered"
    filtered=$LAST
    spawn "$ZORV" monitor --json -n 1 -f msgType=request -v >"$T/requests" 2>"$T/requests.err"
    requests=$LAST
    wait_members 5 || return
    body='{"t":21.5,"unit":"C","list":[1,"a/b",null,{"deep":[true,false]}]}'
    "$ZORV" send --type notify --action measure --body "$body" --to "$A" --to "$B" \
        --as "$G" --dev-type sensor.temp || fail "send exited with $?"
    "$ZORV" send --type request --action isAlive --as "$W" || fail "send without body failed"
    "$ZORV" send --type notify --action signed --body '[1,2]' --passphrase-file "$T/p" \
        --as "$W" || fail "signed send failed"
    for pid in $mon $human $signed $filtered $requests; do
        wait "$pid"
    done
    has "$T/mon" "{\"accepted\":true,\"time\":" "monitor --json"
    has "$T/mon" "\"sender\":\"$SENDER\",\"timestamp\":" "monitor --json sender"
    has "$T/mon" "\"source\":\"$G\",\"devType\":\"sensor.temp\",\"msgType\":\"notify\",\"action\":\"measure\",\"cipher\":\"none\",\"targets\":[\"$A\",\"$B\"],\"body\":$body}" "round trip"
    has "$T/mon" "\"source\":\"$W\",\"devType\":\"zorv.tool\",\"msgType\":\"request\",\"action\":\"isAlive\",\"cipher\":\"none\",\"targets\":[],\"body\":null}" "message without body"
    has "$T/mon" '"reason":"no key for the cipher"' "signed message to a keyless monitor"
    has "$T/mon" "\"source\":\"$W\",\"sourceVerified\":false" "signed message to a keyless monitor"
    has "$T/mon" '"summary":{"datagrams":3,"accepted":2,"refused":{"no key for the cipher":1},"shown":3,"rate":' "summary"
    [ "$(wc -l <"$T/mon")" -eq 4 ] || fail "monitor --json --count 3 printed other than 4 lines"
    # Date, time and sender first; the columns line up.
    grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  $SENDER +$G  sensor\.temp +notify/measure +none +to $A,$B  " "$T/human" ||
        { fail "human monitor line of the measure:"; cat "$T/human" >&2; }
    has "$T/human" "to $A,$B  $body" "human monitor line of the measure"
    grep -qE "  $SENDER +$W  zorv\.tool +request/isAlive +none +to \*  -$" "$T/human" ||
        { fail "human monitor line of the request:"; cat "$T/human" >&2; }
    # The refused one's source is shown as claimed, never as verified.
    grep -qE "  $SENDER +$W +refused: no key for the cipher \([0-9]+ bytes, source unverified\)$" "$T/human" ||
        { fail "human monitor line of the refusal:"; cat "$T/human" >&2; }
    # The type column, where a refusal's reason starts too, and the action's.
    columns=$(head -n 3 "$T/human" | awk '
        /refused:/ { print "type " index($0, "refused:"); next }
        { print "type " index($0, $5); print "action " index($0, $6) }' | sort -u | wc -l)
    [ "$columns" -eq 2 ] || { fail "monitor columns do not line up:"; cat "$T/human" >&2; }
    has "$T/human" "--- 3 datagrams in" "human summary"
    has "$T/signed" '"action":"signed","cipher":"hmac-sha256","targets":[],"body":[1,2]}' "signed round trip"
    # With a key, the unsigned messages are refused.
    [ "$(count "$T/signed" '"reason":"cipher not accepted"')" -eq 2 ] ||
        { fail "a keyed monitor took unsigned messages:"; cat "$T/signed" >&2; }
    # The filters: one line, the measure.
    has "$T/filtered" '"action":"measure"' "monitor --filter"
    has "$T/filtered" '"shown":1,' "monitor --filter"
    [ "$(wc -l <"$T/filtered")" -eq 2 ] || fail "monitor --filter showed more than one line"
    has "$T/requests" '"action":"isAlive"' "monitor --filter msgType"
    has "$T/requests.err" "zorv monitor: group 239.255.77.77 port 7477, interface of the system's choice, accepting none" "monitor --verbose"
}

case_keygen() {
    kat=956bc0a0fc9098192f7ae6da04b5e4b1b7b6417b57901181f1b3628f3aa46c6f
    out=$(printf 'correct horse battery staple\n' | "$ZORV" keygen) || fail "keygen from stdin failed"
    [ "$out" = "$kat" ] || fail "keygen from stdin: $out"
    printf 'correct horse battery staple' >"$T/phrase"
    chmod 600 "$T/phrase"
    out=$("$ZORV" keygen --passphrase-file "$T/phrase" 2>"$T/err") || fail "keygen from file failed"
    [ "$out" = "$kat" ] || fail "keygen from a file: $out"
    [ ! -s "$T/err" ] || fail "keygen warned about a private file: $(cat "$T/err")"
    chmod 644 "$T/phrase"
    out=$("$ZORV" keygen --passphrase-file "$T/phrase" 2>"$T/err")
    [ "$out" = "$kat" ] || fail "keygen from a shared file: $out"
    has "$T/err" "readable by group or others" "keygen on a shared file"
    out=$("$ZORV" keygen -q --passphrase-file "$T/phrase" 2>"$T/err")
    [ ! -s "$T/err" ] || fail "keygen -q warned: $(cat "$T/err")"

    # --output: mode 0600, also over a file that was there with another.
    umask 022
    "$ZORV" keygen --passphrase-file "$T/phrase" -o "$T/new.key" 2>/dev/null ||
        fail "keygen --output failed"
    [ "$(cat "$T/new.key")" = "$kat" ] || fail "keygen --output wrote $(cat "$T/new.key")"
    [ "$(stat -c %a "$T/new.key")" = 600 ] || fail "new key file mode $(stat -c %a "$T/new.key")"
    printf 'old' >"$T/old.key"
    chmod 644 "$T/old.key"
    "$ZORV" keygen --passphrase-file "$T/phrase" --output "$T/old.key" 2>/dev/null
    [ "$(stat -c %a "$T/old.key")" = 600 ] || fail "rewritten key file mode $(stat -c %a "$T/old.key")"
    [ "$(cat "$T/old.key")" = "$kat" ] || fail "rewritten key file holds $(cat "$T/old.key")"
    # Standard output into a file that others may read: a warning.
    "$ZORV" keygen --passphrase-file "$T/phrase" >"$T/shared.key" 2>"$T/err"
    [ "$(cat "$T/shared.key")" = "$kat" ] || fail "keygen into a shared file wrote $(cat "$T/shared.key")"
    has "$T/err" "standard output is a file that others may read" "keygen into a shared file"
    chmod 600 "$T/private.key" 2>/dev/null
    ( umask 077 && "$ZORV" keygen --passphrase-file "$T/phrase" >"$T/private.key" 2>"$T/err" )
    lacks "$T/err" "others may read" "keygen into a private file"

    printf '\n' >"$T/empty"
    chmod 600 "$T/empty"
    check 2 'pass phrase is empty' "$ZORV" keygen --passphrase-file "$T/empty"
    check 2 'pass-phrase file .*/missing' "$ZORV" keygen --passphrase-file "$T/missing"
    check 2 'larger than 4096 bytes' "$ZORV" keygen --passphrase-file /dev/zero
}

# The pass phrase on a terminal: asked twice without echo, and the echo
# back after ^C. tmux is the terminal; capture-pane reads its screen.
case_keygen_tty() {
    need tmux
    sock=$T/tmux
    tmux -S "$sock" new-session -d -x 120 -y 30 \
        "sh -c 'trap : INT; \"$ZORV\" keygen; echo status=\$?; \"$ZORV\" keygen; echo status=\$?; stty -a | grep -o \" -*echo \" | tr -d \" \"; sleep 30'"
    until_shows "Pass phrase:" || return
    tmux -S "$sock" send-keys "correct horse battery staple" Enter
    until_shows "Same pass phrase again:" || return
    tmux -S "$sock" send-keys "correct horse battery staple" Enter
    until_shows "status=0" || return
    screen >"$T/screen"
    has "$T/screen" "956bc0a0fc9098192f7ae6da04b5e4b1b7b6417b57901181f1b3628f3aa46c6f" "keygen on a terminal"
    lacks "$T/screen" "correct horse" "keygen echoed the pass phrase"
    # The second run is stopped at its prompt; the echo must come back.
    i=0
    while [ "$(screen | grep -c 'Pass phrase:')" -lt 2 ] && [ "$i" -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    sleep 0.2
    tmux -S "$sock" send-keys C-c
    until_shows "echo" || return
    sleep 0.1
    screen >"$T/screen"
    grep -qx -- "echo" "$T/screen" || { fail "the echo stayed off after ^C:"; cat "$T/screen" >&2; }
    has "$T/screen" "status=130" "keygen on ^C"
    tmux -S "$sock" kill-server
}

# Bad input: exit status 2 (1 for what only the run can tell) and one line
# that names the option. One row per input.
case_errors() {
    printf '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n' >"$T/short.key"
    printf '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg\n' >"$T/bad.key"
    printf '0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\n' >"$T/ok.key"
    chmod 600 "$T/short.key" "$T/bad.key" "$T/ok.key"
    printf '{\n  "addr": "%s",\n  "devType": "sensor.temp",,\n}\n' "$A" >"$T/syntax.json"
    printf '{"devType": "sensor.temp"}' >"$T/noaddr.json"
    device_config "$T/shortaddr.json" short sensor.temp
    device_config "$T/unknown.json" "$A" sensor.temp '"vendor": "x"'
    device_config "$T/type.json" "$A" sensor.temp '"alivePeriod": "30"'
    device_config "$T/nokey.json" "$A" sensor.temp '"sendCipher": "hmac-sha256"'
    device_config "$T/nodot.json" "$A" sensortemp
    device_config "$T/cipher.json" "$A" sensor.temp '"enabledCiphers": ["none", "rot13"]'
    printf 'not a capture\n' >"$T/not.pcap"

    # Nothing of what fails may reach the bus.
    spawn "$ZORV" monitor --json >"$T/mon"
    mon=$LAST
    wait_members 1 || return

    check 2 '^zorv monitor: unknown option --bogus for monitor$' "$ZORV" monitor --bogus
    check 2 '^zorv monitor: unknown option --jsn for monitor \(did you mean --json\?\)$' "$ZORV" monitor --jsn
    check 2 '^zorv: unknown subcommand "monitr" \(did you mean monitor\?\)$' "$ZORV" monitr
    check 2 '^zorv: unknown subcommand "dsicover" \(did you mean discover\?\)$' "$ZORV" dsicover
    # shellcheck disable=SC2016 # the backquotes are the message's
    check 2 '^zorv: a subcommand is required \(`zorv --help` lists them\)$' "$ZORV"
    check 2 '^zorv send: --key-file takes the path of a file that holds the key, not the key itself' \
        "$ZORV" send --type a --action b -k "$(printf '%064d' 5)"
    "$ZORV" --help >"$T/help"
    if ! grep -q 'group 239\.255\.77\.77 on UDP port 7477' "$T/help" || ! grep -q 'man zorv' "$T/help"; then
        fail "zorv --help names no default bus or manual:"
        cat "$T/help" >&2
    fi
    check 2 'unknown option --cipher for monitor' "$ZORV" monitor --cipher none
    check 2 'unknown option --hops for monitor' "$ZORV" monitor --hops 2
    check 2 'unknown option --no-loop for monitor' "$ZORV" monitor --no-loop
    check 2 'unknown option --accept for send' "$ZORV" send --type a --action b --accept none
    check 2 'unknown option --max-age for send' "$ZORV" send --type a --action b --max-age 5
    check 2 'unknown option --key-file for record' "$ZORV" record "$T/x.pcap" --key-file "$T/ok.key"
    check 2 'action is required' "$ZORV" send --type x
    check 2 '^zorv monitor: --port: a port is a number from 1 to 65535, not "99999"$' "$ZORV" monitor --port 99999
    check 2 '^zorv discover: --port: .* not "0"$' "$ZORV" discover -p 0
    check 2 '^zorv monitor: --port: .* not "no-such-service"$' "$ZORV" monitor --port no-such-service
    check 2 '^zorv monitor: --group: a group is an IPv4 .* in full, not "239.255.77"$' "$ZORV" monitor --group 239.255.77
    check 2 '^zorv discover: --group: "10.11.12.13" is not a multicast group \(224.0.0.0/4\)$' "$ZORV" discover --group 10.11.12.13
    check 2 '^zorv send: --group: "2001:db8::1" is not a multicast group \(ff00::/8\)$' "$ZORV" send --type a --action b -g 2001:db8::1
    check 2 '^zorv watch: --group: .* not "localhost"$' "$ZORV" watch -g localhost
    check 2 '^zorv discover: --group: the link-local group ff02::77 needs --interface$' "$ZORV" discover -g ff02::77
    check 2 '^zorv send: --to: an address is 36 bytes, "short" has 5$' "$ZORV" send --type a --action b --to short
    check 2 '^zorv send: --as: an address is 36 bytes, "short" has 5$' "$ZORV" send --type a --action b --as short
    check 2 '^zorv discover: --as: an address is 36 bytes' "$ZORV" discover --as "${A}x"
    check 2 '^zorv discover: --types: a device type is prefix.suffix, not "lights"$' "$ZORV" discover --types sensor.any,lights
    check 2 '^zorv send: --dev-type: a device type is prefix.suffix, not "nodot"$' "$ZORV" send --type a --action b --dev-type nodot
    check 2 '^zorv monitor: --count: a count is a whole number from 0 to 999999999, not "-1"$' "$ZORV" monitor --count -1
    check 2 '^zorv discover: --expect: .* not "two"$' "$ZORV" discover --expect two
    check 2 '^zorv discover: --wait: must be seconds from 0 to 3600, not "nan"$' "$ZORV" discover --wait nan
    check 2 '^zorv query: --wait: must be seconds from 0 to 3600, not "inf"$' "$ZORV" query --action a --wait inf
    check 2 '^zorv discover: --wait: must be seconds from 0 to 3600, not "-1"$' "$ZORV" discover -w -1
    check 2 '^zorv monitor: --for: must be seconds from 0 to 604800, not "3000000"$' "$ZORV" monitor --for 3000000
    check 2 '^zorv record: --for: must be seconds from 0 to 604800, not "1e400"$' "$ZORV" record "$T/x.pcap" --for 1e400
    check 2 '^zorv monitor: --max-age: must be whole seconds from 0 to 31536000, not "nan"$' "$ZORV" monitor --max-age nan
    check 2 '^zorv send: --hops: must be a hop limit from 0 to 255, not "256"$' "$ZORV" send --type a --action b --hops 256
    check 2 '^zorv replay: --speed: must be a factor from 0.01 to 1000, not "0"$' "$ZORV" replay "$T/x.pcap" --speed 0
    check 2 '^zorv monitor: --filter: a filter is FIELD=PATTERN' "$ZORV" monitor --filter body=x
    check 2 '^zorv send: --cipher: unknown cipher "aes" \(none or hmac-sha256\)$' "$ZORV" send --type a --action b --cipher aes
    check 2 '^zorv monitor: --accept: unknown cipher "rot13"' "$ZORV" monitor --key-file "$T/ok.key" --accept none,rot13
    check 2 '^zorv monitor: --accept: no cipher given$' "$ZORV" monitor --accept ,
    check 2 'hmac-sha256 needs --key-file' "$ZORV" send --type a --action b --cipher hmac-sha256
    check 2 'hmac-sha256 needs --key-file' "$ZORV" monitor --accept hmac-sha256
    check 2 'excludes' "$ZORV" monitor --key-file "$T/ok.key" --passphrase-file "$T/ok.key"
    check 2 'excludes' "$ZORV" monitor -v -q
    check 2 'short\.key: expected 64 hex digits' "$ZORV" monitor --key-file "$T/short.key"
    check 2 'bad\.key: expected 64 hex digits' "$ZORV" discover --key-file "$T/bad.key"
    check 2 'key file .*/nothere: No such file' "$ZORV" discover --key-file "$T/nothere"
    check 2 '^zorv discover: key file /dev/zero: larger than 4096 bytes$' "$ZORV" discover --key-file /dev/zero
    check 2 '^zorv query: pass-phrase file /dev/zero: larger than 4096 bytes$' "$ZORV" query --action a --passphrase-file /dev/zero
    check 2 '^zorv device: config file /dev/zero: larger than 1048576 bytes$' "$ZORV" device --config /dev/zero
    check 2 'config file .*/missing\.json: No such file' "$ZORV" device --config "$T/missing.json"
    check 2 'syntax\.json:3: ' "$ZORV" device --config "$T/syntax.json"
    check 2 '"addr" is required' "$ZORV" device --config "$T/noaddr.json"
    check 2 '"addr": an address is 36 bytes, "short" has 5$' "$ZORV" device --config "$T/shortaddr.json"
    check 2 '"devType": a device type is prefix.suffix, not "sensortemp"$' "$ZORV" device --config "$T/nodot.json"
    check 2 '"enabledCiphers": unknown cipher "rot13" \(none or hmac-sha256\)$' "$ZORV" device --config "$T/cipher.json"
    check 2 'unknown key "vendor"' "$ZORV" device --config "$T/unknown.json"
    check 2 '"alivePeriod" must be an integer' "$ZORV" device --config "$T/type.json"
    check 2 'needs --key-file' "$ZORV" device --config "$T/nokey.json"
    check 2 "^zorv device: standard input: \"addr\" is required$" sh -c "echo '{\"devType\": \"a.b\"}' | \"$ZORV\" device --config -"
    check 2 '^zorv send: --body: .* at offset 5' "$ZORV" send --type a --action b --body '{"a":'
    check 2 '^zorv query: --body: ' "$ZORV" query --action b --body '{"a":1} x'
    check 2 "^zorv replay: $T/not.pcap: " "$ZORV" replay "$T/not.pcap"
    check 2 "^zorv replay: $T/none.pcap: No such file or directory$" "$ZORV" replay "$T/none.pcap"
    check 2 '^zorv replay: --max-gap: must be a number of seconds from 0 to 86400, not "1e9"$' "$ZORV" replay "$T/x.pcap" --max-gap 1e9
    check 1 '^zorv monitor: cannot join the bus .* on nosuch0: no network interface has that name: No such device$' "$ZORV" monitor -i nosuch0
    big=$(head -c 70000 /dev/zero | tr '\0' x)
    check 1 '^zorv send: the message was not sent: message too large for one datagram: Message too long \(one datagram carries at most 65507 bytes of message on IPv4, 65527 on IPv6\)$' \
        "$ZORV" send --type a --action b --body "\"$big\""

    kill -INT "$mon"
    wait "$mon"
    st=$?
    [ "$st" -eq 0 ] || fail "monitor exited with $st on SIGINT"
    has "$T/mon" '{"summary":{"datagrams":0,"accepted":0,"refused":{},' "failed commands sent something"
    [ "$(wc -l <"$T/mon")" -eq 1 ] || fail "monitor saw datagrams from failed commands"

    # A key file that others may read works, with a warning (not with -q).
    chmod 644 "$T/ok.key"
    "$ZORV" send --type a --action b --key-file "$T/ok.key" 2>"$T/err" ||
        fail "send with a shared key file failed"
    has "$T/err" "ok.key is readable by group or others" "warning on a shared key file"
    "$ZORV" send --type a --action b --key-file "$T/ok.key" -q 2>"$T/err"
    [ ! -s "$T/err" ] || fail "send -q warned: $(cat "$T/err")"
    # --version and -V.
    "$ZORV" --version >"$T/version" || fail "--version exited with $?"
    grep -qE '^zorv [0-9]+\.[0-9]+\.[0-9]+ \(libzorv [0-9]+\.[0-9]+\.[0-9]+\)$' "$T/version" ||
        fail "--version printed: $(cat "$T/version")"
    [ "$("$ZORV" -V)" = "$(cat "$T/version")" ] || fail "-V differs from --version"
}

case_query() {
    device_config "$T/a.json" "$A" sensor.temp '"vendorId": "Acme"'
    device_config "$T/b.json" "$B" light.dimmer
    spawn "$ZORV" device --config "$T/a.json" 2>"$T/a.log"
    dev_a=$LAST
    spawn "$ZORV" device --config "$T/b.json" 2>/dev/null
    dev_b=$LAST
    wait_members 2 || return

    "$ZORV" query --action getDescription --to "$A" --as "$G" -w 1 >"$T/one" 2>"$T/err"
    st=$?
    [ "$st" -eq 0 ] || fail "query with a reply exited with $st: $(cat "$T/err")"
    grep -qE "^$A  $SENDER  sensor\.temp  none  \{\"vendorId\":\"Acme\"\}$" "$T/one" ||
        { fail "query reply line:"; cat "$T/one" >&2; }
    [ "$(wc -l <"$T/one")" -eq 1 ] || fail "query printed other than the one reply"
    # To every device: both reply; --count 1 ends at the first, at once.
    "$ZORV" query --action getCiphers -j -w 5 -n 1 >"$T/first"
    [ "$(wc -l <"$T/first")" -eq 1 ] || fail "query --count 1 printed $(wc -l <"$T/first") lines"
    has "$T/first" "\"sender\":\"$SENDER\"" "query --json"
    has "$T/first" '"action":"getCiphers","cipher":"none","timestamp":' "query --json"
    "$ZORV" query --action getCiphers -j -w 1 >"$T/both"
    [ "$(wc -l <"$T/both")" -eq 2 ] || fail "query to every device printed $(wc -l <"$T/both") lines"
    # No reply: status 1, and why.
    check 1 '^zorv query: no reply to reboot within 0.5 s$' "$ZORV" query --action reboot --to "$A" -w 0.5
    # A keyed query takes only signed replies: the unsigned ones are refused.
    printf '%064d\n' 7 >"$T/k"
    chmod 600 "$T/k"
    "$ZORV" query --action getCiphers --key-file "$T/k" --cipher none -w 0.5 >"$T/q" 2>"$T/err"
    st=$?
    [ "$st" -eq 1 ] || fail "keyed query took unsigned replies: $(cat "$T/q")"
    has "$T/err" "zorv query: refused 2 datagrams (cipher not accepted 2)" "keyed query"
    stop "$dev_a" "device A"
    stop "$dev_b" "device B"
}

# Wire fields holding terminal controls: escaped in every text output.
case_escape() {
    # 36 bytes: ESC ] 2 ; owned BEL CR OK, padding, a right-to-left override.
    evil='\u001b]2;owned\u0007\rOK-0000-4000-8000-0000\u202e'
    # Direction controls, a byte order mark, a separator, a tag, C1 and a
    # byte that is not UTF-8 (raw in the file: json-c keeps it as it is).
    device_config "$T/evil.json" "$evil" 'x.\u001b[31mred\u009b\u2066\u200f' \
        "\"vendorId\": \"\\u001b[2J\\r-\\u202c\\ufeff\\u2028\\udb40\\udc01$(printf '\377')\", \"alivePeriod\": 1"
    spawn "$ZORV" monitor -n 4 --for 10 >"$T/monitor" 2>&1
    mon=$LAST
    spawn "$ZORV" watch >"$T/watch" 2>&1
    watch=$LAST
    wait_members 2 || return
    spawn "$ZORV" device --config "$T/evil.json" 2>"$T/device"
    dev=$LAST
    wait_members 3 || return
    "$ZORV" discover -w 1 >"$T/discover" 2>&1
    "$ZORV" query --action getDescription -w 1 >"$T/query" 2>&1
    # JSON is escaped as JSON.
    "$ZORV" discover -w 1.5 -j >"$T/json" 2>&1
    "$ZORV" query --action getDescription -w 0.5 -j >"$T/qjson" 2>&1
    wait "$mon"
    stop "$dev" "escape device"
    stop "$watch" "watch"
    for out in monitor watch device discover query; do
        raw_text "$T/$out" "$out"
        has "$T/$out" '\x1b]2;owned\x07\x0dOK-0000' "$out"
    done
    for out in monitor discover query; do
        has "$T/$out" 'OK-0000-4000-8000-0000\u202e' "$out"
    done
    has "$T/monitor" 'x.\x1b[31mred\xc2\x9b\u2066\u200f' "monitor"
    has "$T/discover" '\x1b[2J\x0d-\u202c\ufeff\u2028\U000e0001\xff' "discover"
    # A body is printed as the JSON that came, escaped once.
    has "$T/query" '"vendorId":"\u001b[2J\r-\u202c\ufeff\u2028\udb40\udc01\ufffd"' "query body"
    raw_text "$T/json" "discover --json"
    has "$T/json" '\u202e' "discover --json"
    has "$T/json" '"vendor":"\u001b[2J\r-\u202c\ufeff\u2028\udb40\udc01\ufffd"' "discover --json"
    raw_text "$T/qjson" "query --json"
    has "$T/qjson" '\u202e' "query --json"
}

# watch off a terminal: one line per event, in text and in JSON.
case_watch() {
    spawn "$ZORV" watch -v >"$T/events" 2>"$T/events.err"
    text=$LAST
    spawn "$ZORV" watch --json >"$T/json"
    json=$LAST
    wait_members 2 || return
    device_config "$T/a.json" "$A" sensor.temp '"alivePeriod": 30'
    device_config "$T/b1.json" "$B" light.dimmer '"alivePeriod": 5'
    device_config "$T/b2.json" "$B" light.dimmer '"alivePeriod": 30'
    device_config "$T/c.json" "$C" hvac.valve '"alivePeriod": 1'
    spawn "$ZORV" device --config "$T/a.json" 2>/dev/null
    dev_a=$LAST
    # B and C stop as devices before 0.3 do: without a goodbye.
    spawn "$ZORV" device --legacy-answers --config "$T/b1.json" 2>/dev/null
    dev_b=$LAST
    spawn "$ZORV" device --legacy-answers --config "$T/c.json" 2>/dev/null
    dev_c=$LAST
    wait_members 5 || return
    for who in "$A" "$B" "$C"; do
        until_has "$T/events" "^\+ .*  $who  " || return
    done
    # B comes back well within its timeout of 10 s, with another timeout:
    # changed, not gone.
    stop "$dev_b" "device B"
    stop "$dev_c" "device C"
    spawn "$ZORV" device --config "$T/b2.json" 2>/dev/null
    dev_b=$LAST
    until_has "$T/events" "^= .*  $B  " || return
    # Its goodbye takes it off long before its timeout of 60 s would.
    stop "$dev_b" "device B again"
    until_has "$T/events" "^- .*  $B  " || return
    # Refused traffic is named with --verbose.
    printf '%064d\n' 4 >"$T/k"
    chmod 600 "$T/k"
    "$ZORV" send --type notify --action signed --key-file "$T/k" --as "$W"
    # C's timeout of 2 s runs out; the refusal reaches both watches.
    until_has "$T/events" "^- .*  $C  " 10
    until_has "$T/events" "^! .*  $W  "
    until_count "$T/json" '{"event":"-",' 2
    until_count "$T/json" "\"address\":\"$W\"" 1
    stop "$text" "watch"
    stop "$json" "watch --json"
    stop "$dev_a" "device A"
    grep -qE "^\+ [0-9-]{10} [0-9:.]{12}  $A  sensor\.temp  $SENDER  timeout (59|60) s$" "$T/events" ||
        { fail "watch: no + line for A:"; cat "$T/events" >&2; }
    grep -qE "^\+ .*  $B  light\.dimmer  $SENDER  timeout (9|10) s$" "$T/events" ||
        { fail "watch: no + line for B:"; cat "$T/events" >&2; }
    grep -qE "^= .*  $B  light\.dimmer  $SENDER  timeout (59|60) s$" "$T/events" ||
        { fail "watch: no = line for B's new timeout:"; cat "$T/events" >&2; }
    grep -qE "^- .*  $B  light\.dimmer  " "$T/events" ||
        { fail "watch: no - line for B after its goodbye:"; cat "$T/events" >&2; }
    grep -qE "^- .*  $C  hvac\.valve  " "$T/events" ||
        { fail "watch: no - line for C once its timeout ran out:"; cat "$T/events" >&2; }
    lacks "$T/events" "- $A" "watch: A went"
    [ "$(grep -c "  $A  " "$T/events")" -eq 1 ] || { fail "watch: A had more than its + line:"; cat "$T/events" >&2; }
    has "$T/json" "{\"event\":\"+\",\"time\":" "watch --json"
    has "$T/json" "\"address\":\"$A\",\"type\":\"sensor.temp\",\"sender\":\"$SENDER\",\"timeout\":" "watch --json"
    has "$T/json" "{\"event\":\"-\"," "watch --json"
    has "$T/json" "{\"event\":\"=\"," "watch --json"
    jq -e . "$T/json" >/dev/null || fail "watch --json printed other than JSON"
    has "$T/events.err" "zorv watch: refused from $SENDER: no key for the cipher (source $W, unverified)" "watch --verbose"
    # The refused sender is named by the source it claims, never as a device.
    grep -qE "^! .*  $W  -  $SENDER  refused: no key for the cipher, source unverified$" "$T/events" ||
        { fail "watch: no ! line for the refused sender:"; cat "$T/events" >&2; }
    grep -E "^\+ " "$T/events" | grep -qF "$W" && { fail "watch listed a refused sender as a device:"; cat "$T/events" >&2; }
    has "$T/json" "{\"event\":\"!\"," "watch --json"
    has "$T/json" "\"address\":\"$W\",\"verified\":false,\"sender\":\"$SENDER\",\"reason\":\"no key for the cipher\",\"refused\":1}" "watch --json"
}

# watch on a terminal: the table redrawn in place, a gone device marked.
case_watch_tty() {
    need tmux
    sock=$T/tmux
    device_config "$T/a.json" "$A" sensor.temp
    device_config "$T/b.json" "$B" light.dimmer '"alivePeriod": 1'
    spawn "$ZORV" device --config "$T/a.json" 2>/dev/null
    dev_a=$LAST
    spawn "$ZORV" device --config "$T/b.json" 2>/dev/null
    dev_b=$LAST
    wait_members 2 || return
    tmux -S "$sock" new-session -d -x 200 -y 20 "\"$ZORV\" watch; sleep 30"
    # A query makes the devices speak at once, once watch listens.
    wait_members 3 || return
    "$ZORV" send --type request --action isAlive --as "$G"
    # Both listed, and a redraw since that shows the rate.
    until_shows "^$B .* alive$" || return
    until_shows "^$A +sensor\.temp +.* [0-9.]+/s +0 +alive$" || return
    until_shows "  3 devices, 0 refused  " || return
    screen >"$T/screen1"
    has "$T/screen1" "zorv watch  239.255.77.77 port 7477" "watch table header"
    has "$T/screen1" "  3 devices, 0 refused  " "watch table header" # A, B and the asker
    grep -qE "^ADDRESS +TYPE +SENDER +FIRST +LAST +TIMEOUT +EXPIRES IN +MSGS +RATE +REFUSED +STATE$" "$T/screen1" ||
        { fail "watch table heading:"; cat "$T/screen1" >&2; }
    grep -qE "^$A +sensor\.temp +$SENDER +[0-9:]{8} +[0-9:]{8} +60 s +[0-9]+ s +[0-9]+ +[0-9.]+/s +0 +alive$" "$T/screen1" ||
        { fail "watch row of A:"; cat "$T/screen1" >&2; }
    grep -qE "^$B +light\.dimmer +$SENDER .* alive$" "$T/screen1" ||
        { fail "watch row of B:"; cat "$T/screen1" >&2; }
    # Sorted by address; in place: the screen holds one table.
    [ "$(grep -c '^ADDRESS' "$T/screen1")" -eq 1 ] || fail "watch printed the table more than once"
    grep -nE "^($A|$B)" "$T/screen1" | cut -d: -f2 | cut -c1-36 >"$T/order"
    printf '%s\n%s\n' "$A" "$B" | cmp -s - "$T/order" || fail "watch rows are not sorted by address"
    stop "$dev_b" "device B"
    # Signed messages that this keyless watch cannot verify, from the same
    # host as A and B: two claim W, one claims A. Each is charged to the
    # source it claims, not to every device of its sender.
    printf '%064d\n' 4 >"$T/k"
    chmod 600 "$T/k"
    for as in "$W" "$W" "$A"; do
        "$ZORV" send --type notify --action signed --key-file "$T/k" --as "$as"
    done
    # B's timeout of 2 s runs out, and the table is redrawn.
    until_shows "^$B +light\.dimmer .* gone$" 10 || return
    until_shows "  3 devices, 1 unverified, 3 refused  " || return
    screen >"$T/screen2"
    grep -qE "^$B +light\.dimmer .* 0 +gone$" "$T/screen2" ||
        { fail "watch: B not marked gone, or charged with others' refusals:"; cat "$T/screen2" >&2; }
    # The one that claims A is A's only as a claim: counted apart, unverified.
    grep -qE "^$A .* 0 \+1 unverified +alive$" "$T/screen2" ||
        { fail "watch: A not alive with one unverified refusal apart:"; cat "$T/screen2" >&2; }
    grep -qE "^$W +- +$SENDER +[0-9:]{8} +[0-9:]{8} +- +- +0 +- +2 +unverified$" "$T/screen2" ||
        { fail "watch: no unverified row for W:"; cat "$T/screen2" >&2; }
    has "$T/screen2" "  3 devices, 1 unverified, 3 refused  " "watch table header with refusals"
    raw_text "$T/screen2" "watch screen"
    tmux -S "$sock" kill-server
    stop "$dev_a" "device A"
}

# watch on an 80-column terminal: the less important columns give way,
# the address, type and state stay, each line within the width.
case_watch_80() {
    need tmux
    sock=$T/tmux
    device_config "$T/a.json" "$A" sensor.temp
    spawn "$ZORV" device --config "$T/a.json" 2>/dev/null
    dev_a=$LAST
    wait_members 1 || return
    tmux -S "$sock" new-session -d -x 80 -y 24 "\"$ZORV\" watch; sleep 30"
    until_shows "^$A .* alive$" || return
    screen >"$T/screen"
    has "$T/screen" "  1 device, 0 refused  " "watch table header at 80 columns"
    grep -qE "^ADDRESS +TYPE +LAST +EXPIRES IN +STATE$" "$T/screen" ||
        { fail "watch heading at 80 columns:"; cat "$T/screen" >&2; }
    grep -qE "^$A +sensor\.temp +[0-9:]{8} +[0-9]+ s +alive$" "$T/screen" ||
        { fail "watch row at 80 columns:"; cat "$T/screen" >&2; }
    awk 'length > 80 { bad = 1 } END { exit bad }' "$T/screen" || fail "watch wrote past 80 columns"
    tmux -S "$sock" kill-server
    stop "$dev_a" "device A"
}

# discover on a terminal: which bus, and the progress, on stderr; the
# table on stdout as off a terminal.
case_discover_tty() {
    need tmux
    sock=$T/tmux
    device_config "$T/a.json" "$A" sensor.temp
    spawn "$ZORV" device --config "$T/a.json" 2>/dev/null
    dev=$LAST
    wait_members 1 || return
    tmux -S "$sock" new-session -d -x 150 -y 20 \
        "\"$ZORV\" discover -w 6 >\"$T/table\"; echo status=\$?; sleep 30"
    until_shows "^discovering: 1 found" || return
    screen >"$T/during"
    has "$T/during" "zorv discover: group 239.255.77.77 port 7477, interface of the system's choice, accepting none" "discover on a terminal"
    grep -qE "^discovering: 1 found, [0-5]\.[0-9] s left$" "$T/during" ||
        { fail "no progress on the terminal:"; cat "$T/during" >&2; }
    until_shows "status=" 10 || return
    screen >"$T/after"
    has "$T/after" "status=0" "discover on a terminal"
    lacks "$T/after" "discovering:" "the progress line stayed"
    grep -qE "^$A +sensor\.temp " "$T/table" || { fail "discover table:"; cat "$T/table" >&2; }
    tmux -S "$sock" kill-server
    stop "$dev" "device"
}

# record writes what Wireshark and tcpdump read; replay puts it back, its
# own files and tcpdump's.
case_record() {
    need tcpdump bash
    printf '%064d\n' 5 >"$T/k"
    chmod 600 "$T/k"
    spawn "$ZORV" record "$T/bus.pcap"
    rec=$LAST
    wait_members 1 || return
    body='{"t":21.5}'
    "$ZORV" send --type notify --action measure --body "$body" --as "$G" --dev-type sensor.temp
    "$ZORV" send --type notify --action signed --key-file "$T/k" --as "$W"
    # Bytes that the library refuses are recorded as well.
    bash -c 'printf "not json at all" >/dev/udp/239.255.77.77/7477'
    until_count "$T/bus.pcap" "not json at all" 1
    stop "$rec" "record"
    tcpdump -nn -r "$T/bus.pcap" >"$T/dump" 2>/dev/null || fail "tcpdump cannot read the recording"
    [ "$(wc -l <"$T/dump")" -eq 3 ] || { fail "tcpdump read other than 3 packets:"; cat "$T/dump" >&2; }
    [ "$(count "$T/dump" "IP $SENDER_IP.7477 > 239.255.77.77.7477: UDP, length")" -eq 2 ] ||
        { fail "recorded headers:"; cat "$T/dump" >&2; }
    grep -qE "IP $SENDER_IP\.[0-9]+ > 239\.255\.77\.77\.7477: UDP, length 15$" "$T/dump" ||
        { fail "the raw datagram is not recorded:"; cat "$T/dump" >&2; }
    # The checksums that the recorder made up hold.
    tcpdump -nn -vv -r "$T/bus.pcap" 2>/dev/null | grep -q "bad" && fail "bad checksums in the recording"

    spawn "$ZORV" monitor --json -n 3 --for 10 >"$T/replayed"
    mon=$LAST
    wait_members 1 || return
    "$ZORV" replay "$T/bus.pcap" --speed 10 2>"$T/replay.err" || fail "replay exited with $?"
    wait "$mon"
    has "$T/replayed" "\"source\":\"$G\",\"devType\":\"sensor.temp\",\"msgType\":\"notify\",\"action\":\"measure\",\"cipher\":\"none\",\"targets\":[],\"body\":$body}" "replayed message"
    has "$T/replayed" '"reason":"no key for the cipher"' "replayed signed message"
    has "$T/replayed" '"reason":"not a JSON text","size":15' "replayed raw datagram"
    has "$T/replay.err" "zorv replay: sent 3 datagrams" "replay"

    # The original spacing, scaled: 3 datagrams at least 1 s apart at
    # speed 4 come at least a quarter of that apart, and well within the
    # unscaled spacing (seen by a monitor, so that neither program's start
    # is counted).
    spawn "$ZORV" record "$T/spaced.pcap" -n 3 --for 10
    rec=$LAST
    wait_members 1 || return
    for i in 1 2 3; do
        "$ZORV" send --type notify --action "tick$i"
        [ "$i" -lt 3 ] && sleep 1
    done
    wait "$rec"
    spawn "$ZORV" monitor --json -n 3 --for 20 >"$T/ticks"
    mon=$LAST
    wait_members 1 || return
    "$ZORV" replay -q "$T/spaced.pcap" --speed 4 || fail "replay --speed 4 exited with $?"
    wait "$mon"
    recorded=$(tcpdump -tt -nn -r "$T/spaced.pcap" 2>/dev/null | awk 'NR == 1 { a = $1 } { b = $1 } END { print b - a }')
    replayed=$(jq -rs '[.[] | select(.time) | .time] | .[-1] - .[0]' "$T/ticks")
    awk "BEGIN { exit !($replayed >= $recorded / 4 - 0.05 && $replayed < $recorded - 0.25) }" ||
        fail "replay --speed 4 of $recorded s spread the datagrams over $replayed s"

    # A file whose second packet came 68 years after the first and whose
    # third came before it: the waits are capped, the backward step is
    # none. (Bounded by timeout, so that a wait as long as the file says
    # fails instead of hanging.)
    python3 - "$T/spaced.pcap" "$T/gaps.pcap" <<'PY' || fail "cannot rewrite the file's times"
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at, times = 24, []
while at < len(data):
    times.append(at)
    at += 16 + struct.unpack_from("<I", data, at + 8)[0]
first = struct.unpack_from("<I", data, times[0])[0]
struct.pack_into("<I", data, times[1], first + 68 * 365 * 86400)
struct.pack_into("<I", data, times[2], first - 1)
open(sys.argv[2], "wb").write(data)
PY
    spawn "$ZORV" monitor --json -n 3 --for 20 >"$T/gapped"
    mon=$LAST
    wait_members 1 || return
    timeout 20 "$ZORV" replay -q "$T/gaps.pcap" --max-gap 0.3 || fail "replay of a 68-year gap exited with $?"
    wait "$mon"
    for i in 1 2 3; do
        has "$T/gapped" "\"action\":\"tick$i\"" "replay with a capped gap"
    done

    # tcpdump's own capture, Ethernet frames on the link.
    tcpdump -i zorv0 --immediate-mode -U -w "$T/tcpdump.pcap" udp port 7477 2>"$T/tcpdump.err" &
    tcpdump_pid=$!
    PIDS="$PIDS $tcpdump_pid"
    i=0
    while ! grep -q "listening on" "$T/tcpdump.err" && [ "$i" -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    "$ZORV" send --type notify --action captured --as "$A"
    until_count "$T/tcpdump.pcap" captured 1
    kill -INT "$tcpdump_pid"
    wait "$tcpdump_pid"
    spawn "$ZORV" monitor --json -n 1 --for 10 >"$T/from-tcpdump"
    mon=$LAST
    wait_members 1 || return
    "$ZORV" replay -q "$T/tcpdump.pcap" || fail "replay of tcpdump's capture exited with $?"
    wait "$mon"
    has "$T/from-tcpdump" "\"source\":\"$A\",\"devType\":\"zorv.tool\",\"msgType\":\"notify\",\"action\":\"captured\"" "replay of tcpdump's capture"
    # Another port is not the bus's: nothing to replay.
    check 1 'holds no UDP datagram to port 7478' "$ZORV" replay -q "$T/tcpdump.pcap" -p 7478
}

# Replay against devices: a signed device answers a request once, however
# often it comes again, and refuses it once it is old; an unsigned one
# answers every copy.
case_replay_device() {
    printf '%064d\n' 9 >"$T/k"
    chmod 600 "$T/k"
    device_config "$T/s.json" "$A" lock.door
    device_config "$T/o.json" "$B" lock.door
    device_config "$T/u.json" "$I" lamp.old
    spawn "$ZORV" device --config "$T/s.json" --key-file "$T/k" -v 2>"$T/s.log"
    dev_s=$LAST
    spawn "$ZORV" device --config "$T/o.json" --key-file "$T/k" --max-age 1 -v 2>"$T/o.log"
    dev_o=$LAST
    spawn "$ZORV" device --config "$T/u.json" 2>"$T/u.log"
    dev_u=$LAST
    wait_members 3 || return
    spawn "$ZORV" record "$T/asks.pcap" -q
    rec=$LAST
    wait_members 4 || return
    "$ZORV" query --action getCiphers --to "$A" --key-file "$T/k" --as "$G" -w 0.5 -q >/dev/null ||
        fail "signed query got no reply"
    "$ZORV" query --action getCiphers --to "$B" --key-file "$T/k" --as "$G" -w 0.5 -q >/dev/null ||
        fail "signed query with an age limit of 1 s got no reply"
    "$ZORV" query --action getCiphers --to "$I" --as "$G" -w 0.5 -q >/dev/null ||
        fail "unsigned query got no reply"
    # The three requests recorded.
    until_count "$T/asks.pcap" '"msgType":"request","action":"getCiphers"' 3
    stop "$rec" "record"
    sleep 1.5 # older than the 1 s of device O (longer does not matter)
    "$ZORV" replay -q "$T/asks.pcap" --speed 100 || fail "replay exited with $?"
    "$ZORV" replay -q "$T/asks.pcap" --speed 100 || fail "second replay exited with $?"
    # Every copy taken by each device.
    until_count "$T/u.log" "replied getCiphers to $G" 3
    until_count "$T/s.log" ": replay (request/getCiphers from $G)" 2
    until_count "$T/o.log" ": too old (request/getCiphers from $G)" 2
    stop "$dev_s" "signed device"
    stop "$dev_o" "signed device with an age limit"
    stop "$dev_u" "unsigned device"
    [ "$(count "$T/s.log" "replied getCiphers to $G")" -eq 1 ] ||
        { fail "the signed device answered a replayed request:"; cat "$T/s.log" >&2; }
    has "$T/s.log" ": replay (request/getCiphers from $G)" "the signed device names the replay"
    has "$T/s.log" "stopped; refused " "signed device"
    [ "$(count "$T/o.log" "replied getCiphers to $G")" -eq 1 ] ||
        { fail "the device with an age limit answered an old request:"; cat "$T/o.log" >&2; }
    has "$T/o.log" ": too old (request/getCiphers from $G)" "the old request"
    [ "$(count "$T/u.log" "replied getCiphers to $G")" -eq 3 ] ||
        { fail "the unsigned device did not answer every copy:"; cat "$T/u.log" >&2; }
}

# -i/--interface everywhere, and a link-local IPv6 group on it.
case_interface() {
    device_config "$T/a.json" "$A" sensor.temp
    spawn "$ZORV" device --config "$T/a.json" -g ff02::77 -i zorv0 2>"$T/a.log"
    dev=$LAST
    spawn "$ZORV" monitor -g ff02::77 -i zorv0 --json -n 2 --for 10 >"$T/mon"
    mon=$LAST
    spawn "$ZORV" record -g ff02::77 -i zorv0 "$T/v6.pcap" -q
    rec=$LAST
    wait_members 3 || return
    "$ZORV" discover -g ff02::77 -i zorv0 -j -w 1 >"$T/found" || fail "discover on ff02::77 failed"
    grep -qE "\"address\":\"$A\".*\"sender\":\"\[fe80::[0-9a-f:]+%zorv0\]:7477\"" "$T/found" ||
        { fail "discover on a link-local group:"; cat "$T/found" >&2; }
    "$ZORV" query -g ff02::77 -i zorv0 --action getCiphers --to "$A" -w 1 -q >/dev/null ||
        fail "query on ff02::77 got no reply"
    "$ZORV" send -g ff02::77 -i zorv0 --type notify --action x || fail "send -i failed"
    wait "$mon"
    until_count "$T/v6.pcap" '"action":"x"' 1
    stop "$rec" "record on ff02::77"
    # The recording's made-up IPv6 and UDP headers are what tcpdump expects.
    if command -v tcpdump >/dev/null 2>&1; then
        tcpdump -nn -vv -r "$T/v6.pcap" 2>/dev/null >"$T/v6.dump"
        grep -qE "IP6 .* fe80::[0-9a-f:]+\.7477 > ff02::77\.7477: \[udp sum ok\] UDP" "$T/v6.dump" ||
            { fail "the IPv6 recording:"; cat "$T/v6.dump" >&2; }
    fi
    spawn "$ZORV" monitor -g ff02::77 -i zorv0 --json -n 1 -f action=x --for 10 >"$T/v6.mon"
    mon=$LAST
    wait_members 2 || return
    "$ZORV" replay -q -g ff02::77 -i zorv0 "$T/v6.pcap" || fail "replay on ff02::77 failed"
    wait "$mon"
    has "$T/v6.mon" '"msgType":"notify","action":"x"' "replay on ff02::77"
    grep -q '"sender":"\[fe80::' "$T/mon" || { fail "monitor -i:"; cat "$T/mon" >&2; }
    stop "$dev" "device on ff02::77"
    # IPv4 on the interface too; watch, record and replay take it. The
    # watch asks the bus once as it starts: the recording begins after.
    spawn "$ZORV" monitor -i zorv0 --json -n 1 -f action=isAlive --for 10 >"$T/asked"
    asked=$LAST
    wait_members 1 || return
    spawn "$ZORV" watch -i zorv0 --json >"$T/watch"
    w=$LAST
    wait "$asked"
    has "$T/asked" '"action":"isAlive"' "watch -i asks as it starts"
    wait_members 1 || return
    "$ZORV" record -i zorv0 "$T/i.pcap" -n 1 --for 10 &
    rec=$!
    PIDS="$PIDS $rec"
    wait_members 2 || return
    "$ZORV" send -i zorv0 --type notify --action alive --body '{"timeout":60}' --as "$B"
    wait "$rec"
    "$ZORV" replay -i zorv0 -q "$T/i.pcap" || fail "replay -i failed"
    until_count "$T/watch" "\"address\":\"$B\"" 1
    stop "$w" "watch -i"
    has "$T/watch" "\"address\":\"$B\"" "watch -i"
    "$ZORV" demo -i zorv0 --wait 1 >/dev/null 2>&1 || fail "demo -i failed"
}

case_demo() {
    "$ZORV" demo --wait 1 >"$T/demo" 2>"$T/err" || { fail "demo exited with $?"; cat "$T/err" >&2; }
    [ "$(grep -cE '^[0-9a-f-]{36}  ' "$T/demo")" -eq 4 ] || { fail "demo table:"; cat "$T/demo" >&2; }
    has "$T/demo" "lock.door     Bolt" "demo table"
    # By itself it runs in a namespace of its own, on its loopback, where
    # nothing has an address to send from; with -i, on that interface.
    has "$T/demo" "in a network namespace of its own, on its loopback only: nothing reaches a network" "demo"
    grep -qE "lock\.door .* hmac-sha256 +0\.0\.0\.0:7477$" "$T/demo" || { fail "demo: the lock's cipher:"; cat "$T/demo" >&2; }
    has "$T/demo" "All 4 devices found and described." "demo"
    "$ZORV" demo --wait 1 -i zorv0 >"$T/demo-i" 2>&1 || fail "demo -i zorv0 exited with $?"
    has "$T/demo-i" "on zorv0 as -i says, with hop limit 1: hosts of that network see this bus" "demo -i"
    grep -qE "lock\.door .* hmac-sha256 +$SENDER$" "$T/demo-i" || { fail "demo -i: the sender:"; cat "$T/demo-i" >&2; }
    # Each run has its own key and addresses.
    "$ZORV" demo --wait 1 >"$T/demo2" 2>&1 || fail "second demo exited with $?"
    grep -oE '^[0-9a-f-]{36}' "$T/demo" | while read -r addr; do
        lacks "$T/demo2" "$addr" "second demo reused an address"
    done
}

# One datagram in ten dropped on the way in: the discovery must still find
# and describe every device (a single query would miss one in most runs).
# The drops are chosen, not drawn: of every hundred datagrams that come in,
# those numbered in LOSSY_DROPS (ten numbers drawn once, by Python's random
# with seed 2027, and kept), so that every run loses the same share. Four
# devices, one signed-only, and discover --expect, which ends once all four
# are described: its wait is only a bound. (A discovery without --expect
# ends at the first round without news, which a lost datagram can make.)
LOSSY_DROPS="1, 10, 13, 23, 41, 44, 51, 59, 80, 83"
# Ten discovers share the answers: each lists every device with its
# description, and together they cost the bus at most three datagrams per
# device, whether they start together or apart (as a loaded machine
# starts ten processes: here one every 0.05 s, well within the second in
# which a device answers once).
case_askers() {
    n=100
    args=""
    i=1
    while [ "$i" -le "$n" ]; do
        device_config "$T/d$i.json" "$(printf '0000c000-0000-4000-8000-%012d' "$i")" sensor.shared \
            '"vendorId": "V", "productId": "P", "version": "1", "alivePeriod": 60'
        args="$args --config $T/d$i.json"
        i=$((i + 1))
    done
    # shellcheck disable=SC2086
    spawn "$ZORV" device -q $args
    wait_members 1 || return
    for start in together apart; do
        spawn "$ZORV" monitor --json >"$T/mon" 2>"$T/mon.err"
        mon=$LAST
        wait_members 2 || return
        # Each says it is ready and waits for its own go: all at once, or
        # one every 0.05 s.
        askers=""
        for k in 0 1 2 3 4 5 6 7 8 9; do
            rm -f "$T/go$k"
            # shellcheck disable=SC2016 # expanded by the inner shell
            spawn sh -c ': >"$1"; while [ ! -e "$2" ]; do sleep 0.01; done; shift 2; exec "$@"' \
                sh "$T/ready$k" "$T/go$k" "$ZORV" discover -w 3 -j >"$T/disc$k" 2>"$T/disc$k.err"
            askers="$askers $LAST"
        done
        i=0
        while [ "$(find "$T" -name 'ready*' | wc -l)" -lt 10 ] && [ "$i" -lt 200 ]; do
            sleep 0.05
            i=$((i + 1))
        done
        for k in 0 1 2 3 4 5 6 7 8 9; do
            : >"$T/go$k"
            [ "$start" = apart ] && sleep 0.05
        done
        k=0
        for p in $askers; do
            wait "$p" || fail "$start: discover $k exited with $?: $(cat "$T/disc$k.err")"
            [ "$(grep -o '"vendor":"V"' "$T/disc$k" | wc -l)" -eq "$n" ] ||
                fail "$start: discover $k described $(grep -o '"vendor":"V"' "$T/disc$k" | wc -l) of $n"
            k=$((k + 1))
        done
        rm -f "$T"/ready*
        stop "$mon" "monitor"
        # From the first query on: the devices' own announcements at their
        # start are not the askers' cost.
        sed -n '/"action":"isAlive"/,$p' "$T/mon" >"$T/asked"
        total=$(wc -l <"$T/asked")
        kinds=$(grep -o '"msgType":"[a-z]*","action":"[A-Za-z]*"' "$T/asked" | sort | uniq -c |
            awk '{ sub(/"msgType":"/, "", $2); sub(/","action":"/, "/", $2); sub(/"$/, "", $2); printf "%s%s %s", sep, $1, $2; sep = ", " }')
        # Asking alone, each would ask for every description: 10 per device.
        asked=$(grep '"action":"getDescription","cipher"' "$T/asked" | grep '"msgType":"request"' |
            grep -o '"0000c000-' | wc -l)
        [ "$asked" -le $((n * 5)) ] || fail "10 askers, $start: $asked descriptions asked for"
        echo "askers, $start: $total datagrams for $n devices and 10 askers ($kinds)"
        [ "$total" -le $((n * 3)) ] ||
            fail "10 askers, $start: $total datagrams for $n devices, more than 3 per device ($kinds)"
    done
}

case_lossy() {
    printf '%064d\n' 3 >"$T/k"
    chmod 600 "$T/k"
    device_config "$T/a.json" "$A" sensor.temp '"vendorId": "Acme"'
    device_config "$T/b.json" "$B" light.dimmer '"vendorId": "Lumen"'
    device_config "$T/c.json" "$C" meter.power '"vendorId": "Watts"'
    device_config "$T/g.json" "$G" lock.door '"vendorId": "Bolt"'
    for d in a b c; do
        spawn "$ZORV" device --config "$T/$d.json" --key-file "$T/k" --accept none,hmac-sha256 2>/dev/null
    done
    spawn "$ZORV" device --config "$T/g.json" --key-file "$T/k" 2>/dev/null
    wait_members 4 || return
    if ! nft add table inet lossy 2>/dev/null ||
        ! nft add chain inet lossy input '{ type filter hook input priority 0; }' ||
        ! nft add rule inet lossy input udp dport 7477 numgen inc mod 100 "{ $LOSSY_DROPS }" counter drop; then
        echo "nft cannot drop datagrams here; skipped"
        exit 77
    fi
    for run in 1 2; do
        "$ZORV" discover --key-file "$T/k" --accept none,hmac-sha256 --expect 4 -w 20 -j \
            >"$T/found" 2>"$T/err" || { fail "lossy discovery run $run: $(cat "$T/err")"; continue; }
        for vendor in Acme Lumen Watts Bolt; do
            has "$T/found" "\"vendor\":\"$vendor\"" "lossy discovery run $run"
        done
    done
    # The rule did drop: the loss was real.
    dropped=$(nft list chain inet lossy input | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
    [ "${dropped:-0}" -gt 0 ] || fail "the lossy rule dropped nothing"
    echo "lossy: $dropped datagrams dropped"
}

# The system refuses every datagram to the bus (a rule on the way out):
# what sends fails with status 1 and the system's reason, in one line.
case_refused() {
    if ! nft add table inet refuse 2>/dev/null ||
        ! nft add chain inet refuse out '{ type filter hook output priority 0; }' ||
        ! nft add rule inet refuse out udp dport 7477 drop; then
        echo "nft cannot refuse datagrams here; skipped"
        exit 77
    fi
    check 1 '^zorv send: the message was not sent: the system refused the datagram: Operation not permitted$' \
        "$ZORV" send --type notify --action x
    check 1 '^zorv query: the message was not sent: the system refused the datagram: Operation not permitted$' \
        "$ZORV" query --action getCiphers -w 0.2
    # With the rule gone, the same command goes through.
    nft delete table inet refuse
    "$ZORV" send --type notify --action x || fail "send without the rule exited with $?"
}

# alive_raw SOURCE TIMEOUT: an unsigned alive notification with that
# timeout text, sent as it is.
alive_raw() {
    msg="{\"header\":{\"version\":\"0.4\",\"source\":\"$1\",\"targets\":[],\"devType\":\"test.time\",\"msgType\":\"notify\",\"action\":\"alive\",\"cipher\":\"none\",\"signature\":\"\",\"timestamp\":$(date +%s)},\"body\":{\"timeout\":$2}}"
    bash -c 'printf "%s" "$1" >/dev/udp/239.255.77.77/7477' sh "$msg"
}

# Alive timeouts at and past the limits of 64 bits meet the clock in every
# subcommand that reads them: no overflow (the sanitizer build aborts on
# one), and the times shown are clamped, not wrapped.
case_times() {
    need bash
    spawn "$ZORV" watch --json >"$T/watch" 2>"$T/watch.err"
    watch=$LAST
    spawn "$ZORV" monitor --json --for 4 >"$T/monitor" 2>"$T/monitor.err"
    mon=$LAST
    wait_members 2 || return
    spawn sh -c "exec \"$ZORV\" discover -w 2 -j >\"$T/discover\" 2>\"$T/discover.err\""
    disc=$LAST
    wait_members 3 || return
    # Each hostile timeout from a device of its own, with what watch and
    # discover must make of it: "max", saturated at the end of 64 bits (the
    # timeout left is that less now); "gone", never listed; or the timeout
    # in whole seconds.
    cat >"$T/timeouts" <<'ROWS'
9223372036854775807 max
-9223372036854775808 gone
-9000000000000000000 gone
9000000000000000000 9000000000000000000
18446744073709551615 max
99999999999999999999 max
-99999999999999999999 gone
1e300 max
-1e300 gone
1e19 max
-1e19 gone
NaN gone
Infinity max
-Infinity gone
1.5 1
-1 gone
0 gone
"9223372036854775807" max
true 1
ROWS
    start=$(date +%s)
    n=0
    while read -r timeout want; do
        n=$((n + 1))
        alive_raw "$(printf '0000ffff-0000-4000-8000-%012d' "$n")" "$timeout"
    done <"$T/timeouts"
    # One device, one timeout after the other: the change between them.
    for timeout in 9223372036854775807 -9000000000000000000 -9223372036854775808 \
        9223372036854775807 1e300 -1e300 120; do
        alive_raw 0000eeee-0000-4000-8000-00000000ffff "$timeout"
        sleep 0.05
    done
    # The made-up sources never describe themselves: a result that is not
    # whole, said so, exit 1.
    wait "$disc"
    st=$?
    [ "$st" -eq 1 ] || fail "discover exited with $st: $(cat "$T/discover.err")"
    has "$T/discover.err" "devices heard did not describe themselves within the wait" "discover"
    wait "$mon" || fail "monitor exited with $?: $(cat "$T/monitor.err")"
    stop "$watch" "watch"
    end=$(date +%s)
    for out in watch monitor discover; do
        lacks "$T/$out.err" "runtime error" "$out"
    done
    max=9223372036854775807
    n=0
    while read -r timeout want; do
        n=$((n + 1))
        addr=$(printf '0000ffff-0000-4000-8000-%012d' "$n")
        # What watch said when the device came, and what discover listed.
        seen=$(grep -F '"event":"+"' "$T/watch" | grep -F "\"address\":\"$addr\"" | head -n 1 |
            sed -n 's/.*"timeout":\(-\{0,1\}[0-9]*\).*/\1/p')
        listed=$(tr '{' '\n' <"$T/discover" | grep -F "\"address\":\"$addr\"" |
            sed -n 's/.*"expires_in":\(-\{0,1\}[0-9]*\).*/\1/p')
        case $want in
        gone)
            [ -z "$seen$listed" ] || fail "timeout $timeout: listed (watch '$seen', discover '$listed')"
            ;;
        max)
            # dash's and bash's arithmetic is 64-bit: MAX less now, either end.
            for got in "${seen:-none}" "${listed:-none}"; do
                if [ "$got" = none ] || [ "$got" -lt $((max - end)) ] || [ "$got" -gt $((max - start)) ]; then
                    fail "timeout $timeout: $got left, not the end of 64 bits less now"
                fi
            done
            ;;
        *)
            [ "${seen:-none}" = "$want" ] || fail "timeout $timeout: watch said ${seen:-nothing}, not $want"
            # discover tells what is left when it ends, at most its wait later.
            if [ -z "$listed" ] || [ "$listed" -gt "$want" ] || [ "$listed" -lt $((want - (end - start))) ]; then
                fail "timeout $timeout: discover listed ${listed:-nothing} s left of $want"
            fi
            ;;
        esac
    done <"$T/timeouts"
    [ "$(wc -l <"$T/monitor")" -ge 26 ] || fail "monitor printed $(wc -l <"$T/monitor") lines"
    has "$T/discover" '"address":"0000ffff-0000-4000-8000-000000000001","type":"test.time","vendor":null,"product":null,"version":null,"expires_in":92233720' "discover, the largest timeout"
    has "$T/watch" '"address":"0000eeee-0000-4000-8000-00000000ffff","type":"test.time","sender":"'"$SENDER_IP"':' "watch"
    # The library's expiry saturates: the timeout left is that less now.
    has "$T/watch" '"timeout":92233720' "watch, the largest timeout"
    has "$T/watch" '"timeout":120,' "watch, the last timeout"
}

CASES="discovery discover_tty signed roundtrip keygen keygen_tty errors query escape watch watch_tty watch_80 record replay_device interface demo lossy times refused askers"
case " $CASES " in
*" $CASE "*)
    # A case listed without its function would pass having run nothing.
    command -v "case_$CASE" >/dev/null || {
        echo "case $CASE is listed but has no case_$CASE" >&2
        exit 2
    }
    "case_$CASE"
    ;;
*)
    echo "unknown case $CASE (one of: $CASES)" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$CASE: $failures check(s) failed" >&2
    exit 1
fi
echo "$CASE: all checks passed"
