#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Seeds one fault of tests/proof/faults into a copy of main.cpp.

    seed.py list FAULTS         one line a fault, its fields split by \\x1f
    seed.py apply MAIN OUT      the fault read from standard input

A fault names a line to find after an anchor (and a second one, "then",
where the line is not the first of its kind) and what it becomes. Where
either is gone, main.cpp has changed under the fault: it is refused, so
that it is never counted as caught.
"""
import sys


def fields(block):
    out = {}
    for line in block.split("\n"):
        key, sep, value = line.partition(": ")
        if sep and key in ("name", "caught by", "in", "then", "line",
                           "becomes"):
            out[key] = value
    return out


def main():
    if sys.argv[1:2] == ["list"]:
        text = open(sys.argv[2], encoding="utf-8").read()
        for block in text.split("\n\n"):
            lines = [l for l in block.split("\n") if l and not l.startswith("#")]
            if lines:
                print("\x1f".join(lines))
        return
    if sys.argv[1:2] != ["apply"] or len(sys.argv) != 4:
        sys.exit("usage: seed.py list FAULTS | seed.py apply MAIN OUT")
    f = fields(sys.stdin.read())
    for key in ("name", "caught by", "in", "line", "becomes"):
        if key not in f:
            sys.exit(f"the fault has no '{key}:'")
    lines = open(sys.argv[2], encoding="utf-8").read().split("\n")
    anchors = [i for i, l in enumerate(lines) if l.startswith(f["in"])]
    if len(anchors) != 1:
        sys.exit(f"'{f['in']}' begins {len(anchors)} lines, not one")
    start = anchors[0]
    if "then" in f:
        # A second anchor, the first line after the first that begins so.
        then = [i for i in range(start, len(lines))
                if lines[i].strip().startswith(f["then"].strip())]
        if not then:
            sys.exit(f"no line begins '{f['then'].strip()}' after {f['in']}")
        start = then[0]
    for i in range(start, len(lines)):
        if lines[i].strip() == f["line"].strip():
            indent = lines[i][:len(lines[i]) - len(lines[i].lstrip())]
            lines[i] = indent + f["becomes"].strip()
            break
        if i > start and lines[i] == "}":
            sys.exit(f"no line '{f['line'].strip()}' in {f['in']}")
    open(sys.argv[3], "w", encoding="utf-8").write("\n".join(lines))


if __name__ == "__main__":
    main()
