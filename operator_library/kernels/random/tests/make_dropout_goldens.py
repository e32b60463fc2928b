#!/usr/bin/python3
"""Writes dropout_goldens.txt: the masks of a sequence of launches of each
dropout-mask kernel in one process, transcribed from the generator's method
with an AES round built here from the standard's definitions (S-box from the
field inverse and the affine map), and aes_vectors.txt: AES-128 ECB
encryptions by the `openssl enc` command for random keys and blocks.

dropout lines: kernel seed seed2 count prob-bits(hex f32) mask-hex
aes lines:     key-hex plaintext-hex ciphertext-hex
Run once; the output is committed.
"""
import os
import struct
import subprocess

import numpy as np

M64 = 2**64 - 1


def gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = ((a << 1) ^ (0x11B if a & 0x80 else 0)) & 0x1FF
        b >>= 1
    return r & 0xFF


def make_sbox():
    box = []
    for x in range(256):
        inv = 0 if x == 0 else next(y for y in range(1, 256) if gmul(x, y) == 1)
        s = inv
        for i in range(1, 5):
            s ^= ((inv << i) | (inv >> (8 - i))) & 0xFF
        box.append(s ^ 0x63)
    return box


SBOX = make_sbox()


def aes_round(state, key):
    s = [SBOX[a ^ b] for a, b in zip(state, key)]
    # state[r + 4c]; ShiftRows: row r rotates left by r.
    t = [0] * 16
    for c in range(4):
        for r in range(4):
            t[r + 4 * c] = s[r + 4 * ((c + r) % 4)]
    out = [0] * 16
    for c in range(4):
        a = t[4 * c:4 * c + 4]
        out[4 * c + 0] = gmul(a[0], 2) ^ gmul(a[1], 3) ^ a[2] ^ a[3]
        out[4 * c + 1] = a[0] ^ gmul(a[1], 2) ^ gmul(a[2], 3) ^ a[3]
        out[4 * c + 2] = a[0] ^ a[1] ^ gmul(a[2], 2) ^ gmul(a[3], 3)
        out[4 * c + 3] = gmul(a[0], 3) ^ a[1] ^ a[2] ^ gmul(a[3], 2)
    return out


def blk(w0, w1):
    return list(struct.pack("<QQ", w0 & M64, w1 & M64))


def word(b, j):
    return b[2 * j] | (b[2 * j + 1] << 8)


W = (0x3BA7CA8485AE67BB, 0x157C4A7FB979379E)


def add128(lo, hi, add_lo, add_hi=0):
    s = lo + add_lo
    return s & M64, (hi + add_hi + (s >> 64)) & M64


def threshold(prob):
    p = np.float32(prob)
    if np.isnan(p):
        return 0
    return int(np.float32(p * np.float32(65535.0)))


def bit_block(key, counter, i, t):
    # One range per block: the states start from this block's counter.
    c0 = add128(counter[0], counter[1], 128 * i)
    d0 = add128(c0[0], c0[1], 1, 1)
    k1 = blk(*key)
    k2 = blk(key[0] + W[0], key[1] + W[1])
    s1, s2, s3, s4 = blk(*c0), blk(*d0), blk(*d0), blk(*c0)
    words = [0] * 8
    for r in range(4):
        s1, s2, s3, s4 = aes_round(s1, k1), aes_round(s2, k2), aes_round(s3, k1), aes_round(s4, k2)
        order = [s1, s2, s4, s3] if r == 0 else [s1, s2, s3, s4]
        for j in range(8):
            for q, st in enumerate(order):
                if word(st, j) <= t:
                    words[j] |= 1 << (15 - 4 * r - q)
    return b"".join(struct.pack("<H", w) for w in words)


def byte_block(key, counter, i, t):
    c0 = add128(counter[0], counter[1], 128 * i)
    d0 = add128(c0[0], c0[1], 1, 1)
    k1 = blk(*key)
    k2 = blk(key[0] + W[0], key[1] + W[1])
    s1 = aes_round(blk(*c0), k1)
    s2 = aes_round(blk(*d0), k1)
    s1 = aes_round(s1, k2)
    s2 = aes_round(s2, k2)
    out = bytearray(16)
    for j in range(8):
        out[2 * j] = 1 if word(s2, j) <= t else 0
        out[2 * j + 1] = 1 if word(s1, j) <= t else 0
    return bytes(out)


def run_sequence(bit_mask, launches):
    key = None
    counter = (0, 0)
    lines = []
    for seed, seed2, count, prob in launches:
        if key is None:
            key = (seed2 & M64, seed & M64)
        granule = 128 if bit_mask else 16
        length = (count + granule - 1) // granule * granule
        nbytes = length // 8 if bit_mask else length
        p = np.float32(prob)
        eps = np.float32(2.0**-23)
        if p <= eps:
            mask = bytes(nbytes)
        elif abs(p - np.float32(1.0)) <= eps:
            mask = bytes([0xFF if bit_mask else 0x01]) * nbytes
        else:
            t = threshold(p)
            gen = bit_block if bit_mask else byte_block
            mask = b"".join(gen(key, counter, i, t) for i in range(length // granule))
            counter = add128(counter[0], counter[1], length + 1021)
        bits = struct.unpack("<I", struct.pack("<f", p))[0]
        kernel = "DropoutGenMask" if bit_mask else "DropoutGenMaskV3"
        lines.append(f"{kernel} {seed} {seed2} {count} {bits:08x} {mask.hex() or '-'}")
    return lines


LAUNCHES = [
    (12345, 678, 1000, 0.5),
    (1, 2, 1, 0.9),           # later attributes have no effect
    (0, 0, 0, 0.3),           # empty mask, counter still moves by 1021
    (0, 0, 300, 0.1),
    (0, 0, 256, 0.0),         # all dropped, counter unchanged
    (0, 0, 130, 1.0),         # all kept, counter unchanged
    (0, 0, 4096, 0.75),
]


def aes_vectors():
    rng = np.random.RandomState(2026)
    lines = []
    for _ in range(6):
        key = bytes(rng.randint(0, 256, 16, dtype=np.uint8))
        pt = bytes(rng.randint(0, 256, 16, dtype=np.uint8))
        ct = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()],
                            input=pt, capture_output=True, check=True).stdout
        lines.append(f"{key.hex()} {pt.hex()} {ct.hex()}")
    return lines


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = run_sequence(True, LAUNCHES) + run_sequence(False, LAUNCHES)
    with open(os.path.join(here, "dropout_goldens.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(here, "aes_vectors.txt"), "w") as f:
        f.write("\n".join(aes_vectors()) + "\n")


if __name__ == "__main__":
    main()
