#!/bin/bash
# SPDX-License-Identifier: MIT
# test_dissector.sh - the Wireshark dissector under tshark.
#
#   test_dissector.sh ZORV_LUA SOURCE_DIR CASE [ZORV_TOOL]
#
# CASE is one of:
#   vectors    the Lua HMAC-SHA256 against the RFC 4231 test vectors, SHA-256
#              at its padding edges, the UTF-8 cleaning of tree text
#   hostile    the JSONTestSuite files and the fuzz corpus as UDP payloads:
#              no Lua error, strict JSON verdicts, the corpus' signed seeds
#              verify under the fuzzing key
#   fields     messages sent by the zorv tool, recorded on a private bus
#              (zorv record, or tcpdump): every field comes out as sent
#   malformed  one datagram for each reason a receiver refuses one: each
#              gets its expert item, and no other refusal
#   signatures right key valid, wrong key invalid, tampered text invalid,
#              upper-case digits valid, several keys, a copy sent again is a
#              replay
#   autoload   the script in a plugin folder, as the package installs it:
#              tshark uses it without -X, and says in its summary lines
#              and on stderr that a key preference is no key
# The bus cases run inside scripts/private-bus (bash, for /dev/udp).
# Exit status 77 (skipped) when tshark, text2pcap or tcpdump is missing,
# with the reason on standard output.
#
# The senders are functions that record() and the trap call, which the
# linter cannot follow.
# shellcheck disable=SC2317
set -u
# One sort order and one date format, whatever the caller's locale.
export LC_ALL=C

LUA=$1
SRC=$2
CASE=$3
ZORV=${4:-}

for tool in tshark text2pcap; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (make deps installs it)"
        exit 77
    fi
done

umask 077
T=$(mktemp -d)
PIDS=""
failures=0
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$CASE: $failures failure(s)" >&2
        exit 1
    fi
    echo "$CASE: all passed"
    exit 0
}

# tshark with the dissector and nothing of the user's own configuration.
# Wireshark 4.2 and later (Debian 13) load no Lua script of the user's
# while running as root, so as root tshark runs as nobody, with the files
# of the run handed to it first. Everything that tshark reads is in the
# run's own folder, and tshark starts there: the tree may live where nobody
# cannot read or even enter (a root user's home folder, mode 0700).
mkdir -p "$T/home"
cp "$LUA" "$T/zorv.lua"
LUA=$T/zorv.lua
as_user() {
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
        chown -R nobody "$T"
        (cd "$T" && setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups "$@")
    else
        "$@"
    fi
}
ts() {
    HOME=$T/home XDG_CONFIG_HOME=$T/home as_user tshark -X lua_script:"$LUA" "$@" 2>"$T/tshark.err"
}
ts_checked() {
    ts "$@"
    if grep -v "Running as user" "$T/tshark.err" | grep -q .; then
        fail "tshark wrote on stderr: $(head -c 400 "$T/tshark.err")"
    fi
}

# payload_pcap OUT DSTPORT FILE...: one UDP datagram per non-empty file.
# Larger files are cut to the largest UDP payload, as a socket would refuse
# them whole.
payload_pcap() {
    local out=$1 port=$2 f
    shift 2
    for f in "$@"; do
        [ -s "$f" ] || continue
        head -c 65507 "$f" | od -Ax -tx1 -v
    done >"$T/hex.txt"
    text2pcap -q -m 70000 -4 192.0.2.1,239.255.77.77 -u 40000,"$port" "$T/hex.txt" "$out"
}

on_bus_only() {
    if [ -z "${ZORV_PRIVATE_NETNS:-}" ] || [ "$(readlink /proc/self/ns/net)" != "$ZORV_PRIVATE_NETNS" ]; then
        echo "skipped: not inside a private network namespace"
        exit 77
    fi
    if ! "$ZORV" record --help >/dev/null 2>&1 && ! command -v tcpdump >/dev/null 2>&1; then
        echo "skipped: no recorder: the tool has no record, and tcpdump is not installed"
        exit 77
    fi
}

