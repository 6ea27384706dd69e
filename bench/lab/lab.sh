#!/usr/bin/env bash
# The network half of bench/run: the same three namespaces and veth ports measured first through
# the kernel's bridge (with tc for shaping), then through qscore bridging the same two ports.
#
#   client (c0 10.88.0.1, .11-.18) --- b1 [ bridge host ] b2 --- s0 (10.88.0.2) server
#
# Data flows client to server, so the kernel's shapers sit on b2's egress. Offloads are off on
# every port, so both bridges forward the same frames of at most 1514 bytes, and every rate below
# counts those frames (Ethernet header included), the bytes both tc and the core's buckets count.
#
# Usage: lab.sh OUT_TSV BUILD_DIR [quick] [SIDES] [BEFORE_BUILD_DIR]
# SIDES: any of kernel, core, before ("kernel core" by default); "before" measures the core of
# another build (the tree before a change) on the same ports in the same run, with the same tests
# as the core but the shaped rates and fairness. TPUT_RUNS: runs of each unshaped throughput test
# (the median run counts; 3 in a full run, 1 in a quick one).
# Writes one tab-separated row per figure into OUT_TSV (see bench/lab/report.sh). Needs root.
# Never touches any interface outside its own namespaces; cleans up on every exit.

set -uo pipefail

OUT=${1:?usage: lab.sh OUT_TSV BUILD_DIR [quick]}
BUILD=${2:?usage: lab.sh OUT_TSV BUILD_DIR [quick]}
QUICK=${3:-}
SIDES=${4:-kernel core}
BEFORE=${5:-}

if [[ $QUICK == quick ]]; then
  T=3; WARM=1; PINGS=150; RATES=(1000000 10000000); SWEEP=(1 4 16); MANY_T=8
  TPUT_RUNS=${TPUT_RUNS:-1}
else
  T=10; WARM=2; PINGS=500; RATES=(64000 1000000 10000000 100000000); SWEEP=(1 2 4 8 16); MANY_T=20
  TPUT_RUNS=${TPUT_RUNS:-3}
fi
# Many tracked streams: MANY source addresses, each offering 1.1 x MANY_RATE in MANY_FRAME-byte
# frames through one rule that tracks the source address at MANY_RATE.
MANY=10000; MANY_RATE=5000; MANY_FRAME=1000; MANY_WARM=10
FAIR_RATE=1000000          # per client address, bytes/s
LOAD_RATE=10000000         # the shaped rule/qdisc the latency-under-load test goes through
CMD_PORT=18701
METRICS_PORT=18702

TAG=qsb$$
C=${TAG}c; S=${TAG}s; B=${TAG}b
WORK=$(mktemp -d /tmp/qsbench.XXXXXX)
SERVER_IP=10.88.0.2
PIDS=()
CORE_PID=

log() { printf '[lab %s] %s\n' "$(date +%T)" "$*" >&2; }
row() { local IFS=$'\t'; printf '%s\n' "$*" >>"$OUT"; }

