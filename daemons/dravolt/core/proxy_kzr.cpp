// The proxy's key stores (see proxy_kzr.h).
#include "proxy_kzr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "kzr_api.h"
#include "kzr_host.h"
#include "kzr_ksf.h"
#include "kzr_sys.h"
#include "proxy_callback.h"
#include "proxy_log.h"
#include "proxy_paths.h"
#include "sdp.h"

namespace {

constexpr uint16_t kKeyType = 3;
constexpr uint32_t kKeyLen = 112;
constexpr uint32_t kLifetime = 0x100000;
constexpr uint32_t kDataKeyMax = 32;

// Absolute locations of one key store. Each array has room for the longest accepted path and its
// terminator.
struct Paths {
  char main[PROXY_PATH_MAX + 1];
  char backup[PROXY_PATH_MAX + 1];
};

// True only when both paths resolve. After false either array may be unset, so callers stop there.
bool Resolve(const char *mainFixed, const char *backupFixed, Paths *out) {
  return ProxyFixedPath(mainFixed, out->main, sizeof(out->main)) == 0 &&
         ProxyFixedPath(backupFixed, out->backup, sizeof(out->backup)) == 0;
}

// Fills the ten words handed to the component as its algorithm configuration; the words after the
// salt length stay 0. The callers differ only in the salt: InitTransient passes 0 and InitKzr
// passes 16.
void AlgConfig(uint32_t saltLen, uint32_t out[10]) {
  memset(out, 0, 10 * sizeof(uint32_t));
  out[0] = 9;      // AES-256-GCM
  out[1] = 0xC04;  // PBKDF2-SHA256
  out[2] = 0x804;  // HMAC-SHA256
  out[3] = 0x404;  // SHA-256
  out[4] = 1;      // work-key iterations
  out[5] = saltLen;
}

bool Exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool ImageEmpty(const ProxyBytes *image) {
  return image == nullptr || image->data == nullptr || image->length == 0;
}

// Writes the image into the files when neither exists; *written tells
// whether it did.
uint64_t Restore(const ProxyBytes *image, const char *mainPath, const char *backupPath,
                 bool *written) {
  *written = false;
  if (mainPath == nullptr || backupPath == nullptr) return 111;
  // The links are checked before Exists, since a link at either name would count as an existing
  // copy there.
  if (IsPathSymlink(mainPath, PROXY_LINK_CREATE) || IsPathSymlink(backupPath, PROXY_LINK_CREATE)) {
    LogMsg(PROXY_LOG_ERROR, "File path is a symbolic link.");
    return 21;
  }
  bool haveMain = Exists(mainPath), haveBackup = Exists(backupPath);
  if (haveMain && haveBackup) {
    LogMsg(PROXY_LOG_INFO, "Ksf and backup ksf exist, no need to rewrite.");
    return 0;
  }
  if (haveMain || haveBackup) {
    // The component's start-up repairs the missing copy from the one there;
    // a copy on the device is never replaced by a peer's image.
    LogMsg(PROXY_LOG_INFO, "One ksf copy exists, no need to rewrite.");
    return 0;
  }
  // No files and no image is not an error: the component is then started without any key store on
  // disk.
  if (ImageEmpty(image)) {
    LogMsg(PROXY_LOG_WARN, "request message does not contain ksf content, no need to rewrite.");
    return 0;
  }
  uint64_t r = WriteKsfFile(image, mainPath);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Write ksf file failed.");
    return r;
  }
  r = WriteKsfFile(image, backupPath);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Write ksf backup file failed.");
    (void)SecureEraseKsfFile(mainPath, backupPath);
    return r;
  }
  *written = true;
  return 0;
}

