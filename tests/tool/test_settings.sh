#!/bin/sh
# SPDX-License-Identifier: MIT
# test_settings.sh - the tool's configuration files and the bridge's
# service.
#
#   private-bus sh test_settings.sh ZORV UNIT_TEMPLATE
#
# zorv.conf of the system (ZORV_SYSTEM_CONFIG stands for /etc/zorv/zorv.conf)
# and of the user ($XDG_CONFIG_HOME/zorv/zorv.conf): a table of which value
# wins, shown by --show-config and used on the bus; bad files. Then the
# unit zorv-bridge@.service: systemd-analyze verify, and its command line,
# with the site's file, against a mosquitto on the namespace's loopback.
# Exit status 77 outside a private network namespace.
set -u

ZORV=$1
UNIT=$2

if [ -z "${ZORV_PRIVATE_NETNS:-}" ] || [ "$(readlink /proc/self/ns/net)" != "$ZORV_PRIVATE_NETNS" ]; then
    echo "not inside a private network namespace; skipped"
    exit 77
fi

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
# until_in FILE PATTERN: waits (at most 10 s) until FILE holds PATTERN.
until_in() {
    i=0
    while ! grep -qE -- "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -le 200 ] || { fail "never saw '$2' in $1: $(cat "$1" 2>/dev/null)"; return 1; }
        sleep 0.05
    done
}

mkdir -p "$T/xdg/zorv" "$T/home"
SYS=$T/system.conf
USR=$T/xdg/zorv/zorv.conf
export ZORV_SYSTEM_CONFIG="$SYS" XDG_CONFIG_HOME="$T/xdg" HOME="$T/home"

# show ARGS...: the "name = value  (from)" line of each setting of send.
show() { "$ZORV" send --show-config "$@" 2>"$T/show.err"; }
# setting NAME: "value (from)" of one setting, from $T/shown.
setting() { sed -n "s/^$1 = \\(.*\\)  (\\(.*\\))\$/\\1 (\\2)/p" "$T/shown"; }

# system file|user file|command line|setting|value (from) in force
while IFS='|' read -r sys usr cmd name want; do
    printf '%b' "$sys" >"$SYS"
    printf '%b' "$usr" >"$USR"
    # shellcheck disable=SC2086 # the command line's words
    show $cmd >"$T/shown" || fail "--show-config with '$cmd': $(cat "$T/show.err")"
    got=$(setting "$name")
    want=$(printf '%s' "$want" | sed "s|SYS|$SYS|; s|USR|$USR|")
    [ "$got" = "$want" ] || fail "system '$sys', user '$usr', line '$cmd': $name is '$got', want '$want'"
done <<'EOF'
|||group|239.255.77.77 (default)
|||hops|1 (default)
port = 7001\n|||port|7001 (SYS:1)
# the system's\n\nport = 7001\n|port=7002\n||port|7002 (USR:1)
port = 7001\n|port = 7002\n|-p 7003|port|7003 (command line)
port = 7001\n|port = 7002\n|--port=7003|port|7003 (command line)
hops = 4\n|group = ff15::7477\n||hops|4 (SYS:1)
hops = 4\n|group = ff15::7477\n||group|ff15::7477 (USR:1)
interface = "zorv0"\n|||interface|zorv0 (SYS:1)
key-file = /k\n||--passphrase-file /p|key-file| (default)
EOF

# What the files say is what the tool does: a device on the port and group
# of the user's file, found by a discovery with the same file; the system's
# key file makes the defaults signed for both.
printf 'open sesame\n' >"$T/pass"
"$ZORV" keygen -q --passphrase-file "$T/pass" -o "$T/bus.key"
printf 'key-file = %s\nport = 7001\n' "$T/bus.key" >"$SYS"
printf 'group = ff15::7477\nport = 7010\n' >"$USR"
A=3f0c2a9e-0000-4000-8000-0000000000a1
printf '{"addr": "%s", "devType": "sensor.temp"}\n' "$A" >"$T/a.json"
"$ZORV" device -q --config "$T/a.json" &
PIDS="$PIDS $!"
i=0
while [ "$(ss -Hlun 'sport = :7010' | wc -l)" -lt 1 ] && [ "$i" -lt 100 ]; do
    i=$((i + 1))
    sleep 0.05
done
"$ZORV" discover -q --wait 1 --expect 1 --json >"$T/found" 2>"$T/found.err" ||
    fail "discover with the files' settings: $(cat "$T/found.err")"
grep -q "\"address\":\"$A\".*\"cipher\":\"hmac-sha256\"" "$T/found" ||
    fail "the device on the files' group, port and key: $(cat "$T/found")"
# The command line wins: nothing on the built-in group and port.
"$ZORV" discover -q --wait 0.5 --json -g 239.255.77.77 -p 7477 >"$T/none" 2>&1
[ "$(cat "$T/none")" = "[]" ] || fail "discover on the command line's bus found: $(cat "$T/none")"

