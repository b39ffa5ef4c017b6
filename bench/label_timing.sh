#!/usr/bin/env bash
# Times picture-markov-label on a textured 1024 x 1024 picture, every pixel
# classified with two classes of three states, beside the plain path measured in the
# same run (bench/glcpimage_bench.cpp), and Orfeo ToolBox's HaralickTextureExtraction
# on the same picture at 15 threads (scripts/install-bench-deps.sh installs otb-bin;
# one offset per pixel, not the classifier's 24, and no classification).
#
# The picture: python3-skimage's grass and brick textures (512 x 512 each) tiled
# two by two, grass top left and bottom right. The models: samples of the central
# 256 x 256 crop (a quarter of each tile) collected with its truth mask (grass light),
# every 48th sample trained; grass as class 0 ("good"), brick as class 1.
#
# Usage: bench/label_timing.sh [WORK-DIRECTORY]   (BUILD_DIR: the build, default build/)
# Never run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD_DIR:-$repo/build}
work=${1:-$(mktemp -d /tmp/label-timing.XXXXXX)}
mkdir -p "$work"
cd "$work"
echo "== working in $work"

/usr/bin/python3 - <<'PY'
import numpy as np
from skimage import data, io
g, b = data.grass(), data.brick()
picture = np.block([[g, b], [b, g]]).astype(np.uint8)
io.imsave("textures1024.png", picture, check_contrast=False)
truth = np.block([[np.full(g.shape, 255), np.zeros(b.shape)], [np.zeros(b.shape), np.full(g.shape, 255)]])
crop = (slice(384, 640), slice(384, 640))
io.imsave("crop.png", picture[crop], check_contrast=False)
io.imsave("crop-truth.png", truth[crop].astype(np.uint8), check_contrast=False)
PY

rm -rf db samples store.sqlite && mkdir -p db samples
"$build/texture-fixture" -d db -p crop.png > fixture.log
"$build/mask-sample-collect" -m crop-truth.png -a 0 -i 3 -c 1 -d db -t samples > samples.log
grep -E '^(good|total)' samples.log
"$build/markov-model-train" -d samples -t good.db -i 0 -s 3 --correlation 0 --power 0 -l store.sqlite -n 1 > train0.log
"$build/markov-model-train" -d samples -t bad.db -i 1 -s 3 --correlation 0 --power 0 -l store.sqlite -m 1 > train1.log

echo "== picture-markov-label, 1024 x 1024, eight threads"
/usr/bin/time -v "$build/picture-markov-label" -s store.sqlite -i textures1024.png -m 1 \
  --correlation 0 --power 0 > label.log 2> label.time
grep -E 'Elapsed \(wall|Maximum resident' label.time | sed 's/^\s*/   /'
ls -l class.png seperated.png | awk '{ printf "   %s %d bytes\n", $9, $5 }'

echo "== the library call and the plain path, same picture and models"
LABEL_PICTURE=textures1024.png LABEL_STORE=store.sqlite LABEL_MID=1 \
  /usr/bin/time -v "$build/bench/glcpimage_bench" 2> bench.time | tee bench.log
grep -E 'Maximum resident' bench.time | sed 's/^\s*/   bench binary: /'

if command -v otbcli_HaralickTextureExtraction > /dev/null; then
  echo "== Orfeo ToolBox HaralickTextureExtraction, 15 threads, window 15 x 15, one offset, 32 levels"
  ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=15 OTB_MAX_RAM_HINT=4096 /usr/bin/time -v \
    otbcli_HaralickTextureExtraction -in textures1024.png -channel 1 -texture simple \
    -parameters.xrad 7 -parameters.yrad 7 -parameters.xoff 1 -parameters.yoff 0 \
    -parameters.min 0 -parameters.max 255 -parameters.nbbin 32 -out otb.tif > otb.log 2> otb.time
  grep -E 'Elapsed \(wall|Maximum resident' otb.time | sed 's/^\s*/   /'
else
  echo "== otbcli_HaralickTextureExtraction not installed (scripts/install-bench-deps.sh)"
fi
