#!/usr/bin/python3
"""Independent reader and writer of master-key export files.

Written from the byte layout of the export file, not from the library:

  read FILE --password HEX
      checks the format flag and the header, derives the encryption key and
      the HMAC key (PBKDF2-HMAC-SHA256, 32 bytes each, with the header's two
      salts and iteration counts), checks the header HMAC (version 2 over
      the header as stored, version 1 over the header in the device's
      little-endian order), decrypts every record (AES-256-CBC, PKCS#7,
      the header's one IV), checks the HMAC over all encrypted records and
      prints one line per key:
          "domain keyId type status reserved created expires hash key"
      with the date-times as YYYY-MM-DDThh:mm:ss/weekday, hash the first 8
      bytes of the key's SHA-256 digest and key the plain key, both in hex.
      Exits 1 with a message on any failure, before printing anything.

  write FILE --password HEX --keys N [--seed S] [--iter I] [--version V]
        [--bad-key-len L]
      writes an export file (version 2 by default) of N keys made from the
      seed and prints their lines as read would. --bad-key-len stores L as
      the first record's key length (the file's HMACs still check), for
      tests of a reader's record checks.
"""
import hashlib
import os
import random
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

FLAG = bytes.fromhex("f506efd8563fd3073fde29d789fed3ec8d48a417c7dd3dd0f3ed927d463aaa0d")
HEADER_LEN = 108
HMAC_LEN = 32
DATA_OFFSET = 32 + HEADER_LEN + HMAC_LEN
RECORD_PLAIN_LEN = 176
RECORD_LEN_MIN, RECORD_LEN_MAX = 176, 352
KEY_MAX = 128
ITER_MAX = 10000000
MAX_KEYS = 4096
CIPHER_AES256_CBC = 7
HMAC_SHA256 = 2052

# version, version2, cipher, iter1, salt1, iv, zero, hmac alg, iter2, salt2,
# record length, count, zero
HEADER_FMT = "HHII16s16s16sII16sII16s"
# domain, key id, key type, status, reserved, two date-times (year, month,
# day, hour, minute, second, weekday), random, key length, key
RECORD_FMT = "IIHBBHBBBBBBHBBBBBB16sI128s"


class MkfError(Exception):
    pass


def order(version):
    # Version 2 stores the records' numbers big-endian; version 1 keeps the
    # device's little-endian order.
    return ">" if version == 2 else "<"


def derive(password, salt, iterations):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                      iterations=iterations).derive(password)


def mac(key, data):
    m = hmac.HMAC(key, hashes.SHA256())
    m.update(data)
    return m.finalize()


def key_line(rec):
    (domain, key_id, key_type, status, reserved,
     cy, cmo, cd, ch, cmi, cs, cw, ey, emo, ed, eh, emi, es, ew,
     _rand, key_len, key) = rec
    plain = key[:key_len]
    return "%u %u %u %u %u %04u-%02u-%02uT%02u:%02u:%02u/%u %04u-%02u-%02uT%02u:%02u:%02u/%u %s %s" % (
        domain, key_id, key_type, status, reserved, cy, cmo, cd, ch, cmi, cs, cw,
        ey, emo, ed, eh, emi, es, ew, hashlib.sha256(plain).digest()[:8].hex(), plain.hex())


