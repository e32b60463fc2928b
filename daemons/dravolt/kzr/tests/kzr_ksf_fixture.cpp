/*
 * Builds contexts, key-store images and files for the tests and turns images into text lines that
 * can be compared. KsfTest configures a context first, optionally switches on the hardware root
 * key or the enclave, then makes images with NewStore or Read and keeps them in images_ until
 * TearDown frees them. ctx->ksfImage points at an image only while keys are being added to it.
 * StartedTest works one level higher: it starts the whole component over two files and finalises
 * it afterwards. The seeded random source keeps one counter, which a test resets before a run it
 * wants to repeat.
 */
#include "kzr_ksf_fixture.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "hwkeymgr/hwkeymgr.h"
#include "kzr_rk.h"
#include "kzr_sys.h"

namespace kzrtest {

namespace {
uint64_t g_seedCounter = 0;
uint32_t g_seed = 0;
}  // namespace

void SeededRandomReset(uint32_t seed) {
  g_seed = seed;
  g_seedCounter = 0;
}

int SeededRandom(uint8_t *buf, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) {
    // The counter moves by one per byte, so the sequence does not depend on how callers split
    // their requests. The + 1 matters for seed 0: counter 0 would give x = 0, and the mixing below
    // keeps 0 at 0.
    uint64_t x = (g_seedCounter++ + 1) * 0x9E3779B97F4A7C15ull ^ g_seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    buf[i] = static_cast<uint8_t>(x >> 56);
  }
  return 1;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFileBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string RunKsfReader(const std::vector<std::string> &args) {
  std::vector<uint8_t> script = ReadFileBytes(KZR_KSF_READER);
  return RunPython(std::string(script.begin(), script.end()), args);
}

std::vector<std::string> KeyList(KzrCtx *ctx, const KzrKsfMem *image) {
  std::vector<std::string> out;
  NoteStoreSecrets(ctx, image);
  int32_t n = VbrnArrGetCount(image->mkArr);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
    uint8_t plain[KZR_MK_KEY_MAX];
    uint32_t len = sizeof(plain);
    EXPECT_EQ(UnprotectData(ctx, m->key, m->keyLen, plain, &len), 0u);
    NoteSecret(plain, len);
    char head[64];
    // Four numbers of at most 10 digits, four spaces and the final zero take 45 bytes, so 64 are
    // enough.
    snprintf(head, sizeof(head), "%u %u %u %u ", m->info.domainId, m->info.keyId,
             m->info.keyType, m->info.status);
    out.push_back(head + ToHex(m->hash, 8) + " " + ToHex(plain, len));
    memset(plain, 0, sizeof(plain));
  }
  return out;
}

void KsfTest::SetUp() {
  TeeTest::SetUp();
  Configure(CAC_ALG_AES256_CBC, CAC_ALG_SHA256);
}

void KsfTest::TearDown() {
  // Images go first, while the configuration and the root-key layer they were made under still
  // exist.
  for (KzrKsfMem *m : images_) FreeKsfSnapshot(ctx, m);
  images_.clear();
  CfgFreeKzrCfg(ctx);
  ctx->ksfImage = nullptr;
  if (hw_) {
    KzrHardRkUninit(ctx);
    hwk::Reset();
  }
  TeeTest::TearDown();
}

void KsfTest::Configure(uint32_t symAlg, uint32_t hashAlg) {
  KzrCfgInitParam p = {};
  p.alg.symAlg = symAlg;
  p.alg.hashAlg = hashAlg;
  // The HMAC and the derivation follow the digest: SM3 gets the SM3 forms, any other digest the
  // SHA-256 ones.
  p.alg.hmacAlg = hashAlg == CAC_ALG_SM3 ? CAC_ALG_HMAC_SM3 : CAC_ALG_HMAC_SHA256;
  p.alg.kdfAlg = hashAlg == CAC_ALG_SM3 ? CAC_ALG_PBKDF2_SM3 : CAC_ALG_PBKDF2_SHA256;
  ASSERT_EQ(CfgDataInitEx(ctx, &p), 0u);
  // The derivation cost is not what these tests look at.
  KzrRootKeyCfg rk = {3650, 1000, {}};
  ASSERT_EQ(CfgSetRootKeyCfg(ctx, &rk), 0u);
}

void KsfTest::EnableHardware(uint32_t overhead, bool softLevel) {
  hwk::Reset();
  hwk::SetOverhead(overhead);
  VbrnHardwareCallbacks hw = hwk::Callbacks();
  VbrnSetHardwareCallbacks(ctx, &hw);
  // The mode has to be in ctx before KzrHardRkInit, since the parameter record passed to it is
  // empty.
  ctx->haveHw = 1;
  ctx->softLevelRk = softLevel ? 1 : 0;
  KzrHardRkInitParam p = {};
  ASSERT_EQ(KzrHardRkInit(ctx, &p), 0u);
  hw_ = true;
}

