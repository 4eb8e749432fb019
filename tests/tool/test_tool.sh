#!/bin/sh
# SPDX-License-Identifier: MIT
# test_tool.sh - the zorv tool end to end, on a private bus.
#
#   private-bus sh test_tool.sh ZORV CASE
#
# ZORV is the tool's binary, CASE one of: discovery signed roundtrip keygen
# errors demo lossy. Exit status 0 when every check of the case passed, 77 when this is
# not a private network namespace (nothing is run then), 1 otherwise.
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

cleanup() {
    for pid in $PIDS; do
        kill "$pid" 2>/dev/null
    done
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
# nothing on stdout and a message matching PATTERN (grep -E) on stderr.
check() {
    want=$1
    pattern=$2
    shift 2
    "$@" >"$T/out" 2>"$T/err" </dev/null
    st=$?
    [ "$st" -eq "$want" ] || fail "$*: exit status $st, expected $want"
    grep -qE -- "$pattern" "$T/err" || { fail "$*: stderr lacks /$pattern/:"; sed 's/^/    /' "$T/err" >&2; }
    [ ! -s "$T/out" ] || { fail "$*: printed on stdout:"; sed 's/^/    /' "$T/out" >&2; }
}

A=0000aaaa-0000-4000-8000-00000000000a
B=0000bbbb-0000-4000-8000-00000000000b
G=0000cccc-0000-4000-8000-00000000000c
W=0000dddd-0000-4000-8000-00000000000d

case_discovery() {
    cat >"$T/a.json" <<EOF
{"addr": "$A", "devType": "sensor.temp", "alivePeriod": 30,
 "vendorId": "Acme", "productId": "T-100", "version": "1.2.0",
 "url": "http://example.invalid/t100"}
EOF
    printf '{"addr": "%s", "devType": "light.dimmer"}\n' "$B" >"$T/b.json"
    spawn "$ZORV" device --config "$T/a.json" 2>"$T/a.log"
    dev_a=$LAST
    spawn "$ZORV" device --config "$T/b.json" 2>"$T/b.log"
    dev_b=$LAST
    wait_members 2 || return

    "$ZORV" discover --wait 1 >"$T/table" 2>"$T/err" || fail "discover exited with $?"
    grep -qE "^$A +sensor\.temp +Acme +T-100 +1\.2\.0 +(59|60) s$" "$T/table" ||
        { fail "table lacks device A:"; cat "$T/table" >&2; }
    grep -qE "^$B +light\.dimmer +- +- +- +(59|60) s$" "$T/table" ||
        { fail "table lacks device B:"; cat "$T/table" >&2; }
    [ "$(wc -l <"$T/table")" -eq 3 ] || fail "table has other rows than the two devices"

    "$ZORV" discover --wait 1 --json >"$T/json" || fail "discover --json exited with $?"
    has "$T/json" "{\"address\":\"$A\",\"type\":\"sensor.temp\",\"vendor\":\"Acme\",\"product\":\"T-100\",\"version\":\"1.2.0\",\"expires_in\":" "discover --json"
    has "$T/json" "{\"address\":\"$B\",\"type\":\"light.dimmer\",\"vendor\":null,\"product\":null,\"version\":null,\"expires_in\":" "discover --json"
    [ "$(wc -l <"$T/json")" -eq 1 ] || fail "discover --json printed more than one line"

    "$ZORV" discover --wait 0.5 --json --types light.any --as "$G" >"$T/light"
    has "$T/light" "\"address\":\"$B\"" "--types light.any"
    lacks "$T/light" "$A" "--types light.any"
    "$ZORV" discover --wait 0.5 --json --types door.lock,any.other >"$T/none"
    [ "$(cat "$T/none")" = "[]" ] || fail "--types of no device listed: $(cat "$T/none")"

    # The other standard requests, answered to the asker only; one for
    # another device and one without a standard answer are not.
    spawn "$ZORV" monitor --json >"$T/replies"
    mon=$LAST
    wait_members 3 || return
    for action in getCiphers setCiphers getBusConfig setBusConfig reboot; do
        "$ZORV" send --type request --action "$action" --to "$A" --as "$G" ||
            fail "send $action failed"
    done
    "$ZORV" send --type request --action getCiphers --to "$W" --as "$G"
    sleep 0.2 # for the last answers to arrive
    stop "$mon" "monitor"
    grep "\"source\":\"$A\"" "$T/replies" >"$T/from-a"
    has "$T/from-a" "\"msgType\":\"reply\",\"action\":\"getCiphers\",\"cipher\":\"none\",\"targets\":[\"$G\"],\"body\":{\"supportedCiphers\":[\"none\"],\"enabledCiphers\":[\"none\"]}" "getCiphers reply"
    has "$T/from-a" "\"action\":\"setCiphers\",\"cipher\":\"none\",\"targets\":[\"$G\"],\"body\":{\"ciphers\":[\"none\"]}" "setCiphers reply"
    has "$T/from-a" "\"action\":\"getBusConfig\",\"cipher\":\"none\",\"targets\":[\"$G\"],\"body\":{\"busAddr\":\"239.255.77.77\",\"busPort\":7477,\"hops\":1}" "getBusConfig reply"
    has "$T/from-a" "\"action\":\"setBusConfig\"," "setBusConfig reply"
    [ "$(wc -l <"$T/from-a")" -eq 4 ] || fail "device A sent other than four replies"
    has "$T/a.log" "ignored request reboot from $G" "device log"

    stop "$dev_a" "device A"
    stop "$dev_b" "device B"
    has "$T/a.log" "announced itself (timeout 60 s)" "device log"
    has "$T/a.log" "replied getDescription to" "device log"
    has "$T/a.log" "answered isAlive from" "device log"
    lacks "$T/a.log" "answered isAlive from $G" "device A answered a query for lights"
    has "$T/b.log" "answered isAlive from $G" "device B, a light, did not answer a query for lights"
}

case_signed() {
    printf 'the right phrase\n' >"$T/good.pass"
    printf 'a wrong phrase\n' >"$T/wrong.pass"
    chmod 600 "$T/good.pass" "$T/wrong.pass"
    "$ZORV" keygen --passphrase-file "$T/good.pass" >"$T/good.key" || fail "keygen failed"
    chmod 600 "$T/good.key"
    for who in G W; do
        eval addr=\$$who
        printf '{"addr": "%s", "devType": "lock.door", "vendorId": "Bolt", "enabledCiphers": ["hmac-sha256"], "sendCipher": "hmac-sha256"}\n' \
            "$addr" >"$T/$who.json"
    done

    spawn "$ZORV" monitor --json --key-file "$T/good.key" >"$T/mon"
    mon=$LAST
    spawn "$ZORV" monitor >"$T/mon-nokey"
    mon_nokey=$LAST
    wait_members 2 || return
    # The right device derives the key from the pass phrase; the others use
    # what keygen printed: they must agree.
    spawn "$ZORV" device --config "$T/G.json" --passphrase-file "$T/good.pass" 2>"$T/G.log"
    dev_g=$LAST
    spawn "$ZORV" device --config "$T/W.json" --passphrase-file "$T/wrong.pass" 2>"$T/W.log"
    dev_w=$LAST
    wait_members 4 || return

    "$ZORV" discover --wait 1 --json --key-file "$T/good.key" --cipher hmac-sha256 >"$T/found"
    has "$T/found" "{\"address\":\"$G\",\"type\":\"lock.door\",\"vendor\":\"Bolt\"" "signed discovery"
    lacks "$T/found" "$W" "signed discovery listed the wrong-key device"
    "$ZORV" discover --wait 0.5 --json >"$T/unsigned"
    [ "$(cat "$T/unsigned")" = "[]" ] || fail "unsigned discovery listed: $(cat "$T/unsigned")"

    sleep 0.2 # for the last answers to arrive
    stop "$mon" "monitor"
    stop "$mon_nokey" "monitor without a key"
    grep "\"source\":\"$W\"" "$T/mon" >"$T/mon-w"
    has "$T/mon-w" '"accepted":false,' "monitor, wrong-key device"
    has "$T/mon-w" '"reason":"bad signature"' "monitor, wrong-key device"
    lacks "$T/mon-w" '"accepted":true' "monitor accepted the wrong-key device"
    grep "\"source\":\"$G\"" "$T/mon" >"$T/mon-g"
    has "$T/mon-g" '"accepted":true,' "monitor, right device"
    has "$T/mon-g" '"action":"getDescription","cipher":"hmac-sha256"' "monitor, right device"
    has "$T/mon" '"summary":{"datagrams":' "monitor summary"
    has "$T/mon" '"refused":{"bad signature":' "monitor summary"
    has "$T/mon-nokey" "refused  signed, no key" "monitor without a key"

    # The wrong-key device took datagrams that it could not verify and
    # still runs; it answered nothing.
    kill -0 "$dev_w" 2>/dev/null || fail "the wrong-key device died"
    stop "$dev_w" "wrong-key device"
    stop "$dev_g" "right device"
    lacks "$T/W.log" "replied" "wrong-key device log"
    has "$T/G.log" "replied getDescription to" "right device log"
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
    wait_members 3 || return
    body='{"t":21.5,"unit":"C","list":[1,"a/b",null,{"deep":[true,false]}]}'
    "$ZORV" send --type notify --action measure --body "$body" --to "$A" --to "$B" \
        --as "$G" --dev-type sensor.temp || fail "send exited with $?"
    "$ZORV" send --type request --action isAlive --as "$W" || fail "send without body failed"
    "$ZORV" send --type notify --action signed --body '[1,2]' --passphrase-file "$T/p" \
        --cipher hmac-sha256 --as "$W" || fail "signed send failed"
    wait "$mon"
    wait "$human"
    wait "$signed"
    has "$T/mon" "{\"accepted\":true,\"time\":" "monitor --json"
    has "$T/mon" "\"source\":\"$G\",\"devType\":\"sensor.temp\",\"msgType\":\"notify\",\"action\":\"measure\",\"cipher\":\"none\",\"targets\":[\"$A\",\"$B\"],\"body\":$body}" "round trip"
    has "$T/mon" "\"source\":\"$W\",\"devType\":\"zorv.tool\",\"msgType\":\"request\",\"action\":\"isAlive\",\"cipher\":\"none\",\"targets\":[],\"body\":null}" "message without body"
    has "$T/mon" '"reason":"signed, no key"' "signed message to a keyless monitor"
    has "$T/mon" '"summary":{"datagrams":3,"accepted":2,"refused":{"signed, no key":1},"rate":' "summary"
    [ "$(wc -l <"$T/mon")" -eq 4 ] || fail "monitor --json --count 3 printed other than 4 lines"
    has "$T/human" "  $G  sensor.temp  notify/measure  none  to $A,$B  $body" "human monitor line"
    has "$T/human" "  $W  zorv.tool  request/isAlive  none  to *  -" "human monitor line"
    has "$T/human" "--- 3 datagrams in" "human summary"
    has "$T/signed" '"action":"signed","cipher":"hmac-sha256","targets":[],"body":[1,2]}' "signed round trip"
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
    printf '\n' >"$T/empty"
    check 2 'pass phrase is empty' "$ZORV" keygen --passphrase-file "$T/empty"
    check 2 'pass-phrase file .*/missing' "$ZORV" keygen --passphrase-file "$T/missing"
}

case_errors() {
    printf '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n' >"$T/short.key"
    printf '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg\n' >"$T/bad.key"
    printf '0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\n' >"$T/ok.key"
    chmod 600 "$T/short.key" "$T/bad.key" "$T/ok.key"
    printf '{\n  "addr": "%s",\n  "devType": "sensor.temp",,\n}\n' "$A" >"$T/syntax.json"
    printf '{"devType": "sensor.temp"}' >"$T/noaddr.json"
    printf '{"addr": "short", "devType": "sensor.temp"}' >"$T/shortaddr.json"
    printf '{"addr": "%s", "devType": "sensor.temp", "vendor": "x"}' "$A" >"$T/unknown.json"
    printf '{"addr": "%s", "devType": "sensor.temp", "alivePeriod": "30"}' "$A" >"$T/type.json"
    printf '{"addr": "%s", "devType": "sensor.temp", "sendCipher": "hmac-sha256"}' "$A" >"$T/nokey.json"

    # Nothing of what fails may reach the bus.
    spawn "$ZORV" monitor --json >"$T/mon"
    mon=$LAST
    wait_members 1 || return

    check 2 'not expected' "$ZORV" monitor --bogus
    check 2 'subcommand is required' "$ZORV"
    check 2 'required' "$ZORV" send --action x
    check 2 'config file .*/missing\.json: No such file' "$ZORV" device --config "$T/missing.json"
    check 2 'syntax\.json:3: ' "$ZORV" device --config "$T/syntax.json"
    check 2 '"addr" is required' "$ZORV" device --config "$T/noaddr.json"
    check 2 '"addr" must be 36 bytes' "$ZORV" device --config "$T/shortaddr.json"
    check 2 'unknown key "vendor"' "$ZORV" device --config "$T/unknown.json"
    check 2 '"alivePeriod" must be an integer' "$ZORV" device --config "$T/type.json"
    check 2 'needs --key-file' "$ZORV" device --config "$T/nokey.json"
    check 2 '^zorv: --body: .* at offset 5' "$ZORV" send --type a --action b --body '{"a":'
    check 2 '^zorv: --body: ' "$ZORV" send --type a --action b --body '{"a":1} x'
    check 2 'short\.key: expected 64 hex digits' "$ZORV" monitor --key-file "$T/short.key"
    check 2 'bad\.key: expected 64 hex digits' "$ZORV" discover --key-file "$T/bad.key"
    check 2 'key file .*/nothere: No such file' "$ZORV" discover --key-file "$T/nothere"
    check 2 'excludes' "$ZORV" monitor --key-file "$T/ok.key" --passphrase-file "$T/ok.key"
    check 2 'hmac-sha256 needs --key-file' "$ZORV" send --type a --action b --cipher hmac-sha256
    check 2 'unknown cipher "rot13"' "$ZORV" monitor --key-file "$T/ok.key" --accept none,rot13
    check 2 'unknown cipher "aes"' "$ZORV" send --type a --action b --cipher aes
    check 2 '--as: an address is 36 bytes' "$ZORV" send --type a --action b --as short
    check 2 'device type is prefix\.suffix' "$ZORV" send --type a --action b --dev-type nodot
    check 1 '^zorv: cannot join the bus .*getaddrinfo: ' "$ZORV" monitor --port no-such-service
    check 1 '^zorv: cannot join the bus 10\.11\.12\.13 .*Could not bind' "$ZORV" discover --group 10.11.12.13
    big=$(head -c 70000 /dev/zero | tr '\0' x)
    check 1 '^zorv: the message was not sent: Error while sending message: ' \
        "$ZORV" send --type a --action b --body "\"$big\""

    kill -INT "$mon"
    wait "$mon"
    st=$?
    [ "$st" -eq 0 ] || fail "monitor exited with $st on SIGINT"
    has "$T/mon" '{"summary":{"datagrams":0,"accepted":0,"refused":{},' "failed commands sent something"
    [ "$(wc -l <"$T/mon")" -eq 1 ] || fail "monitor saw datagrams from failed commands"

    # A key file that others may read works, with a warning.
    chmod 644 "$T/ok.key"
    "$ZORV" send --type a --action b --key-file "$T/ok.key" --cipher hmac-sha256 2>"$T/err" ||
        fail "send with a shared key file failed"
    has "$T/err" "ok.key is readable by group or others" "warning on a shared key file"
}

case_demo() {
    "$ZORV" demo --wait 1 >"$T/demo" 2>"$T/err" || { fail "demo exited with $?"; cat "$T/err" >&2; }
    [ "$(grep -cE '^[0-9a-f-]{36}  ' "$T/demo")" -eq 4 ] || { fail "demo table:"; cat "$T/demo" >&2; }
    has "$T/demo" "lock.door     Bolt" "demo table"
    has "$T/demo" "All 4 devices found and described." "demo"
    # Each run has its own key and addresses.
    "$ZORV" demo --wait 1 >"$T/demo2" 2>&1 || fail "second demo exited with $?"
    grep -oE '^[0-9a-f-]{36}' "$T/demo" | while read -r addr; do
        lacks "$T/demo2" "$addr" "second demo reused an address"
    done
}

# One datagram in ten dropped on the way in: the discovery must still find
# and describe every device (a single query would miss one in most runs).
case_lossy() {
    if ! nft add table inet lossy 2>/dev/null ||
        ! nft add chain inet lossy input '{ type filter hook input priority 0; }' ||
        ! nft add rule inet lossy input udp dport 7477 numgen random mod 100 '<' 10 drop; then
        echo "nft cannot drop datagrams here; skipped"
        exit 77
    fi
    for run in 1 2; do
        "$ZORV" demo --wait 2 >"$T/demo" 2>"$T/err" ||
            { fail "lossy demo run $run: $(cat "$T/err")"; cat "$T/demo" >&2; }
    done
}

case "$CASE" in
discovery | signed | roundtrip | keygen | errors | demo | lossy) "case_$CASE" ;;
*)
    echo "unknown case $CASE" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$CASE: $failures check(s) failed" >&2
    exit 1
fi
echo "$CASE: all checks passed"
