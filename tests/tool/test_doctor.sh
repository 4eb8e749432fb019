#!/bin/sh
# SPDX-License-Identifier: MIT
# test_doctor.sh ZORV PRIVATE_BUS - zorv doctor against faults made on
# purpose, each in a private bus of its own: every fault is found and named
# in a FAULT line with exit status 1, and the healthy bus is reported
# healthy with status 0.
set -u
ZORV=$1
PRIVATE_BUS=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
printf '%064d\n' 7 >"$T/key"
chmod 600 "$T/key"

# name | how the fault is made | doctor's options | status | the line that names it
# | every kind of fault named, in order (the private bus routes the groups
# through zorv0; an empty "make" is the healthy bus)
cases="healthy||-i zorv0|0|^ok +\\[self-test\\] joined, sent an unsigned message|
healthy-route|||0|^ok +\\[route\\] 239\\.255\\.77\\.77 goes out through zorv0|
healthy-signed||-k $T/key|0|^ok +\\[self-test\\] joined, sent a signed message|
healthy-ipv6||-g ff15::77|0|^ok +\\[route\\] ff15::77 goes out through zorv|
receive-queue||-i zorv0|0|^[a-z]+ +\\[receive-queue\\] net\\.core\\.rmem_max is [0-9]+ KiB: one discover takes in the answers of [0-9]+ devices at once|
no-route|ip route del 224.0.0.0/4 dev zorv0||1|^FAULT +\\[no-route\\] no route for 239\\.255\\.77\\.77|no-route self-test
interface-down|ip link set zorv0 down|-i zorv0|1|^FAULT +\\[interface-down\\] zorv0 is down|interface-down self-test
no-multicast|ip link set zorv0 multicast off|-i zorv0|1|^FAULT +\\[no-multicast-flag\\] zorv0 has no MULTICAST flag|no-multicast-flag
nft-drop|nft add table inet zt && nft add chain inet zt in '{ type filter hook input priority 0; }' && nft add rule inet zt in udp dport 7477 drop|-i zorv0|1|^FAULT +\\[firewall-drop\\] nftables drops UDP port 7477: table inet zt, chain in|firewall-drop self-test
nft-drop-self-test|nft add table inet zt && nft add chain inet zt in '{ type filter hook input priority 0; }' && nft add rule inet zt in udp dport 7477 drop|-i zorv0|1|^FAULT +\\[self-test\\] joined and sent on zorv0, but the message did not come back|firewall-drop self-test
nft-other-port|nft add table inet zt && nft add chain inet zt in '{ type filter hook input priority 0; }' && nft add rule inet zt in udp dport 7478 drop|-i zorv0|0|^ok +\\[firewall\\] no nftables rule drops UDP port 7477|
iptables-drop|iptables -A INPUT -p udp --dport 7477 -j DROP|-i zorv0|1|^FAULT +\\[firewall-drop\\] iptables drops UDP port 7477: table filter: -A INPUT -p udp -m udp --dport 7477 -j DROP|firewall-drop self-test
ip6tables-drop|ip6tables -A INPUT -p udp --dport 7477 -j REJECT|-g ff15::77|1|^FAULT +\\[firewall-drop\\] ip6tables drops UDP port 7477: table filter: -A INPUT -p udp -m udp --dport 7477 -j REJECT|firewall-drop self-test
iptables-other-port|iptables -A INPUT -p udp --dport 7478 -j DROP|-i zorv0|0|^ok +\\[firewall\\] no iptables rule drops UDP port 7477|
iptables-drop-all-udp|iptables -A INPUT -p udp -j DROP|-i zorv0|1|^FAULT +\\[firewall-drop\\] iptables drops all UDP, UDP port 7477 with it: table filter: -A INPUT -p udp -j DROP|firewall-drop self-test
iptables-drop-all-input|iptables -A INPUT -i zorv0 -j DROP|-i zorv0|1|^FAULT +\\[firewall-drop\\] iptables drops all input, UDP port 7477 with it: table filter: -A INPUT -i zorv0 -j DROP|firewall-drop self-test
iptables-drop-one-source|iptables -A INPUT -s 192.0.2.1 -j DROP|-i zorv0|0|^ok +\\[firewall\\] no iptables rule drops UDP port 7477|
nft-drop-all-udp|nft add table inet zt && nft add chain inet zt in '{ type filter hook input priority 0; }' && nft add rule inet zt in meta l4proto udp drop|-i zorv0|1|^FAULT +\\[firewall-drop\\] nftables drops all UDP, UDP port 7477 with it: table inet zt, chain in|firewall-drop self-test
nft-drop-all-input|nft add table inet zt && nft add chain inet zt in '{ type filter hook input priority 0; }' && nft add rule inet zt in counter drop|-i zorv0|1|^FAULT +\\[firewall-drop\\] nftables drops all input, UDP port 7477 with it: table inet zt, chain in|firewall-drop self-test
nft-drop-tcp|nft add table inet zt && nft add chain inet zt in '{ type filter hook input priority 0; }' && nft add rule inet zt in meta l4proto tcp drop|-i zorv0|0|^ok +\\[firewall\\] no nftables rule drops UDP port 7477|
iptables-drop-marked|iptables -A INPUT -m mark --mark 0 -j DROP|-i zorv0|1|^FAULT +\\[self-test\\] .* drops it that these checks do not read|self-test
loopback-no-multicast|ip link set lo multicast off|-i lo|0|^warning +\\[no-multicast-flag\\] lo has no MULTICAST flag.*the self-test carried the bus here|
mtu-576|ip link set zorv0 mtu 576|-i zorv0 --size 1400|1|^FAULT +\\[mtu\\] zorv0: a message of 1400 bytes needs IP fragments \\(MTU 576 holds at most 548 bytes|mtu
mtu-ok|ip link set zorv0 mtu 576|-i zorv0 --size 500|0|^ok +\\[mtu\\] zorv0: MTU 576 holds at most 548 bytes|"

echo "$cases" | while IFS='|' read -r name make opts want line faults; do
    # shellcheck disable=SC2016,SC2086 # expanded by the inner shell; options split
    "$PRIVATE_BUS" sh -c 'if [ -n "$1" ]; then sh -c "$1" || exit 99; fi; shift; exec "$@"' sh \
        "$make" "$ZORV" doctor $opts >"$T/out" 2>&1
    got=$?
    if [ "$got" -eq 77 ]; then
        echo "no private bus here; skipped"
        exit 77
    fi
    if [ "$got" -ne "$want" ]; then
        echo "FAIL: $name: exit status $got, not $want" >&2
        cat "$T/out" >&2
        echo x >>"$T/failed"
    elif ! grep -qE -- "$line" "$T/out"; then
        echo "FAIL: $name: no line like '$line' in:" >&2
        cat "$T/out" >&2
        echo x >>"$T/failed"
    else
        echo "ok: $name"
    fi
    # Only the faults made are named (and what they make fail), none twice
    # in the same words. (A rule that iptables made through nftables is one
    # fault seen by both, named once by each.)
    named=$(sed -n 's/^FAULT *\[\([a-z-]*\)\].*/\1/p' "$T/out" | uniq | tr '\n' ' ')
    if [ "$named" != "${faults:+$faults }" ]; then
        echo "FAIL: $name: faults named: '$named', not '$faults':" >&2
        cat "$T/out" >&2
        echo x >>"$T/failed"
    fi
    if [ -n "$(grep '^FAULT' "$T/out" | sort | uniq -d)" ]; then
        echo "FAIL: $name: a fault named twice:" >&2
        cat "$T/out" >&2
        echo x >>"$T/failed"
    fi
done
status=$?
[ "$status" -eq 77 ] && exit 77

# Interface names reach the suggested commands quoted for the shell, and the
# terminal escaped: a name that is a command substitution stays one word,
# one with an escape sequence shows it as text.
# shellcheck disable=SC2016 # the name is that text, never expanded
name='a$(reboot)'
# shellcheck disable=SC2016 # expanded by the inner shell
"$PRIVATE_BUS" sh -c 'ip link add "$1" type veth peer name zt1 && shift && exec "$@"' sh "$name" \
    "$ZORV" doctor -i "$name" >"$T/out" 2>&1
grep -qF "FAULT   [interface-down] $name is down: bring it up (ip link set '$name' up)" "$T/out" ||
    { echo "FAIL: interface name not quoted: $(cat "$T/out")" >&2; echo x >>"$T/failed"; }
name=$(printf 'e\033]2;x')
# shellcheck disable=SC2016 # expanded by the inner shell
"$PRIVATE_BUS" sh -c 'ip link add "$1" type veth peer name zt1 && shift && exec "$@"' sh "$name" \
    "$ZORV" doctor -i "$name" >"$T/out" 2>&1
grep -qF "FAULT   [interface-down] e\\x1b]2;x is down: bring it up (ip link set \$'e\\x1b]2;x' up)" "$T/out" ||
    { echo "FAIL: interface name not escaped: $(cat -A "$T/out")" >&2; echo x >>"$T/failed"; }
if grep -q "$(printf '\033')" "$T/out"; then
    echo "FAIL: an escape reached the output" >&2
    echo x >>"$T/failed"
fi

# --json: one object per check with its name, verdict and text, then the
# summary; the fault of a dropping rule among them.
"$PRIVATE_BUS" sh -c 'iptables -A INPUT -p udp -j DROP && exec "$@"' sh "$ZORV" doctor --json -i zorv0 \
    >"$T/out" 2>&1
got=$?
if [ "$got" -ne 1 ] ||
    ! jq -se 'length > 3 and (.[:-1] | all(has("check") and has("text") and
              (.verdict | IN("ok", "note", "warning", "fault")))) and
              (.[-1].summary.healthy == false) and (.[-1].summary.faults >= 2) and
              any(.[]; .check == "firewall-drop" and .verdict == "fault" and
                  (.text | contains("drops all UDP")))' "$T/out" >/dev/null; then
    echo "FAIL: doctor --json (status $got):" >&2
    cat "$T/out" >&2
    echo x >>"$T/failed"
