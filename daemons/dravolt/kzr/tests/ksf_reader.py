#!/usr/bin/python3
"""Independent reader and version-1 builder of key-store files.

Written from the byte layout of the key-store file, not from the library:

  read FILE --material M [--hw] [--hwkey K] [--lines]
      checks the format flag and the header hash, derives the root master
      key from the record and the 32-byte root-key material in file M,
      decrypts and HMAC-checks every version-1/2 master-key record,
      recomputes the running file digest (and compares it with the
      version-3 trailer), decodes the extension blocks, and prints JSON
      (or, with --lines, one line per key: "domain keyId type status hash
      key", hash and key in hex; then one line per asymmetric key: "asym
      set domain keyId type status pubHash pub priHash pri"). Decrypts the
      asymmetric key sets of the extended section and checks its hash (the
      second digest stream, over the whole file but the version-3 trailer)
      and its HMAC. --hw: the file has the hardware section although it is
      not version 3. --hwkey: file K holds the 32-byte root key of the
      hardware key manager stand-in that the hardware section's persistent
      data seals; the storage root key (SRK) is opened with it, and a
      version-3 file is then read whole: the trailer's file HMAC (SRK bytes
      32..63), every master key (under the SRK with the record's algorithm,
      or under the hardware root key when the algorithm is 0), the
      section's protect keys, private keys and HMAC. Exits 1 with a message
      on any failure.

  build-v1 FILE --material M --keys N [--seed S] [--be-lengths] [--iter I]
      writes a version-1 store of N keys as the little-endian device writes
      it; --be-lengths writes each record's cipher length big-endian with
      algorithm 0 (AES-256-CBC), as a big-endian writer leaves them. Prints
      the key lines.
"""
import hashlib
import json
import random
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

FLAG = bytes.fromhex("5F64978D194F89CFA83F8EE1DB013C0C88424A1CB7FCAD704E4513A51446716C")
RK_LEN = 224
MK_LEN = 256
MAX_KEYS = 4096
BLOB_MAX = 32768


class KsfError(Exception):
    pass


def hash_for_code(code):
    # Codes 0 and 1 name SHA-256, 4 SM3. 2 and 3 (SHA-384/512) do not fit
    # the 32-byte hash fields and are refused.
    if code in (0, 1):
        return hashes.SHA256()
    if code == 4:
        return hashes.SM3()
    raise KsfError("unsupported short code %d" % code)


def digest(code, data):
    h = hashes.Hash(hash_for_code(code))
    h.update(data)
    return h.finalize()


def mac(code, key, parts):
    m = hmac.HMAC(key, hash_for_code(code))
    for p in parts:
        m.update(p)
    return m.finalize()


# Symmetric ids: (kind, key bytes)
SYMM = {5: ("aes-cbc", 16), 7: ("aes-cbc", 32), 8: ("aes-gcm", 16), 9: ("aes-gcm", 32),
        10: ("sm4-cbc", 16), 11: ("sm4-ctr", 16)}


def rmk_len(alg):
    return 32 if alg in (7, 9, 13) else 16


def decrypt(alg, key, iv, data):
    kind, klen = SYMM[alg]
    key = key[:klen]
    if kind == "aes-gcm":
        return AESGCM(key).decrypt(iv, data, None)
    if kind == "sm4-ctr":
        d = Cipher(algorithms.SM4(key), modes.CTR(iv)).decryptor()
        return d.update(data) + d.finalize()
    algo = algorithms.AES(key) if kind == "aes-cbc" else algorithms.SM4(key)
    d = Cipher(algo, modes.CBC(iv)).decryptor()
    padded = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(padded) + u.finalize()


# The hardware key manager stand-in: data under a root key with the encrypt
# extra data as additional data; cipher length = plain length + overhead.
HW_EXTRA = b"hwkeymgr data"
SRK_LEN = 128


def hw_open(key, data, overhead):
    n = len(data) - overhead
    if n < 0:
        raise KsfError("hardware cipher of %d bytes under overhead %d" % (len(data), overhead))
    if overhead >= 28:
        iv, ct, tag = data[:12], data[12:12 + n], data[12 + n:28 + n]
        if any(data[28 + n:]):
            raise KsfError("hardware cipher fill")
        return AESGCM(key).decrypt(iv, ct + tag, HW_EXTRA)
    ct = data[:n]
    m = hmac.HMAC(key, hashes.SHA512_256())
    m.update(ct)
    if m.finalize()[:overhead] != data[n:]:
        raise KsfError("hardware cipher tag")
    m = hmac.HMAC(key, hashes.SHA256())
    m.update(HW_EXTRA + struct.pack("<I", n))
    d = Cipher(algorithms.AES(key), modes.CTR(m.finalize()[:16])).decryptor()
    return d.update(ct) + d.finalize()


