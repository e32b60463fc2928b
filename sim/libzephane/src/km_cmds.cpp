// Commands of the key-management trusted application. Every command checks
// its parameter types and the tags and lengths of its TLV request before it
// does anything; a mismatch is TEEC_ERROR_BAD_PARAMETERS.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string.h>

#include <vector>

#include "km_ta_internal.h"
#include "tee_client_api.h"
#include "zephane/zephane.h"

namespace zph {
namespace km {

const EVP_MD *DigestOfKdf(uint32_t alg) {
  switch (alg) {
    case 0xC04: return EVP_sha256();
    case 0xC05: return EVP_sha384();
    case 0xC06: return EVP_sha512();
    case 0xC07: return EVP_sm3();
    default: return nullptr;
  }
}

namespace {

constexpr uint32_t kIn = TEEC_MEMREF_TEMP_INPUT;
constexpr uint32_t kOut = TEEC_MEMREF_TEMP_OUTPUT;
constexpr uint32_t kInOut = TEEC_MEMREF_TEMP_INOUT;
constexpr uint32_t kNone = TEEC_NONE;
}  // namespace

// The TLV request of parameter 0 with the tags of spec, in that order.
TEEC_Result ParseTlv(const TEEC_Parameter &p0, const std::vector<TagSpec> &spec,
                     std::vector<Bytes> *items) {
  const uint8_t *p = static_cast<const uint8_t *>(p0.tmpref.buffer);
  size_t n = p0.tmpref.size;
  size_t pos = 0;
  items->clear();
  for (const TagSpec &t : spec) {
    if (n - pos < 5 || p[pos] != t.tag) {
      return TEEC_ERROR_BAD_PARAMETERS;
    }
    uint32_t len;
    memcpy(&len, p + pos + 1, 4);
    if (len > n - pos - 5 || (t.len != kAny && len != t.len)) {
      return TEEC_ERROR_BAD_PARAMETERS;
    }
    items->push_back({len == 0 ? nullptr : p + pos + 5, len});
    pos += 5 + len;
  }
  return pos == n ? TEEC_SUCCESS : TEEC_ERROR_BAD_PARAMETERS;
}

namespace {

uint32_t U32(const Bytes &b) {
  uint32_t v;
  memcpy(&v, b.p, 4);
  return v;
}

bool Types(uint32_t types, uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3) {
  return types == TEEC_PARAM_TYPES(t0, t1, t2, t3);
}

Bytes In(const TEEC_Parameter &p) {
  return {static_cast<const uint8_t *>(p.tmpref.buffer), p.tmpref.size};
}

}  // namespace

// Writes an output; too small a buffer reports the size needed.
TEEC_Result Put(TEEC_Parameter *p, const uint8_t *data, size_t len) {
  if (p->tmpref.size < len) {
    p->tmpref.size = len;
    return TEEC_ERROR_SHORT_BUFFER;
  }
  if (len != 0) {
    memcpy(p->tmpref.buffer, data, len);
  }
  p->tmpref.size = len;
  return TEEC_SUCCESS;
}

namespace {

TEEC_Result PutHash(TEEC_Parameter *p, const Secret &key) {
  uint8_t h[32];
  SHA256(key.data(), key.size(), h);
  size_t n = p->tmpref.size < 32 ? p->tmpref.size : 32;
  return Put(p, h, n);
}

const char kMk[] = "mk";
const char kShare[] = "share";

// ---- root key ---------------------------------------------------------------------

TEEC_Result CreateRk(Session &s, uint32_t types, TEEC_Parameter *params) {
  if (!Types(types, kInOut, kNone, kNone, kNone) || params[0].tmpref.size != kPrimLen) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint8_t *prim = static_cast<uint8_t *>(params[0].tmpref.buffer);
  uint32_t version, materialLen, saltLen, ivLen;
  memcpy(&version, prim + kPrimVersion, 4);
  memcpy(&materialLen, prim + kPrimMaterialLen, 4);
  memcpy(&saltLen, prim + kPrimSaltLen, 4);
  memcpy(&ivLen, prim + kPrimIvLen, 4);
  if (version > 1 || materialLen == 0 || materialLen > 256 || saltLen > 128 || ivLen > 128) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  if (RAND_bytes(prim + kPrimMaterial, static_cast<int>(materialLen)) != 1 ||
      (saltLen != 0 && RAND_bytes(prim + kPrimSalt, static_cast<int>(saltLen)) != 1) ||
      (ivLen != 0 && RAND_bytes(prim + kPrimIv, static_cast<int>(ivLen)) != 1)) {
    return TEEC_ERROR_GENERIC;
  }
  uint8_t srk[32];
  TEEC_Result r = SrkOf(s, prim, srk);
  OPENSSL_cleanse(srk, sizeof(srk));
  return r;
}

// ---- master keys ------------------------------------------------------------------

TEEC_Result PutBlob(TEEC_Parameter *params, bool withHash, const uint8_t srk[32],
                    const Secret &key) {
  std::vector<uint8_t> blob;
  TEEC_Result r = Wrap(srk, kMk, {}, key.bytes(), &blob);
  if (r == TEEC_SUCCESS) r = Put(&params[1], blob.data(), blob.size());
  if (r == TEEC_SUCCESS && withHash) r = PutHash(&params[2], key);
  return r;
}

bool OutWithOptionalHash(uint32_t types) {
  return Types(types, kIn, kOut, kNone, kNone) || Types(types, kIn, kOut, kOut, kNone);
}

TEEC_Result CreateMk(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!OutWithOptionalHash(types) ||
      ParseTlv(params[0], {{6, 4}, {3, 4}, {2, kPrimLen}}, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t keyLen = U32(it[1]);
  if (keyLen == 0 || keyLen > kMaxMkLen) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint8_t srk[32];
  TEEC_Result r = SrkOf(s, it[2].p, srk);
  Secret key;
  key.Resize(keyLen);
  if (r == TEEC_SUCCESS && RAND_priv_bytes(key.data(), static_cast<int>(keyLen)) != 1) {
    r = TEEC_ERROR_GENERIC;
  }
  if (r == TEEC_SUCCESS) r = PutBlob(params, TEEC_PARAM_TYPE_GET(types, 2) == kOut, srk, key);
  OPENSSL_cleanse(srk, sizeof(srk));
  return r;
}

// ---- group master keys ------------------------------------------------------------

// The two keys of the device under which a registering peer wraps a group
// master key: AES-256-CTR and HMAC-SHA-256, both derived from the device
// secret.
bool GroupKeys(const uint8_t secret[kSecretLen], uint8_t enc[32], uint8_t mac[32]) {
  static const char kEnc[] = "group-key enc", kMac[] = "group-key mac";
  return Hmac256(secret, kSecretLen, {{reinterpret_cast<const uint8_t *>(kEnc), sizeof(kEnc) - 1}},
                 enc) &&
         Hmac256(secret, kSecretLen, {{reinterpret_cast<const uint8_t *>(kMac), sizeof(kMac) - 1}},
                 mac);
}

bool AllZero(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  return acc == 0;
}

bool Ctr256(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in, size_t len,
            uint8_t *out) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

TEEC_Result OpenGroupKey(const uint8_t secret[kSecretLen], const Bytes &wrapped,
                         const Bytes &protect, Secret *plain) {
  if (wrapped.len < kGroupHead + 1 || wrapped.len > kGroupWrappedMax ||
      protect.len < kGroupProtectHead || protect.len > kGroupProtectMax) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t len, macLen;
  memcpy(&len, wrapped.p, 4);
  memcpy(&macLen, protect.p, 4);
  if (len == 0 || len > kGroupKeyMax || len > wrapped.len - kGroupHead || macLen != 32 ||
      !AllZero(wrapped.p + kGroupHead + len, wrapped.len - kGroupHead - len) ||
      !AllZero(protect.p + kGroupProtectHead, protect.len - kGroupProtectHead)) {
    return TEEC_ERROR_BAD_FORMAT;
  }
  uint8_t enc[32], mac[32], want[32];
  TEEC_Result r = TEEC_SUCCESS;
  if (!GroupKeys(secret, enc, mac) || !Hmac256(mac, 32, {wrapped}, want)) {
    r = TEEC_ERROR_GENERIC;
  } else if (CRYPTO_memcmp(want, protect.p + 4, 32) != 0) {
    r = TEEC_ERROR_SECURITY;  // not wrapped on this device, or altered
  } else {
    plain->Resize(len);
    if (!Ctr256(enc, wrapped.p + 4, wrapped.p + kGroupHead, len, plain->data())) {
      r = TEEC_ERROR_GENERIC;
    }
  }
  OPENSSL_cleanse(enc, sizeof(enc));
  OPENSSL_cleanse(mac, sizeof(mac));
  return r;
}

TEEC_Result WrapGroupKey(const uint8_t secret[kSecretLen], const Bytes &plain, size_t wrappedLen,
                         size_t protectLen, std::vector<uint8_t> *wrapped,
                         std::vector<uint8_t> *protect) {
  if (plain.len == 0 || plain.len > kGroupKeyMax || wrappedLen < kGroupHead + plain.len ||
      wrappedLen > kGroupWrappedMax || protectLen < kGroupProtectHead ||
      protectLen > kGroupProtectMax) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint8_t enc[32], mac[32];
  wrapped->assign(wrappedLen, 0);
  protect->assign(protectLen, 0);
  uint32_t len = static_cast<uint32_t>(plain.len), macLen = 32;
  memcpy(wrapped->data(), &len, 4);
  memcpy(protect->data(), &macLen, 4);
  bool ok = GroupKeys(secret, enc, mac) && RAND_bytes(wrapped->data() + 4, 16) == 1 &&
            Ctr256(enc, wrapped->data() + 4, plain.p, plain.len, wrapped->data() + kGroupHead) &&
            Hmac256(mac, 32, {{wrapped->data(), wrapped->size()}}, protect->data() + 4);
  OPENSSL_cleanse(enc, sizeof(enc));
  OPENSSL_cleanse(mac, sizeof(mac));
  return ok ? TEEC_SUCCESS : TEEC_ERROR_GENERIC;
}

namespace {

// Command 3: 0 plain key to blob; 3 blob under the old primitive (tag 7,
// flag 1) to a blob under the new one; 4 blob to plain key; 5 registration
// of a wrapped group master key with its protection record in tag 7; 7 plain private key to a
// private-key record under the protect key of tag 13; 9 private-key record
// from the old primitive and protect key (tags 7, 17) to the new ones (2, 13).
TEEC_Result ImpExpMk(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!OutWithOptionalHash(types) ||
      ParseTlv(params[0],
               {{6, 4}, {8, 4}, {2, kPrimLen}, {7, kAny}, {3, kAny}, {12, 4}, {13, kAny},
                {17, kAny}},
               &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t mode = U32(it[1]);
  const Bytes &second = it[3];
  const Bytes &data = it[4];
  uint32_t flag = U32(it[5]);
  bool withHash = TEEC_PARAM_TYPE_GET(types, 2) == kOut;
  uint8_t srk[32];
  uint8_t oldSrk[32];
  TEEC_Result r = SrkOf(s, it[2].p, srk);
  Secret key;
  std::vector<uint8_t> blob;
  if (r != TEEC_SUCCESS) {
  } else if (mode == 0) {
    if (data.len == 0 || data.len > kMaxMkLen) {
      r = TEEC_ERROR_BAD_PARAMETERS;
    } else {
      key.Resize(data.len);
      memcpy(key.data(), data.p, data.len);
      r = PutBlob(params, withHash, srk, key);
    }
  } else if (mode == 5) {
    // A group master key wrapped by the registering peer (tag 3) with its
    // protection record (tag 7): opened and kept as a master-key blob.
    if ((r = OpenGroupKey(s.secret, data, second, &key)) == TEEC_SUCCESS) {
      r = PutBlob(params, withHash, srk, key);
    }
  } else if (mode == 4) {
    r = Unwrap(srk, kMk, {}, data, &key);
    if (r == TEEC_SUCCESS) r = Put(&params[1], key.data(), key.size());
  } else if (mode == 3) {
    if (flag != 1 || second.len != kPrimLen) {
      r = TEEC_ERROR_BAD_PARAMETERS;
    } else if ((r = SrkOf(s, second.p, oldSrk)) == TEEC_SUCCESS &&
               (r = Unwrap(oldSrk, kMk, {}, data, &key)) == TEEC_SUCCESS) {
      r = PutBlob(params, withHash, srk, key);
    }
  } else if (mode == 7) {
    if (data.len == 0) {
      r = TEEC_ERROR_BAD_PARAMETERS;
    } else if ((r = WrapPri(srk, it[6], U32(it[0]), data, &blob)) == TEEC_SUCCESS) {
      r = Put(&params[1], blob.data(), blob.size());
    }
  } else if (mode == 9) {
    if (second.len != kPrimLen) {
      r = TEEC_ERROR_BAD_PARAMETERS;
    } else if ((r = SrkOf(s, second.p, oldSrk)) == TEEC_SUCCESS &&
               (r = UnwrapPri(oldSrk, it[7], data, &key)) == TEEC_SUCCESS &&
               (r = WrapPri(srk, it[6], U32(it[0]), key.bytes(), &blob)) == TEEC_SUCCESS) {
      r = Put(&params[1], blob.data(), blob.size());
    }
  } else {
    r = TEEC_ERROR_NOT_SUPPORTED;
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  OPENSSL_cleanse(oldSrk, sizeof(oldSrk));
  return r;
}

bool IsPbkdf2(uint32_t alg) { return alg >= 0xC04 && alg <= 0xC07; }


const EVP_MD *DigestOfHmac(uint32_t alg) {
  switch (alg) {
    case 0x804: return EVP_sha256();
    case 0x805: return EVP_sha384();
    case 0x806: return EVP_sha512();
    case 0x807: return EVP_sm3();
    default: return nullptr;
  }
}

TEEC_Result Pbkdf2(uint32_t kdf, const Secret &pw, const Bytes &salt, uint32_t iter, size_t outLen,
                   Secret *out) {
  const EVP_MD *md = DigestOfKdf(kdf);
  if (md == nullptr || iter == 0 || outLen == 0 || outLen > 1024) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  out->Resize(outLen);
  static const uint8_t kEmpty[1] = {0};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pw.data()), static_cast<int>(pw.size()),
                        salt.len == 0 ? kEmpty : salt.p, static_cast<int>(salt.len),
                        static_cast<int>(iter), md, static_cast<int>(outLen), out->data()) != 1) {
    return TEEC_ERROR_GENERIC;
  }
  return TEEC_SUCCESS;
}

// Command 4: request words {alg, 1, kdf, length, 0, iterations}; the work
// key is PBKDF2(kdf, master key, salt of tag 4, iterations), as long as the
// length word says or, when it is 0, as the output buffer.
TEEC_Result ExpWk(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!Types(types, kIn, kOut, kNone, kNone) ||
      ParseTlv(params[0], {{1, 24}, {2, kPrimLen}, {3, kAny}, {4, kAny}}, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t w[6];
  memcpy(w, it[0].p, sizeof(w));
  size_t outLen = w[3] != 0 ? w[3] : params[1].tmpref.size;
  uint8_t srk[32];
  Secret mk, wk;
  TEEC_Result r = SrkOf(s, it[1].p, srk);
  if (r == TEEC_SUCCESS) r = Unwrap(srk, kMk, {}, it[2], &mk);
  if (r == TEEC_SUCCESS) r = Pbkdf2(w[2], mk, it[3], w[5], outLen, &wk);
  if (r == TEEC_SUCCESS) r = Put(&params[1], wk.data(), wk.size());
  OPENSSL_cleanse(srk, sizeof(srk));
  return r;
}

// Command 5: request words {hmac alg, operation value, kdf, work-key length,
// call value, iterations}. With a blob the key is the master key, or its
// PBKDF2 work key when the kdf word names a derivation; without one it is
// the key-store HMAC key of the storage root key.
TEEC_Result Hmac(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!Types(types, kIn, kIn, kOut, kNone) ||
      ParseTlv(params[0], {{1, 24}, {2, kPrimLen}, {3, kAny}, {4, kAny}}, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t w[6];
  memcpy(w, it[0].p, sizeof(w));
  const EVP_MD *md = DigestOfHmac(w[0]);
  if (md == nullptr) {
    return TEEC_ERROR_NOT_SUPPORTED;
  }
  uint8_t srk[32];
  Secret key, mk;
  TEEC_Result r = SrkOf(s, it[1].p, srk);
  if (r != TEEC_SUCCESS) {
  } else if (it[2].len == 0) {
    key.Resize(32);
    static const char kLabel[] = "ksf-hmac";
    if (!Hmac256(srk, 32, {{reinterpret_cast<const uint8_t *>(kLabel), sizeof(kLabel) - 1}},
                 key.data())) {
      r = TEEC_ERROR_GENERIC;
    }
  } else if ((r = Unwrap(srk, kMk, {}, it[2], &mk)) == TEEC_SUCCESS) {
    if (IsPbkdf2(w[2])) {
      r = Pbkdf2(w[2], mk, it[3], w[5], w[3], &key);
    } else {
      key.Resize(mk.size());
      memcpy(key.data(), mk.data(), mk.size());
    }
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r != TEEC_SUCCESS) {
    return r;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  Bytes data = In(params[1]);
  static const uint8_t kEmpty[1] = {0};
  if (HMAC(md, key.data(), static_cast<int>(key.size()), data.len == 0 ? kEmpty : data.p,
           data.len, mac, &macLen) == nullptr) {
    return TEEC_ERROR_GENERIC;
  }
  return Put(&params[2], mac, macLen);
}

TEEC_Result BatchGetMkHash(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!Types(types, kIn, kOut, kNone, kNone) ||
      ParseTlv(params[0], {{2, kPrimLen}, {3, kAny}, {7, 4}}, &it) != TEEC_SUCCESS ||
      it[1].len < 4) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Bytes &batch = it[1];
  uint32_t count;
  memcpy(&count, batch.p, 4);
  if (count > 100 || batch.len > 16804) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint8_t srk[32];
  TEEC_Result r = SrkOf(s, it[0].p, srk);
  std::vector<uint8_t> hashes;
  size_t pos = 4;
  for (uint32_t i = 0; r == TEEC_SUCCESS && i < count; ++i) {
    uint32_t len;
    if (batch.len - pos < 4) {
      r = TEEC_ERROR_BAD_PARAMETERS;
      break;
    }
    memcpy(&len, batch.p + pos, 4);
    pos += 4;
    if (len > batch.len - pos) {
      r = TEEC_ERROR_BAD_PARAMETERS;
      break;
    }
    Secret mk;
    r = Unwrap(srk, kMk, {}, {batch.p + pos, len}, &mk);
    pos += len;
    uint8_t h[32];
    SHA256(mk.data(), mk.size(), h);
    hashes.insert(hashes.end(), h, h + 8);
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r == TEEC_SUCCESS && pos != batch.len) r = TEEC_ERROR_BAD_PARAMETERS;
  if (r == TEEC_SUCCESS) r = Put(&params[1], hashes.data(), hashes.size());
  return r;
}

TEEC_Result UpdateSrk(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!Types(types, kInOut, kNone, kNone, kNone) ||
      ParseTlv(params[0], {{2, kPrimLen}}, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  // The record stays as it is; the command confirms that this device opens it.
  uint8_t srk[32];
  TEEC_Result r = SrkOf(s, it[0].p, srk);
  OPENSSL_cleanse(srk, sizeof(srk));
  return r;
}

// ---- key agreement ----------------------------------------------------------------

const char *GroupOf(uint32_t alg) {
  switch (alg) {
    case 6146: return "X25519";
    case 6147: return "P-256";
    case 6148: return "P-384";
    case 6149: return "P-521";
    default: return nullptr;
  }
}

size_t CoordOf(uint32_t alg) { return alg == 6147 ? 32 : alg == 6148 ? 48 : 66; }

EVP_PKEY *NewPair(uint32_t alg) {
  const char *g = GroupOf(alg);
  if (g == nullptr) return nullptr;
  return alg == 6146 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", g);
}

// Public key in the component's layout: X25519 raw; EC u32 big-endian
// coordinate size, then x and y.
bool PubOf(uint32_t alg, EVP_PKEY *k, std::vector<uint8_t> *out) {
  uint8_t buf[200];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof(buf),
                                      &n) != 1) {
    return false;
  }
  if (alg == 6146) {
    out->assign(buf, buf + n);
    return n == 32;
  }
  size_t c = CoordOf(alg);
  if (n != 1 + 2 * c || buf[0] != 4) return false;
  out->assign({0, 0, 0, static_cast<uint8_t>(c)});
  out->insert(out->end(), buf + 1, buf + n);
  return true;
}

EVP_PKEY *PeerOf(uint32_t alg, const Bytes &pub) {
  std::vector<uint8_t> enc;
  if (alg == 6146) {
    if (pub.len != 32) return nullptr;
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.p, 32);
  }
  size_t c = CoordOf(alg);
  if (pub.len != 4 + 2 * c || pub.p[0] != 0 || pub.p[1] != 0 || pub.p[2] != 0 || pub.p[3] != c) {
    return nullptr;
  }
  enc.push_back(4);
  enc.insert(enc.end(), pub.p + 4, pub.p + pub.len);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char *>(GroupOf(alg)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, enc.data(), enc.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX *c2 = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *k = nullptr;
  if (c2 == nullptr || EVP_PKEY_fromdata_init(c2) != 1 ||
      EVP_PKEY_fromdata(c2, &k, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    k = nullptr;
  }
  EVP_PKEY_CTX_free(c2);
  return k;
}

TEEC_Result Derive(EVP_PKEY *own, EVP_PKEY *peer, Secret *out) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(own, nullptr);
  size_t n = 0;
  bool ok = c != nullptr && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, nullptr, &n) == 1;
  if (ok) {
    out->Resize(n);
    ok = EVP_PKEY_derive(c, out->data(), &n) == 1;
  }
  EVP_PKEY_CTX_free(c);
  return ok ? TEEC_SUCCESS : TEEC_ERROR_BAD_PARAMETERS;
}

void DropDh(Session &s) {
  EVP_PKEY_free(s.dh);
  s.dh = nullptr;
  s.dhAlg = 0;
}

TEEC_Result MCreateDhPair(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!Types(types, kIn, kOut, kNone, kNone) ||
      ParseTlv(params[0], {{0x0A, 4}}, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t alg = U32(it[0]);
  if (GroupOf(alg) == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  DropDh(s);
  s.dh = NewPair(alg);
  std::vector<uint8_t> pub;
  if (s.dh == nullptr || !PubOf(alg, s.dh, &pub)) {
    DropDh(s);
    return TEEC_ERROR_GENERIC;
  }
  s.dhAlg = alg;
  return Put(&params[1], pub.data(), pub.size());
}

TEEC_Result ShareBlob(Session &s, const Bytes &prim, const Secret &secret, TEEC_Parameter *out) {
  uint8_t srk[32];
  std::vector<uint8_t> blob;
  TEEC_Result r = SrkOf(s, prim.p, srk);
  if (r == TEEC_SUCCESS) r = Wrap(srk, kShare, {}, secret.bytes(), &blob);
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r == TEEC_SUCCESS) r = Put(out, blob.data(), blob.size());
  return r;
}

TEEC_Result ACreateDhShare(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!Types(types, kIn, kIn, kOut, kOut) ||
      ParseTlv(params[0], {{2, kPrimLen}, {6, 4}, {0x0A, 4}}, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t alg = U32(it[2]);
  if (GroupOf(alg) == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  EVP_PKEY *peer = PeerOf(alg, In(params[1]));
  EVP_PKEY *own = peer == nullptr ? nullptr : NewPair(alg);
  std::vector<uint8_t> pub;
  Secret secret;
  TEEC_Result r = own == nullptr || !PubOf(alg, own, &pub) ? TEEC_ERROR_BAD_PARAMETERS
                                                           : Derive(own, peer, &secret);
  if (r == TEEC_SUCCESS) r = Put(&params[2], pub.data(), pub.size());
  if (r == TEEC_SUCCESS) r = ShareBlob(s, it[0], secret, &params[3]);
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  return r;
}

TEEC_Result MCreateDhShare(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (!Types(types, kIn, kIn, kOut, kNone) ||
      ParseTlv(params[0], {{2, kPrimLen}, {6, 4}, {0x0A, 4}}, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint32_t alg = U32(it[2]);
  if (s.dh == nullptr || s.dhAlg != alg) return TEEC_ERROR_BAD_STATE;
  EVP_PKEY *peer = PeerOf(alg, In(params[1]));
  Secret secret;
  TEEC_Result r = peer == nullptr ? TEEC_ERROR_BAD_PARAMETERS : Derive(s.dh, peer, &secret);
  EVP_PKEY_free(peer);
  if (r == TEEC_SUCCESS) r = ShareBlob(s, it[0], secret, &params[2]);
  return r;
}

TEEC_Result SupportDh(uint32_t types, TEEC_Parameter *params) {
  if (!Types(types, kOut, kNone, kNone, kNone)) return TEEC_ERROR_BAD_PARAMETERS;
  static const uint8_t kTable[5] = {1, 1, 1, 1, 0};  // 6146..6150
  return Put(&params[0], kTable, sizeof(kTable));
}

// ---- session ----------------------------------------------------------------------

TEEC_Result Open(void **state) {
  Session *s = new Session;
  if (!LoadDeviceSecret(s->secret)) {
    delete s;
    return TEEC_ERROR_GENERIC;
  }
  *state = s;
  return TEEC_SUCCESS;
}

void Close(void *state) {
  Session *s = static_cast<Session *>(state);
  DropDh(*s);
  OPENSSL_cleanse(s->secret, sizeof(s->secret));
  delete s;
}

TEEC_Result Invoke(void *state, uint32_t cmd, uint32_t types, TEEC_Parameter *params) {
  Session &s = *static_cast<Session *>(state);
  switch (cmd) {
    case 1: return CreateRk(s, types, params);
    case 2: return CreateMk(s, types, params);
    case 3: return ImpExpMk(s, types, params);
    case 4: return ExpWk(s, types, params);
    case 5: return Hmac(s, types, params);
    case 6:
      if (!Types(types, kInOut, kNone, kNone, kNone) || params[0].tmpref.size != 8) {
        return TEEC_ERROR_BAD_PARAMETERS;
      }
      memset(params[0].tmpref.buffer, 0, 8);
      return TEEC_SUCCESS;
    case 7:
      if (!Types(types, kNone, kNone, kNone, kNone)) return TEEC_ERROR_BAD_PARAMETERS;
      DropDh(s);
      return TEEC_SUCCESS;
    case 10: return MCreateDhPair(s, types, params);
    case 11: return ACreateDhShare(s, types, params);
    case 12: return MCreateDhShare(s, types, params);
    case 13: case 14: return BatchInvoke(s, cmd, types, params);
    case 15: return BatchGetMkHash(s, types, params);
    case 16: return SupportDh(types, params);
    case 17: return UpdateSrk(s, types, params);
    default: return AsymInvoke(s, cmd, types, params);
  }
}

struct Registrar {
  Registrar() { RegisterTa({kKmTaUuid, "key-management", Open, Invoke, Close}); }
};
Registrar g_registrar;

}  // namespace
}  // namespace km
}  // namespace zph
