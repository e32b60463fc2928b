// The public read side over a started component: the context checks every
// operation runs first, argument refusals, the queries, and work-key
// delivery with no plain key left in freed memory.
#include <string.h>

#include <string>
#include <vector>

#include "kzr_api.h"
#include "kzr_ksf_fixture.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

// Starts the component on a fresh store under a scanning allocator and keeps one active master
// key, its plain bytes and its 8-byte hash for the tests to compare against. The tests change
// ctx->state and other context fields directly, so they must put them back before TearDown, which
// shuts the component down through the same context.
class ApiTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    ctx->defaultRkCfg.rmkIter = 1000;
    a_ = root->path() + "/ks";
    b_ = root->path() + "/ks.bak";
    const char *names[3] = {a_.c_str(), b_.c_str(), nullptr};
    // The scanning callbacks go in after CacCryptoUnInit and before VbrnInitializeEx, so that what
    // startup allocates comes from them. Registering them later would leave blocks from two
    // allocators in one run and upset the live count checked in TearDown.
    CacCryptoUnInit(ctx);
    ScanAllocReset();
    VbrnMemCallbacks scan = ScanAllocCallbacks();
    ASSERT_EQ(VbrnSetMemCallbacks(ctx, &scan), 0u);
    ASSERT_EQ(VbrnInitializeEx(1, names, nullptr, nullptr), 0u);
    // The first active key of the new store.
    for (int32_t i = 0; i < KzrGetMkCount(); i++) {
      KzrMkInfo info;
      ASSERT_EQ(KzrGetMk(i, &info), 0u);
      // The loop stops at the first match. If no key has status 1 and type 3, active_ keeps its
      // zeroed value and the status assertion after the loop ends the setup.
      if (info.status == 1 && info.keyType == 3) {
        active_ = info;
        break;
      }
    }
    ASSERT_EQ(active_.status, 1u);
    plain_.assign(KZR_MK_KEY_MAX, 0);
    // The length goes in as the capacity and comes back as the key's real size. plain_ is then cut
    // to that size, so later comparisons cover the length as well as the bytes.
    uint32_t len = KZR_MK_KEY_MAX;
    ASSERT_EQ(KzrGetMkDetail(active_.domainId, active_.keyId, nullptr, plain_.data(), &len), 0u);
    plain_.resize(len);
    hash_.assign(8, 0);
    uint32_t hl = 8;
    ASSERT_EQ(KzrGetMkHash(active_.domainId, active_.keyId, hash_.data(), &hl), 0u);
  }
  void TearDown() override {
    // Finalising must come first: the live count can only reach 0 once the component has released
    // its blocks. The default callbacks return before the base class tears down, so its work no
    // longer runs on the scanning allocator.
    VbrnFinalizeEx();
    EXPECT_EQ(ScanAllocLive(), 0u);
    VbrnMemCallbacks dflt = {KzrDefaultMalloc, KzrDefaultFree, KzrDefaultMemCmp};
    VbrnSetMemCallbacks(ctx, &dflt);
    TeeTest::TearDown();
  }
  std::string a_, b_;
  KzrMkInfo active_ = {};
  std::vector<uint8_t> plain_, hash_;
};

TEST_F(ApiTest, ContextChecksComeFirst) {
  // The lambdas capture nothing, so they convert to plain function pointers. repair must undo
  // exactly what spoil changed, or the next row would be refused for the previous row's reason.
  struct Case {
    const char *name;
    void (*spoil)(KzrCtx *);
    void (*repair)(KzrCtx *);
    uint64_t ret;
  };
  const Case cases[] = {
      {"callbacks not registered", [](KzrCtx *c) { c->cbRegistered = 0; },
       [](KzrCtx *c) { c->cbRegistered = 1; }, KZR_ERR_NOT_REGISTERED},
      {"locks not ready", [](KzrCtx *c) { c->lockInited = 0; },
       [](KzrCtx *c) { c->lockInited = 1; }, KZR_ERR_NOT_USABLE},
      {"multi-instance flag 2", [](KzrCtx *c) { c->multiFlag = 2; },
       [](KzrCtx *c) { c->multiFlag = 0; }, KZR_ERR_MULTI_FLAG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(ctx);
    uint8_t st = 0, h[8], key[64];
    uint32_t hl = 8, kl = sizeof(key);
    KzrMkInfo info;
    EXPECT_EQ(KzrGetMkStatus(active_.domainId, active_.keyId, &st), c.ret);
    EXPECT_EQ(KzrGetMkHash(active_.domainId, active_.keyId, h, &hl), c.ret);
    EXPECT_EQ(KzrGetMkDetailByHash(hash_.data(), 8, &info, key, &kl), c.ret);
    // The count has no room for an error code, so the three refusals look the same here: -1,
    // whatever ret the row expects from the other calls.
    EXPECT_EQ(KzrGetMkCount(), -1);
    KzrWkDerive d = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, 1, h, 8};
    EXPECT_EQ(GetWkByMkIDHash(ctx, active_.domainId, active_.keyId, hash_.data(), 8, &d, key, &kl),
              c.ret);
    c.repair(ctx);
  }
  // Not running: the queries say so.
  ctx->state = KZR_STATE_FAILED;
  uint8_t st = 0, key[64];
  uint32_t kl = sizeof(key);
  KzrMkInfo info;
  EXPECT_EQ(KzrGetMkStatus(active_.domainId, active_.keyId, &st), uint64_t{KZR_ERR_NOT_RUNNING});
  EXPECT_EQ(KzrGetActiveMk(active_.domainId, &info, key, &kl), uint64_t{KZR_ERR_NOT_RUNNING});
  EXPECT_TRUE(Logged("KzrGetActiveMk, KZR not running."));
  // Back to running before TearDown finalises the component through this context.
  ctx->state = KZR_STATE_RUNNING;
}

