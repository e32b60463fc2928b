#!/usr/bin/env python3
"""Expected mode-decision presets and low-power fields of an H.265 channel,
written out from the tables on their own (no code shared with the module).

  presets create|first|scene1|scene2   25 lines of 67 hex members (level-major)
  lowpower SCENE POWER                 41 hex words w0..w40
  lpimage SCENE POWER B854             the low-power step over an image of
                                       0xA5 bytes, in hex
"""
import sys

LEVELS, GROUPS, MEMBERS = 5, 5, 67


def blank():
    return [[[0] * (MEMBERS + 1) for _ in range(GROUPS)] for _ in range(LEVELS)]


def setb(v, lo, n, x):
    mask = ((1 << n) - 1) << lo
    return (v & ~mask & 0xFFFFFFFF) | ((x << lo) & mask)


def creation():
    t = blank()
    vals = {6: 1, 9: 0x80800808, 10: 0x3300, 12: 0x3300, 13: 0x3304, 14: 0x00110055, 15: 0x0C080401,
            51: 1, 52: 0x00805E51, 53: 0x4C66, 54: 0x0174, 55: 0x04040202, 56: 0x87A0647F,
            57: 0x008C5080, 58: 4, 59: 0x00020003, 60: 0x00040101}
    for lv in range(LEVELS):
        for g in range(GROUPS):
            for m, v in vals.items():
                t[lv][g][m] = v
    return t


COMMON = {2: 0, 3: 0, 6: 1, 7: 0, 9: 0x80800808, 10: 0x3300, 13: 0x3304, 14: 0x00110055, 15: 0x0C080401,
          16: 0x00055000, 19: 0, 20: 0, 52: 0x00805E51, 53: 0x4C66, 54: 0x0174, 55: 0x04040202,
          56: 0x87A0647F, 58: 4, 61: 0, 62: 0, 63: 0, 64: 0, 65: 0, 66: 0, 67: 0xCC}

LEVEL_ONLY = {
    1: [0, 1, 1, 1, 1], 4: [0, 1, 1, 1, 1], 5: [0, 1, 1, 1, 1], 8: [0, 2, 2, 2, 2],
    11: [0x3300, 0x2A0A, 0x3300, 0x330A, 0x330A],
    12: [0x00021E00, 0x0002280A, 0x0002280A, 0x00022D0A, 0x00022B0A],
    30: [0, 0x040B41B8, 0x040B41AF, 0x040B41AF, 0x040F41FF],
    31: [0, 0x06A3D933, 0x06A3D933, 0x06A3D933, 0x0AA3D933],
    32: [0, 0xBB238931, 0xFF238931, 0xFF238831, 0xDE238821],
    33: [0, 0x040F41FF] + [0x040F41FF] * 3,
    34: [0] + [0x0AA3D933] * 4,
    35: [0] + [0xFF218931] * 4,
    36: [0] + [0x040E41DF] * 4,
    37: [0] + [0x0AA3D933] * 4,
    38: [0, 0xFF216931, 0xFF218931, 0xFF218931, 0xFF218931],
    39: [0] + [0x041F41FF] * 4,
    40: [0, 0x0AA3D933, 0x0AA3D933, 0x0AA3DA36, 0x0AA3D933],
    41: [0] + [0xFF208931] * 4,
    42: [0] + [0x040F41FF] * 4,
    43: [0] + [0x0AA3D933] * 4,
    44: [0] + [0xFF218931] * 4,
    45: [0] + [0x040F41FF] * 4,
    46: [0] + [0x0453D933] * 4,
    47: [0, 0xFF226831, 0xFF228831, 0xFF228831, 0xFF228831],
    48: [0] + [0x040F41FF] * 4,
    49: [0] + [0x0AA3D933] * 4,
    50: [0, 0xFF216831, 0xFF218831, 0xFF218831, 0xFF218831],
    51: [1, 3, 3, 3, 3],
}

