#!/usr/bin/python3
"""Checks what the media black box hands the black-box service and writes
into its area, parsed with struct from an independent transcription of the
record layouts.

  kaspind_bbox_check.py exceptions FILE
      FILE holds the 104-byte exception records in registration order.
  kaspind_bbox_check.py area FILE BLOCK ID SEC USEC OFFSET SIZE TEXT
      (SEC - takes any time stamp)
      FILE holds the area; block BLOCK's entry must carry the other values
      and its data must start with TEXT.
Prints "ok" or the first difference (exit status 1).
"""
import struct
import sys

ENGINE = {1: "DVPP_VENC", 2: "DVPP_JPEGE", 3: "DVPP_VDEC", 4: "DVPP_JPEGD", 5: "DVPP_VPC"}
EXCEPTIONS = [
    (0xA6141003, "Dvpp Venc reset fail"), (0xA2141004, "Dvpp Venc watchdog fail"),
    (0xA6141001, "Dvpp Venc init core fail"), (0xA6141002, "Dvpp Venc request irq fail"),
    (0xA6141005, "Dvpp Venc resume or suspend fail"), (0xA2141006, "Dvpp Venc shutdown fail"),
    (0xA6142003, "Dvpp Jpege reset fail"), (0xA6142001, "Dvpp Jpege init core fail"),
    (0xA2142004, "Dvpp Jpege watchdog fail"), (0xA6142002, "Dvpp Jpege request irq fail"),
    (0xA2142006, "Dvpp Jpege shutdown fail"), (0xA6143003, "Dvpp Vdec reset fail"),
    (0xA6143004, "Dvpp Vdec interrupt fail"), (0xA6143001, "Dvpp Vdec init core fail"),
    (0xA6143002, "Dvpp Vdec request irq fail"), (0xA6143005, "Dvpp Vdec resume or suspend fail"),
    (0xA2143006, "Dvpp Vdec shutdown fail"), (0xA6144003, "Dvpp Jpegd reset fail"),
    (0xA6144001, "Dvpp Jpegd init core fail"), (0xA2144004, "Dvpp Jpegd watchdog fail"),
    (0xA6144002, "Dvpp Jpegd request irq fail"), (0xA2144006, "Dvpp Jpegd shutdown fail"),
    (0xA6145003, "Dvpp Vpc reset fail"), (0xA6145002, "Dvpp VPC request irq fail"),
    (0xA2145004, "Dvpp VPC watchdog fail"), (0xA6145001, "Dvpp VPC init core fail"),
    (0xA6145005, "Dvpp VPC resume suspend fail"), (0xA2145006, "Dvpp VPC shutdown fail"),
    (0xA2145000, "Dvpp VPC dump reg"), (0x96145003, "Dvpp Vpc reset fail recover"),
    (0x92145004, "Dvpp VPC watchdog fail recover"), (0x96144003, "Dvpp Jpegd reset fail recover"),
    (0x96142003, "Dvpp Jpege reset fail recover"), (0x92142004, "Dvpp Jpege watchdog fail recover"),
    (0x96143003, "Dvpp Vdec reset fail recover"), (0x96141003, "Dvpp Venc reset fail recover"),
    (0x92141004, "Dvpp Venc watchdog fail recover"),
]
RECORD = struct.Struct("<IIQQIB16s48s3xQ")
ENTRY = struct.Struct("<QQIIII")


def cstr(b):
    end = b.index(b"\0")
    if any(b[end:]):
        raise ValueError("bytes after the terminator")
    return b[:end].decode()


def fail(msg):
    print(msg)
    sys.exit(1)


def check_exceptions(path):
    data = open(path, "rb").read()
    if len(data) != RECORD.size * len(EXCEPTIONS):
        fail("%d bytes of records" % len(data))
    for i, (eid, desc) in enumerate(EXCEPTIONS):
        f = RECORD.unpack_from(data, i * RECORD.size)
        want = (eid, eid, 512, 512, 0x02030A35, 1)
        if f[:6] != want:
            fail("record %d: %r" % (i, f[:6]))
        if cstr(f[6]) != ENGINE[(eid >> 12) & 7] or cstr(f[7]) != desc:
            fail("record %d: names %r %r" % (i, f[6], f[7]))
        if f[8] != 0 or any(data[i * RECORD.size + 93:i * RECORD.size + 96]):
            fail("record %d: tail not zero" % i)


def check_area(path, block, eid, sec, usec, offset, size, text):
    data = open(path, "rb").read()
    magic, count = struct.unpack_from("<IB", data, 0)
    if data[:4] != b"2.1V" or magic != 0x56312E32 or count != 6:
        fail("header %r %d" % (data[:4], count))
    got = ENTRY.unpack_from(data, 8 + 32 * block)
    if sec is None:  # a time stamp the dump took itself
        sec, usec = got[0], got[1]
    if got != (sec, usec, eid, offset, size, size):
        fail("entry %d: %r" % (block, got))
    if not data[offset:].startswith(text.encode()):
        fail("data %r" % data[offset:offset + len(text)])


if sys.argv[1] == "exceptions":
    check_exceptions(sys.argv[2])
else:
    a = sys.argv
    stamp = (None, None) if a[5] == "-" else (int(a[5]), int(a[6]))
    check_area(a[2], int(a[3]), int(a[4], 0), stamp[0], stamp[1], int(a[7]), int(a[8]), a[9])
print("ok")