// Starts the component for the device key store with its TEE settings. The callbacks are
// registered first, so that they are in place when the component initialises. Returns the
// component's code, or 71 when memory runs out.
uint64_t InitTransient(const Paths &p) {
  uint64_t r = RegFunCallback();
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Register func callback fail, KZR errorCode = %lu",
           static_cast<unsigned long>(r));
    return r;
  }
  // The zeroed allocation gives every field not set below a defined value.
  KzrInitParam *param = static_cast<KzrInitParam *>(calloc(1, sizeof(KzrInitParam)));
  if (param == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Malloc initParam failed.");
    return 71;
  }
  static const uint8_t kClockSeqAndNode[8] = {0xA1, 0x25, 0xA8, 0x33, 0x07, 0xA6, 0x1C, 0x89};
  const char *names[3] = {p.main, p.backup, nullptr};
  uint32_t alg[10];
  AlgConfig(0, alg);
  param->role = 1;
  // names and alg are locals of this function, so the pointers stored in param are good only until
  // it returns.
  param->ksfNames = names;
  param->algConfig = reinterpret_cast<const uint8_t *>(alg);
  param->teeFlag = 1;
  param->blockLen = sizeof(KzrCaTeeParam);
  param->teeParam.uuid.timeLow = 0x7CB42146;
  param->teeParam.uuid.timeMid = 0x18F2;
  param->teeParam.uuid.timeHiAndVersion = 0x40B4;
  memcpy(param->teeParam.uuid.clockSeqAndNode, kClockSeqAndNode, sizeof(kClockSeqAndNode));
  param->teeParam.taPath = PROXY_KM_TA_PATH;
  r = VbrnInitializeKzr(param);
  free(param);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr initialization failed, KZR errorCode = %lu",
           static_cast<unsigned long>(r));
  }
  return r;
}

// Adds a missing domain whose master keys are registered from cipher text.
uint64_t EnsureRegisteredDomain(uint32_t domainId, bool log) {
  if (DomainIsExist(domainId)) return 0;
  uint64_t r = AddDomainRelated(domainId, 1, kKeyLen, kLifetime);
  if (r != 0 && log) {
    LogMsg(PROXY_LOG_ERROR, "Add domain error: KZR errorCode = %lu", static_cast<unsigned long>(r));
  }
  return r;
}

// Only the return value matters, but the call also copies the material onto the stack, so the
// buffer is cleared before leaving.
bool HaveRootKeyMaterial() {
  uint8_t m[KZR_RK_MATERIAL_LEN];
  uint32_t have = KzrGetRootKeyMaterial(m);
  OPENSSL_cleanse(m, sizeof(m));
  return have != 0;
}

}  // namespace

extern "C" {

// Returns 0, 111 for an empty image or null path, 11 if the file cannot be opened, or 13 if
// writing, flushing or closing fails.
uint64_t WriteKsfFile(const ProxyBytes *image, const char *path) {
  if (ImageEmpty(image) || path == nullptr) return 111;
  // The host's crash-safe replace: a temporary beside the target, created
  // 0600 without following links, committed by the close after a synced
  // flush; a process killed on the way leaves no partial file.
  void *fp = KzrHostFopen(path, VBRN_FOPEN_WRITE);
  if (fp == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Open file failed, errno = %d.", errno);
    return 11;
  }
  if (KzrHostFwrite(image->data, image->length, fp) != 1 || KzrHostFflush(fp) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Write file failed, errno = %d.", errno);
    KzrHostFclose(fp);
    return 13;
  }
  // The result of the close has to be checked, because the close is the step that puts the new
  // file in place; until it succeeds the target does not have the image.
  if (KzrHostFclose(fp) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Write file failed, errno = %d.", errno);
    return 13;
  }
  return 0;
}

// The same rules as Restore, for callers that do not need to know whether anything was written. A
// return of 0 therefore does not mean that the image is now on disk.
uint64_t RestoreKsfFiles(const ProxyBytes *image, const char *mainPath, const char *backupPath) {
  bool written = false;
  return Restore(image, mainPath, backupPath, &written);
}

// Puts the peer's image on disk if the device has no key store yet, then starts the component on
// it.
uint64_t DeviceKzrInit(const ProxyBytes *image) {
  Paths p;
  if (!Resolve(PROXY_KSF_MAIN, PROXY_KSF_BACKUP, &p)) return 111;
  bool written = false;
  uint64_t r = Restore(image, p.main, p.backup, &written);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Write ksf file failed, errcode = %lu", static_cast<unsigned long>(r));
    return r;
  }
  r = InitTransient(p);
  // Only files written by this very call are erased. If an image that the component rejects stayed
  // behind, Restore would find it next time and never accept a better one. A key store that was
  // there before is kept.
  if (r != 0 && written) (void)SecureEraseKsfFile(p.main, p.backup);
  return r;
}

