#!/usr/bin/env python3
"""Writes meshgrid_goldens.txt from numpy.meshgrid. numpy's default layout
is "xy"; the kernel's default (any value but "xy") is numpy's "ij".
Line format: indexing_attr numpy_indexing n len_0 .. len_n-1 | inputs | outputs
(int32 values; "-" stands for an absent attribute).
Run: /usr/bin/python3 make_meshgrid_goldens.py > meshgrid_goldens.txt
"""
import numpy as np

CASES = [
    ("-", [[1, 2, 3], [10, 20]]),
    ("xy", [[1, 2, 3], [10, 20]]),
    ("ij", [[1, 2, 3], [10, 20]]),
    ("XY", [[1, 2, 3], [10, 20]]),
    ("xyz", [[1, 2, 3], [10, 20]]),
    ("", [[1, 2, 3], [10, 20]]),
    ("xy", [[1, 2], [3, 4, 5], [6, 7, 8, 9]]),
    ("ij", [[1, 2], [3, 4, 5], [6, 7, 8, 9]]),
    ("ij", [[5, 6, 7, 8]]),
    ("xy", [[5, 6, 7, 8]]),
    ("xy", [[1], [2, 3], [4], [5, 6]]),
    ("ij", [[1, 2], [3], [4, 5, 6], [7, 8]]),
]


def main():
    for attr, inputs in CASES:
        mode = "xy" if attr == "xy" else "ij"
        arrays = [np.array(v, dtype=np.int32) for v in inputs]
        outs = np.meshgrid(*arrays, indexing=mode)
        flat_in = " ".join(str(x) for a in arrays for x in a)
        flat_out = " ".join(str(x) for o in outs for x in o.ravel())
        lens = " ".join(str(len(a)) for a in arrays)
        print(f"{attr if attr else '<empty>'} {mode} {len(arrays)} {lens} | {flat_in} | {flat_out}")


if __name__ == '__main__':
    main()
