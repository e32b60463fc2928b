// The public change operations over a started component: the context checks
// and argument refusals they run first, the lock masks and where the
// notifications fall relative to them (a recording lock and notify
// callback), the refusals without key-store files, and the automatic
// root-key and newest-key checks against a test clock.
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kzr_api.h"
#include "kzr_ksf_fixture.h"
#include "kzr_notify.h"
#include "kzr_sys.h"
#include "vbrn_util.h"

namespace kzrtest {
namespace {

std::vector<std::string> g_steps;
bool g_record = false;

// Lock 2 is the random generator's, taken inside the crypto adapter.
bool Recorded(uint32_t i) { return g_record && i != KZR_LOCK_RANDOM; }

int RecLock(void *l) {
  for (uint32_t i = 0; i < KZR_THREAD_LOCK_NUM; i++) {
    if (Recorded(i) && GetKzrCtx()->threadLocks[i] == l) g_steps.push_back("L" + std::to_string(i));
  }
  return KzrHostLock(l);
}
int RecUnlock(void *l) {
  for (uint32_t i = 0; i < KZR_THREAD_LOCK_NUM; i++) {
    if (Recorded(i) && GetKzrCtx()->threadLocks[i] == l) g_steps.push_back("U" + std::to_string(i));
  }
  return KzrHostUnlock(l);
}
void RecNotify(uint32_t code, const void *, uint32_t) {
  if (g_record) g_steps.push_back("N" + std::to_string(code));
}

// The clock of these tests.
VbrnDateTime g_now = {2024, 5, 6, 7, 8, 9, 1};
int TestGmTime(const time_t *, struct tm *out) {
  memset(out, 0, sizeof(*out));
  out->tm_year = g_now.year - 1900;
  out->tm_mon = g_now.month - 1;
  out->tm_mday = g_now.day;
  out->tm_hour = g_now.hour;
  out->tm_min = g_now.minute;
  out->tm_sec = g_now.second;
  out->tm_wday = g_now.weekday;
  return 1;
}

class ApiChangeTest : public StartedTest {
 protected:
  void BeforeStart() override {
    g_now = {2024, 5, 6, 7, 8, 9, 1};
    VbrnTimeCallbacks t = {TestGmTime};
    VbrnSetTimeCallbacks(ctx, &t);
  }
  void TearDown() override {
    g_record = false;
    ctx->cb.threadLock.lock = KzrHostLock;
    ctx->cb.threadLock.unlock = KzrHostUnlock;
    StartedTest::TearDown();
  }
  void Record() {
    ctx->cb.threadLock.lock = RecLock;
    ctx->cb.threadLock.unlock = RecUnlock;
    saved_ = ctx->cb.basic.notify;
    ctx->cb.basic.notify = RecNotify;
    g_steps.clear();
    g_record = true;
  }
  std::string Steps() {
    g_record = false;
    ctx->cb.basic.notify = saved_;
    std::string s;
    for (const std::string &x : g_steps) s += (s.empty() ? "" : " ") + x;
    return s;
  }
  uint8_t Status(uint32_t domain, uint32_t keyId) {
    uint8_t st = 9;
    EXPECT_EQ(KzrGetMkStatus(domain, keyId, &st), 0u);
    return st;
  }
  VbrnNotifyFunc saved_ = nullptr;
};

TEST_F(ApiChangeTest, ContextChecksComeFirst) {
  struct Op {
    const char *name;
    uint64_t (*run)();
  };
  static const Op ops[] = {
      {"batch create", [] {
         KzrMkBatchEntry e = {0, 0, {}};
         KzrMkBatch b = {1, &e};
         return KzrBatchCreateMkEx(&b);
       }},
      {"register", [] {
         uint8_t k[16] = {};
         return KzrRegisterMkEx(1, 9, k, 16);
       }},
      {"remove", [] { return KzrRmvMk(0, 1); }},
      {"activate", [] { return KzrActivateMk(0, 1); }},
      {"status", [] { return KzrSetMkStatus(0, 1, 1); }},
      {"root key", [] { return KzrUpdateRootKey(nullptr, 0); }},
      {"mask", [] { return KzrRefreshMkMaskEx(); }},
      {"erase", [] { return KzrSecureEraseKeystore(); }},
      {"remove domain", [] { return KzrRmvDomainEx(5); }},
      {"generate", [] { return KzrGenerateKsfAll("x"); }},
      {"check", [] { return KzrCheckKeyStore(0, nullptr); }},
      {"auto root key", [] { return KzrAutoUpdateRk(0); }},
  };
  struct Spoil {
    void (*spoil)(KzrCtx *);
    void (*repair)(KzrCtx *);
    uint64_t ret;
  };
  const Spoil spoils[] = {
      {[](KzrCtx *c) { c->cbRegistered = 0; }, [](KzrCtx *c) { c->cbRegistered = 1; },
       KZR_ERR_NOT_REGISTERED},
      {[](KzrCtx *c) { c->lockInited = 0; }, [](KzrCtx *c) { c->lockInited = 1; },
       KZR_ERR_NOT_USABLE},
      {[](KzrCtx *c) { c->multiFlag = 2; }, [](KzrCtx *c) { c->multiFlag = 0; },
       KZR_ERR_MULTI_FLAG},
  };
  uint32_t before = ctx->ksfMem->updateNum;
  for (const Spoil &s : spoils) {
    for (const Op &o : ops) {
      SCOPED_TRACE(o.name);
      s.spoil(ctx);
      EXPECT_EQ(o.run(), s.ret);
      s.repair(ctx);
    }
  }
  EXPECT_EQ(ctx->ksfMem->updateNum, before);
  EXPECT_EQ(access(a_.c_str(), F_OK), 0);
  // Those that only ask for a usable component.
  ctx->lockInited = 0;
  uint32_t id = 0;
  EXPECT_EQ(KzrCreateMkEx(0, &id), uint64_t{KZR_ERR_NOT_USABLE});
  KzrKeyTypeCfg kt = {3, 32, 10, {}};
  EXPECT_EQ(KzrAddDomainKeyTypeEx(0, &kt), uint64_t{KZR_ERR_NOT_USABLE});
  EXPECT_EQ(KzrGenerateKsfAs(2, "x"), uint64_t{KZR_ERR_NOT_USABLE});
  ctx->lockInited = 1;
}

// Each operation's locks in the order 0, 1, 3 both ways; removals and status
// changes are notified after the release, activations before it.
TEST_F(ApiChangeTest, LockMasksAndWhereNotificationsFall) {
  uint32_t id = 0;
  ASSERT_EQ(KzrCreateMkEx(0, &id), 0u);
  ASSERT_EQ(id, 2u);
  std::string out = root->path() + "/out";
  struct Case {
    const char *name;
    uint64_t (*run)(const std::string &out);
    const char *steps;
  };
  const Case cases[] = {
      {"create", [](const std::string &) {
         uint32_t k = 0;
         return KzrCreateMkEx(0, &k);
       }, "L0 L1 N10 L3 U3 N3 U0 U1"},
      {"status", [](const std::string &) { return KzrSetMkStatus(0, 3, 0); },
       "L0 N10 L3 U3 U0 N3"},
      {"activate", [](const std::string &) { return KzrActivateMk(0, 2); },
       "L0 L1 N10 L3 U3 N3 U0 U1"},
      {"remove", [](const std::string &) { return KzrRmvMk(0, 1); }, "L0 L1 N10 L3 U3 U0 U1 N3"},
      {"root key", [](const std::string &) { return KzrUpdateRootKey(nullptr, 0); },
       "L0 L3 N1 N10 U0 U3"},
      {"mask", [](const std::string &) { return KzrRefreshMkMaskEx(); }, "L0 L3 U0 U3"},
      {"root-key configuration", [](const std::string &) {
         KzrRootKeyCfg c = {100, 1000, {}};
         return KzrSetRootKeyCfg(&c);
       }, "L1 L3 U1 U3"},
      {"read root-key configuration", [](const std::string &) {
         KzrRootKeyCfg c;
         return KzrGetRootKeyCfg(&c);
       }, "L1 U1"},
      {"add domain", [](const std::string &) {
         KzrDomainCfg d = {};
         d.domainId = 7;
         return KzrAddDomainEx(&d);
       }, "L0 L1 L3 U0 U1 U3"},
      {"key type", [](const std::string &) {
         KzrKeyTypeCfg kt = {3, 32, 100, {}};
         return KzrAddDomainKeyTypeEx(7, &kt);
       }, "L1 L3 U1 U3"},
      {"export", [](const std::string &o) {
         KzrExportParam p = {KZR_ALL_DOMAINS, KZR_DOMAIN_TYPE_ANY, 1};
         return KzrExportKsf(o.c_str(), &p);
       }, "L0 L1 U0 U1"},
      {"generate", [](const std::string &o) { return KzrGenerateKsfAll(o.c_str()); }, "L0 U0"},
      {"compare configuration", [](const std::string &) {
         uint32_t same = 0;
         return KzrIsMemAndKsfCnfSame(&same);
       }, "L0 L1 L3 U0 U1 U3"},
      {"fault code", [](const std::string &) { return uint64_t{KzrGetFaultCode(1)}; }, "L1 L3 U1 U3"},
      {"register refused before locking", [](const std::string &) {
         uint8_t k[113] = {};
         return KzrRegisterMkEx(1, 5, k, 113) == KZR_ERR_PARAM ? uint64_t{0} : uint64_t{1};
       }, ""},
      {"export of 4097 keys refused before locking", [](const std::string &o) {
         std::vector<KzrExportKeyEntry> e(4097, KzrExportKeyEntry{0, 1, nullptr, 0});
         KzrExportByKeys p = {e.data(), 4097, 1};
         return KzrExportKsfByKeys(o.c_str(), &p) == KZR_ERR_PARAM ? uint64_t{0} : uint64_t{1};
       }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Record();
    EXPECT_EQ(c.run(out), 0u);
    EXPECT_EQ(Steps(), c.steps);
  }
  EXPECT_EQ(Status(0, 2), 1u);
}

TEST_F(ApiChangeTest, ArgumentRefusals) {
  std::string out = root->path() + "/out";
  const uint32_t repeat[2] = {0, 0}, unknown[1] = {77};
  struct Case {
    const char *name;
    std::function<uint64_t()> run;
    uint64_t ret;
  };
  const Case cases[] = {
      {"batch of one domain twice", [] {
         KzrMkBatchEntry e[2] = {{0, 0, {}}, {0, 0, {}}};
         KzrMkBatch b = {2, e};
         return KzrBatchCreateMkEx(&b);
       }, KZR_ERR_ARRAY_REPEAT},
      {"batch above the domain count", [] {
         KzrMkBatchEntry e[3] = {{0, 0, {}}, {1, 0, {}}, {2, 0, {}}};
         KzrMkBatch b = {3, e};
         return KzrBatchCreateMkEx(&b);
       }, KZR_ERR_BATCH_DOMAINS},
      {"empty batch", [] {
         KzrMkBatch b = {0, nullptr};
         return KzrBatchActivateMk(&b);
       }, KZR_ERR_PARAM},
      {"remove by count of all keys", [] {
         uint32_t n = 0;
         return KzrRmvMkByCount(0, 1, &n);
       }, KZR_ERR_PARAM},
      {"private domain 1024", [] {
         KzrDomainCfg d = {};
         d.domainId = 1024;
         return KzrAddDomainEx(&d);
       }, KZR_ERR_PRIVATE_DOMAIN},
      {"private domain 1056", [] {
         KzrDomainCfg d = {};
         d.domainId = 1056;
         return KzrAddDomainEx(&d);
       }, KZR_ERR_PRIVATE_DOMAIN},
      {"domain 1023", [] {
         KzrDomainCfg d = {};
         d.domainId = 1023;
         return KzrAddDomainEx(&d);
       }, KZR_OK},
      {"domain 1057", [] {
         KzrDomainCfg d = {};
         d.domainId = 1057;
         return KzrAddDomainEx(&d);
       }, KZR_OK},
      {"domain type 3", [] {
         KzrDomainCfg d = {};
         d.domainId = 20;
         d.domainType = 3;
         return KzrAddDomainEx(&d);
       }, KZR_ERR_DOMAIN_TYPE},
      {"key origin 2", [] {
         KzrDomainCfg d = {};
         d.domainId = 20;
         d.domainKeyFrom = 2;
         return KzrAddDomainEx(&d);
       }, KZR_ERR_PARAM},
      {"remove private domain", [] { return KzrRmvDomainEx(1030); }, KZR_ERR_PRIVATE_DOMAIN},
      {"key type 3 of 113 bytes", [] {
         KzrKeyTypeCfg kt = {3, 113, 10, {}};
         return KzrAddDomainKeyTypeEx(1023, &kt);
       }, KZR_ERR_PARAM},
      {"key type 5", [] {
         KzrKeyTypeCfg kt = {5, 32, 10, {}};
         return KzrAddDomainKeyTypeEx(1023, &kt);
       }, KZR_ERR_PARAM},
      {"asymmetric key of 513 bytes", [] {
         KzrKeyTypeCfg kt = {4, 513, 10, {}};
         return KzrAddDomainKeyTypeEx(1023, &kt);
       }, KZR_ERR_PARAM},
      {"lifetime 0", [] {
         KzrKeyTypeCfg kt = {3, 32, 0, {}};
         return KzrAddDomainKeyTypeEx(1023, &kt);
       }, KZR_ERR_PARAM},
      {"lifetime 1048577", [] {
         KzrKeyTypeCfg kt = {3, 32, 1048577, {}};
         return KzrAddDomainKeyTypeEx(1023, &kt);
       }, KZR_ERR_PARAM},
      {"key type of a private domain", [] {
         KzrKeyTypeCfg kt = {3, 32, 10, {}};
         return KzrAddDomainKeyTypeEx(1040, &kt);
       }, KZR_ERR_PRIVATE_DOMAIN},
      {"root-key validity 0", [] {
         KzrRootKeyCfg c = {0, 10, {}};
         return KzrSetRootKeyCfg(&c);
       }, KZR_ERR_PARAM},
      {"root-key validity 1048577", [] {
         KzrRootKeyCfg c = {1048577, 10, {}};
         return KzrSetDefaultRootKeyCfg(&c);
       }, KZR_ERR_PARAM},
      {"maximum 4097", [] { return KzrSetMkMaxCount(4097); }, KZR_ERR_PARAM},
      {"maximum below the keys held", [] { return KzrSetMkMaxCount(0); }, KZR_ERR_PARAM},
      {"maximum 4096", [] { return KzrSetMkMaxCount(4096); }, KZR_OK},
      {"generate as version 3", [&] { return KzrGenerateKsfAs(3, out.c_str()); }, KZR_ERR_PARAM},
      {"generate to an empty name", [] { return KzrGenerateKsfAll(""); }, KZR_ERR_PARAM},
      {"export domain 1024", [&] {
         KzrExportParam p = {1024, 2, 1};
         return KzrExportKsf(out.c_str(), &p);
       }, KZR_ERR_PARAM},
      {"export by a hash of 7 bytes", [&] {
         uint8_t h[8] = {};
         KzrExportKeyEntry e = {0, 1, h, 7};
         KzrExportByKeys p = {&e, 1, 1};
         return KzrExportKsfByKeys(out.c_str(), &p);
       }, KZR_ERR_PARAM},
      {"batch export of no domain", [&] {
         KzrDomainList l = {0, repeat};
         KzrBatchExportParam p = {&l, 1};
         return KzrBatchExportKsf(out.c_str(), &p);
       }, KZR_ERR_BATCH_DOMAINS},
      {"batch export of a domain twice", [&] {
         KzrDomainList l = {2, repeat};
         KzrBatchExportParam p = {&l, 1};
         return KzrBatchExportKsf(out.c_str(), &p);
       }, KZR_ERR_ARRAY_REPEAT},
      {"batch export of an unknown domain", [&] {
         KzrDomainList l = {1, unknown};
         KzrBatchExportParam p = {&l, 1};
         return KzrBatchExportKsf(out.c_str(), &p);
       }, KZR_ERR_DOMAIN_NOT_FOUND},
      {"batch export with hardware flag 2", [&] {
         KzrDomainList l = {1, repeat};
         KzrBatchExportParam p = {&l, 2};
         return KzrBatchExportKsf(out.c_str(), &p);
       }, KZR_ERR_PARAM},
      {"import domain type 3", [&] {
         KzrImportParam p = {KZR_ALL_DOMAINS, 2, 3, 1};
         return KzrImportKsf(out.c_str(), &p);
       }, KZR_ERR_PARAM},
      {"import action 0", [&] {
         KzrImportParam p = {KZR_ALL_DOMAINS, 2, 2, 0};
         return KzrImportKsf(out.c_str(), &p);
       }, KZR_ERR_PARAM},
      {"import domain 2000", [&] {
         KzrImportParam p = {2000, 2, 2, 1};
         return KzrImportKsf(out.c_str(), &p);
       }, KZR_ERR_PARAM},
      {"export file version 3", [&] {
         const uint8_t pwd[4] = {1, 2, 3, 4};
         return KzrExportMkFileEx(3, out.c_str(), pwd, 4, 1000);
       }, KZR_ERR_PARAM},
      {"check without its output", [] { return KzrCheckKeyStore(1, nullptr); }, KZR_ERR_PARAM},
      {"advance days 3650001", [] {
         uint32_t f = 0;
         KzrMkInfo i;
         return KzrAutoCheckDomainLatestMk(0, 3650001, &f, &i, nullptr);
       }, KZR_ERR_PARAM},
      {"auto update -1 days", [] { return KzrAutoUpdateRk(-1); }, KZR_ERR_PARAM},
      {"version without names", [] {
         uint16_t v = 0;
         return KzrGetKsfVersion(nullptr, &v);
       }, KZR_ERR_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t before = ctx->ksfMem->updateNum;
    EXPECT_EQ(c.run(), c.ret);
    EXPECT_EQ(ctx->ksfMem->updateNum, before);
  }
  EXPECT_EQ(KzrGetMkCountByDomain(0), 1);
}

TEST_F(ApiChangeTest, WriteCacheAndFaultCode) {
  struct Case {
    uint32_t size;
    uint64_t ret;
    uint32_t set;
  };
  for (const Case &c : {Case{0, 0, 4096}, Case{4095, KZR_ERR_PARAM, 4096},
                        Case{4194305, KZR_ERR_PARAM, 4096}, Case{4194304, 0, 4194304}}) {
    EXPECT_EQ(KzrEnableWriteCache(c.size), c.ret) << c.size;
    EXPECT_EQ(ctx->writeCacheSize, c.set) << c.size;
  }
  KzrCloseWriteCache();
  EXPECT_EQ(ctx->writeCacheSize, 0u);
  uint32_t id = 0;
  ASSERT_EQ(KzrCreateMkEx(0, &id), 0u);  // the store is written without the cache
  ctx->faultCode = 717;
  EXPECT_EQ(KzrGetFaultCode(1), 717u);
  EXPECT_EQ(KzrGetFaultCode(2), 0u);
  ctx->state = KZR_STATE_FAILED;
  EXPECT_EQ(KzrGetFaultCode(1), 0u);
  ctx->state = KZR_STATE_RUNNING;
}

// Without key-store files the operations on files say so; the imports go
// on to the key store.
TEST_F(ApiChangeTest, WithoutKeyStoreFiles) {
  std::string out = root->path() + "/out", mkf = root->path() + "/mkf";
  const uint8_t pwd[4] = {1, 2, 3, 4};
  ASSERT_EQ(KzrGenerateKsfAll(out.c_str()), 0u);
  ASSERT_EQ(KzrExportMkFileEx(2, mkf.c_str(), pwd, 4, 1000), 0u);
  ctx->ksfMode = 1;
  KzrExportParam ep = {KZR_ALL_DOMAINS, KZR_DOMAIN_TYPE_ANY, 1};
  uint64_t result = 0;
  uint32_t same = 0;
  EXPECT_EQ(KzrGenerateKsfAll(out.c_str()), uint64_t{KZR_ERR_NO_KSF_FILES});
  EXPECT_EQ(KzrExportKsf(out.c_str(), &ep), uint64_t{KZR_ERR_NO_KSF_FILES});
  EXPECT_TRUE(Logged("KZR init with no KSF not support export Ksf."));
  EXPECT_EQ(KzrCheckKeyStore(1, &result), uint64_t{KZR_ERR_NO_KSF_FILES});
  EXPECT_EQ(KzrUpdateRootKey(nullptr, 0), uint64_t{KZR_ERR_NO_KSF_FILES});
  EXPECT_EQ(KzrIsMemAndKsfCnfSame(&same), uint64_t{KZR_ERR_NO_KSF_FILES});
  EXPECT_EQ(KzrSecureEraseKeystore(), uint64_t{KZR_ERR_NO_KSF_FILES});
  EXPECT_EQ(KzrAutoUpdateRk(0), uint64_t{KZR_ERR_NO_KSF_FILES});
  KzrImportParam ip = {KZR_ALL_DOMAINS, 2, KZR_DOMAIN_TYPE_ANY, KZR_IMPORT_REPLACE};
  EXPECT_EQ(KzrImportKsf(out.c_str(), &ip), 0u);
  EXPECT_EQ(KzrImportMkFileEx(mkf.c_str(), pwd, 4), 0u);
  ctx->ksfMode = 0;
}

TEST_F(ApiChangeTest, ChangesEndToEnd) {
  // Registration, activation, status, removal by count.
  uint8_t k[32];
  memset(k, 0x33, sizeof(k));
  for (uint32_t id = 1; id <= 3; id++) ASSERT_EQ(KzrRegisterMkEx(1, id, k + id, 16), 0u);
  ASSERT_EQ(KzrActivateMk(1, 3), 0u);
  EXPECT_EQ(Status(1, 3), 1u);
  ASSERT_EQ(KzrSetMkStatus(1, 1, 0), 0u);
  ASSERT_EQ(KzrSetMkStatus(1, 2, 0), 0u);
  KzrRmvMkCountInfo list[1] = {{1, 2, 99}};
  ASSERT_EQ(KzrBatchRmvMkByCount(1, list), 0u);
  EXPECT_EQ(list[0].removed, 2u);
  EXPECT_EQ(KzrGetMkCountByDomain(1), 1);
  EXPECT_TRUE(Logged("Del MK(DomainId=1, KeyId=2, KeyType=3)."));
  // A removal that fails reports none removed.
  KzrRmvMkCountInfo none[1] = {{1, 1, 99}};
  EXPECT_EQ(KzrBatchRmvMkByCount(1, none), uint64_t{KZR_ERR_PARAM});
  uint32_t mem = 0, file = 0;
  ASSERT_EQ(KzrGetUpdateNumFromMem(&mem), 0u);
  ASSERT_EQ(KzrGetUpdateNumFromFile(a_.c_str(), &file), 0u);
  EXPECT_EQ(mem, file);
  uint16_t version = 0;
  const char *names[3] = {a_.c_str(), b_.c_str(), nullptr};
  ASSERT_EQ(KzrGetKsfVersion(names, &version), 0u);
  EXPECT_EQ(version, 2u);
  // Erase: the files go and the component stops.
  ASSERT_EQ(KzrSecureEraseKeystore(), 0u);
  EXPECT_NE(access(a_.c_str(), F_OK), 0);
  EXPECT_NE(access(b_.c_str(), F_OK), 0);
  EXPECT_EQ(KzrGetMkCount(), -1);
  EXPECT_TRUE(Logged("Erase keystore."));
}

// The root key is replaced on and after its expiry day (0 days in advance),
// or that many days before it.
TEST_F(ApiChangeTest, AutomaticRootKeyUpdateFromTheExpiryDayOn) {
  struct Case {
    int32_t daysToExpiry;  // from today to the root key's expiry
    int32_t advance;
    bool updated;
  };
  const Case cases[] = {
      {1, 0, false}, {0, 0, true}, {-5, 0, true}, {10, 10, true}, {11, 10, false},
  };
  const VbrnDateTime today = g_now;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.daysToExpiry) + " " + std::to_string(c.advance));
    // The clock moves so that the live root key expires in daysToExpiry days.
    VbrnDateTime expire = ctx->ksfMem->rk.expireTime;
    int32_t span = 0;
    ASSERT_EQ(VbrnDateTimeDiffDay(&today, &expire, &span), 1u);
    ASSERT_EQ(VbrnDateTimeAddDay(&today, static_cast<uint32_t>(span - c.daysToExpiry), &g_now), 1u);
    uint8_t salt[32];
    memcpy(salt, ctx->ksfMem->rk.salt, sizeof(salt));
    ASSERT_EQ(KzrAutoUpdateRk(c.advance), 0u);
    EXPECT_EQ(memcmp(salt, ctx->ksfMem->rk.salt, sizeof(salt)) != 0, c.updated);
    g_now = today;
  }
}

TEST_F(ApiChangeTest, NewestKeyCheck) {
  uint32_t id = 0;
  ASSERT_EQ(KzrCreateMkEx(0, &id), 0u);  // key 2, 180 days from today
  uint32_t update = 9;
  KzrMkInfo info = {};
  int32_t left = 0;
  struct Case {
    int32_t advance;
    uint32_t update;
  };
  for (const Case &c : {Case{179, 0}, Case{180, 1}, Case{3650000, 1}}) {
    ASSERT_EQ(KzrAutoCheckDomainLatestMk(0, c.advance, &update, &info, &left), 0u);
    EXPECT_EQ(left, 180);
    EXPECT_EQ(update, c.update) << c.advance;
  }
  // A domain without configuration: the days reported are one more than asked.
  ASSERT_EQ(KzrAutoCheckDomainLatestMk(400, 30, &update, &info, &left), 0u);
  EXPECT_EQ(left, 31);
  EXPECT_EQ(update, 0u);
  KzrDomainCfg d = {};
  d.domainId = 9;
  ASSERT_EQ(KzrAddDomainEx(&d), 0u);
  EXPECT_EQ(KzrAutoCheckDomainLatestMk(9, 30, &update, &info, &left),
            uint64_t{KZR_ERR_MK_NOT_FOUND});
}

}  // namespace
}  // namespace kzrtest
