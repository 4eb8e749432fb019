#!/bin/sh
# SPDX-License-Identifier: MIT
# check_exports.sh LIBRARY - the shared library's dynamic symbol table holds
# the public operations and the log sink, and nothing else of its own: no
# internal C++ symbol, no template instance, no helper.
set -eu
lib=$1
required="Zorv_join_bus Zorv_write_busv Zorv_write_busl Zorv_read_bus
Zorv_pbkdf2_hmac_sha256 Zorv_targets_match Zorv_accept_msg Zorv_notify_alive
Zorv_reply_getDescription Zorv_reply_getCiphers Zorv_reply_setCiphers
Zorv_reply_getBusConfig Zorv_reply_setBusConfig Zorv_read_aliveTimeout
Zorv_isAliveDevType_match Zorv_error_log"

symbols=$(nm -D --defined-only "$lib") || { echo "nm cannot read $lib" >&2; exit 1; }
[ -n "$symbols" ] || { echo "no defined dynamic symbols in $lib" >&2; exit 1; }

status=0
# Lines are "value type name[@@version]"; version nodes are absolute (A)
# symbols named after the node.
unexpected=$(printf '%s\n' "$symbols" | awk '
    { name = $NF; sub(/@.*/, "", name) }
    $(NF-1) == "A" && name ~ /^ZORV_[0-9_.]+$/ { next }
    name !~ /^Zorv_/ { print }')
if [ -n "$unexpected" ]; then
    echo "exported beside the public interface:" >&2
    printf '%s\n' "$unexpected" >&2
    status=1
fi

names=$(printf '%s\n' "$symbols" | awk '{ name = $NF; sub(/@.*/, "", name); print name }')
for want in $required; do
    if ! printf '%s\n' "$names" | grep -qx "$want"; then
        echo "missing export: $want" >&2
        status=1
    fi
done
# The log sink is a variable, not code.
if ! printf '%s\n' "$symbols" | awk '{ name = $NF; sub(/@.*/, "", name) }
        name == "Zorv_error_log" && $(NF-1) ~ /^[BDbd]$/ { found = 1 } END { exit !found }'; then
    echo "Zorv_error_log is not exported as data" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "exports: $(printf '%s\n' "$names" | grep -c '^Zorv_') Zorv_ symbols, nothing else"
exit "$status"
