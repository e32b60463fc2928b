// Moving key sets into and within the trusted application (stand-in): a
// software store opened in enclave mode is upgraded at start-up and reloads
// in a new process with the same work keys; a root-key change re-wraps
// every key; an upgrade stops at a key too long for the application; the
// import record of a private key under the plain store key.
#include <openssl/evp.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cac_asym.h"
#include "cac_asym_funs.h"
#include "kzr_api.h"
#include "kzr_ksf_fixture.h"
#include "kzr_ksfsafe.h"
#include "kzr_sys.h"
#include "kzr_tee_migrate.h"

namespace kzrtest {
namespace {

// One master key as the test saw it: its identity, hash and plain bytes.
struct Key {
  uint32_t domainId, keyId;
  Bytes hash, plain;
};

const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kWkIter = 3;

Bytes Pbkdf2(const Bytes &key, uint32_t len) {
  Bytes out(len);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(key.data()), int(key.size()), kSalt,
                    sizeof(kSalt), int(kWkIter), EVP_sha256(), int(len), out.data());
  return out;
}

// How many captured lines hold needle.
size_t Count(const std::string &needle) {
  size_t n = 0;
  for (const std::string &t : LoggedTexts()) n += t.find(needle) != std::string::npos;
  return n;
}

KzrMemMk *MkAt(const KzrKsfMem *m, int32_t i) {
  return static_cast<KzrMemMk *>(VbrnArrGetAt(m->mkArr, i));
}

class MigrateTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    ctx->defaultRkCfg.rmkIter = 1000;
    for (const char *n : {"ks", "ks.bak"}) names_.push_back(root->path() + "/" + n);
    for (int i = 0; i < 2; i++) files_[i] = names_[i].c_str();
  }
  void TearDown() override {
    VbrnFinalizeEx();
    TeeTest::TearDown();
  }
  KzrInitParam Record(bool enclave) const {
    KzrInitParam p;
    memset(&p, 0, sizeof(p));
    p.role = 1;
    p.ksfNames = files_;
    if (enclave) {
      p.teeFlag = 1;
      p.blockLen = 24;
      p.teeParam = KmTaParam();
    }
    return p;
  }
  // Adds five keys to every domain that has one, then lists the live keys;
  // outside enclave mode with their plain bytes.
  std::vector<Key> Snapshot(bool plain) {
    std::vector<Key> keys;
    const KzrKsfMem *m = ctx->ksfMem;
    for (int32_t i = 0; i < VbrnArrGetCount(m->mkArr); i++) {
      const KzrMemMk *mk = MkAt(m, i);
      Key k{mk->info.domainId, mk->info.keyId, Bytes(mk->hash, mk->hash + 8), {}};
      if (plain) {
        uint8_t buf[KZR_MK_KEY_MAX];
        uint32_t len = sizeof(buf);
        KzrWkDerive d = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, kWkIter, kSalt, sizeof(kSalt)};
        EXPECT_EQ(GetWkByMkDetail(ctx, k.domainId, k.keyId, &d, buf, &len), 0u);
        k.plain.assign(buf, buf + len);
        NoteSecret(buf, len);
        memset(buf, 0, sizeof(buf));
      }
      keys.push_back(k);
    }
    return keys;
  }
  void AddKeys() {
    std::vector<uint32_t> domains;
    for (int32_t i = 0; i < VbrnArrGetCount(ctx->ksfMem->mkArr); i++) {
      uint32_t d = MkAt(ctx->ksfMem, i)->info.domainId;
      if (domains.empty() || domains.back() != d) domains.push_back(d);
    }
    ASSERT_FALSE(domains.empty());
    for (uint32_t d : domains) {
      for (int j = 0; j < 5; j++) {
        uint32_t id = 0;
        ASSERT_EQ(MultiKzrCreateMk(ctx, d, &id), 0u);
      }
    }
  }
  // Mismatches between the live enclave store and want: every key there
  // with its hash, and the work key PBKDF2 of its plain bytes.
  int Mismatches(const std::vector<Key> &want) {
    const KzrKsfMem *m = ctx->ksfMem;
    int bad = VbrnArrGetCount(m->mkArr) == int32_t(want.size()) ? 0 : 1;
    for (const Key &k : want) {
      uint8_t wk[64];
      uint32_t len = sizeof(wk);
      KzrWkDerive d = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, kWkIter, kSalt, sizeof(kSalt)};
      if (GetWkByMkIDHash(ctx, k.domainId, k.keyId, k.hash.data(), 8, &d, wk, &len) != 0 ||
          Bytes(wk, wk + len) != Pbkdf2(k.plain, len)) {
        bad++;
      }
      NoteSecret(wk, len);
    }
    return bad;
  }
  std::vector<std::string> names_;
  const char *files_[3] = {};
};