// Starts the component on a key store without TEE settings. names is a list with the main file
// first and the backup second; the backup may be null, but then the list ends there. Returns 151
// if there is no main file name.
uint64_t InitKzr(const char *const *names) {
  if (names == nullptr || names[0] == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Initialize kzr failed because invalid filename");
    return 151;
  }
  uint64_t r = RegFunCallback();
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "initialize kzr failed, KZR errorCode = %lu\n",
           static_cast<unsigned long>(r));
    return r;
  }
  uint32_t alg[10];
  AlgConfig(16, alg);
  KzrInitParam param;
  memset(&param, 0, sizeof(param));
  param.role = 1;
  param.ksfNames = names;
  param.algConfig = reinterpret_cast<const uint8_t *>(alg);
  r = VbrnInitializeKzr(&param);
  // The permissions are tightened after the start, because the component may have created the
  // files by then. This also happens after a failed start, and a failed chmod is only logged, so r
  // remains the component's own result.
  if (names[0] != nullptr && Exists(names[0]) && ChmodFile(names[0], 0600) != 0) {
    LogMsg(PROXY_LOG_INFO, "Chmod storeFilea fail, errno = %d", errno);
  }
  if (names[1] != nullptr && Exists(names[1]) && ChmodFile(names[1], 0600) != 0) {
    LogMsg(PROXY_LOG_INFO, "Chmod storeFileb fail, errno = %d", errno);
  }
  return r;
}

// Does the same as KzrFinalize apart from the log text. A failure is logged and not reported to
// the caller.
void UnInitKzr(void) {
  uint64_t r = VbrnFinalizeEx();
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Release kzr failed, KZR errorCode = %lu\n",
           static_cast<unsigned long>(r));
  }
}

void KzrFinalize(void) {
  uint64_t r = VbrnFinalizeEx();
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr finalize failed, KZR errorCode = %lu",
           static_cast<unsigned long>(r));
  }
}

// Opens the PSK key store and makes sure its domain exists. After a return of 0 the component is
// running and the caller must end it with KzrFinalize, as EncryptPsk and DecryptPsk do; after an
// error there is nothing for the caller to finalize.
uint64_t PskKzrInit(const ProxyBytes *image) {
  // Tested before any path is touched, so a refusal leaves the disk as it was.
  if (!HaveRootKeyMaterial()) {
    LogMsg(PROXY_LOG_ERROR,
           "PSK key store refused: this build has no root-key material (KZR_ROOT_KEY_MATERIAL).");
    return PROXY_NO_RK_MATERIAL;
  }
  Paths p;
  if (!Resolve(PROXY_PSK_MAIN, PROXY_PSK_BACKUP, &p)) return 111;
  bool written = false;
  uint64_t r = Restore(image, p.main, p.backup, &written);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Write ksf file failed, errcode = %lu", static_cast<unsigned long>(r));
    return r;
  }
  const char *names[3] = {p.main, p.backup, nullptr};
  r = InitKzr(names);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr initialize failed, errorCode = %lu\n",
           static_cast<unsigned long>(r));
    // As in DeviceKzrInit, only an image written by this call is taken back.
    if (written) (void)SecureEraseKsfFile(p.main, p.backup);
    return r;
  }
  // The domain list can be asked for only once the component runs. Origin 0 is not subject to the
  // range check of AddDomainRelated.
  if (!DomainIsExist(PROXY_PSK_DOMAIN)) {
    r = AddDomainRelated(PROXY_PSK_DOMAIN, 0, kKeyLen, kLifetime);
    if (r != 0) {
      LogMsg(PROXY_LOG_ERROR, "Kzr add domain error: errorCode = %lu",
             static_cast<unsigned long>(r));
      KzrFinalize();
      return r;
    }
  }
  LogMsg(PROXY_LOG_INFO, "Psk kzr initialize succeed.");
  return 0;
}

