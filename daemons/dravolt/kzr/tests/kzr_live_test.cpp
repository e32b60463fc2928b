// The in-memory key store: the checks the public operations run first, the
// lock masks, the queries over the live store with their edge cases, the key
// output rule, expiry reporting and the work-key hand-over.
#include <string.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kzr_ksf_fixture.h"
#include "kzr_ksm.h"
#include "kzr_notify.h"
#include "kzr_sys.h"
#include "vbrn_util.h"

namespace kzrtest {
namespace {

// The fixed clock of these tests: 2024-05-06.
constexpr VbrnDateTime kToday = {2024, 5, 6, 7, 8, 9, 1};

class LiveTest : public KsfTest {
 protected:
  void SetUp() override {
    KsfTest::SetUp();
    VbrnTimeCallbacks t = {FixedGmTime};
    VbrnSetTimeCallbacks(ctx, &t);
    ctx->state = KZR_STATE_RUNNING;
    PriKzrSysSetRole(ctx, 1);
    live_ = NewStore(2, 0);
    images_.pop_back();  // owned by the context from here
    KsmSetKeystore(ctx, live_);
    KzrHostRecordClear();
  }
  void TearDown() override {
    KsmSetKeystore(ctx, nullptr);
    ctx->state = 0;
    PriKzrSysUninit(ctx);
    KsfTest::TearDown();
  }
  // Adds a key to the live store: key bytes len long from seed.
  const KzrMemMk *Add(uint32_t domain, uint32_t keyId, uint16_t type, uint8_t status,
                      uint32_t len, uint8_t seed, VbrnDateTime expire = {2030, 1, 1, 0, 0, 0, 2}) {
    KzrDomainCfg d = {};
    d.domainId = domain;
    KzrKeyTypeCfg kt = {type, len, 180, {}};
    std::vector<uint8_t> key(len);
    for (uint32_t i = 0; i < len; i++) key[i] = static_cast<uint8_t>(seed + i);
    ctx->ksfImage = &live_->img;
    EXPECT_EQ(CreateMkItemEx(ctx, live_, &d, &kt, key.data(), len, keyId, 0, nullptr), 0u);
    KzrMemMk *m = nullptr;
    EXPECT_EQ(PriGetMemMkByDomainIdKeyId(ctx, live_, domain, keyId, &m, nullptr), 0u);
    if (m == nullptr) return nullptr;
    m->info.status = status;
    m->info.expireTime = expire;
    // Status is part of the order: put the key where its status belongs.
    int32_t at = -1;
    PriGetMemMkByDomainIdKeyId(ctx, live_, domain, keyId, &m, &at);
    KzrMemMk copy = *m;
    VbrnArrRemoveAt(ctx, live_->mkArr, at);
    EXPECT_GE(VbrnArrCloneAddOrderly(ctx, live_->mkArr, &copy, sizeof(copy)), 0);
    OPENSSL_cleanse(&copy, sizeof(copy));
    PriGetMemMkByDomainIdKeyId(ctx, live_, domain, keyId, &m, nullptr);
    return m;
  }
  std::vector<uint8_t> Plain(uint32_t len, uint8_t seed) {
    std::vector<uint8_t> k(len);
    for (uint32_t i = 0; i < len; i++) k[i] = static_cast<uint8_t>(seed + i);
    return k;
  }
  KzrKsfMem *live_ = nullptr;
};

// ---- preconditions -------------------------------------------------------------------

TEST_F(LiveTest, RunningAndChangeChecks) {
  struct Case {
    const char *name;
    uint32_t state;
    bool live, cfg;
    uint16_t version;
    uint32_t role;
    uint64_t running, change;
  };
  const Case cases[] = {
      {"running master v2", 2, true, true, 2, 1, 0, 0},
      {"running agent v3", 2, true, true, 3, 0, 0, 0},
      {"agent on v1", 2, true, true, 1, 0, 0, KZR_ERR_ROLE_TYPE},
      {"master on v1", 2, true, true, 1, 1, 0, 0},
      {"initialising", 3, true, true, 2, 1, KZR_ERR_NOT_RUNNING, KZR_ERR_NOT_RUNNING},
      {"failed", 1, true, true, 2, 1, KZR_ERR_NOT_RUNNING, KZR_ERR_NOT_RUNNING},
      {"no live store", 2, false, true, 2, 1, KZR_ERR_KSF_MEM_MISSING, KZR_ERR_KSF_MEM_MISSING},
      {"no configuration", 2, true, false, 2, 1, KZR_ERR_CFG_MEM_MISSING, KZR_ERR_CFG_MEM_MISSING},
  };
  KzrCfg *cfg = ctx->cfg;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ctx->state = c.state;
    ctx->ksfMem = c.live ? live_ : nullptr;
    ctx->cfg = c.cfg ? cfg : nullptr;
    live_->rk.version = c.version;
    PriKzrSysSetRole(ctx, c.role);
    EXPECT_EQ(MemCheckKsfMemAndCfg(ctx), c.running);
    EXPECT_EQ(MemCheckKsfMemAndCfgEx(ctx), c.change);
  }
  ctx->ksfMem = live_;
  ctx->cfg = cfg;
  live_->rk.version = 2;
}

TEST_F(LiveTest, DomainCheckByVersionRoleAndDomainType) {
  KzrDomainCfg local = {};
  local.domainId = 40;
  local.domainType = 1;
  ASSERT_EQ(CfgAddDomainEx(ctx, &local), 0u);
  KzrDomainCfg shared = local;
  shared.domainId = 41;
  shared.domainType = 0;
  ASSERT_EQ(CfgAddDomainEx(ctx, &shared), 0u);
  struct Case {
    uint16_t version;
    uint32_t role, domain;
    uint64_t ret;
    uint32_t shared;
  };
  const Case cases[] = {
      {1, 1, 41, 0, 1},
      {1, 1, 40, KZR_ERR_ROLE_TYPE, 0},
      {1, 0, 41, KZR_ERR_ROLE_TYPE, 1},
      {2, 1, 41, 0, 1},
      {2, 1, 40, 0, 0},
      {3, 0, 40, 0, 0},
      {2, 0, 41, KZR_ERR_ROLE_TYPE, 1},
      {2, 1, 999, KZR_ERR_DOMAIN_NOT_FOUND, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.role) + " " +
                 std::to_string(c.domain));
    live_->rk.version = c.version;
    PriKzrSysSetRole(ctx, c.role);
    uint32_t sh = 7;
    EXPECT_EQ(MemCheckKsfMemAndCfgDomain(ctx, c.domain, &sh), c.ret);
    EXPECT_EQ(sh, c.shared);
  }
  live_->rk.version = 2;
  ctx->state = 0;
  EXPECT_EQ(MemCheckKsfMemAndCfgDomain(ctx, 41, nullptr), uint64_t{KZR_ERR_NOT_RUNNING});
}

