// The master-key export file: writing the master keys of a set under a
// password, reading such a file into a key-store image, and the export and
// replacing import of the live store built on them.
#include "kzr_mkf.h"

#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace {

const uint8_t kMkfFlag[MKF_FLAG_LEN] = {
    0xf5, 0x06, 0xef, 0xd8, 0x56, 0x3f, 0xd3, 0x07, 0x3f, 0xde, 0x29, 0xd7, 0x89, 0xfe, 0xd3, 0xec,
    0x8d, 0x48, 0xa4, 0x17, 0xc7, 0xdd, 0x3d, 0xd0, 0xf3, 0xed, 0x92, 0x7d, 0x46, 0x3a, 0xaa, 0x0d};

// The two keys derived from the password; cleared however the operation ends.
struct MkfKeys {
  uint8_t enc[MKF_KEY_LEN];
  uint8_t mac[MKF_KEY_LEN];
  MkfKeys() { memset(this, 0, sizeof(*this)); }
  ~MkfKeys() { OPENSSL_cleanse(this, sizeof(*this)); }
  MkfKeys(const MkfKeys &) = delete;
  MkfKeys &operator=(const MkfKeys &) = delete;
};

// A running HMAC context, released unless finished.
struct RunningMac {
  KzrCtx *ctx;
  void *mac = nullptr;
  explicit RunningMac(KzrCtx *c) : ctx(c) {}
  ~RunningMac() {
    if (mac != nullptr) CacHmacReleaseCtx(ctx->cacLibCtx, &mac);
  }
  RunningMac(const RunningMac &) = delete;
  RunningMac &operator=(const RunningMac &) = delete;
};

bool PasswordOk(const uint8_t *pwd, uint32_t pwdLen) {
  return pwd != nullptr && pwdLen >= 1 && pwdLen <= MKF_PWD_MAX;
}

bool IterOk(uint32_t iter) { return iter >= 1 && iter <= MKF_ITER_MAX; }

bool Enclave(KzrCtx *ctx) { return ctx->isEnclave == 1; }

void EventStep(KzrCtx *ctx, uint32_t index) {
  if (index != 0 && index % MKF_EVENT_STEP == 0) VbrnDoEvents(ctx);
}

// HMAC of one header form (108 bytes) with the HMAC key; exactly 32 bytes.
uint64_t HeaderHmac(KzrCtx *ctx, uint32_t alg, const KzrMkfHeader *form, const uint8_t *key,
                    uint8_t out[MKF_HMAC_LEN]) {
  uint8_t mac[64];
  uint32_t len = sizeof(mac);
  if (CacHmac(ctx->cacLibCtx, alg, key, MKF_KEY_LEN, reinterpret_cast<const uint8_t *>(form),
              MKF_HEADER_LEN, mac, &len) != KZR_OK ||
      len != MKF_HMAC_LEN) {
    KZR_LOG_ERR(ctx, "CacHmac() fail.");
    return KZR_ERR_HMAC;
  }
  memcpy(out, mac, MKF_HMAC_LEN);
  return KZR_OK;
}

uint64_t FinishMac(KzrCtx *ctx, RunningMac *run, uint8_t out[MKF_HMAC_LEN]) {
  uint8_t mac[64];
  uint32_t len = sizeof(mac);
  uint64_t ret = CacHmacFinal(ctx->cacLibCtx, &run->mac, mac, &len);
  run->mac = nullptr;  // the final step frees the context in every case
  if (ret != KZR_OK || len != MKF_HMAC_LEN) {
    KZR_LOG_ERR(ctx, "CacHmacFinal() fail.");
    return KZR_ERR_HMAC;
  }
  memcpy(out, mac, MKF_HMAC_LEN);
  return KZR_OK;
}

// A read of exactly len bytes; a short one is logged with what was read.
uint64_t ReadBytes(KzrCtx *ctx, void *fp, void *buf, uint32_t len, const char *what) {
  if (VbrnFread(ctx, buf, len, fp) != 1) {
    KZR_LOG_ERR(ctx, "%s", what);
    return KZR_ERR_KSF_SHORT_READ;
  }
  return KZR_OK;
}