// Encrypts the PSK under the newest master key of its domain and creates that key if there is
// none. cipher must have a null data pointer, is allocated on the way, and belongs to the caller
// after success.
uint64_t EncryptPsk(const ProxyBytes *image, const ProxyBytes *psk, ProxyBytes *cipher) {
  // The exchange derives from the PSK up to its first zero byte, so the
  // length rule holds for that prefix as well as for the whole record.
  size_t prefix = psk == nullptr || psk->data == nullptr
                      ? 0
                      : strnlen(reinterpret_cast<const char *>(psk->data), psk->length);
  // A 40-byte record with a zero byte at index 5 has a prefix of 5, so it is refused whenever
  // PROXY_PSK_MIN is above 5, although its length alone might pass.
  if (psk == nullptr || psk->data == nullptr || psk->length < PROXY_PSK_MIN ||
      psk->length > PROXY_PSK_MAX || prefix < PROXY_PSK_MIN || cipher == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "The length of psk is invalid.");
    return 111;
  }
  uint64_t r = PskKzrInit(image);
  if (r != 0) return r;
  // The 0 matters: GetMaxKeyId leaves id untouched when it gets 268, and id == 0 is what leads to
  // a new key below.
  uint32_t id = 0;
  r = GetMaxKeyId(PROXY_PSK_DOMAIN, &id);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr get max keyId error: errorCode = %lu",
           static_cast<unsigned long>(r));
  } else if (id == 0 && (r = KzrCreateMkEx(PROXY_PSK_DOMAIN, &id)) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr create mk fail, errorCode = %lu\n", static_cast<unsigned long>(r));
  } else if ((r = KzrActivateMk(PROXY_PSK_DOMAIN, id)) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr active mk fail, errorCode = %lu\n", static_cast<unsigned long>(r));
  } else if ((r = KzrEncryptData(PROXY_PSK_DOMAIN, PROXY_CIPHER_ALG, psk, cipher)) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr encrypt data failed, errorCode = %lu",
           static_cast<unsigned long>(r));
  }
  // Reached on success and on failure alike, so the component never stays open after a successful
  // PskKzrInit.
  KzrFinalize();
  return r;
}

// outLen is the capacity of out on entry and must be at least PROXY_PSK_CAPACITY, whatever the
// real length of the PSK. Returns 112 for bad arguments, 950 when the key store cannot be opened
// and 452 when the decryption fails.
uint64_t DecryptPsk(const ProxyBytes *image, const ProxyBytes *cipher, uint8_t *out,
                    uint32_t *outLen) {
  if (out == nullptr || outLen == nullptr || *outLen < PROXY_PSK_CAPACITY || cipher == nullptr ||
      cipher->data == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "The length of psk is not enough.");
    return 112;
  }
  uint64_t r = PskKzrInit(image);
  // Missing root-key material keeps its own code, so the caller can tell it from the other
  // start-up errors, which are merged into 950.
  if (r != 0) return r == PROXY_NO_RK_MATERIAL ? r : 950;
  // The PSK text is AES-256-GCM without HMAC, as EncryptPsk writes it.
  r = SdpDecryptExpectEx(PROXY_PSK_DOMAIN, PROXY_CIPHER_ALG, 0, cipher->data, cipher->length, out,
                         outLen);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr decrypt psk failed, errorCode = %lu",
           static_cast<unsigned long>(r));
    r = 452;
  }
  KzrFinalize();
  return r;
}

