#!/usr/bin/python3
"""Writes crop_and_resize_goldens.txt: CropAndResize cases with the crops that
PyTorch (or, where PyTorch has no matching rule, a numpy transcription of the
sampling) gives for them.

"bilinear" and "nearest": torch.nn.functional.grid_sample with
align_corners=True on a grid made of the sample positions, then every sample
outside the image set to the extrapolation value. grid_sample's "nearest"
rounds halves to even, where the kernel rounds them away from zero, so
positions at .5 are judged by numpy.

"bilinear_v2": the box's pixel region resized by
torch.nn.functional.interpolate(mode='bilinear', align_corners=False) when the
region lies inside the image; regions leaving the image (whose rows and
columns the kernel clamps to the image) are judged by numpy.

Run: /usr/bin/python3 make_crop_and_resize_goldens.py > crop_and_resize_goldens.txt

Format, one case per block:
  case <name> <x code> <method> <extrapolation or -> <B> <H> <W> <D> <CH> <CW> <NB>
  x <B*H*W*D values>
  boxes <NB*4 values>
  index <NB values>
  crops <NB*CH*CW*D values>
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

F32 = np.float32
TYPES = {0: np.float32, 1: np.float16, 2: np.int8, 3: np.int32, 4: np.uint8, 6: np.int16, 7: np.uint16,
         9: np.int64, 11: np.float64}


def image_values(code, shape, rng):
    if code == 4:
        return rng.integers(0, 256, size=shape).astype(np.float64)
    if code == 7:
        return rng.integers(0, 1000, size=shape).astype(np.float64)
    if code in (2, 3, 6, 9):
        return rng.integers(-100, 101, size=shape).astype(np.float64)
    v = rng.uniform(-4, 4, size=shape)
    return v.astype(TYPES[code]).astype(np.float64)


def edge_positions(lo, hi, extent, samples):
    """Sample positions of "bilinear"/"nearest" in float32, as the kernel
    forms them."""
    lo, hi = F32(lo), F32(hi)
    last = F32(extent - 1)
    if samples > 1:
        step = F32(last * (hi - lo)) / F32(samples - 1)
        return [F32(lo * last + F32(i) * step) for i in range(samples)]
    return [F32(0.5 * float(F32(lo + hi)) * float(last))]


def outside(p, extent):
    return (not math.isfinite(p)) or p < 0 or p > extent - 1


def round_away(p):
    return int(math.floor(abs(p) + 0.5)) * (1 if p >= 0 else -1)


def numpy_edge(img, boxes, index, ch, cw, method, extrap):
    b_, h, w, d = img.shape
    out = np.zeros((len(index), ch, cw, d), dtype=np.float64)
    for b, (y1, x1, y2, x2) in enumerate(boxes):
        n = index[b]
        ys = edge_positions(y1, y2, h, ch)
        xs = edge_positions(x1, x2, w, cw)
        for yi, py in enumerate(ys):
            for xi, px in enumerate(xs):
                if outside(py, h) or outside(px, w):
                    out[b, yi, xi, :] = extrap
                    continue
                if method == "nearest":
                    out[b, yi, xi, :] = img[n, round_away(py), round_away(px), :]
                    continue
                t, bo = math.floor(py), math.ceil(py)
                l, r = math.floor(px), math.ceil(px)
                fy, fx = py - t, px - l
                up = img[n, t, l] + (img[n, t, r] - img[n, t, l]) * fx
                lo = img[n, bo, l] + (img[n, bo, r] - img[n, bo, l]) * fx
                out[b, yi, xi, :] = up + (lo - up) * fy
    return out


def torch_edge(img, boxes, index, ch, cw, method, extrap):
    b_, h, w, d = img.shape
    out = np.zeros((len(index), ch, cw, d), dtype=np.float64)
    for b, (y1, x1, y2, x2) in enumerate(boxes):
        n = index[b]
        ys = edge_positions(y1, y2, h, ch)
        xs = edge_positions(x1, x2, w, cw)
        if method == "nearest":
            for p in [q for q in ys if not outside(q, h)] + [q for q in xs if not outside(q, w)]:
                assert abs(float(p) - math.floor(float(p)) - 0.5) > 1e-4, "half position: judge it with numpy"
        grid = torch.zeros((1, ch, cw, 2), dtype=torch.float64)
        for yi, py in enumerate(ys):
            for xi, px in enumerate(xs):
                grid[0, yi, xi, 0] = 2.0 * float(px) / (w - 1) - 1.0
                grid[0, yi, xi, 1] = 2.0 * float(py) / (h - 1) - 1.0
        src = torch.from_numpy(img[n].transpose(2, 0, 1)[None].copy())
        res = F.grid_sample(src, grid, mode=method, align_corners=True).numpy()[0].transpose(1, 2, 0)
        for yi, py in enumerate(ys):
            for xi, px in enumerate(xs):
                if outside(py, h) or outside(px, w):
                    res[yi, xi, :] = extrap
        out[b] = res
    return out


def saturated_int(v):
    if math.isnan(v):
        return 0
    if v >= 2147483648.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)


def region(lo, hi, extent):
    start = saturated_int(float(F32(F32(extent) * F32(lo))))
    dd = saturated_int(float(F32(F32(extent) * F32(hi)))) - start
    return start, dd + 1 if dd > 0 else 1


def half_pixel(i, reg, samples):
    scale = F32(F32(reg) / F32(samples))
    p = float(F32((i + 0.5) * float(scale) - 0.5))
    low = min(max(math.floor(p), 0), reg - 1)
    high = min(max(math.ceil(p), 0), reg - 1)
    return low, high, p - low


def numpy_v2(img, boxes, index, ch, cw):
    b_, h, w, d = img.shape
    out = np.zeros((len(index), ch, cw, d), dtype=np.float64)
    for b, (y1, x1, y2, x2) in enumerate(boxes):
        n = index[b]
        y0, rh = region(y1, y2, h)
        x0, rw = region(x1, x2, w)
        for yi in range(ch):
            t, bo, fy = half_pixel(yi, rh, ch)
            t, bo = min(max(y0 + t, 0), h - 1), min(max(y0 + bo, 0), h - 1)
            for xi in range(cw):
                l, r, fx = half_pixel(xi, rw, cw)
                l, r = min(max(x0 + l, 0), w - 1), min(max(x0 + r, 0), w - 1)
                out[b, yi, xi] = (img[n, bo, r] * fy * fx + img[n, t, l] * (1 - fy) * (1 - fx) +
                                  img[n, t, r] * (1 - fy) * fx + img[n, bo, l] * fy * (1 - fx))
    return out


def torch_v2(img, boxes, index, ch, cw):
    b_, h, w, d = img.shape
    out = np.zeros((len(index), ch, cw, d), dtype=np.float64)
    for b, (y1, x1, y2, x2) in enumerate(boxes):
        n = index[b]
        y0, rh = region(y1, y2, h)
        x0, rw = region(x1, x2, w)
        assert y0 >= 0 and y0 + rh <= h and x0 >= 0 and x0 + rw <= w, "region leaves the image: use numpy"
        src = torch.from_numpy(img[n, y0:y0 + rh, x0:x0 + rw].transpose(2, 0, 1)[None].copy())
        res = F.interpolate(src, size=(ch, cw), mode="bilinear", align_corners=False)
        out[b] = res.numpy()[0].transpose(1, 2, 0)
    return out


def fmt(v):
    return repr(float(v))


def emit(name, code, method, extrap, img, boxes, index, ch, cw, crops):
    b_, h, w, d = img.shape
    e = "-" if extrap is None else fmt(extrap)
    print(f"case {name} {code} {method} {e} {b_} {h} {w} {d} {ch} {cw} {len(index)}")
    print("x " + " ".join(fmt(v) for v in img.reshape(-1)))
    print("boxes " + " ".join(fmt(F32(v)) for v in np.asarray(boxes, dtype=np.float64).reshape(-1)))
    print("index " + " ".join(str(int(v)) for v in index))
    print("crops " + " ".join(fmt(v) for v in crops.reshape(-1)))


def main():
    rng = np.random.default_rng(20)
    # Every image type with every method, mixing boxes inside, partly outside
    # and reversed.
    edge_boxes = [[0.1, 0.05, 0.9, 0.8], [-0.2, 0.32, 0.7, 1.3], [0.95, 0.85, 0.15, 0.12], [0.2, 0.2, 0.61, 0.43]]
    inside_boxes = [[0.1, 0.05, 0.9, 0.8], [0.0, 0.0, 0.99, 0.99], [0.3, 0.5, 0.6, 0.7], [0.5, 0.1, 0.2, 0.9]]
    for code in TYPES:
        img = image_values(code, (2, 5, 6, 3), rng)
        index = [0, 1, 1, 0]
        for method in ("bilinear", "nearest"):
            crops = torch_edge(img, edge_boxes, index, 4, 3, method, -1.5)
            emit(f"{method}_type{code}", code, method, -1.5, img, edge_boxes, index, 4, 3, crops)
        crops = torch_v2(img, inside_boxes, index, 4, 5)
        emit(f"bilinear_v2_type{code}", code, "bilinear_v2", None, img, inside_boxes, index, 4, 5, crops)

    # Single-sample rows and columns: the box centre.
    img = image_values(0, (1, 4, 5, 2), rng)
    boxes = [[0.1, 0.2, 0.7, 0.6], [0.25, 0.0, 0.25, 1.0]]
    emit("bilinear_one_sample", 0, "bilinear", 0.5, img, boxes, [0, 0], 1, 1,
         torch_edge(img, boxes, [0, 0], 1, 1, "bilinear", 0.5))

    # The fixed cases.
    img3 = np.arange(9, dtype=np.float64).reshape(1, 3, 3, 1)
    emit("identity_3x3", 0, "bilinear", 0.0, img3, [[0, 0, 1, 1]], [0], 3, 3, img3.copy())
    emit("centre_bilinear", 0, "bilinear", 0.0, img3, [[0, 0, 1, 1]], [0], 1, 1, np.array([4.0]))
    emit("centre_nearest", 0, "nearest", 0.0, img3, [[0, 0, 1, 1]], [0], 1, 1, np.array([4.0]))
    img2 = np.array([1.0, 2.0, 3.0, 4.0]).reshape(1, 2, 2, 1)
    emit("nearest_half_away", 0, "nearest", 0.0, img2, [[0.5, 0.5, 0.5, 0.5]], [0], 1, 1, np.array([4.0]))
    img7 = image_values(0, (1, 7, 7, 1), rng)
    halves = [[0.25, 1 / 12, 0.75, 0.75]]  # rows 1.5, 3, 4.5; columns 0.5, 2.5, 4.5
    emit("nearest_halves", 0, "nearest", 0.0, img7, halves, [0], 3, 3,
         numpy_edge(img7, halves, [0], 3, 3, "nearest", 0.0))
    emit("rows_below_default_extrapolation", 0, "bilinear", None, img3, [[1.5, 0, 2, 1]], [0], 2, 2,
         np.zeros(4))
    emit("reversed_box", 0, "bilinear", 0.0, img3, [[1, 1, 0, 0]], [0], 3, 3, img3[:, ::-1, ::-1, :].copy())
    img4 = np.arange(16, dtype=np.float64).reshape(1, 4, 4, 1)
    emit("v2_quarter", 0, "bilinear_v2", None, img4, [[0, 0, 0.5, 0.5]], [0], 2, 2,
         torch_v2(img4, [[0, 0, 0.5, 0.5]], [0], 2, 2))
    emit("v2_crop_height_one", 0, "bilinear_v2", None, img4, [[0, 0, 0.5, 0.5]], [0], 1, 2,
         torch_v2(img4, [[0, 0, 0.5, 0.5]], [0], 1, 2))
    emit("v2_one_row_region", 0, "bilinear_v2", None, img4, [[0.25, 0, 0.25, 0.75]], [0], 2, 3,
         numpy_v2(img4, [[0.25, 0, 0.25, 0.75]], [0], 2, 3))
    emit("v2_y2_below_y1", 0, "bilinear_v2", None, img4, [[0.75, 0, 0.25, 0.75]], [0], 2, 3,
         numpy_v2(img4, [[0.75, 0, 0.25, 0.75]], [0], 2, 3))
    u8 = np.array([0.0, 255.0]).reshape(1, 1, 2, 1)
    emit("uint8_midpoint", 4, "bilinear", 0.0, u8, [[0, 0, 0, 1]], [0], 1, 3, np.array([0.0, 127.5, 255.0]))

    # Regions that leave the image: rows and columns clamped to it.
    img = image_values(0, (1, 5, 6, 2), rng)
    leaving = [[0.0, 0.0, 1.0, 1.0], [-0.3, -0.5, 0.4, 0.2], [0.6, 0.7, 1.6, 1.9]]
    emit("v2_regions_leaving_image", 0, "bilinear_v2", None, img, leaving, [0, 0, 0], 5, 6,
         numpy_v2(img, leaving, [0, 0, 0], 5, 6))

    # Non-finite box coordinates: outside (extrapolation) for the edge
    # methods; saturated, NaN as 0, and clamped for "bilinear_v2".
    nan, inf = float("nan"), float("inf")
    odd = [[nan, 0.0, 1.0, 1.0], [0.0, 0.0, inf, 1.0], [0.1, -inf, 0.9, 0.9], [0.2, 0.2, 0.8, nan]]
    img = image_values(0, (1, 4, 4, 1), rng)
    for method in ("bilinear", "nearest"):
        emit(f"non_finite_{method}", 0, method, 9.0, img, odd, [0] * 4, 3, 3,
             numpy_edge(img, odd, [0] * 4, 3, 3, method, 9.0))
    emit("non_finite_bilinear_v2", 0, "bilinear_v2", None, img, odd, [0] * 4, 3, 3,
         numpy_v2(img, odd, [0] * 4, 3, 3))


if __name__ == "__main__":
    main()
