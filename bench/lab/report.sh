#!/usr/bin/env bash
# Turns one run's raw figures into the Markdown table and the PNG plots.
#
#   report.sh RESULTS_DIR COMMAND_LINE
#
# Reads RESULTS_DIR/raw/lab.tsv (bench/lab/lab.sh) and RESULTS_DIR/raw/*.json (Google Benchmark),
# writes RESULTS_DIR/results.md, rate.png, throughput.png and latency.png.
set -uo pipefail

DIR=${1:?usage: report.sh RESULTS_DIR COMMAND_LINE}
CMDLINE=${2:-bench/run}
LAB=$DIR/raw/lab.tsv
MD=$DIR/results.md
PLOT=$DIR/raw/plot
mkdir -p "$PLOT"

# get SECTION CASE SIDE FIELD(1|2): one value, or NA.
get() {
  awk -F'\t' -v s="$1" -v c="$2" -v d="$3" -v f="$4" \
    '$1 == s && $2 == c && $3 == d { v = $(3 + f) } END { print (v == "" ? "NA" : v) }' "$LAB"
}
# ratio A B [DIGITS]: A / B, or NA.
ratio() {
  awk -v a="$1" -v b="$2" -v d="${3:-3}" 'BEGIN {
    if (a == "NA" || b == "NA" || a == "" || b == "" || b + 0 == 0) print "NA"; else printf "%.*f\n", d, a / b }'
}
commas() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
num() { awk -v a="$1" -v d="${2:-1}" 'BEGIN { if (a == "NA" || a == "") print "NA"; else printf "%.*f\n", d, a }'; }
mbs() { awk -v a="$1" 'BEGIN { if (a == "NA" || a == "") print "NA"; else printf "%.1f\n", a / 1e6 }'; }
# verdict VALUE OP LIMIT: met / missed / NA
verdict() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "NA" || v == "") { print "not measured"; exit }
    ok = (op == ">=") ? v >= l : (op == "<") ? v < l : (op == "within") ? (v >= 1 - l && v <= 1 + l) : 0
    print ok ? "met" : "**missed**" }'
}

mode=$(get meta run - 1); secs=$(get meta run - 2)
MANY_STREAMS=$(get many seen core 2); [[ $MANY_STREAMS == NA ]] && MANY_STREAMS=10000
note=$(awk -F'\t' '$1 == "note" { print $4 }' "$LAB")
mapfile -t RATES < <(awk -F'\t' '$1 == "shaped" { split($2, a, " "); print a[2] }' "$LAB" | sort -nu)

