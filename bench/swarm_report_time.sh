#!/usr/bin/env bash
# Times swarm-run-report on the tracker of an 800-particle tracked registration of two
# sets of 512 x 512 tiles: the one scripts/demo.sh records in step 4.
#
# Usage: bench/swarm_report_time.sh [DEMO-OUTPUT-DIRECTORY]
#   With the output directory of an earlier demo run (it holds tracker/), the report
#   runs on that tracker; without, the demo runs first into a fresh directory (about
#   six minutes). BUILD_DIR selects the build directory (default build/).
#
# The report runs twice in a fresh working directory: the first run reads the
# tracker's files from wherever the system has them, the second finds them in the
# page cache. For each run: wall time, peak resident memory and the report's own
# lines that time nothing; then the sizes of the tracker and of the pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD_DIR:-$repo/build}
report=$build/swarm-run-report
[ -x "$report" ] || { echo "no $report: build the suite first"; exit 1; }

demo=${1:-}
if [ -z "$demo" ]; then
  demo=$(mktemp -d /tmp/swarm-report-bench.XXXXXX)
  echo "== running the demo into $demo"
  BUILD_DIR=$build scripts/demo.sh "$demo" > "$demo.log"
fi
tracker=$demo/tracker
[ -f "$tracker/particle_state.db" ] || { echo "no tracker in $tracker"; exit 1; }

iterations=$(grep -c 'iteration data saved' "$demo/pair.log" || true)
echo "== tracker $tracker: $(du -shL "$tracker" | cut -f1), $iterations recorded iterations"
ls -l "$tracker"/*.db | awk '{ printf "   %12d  %s\n", $5, $NF }'

work=$(mktemp -d /tmp/swarm-report-work.XXXXXX)
trap 'rm -rf "$work"' EXIT
for run in 1 2; do
  (cd "$work" && /usr/bin/time -v "$report" -t "$tracker" > report.log 2> time.log)
  wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.log")
  peak=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$work/time.log")
  user=$(sed -n 's/^\s*User time (seconds): //p' "$work/time.log")
  sys=$(sed -n 's/^\s*System time (seconds): //p' "$work/time.log")
  echo "== run $run: wall $wall, user $user s, system $sys s, peak resident $((peak / 1024)) MB"
done
echo "   $(grep -c '^[0-9]*: ' "$work/report.log") coverage lines, last: $(grep '^399: ' "$work/report.log")"
grep -E '^(min score|SEARCHED REGION|too few|cluster sizes)' "$work/report.log" | sed 's/^/   /'
echo "== pictures"
for f in avg.png std.png searchregion.png points.png; do
  if [ -f "$work/$f" ]; then
    echo "   $f: $(identify -format '%w x %h' "$work/$f"), $(stat -c %s "$work/$f") bytes"
  else
    echo "   $f: not written"
  fi
done
