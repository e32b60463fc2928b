#!/usr/bin/python3
"""Writes slice_goldens.txt: random strided-slice parameter sets applied with
numpy basic indexing to x = arange(prod(shape)).

One case per line, fields separated by ' | ':
  shape | begin | end | strides | begin_mask end_mask ellipsis_mask new_axis_mask shrink_axis_mask
  | ok-or-refused | result shape | result values (the flat input positions, row-major)
Run once; the output is committed beside the tests.
"""
import random
import numpy as np

random.seed(20261215)


def index_of(shape, begin, end, strides, masks):
    bm, em, elm, nam, sam = masks
    idx = []
    seen_ellipsis = False
    for k in range(len(strides)):
        bit = 1 << k
        if elm & bit:
            if seen_ellipsis:
                return None
            seen_ellipsis = True
            idx.append(Ellipsis)
        elif nam & bit:
            idx.append(None)
        elif sam & bit:
            if strides[k] < 0 or strides[k] == 0:
                return None
            idx.append(begin[k])
        else:
            if strides[k] == 0:
                return None
            idx.append(slice(None if bm & bit else begin[k], None if em & bit else end[k], strides[k]))
    return tuple(idx)


def fmt(values):
    return ' '.join(str(int(v)) for v in values)


lines = []
for case in range(6000):
    rank = random.randint(1, 4)
    shape = [random.choice([0, 1, 2, 3, 4, 5]) if random.random() < 0.05 else random.randint(1, 5)
             for _ in range(rank)]
    n = random.randint(0, rank + 2)
    begin = [random.randint(-8, 8) for _ in range(n)]
    end = [random.randint(-8, 8) for _ in range(n)]
    strides = [random.choice([-3, -2, -1, -1, 1, 1, 1, 2, 3] + ([0] if random.random() < 0.05 else []))
               for _ in range(n)]
    width = n + 2
    masks = [random.getrandbits(width) if random.random() < 0.6 else 0 for _ in range(2)]
    masks.append((1 << random.randrange(width)) if random.random() < 0.3 else 0)
    if random.random() < 0.03:
        masks[2] |= 1 << random.randrange(width)  # sometimes a second ellipsis
    masks.append(random.getrandbits(width) & random.getrandbits(width) if random.random() < 0.3 else 0)
    masks.append(random.getrandbits(width) & random.getrandbits(width) if random.random() < 0.3 else 0)
    x = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    idx = index_of(shape, begin, end, strides, masks)
    status = 'refused'
    out_shape, values = [], []
    if idx is not None:
        try:
            y = x[idx]
            status = 'ok'
            out_shape = list(y.shape)
            values = y.ravel().tolist()
        except (IndexError, ValueError):
            pass
    lines.append(' | '.join([fmt(shape), fmt(begin), fmt(end), fmt(strides), fmt(masks), status,
                             fmt(out_shape), fmt(values)]))

with open('slice_goldens.txt', 'w') as f:
    f.write('\n'.join(lines) + '\n')
