#!/usr/bin/python3
# Makes devquery_devinfo_golden.h: the ready information device 1 of the
# query tests sends (the model's defaults and the fields the test sets),
# and the 424-byte records that 0x4D14 and 0x4D96 must return for it, laid
# out with Python's struct from the record tables (input record all 0xAB,
# logical id 1). Run: /usr/bin/python3 devquery_devinfo_golden.py > devquery_devinfo_golden.h
import struct

DEVMEM = 0x100000000
ri = bytearray(0x108)
def put(fmt, off, v):
    struct.pack_into('<' + fmt, ri, off, v)

# The model's defaults (100 MHz oscillator, chip type 1).
put('Q', 0x00, DEVMEM + 0x080000)
put('Q', 0x18, 100000000)
put('Q', 0x30, DEVMEM + 0x0c0000)
put('Q', 0x48, 0xffff)
put('I', 0x5c, 4)
put('I', 0x64, 1)
put('I', 0x68, 1)
put('I', 0x6c, 4)
put('I', 0x8c, 0x40000)
put('I', 0x94, 0x10000)
put('I', 0x9c, 1)
# The device fixture: 9 AI cores, die id; the information test's fields.
put('I', 0x70, 9)
# A healthy device: every configured AI CPU and AI core is in use.
ri[0xd5] = 4
ri[0xd6] = 9
put('I', 0xd0, 0xd1e00001)
put('I', 0x80, 0x80808080)
put('Q', 0x28, 0x4242424243434343)
put('Q', 0x08, 1000000000)
put('I', 0x98, 0x15215215)
put('I', 0x90, 7)

def u32(off):
    return struct.unpack_from('<I', ri, off)[0]
def u64(off):
    return struct.unpack_from('<Q', ri, off)[0]

def common(rec):
    rec[0] = ri[0xd4]
    for rec_off, ri_off in [(8, 0x54), (12, 0x58), (16, 0x5c), (20, 0x60), (24, 0x64), (28, 0x68),
                            (44, 0x78), (48, 0x74), (52, 0x80)]:
        struct.pack_into('<I', rec, rec_off, u32(ri_off))
    struct.pack_into('<I', rec, 316, 1)           # TS number
    struct.pack_into('<Q', rec, 320, u64(0x08))
    struct.pack_into('<Q', rec, 352, u64(0x28))

def devinfo():
    rec = bytearray(b'\xab' * 424)
    struct.pack_into('<I', rec, 4, 1)
    common(rec)
    struct.pack_into('<III', rec, 32, u32(0x6c), u32(0x70), u32(0x7c))
    struct.pack_into('<I', rec, 344, u32(0x90))
    struct.pack_into('<I', rec, 368, u32(0x98))
    struct.pack_into('<IIII', rec, 372, ri[0xc8], u32(0xd0), struct.unpack_from('<H', ri, 0x104)[0], ri[0xcb])
    return rec

# 0x4D96 after the device answered message 9 with the model's live values
# (the cycle count at 328 varies and is not part of the golden record).
def h2d_devinfo():
    rec = bytearray(b'\xab' * 424)
    struct.pack_into('<I', rec, 4, 1)
    common(rec)
    struct.pack_into('<III', rec, 32, u32(0x6c), u32(0x70), u32(0x7c))
    struct.pack_into('<Q', rec, 336, 0x1111222233334444)
    struct.pack_into('<I', rec, 344, u32(0x90))
    struct.pack_into('<Q', rec, 360, 0x99aabbccddeeff00)
    struct.pack_into('<I', rec, 368, 0x55667788)
    return rec

def emit(name, data):
    print('const unsigned char %s[%d] = {' % (name, len(data)))
    for i in range(0, len(data), 16):
        print('    ' + ', '.join('0x%02x' % b for b in data[i:i + 16]) + ',')
    print('};')

print('// Made by devquery_devinfo_golden.py; do not edit.')
print('#pragma once')
emit('kGoldenReadyInfo', ri)
emit('kGoldenDevinfo', devinfo())
emit('kGoldenH2dDevinfo', h2d_devinfo())
