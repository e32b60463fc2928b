// The software hardware key manager.
#include "hwkeymgr/hwkeymgr.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hwk {
namespace {

constexpr uint32_t kMagic = 0x4B4D4831;  // persistent-data format 1
constexpr int kGcmIv = 12;
constexpr int kTag = 16;

struct Key {
  uint8_t rk[32];
};

struct State {
  std::mutex mu;
  bool inited = false;
  uint8_t secret[32] = {};
  uint32_t overhead = kDefaultOverhead;
  int fail[static_cast<int>(Call::kCount)] = {};
  Counts counts = {};
  std::set<Key *> keys;  // loaded keys; the manager drops them at uninit
};

State &St() {
  static State *s = new State;
  return *s;
}

// Returns the forced result of c, or 0.
int Forced(Call c) {
  std::lock_guard<std::mutex> g(St().mu);
  return St().fail[static_cast<int>(c)];
}

bool MakeDirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (mkdir(dir.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool WriteSecretFile(const std::string &path) {
  uint8_t s[32];
  if (RAND_priv_bytes(s, sizeof(s)) != 1) return false;
  // A name of its own: several sessions may make the first secret at once.
  std::string name = path + ".XXXXXX";
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  int fd = mkstemp(tmpl.data());
  std::string tmp = tmpl.data();
  bool ok = fd >= 0 && write(fd, s, sizeof(s)) == 32 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  OPENSSL_cleanse(s, sizeof(s));
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool LoadSecret(uint8_t out[32]) {
  std::string path = SecretPath();
  if (path.empty() || !MakeDirs(path.substr(0, path.rfind('/')))) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    if (!WriteSecretFile(path)) return false;
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  }
  if (fd < 0) return false;
  bool ok = read(fd, out, 32) == 32;
  close(fd);
  return ok;
}

bool Gcm(bool enc, const uint8_t key[32], const uint8_t *iv, const uint8_t *aad, uint32_t aadLen,
         const uint8_t *in, uint32_t len, uint8_t *out, uint8_t tag[kTag]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c != nullptr && EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv, enc) == 1 &&
            (aadLen == 0 || EVP_CipherUpdate(c, nullptr, &n, aad, static_cast<int>(aadLen)) == 1) &&
            (len == 0 || EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len)) == 1);
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1;
  uint8_t fin[16];
  ok = ok && EVP_CipherFinal_ex(c, fin, &n) == 1;
  if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Short-overhead form: AES-256-CTR under an IV taken from an HMAC of the
// extra data and length, then `overhead` bytes of an HMAC over the cipher.
bool CtrIv(const uint8_t key[32], const uint8_t *aad, uint32_t aadLen, uint32_t len,
           uint8_t iv[16]) {
  uint8_t mac[32];
  unsigned int n = 0;
  std::string m(reinterpret_cast<const char *>(aad), aadLen);
  m.append(reinterpret_cast<const char *>(&len), 4);
  if (HMAC(EVP_sha256(), key, 32, reinterpret_cast<const uint8_t *>(m.data()), m.size(), mac, &n) ==
      nullptr) {
    return false;
  }
  memcpy(iv, mac, 16);
  return true;
}

bool Ctr(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in, uint32_t len,
         uint8_t *out) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
            (len == 0 || EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1);
  EVP_CIPHER_CTX_free(c);
  return ok;
}

bool CtrTag(const uint8_t key[32], const uint8_t *cipher, uint32_t len, uint8_t mac[32]) {
  unsigned int n = 0;
  static const uint8_t kEmpty[1] = {0};
  return HMAC(EVP_sha512_256(), key, 32, len == 0 ? kEmpty : cipher, len, mac, &n) != nullptr;
}

// ---- the callbacks ---------------------------------------------------------------

const uint8_t kEncExtra[] = "hwkeymgr data";

int GetExtra(Call c, uint8_t **buf, uint32_t *len) {
  if (int f = Forced(c)) return f;
  if (buf == nullptr || len == nullptr) return -1;
  *buf = const_cast<uint8_t *>(kEncExtra);
  *len = sizeof(kEncExtra) - 1;
  return 0;
}
int GetEncExtra(uint8_t **buf, uint32_t *len) { return GetExtra(Call::kGetEncExtra, buf, len); }
int GetDecExtra(uint8_t **buf, uint32_t *len) { return GetExtra(Call::kGetDecExtra, buf, len); }

uint32_t GetPersistentLen() {
  // A failing length callback reports no room at all.
  return Forced(Call::kGetPersistentLen) != 0 ? 0 : kPersistentLen;
}

int Init(const void *, uint32_t) {
  if (int f = Forced(Call::kInit)) return f;
  uint8_t s[32];
  if (!LoadSecret(s)) return -1;
  std::lock_guard<std::mutex> g(St().mu);
  memcpy(St().secret, s, 32);
  OPENSSL_cleanse(s, sizeof(s));
  St().inited = true;
  return 0;
}

