#!/usr/bin/python3
"""Checks the safety manager's subsystem records field by field.

Usage: kaspind_safety_check.py BLOB CHIP_TYPE K:CHIP:SUBSYS:PHYS...
BLOB holds, per subsystem, the node record (128 bytes), the three sensor
records (120 each), the interrupt and error hardware records (640 each) and
the interrupt descriptor (72). Pointer fields are checked by the caller;
here they only have to be non-zero. Every byte not named must be zero.
Prints "ok" or one line per mismatch.
"""
import struct
import sys

NODE, SENSOR, HW, DESC = 128, 120, 640, 72
PER = NODE + 3 * SENSOR + 2 * HW + DESC
SENSORS = [(192, b"DVPP_Soc_Event", 0xffff, 0xffbf),
           (195, b"DVPP_Soc_Event1", 0xffff, 0x7fff),
           (201, b"DVPP_Soc_Event7", 0xffff, 0xffff)]
errors = []


def check(name, rec, fields, pointers=()):
    """fields: (offset, struct format, expected); pointers: offsets of u64s that must be set."""
    named = bytearray(len(rec))
    for off, fmt, want in fields:
        size = struct.calcsize("<" + fmt)
        got = struct.unpack_from("<" + fmt, rec, off)
        got = got[0] if len(got) == 1 else got
        if fmt.endswith("s"):
            got = got.split(b"\0")[0]
            if rec[off + len(want)] != 0:
                errors.append(f"{name}@{off}: not NUL-terminated")
        if got != want:
            errors.append(f"{name}@{off}: {got!r} != {want!r}")
        named[off:off + size] = b"\1" * size
    for off in pointers:
        if struct.unpack_from("<Q", rec, off)[0] == 0:
            errors.append(f"{name}@{off}: null pointer")
        named[off:off + 8] = b"\1" * 8
    for i, b in enumerate(rec):
        if not named[i] and b:
            errors.append(f"{name}@{i}: stray byte {b:#x}")
            break


def main():
    blob = open(sys.argv[1], "rb").read()
    chip_type = int(sys.argv[2])
    m = 0x1303 if chip_type == 3 else 0x1323
    subs = [tuple(int(x, 0) for x in a.split(":")) for a in sys.argv[3:]]
    if len(blob) != PER * len(subs):
        print(f"blob size {len(blob)} != {PER * len(subs)}")
        return
    for k, chip, subsys, phys in subs:
        base = k * PER
        node = blob[base:base + NODE]
        check(f"node{k}", node, [(16, "I", 104), (20, "I", k), (28, "16s", f"DVPP-SUBSYS-{k}".encode()),
                                 (48, "Q", 1), (56, "I", 1), (60, "I", chip)], pointers=(120,))
        for slot, (stype, sname, m1, m2) in enumerate(SENSORS):
            off = base + NODE + slot * SENSOR
            check(f"sensor{k}.{slot}", blob[off:off + SENSOR],
                  [(0, "B", stype), (1, "20s", sname), (22, "H", 111), (24, "I", 0), (28, "I", 0),
                   (72, "I", 1), (80, "I", 0), (84, "I", 1), (96, "Q", k << 16 | stype),
                   (104, "I", m1), (108, "I", m2)], pointers=(88,))
        for which, (code, regs, mask) in enumerate([(7, (0x2c00, 0x2c00, 0x2c04), m),
                                                    (23, (0x2c00, 0x2c00, 0x2c08), 0)]):
            off = base + NODE + 3 * SENSOR + which * HW
            fields = [(0, "I", 9 + subsys), (4, "I", 1), (8, "I", code), (16, "Q", phys), (24, "Q", 0x10000),
                      (32, "Q", 0), (40, "I", 6), (80, "B", 1), (84, "I", 0x2c0c), (88, "I", ~m & 0xffffffff)]
            for i, r in enumerate(regs):
                fields += [(56 + 8 * i, "I", r), (60 + 8 * i, "I", mask)]
            check(f"hw{k}.{which}", blob[off:off + HW], fields, pointers=(48,))
        off = base + NODE + 3 * SENSOR + 2 * HW
        check(f"desc{k}", blob[off:off + DESC], [(0, "I", chip), (4, "I", 0), (32, "I", 2), (40, "Q", 0)],
              pointers=(8, 24, 64))
    print("\n".join(errors) if errors else "ok")


if __name__ == "__main__":
    main()
