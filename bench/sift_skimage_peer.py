#!/usr/bin/python3
"""scikit-image's SIFT on the pair of images that imagesift_bench matches.

    /usr/bin/python3 bench/sift_skimage_peer.py A.raw B.raw SIDE SHIFT_ROW SHIFT_COLUMN

A.raw and B.raw are SIDE x SIDE little-endian doubles, row-major; B's content lies
SHIFT_ROW rows and SHIFT_COLUMN columns further on than A's, so a keypoint at (r, c)
of A is at (r - SHIFT_ROW, c - SHIFT_COLUMN) of B. Times SIFT detection and
extraction on both images plus match_descriptors (its defaults: Euclidean distance,
cross check) and prints

    seconds <time>
    found <1 when the displacement shared by most matches is the shift>
    detail <keypoints, matches and that displacement>

Keypoints sit at fractions of a pixel, so matches count as sharing a displacement
when they lie within 1.5 pixels of it in rows and in columns.

imagesift_bench runs it in the same run as its own match (BM_SkimageSift).
"""
import sys
import time
import numpy as np
from skimage.feature import SIFT, match_descriptors


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    side = int(sys.argv[3])
    shift = (int(sys.argv[4]), int(sys.argv[5]))
    a = np.fromfile(sys.argv[1], dtype="<f8").reshape(side, side)
    b = np.fromfile(sys.argv[2], dtype="<f8").reshape(side, side)

    t0 = time.perf_counter()
    sa = SIFT()
    sa.detect_and_extract(a)
    sb = SIFT()
    sb.detect_and_extract(b)
    matches = match_descriptors(sa.descriptors, sb.descriptors)
    seconds = time.perf_counter() - t0

    # Keypoints sit at fractions of a pixel: the displacement with the most matches
    # within 1.5 pixels of it (in rows and in columns) is the one found.
    d = sa.keypoints[matches[:, 0]] - sb.keypoints[matches[:, 1]]
    top, count = (0.0, 0.0), 0
    for x in d:
        near = int(np.sum(np.all(np.abs(d - x) <= 1.5, axis=1)))
        if near > count:
            top, count = tuple(x), near
    found = count > 1 and abs(top[0] - shift[0]) <= 1.5 and abs(top[1] - shift[1]) <= 1.5
    print("seconds %.6f" % seconds)
    print("found %d" % (1 if found else 0))
    print("detail %d and %d keypoints, %d matches, %d of them within 1.5 px of the displacement %.1f %.1f"
          % (len(sa.keypoints), len(sb.keypoints), len(matches), count, top[0], top[1]))


if __name__ == "__main__":
    main()