// Unwraps a work key into a newly allocated record, which the caller releases. It neither starts
// nor ends the component, so that must already be running.
uint64_t DecryptDataKey(const ProxyBytes *cipher, ProxyBytes *workKey) {
  if (cipher == nullptr || cipher->data == nullptr || workKey == nullptr ||
      workKey->data != nullptr) {
    return 111;
  }
  uint8_t plain[kDataKeyMax] = {};
  // len carries the capacity in and the plain length out. A key longer than 32 bytes does not fit,
  // as the decryption is told of 32 bytes only.
  uint32_t len = sizeof(plain);
  // The agent writes the data key as AES-256-GCM without HMAC.
  uint64_t r = SdpDecryptExpectEx(PROXY_GROUP_DOMAIN, PROXY_CIPHER_ALG, 0, cipher->data,
                                  cipher->length, plain, &len);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr decrypt dataKey failed, KZR errorCode = %lu",
           static_cast<unsigned long>(r));
  } else if (len == 0 || !MallocBytes(workKey, len)) {
    LogMsg(PROXY_LOG_ERROR, "Malloc dataKeyPlainText failed");
    r = 71;
  } else {
    memcpy(workKey->data, plain, len);
  }
  // Runs on every path after the decryption, since plain may hold key bytes even when the copy
  // failed.
  OPENSSL_cleanse(plain, sizeof(plain));
  return r;
}

// Reads the whole main file of a key store: the device store for which 0, the PSK store for any
// other value. The backup is never read here. image must have a null data pointer and is owned by
// the caller after success.
uint64_t GetKsfContent(ProxyBytes *image, uint8_t which) {
  if (image == nullptr || image->data != nullptr) return 111;
  char path[PROXY_PATH_MAX + 1];
  if (ProxyFixedPath(which != 0 ? PROXY_PSK_MAIN : PROXY_KSF_MAIN, path, sizeof(path)) != 0) {
    return 111;
  }
  // The lenient mode lets a missing file through to stat, so it is reported as 15 and not as a
  // link.
  if (IsPathSymlink(path, PROXY_LINK_CREATE)) {
    LogMsg(PROXY_LOG_ERROR, "Ksf path is a symbolic link.");
    return 21;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Stat ksf file failed, errno = %d.", errno);
    return 15;
  }
  // The upper limit of 2 MiB also makes the narrowing to 32 bits below lossless.
  if (st.st_size == 0 || static_cast<uint64_t>(st.st_size) > PROXY_KSF_MAX_SIZE) {
    LogMsg(PROXY_LOG_ERROR, "Ksf file size invalid.");
    return 15;
  }
  uint32_t size = static_cast<uint32_t>(st.st_size);
  if (!MallocBytes(image, size)) {
    LogMsg(PROXY_LOG_ERROR, "Malloc ksf content buf failed.");
    return 71;
  }
  FILE *fp = FopenWrapper(path, "rb");
  if (fp == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Fopen ksf failed, errno = %d.", errno);
    SecureFreeBytes(image);
    return 11;
  }
  // The file is read as one item of size bytes, so the result is 1 only if all of it arrived; a
  // file that became shorter after the stat gives 12.
  size_t n = fread(image->data, size, 1, fp);
  fclose(fp);
  if (n != 1) {
    LogMsg(PROXY_LOG_ERROR, "Read ksf content failed, errno = %d.", errno);
    SecureFreeBytes(image);
    return 12;
  }
  return 0;
}

// Goes through the component's domains one by one and returns 1 on the first match. Entries that
// cannot be read are skipped, and a count of 0 or less gives 0.
int DomainIsExist(uint32_t domainId) {
  int32_t count = KzrGetDomainCount();
  for (int32_t i = 0; i < count; i++) {
    KzrDomainCfg d;
    memset(&d, 0, sizeof(d));
    if (KzrGetDomain(i, &d) == 0 && d.domainId == domainId) {
      LogMsg(PROXY_LOG_INFO, "DomainId : [%u] has been added.", domainId);
      return 1;
    }
  }
  return 0;
}

// Adds the domain first and then its key type, since the second call refers to the domain by its
// id. lifetime ends up in lifeDays. There is no range check here; AddDomainRelated has it.
uint64_t AddDomain(uint32_t domainId, uint8_t keyOrigin, uint32_t keyLen, uint32_t lifetime) {
  KzrDomainCfg d;
  memset(&d, 0, sizeof(d));
  d.domainId = domainId;
  d.domainKeyFrom = keyOrigin;
  uint64_t r = KzrAddDomainEx(&d);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr add domain failed, KZR errorCode = %lu.",
           static_cast<unsigned long>(r));
    return r;
  }
  KzrKeyTypeCfg t;
  memset(&t, 0, sizeof(t));
  t.keyType = kKeyType;
  t.keyLen = keyLen;
  t.lifeDays = lifetime;
  r = KzrAddDomainKeyTypeEx(domainId, &t);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr add domain keyType failed, KZR errorCode = %lu.",
           static_cast<unsigned long>(r));
  }
  return r;
}

