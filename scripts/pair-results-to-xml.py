#!/usr/bin/python3
"""Turns the printed results of pair-register-tracked into the set-pair XML that
set-graph-join reads.

Usage: pair-results-to-xml.py [RESULTS-FILE ...] > sets.xml
(standard input when no file is given)

Every result block of the input, that is a line
    RESULTS <aid>-<other> <xmin> <ymin> <xmax> <ymax>
followed by lines
    <x> <y> : <score>
becomes one alignment element: tilea holds <aid>, tileb <other>, and each result line
one transform element whose x and y attributes are the row and column shift of set
<other> against set <aid>, rounded to whole pixels (halves away from zero), and whose
text is the score (the number of particles in the cluster). Lines that belong to no
block (the programs' progress) are ignored. A set pair registered in both directions
must be given once only: set-graph-join builds nothing from two sets that each have
an edge pointing at them.

Ends with status 1, writing nothing, when the input holds no result block.
"""

import math
import re
import sys

RESULTS = re.compile(r"^RESULTS (-?\d+)-(-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+)$")
NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[-+]?(?:nan|inf)"
RESULT = re.compile(r"^(%s) (%s) : (%s)$" % (NUMBER, NUMBER, NUMBER))


def round_half_away(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def read_blocks(lines):
    blocks = []
    current = None
    for line in lines:
        line = line.rstrip("\n")
        m = RESULTS.match(line)
        if m:
            current = {"aid": int(m.group(1)), "other": int(m.group(2)), "results": []}
            blocks.append(current)
            continue
        m = RESULT.match(line) if current is not None else None
        if m:
            current["results"].append(tuple(float(g) for g in m.groups()))
        else:
            current = None
    return blocks


def to_xml(blocks):
    out = ["<image>\n"]
    for b in blocks:
        out.append("<alignment>\n")
        out.append("<tilea>%i</tilea>\n" % b["aid"])
        out.append("<tileb>%i</tileb>\n" % b["other"])
        for x, y, score in b["results"]:
            if not (math.isfinite(x) and math.isfinite(y) and math.isfinite(score)):
                continue
            out.append('<transform x="%i" y="%i">%e</transform>\n'
                       % (round_half_away(x), round_half_away(y), score))
        out.append("</alignment>\n")
    out.append("</image>\n")
    return "".join(out)


def main(argv):
    lines = []
    if len(argv) > 1:
        for name in argv[1:]:
            with open(name) as f:
                lines.extend(f.readlines())
                lines.append("\n")  # a block never runs on into the next file
    else:
        lines = sys.stdin.readlines()
    blocks = read_blocks(lines)
    if not blocks:
        sys.stderr.write("no RESULTS block in the input\n")
        return 1
    sys.stdout.write(to_xml(blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
