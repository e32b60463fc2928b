#!/usr/bin/env python3
"""Expected register images of an H.265 channel's tiles, written out from the
field tables on their own (no code shared with the module).

  h265e_reg_golden.py CASE.json

CASE.json: {"lp": {"scene": S, "power": P} or null, "start": "init" or "a5",
            "frames": [frame, ...]} with the frame's inputs as
            h265e_reg_test.cpp writes them.  The three images start cleared
            with the low-power fields and lambda row 0 ("init"), or filled
            with 0xA5 bytes ("a5"); every frame's image steps then run over
            them in turn.

Output, per frame and tile: "image F T HEX" and "direct F T R018 R03C R04C
R050" (the direct registers written over 0xA5A5A5A5); then one "field OFF LEN
NAME" line per field a step writes, naming the bytes a difference lies in.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from h265e_preset_golden import first_frame, low_power, lp_copy, search_window, setb  # noqa: E402

IMAGE_BYTES = 3816
MASK64 = (1 << 64) - 1

# Lambda rows: the values the table gives (words 0-4, 36-39, 40-41, 78-79);
# the words between grow geometrically from word 4 to word 36 and from word
# 41 to word 78.
LAMBDA_GIVEN = [
    ([18, 22, 28, 36, 45], [74711, 94130, 118596, 131071], [193, 216], [15584, 17493]),
    ([18, 23, 29, 36, 46], [75759, 95451, 120260, 131071], [194, 218], [15693, 17615]),
    ([16, 20, 26, 32, 41], [67239, 84717, 106736, 131071], [183, 205], [14785, 16595]),
    ([29, 37, 46, 59, 74], [242430, 305443, 384834, 484861], [246, 276], [28073, 31511]),
    ([36, 45, 57, 72, 91], [131071, 188260, 237192, 262142], [273, 306], [22040, 23170]),
    ([27, 35, 44, 54, 69], [113639, 143177, 180390, 196607], [235, 266], [19221, 20066]),
]


def lambda_row(r):
    head, tail, shead, stail = LAMBDA_GIVEN[r]
    row = [0] * 80
    row[0:5] = head
    row[36:40] = tail
    row[40:42] = shead
    row[78:80] = stail
    for i in range(5, 36):
        row[i] = int(round(head[4] * (tail[0] / head[4]) ** ((i - 4) / 32.0)))
    for i in range(42, 78):
        row[i] = int(round(shead[1] * (stail[0] / shead[1]) ** ((i - 41) / 37.0)))
    return row


# ats_info: target, base, size per address-window type.
ATS = [
    (0xe7fbfffff000, 0xa00000000, 0x400000000),
    (0xffff000000000000, 0x800000000, 0x200000000),
    (0xffff000000000000, 0x0, 0x200000000),
    (0xffff000200000000, 0x800000000, 0x200000000),
    (0xffff000200000000, 0x0, 0x200000000),
    (0x0, 0x0, 0x80000000),
    (0x0, 0x80000000, 0x800000000),
    (0xffff000000000000, 0x880000000, 0x200000000),
]


def image_correction(t):
    target, base, _ = ATS[t]
    return ((target - base) & MASK64) & ~0xFFFFF & MASK64


class Image:
    """An image whose writes carry the name of the field they write."""
    names = {}  # (offset, length) -> name, shared by every image

    def __init__(self, fill):
        self.b = bytearray([fill] * IMAGE_BYTES)
        self.cur = '?'

    def name(self, n):
        self.cur = n

    def _mark(self, off, size):
        Image.names[(off, size)] = self.cur

    def rd(self, off, size):
        return int.from_bytes(self.b[off:off + size], 'little')

    def word(self, off, v):
        self._mark(off, 4)
        self.b[off:off + 4] = (v & 0xFFFFFFFF).to_bytes(4, 'little')

    def dword(self, off, v):
        self._mark(off, 8)
        self.b[off:off + 8] = (v & MASK64).to_bytes(8, 'little')

    def half(self, off, v):
        self._mark(off, 2)
        self.b[off:off + 2] = (v & 0xFFFF).to_bytes(2, 'little')

    def byte(self, off, v):
        self._mark(off, 1)
        self.b[off] = v & 0xFF

    def bits(self, off, lo, n, v, size=1):
        # a field of a byte, u16 or word at `off`; the bytes it spans
        first, last = off + lo // 8, off + (lo + n - 1) // 8
        self._mark(first, last - first + 1)
        cur = self.rd(off, size)
        self.b[off:off + size] = setb(cur, lo, n, v).to_bytes(size, 'little')

    def wbits(self, off, lo, n, v):
        self.bits(off, lo, n, v, 4)


def intra(f):
    return f['pic_kind'] in (4, 5)


def grey(f):
    # the latch itself happens in the per-frame code; the input carries it
    return 1 if f['src']['pixel_format'] == 0 else f['grey_latched']


def base_step(im, f, t, presets):
    tr = f['tiles'][t]
    src = f['src']
    im.name('base: grey flag 0x201')
    im.bits(0x201, 6, 1, grey(f))
    im.bits(0x201, 7, 1, 0)
    im.name('base: word 0x208 (compress, NV21, mode-decision flag)')
    w = 0
    if src['compress_mode'] != 0:
        w = setb(w, 6, 4, 10)
    if src['pixel_format'] == 2:
        w = setb(w, 10, 1, 1)
    if tr['md_flag'] == 1:
        w = setb(w, 2, 1, 1)
    im.word(0x208, w)
    pu = f['pu']
    s1, s2, s3 = pu['s1'] & 1, pu['s2'] & 1, pu['s3'] & 1
    sizes = s3 | s2 << 1 | s1 << 2
    im.name('base: prediction-unit sizes 0x20C/0x20D')
    if intra(f) or f['refresh_pending'] == 1:
        im.bits(0x20D, 0, 4, sizes | 1 << 3)
        im.bits(0x20D, 4, 4, sizes | 1 << 3)
        im.bits(0x20C, 0, 4, s3 << 1 | s2 << 2 | s1 << 3)
        im.bits(0x20C, 4, 1, f['pcm_en'])
        im.bits(0x20C, 5, 1, 0)
    else:
        im.bits(0x20D, 0, 4, sizes | (f['lp_inter1'] & 1) << 3)
        im.bits(0x20D, 4, 4, sizes | (f['lp_inter2'] & 1) << 3)
        im.bits(0x20C, 0, 4, s3 << 1 | s2 << 2 | s1 << 3)
    im.name('base: byte 0x854 bits 2-4 (frame flag B)')
    im.bits(0x854, 2, 2, 0)
    im.bits(0x854, 4, 1, tr['frm_flag_b'])
    im.name('base: byte 0x210 (tiles)')
    im.bits(0x210, 0, 1, 1)
    im.bits(0x210, 1, 1, 1 if f['tile_num'] > 1 else 0)
    im.name('base: slice split 0x214/0x216')
    if f['tile_num'] == 3 and not f['split_enable']:
        im.bits(0x216, 0, 2, 3)
        im.half(0x214, ((src['height'] + 63) >> 7) - 1)
    else:
        im.bits(0x216, 1, 1, f['split_enable'])
        im.bits(0x216, 0, 1, f['split_mode'] & 1)
        im.half(0x214, f['split_size'] - (1 if f['split_mode'] == 1 else 0))
    im.name('base: target bits per row 0x218')
    im.wbits(0x218, 0, 20, tr['target_bits_row'])
    deblocking(im, f)
    intra_refresh(im, f, t)
    im.name('base: intra angles 0x234-0x250')
    for g in range(4):
        for k in range(4):
            im.byte(0x234 + 8 * g + k, 0xFF)
        im.bits(0x238 + 8 * g, 0, 3, 1)
    im.name('base: fixed search settings 0x254-0x260, 0x2E4')
    im.bits(0x254, 0, 1, 0)
    im.bits(0x254, 4, 3, 2)
    im.bits(0x258, 0, 3, 3)
    im.bits(0x258, 4, 3, 3)
    im.byte(0x25C, 2)
    im.byte(0x260, 2)
    im.byte(0x2E4, 2)


def deblocking(im, f):
    im.name('deblocking 0x674/0x675')
    im.bits(0x675, 0, 2, f['dblk_disable'] & 3)
    im.bits(0x674, 4, 4, f['dblk_tc'] & 0xF)
    im.bits(0x674, 0, 4, f['dblk_beta'] & 0xF)


def intra_refresh(im, f, t):
    # Start and length of the window come in the tile record (the per-frame
    # code computes them); p and u are the window's position and width.
    tr = f['tiles'][t]
    im.name('refresh window 0x214-0x230')
    if tr['refresh_active'] == 1 and f['ir_on'][t]:
        p, u = f['ir_pos'][t], f['ir_unit'][t]
        start, length = tr['ir_start'], tr['ir_len']
        if p == 0 and f['refresh_pending'] == 1:
            im.half(0x214, 0)
            im.byte(0x224, 0)
            im.bits(0x216, 0, 1, 1)
            im.bits(0x216, 1, 1, 0)
        im.bits(0x225, 0, 1, 0)
        im.wbits(0x22C, 0, 18, start)
        im.wbits(0x230, 0, 18, length)
        if start == 0 or length == 0:
            im.half(0x228, 0)
            im.bits(0x22A, 0, 1, 0)
        else:
            im.bits(0x22A, 0, 1, 1)
            # (p / u) x 64 - 64, taken as 0 where it would wrap below 0
            rows = p // u if u else 0
            im.half(0x228, rows * 64 - 64 if rows else 0)
    else:
        im.half(0x228, 0)
        im.bits(0x22A, 0, 1, 0)
        im.bits(0x225, 0, 1, 0)
        im.wbits(0x22C, 0, 18, 0)
        im.wbits(0x230, 0, 18, 0)


def common_step(im, f, t):
    tr = f['tiles'][t]
    src = f['src']
    im.name('common: tile geometry 0x400-0x40E')
    im.word(0x400, 3 if f['tile_num'] > 1 else 0)
    im.half(0x404, src['width'] - 1)
    im.half(0x406, src['height'] - 1)
    im.word(0x408, sum(f['tile_widths'][:t]) & 0xFFFF)
    if f['tile_num'] <= 1:
        im.word(0x40C, 0)
    else:
        im.half(0x40C, f['tile_widths'][t] - 1)
        im.half(0x40E, src['height'] - 1)
    im.name('common: entropy 0x410/0x411')
    im.bits(0x410, 4, 2, f['entropy'] & 3)
    if intra(f) or f['refresh_pending'] == 1:
        im.bits(0x411, 4, 1, 0)
        im.bits(0x410, 0, 2, 0)
    rec, r0, r1 = f['rec'], f['ref0'], f['ref1']
    im.name('common: reference flags 0x414')
    im.bits(0x414, 6, 2, 0)
    if intra(f):
        im.word(0x414, 0)
    else:
        lt = r0['ref'][0][1] & 3
        if r0['ref_num'] == 2 and r0['ref'][1][1]:
            lt |= 2
        im.bits(0x414, 4, 2, lt)
        im.bits(0x414, 1, 1, 1)
        lt = rec['ref'][0][1] & 3
        if r1 is not None and rec['ref_num'] > 1 and rec['ref'][1][1]:
            lt |= 2
        im.bits(0x414, 2, 2, lt)
    im.name('common: frame flag A 0x418/0x41C')
    im.bits(0x418, 0, 1, tr['frm_flag_a'])
    im.bits(0x41C, 0, 2, 3 if tr['frm_flag_a'] == 1 else 0)
    im.name('common: POC 0x420')
    im.word(0x420, f['poc'] - (1 if f['poc_after_copy'] else 0))
    im.name('common: reference POCs 0x424-0x434')
    if not intra(f) and rec['ref_num'] >= 1:
        im.word(0x424, r0['poc'])
        if rec['ref_num'] != 1:
            im.word(0x428, r1['poc'])
        col = r1 if f['pic_kind'] == 10 else r0
        im.word(0x42C, col['poc'])
        if col['ref_num'] >= 1:
            im.word(0x430, col['ref'][0][3])
            if rec['ref_num'] != 1:
                im.word(0x434, col['ref'][1][3])
    im.name('common: 0x43A')
    im.half(0x43A, 0x2601 if intra(f) else 0x201)
    im.name('common: merge candidates 0x439')
    im.bits(0x439, 0, 3, f['pu']['max_merge_cand'] & 7)
    im.name('common: normal slice-header block 0x43C-0x460')
    b = tr['block'][0]
    im.half(0x440, b[0] >> 16)
    for i in range(8):
        im.word(0x444 + 4 * i, b[1 + i])
    im.bits(0x43C, 0, 5, b[9])
    im.half(0x43E, b[10])
    im.name('common: I-slice slice-header block 0x464-0x488')
    if f['refresh_pending'] == 1:
        b = tr['block'][1]
        im.half(0x468, b[0] >> 16)
        for i in range(8):
            im.word(0x46C + 4 * i, b[1 + i])
        im.bits(0x464, 0, 5, b[9])
        im.half(0x466, b[10])
    else:
        # Only a refresh start carries the I-slice block: the lengths of a
        # stale one are cleared so that a later picture does not read as one.
        im.bits(0x464, 0, 5, 0)
        im.half(0x466, 0)
    im.name('common: stream limit 0x4D8')
    im.word(0x4D8, 2 * f['ring_buf_len'][t])
    im.name('common: pts 0x4DC/0x4E0')
    im.word(0x4DC, src['pts'] & 0xFFFFFFFF)
    im.word(0x4E0, src['pts'] >> 32)


def preset_copies(im, p):
    im.name('preset copies')
    im.bits(0x568, 1, 1, (p[8] >> 1) & 1)
    im.word(0x540, p[9])
    for m, off in ((10, 0x504), (11, 0x508), (12, 0x50C)):
        im.word(off, p[m])
    im.bits(0x512, 0, 4, p[13] & 0xF)
    im.bits(0x511, 0, 6, (p[13] >> 8) & 0x3F)
    im.byte(0x528, p[14] & 0xFF)
    im.bits(0x52A, 0, 2, (p[14] >> 16) & 3)
    im.word(0x524, p[15])
    im.bits(0x521, 4, 4, (p[16] >> 12) & 0xF)
    im.bits(0x522, 0, 4, (p[16] >> 16) & 0xF)
    for i, off in enumerate((0x698, 0x69C, 0x6A0, 0x6A4)):
        im.word(off, p[17 + i])
    for i, off in enumerate((0x600, 0x60C, 0x618, 0x604, 0x610, 0x61C, 0x608, 0x614, 0x620)):
        im.word(off, p[21 + i])
    for i in range(21):
        im.word(0x594 + 4 * i, p[30 + i])
    im.bits(0x56C, 0, 4, p[51] & 0xF)
    im.word(0x570, p[52])
    im.word(0x574, p[53])
    im.half(0x630, p[54] & 0xFFFF)
    for m, off in ((55, 0x634), (56, 0x638), (57, 0x63C), (58, 0x590), (59, 0x640), (60, 0x644),
                   (61, 0x678), (62, 0x67C), (63, 0x680), (64, 0x684), (67, 0x518)):
        im.word(off, p[m])
    im.bits(0x844, 0, 4, p[65] & 0xF)


def md_step(im, f, t, presets, flags):
    tr = f['tiles'][t]
    p = presets[tr['level']][tr['group']]
    preset_copies(im, p)
    im.name('mode decision: constants')
    im.half(0x544, 0x400)
    im.byte(0x546, 0x3C)
    im.wbits(0x500, 0, 6, 0)
    im.wbits(0x500, 8, 6, 0x33)
    im.wbits(0x500, 16, 4, 4)
    im.bits(0x510, 0, 6, 0)
    im.bits(0x51C, 0, 5, 0x1A)
    im.bits(0x51D, 0, 1, 0)
    im.bits(0x51D, 1, 1, 0)
    im.bits(0x51D, 4, 1, 0)
    im.bits(0x520, 0, 6, 8)
    im.bits(0x521, 0, 1, 1)
    im.bits(0x521, 1, 2, 0)
    im.bits(0x52A, 4, 2, 0)
    for lo, n, v in ((0, 4, 4), (4, 6, 51), (12, 6, 10), (24, 1, 0)):
        im.wbits(0x52C, lo, n, v)
    for lo, n, v in ((0, 1, 0), (4, 4, 1), (8, 4, 0)):
        im.wbits(0x534, lo, n, v)
    for lo, n, v in ((0, 1, 0), (4, 6, 51), (12, 6, 10), (20, 2, 3), (22, 2, 0)):
        im.wbits(0x538, lo, n, v)
    im.wbits(0x53C, 16, 7, 5)
    im.wbits(0x53C, 23, 7, 5)
    for i, v in enumerate((0x85, 0x7B, 0x85, 0x7D, 0x01, 0x02, 0x28, 0x64)):
        im.byte(0x548 + i, v)
    im.word(0x550, 0x16B20040)
    im.bits(0x55C, 0, 10, 0, 2)
    im.bits(0x560, 0, 10, 0, 2)
    im.bits(0x55E, 0, 10, 0xFF, 2)
    im.bits(0x562, 0, 10, 0xFF, 2)
    im.half(0x564, 0x55AB)
    im.bits(0x56C, 4, 1, 0)
    im.bits(0x57B, 0, 3, 0)
    im.bits(0x57B, 4, 3, 0)
    im.word(0x588, 0)
    im.word(0x628, 0)
    im.byte(0x648, 1)
    im.bits(0x649, 2, 5, 1)
    im.byte(0x64A, 3)
    im.bits(0x64B, 2, 5, 2)
    im.byte(0x64C, 4)
    im.bits(0x64D, 0, 4, 4)
    for i, v in enumerate((100, 0x87, 0x8C, 0xE6, 0x74, 0x8C, 0x78, 0x88)):
        im.byte(0x650 + i, v)
    for i, v in enumerate((0x10C, 0x14A, 100, 0x104, 0x10, 0xF0, 0x10, 0xF0)):
        im.bits(0x658 + 2 * i, 0, 9, v, 2)
    im.bits(0x668, 0, 13, 4, 2)
    im.bits(0x66A, 0, 1, 1)
    im.word(0x66C, 0x140F0A05)
    im.byte(0x670, 0x5A)
    for off, v in ((0x688, 0), (0x68C, 0), (0x690, 0), (0x694, 13)):
        im.word(off, v)
    for off in range(0x6A8, 0x6BC, 4):
        im.word(off, 0)
    im.name('mode decision: channel id 0x556, intra 0x554')
    im.byte(0x556, f['chn_id'] & 0xFF)
    im.bits(0x554, 0, 1, 1 if intra(f) else 0)
    im.name('mode decision: scene word 0x624')
    if f['scene_mode'] == 1:
        im.word(0x624, 0x26)
    else:
        im.byte(0x624, 0x26)
        im.bits(0x625, 0, 6, 0)
        im.bits(0x626, 0, 3, 0)
    deblocking(im, f)
    im.name('mode decision: skip fields 0x840-0x847')
    im.bits(0x844, 5, 1, f['pu']['inter_tdepth'] & 1)
    im.bits(0x847, 2, 1, f['skipw_valid'])
    if f['skipw_valid'] == 1 or f['skip_bias_en'] == 1 or tr['pb_mode'] == 1:
        im.word(0x840, 0)
        im.bits(0x844, 0, 4, 0xF)
    else:
        im.bits(0x844, 0, 4, p[65] & 0xF)
        im.word(0x840, 0)
    im.name('mode decision: skip coefficients 0x530, 0x58C/0x58D')
    if flags['skip_coef_apply'] == 1:
        im.bits(0x530, 0, 1, 1)
        im.wbits(0x530, 4, 5, f['skip_coef_fg'] & 0x1F)
        im.wbits(0x530, 12, 5, f['skip_coef_bg'] & 0x1F)
    else:
        im.bits(0x530, 0, 1, 0)
        im.wbits(0x530, 4, 5, 8)
        im.wbits(0x530, 12, 5, 8)
    im.byte(0x58C, 8)
    im.bits(0x58D, 0, 5, 8)
    if tr['pb_mode'] == 2:
        im.name('mode decision: P/B mode 2')
        im.bits(0x530, 0, 1, 1)
        im.wbits(0x530, 4, 5, 4)
        im.wbits(0x530, 12, 5, 8)
        im.byte(0x58C, 4)
        im.bits(0x58D, 0, 5, 20)
        im.bits(0x844, 6, 1, 1)
    if f['pred_mode'] == 1 and f.get('cu_pred') is not None:
        prediction_update(im, f)


CU_MAP = [0, 0, 7, 6, 5, 4, 3, 2, 1, 9, 10, 11, 12, 13, 14, 15]


def prediction_update(im, f):
    """Manual CU costs: the record with each cost mapped goes to the encoder
    unit's prediction update, which writes these fields."""
    rec = f['cu_pred']
    p = [rec[0]] + [CU_MAP[c] if c < 16 else CU_MAP[15] for c in rec[1:]]
    p = [v & 0xF for v in p]
    im.name('prediction update')
    c = im.rd(0x03C, 4)
    c = setb(c, 2, 1, 1)
    for b in (4, 8, 14, 15, 18):
        c = setb(c, b, 1, 0)
    im.word(0x03C, c)
    im.wbits(0x018, 9, 1, 0)
    im.wbits(0x538, 0, 1, 0)
    for b in (0, 1, 2, 4):
        im.bits(0x56C, b, 1, 0)
    inter = p[8] | p[7] << 4 | p[6] << 8 | p[5] << 12
    im.bits(0x618, 0, 16, inter, 4)
    im.bits(0x60C, 0, 16, inter, 4)
    im.bits(0x600, 0, 16, p[4] | p[3] << 4 | p[2] << 8 | p[1] << 12, 4)


