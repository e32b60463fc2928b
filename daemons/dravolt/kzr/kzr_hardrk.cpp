// The loaded hardware and trusted-application root keys: one array entry
// per distinct key with a user count, shared by the context's key store,
// its clones and snapshots.
#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_rk.h"
#include "kzr_sys.h"
#include "kzr_tee.h"
#include "vbrn_arr.h"

// A field added to or resized in HardRkMem stops the build here until the 184 is changed as well.
static_assert(sizeof(HardRkMem) == 184, "root-key entries are 184 bytes");

namespace {

// Lengths are compared before contents, so a 4-byte value sorts before an 8-byte one whatever the
// bytes are. Two empty values are equal without a memcmp call, as their pointers may be null.
int CompareBytes(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen) {
  if (aLen != bLen) return aLen < bLen ? -1 : 1;
  return aLen == 0 ? 0 : memcmp(a, b, aLen);
}

// Two records stand for the same key when persistent data and cipher both match; kind takes no
// part. FindHardRkMem and the order of the array both rest on this one test.
int CompareRec(const KsfHardRk *a, const KsfHardRk *b) {
  int c = CompareBytes(a->persistent, a->persistentLen, b->persistent, b->persistentLen);
  return c != 0 ? c : CompareBytes(a->cipher, a->cipherLen, b->cipher, b->cipherLen);
}

int CompareHardRkForArr(const void *a, const void *b) {
  const HardRkMem *x = *static_cast<const HardRkMem *const *>(a);
  const HardRkMem *y = *static_cast<const HardRkMem *const *>(b);
  return CompareRec(&x->rec, &y->rec);
}

// Zeroing the record after the frees makes a second ClearRec on it harmless. KzrHardRkNew does
// that to rec when the insertion fails.
void ClearRec(KzrCtx *ctx, KsfHardRk *rec) {
  KZR_MEM_CLEAR_FREE(ctx, rec->persistent, rec->persistentLen);
  KZR_MEM_CLEAR_FREE(ctx, rec->cipher, rec->cipherLen);
  memset(rec, 0, sizeof(*rec));
}

// The buffers go first because the entry holds their pointers. The hardware handle is not released
// here: the callers unload or remove the key before the entry is freed.
void FreeEntry(KzrCtx *ctx, HardRkMem *e) {
  if (e == nullptr) return;
  ClearRec(ctx, &e->rec);
  KZR_MEM_CLEAR_FREE(ctx, e, sizeof(HardRkMem));
}

void FreeHardRkMemForArr(KzrCtx *ctx, void *element, uint32_t) {
  FreeEntry(ctx, static_cast<HardRkMem *>(element));
}

// Entries start zeroed, so handle 0 means that there is no hardware key, and an entry given up
// half filled has null buffer pointers.
HardRkMem *NewEntry(KzrCtx *ctx) {
  HardRkMem *e = static_cast<HardRkMem *>(KZR_MEM_ALLOC(ctx, sizeof(HardRkMem)));
  if (e != nullptr) memset(e, 0, sizeof(*e));
  return e;
}

bool Enclave(KzrCtx *ctx) { return PriKzrSysGetIsEnclave(ctx) == 1; }

void *Handle(const HardRkMem *e) { return reinterpret_cast<void *>(e->handle); }

// The creator is the first user, hence the count of 1. If the insertion fails, the entry still
// belongs to the caller, which frees it.
uint64_t InsertEntry(KzrCtx *ctx, HardRkMem *e) {
  e->userCount = 1;
  return VbrnArrAddOrderly(ctx, ctx->hardRkArr, e) < 0 ? KZR_ERR_ARRAY : KZR_OK;
}

// The enclave part of a new key: the primitive record, the root key in the
// trusted application, and the serialised record as the cipher.
uint64_t NewTeeKey(KzrCtx *ctx, HardRkMem *e, SrkPrimitive *prim) {
  // prim is filled and checked before CacEnvCreateRk receives it. The cipher is generated last,
  // because it serialises prim as it stands after that call.
  VbrnCipherConf conf;
  memset(&conf, 0, sizeof(conf));
  uint64_t ret = VbrnsetCipherConf(ctx, &conf);
  if (ret == KZR_OK) {
    prim->version = conf.version;
    prim->pbkdfAlgId = conf.pbkdfAlgId;
    prim->deriverKeyLen = conf.deriverKeyLen;
    prim->iter = conf.iter;
    prim->materialLen = conf.materialLen;
    prim->saltLen = conf.saltLen;
    prim->encAlgId = conf.encAlgId;
    prim->ivLen = conf.ivLen;
    prim->word932 = 256;
    ret = CheckRkPrimitive(ctx, prim);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "SetSrkPrimitive() fail.");
    return ret;
  }
  if ((ret = CacEnvCreateRk(ctx, reinterpret_cast<uint8_t *>(prim))) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacEnvCreateRk() fail.");
    return ret;
  }
  VbrnBuff out = {e->rec.cipher, e->rec.cipherLen};
  if ((ret = VbrnGenCipher(ctx, &out, prim)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "VbrnGenCipher() fail.");
    return ret;
  }
  e->rec.cipherLen = out.len;
  return KZR_OK;
}