# (value of the other groups, {group: own value}) per level.
BY_GROUP = {
    21: [(0x10000000, {4: 0x14442222})] * 2 + [(0x10000000, {1: 0xF0001000, 4: 0x14442222})] * 2
        + [(0x10000000, {1: 0xF1001000, 4: 0x14442222})],
    22: [(0xF2000000, {})] * 2 + [(0xF2000000, {1: 0xF1000000, 4: 0xF1000000})] * 2
        + [(0xF2000000, {1: 0xFF000000, 4: 0xFF000000})],
    23: [(0xF2001000, {})] * 2 + [(0xF2001000, {1: 0xF1001000, 4: 0xF1001000})] * 2
        + [(0xF2001000, {1: 0xFF001000, 4: 0xFF001000})],
    24: [(0x3000F000, {4: 0x14441444})] * 2 + [(0x3000F000, {1: 0xF000, 4: 0x14441444})] * 2
        + [(0x3000F000, {4: 0x14441444})],
    25: [(0xF100, {})] * 2 + [(0xF100, {1: 0xFF00, 4: 0xFF00})] * 3,
    26: [(0xF100, {})] * 2 + [(0xF100, {1: 0xFF00, 4: 0xFF00})] * 3,
    27: [(0x2000, {4: 0x14441444})] * 2 + [(0x2000, {0: 0x1000, 1: 0xF000, 4: 0x14441444})] * 2
        + [(0x2000, {0: 0xF000, 1: 0xF100, 4: 0x14441444})],
    28: [(0xF200, {})] * 2 + [(0xF200, {1: 0xF100, 4: 0xF100})] * 2 + [(0xF200, {1: 0xFF00, 4: 0xFF00})],
    29: [(0xF200, {})] * 2 + [(0xF200, {1: 0xF100, 4: 0xF100})] * 2 + [(0xF200, {1: 0xFF00, 4: 0xFF00})],
    57: [(0x00862880, {}), (0x00862880, {}), (0x00861E80, {})]
        + [(0x00841E80, {1: 0x00821480, 4: 0x00821480})] * 2,
    59: [(0x00020003, {}), (0x00017403, {}), (0x00017403, {1: 0x00010003, 4: 0x00010003}),
         (0x00010003, {}), (0x8003, {})],
    60: [(0x003C0101, {})] * 2 + [(0x003C0101, {4: 0x00280101})] * 2 + [(0x00280101, {})],
}


def first_frame():
    t = creation()
    for lv in range(LEVELS):
        for g in range(GROUPS):
            p = t[lv][g]
            for m, v in COMMON.items():
                p[m] = v
            for m, vs in LEVEL_ONLY.items():
                p[m] = vs[lv]
            for m, cells in BY_GROUP.items():
                other, own = cells[lv]
                p[m] = own.get(g, other)
            p[17] = 0 if g in (0, 2) else 0x04000100
            p[18] = 0 if g in (0, 2) else 0x00400040
    return t


def lo16(v, x):
    return setb(v, 0, 16, x)


def scene(t, mode):
    for lv in range(LEVELS):
        for g in range(GROUPS):
            p = t[lv][g]
            p[16] = setb(setb(p[16], 12, 4, 4), 16, 4, 4)
            p[51] = setb(p[51], 0, 2, 3)
            p[58] = setb(setb(p[58], 0, 8, 2), 12, 4, 2)
            p[56] = 0x87A0647F
            p[4] = p[5] = 1
            p[57] = setb(p[57], 17, 5, 3)
            p[57] = setb(p[57], 9, 8, 20 if mode == 1 else 15)
            p[60] = setb(setb(p[60], 0, 16, 0x0101), 16, 8, 60 if mode == 1 else 30)
            if mode == 1:
                p[21] = 0x13334444
            else:
                p[59] = setb(p[59], 8, 14, 128)
                p[21] = 0xF1111111
            p[22] = 0
            p[23] = 0x1000
            p[24] = lo16(p[24], 0x1444 if mode == 1 else 0xF111)
            p[25] = lo16(p[25], 0)
            p[26] = lo16(p[26], 0)
            p[27] = lo16(p[27], 0x1333 if mode == 1 else 0xF111)
            p[28] = lo16(p[28], 0)
            p[29] = lo16(p[29], 0)
            p[17] = 0x04000100
            p[18] = 0x00400040
            p[65] = setb(p[65], 0, 4, 0xF)
            if mode == 1:
                p[67] = setb(p[67], 0, 8, 0)
        p = t[lv][0]
        p[21] = lo16(p[21], 0)
        p[27] = lo16(p[27], 0x1000)
        p[24] = lo16(p[24], 0x1000)
        p[17] = p[18] = 0
    if mode != 1:
        return t
    for lv in range(LEVELS):
        for g in range(GROUPS):
            p = t[lv][g]
            if lv == 0:
                p[51] = setb(p[51], 0, 2, 0)
                p[4] = p[5] = p[1] = 0
                continue
            p[51] = setb(p[51], 0, 2, 3)
            b1 = {1: 40, 2: 42, 3: 45, 4: 45}[lv]
            p[12] = setb(setb(setb(p[12], 0, 6, 10), 8, 6, b1), 16, 4, 2)
            p[4] = p[5] = 1
            p[8] = setb(p[8], 1, 1, 1)
            p[59] = setb(setb(p[59], 0, 8, 3), 8, 14, 372)
            p[11] = setb(setb(setb(p[11], 0, 8, 10), 8, 8, 51 if lv >= 3 else 42), 16, 4, 0)
            p[1] = 0
        if lv < 2:
            continue
        for g in (1, 4):
            p = t[lv][g]
            if lv == 2:
                p[57] = setb(setb(p[57], 17, 5, 3), 9, 8, 15)
                p[59] = setb(p[59], 8, 14, 256)
            else:
                p[57] = setb(setb(p[57], 17, 5, 1), 9, 8, 12)
                p[59] = setb(p[59], 8, 14, 200)
            p[21] = setb(lo16(p[21], 0x3333 if lv == 4 else 0x4444), 16, 16, 0x1333)
            p[24] = lo16(p[24], 0xF333 if lv == 4 else 0xF444)
            p[27] = lo16(p[27], 0x1333)
        p = t[lv][0]
        if lv == 3:
            p[57] = setb(setb(p[57], 17, 5, 3), 9, 8, 15)
        if lv == 4:
            p[57] = setb(setb(p[57], 17, 5, 2), 9, 8, 12)
        p[27] = lo16(p[27], 0x1000)
        p[21] = lo16(p[21], 0)
        p = t[lv][4]
        p[60] = setb(setb(p[60], 0, 16, 0x0101), 16, 8, 40)
    return t


