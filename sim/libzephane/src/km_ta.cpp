// The key-management trusted application in software. It keeps one sealed
// secret per device (a file under TORVEL_ROOT, made at first use); the
// storage root key of a primitive record is derived from that secret and the
// record's random material, so only the same device opens its blobs. Keys
// leave it only as blobs: u32 algorithm, 16-byte IV, 16-byte tag, cipher
// (AES-256-GCM under a key derived from the storage root key); private keys
// of key sets are records of the same layout under their set's protect key.
#include <errno.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "km_ta_internal.h"
#include "tee_client_api.h"
#include "zephane/zephane.h"

namespace zph {

const TEEC_UUID kKmTaUuid = {0x7cb42146, 0x18f2, 0x40b4,
                             {0xa1, 0x25, 0xa8, 0x33, 0x07, 0xa6, 0x1c, 0x89}};

namespace km {

// ---- device secret -------------------------------------------------------------

std::string RootDir() {
  const char *r = getenv("TORVEL_ROOT");
  return r == nullptr ? std::string() : std::string(r);
}

namespace {

bool MakeDirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool WriteSecret(const std::string &path, bool replace) {
  uint8_t s[kSecretLen];
  if (RAND_priv_bytes(s, sizeof(s)) != 1) {
    return false;
  }
  // A name of its own: several sessions may make the first secret at once.
  std::string name = path + ".XXXXXX";
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  int fd = mkstemp(tmpl.data());
  std::string tmp = tmpl.data();
  bool ok = fd >= 0 && write(fd, s, sizeof(s)) == static_cast<ssize_t>(sizeof(s)) &&
            fsync(fd) == 0;
  if (fd >= 0) close(fd);
  OPENSSL_cleanse(s, sizeof(s));
  if (ok) {
    // Without replace a secret made meanwhile by another process wins.
    ok = replace ? rename(tmp.c_str(), path.c_str()) == 0
                 : (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  }
  unlink(tmp.c_str());
  return ok;
}

bool LoadDeviceSecret(uint8_t out[kSecretLen]) {
  std::string path = KmSecretPath();
  if (path.empty()) {
    return false;
  }
  size_t slash = path.rfind('/');
  if (!MakeDirs(path.substr(0, slash))) {
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) {
      ssize_t n = read(fd, out, kSecretLen);
      close(fd);
      return n == static_cast<ssize_t>(kSecretLen);
    }
    if (errno != ENOENT || !WriteSecret(path, false)) {
      return false;
    }
  }
  return false;
}

// ---- derivations and blobs ---------------------------------------------------------

bool Hmac256(const uint8_t *key, size_t keyLen, const std::vector<Bytes> &parts,
             uint8_t out[32]) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *c = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  bool ok = c != nullptr && EVP_MAC_init(c, key, keyLen, params) == 1;
  for (const Bytes &p : parts) {
    ok = ok && (p.len == 0 || EVP_MAC_update(c, p.p, p.len) == 1);
  }
  size_t n = 0;
  ok = ok && EVP_MAC_final(c, out, &n, 32) == 1 && n == 32;
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return ok;
}

TEEC_Result SrkOf(const Session &s, const uint8_t *prim, uint8_t srk[32]) {
  uint32_t version, materialLen, saltLen;
  memcpy(&version, prim + kPrimVersion, 4);
  memcpy(&materialLen, prim + kPrimMaterialLen, 4);
  memcpy(&saltLen, prim + kPrimSaltLen, 4);
  if (version > 1 || materialLen == 0 || materialLen > 256 || saltLen > 128) {
    return TEEC_ERROR_BAD_FORMAT;
  }
  static const char kLabel[] = "zephane km storage root key";
  if (!Hmac256(s.secret, kSecretLen,
               {{reinterpret_cast<const uint8_t *>(kLabel), sizeof(kLabel)},
                {prim + kPrimVersion, 4},
                {prim + kPrimMaterial, materialLen},
                {prim + kPrimSalt, saltLen}},
               srk)) {
    return TEEC_ERROR_GENERIC;
  }
  return TEEC_SUCCESS;
}

namespace {

bool LabelKey(const uint8_t srk[32], const char *label, const Bytes &extra, uint8_t key[32]) {
  return Hmac256(srk, 32,
                 {{reinterpret_cast<const uint8_t *>(label), strlen(label)}, extra}, key);
}

}  // namespace

TEEC_Result Wrap(const uint8_t srk[32], const char *label, const Bytes &bind, const Bytes &plain,
                 std::vector<uint8_t> *blob) {
  uint8_t key[32];
  if (!LabelKey(srk, label, bind, key)) {
    return TEEC_ERROR_GENERIC;
  }
  blob->assign(kBlobHead + plain.len, 0);
  uint8_t *b = blob->data();
  uint32_t alg = kBlobAlg;
  memcpy(b, &alg, 4);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c != nullptr && RAND_bytes(b + 4, 16) == 1 &&
            EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, key, b + 4) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t *>(label),
                              static_cast<int>(strlen(label))) == 1 &&
            (plain.len == 0 || EVP_EncryptUpdate(c, b + kBlobHead, &n, plain.p,
                                                 static_cast<int>(plain.len)) == 1) &&
            EVP_EncryptFinal_ex(c, b + kBlobHead, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, b + 20) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof(key));
  return ok ? TEEC_SUCCESS : TEEC_ERROR_GENERIC;
}