TEST_F(ApiTest, QueriesAndTheirArgumentRefusals) {
  KzrMkInfo info;
  uint8_t key[KZR_MK_KEY_MAX];
  // 7 and 9 sit on either side of the only accepted length, 8, so a longer hash is refused too and
  // not cut down.
  for (uint32_t hl : {7u, 9u}) {
    uint32_t kl = sizeof(key);
    EXPECT_EQ(KzrGetMkDetailByHash(hash_.data(), hl, &info, key, &kl), uint64_t{KZR_ERR_HASH_LEN})
        << hl;
  }
  uint32_t kl = sizeof(key);
  ASSERT_EQ(KzrGetMkDetailByHash(hash_.data(), 8, &info, key, &kl), 0u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
  std::vector<uint8_t> big(KZR_MK_CREATE_MAX + 1, 1);
  EXPECT_EQ(KzrGetMkInfoByContent(big.data(), uint32_t(big.size()), &info), uint64_t{KZR_ERR_PARAM});
  ASSERT_EQ(KzrGetMkInfoByContent(plain_.data(), uint32_t(plain_.size()), &info), 0u);
  EXPECT_EQ(info.keyId, active_.keyId);
  kl = sizeof(key);
  ASSERT_EQ(KzrGetActiveMk(active_.domainId, &info, key, &kl), 0u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
  uint32_t lo = 0, hi = 0;
  EXPECT_EQ(KzrGetMinMkId(active_.domainId, &lo), 0u);
  EXPECT_EQ(KzrGetMaxMkId(active_.domainId, &hi), 0u);
  // The bounds are inclusive: with a single key in the domain, both ids equal the active one.
  EXPECT_LE(lo, active_.keyId);
  EXPECT_GE(hi, active_.keyId);
  EXPECT_EQ(KzrGetMk(-1, &info), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(KzrGetMkCountByDomain(active_.domainId) > 0, true);
  uint8_t attr[24];
  ASSERT_EQ(KzrGetRootKeyInfo(attr), 0u);
  EXPECT_EQ(memcmp(attr, &ctx->ksfMem->rk, 24), 0);
  // One byte less than the key needs: the read must fail with its own code and not hand out a
  // truncated key.
  kl = static_cast<uint32_t>(plain_.size()) - 1;
  EXPECT_EQ(KzrGetMkDetail(active_.domainId, active_.keyId, nullptr, key, &kl),
            uint64_t{KZR_ERR_BUFF_SMALL});
}

// The reads that take the context: the key by id and hash, the active key
// with the algorithm configuration, with its hash, and the detail read.
TEST_F(ApiTest, ContextReads) {
  uint8_t key[KZR_MK_KEY_MAX], h[8];
  uint32_t kl = sizeof(key), cfg[6] = {}, id = 0;
  // The id 999 does not belong to the active key, yet its bytes come back: the hash decides this
  // lookup. A hash length of 7 is refused below.
  ASSERT_EQ(KzrGetMkByIDHash(ctx, active_.domainId, 999, hash_.data(), 8, key, &kl), 0u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
  EXPECT_EQ(KzrGetMkByIDHash(ctx, active_.domainId, 999, hash_.data(), 7, key, &kl),
            uint64_t{KZR_ERR_PARAM});
  // Type 3, the type SetUp searched for, stands first in the list, and the call must return the
  // key SetUp picked.
  KzrTypePref pref = {3, {3, 1, 2}};
  KzrMkInfo info = {};
  kl = sizeof(key);
  ASSERT_EQ(KzrPriGetActiveMk(ctx, active_.domainId, &pref, &info, key, &kl, cfg), 0u);
  EXPECT_EQ(info.keyId, active_.keyId);
  EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
  uint32_t want[6];
  ASSERT_EQ(MemGetCfgKsfCnf(ctx, want), 0u);
  EXPECT_EQ(memcmp(cfg, want, sizeof(want)), 0);
  kl = sizeof(key);
  ASSERT_EQ(KzrGetActiveMkWithHash(ctx, active_.domainId, key, &kl, &id, h, 8, cfg), 0u);
  EXPECT_EQ(id, active_.keyId);
  EXPECT_EQ(memcmp(h, hash_.data(), 8), 0);
  kl = sizeof(key);
  ASSERT_EQ(KzrGetMkDetailInternal(ctx, active_.domainId, active_.keyId, &info, key, &kl), 0u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
  ctx->state = KZR_STATE_FAILED;
  kl = sizeof(key);
  EXPECT_EQ(KzrGetMkDetailInternal(ctx, active_.domainId, active_.keyId, &info, key, &kl),
            uint64_t{KZR_ERR_NOT_RUNNING});
  ctx->state = KZR_STATE_RUNNING;
  memset(key, 0, sizeof(key));
}

// Work keys: the master key reaches the caller's buffer (outside enclave
// mode the caller derives), every copy on the way is cleared.
TEST_F(ApiTest, WorkKeyDeliveryLeavesNoCopyBehind) {
  // The plain key is registered before the first delivery, so that blocks freed from here on are
  // checked for it. The hit count is read in the last line of the test.
  ScanAllocRegister(plain_.data(), plain_.size());
  KzrTypePref pref = {3, {3, 1, 2}};
  struct Case {
    uint32_t fixedSalt, saltLen, iter;
  };
  // With fixedSalt 1 the iteration count comes back as 1, with 0 it comes from the configuration.
  // In both cases 32 bytes of salt room are offered and p.saltLen returns as 16.
  for (const Case &c : {Case{1, 16, 1}, Case{0, 16, CfgGetWorkkeyIter(ctx)}}) {
    uint8_t key[KZR_MK_KEY_MAX], salt[32] = {}, zero[32] = {};
    uint32_t kl = sizeof(key), cfg[6] = {};
    KzrWkPbkdf2 p = {salt, sizeof(salt), 0};
    ASSERT_EQ(GetWkByActiveMk(ctx, active_.domainId, &pref, CAC_ALG_AES256_GCM, c.fixedSalt, key,
                              &kl, cfg, &p),
              0u);
    EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
    EXPECT_EQ(p.saltLen, c.saltLen);
    EXPECT_EQ(p.iter, c.iter);
    EXPECT_NE(memcmp(salt, zero, p.saltLen), 0);
    EXPECT_EQ(cfg[2], CfgGetSymAlg(ctx));
  }
  uint8_t key[KZR_MK_KEY_MAX], salt[8] = {1};
  uint32_t kl = sizeof(key);
  // The deliveries above wrote 16 bytes of salt, so room for 8 is refused.
  KzrWkPbkdf2 shortSalt = {salt, 8, 0};
  uint32_t cfg[6];
  EXPECT_EQ(GetWkByActiveMk(ctx, active_.domainId, &pref, 9, 1, key, &kl, cfg, &shortSalt),
            uint64_t{KZR_ERR_PARAM});
  KzrWkDerive d = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, 1, salt, 8};
  kl = sizeof(key);
  ASSERT_EQ(GetWkByMkIDHash(ctx, active_.domainId, active_.keyId, hash_.data(), 8, &d, key, &kl),
            0u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
  EXPECT_EQ(GetWkByMkIDHash(ctx, active_.domainId, active_.keyId, hash_.data(), 7, &d, key, &kl),
            uint64_t{KZR_ERR_PARAM});
  kl = sizeof(key);
  ASSERT_EQ(GetWkByMkDetail(ctx, active_.domainId, active_.keyId, &d, key, &kl), 0u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + kl), plain_);
  // The same shortage of one byte gives KZR_ERR_BUFF_SMALL from KzrGetMkDetail but KZR_ERR_MEMCPY
  // here, so callers cannot test for one code.
  kl = static_cast<uint32_t>(plain_.size()) - 1;
  EXPECT_EQ(GetWkByMkDetail(ctx, active_.domainId, active_.keyId, &d, key, &kl),
            uint64_t{KZR_ERR_MEMCPY});
  uint8_t s2[32], h[8];
  uint32_t id = 0, used = 0;
  kl = sizeof(key);
  ASSERT_EQ(GetWkByActiveMkWithHash(ctx, active_.domainId, 9, s2, sizeof(s2), 1, key, &kl, &id, h,
                                    8, cfg, &used),
            0u);
  EXPECT_EQ(id, active_.keyId);
  EXPECT_EQ(memcmp(h, hash_.data(), 8), 0);
  // A configured salt length of 0 means 8 bytes are used. s2 offers 32, so the caller has to read
  // used to know how much of it is salt.
  EXPECT_EQ(used, CfgGetSaltLen(ctx) != 0 ? CfgGetSaltLen(ctx) : 8u);
  ctx->state = KZR_STATE_FAILED;
  EXPECT_EQ(GetWkByMkDetail(ctx, active_.domainId, active_.keyId, &d, key, &kl),
            uint64_t{KZR_ERR_NOT_RUNNING});
  EXPECT_TRUE(Logged("GetWkByActiveMk, KZR not running."));
  ctx->state = KZR_STATE_RUNNING;
  memset(key, 0, sizeof(key));
  // The temporary vectors compared above also held the key, but they come from the standard
  // allocator and not from the callbacks registered in SetUp, so they add no hits.
  EXPECT_EQ(ScanAllocHits(), 0u);
}

}  // namespace
}  // namespace kzrtest