uint64_t AddDomainRelated(uint32_t domainId, uint8_t keyOrigin, uint32_t keyLen,
                          uint32_t lifetime) {
  // The range applies to registered keys only: with origin 1 the domains 1 and 1001 are refused
  // while 2 and 1000 pass, and with origin 0 any number goes on to the component.
  if (keyOrigin == 1 && (domainId < 2 || domainId > 1000)) {
    LogMsg(PROXY_LOG_ERROR, "DomainId [%u] is invalid.", domainId);
    return 1;
  }
  return AddDomain(domainId, keyOrigin, keyLen, lifetime);
}

// Registers a wrapped master key and makes it the active one, adding the domain if needed. Returns
// 111 for null data, or the code of the step that failed.
uint64_t RegisterMkCipherText(const ProxyBytes *mkCipher, const ProxyBytes *mkHmac,
                              uint32_t domainId, uint32_t keyId) {
  if (mkCipher == nullptr || mkCipher->data == nullptr || mkHmac == nullptr ||
      mkHmac->data == nullptr) {
    return 111;
  }
  uint64_t r = EnsureRegisteredDomain(domainId, false);
  if (r != 0) return r;
  // The cipher text is the wrapped key, the HMAC its protection.
  VbrnBuff key = {mkCipher->data, mkCipher->length};
  VbrnBuff protect = {mkHmac->data, mkHmac->length};
  r = KzrRegisterCipherMk(domainId, keyId, &key, &protect);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr register master key cipher text failed, KZR errorCode = %lu",
           static_cast<unsigned long>(r));
    return r;
  }
  // Activation needs a registered key, so it comes second. If it fails, the key stays registered
  // without having been activated here.
  r = KzrActivateMk(domainId, keyId);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "kzr active master key failed, KZR errorCode = %lu\n",
           static_cast<unsigned long>(r));
  }
  return r;
}

// Takes a key out of use and then deletes it. If the status change fails, for instance because the
// key does not exist, the function returns before trying to remove it.
uint64_t RemoveMk(uint32_t domainId, uint32_t keyId) {
  uint64_t r = EnsureRegisteredDomain(domainId, true);
  if (r != 0) return r;
  r = KzrSetMkStatus(domainId, keyId, 0);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr set mk status: INACTIVE failed, Kzr errorCode = %lu",
           static_cast<unsigned long>(r));
    return r;
  }
  r = KzrRmvMk(domainId, keyId);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr remove mk failed, Kzr errorCode = %lu",
           static_cast<unsigned long>(r));
  }
  return r;
}

uint64_t DeviceRemoveMk(uint32_t domainId, uint32_t keyId) {
  // RemoveMk adds a missing domain first.
  uint64_t r = RemoveMk(domainId, keyId);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr remove master failed, KZR errorCode = %lu",
           static_cast<unsigned long>(r));
  }
  return r;
}

// Creates a key and activates it. The component stores the new id in *keyId, which is read again
// for the activation, so keyId must not be null.
uint64_t CreateMkWrapper(uint32_t domainId, uint32_t *keyId) {
  uint64_t r = KzrCreateMkEx(domainId, keyId);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "CTSCreateMK fail, KZR errorCode = %lu\n", static_cast<unsigned long>(r));
    return r;
  }
  r = KzrActivateMk(domainId, *keyId);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Active the mk failed while creating the mk, KZR errorCode = %lu\n",
           static_cast<unsigned long>(r));
  }
  return r;
}