// The lengths are capacities at this point: the hardware path later replaces both with the lengths
// produced, the enclave path only the cipher length. When this fails, a buffer already obtained
// stays in the entry for the caller to release.
uint64_t AllocBuffers(KzrCtx *ctx, HardRkMem *e, uint32_t persistentLen, uint32_t cipherLen) {
  e->rec.kind = 1;
  e->rec.persistent = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, persistentLen));
  e->rec.persistentLen = persistentLen;
  e->rec.cipher = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, cipherLen));
  e->rec.cipherLen = cipherLen;
  if (e->rec.persistent == nullptr || e->rec.cipher == nullptr) return KZR_ERR_MALLOC;
  // Nothing else writes these bytes in the enclave path, so such records share four zero bytes
  // here and are told apart by their cipher.
  memset(e->rec.persistent, 0, persistentLen);
  return KZR_OK;
}

}  // namespace

extern "C" {

// The caller's record is a separate copy, so it is matched by its bytes and not by pointer. *index
// is written only on a match, and the entry returned stays owned by the array.
HardRkMem *FindHardRkMem(KzrCtx *ctx, const KsfHardRk *rec, int32_t *index) {
  if (ctx == nullptr || rec == nullptr) return nullptr;
  int32_t n = VbrnArrGetCount(ctx->hardRkArr);
  for (int32_t i = 0; i < n; i++) {
    HardRkMem *e = static_cast<HardRkMem *>(VbrnArrGetAt(ctx->hardRkArr, i));
    if (e != nullptr && CompareRec(&e->rec, rec) == 0) {
      if (index != nullptr) *index = i;
      return e;
    }
  }
  return nullptr;
}

// The deep copy is built in a local record and assigned at the end, so a failure leaves dst as it
// was. Buffers that dst held are overwritten, not freed, so pass a record that owns none.
uint64_t FillKsfHardRk(KzrCtx *ctx, const KsfHardRk *src, KsfHardRk *dst) {
  KsfHardRk copy = {};
  copy.kind = src->kind;
  if (src->persistentLen != 0) {
    copy.persistent = static_cast<uint8_t *>(VbrnBuffClone(ctx, src->persistent,
                                                          src->persistentLen, "", __LINE__));
    if (copy.persistent == nullptr) return KZR_ERR_MALLOC;
    copy.persistentLen = src->persistentLen;
  }
  if (src->cipherLen != 0) {
    copy.cipher =
        static_cast<uint8_t *>(VbrnBuffClone(ctx, src->cipher, src->cipherLen, "", __LINE__));
    if (copy.cipher == nullptr) {
      ClearRec(ctx, &copy);
      return KZR_ERR_MALLOC;
    }
    copy.cipherLen = src->cipherLen;
  }
  *dst = copy;
  return KZR_OK;
}

// Moves ownership instead of copying: src is zeroed so that clearing both records later does not
// free the same buffers twice. Buffers dst held before are not freed.
void KzrAssignKsfHardRk(KsfHardRk *src, KsfHardRk *dst) {
  memcpy(dst, src, sizeof(*dst));
  memset(src, 0, sizeof(*src));
}

void KzrAssignKsfTeeRk(uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstLen) {
  if (src == nullptr || dst == nullptr) return;
  // With srcLen 48 and dstLen 32, 32 bytes are copied, yet all 48 source bytes are wiped below. If
  // dst is the longer one, its tail keeps its old contents.
  memcpy(dst, src, srcLen < dstLen ? srcLen : dstLen);
  OPENSSL_cleanse(src, srcLen);
}

// key needs room for KZR_SRK_LEN bytes and receives the plain key, so the caller has to wipe it,
// as KzrHardRkGetKsfHmac does.
uint64_t GetAllKey(KzrCtx *ctx, const KsfHardRk *rec, uint8_t *key) {
  HardRkMem *e = FindHardRkMem(ctx, rec, nullptr);
  if (e == nullptr) {
    KZR_LOG_ERR(ctx, "%s rk not found", "GetAllKey");
    return KZR_ERR_HW_RK_NOT_LOADED;
  }
  uint32_t len = KZR_SRK_LEN;
  uint64_t ret = UnprotectData(ctx, e->srk, KZR_SRK_LEN, key, &len);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "GetAllKey UnprotectData failed %lu", (unsigned long)ret);
  return ret;
}