bool Inited(uint8_t secret[32]) {
  std::lock_guard<std::mutex> g(St().mu);
  if (!St().inited) return false;
  memcpy(secret, St().secret, 32);
  return true;
}

void Count(uint32_t Counts::*field, int liveDelta) {
  std::lock_guard<std::mutex> g(St().mu);
  ++(St().counts.*field);
  St().counts.live += liveDelta;
}

void Track(Key *k) {
  std::lock_guard<std::mutex> g(St().mu);
  St().keys.insert(k);
}

// Forgets k; false when the manager does not hold it.
bool Untrack(Key *k) {
  std::lock_guard<std::mutex> g(St().mu);
  return St().keys.erase(k) == 1;
}

void FreeKey(Key *k) {
  OPENSSL_cleanse(k, sizeof(*k));
  delete k;
}

static const uint8_t kSealAad[] = "hwkeymgr root key";

int NewRootKey(uint8_t *persistent, uint32_t *len, void **key) {
  if (int f = Forced(Call::kNewRootKey)) return f;
  uint8_t secret[32];
  if (persistent == nullptr || len == nullptr || key == nullptr || *len < kPersistentLen ||
      !Inited(secret)) {
    return -1;
  }
  Key *k = new Key;
  uint32_t magic = kMagic;
  memset(persistent, 0, kPersistentLen);
  memcpy(persistent, &magic, 4);
  bool ok = RAND_priv_bytes(k->rk, 32) == 1 && RAND_bytes(persistent + 4, kGcmIv) == 1 &&
            Gcm(true, secret, persistent + 4, kSealAad, sizeof(kSealAad) - 1, k->rk, 32,
                persistent + 16, persistent + 48);
  OPENSSL_cleanse(secret, sizeof(secret));
  if (!ok) {
    OPENSSL_cleanse(k, sizeof(*k));
    delete k;
    return -1;
  }
  *len = kPersistentLen;
  *key = k;
  Track(k);
  Count(&Counts::news, 1);
  return 0;
}

int LoadRootKey(const uint8_t *persistent, uint32_t len, void **key) {
  if (int f = Forced(Call::kLoadRootKey)) return f;
  uint8_t secret[32];
  uint32_t magic = 0;
  if (persistent != nullptr && len == kPersistentLen) memcpy(&magic, persistent, 4);
  if (key == nullptr || magic != kMagic || !Inited(secret)) return -1;
  Key *k = new Key;
  uint8_t tag[kTag];
  memcpy(tag, persistent + 48, kTag);
  bool ok = Gcm(false, secret, persistent + 4, kSealAad, sizeof(kSealAad) - 1, persistent + 16, 32,
                k->rk, tag);
  OPENSSL_cleanse(secret, sizeof(secret));
  if (!ok) {
    OPENSSL_cleanse(k, sizeof(*k));
    delete k;
    return -1;
  }
  *key = k;
  Track(k);
  Count(&Counts::loads, 1);
  return 0;
}

int GetCipherLen(uint32_t plainLen, uint32_t *cipherLen) {
  if (int f = Forced(Call::kGetCipherLen)) return f;
  uint32_t o = Overhead();
  if (cipherLen == nullptr || plainLen > UINT32_MAX - o) return -1;
  *cipherLen = plainLen + o;
  return 0;
}

int Encrypt(void *key, const uint8_t *extra, uint32_t extraLen, VbrnHwDataBlock *b) {
  if (int f = Forced(Call::kEncrypt)) return f;
  uint32_t o = Overhead();
  if (key == nullptr || b == nullptr || b->outLen == nullptr || (b->in == nullptr && b->inLen) ||
      b->inLen > UINT32_MAX - o || *b->outLen < b->inLen + o || b->out == nullptr) {
    return -1;
  }
  const uint8_t *rk = static_cast<Key *>(key)->rk;
  bool ok;
  if (o >= kGcmIv + kTag) {
    memset(b->out, 0, b->inLen + o);
    ok = RAND_bytes(b->out, kGcmIv) == 1 &&
         Gcm(true, rk, b->out, extra, extraLen, b->in, b->inLen, b->out + kGcmIv,
             b->out + kGcmIv + b->inLen);
  } else {
    uint8_t iv[16], mac[32];
    ok = CtrIv(rk, extra, extraLen, b->inLen, iv) && Ctr(rk, iv, b->in, b->inLen, b->out) &&
         CtrTag(rk, b->out, b->inLen, mac);
    if (ok) memcpy(b->out + b->inLen, mac, o);
  }
  if (!ok) return -1;
  *b->outLen = b->inLen + o;
  Count(&Counts::encrypts, 0);
  return 0;
}

