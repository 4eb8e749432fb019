#!/bin/sh
# SPDX-License-Identifier: MIT
# test_sandbox.sh - zorv sandbox: a command in a network namespace of its
# own, with a multicast link, as a package user tries the tool.
#
#   private-bus sh test_sandbox.sh ZORV
#
# Run inside the private bus, so that even a sandbox that failed to make
# its namespace could reach no network. Exit status 77 outside one.
set -u

ZORV=$1

if [ -z "${ZORV_PRIVATE_NETNS:-}" ] || [ "$(readlink /proc/self/ns/net)" != "$ZORV_PRIVATE_NETNS" ]; then
    echo "not inside a private network namespace; skipped"
    exit 77
fi

T=$(mktemp -d)
chmod 755 "$T"
trap 'rm -rf "$T"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

A=3f0c2a9e-0000-4000-8000-0000000000a1
printf '{"addr": "%s", "devType": "sensor.temp", "vendorId": "Acme", "productId": "T-100", "version": "1.2.0"}\n' \
    "$A" >"$T/a.json"
chmod 644 "$T/a.json"

# The script that runs inside: what the namespace has, then a device and a
# discovery of it on an IPv4 and an IPv6 group; exit status 3, which the
# sandbox must hand back.
cat >"$T/inside.sh" <<EOF
readlink /proc/self/ns/net
echo "sandbox=\$ZORV_SANDBOX"
ip -o link show zorv0
ip route show 224.0.0.0/4
for group in 239.255.77.77 ff15::7477; do
    "$ZORV" device -q --config "$T/a.json" --group \$group &
    dev=\$!
    # Waits (at most 5 s) until the device is a member of the bus.
    i=0
    while [ "\$(ss -Hlun 'sport = :7477' | wc -l)" -lt 1 ] && [ \$i -lt 100 ]; do
        i=\$((i + 1)); sleep 0.05
    done
    "$ZORV" discover -q --wait 1 --json --group \$group --expect 1
    kill \$dev; wait \$dev
done
exit 3
EOF
chmod 755 "$T/inside.sh"

# sandbox_run WHO: the inside script in a sandbox, as root or as nobody
# (a user namespace of its own then).
sandbox_run() {
    who=$1
    out=$T/$who.out
    if [ "$who" = root ]; then
        "$ZORV" sandbox sh "$T/inside.sh" >"$out" 2>"$T/$who.err"
    else
        setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups \
            "$ZORV" sandbox sh "$T/inside.sh" >"$out" 2>"$T/$who.err"
    fi
    st=$?
    [ "$st" -eq 3 ] || { fail "$who: exit status $st, not the command's 3:"; cat "$T/$who.err" >&2; }
    [ "$(sed -n 1p "$out")" != "$ZORV_PRIVATE_NETNS" ] || fail "$who: the command ran in the caller's namespace"
    grep -q '^sandbox=10.74.10.1$' "$out" || fail "$who: no ZORV_SANDBOX in the command's environment"
    grep -qE '^[0-9]+: zorv0@zorv1: <[A-Z,_]*MULTICAST[A-Z,_]*UP' "$out" || fail "$who: zorv0 is not up with multicast"
    grep -q '^224.0.0.0/4 dev zorv0' "$out" || fail "$who: no multicast route on zorv0"
    found=$(grep -c "\"address\":\"$A\",\"type\":\"sensor.temp\",\"vendor\":\"Acme\"" "$out")
    [ "$found" -eq 2 ] || { fail "$who: the device found on $found of 2 groups:"; cat "$out" "$T/$who.err" >&2; }
    grep -q '^zorv sandbox: a network namespace of its own; .*nothing reaches a network' "$T/$who.err" ||
        fail "$who: the sandbox did not say where it runs: $(cat "$T/$who.err")"
}

sandbox_run root
# As a user who is not root: through a user namespace, where the system
# allows one. None can be made in a chroot (a Debian root of the checks).
as_nobody() { setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups "$@"; }
if ! command -v setpriv >/dev/null 2>&1 || ! id nobody >/dev/null 2>&1; then
    echo "no setpriv or no user nobody: the unprivileged sandbox is not tried"
elif ! as_nobody unshare --user true 2>/dev/null; then
    echo "no user namespace can be made here (a chroot, or none allowed): the unprivileged sandbox is not tried"
elif [ -n "${ZORV_EMULATED:-}" ]; then
    # qemu-user runs a program on threads of its own, and a process with
    # threads may make no user namespace (EINVAL).
    echo "under the emulator the tool has threads, and makes no user namespace: the unprivileged sandbox is not tried"
elif [ "$(cat /proc/sys/user/max_user_namespaces 2>/dev/null || echo 0)" -gt 0 ] &&
    [ "$(cat /proc/sys/kernel/unprivileged_userns_clone 2>/dev/null || echo 1)" -eq 1 ]; then
    sandbox_run nobody
else
    echo "this system allows no user namespace to other users: the unprivileged sandbox is not tried"
fi

# Where no namespace can be made, it says so in one line and runs nothing:
# a user without a mapped identity in a user namespace can make neither.
if command -v setpriv >/dev/null 2>&1 && as_nobody unshare --user true 2>/dev/null; then
    setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups \
        unshare --user "$ZORV" sandbox touch "$T/ran" >"$T/no.out" 2>"$T/no.err"
    st=$?
    [ "$st" -eq 1 ] || fail "no namespace possible: exit status $st, not 1"
    grep -q '^zorv sandbox: cannot make a network namespace here: .*nothing was run$' "$T/no.err" ||
        fail "no namespace possible: $(cat "$T/no.err")"
    [ "$(wc -l <"$T/no.err")" -eq 1 ] || fail "no namespace possible: not one line: $(cat "$T/no.err")"
    [ ! -e "$T/ran" ] || fail "no namespace possible: the command ran all the same"
fi
# Without ip, it names the program that it lacks, and runs nothing.
PATH=/nonexistent "$ZORV" sandbox /bin/touch "$T/ran" >"$T/noip.out" 2>"$T/noip.err"
st=$?
[ "$st" -eq 1 ] || fail "no ip: exit status $st, not 1"
grep -q '^zorv sandbox: cannot set up the sandbox.s link: no ip program (iproute2)' "$T/noip.err" ||
    fail "no ip: $(cat "$T/noip.err")"
[ ! -e "$T/ran" ] || fail "no ip: the command ran all the same"

if [ "$failures" -ne 0 ]; then
    echo "sandbox: $failures failure(s)" >&2
    exit 1
fi
echo "sandbox: all passed"
