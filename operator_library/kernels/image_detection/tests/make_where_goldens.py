#!/usr/bin/python3
"""Writes where_goldens.txt: Where cases with the coordinates that
numpy.argwhere lists for them (ranks 0 to 4, every input type; none, some
and all elements true; -0.0 is false, NaN true, any nonzero byte of a
boolean true).

Run: /usr/bin/python3 make_where_goldens.py > where_goldens.txt

Format, one case per block:
  case <name> <code> <rank> <dims...>
  x <values>
  rows <count * rank coordinates>
"""
import numpy as np

TYPES = {0: np.float32, 1: np.float16, 2: np.int8, 3: np.int32, 4: np.uint8, 6: np.int16, 7: np.uint16,
         8: np.uint32, 9: np.int64, 10: np.uint64, 11: np.float64, 12: np.uint8}


def emit(name, code, x):
    dims = " ".join(str(d) for d in x.shape)
    print(f"case {name} {code} {x.ndim} {dims}".rstrip())
    print("x " + " ".join(repr(float(v)) for v in x.reshape(-1)))
    rows = np.argwhere(x)
    print("rows " + " ".join(str(int(v)) for v in rows.reshape(-1)))


def main():
    rng = np.random.default_rng(103)
    shapes = [(), (7,), (3, 4), (2, 3, 4), (2, 1, 3, 2), (0, 3)]
    for code, t in TYPES.items():
        for shape in shapes:
            if code == 12:
                x = (rng.random(shape) < 0.4) * rng.integers(1, 256, size=shape)
            else:
                x = (rng.random(shape) < 0.5) * rng.integers(-3, 4, size=shape)
                if code in (4, 7, 8, 10):
                    x = np.abs(x)
            emit(f"type{code}_rank{len(shape)}_{'x'.join(map(str, shape))}", code, np.asarray(x).astype(t))
    for code in (0, 1, 11):
        x = np.array([[0.0, -0.0, np.nan], [1e-30 if code != 1 else 6e-8, -np.inf, 0.0]]).astype(TYPES[code])
        emit(f"specials_{code}", code, x)
    emit("bool_bytes", 12, np.array([[0, 1, 0], [2, 0, 0]], dtype=np.uint8))
    emit("scalar_true", 3, np.array(5, dtype=np.int32))
    emit("none_true", 0, np.zeros((2, 2), dtype=np.float32))
    for shape in [(), (5,), (2, 3), (2, 2, 3), (1, 2, 3, 2)]:
        x = np.arange(1, int(np.prod(shape)) + 1).reshape(shape)
        emit(f"all_true_rank{len(shape)}", 3, np.asarray(x).astype(np.int32))
    for shape in [(), (5,), (2, 3), (2, 2, 3), (1, 2, 3, 2)]:
        emit(f"none_true_rank{len(shape)}", 9, np.zeros(shape, dtype=np.int64))
    for shape in [(5,), (2, 3), (2, 2, 3), (1, 2, 3, 2)]:
        x = np.zeros(int(np.prod(shape)), dtype=np.int16)
        x[[0, -1]] = [4, -1]
        emit(f"first_and_last_rank{len(shape)}", 6, x.reshape(shape))


if __name__ == "__main__":
    main()
