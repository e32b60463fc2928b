#!/usr/bin/python3
"""Decodes a captured master-to-agent synchronisation stream on its own.

Reads the messages one by one (12-byte big-endian headers: type, version,
length, counter), the negotiation messages, the parameter record of an
encrypted batch, the batch header and its key records, and checks that the
32-byte trailer is the SHA-256 of everything the batch digests (parameter
header and record, removed-domain ids, batch header, records).

Prints one line per message and per key:
  msg TYPE LENGTH
  key DOMAIN KEYID TYPE STATUS KEYHEX          (plain records)
  enc DOMAIN KEYID TYPE CLASS IVLEN ENCLEN PUBLEN   (encrypted master keys)
  orsel DOMAIN KEYID TYPE STATUS FROM ENCLEN PUBHEX (encrypted orsel keys:
      the private half stays encrypted, the public half is in plain)
  trailer ok
Plain records carry master keys only: one of an asymmetric key type is an
error, and so is an encrypted record whose class does not match its key
type, a master key with a public part, or an orsel record above 1596 bytes.
Exits 1 with "ERROR ..." on anything that does not follow the format.
"""
import hashlib
import struct
import sys

PLAIN_REC = 196
ENC_HEAD = 75
ASYM_TYPES = (4, 6, 7)
ORSEL_SEND_MAX = 1596
FIXED = {2: 8, 3: 64, 4: 168, 5: 4, 6: 4, 10: 2, 11: 28, 20: 4}


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("stream ends at %d, %d bytes wanted" % (self.pos, n))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def left(self):
        return len(self.data) - self.pos


def header(raw):
    mtype, version, length, counter = struct.unpack(">HHII", raw)
    if version != 1:
        raise ValueError("message version %d" % version)
    return mtype, length, counter


def decode(data):
    r = Reader(data)
    lines = []
    digest = None
    key_count = None
    while r.left() > 0:
        raw = r.take(12)
        mtype, length, counter = header(raw)
        lines.append("msg %d %d" % (mtype, length))
        if mtype in FIXED:
            if length != FIXED[mtype] and not (mtype == 6 and length == 8):
                raise ValueError("type %d of length %d" % (mtype, length))
            r.take(length)
            continue
        if mtype == 1:
            if length != 84:
                raise ValueError("parameter record of length %d" % length)
            body = r.take(84)
            digest = hashlib.sha256(raw + body)
            _, key_count, rmv = struct.unpack(">III", body[:12])
            salt_len, iters = struct.unpack(">II", body[44:52])
            if salt_len > 32 or iters != 1 or rmv > 1024:
                raise ValueError("parameter record salt %d iter %d removed %d" %
                                 (salt_len, iters, rmv))
            digest.update(r.take(4 * rmv))
            continue
        if mtype != 0:
            raise ValueError("unknown message type %d" % mtype)
        if length < 32:
            raise ValueError("batch header length %d" % length)
        encrypted = digest is not None
        if digest is None:
            digest = hashlib.sha256()
        digest.update(raw)
        if encrypted:
            for _ in range(key_count):
                head = r.take(ENC_HEAD)
                iv_len, = struct.unpack(">I", head[32:36])
                domain, key_id, _, key_type, status, key_from = struct.unpack(
                    ">IIHHBB", head[36:50])
                klass = head[66]
                enc_len, pub_len = struct.unpack(">II", head[67:75])
                if iv_len > 32 or enc_len > 1084 or pub_len > 512:
                    raise ValueError("record lengths iv %d enc %d pub %d" %
                                     (iv_len, enc_len, pub_len))
                if klass not in (1, 2) or (klass == 2) != (key_type in ASYM_TYPES):
                    raise ValueError("record class %d with key type %d" % (klass, key_type))
                if klass == 1 and pub_len != 0:
                    raise ValueError("master key with a public part of %d" % pub_len)
                if enc_len + pub_len > ORSEL_SEND_MAX:
                    raise ValueError("orsel record of %d bytes" % (enc_len + pub_len))
                data_part = r.take(enc_len + pub_len)
                digest.update(head + data_part)
                if klass == 1:
                    lines.append("enc %d %d %d %d %d %d %d" %
                                 (domain, key_id, key_type, klass, iv_len, enc_len, pub_len))
                else:
                    lines.append("orsel %d %d %d %d %d %d %s" %
                                 (domain, key_id, key_type, status, key_from, enc_len,
                                  data_part[enc_len:].hex()))
        else:
            if (length - 32) % PLAIN_REC != 0:
                raise ValueError("plain batch header length %d" % length)
            for _ in range((length - 32) // PLAIN_REC):
                rec = r.take(PLAIN_REC)
                digest.update(rec)
                domain, key_id, key_type, status = struct.unpack(">IIHB", rec[:11])
                key_len, = struct.unpack(">I", rec[28:32])
                if key_len > 164:
                    raise ValueError("plain key length %d" % key_len)
                if key_type in ASYM_TYPES:
                    raise ValueError("plain record of key type %d" % key_type)
                lines.append("key %d %d %d %d %s" %
                             (domain, key_id, key_type, status, rec[32:32 + key_len].hex()))
        trailer = r.take(32)
        if trailer != digest.digest():
            raise ValueError("trailer is not the SHA-256 of the batch")
        lines.append("trailer ok")
        digest = None
        key_count = None
    return lines


def main():
    if len(sys.argv) != 2:
        print("usage: sync_decode.py CAPTURE", file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        lines = decode(data)
    except ValueError as e:
        print("ERROR %s" % e)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
