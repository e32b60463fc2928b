#!/usr/bin/python3
"""Writes nms_goldens.txt: NonMaxSuppressionV2/V3 cases with the indices
selected.

Well-behaved sets (distinct scores, positive areas, no overlap equal to the
threshold) are judged by torchvision.ops.nms cut to max_output_size, with the
score-threshold variant's boxes filtered first. torchvision drops a box whose
overlap is above the threshold where the kernel drops it at or above it, and
it has no rule for equal scores; so ties, half precision and the other
special cases are judged by a transcription of the kernel's candidate heap
(its push and pop, which fix the order of equal scores) with every half
operation rounded to half. The transcription is also checked against
torchvision on the well-behaved sets.

Each box is selected at most once: a candidate that comes out of the heap
again after its selection is dropped.

Run: /usr/bin/python3 make_nms_goldens.py > nms_goldens.txt

Format, one case per block:
  case <name> <version 2|3> <boxes code> <threshold code> <max_output_size> <num_boxes>
  boxes <num_boxes*4 values>
  scores <num_boxes values>
  thresholds <iou threshold> [<score threshold>]
  selected <indices>
"""
import math

import numpy as np
import torch
import torchvision

F16, F32 = 1, 0


class Heap:
    """The kernel's candidate heap, move for move."""

    def __init__(self):
        self.seq = []

    def push(self, c):
        self.seq.append(c)
        self._sift_up(len(self.seq) - 1, c)

    def _sift_up(self, hole, c):
        while hole > 0:
            parent = (hole - 1) // 2
            if not (self.seq[parent][1] < c[1]):
                break
            self.seq[hole] = self.seq[parent]
            hole = parent
        self.seq[hole] = c

    def pop(self):
        top = self.seq[0]
        n = len(self.seq)
        if n == 1:
            self.seq.pop()
            return top
        last = self.seq[n - 1]
        self.seq[n - 1] = top
        length = n - 1
        hole = 0
        while hole < (length - 1) // 2:
            child = 2 * hole + 2
            if self.seq[child][1] < self.seq[child - 1][1]:
                child -= 1
            self.seq[hole] = self.seq[child]
            hole = child
        if length % 2 == 0 and hole == (length - 2) // 2:
            self.seq[hole] = self.seq[2 * hole + 1]
            hole = 2 * hole + 1
        self._sift_up(hole, last)
        self.seq.pop()
        return top


def iou(a, b, t):
    zero = t(0)
    mn = lambda p, q: q if q < p else p
    mx = lambda p, q: q if p < q else p
    alo0, alo1, ahi0, ahi1 = mn(a[0], a[2]), mn(a[1], a[3]), mx(a[0], a[2]), mx(a[1], a[3])
    blo0, blo1, bhi0, bhi1 = mn(b[0], b[2]), mn(b[1], b[3]), mx(b[0], b[2]), mx(b[1], b[3])
    with np.errstate(all="ignore"):
        area_a = t(t(ahi0 - alo0) * t(ahi1 - alo1))
        area_b = t(t(bhi0 - blo0) * t(bhi1 - blo1))
        if area_a <= zero or area_b <= zero:
            return zero
        d0 = t(mn(ahi0, bhi0) - mx(alo0, blo0))
        d1 = t(mn(ahi1, bhi1) - mx(alo1, blo1))
        inter = t((zero if d0 < zero else d0) * (zero if d1 < zero else d1))
        return t(inter / t(t(area_a + area_b) - inter))


def transcription(boxes, scores, max_out, thr, score_thr, t):
    boxes = [[t(v) for v in b] for b in boxes]
    scores = [t(s) for s in scores]
    thr = t(thr)
    heap = Heap()
    for i, s in enumerate(scores):
        if score_thr is None or s > t(score_thr):
            heap.push((i, s))
    out, chosen = [], set()
    while len(out) < max_out and heap.seq:
        c = heap.pop()
        if c[0] in chosen:
            continue
        if any(iou(boxes[c[0]], boxes[s], t) >= thr for s in reversed(out)):
            continue
        out.append(c[0])
        chosen.add(c[0])
        heap.push(c)
    return out


def by_torchvision(boxes, scores, max_out, thr, score_thr):
    b = torch.tensor(boxes, dtype=torch.float32)
    s = torch.tensor(scores, dtype=torch.float32)
    keep_ix = torch.arange(len(scores))
    if score_thr is not None:
        m = s > score_thr
        b, s, keep_ix = b[m], s[m], keep_ix[m]
    # The kernel's corners come in either order; torchvision wants them sorted.
    lo = torch.minimum(b[:, :2], b[:, 2:])
    hi = torch.maximum(b[:, :2], b[:, 2:])
    keep = torchvision.ops.nms(torch.cat([lo, hi], 1), s, thr)
    return [int(keep_ix[k]) for k in keep[:max(max_out, 0)]]


