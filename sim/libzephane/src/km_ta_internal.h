// Internals of the key-management trusted application.
#ifndef ZEPHANE_KM_TA_INTERNAL_H
#define ZEPHANE_KM_TA_INTERNAL_H

#include <openssl/crypto.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tee_client_api.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

namespace zph {
namespace km {

constexpr size_t kSecretLen = 32;
constexpr size_t kPrimLen = 952;
constexpr size_t kPrimVersion = 0;
constexpr size_t kPrimMaterial = 16;
constexpr size_t kPrimMaterialLen = 272;
constexpr size_t kPrimSalt = 276;
constexpr size_t kPrimSaltLen = 404;
constexpr size_t kPrimIv = 412;
constexpr size_t kPrimIvLen = 540;
constexpr size_t kBlobHead = 36;
constexpr uint32_t kBlobAlg = 9;  // AES-256-GCM
constexpr size_t kMaxMkLen = 128; // keeps a master-key blob within 164 bytes

struct Bytes {
  const uint8_t *p = nullptr;
  size_t len = 0;
};

// A byte buffer that is wiped when it changes size or goes away.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { Resize(0); }
  void Resize(size_t n) {
    if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
    v_.assign(n, 0);
  }
  uint8_t *data() { return v_.data(); }
  const uint8_t *data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  Bytes bytes() const { return {v_.data(), v_.size()}; }

 private:
  std::vector<uint8_t> v_;
};

constexpr uint32_t kAny = 0xFFFFFFFFu;  // a TLV item of any length
struct TagSpec {
  uint8_t tag;
  uint32_t len;  // exact length, or kAny
};

struct Session {
  uint8_t secret[kSecretLen];
  EVP_PKEY *dh = nullptr;  // the master's key pair between commands 10 and 12
  uint32_t dhAlg = 0;
};

std::string RootDir();
bool LoadDeviceSecret(uint8_t out[kSecretLen]);
bool WriteSecret(const std::string &path, bool replace);
bool Hmac256(const uint8_t *key, size_t keyLen, const std::vector<Bytes> &parts, uint8_t out[32]);
// The storage root key of a primitive record on this device.
TEEC_Result SrkOf(const Session &s, const uint8_t *prim, uint8_t srk[32]);
// Blob under a key of srk, label and bind; the label is also authenticated.
TEEC_Result Wrap(const uint8_t srk[32], const char *label, const Bytes &bind, const Bytes &plain,
                 std::vector<uint8_t> *blob);
TEEC_Result Unwrap(const uint8_t srk[32], const char *label, const Bytes &bind, const Bytes &blob,
                   Secret *plain);
// Group master keys as a registering peer wraps them for this device:
//   wrapped key: u32 key length L (1..112), 16-byte IV, AES-256-CTR of the
//     key under the device's group encryption key, zero fill (at most 232
//     bytes in all);
//   protection record: u32 32, HMAC-SHA-256 of the whole wrapped key under
//     the device's group MAC key, zero fill (at most 136 bytes).
// Both keys are derived from the device secret.
constexpr size_t kGroupHead = 20;
constexpr size_t kGroupKeyMax = 112;  // its blob fits a key-store record
constexpr size_t kGroupWrappedMax = 232;
constexpr size_t kGroupProtectHead = 36;
constexpr size_t kGroupProtectMax = 136;
TEEC_Result OpenGroupKey(const uint8_t secret[kSecretLen], const Bytes &wrapped,
                         const Bytes &protect, Secret *plain);
TEEC_Result WrapGroupKey(const uint8_t secret[kSecretLen], const Bytes &plain, size_t wrappedLen,
                         size_t protectLen, std::vector<uint8_t> *wrapped,
                         std::vector<uint8_t> *protect);
TEEC_Result ParseTlv(const TEEC_Parameter &p0, const std::vector<TagSpec> &spec,
                     std::vector<Bytes> *items);
TEEC_Result Put(TEEC_Parameter *p, const uint8_t *data, size_t len);
// The digest of a PBKDF2 algorithm id, or null.
const EVP_MD *DigestOfKdf(uint32_t alg);
// The symmetric ciphers by algorithm id: 5 and 7 AES-CBC (PKCS#7), 8 and 9
// AES-GCM (the 16-byte tag behind the data, as the software cipher writes
// it); null for any other id.
const EVP_CIPHER *CipherOf(uint32_t alg);
bool IsGcm(uint32_t alg);
bool Crypt(bool enc, uint32_t alg, const Bytes &key, const uint8_t *iv, size_t ivLen,
           const uint8_t *in, size_t inLen, std::vector<uint8_t> *out);
// Private keys of an asymmetric key set are import records under the set's
// plain protect key (the master-key blob protect): u32 algorithm, 16-byte
// IV, 16-byte tag area (the GCM tag, zero for CBC), cipher text. Moving the
// root key re-wraps only the protect key; the records stay as they are.
// WrapPri encrypts with alg, or with 0 with AES-GCM of the protect key's
// width.
TEEC_Result WrapPri(const uint8_t srk[32], const Bytes &protect, uint32_t alg, const Bytes &plain,
                    std::vector<uint8_t> *blob);
TEEC_Result UnwrapPri(const uint8_t srk[32], const Bytes &protect, const Bytes &blob,
                      Secret *plain);
// Commands 13 and 14 (synchronisation batches).
TEEC_Result BatchInvoke(Session &s, uint32_t cmd, uint32_t types, TEEC_Parameter *params);
// The asymmetric commands (18 to 23); any other id is not supported.
TEEC_Result AsymInvoke(Session &s, uint32_t cmd, uint32_t types, TEEC_Parameter *params);

}  // namespace km
}  // namespace zph

#endif  // ZEPHANE_KM_TA_INTERNAL_H
