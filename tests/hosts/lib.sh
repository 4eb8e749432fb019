# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# lib.sh - helpers for commands that tests/hosts/many-hosts runs beside its
# hosts (source it from bash). Host 0 is the controller, hosts 1..N are
# devices.
#
# Needs ZORV_HOSTS_N and ZORV_HOSTS_DIR from many-hosts, and ZORV (the path
# of the zorv tool) for the device helpers.

# The device types of the bus, by family; host I takes the ((I-1) mod 5)-th.
HOSTS_TYPES=(sensor.temp sensor.humidity light.dimmer light.switch hvac.valve)

# host_pid I: the PID that holds host I's network namespace.
host_pid() {
    local i=$1 idx pid
    while read -r idx pid; do
        if [ "$idx" = "$i" ]; then
            echo "$pid"
            return 0
        fi
    done <"$ZORV_HOSTS_DIR/pids"
    echo "lib.sh: no host $i" >&2
    return 1
}

# in_host I COMMAND [ARG...]: runs COMMAND in host I's network namespace
# (nsenter execs it: the PID of a background in_host is COMMAND's).
in_host() {
    local i=$1 pid
    shift
    pid=$(host_pid "$i") || return 1
    exec_in_host "$pid" "$@"
}
exec_in_host() {
    local pid=$1
    shift
    nsenter -t "$pid" -n -- "$@"
}

# host_addr I: host I's 36-byte bus address.
host_addr() {
    printf '00000000-0000-4000-8000-%012d' "$1"
}

# host_type I: host I's device type.
host_type() {
    echo "${HOSTS_TYPES[$((($1 - 1) % ${#HOSTS_TYPES[@]}))]}"
}

# hosts_of_family PREFIX FROM TO: the indexes in FROM..TO whose type has
# PREFIX (a family such as "sensor", or a full type), one a line.
hosts_of_family() {
    local want=$1 i t
    for ((i = $2; i <= $3; i++)); do
        t=$(host_type "$i")
        if [ "$t" = "$want" ] || [ "${t%%.*}" = "$want" ]; then
            echo "$i"
        fi
    done
}

# device_config I FILE [EXTRA]: writes host I's device config; EXTRA is
# more JSON members, e.g. '"sendCipher": "hmac-sha256"'.
device_config() {
    local i=$1 file=$2 extra=${3:-}
    local t
    t=$(host_type "$i")
    {
        printf '{"addr": "%s", "devType": "%s", "alivePeriod": %d,\n' \
            "$(host_addr "$i")" "$t" "${HOSTS_ALIVE_PERIOD:-600}"
        printf ' "vendorId": "zorv-lab", "productId": "%s-%d", "version": "1.%d",\n' \
            "${t//./-}" "$(((i - 1) % 7 + 1))" "$i"
        printf ' "url": "http://10.77.%d.%d/"' "$(((i + 1) / 256))" "$(((i + 1) % 256))"
        [ -n "$extra" ] && printf ',\n %s' "$extra"
        printf '}\n'
    } >"$file"
}

# start_devices FROM TO [ZORV-OPTION...]: starts `zorv device` on hosts
# FROM..TO, each with its own config in $ZORV_HOSTS_DIR/dev/I.json (written
# by device_config unless present) and its log in dev/I.log. The PIDs go to
# dev/pids.
start_devices() {
    local from=$1 to=$2 i pid
    shift 2
    mkdir -p "$ZORV_HOSTS_DIR/dev"
    for ((i = from; i <= to; i++)); do
        [ -f "$ZORV_HOSTS_DIR/dev/$i.json" ] || device_config "$i" "$ZORV_HOSTS_DIR/dev/$i.json"
        pid=$(host_pid "$i") || return 1
        # A simple command, so that $! is nsenter, which becomes zorv.
        nsenter -t "$pid" -n -- "$ZORV" device --config "$ZORV_HOSTS_DIR/dev/$i.json" "$@" \
            </dev/null >"$ZORV_HOSTS_DIR/dev/$i.log" 2>&1 &
        echo "$i $!" >>"$ZORV_HOSTS_DIR/dev/pids"
    done
}

# start_fleet HOSTS PER-HOST LEGACY-EVERY LEGACY-FILE [ZORV-OPTION...]:
# starts one `zorv device` on each of hosts 1..HOSTS serving PER-HOST
# devices, as a gateway does: device J (1..HOSTS x PER-HOST) on host
# ((J-1) mod HOSTS) + 1, with the address and config of index J. On every
# LEGACY-EVERY-th host (0: none) the devices answer as devices before 0.3
# do; those hosts are appended to LEGACY-FILE. HOSTS_FLEET_CPUS, when set,
# is the CPU list (taskset) that the devices run on.
start_fleet() {
    local hosts=$1 per=$2 every=$3 legacy_file=$4 j h k pid
    shift 4
    mkdir -p "$ZORV_HOSTS_DIR/dev"
    for ((h = 1; h <= hosts; h++)); do
        local args=()
        for ((k = 0; k < per; k++)); do
            j=$((h + k * hosts))
            [ -f "$ZORV_HOSTS_DIR/dev/$j.json" ] || device_config "$j" "$ZORV_HOSTS_DIR/dev/$j.json"
            args+=(--config "$ZORV_HOSTS_DIR/dev/$j.json")
        done
        if [ "$every" -gt 0 ] && [ $((h % every)) -eq 0 ]; then
            args+=(--legacy-answers)
            echo "$h" >>"$legacy_file"
        fi
        pid=$(host_pid "$h") || return 1
        local wrap=()
        [ -n "${HOSTS_FLEET_CPUS:-}" ] && wrap=(taskset -c "$HOSTS_FLEET_CPUS")
        "${wrap[@]}" nsenter -t "$pid" -n -- "$ZORV" device "${args[@]}" "$@" \
            </dev/null >"$ZORV_HOSTS_DIR/dev/$h.log" 2>&1 &
        echo "$h $!" >>"$ZORV_HOSTS_DIR/dev/pids"
    done
}