def fmt(v):
    return repr(float(v))


def emit(name, version, bcode, tcode, max_out, boxes, scores, thr, score_thr, selected):
    print(f"case {name} {version} {bcode} {tcode} {max_out} {len(scores)}")
    print("boxes " + " ".join(fmt(v) for b in boxes for v in b))
    print("scores " + " ".join(fmt(v) for v in scores))
    ths = [thr] + ([] if score_thr is None else [score_thr])
    print("thresholds " + " ".join(fmt(v) for v in ths))
    print("selected " + " ".join(str(i) for i in selected))


def t_of(code):
    return np.float16 if code == F16 else np.float32


def judged(name, version, bcode, tcode, max_out, boxes, scores, thr, score_thr=None, want=None):
    """Emits a case judged by the transcription (and by a fixed answer when
    the case has one)."""
    t = t_of(bcode)
    thr_t = t_of(tcode)(thr)
    sthr = None if score_thr is None else t_of(tcode)(score_thr)
    got = transcription(boxes, scores, max_out, thr_t, sthr, t)
    if want is not None:
        assert got == want, (name, got, want)
    emit(name, version, bcode, tcode, max_out, boxes, scores, thr_t, sthr, got)


def random_boxes(rng, n, field, most):
    """n float32 boxes in a field of that size, extents 0.5 to most, 30 % of
    them with their corners given in the other order; distinct scores."""
    xy = rng.uniform(0, field, size=(n, 2))
    wh = rng.uniform(0.5, most, size=(n, 2))
    boxes = np.concatenate([xy, xy + wh], 1).astype(np.float32)
    swap = rng.random(n) < 0.3
    boxes[swap] = boxes[swap][:, [2, 3, 0, 1]]
    scores = rng.permutation(n).astype(np.float32) / n + np.float32(0.01)
    return boxes, scores