// Makes sure the domain exists and has a master key, creating whichever is missing. Returns 0 or
// 303; the component's own code is only logged.
uint64_t CreateMkForDomain(uint32_t domainId) {
  uint64_t r = 0;
  if (!DomainIsExist(domainId) && (r = AddDomain(domainId, 0, kKeyLen, kLifetime)) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Add domain related info failed: KZR errorCode = %lu.",
           static_cast<unsigned long>(r));
    return 303;
  }
  uint32_t id = 0;
  r = KzrGetMaxMkId(domainId, &id);
  // Every nonzero result leads to the creation of a key, unlike in GetMaxKeyId, which singles out
  // 268.
  if (r != 0) {
    LogMsg(PROXY_LOG_INFO, "There is no mk in the current domain(%u), res = %lu.", domainId,
           static_cast<unsigned long>(r));
    r = CreateMkWrapper(domainId, &id);
    if (r != 0) {
      LogMsg(PROXY_LOG_ERROR, "Create mk failed: KZR errorCode = %lu",
             static_cast<unsigned long>(r));
      return 303;
    }
  }
  LogMsg(PROXY_LOG_INFO, "The mk is exist in the current domain(%u).", domainId);
  return 0;
}

// On 268 it returns 0 without writing *keyId, so callers set their variable to 0 beforehand and
// read a remaining 0 as no key, as EncryptPsk does. Other errors are passed on, also with *keyId
// unchanged.
uint64_t GetMaxKeyId(uint32_t domainId, uint32_t *keyId) {
  if (keyId == nullptr) return 111;
  uint32_t id = 0;
  uint64_t r = KzrGetMaxMkId(domainId, &id);
  if (r == 268) return 0;
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Get max keyId failed, Kzr errorCode = %lu",
           static_cast<unsigned long>(r));
    return r;
  }
  *keyId = id;
  return 0;
}

uint64_t KzrGetMaxKeyId(uint32_t domainId, uint32_t *keyId) { return GetMaxKeyId(domainId, keyId); }

// Reads the domain, key id and key hash from the header without decrypting anything, so the values
// are only what the text claims. info is filled on success only.
uint64_t GetMkInfoFromCipherText(const ProxyBytes *cipher, ProxyMkDbInfo *info) {
  if (cipher == nullptr || cipher->data == nullptr || info == nullptr) return 111;
  SdpCipherHeaderV2 h;
  memset(&h, 0, sizeof(h));
  uint64_t r = SdpGetCipherHeaderEx(cipher->data, cipher->length, &h);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Get cipher text header failed, Kzr errorCode = %lu",
           static_cast<unsigned long>(r));
    return r;
  }
  info->domainId = h.domain;
  info->keyId = h.keyId;
  memcpy(info->mkHash, h.mkHash, sizeof(info->mkHash));
  return 0;
}

uint64_t KzrGetMkInfo(const ProxyBytes *cipher, ProxyMkDbInfo *info) {
  return GetMkInfoFromCipherText(cipher, info);
}

// Asks for the cipher text size first, allocates that much and encrypts into it. Returns 111 for
// bad arguments, 161 for a failed size query, 71 for lack of memory and 162 for a failed
// encryption. On success the caller owns out.
uint64_t KzrEncryptData(uint32_t domainId, uint32_t alg, const ProxyBytes *plain, ProxyBytes *out) {
  if (plain == nullptr || plain->data == nullptr || out == nullptr || out->data != nullptr) {
    return 111;
  }
  uint32_t len = 0;
  uint64_t r = SdpGetCipherDataLenEx(plain->length, &len);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr get cipherData length failed when encrypt data, errorCode = %lu",
           static_cast<unsigned long>(r));
    return 161;
  }
  if (!MallocBytes(out, len)) {
    LogMsg(PROXY_LOG_ERROR, "Malloc cipherText failed when encrypt data.");
    return 71;
  }
  // out->length goes in as the capacity that MallocBytes has set and is handed over by address, so
  // the component can put the actual length there.
  r = SdpEncryptEx(domainId, alg, plain->data, plain->length, out->data, &out->length);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr encrypt data failed, errorCode = %lu",
           static_cast<unsigned long>(r));
    SecureFreeBytes(out);
    return 162;
  }
  return 0;
}