uint64_t WriteBytes(KzrCtx *ctx, void *fp, const void *data, uint32_t len) {
  if (VbrnFwrite(ctx, data, len, fp) != 1) {
    KZR_LOG_ERR(ctx, "Write file fail.");
    return KZR_ERR_FILE_WRITE;
  }
  return KZR_OK;
}

// One encrypted record of mk into out (capacity MKF_RECORD_LEN_MAX).
uint64_t MakeMkfMk(KzrCtx *ctx, const KzrMemMk *mk, const KzrMkfHeader *h, const uint8_t *encKey,
                   uint8_t *out, uint32_t *outLen) {
  KzrMkfMk rec;
  memset(&rec, 0, sizeof(rec));
  rec.info = mk->info;
  uint32_t keyLen = sizeof(rec.key);
  uint64_t ret = CacEnvUnprotectData(ctx, mk->key, mk->keyLen, rec.key, &keyLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "MakeMkfMk unprotect key failed, %lu", ret);
  } else if ((ret = CacAdaptRandom(ctx, rec.random, sizeof(rec.random))) != KZR_OK) {
    KZR_LOG_ERR(ctx, "MakeMkfMk CacAdaptRandom failed, %lu", ret);
    ret = KZR_ERR_RANDOM;
  } else if ((ret = CacAdaptRandom(ctx, out, *outLen)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "MakeMkfMk CacAdaptRandom %lu", ret);
    ret = KZR_ERR_RANDOM;
  }
  if (ret == KZR_OK) {
    rec.keyLen = keyLen;
    if (h->version == 2) CvtByteOrderForMkfMk(&rec, VBRN_HOST_TO_NET);
    ret = CacEncrypt(ctx->cacLibCtx, h->cipherAlg, encKey, MKF_KEY_LEN, h->iv, sizeof(h->iv),
                     reinterpret_cast<const uint8_t *>(&rec), sizeof(rec), out, outLen);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacEncrypt() fail %lu", ret);
      ret = KZR_ERR_ENCRYPT;
    }
  }
  OPENSSL_cleanse(&rec, sizeof(rec));
  return ret;
}