// The array is made first in every mode, since the lookups depend on it. The enclave branch
// returns before the hardware test, so the key manager is not started in an enclave.
uint64_t KzrHardRkInit(KzrCtx *ctx, const KzrHardRkInitParam *param) {
  ctx->hardRkArr = VbrnArrInitialize(ctx, 0, sizeof(HardRkMem), VBRN_ARR_DEFAULT_GROW,
                                     CompareHardRkForArr, FreeHardRkMemForArr);
  if (ctx->hardRkArr == nullptr) {
    KZR_LOG_ERR(ctx, "VbrnArrInitialize failed.");
    return KZR_ERR_MALLOC;
  }
  if (Enclave(ctx)) {
    return CacEnvTeeInit(ctx, param == nullptr ? nullptr : param->teeParam);
  }
  if (PriKzrSysGetIsHardware(ctx)) {
    int r = VbrnHwInitKeyMgr(ctx, param == nullptr ? nullptr : param->hwParam,
                             param == nullptr ? 0 : param->hwParamLen);
    // The cast to uint32_t keeps a negative result from being sign-extended: -1 becomes 4294967295
    // and not 18446744073709551615. The other hardware results are converted in the same way.
    return r == 0 ? uint64_t{KZR_OK} : static_cast<uint32_t>(r);
  }
  return KZR_OK;
}

uint64_t KzrHardRkUninit(KzrCtx *ctx) {
  // The order matters: handles are unloaded while the key manager is still up, then the array is
  // finalized, then the manager or the enclave environment is closed.
  bool enclave = Enclave(ctx);
  int32_t n = VbrnArrGetCount(ctx->hardRkArr);
  for (int32_t i = 0; i < n; i++) {
    HardRkMem *e = static_cast<HardRkMem *>(VbrnArrGetAt(ctx->hardRkArr, i));
    if (e == nullptr) continue;
    KZR_LOG(ctx, VBRN_LOG_WARN, "KzrHardRkUninit hardware root key exist [%u] (should be unloaded)",
            e->userCount);
    if (!enclave && e->handle != 0) {
      int r = VbrnHwUnloadKey(ctx, Handle(e));
      if (r != 0) KZR_LOG_ERR(ctx, "KzrHardRkUninit VbrnHwUnloadKey fail return value %lu",
                              (unsigned long)(uint32_t)r);
      e->handle = 0;
    }
  }
  ctx->hardRkArr = VbrnArrFinalize(ctx, ctx->hardRkArr);
  if (enclave) {
    return CacEnvTeeUninit(ctx);
  }
  if (!PriKzrSysGetIsHardware(ctx)) {
    return KZR_OK;
  }
  int r = VbrnHwUninitKeyMgr(ctx);
  if (r != 0) {
    KZR_LOG_ERR(ctx, "VbrnHwUninitKeyMgr failed with %lu", (unsigned long)(uint32_t)r);
    return static_cast<uint32_t>(r);
  }
  return KZR_OK;
}