TEEC_Result Unwrap(const uint8_t srk[32], const char *label, const Bytes &bind, const Bytes &blob,
                   Secret *plain) {
  if (blob.len < kBlobHead) {
    return TEEC_ERROR_BAD_FORMAT;
  }
  uint32_t alg;
  memcpy(&alg, blob.p, 4);
  if (alg != kBlobAlg) {
    return TEEC_ERROR_BAD_FORMAT;
  }
  uint8_t key[32];
  if (!LabelKey(srk, label, bind, key)) {
    return TEEC_ERROR_GENERIC;
  }
  plain->Resize(blob.len - kBlobHead);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  uint8_t tag[16];
  memcpy(tag, blob.p + 20, 16);
  bool ok = c != nullptr &&
            EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key, blob.p + 4) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t *>(label),
                              static_cast<int>(strlen(label))) == 1 &&
            (plain->size() == 0 ||
             EVP_DecryptUpdate(c, plain->data(), &n, blob.p + kBlobHead,
                               static_cast<int>(plain->size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  uint8_t fin[16];
  ok = ok && EVP_DecryptFinal_ex(c, fin, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    plain->Resize(0);
    return TEEC_ERROR_SECURITY;
  }
  return TEEC_SUCCESS;
}

const EVP_CIPHER *CipherOf(uint32_t alg) {
  switch (alg) {
    case 5: return EVP_aes_128_cbc();
    case 7: return EVP_aes_256_cbc();
    case 8: return EVP_aes_128_gcm();
    case 9: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

bool IsGcm(uint32_t alg) { return alg == 8 || alg == 9; }

bool Crypt(bool enc, uint32_t alg, const Bytes &key, const uint8_t *iv, size_t ivLen,
           const uint8_t *in, size_t inLen, std::vector<uint8_t> *out) {
  const EVP_CIPHER *c = CipherOf(alg);
  if (c == nullptr || static_cast<int>(key.len) != EVP_CIPHER_get_key_length(c)) return false;
  bool gcm = IsGcm(alg);
  if (!enc && gcm && inLen < 16) return false;
  size_t dataLen = !enc && gcm ? inLen - 16 : inLen;
  out->assign(dataLen + 32, 0);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = x != nullptr && EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, enc) == 1;
  if (ok && gcm) ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, int(ivLen), nullptr) == 1;
  else if (ok) ok = static_cast<int>(ivLen) == EVP_CIPHER_get_iv_length(c);
  ok = ok && EVP_CipherInit_ex(x, nullptr, nullptr, key.p, iv, enc) == 1 &&
       (dataLen == 0 || EVP_CipherUpdate(x, out->data(), &n, in, int(dataLen)) == 1);
  if (ok && !enc && gcm) {
    ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(in + dataLen)) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(x, out->data() + n, &m) == 1;
  size_t len = size_t(n) + size_t(m);
  if (ok && enc && gcm) {
    ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, out->data() + len) == 1;
    len += 16;
  }
  EVP_CIPHER_CTX_free(x);
  if (!ok) {
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
    return false;
  }
  out->resize(len);
  return true;
}

namespace {

constexpr size_t kPriIv = 16;
constexpr size_t kPriTag = 16;

// The plain protect key of a private key's set and the width alg takes of it.
TEEC_Result OpenProtect(const uint8_t srk[32], const Bytes &protect, uint32_t alg, Secret *key,
                        size_t *keyLen) {
  const EVP_CIPHER *c = CipherOf(alg);
  if (c == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  TEEC_Result r = Unwrap(srk, "mk", {}, protect, key);
  if (r != TEEC_SUCCESS) return r;
  *keyLen = static_cast<size_t>(EVP_CIPHER_get_key_length(c));
  return key->size() >= *keyLen ? TEEC_SUCCESS : TEEC_ERROR_BAD_PARAMETERS;
}

}  // namespace

TEEC_Result WrapPri(const uint8_t srk[32], const Bytes &protect, uint32_t alg, const Bytes &plain,
                    std::vector<uint8_t> *blob) {
  if (alg == 0) {
    Secret probe;
    TEEC_Result r = Unwrap(srk, "mk", {}, protect, &probe);
    if (r != TEEC_SUCCESS) return r;
    alg = probe.size() >= 32 ? 9 : 8;
  }
  Secret key;
  size_t keyLen = 0;
  TEEC_Result r = OpenProtect(srk, protect, alg, &key, &keyLen);
  if (r != TEEC_SUCCESS) return r;
  uint8_t head[kBlobHead] = {};
  memcpy(head, &alg, 4);
  std::vector<uint8_t> cipher;
  if (RAND_bytes(head + 4, kPriIv) != 1 ||
      !Crypt(true, alg, {key.data(), keyLen}, head + 4, kPriIv, plain.p, plain.len, &cipher)) {
    return TEEC_ERROR_GENERIC;
  }
  if (IsGcm(alg)) memcpy(head + 4 + kPriIv, cipher.data() + cipher.size() - kPriTag, kPriTag);
  blob->assign(head, head + kBlobHead);
  blob->insert(blob->end(), cipher.begin(), cipher.end());
  return TEEC_SUCCESS;
}

TEEC_Result UnwrapPri(const uint8_t srk[32], const Bytes &protect, const Bytes &blob,
                      Secret *plain) {
  if (blob.p == nullptr || blob.len < kBlobHead) return TEEC_ERROR_BAD_FORMAT;
  uint32_t alg;
  memcpy(&alg, blob.p, 4);
  if (CipherOf(alg) == nullptr) return TEEC_ERROR_BAD_FORMAT;
  Bytes cipher = {blob.p + kBlobHead, blob.len - kBlobHead};
  // A GCM record carries its tag twice; two that differ mean a changed record.
  if (IsGcm(alg) && (cipher.len < kPriTag ||
                     CRYPTO_memcmp(blob.p + 4 + kPriIv, cipher.p + cipher.len - kPriTag,
                                   kPriTag) != 0)) {
    return TEEC_ERROR_SECURITY;
  }
  Secret key;
  size_t keyLen = 0;
  TEEC_Result r = OpenProtect(srk, protect, alg, &key, &keyLen);
  if (r != TEEC_SUCCESS) return r;
  std::vector<uint8_t> out;
  if (!Crypt(false, alg, {key.data(), keyLen}, blob.p + 4, kPriIv, cipher.p, cipher.len, &out)) {
    return TEEC_ERROR_SECURITY;
  }
  plain->Resize(out.size());
  if (!out.empty()) memcpy(plain->data(), out.data(), out.size());
  OPENSSL_cleanse(out.data(), out.size());
  return TEEC_SUCCESS;
}

}  // namespace km

std::string KmSecretPath() {
  std::string root = km::RootDir();
  return root.empty() ? std::string() : root + "/var/zephane/km_device.secret";
}

bool KmWrapGroupKey(const uint8_t *key, size_t keyLen, size_t wrappedLen, size_t protectLen,
                    std::vector<uint8_t> *wrapped, std::vector<uint8_t> *protect) {
  uint8_t secret[km::kSecretLen];
  bool ok = wrapped != nullptr && protect != nullptr && km::LoadDeviceSecret(secret) &&
            km::WrapGroupKey(secret, {key, keyLen}, wrappedLen, protectLen, wrapped, protect) ==
                TEEC_SUCCESS;
  OPENSSL_cleanse(secret, sizeof(secret));
  return ok;
}

bool WrapMkForRegistration(const uint8_t *key, size_t keyLen, std::vector<uint8_t> *wrapped,
                           std::vector<uint8_t> *protect) {
  return KmWrapGroupKey(key, keyLen, km::kGroupHead + keyLen, km::kGroupProtectHead, wrapped,
                        protect);
}

bool KmSwapDeviceSecret() {
  std::string path = KmSecretPath();
  uint8_t scratch[km::kSecretLen];
  // Makes the directory (and a first secret) when needed, then replaces it.
  bool ok = !path.empty() && km::LoadDeviceSecret(scratch) && km::WriteSecret(path, true);
  OPENSSL_cleanse(scratch, sizeof(scratch));
  return ok;
}

}  // namespace zph