fi

# The same budget in send and device: a message that needs IP fragments on
# the link's MTU is sent with a warning that names the sizes.
body="{\"d\":\"$(printf '%0600d' 0)\"}"
"$PRIVATE_BUS" sh -c 'ip link set zorv0 mtu 576 && exec "$@"' sh "$ZORV" send --type notify --action x \
    --body "$body" >"$T/out" 2>&1 || { echo "FAIL: send of a fragmented message: $(cat "$T/out")" >&2; echo x >>"$T/failed"; }
grep -qE '^zorv send: warning: the message is [0-9]+ bytes, more than the 548 that one IPv4 datagram holds on zorv0 \(MTU 576\): it goes out in IP fragments' "$T/out" ||
    { echo "FAIL: no fragment warning from send: $(cat "$T/out")" >&2; echo x >>"$T/failed"; }
printf '{"addr": "%s", "devType": "sensor.temp", "url": "http://%s/"}\n' \
    11111111-2222-3333-4444-555555555555 "$(printf '%0700d' 0)" >"$T/dev.json"
# The device runs until it has warned (at most 10 s).
# shellcheck disable=SC2016 # expanded by the inner shell
"$PRIVATE_BUS" sh -c 'ip link set zorv0 mtu 576 || exit 1
    out=$1
    shift
    "$@" >"$out" 2>&1 &
    i=0
    until grep -q "description reply is" "$out" || [ "$i" -ge 200 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    kill $!' sh "$T/out" "$ZORV" device -c "$T/dev.json"
grep -qE "^zorv device: warning: the device's description reply is [0-9]+ bytes, more than the 548" "$T/out" ||
    { echo "FAIL: no fragment warning from device: $(cat "$T/out")" >&2; echo x >>"$T/failed"; }
"$PRIVATE_BUS" "$ZORV" send --type notify --action x --body '{"d":1}' >"$T/out" 2>&1
! grep -q warning "$T/out" || { echo "FAIL: a small message warned: $(cat "$T/out")" >&2; echo x >>"$T/failed"; }
[ -f "$T/failed" ] && failures=$(wc -l <"$T/failed")
if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "all doctor cases passed"