uint64_t KzrHardRkNew(KzrCtx *ctx, KsfHardRk *rec, SrkPrimitive **primitive) {
  // The caller of an enclave key needs the primitive, so a null pointer is refused there. This
  // return leaves rec untouched, while the later failures clear it.
  if (rec == nullptr || (Enclave(ctx) && primitive == nullptr)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  HardRkMem *e = NewEntry(ctx);
  uint64_t ret = e == nullptr ? KZR_ERR_MALLOC : KZR_OK;
  SrkPrimitive *own = nullptr;
  bool keyMade = false;
  if (ret == KZR_OK && Enclave(ctx)) {
    uint32_t cipherLen = 0;
    if ((ret = VbrnGetSrkCipherLen(ctx, KZR_SRK_LEN, &cipherLen)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "VbrnHwGetCipherLen fail %lu", (unsigned long)ret);
    } else if ((ret = AllocBuffers(ctx, e, 4, cipherLen)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "Get new NewKzrHardRkMemWithUserDefineRk failed, ret %lu",
                  (unsigned long)ret);
    }
    SrkPrimitive *prim = *primitive;
    if (ret == KZR_OK && prim == nullptr) {
      own = static_cast<SrkPrimitive *>(KZR_MEM_ALLOC(ctx, sizeof(SrkPrimitive)));
      if (own == nullptr) ret = KZR_ERR_MALLOC;
      else memset(own, 0, sizeof(*own));
      prim = own;
    }
    if (ret == KZR_OK) ret = NewTeeKey(ctx, e, prim);
    if (ret == KZR_OK) *primitive = prim;
  } else if (ret == KZR_OK) {
    uint32_t persistentLen = 0, cipherLen = 0;
    int r = VbrnHwGetPersistentDataLen(ctx, &persistentLen);
    if (r != 0 || persistentLen == 0) {
      ret = r != 0 ? static_cast<uint32_t>(r) : uint64_t{KZR_ERR_PARAM};
      KZR_LOG_ERR(ctx, "VbrnHwGetPersistentDataLen failed %lu", (unsigned long)ret);
    } else if ((r = VbrnHwGetCipherLen(ctx, KZR_SRK_LEN, &cipherLen)) != 0) {
      ret = static_cast<uint32_t>(r);
      KZR_LOG_ERR(ctx, "VbrnHwGetCipherLen fail %lu", (unsigned long)ret);
    } else if ((ret = AllocBuffers(ctx, e, persistentLen, cipherLen)) == KZR_OK &&
               (ret = CacAdaptRandom(ctx, e->srk, KZR_SRK_LEN)) == KZR_OK) {
      void *key = nullptr;
      uint32_t len = persistentLen;
      if ((r = VbrnHwNewRootKey(ctx, e->rec.persistent, &len, &key)) != 0) {
        ret = static_cast<uint32_t>(r);
        KZR_LOG_ERR(ctx, "VbrnHwNewRootKey failed %lu", (unsigned long)ret);
      } else {
        // From here on a key exists in the hardware, so a later failure has to remove it; the
        // cleanup tests keyMade for that.
        keyMade = true;
        e->handle = reinterpret_cast<uint64_t>(key);
        e->rec.persistentLen = len;
        // The random key is encrypted while e->srk still holds it in plain; ProtectDataSameBuf
        // then replaces that copy in place. With the steps swapped, the stored cipher would hold
        // the protected bytes instead of the key.
        if ((r = VbrnKzrHwEncData(ctx, key, e->srk, KZR_SRK_LEN, e->rec.cipher,
                                  &e->rec.cipherLen)) != 0) {
          ret = static_cast<uint32_t>(r);
          KZR_LOG_ERR(ctx, "VbrnKzrHwEncData failed %s %lu", "HardRkNew", (unsigned long)ret);
        } else {
          ret = ProtectDataSameBuf(ctx, e->srk, KZR_SRK_LEN);
        }
      }
    }
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Get new KzrHardRkMem failed, ret %lu", (unsigned long)ret);
  }
  if (ret == KZR_OK) ret = FillKsfHardRk(ctx, &e->rec, rec);
  if (ret == KZR_OK && (ret = InsertEntry(ctx, e)) != KZR_OK) ClearRec(ctx, rec);
  if (ret != KZR_OK) {
    if (keyMade) {
      // The key was created by this call and has no user, so it is removed. KzrHardRkLoad, whose
      // key existed beforehand, only unloads it.
      int r = VbrnHwRemoveKey(ctx, Handle(e));
      if (r != 0) KZR_LOG_ERR(ctx, "VbrnHwRemoveKey fail, ret is %lu", (unsigned long)(uint32_t)r);
    }
    FreeEntry(ctx, e);
    KZR_MEM_CLEAR_FREE(ctx, own, sizeof(SrkPrimitive));
    ClearRec(ctx, rec);
  }
  return ret;
}

uint64_t KzrHardRkLoad(KzrCtx *ctx, const KsfHardRk *rec) {
  if (rec == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Loading a key that is already present just adds a user. After one KzrHardRkNew and one load of
  // the same record the count is 2, and it takes two drops to release the hardware key.
  HardRkMem *found = FindHardRkMem(ctx, rec, nullptr);
  if (found != nullptr) {
    found->userCount++;
    return KZR_OK;
  }
  HardRkMem *e = NewEntry(ctx);
  if (e == nullptr) return KZR_ERR_MALLOC;
  uint64_t ret = FillKsfHardRk(ctx, rec, &e->rec);
  bool loaded = false;
  if (ret == KZR_OK && !Enclave(ctx)) {
    void *key = nullptr;
    int r = VbrnHwLoadRootkey(ctx, e->rec.persistent, e->rec.persistentLen, &key);
    if (r != 0) {
      ret = static_cast<uint32_t>(r);
      KZR_LOG_ERR(ctx, "%s VbrnHwLoadRootkey() failed %lu", "HardRkLoadGetSrk", (unsigned long)ret);
    } else {
      loaded = true;
      e->handle = reinterpret_cast<uint64_t>(key);
      uint32_t len = KZR_SRK_LEN;
      r = VbrnKzrHwDecData(ctx, key, e->rec.cipher, e->rec.cipherLen, e->srk, &len);
      // Another length is refused even when the hardware reports success, because later code takes
      // fixed ranges out of the full-length key.
      if (r != 0 || len != KZR_SRK_LEN) {
        ret = r != 0 ? static_cast<uint32_t>(r) : uint64_t{KZR_ERR_PARAM};
        KZR_LOG_ERR(ctx, "%s VbrnKzrHwDecData() failed %lu", "HardRkLoadGetSrk",
                    (unsigned long)ret);
      } else {
        ret = ProtectDataSameBuf(ctx, e->srk, KZR_SRK_LEN);
      }
    }
  }
  if (ret == KZR_OK) ret = InsertEntry(ctx, e);
  if (ret != KZR_OK) {
    // loaded is set as soon as the handle exists, so a failure to decrypt, protect or insert still
    // gives the handle back.
    if (loaded) {
      int r = VbrnHwUnloadKey(ctx, Handle(e));
      if (r != 0) KZR_LOG_ERR(ctx, "VbrnHwUnloadKey fail, ret is %lu", (unsigned long)(uint32_t)r);
    }
    FreeEntry(ctx, e);
  }
  return ret;
}

uint64_t KzrHardRkCloneMember(KzrCtx *ctx, const KsfHardRk *src, KsfHardRk *dst) {
  if (src == nullptr || dst == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // A record without a key has no user to count. dst is left untouched, so the caller must have
  // initialised it.
  if (src->kind == 0) return KZR_OK;
  HardRkMem *e = FindHardRkMem(ctx, src, nullptr);
  if (e == nullptr) return KZR_ERR_HW_RK_NOT_LOADED;
  uint64_t ret = FillKsfHardRk(ctx, src, dst);
  if (ret != KZR_OK) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "FillKsfHardRk failed %lu", (unsigned long)ret);
    return ret;
  }
  // The count goes up after the copy has succeeded, so a failed clone leaves no user behind that
  // nobody would drop. dst now stands for one use.
  e->userCount++;
  return KZR_OK;
}

// Drops one user of rec's entry; the last user deletes or unloads the key.
static uint64_t DropUse(KzrCtx *ctx, const KsfHardRk *rec, bool remove) {
  // With a count of 2 the first call lowers it to 1 and returns; the next call finds 1 and
  // releases the key.
  int32_t index = -1;
  HardRkMem *e = FindHardRkMem(ctx, rec, &index);
  if (e == nullptr) return KZR_ERR_HW_RK_NOT_LOADED;
  if (e->userCount > 1) {
    e->userCount--;
    return KZR_OK;
  }
  uint64_t ret = KZR_OK;
  if (!Enclave(ctx) && e->handle != 0) {
    // A failed remove or unload is reported to the caller, but the entry goes all the same: the
    // handle is zeroed and the slot removed, so the call cannot be repeated for this key.
    int r = remove ? VbrnHwRemoveKey(ctx, Handle(e)) : VbrnHwUnloadKey(ctx, Handle(e));
    ret = static_cast<uint32_t>(r);
    KZR_LOG(ctx, VBRN_LOG_INFO,
            remove ? "Remove hardware rk ret %lu, refCount is %u."
                   : "Unload hardware rk ret %lu, refCount is %u.",
            (unsigned long)ret, e->userCount);
    e->handle = 0;
  }
  VbrnArrRemoveAt(ctx, ctx->hardRkArr, index);
  return ret;
}

uint64_t KzrHardRkRemove(KzrCtx *ctx, const KsfHardRk *rec) { return DropUse(ctx, rec, true); }

void KzrKsfHardRkRmvFree(KzrCtx *ctx, KsfHardRk *rec) {
  if (rec == nullptr) return;
  // The drop finds its entry by the bytes of rec, so it has to come before ClearRec.
  if (rec->kind == 1) (void)DropUse(ctx, rec, true);
  ClearRec(ctx, rec);
}

// Here the last user unloads the hardware key instead of removing it. rec is cleared even when the
// drop fails.
void KzrKsfHardRkUnloadFree(KzrCtx *ctx, KsfHardRk *rec) {
  if (rec == nullptr) return;
  if (rec->kind == 1) {
    uint64_t ret = DropUse(ctx, rec, false);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Unload KsfHardRk failed %lu", (unsigned long)ret);
  }
  ClearRec(ctx, rec);
}

static uint64_t HrkCrypt(KzrCtx *ctx, bool enc, const KsfHardRk *rec, const uint8_t *in,
                         uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  HardRkMem *e = FindHardRkMem(ctx, rec, nullptr);
  if (e == nullptr) return KZR_ERR_HW_RK_NOT_LOADED;
  int r = enc ? VbrnKzrHwEncData(ctx, Handle(e), in, inLen, out, outLen)
              : VbrnKzrHwDecData(ctx, Handle(e), in, inLen, out, outLen);
  if (r != 0) {
    KZR_LOG_ERR(ctx, enc ? "VbrnKzrHwEncData failed %lu" : "VbrnKzrHwDecData failed %lu",
                (unsigned long)(uint32_t)r);
    return static_cast<uint32_t>(r);
  }
  return KZR_OK;
}

uint64_t KzrEncByHrk(KzrCtx *ctx, const KsfHardRk *rec, const uint8_t *in, uint32_t inLen,
                     uint8_t *out, uint32_t *outLen) {
  return HrkCrypt(ctx, true, rec, in, inLen, out, outLen);
}

uint64_t KzrDecByHrk(KzrCtx *ctx, const KsfHardRk *rec, const uint8_t *in, uint32_t inLen,
                     uint8_t *out, uint32_t *outLen) {
  return HrkCrypt(ctx, false, rec, in, inLen, out, outLen);
}

// Encrypts the unchanged e->srk again to get new cipher bytes. The steps that can fail work on
// locals; the entry and rec then change together, because lookups compare the cipher and rec would
// no longer find its entry if only one of them were updated.
uint64_t KzrHardRkReEncSrk(KzrCtx *ctx, KsfHardRk *rec) {
  HardRkMem *e = FindHardRkMem(ctx, rec, nullptr);
  if (e == nullptr) {
    KZR_LOG_ERR(ctx, "%s rk not found", "KzrHardRkReEncSrk");
    return KZR_ERR_HW_RK_NOT_LOADED;
  }
  uint8_t srk[KZR_SRK_LEN];
  uint32_t srkLen = KZR_SRK_LEN;
  uint32_t cipherLen = 0;
  uint8_t *cipher = nullptr;
  KsfHardRk copy = {};
  uint64_t ret = UnprotectData(ctx, e->srk, KZR_SRK_LEN, srk, &srkLen);
  int r = 0;
  if (ret != KZR_OK) {
  } else if ((r = VbrnHwGetCipherLen(ctx, KZR_SRK_LEN, &cipherLen)) != 0) {
    ret = static_cast<uint32_t>(r);
    KZR_LOG_ERR(ctx, "VbrnHwGetCipherLen failed %s %lu", "KzrHardRkPreReEnc", (unsigned long)ret);
  } else if ((cipher = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, cipherLen))) == nullptr) {
    KZR_LOG_ERR(ctx, "KzrHardRkReEncSrk malloc %s %u", "cipher", cipherLen);
    ret = KZR_ERR_MALLOC;
  } else if ((r = VbrnKzrHwEncData(ctx, Handle(e), srk, KZR_SRK_LEN, cipher, &cipherLen)) != 0) {
    ret = static_cast<uint32_t>(r);
    KZR_LOG_ERR(ctx, "VbrnKzrHwEncData failed %s %lu", "KzrHardRkReEncSrk", (unsigned long)ret);
  } else {
    KsfHardRk fresh = e->rec;
    fresh.cipher = cipher;
    fresh.cipherLen = cipherLen;
    // The replacement for rec is cloned before the entry is touched. fresh only borrows the
    // entry's persistent buffer and must not be cleared.
    ret = FillKsfHardRk(ctx, &fresh, &copy);
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  if (ret != KZR_OK) {
    KZR_MEM_CLEAR_FREE(ctx, cipher, cipherLen);
    return ret;
  }
  KZR_MEM_CLEAR_FREE(ctx, e->rec.cipher, e->rec.cipherLen);
  e->rec.cipher = cipher;
  e->rec.cipherLen = cipherLen;
  VbrnArrQuickSort(ctx->hardRkArr);  // the cipher bytes take part in the order
  ClearRec(ctx, rec);
  *rec = copy;
  return KZR_OK;
}