// Everything of an export after the file is open; the caller flushes and
// closes.
uint64_t WriteMkf(KzrCtx *ctx, void *fp, const VbrnArr *mks, uint16_t version, const uint8_t *pwd,
                  uint32_t pwdLen, uint32_t iter) {
  KzrMkfHeader h;
  memset(&h, 0, sizeof(h));
  h.version = version;
  h.version2 = version == 2 ? 2 : 1;
  h.cipherAlg = MKF_CIPHER_ALG;
  h.iter1 = iter;
  h.hmacAlg = MKF_HMAC_ALG;
  h.iter2 = iter;
  if (CacAdaptRandom(ctx, h.salt1, sizeof(h.salt1)) != KZR_OK ||
      CacAdaptRandom(ctx, h.iv, sizeof(h.iv)) != KZR_OK ||
      CacAdaptRandom(ctx, h.salt2, sizeof(h.salt2)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacAdaptRandom() fail.");
    return KZR_ERR_RANDOM;
  }
  int32_t count = VbrnArrGetCount(mks);
  if (count <= 0) {
    KZR_LOG_ERR(ctx, "No MK exist.");
    return KZR_ERR_MK_NOT_FOUND;
  }
  // The length of one encrypted record: any key gives the same.
  {
    const uint8_t zeroKey[MKF_KEY_LEN] = {};
    const uint8_t zeroRec[MKF_MK_LEN] = {};
    uint8_t probe[MKF_RECORD_LEN_MAX];
    uint32_t probeLen = sizeof(probe);
    if (CacEncrypt(ctx->cacLibCtx, h.cipherAlg, zeroKey, sizeof(zeroKey), h.iv, sizeof(h.iv),
                   zeroRec, sizeof(zeroRec), probe, &probeLen) != KZR_OK ||
        probeLen < MKF_RECORD_LEN_MIN) {
      KZR_LOG_ERR(ctx, "CacEncrypt() fail.");
      return KZR_ERR_ENCRYPT;
    }
    h.recordLen = probeLen;
    h.count = static_cast<uint32_t>(count);
  }
  MkfKeys keys;
  uint64_t ret = DeriveKey(ctx, reinterpret_cast<const uint8_t *>(&h), pwd, pwdLen, keys.enc,
                           MKF_KEY_LEN, keys.mac, MKF_KEY_LEN);
  if (ret != KZR_OK) return ret;
  if ((ret = WriteBytes(ctx, fp, kMkfFlag, sizeof(kMkfFlag))) != KZR_OK) return ret;
  // Version 2 authenticates the header as stored, version 1 in host order.
  KzrMkfHeaderWithHmac stored;
  stored.hdr = h;
  CvtByteOrderForMkfHdr(&stored.hdr, VBRN_HOST_TO_NET);
  ret = HeaderHmac(ctx, h.hmacAlg, version == 2 ? &stored.hdr : &h, keys.mac, stored.hmac);
  if (ret == KZR_OK) ret = WriteBytes(ctx, fp, &stored, sizeof(stored));
  if (ret != KZR_OK) return ret;

  RunningMac run(ctx);
  if (CacHmacInit(ctx->cacLibCtx, &run.mac, h.hmacAlg, keys.mac, MKF_KEY_LEN) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacHmacInit() fail.");
    return KZR_ERR_HMAC;
  }
  uint8_t cipher[MKF_RECORD_LEN_MAX];
  for (int32_t i = 0; i < count; i++) {
    const KzrMemMk *mk = static_cast<const KzrMemMk *>(VbrnArrGetAt(mks, i));
    if (mk == nullptr) {
      KZR_LOG_ERR(ctx, "memory access fail.");
      return KZR_ERR_ARRAY;
    }
    uint32_t cipherLen = sizeof(cipher);
    if ((ret = MakeMkfMk(ctx, mk, &h, keys.enc, cipher, &cipherLen)) != KZR_OK) return ret;
    if (cipherLen != h.recordLen) {
      KZR_LOG_ERR(ctx, "cipher length different, %u -- %u", cipherLen, h.recordLen);
      return KZR_ERR_ENCRYPT;
    }
    if ((ret = WriteBytes(ctx, fp, cipher, cipherLen)) != KZR_OK) return ret;
    if (CacHmacUpdate(ctx->cacLibCtx, run.mac, cipher, cipherLen) != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacHmacUpdate() fail.");
      return KZR_ERR_HMAC;
    }
    EventStep(ctx, static_cast<uint32_t>(i));
  }
  uint8_t tail[MKF_HMAC_LEN];
  if ((ret = FinishMac(ctx, &run, tail)) != KZR_OK) return ret;
  return WriteBytes(ctx, fp, tail, sizeof(tail));
}

// Checks of a header read from a file (host order) that need no key:
// version, record length, both iteration counts, the record count against
// the key limit and against the bytes that follow the header.
uint64_t CheckHeader(KzrCtx *ctx, void *fp, const KzrMkfHeader *h) {
  if (h->recordLen < MKF_RECORD_LEN_MIN || h->recordLen > MKF_RECORD_LEN_MAX ||
      (h->version != 1 && h->version != 2)) {
    KZR_LOG_ERR(ctx, "%u is not correct MK stru length.", h->recordLen);
    return KZR_ERR_NOT_MKF;
  }
  if (!IterOk(h->iter1) || !IterOk(h->iter2)) {
    KZR_LOG_ERR(ctx, "Iteration counts %u, %u of the MK file are out of range (1 to %u).",
                h->iter1, h->iter2, MKF_ITER_MAX);
    return KZR_ERR_NOT_MKF;
  }
  if (h->count > GetMkCountMax(ctx)) {
    KZR_LOG_ERR(ctx, "MK file record count %u is above the key limit %u.", h->count,
                GetMkCountMax(ctx));
    return KZR_ERR_NOT_MKF;
  }
  int64_t rest = 0;
  if (VbrnGetRestFileLen(ctx, fp, &rest) != 1) {
    KZR_LOG_ERR(ctx, "Read data from file fail.");
    return KZR_ERR_FILE_READ;
  }
  if (rest != int64_t{h->count} * h->recordLen + MKF_HMAC_LEN) {
    KZR_LOG_ERR(ctx, "MK file record count %u does not match the file length.", h->count);
    return KZR_ERR_NOT_MKF;
  }
  return KZR_OK;
}

// One decrypted record, checked and added to into.
uint64_t AddMkfMk(KzrCtx *ctx, const KzrMkfHeader *h, const uint8_t *encKey, const uint8_t *cipher,
                  KzrKsfMem *into) {
  uint8_t plain[MKF_RECORD_LEN_MAX];
  uint32_t plainLen = sizeof(plain);
  uint64_t ret = CacDecrypt(ctx->cacLibCtx, h->cipherAlg, encKey, MKF_KEY_LEN, h->iv,
                            sizeof(h->iv), cipher, h->recordLen, plain, &plainLen);
  if (ret != KZR_OK || plainLen != MKF_MK_LEN) {
    KZR_LOG_ERR(ctx, "CacDecrypt fail %lu", ret != KZR_OK ? ret : uint64_t{KZR_ERR_DECRYPT});
    OPENSSL_cleanse(plain, sizeof(plain));
    return KZR_ERR_DECRYPT;
  }
  KzrMkfMk rec;
  memcpy(&rec, plain, sizeof(rec));
  OPENSSL_cleanse(plain, sizeof(plain));
  if (h->version == 2) CvtByteOrderForMkfMk(&rec, VBRN_NET_TO_HOST);
  if (rec.keyLen == 0 || rec.keyLen > MKF_KEY_MAX) {
    KZR_LOG_ERR(ctx, "MK (domain %u keyId %u) key length %u is out of range.", rec.info.domainId,
                rec.info.keyId, rec.keyLen);
    ret = KZR_ERR_NOT_MKF;
  } else if ((ret = CfgCheckDomainHaveOtherKey(ctx, rec.info.domainId, rec.info.keyType)) !=
             KZR_OK) {
    KZR_LOG_ERR(ctx, "CfgCheckDomainHaveOtherKey() = %lu", ret);
  } else if ((ret = CreateMemMkFromInfoAndPlainKey(ctx, &rec.info, rec.key, rec.keyLen, into)) !=
             KZR_OK) {
    KZR_LOG_ERR(ctx, "CreateMemMkFromInfoAndPlainKey() = %lu", ret);
  }
  OPENSSL_cleanse(&rec, sizeof(rec));
  return ret;
}

// Everything of an import after the file is open.
uint64_t ReadMkf(KzrCtx *ctx, void *fp, const uint8_t *pwd, uint32_t pwdLen, KzrKsfMem *into) {
  uint8_t flag[MKF_FLAG_LEN];
  uint64_t ret = ReadBytes(ctx, fp, flag, sizeof(flag), "Read mkfFlag fail.");
  if (ret != KZR_OK) return ret;
  if (memcmp(flag, kMkfFlag, sizeof(flag)) != 0) {
    KZR_LOG_ERR(ctx, "The file is not MK file.");
    return KZR_ERR_NOT_MKF;
  }
  KzrMkfHeaderWithHmac stored;
  ret = ReadBytes(ctx, fp, &stored, sizeof(stored), "Read KzrMkfHeaderWithHmac fail.");
  if (ret != KZR_OK) return ret;
  KzrMkfHeader h = stored.hdr;
  CvtByteOrderForMkfHdr(&h, VBRN_NET_TO_HOST);
  ret = CheckHeader(ctx, fp, &h);
  if (ret != KZR_OK) return ret;
  MkfKeys keys;
  ret = DeriveKey(ctx, reinterpret_cast<const uint8_t *>(&h), pwd, pwdLen, keys.enc, MKF_KEY_LEN,
                  keys.mac, MKF_KEY_LEN);
  if (ret != KZR_OK) return ret;
  uint8_t mac[MKF_HMAC_LEN];
  ret = HeaderHmac(ctx, h.hmacAlg, h.version == 2 ? &stored.hdr : &h, keys.mac, mac);
  if (ret != KZR_OK) return ret;
  if (CRYPTO_memcmp(mac, stored.hmac, sizeof(mac)) != 0) {
    KZR_LOG_ERR(ctx, "The file is tampered.");
    return KZR_ERR_HMAC;
  }
  RunningMac run(ctx);
  if (CacHmacInit(ctx->cacLibCtx, &run.mac, h.hmacAlg, keys.mac, MKF_KEY_LEN) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacHmacInit() fail.");
    return KZR_ERR_HMAC;
  }
  uint8_t cipher[MKF_RECORD_LEN_MAX];
  for (uint32_t i = 0; i < h.count; i++) {
    ret = ReadBytes(ctx, fp, cipher, h.recordLen, "Read data from file fail.");
    if (ret != KZR_OK) return ret;
    if (CacHmacUpdate(ctx->cacLibCtx, run.mac, cipher, h.recordLen) != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacHmacUpdate() fail.");
      return KZR_ERR_HMAC;
    }
    if ((ret = AddMkfMk(ctx, &h, keys.enc, cipher, into)) != KZR_OK) return ret;
    EventStep(ctx, i);
  }
  if ((ret = FinishMac(ctx, &run, mac)) != KZR_OK) return ret;
  uint8_t tail[MKF_HMAC_LEN];
  ret = ReadBytes(ctx, fp, tail, sizeof(tail), "Read data from file fail.");
  if (ret != KZR_OK) return ret;
  if (CRYPTO_memcmp(mac, tail, sizeof(mac)) != 0) {
    KZR_LOG_ERR(ctx, "The file's HMAC authenticated fail.");
    return KZR_ERR_HMAC_MISMATCH;
  }
  return KZR_OK;
}

uint64_t RefuseInEnclave(KzrCtx *ctx) {
  KZR_LOG_ERR(ctx, "Master keys are not exported or imported in enclave mode.");
  return KZR_ERR_NOT_SUPPORTED_MODE;
}

}  // namespace

