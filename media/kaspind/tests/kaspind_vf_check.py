#!/usr/bin/python3
"""Lays out and reads the virtual-device manager's records at their offsets.

  pack instance FILE type dev vf core_num total_core_num aicpu b0 b1 b2
  pack vfinfo FILE dev vf vf_aicpu vfg_aicpu
  unpack instance FILE   prints the same fields, space separated
  unpack vfinfo FILE
"""
import struct
import sys

LAYOUT = {
    # name: (record size, [(offset, field)...])
    "instance": (512, [(0, "type"), (44, "dev"), (48, "vf"), (64, "core_num"), (68, "total_core_num"),
                       (252, "aicpu"), (280, "b0"), (284, "b1"), (288, "b2")]),
    "vfinfo": (864, [(20, "dev"), (24, "vf"), (520, "vf_aicpu"), (856, "vfg_aicpu")]),
}


def main():
    mode, kind, path = sys.argv[1], sys.argv[2], sys.argv[3]
    size, fields = LAYOUT[kind]
    if mode == "pack":
        rec = bytearray(size)
        for (off, _), value in zip(fields, sys.argv[4:]):
            struct.pack_into("<I", rec, off, int(value, 0))
        with open(path, "wb") as f:
            f.write(rec)
    else:
        with open(path, "rb") as f:
            rec = f.read()
        print(" ".join(str(struct.unpack_from("<I", rec, off)[0]) for off, _ in fields))


main()
