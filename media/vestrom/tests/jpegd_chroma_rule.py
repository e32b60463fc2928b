#!/usr/bin/python3
"""Checks the core model's 4:2:0 chroma against a numpy transcription of
its stated rule.

  jpegd_chroma_rule.py FILE

FILE holds, as little-endian u32 words, the sampling code (1 4:2:2, 2 4:4:4,
3 4:4:0), the chroma plane width and height of the decoded picture, the
output's pairs per row and rows, then the U plane, the V plane (bytes) and
the output's interleaved U, V bytes. Exit status 0 when they agree.
"""
import sys

import numpy as np


def main():
    raw = open(sys.argv[1], "rb").read()
    kind, pw, ph, pairs, rows = np.frombuffer(raw[:20], dtype="<u4")
    off = 20
    u = np.frombuffer(raw[off:off + pw * ph], dtype=np.uint8).reshape(ph, pw).astype(np.int32)
    off += pw * ph
    v = np.frombuffer(raw[off:off + pw * ph], dtype=np.uint8).reshape(ph, pw).astype(np.int32)
    off += pw * ph
    out = np.frombuffer(raw[off:off + rows * pairs * 2], dtype=np.uint8).reshape(rows, pairs, 2)

    def rule(p):
        ys = np.arange(rows)
        xs = np.arange(pairs)
        if kind == 1:  # vertical pairs
            a = p[np.minimum(2 * ys, ph - 1)][:, xs]
            b = p[np.minimum(2 * ys + 1, ph - 1)][:, xs]
            return (a + b + 1) >> 1
        if kind == 3:  # horizontal pairs
            a = p[ys][:, np.minimum(2 * xs, pw - 1)]
            b = p[ys][:, np.minimum(2 * xs + 1, pw - 1)]
            return (a + b + 1) >> 1
        y0, y1 = np.minimum(2 * ys, ph - 1), np.minimum(2 * ys + 1, ph - 1)
        x0, x1 = np.minimum(2 * xs, pw - 1), np.minimum(2 * xs + 1, pw - 1)
        s = p[y0][:, x0] + p[y0][:, x1] + p[y1][:, x0] + p[y1][:, x1]
        return (s + 2) >> 2

    ok = np.array_equal(rule(u), out[:, :, 0]) and np.array_equal(rule(v), out[:, :, 1])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