# record OUT COUNT COMMAND...: runs COMMAND while the bus is recorded;
# COUNT datagrams must come out of it. The recorder is `zorv record` on the
# group RECORD_GROUP (default the tool's), or where the tool has none,
# tcpdump on the private link (the bus port, and IP fragments for large
# datagrams).
RECORD_GROUP=239.255.77.77
record() {
    local out=$1 count=$2 tpid got
    shift 2
    if "$ZORV" record --help >/dev/null 2>&1; then
        # The recorder names its bus once it is a member of the group: a
        # bound socket alone would still miss what is sent before the join.
        # Emptied first: the background shell truncates it only when it
        # runs, and the last recorder's line must not pass for this one's.
        : >"$T/record.err"
        timeout 20 "$ZORV" record -v -n "$count" --for 15 -g "$RECORD_GROUP" "$out" 2>>"$T/record.err" &
        tpid=$!
        PIDS="$PIDS $tpid"
        for _ in $(seq 200); do
            grep -q "^zorv record: group " "$T/record.err" && break
            sleep 0.05
        done
        "$@"
        wait "$tpid" || fail "zorv record: $(cat "$T/record.err")"
        check_recording "$out" "$count"
        return
    fi
    timeout 20 tcpdump -Z root -U --immediate-mode -n -i zorv0 -w "$out" \
        'udp port 7477 or (ip[6:2] & 0x3fff != 0)' 2>"$T/tcpdump.err" &
    tpid=$!
    PIDS="$PIDS $tpid"
    for _ in $(seq 100); do
        grep -q "listening on" "$T/tcpdump.err" && break
        sleep 0.05
    done
    "$@"
    sleep 0.3
    kill -INT "$tpid"
    wait "$tpid"
    check_recording "$out" "$count"
}

# check_recording PCAP COUNT: the dissector takes COUNT datagrams from it,
# with no Lua error.
check_recording() {
    local out=$1 count=$2 got
    got=$(ts -r "$out" -Y zorv -T fields -e frame.number | wc -l)
    [ "$got" -eq "$count" ] || fail "recorded $got datagrams of $count"

    if ts -r "$out" -o "zorv.key:${KEY:-}" -V | grep -q "Lua Error"; then
        fail "Lua errors: $(ts -r "$out" -V | grep -m 3 "Lua Error")"
    fi
}

# send_raw TEXT: one datagram to the bus group, as written.
send_raw() {
    printf '%s' "$1" >/dev/udp/239.255.77.77/7477
}

# --- vectors ---------------------------------------------------------------
if [ "$CASE" = vectors ]; then
    cat >"$T/vectors.lua" <<'EOF'
