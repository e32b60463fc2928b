# Reference check of the ECC block in a flash image: every device area's
# multi-bit and single-bit CRC as crcmod's "modbus" computes it. Prints one
# line per area: "<dev> <multi ok> <single ok>".
import struct
import sys

import crcmod.predefined

crc = crcmod.predefined.mkCrcFun("modbus")
assert crc(b"123456789") == 0x4B37
path, offset, devices = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3])
with open(path, "rb") as f:
    f.seek(offset)
    block = f.read(0x10000)
for d in range(devices):
    a = block[d * 0x4000:(d + 1) * 0x4000]
    length, stored = struct.unpack_from("<H", a, 12)[0], struct.unpack_from("<H", a, 22)[0]
    count, single = struct.unpack_from("<I", a, 0x1020)[0], struct.unpack_from("<H", a, 0x1026)[0]
    multi_ok = crc(a[0x20:0x20 + length]) == stored
    single_ok = crc(a[0x1040:0x1040 + 48 * count]) == single
    print(d, int(multi_ok), int(single_ok))
