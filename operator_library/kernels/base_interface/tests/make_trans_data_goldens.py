#!/usr/bin/env python3
"""Writes trans_data_goldens.txt: NCHW inputs and their NC1HWC0 form made
with numpy (channels padded with zeros to C1 x C0, then blocked and moved
innermost), for 2- and 8-byte element types and several shape classes.
Line format: type_code N C H W C0 nchw_hex nc1hwc0_hex
Run: /usr/bin/python3 make_trans_data_goldens.py > trans_data_goldens.txt
"""
import numpy as np

TYPES = [(1, np.float16), (6, np.int16), (7, np.uint16), (9, np.int64), (10, np.uint64), (11, np.float64)]
SHAPES = [(1, 3, 2, 2), (1, 17, 2, 2), (2, 16, 1, 3), (2, 20, 3, 3), (3, 1, 1, 1), (1, 33, 2, 1), (2, 5, 4, 3)]


def main():
    rng = np.random.default_rng(7)
    for code, t in TYPES:
        for n, c, h, w in SHAPES:
            c0 = 16
            c1 = (c + c0 - 1) // c0
            raw = rng.integers(1, 2**15, size=n * c * h * w, dtype=np.uint64)
            x = raw.astype(np.uint16).view(np.float16) if t == np.float16 else raw.astype(t)
            x = x.reshape(n, c, h, w)
            padded = np.zeros((n, c1 * c0, h, w), dtype=t)
            padded[:, :c] = x
            blocked = padded.reshape(n, c1, c0, h, w).transpose(0, 1, 3, 4, 2)
            print(code, n, c, h, w, c0, x.tobytes().hex(), np.ascontiguousarray(blocked).tobytes().hex())


if __name__ == '__main__':
    main()