def low_power(scene_mode, power):
    w = [0] * 41
    w[0] = 0x200 | 1 << 16
    w[1] = 0x100 | 1 << 16
    w[2] = 0xCD63CB53
    w[3] = w[4] = 1
    w[5] = 0x100 | 1 << 16
    w[7] = 3
    w[8] = w[9] = 0x10 | 0x10 << 16
    w[11] = 1
    w[12] = 200
    w[13] = w[14] = 2
    w[15] = 0x640101
    w[16] = 10
    w[17] = 0x96
    w[20] = 0x314 | 5 << 16
    w[21] = 1
    w[22] = 4 | 8 << 9 | 0x30 << 16
    w[23] = 0x804 | 12 << 16
    w[24] = 0x46 | 2 << 8
    w[27] = 0x100
    w[28] = 5 << 8
    w[29] = 0x10000BB8
    w[30] = w[31] = 1
    w[32] = 10 | 16 << 6
    w[33] = 1
    w[34] = 64
    w[35] = 1
    w[36] = 4
    w[37] = 1
    w[39] = w[40] = 1
    if power not in (1, 2):
        w[0] &= ~(1 << 16)
        w[2] &= ~(1 << 15 | 1 << 31)
        w[5] &= ~(1 << 16)
        w[7] &= ~3
        w[17] &= ~(1 << 16)
        w[28] &= ~1
        w[30] &= ~1
        for i in (3, 4, 6, 11, 21, 25, 31, 33, 35):
            w[i] = 0
        w[37], w[38], w[39], w[40] = 1, 0, 1, 1
    elif scene_mode == 0:
        if power == 2:
            w[25] = 1
    elif scene_mode == 1 and power == 1:
        w[7] &= ~3
        w[6] = 1
        w[10] = 4 | 4 << 8
        w[12] = 500
        w[15] = 0xC80101
        w[16] = 20
        w[25] = 1
    elif scene_mode == 1:
        w[0] &= ~(1 << 16)
        w[1] &= ~(1 << 16)
        w[6] = 1
        w[8] = w[9] = 0x20 | 0x20 << 16
        w[21] = 0
        w[12] = 500
        w[15] = 0xC80101
        w[16] = 25
        w[22] = 8 | 12 << 9 | 0x40 << 16
        w[23] = 0xC08 | 16 << 16
        w[10] = 1 | 1 << 8
        w[25] = 1
        w[27] = 0x80
        w[28] |= 1
        w[32] = 15 | 20 << 6
        w[34] = 80
        w[37], w[38], w[39], w[40] = 0, 1, 0, 0
    elif power == 1:
        w[6] = 1
        w[26] = 0x70 | 0x10E << 16
    else:
        w[6] = 1
        w[25] = 1
    return w