def lambda_step(im, f, t):
    tr = f['tiles'][t]
    k = f['pic_kind']
    if f['gop_mode'] == 4:
        row = 2 if k == 4 else 3 if k == 10 else 1
    elif intra(f):
        row = 0
    else:
        row = 1 if k == 9 else (4 if tr['pb_mode'] != 0 else 1)
        if tr['hier_qp_en'] == 1:
            row = 5
    im.name('lambda row %d 0x700-0x83F' % row)
    for i, v in enumerate(lambda_row(row)):
        im.word(0x700 + 4 * i, v)


def low_power_step(im, f, lp, flags):
    F, G, D, S, R = f['pskip'], f['prev_pskip'], f['bg_decision'], f['bg_skip'], f['osd_flag']
    im.name('low power')
    if lp is not None:
        if F == G and D == S and R == 0:
            if flags['lp_changed']:
                lp_copy(im, lp, lp[11] & 1)
        else:
            flags['lp_changed'] = 1
            if F == 0 and G == 1:
                b = 0
            elif S == 1 and (D == 0 or R == 1):
                b = 0
            else:
                b = lp[11] & 1
            lp_copy(im, lp, b)
    im.name('search window 0x21C-0x222')
    search_window(im)
    if intra(f) or f['refresh_pending'] == 1:
        im.name('intra smoothing / constrained intra 0x8D8')
        im.bits(0x8D8, 4, 1, f['intra_smoothing'])
        im.bits(0x8D8, 0, 1, f['cons_intra'])