def main():
    rng = np.random.default_rng(2020)
    # Well-behaved sets against torchvision.
    for k, (n, max_out, thr) in enumerate([(40, 15, 0.5), (60, 60, 0.3), (25, 5, 0.7), (80, 30, 0.45)]):
        boxes, scores = random_boxes(rng, n, 10, 4)
        for version, score_thr in ((2, None), (3, np.float32(0.4))):
            want = by_torchvision(boxes.tolist(), scores.tolist(), max_out, thr, score_thr)
            got = transcription(boxes.tolist(), scores.tolist(), max_out, np.float32(thr), score_thr, np.float32)
            assert got == want, (k, version, got, want)
            for tcode in (F32, F16):
                thr_t = t_of(tcode)(thr)
                sthr = None if score_thr is None else t_of(tcode)(score_thr)
                w = by_torchvision(boxes.tolist(), scores.tolist(), max_out, float(thr_t),
                                   None if sthr is None else float(sthr))
                emit(f"torchvision_{k}_v{version}_thr{tcode}", version, F32, tcode, max_out, boxes.tolist(),
                     scores.tolist(), thr_t, sthr, w)

    # Half boxes: every operation rounded to half.
    for k in range(3):
        n = 30
        xy = rng.uniform(0, 60, size=(n, 2))
        wh = rng.uniform(1, 20, size=(n, 2))
        boxes = np.concatenate([xy, xy + wh], 1).astype(np.float16).astype(np.float64).tolist()
        scores = rng.uniform(0, 1, size=n).astype(np.float16).astype(np.float64).tolist()
        for version, sthr in ((2, None), (3, 0.25)):
            for tcode in (F32, F16):
                judged(f"half_{k}_v{version}_thr{tcode}", version, F16, tcode, 12, boxes, scores, 0.4, sthr)

    disjoint = [[0, 0, 1, 1], [2, 2, 3, 3], [4, 4, 5, 5], [6, 6, 7, 7]]
    for bcode in (F32, F16):
        judged(f"equal_scores_{bcode}", 2, bcode, F32, 4, disjoint, [0.5] * 4, 0.5, want=[0, 2, 3, 1])
        judged(f"equal_scores_v3_{bcode}", 3, bcode, F32, 4, disjoint, [0.5] * 4, 0.5, -math.inf, want=[0, 2, 3, 1])
        judged(f"three_boxes_{bcode}", 2, bcode, F32, 3, [[0, 0, 1, 1], [0, 0.1, 1, 1.1], [0, 2, 1, 3]],
               [0.9, 0.8, 0.7], 0.5, want=[0, 2])
        # Repetitions of the selection loop: each box now comes out once.
        judged(f"zero_area_{bcode}", 2, bcode, F32, 5, [[0, 0, 0, 1], [2, 2, 3, 3]], [0.9, 0.5], 0.5, want=[0, 1])
        judged(f"nan_threshold_{bcode}", 2, bcode, F32, 6, [[0, 0, 1, 1], [0, 0, 1, 1], [0, 0, 2, 2]],
               [0.9, 0.9, 0.3], math.nan, want=[0, 1, 2])
        judged(f"threshold_zero_{bcode}", 2, bcode, F32, 4, disjoint, [0.1, 0.4, 0.3, 0.2], 0.0, want=[1])
        judged(f"threshold_one_{bcode}", 2, bcode, F32, 4, [[0, 0, 1, 1], [1, 1, 0, 0], [0, 0, 1, 2]],
               [0.9, 0.8, 0.7], 1.0, want=[0, 2])
        judged(f"max_output_zero_{bcode}", 2, bcode, F32, 0, disjoint, [0.1, 0.4, 0.3, 0.2], 0.5, want=[])
        judged(f"max_output_negative_{bcode}", 3, bcode, F32, -3, disjoint, [0.1, 0.4, 0.3, 0.2], 0.5, 0.0, want=[])
        judged(f"no_boxes_{bcode}", 2, bcode, F32, 4, [], [], 0.5, want=[])
        judged(f"score_threshold_above_all_{bcode}", 3, bcode, F32, 4, disjoint, [0.1, 0.4, 0.3, 0.2], 0.5, 0.4,
               want=[])
        judged(f"score_threshold_nan_{bcode}", 3, bcode, F32, 4, disjoint, [0.1, 0.4, 0.3, 0.2], 0.5, math.nan,
               want=[])
        judged(f"score_nan_{bcode}", 3, bcode, F32, 4, disjoint, [0.1, math.nan, 0.3, 0.2], 0.5, 0.0,
               want=[2, 3, 0])
    # Half boxes whose areas sum to infinity never drop each other, and a box
    # of area 32768 has overlap 0 (or NaN) with itself: selected once.
    judged("half_area_overflow", 2, F16, F32, 4, [[0, 0, 128, 256], [0, 0, 128, 256], [1, 1, 2, 2]],
           [0.9, 0.8, 0.1], 0.5, want=[0, 1, 2])
    judged("half_area_32752", 2, F16, F32, 4, [[0, 0, 128, 255.875], [0, 0, 128, 255.875]], [0.9, 0.8], 0.5,
           want=[0])
    # A 32-bit threshold of 1.0002 narrows to 1.0 for half boxes.
    judged("half_threshold_narrowed", 2, F16, F32, 4, [[0, 0, 1, 1], [1, 1, 0, 0]], [0.9, 0.8], 1.0002, want=[0])
    # Score threshold narrowed to half: 0.09996 becomes half(0.1), which is
    # not strictly above it.
    h01 = float(np.float16(0.1))
    judged("half_score_threshold_narrowed", 3, F16, F32, 4, disjoint[:2], [h01, 0.5], 0.5, 0.09996, want=[1])
    # The next value above the score threshold is admitted.
    above = float(np.nextafter(np.float32(0.25), np.float32(1)))
    judged("score_just_above", 3, F32, F32, 4, disjoint[:3], [0.25, above, 0.9], 0.5, 0.25, want=[2, 1])

    # Sets where hundreds of boxes are selected, so that each candidate is
    # tried against many selected boxes at once.
    big = np.random.default_rng(4242)
    n = 500
    boxes, scores = random_boxes(big, n, 100, 8)
    for thr in (0.5, 0.2):
        want = by_torchvision(boxes.tolist(), scores.tolist(), n, thr, None)
        assert len(want) > 200, len(want)
        emit(f"torchvision_many_{thr}", 2, F32, F32, n, boxes.tolist(), scores.tolist(), np.float32(thr), None, want)
    # A grid of disjoint boxes, every tenth of zero area (overlap 0 with any
    # box), and last a copy of the first with the lowest score: only the copy
    # is dropped, by a box selected long before it.
    grid = [[2 * (i % 20), 2 * (i // 20), 2 * (i % 20) + 1, 2 * (i // 20) + (0 if i % 10 == 3 else 1)]
            for i in range(150)]
    grid.append(list(grid[0]))
    grid_scores = [1.0 - i / 256 for i in range(151)]
    for bcode in (F32, F16):
        judged(f"many_with_zero_area_{bcode}", 2, bcode, F32, 151, grid, grid_scores, 0.3, want=list(range(150)))


if __name__ == "__main__":
    main()
