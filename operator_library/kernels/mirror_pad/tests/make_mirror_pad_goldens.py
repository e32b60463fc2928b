#!/usr/bin/env python3
"""Writes mirror_pad_goldens.txt: references for MirrorPad and MirrorPadGrad
from numpy.pad (modes 'reflect' and 'symmetric') and from autograd of
torch.nn.functional.pad(mode='reflect').

Line kinds (numbers in decimal, tensor bytes as little-endian hex):
  I mode rank dims.. | pads.. | idx..
      Index map of numpy.pad: idx = np.pad(np.arange(n).reshape(dims), pads,
      mode).ravel(). Forward output element i is input element idx[i] for
      every element type; the gradient of input element j is the sum of the
      padded gradient's elements i with idx[i] == j (the adjoint, np.add.at).
  F code mode rank dims.. | pads.. | x_hex | out_hex
      numpy.pad applied to typed data (code = data-type code; bool as bytes
      0/1, floats with NaN payloads and -0), compared byte for byte.
  H mode rank dims.. | pads.. | grad_hex | out_hex
      float16 gradient folded in the kernel's order (dimension 0 first, the
      before border before the after border), every addition widened to
      float32 and rounded back to float16.
  T code rank dims.. | pads.. | grad_hex | out_hex
      REFLECT gradient of float (0) or double (11) from torch autograd,
      padding the last 1 to 3 dims; dims and pads are those of the kernel
      (leading dims unpadded). Compared within a few ulp.
mode: 0 SYMMETRIC, 1 REFLECT. dims are the unpadded (forward input) dims.
Run: /usr/bin/python3 make_mirror_pad_goldens.py > mirror_pad_goldens.txt
"""
import numpy as np
import torch

MODES = {0: 'symmetric', 1: 'reflect'}

# (mode, dims, pads) of the index-map cases: every rank 1 to 5, both modes,
# one-sided and zero pairs, largest pairs, extents 1 and 0.
INDEX_CASES = [
    (1, [4], [(2, 2)]),
    (0, [4], [(2, 2)]),
    (1, [4], [(3, 3)]),
    (0, [4], [(4, 4)]),
    (1, [8], [(2, 2)]),
    (0, [1], [(1, 1)]),
    (1, [1], [(0, 0)]),
    (0, [0], [(0, 0)]),
    (1, [7], [(0, 2)]),
    (0, [7], [(3, 0)]),
    (1, [100], [(5, 7)]),
    (0, [97], [(33, 1)]),
    (1, [2, 3], [(1, 1), (2, 1)]),
    (0, [2, 3], [(1, 1), (2, 1)]),
    (0, [3, 4], [(1, 1), (0, 0)]),
    (1, [4, 8], [(0, 0), (2, 2)]),
    (0, [4, 8], [(0, 0), (2, 2)]),
    (1, [3, 4], [(1, 1), (1, 1)]),
    (1, [2, 3], [(1, 1), (2, 2)]),
    (0, [5, 1], [(0, 2), (1, 0)]),
    (0, [2, 3, 4], [(1, 0), (0, 2), (1, 1)]),
    (1, [2, 3, 4], [(1, 0), (2, 1), (0, 3)]),
    (0, [3, 1, 5], [(3, 3), (1, 1), (0, 0)]),
    (1, [2, 1, 3, 3], [(1, 1), (0, 0), (2, 0), (1, 2)]),
    (0, [2, 1, 3, 3], [(0, 2), (1, 0), (0, 0), (3, 1)]),
    (1, [2, 1, 2, 1, 3], [(1, 0), (0, 0), (0, 1), (0, 0), (2, 1)]),
    (0, [2, 1, 2, 1, 3], [(1, 2), (1, 1), (0, 2), (0, 1), (1, 0)]),
    (0, [2, 2, 0, 1, 3], [(1, 1), (0, 0), (0, 0), (1, 0), (0, 2)]),
    # Several trailing dimensions without padding (moved as one block).
    (1, [4, 2, 3], [(2, 1), (0, 0), (0, 0)]),
    (0, [3, 5, 2, 2], [(1, 2), (2, 2), (0, 0), (0, 0)]),
    (1, [3, 3, 2, 1, 2], [(1, 1), (0, 0), (1, 0), (0, 0), (0, 0)]),
]

NUMPY_TYPES = {
    0: np.float32, 1: np.float16, 2: np.int8, 3: np.int32, 4: np.uint8, 6: np.int16,
    7: np.uint16, 8: np.uint32, 9: np.int64, 10: np.uint64, 11: np.float64, 12: np.uint8,
}
FLOAT_BITS = {0: np.uint32, 1: np.uint16, 11: np.uint64}
# NaNs with payloads and a negative zero, as raw bits.
SPECIAL_BITS = {
    0: [0x7fc12345, 0xffa00001, 0x80000000, 0x7f800001],
    1: [0x7e55, 0xfc01, 0x8000, 0x7c01],
    11: [0x7ff8000000abcdef, 0xfff0000000000001, 0x8000000000000000, 0x7ff4000000000042],
}