TEST_F(MigrateTest, SoftwareStoreIsUpgradedAtStartAndReloadsInANewProcess) {
  KzrInitParam soft = Record(false), tee = Record(true);
  ASSERT_EQ(VbrnInitializeKzr(&soft), 0u);
  ASSERT_EQ(ctx->ksfMem->rk.version, 2u);
  AddKeys();
  std::vector<Key> keys = Snapshot(true);
  ASSERT_GE(keys.size(), 6u);
  std::vector<Bytes> masked;
  for (size_t i = 0; i < keys.size(); i++) {
    const KzrMemMk *mk = MkAt(ctx->ksfMem, int32_t(i));
    masked.emplace_back(mk->key, mk->key + mk->keyLen);
  }
  ASSERT_EQ(VbrnFinalizeEx(), 0u);

  ASSERT_EQ(VbrnInitializeKzr(&tee), 0u);
  EXPECT_TRUE(Logged("Convert ksf version 2 to ksf version 3"));
  EXPECT_EQ(ctx->ksfMem->rk.version, 3u);
  EXPECT_EQ(Mismatches(keys), 0);
  // The keys are the application's blobs now, no longer the masked bytes.
  for (size_t i = 0; i < keys.size(); i++) {
    const KzrMemMk *mk = MkAt(ctx->ksfMem, int32_t(i));
    EXPECT_NE(Bytes(mk->key, mk->key + mk->keyLen), masked[i]) << i;
  }
  ASSERT_EQ(VbrnFinalizeEx(), 0u);

  // A new process opens the written store as it is.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    size_t converted = Count("Convert ksf version");
    int code = VbrnInitializeKzr(&tee) != 0 ? 100 : 0;
    if (code == 0 && (ctx->ksfMem->rk.version != 3 || Count("Convert ksf version") != converted)) {
      code = 101;
    }
    if (code == 0) code = Mismatches(keys);
    VbrnFinalizeEx();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MigrateTest, RootKeyChangeInEnclaveModeRewrapsEveryKey) {
  KzrInitParam tee = Record(true);
  ASSERT_EQ(VbrnInitializeKzr(&tee), 0u);
  AddKeys();
  // The plain keys through the application under the store's primitive.
  std::vector<Key> keys = Snapshot(false);
  std::vector<Bytes> blobs;
  for (size_t i = 0; i < keys.size(); i++) {
    const KzrMemMk *mk = MkAt(ctx->ksfMem, int32_t(i));
    blobs.emplace_back(mk->key, mk->key + mk->keyLen);
    prim_ = *ctx->ksfMem->img.primitive;
    keys[i].plain = ExportPlain(blobs.back());
    ASSERT_FALSE(keys[i].plain.empty());
  }
  SrkPrimitive before = *ctx->ksfMem->img.primitive;
  ASSERT_EQ(MultiKzrUpdateRootKey(ctx, nullptr, 0), 0u);
  EXPECT_NE(memcmp(&before, ctx->ksfMem->img.primitive, sizeof(before)), 0);
  ASSERT_EQ(VbrnArrGetCount(ctx->ksfMem->mkArr), int32_t(keys.size()));
  for (size_t i = 0; i < keys.size(); i++) {
    const KzrMemMk *mk = MkAt(ctx->ksfMem, int32_t(i));
    EXPECT_NE(Bytes(mk->key, mk->key + mk->keyLen), blobs[i]) << i;
    EXPECT_EQ(Bytes(mk->hash, mk->hash + 8), keys[i].hash) << i;
  }
  EXPECT_EQ(Mismatches(keys), 0);
  // And after a restart from the written files.
  ASSERT_EQ(VbrnFinalizeEx(), 0u);
  ASSERT_EQ(VbrnInitializeKzr(&tee), 0u);
  EXPECT_EQ(Mismatches(keys), 0);
}

class MigrateStoreTest : public KsfTest {
 protected:
  void SetUp() override {
    KsfTest::SetUp();
    ctx->algCfg.symAlg = CAC_ALG_AES256_GCM;
  }
  void TearDown() override {
    ctx->ksfMem = nullptr;
    KsfTest::TearDown();
  }
  Bytes Unmask(const uint8_t *p, uint32_t len) {
    Bytes out(len);
    EXPECT_EQ(UnprotectData(ctx, p, len, out.data(), &len), 0u);
    NoteSecret(out.data(), out.size());
    return out;
  }
};

