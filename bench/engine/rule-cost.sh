#!/usr/bin/env bash
# Per-frame cost against the number of rules: rule matching alone (FindRule) and the whole
# per-frame decision (ProcessFrame), cache hit and miss, searched by the rule index and by walking
# the list, and a dequeue pass that releases one waiting frame (DequeuePass). Writes the table
# RESULTS/rule-cost.md and the plot docs/rule-cost.png.
#
#   bench/engine/rule-cost.sh [--build-dir DIR] [--quick | --repetitions N] [RESULTS_DIR]
#
# With --build-dir the two benchmarks of that Release build (-DQS_BUILD_BENCH=ON) are run first
# and their figures stored in RESULTS_DIR/raw/; without it the figures bench/run stored there are
# used. With --repetitions each figure is the median of N runs, for a busy machine. RESULTS_DIR
# defaults to bench/results. Figures are CPU time per frame.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=
QUICK=
REPS=
RESULTS=$ROOT/bench/results
while (($#)); do
  case $1 in
    --build-dir) BUILD=$(realpath -m "${2:?--build-dir needs a directory}"); shift ;;
    --quick) QUICK=1 ;;
    --repetitions) REPS=${2:?--repetitions needs a count}; shift ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "rule-cost: unknown option $1" >&2; exit 2 ;;
    *) RESULTS=$(realpath -m "$1") ;;
  esac
  shift