class Image:
    def __init__(self):
        self.b = bytearray([0xA5] * 3816)

    def word(self, off, v):
        self.b[off:off + 4] = (v & 0xFFFFFFFF).to_bytes(4, 'little')

    def half(self, off, v):
        self.b[off:off + 2] = (v & 0xFFFF).to_bytes(2, 'little')

    def bits(self, off, lo, n, v, size=1):
        cur = int.from_bytes(self.b[off:off + size], 'little')
        cur = setb(cur, lo, n, v)
        self.b[off:off + size] = cur.to_bytes(size, 'little')


def lp_copy(im, w, b854):
    """Step 2 of the low-power step: the record's words and the step's
    constants (`im` needs word, half and bits)."""
    for word, off in ((0, 0x57C), (1, 0x580), (2, 0x8DC), (5, 0x584), (7, 0x880), (8, 0x884), (9, 0x888),
                      (10, 0x8B8), (15, 0x890), (16, 0x8BC), (17, 0x88C), (20, 0x8B4), (22, 0x8A0),
                      (23, 0x8A4), (24, 0x8A8), (26, 0x8C0), (27, 0x8C4), (28, 0x8C8), (29, 0x8CC),
                      (30, 0x8D0), (32, 0x8B0)):
        im.word(off, w[word])
    for word, off, bit in ((3, 0x8D9, 0), (4, 0x8D9, 4), (6, 0x851, 0), (21, 0x84C, 2), (25, 0x850, 0),
                           (31, 0x84C, 1), (33, 0x844, 4), (35, 0x8D4, 1), (38, 0x8D4, 0)):
        im.bits(off, bit, 1, w[word] & 1)
    im.bits(0x851, 1, 1, 0)
    im.bits(0x854, 1, 1, b854)
    im.half(0x896, w[12])
    im.bits(0x56B, 0, 8, w[13] & 0xFF)
    im.bits(0x56A, 0, 8, w[14] & 0xFF)
    im.bits(0x633, 0, 8, w[18] & 0xFF)
    im.bits(0x632, 0, 8, w[19] & 0xFF)
    im.bits(0x846, 0, 10, w[34], 2)
    im.bits(0x8D4, 5, 18, w[36], 4)
    # the constants of the step
    im.half(0x894, 500)
    im.word(0x898, 0x05050F0F)
    im.bits(0x578, 0, 16, 0x80, 4)
    im.bits(0x578, 16, 1, 0, 4)
    im.bits(0x578, 17, 1, 1, 4)
    im.bits(0x578, 18, 2, 0, 4)
    im.bits(0x8AC, 0, 8, 16)
    im.bits(0x8AD, 0, 8, 20)
    im.bits(0x8AE, 0, 1, 0)
    im.bits(0x8D4, 4, 1, 0)
    im.bits(0x84C, 0, 1, 0)
    im.bits(0x84C, 4, 11, 0, 2)
    im.bits(0x84E, 0, 2, 3)
    im.bits(0x84E, 3, 1, 1)
    im.bits(0x84E, 4, 1, 0)
    im.bits(0x84E, 5, 1, 1)
    im.bits(0x84E, 7, 1, 0)
    im.bits(0x84F, 0, 6, 0x2F)
    im.bits(0x850, 1, 2, 3)
    im.bits(0x850, 4, 2, 0)
    im.word(0x848, 0)


def search_window(im):
    """Step 4: the search window in automatic mode."""
    for off in (0x21C, 0x220):
        im.bits(off, 0, 7, 0x47)
    for off in (0x21E, 0x222):
        im.bits(off, 0, 6, 0x1F)


def lp_image(scene_mode, power, b854):
    im = Image()
    lp_copy(im, low_power(scene_mode, power), b854)
    search_window(im)
    return im


def main(argv):
    if argv[0] == 'presets':
        t = {'create': creation, 'first': first_frame,
             'scene1': lambda: scene(first_frame(), 1), 'scene2': lambda: scene(first_frame(), 2)}[argv[1]]()
        for lv in range(LEVELS):
            for g in range(GROUPS):
                print(' '.join('%08x' % t[lv][g][m] for m in range(1, MEMBERS + 1)))
    elif argv[0] == 'lowpower':
        print(' '.join('%08x' % v for v in low_power(int(argv[1]), int(argv[2]))))
    elif argv[0] == 'lpimage':
        im = lp_image(int(argv[1]), int(argv[2]), int(argv[3]))
        print(im.b.hex())
    else:
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