TEST_F(LiveTest, UsableAndManageChecks) {
  EXPECT_EQ(CanUseKzr(ctx), 1u);
  EXPECT_EQ(CanManageKzr(ctx), 1u);
  PriKzrSysSetRole(ctx, 0);
  EXPECT_EQ(CanManageKzr(ctx), 0u);
  EXPECT_TRUE(Logged("Operation can only be done by Master."));
  ctx->lockInited = 0;
  EXPECT_EQ(CanUseKzr(ctx), 0u);
  ctx->lockInited = 1;
}

// ---- locks ----------------------------------------------------------------------------

std::vector<std::string> g_lockSteps;
int RecLock(void *l) {
  for (uint32_t i = 0; i < KZR_THREAD_LOCK_NUM; i++) {
    if (GetKzrCtx()->threadLocks[i] == l) g_lockSteps.push_back("L" + std::to_string(i));
  }
  return 0;
}
int RecUnlock(void *l) {
  for (uint32_t i = 0; i < KZR_THREAD_LOCK_NUM; i++) {
    if (GetKzrCtx()->threadLocks[i] == l) g_lockSteps.push_back("U" + std::to_string(i));
  }
  return 0;
}

TEST_F(LiveTest, LockMasksAreTakenAndReleasedInTheOrderZeroOneThree) {
  VbrnThreadLockCallbacks saved = ctx->cb.threadLock;
  VbrnThreadLockCallbacks rec = saved;
  rec.lock = RecLock;
  rec.unlock = RecUnlock;
  ctx->cb.threadLock = rec;
  struct Case {
    uint32_t take, mask;
    const char *steps;
  };
  const Case cases[] = {
      {1, 7, "L0 L1 L3 U0 U1 U3 "}, {1, 2, "L0 U0 "}, {1, 1, "L1 U1 "},
      {1, 4, "L3 U3 "},             {1, 6, "L0 L3 U0 U3 "}, {0, 7, ""},
  };
  for (const Case &c : cases) {
    g_lockSteps.clear();
    KzrThreadLock(ctx, c.take, c.mask);
    KzrThreadUnlock(ctx, c.take, c.mask);
    std::string got;
    for (const std::string &s : g_lockSteps) got += s + " ";
    EXPECT_EQ(got, c.steps) << c.mask;
  }
  // The swap of the live store takes lock 3 alone.
  g_lockSteps.clear();
  KsmSetKeystore(ctx, live_);
  EXPECT_EQ(g_lockSteps, (std::vector<std::string>{"L3", "U3"}));
  ctx->cb.threadLock = saved;
}

