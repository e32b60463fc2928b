#!/usr/bin/python3
# Golden CRC-16 values of the inter-core packets, from crcmod's
# "crc-ccitt-false". Writes crc16_golden.txt: one "hex-bytes crc" per line.
import crcmod.predefined

crc = crcmod.predefined.mkCrcFun('crc-ccitt-false')
vectors = [b'123456789', b'', bytes([0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 0x10, 0x03, 0xAA, 0xBB, 0xCC]),
           bytes(range(30)), bytes([0xFF] * 12), bytes([0x00] * 32)]
with open('crc16_golden.txt', 'w') as f:
    for v in vectors:
        f.write('%s %04x\n' % (v.hex() or '-', crc(v)))
