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

Ends with status 1, writing nothing, when the input holds no result block, when an
input cannot be read or is not text, when a shift or score of a result is not a
finite number (nan, inf), or when a set id or a rounded shift does not fit a 32-bit
integer (the reader takes nothing else); an ERROR line with the reason goes to
standard error. Standard output that cannot be written (a full device) ends it with
status 1 and "ERROR cannot write standard output" on standard error. --help prints
this text.
"""

import math
import os
import re
import sys

RESULTS = re.compile(r"^RESULTS (-?\d+)-(-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+)$")
NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[-+]?(?:nan|inf)"
RESULT = re.compile(r"^(%s) (%s) : (%s)$" % (NUMBER, NUMBER, NUMBER))


def round_half_away(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


INT_MIN, INT_MAX = -2**31, 2**31 - 1


class InputError(Exception):
    pass


def checked_int(text, where):
    v = int(text)
    if not INT_MIN <= v <= INT_MAX:
        raise InputError("%s: %s does not fit a 32-bit integer" % (where, text))
    return v


def read_blocks(lines):
    """lines: (where, text) pairs, where naming the file and line for messages."""
    blocks = []
    current = None
    for where, line in lines:
        line = line.rstrip("\n")
        m = RESULTS.match(line)
        if m:
            current = {"aid": checked_int(m.group(1), where),
                       "other": checked_int(m.group(2), where), "results": []}
            blocks.append(current)
            continue
        m = RESULT.match(line) if current is not None else None
        if m:
            x, y, score = (float(g) for g in m.groups())
            # A shift or score that is no number (a swarm that scored nothing) would
            # reach set-graph-join as nan: the whole input is refused instead.
            if not (math.isfinite(x) and math.isfinite(y)):
                raise InputError("%s: shift %s %s is not a finite number" % (where, m.group(1), m.group(2)))
            if not math.isfinite(score):
                raise InputError("%s: score %s is not a finite number" % (where, m.group(3)))
            for v in (x, y):
                if not INT_MIN <= round_half_away(v) <= INT_MAX:
                    raise InputError("%s: shift %s does not fit a 32-bit integer" % (where, v))
            current["results"].append((x, y, score))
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
            out.append('<transform x="%i" y="%i">%e</transform>\n'
                       % (round_half_away(x), round_half_away(y), score))
        out.append("</alignment>\n")
    out.append("</image>\n")
    return "".join(out)


def read_text(name, stream):
    """The lines of a binary stream as (where, text) pairs; refuses what is not text."""
    data = stream.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise InputError("%s is not text (byte %d is not UTF-8)" % (name, e.start))
    return [("%s line %d" % (name, k + 1), line) for k, line in enumerate(text.splitlines(True))]


def write_stdout(text):
    """Writes text on standard output and flushes it; returns 0, or 1 after the ERROR
    line when the output is lost (a full device, a closed pipe)."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
        return 0
    except OSError:
        # What the buffer still holds would fail again at exit, with Python's own
        # message: it goes to /dev/null instead.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except OSError:
            pass
        sys.stderr.write("ERROR cannot write standard output\n")
        return 1


def main(argv):
    names = argv[1:]
    if any(n in ("-h", "--help") for n in names):
        return write_stdout(__doc__.lstrip())
    unknown = [n for n in names if n.startswith("-") and n != "-"]
    if unknown:
        sys.stderr.write("ERROR unknown option %s (--help lists the usage)\n" % unknown[0])
        return 1
    lines = []
    try:
        if names:
            for name in names:
                if name == "-":
                    lines.extend(read_text("standard input", sys.stdin.buffer))
                else:
                    try:
                        with open(name, "rb") as f:
                            lines.extend(read_text(name, f))
                    except OSError as e:
                        raise InputError("cannot read %s: %s" % (name, e.strerror))
                lines.append(("", "\n"))  # a block never runs on into the next file
        else:
            lines = read_text("standard input", sys.stdin.buffer)
        blocks = read_blocks(lines)
    except InputError as e:
        sys.stderr.write("ERROR %s\n" % e)
        return 1
    if not blocks:
        sys.stderr.write("ERROR no RESULTS block in the input\n")
        return 1
    return write_stdout(to_xml(blocks))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
