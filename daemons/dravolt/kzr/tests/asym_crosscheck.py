#!/usr/bin/python3
"""Reference side of the asymmetric adapter's cross-checks.

make DIR   writes keys (PEM, by the openssl command line), the component's key
           buffers of them, signatures made by the command line, OAEP cipher
           texts made by Python and key-agreement secrets derived by both, as
           DIR/vectors.txt ("name hex" lines) for the test to read.
check DIR  reads DIR/requests.txt written by the test (adapter outputs) and
           checks each with the openssl command line and Python, printing
           "ok LABEL" or "FAIL LABEL why" per request.
"""
import os
import subprocess
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, x25519

MSG = bytes(range(256)) * 2 + b"kzr"
CURVES = {"P-256": (ec.SECP256R1(), 32, "prime256v1"),
          "P-384": (ec.SECP384R1(), 48, "secp384r1"),
          "P-521": (ec.SECP521R1(), 66, "secp521r1")}
MDS = {"sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def mini(v):
    return v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")


def lv(b):
    return len(b).to_bytes(4, "big") + b


def raw_pub(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_pri(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def load_pem(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def pub_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def dh_layout(pub, size):
    n = pub.public_numbers()
    return size.to_bytes(4, "big") + n.x.to_bytes(size, "big") + n.y.to_bytes(size, "big")


def make(d):
    out = []
    msg = os.path.join(d, "msg.bin")
    with open(msg, "wb") as f:
        f.write(MSG)
    out.append(("msg", MSG))

    def genpkey(name, *args):
        path = os.path.join(d, name + ".pem")
        run(["openssl", "genpkey", "-out", path] + list(args))
        return path

    # RSA 2048: buffers, command-line signatures, Python OAEP cipher texts.
    path = genpkey("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
    k = load_pem(path)
    nums = k.private_numbers()
    n = mini(nums.public_numbers.n)
    out += [("rsa.pub", n), ("rsa.pri", lv(n) + lv(mini(nums.d)))]
    for alg, md, pss in [(5121, "sha256", 1), (5122, "sha384", 1), (5123, "sha512", 1),
                         (5124, "sha256", 0), (5125, "sha384", 0), (5126, "sha512", 0)]:
        opts = ["-sigopt", "rsa_padding_mode:pss"] if pss else []
        out.append(("rsa.sig.%d" % alg, run(["openssl", "dgst", "-" + md, "-sign", path] + opts +
                                          [msg])))
    for alg, md in [(4097, "sha256"), (4098, "sha384"), (4099, "sha512")]:
        plain = MSG[: 190 - 2 * (MDS[md].digest_size - 32)]
        c = k.public_key().encrypt(plain, padding.OAEP(padding.MGF1(MDS[md]()), MDS[md](), None))
        out += [("rsa.oaep.%d.plain" % alg, plain), ("rsa.oaep.%d" % alg, c)]

    # EC: buffers and command-line ECDSA signatures with each digest.
    for curve, (cls, size, _) in CURVES.items():
        tag = curve.lower().replace("-", "")
        path = genpkey(tag, "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve)
        k = load_pem(path)
        pn = k.public_key().public_numbers()
        out += [(tag + ".pub", lv(mini(pn.x)) + lv(mini(pn.y))),
                (tag + ".pri", mini(k.private_numbers().private_value))]
        for alg, md in [(5127, "sha256"), (5128, "sha384"), (5129, "sha512")]:
            out.append(("%s.sig.%d" % (tag, alg), run(["openssl", "dgst", "-" + md, "-sign", path,
                                                      msg])))

    # Ed25519.
    path = genpkey("ed25519", "-algorithm", "ED25519")
    k = load_pem(path)
    out += [("ed25519.pub", raw_pub(k.public_key())),
            ("ed25519.pri", raw_pri(k)),
            ("ed25519.sig", run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", path,
                                 "-in", msg]))]

    # Key agreement: pairs a (own) and b (peer); the secret by both tools.
    for name, algo in [("x25519", ["-algorithm", "X25519"])] + [
            ("dh" + c.lower().replace("-", ""), ["-algorithm", "EC", "-pkeyopt",
                                                 "ec_paramgen_curve:" + c]) for c in CURVES]:
        pa = genpkey(name + ".a", *algo)
        pb = genpkey(name + ".b", *algo)
        pubb = os.path.join(d, name + ".b.pub.pem")
        run(["openssl", "pkey", "-in", pb, "-pubout", "-out", pubb])
        cli = run(["openssl", "pkeyutl", "-derive", "-inkey", pa, "-peerkey", pubb])
        a, b = load_pem(pa), load_pem(pb)
        py = a.exchange(b.public_key()) if name == "x25519" else a.exchange(ec.ECDH(), b.public_key())
        if cli != py:
            sys.exit("derived secrets differ for " + name)
        if name == "x25519":
            out += [(name + ".a.pri", raw_pri(a)),
                    (name + ".b.pub", raw_pub(b.public_key()))]
        else:
            size = CURVES["P-" + name[3:]][1]
            out += [(name + ".a.pri", mini(a.private_numbers().private_value)),
                    (name + ".b.pub", dh_layout(b.public_key(), size))]
        out.append((name + ".secret", cli))

    with open(os.path.join(d, "vectors.txt"), "w") as f:
        for k, v in out:
            f.write("%s %s\n" % (k, v.hex()))


def parse_lv(b, count):
    parts = []
    for _ in range(count):
        n = int.from_bytes(b[:4], "big")
        parts.append(b[4:4 + n])
        b = b[4 + n:]
    return parts


def pub_from(kind, blob):
    """A public key object (and its PEM) from the component's buffer."""
    if kind == "rsa":
        key = rsa.RSAPublicNumbers(65537, int.from_bytes(blob, "big")).public_key()
    elif kind == "ed25519":
        key = ed25519.Ed25519PublicKey.from_public_bytes(blob)
    elif kind == "x25519":
        key = x25519.X25519PublicKey.from_public_bytes(blob)
    elif kind.startswith("dh"):  # key-agreement layout: u32 size, x, y
        size = int.from_bytes(blob[:4], "big")
        x, y = blob[4:4 + size], blob[4 + size:]
        curve = CURVES["P-" + kind[3:]][0]
        key = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"),
                                            curve).public_key()
    else:
        x, y = parse_lv(blob, 2)
        key = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"),
                                            CURVES[kind][0]).public_key()
    return key, key.public_bytes(serialization.Encoding.PEM,
                                 serialization.PublicFormat.SubjectPublicKeyInfo)


SIG_ALGS = {5121: ("sha256", "pss"), 5122: ("sha384", "pss"), 5123: ("sha512", "pss"),
            5124: ("sha256", "pkcs1"), 5125: ("sha384", "pkcs1"), 5126: ("sha512", "pkcs1"),
            5127: ("sha256", "ec"), 5128: ("sha384", "ec"), 5129: ("sha512", "ec")}


def check_one(d, f):
    kind = f[0]
    tmp = lambda n: os.path.join(d, "req." + n)
    if kind == "rsapub":  # n, DER RSAPublicKey
        n, der = bytes.fromhex(f[2]), bytes.fromhex(f[3])
        open(tmp("der"), "wb").write(der)
        text = run(["openssl", "rsa", "-pubin", "-RSAPublicKey_in", "-inform", "DER", "-in",
                    tmp("der"), "-noout", "-text"]).decode()
        mod = run(["openssl", "rsa", "-pubin", "-RSAPublicKey_in", "-inform", "DER", "-in",
                   tmp("der"), "-noout", "-modulus"]).decode().strip().split("=")[1]
        if "Exponent: 65537" not in text or int(mod, 16) != int.from_bytes(n, "big"):
            return "modulus or exponent differs"
        return None
    if kind == "ecpub":  # curve, uncompressed point, component buffer
        curve, point, buf = f[2], bytes.fromhex(f[3]), bytes.fromhex(f[4])
        key = ec.EllipticCurvePublicKey.from_encoded_point(CURVES[curve][0], point)
        open(tmp("pem"), "wb").write(key.public_bytes(serialization.Encoding.PEM,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo))
        text = run(["openssl", "ec", "-pubin", "-in", tmp("pem"), "-noout", "-text"]).decode()
        hexed = "".join(c for c in text.split("pub:")[1].split("ASN1")[0] if c in "0123456789abcdef")
        if bytes.fromhex(hexed) != point:
            return "openssl reads another point"
        x, y = parse_lv(buf, 2)
        n = key.public_numbers()
        if x != mini(n.x) or y != mini(n.y):
            return "buffer coordinates differ"
        return None
    if kind == "sig":  # alg, key kind, public buffer, signature
        alg, kk, pub, sig = int(f[2]), f[3], bytes.fromhex(f[4]), bytes.fromhex(f[5])
        key, pem = pub_from(kk, pub)
        open(tmp("pub.pem"), "wb").write(pem)
        open(tmp("sig"), "wb").write(sig)
        open(tmp("msg"), "wb").write(MSG)
        if alg == 5130:
            args = ["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", tmp("pub.pem"),
                    "-in", tmp("msg"), "-sigfile", tmp("sig")]
            key.verify(sig, MSG)
        else:
            md, mode = SIG_ALGS[alg]
            args = ["openssl", "dgst", "-" + md, "-verify", tmp("pub.pem"), "-signature", tmp("sig")]
            if mode == "pss":
                args += ["-sigopt", "rsa_padding_mode:pss"]
                key.verify(sig, MSG, padding.PSS(padding.MGF1(MDS[md]()), padding.PSS.AUTO), MDS[md]())
            elif mode == "pkcs1":
                key.verify(sig, MSG, padding.PKCS1v15(), MDS[md]())
            else:
                key.verify(sig, MSG, ec.ECDSA(MDS[md]()))
            args.append(tmp("msg"))
        r = subprocess.run(args, capture_output=True)
        return None if r.returncode == 0 else "openssl: " + r.stdout.decode() + r.stderr.decode()
    if kind == "oaep":  # alg, cipher text, expected plain text; key rsa.pem
        md = {4097: "sha256", 4098: "sha384", 4099: "sha512"}[int(f[2])]
        c, plain = bytes.fromhex(f[3]), bytes.fromhex(f[4])
        open(tmp("c"), "wb").write(c)
        got = run(["openssl", "pkeyutl", "-decrypt", "-inkey", os.path.join(d, "rsa.pem"), "-in",
                   tmp("c"), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:" + md,
                   "-pkeyopt", "rsa_mgf1_md:" + md])
        py = load_pem(os.path.join(d, "rsa.pem")).decrypt(
            c, padding.OAEP(padding.MGF1(MDS[md]()), MDS[md](), None))
        return None if got == plain and py == plain else "decrypted text differs"
    if kind == "derive":  # name, own public (adapter-made), secret with the peer b
        name, pub, secret = f[2], bytes.fromhex(f[3]), bytes.fromhex(f[4])
        key, pem = pub_from(name, pub)
        open(tmp("own.pem"), "wb").write(pem)
        cli = run(["openssl", "pkeyutl", "-derive", "-inkey", os.path.join(d, name + ".b.pem"),
                   "-peerkey", tmp("own.pem")])
        b = load_pem(os.path.join(d, name + ".b.pem"))
        py = b.exchange(key) if name == "x25519" else b.exchange(ec.ECDH(), key)
        return None if cli == secret and py == secret else "secrets differ"
    return "unknown request " + kind


def check(d):
    with open(os.path.join(d, "requests.txt")) as fh:
        for line in fh:
            f = line.split()
            if not f:
                continue
            try:
                why = check_one(d, f)
            except Exception as e:  # a refused signature, a parse error ...
                why = "%s: %s" % (type(e).__name__, e)
            print(("ok %s" % f[1]) if why is None else ("FAIL %s %s" % (f[1], why)), flush=True)


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]](sys.argv[2])