local z = dofile(ZORV_LUA)
local function unhex(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
local cases = {
    { "1", unhex(string.rep("0b", 20)), "Hi There",
      "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
    { "2", "Jefe", "what do ya want for nothing?",
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
    { "3", unhex(string.rep("aa", 20)), unhex(string.rep("dd", 50)),
      "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
    { "4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), unhex(string.rep("cd", 50)),
      "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
    { "5", unhex(string.rep("0c", 20)), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b" },
    { "6", unhex(string.rep("aa", 131)), "Test Using Larger Than Block-Size Key - Hash Key First",
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
    { "7", unhex(string.rep("aa", 131)), "This is a test using a larger than block-size key and a larger "
      .. "than block-size data. The key needs to be hashed before being used by the HMAC algorithm.",
      "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
}
for _, c in ipairs(cases) do
    local got = z.sha256.hex(z.sha256.hmac(c[2], c[3])):sub(1, #c[4])
    print((got == c[4] and "ok " or "FAIL ") .. "rfc4231-" .. c[1] .. " " .. got)
end
-- SHA-256 itself at the padding edges (55, 56 and 64 bytes) and empty.
local sha = {
    { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
    { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
}
for k, c in ipairs(sha) do
    local got = z.sha256.hex(z.sha256.digest(c[1]))
    print((got == c[2] and "ok " or "FAIL ") .. "sha256-" .. k .. " " .. got)
end
-- Text for the tree: valid UTF-8 passes, each stray byte becomes U+FFFD.
local R = "\239\191\189"
local utf8 = {
    { "abc", "abc" }, { "\226\130\172 5", "\226\130\172 5" }, { "a\255b", "a" .. R .. "b" },
    { "\237\160\128", R .. R .. R }, { "\240\159\152", R .. R .. R }, { "\192\175", R .. R },
}
for k, c in ipairs(utf8) do
    local got = z.valid_utf8(c[1])
    print((got == c[2] and "ok " or "FAIL ") .. "utf8-" .. k)
end
EOF
    printf '0000 00\n' >"$T/one.txt"
    text2pcap -q "$T/one.txt" "$T/one.pcap"
    ZORV_LUA_DEF="ZORV_LUA = [[$LUA]]"
    printf '%s\n' "$ZORV_LUA_DEF" | cat - "$T/vectors.lua" >"$T/run.lua"
    HOME=$T/home as_user tshark -X lua_script:"$T/run.lua" -r "$T/one.pcap" >"$T/out" 2>"$T/err"
    grep -E "^(ok|FAIL) " "$T/out"
    [ "$(grep -c '^ok ' "$T/out")" -eq 16 ] || fail "vectors: $(grep -v '^ok ' "$T/out" "$T/err")"
    finish
fi

# --- hostile ---------------------------------------------------------------
if [ "$CASE" = hostile ]; then
    files=()
    for f in "$SRC"/fuzz/corpus/jsontestsuite/*/* "$SRC"/fuzz/corpus/messages/* "$SRC"/fuzz/regressions/*/*; do
        [ -f "$f" ] && [ -s "$f" ] && files+=("$f")
    done
    [ "${#files[@]}" -gt 300 ] || fail "only ${#files[@]} corpus files found"
    # And odd messages that the corpus lacks: bodies of every JSON type,
    # standard bodies of the wrong types, repeated keys, white space around
    # the signature's colon, the deepest nesting a receiver takes.
    h='"version":"0.4","source":"3f0c2a9e-0000-4000-8000-0000000000a1","targets":[{"a":1},null,"x"],"devType":"a.b"'
    deep="$(printf '[%.0s' $(seq 31))\"\\u00e9\\ud83d\\ude00\"$(printf ']%.0s' $(seq 31))"
    k=0
    for odd in \
        "{\"header\":{$h,\"msgType\":\"notify\",\"action\":\"alive\",\"cipher\":\"none\",\"signature\":\"\"},\"body\":\"text\"}" \
        "{\"header\":{$h,\"msgType\":\"notify\",\"action\":\"alive\",\"cipher\":\"none\",\"signature\":\"\"},\"body\":{\"timeout\":\"soon\"}}" \
        "{\"header\":{$h,\"msgType\":\"notify\",\"action\":\"alive\",\"cipher\":\"none\",\"signature\":\"\",\"timestamp\":99999999999999999999},\"body\":{\"timeout\":1e999}}" \
        "{\"header\":{$h,\"msgType\":\"reply\",\"action\":\"getDescription\",\"cipher\":\"none\",\"signature\":\"\"},\"body\":{\"vendorId\":7,\"unsupportedMethods\":[1,\"x\"],\"url\":null}}" \
        "{\"header\":{$h,\"msgType\":\"reply\",\"action\":\"getBusConfig\",\"cipher\":\"none\",\"signature\":\"\"},\"body\":[null,true,false,-0.5e-3]}" \
        "{\"header\":{$h,\"msgType\":\"request\",\"action\":\"isAlive\",\"cipher\":\"hmac-sha256\",\"signature\" : \"$(printf '%064d' 0)\"},\"header\":{},\"body\":{\"devTypes\":\"a.b\"}}" \
        "{\"header\":{$h,\"msgType\":\"\\u0000\",\"action\":\"\\\"\",\"cipher\":\"none\",\"signature\":\"\"},\"body\":$deep}"; do
        k=$((k + 1))
        printf '%s' "$odd" >"$T/odd-$k.json"
        files+=("$T/odd-$k.json")
    done
    # On the bus port, and on another port where only the heuristic claims
    # (one that no dissector of Wireshark takes: 4.4 gives port 9 to
    # Wake-on-LAN).
    payload_pcap "$T/port.pcap" 7477 "${files[@]}"
    payload_pcap "$T/other.pcap" 47999 "${files[@]}"
    key=5a0f913ce247b8067da12ec458931bf0660ad73984be125fc9702be6419d08a3
    ts_checked -r "$T/port.pcap" -o "zorv.key:$key" -V >"$T/port.txt"
    if grep -q "Lua Error" "$T/port.txt"; then
        fail "Lua errors: $(grep -m 5 "Lua Error" "$T/port.txt")"
    fi
    ts_checked -r "$T/port.pcap" -o "zorv.key:$key" -T fields -e frame.number -e frame.protocols -e zorv.json.malformed \
        -e zorv.json.trailing -e zorv.signature.valid -E occurrence=f -E separator='|' >"$T/port.tsv"
    claimed=$(awk -F'|' '$2 ~ /:zorv$/' "$T/port.tsv" | wc -l)
    [ "$claimed" -eq "${#files[@]}" ] || fail "the dissector took $claimed of ${#files[@]} datagrams on its port"
    n=0
    y_ok=0 n_ok=0 signed_ok=0
    while IFS='|' read -r frame _ malformed trailing valid; do
        f=${files[$n]}
        n=$((n + 1))
        base=$(basename "$f")
        case $f in
        */test_parsing/y_*)
            if [ -n "$malformed" ]; then fail "frame $frame ($base): valid JSON called malformed"; else y_ok=$((y_ok + 1)); fi ;;
        */test_parsing/n_*)
            if [ -z "$malformed" ] && [ -z "$trailing" ]; then
                fail "frame $frame ($base): invalid JSON taken"
            else
                n_ok=$((n_ok + 1))
            fi ;;
        */odd-*)
            [ -z "$malformed" ] || fail "frame $frame ($base): an odd message called malformed JSON" ;;
        */messages/*hmac*)
            if [ "$valid" = True ] || [ "$valid" = 1 ]; then signed_ok=$((signed_ok + 1)); else
                fail "frame $frame ($base): the library's signature does not verify"; fi ;;
        esac
    done <"$T/port.tsv"
    echo "hostile: ${#files[@]} datagrams, $y_ok valid JSON texts taken, $n_ok invalid ones refused," \
        "$signed_ok signed seeds verified"
    [ "$signed_ok" -ge 12 ] || fail "only $signed_ok signed seeds verified"
    # The heuristic takes the corpus' bus messages (they start with the
    # header) and leaves the JSON texts that do not start that way.
    ts_checked -r "$T/other.pcap" -V >"$T/other.txt"
    grep -q "Lua Error" "$T/other.txt" && fail "Lua errors under the heuristic"
    heur=$(ts -r "$T/other.pcap" -Y zorv -T fields -e frame.number | wc -l)
    msgs=$(grep -l '^[[:space:]]*{[[:space:]]*"header"[[:space:]]*:[[:space:]]*{' "${files[@]}" | wc -l)
    [ "$heur" -eq "$msgs" ] || fail "the heuristic took $heur datagrams on another port, $msgs start as a message"
    # With the heuristic off, "Decode As" and the port preference each
    # claim every datagram of another port, and nothing claims them alone.
    for how in "-d udp.port==47999,zorv" "-o zorv.port:47999" ""; do
        # shellcheck disable=SC2086 # two words each
        got=$(ts -r "$T/other.pcap" -o zorv.heuristic:FALSE $how -Y zorv -T fields -e frame.number | wc -l)
        want=${#files[@]}
        [ -n "$how" ] || want=0
        [ "$got" -eq "$want" ] || fail "heuristic off${how:+, $how}: $got datagrams claimed, want $want"
    done
    finish
fi

# --- autoload ----------------------------------------------------------------
if [ "$CASE" = autoload ]; then
    # The personal Lua plugin folder of this run's home stands for the
    # global one that the package links the script into: Wireshark loads
    # every script of either by itself.
    mkdir -p "$T/home/.local/lib/wireshark/plugins"
    cp "$LUA" "$T/home/.local/lib/wireshark/plugins/zorv.lua"
    h='"version":"0.4","source":"3f0c2a9e-0000-4000-8000-0000000000a1","targets":[],"devType":"a.b"'
    printf '{"header":{%s,"msgType":"notify","action":"alive","cipher":"none","signature":""},"body":{"timeout":60}}' \
        "$h" >"$T/alive.json"
    sig=$(printf '%064d' 0)
    printf '{"header":{%s,"msgType":"notify","action":"alive","cipher":"hmac-sha256","signature":"%s"}}' \
        "$h" "$sig" >"$T/signed.json"
    payload_pcap "$T/auto.pcap" 7477 "$T/alive.json" "$T/signed.json"
    plain() { HOME=$T/home XDG_CONFIG_HOME=$T/home as_user tshark "$@" 2>"$T/auto.err"; }
    plain -r "$T/auto.pcap" >"$T/auto.txt"
    [ "$(grep -c ' notify alive from 3f0c…' "$T/auto.txt")" -eq 2 ] ||
        fail "without -X the plugin folder's dissector did not take both frames: $(cat "$T/auto.txt" "$T/auto.err")"
    grep -q "Lua Error" "$T/auto.txt" && fail "Lua errors: $(cat "$T/auto.txt")"
    # The script named for one run as well, as the documented -X says: it
    # is taken once.
    plain -X lua_script:"$LUA" -r "$T/auto.pcap" >"$T/twice.txt"
    if [ "$(grep -c ' notify alive from 3f0c…$' "$T/twice.txt")" -ne 2 ] || grep -qi "error" "$T/twice.txt" "$T/auto.err"; then
        fail "the plugin and -X of the same script: $(cat "$T/twice.txt" "$T/auto.err")"
    fi
    # A bad key: each summary line says so, and stderr once, without -V.
    plain -r "$T/auto.pcap" -o zorv.key:1234 >"$T/bad.txt"
    [ "$(grep -c 'notify alive from 3f0c… \[bad key preference\]$' "$T/bad.txt")" -eq 2 ] ||
        fail "a bad key is not in the summary lines: $(cat "$T/bad.txt")"
    [ "$(grep -c '^tshark: zorv: the bus key preference is not a comma list of keys' "$T/auto.err")" -eq 1 ] ||
        fail "a bad key is not reported once on stderr: $(cat "$T/auto.err")"
    # A good key, and none: no such mark, nothing on stderr but tshark's own.
    for key in "" "$(printf '%064d' 7)"; do
        plain -r "$T/auto.pcap" -o "zorv.key:$key" >"$T/good.txt"
        grep -q 'bad key' "$T/good.txt" "$T/auto.err" && fail "key '$key' called bad: $(cat "$T/good.txt" "$T/auto.err")"
    done
    finish
fi

# --- the bus cases ----------------------------------------------------------
on_bus_only
[ -x "$ZORV" ] || { fail "no zorv tool at '$ZORV'"; finish; }

SRC_A=3f0c2a9e-0000-4000-8000-0000000000a1
DEV_1=00000000-0000-4000-8000-000000000001
DEV_2=00000000-0000-4000-8000-000000000002
printf 'open sesame\n' >"$T/pass"
"$ZORV" keygen --passphrase-file "$T/pass" >"$T/key"
KEY=$(tr -d '[:space:]' <"$T/key")
WRONG=$(printf '%064d' 0)

# tool_send ARGS...: one message from the tool, as device SRC_A.
tool_send() {
    "$ZORV" send --as "$SRC_A" --dev-type probe.wire "$@" || fail "zorv send $*"
}

if [ "$CASE" = fields ]; then
    sent() {
        tool_send --type request --action isAlive --to "$DEV_1" --to "$DEV_2" --body '{"devTypes":["sensor.any","any.any"]}'
        tool_send --type notify --action alive --body '{"timeout":120}'
        tool_send --type reply --action getDescription --to "$DEV_1" \
            --body '{"vendorId":"acme","productId":"p-7","version":"1.2","url":"http://x.example/","unsupportedMethods":["setCiphers"]}'
        tool_send --type reply --action getBusConfig --to "$DEV_1" --body '{"busAddr":"239.255.77.77","busPort":7477,"hops":1}'
        tool_send --type notify --action measure --key-file "$T/key" --cipher hmac-sha256 --body '{"t":[21,{"u":"C"}]}'
        tool_send --type reply --action getCiphers --to "$DEV_1" \
            --body '{"supportedCiphers":[],"enabledCiphers":["none","hmac-sha256"]}'
    }
    before=$(date +%s)
    record "$T/f.pcap" 6 sent
    sent6() {
        tool_send --group ff15::7477 --type request --action getBusConfig --to "$DEV_2"
    }
    RECORD_GROUP=ff15::7477 record "$T/f6.pcap" 1 sent6
    after=$(date +%s)
    ts_checked -r "$T/f.pcap" -T fields -E separator='|' -E occurrence=a -E aggregator=';' \
        -e zorv.version -e zorv.source -e zorv.targets -e zorv.devType -e zorv.msgType -e zorv.action \
        -e zorv.cipher -e zorv.signature -e zorv.message -e _ws.col.Info >"$T/f.txt"
    check_line() { # LINE EXPECTED
        got=$(sed -n "$1p" "$T/f.txt")
        [ "$got" = "$2" ] || fail "message $1: got '$got', want '$2'"
    }
    short="3f0c…"
    check_line 1 "0.4|$SRC_A|$DEV_1;$DEV_2|probe.wire|request|isAlive|none||is-alive query|request isAlive from $short"
    check_line 2 "0.4|$SRC_A||probe.wire|notify|alive|none||alive notification|notify alive from $short"
    check_line 3 "0.4|$SRC_A|$DEV_1|probe.wire|reply|getDescription|none||description reply|reply getDescription from $short"
    check_line 4 "0.4|$SRC_A|$DEV_1|probe.wire|reply|getBusConfig|none||bus configuration reply|reply getBusConfig from $short"
    sig=$(sed -n '5p' "$T/f.txt" | cut -d'|' -f8)
    echo "$sig" | grep -Eq '^[0-9a-f]{64}$' || fail "signature '$sig' is not 64 lower-case hex digits"
    check_line 5 "0.4|$SRC_A||probe.wire|notify|measure|hmac-sha256|$sig||notify measure from $short"
    got=$(ts -r "$T/f6.pcap" -Y 'ipv6.dst == ff15::7477' -T fields -E separator='|' -e zorv.version -e zorv.source \
        -e zorv.targets -e zorv.msgType -e zorv.action -e zorv.message -e _ws.col.Info)
    [ "$got" = "0.4|$SRC_A|$DEV_2|request|getBusConfig|bus configuration request|request getBusConfig from $short" ] ||
        fail "the IPv6 message: '$got'"
    # The time stamps lie within the sending, as absolute times.
    ts -r "$T/f.pcap" -T fields -e zorv.timestamp >"$T/times.txt"
    while read -r t; do
        # "Jan  1, 2026 00:00:00.000000000 UTC"
        s=$(date -u -d "$(printf '%s' "$t" | sed 's/,//; s/\.[0-9]*//')" +%s 2>/dev/null || echo 0)
        if [ "$s" -lt "$before" ] || [ "$s" -gt "$after" ]; then
            fail "time stamp '$t' not within $before..$after"
        fi
    done <"$T/times.txt"
    [ "$(wc -l <"$T/times.txt")" -eq 6 ] || fail "$(wc -l <"$T/times.txt") time stamps of 6"
    # The bodies, by name where the message is a standard one.
    ts_checked -r "$T/f.pcap" -T fields -E separator='|' -E occurrence=a -E aggregator=';' \
        -e zorv.isAlive.devTypes -e zorv.alive.timeout -e zorv.description.vendorId \
        -e zorv.description.productId -e zorv.description.version -e zorv.description.url \
        -e zorv.description.unsupportedMethods -e zorv.busConfig.busAddr -e zorv.busConfig.busPort \
        -e zorv.busConfig.hops -e zorv.ciphers.supported -e zorv.ciphers.enabled >"$T/b.txt"
    want="sensor.any;any.any|||||||||||
|120||||||||||
||acme|p-7|1.2|http://x.example/|setCiphers|||||
|||||||239.255.77.77|7477|1||
|||||||||||
|||||||||||none;hmac-sha256"
    [ "$(cat "$T/b.txt")" = "$want" ] || fail "named body fields: $(cat "$T/b.txt")"
    ts -r "$T/f.pcap" -Y 'frame.number == 5' -O zorv -V >"$T/tree.txt"
    for line in 't: \[2 items\]' '\[0\]: 21' '\[1\]: {1 members}' 'u: "C"'; do
        grep -q "$line" "$T/tree.txt" || fail "body tree lacks '$line'"
    done
    finish
fi

if [ "$CASE" = malformed ]; then
    H='"version":"0.4","source":"'$SRC_A'","targets":[],"devType":"probe.wire","msgType":"notify","action":"alive"'
    N='"cipher":"none","signature":""'
    # name|datagram|expert item it must get
    cat >"$T/cases" <<EOF
cut in the middle|{"header":{$H|zorv.json.malformed
not JSON|hello|zorv.json.malformed
nested too deep|{"header":{$H,$N},"body":$(printf '[%.0s' $(seq 32))$(printf ']%.0s' $(seq 32))}|zorv.json.malformed
no header|{"body":{}}|zorv.invalid.header
not an object|["header"]|zorv.invalid.header
header not an object|{"header":[]}|every field
numeric version|{"header":{"version":0.4,"source":"$SRC_A","targets":[],"devType":"probe.wire","msgType":"notify","action":"alive",$N}}|zorv.invalid.version
no source|{"header":{"version":"0.4","targets":[],"devType":"probe.wire","msgType":"notify","action":"alive",$N}}|zorv.invalid.source
targets a string|{"header":{"version":"0.4","source":"$SRC_A","targets":"$DEV_1","devType":"probe.wire","msgType":"notify","action":"alive",$N}}|zorv.invalid.targets
numeric devType|{"header":{"version":"0.4","source":"$SRC_A","targets":[],"devType":7,"msgType":"notify","action":"alive",$N}}|zorv.invalid.devType
no msgType|{"header":{"version":"0.4","source":"$SRC_A","targets":[],"devType":"probe.wire","action":"alive",$N}}|zorv.invalid.msgType
null action|{"header":{"version":"0.4","source":"$SRC_A","targets":[],"devType":"probe.wire","msgType":"notify","action":null,$N}}|zorv.invalid.action
no cipher|{"header":{$H,"signature":""}}|zorv.invalid.cipher
numeric signature|{"header":{$H,"cipher":"none","signature":0}}|zorv.invalid.signature
float timestamp|{"header":{$H,$N,"timestamp":1767225600.5}}|zorv.invalid.timestamp
string timestamp|{"header":{$H,$N,"timestamp":"1767225600"}}|zorv.invalid.timestamp
wrong version|{"header":{"version":"0.5","source":"$SRC_A","targets":[],"devType":"probe.wire","msgType":"notify","action":"alive",$N}}|zorv.version.unsupported
source of 35 bytes|{"header":{"version":"0.4","source":"${SRC_A%?}","targets":[],"devType":"probe.wire","msgType":"notify","action":"alive",$N}}|zorv.source.length
source with a NUL|{"header":{"version":"0.4","source":"${SRC_A%?}\u0000","targets":[],"devType":"probe.wire","msgType":"notify","action":"alive",$N}}|zorv.source.nul
source of 37 bytes|{"header":{"version":"0.4","source":"${SRC_A}x","targets":[],"devType":"probe.wire","msgType":"notify","action":"alive",$N}}|zorv.source.length
unknown cipher|{"header":{$H,"cipher":"aes-128","signature":""}}|zorv.cipher.unknown
signature under none|{"header":{$H,"cipher":"none","signature":"00"}}|zorv.signature.bad_form
signature of 63 digits|{"header":{$H,"cipher":"hmac-sha256","signature":"$(printf '%063d' 0)"}}|zorv.signature.bad_form
signature not hex|{"header":{$H,"cipher":"hmac-sha256","signature":"$(printf '%063dg' 0)"}}|zorv.signature.bad_form
EOF
    count=$(wc -l <"$T/cases")
    sendall() {
        while IFS='|' read -r _ text _; do
            send_raw "$text"
            sleep 0.02
        done <"$T/cases"
        # And one that every check passes: the base line of the table.
        send_raw "{\"header\":{$H,$N,\"timestamp\":1767225600},\"body\":{\"timeout\":120}}"
    }
    record "$T/m.pcap" $((count + 1)) sendall
    # Each refusal item, and the frames that carry it.
    refusals="zorv.json.malformed zorv.invalid.header zorv.invalid.version zorv.invalid.source
        zorv.invalid.targets zorv.invalid.devType zorv.invalid.msgType zorv.invalid.action zorv.invalid.cipher
        zorv.invalid.signature zorv.invalid.timestamp zorv.version.unsupported zorv.source.length zorv.source.nul
        zorv.cipher.unknown zorv.signature.bad_form zorv.signature.no_span zorv.signature.bad"
    for r in $refusals; do
        ts_checked -r "$T/m.pcap" -Y "$r" -T fields -e frame.number | sed "s/\$/ $r/"
    done >"$T/found"
    n=0
    while IFS='|' read -r name _ expected; do
        n=$((n + 1))
        got=$(awk -v f=$n '$1 == f { print $2 }' "$T/found" | sort -u | tr '\n' ' ')
        case $expected in
        "every field")
            # A header that is no object: each field is missing, the header
            # itself is there.
            want="zorv.invalid.action zorv.invalid.cipher zorv.invalid.devType zorv.invalid.msgType"
            want="$want zorv.invalid.signature zorv.invalid.source zorv.invalid.targets zorv.invalid.version "
            [ "$got" = "$want" ] || fail "$name: got '$got', want '$want'" ;;
        zorv.invalid.header)
            # No header at all: the receiver logs every field as well.
            case $got in
            *zorv.invalid.header*zorv.invalid.signature* | *zorv.invalid.signature*zorv.invalid.header*) ;;
            *) fail "$name: got '$got'" ;;
            esac ;;
        *)
            [ "$got" = "$expected " ] || fail "$name: got '$got', want '$expected'" ;;
        esac
    done <"$T/cases"
    last=$((count + 1))
    got=$(awk -v f=$last '$1 == f { print $2 }' "$T/found")
    [ -z "$got" ] || fail "the well-formed datagram got '$got'"
    info=$(ts -r "$T/m.pcap" -Y "frame.number == $last" -T fields -e _ws.col.Info)
    [ "$info" = "notify alive from 3f0c…" ] || fail "info of the well-formed datagram: '$info'"
    info=$(ts -r "$T/m.pcap" -Y "frame.number == 17" -T fields -e _ws.col.Info) # the wrong version
    [ "$info" = "notify alive from 3f0c… [refused]" ] || fail "info of a refused datagram: '$info'"
    echo "malformed: $count refusal cases, each with its own expert item"
    finish
fi

if [ "$CASE" = signatures ]; then
    signed() {
        tool_send --type request --action getDescription --to "$DEV_1" --key-file "$T/key" --cipher hmac-sha256
        tool_send --type notify --action alive --key-file "$T/key" --cipher hmac-sha256 --body '{"timeout":60}'
        # Many blocks of the hash, and a datagram of several IP fragments.
        tool_send --type notify --action blob --key-file "$T/key" --cipher hmac-sha256 \
            --body "{\"blob\":\"$(head -c 30000 /dev/zero | tr '\0' x)\"}"
    }
    record "$T/s.pcap" 3 signed
    # Variants of the first datagram: a changed byte in the text, and the
    # digits in upper case (which a receiver accepts).
    hex=$(ts -r "$T/s.pcap" -Y 'frame.number == 1' -T fields -e udp.payload)
    payload=$(printf '%b' "$(printf '%s' "$hex" | sed 's/../\\x&/g')")
    sig=$(printf '%s' "$payload" | sed 's/.*"signature":"\([0-9a-f]*\)".*/\1/')
    tampered=${payload/getDescription/getDescriptioN}
    upper=${payload/$sig/$(printf '%s' "$sig" | tr a-f A-F)}
    variants() {
        send_raw "$tampered"
        sleep 0.02
        send_raw "$upper"
        sleep 0.02
        send_raw "$payload"
    }
    record "$T/v.pcap" 3 variants
    # tshark 4.4 writes a boolean field as True or False, 4.0 as 1 or 0.
    bits() { sed 's/True/1/g; s/False/0/g'; }
    valid_list() { # PCAP KEY -> the zorv.signature.valid of each frame
        ts_checked -r "$1" -o "zorv.key:$2" -Y zorv -T fields -e zorv.signature.valid | bits |
            tr '\n' ' '
    }
    got=$(valid_list "$T/s.pcap" "$KEY")
    [ "$got" = "1 1 1 " ] || fail "right key: '$got', want all valid"
    got=$(valid_list "$T/s.pcap" "$WRONG")
    [ "$got" = "0 0 0 " ] || fail "wrong key: '$got', want all invalid"
    got=$(valid_list "$T/v.pcap" "$KEY")
    [ "$got" = "0 1 1 " ] || fail "tampered, upper case, sent again: '$got', want invalid, valid, valid"
    # The copy sent again repeats the signature of the upper-case one that
    # was accepted before it; the tampered one, refused, counts for nothing.
    got=$(ts -r "$T/v.pcap" -o "zorv.key:$KEY" -Y zorv.replay -T fields -e frame.number | tr '\n' ' ')
    [ "$got" = "3 " ] || fail "replays: frames '$got', want 3"
    # While keys rotate: valid under any key of the list, which is named.
    got=$(ts_checked -r "$T/s.pcap" -o "zorv.key:$WRONG, $KEY" -Y zorv -T fields -e zorv.signature.valid \
        -e zorv.signature.key | bits | tr '\n\t' '  ')
    [ "$got" = "1 2 1 2 1 2 " ] || fail "two keys, the right one second: '$got'"
    n=$(ts -r "$T/s.pcap" -o "zorv.key:$WRONG" -Y zorv.signature.bad -T fields -e frame.number | wc -l)
    [ "$n" -eq 3 ] || fail "wrong key: $n invalid-signature expert items of 3"
    n=$(ts -r "$T/s.pcap" -Y zorv.signature.unchecked -T fields -e frame.number | wc -l)
    [ "$n" -eq 3 ] || fail "no key: $n not-checked items of 3"
    n=$(ts -r "$T/s.pcap" -o "zorv.key:1234" -Y zorv.key.bad -T fields -e frame.number | wc -l)
    [ "$n" -eq 3 ] || fail "short key: $n bad-key items of 3"
    # A capture cut short checks neither the JSON nor the signature.
    editcap -s 120 "$T/s.pcap" "$T/cut.pcap"
    got=$(ts -r "$T/cut.pcap" -o "zorv.key:$KEY" -Y 'zorv.capture_cut && !zorv.json.malformed && !zorv.signature.bad' \
        -T fields -e frame.number | head -n 1)
    [ "$got" = 1 ] || fail "a capture cut at 120 bytes: '$got', want frame 1 marked cut and nothing else"
    info=$(ts -r "$T/s.pcap" -o "zorv.key:$KEY" -T fields -e _ws.col.Info | head -n 1)
    [ "$info" = "request getDescription from 3f0c… [signed]" ] || fail "info: '$info'"
    finish
fi

echo "unknown case $CASE" >&2
exit 2