class Srk:
    """The storage root key of a version-3 store and the hardware root key
    under which it and (without a soft-level root key) the records lie."""

    def __init__(self, hwkey, cipher):
        self.hwkey = hwkey
        self.overhead = len(cipher) - SRK_LEN
        self.key = hw_open(hwkey, cipher, self.overhead)
        if len(self.key) != SRK_LEN:
            raise KsfError("storage root key of %d bytes" % len(self.key))

    def open(self, alg, iv, data, tag=None):
        """Algorithm 0: the hardware root key; else the SRK's first bytes."""
        if alg == 0:
            return hw_open(self.hwkey, data, self.overhead)
        if alg not in SYMM:
            raise KsfError("algorithm %d" % alg)
        key = self.key[:SYMM[alg][1]]
        return decrypt(alg, key, iv, data) if tag is None else decrypt_tag(alg, key, iv, tag, data)

    def mac(self, code, data):
        return mac(code, self.key[32:64], [data])


def encrypt_cbc(key, iv, data):
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(p.update(data) + p.finalize()) + e.finalize()


def derive_rmk(rk, material):
    m1, m2, salt = rk["m1"], rk["m2"], rk["salt"]
    password = bytes(a ^ b ^ c for a, b, c in zip(m1, m2, material))
    kdf = PBKDF2HMAC(hash_for_code(rk["kdf"]), 64, salt, rk["iter"])
    return kdf.derive(password)


def parse_rk(raw):
    """The root-key record; returns fields in host values."""
    version, origin = struct.unpack(">HH", raw[0:4])
    le = version == 1  # version 1 keeps the counters at 156..167 little-endian
    counters = struct.unpack("<III" if le else ">III", raw[156:168])
    return {
        "version": version, "origin": origin,
        "create": raw[4:12], "expire": raw[12:20],
        "iter": struct.unpack(">I", raw[20:24])[0],
        "m1": raw[24:56], "m2": raw[56:88], "salt": raw[120:152],
        "mkNum": struct.unpack(">I", raw[152:156])[0],
        "update": counters[0], "recLen": counters[1], "shareUpdate": counters[2],
        "hash": raw[168], "hmac": raw[169], "kdf": raw[170],
        "ext": raw[172], "hdrExt": raw[173], "ftrExt": raw[174], "tee": raw[175],
    }


def v1_host_form(raw):
    """Bytes 0..191 of a version-1 record as the little-endian writer held them."""
    b = bytearray(raw[:192])
    for off in (0, 2, 4, 12):  # version, origin, two years
        b[off:off + 2] = b[off:off + 2][::-1]
    for off in (20, 152):
        b[off:off + 4] = b[off:off + 4][::-1]
    return bytes(b)


