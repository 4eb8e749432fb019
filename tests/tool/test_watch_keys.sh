#!/bin/sh
# SPDX-License-Identifier: MIT
# test_watch_keys.sh - zorv watch at a terminal (tmux): q quits, ? shows
# the keys, c the counters, the rows are coloured by state unless NO_COLOR
# is set, and --stats says the counters once the terminal has its screen
# back.
#
#   private-bus sh test_watch_keys.sh ZORV
#
# Exit status 77 outside a private network namespace or without tmux.
set -u

ZORV=$1

if [ -z "${ZORV_PRIVATE_NETNS:-}" ] || [ "$(readlink /proc/self/ns/net)" != "$ZORV_PRIVATE_NETNS" ]; then
    echo "not inside a private network namespace; skipped"
    exit 77
fi
command -v tmux >/dev/null 2>&1 || { echo "skipped: tmux is not installed"; exit 77; }

T=$(mktemp -d)
PIDS=""
# One tmux server per session, each on a socket of its own.
sessions=0
sock=$T/tmux0
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null; done
    for s in "$T"/tmux*; do [ -S "$s" ] && tmux -S "$s" kill-server 2>/dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# The screen as text, and with its colours (-e: the escapes that set them).
screen() { tmux -S "$sock" capture-pane -p; }
coloured() { tmux -S "$sock" capture-pane -p -e; }
# until_shows PATTERN: waits (at most 10 s) until the screen shows it.
until_shows() {
    i=0
    while ! screen | grep -qE -- "$1"; do
        i=$((i + 1))
        [ "$i" -le 200 ] || { fail "the terminal never showed '$1':"; screen >&2; return 1; }
        sleep 0.05
    done
}
# until_file FILE: waits (at most 10 s) until FILE exists.
until_file() {
    i=0
    while [ ! -e "$1" ]; do
        i=$((i + 1))
        [ "$i" -le 200 ] || { fail "$1 never came"; return 1; }
        sleep 0.05
    done
}

A=0000aaaa-0000-4000-8000-00000000000a
W=0000dddd-0000-4000-8000-00000000000d
printf '{"addr": "%s", "devType": "sensor.temp"}\n' "$A" >"$T/a.json"
"$ZORV" device -q --config "$T/a.json" &
PIDS="$PIDS $!"
printf '%064d\n' 4 >"$T/k"
chmod 600 "$T/k"

# watch_in ENV [OPTIONS]: watch in a fresh tmux session with ENV, its exit
# status written to $T/status when it ends.
watch_in() {
    rm -f "$T/status"
    [ -S "$sock" ] && tmux -S "$sock" kill-server 2>/dev/null
    sessions=$((sessions + 1))
    sock=$T/tmux$sessions
    tmux -S "$sock" new-session -d -x 160 -y 20 \
        "env $1 \"$ZORV\" watch ${2:-}; echo \$? >\"$T/status\"; sleep 30"
    until_shows "^$A .* alive$" || return 1
    # A source that only a datagram this watch cannot verify claims.
    "$ZORV" send -q --type notify --action signed --key-file "$T/k" --as "$W"
    until_shows "^$W .* unverified$"
}

watch_in "TERM=xterm-256color" || exit 1
coloured >"$T/colour"
grep -q "$(printf '\033')\\[33m$W .*unverified" "$T/colour" ||
    { fail "the unverified row is not yellow:"; cat -v "$T/colour" >&2; }
grep "$A" "$T/colour" | grep -q "$(printf '\033')\\[3[0-9]m" &&
    { fail "the alive row is coloured:"; cat -v "$T/colour" >&2; }
screen | grep -q "  ? keys$" || { fail "the header does not name the key for help:"; screen >&2; }
# ? shows the keys, a second ? hides them.
tmux -S "$sock" send-keys '?'
until_shows "^Keys: q quits, \\? shows or hides these lines; Ctrl-C quits too\\.$"
until_shows "^$A .* alive$"
tmux -S "$sock" send-keys '?'
i=0
while screen | grep -q "^Keys: "; do
    i=$((i + 1))
    [ "$i" -le 200 ] || { fail "a second ? left the keys shown"; break; }
    sleep 0.05
done
# c shows the counters under the heading, a second c hides them.
tmux -S "$sock" send-keys c
until_shows "^Counters: [0-9]+ datagrams, [0-9]+ bytes$"
until_shows "^Counters: devices 1 online, 0 offline, 1 unverified; unsigned devices left out 0$"
tmux -S "$sock" send-keys c
i=0
while screen | grep -q "^Counters: "; do
    i=$((i + 1))
    [ "$i" -le 200 ] || { fail "a second c left the counters shown"; break; }
    sleep 0.05
done
# q quits, with status 0, and gives the terminal its screen back.
tmux -S "$sock" send-keys q
if ! until_file "$T/status" || [ "$(cat "$T/status")" != 0 ]; then
    fail "q: watch ended with '$(cat "$T/status" 2>/dev/null)'"
fi
screen | grep -q "^ADDRESS " && fail "q left the table on the terminal's own screen"

# NO_COLOR: the same rows, no colour. With --stats, the counters are said
# on the terminal's own screen once the table is gone.
watch_in "NO_COLOR=1 TERM=xterm-256color" --stats || exit 1
coloured >"$T/plain"
grep -q "$(printf '\033')\\[3[0-9]m" "$T/plain" && { fail "colours with NO_COLOR:"; cat -v "$T/plain" >&2; }
tmux -S "$sock" send-keys Q
until_file "$T/status"
until_shows "^zorv watch: stats: devices 1 online, 0 offline, 1 unverified; unsigned devices left out 0$"
screen | grep -q "^ADDRESS " && fail "--stats: the table is left on the terminal's own screen"
# Off a terminal no key is read and nothing is coloured.
"$ZORV" watch --for 1 </dev/null >"$T/lines" 2>/dev/null &
w=$!
PIDS="$PIDS $w"
"$ZORV" send -q --type notify --action signed --key-file "$T/k" --as "$W"
wait "$w" 2>/dev/null
grep -q "$(printf '\033')" "$T/lines" && fail "escapes in watch's lines off a terminal: $(cat -v "$T/lines")"

if [ "$failures" -ne 0 ]; then
    echo "watch keys: $failures failure(s)" >&2
    exit 1
fi
echo "watch keys: all passed"