# stop_devices: stops every device started so far, waits for them, and
# forgets their configs. Fails when one did not exit with 0.
stop_devices() {
    local i pid rc=0
    [ -f "$ZORV_HOSTS_DIR/dev/pids" ] || return 0
    while read -r i pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done <"$ZORV_HOSTS_DIR/dev/pids"
    while read -r i pid; do
        if ! wait "$pid"; then
            echo "lib.sh: device on host $i did not stop cleanly; its log:" >&2
            sed 's/^/    /' "$ZORV_HOSTS_DIR/dev/$i.log" >&2
            rc=1
        fi
    done <"$ZORV_HOSTS_DIR/dev/pids"
    rm -rf "${ZORV_HOSTS_DIR:?}/dev"
    return $rc
}

# start_monitor FILE [ZORV-OPTION...]: starts `zorv monitor --json` on the
# controller, its output into FILE; MONITOR_PID is set.
start_monitor() {
    local file=$1 pid
    shift
    pid=$(host_pid 0) || return 1
    nsenter -t "$pid" -n -- "$ZORV" monitor --json "$@" </dev/null >"$file" 2>"$file.log" &
    MONITOR_PID=$!
}

# stop_monitor: stops it; its summary is then the last line of its FILE.
stop_monitor() {
    kill -TERM "$MONITOR_PID" 2>/dev/null || true
    wait "$MONITOR_PID"
}

# wait_members GROUP FROM TO [SECONDS]: waits until hosts FROM..TO are all
# members of GROUP (by `ip maddr`), at most SECONDS (default 20).
wait_members() {
    local group=$1 from=$2 to=$3 limit=${4:-20}
    local i pid deadline
    deadline=$((SECONDS + limit))
    for ((i = from; i <= to; i++)); do
        pid=$(host_pid "$i") || return 1
        until exec_in_host "$pid" ip maddr show dev bus0 | grep -qw -- "$group"; do
            if [ "$SECONDS" -ge "$deadline" ]; then
                echo "lib.sh: host $i has not joined $group" >&2
                return 1
            fi
            sleep 0.05
        done
    done
}

# The bridge's filter: one bridge-family table with a counter of the bus
# datagrams entering the bridge (each datagram once, whatever the number
# of ports it is flooded to), a counter of those that some given hosts
# send, and an optional loss of a random share of the deliveries.

# bus_filter PORT LOSS-PERCENT [HOST...]: (re)creates the table; the
# counters start from 0.
bus_filter() {
    local port=$1 loss=$2 ports="" i
    shift 2
    for i in "$@"; do
        ports="$ports${ports:+, }\"zh$i\""
    done
    nft delete table bridge zorvbus 2>/dev/null || true
    {
        echo "table bridge zorvbus {"
        echo "  counter datagrams { }"
        echo "  counter listed { }"
        echo "  counter dropped { }"
        echo "  counter fragments { }"
        echo "  chain count {"
        echo "    type filter hook prerouting priority 0; policy accept;"
        echo "    udp dport $port counter name \"datagrams\""
        [ -n "$ports" ] && echo "    iifname { $ports } udp dport $port counter name \"listed\""
        # Every piece of a datagram cut up by IP, whatever it carries.
        echo "    ip frag-off & 0x3fff != 0 counter name \"fragments\""
        echo "  }"
        echo "  chain loss {"
        echo "    type filter hook forward priority 0; policy accept;"
        [ "$loss" -gt 0 ] && echo "    udp dport $port numgen random mod 100 < $loss counter name \"dropped\" drop"
        echo "  }"
        echo "}"
    } | nft -f -
}

# bus_counter NAME: packets counted so far by counter NAME (datagrams,
# listed, dropped, fragments).
bus_counter() {
    nft -j list counter bridge zorvbus "$1" | jq '.nftables[] | select(.counter) | .counter.packets'
}

bus_filter_off() {
    nft delete table bridge zorvbus 2>/dev/null || true
}

# udp_rcvbuf_errors I: datagrams that host I's sockets dropped for a full
# receive buffer, from the host's own counters.
udp_rcvbuf_errors() {
    in_host "$1" cat /proc/net/snmp /proc/net/snmp6 |
        awk '$1 == "Udp:" && $2 ~ /^[A-Za-z]/ { for (f = 2; f <= NF; f++) col[$f] = f; next }
             $1 == "Udp:" { n += $col["RcvbufErrors"] }
             $1 == "Udp6RcvbufErrors" { n += $2 }
             END { print n + 0 }'
}
