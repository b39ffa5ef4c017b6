#!/usr/bin/env bash
# The registration side end to end on a synthetic mosaic, step by step:
#
#   1. a 2 x 2 mosaic of 512 x 512 tiles (slices 0 and 5 to 14, channels 0 to 3) cut
#      from one textured canvas at known places, in a fresh image database;
#   2. mosaic-neighbour-register: every tile against its right-hand neighbour,
#      written as the offsets XML;
#   3. grid-graph-join: one reliable translation per tile pair, the aligned sets of
#      level 0 (one per tile row) and their links;
#   4. pair-register-tracked: the two row sets against each other; recorded in a
#      tracker only when DEMO_TRACKER=1 (the tracker takes about 0.8 GB of disk and
#      the run over 3 GB of memory);
#   5. scripts/pair-results-to-xml.py: the printed results as the set-pair XML;
#   6. set-graph-join: the set of level 1, the whole mosaic;
#   7. the level-1 mosaic of slice 10, channel 1, as a PNG, and the recovered
#      translations next to the true ones;
#   8. the classification side on a small two-texture slice (160 x 200, fine grain
#      in a disc, coarse stripes round it) stored as an aligned set with its truth
#      mask: kinds registered, samples collected with the truth mask, two Markov
#      classes trained (good as 0, bad as 1), the samples tallied, the slice
#      labelled and smoothed; the class maps' accuracy against the truth mask;
#
# Usage: scripts/demo.sh [OUTPUT-DIRECTORY]   (default: a new directory in /tmp)
# DEMO_TRACKER=1 records the swarm run of step 4 in OUTPUT-DIRECTORY/tracker, for
# swarm-run-report.
# BUILD_DIR selects the build directory (default build/); MOSAIC_FIXTURE the fixture
# maker (default: mosaic-fixture in the build directory); TEXTURE_FIXTURE the
# two-texture set maker (default: texture-fixture in the build directory).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
repo=$(pwd)
build=${BUILD_DIR:-$repo/build}
programs="mosaic-neighbour-register grid-graph-join pair-register-tracked set-graph-join
  register-descriptor-kind register-model-kind mask-sample-collect markov-model-train markov-hit-tally
  stack-slice-markov-label neighbour-majority-smooth texture-fixture"

fixture=${MOSAIC_FIXTURE:-}
find_fixture() {
  for f in "$build/mosaic-fixture" "$build/tests/mosaic-fixture"; do
    if [ -x "$f" ]; then fixture=$f; return 0; fi
  done
  return 1
}

need_build=0
for p in $programs; do [ -x "$build/$p" ] || need_build=1; done
[ -n "$fixture" ] || find_fixture || need_build=1
if [ "$need_build" = 1 ]; then
  echo "== building the suite in $build (a few minutes the first time)"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  [ -n "$fixture" ] || find_fixture || { echo "no mosaic-fixture program in $build"; exit 1; }
fi

