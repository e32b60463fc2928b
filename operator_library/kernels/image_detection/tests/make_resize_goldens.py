#!/usr/bin/python3
"""Writes resize_goldens.txt: ResizeBilinearV2 and ResizeNearestNeighborV2
cases with their outputs.

ResizeBilinearV2 is judged by torch.nn.functional.interpolate(mode='bilinear')
with align_corners=True for "align_corners" and align_corners=False for
"half_pixel_centers"; the mode with neither (source = i × in/out, no half
pixel) has no PyTorch counterpart and is judged by numpy.

ResizeNearestNeighborV2 copies whole pixels: its source indices are
interpolate(mode='nearest') and interpolate(mode='nearest-exact') of an index
image for the mode with neither attribute and for "half_pixel_centers"; the
"align_corners" mode (source rounded half away from zero on the corner-aligned
scale) is judged by numpy. The expected output is the input gathered at
those indices, so the comparison is exact.

Run: /usr/bin/python3 make_resize_goldens.py > resize_goldens.txt

Format, one case per block:
  case <name> <bilinear|nearest> <code> <align_corners> <half_pixel_centers> <B> <H> <W> <C> <OH> <OW>
  x <values>
  out <values>
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

F32 = np.float32
TYPES = {0: np.float32, 1: np.float16, 2: np.int8, 3: np.int32, 4: np.uint8, 6: np.int16, 7: np.uint16,
         8: np.uint32, 9: np.int64, 10: np.uint64, 11: np.float64}


def values(code, shape, rng):
    t = TYPES[code]
    if code in (4,):
        return rng.integers(0, 256, size=shape).astype(np.float64)
    if code in (7, 8, 10):
        return rng.integers(0, 60000, size=shape).astype(np.float64)
    if code in (2, 3, 6, 9):
        return rng.integers(-100, 101, size=shape).astype(np.float64)
    return rng.uniform(-8, 8, size=shape).astype(t).astype(np.float64)


def bilinear_numpy(x, oh, ow, align, half):
    b, h, w, c = x.shape

    def axis(out, inn):
        scale = F32(F32(inn - 1) / F32(out - 1)) if (align and out > 1) else F32(F32(inn) / F32(out))
        res = []
        for i in range(out):
            src = F32(F32(F32(i) + F32(0.5)) * scale - F32(0.5)) if half else F32(F32(i) * scale)
            low = math.floor(src)
            res.append((max(low, 0), min(math.ceil(src), inn - 1), float(F32(src - F32(low)))))
        return res

    ys, xs = axis(oh, h), axis(ow, w)
    out = np.zeros((b, oh, ow, c))
    for y, (t, bo, fy) in enumerate(ys):
        for xx, (l, r, fx) in enumerate(xs):
            top = x[:, t, l] + (x[:, t, r] - x[:, t, l]) * fx
            bot = x[:, bo, l] + (x[:, bo, r] - x[:, bo, l]) * fx
            out[:, y, xx] = top + (bot - top) * fy
    return out


def bilinear(x, oh, ow, align, half):
    if (oh, ow) == x.shape[1:3]:
        return x.copy()
    if not align and not half:
        return bilinear_numpy(x, oh, ow, align, half)
    src = torch.from_numpy(x.transpose(0, 3, 1, 2).copy())
    res = F.interpolate(src, size=(oh, ow), mode="bilinear", align_corners=align)
    return res.numpy().transpose(0, 2, 3, 1)


def nearest_indices(inn, out, align, half):
    if align:
        scale = F32(F32(inn - 1) / F32(out - 1)) if out > 1 else F32(F32(inn) / F32(out))
        idx = []
        for i in range(out):
            p = float(F32(F32(i) * scale))
            idx.append(min(int(math.floor(p + 0.5)), inn - 1))
        return idx
    mode = "nearest-exact" if half else "nearest"
    src = torch.arange(inn, dtype=torch.float64).reshape(1, 1, inn)
    return [int(v) for v in F.interpolate(src, size=out, mode=mode)[0, 0]]


def nearest(x, oh, ow, align, half):
    ys = nearest_indices(x.shape[1], oh, align, half)
    xs = nearest_indices(x.shape[2], ow, align, half)
    return x[:, ys][:, :, xs]


def fmt(v):
    return repr(float(v))


def emit(name, kind, code, align, half, x, out):
    b, h, w, c = x.shape
    oh, ow = out.shape[1:3]
    print(f"case {name} {kind} {code} {int(align)} {int(half)} {b} {h} {w} {c} {oh} {ow}")
    print("x " + " ".join(fmt(v) for v in x.reshape(-1)))
    print("out " + " ".join(fmt(v) for v in out.reshape(-1)))


def main():
    rng = np.random.default_rng(104)
    modes = [(False, False), (True, False), (False, True)]
    sizes = [((2, 3, 4, 3), (5, 3)), ((1, 5, 3, 2), (2, 4)), ((1, 3, 4, 1), (1, 1))]
    for code in TYPES:
        for si, (shape, (oh, ow)) in enumerate(sizes):
            x = values(code, shape, rng)
            for align, half in modes:
                emit(f"bilinear_{code}_{si}_{int(align)}{int(half)}", "bilinear", code, align, half, x,
                     bilinear(x, oh, ow, align, half))
        x = values(code, (1, 3, 3, 2), rng)
        emit(f"bilinear_{code}_same_size", "bilinear", code, True, False, x, x.copy())
    for code in (0, 1, 2, 3, 4, 6, 7, 9, 11):
        for si, (shape, (oh, ow)) in enumerate(sizes):
            x = values(code, shape, rng)
            for align, half in modes:
                emit(f"nearest_{code}_{si}_{int(align)}{int(half)}", "nearest", code, align, half, x,
                     nearest(x, oh, ow, align, half))
    # The worked rows: a 2-row input to 4 and 3 rows, a 4-row input to 2.
    col = np.arange(2, dtype=np.float64).reshape(1, 2, 1, 1)
    col4 = np.arange(4, dtype=np.float64).reshape(1, 4, 1, 1)
    for align, half in modes:
        emit(f"nearest_rows_2_to_4_{int(align)}{int(half)}", "nearest", 0, align, half, col,
             nearest(col, 4, 1, align, half))
        emit(f"nearest_rows_4_to_2_{int(align)}{int(half)}", "nearest", 0, align, half, col4,
             nearest(col4, 2, 1, align, half))
    emit("nearest_rows_2_to_3_align", "nearest", 0, True, False, col, nearest(col, 3, 1, True, False))
    emit("nearest_rows_4_to_1_align", "nearest", 0, True, False, col4, nearest(col4, 1, 1, True, False))
    row4 = np.array([1.0, 2.0, 3.0, 4.0]).reshape(1, 1, 4, 1)
    row2 = np.array([1.0, 2.0]).reshape(1, 1, 2, 1)
    for align, half in modes:
        emit(f"bilinear_width_4_to_2_{int(align)}{int(half)}", "bilinear", 0, align, half, row4,
             bilinear(row4, 1, 2, align, half))
        emit(f"bilinear_width_2_to_4_{int(align)}{int(half)}", "bilinear", 0, align, half, row2,
             bilinear(row2, 1, 4, align, half))
    emit("bilinear_align_height_1", "bilinear", 0, True, False, col4, bilinear(col4, 1, 1, True, False))
    x = values(0, (1, 3, 5, 3), rng)
    emit("bilinear_three_channels", "bilinear", 0, False, True, x, bilinear(x, 7, 4, False, True))
    x = values(0, (1, 3, 5, 4), rng)
    emit("bilinear_four_channels", "bilinear", 0, False, True, x, bilinear(x, 7, 4, False, True))


if __name__ == "__main__":
    main()