done
RAW=$RESULTS/raw
PNG=$ROOT/docs/rule-cost.png
for t in jq gnuplot; do
  command -v "$t" >/dev/null || { echo "rule-cost: $t is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
mkdir -p "$RAW/plot"

if [[ -n $BUILD ]]; then
  min_time=()
  [[ -n $QUICK ]] && min_time=(--benchmark_min_time=0.05)
  [[ -n $REPS ]] && min_time+=(--benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true)
  for b in engine_bench:'BM_FindRule_(Hit|Miss)(_Walk)?/|BM_DequeuePass_Rules/' frame_processor_bench:'BM_ProcessFrame_Cache'; do
    exe=$BUILD/bench/engine/${b%%:*}
    [[ -x $exe ]] || { echo "rule-cost: $exe is not built (cmake -DQS_BUILD_BENCH=ON)" >&2; exit 1; }
    echo "-- ${b%%:*}" >&2
    # Not named *_bench.json: bench/run empties those before its own run.
    "$exe" "${min_time[@]}" --benchmark_filter="${b#*:}" \
      --benchmark_out="$RAW/rule-cost.${b%%_bench:*}.json" --benchmark_out_format=json >&2
  done
  inputs=("$RAW/rule-cost.engine.json" "$RAW/rule-cost.frame_processor.json")
else
  inputs=("$RAW/engine_bench.json" "$RAW/frame_processor_bench.json")
fi
for f in "${inputs[@]}"; do
  [[ -s $f ]] || { echo "rule-cost: $f is missing: run bench/run, or give --build-dir" >&2; exit 1; }
done

# One line per measurement: series, rules, nanoseconds per frame.
DAT=$RAW/plot/rule-cost.tsv
jq -r '.benchmarks[] | select((.run_type // "iteration") == "iteration" or .aggregate_name == "median")
  | select(.run_name // .name | test("^BM_((FindRule_(Hit|Miss)|ProcessFrame_Cache(Hit|Miss))(_Walk)?|DequeuePass_Rules)/[0-9]+$"))
  | (.run_name // .name | split("/")) as $n
  | ({"ns": 1, "us": 1000, "ms": 1e6, "s": 1e9}[.time_unit] * .cpu_time) as $t
  | [$n[0][3:], $n[1], $t] | @tsv' "${inputs[@]}" >"$DAT"
[[ -s $DAT ]] || { echo "rule-cost: no rule benchmarks in ${inputs[*]}" >&2; exit 1; }

series=(FindRule_Hit FindRule_Hit_Walk FindRule_Miss FindRule_Miss_Walk
        ProcessFrame_CacheHit ProcessFrame_CacheHit_Walk ProcessFrame_CacheMiss ProcessFrame_CacheMiss_Walk
        DequeuePass_Rules)
mapfile -t COUNTS < <(cut -f2 "$DAT" | sort -nu)
value() { awk -F'\t' -v s="$1" -v n="$2" '$1 == s && $2 == n { printf "%.0f", $3; f = 1 } END { if (!f) printf "–" }' "$DAT"; }
{
  echo "# Per-frame cost against the number of rules"
  echo
  echo "Nanoseconds of CPU time per frame${REPS:+ (the median of $REPS runs)}, \`bench/engine/rule-cost.sh\`, $(date -u +%Y-%m-%d)."
  echo "\"index\": the rules"
  echo "searched by the rule index; \"walk\": the list walked rule by rule, as before the index. A hit is"
  echo "answered by the rule cache (one re-test of the cached rule); a miss is a new flow: a search and a"
  echo "new cache entry. The matching rule is the last in the list. BM_DequeuePass_Rules: a dequeue pass that"
  echo "releases one frame queued on the middle rule's stream, every rule limited (the refill timer runs up to"
  echo "4,000 passes a second while frames wait)."
  echo
  printf '| Benchmark |'; for n in "${COUNTS[@]}"; do printf ' %s rules |' "$n"; done; echo
  printf '|---|'; for _ in "${COUNTS[@]}"; do printf -- '---:|'; done; echo
  for s in "${series[@]}"; do
    name=BM_${s%_Walk}
    if [[ $s == DequeuePass_* ]]; then label=$name
    elif [[ $s == *_Walk ]]; then label="$name (walk)"
    else label="$name (index)"; fi
    printf '| %s |' "$label"
    for n in "${COUNTS[@]}"; do printf ' %s |' "$(value "$s" "$n")"; done
    echo
  done
} >"$RESULTS/rule-cost.md"

# gnuplot data blocks, one per series, in the order of the series above.
BLOCKS=$RAW/plot/rule-cost.dat
: >"$BLOCKS"
for s in "${series[@]}"; do
  awk -F'\t' -v s="$s" '$1 == s { print $2, $3 }' "$DAT" | sort -n >>"$BLOCKS"
  printf '\n\n' >>"$BLOCKS"
done
gnuplot <<EOF
set terminal pngcairo size 960,560 font ",11"
set output "$PNG"
set title "Per-frame cost against the number of rules (the matching rule last)"
set xlabel "rules in the list"
set ylabel "nanoseconds per frame"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set grid xtics ytics mytics
set key outside right top
set style line 1 lc rgb "#1f77b4" lw 2 pt 7
set style line 2 lc rgb "#ff7f0e" lw 2 pt 5
set style line 3 lc rgb "#2ca02c" lw 2 pt 9
set style line 4 lc rgb "#d62728" lw 2 pt 11
plot "$BLOCKS" index 2 with linespoints ls 1 title "FindRule miss, index", \
     "$BLOCKS" index 3 with linespoints ls 1 dt 2 title "FindRule miss, walk", \
     "$BLOCKS" index 0 with linespoints ls 2 title "FindRule hit, index", \
     "$BLOCKS" index 1 with linespoints ls 2 dt 2 title "FindRule hit, walk", \
     "$BLOCKS" index 6 with linespoints ls 3 title "ProcessFrame miss, index", \
     "$BLOCKS" index 7 with linespoints ls 3 dt 2 title "ProcessFrame miss, walk", \
     "$BLOCKS" index 4 with linespoints ls 4 title "ProcessFrame hit, index", \
     "$BLOCKS" index 5 with linespoints ls 4 dt 2 title "ProcessFrame hit, walk", \
     "$BLOCKS" index 8 with linespoints lc rgb "#9467bd" lw 2 pt 13 title "dequeue pass, one frame", \
     1000 with lines lc rgb "#888888" dt 3 title "1 µs"
EOF
echo "rule-cost: $RESULTS/rule-cost.md, $PNG" >&2
cat "$RESULTS/rule-cost.md"