def info_le(rec):
    """The 28-byte key information with its integers little-endian."""
    b = bytearray(rec[0:28])
    for off, n in ((0, 4), (4, 4), (8, 2), (12, 2), (20, 2)):
        b[off:off + n] = b[off:off + n][::-1]
    return bytes(b)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.fed = bytearray()

    def take(self, n, feed=True):
        if self.pos + n > len(self.data):
            raise KsfError("short read at %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        if feed:
            self.fed += b
        return b

    def u32(self, feed=True):
        return struct.unpack(">I", self.take(4, feed))[0]

    def lenbuf(self, limit, feed=True):
        n = self.u32(feed)
        if n > limit:
            raise KsfError("length %d over %d" % (n, limit))
        return self.take(n, feed)


def read_ext(r, tag):
    got = r.take(1)[0]
    if got != tag:
        raise KsfError("extension tag %d, expected %d" % (got, tag))
    count = r.u32()
    if count > 64:
        raise KsfError("%d sub-records" % count)
    subs = []
    for _ in range(count):
        stag = r.take(1)[0]
        alg = r.u32()
        iv, t, v = r.lenbuf(512), r.lenbuf(512), r.lenbuf(512)
        if any(s["tag"] == stag for s in subs):
            raise KsfError("repeated sub-record tag %d" % stag)
        subs.append({"tag": stag, "alg": alg, "iv": iv.hex(), "authTag": t.hex(), "value": v.hex()})
    return subs


def decrypt_tag(alg, key, iv, tag, data):
    """A cipher text whose authentication tag (GCM) is stored apart."""
    if SYMM[alg][0] == "aes-gcm":
        return AESGCM(key[:SYMM[alg][1]]).decrypt(iv, data + tag, None)
    return decrypt(alg, key, iv, data)


def read_section(r, rk, rmk, srk=None):
    """The extended section: key sets of asymmetric keys behind the base
    data. Every integer is big-endian. Its hash continues the running digest
    of the whole file (the version-3 trailer excepted); its HMAC is keyed
    with the second half of the root master key (versions 1 and 2) or with
    SRK bytes 32..63 (version 3)."""
    if r.take(32) != FLAG:
        raise KsfError("extended section flag")
    head = r.take(45)
    if head[0] != 1:
        raise KsfError("extended header tag %d" % head[0])
    count = struct.unpack(">I", head[1:5])[0]
    if count > 10:
        raise KsfError("%d key sets" % count)
    v = rk["version"]
    sets, tags = [], set()
    for _ in range(count):
        tag = r.take(1)[0]
        key_num = r.u32()
        if key_num > MAX_KEYS:
            raise KsfError("set %d holds %d keys" % (tag, key_num))
        if tag in tags:
            raise KsfError("repeated set tag %d" % tag)
        tags.add(tag)
        protect_tag = r.take(1)[0]
        protect = r.lenbuf(512)
        alg = r.u32()
        iv, auth = r.lenbuf(512), r.lenbuf(512)
        hdr, ftr = r.take(1)[0], r.take(1)[0]
        r.take(18)
        if not iv or not protect:
            raise KsfError("set %d without IV or protect key" % tag)
        entry = {"tag": tag, "protectTag": protect_tag, "alg": alg, "keys": []}
        plain_protect = None
        if v != 3:
            palg = 7 if v == 1 else alg
            plain_protect = decrypt_tag(palg, rmk[:rmk_len(palg)], iv, auth, protect)
        elif srk is not None:
            plain_protect = srk.open(alg, iv, protect, auth)
        if hdr == 1:
            entry["headerExt"] = read_ext(r, 2)
        seen = set()
        for _ in range(key_num):
            block = r.take(55)
            if block[0] != tag:
                raise KsfError("key record tag %d in set %d" % (block[0], tag))
            domain, key_id, carried, key_type, status, origin = struct.unpack(">IIHHBB", block[1:15])
            kalg = struct.unpack(">I", block[31:35])[0]
            kiv, kauth = r.lenbuf(512), r.lenbuf(512)
            key = {"domain": domain, "keyId": key_id, "carried": carried, "keyType": key_type,
                   "status": status, "origin": origin, "create": block[15:23].hex(),
                   "expire": block[23:31].hex(), "alg": kalg}
            if block[35] == 1:
                key["ext"] = read_ext(r, 5)
            pub_hash = r.take(8)
            pub = r.lenbuf(512)
            pri_hash = r.take(8)
            pri = r.lenbuf(1048)
            if (domain, key_id) in seen:
                raise KsfError("repeated key %d/%d" % (domain, key_id))
            seen.add((domain, key_id))
            key["pubHash"], key["pub"] = pub_hash.hex(), pub.hex()
            key["priHash"] = pri_hash.hex()
            if pri and plain_protect is not None:
                if not kiv:
                    raise KsfError("private key without IV")
                a = 7 if v == 1 else kalg
                key["pri"] = decrypt_tag(a, plain_protect[:SYMM[a][1]], kiv, kauth, pri).hex()
            elif pri:
                key["priCipherLen"] = len(pri)
            entry["keys"].append(key)
        if ftr == 1:
            entry["footerExt"] = read_ext(r, 3)
        sets.append(entry)
    computed = digest(rk["hash"], bytes(r.fed))
    # The stored hash and HMAC lie outside the digest.
    stored_hash = r.lenbuf(64, feed=False)
    stored_mac = r.lenbuf(64, feed=False)
    if stored_hash != computed:
        raise KsfError("section hash mismatch")
    if v != 3 and mac(rk["hmac"], rmk[32:64], [computed]) != stored_mac:
        raise KsfError("section HMAC mismatch")
    if v == 3 and srk is not None and srk.mac(rk["hmac"], computed) != stored_mac:
        raise KsfError("section HMAC mismatch")
    return sets


def read_store(data, material, hw=False, hwkey=None):
    r = Reader(data)
    if r.take(32) != FLAG:
        raise KsfError("not a key-store file")
    raw = r.take(RK_LEN)
    rk = parse_rk(raw)
    if rk["version"] not in (1, 2, 3):
        raise KsfError("version %d" % rk["version"])
    if rk["mkNum"] > MAX_KEYS:
        raise KsfError("mkNum %d" % rk["mkNum"])
    form = v1_host_form(raw) if rk["version"] == 1 else raw[:192]
    if digest(rk["hash"], form) != raw[192:224]:
        raise KsfError("header hash mismatch")
    out = {"version": rk["version"], "mkNum": rk["mkNum"], "update": rk["update"],
           "shareUpdate": rk["shareUpdate"], "codes": [rk["hash"], rk["hmac"], rk["kdf"]],
           "flags": [rk["ext"], rk["hdrExt"], rk["ftrExt"], rk["tee"]], "keys": []}
    srk = None
    if rk["version"] == 3 or hw:
        persistent, srk_cipher = r.lenbuf(BLOB_MAX), r.lenbuf(BLOB_MAX)
        out["hardware"] = [len(persistent), len(srk_cipher)]
        if hwkey is not None and rk["version"] == 3:
            srk = Srk(hwkey, srk_cipher)
    rmk = derive_rmk(rk, material) if rk["version"] != 3 else None
    if rk["hdrExt"] == 1:
        out["headerExt"] = read_ext(r, 6)
    rec_len = rk["recLen"] if rk["version"] == 3 else MK_LEN
    if rk["version"] == 3 and not (256 <= rec_len <= BLOB_MAX):
        raise KsfError("record length %d" % rec_len)
    for i in range(rk["mkNum"]):
        rec = r.take(rec_len)
        domain, key_id, key_type, status, origin = struct.unpack(">IIHBB", rec[0:12])
        entry = {"domain": domain, "keyId": key_id, "keyType": key_type, "status": status,
                 "origin": origin}
        if rk["version"] == 3:
            clen = struct.unpack(">I", rec[88:92])[0]
            entry["cipherLen"] = clen
            if srk is not None:
                if 96 + clen > rec_len:
                    raise KsfError("record %d cipher length %d" % (i, clen))
                alg = struct.unpack(">I", rec[28:32])[0]
                plain = srk.open(alg, rec[72:88], rec[96:96 + clen])
                if any(rec[96 + clen:]) or any(rec[32:72]):
                    raise KsfError("record %d reserved bytes" % i)
                entry["hash"] = hashlib.sha256(plain).digest()[:8].hex()
                entry["key"] = plain.hex()
            out["keys"].append(entry)
            continue
        v1 = rk["version"] == 1
        alg = struct.unpack("<I" if v1 else ">I", rec[28:32])[0]
        if v1 and alg == 0:
            alg = 7
        clen = struct.unpack("<I" if v1 else ">I", rec[88:92])[0]
        if clen > BLOB_MAX:
            clen = struct.unpack("<I", struct.pack(">I", clen))[0]  # big-endian writer
        if clen > 128:
            raise KsfError("record %d cipher length %d" % (i, clen))
        plain_len = struct.unpack(">I", rec[92:96])[0]
        if alg not in SYMM:
            raise KsfError("record %d algorithm %d" % (i, alg))
        plain = decrypt(alg, rmk[:rmk_len(alg)], rec[72:88], rec[96:96 + clen])
        if v1:
            parts = [info_le(rec), rec[28:72], struct.pack("<I", plain_len), plain]
        else:
            parts = [rec[0:28], rec[92:96], plain]
        if mac(rk["hmac"], rmk[32:64], parts) != rec[224:256]:
            raise KsfError("record %d HMAC mismatch" % i)
        entry["hash"] = hashlib.sha256(plain).digest()[:8].hex()
        entry["key"] = plain.hex()
        out["keys"].append(entry)
    if rk["ftrExt"] == 1:
        out["footerExt"] = read_ext(r, 7)
    file_digest = digest(rk["hash"], bytes(r.fed))
    out["digest"] = file_digest.hex()
    if rk["version"] == 3:
        # The running digest over flag to footer, then the file HMAC over it.
        trailer = r.take(128, feed=False)
        if trailer[:len(file_digest)] != file_digest or any(trailer[len(file_digest):64]):
            raise KsfError("trailer digest mismatch")
        if srk is not None:
            file_mac = srk.mac(rk["hmac"], file_digest)
            if trailer[64:64 + len(file_mac)] != file_mac or any(trailer[64 + len(file_mac):]):
                raise KsfError("trailer HMAC mismatch")
    if rk["ext"] == 1:
        if r.pos == len(data):
            raise KsfError("extended part announced but missing")
        out["sets"] = read_section(r, rk, rmk, srk)
    if r.pos != len(data):
        raise KsfError("%d bytes after the store" % (len(data) - r.pos))
    return out


def key_line(k):
    return "%d %d %d %d %s %s" % (k["domain"], k["keyId"], k["keyType"], k["status"],
                                  k.get("hash", ""), k.get("key", ""))


def build_v1(n, material, seed, be_lengths, iterations):
    rnd = random.Random(seed)
    rb = lambda k: bytes(rnd.getrandbits(8) for _ in range(k))
    date = struct.pack(">HBBBBBB", 2025, 1, 2, 3, 4, 5, 4)
    expire = struct.pack(">HBBBBBB", 2035, 1, 2, 3, 4, 5, 2)
    rk = bytearray(RK_LEN)
    rk[0:4] = struct.pack(">HH", 1, 0)
    rk[4:12], rk[12:20] = date, expire
    rk[20:24] = struct.pack(">I", iterations)
    rk[24:56], rk[56:88], rk[120:152] = rb(32), rb(32), rb(32)
    rk[152:156] = struct.pack(">I", n)
    rk[156:168] = struct.pack("<III", 5, 0, 2)
    rk[168:171] = bytes([1, 1, 1])
    rk[192:224] = digest(1, v1_host_form(bytes(rk)))
    fields = parse_rk(bytes(rk))
    rmk = derive_rmk(fields, material)
    records, lines = [], []
    # Keys in the order the store keeps them: domain, key type, status.
    for i in range(n):
        domain, key_id, status = i % 2, i // 2 + 1, 1 if i < 2 else 2
        plain = rb(16 + (i % 3) * 16)
        rec = bytearray(MK_LEN)
        rec[0:12] = struct.pack(">IIHBB", domain, key_id, 3, status, domain)
        rec[12:20], rec[20:28] = date, expire
        alg = 0 if be_lengths else 7
        rec[28:32] = struct.pack("<I", alg)
        rec[72:88] = rb(16)
        rec[92:96] = struct.pack(">I", len(plain))
        cipher = encrypt_cbc(rmk[:32], bytes(rec[72:88]), plain)
        rec[88:92] = struct.pack(">I" if be_lengths else "<I", len(cipher))
        rec[96:96 + len(cipher)] = cipher
        parts = [info_le(rec), bytes(rec[28:72]), struct.pack("<I", len(plain)), plain]
        rec[224:256] = mac(1, rmk[32:64], parts)
        records.append((domain, 3, status, i, bytes(rec)))
        lines.append(((domain, 3, status, i), "%d %d 3 %d %s %s" % (
            domain, key_id, status, hashlib.sha256(plain).digest()[:8].hex(), plain.hex())))
    records.sort(key=lambda t: t[:4])
    lines.sort()
    return FLAG + bytes(rk) + b"".join(t[4] for t in records), [l for _, l in lines]


def arg(args, name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


def main(argv):
    if len(argv) < 3 or argv[1] not in ("read", "build-v1"):
        print(__doc__, file=sys.stderr)
        return 2
    material = open(arg(argv, "--material"), "rb").read()
    if len(material) != 32:
        print("material must be 32 bytes", file=sys.stderr)
        return 2
    if argv[1] == "read":
        hwkey = None
        if "--hwkey" in argv:
            hwkey = open(arg(argv, "--hwkey"), "rb").read()
            if len(hwkey) != 32:
                print("hardware root key must be 32 bytes", file=sys.stderr)
                return 2
        try:
            out = read_store(open(argv[2], "rb").read(), material, "--hw" in argv, hwkey)
        except (KsfError, ValueError) as e:
            print("ksf_reader: %s" % e, file=sys.stderr)
            return 1
        except Exception as e:  # a decryption failure under a wrong key
            print("ksf_reader: %s" % type(e).__name__, file=sys.stderr)
            return 1
        if "--lines" in argv:
            lines = [key_line(k) for k in out["keys"]]
            for st in out.get("sets", []):
                lines += ["asym %d %d %d %d %d %s %s %s %s" % (
                    st["tag"], k["domain"], k["keyId"], k["keyType"], k["status"], k["pubHash"],
                    k["pub"], k["priHash"], k.get("pri", "")) for k in st["keys"]]
            print("\n".join(lines))
        else:
            print(json.dumps(out, sort_keys=True))
        return 0
    data, lines = build_v1(int(arg(argv, "--keys", "0")), material, int(arg(argv, "--seed", "1")),
                           "--be-lengths" in argv, int(arg(argv, "--iter", "1000")))
    open(argv[2], "wb").write(data)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
