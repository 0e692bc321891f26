#!/usr/bin/env python3
"""Writes one redirect map three ways, with the same codes and targets:
  <dir>/map.snap   the service's snapshot file (seeds its map in degraded mode)
  <dir>/map.conf   an nginx `map` include: one "code target;" line per entry
  <dir>/codes.txt  one code per line, for the load clients

usage: gen.py DIR COUNT
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402


def entries(count, seed=1):
    """`count` distinct codes of 7 random letters and digits, each with its own target."""
    rnd = random.Random(seed)
    # Lower case only: nginx's map compares strings without regard to case.
    alphabet = "abcdefghijkmnopqrstuvwxyz23456789"
    seen = set()
    out = {}
    while len(out) < count:
        code = "/" + "".join(rnd.choice(alphabet) for _ in range(7))
        if code in seen:
            continue
        seen.add(code)
        out[code] = ("https://www.example.com/landing/%d?utm_source=short" % len(out), None, "", "none")
    return out


def encode_snapshot(version, ents):
    """The snapshot that harness.encode_snapshot writes, built with one join instead of repeated
    concatenation (which is quadratic: minutes for 100,000 entries). Checked against it below."""
    parts = [b"\xff\x80"]
    if version != 0:
        parts += [harness._uint(1), harness._int(version), harness._uint(1)]
    else:
        parts.append(harness._uint(2))
    parts.append(harness._uint(len(ents)))
    for code, (target, expires, fallback, tracking) in ents.items():
        assert expires is None, "expiry is not needed by the load benchmark"
        parts.append(harness._text(code))
        last = -1
        for num, val in ((0, target), (2, fallback), (3, tracking)):
            if not val:
                continue
            parts.append(harness._uint(num - last))
            last = num
            parts.append(harness._text(val))
        parts.append(b"\x00")
    parts.append(b"\x00")
    body = b"".join(parts)
    return harness.DEFINITIONS + harness._uint(len(body)) + body


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out_dir, count = sys.argv[1], int(sys.argv[2])
    small = entries(50, seed=2)
    if encode_snapshot(3, small) != harness.encode_snapshot(3, small):
        sys.exit("gen.py: snapshot encoder disagrees with tests/e2e/harness.py")
    os.makedirs(out_dir, exist_ok=True)
    ents = entries(count)
    with open(os.path.join(out_dir, "map.snap"), "wb") as f:
        f.write(encode_snapshot(1, ents))
    with open(os.path.join(out_dir, "map.conf"), "w") as f:
        f.writelines("%s %s;\n" % (code, e[0]) for code, e in ents.items())
    with open(os.path.join(out_dir, "codes.txt"), "w") as f:
        f.writelines(code + "\n" for code in ents)


if __name__ == "__main__":
    main()