{
  echo "Made by \`$CMDLINE\` on $(get meta date - 1), $(nproc) CPUs, kernel $(uname -r)," \
       "${secs} s per test ($mode run). Every figure stands beside its kernel reference measured in the" \
       "same run on the same veth ports and namespaces, offloads off (1514-byte frames)."
  [[ -n $note ]] && { echo; echo "> core: $note"; }
  echo
  echo "**Unshaped TCP throughput** (iperf3 goodput, MB/s)"
  echo
  echo "| streams | kernel bridge | core bridge | core / kernel | before: core bridge | before / kernel |"
  echo "|---|---|---|---|---|---|"
  for p in 1 4; do
    k=$(get tput "$p" kernel 2); c=$(get tput "$p" core 2); b=$(get tput "$p" before 2)
    echo "| $p | $(mbs "$k") | $(mbs "$c") | $(ratio "$c" "$k" 2) | $(mbs "$b") | $(ratio "$b" "$k" 2) |"
  done
  echo
  runs=$(awk -F'\t' '$1 == "tputrun" { n[$2 " " $3]++ } END { m = 0; for (k in n) if (n[k] > m) m = n[k]; print m + 0 }' "$LAB")
  if ((runs > 1)); then
    echo
    echo "Each figure is the run with the median goodput of $runs runs of ${secs} s, one after another; every run:"
    echo
    for side in kernel core before; do
      for p in 1 4; do
        all=$(awk -F'\t' -v p="$p" -v s="$side" '$1 == "tputrun" && $2 == p && $3 == s && $5 != "NA" { printf "%s%.1f", sep, $5 / 1e6; sep = ", " }' "$LAB")
        [[ -n $all ]] && echo "- $side, $p stream$([[ $p == 1 ]] || echo s): $all MB/s"
      done
    done
  fi
  echo
  echo "\"before\" is the tree before this round of work (\`bench/run --before REV\`), measured in the same run on the same ports."
  echo
  echo "**Shaped rate**: achieved / configured, counted in frame bytes as both shapers count them" \
       "(steady state after a ${secs%%.*}-s test's warm-up). In brackets: iperf3 goodput / configured;" \
       "TCP payload is at most 1448 of 1514 bytes, so 0.956 is a perfect shaper there."
  echo
  echo "| rate (bytes/s) | proto | core rule | tc tbf | tc htb |"
  echo "|---|---|---|---|---|"
  for r in "${RATES[@]}"; do
    for proto in tcp udp; do
      line="| $(commas "$r") | ${proto^^} |"
      for side in core tbf htb; do
        w=$(get shaped "$proto $r" "$side" 1); g=$(get shaped "$proto $r" "$side" 2)
        line+=" $(ratio "$w" "$r") ($(ratio "$g" "$r")) |"
      done
      echo "$line"
    done
  done
  echo
  echo "**Fairness**: 8 client addresses, 1,000,000 bytes/s each (core: one rule tracking the source" \
       "address; kernel: htb with one class per address)"
  echo
  echo "| | Jain's index | aggregate achieved / configured |"
  echo "|---|---|---|"
  echo "| core rule | $(num "$(get fair 8 core 1)" 4) | $(num "$(get fair 8 core 2)" 3) |"
  echo "| kernel htb | $(num "$(get fair 8 kernel 1)" 4) | $(num "$(get fair 8 kernel 2)" 3) |"
  echo
  echo "**Latency**: ping round trip client to server, ms, median / 99th percentile"
  echo
  echo "| condition | kernel | core | added by the core (median / p99) | before: core | before: added |"
  echo "|---|---|---|---|---|---|"
  added() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN {
      if (a == "NA" || b == "NA") print "NA"; else printf "%.3f / %.3f\n", a - b, c - d }'; }
  lat_row() {  # label case kernel_side
    local km kp cm cp bm bp
    km=$(get lat "$2" "$3" 1); kp=$(get lat "$2" "$3" 2); cm=$(get lat "$2" core 1); cp=$(get lat "$2" core 2)
    bm=$(get lat "$2" before 1); bp=$(get lat "$2" before 2)
    echo "| $1 | $km / $kp | $cm / $cp | $(added "$cm" "$km" "$cp" "$kp") | $bm / $bp | $(added "$bm" "$km" "$bp" "$kp") |"
  }
  lat_row "idle, bridge" idle kernel
  lat_row "4 TCP streams, unshaped bridge (the system's congestion control: $(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null))" load kernel
  lat_row "4 TCP streams, unshaped bridge (cubic)" "load cubic" kernel
  for q in htb tbf; do
    c=$(awk -F'\t' '$1 == "lat" && $2 ~ /^shaped/ { print $2; exit }' "$LAB")
    [[ -n $c ]] && lat_row "4 TCP streams through a ${c#shaped } bytes/s rule (kernel: $q)" "$c" "$q"
  done
  echo
  echo "**CPU per gigabyte forwarded** (4 TCP streams; seconds of CPU per 10^9 frame bytes received by the server)"
  echo
  echo "| | s/GB |"
  echo "|---|---|"
  echo "| qscore process (core bridge) | $(get cpu qscore core 1) |"
  echo "| of it in user space (the rest is its system calls, and a veth runs the receiving endpoint's stack inside the send) | $(get cpu qscore-user core 1) |"
  echo "| qscore process, before | $(get cpu qscore before 1) |"
  echo "| iperf3 endpoints, core bridge | $(get cpu endpoints core 1) |"
  echo "| iperf3 endpoints, kernel bridge (forwarding runs in their softirq time) | $(get cpu endpoints kernel 1) |"
  echo "| the whole machine, core bridge | $(get cpu machine core 1) |"
  echo "| the whole machine, before | $(get cpu machine before 1) |"
  echo "| the whole machine, kernel bridge | $(get cpu machine kernel 1) |"
  echo
  echo "**Against the number of streams** (unshaped TCP through the bridge: goodput MB/s, and the ping round" \
       "trip's median in ms while the streams run; docs/throughput-streams.png, docs/latency-streams.png)"
  echo
  echo "| streams | kernel MB/s | core MB/s | before MB/s | kernel ms | core ms | before ms |"
  echo "|---|---|---|---|---|---|---|"
  mapfile -t SWEEP < <(awk -F'\t' '$1 == "sweep" { print $2 }' "$LAB" | sort -nu)
  for p in "${SWEEP[@]}"; do
    echo "| $p | $(mbs "$(get sweep "$p" kernel 2)") | $(mbs "$(get sweep "$p" core 2)") | $(mbs "$(get sweep "$p" before 2)") |" \
         "$(get sweeplat "$p" kernel 1) | $(get sweeplat "$p" core 1) | $(get sweeplat "$p" before 1) |"
  done
  echo
  echo "**Queue management** (the receive rings' sojourn-time drops and ECN marks, the rings' own overflow, and" \
       "the sender queues' drops, which push back first; counted by the core's metrics, frames; all of them beside" \
       "the drops of the per-frame routine)"
  echo
  echo "| during | side | dropped (waited too long) | ECN-marked | ring full | sender queue full |"
  echo "|---|---|---|---|---|---|"
  qd_row() {  # label from to side
    local a b
    a=$(awk -F'\t' -v c="$2" -v d="$4" '$1 == "qdrops" && $2 == c && $3 == d { print $4, $5, $6, $7 }' "$LAB")
    b=$(awk -F'\t' -v c="$3" -v d="$4" '$1 == "qdrops" && $2 == c && $3 == d { print $4, $5, $6, $7 }' "$LAB")
    # A build that does not count them has nothing to show.
    [[ -n $b && $b != "NA NA NA NA" ]] || return
    [[ -n $a ]] || a="0 0 0 0"
    echo "| $1 | $4 | $(awk -v a="$a" -v b="$b" 'BEGIN { n = split(a, x, " "); split(b, y, " ")
      for (i = 1; i <= 4; i++) printf "%s%s", (x[i] == "NA" || y[i] == "NA") ? "-" : y[i] - x[i], i < 4 ? " | " : "" }') |"
  }
  for side in core before; do
    qd_row "unshaped throughput, 1 and 4 streams (and CPU per GB)" start after-tput "$side"
    qd_row "shaped rates and fairness" after-tput after-shaped "$side"
    qd_row "4 TCP streams, the system's congestion control" before-load after-load "$side"
    qd_row "4 TCP streams, cubic" after-load "after-load-cubic" "$side"
    qd_row "1 to 16 streams (the sweep)" after-load-cubic after-sweep "$side"
    qd_row "4 TCP streams through the shaped rule" after-sweep after-shaped-load "$side"
    qd_row "many tracked streams" after-shaped-load end "$side"
    qd_row "the whole run" none end "$side"
  done
  echo
  mr=$(get many rates core 1)
  if [[ $mr != NA ]]; then
    echo "**Many tracked streams**: $(commas "$(get many seen core 2)") source addresses through one rule that tracks the" \
         "source address at 5,000 bytes/s each, each offering 1.1 times that in 1000-byte UDP frames; rate achieved" \
         "per stream / configured over the test, and the ping round trip through the same rule meanwhile (ms)"
    echo
    echo "| side | streams seen | worst | median | best | within 5 % | ping median / p99 |"
    echo "|---|---|---|---|---|---|---|"
    for side in core before; do
      [[ $(get many seen "$side" 1) == NA ]] && continue
      echo "| $side | $(get many seen "$side" 1) | $(get many rates "$side" 1) | $(get many rates "$side" 2) |" \
           "$(get many spread "$side" 1) | $(get many spread "$side" 2) | $(get many lat "$side" 1) / $(get many lat "$side" 2) |"
    done
    echo
  fi
  rb=$DIR/raw/engine_bench.before.json
  if [[ -s $rb && -s $DIR/raw/engine_bench.json ]]; then
    echo "**Refill and release** (CPU time; BM_RefillStreams: one 10-ms tick over N streams; BM_RefillStreams_Second: a" \
         "second of 1-ms ticks with a tenth of the streams charged each tick; BM_DequeueSecond: a second of ticks, each" \
         "followed by a dequeue pass, over N streams of 5,000 bytes/s with 1000-byte frames always waiting, at the period" \
         "the refill timer takes for N waiting streams (now 250 us for 1,000 and 2 ms for 10,000; 1 ms in the tree before)." \
         "Before: the same benchmarks on the tree before)"
    echo
    echo "| benchmark | before | now |"
    echo "|---|---|---|"
    jq -r --slurpfile before "$rb" '
      ($before[0].benchmarks | map({(.name): "\(.cpu_time * 1000 | round / 1000) \(.time_unit)"}) | add) as $b
      | .benchmarks[] | select(.name | test("^BM_(RefillStreams|DequeueSecond)"))
      | "| \(.name) | \($b[.name] // "-") | \(.cpu_time * 1000 | round / 1000) \(.time_unit) |"' "$DIR/raw/engine_bench.json"
    echo
  fi
  echo "**Packet engine** (Google Benchmark, CPU time per iteration, ratio to the reference in the same run)"
  echo
  echo "| benchmark | time | reference | ratio |"
  echo "|---|---|---|---|"
  for j in "$DIR"/raw/*_bench.json; do
    [[ -s $j && $j != */stream_memory_bench.json ]] || continue
    jq -r '
      [.benchmarks[] | select(.run_type != "aggregate")] as $b
      | ($b | map(select(.name | test("Reference|Memcpy"))) ) as $refs
      | $b[] | . as $x
      | ($refs | map(select((.name | split("/") | .[1:] | join("/")) == ($x.name | split("/") | .[1:] | join("/"))))
                + ($refs | map(select(.name | contains("/") | not)))) as $cand
      | ($cand[0] // null) as $r
      | select(($x.name | test("Reference|Memcpy")) | not)
      | "| \($x.name) | \($x.cpu_time | . * 100 | round / 100) \($x.time_unit) | "
        + (if $r then "\($r.name) \($r.cpu_time | . * 100 | round / 100) \($r.time_unit)" else "-" end) + " | "
        + (if $r and ($r.time_unit == $x.time_unit) then "\($x.cpu_time / $r.cpu_time | . * 10 | round / 10)" else "-" end) + " |"
    ' "$j"
  done
  fp=$DIR/raw/frame_path_bench.json
  fpb=$DIR/raw/frame_path_bench.before.json
  if [[ -s $fp ]]; then
    echo
    echo "**Locks per frame** (frame_path_bench: a capture thread's reader takes batches of 256 frames from the" \
         "sim driver, the core forwards them, the batch's sends go back to the driver; every take of a core lock" \
         "is counted, the batch's own locks shared out over its frames. Before: the same benchmark on the tree" \
         "before a batch took its locks and look-ups once, raw/frame_path_bench.before.json)"
    echo
    echo "| path | before | now | now / before |"
    echo "|---|---|---|---|"
    jq -r --slurpfile before "${fpb:-/dev/null}" '
      ($before[0].benchmarks // [] | map({(.name): .locks_per_frame}) | add // {}) as $b
      | .benchmarks[] | select(.locks_per_frame != null)
      | "| \(.name | sub("^BM_FramePath_Locks/"; "")) | \($b[.name] // "-" | if type == "number" then (. * 100 | round / 100) else . end)"
        + " | \(.locks_per_frame * 100 | round / 100) | "
        + (if $b[.name] then "\(.locks_per_frame / $b[.name] * 100 | round / 100)" else "-" end) + " |"
    ' "$fp"
  fi
  m=$DIR/raw/stream_memory_bench.json
  if [[ -s $m ]]; then
    jq -r '.benchmarks[0] | "\nMemory per stream, \(.streams | floor) streams of one rule: \(.bytes_per_stream | round) bytes resident"
      + " per stream, \(.ratio_to_sizeof * 100 | round / 100) times the stream object itself (\(.sizeof_stream | floor) bytes)."' "$m"
  fi
  echo
  echo "**Targets**"
  echo
  echo "| target | figure | |"
  echo "|---|---|---|"
  t1=$(ratio "$(get tput 1 core 2)" "$(get tput 1 kernel 2)" 3); t4=$(ratio "$(get tput 4 core 2)" "$(get tput 4 kernel 2)" 3)
  b1=$(ratio "$(get tput 1 before 2)" "$(get tput 1 kernel 2)" 2); b4=$(ratio "$(get tput 4 before 2)" "$(get tput 4 kernel 2)" 2)
  # Judged unrounded: 0.8996 shows as 0.900 but misses 0.9.
  v1=$(ratio "$(get tput 1 core 2)" "$(get tput 1 kernel 2)" 6); v4=$(ratio "$(get tput 4 core 2)" "$(get tput 4 kernel 2)" 6)
  echo "| unshaped throughput >= 0.9 of the kernel bridge with 1 stream, >= 1.0 with 4 (before: $b1 / $b4) | $t1 / $t4 | $(verdict "$v1" ">=" 0.9) / $(verdict "$v4" ">=" 1.0) |"
  for c in load "load cubic"; do
    la=$(awk -v a="$(get lat "$c" core 1)" -v b="$(get lat "$c" kernel 1)" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else printf "%.3f", a - b }')
    lb=$(awk -v a="$(get lat "$c" before 1)" -v b="$(get lat "$c" kernel 1)" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else printf "%.3f", a - b }')
    cc=${c#load}; cc=${cc# }; [[ -n $cc ]] || cc="the system's congestion control"
    echo "| added latency under 4 unshaped TCP streams < 1 ms (median; $cc; before: $lb ms) | $la ms | $(verdict "$la" "<" 1) |"
  done
  worst=$(for r in "${RATES[@]}"; do for p in tcp udp; do ratio "$(get shaped "$p $r" core 1)" "$r" 4; done; done |
    awk '$1 == "NA" { na = 1 } $1 != "NA" { d = $1 - 1; if (d < 0) d = -d; if (d >= m) { m = d; w = $1 } }
         END { if (na || w == "") print "NA"; else print w }')
  echo "| core rule within 2% of the configured rate at every rate | worst $worst | $(verdict "$worst" within 0.02) |"
  j=$(get fair 8 core 1)
  echo "| fairness index >= 0.95 | $j | $(verdict "$j" ">=" 0.95) |"
  ia=$(awk -v a="$(get lat idle core 1)" -v b="$(get lat idle kernel 1)" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else printf "%.3f", a - b }')
  ib=$(awk -v a="$(get lat idle before 1)" -v b="$(get lat idle kernel 1)" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else printf "%.3f", a - b }')
  echo "| idle added latency < 0.1 ms (median; before: $ib ms) | $ia ms | $(verdict "$ia" "<" 0.1) |"
  c=$(awk -F'\t' '$1 == "lat" && $2 ~ /^shaped/ { print $2; exit }' "$LAB")
  sl=$(awk -v a="$(get lat "$c" core 1)" -v b="$(get lat idle kernel 1)" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else printf "%.3f", a - b }')
  slb=$(awk -v a="$(get lat "$c" before 1)" -v b="$(get lat idle kernel 1)" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else printf "%.3f", a - b }')
  echo "| round trip under a shaped TCP load < 1 ms above the idle kernel bridge's (median; before: $slb ms) | $sl ms | $(verdict "$sl" "<" 1) |"
  mw=$(get many rates core 1); mx=$(get many spread core 1); ml=$(get many lat core 1)
  mla=$(awk -v a="$ml" -v b="$(get lat idle kernel 1)" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else printf "%.3f", a - b }')
  mok=$(awk -v a="$mw" -v b="$mx" 'BEGIN { if (a == "NA" || b == "NA") print "NA"; else print (a >= 0.95 && b <= 1.05) ? 1 : 0 }')
  echo "| $(commas "$MANY_STREAMS") tracked streams each within 5 % of its rate (worst / best) | $mw / $mx | $(verdict "$mok" ">=" 1) |"
  echo "| added latency with them < 5 ms (median) | $mla ms | $(verdict "$mla" "<" 5) |"
  cg=$(get cpu qscore core 1)
  echo "| at most 2 CPU seconds per GB forwarded unshaped (before: $(get cpu qscore before 1)) | $cg | $(verdict "$cg" "<" 2.0001) |"
  if [[ -s $fp && -s $fpb ]]; then
    worst_lock=$(jq -r --slurpfile before "$fpb" '
      ($before[0].benchmarks | map({(.name): .locks_per_frame}) | add) as $b
      | [.benchmarks[] | select(.locks_per_frame != null and $b[.name] != null) | .locks_per_frame / $b[.name]]
      | if length == 0 then "NA" else (max * 100 | round / 100) end' "$fp")
    echo "| locks per frame at most half of before (worst path) | $worst_lock | $(verdict "$worst_lock" "<" 0.5001) |"
  fi
  gm=NA
  [[ -s $DIR/raw/group_match_bench.json ]] &&
    gm=$(jq -r '[.benchmarks[] | select(.name == "BM_GroupTest_Miss/10000")][0].cpu_time // "NA" | if . == "NA" then . else . * 10 | round / 10 end' \
      "$DIR/raw/group_match_bench.json")
  echo "| an address that misses a group of 10,000 ranges < 1 µs (a new address every time) | $gm ns | $(verdict "$gm" "<" 1000) |"
} >"$MD"

# ---- plots ------------------------------------------------------------------------------------
: >"$PLOT/rate.dat"
for r in "${RATES[@]}"; do
  line="$r"
  for side in core tbf htb; do for p in tcp udp; do line+=" $(ratio "$(get shaped "$p $r" "$side" 1)" "$r" 4)"; done; done
  echo "$line" >>"$PLOT/rate.dat"
done
{
  for p in 1 4; do
    echo "\"$p stream$([[ $p == 1 ]] || echo s)\" $(mbs "$(get tput "$p" kernel 2)") $(mbs "$(get tput "$p" core 2)")"
  done
} >"$PLOT/tput.dat"
{
  c=$(awk -F'\t' '$1 == "lat" && $2 ~ /^shaped/ { print $2; exit }' "$LAB")
  echo "idle $(get lat idle kernel 1) $(get lat idle kernel 2) $(get lat idle core 1) $(get lat idle core 2)"
  echo "\"unshaped load\" $(get lat load kernel 1) $(get lat load kernel 2) $(get lat load core 1) $(get lat load core 2)"
  [[ -n $c ]] && echo "\"shaped load (htb)\" $(get lat "$c" htb 1) $(get lat "$c" htb 2) $(get lat "$c" core 1) $(get lat "$c" core 2)"
} >"$PLOT/lat.dat"

mapfile -t SWEEP < <(awk -F'\t' '$1 == "sweep" { print $2 }' "$LAB" | sort -nu)
{
  for p in "${SWEEP[@]}"; do
    echo "$p $(mbs "$(get sweep "$p" kernel 2)") $(mbs "$(get sweep "$p" core 2)") $(mbs "$(get sweep "$p" before 2)")" \
         "$(get sweeplat "$p" kernel 1) $(get sweeplat "$p" core 1) $(get sweeplat "$p" before 1)"
  done
} >"$PLOT/sweep.dat"
DOCS=$(cd "$DIR/../.." && pwd)/docs

if command -v gnuplot >/dev/null; then
  gnuplot <<EOF 2>"$PLOT/gnuplot.log" || echo "report: gnuplot failed, see $PLOT/gnuplot.log" >&2
set terminal pngcairo size 900,520 font ",11"
set datafile missing "NA"
set key outside right top
set grid ytics

set output "$DIR/rate.png"
set title "Achieved / configured rate (frame bytes)"
set logscale x 10
set format x "10^{%L}"
set xlabel "configured rate, bytes/s"
set ylabel "achieved / configured"
set yrange [0.9:1.1]
set object 1 rect from graph 0, first 0.98 to graph 1, first 1.02 fc rgb "#e8f4e8" fs solid 1 noborder behind
set label 1 "within 2%" at graph 0.02, first 1.015 tc rgb "#4a8a4a"
set xrange [$(( ${RATES[0]:-1000} / 2 )):$(( ${RATES[-1]:-1000} * 2 ))]
plot "$PLOT/rate.dat" u 1:2 w lp lw 2 pt 7 lc rgb "#d62728" t "core TCP", \
     "" u 1:3 w lp lw 2 pt 5 dt 2 lc rgb "#d62728" t "core UDP", \
     "" u 1:4 w lp lw 1.5 pt 7 lc rgb "#1f77b4" t "tc tbf TCP", \
     "" u 1:5 w lp lw 1.5 pt 5 dt 2 lc rgb "#1f77b4" t "tc tbf UDP", \
     "" u 1:6 w lp lw 1.5 pt 7 lc rgb "#2ca02c" t "tc htb TCP", \
     "" u 1:7 w lp lw 1.5 pt 5 dt 2 lc rgb "#2ca02c" t "tc htb UDP"
unset object 1
unset label 1
unset logscale x
unset format x
set format x "%g"
set xrange [*:*]

set output "$DIR/throughput.png"
set title "Unshaped TCP throughput through the bridge (iperf3 goodput)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xlabel ""
set ylabel "MB/s"
set yrange [0:*]
plot "$PLOT/tput.dat" u 2:xtic(1) lc rgb "#1f77b4" t "kernel bridge", "" u 3 lc rgb "#d62728" t "core bridge"

set output "$DOCS/throughput-streams.png"
set style data linespoints
unset style histogram
set title "Unshaped TCP throughput through the bridge against the number of streams"
set logscale x 2
set xrange [0.8:20]
set xtics (1, 2, 4, 8, 16)
set xlabel "TCP streams"
set ylabel "MB/s (iperf3 goodput)"
set yrange [0:*]
plot "$PLOT/sweep.dat" u 1:2 w lp lw 2 pt 7 lc rgb "#1f77b4" t "kernel bridge", \
     "" u 1:3 w lp lw 2 pt 7 lc rgb "#d62728" t "core bridge", \
     "" u 1:4 w lp lw 1.5 pt 5 dt 2 lc rgb "#ff9896" t "core bridge, before"

set output "$DOCS/latency-streams.png"
set title "Ping round trip (median) while the streams run"
set ylabel "ms"
set logscale y 10
set yrange [0.01:*]
plot "$PLOT/sweep.dat" u 1:5 w lp lw 2 pt 7 lc rgb "#1f77b4" t "kernel bridge", \
     "" u 1:6 w lp lw 2 pt 7 lc rgb "#d62728" t "core bridge", \
     "" u 1:7 w lp lw 1.5 pt 5 dt 2 lc rgb "#ff9896" t "core bridge, before"
unset logscale x
unset logscale y
set xrange [*:*]
set xtics autofreq
set style data histograms
set style histogram clustered gap 1

set output "$DIR/latency.png"
set title "Ping round trip client to server"
set ylabel "ms"
set logscale y 10
set yrange [0.01:*]
plot "$PLOT/lat.dat" u 2:xtic(1) lc rgb "#1f77b4" t "kernel median", "" u 3 lc rgb "#aec7e8" t "kernel p99", \
     "" u 4 lc rgb "#d62728" t "core median", "" u 5 lc rgb "#ff9896" t "core p99"
EOF
else
  echo "report: gnuplot is not installed (apt-get install gnuplot-nox); no plots" >&2
fi