// buffer is input and output at once: the digest lies in its first dataLen bytes and the HMAC is
// written from offset 64. So dataLen must not exceed 64, and the buffer needs room for the HMAC
// behind that.
uint64_t KzrHardRkGetKsfHmac(KzrCtx *ctx, const KzrKsfImage *image, uint32_t hmacAlg,
                             uint8_t *buffer, uint32_t dataLen, uint32_t *outLen) {
  if (image == nullptr || buffer == nullptr || outLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (Enclave(ctx)) {
    CacEnvHmacParam p;
    memset(&p, 0, sizeof(p));
    CacInitRkParam(&p.rk, reinterpret_cast<uint8_t *>(image->primitive));
    CacInitCryptOperParam(&p.op, hmacAlg, nullptr, 0, 0);
    return CacEnvHmac(ctx, &p, buffer, dataLen, buffer + 64, outLen);
  }
  uint8_t key[KZR_SRK_LEN];
  uint64_t ret = GetAllKey(ctx, &image->hardRk, key);
  if (ret == KZR_OK) {
    // The HMAC key is bytes 32 to 63 of the plain key, so KZR_SRK_LEN has to be at least 64.
    ret = CacHmac(ctx->cacLibCtx, hmacAlg, key + 32, 32, buffer, dataLen, buffer + 64, outLen);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrHardRkGetKsfHmac CacHmac %lu", (unsigned long)ret);
  }
  OPENSSL_cleanse(key, sizeof(key));
  return ret;
}

}  // extern "C"