# Bad files: one line naming the file and the line, status 2; a command
# that joins no bus does not read them.
while IFS='|' read -r text pattern; do
    printf '%b' "$text" >"$SYS"
    : >"$USR"
    "$ZORV" watch --show-config >"$T/out" 2>"$T/err"
    st=$?
    [ "$st" -eq 2 ] || fail "bad file '$text': status $st, not 2"
    grep -qE -- "^zorv watch: $SYS:$pattern" "$T/err" || fail "bad file '$text': $(cat "$T/err")"
    [ "$(wc -l <"$T/err")" -eq 1 ] || fail "bad file '$text': not one line: $(cat "$T/err")"
done <<'EOF'
colour = red\n|1: unknown setting "colour" \(known: group, port, interface, hops, key-file\)$
\nport 7001\n|2: not a "name = value" line$
port = 0\n|1: --port: a port is a number from 1 to 65535, not "0"$
port = 7001\nport = 7002\n|2: "port" again \(first at .*:1\)$
= 7001\n|1: a value without a name$
EOF
"$ZORV" keygen -q --passphrase-file "$T/pass" >/dev/null || fail "keygen read the bad bus settings"
: >"$SYS"

# --- the bridge's service ---------------------------------------------------
if command -v systemd-analyze >/dev/null 2>&1; then
    # As installed: the unit names the tool that it runs by its path.
    sed "s|@ZORV_BINDIR@/zorv|$ZORV|g" "$UNIT" >"$T/zorv-bridge@.service"
    if ! systemd-analyze verify --man=no "$T/zorv-bridge@.service" >"$T/verify" 2>&1 ||
        grep -v -e '^$' -e 'Failed to prepare filename' "$T/verify" | grep -q .; then
        fail "systemd-analyze verify: $(cat "$T/verify")"
    fi
    for want in 'CapabilityBoundingSet=$' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'Restart=on-failure' \
        'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK'; do
        grep -q "^$want" "$UNIT" || fail "the unit lacks $want"
    done
else
    fail "systemd-analyze is not installed (scripts/deps installs systemd)"
fi
# Its command line for site hall, with the site's file where the unit reads
# it, against a broker on the loopback of this namespace.
cmdline=$(sed -n 's/^ExecStart=//p' "$UNIT" | sed "s|@ZORV_BINDIR@/zorv|$ZORV|; s|%i|hall|g; s|/etc/zorv/|$T/|g")
cat >"$T/mosquitto.conf" <<EOF
listener 18831 127.0.0.1
allow_anonymous true
EOF
printf '# the broker of the hall\nbroker = 127.0.0.1:18831\nsite = yard\nallow-send = true\n' >"$T/bridge-hall.conf"
# shellcheck disable=SC2086 # the unit's words
$cmdline --show-config >"$T/bridge.shown" 2>&1 || fail "the unit's command line --show-config: $(cat "$T/bridge.shown")"
for want in "site = hall  (command line)" "broker = 127.0.0.1:18831  ($T/bridge-hall.conf:2)" \
    "allow-send = true  ($T/bridge-hall.conf:4)" "group = 239.255.77.77  (default)"; do
    grep -qxF "$want" "$T/bridge.shown" || fail "the unit's bridge settings lack '$want': $(cat "$T/bridge.shown")"
done
if command -v mosquitto >/dev/null 2>&1 && command -v mosquitto_sub >/dev/null 2>&1; then
    mosquitto -c "$T/mosquitto.conf" >"$T/mosquitto.log" 2>&1 &
    PIDS="$PIDS $!"
    until_in "$T/mosquitto.log" "Opening ipv4 listen socket on port 18831"
    mosquitto_sub -h 127.0.0.1 -p 18831 -t zorv/hall/bridge/status -C 1 -W 10 >"$T/status" &
    sub=$!
    # shellcheck disable=SC2086 # the unit's words
    $cmdline >"$T/bridge.out" 2>"$T/bridge.err" &
    bridge=$!
    PIDS="$PIDS $bridge"
    wait "$sub"
    [ "$(cat "$T/status")" = online ] || fail "the unit's bridge status: '$(cat "$T/status")': $(cat "$T/bridge.err")"
    kill -TERM "$bridge"
    wait "$bridge" || fail "the unit's bridge exited with $? on SIGTERM: $(cat "$T/bridge.err")"
    grep -q '^{"summary":' "$T/bridge.out" || fail "no summary from the unit's bridge: $(cat "$T/bridge.out")"
else
    fail "mosquitto is not installed (scripts/deps installs it)"
fi

if [ "$failures" -ne 0 ]; then
    echo "settings: $failures failure(s)" >&2
    exit 1
fi
echo "settings: all passed"