TEST_F(MigrateStoreTest, UpgradeStopsAtA113ByteKeyWithTheKeysBeforeItConverted) {
  KzrKsfMem *m = NewStore(2, 4);
  ASSERT_NE(m, nullptr);
  uint8_t longKey[113];
  for (uint32_t i = 0; i < sizeof(longKey); i++) longKey[i] = static_cast<uint8_t>(i * 3 + 1);
  NoteSecret(longKey, sizeof(longKey));
  KzrMemMk *third = MkAt(m, 2);
  uint32_t len = sizeof(third->key);
  ASSERT_EQ(ProtectData(ctx, longKey, sizeof(longKey), third->key, &len), 0u);
  third->keyLen = sizeof(longKey);
  std::vector<Bytes> before;
  for (int32_t i = 0; i < 4; i++) before.emplace_back(MkAt(m, i)->key, MkAt(m, i)->key + MkAt(m, i)->keyLen);
  std::string p = Path("long");
  m->fileName = VbrnStringClone(ctx, p.c_str(), "", 0);
  EnableEnclave();
  ctx->ksfMem = m;
  uint32_t pending = 1;
  EXPECT_EQ(ConvertToV3IfHardware(ctx, &pending), uint64_t{KZR_ERR_KEY_LEN_CFG});
  EXPECT_TRUE(Logged("Master key in enclave max support 112"));
  EXPECT_TRUE(Logged("KzrCaImpExpMk fail 258 mkType 0"));
  for (int32_t i = 0; i < 4; i++) {
    const KzrMemMk *mk = MkAt(m, i);
    EXPECT_EQ(Bytes(mk->key, mk->key + mk->keyLen) == before[i], i >= 2) << i;
  }
  EXPECT_EQ(Unmask(MkAt(m, 2)->key, 113), Bytes(longKey, longKey + 113));
  // The old root key stays in force and nothing is written.
  EXPECT_EQ(m->rk.version, 2u);
  EXPECT_EQ(m->img.primitive, nullptr);
  EXPECT_NE(access(p.c_str(), F_OK), 0);
}