def addr_step(im, f, t, chip):
    src, rec, r0 = f['src'], f['rec'], f['ref0']
    phys = f['ring_data_phys'][t]
    if chip == 0:
        lbase = src['phys'][0] & ~0xFFFFF
        win = ((f['ring_data_phys'][0] & ~0xFFFFFFFF) - 0x80000000) & MASK64

        def src_rel(a):
            return (a - lbase) & MASK64

        def rel(a):
            return (a - win) & MASK64

        def ctl(a):
            return (a + 0x1000880000000) & MASK64
    else:
        ty = 1 if f['addr_window'] == 0 else f['addr_window']
        corr = image_correction(ty) if ty < 8 else 0

        def src_rel(a):
            return a

        def rel(a):
            return a

        def ctl(a):
            return (a - corr) & MASK64
    im.name('address: source')
    im.dword(0x908, src_rel(src['phys'][0]))
    im.dword(0x918, src_rel(src['phys'][1]))
    im.half(0xB82, src['stride'][0])
    im.half(0xB80, src['stride'][1])
    im.name('address: frame tag 0x4E4')
    im.dword(0x4E4, src['user_virt0'])
    im.name('address: extension planes')
    if chip != 0 and src['dynamic_range'] in (1, 2):
        im.dword(0x910, src['ext_phys'][0])
        im.dword(0x920, src['ext_phys'][1])
        im.half(0xB84, src['ext_stride'][0])
        im.half(0xB86, src['ext_stride'][1])
    else:
        im.dword(0x910, 0)
        im.dword(0x920, 0)
        im.word(0xB84, 0)
    for off in (0x928, 0x930, 0x938):
        im.dword(off, 0)
    im.name('address: reference')
    for off in range(0x940, 0x960, 8):
        im.dword(off, 0)
    if not intra(f) and rec['ref_num'] > 0:
        im.dword(0x940, rel(r0['luma']))
        im.dword(0x948, rel(r0['chroma']))
        im.dword(0x950, 0)
        im.dword(0x958, 0)
        im.dword(0x9E8, rel(r0['pme_info']))
        im.dword(0x9A0, rel(r0['pme']))
        im.dword(0x9C0, rel(r0['tmv']))
        im.half(0xB8A, r0['luma_stride'])
        im.half(0xB88, r0['chroma_stride'])
    im.name('address: reconstruction')
    for off in range(0x960, 0x980, 8):
        im.dword(off, 0)
    im.dword(0x980, rel(rec['luma']))
    im.dword(0x988, rel(rec['chroma']))
    im.half(0xB90, rec['luma_stride'])
    im.half(0xB92, rec['chroma_stride'])
    im.dword(0x990, 0)
    im.dword(0x998, 0)
    im.dword(0x9B0, rel(rec['pme']))
    im.dword(0x9B8, rel(rec['tmv']))
    im.dword(0x9E0, rel(rec['pme_info']))
    im.name('address: strides 0xB94/0xB98')
    ctu16 = ((src['width'] + 63) >> 6) * 16
    im.word(0xB94, ctu16)
    im.word(0xB98, ctu16)
    im.name('address: stream write position 0x9C8')
    im.dword(0x9C8, rel(phys + f['ring_wr_head'][t]))
    im.name('address: stream control words 0x9D0/0x9D8')
    im.dword(0x9D8, ctl(f['ring_rec_phys'][t] + 0x80))
    im.dword(0x9D0, ctl(f['ring_rec_phys'][t] + 0x100))
    im.name('address: work buffers 0xA00-0xA87')
    for off in range(0xA00, 0xA80, 8):
        im.dword(off, 0)  # the tile's work buffers are not in use
    im.name('address: QP map 0x9F8')
    im.dword(0x9F8, rel(f['qpmap']) if f['qpmap'] else 0)
    im.name('address: skip weights 0xA88')
    im.dword(0xA88, rel(f['skipw']) if f['skipw'] else 0)
    im.name('address: 0xA80')
    im.dword(0xA80, 0)