// ---- queries --------------------------------------------------------------------------

TEST_F(LiveTest, CountsInfoAndIdRange) {
  Add(0, 1, 3, 1, 32, 1);
  Add(0, 5, 3, 0, 32, 2);
  Add(1, 2, 3, 1, 16, 3);
  EXPECT_EQ(MemGetMkCount(ctx), 3);
  EXPECT_EQ(MemGetMkCountByDomain(ctx, 0), 2);
  EXPECT_EQ(MemGetMkCountByDomain(ctx, 9), 0);
  KzrMkInfo info = {};
  EXPECT_EQ(MemGetMkInfo(ctx, 2, &info), 0u);
  EXPECT_EQ(info.domainId, 1u);
  EXPECT_EQ(MemGetMkInfo(ctx, 3, &info), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(MemGetMkInfo(ctx, -1, &info), uint64_t{KZR_ERR_PARAM});
  uint32_t id = 0;
  EXPECT_EQ(GetEndMkId(ctx, 1, 0, &id, 1), 0u);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(GetEndMkId(ctx, 1, 0, &id, 2), 0u);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(GetEndMkId(ctx, 1, 7, &id, 2), uint64_t{KZR_ERR_MK_NOT_FOUND});
  uint8_t st = 9;
  EXPECT_EQ(MemGetMkStatus(ctx, 0, 5, &st), 0u);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(MemGetMkStatus(ctx, 0, 6, &st), uint64_t{KZR_ERR_MK_NOT_FOUND});
  uint8_t attr[24];
  ASSERT_EQ(MemGetRkAttr(ctx, attr), 0u);
  EXPECT_EQ(memcmp(attr, &live_->rk, 24), 0);
  uint32_t cnf[6];
  ASSERT_EQ(MemGetCfgKsfCnf(ctx, cnf), 0u);
  EXPECT_EQ(cnf[0], uint32_t{CAC_ALG_SHA256});
  EXPECT_EQ(cnf[2], uint32_t{CAC_ALG_AES256_CBC});
}

TEST_F(LiveTest, DetailHashAndShortBuffers) {
  Add(0, 1, 3, 1, 32, 10);
  const KzrMemMk *m = Add(1, 2, 3, 1, 48, 20);
  ASSERT_NE(m, nullptr);
  uint8_t key[64];
  uint32_t len = 47;
  EXPECT_EQ(MemGetMkDetail(ctx, 1, 2, nullptr, key, &len, 0), uint64_t{KZR_ERR_BUFF_SMALL});
  len = sizeof(key);
  KzrMkInfo info = {};
  ASSERT_EQ(MemGetMkDetail(ctx, 1, 2, &info, key, &len, 0), 0u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + len), Plain(48, 20));
  EXPECT_EQ(info.keyId, 2u);
  EXPECT_EQ(MemGetMkDetail(ctx, 1, 3, &info, key, &len, 0), uint64_t{KZR_ERR_MK_NOT_FOUND});
  EXPECT_EQ(MemGetMkDetail(ctx, 1, 2, &info, key, nullptr, 0), uint64_t{KZR_ERR_PARAM});

  struct HashCase {
    uint32_t cap;
    uint64_t ret;
    uint32_t len;
  };
  for (const HashCase &c : {HashCase{7, KZR_ERR_BUFF_SMALL, 7}, HashCase{8, 0, 8},
                            HashCase{16, 0, 8}}) {
    uint8_t h[16] = {};
    uint32_t hl = c.cap;
    EXPECT_EQ(MemGetMkHash(ctx, 1, 2, h, &hl), c.ret) << c.cap;
    EXPECT_EQ(hl, c.len);
    if (c.ret == 0) {
      EXPECT_EQ(memcmp(h, m->hash, 8), 0);
    }
  }
  len = sizeof(key);
  ASSERT_EQ(MemGetMkDetailByHash(ctx, m->hash, 8, &info, key, &len, 0), 0u);
  EXPECT_EQ(info.domainId, 1u);
  uint8_t other[8] = {};
  EXPECT_EQ(MemGetMkDetailByHash(ctx, other, 8, &info, key, &len, 0),
            uint64_t{KZR_ERR_MK_NOT_FOUND});
}