extern "C" {

const uint8_t *KzrGetMkfFlag(void) { return kMkfFlag; }

uint64_t MkfExportMks(KzrCtx *ctx, const VbrnArr *mks, uint16_t version, const char *path,
                      const uint8_t *pwd, uint32_t pwdLen, uint32_t iter) {
  if (Enclave(ctx)) return RefuseInEnclave(ctx);
  if ((version != 1 && version != 2) || path == nullptr || path[0] == '\0' ||
      !PasswordOk(pwd, pwdLen) || !IterOk(iter)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  void *fp = VbrnFopen(ctx, path, VBRN_FOPEN_WRITE);
  if (fp == nullptr) {
    KZR_LOG_ERR(ctx, "Open file for write fail.");
    return KZR_ERR_FILE_READ;
  }
  uint64_t ret = WriteMkf(ctx, fp, mks, version, pwd, pwdLen, iter);
  // Only a complete file is flushed: the host commits a written file on a
  // clean flush followed by its close, so a failed export is dropped on
  // close and nothing partial reaches the path.
  if (ret == KZR_OK && VbrnFflush(ctx, fp) != 0) {
    KZR_LOG_ERR(ctx, "MemExportMkFileEx VBRN_FFLUSH fail, errno %d err %lu", VbrnFerrno(ctx, fp),
                static_cast<unsigned long>(KZR_ERR_FILE_FLUSH));
    ret = KZR_ERR_FILE_FLUSH;
  }
  if (VbrnFclose(ctx, fp) != 0 && ret == KZR_OK) {
    KZR_LOG_ERR(ctx, "Write file fail.");
    ret = KZR_ERR_FILE_WRITE;
  }
  if (ret == KZR_OK) KZR_LOG(ctx, VBRN_LOG_INFO, "Export MK succeed");
  return ret;
}

uint64_t MkfImportMks(KzrCtx *ctx, const char *path, const uint8_t *pwd, uint32_t pwdLen,
                      KzrKsfMem *into) {
  if (Enclave(ctx)) return RefuseInEnclave(ctx);
  if (path == nullptr || !PasswordOk(pwd, pwdLen) || into == nullptr ||
      VbrnArrGetCount(into->mkArr) != 0) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  void *fp = VbrnFopen(ctx, path, VBRN_FOPEN_READ);
  if (fp == nullptr) {
    KZR_LOG_ERR(ctx, "Open file for read fail.");
    return KZR_ERR_FILE_READ;
  }
  uint64_t ret = ReadMkf(ctx, fp, pwd, pwdLen, into);
  VbrnFclose(ctx, fp);
  // Keys of a file whose trailing HMAC did not check are never kept.
  if (ret != KZR_OK) VbrnArrRemoveAll(ctx, into->mkArr);
  return ret;
}

uint64_t MemExportMkFileEx(KzrCtx *ctx, uint16_t version, const char *path, const uint8_t *pwd,
                           uint32_t pwdLen, uint32_t iter) {
  if (Enclave(ctx)) return RefuseInEnclave(ctx);
  const VbrnArr *mks = ctx->ksfMem == nullptr ? nullptr : ctx->ksfMem->mkArr;
  return MkfExportMks(ctx, mks, version, path, pwd, pwdLen, iter);
}

uint64_t MemImportMkFileEx(KzrCtx *ctx, const char *path, const uint8_t *pwd, uint32_t pwdLen,
                           uint32_t role) {
  if (Enclave(ctx)) return RefuseInEnclave(ctx);
  KzrKsfMem *live = ctx->ksfMem;
  if (live == nullptr) {
    KZR_LOG_ERR(ctx, "The keystore memory does not exist");
    return KZR_ERR_KSF_MEM_MISSING;
  }
  // The clone keeps the asymmetric key sets and everything else of the
  // store; only its master keys are replaced.
  KzrKsfMem *copy = nullptr;
  uint64_t ret = CloneKsfMem(ctx, live, &copy);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CloneKsfMem() = %lu", ret);
    return ret;
  }
  VbrnArrRemoveAll(ctx, copy->mkArr);
  ret = MkfImportMks(ctx, path, pwd, pwdLen, copy);
  if (ret == KZR_OK) {
    ret = WriteKsfSafety(ctx, role == 1 ? 1 : 0, nullptr, copy, "CreateKsfFromMkf");
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "WriteKsfSafety() = %lu.", ret);
  }
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, copy);
    return ret;
  }
  // Readers of key material hold lock 3 alone: the swap takes it.
  KsmSetKeystore(ctx, copy);
  KZR_LOG(ctx, VBRN_LOG_INFO, "Import MK  succeed.");
  return KZR_OK;
}