def sse_step(im, f, flags):
    if flags['sse_changed'] != 1 or f['sse'] is None:
        return
    im.name('SSE regions 0xB00-0xB3C')
    for i, r in enumerate(f['sse']):
        if r['enable']:
            x, y = r['x'] >> 6, r['y'] >> 6
            im.word(0xB00 + 8 * i, (x & 0xFFFF) | (y << 16))
            im.word(0xB04 + 8 * i, ((x + (r['w'] >> 6) - 1) & 0xFFFF) | ((y + (r['h'] >> 6) - 1) << 16))
        else:
            im.word(0xB00 + 8 * i, 0x00010001)
            im.word(0xB04 + 8 * i, 0)


def direct(f, t, presets):
    tr = f['tiles'][t]
    p = presets[tr['level']][tr['group']]
    keep = 0xA5A5A5A5
    v = keep & (1 << 26 | 1 << 27 | 1 << 29)
    v = setb(v, 1, 1, 1)
    v = setb(v, 4, 1, 1)
    v = setb(v, 6, 1, tr['sao_luma'])
    v = setb(v, 7, 1, tr['sao_chroma'])
    v = setb(v, 10, 2, tr['slice_type'])
    v = setb(v, 16, 2, 1 if tr['slice_type'] == 0 else 0)
    v = setb(v, 23, 1, 1 if f['tile_num'] > 1 else 0)
    v = setb(v, 9, 1, 0 if f['pred_mode'] == 1 else p[1] & 1)
    v = setb(v, 15, 1, (p[66] >> 8 >> 7) & 1)
    v = setb(v, 21, 1, p[2] & 1)
    if not intra(f):
        rec = f['rec']
        v = setb(v, 14, 1, (rec['ref_num'] - 1) & 1)
        lt = rec['ref'][0][1]
        if rec['ref_num'] == 2:
            lt |= rec['ref'][1][1]
        v = setb(v, 13, 1, lt)
    v = setb(v, 24, 2, 1 if f['src']['dynamic_range'] in (1, 2) else 0)
    v = setb(v, 31, 1, grey(f))
    c = keep
    c = setb(c, 2, 1, p[4] & 1)
    c = setb(c, 4, 1, p[5] & 1)
    c = setb(c, 15, 1, p[6] & 1)
    c = setb(c, 14, 1, p[7] & 1)
    c = setb(c, 11, 1, 0 if intra(f) else 1)
    if f['pred_mode'] == 1:
        c = setb(c, 2, 1, 1)
        for b in (4, 8, 14, 18):
            c = setb(c, b, 1, 0)
    q = keep
    q = setb(q, 0, 5, tr['cr'] & 0x1F)
    q = setb(q, 5, 5, tr['cb'] & 0x1F)
    q = setb(q, 18, 1, p[3] & 1)
    r = setb(keep, 16, 1, 1)
    return v, c, q, r


