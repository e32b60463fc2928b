#!/usr/bin/env python3
"""Writes cast_goldens.txt: for every ordered pair of the twelve element
types, a vector of special input values and the expected output bytes.

Expected values come from numpy's astype, except where the kernel's rules
are deliberately not numpy's:
  - floating to integer: truncate, NaN to 0; 64-bit targets saturate at
    their limits, narrower targets saturate to the 32-bit range of their
    signedness and keep the low bits (numpy leaves this undefined);
  - any NaN to float16 is the quiet NaN 0x7E00 with the sign kept (numpy
    keeps the payload);
NaNs with payloads, signs and the quiet bit clear are among the inputs of
the three floating types; a float16 NaN widens with its payload as it
stands, as numpy widens it.
  - integers and doubles go to float16 through float32 (double rounding).
Line format: src_code dst_code count input_hex output_hex
Run: /usr/bin/python3 make_cast_goldens.py > cast_goldens.txt
"""
import math
import numpy as np

TYPES = [(0, np.float32), (1, np.float16), (2, np.int8), (3, np.int32),
         (4, np.uint8), (6, np.int16), (7, np.uint16), (8, np.uint32),
         (9, np.int64), (10, np.uint64), (11, np.float64), (12, np.bool_)]
FLOATS = (np.float16, np.float32, np.float64)

FLOAT_SPECIALS = [0.0, -0.0, 1.0, -1.0, 0.4, -0.7, 1.5, 2.5, -2.5, 200.7, 70000.0,
                  -3.0, 1e10, -1e10, 3e9, -3e9, 2147483647.0, 4294967295.0,
                  16777217.0, 65504.0, 65519.0, 65520.0, 1e-5, 6e-8, 2.9e-8, 3.0e-8,
                  1e300, -1e300, 1e-300, 9.3e18, -9.3e18, 1.9e19,
                  math.inf, -math.inf, math.nan, -math.nan]
# NaNs by their bits: quiet and signalling, both signs, small and large payloads.
NAN_BITS = {np.float16: (np.uint16, [0x7E01, 0xFE55, 0x7C01, 0xFD23, 0x7FFF]),
            np.float32: (np.uint32, [0x7FC00001, 0xFFC12345, 0x7F800001, 0xFF812345, 0x7FFFFFFF]),
            np.float64: (np.uint64, [0x7FF8000000000001, 0xFFF8DEAD00000000, 0x7FF0000000000001,
                                     0xFFF4000000001234, 0x7FFFFFFFFFFFFFFF])}
INT_SPECIALS = [0, 1, -1, 2, 127, 128, 255, 256, 300, -129, 32767, 32768, 65535,
                65536, 70000, 16777217, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
                2**40 + 1, 2**53 + 1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1]


def inputs(t):
    if t == np.bool_:
        return np.array([0, 1], dtype=np.uint8).view(np.bool_)
    if t in FLOATS:
        with np.errstate(over='ignore'):
            a = np.array(FLOAT_SPECIALS, dtype=np.float64).astype(t)
        extra = {np.float16: [np.finfo(t).max, -np.finfo(t).max, np.finfo(t).tiny],
                 np.float32: [np.finfo(t).max, -np.finfo(t).max, np.finfo(t).tiny, 1e-45],
                 np.float64: [np.finfo(t).max, -np.finfo(t).max, np.finfo(t).tiny, 5e-324]}[t]
        bits_type, nan_bits = NAN_BITS[t]
        nans = np.array(nan_bits, dtype=bits_type).view(t)
        return np.concatenate([a, np.array(extra, dtype=t), nans])
    bits = np.dtype(t).itemsize * 8
    seen = []
    for v in INT_SPECIALS:
        w = v % (1 << bits)
        if np.issubdtype(t, np.signedinteger) and w >= 1 << (bits - 1):
            w -= 1 << bits
        if w not in seen:
            seen.append(w)
    return np.array(seen, dtype=t)


def float_to_int(x, dst):
    v = float(x)
    if math.isnan(v):
        return 0
    info = np.iinfo(dst)
    if math.isinf(v):
        t = v
    else:
        t = math.trunc(v)
    if info.bits == 64:
        return int(min(max(t, info.min), info.max))
    lo, hi = (-(2**31), 2**31 - 1) if info.min < 0 else (0, 2**32 - 1)
    w = int(min(max(t, lo), hi)) % (1 << info.bits)
    if info.min < 0 and w >= 1 << (info.bits - 1):
        w -= 1 << info.bits
    return w


def to_half(a32):
    h = a32.astype(np.float16)
    bits = h.view(np.uint16).copy()
    nan = np.isnan(a32)
    sign = (a32.view(np.uint32) >> 16).astype(np.uint16) & 0x8000
    bits[nan] = sign[nan] | 0x7E00
    return bits.view(np.float16)


def convert(a, src, dst):
    with np.errstate(all='ignore'):
        if src == dst:
            return a.copy()
        if dst == np.bool_:
            return (a != 0)
        if src in FLOATS and dst not in FLOATS:
            return np.array([float_to_int(x, dst) for x in a], dtype=dst)
        if dst == np.float16:
            if src == np.bool_:
                return a.astype(np.float16)
            return to_half(a.astype(np.float32))
        if src in FLOATS and dst in FLOATS:
            return a.astype(dst)
        if src == np.uint64 and dst in (np.float32, np.float64):
            # exact integer, rounded once to nearest even
            return np.array([float(int(x)) if dst == np.float64 else np.float32(int(x)) for x in a], dtype=dst)
        return a.astype(dst)


def main():
    for sc, st in TYPES:
        a = inputs(st)
        for dc, dt in TYPES:
            out = np.ascontiguousarray(convert(a, st, dt)).astype(dt, copy=False)
            print(sc, dc, len(a), a.tobytes().hex(), out.tobytes().hex())


if __name__ == '__main__':
    main()