cleanup() {
  local p
  for p in "${PIDS[@]}" $CORE_PID; do kill "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${PIDS[@]}" $CORE_PID; do kill -9 "$p" 2>/dev/null; done
  for ns in "$C" "$S" "$B"; do ip netns del "$ns" 2>/dev/null; done
  if [[ -f $WORK/qscore.log && -n ${KEEP_LOG:-} ]]; then cp "$WORK/qscore.log" "$KEEP_LOG" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'log "interrupted"; exit 130' INT TERM

inc() { ip netns exec "$C" "$@"; }
ins() { ip netns exec "$S" "$@"; }
inb() { ip netns exec "$B" "$@"; }

offloads_off() {  # ns dev
  ip netns exec "$1" ethtool -K "$2" tso off gso off gro off tx off rx off >/dev/null 2>&1 ||
    ip netns exec "$1" ethtool -K "$2" tso off gso off gro off >/dev/null 2>&1
}

setup() {
  local ns
  for ns in "$C" "$S" "$B"; do
    ip netns add "$ns" || { log "cannot create namespace $ns"; return 1; }
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
  ip link add c0 netns "$C" type veth peer name b1 netns "$B" || return 1
  ip link add s0 netns "$S" type veth peer name b2 netns "$B" || return 1
  offloads_off "$C" c0; offloads_off "$B" b1; offloads_off "$B" b2; offloads_off "$S" s0
  ip -n "$C" addr add 10.88.0.1/24 dev c0
  local i
  for i in $(seq 11 18); do ip -n "$C" addr add 10.88.0.$i/24 dev c0; done
  ip -n "$S" addr add $SERVER_IP/24 dev s0
  ip -n "$C" link set c0 up; ip -n "$S" link set s0 up
  ip -n "$B" link set b1 up; ip -n "$B" link set b2 up
  # One iperf3 server per fairness client, all in the server namespace.
  for i in $(seq 1 8); do
    ip netns exec "$S" iperf3 -s -p $((5200 + i)) -B $SERVER_IP >/dev/null 2>&1 &
    PIDS+=($!)
  done
  sleep 0.5
}

kernel_bridge_up() {
  ip -n "$B" link add br0 type bridge stp_state 0 forward_delay 0 || return 1
  ip -n "$B" link set b1 master br0 && ip -n "$B" link set b2 master br0 && ip -n "$B" link set br0 up
}
kernel_bridge_down() { ip -n "$B" link del br0 2>/dev/null; }

reachable() {  # within about 5 s
  local i
  for i in $(seq 1 10); do
    inc ping -n -c 1 -W 0.5 $SERVER_IP >/dev/null 2>&1 && return 0
  done
  return 1
}

rx_bytes() { ip -n "$S" -j -s link show s0 | jq '.[0].stats64.rx.bytes'; }
now() { date +%s.%N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
user_ticks() { awk '{print $14}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Every CPU's busy time (user, nice, system, irq, softirq, steal), the whole machine.
machine_ticks() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }
per_gb() {  # TICKS BYTES
  awk -v t="$1" -v b="$2" -v k="$TICK" 'BEGIN { if (b == 0) print "NA"; else printf "%.2f", t / k / (b / 1e9) }'
}
TICK=$(getconf CLK_TCK)

# One flow client to server for WARM + T seconds; the wire rate is taken over the last T.
# Prints: wire_bytes_per_s goodput_bytes_per_s (NA NA on failure).
# flow tcp|udp PARALLEL [OFFERED_WIRE_BYTES_PER_S]
flow() {
  local proto=$1 par=$2 offer=${3:-} args=() json=$WORK/iperf.json
  args=(-c $SERVER_IP -p 5201 -J -t $((T + WARM)) -P "$par")
  if [[ $proto == udp ]]; then
    # 1472-byte datagrams are 1514-byte frames; offer the payload share of the wire rate.
    args+=(-u -l 1472 -b "$(awk -v r="$offer" 'BEGIN { printf "%d", r * 8 * 1472 / 1514 }')")
  fi
  timeout $((T + WARM + 15)) ip netns exec "$C" iperf3 "${args[@]}" >"$json" 2>"$json.err" &
  local ip=$!
  sleep "$WARM"
  local b0 t0 b1 t1
  b0=$(rx_bytes); t0=$(now)
  sleep "$T"
  b1=$(rx_bytes); t1=$(now)
  wait "$ip"
  local good
  if [[ $proto == udp ]]; then
    good=$(jq -r '(.end.sum_received.bits_per_second // .end.sum.bits_per_second // empty) / 8' "$json" 2>/dev/null)
  else
    good=$(jq -r '(.end.sum_received.bits_per_second // empty) / 8' "$json" 2>/dev/null)
  fi
  if [[ -z $good || $good == null ]]; then
    log "iperf3 $proto: $(jq -r '.error // empty' "$json" 2>/dev/null || head -c 200 "$json")"
    echo "NA NA"; return
  fi
  awk -v b="$((b1 - b0))" -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" -v g="$good" \
    'BEGIN { printf "%.0f %.0f\n", b / t, g }'
}

# The unshaped throughput of PARALLEL TCP streams: TPUT_RUNS runs of flow, one after another, and
# the one with the median goodput printed as flow prints it. Each run's figures go to the rows
# "tputrun PARALLEL SIDE": a run that a busy moment of the machine slowed shows there instead of
# deciding the figure.
# unshaped PARALLEL SIDE
unshaped() {
  local par=$1 side=$2 i runs=()
  for ((i = 0; i < TPUT_RUNS; i++)); do
    runs+=("$(flow tcp "$par")")
    row tputrun "$par" "$side" ${runs[-1]}
  done
  printf '%s\n' "${runs[@]}" | awk '$2 != "NA"' | sort -k2,2g |
    awk '{ v[NR] = $0 } END { if (NR == 0) print "NA NA"; else print v[int((NR + 1) / 2)] }'
}

# Ping RTTs client to server while an optional load of 4 TCP streams runs. Prints: median p99
# (ms), or NA NA (also when the load did not run). Each load uses the next server port, so a
# server still closing the last test never refuses the next.
# latency idle | latency load [STREAMS [CONGESTION_CONTROL]]: the load's TCP senders use the
# system's congestion control unless one is named (cubic: a loss-based one, which the receive
# rings' queue management can steer; the system's may ignore losses, as bbr does).
LOAD_PORT=5202
latency() {
  local mode=$1 par=${2:-4} cc=${3:-} loadpid= port=$LOAD_PORT
  if [[ $mode == load ]]; then
    LOAD_PORT=$(( LOAD_PORT == 5208 ? 5202 : LOAD_PORT + 1 ))
    local dur=$(awk -v n=$PINGS 'BEGIN { printf "%d", n * 0.01 * 1.5 + 4 }')
    timeout $((dur + 10)) ip netns exec "$C" iperf3 -c $SERVER_IP -p "$port" -t "$dur" -P "$par" ${cc:+-C "$cc"} -J \
      >"$WORK/load.json" 2>/dev/null &
    loadpid=$!
    sleep 2
  fi
  inc ping -n -i 0.01 -c "$PINGS" -W 1 $SERVER_IP 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -g >"$WORK/rtt"
  if [[ -n $loadpid ]]; then
    wait "$loadpid"
    if ! jq -e '.end.sum_received.bits_per_second > 0' "$WORK/load.json" >/dev/null 2>&1; then
      log "latency: the load did not run ($(jq -r '.error // "no answer"' "$WORK/load.json" 2>/dev/null))"
      echo "NA NA"; return
    fi
  fi
  awk '{ v[NR] = $1 } END {
         if (NR < 10) { print "NA NA"; exit }
         m = int((NR + 1) / 2); p = int(NR * 0.99 + 0.999); if (p > NR) p = NR
         printf "%.3f %.3f\n", v[m], v[p] }' "$WORK/rtt"
}

# Eight clients, one per address, each to its own server port. Prints: Jain's index over the
# clients' goodputs (receiver side, warm-up omitted) and the aggregate wire rate against 8 x RATE.
fairness() {
  local i pids=() b0 t0 b1 t1
  for i in $(seq 1 8); do
    timeout $((T + WARM + 15)) ip netns exec "$C" iperf3 -c $SERVER_IP -p $((5200 + i)) -B 10.88.0.$((10 + i)) \
      -J -t "$T" -O "$WARM" >"$WORK/fair$i.json" 2>&1 &
    pids+=($!)
  done
  sleep "$WARM"; b0=$(rx_bytes); t0=$(now)
  sleep "$T"; b1=$(rx_bytes); t1=$(now)
  wait "${pids[@]}"
  for i in $(seq 1 8); do jq -r '(.end.sum_received.bits_per_second // 0) / 8' "$WORK/fair$i.json" 2>/dev/null || echo 0; done |
    awk -v r=$FAIR_RATE -v b="$((b1 - b0))" -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" \
      '{ s += $1; q += $1 * $1; n++ }
      END { if (q == 0) { print "NA NA"; exit }
            printf "%.4f %.4f\n", s * s / (n * q), b / t / (8 * r) }'
}

# The kernel's shapers on b2's egress. Both get the same queue: 50 ms of traffic, at least ten
# frames; the bucket holds 10 ms of traffic, at least two frames.
tc_clear() { tc -n "$B" qdisc del dev b2 root 2>/dev/null; }
tc_shape() {  # tbf|htb RATE
  local kind=$1 rate=$2 bits=$(( $2 * 8 )) burst limit
  burst=$(( rate / 100 > 3028 ? rate / 100 : 3028 ))
  limit=$(( rate / 20 > 15140 ? rate / 20 : 15140 ))
  tc_clear
  if [[ $kind == tbf ]]; then
    tc -n "$B" qdisc add dev b2 root tbf rate ${bits}bit burst "$burst" limit $((limit + burst))
  else
    tc -n "$B" qdisc add dev b2 root handle 1: htb default 1 &&
      tc -n "$B" class add dev b2 parent 1: classid 1:1 htb rate ${bits}bit ceil ${bits}bit \
        burst "$burst" cburst "$burst" quantum 1514 &&
      tc -n "$B" qdisc add dev b2 parent 1:1 bfifo limit "$limit"
  fi
}
tc_fair() {  # one htb class per client address, each at RATE
  local rate=$1 bits=$(( $1 * 8 )) i
  tc_clear
  tc -n "$B" qdisc add dev b2 root handle 1: htb default 99 || return 1
  for i in $(seq 11 18); do
    tc -n "$B" class add dev b2 parent 1: classid 1:$i htb rate ${bits}bit ceil ${bits}bit burst 15140 quantum 1514
    tc -n "$B" qdisc add dev b2 parent 1:$i bfifo limit 60000
    tc -n "$B" filter add dev b2 parent 1: protocol ip prio 1 u32 match ip src 10.88.0.$i/32 flowid 1:$i
  done
}

# ---- the core -------------------------------------------------------------------------------
# use_build DIR: the core, its client and its document writer of that build.
use_build() { QSCORE=$1/core/host/qscore; QSCTL=$1/tools/qsctl; QSDOC=$1/tools/qsdoc; }
use_build "$BUILD"
STREAM_LOAD=$BUILD/bench/lab/stream_load
CORE_WHY=

ctl() { timeout 20 ip netns exec "$B" "$QSCTL" --host 127.0.0.1:$CMD_PORT "$@" 2>&1; }

core_start() {
  for f in "$QSCORE" "$QSCTL" "$QSDOC"; do
    [[ -x $f ]] || { CORE_WHY="$f was not built"; return 1; }
  done
  mkdir -p "$WORK/data"
  rm -rf "$WORK/data"; mkdir -p "$WORK/data"
  # Queue management as configured by default; the metrics endpoint counts what it drops.
  printf '[Parameters]\nCommandPort=%s\nDataDir=%s\n[Driver]\nBackend=linux\nBind=b1,b2\n[Metrics]\nEnabled=1\nPort=%s\n' \
    $CMD_PORT "$WORK/data" $METRICS_PORT >"$WORK/qscore.conf"
  ip netns exec "$B" "$QSCORE" --config "$WORK/qscore.conf" >"$WORK/qscore.log" 2>&1 &
  CORE_PID=$!
  # Ready when the command server answers (the core logs to syslog, not to its output).
  local i adapters=
  for i in $(seq 1 50); do
    kill -0 "$CORE_PID" 2>/dev/null || { CORE_WHY="qscore exited: $(tail -1 "$WORK/qscore.log")"; return 1; }
    adapters=$(ctl XmlGetAdapters) && break
    sleep 0.2
  done
  if ! ctl XmlGetAdapters >/dev/null; then
    CORE_WHY="no command server ($(printf '%s' "$adapters" | head -1))"; return 1
  fi
  # The adapter IDs of b1 and b2, from the adapter records' <id> and <name>.
  local id1 id2
  id1=$(printf '%s' "$adapters" | tr -d ' \n' | grep -o '<id>[0-9]*</id><name>b1</name>' | grep -o '[0-9]\+' | head -1)
  id2=$(printf '%s' "$adapters" | tr -d ' \n' | grep -o '<id>[0-9]*</id><name>b2</name>' | grep -o '[0-9]\+' | head -1)
  [[ -n $id1 && -n $id2 ]] || { CORE_WHY="the core does not list b1 and b2 as adapters"; return 1; }
  local out
  out=$(ctl XmlAddBridge "item:xml=$("$QSDOC" bridge "$id1" "$id2")") ||
    { CORE_WHY="bridge refused: $out"; return 1; }
  core_rule 0 none || { CORE_WHY="rule refused"; return 1; }
  reachable || { CORE_WHY="no traffic passes the core's bridge"; return 1; }
}

core_stop() {
  [[ -n $CORE_PID ]] || return 0
  kill "$CORE_PID" 2>/dev/null
  local i
  for i in $(seq 1 50); do kill -0 "$CORE_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$CORE_PID" 2>/dev/null
  wait "$CORE_PID" 2>/dev/null
  CORE_PID=
}

# The frames the core's queue management dropped or marked so far, and what its sender queues
# dropped: "aqm_drops ecn_marks ring_drops sender_drops" (NA where the build does not count).
queue_drops() {
  ip netns exec "$B" curl -s --max-time 5 "http://127.0.0.1:$METRICS_PORT/metrics" 2>/dev/null | awk '
    /^qs_capture_dropped_frames_total.*reason="aqm"/ { a += $NF; sa = 1 }
    /^qs_capture_dropped_frames_total.*reason="ring"/ { r += $NF; sr = 1 }
    /^qs_capture_ecn_marked_frames_total/ { m += $NF; sm = 1 }
    /^qs_sender_dropped_frames_total/ { d += $NF; sd = 1 }
    END { printf "%s %s %s %s\n", sa ? a : "NA", sm ? m : "NA", sr ? r : "NA", sd ? d : "NA" }'
}

core_rule() {  # RATE [TRACKING [DIRECTION]]: the only rule of the list
  ctl XmlDelAllRules >/dev/null || return 1
  ctl XmlAddRule "item:xml=$("$QSDOC" rule "bench $1" "$1" "${2:-none}" "${3:-any}")" >/dev/null || return 1
  sleep 0.3
}

# ---- the run --------------------------------------------------------------------------------
: >"$OUT"
row "#section" "case" "side" "value1" "value2"
setup || { log "lab setup failed"; exit 1; }
row meta run - "${QUICK:-full}" "$T"
row meta date - "$(date -u '+%Y-%m-%d %H:%M UTC')" -

if [[ $SIDES == *kernel* ]]; then
log "kernel bridge: unshaped, shaped through tc, fairness, latency ($T s per test)"
kernel_bridge_up && reachable || { log "the kernel bridge does not forward"; exit 1; }
for par in 1 4; do
  row tput "$par" kernel $(unshaped "$par" kernel); log "tcp x$par kernel: $(tail -1 "$OUT" | cut -f5)"
done
for kind in tbf htb; do
  for rate in "${RATES[@]}"; do
    tc_shape "$kind" "$rate" || { row shaped "tcp $rate" "$kind" NA NA; row shaped "udp $rate" "$kind" NA NA; continue; }
    row shaped "tcp $rate" "$kind" $(flow tcp 1)
    row shaped "udp $rate" "$kind" $(flow udp 1 $((rate * 5 / 4)))
    log "$kind $rate: tcp $(grep -P "^shaped\ttcp $rate\t$kind" "$OUT" | cut -f5) udp $(grep -P "^shaped\tudp $rate\t$kind" "$OUT" | cut -f5) B/s"
  done
done
tc_fair $FAIR_RATE && row fair 8 kernel $(fairness) || row fair 8 kernel NA NA
tc_clear
row lat idle kernel $(latency idle)
row lat load kernel $(latency load)
row lat "load cubic" kernel $(latency load 4 cubic)
for par in "${SWEEP[@]}"; do
  row sweep "$par" kernel $(flow tcp "$par")
  row sweeplat "$par" kernel $(latency load "$par")
done
tc_shape htb $LOAD_RATE && row lat "shaped $LOAD_RATE" htb $(latency load)
tc_shape tbf $LOAD_RATE && row lat "shaped $LOAD_RATE" tbf $(latency load)
tc_clear
# Endpoint CPU per GB with the kernel bridge, 4 streams.
srv=${PIDS[0]}; s0cpu=$(cpu_ticks "$srv"); b0=$(rx_bytes); m0=$(machine_ticks)
r=$(ip netns exec "$C" sh -c "timeout $((T + 15)) iperf3 -c $SERVER_IP -p 5201 -t $T -P 4 >/dev/null 2>&1; awk '{print \$16 + \$17}' /proc/\$\$/stat")
b1=$(rx_bytes); s1cpu=$(cpu_ticks "$srv"); m1=$(machine_ticks)
row cpu endpoints kernel "$(per_gb "$((r + s1cpu - s0cpu))" "$((b1 - b0))")" -
row cpu machine kernel "$(per_gb "$((m1 - m0))" "$((b1 - b0))")" -
kernel_bridge_down
fi

[[ $SIDES == *core* || $SIDES == *before* ]] || exit 0

# Each step first checks that the core still runs and answers; one that stops answering is
# reported with its threads' stacks (when gdb is there) and the remaining rows stay NA.
core_alive() {
  [[ -z $CORE_WHY ]] || return 1
  if ! kill -0 "$CORE_PID" 2>/dev/null; then CORE_WHY="qscore ended during the run"; return 1; fi
  local rc
  timeout 20 ip netns exec "$B" "$QSCTL" --host 127.0.0.1:$CMD_PORT XmlGetAdapters >/dev/null 2>&1
  rc=$?
  ((rc == 0)) && return 0
  CORE_WHY="qscore stopped answering commands during the run (qsctl exit $rc)"
  if ((rc == 124)) && command -v gdb >/dev/null; then
    timeout 60 gdb -p "$CORE_PID" -batch -ex 'thread apply all bt 16' >"${OUT%.tsv}.qscore-stacks.txt" 2>/dev/null
    CORE_WHY+="; thread stacks in $(basename "${OUT%.tsv}").qscore-stacks.txt"
  fi
  log "core: $CORE_WHY"
  return 1
}

# The many-streams test: MANY sources through one rule tracking the source address. Rows: the
# achieved rates against MANY_RATE (worst, median), the sources within 5 %, and the ping round
# trip through the same rule meanwhile (its stream stays within its rate).
many_streams() {
  local side=$1 mac out
  [[ -x $STREAM_LOAD ]] || { log "many streams: $STREAM_LOAD was not built"; return; }
  core_rule $MANY_RATE srcip in || return
  mac=$(ip -n "$S" -j link show s0 | jq -r '.[0].address')
  local offer=$(( MANY_RATE * 11 / 10 )) total=$(( MANY_WARM + MANY_T + 2 ))
  ip netns exec "$S" "$STREAM_LOAD" count s0 10.89.0.0 $MANY $MANY_RATE $MANY_WARM $MANY_T >"$WORK/many.txt" 2>&1 &
  local cpid=$!
  ip netns exec "$C" "$STREAM_LOAD" send c0 "$mac" $SERVER_IP 10.89.0.0 $MANY $offer $MANY_FRAME $total \
    >"$WORK/many-send.txt" 2>&1 &
  local spid=$!
  sleep $(( MANY_WARM + 2 ))
  # 20 pings a second of 98 bytes: 1,960 B/s, within the ping's own stream's rate.
  inc ping -n -i 0.05 -c $(( MANY_T * 20 - 60 )) -W 1 $SERVER_IP 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -g >"$WORK/rtt"
  wait "$cpid" "$spid"
  log "many streams ($side): $(cat "$WORK/many.txt") / $(cat "$WORK/many-send.txt")"
  out=$(awk '/^sources/ { gsub(",", ""); for (i = 1; i <= NF; i++) v[$i] = $(i + 1); print v["min"], v["median"], v["max"], v["within5"], $2 }' "$WORK/many.txt")
  [[ -n $out ]] || out="NA NA NA NA NA"
  set -- $out
  row many rates "$side" "$1" "$2"
  row many spread "$side" "$3" "$4"
  row many seen "$side" "$5" $MANY
  row many lat "$side" $(awk '{ v[NR] = $1 } END {
         if (NR < 10) { print "NA NA"; exit }
         m = int((NR + 1) / 2); p = int(NR * 0.99 + 0.999); if (p > NR) p = NR
         printf "%.3f %.3f\n", v[m], v[p] }' "$WORK/rtt")
}

core_tests() {  # SIDE: core, or before (fewer tests)
  local side=$1 par rate srv s0cpu q0 b0 r b1 s1cpu q1 u0 u1 m0 m1
  row qdrops start "$side" $(queue_drops)
  for par in 1 4; do
    core_alive || return
    row tput "$par" "$side" $(unshaped "$par" "$side"); log "tcp x$par $side: $(tail -1 "$OUT" | cut -f5)"
  done
  core_alive || return
  srv=${PIDS[0]}; s0cpu=$(cpu_ticks "$srv"); q0=$(cpu_ticks "$CORE_PID"); u0=$(user_ticks "$CORE_PID"); b0=$(rx_bytes)
  m0=$(machine_ticks)
  r=$(ip netns exec "$C" sh -c "timeout $((T + 15)) iperf3 -c $SERVER_IP -p 5201 -t $T -P 4 >/dev/null 2>&1; awk '{print \$16 + \$17}' /proc/\$\$/stat")
  b1=$(rx_bytes); s1cpu=$(cpu_ticks "$srv"); q1=$(cpu_ticks "$CORE_PID"); u1=$(user_ticks "$CORE_PID")
  m1=$(machine_ticks)
  row cpu endpoints "$side" "$(per_gb "$((r + s1cpu - s0cpu))" "$((b1 - b0))")" -
  row cpu qscore "$side" "$(per_gb "$((q1 - q0))" "$((b1 - b0))")" -
  row cpu qscore-user "$side" "$(per_gb "$((u1 - u0))" "$((b1 - b0))")" -
  row cpu machine "$side" "$(per_gb "$((m1 - m0))" "$((b1 - b0))")" -
  row qdrops after-tput "$side" $(queue_drops)
  if [[ $side == core ]]; then
    for rate in "${RATES[@]}"; do
      core_alive || return
      if core_rule "$rate"; then
        row shaped "tcp $rate" core $(flow tcp 1)
        row shaped "udp $rate" core $(flow udp 1 $((rate * 5 / 4)))
      fi
      log "core $rate: tcp $(grep -P "^shaped\ttcp $rate\tcore" "$OUT" | cut -f5) udp $(grep -P "^shaped\tudp $rate\tcore" "$OUT" | cut -f5) B/s"
    done
    # Tracked on the clients' wire: the frames b1 receives, one stream per source address. (The
    # copies b2 sends would be tracked by their destination, the one server.)
    core_alive || return
    core_rule $FAIR_RATE srcip in && row fair 8 core $(fairness)
    row qdrops after-shaped "$side" $(queue_drops)
  fi
  core_alive && core_rule 0 || return
  row lat idle "$side" $(latency idle)
  core_alive || return
  row qdrops before-load "$side" $(queue_drops)
  row lat load "$side" $(latency load)
  row qdrops after-load "$side" $(queue_drops)
  row lat "load cubic" "$side" $(latency load 4 cubic)
  row qdrops after-load-cubic "$side" $(queue_drops)
  for par in "${SWEEP[@]}"; do
    core_alive || return
    row sweep "$par" "$side" $(flow tcp "$par")
    row sweeplat "$par" "$side" $(latency load "$par")
  done
  row qdrops after-sweep "$side" $(queue_drops)
  core_alive && core_rule $LOAD_RATE || return
  row lat "shaped $LOAD_RATE" "$side" $(latency load)
  core_alive || return
  row qdrops after-shaped-load "$side" $(queue_drops)
  many_streams "$side"
  core_alive && row qdrops end "$side" $(queue_drops)
}

for side in core before; do
  [[ $SIDES == *$side* ]] || continue
  if [[ $side == before ]]; then
    [[ -n $BEFORE ]] || { log "before: no build of the tree before given"; continue; }
    use_build "$BEFORE"
  else
    use_build "$BUILD"
  fi
  log "$side: the same ports bridged by qscore ($(dirname "$(dirname "$(dirname "$QSCORE")")"))"
  CORE_WHY=
  if core_start; then
    core_tests "$side"
    [[ -n $CORE_WHY ]] && row note "$side" - "$CORE_WHY" -
  else
    log "$side: not available in this build ($CORE_WHY)"
    row note "$side" - "not available in this build: $CORE_WHY" -
  fi
  core_stop
done
log "done"