out=${1:-$(mktemp -d /tmp/registration-demo.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
db=$out/db
if [ -e "$db" ]; then echo "$db exists already: give a fresh output directory"; exit 1; fi
tracking=0
if [ "${DEMO_TRACKER:-}" = 1 ]; then tracking=1; fi
mkdir -p "$db" "$out/level0" "$out/level1"
if [ "$tracking" = 1 ]; then mkdir -p "$out/tracker"; fi
echo "== working in $out"
echo "   image database: $db"

started=$(date +%s.%N)
step_start=$started
current_step=0
trap 'echo "== FAILED in step $current_step (the logs are in $out)"' ERR
step() {
  current_step=$1
  step_start=$(date +%s.%N)
  echo
  echo "== step $1: $2"
}
step_done() {
  local now
  now=$(date +%s.%N)
  awk -v a="$step_start" -v b="$now" 'BEGIN { printf "   (%.1f s)\n", b - a }'
}

step 1 "making a 2 x 2 mosaic of 512 x 512 tiles with known offsets"
"$fixture" -d "$db" -r 2 -c 2 -t 512 > "$out/truth.txt"
sed 's/^/   /' "$out/truth.txt"
echo "   true places: $out/truth.txt"
step_done

step 2 "mosaic-neighbour-register: each tile against its right-hand neighbour"
"$build/mosaic-neighbour-register" -d "$db" -x "$out/offsets.xml" > "$out/neighbour.log"
grep -E '^(aligning|ALIGNMENT FINISHED)' "$out/neighbour.log" | sed 's/^/   /'
echo "   offsets XML: $out/offsets.xml   (log: $out/neighbour.log)"
step_done

step 3 "grid-graph-join: one translation per tile pair, aligned sets of level 0"
(cd "$out/level0" && "$build/grid-graph-join" -d "$db" -x "$out/offsets.xml" > "$out/grid-join.log")
sed -n '/^digraph align{/,/^}/p' "$out/grid-join.log" | sed 's/^/   /'
sed -n '/^digraph G{/,$p' "$out/grid-join.log" | sed 's/^/   /'
echo "   pictures of the level-0 sets: $out/level0   (log: $out/grid-join.log)"
step_done

# The two linked sets of level 0: the first link node of the level graph, TSa_b.
link=$(grep -o -m1 '^TS[0-9]*_[0-9]*' "$out/grid-join.log" || true)
if [ -z "$link" ]; then
  echo "   no two sets of level 0 are linked: nothing to register"
  exit 1
fi
seta=${link#TS}; seta=${seta%_*}
setb=${link#*_}

if [ "$tracking" = 1 ]; then
  step 4 "pair-register-tracked: set $setb against set $seta, with a tracker"
  "$build/pair-register-tracked" -d "$db" -a "$seta" -b "$setb" -n demo -t "$out/tracker" > "$out/pair.log"
  sed -n '/^RESULTS/,$p' "$out/pair.log" | sed 's/^/   /'
  echo "   tracker: $out/tracker   (log: $out/pair.log)"
else
  step 4 "pair-register-tracked: set $setb against set $seta (DEMO_TRACKER=1 records the run)"
  "$build/pair-register-tracked" -d "$db" -a "$seta" -b "$setb" -n demo > "$out/pair.log"
  sed -n '/^RESULTS/,$p' "$out/pair.log" | sed 's/^/   /'
  echo "   log: $out/pair.log"
fi
step_done

step 5 "pair-results-to-xml.py: the results as the set-pair XML"
scripts/pair-results-to-xml.py "$out/pair.log" > "$out/sets.xml"
sed 's/^/   /' "$out/sets.xml"
echo "   set-pair XML: $out/sets.xml"
step_done

step 6 "set-graph-join: the set of level 1"
(cd "$out/level1" && "$build/set-graph-join" -d "$db" -x "$out/sets.xml" > "$out/set-join.log")
sed -n '/^digraph align{/,/^}/p' "$out/set-join.log" | sed 's/^/   /'
level1=$(sed -n '/^creating set in iteration: 1/,/^aid: /p' "$out/set-join.log" | sed -n 's/^aid: \([0-9]*\)$/\1/p' | head -1)
echo "   level-1 set: $level1   (log: $out/set-join.log)"
step_done

step 7 "the level-1 mosaic and the recovered translations"
picture=$out/mosaic-level1-slice10-channel1.png
cp "$out/level1/${level1}_1_10.png" "$picture"
echo "   level-1 mosaic, slice 10, channel 1: $picture"
if /usr/bin/python3 - "$out/truth.txt" "$out/grid-join.log" "$out/pair.log" "$seta" "$setb" <<'EOF'
import re, sys
truth, gridlog, pairlog, seta, setb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
place, offset = {}, {}
for line in open(truth):
    f = line.split()
    if f[0] == "tile":
        place[(int(f[1]), int(f[2]))] = (int(f[4]), int(f[5]))
    elif f[0] == "offset":
        offset[tuple(map(int, f[1:5]))] = (int(f[5]), int(f[6]))
# Tile pairs: the edges grid-graph-join accepted.
text = open(gridlog).read()
graph = text[text.index("digraph align{"):]
graph = graph[:graph.index("}\n") + 2]
label = {int(n): tuple(map(int, l.split())) for n, l in re.findall(r'N(\d+) \[shape="box" label="([^"]*)"\]', graph)}
# Every offset must be within 1 px of the truth, and every neighbour pair found.
wrong = []
def check(name, true, found):
    if true is None or found is None or max(abs(found[0] - true[0]), abs(found[1] - true[1])) > 1:
        wrong.append(name)
print("   %-22s %-16s %-16s" % ("pair", "true (rows cols)", "recovered"))
found_pairs = set()
for a, b, x, y in re.findall(r'N(\d+) -> N(\d+) \[ label="(\S+) (\S+)"\]', graph):
    ta, tb = label[int(a)], label[int(b)]
    t = offset.get(ta + tb)
    found_pairs.add(ta + tb)
    print("   tile %d %d -> tile %d %d   %-16s %s %s" % (ta + tb + ("%d %d" % t if t else "?",) + (x, y)))
    check("tile %d %d -> tile %d %d" % (ta + tb), t, (float(x), float(y)))
for k in sorted(offset):
    if k[0] == k[2] and k not in found_pairs:
        print("   tile %d %d -> tile %d %d   %-16s not registered" % (k + ("%d %d" % offset[k],)))
        wrong.append("tile %d %d -> tile %d %d" % k)
# Set pair: where each set's top-left pixel lies in the canvas, from its start tile's
# true place and the offsets the set recorded (lines "aid: N 0 (row, col : x y) ...").
origin = {}
for aid, members in re.findall(r'^aid: (\d+) 0 (.*)$', open(pairlog).read(), re.M):
    m = [(int(r), int(c), float(x), float(y)) for r, c, x, y in re.findall(r'\((\d+), (\d+) : (\S+) (\S+)\)', members)]
    start = [t for t in m if t[2] == 0 and t[3] == 0][0]
    sx, sy = place[(start[0], start[1])]
    origin[int(aid)] = (sx + int(min(t[2] for t in m)), sy + int(min(t[3] for t in m)))
log = open(pairlog).read()
res = re.search(r'^RESULTS \S+ .*\n(\S+) (\S+) : (\S+)$', log, re.M)
if seta in origin and setb in origin and res:
    tx = origin[setb][0] - origin[seta][0]
    ty = origin[setb][1] - origin[seta][1]
    print("   set %d -> set %d          %-16s %s %s   (largest cluster, %s particles)"
          % (seta, setb, "%d %d" % (tx, ty), res.group(1), res.group(2), res.group(3)))
    check("set %d -> set %d" % (seta, setb), (tx, ty), (float(res.group(1)), float(res.group(2))))
else:
    print("   set %d -> set %d          not registered" % (seta, setb))
    wrong.append("set %d -> set %d" % (seta, setb))
if wrong:
    print("   WRONG (more than 1 px from the truth, or not found): " + ", ".join(wrong))
    sys.exit(1)
print("   every offset within 1 px of the truth")
EOF
then
  step_done
else
  step_done
  awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "\n== FAILED after %.0f s: the mosaic was not recovered\n", b - a }'
  exit 1
fi

step 8 "the classification side on a two-texture slice"
cls=$out/classify
mkdir -p "$cls/db" "$cls/samples"
texture=${TEXTURE_FIXTURE:-$build/texture-fixture}
(
  cd "$cls"
  "$texture" -d db -r 160 -c 200 -m truth.png > fixture.log
  aid=$(sed -n 's/^set \([0-9]*\) .*/\1/p' fixture.log)
  echo "   two-texture slice: set $aid, slice 3, channel 1 (160 x 200); truth mask: $cls/truth.png"
  printf 'co-occurrence series, window 14: entropy, contrast and mean of deltas 2, 4, 6 in 8 directions' > descriptor.txt
  printf 'continuous hidden Markov model, 3 states, one per class' > model.txt
  fv=$("$build/register-descriptor-kind" -d classifiers.sqlite -t descriptor.txt | sed -n 's/^feature vector type inserted as //p')
  ct=$("$build/register-model-kind" -d classifiers.sqlite -t model.txt | sed -n 's/^classifier type inserted as //p')
  echo "   kinds registered in $cls/classifiers.sqlite: feature vector type $fv, classifier type $ct"
  "$build/mask-sample-collect" -m truth.png -a "$aid" -i 3 -c 1 -d db -t samples > samples.log
  echo "   samples: $(grep '^good ' samples.log)"
  "$build/markov-model-train" -d samples -t good.db -i 0 -s 3 --correlation 0 --power 0 \
    -l classifiers.sqlite -n 1 -f "$fv" -c "$ct" > train-good.log
  mid=$(/usr/bin/python3 -c 'import sqlite3; print(sqlite3.connect("classifiers.sqlite").execute("SELECT max(id) FROM model;").fetchone()[0])')
  "$build/markov-model-train" -d samples -t bad.db -i 1 -s 3 --correlation 0 --power 0 \
    -l classifiers.sqlite -m "$mid" > train-bad.log
  echo "   model row $mid: class 0 trained on good.db, class 1 on bad.db"
  "$build/markov-hit-tally" -d samples -r 0 -p 0 -s classifiers.sqlite --mid "$mid" > tally.log
  echo "   tally (bad.db as class 1, then good.db as class 0):"
  grep '^positives' tally.log | sed 's/^/     /'
  "$build/stack-slice-markov-label" -d db -s classifiers.sqlite -a "$aid" -i 3 -c 1 \
    --correlation 0 --power 0 -m "$mid" > label.log
  "$build/neighbour-majority-smooth" -i class_3.png -o smoothed_3.png -r 3 > smooth.log
)
if /usr/bin/python3 - "$cls" <<'EOF'
import sys
import numpy as np
from skimage import io
d = sys.argv[1]
truth = io.imread(d + "/truth.png")
good = truth > truth.max() / 2
inner = np.zeros(truth.shape, bool)
inner[7:-7, 7:-7] = True  # nearer the edge the 15 x 15 window leaves the slice
def accuracy(name):
    img = io.imread(d + "/" + name)[..., :3].astype(int)
    red, blue = img[..., 0] > img[..., 2], img[..., 2] > img[..., 0]
    right = ((blue & good) | (red & ~good)) & inner  # good texture blue (class 0), bad red
    return right.sum() / inner.sum()
a, s = accuracy("class_3.png"), accuracy("smoothed_3.png")
print("   accuracy against the truth mask (pixels 7 or more from the edge):")
print("     class map   %5.1f %%  %s/class_3.png" % (100 * a, d))
print("     smoothed    %5.1f %%  %s/smoothed_3.png" % (100 * s, d))
print("   stretched slice: %s/myimage_3.png   separated: %s/seperated_3.png" % (d, d))
if a < 0.8 or s < 0.8:
    print("   WRONG: a class map is right on less than 80 % of the slice")
    sys.exit(1)
EOF
then
  step_done
else
  step_done
  awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "\n== FAILED after %.0f s: the textures were not told apart\n", b - a }'
  exit 1
fi

echo "   $(du -sh "$out" | cut -f1) in $out"

awk -v a="$started" -v b="$(date +%s.%N)" -v d="$out" 'BEGIN { printf "\n== done in %.0f s; everything is in %s\n", b - a, d }'