int Decrypt(void *key, const uint8_t *extra, uint32_t extraLen, VbrnHwDataBlock *b) {
  if (int f = Forced(Call::kDecrypt)) return f;
  uint32_t o = Overhead();
  if (key == nullptr || b == nullptr || b->outLen == nullptr || b->in == nullptr ||
      b->inLen < o || *b->outLen < b->inLen - o || (b->out == nullptr && b->inLen > o)) {
    return -1;
  }
  const uint8_t *rk = static_cast<Key *>(key)->rk;
  uint32_t plainLen = b->inLen - o;
  bool ok;
  if (o >= kGcmIv + kTag) {
    uint8_t tag[kTag];
    memcpy(tag, b->in + kGcmIv + plainLen, kTag);
    ok = true;
    for (uint32_t i = kGcmIv + kTag; i < o; ++i) ok = ok && b->in[plainLen + i] == 0;
    ok = ok && Gcm(false, rk, b->in, extra, extraLen, b->in + kGcmIv, plainLen, b->out, tag);
  } else {
    uint8_t iv[16], mac[32];
    ok = CtrTag(rk, b->in, plainLen, mac) && CRYPTO_memcmp(mac, b->in + plainLen, o) == 0 &&
         CtrIv(rk, extra, extraLen, plainLen, iv) && Ctr(rk, iv, b->in, plainLen, b->out);
  }
  if (!ok) {
    if (b->out != nullptr) OPENSSL_cleanse(b->out, plainLen);
    return -1;
  }
  *b->outLen = plainLen;
  Count(&Counts::decrypts, 0);
  return 0;
}

int Drop(Call c, void *key, uint32_t Counts::*field) {
  if (int f = Forced(c)) return f;
  Key *k = static_cast<Key *>(key);
  if (k == nullptr || !Untrack(k)) return -1;
  FreeKey(k);
  Count(field, -1);
  return 0;
}
int Unload(void *key) { return Drop(Call::kUnload, key, &Counts::unloads); }
// Removing deletes the key for good; its persistent data is kept by the
// caller, so here it is the same as unloading.
int Remove(void *key) { return Drop(Call::kRemove, key, &Counts::removes); }

int Uninit() {
  if (int f = Forced(Call::kUninit)) return f;
  std::lock_guard<std::mutex> g(St().mu);
  OPENSSL_cleanse(St().secret, sizeof(St().secret));
  St().inited = false;
  for (Key *k : St().keys) FreeKey(k);
  St().counts.live -= static_cast<uint32_t>(St().keys.size());
  St().keys.clear();
  return 0;
}

}  // namespace

VbrnHardwareCallbacks Callbacks() {
  return {GetEncExtra, GetDecExtra, GetPersistentLen, Init, NewRootKey, LoadRootKey,
          GetCipherLen, Encrypt, Decrypt, Unload, Remove, Uninit};
}

void SetOverhead(uint32_t overhead) {
  std::lock_guard<std::mutex> g(St().mu);
  St().overhead = overhead;
}

uint32_t Overhead() {
  std::lock_guard<std::mutex> g(St().mu);
  return St().overhead;
}

void FailCall(Call c, int result) {
  std::lock_guard<std::mutex> g(St().mu);
  St().fail[static_cast<int>(c)] = result;
}

Counts GetCounts() {
  std::lock_guard<std::mutex> g(St().mu);
  return St().counts;
}

void Reset() {
  std::lock_guard<std::mutex> g(St().mu);
  memset(St().fail, 0, sizeof(St().fail));
  St().counts = {};
  St().overhead = kDefaultOverhead;
}

std::string SecretPath() {
  const char *r = getenv("TORVEL_ROOT");
  return r == nullptr || r[0] == '\0' ? std::string()
                                      : std::string(r) + "/var/hwkeymgr/manager.secret";
}

bool TestRootKeyOf(const uint8_t *persistent, uint32_t len, uint8_t out[32]) {
  // Unseals as a load does, without the forced failures and counts of the
  // callbacks.
  uint8_t secret[32];
  uint32_t magic = 0;
  if (out == nullptr || persistent == nullptr || len != kPersistentLen || !Inited(secret)) {
    return false;
  }
  memcpy(&magic, persistent, 4);
  uint8_t tag[kTag];
  memcpy(tag, persistent + 48, kTag);
  bool ok = magic == kMagic && Gcm(false, secret, persistent + 4, kSealAad, sizeof(kSealAad) - 1,
                                   persistent + 16, 32, out, tag);
  OPENSSL_cleanse(secret, sizeof(secret));
  if (!ok) OPENSSL_cleanse(out, 32);
  return ok;
}

bool SwapSecret() {
  uint8_t s[32];
  bool ok = LoadSecret(s) && WriteSecretFile(SecretPath());
  OPENSSL_cleanse(s, sizeof(s));
  return ok;
}

}  // namespace hwk