// Decrypts into the caller's buffer. Unlike the SdpDecryptExpectEx calls here, it names no
// algorithm that the text must have.
uint64_t KzrDecryptData(uint32_t domainId, const ProxyBytes *cipher, uint8_t *out,
                        uint32_t *outLen) {
  if (cipher == nullptr || cipher->data == nullptr) return 111;
  uint64_t r = SdpDecryptEx(domainId, cipher->data, cipher->length, out, outLen);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Decryption failed, Kzr errorCode = %lu", static_cast<unsigned long>(r));
  }
  return r;
}

// Checks that encRandNum was made under the master key described by mk and that it decrypts to
// randNum. The cheap header comparisons come first, and the decryption then tests the content.
// Every mismatch gives 111, with the log telling which one it was.
uint64_t DecryptAndCheckRandNum(const ProxyMkDbInfo *mk, const ProxyBytes *randNum,
                                const ProxyBytes *encRandNum) {
  if (mk == nullptr || randNum == nullptr || randNum->data == nullptr || encRandNum == nullptr ||
      encRandNum->data == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Decrypt and check rand num failed because invalid param.");
    return 111;
  }
  ProxyMkDbInfo got;
  if (GetMkInfoFromCipherText(encRandNum, &got) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Get mkInfo from encRandNum failed.");
    return 111;
  }
  if (got.domainId != mk->domainId) {
    LogMsg(PROXY_LOG_ERROR, "The domainId in CipherHeader is different from mkDbInfo.");
    return 111;
  }
  if (got.keyId != mk->keyId) {
    LogMsg(PROXY_LOG_ERROR, "The keyId in CipherHeader is different from mkDbInfo.");
    return 111;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration does not
  // tell how many bytes matched.
  if (CRYPTO_memcmp(got.mkHash, mk->mkHash, sizeof(got.mkHash)) != 0) {
    LogMsg(PROXY_LOG_ERROR, "The mkHash in CipherHeader is different from mkDbInfo.");
    return 111;
  }
  ProxyBytes plain = {nullptr, 0};
  // The cipher text carries a header besides the encrypted bytes, so a buffer of its full length
  // has room for the plain text.
  if (!MallocBytes(&plain, encRandNum->length)) {
    LogMsg(PROXY_LOG_ERROR, "Malloc randNum failed");
    return 71;
  }
  // The decryption names PROXY_GROUP_DOMAIN itself and does not take the domain from mk.
  // plain.length is the capacity on entry and is compared below as the decrypted length.
  uint64_t r = SdpDecryptExpectEx(PROXY_GROUP_DOMAIN, PROXY_CIPHER_ALG, 0, encRandNum->data,
                                  encRandNum->length, plain.data, &plain.length);
  if (r != 0) {
    LogMsg(PROXY_LOG_ERROR, "Kzr decrypt encRandNum failed, KZR errorCode = %lu",
           static_cast<unsigned long>(r));
  } else {
    LogMsg(PROXY_LOG_INFO, "Kzr decrypt encRandNum success.");
    // The lengths must agree before the contents are compared, because the comparison reads
    // plain.length bytes from both buffers.
    if (plain.length != randNum->length) {
      LogMsg(PROXY_LOG_ERROR,
             "The encRandNumLen after decryption is inconsistent with that before encryption.");
      r = 111;
    } else if (CRYPTO_memcmp(plain.data, randNum->data, plain.length) != 0) {
      LogMsg(PROXY_LOG_ERROR,
             "The encRandNum after decryption is inconsistent with that before encryption.");
      r = 111;
    }
  }
  SecureFreeBytes(&plain);
  return r;
}

// Erases the device key store only; the PSK store is left alone. Files that do not exist count as
// erased, so a repeated call gives 0. Paths that cannot be resolved give 951, the same code as a
// failed erase.
int EraseDeviceKsf(void) {
  Paths p;
  if (!Resolve(PROXY_KSF_MAIN, PROXY_KSF_BACKUP, &p)) return 951;
  return SecureEraseKsfFile(p.main, p.backup);
}

}  // extern "C"