void KsfTest::EnableEnclave() {
  ctx->isEnclave = 1;
  KzrCaTeeParam tee = KmTaParam();
  KzrHardRkInitParam p = {};
  p.teeParam = &tee;
  ASSERT_EQ(KzrHardRkInit(ctx, &p), 0u);
  hw_ = true;
}

KzrKsfMem *KsfTest::NewStore(uint16_t version, uint32_t n) {
  KzrKsfMem *m = nullptr;
  EXPECT_EQ(KzrNewKsfMem(ctx, version, &m), 0u);
  if (m == nullptr) return nullptr;
  // Registered before any key is made, so the image is freed even if a later step fails.
  images_.push_back(m);
  // Keys are made under the image's own root key (in enclave mode the
  // application wraps them under its primitive).
  ctx->ksfImage = &m->img;
  KzrDomainCfg d = {};
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  for (uint32_t i = 0; i < n; i++) {
    // Keys alternate between the domains and the key id rises every second key: i = 0 to 4 gives
    // domain and id 0/1, 1/1, 0/2, 1/2, 0/3. Only the first key of each domain gets status 1.
    d.domainId = i % 2;
    d.domainKeyFrom = static_cast<uint8_t>(i % 2);
    uint8_t key[48];
    uint32_t len = 16 + (i % 3) * 16;  // 16, 32 and 48 bytes
    for (uint32_t j = 0; j < len; j++) key[j] = static_cast<uint8_t>(i * 7 + j * 13 + 1);
    NoteSecret(key, len);
    EXPECT_EQ(CreateMkItemEx(ctx, m, &d, &kt, key, len, i / 2 + 1, i < 2 ? 1 : 0, nullptr), 0u)
        << i;
  }
  ctx->ksfImage = nullptr;
  return m;
}

KzrOrselMkInfo AsymKeyInfo(uint32_t domainId, uint32_t keyId, uint16_t keyType) {
  KzrOrselMkInfo info = {};
  info.domainId = domainId;
  info.keyId = keyId;
  info.keyType = keyType;
  info.status = 1;
  info.createTime = {2024, 5, 6, 7, 8, 9, 1};
  info.expireTime = {2034, 5, 6, 7, 8, 9, 6};
  return info;
}

uint64_t KsfTest::AddAsymKey(KzrKsfMem *image, uint32_t domainId, uint32_t keyId) {
  KzrOrselMkInfo info = AsymKeyInfo(domainId, keyId);
  // Both halves are byte patterns made from keyId, not a real pair; the same keyId gives the same
  // bytes in each domain.
  uint8_t pub[65], pri[32];
  for (uint32_t i = 0; i < sizeof(pub); i++) pub[i] = static_cast<uint8_t>(keyId * 31 + i * 7);
  for (uint32_t i = 0; i < sizeof(pri); i++) pri[i] = static_cast<uint8_t>(keyId * 17 + i * 5 + 1);
  NoteSecret(pri, sizeof(pri));
  KzrConstBuff p = {pub, sizeof(pub)}, q = {pri, sizeof(pri)};
  ctx->ksfImage = &image->img;
  uint64_t ret = CreateMemAysmFromPlainKey(ctx, &info, &p, &q, image);
  ctx->ksfImage = nullptr;
  return ret;
}

uint64_t KsfTest::Write(const KzrKsfMem *image, const std::string &path) {
  uint8_t work[KSF_RK_LEN];
  uint8_t digest[64];
  uint64_t ret = KsfWriteFile(ctx, image, path.c_str(), nullptr, work, digest, "test");
  memset(work, 0, sizeof(work));
  return ret;
}

uint64_t KsfTest::Read(const std::string &path, KzrKsfMem **out, uint32_t *firstAlg) {
  // Allocated as the component allocates images: the fixture frees it with
  // FreeKsfSnapshot.
  KzrKsfMem *own = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  // Zeroed and registered before the read, so a refused file leaves an image that can be looked at
  // through out and freed in TearDown.
  memset(own, 0, sizeof(*own));
  images_.push_back(own);
  *out = own;
  return KsfReadFile(ctx, path.c_str(), "test", own, firstAlg, nullptr);
}

void StartedTest::SetUp() {
  TeeTest::SetUp();
  // Lowered before Start, which derives the root key with this count.
  ctx->defaultRkCfg.rmkIter = 1000;
  a_ = root->path() + "/ks";
  b_ = root->path() + "/ks.bak";
  BeforeStart();
  ASSERT_EQ(Start(), 0u);
}

void StartedTest::TearDown() {
  VbrnFinalizeEx();
  TeeTest::TearDown();
}

uint64_t StartedTest::Start() {
  const char *names[3] = {a_.c_str(), b_.c_str(), nullptr};
  uint64_t ret = VbrnInitializeEx(1, names, nullptr, nullptr);
  KzrHostRecordClear();
  return ret;
}

}  // namespace kzrtest
