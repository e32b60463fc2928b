#!/usr/bin/python3
"""Writes shuffle_goldens.txt: permutations of 0..n-1 by the prefix shuffle
(paired draws below 65536 elements, single draws above; division-based
bounded draws), transcribed over numpy's MT19937 raw output.

Each line: seed n engine-output-after first-k-values... (k = min(n, 200)).
Run once; the output is committed.
"""
import os

import numpy as np


class Engine:
    def __init__(self, seed):
        self.bg = np.random.RandomState(seed)._bit_generator

    def __call__(self):
        return int(self.bg.random_raw())


def below(eng, m):
    scaling = (2**32 - 1) // m
    while True:
        u = eng()
        if u < m * scaling:
            return u // scaling


def shuffle(out, eng):
    n = len(out)
    if n < 2:
        return
    if n <= 65535:
        k = 1
        if n % 2 == 0:
            d = below(eng, 2)
            out[1], out[d] = out[d], out[1]
            k = 2
        while k < n:
            s = k + 1
            x = below(eng, s * (s + 1))
            a = x // (s + 1)
            out[k], out[a] = out[a], out[k]
            b = x % (s + 1)
            out[k + 1], out[b] = out[b], out[k + 1]
            k += 2
        return
    for k in range(1, n):
        d = below(eng, k + 1)
        out[k], out[d] = out[d], out[k]


def main():
    lines = []
    for seed in (1, 42, 4294967295):
        for n in (0, 1, 2, 3, 10, 11, 1000, 65535, 65536, 100001):
            eng = Engine(seed)
            out = list(range(n))
            shuffle(out, eng)
            nxt = eng()
            lines.append(" ".join(str(v) for v in [seed, n, nxt] + out[:200]))
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "shuffle_goldens.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