def main(argv):
    case = json.load(open(argv[0]))
    chip = case['chip_type']
    lp = low_power(case['lp']['scene'], case['lp']['power']) if case['lp'] is not None else None
    presets = first_frame()
    if case['start'] == 'init':
        images = [Image(0) for _ in range(3)]
        flags = {'lp_changed': 1}
        for im in images:
            # creation: cleared, the low-power fields, lambda row 0
            low_power_step(im, {'pskip': 0, 'prev_pskip': 0, 'bg_decision': 0, 'bg_skip': 0, 'osd_flag': 0,
                                'pic_kind': 13, 'refresh_pending': 0}, lp, {'lp_changed': 1})
            for i, v in enumerate(lambda_row(0)):
                im.word(0x700 + 4 * i, v)
        del flags
    else:
        images = [Image(0xA5) for _ in range(3)]
    Image.names.clear()
    out = []
    for n, f in enumerate(case['frames']):
        flags = dict(f['flags'])
        tiles = min(f['tile_num'], 3)
        for t in range(tiles):
            im = images[t]
            base_step(im, f, t, presets)
            common_step(im, f, t)
            md_step(im, f, t, presets, flags)
            lambda_step(im, f, t)
            low_power_step(im, f, lp, flags)
            addr_step(im, f, t, chip)
            sse_step(im, f, flags)
            out.append('image %d %d %s' % (n, t, im.b.hex()))
            out.append('direct %d %d %08x %08x %08x %08x' % ((n, t) + direct(f, t, presets)))
    for (off, size), name in sorted(Image.names.items()):
        out.append('field %d %d %s' % (off, size, name))
    print('\n'.join(out))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