def read(path, password):
    data = open(path, "rb").read()
    if len(data) < DATA_OFFSET + HMAC_LEN:
        raise MkfError("file too short")
    if data[:32] != FLAG:
        raise MkfError("not an export file")
    stored = data[32:32 + HEADER_LEN]
    fields = struct.unpack(">" + HEADER_FMT, stored)
    (version, _v2, cipher_alg, iter1, salt1, iv, _z, hmac_alg, iter2, salt2,
     rec_len, count, _z2) = fields
    if version not in (1, 2):
        raise MkfError("version %d" % version)
    if cipher_alg != CIPHER_AES256_CBC or hmac_alg != HMAC_SHA256:
        raise MkfError("algorithms %d %d" % (cipher_alg, hmac_alg))
    if not RECORD_LEN_MIN <= rec_len <= RECORD_LEN_MAX:
        raise MkfError("record length %d" % rec_len)
    if not (1 <= iter1 <= ITER_MAX and 1 <= iter2 <= ITER_MAX):
        raise MkfError("iteration counts %d %d" % (iter1, iter2))
    if count > MAX_KEYS or len(data) != DATA_OFFSET + count * rec_len + HMAC_LEN:
        raise MkfError("record count %d does not fit the file" % count)
    enc_key = derive(password, salt1, iter1)
    mac_key = derive(password, salt2, iter2)
    form = stored if version == 2 else struct.pack("<" + HEADER_FMT, *fields)
    if mac(mac_key, form) != data[32 + HEADER_LEN:DATA_OFFSET]:
        raise MkfError("header HMAC: wrong password or damaged header")
    records = data[DATA_OFFSET:DATA_OFFSET + count * rec_len]
    if mac(mac_key, records) != data[-HMAC_LEN:]:
        raise MkfError("record HMAC")
    lines = []
    for i in range(count):
        dec = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).decryptor()
        padded = dec.update(records[i * rec_len:(i + 1) * rec_len]) + dec.finalize()
        unpad = padding.PKCS7(128).unpadder()
        plain = unpad.update(padded) + unpad.finalize()
        if len(plain) != RECORD_PLAIN_LEN:
            raise MkfError("record %d holds %d bytes" % (i, len(plain)))
        rec = struct.unpack(order(version) + RECORD_FMT, plain)
        if not 1 <= rec[20] <= KEY_MAX:
            raise MkfError("record %d key length %d" % (i, rec[20]))
        lines.append(key_line(rec))
    return lines


def make_keys(n, seed):
    rnd = random.Random(seed)
    keys = []
    for i in range(n):
        key = bytes(rnd.randrange(256) for _ in range(16 * (1 + i % 3)))
        domain = 7 + i % 2
        keys.append((domain, i // 2 + 1, 3, 1 if i < 2 else 0, 0,
                     2024, 5, 6, 7, 8, 9, 1, 2034, 5, 6, 7, 8, 9, 6,
                     os.urandom(16), len(key), key.ljust(KEY_MAX, b"\0")))
    return keys


def write(path, password, keys, iterations, version):
    salt1, iv, salt2 = os.urandom(16), os.urandom(16), os.urandom(16)
    enc_key = derive(password, salt1, iterations)
    mac_key = derive(password, salt2, iterations)
    rec_len = RECORD_PLAIN_LEN + 16  # CBC with PKCS#7 adds a whole block
    fields = (version, 2 if version == 2 else 1, CIPHER_AES256_CBC, iterations, salt1, iv,
              bytes(16), HMAC_SHA256, iterations, salt2, rec_len, len(keys), bytes(16))
    stored = struct.pack(">" + HEADER_FMT, *fields)
    form = stored if version == 2 else struct.pack("<" + HEADER_FMT, *fields)
    records = b""
    for rec in keys:
        pad = padding.PKCS7(128).padder()
        plain = pad.update(struct.pack(order(version) + RECORD_FMT, *rec)) + pad.finalize()
        enc = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).encryptor()
        records += enc.update(plain) + enc.finalize()
    with open(path, "wb") as f:
        f.write(FLAG + stored + mac(mac_key, form) + records + mac(mac_key, records))
    return [key_line(rec) for rec in keys]


def option(args, name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    if default is None:
        raise MkfError("missing " + name)
    return default


def main(argv):
    if len(argv) < 3 or argv[1] not in ("read", "write"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        password = bytes.fromhex(option(argv, "--password"))
        if argv[1] == "read":
            lines = read(argv[2], password)
        else:
            keys = make_keys(int(option(argv, "--keys")), int(option(argv, "--seed", "1")))
            if "--bad-key-len" in argv:
                first = list(keys[0])
                first[20] = int(option(argv, "--bad-key-len"))
                keys[0] = tuple(first)
            lines = write(argv[2], password, keys, int(option(argv, "--iter", "1000")),
                          int(option(argv, "--version", "2")))
    except (MkfError, ValueError, OSError) as e:
        print("mkf_reader: %s" % e, file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