def hexbytes(a):
    return np.ascontiguousarray(a).tobytes().hex()


def head(mode, dims, pads):
    return (f"{mode} {len(dims)} " + " ".join(str(d) for d in dims) + " | "
            + " ".join(f"{b} {a}" for b, a in pads))


def typed_input(code, n, rng):
    if code == 12:
        return rng.integers(0, 2, n).astype(np.uint8)
    if code in FLOAT_BITS:
        bits = FLOAT_BITS[code]
        values = rng.standard_normal(n).astype(NUMPY_TYPES[code])
        raw = values.view(bits).copy()
        for i, b in enumerate(SPECIAL_BITS[code]):
            raw[(3 * i + 1) % n] = b
        return raw.view(NUMPY_TYPES[code])
    info = np.iinfo(NUMPY_TYPES[code])
    return rng.integers(info.min, info.max, n, dtype=NUMPY_TYPES[code], endpoint=True)


def fold_f16(grad, pads, offset):
    """The kernel's fold in float16: every addition rounded by itself."""
    s = grad.astype(np.float16).copy()
    n = s.ndim
    win = [slice(0, d) for d in s.shape]
    for d in range(n):
        before, after = pads[d]
        size = s.shape[d]
        for src0, dst0, ext in ((0, before + offset, before),
                                (size - after, size - 2 * after - offset, after)):
            if ext <= 0:
                continue
            dst = list(win)
            src = list(win)
            dst[d] = slice(dst0, dst0 + ext)
            src[d] = slice(src0, src0 + ext)
            mirrored = np.flip(s[tuple(src)], axis=d)
            total = s[tuple(dst)].astype(np.float32) + mirrored.astype(np.float32)
            s[tuple(dst)] = total.astype(np.float16)
        win[d] = slice(before, size - after)
    return s[tuple(win)]


def main():
    rng = np.random.default_rng(20261215)
    for mode, dims, pads in INDEX_CASES:
        n = int(np.prod(dims))
        idx = np.pad(np.arange(n, dtype=np.int64).reshape(dims), pads, mode=MODES[mode])
        print("I " + head(mode, dims, pads) + " | " + " ".join(str(v) for v in idx.ravel()))

    for code in sorted(NUMPY_TYPES):
        for mode, dims, pads in ((1, [3, 4], [(2, 1), (1, 3)]), (0, [2, 3], [(2, 1), (3, 2)])):
            x = typed_input(code, int(np.prod(dims)), rng).reshape(dims)
            out = np.pad(x, pads, mode=MODES[mode])
            print(f"F {code} " + head(mode, dims, pads) + f" | {hexbytes(x)} | {hexbytes(out)}")

    f16_cases = [
        (1, [4], [(2, 1)]), (0, [4], [(2, 1)]), (1, [3, 5], [(2, 2), (1, 3)]),
        (0, [2, 3], [(2, 1), (3, 3)]), (1, [2, 3, 4], [(1, 1), (2, 0), (3, 3)]),
        (1, [2, 1, 2, 3], [(1, 0), (0, 0), (1, 1), (2, 2)]),
        (0, [1, 2, 1, 2, 2], [(1, 1), (0, 2), (1, 0), (2, 1), (1, 1)]),
    ]
    for mode, dims, pads in f16_cases:
        padded = [d + b + a for d, (b, a) in zip(dims, pads)]
        grad = (rng.standard_normal(padded) * 300).astype(np.float16)
        out = fold_f16(grad, pads, mode)
        print("H " + head(mode, dims, pads) + f" | {hexbytes(grad)} | {hexbytes(out)}")

    torch_cases = [
        ([2, 6], [(0, 0), (2, 3)]),
        ([3, 4, 5], [(0, 0), (3, 1), (0, 4)]),
        ([2, 2, 3, 4, 5], [(0, 0), (0, 0), (2, 1), (1, 3), (4, 2)]),
    ]
    for code, dtype in ((0, torch.float32), (11, torch.float64)):
        for dims, pads in torch_cases:
            x = torch.randn(dims, dtype=dtype, requires_grad=True)
            k = sum(1 for b, a in pads if b or a)
            flat = []
            for b, a in reversed(pads[len(pads) - max(k, 1):]):
                flat += [b, a]
            y = torch.nn.functional.pad(x, flat, mode='reflect')
            g = torch.randn(y.shape, dtype=dtype)
            y.backward(g)
            print(f"T {code} {len(dims)} " + " ".join(str(d) for d in dims) + " | "
                  + " ".join(f"{b} {a}" for b, a in pads)
                  + f" | {hexbytes(g.numpy())} | {hexbytes(x.grad.numpy())}")


if __name__ == '__main__':
    main()