// A key id that does not match falls back to the hash, but only within the
// requested domain.
TEST_F(LiveTest, IdAndHashLookupStaysInItsDomain) {
  const KzrMemMk *a = Add(0, 1, 3, 1, 32, 30);
  const KzrMemMk *b = Add(1, 7, 3, 1, 16, 40);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  uint8_t hashB[8];
  memcpy(hashB, b->hash, 8);
  struct Case {
    const char *name;
    uint32_t domain, keyId;
    const uint8_t *hash;
    uint64_t ret;
    uint8_t seed;
  };
  const Case cases[] = {
      {"id and hash agree", 1, 7, hashB, 0, 40},
      {"unknown id, hash of the domain", 1, 99, hashB, 0, 40},
      {"hash of another domain", 0, 99, hashB, KZR_ERR_MK_NOT_FOUND, 0},
      {"id of the domain, hash of another domain", 0, 1, hashB, KZR_ERR_MK_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t key[64] = {};
    uint32_t len = sizeof(key);
    EXPECT_EQ(MemGetMkByIDHash(ctx, c.domain, c.keyId, c.hash, 8, key, &len), c.ret);
    if (c.ret == 0) {
      EXPECT_EQ(std::vector<uint8_t>(key, key + len), Plain(16, c.seed));
    }
  }
  uint8_t key[8];
  uint32_t len = sizeof(key);
  EXPECT_EQ(MemGetMkByIDHash(ctx, 1, 7, hashB, 8, key, &len), uint64_t{KZR_ERR_BUFF_SMALL});
  EXPECT_EQ(MemGetMkByIDHash(ctx, 1, 7, hashB, 7, key, &len), uint64_t{KZR_ERR_PARAM});
}

TEST_F(LiveTest, ActiveKeyByPreference) {
  struct Key {
    uint16_t type;
    uint8_t status;
    uint32_t len;
  };
  struct Case {
    const char *name;
    std::vector<Key> keys;  // key id = index + 1, seed = 50 + index
    int want;               // index of the key returned, -1: 282
  };
  const Case cases[] = {
      {"types 1 and 2: the later one", {{1, 1, 48}, {2, 1, 16}}, 1},
      {"an active type 3 wins", {{1, 1, 16}, {2, 1, 16}, {3, 1, 32}}, 2},
      {"inactive keys are skipped", {{3, 0, 16}, {1, 1, 32}}, 1},
      {"type outside the list", {{4, 1, 16}}, -1},
      {"nothing active", {{3, 2, 16}}, -1},
  };
  KzrTypePref pref = {3, {3, 1, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KsmSetKeystore(ctx, live_ = NewStore(2, 0));
    images_.pop_back();
    for (size_t i = 0; i < c.keys.size(); i++) {
      Add(5, static_cast<uint32_t>(i + 1), c.keys[i].type, c.keys[i].status, c.keys[i].len,
          static_cast<uint8_t>(50 + i));
    }
    uint8_t key[64];
    memset(key, 0xee, sizeof(key));
    uint32_t len = sizeof(key);
    KzrMkInfo info = {};
    uint64_t ret = MemGetActiveMk(ctx, 5, &pref, &info, key, &len, 0);
    if (c.want < 0) {
      EXPECT_EQ(ret, uint64_t{KZR_ERR_NO_ACTIVE_MK});
      continue;
    }
    ASSERT_EQ(ret, 0u);
    EXPECT_EQ(info.keyId, static_cast<uint32_t>(c.want + 1));
    const Key &k = c.keys[c.want];
    EXPECT_EQ(len, k.len);
    EXPECT_EQ(std::vector<uint8_t>(key, key + len), Plain(k.len, 50 + c.want));
    // An earlier, longer match leaves nothing behind the returned key.
    uint32_t widest = 0;
    for (const Key &o : c.keys) widest = std::max(widest, o.status == 1 ? o.len : 0u);
    for (uint32_t i = len; i < widest; i++) EXPECT_EQ(key[i], 0) << i;
  }
  uint8_t key[8];
  uint32_t len = sizeof(key);
  EXPECT_EQ(MemGetActiveMk(ctx, 5, &pref, nullptr, key, &len, 0), uint64_t{KZR_ERR_NO_ACTIVE_MK});
  KsmSetKeystore(ctx, live_ = NewStore(2, 0));
  images_.pop_back();
  EXPECT_EQ(MemGetActiveMk(ctx, 5, &pref, nullptr, key, &len, 0), uint64_t{KZR_ERR_NO_ACTIVE_MK});
  Add(5, 1, 3, 1, 32, 1);
  EXPECT_EQ(MemGetActiveMk(ctx, 5, &pref, nullptr, key, &len, 0), uint64_t{KZR_ERR_BUFF_SMALL});
}

TEST_F(LiveTest, ActiveKeyWithHash) {
  const KzrMemMk *m = Add(6, 4, 3, 1, 32, 70);
  Add(6, 5, 3, 0, 32, 71);
  ASSERT_NE(m, nullptr);
  uint8_t key[64], hash[8];
  uint32_t len = sizeof(key), id = 0;
  ASSERT_EQ(MemGetActiveMkWithHash(ctx, 6, key, &len, &id, hash, 8), 0u);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(std::vector<uint8_t>(key, key + len), Plain(32, 70));
  EXPECT_EQ(memcmp(hash, m->hash, 8), 0);
  EXPECT_EQ(MemGetActiveMkWithHash(ctx, 6, key, &len, &id, hash, 7), uint64_t{KZR_ERR_MEMCPY});
  len = 31;
  EXPECT_EQ(MemGetActiveMkWithHash(ctx, 6, key, &len, &id, hash, 8), uint64_t{KZR_ERR_BUFF_SMALL});
  EXPECT_EQ(MemGetActiveMkWithHash(ctx, 7, key, &len, &id, hash, 8),
            uint64_t{KZR_ERR_MK_NOT_FOUND});
}

TEST_F(LiveTest, InfoByContent) {
  Add(0, 1, 3, 1, 32, 80);
  Add(0, 2, 3, 1, 16, 80);  // the same first bytes, shorter
  KzrMkInfo info = {};
  std::vector<uint8_t> k16 = Plain(16, 80), k32 = Plain(32, 80), k20 = Plain(20, 80);
  ASSERT_EQ(MemGetMkInfoByContent(ctx, k16.data(), 16, &info), 0u);
  EXPECT_EQ(info.keyId, 2u);
  ASSERT_EQ(MemGetMkInfoByContent(ctx, k32.data(), 32, &info), 0u);
  EXPECT_EQ(info.keyId, 1u);
  EXPECT_EQ(MemGetMkInfoByContent(ctx, k20.data(), 20, &info), uint64_t{KZR_ERR_MK_NOT_FOUND});
  std::vector<uint8_t> big(129, 1);
  EXPECT_EQ(MemGetMkInfoByContent(ctx, big.data(), 129, &info), uint64_t{KZR_ERR_PARAM});
  ctx->isEnclave = 1;
  EXPECT_EQ(MemGetMkInfoByContent(ctx, k16.data(), 16, &info),
            uint64_t{KZR_ERR_NOT_SUPPORTED_MODE});
  ctx->isEnclave = 0;
}

// Notification 4 from the detail read once a key is the configured grace
// days (60) past its expiry date.
TEST_F(LiveTest, ExpiryIsReportedFromTheGraceDayOn) {
  struct Case {
    int32_t daysPast;
    bool notified;
  };
  for (const Case &c : {Case{59, false}, Case{60, true}, Case{400, true}, Case{-3, false}}) {
    SCOPED_TRACE(c.daysPast);
    VbrnDateTime expire = {};
    // Counting back: the expiry lies daysPast days before today.
    VbrnDateTime base = {2020, 1, 1, 7, 8, 9, 3};
    int32_t span = 0;
    ASSERT_EQ(VbrnDateTimeDiffDay(&base, &kToday, &span), 1u);
    ASSERT_EQ(VbrnDateTimeAddDay(&base, static_cast<uint32_t>(span - c.daysPast), &expire), 1u);
    KsmSetKeystore(ctx, live_ = NewStore(2, 0));
    images_.pop_back();
    Add(3, 1, 3, 1, 32, 90, expire);
    KzrHostRecordClear();
    uint8_t key[64];
    uint32_t len = sizeof(key);
    ASSERT_EQ(GetMkDetail(ctx, 3, 1, nullptr, key, &len, 0), 0u);
    bool seen = false;
    for (uint32_t i = 0; i < KzrHostNotifyCount(); i++) {
      KzrHostNotifyEntry e;
      if (KzrHostNotifyGet(i, &e) != 0 || e.code != KZR_NOTIFY_MK_GRACE_PASSED) continue;
      seen = true;
      ASSERT_EQ(e.len, sizeof(KzrMkExpireRecord));
      KzrMkExpireRecord r;
      memcpy(&r, e.data, sizeof(r));
      EXPECT_EQ(r.days, c.daysPast);
      EXPECT_EQ(r.info.keyId, 1u);
    }
    EXPECT_EQ(seen, c.notified);
    // The active-key read warns instead.
    len = sizeof(key);
    KzrTypePref pref = {1, {3}};
    ASSERT_EQ(MemGetActiveMk(ctx, 3, &pref, nullptr, key, &len, 0), 0u);
    EXPECT_EQ(Logged("MK (domain=3 keyId=1) expired, pls update MK"), c.notified);
  }
}

TEST_F(LiveTest, WorkKeyHandOverAndNotifyKinds) {
  uint8_t mk[32], out[32];
  memset(mk, 5, sizeof(mk));
  uint32_t len = 31;
  EXPECT_EQ(ExportWorkKey(ctx, mk, 32, nullptr, out, &len), uint64_t{KZR_ERR_MEMCPY});
  len = 32;
  ASSERT_EQ(ExportWorkKey(ctx, mk, 32, nullptr, out, &len), 0u);
  EXPECT_EQ(memcmp(out, mk, 32), 0);
  EXPECT_EQ(GetNotifyStatus(0), uint32_t{KZR_CHANGE_DEACTIVATED});
  EXPECT_EQ(GetNotifyStatus(1), uint32_t{KZR_CHANGE_CREATED});
  EXPECT_EQ(GetNotifyStatus(2), uint32_t{KZR_CHANGE_BATCH});
  EXPECT_EQ(GetNotifyStatus(7), uint32_t{KZR_CHANGE_DEACTIVATED});
}

}  // namespace
}  // namespace kzrtest
