// Commands 13 and 14: the records of a synchronisation batch under the batch
// key, PBKDF2(kdf, shared secret, salt, iterations, key length) with the
// shared secret of a share-key blob. Encrypted records carry the cipher text
// as the software cipher writes it (GCM: data then 16-byte tag; CBC: PKCS#7),
// so a software peer reads what the TA writes and the other way round.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string.h>

#include <vector>

#include "km_ta_internal.h"

namespace zph {
namespace km {
namespace {

constexpr size_t kInfo = 30;
constexpr size_t kPlainHead = 39;
constexpr size_t kEncHead = 75;
constexpr size_t kDecHead = 103;
const char kMk[] = "mk";
const char kShare[] = "share";

uint32_t Rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void Wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// The batch key of a request: words {cipher, 0, kdf, key length, 0, iterations}.
TEEC_Result BatchKey(Session &s, const std::vector<Bytes> &it, size_t primAt, size_t saltAt,
                     const TEEC_Parameter &shareBlob, uint32_t w[6], Secret *key) {
  memcpy(w, it[0].p, 24);
  const EVP_MD *md = DigestOfKdf(w[2]);
  if (CipherOf(w[0]) == nullptr || md == nullptr || w[3] == 0 || w[3] > 64 || w[5] == 0) {
    return TEEC_ERROR_NOT_SUPPORTED;
  }
  uint8_t srk[32];
  Secret secret;
  TEEC_Result r = SrkOf(s, it[primAt].p, srk);
  if (r == TEEC_SUCCESS) {
    r = Unwrap(srk, kShare, {},
               {static_cast<const uint8_t *>(shareBlob.tmpref.buffer), shareBlob.tmpref.size},
               &secret);
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r != TEEC_SUCCESS) return r;
  key->Resize(w[3]);
  static const uint8_t kEmpty[1] = {0};
  const Bytes &salt = it[saltAt];
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(secret.data()), int(secret.size()),
                        salt.len == 0 ? kEmpty : salt.p, int(salt.len), int(w[5]), md, int(w[3]),
                        key->data()) != 1) {
    return TEEC_ERROR_GENERIC;
  }
  return TEEC_SUCCESS;
}

// Splits records of head bytes plus first and second lengths at lenAt.
bool NextRecord(const Bytes &b, size_t *pos, size_t head, size_t lenAt, Bytes *rec,
                uint32_t *first, uint32_t *second) {
  if (b.len - *pos < head) return false;
  *first = Rd32(b.p + *pos + lenAt);
  *second = Rd32(b.p + *pos + lenAt + 4);
  uint64_t total = uint64_t(head) + *first + *second;
  if (total > b.len - *pos) return false;
  *rec = {b.p + *pos, size_t(total)};
  *pos += size_t(total);
  return true;
}

// The common start of commands 13 and 14: parameter types, request, batch
// key and the storage root key of the primitive at primAt (the salt follows it).
TEEC_Result BatchSetup(Session &s, uint32_t types, TEEC_Parameter *params,
                       const std::vector<TagSpec> &spec, size_t primAt, std::vector<Bytes> *it,
                       uint32_t w[6], Secret *key, uint8_t srk[32]) {
  if (types != TEEC_PARAM_TYPES(5, 5, 5, 6) || ParseTlv(params[0], spec, it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  TEEC_Result r = BatchKey(s, *it, primAt, primAt + 1, params[1], w, key);
  return r != TEEC_SUCCESS ? r : SrkOf(s, (*it)[primAt].p, srk);
}

TEEC_Result SkEncrypt(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  uint32_t w[6];
  Secret key;
  uint8_t srk[32];
  TEEC_Result r = BatchSetup(s, types, params, {{1, 24}, {2, kPrimLen}, {4, kAny}, {13, kAny}}, 1,
                             &it, w, &key, srk);
  if (r != TEEC_SUCCESS) return r;
  size_t ivLen = IsGcm(w[0]) ? 12 : 16;
  Bytes batch = {static_cast<const uint8_t *>(params[2].tmpref.buffer), params[2].tmpref.size};
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (r == TEEC_SUCCESS && batch.p != nullptr && pos < batch.len) {
    Bytes rec;
    uint32_t first, second;
    if (!NextRecord(batch, &pos, kPlainHead, kInfo + 1, &rec, &first, &second)) {
      r = TEEC_ERROR_BAD_PARAMETERS;
      break;
    }
    uint8_t kind = rec.p[kInfo];
    Secret plain;
    Bytes data = {rec.p + kPlainHead, first};
    r = kind == 1 ? Unwrap(srk, kMk, {}, data, &plain)
                  : kind == 2 ? UnwrapPri(srk, it[3], data, &plain) : TEEC_ERROR_BAD_PARAMETERS;
    uint8_t head[kEncHead] = {};
    std::vector<uint8_t> cipher;
    if (r == TEEC_SUCCESS && (RAND_bytes(head, int(ivLen)) != 1 ||
                              !Crypt(true, w[0], key.bytes(), head, ivLen, plain.data(), plain.size(),
                                     &cipher))) {
      r = TEEC_ERROR_GENERIC;
    }
    if (r != TEEC_SUCCESS) break;
    Wr32(head + 32, uint32_t(ivLen));
    memcpy(head + 36, rec.p, kInfo + 1);
    Wr32(head + 67, uint32_t(cipher.size()));
    Wr32(head + 71, second);
    out.insert(out.end(), head, head + kEncHead);
    out.insert(out.end(), cipher.begin(), cipher.end());
    out.insert(out.end(), rec.p + kPlainHead + first, rec.p + rec.len);
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r == TEEC_SUCCESS) r = Put(&params[3], out.data(), out.size());
  return r;
}

TEEC_Result SkDecrypt(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  uint32_t w[6];
  Secret key;
  uint8_t srk[32];
  TEEC_Result r = BatchSetup(s, types, params,
                             {{1, 24}, {6, 4}, {2, kPrimLen}, {4, kAny}, {13, kAny}}, 2, &it, w,
                             &key, srk);
  if (r != TEEC_SUCCESS) return r;
  Bytes batch = {static_cast<const uint8_t *>(params[2].tmpref.buffer), params[2].tmpref.size};
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (r == TEEC_SUCCESS && batch.p != nullptr && pos < batch.len) {
    Bytes rec;
    uint32_t first, second;
    if (!NextRecord(batch, &pos, kEncHead, 67, &rec, &first, &second) ||
        Rd32(rec.p + 32) > 32) {
      r = TEEC_ERROR_BAD_PARAMETERS;
      break;
    }
    uint8_t kind = rec.p[36 + kInfo];
    std::vector<uint8_t> plainV;
    if (!Crypt(false, w[0], key.bytes(), rec.p, Rd32(rec.p + 32), rec.p + kEncHead, first, &plainV)) {
      r = TEEC_ERROR_SECURITY;
      break;
    }
    Secret plain;
    plain.Resize(plainV.size());
    memcpy(plain.data(), plainV.data(), plainV.size());
    OPENSSL_cleanse(plainV.data(), plainV.size());
    std::vector<uint8_t> blob;
    r = kind == 1 ? Wrap(srk, kMk, {}, plain.bytes(), &blob)
                  : kind == 2 ? WrapPri(srk, it[4], Rd32(it[1].p), plain.bytes(), &blob)
                              : TEEC_ERROR_BAD_PARAMETERS;
    if (r != TEEC_SUCCESS) break;
    uint8_t head[kDecHead] = {};
    memcpy(head, rec.p + 36, kInfo + 1);
    SHA256(plain.data(), plain.size(), head + 31);
    const uint8_t *pub = rec.p + kEncHead + first;
    if (second != 0) SHA256(pub, second, head + 63);
    Wr32(head + 95, uint32_t(blob.size()));
    Wr32(head + 99, second);
    out.insert(out.end(), head, head + kDecHead);
    out.insert(out.end(), blob.begin(), blob.end());
    out.insert(out.end(), pub, pub + second);
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r == TEEC_SUCCESS) r = Put(&params[3], out.data(), out.size());
  return r;
}

}  // namespace

TEEC_Result BatchInvoke(Session &s, uint32_t cmd, uint32_t types, TEEC_Parameter *params) {
  return cmd == 13 ? SkEncrypt(s, types, params) : SkDecrypt(s, types, params);
}

}  // namespace km
}  // namespace zph