TEST_F(MigrateStoreTest, UpgradeWrapsPrivateKeysUnderThePlainStoreKey) {
  KzrKsfMem *m = NewStore(2, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(AddAsymKey(m, 0, 1), 0u);
  ASSERT_EQ(AddAsymKey(m, 0, 2), 0u);
  OrselKsfMem *set = KzrGetOrselKsfMemByTag(m, KZR_ORSEL_ASYM_TAG);
  ASSERT_NE(set, nullptr);
  // The masked store key is wider than its 32 plain bytes would suggest to a
  // fixed buffer: the unmasking takes its own length.
  const Bytes storeKey = Unmask(set->key, set->keyLen);
  std::vector<Bytes> pri;
  for (int32_t i = 0; i < VbrnArrGetCount(set->keys); i++) {
    const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
    pri.push_back(Unmask(k->pair.pri.data, k->pair.pri.len));
  }
  std::string p = Path("asym");
  m->fileName = VbrnStringClone(ctx, p.c_str(), "", 0);
  EnableEnclave();
  ctx->ksfMem = m;
  uint32_t pending = 1;
  ASSERT_EQ(ConvertToV3IfHardware(ctx, &pending), 0u);
  EXPECT_EQ(m->rk.version, 3u);
  // The store key is the application's blob of the same plain key.
  prim_ = *m->img.primitive;
  EXPECT_EQ(ExportPlain(Bytes(set->key, set->key + set->keyLen)), storeKey);
  for (int32_t i = 0; i < VbrnArrGetCount(set->keys); i++) {
    const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
    ASSERT_EQ(k->pair.pri.len, KZR_IMP_RECORD_HEAD + pri[i].size() + 16) << i;
    const uint8_t *r = k->pair.pri.data;
    Bytes plain(pri[i].size() + 32);
    uint32_t n = uint32_t(plain.size());
    EXPECT_EQ(CacDecryptWithTag(ctx, CAC_ALG_AES256_GCM, storeKey.data(), 32, r + 4, 16, r + 20, 16,
                                r + KZR_IMP_RECORD_HEAD,
                                k->pair.pri.len - KZR_IMP_RECORD_HEAD - 16, plain.data(), &n),
              0u)
        << i;
    plain.resize(n);
    EXPECT_EQ(plain, pri[i]) << i;
  }
}

// The import record of mode 7 by cipher: GCM ids carry their tag in the head
// as well as behind the cipher text, CBC leaves the tag area zero; a key
// shorter than the cipher's is refused before anything changes.
TEST_F(MigrateStoreTest, ImportRecordByCipher) {
  struct Case {
    const char *name;
    uint32_t alg;
    uint32_t keyLen;
    uint32_t recordLen;  // for a 32-byte private key
    uint64_t ret;
  };
  const Case cases[] = {
      {"AES-256-GCM", CAC_ALG_AES256_GCM, 32, 36 + 32 + 16, 0},
      {"AES-128-GCM", CAC_ALG_AES128_GCM, 16, 36 + 32 + 16, 0},
      {"AES-256-CBC", CAC_ALG_AES256_CBC, 32, 36 + 48, 0},
      {"key shorter than the cipher's", CAC_ALG_AES256_GCM, 16, 0, KZR_ERR_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KzrKsfMem *m = NewStore(2, 0);
    ASSERT_EQ(AddAsymKey(m, 0, 1), 0u);
    OrselKsfMem *set = KzrGetOrselKsfMemByTag(m, KZR_ORSEL_ASYM_TAG);
    MemOrselKey *k = static_cast<MemOrselKey *>(VbrnArrGetAt(set->keys, 0));
    const Bytes pri = Unmask(k->pair.pri.data, k->pair.pri.len);
    const Bytes masked(k->pair.pri.data, k->pair.pri.data + k->pair.pri.len);
    ctx->algCfg.symAlg = c.alg;
    Bytes key(c.keyLen, 0x5A);
    VbrnBuff item = {key.data(), c.keyLen};
    ASSERT_EQ(KzrCaImpUpdAsym(ctx, 7, m, &item, nullptr, set), c.ret);
    if (c.ret != 0) {
      EXPECT_TRUE(Logged("algId is invalid"));
      EXPECT_EQ(Bytes(k->pair.pri.data, k->pair.pri.data + k->pair.pri.len), masked);
      continue;
    }
    ASSERT_EQ(k->pair.pri.len, c.recordLen);
    const uint8_t *r = k->pair.pri.data;
    uint32_t alg = 0;
    memcpy(&alg, r, 4);
    EXPECT_EQ(alg, c.alg);
    Bytes tagArea(r + 20, r + 36), tail(r + c.recordLen - 16, r + c.recordLen);
    bool gcm = c.alg != CAC_ALG_AES256_CBC;
    EXPECT_EQ(tagArea, gcm ? tail : Bytes(16, 0));
    Bytes plain(64);
    uint32_t n = uint32_t(plain.size());
    uint64_t dec = gcm ? CacDecryptWithTag(ctx, c.alg, key.data(), c.keyLen, r + 4, 16, r + 20, 16,
                                           r + 36, c.recordLen - 36 - 16, plain.data(), &n)
                       : CacDecrypt(ctx->cacLibCtx, c.alg, key.data(), c.keyLen, r + 4, 16, r + 36,
                                    c.recordLen - 36, plain.data(), &n);
    ASSERT_EQ(dec, 0u);
    plain.resize(n);
    EXPECT_EQ(plain, pri);
  }
}

// Key sets taken from an extended copy whose root key differs from the
// store's: the application moves each store key from the copy's primitive
// to the store's, so the store's primitive opens it afterwards.
TEST_F(MigrateStoreTest, ImportedCopyStoreKeysMoveToTheStorePrimitive) {
  KzrKsfMem *src = NewStore(2, 0), *dst = NewStore(2, 0);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  ASSERT_EQ(AddAsymKey(src, 0, 1), 0u);
  OrselKsfMem *set = KzrGetOrselKsfMemByTag(src, KZR_ORSEL_ASYM_TAG);
  ASSERT_NE(set, nullptr);
  EnableEnclave();
  KzrKsfMem *images[2] = {src, dst};
  SrkPrimitive prims[2];
  for (int i = 0; i < 2; i++) {
    CreateRk();
    prims[i] = prim_;
    images[i]->rk.version = 3;
    images[i]->img.primitive = static_cast<SrkPrimitive *>(KZR_MEM_ALLOC(ctx, sizeof(SrkPrimitive)));
    ASSERT_NE(images[i]->img.primitive, nullptr);
    *images[i]->img.primitive = prim_;
  }
  // The copy's store key as the application's blob under the copy's primitive.
  prim_ = prims[0];
  Bytes blob, hash;
  CreateMk(32, &blob, &hash);
  const Bytes storeKey = ExportPlain(blob);
  uint8_t *held = static_cast<uint8_t *>(VbrnBuffClone(ctx, blob.data(), uint32_t(blob.size()), "", 0));
  ASSERT_NE(held, nullptr);
  KZR_MEM_CLEAR_FREE(ctx, set->key, set->keyLen);
  set->key = held;
  set->keyLen = uint32_t(blob.size());

  ASSERT_EQ(KzrImportExtKsfFromTee(ctx, dst, src), 0u);
  prim_ = prims[1];
  EXPECT_EQ(ExportPlain(Bytes(set->key, set->key + set->keyLen)), storeKey);
}

// A software store upgraded with the configured cipher GCM or CBC: each
// private key is the import record under its set's plain store key, and
// the application signs with that record and the set's new store-key blob,
// also after a root-key change.
TEST_F(MigrateStoreTest, UpgradedPrivateKeysSignInTheApplication) {
  CacAsymSymbolSupport(GetAsymFuns());
  struct Case {
    const char *name;
    uint32_t alg;
  };
  const Case cases[] = {{"AES-256-GCM", CAC_ALG_AES256_GCM}, {"AES-256-CBC", CAC_ALG_AES256_CBC}};
  bool enclave = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ctx->isEnclave = 0;
    ctx->algCfg.symAlg = c.alg;
    KzrKsfMem *m = NewStore(2, 0);
    ASSERT_NE(m, nullptr);
    uint8_t pub[200], pri[200];
    VbrnBuff p = {pub, sizeof(pub)}, r = {pri, sizeof(pri)};
    ASSERT_EQ(CacCreateAsymKeyPair(ctx, 3, &p, &r), 0u);
    NoteSecret(pri, r.len);
    KzrOrselMkInfo info = AsymKeyInfo(0, 1);
    KzrConstBuff pc = {pub, p.len}, rc = {pri, r.len};
    ctx->ksfImage = &m->img;
    ASSERT_EQ(CreateMemAysmFromPlainKey(ctx, &info, &pc, &rc, m), 0u);
    ctx->ksfImage = nullptr;
    m->fileName = VbrnStringClone(ctx, Path(c.name).c_str(), "", 0);
    if (!enclave) EnableEnclave();
    enclave = true;
    ctx->isEnclave = 1;
    ctx->ksfMem = m;
    uint32_t pending = 1;
    ASSERT_EQ(ConvertToV3IfHardware(ctx, &pending), 0u);
    OrselKsfMem *set = KzrGetOrselKsfMemByTag(m, KZR_ORSEL_ASYM_TAG);
    ASSERT_NE(set, nullptr);
    const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, 0));
    ASSERT_NE(k, nullptr);
    uint32_t recAlg = 0;
    memcpy(&recAlg, k->pair.pri.data, 4);
    EXPECT_EQ(recAlg, c.alg);

    const Bytes record(k->pair.pri.data, k->pair.pri.data + k->pair.pri.len);
    Bytes msg(33, 0x6B);
    VbrnBuff data = {msg.data(), 33};
    // Signs with the record and the set's current store key; 0 when the
    // signature verifies with the public key.
    auto sign = [&](const Bytes &rec) -> uint64_t {
      KzrCaAsymReq req = {CacGetDefaultSignAlg(3), 3, 0,
                          reinterpret_cast<const uint8_t *>(m->img.primitive),
                          {set->key, set->keyLen}};
      Bytes sig(80);
      VbrnBuff blob = {const_cast<uint8_t *>(rec.data()), uint32_t(rec.size())};
      VbrnBuff sb = {sig.data(), 80};
      uint64_t ret = KzrCaEnvSign(ctx, &req, &blob, &data, &sb);
      CacConstBuf pubc = {pub, p.len}, datac = {msg.data(), 33}, sigc = {sig.data(), sb.len};
      return ret != 0 ? ret : CacAsymVerify(ctx, 3, CacGetDefaultSignAlg(3), &pubc, &datac, &sigc);
    };
    EXPECT_EQ(sign(record), 0u);
    // A changed cipher byte is not opened.
    Bytes bad = record;
    bad.back() ^= 1;
    EXPECT_NE(sign(bad), 0u);
    // A new root key re-wraps the store key; the record stays as it is and
    // still signs.
    SrkPrimitive old = *m->img.primitive;
    CreateRk();
    *m->img.primitive = prim_;
    ASSERT_EQ(KzrTeeUpdateRootKey(ctx, m, &old), 0u);
    EXPECT_EQ(Bytes(k->pair.pri.data, k->pair.pri.data + k->pair.pri.len), record);
    EXPECT_EQ(sign(record), 0u);
    ctx->ksfMem = nullptr;
  }
  ResetAsymFuns();
}

}  // namespace
}  // namespace kzrtest