uint64_t CreateMemMkFromInfoAndPlainKey(KzrCtx *ctx, const KzrMkInfo *info, const uint8_t *key,
                                        uint32_t keyLen, KzrKsfMem *image) {
  if (info == nullptr || key == nullptr || image == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrMemMk *mk = static_cast<KzrMemMk *>(KZR_MEM_ALLOC(ctx, sizeof(KzrMemMk)));
  if (mk == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(KzrMemMk)));
    return KZR_ERR_MALLOC;
  }
  memset(mk, 0, sizeof(*mk));
  mk->info = *info;
  uint8_t hash[64];
  CacMkParam p;
  CacInitAllMkParam(&p, CfgGetSymAlg(ctx), mk->key, sizeof(mk->key), hash, sizeof(hash));
  CacRkParam rk;
  CacInitRkParam(&rk, reinterpret_cast<uint8_t *>(image->img.primitive));
  VbrnBuff plain = {const_cast<uint8_t *>(key), keyLen};
  uint64_t ret = CacEnvRegisterMk(ctx, 0, nullptr, &plain, &rk, &p);
  if (ret == KZR_OK) {
    mk->keyLen = p.keyLen;
    memcpy(mk->hash, hash, KZR_MK_HASH_LEN);
    ret = AddMkToArray(ctx, image, mk, ctx->isEnclave == 1 ? 1 : 0);
  }
  OPENSSL_cleanse(hash, sizeof(hash));
  if (ret != KZR_OK) KZR_MEM_CLEAR_FREE(ctx, mk, sizeof(KzrMemMk));
  return ret;
}

}  // extern "C"
