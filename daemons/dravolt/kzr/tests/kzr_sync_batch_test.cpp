// Key batches between a master and an agent, each a started component with
// its own key-store files in its own process: negotiated encrypted batches
// for each key agreement, plain batches only with the plain setting, the
// receive modes with their results, a byte changed in transit, and the
// agent's checks of crafted encrypted streams.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "kzr_ksf_fixture.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_rk.h"
#include "kzr_sync_batch.h"
#include "kzr_sync_link.h"
#include "kzr_sys.h"
#include "kzr_tee_sync.h"
#include "zephane/zephane.h"

namespace kzrtest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLocalDomain = 5;
constexpr uint32_t kSharedDomain = 2;
constexpr uint32_t kOrselDomain = 3;
constexpr uint32_t kLocalOrsel = 6;

// Every key of the live store as a line with its information and plain key.
std::vector<std::string> Keys(KzrCtx *ctx, bool sharedOnly) {
  std::vector<std::string> out;
  const KzrKsfMem *image = ctx->ksfMem;
  for (int32_t i = 0; i < VbrnArrGetCount(image->mkArr); i++) {
    const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
    uint8_t type = 0;
    CfgGetDomainType(ctx, m->info.domainId, &type);
    if (sharedOnly && type != 0) continue;
    uint8_t plain[KZR_MK_KEY_MAX];
    uint32_t len = sizeof(plain);
    EXPECT_EQ(CacEnvUnprotectData(ctx, m->key, m->keyLen, plain, &len), 0u);
    char head[128];
    snprintf(head, sizeof(head), "%u %u %u %u %u %s ", m->info.domainId, m->info.keyId,
             m->info.keyType, m->info.status, m->info.reserved,
             ToHex(reinterpret_cast<const uint8_t *>(&m->info.createTime), 16).c_str());
    out.push_back(head + ToHex(m->hash, 8) + " " + ToHex(plain, len));
    OPENSSL_cleanse(plain, sizeof(plain));
  }
  return out;
}

// Every key of the live store's orsel set as a line: its information, its
// public half and its plain private half.
std::vector<std::string> OrselKeys(KzrCtx *ctx, bool sharedOnly) {
  std::vector<std::string> out;
  const OrselKsfMem *set = KzrGetOrselKsfMemByTag(ctx->ksfMem, KZR_ORSEL_ASYM_TAG);
  for (int32_t i = 0; set != nullptr && i < VbrnArrGetCount(set->keys); i++) {
    const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
    uint8_t type = 0;
    CfgGetDomainType(ctx, k->info.domainId, &type);
    if (sharedOnly && type != 0) continue;
    Bytes plain(k->pair.pri.len);
    uint32_t len = static_cast<uint32_t>(plain.size());
    if (len != 0) {
      EXPECT_EQ(UnprotectData(ctx, k->pair.pri.data, k->pair.pri.len, plain.data(), &len), 0u);
    }
    KzrOrselMkInfo info = k->info;
    char head[128];
    snprintf(head, sizeof(head), "%u %u %u %u %u %s ", info.domainId, info.keyId, info.keyType,
             info.status, info.keyFrom,
             ToHex(reinterpret_cast<const uint8_t *>(&info.createTime), 16).c_str());
    out.push_back(head + ToHex(k->pair.pub.data, k->pair.pub.len) + " " + ToHex(plain.data(), len));
    OPENSSL_cleanse(plain.data(), plain.size());
  }
  return out;
}

// The key length of the live store's first master key (in enclave mode
// every blob has the same length).
uint32_t MkAtLen(KzrCtx *ctx) {
  const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(ctx->ksfMem->mkArr, 0));
  return m == nullptr ? 1 : m->keyLen;
}

// The agent's side of one negotiated synchronisation with default settings.
uint64_t RecvOnce(SyncEnd *end) {
  KzrSyncCtx *s = nullptr;
  uint64_t ret = KzrCreateSyncCtx(&s, end, SyncSockSend, end, SyncSockRecv);
  if (ret == 0) ret = KzrSyncRecvKey(s);
  KzrFinalSyncCtx(s);
  return ret;
}

// The same as an agent that does not take part in the negotiation.
uint64_t RecvAsOldPeer(SyncEnd *end) {
  KzrSyncCtx *s = nullptr;
  uint64_t ret = KzrCreateSyncCtx(&s, end, SyncSockSend, end, SyncSockRecv);
  if (ret == 0) ret = KzrSetNegoCapability(s, 0);
  if (ret == 0) ret = KzrSyncRecvKey(s);
  KzrFinalSyncCtx(s);
  return ret;
}

std::string Join(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &l : v) s += l + "\n";
  return s;
}
// The space-separated fields of a key line.
std::vector<std::string> Fields(const std::string &l) {
  std::vector<std::string> f;
  size_t start = 0, sp;
  while ((sp = l.find(' ', start)) != std::string::npos) {
    f.push_back(l.substr(start, sp - start));
    start = sp + 1;
  }
  f.push_back(l.substr(start));
  return f;
}
std::vector<std::string> Split(const Bytes &b) {
  std::vector<std::string> out;
  std::string cur;
  for (uint8_t c : b) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(c));
    }
  }
  return out;
}

// Adds a shared and a local domain whose keys are of keyType.
void AddDomainPair(KzrCtx *ctx, uint32_t shared, uint32_t local, uint16_t keyType, uint32_t keyLen) {
  KzrKeyTypeCfg kt = {keyType, keyLen, 180, {}};
  KzrDomainCfg d = {};
  d.domainId = shared;
  d.domainKeyFrom = 0;
  ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u);
  ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, shared, &kt), 0u);
  d.domainId = local;
  d.domainKeyFrom = 1;
  d.domainType = 1;
  ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u);
  ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, local, &kt), 0u);
}

// Adds the shared domain 2 and the local domain 5 to the configuration.
void AddDomains(KzrCtx *ctx) { AddDomainPair(ctx, kSharedDomain, kLocalDomain, 3, 32); }

// Adds the shared orsel domain 3 and the local orsel domain 6.
void AddOrselDomains(KzrCtx *ctx) { AddDomainPair(ctx, kOrselDomain, kLocalOrsel, 4, 256); }

// An orsel key of type 4 with halves of the given lengths, filled from fill.
uint64_t AddOrselKey(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t status,
                     uint32_t pubLen, uint32_t priLen, uint8_t fill) {
  KzrOrselMkInfo info = {};
  info.domainId = domainId;
  info.keyId = keyId;
  info.keyType = 4;
  info.status = status;
  info.keyFrom = domainId == kLocalOrsel ? 1 : 0;
  info.createTime = {2024, 5, 6, 7, 8, 9, 1};
  info.expireTime = {2034, 5, 6, 7, 8, 9, 6};
  Bytes pub(pubLen), pri(priLen);
  for (uint32_t i = 0; i < pubLen; i++) pub[i] = uint8_t(fill + i * 7);
  for (uint32_t i = 0; i < priLen; i++) pri[i] = uint8_t(fill * 3 + i * 5 + 1);
  KzrConstBuff p = {pub.data(), pubLen}, q = {pri.data(), priLen};
  uint64_t ret = CreateMemAysmFromPlainKey(ctx, &info, &p, &q, ctx->ksfMem);
  OPENSSL_cleanse(pri.data(), pri.size());
  return ret;
}

void AddKey(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint32_t activate, uint8_t fill = 0) {
  KzrDomainElem *d = nullptr;
  KzrKeyTypeCfg *kt = nullptr;
  ASSERT_EQ(CfgSearchDomainKeyTypeCfg(ctx, domainId, 3, &d, &kt), 1u);
  uint8_t key[32];
  memset(key, fill, sizeof(key));
  ASSERT_EQ(CreateMkItemEx(ctx, ctx->ksfMem, &d->cfg, kt, fill != 0 ? key : nullptr,
                           fill != 0 ? 32 : 0, keyId, activate, nullptr),
            0u);
}

class SyncBatchTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    ctx->defaultRkCfg.rmkIter = 1000;
    m_[0] = root->path() + "/m.ks";
    m_[1] = root->path() + "/m.ks.bak";
    a_[0] = root->path() + "/a.ks";
    a_[1] = root->path() + "/a.ks.bak";
    const char *names[3] = {m_[0].c_str(), m_[1].c_str(), nullptr};
    CacCryptoUnInit(ctx);
    ASSERT_EQ(VbrnInitializeEx(1, names, nullptr, nullptr), 0u);
    AddMasterKeys(0);
  }
  // The domains, the master's keys and extra keys in the shared domain.
  void AddMasterKeys(uint32_t extraShared) {
    AddDomains(ctx);
    AddKey(ctx, kSharedDomain, 1, 1);
    AddKey(ctx, kSharedDomain, 2, 0);
    AddKey(ctx, 0, 50, 0);
    AddKey(ctx, 1, 7, 1, 0x5a);
    AddKey(ctx, kLocalDomain, 1, 1, 0x33);
    for (uint32_t i = 0; i < extraShared; i++) AddKey(ctx, kSharedDomain, 10 + i, 0);
  }
  void TearDown() override {
    VbrnFinalizeEx();
    TeeTest::TearDown();
  }

  // The agent in a child process: a fresh component of role 0 with its own
  // files, the same domains and a local key of its own; op runs on it. The
  // output holds the agent's keys after op, then "--", then its local keys
  // before, then "--" and whether the files are unchanged.
  void ForkAgent(SyncLink *link, const std::function<uint64_t(SyncEnd *)> &op,
                 bool plainAllowed = false, bool enclave = false) {
    link->ForkAgent([this, op, plainAllowed, enclave](SyncEnd *end, Bytes *out) -> uint64_t {
      VbrnFinalizeEx();
      unlink(a_[0].c_str());
      unlink(a_[1].c_str());
      if (Start(0, a_, enclave) != 0) return 1;
      AddDomains(ctx);
      AddKey(ctx, kLocalDomain, 1, 1, 0x77);
      if (orsel_) {
        AddOrselDomains(ctx);
        if (AddOrselKey(ctx, kLocalOrsel, 1, 1, 65, 32, 0x44) != 0) return 3;
      }
      if (WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test") != 0) return 2;
      ctx->plainSyncAllowed = plainAllowed ? 1 : 0;
      std::vector<std::string> before;
      for (const std::string &l : AllKeys()) {
        if (l.rfind("5 ", 0) == 0 || l.rfind("6 ", 0) == 0) before.push_back(l);
      }
      Bytes files = Cat(ReadFileBytes(a_[0]), ReadFileBytes(a_[1]));
      KzrHostRecordClear();
      uint64_t ret = op(end);
      std::string text = Join(AllKeys()) + "--\n" + Join(before) + "--\n" +
                         (Cat(ReadFileBytes(a_[0]), ReadFileBytes(a_[1])) == files ? "same" : "changed") +
                         "\n";
      out->assign(text.begin(), text.end());
      return ret;
    });
  }

  struct AgentView {
    uint64_t code = ~0ull;
    std::vector<std::string> keys, localBefore;
    bool filesSame = false;
  };
  AgentView JoinAgent(SyncLink *link) {
    ChildResult r = link->Join();
    EXPECT_TRUE(r.exited);
    AgentView v;
    v.code = r.code;
    std::vector<std::string> lines = Split(r.out);
    int part = 0;
    for (const std::string &l : lines) {
      if (l == "--") {
        part++;
      } else if (part == 0) {
        v.keys.push_back(l);
      } else if (part == 1) {
        v.localBefore.push_back(l);
      } else {
        v.filesSame = l == "same";
      }
    }
    return v;
  }

  static std::vector<std::string> OfDomains(const std::vector<std::string> &keys,
                                            std::vector<uint32_t> domains) {
    std::vector<std::string> out;
    for (const std::string &l : keys) {
      uint32_t d = static_cast<uint32_t>(std::stoul(l));
      if (std::find(domains.begin(), domains.end(), d) != domains.end()) out.push_back(l);
    }
    return out;
  }

  // Starts the component in role over the two files, in enclave mode with a
  // session to the TA stand-in when asked.
  static uint64_t Start(uint32_t role, const std::string names[2], bool enclave) {
    const char *files[3] = {names[0].c_str(), names[1].c_str(), nullptr};
    if (!enclave) return VbrnInitializeEx(role, files, nullptr, nullptr);
    KzrInitParam p;
    memset(&p, 0, sizeof(p));
    p.role = role;
    p.ksfNames = files;
    p.teeFlag = 1;
    p.blockLen = 24;
    p.teeParam = KmTaParam();
    return VbrnInitializeKzr(&p);
  }
  // The master started again (in enclave mode when asked) over new files,
  // with the domains, the set-up's keys and extra keys in the shared domain.
  void RestartMaster(bool enclave, uint32_t extraShared) {
    VbrnFinalizeEx();
    unlink(m_[0].c_str());
    unlink(m_[1].c_str());
    ASSERT_EQ(Start(1, m_, enclave), 0u);
    AddMasterKeys(extraShared);
  }

  // The live store's master keys, then its orsel keys in tests that use them.
  std::vector<std::string> AllKeys() {
    std::vector<std::string> all = Keys(ctx, false);
    if (orsel_) {
      for (const std::string &l : OrselKeys(ctx, false)) all.push_back(l);
    }
    return all;
  }
  // The orsel domains on the master with two keys of the shared one (the
  // second to be activated) and one of the local one; the agent gets the
  // domains and a local orsel key of its own.
  void UseOrselKeys() {
    orsel_ = true;
    AddOrselDomains(ctx);
    ASSERT_EQ(AddOrselKey(ctx, kOrselDomain, 1, 1, 65, 32, 0x11), 0u);
    ASSERT_EQ(AddOrselKey(ctx, kOrselDomain, 2, 2, 91, 48, 0x12), 0u);
    ASSERT_EQ(AddOrselKey(ctx, kLocalOrsel, 1, 1, 65, 32, 0x13), 0u);
  }

  // The master's side of negotiated synchronisations of the listed domains,
  // times sends over one context with the control flags for orsel keys;
  // the first failing code, or 0.
  static uint64_t SendNegotiated(SyncLink *link, uint32_t flagA, uint32_t flagB,
                                 const std::vector<uint32_t> &ids, int times = 1) {
    KzrSyncCtx *s = nullptr;
    uint64_t ret = KzrCreateSyncCtx(&s, &link->master, SyncSockSend, &link->master, SyncSockRecv);
    KzrSyncCtrlParam ctrl = {};
    ctrl.asymFlagA = flagA;
    ctrl.asymFlagB = flagB;
    if (ret == 0) ret = KzrSetSyncCtrlParam(s, &ctrl);
    std::vector<KzrSyncSendEntry> e;
    for (uint32_t d : ids) e.push_back({d, {}});
    KzrSyncSendList list = {int32_t(e.size()), e.data()};
    for (int i = 0; i < times && ret == 0; i++) ret = KzrSyncSendKey(s, &list);
    KzrFinalSyncCtx(s);
    return ret;
  }

  std::string m_[2], a_[2];
  bool orsel_ = false;
};

// The negotiated road with each key agreement: the agent then holds exactly
// the master's shared keys and its own local ones.
TEST_F(SyncBatchTest, NegotiatedEncryptedBatchForEachKeyAgreement) {
  for (uint32_t alg : {6146u, 6147u, 6148u, 6149u}) {
    SyncLink link;
    ForkAgent(&link, [&](SyncEnd *end) -> uint64_t {
      KzrSyncCtx *s = nullptr;
      uint64_t ret = KzrCreateSyncCtx(&s, end, SyncSockSend, end, SyncSockRecv);
      KzrSyncCtrlParam ctrl = {};
      ctrl.dhAlg[0] = alg;
      if (ret == 0) ret = KzrSetSyncCtrlParam(s, &ctrl);
      if (ret == 0) ret = KzrSyncRecvKey(s);
      KzrSyncDomainResult entries[4] = {};
      KzrSyncInfo info = {0, 4, 0, entries};
      if (ret == 0) ret = KzrGetRecvResult(s, &info);
      // Domains 0, 1 and 2 in order, each with a new active key.
      if (ret == 0 && !(info.count == 3 && entries[0].domainId == 0 && entries[1].domainId == 1 &&
                        entries[2].domainId == 2 && entries[2].result == 1 && info.filled == 1)) {
        ret = 99;
      }
      KzrFinalSyncCtx(s);
      return ret;
    });
    KzrHostRecordClear();
    KzrSyncCtx *s = nullptr;
    ASSERT_EQ(KzrCreateSyncCtx(&s, &link.master, SyncSockSend, &link.master, SyncSockRecv), 0u);
    KzrSyncCtrlParam ctrl = {};
    ctrl.dhAlg[0] = alg;
    ASSERT_EQ(KzrSetSyncCtrlParam(s, &ctrl), 0u);
    KzrSyncSendEntry all = {KZR_ALL_DOMAINS, {}};
    KzrSyncSendList list = {1, &all};
    EXPECT_EQ(KzrSyncSendKey(s, &list), 0u) << alg;
    KzrFinalSyncCtx(s);
    AgentView v = JoinAgent(&link);
    ASSERT_EQ(v.code, 0u) << alg;
    EXPECT_EQ(OfDomains(v.keys, {0, 1, 2}), Keys(ctx, true)) << alg;
    EXPECT_EQ(OfDomains(v.keys, {kLocalDomain}), v.localBefore);
    EXPECT_EQ(v.localBefore.size(), 1u);
    EXPECT_FALSE(v.filesSame);
    // Symmetric keys only: notification 15 carries 558.
    ASSERT_GE(KzrHostNotifyCount(), 1u);
    KzrHostNotifyEntry e;
    KzrHostNotifyGet(KzrHostNotifyCount() - 1, &e);
    EXPECT_EQ(e.code, 15u);
    uint64_t value = 0;
    ASSERT_EQ(e.len, 8u);
    memcpy(&value, e.data, 8);
    EXPECT_EQ(value, 558u);
  }
}

// Plain records on the negotiated road only with the setting on both sides.
TEST_F(SyncBatchTest, PlainRecordsOnlyWithTheSetting) {
  for (bool allowed : {false, true}) {
    SyncLink link;
    ForkAgent(
        &link,
        RecvAsOldPeer,
        allowed);
    ctx->plainSyncAllowed = allowed ? 1 : 0;
    KzrSyncCtx *s = nullptr;
    ASSERT_EQ(KzrCreateSyncCtx(&s, &link.master, SyncSockSend, &link.master, SyncSockRecv), 0u);
    ASSERT_EQ(KzrSetNegoCapability(s, 0), 0u);
    KzrSyncSendEntry e[2] = {{0, {}}, {kSharedDomain, {}}};
    KzrSyncSendList list = {2, e};
    EXPECT_EQ(KzrSyncSendKey(s, &list), allowed ? 0u : 559u);
    KzrFinalSyncCtx(s);
    AgentView v = JoinAgent(&link);
    EXPECT_EQ(v.code, allowed ? 0u : 559u);
    if (allowed) {
      EXPECT_EQ(OfDomains(v.keys, {0, 2}), OfDomains(Keys(ctx, true), {0, 2}));
    } else {
      EXPECT_TRUE(v.filesSame);
      EXPECT_TRUE(LoggedText("master: plain key transfer refused (negotiation capability 0)"));
    }
  }
  ctx->plainSyncAllowed = 0;
}

// The public plain batch in each receive mode.
TEST_F(SyncBatchTest, PlainBatchInEachReceiveMode) {
  struct Case {
    const char *name;
    std::vector<uint32_t> send;
    uint32_t mode;
    uint32_t capacity;
    bool allowed;
    uint64_t master, agent;
    std::vector<uint32_t> replaced;  // domains the agent then holds as the master's
  } cases[] = {
      {"all domains", {KZR_ALL_DOMAINS}, 2056, 0, true, 0, 0, {0, 1, 2}},
      {"one domain", {kSharedDomain}, 2057, 1, true, 0, 0, {2}},
      {"a batch of domains", {0, kSharedDomain}, 2058, 4, true, 0, 0, {0, 2}},
      {"result too small", {0, kSharedDomain}, 2058, 1, true, 0, 550, {}},
      {"two domains in mode 2057", {0, kSharedDomain}, 2057, 1, true, 0, 277, {}},
      {"capacity 2 in mode 2057", {kSharedDomain}, 2057, 2, true, 0, 297, {}},
      {"setting off", {kSharedDomain}, 2058, 4, false, 559, 559, {}},
  };
  for (const Case &c : cases) {
    SyncLink link;
    ForkAgent(
        &link,
        [&](SyncEnd *end) -> uint64_t {
          KzrSyncDomainResult entries[4] = {};
          KzrSyncInfo info = {0, c.capacity, 0, entries};
          return KzrAgentRecvMkEx(end, SyncSockRecv, c.mode, c.capacity ? &info : nullptr, 0x404);
        },
        c.allowed);
    ctx->plainSyncAllowed = c.allowed ? 1 : 0;
    KzrBatchDomainList list = {static_cast<int32_t>(c.send.size()), c.send.data()};
    EXPECT_EQ(KzrMasterBatchSendMk(&list, &link.master, SyncSockSend), c.master) << c.name;
    AgentView v = JoinAgent(&link);
    EXPECT_EQ(v.code, c.agent) << c.name;
    EXPECT_EQ(OfDomains(v.keys, {kLocalDomain}), v.localBefore) << c.name;
    if (c.agent != 0) {
      EXPECT_TRUE(v.filesSame) << c.name;
    } else {
      EXPECT_EQ(OfDomains(v.keys, c.replaced), OfDomains(Keys(ctx, true), c.replaced)) << c.name;
    }
  }
  ctx->plainSyncAllowed = 0;
}

// A received batch equal to what the agent holds does not rewrite its files.
TEST_F(SyncBatchTest, UnchangedKeysAreNotWrittenAgain) {
  ctx->plainSyncAllowed = 1;
  SyncLink link;
  ForkAgent(
      &link,
      [&](SyncEnd *end) -> uint64_t {
        KzrSyncDomainResult entries[4] = {};
        KzrSyncInfo info = {0, 4, 0, entries};
        uint64_t ret = KzrAgentRecvMkEx(end, SyncSockRecv, 2058, &info, 0x404);
        if (ret != 0) return ret;
        Bytes files = ReadFileBytes(a_[0]);
        ret = KzrAgentRecvMkEx(end, SyncSockRecv, 2058, &info, 0x404);
        if (ret == 0 && ReadFileBytes(a_[0]) != files) ret = 98;
        if (ret == 0 && !(info.count == 1 && entries[0].result == 0)) ret = 97;
        return ret;
      },
      true);
  uint32_t ids[1] = {kSharedDomain};
  KzrBatchDomainList list = {1, ids};
  EXPECT_EQ(KzrMasterBatchSendMk(&list, &link.master, SyncSockSend), 0u);
  EXPECT_EQ(KzrMasterBatchSendMk(&list, &link.master, SyncSockSend), 0u);
  EXPECT_EQ(JoinAgent(&link).code, 0u);
  ctx->plainSyncAllowed = 0;
}

// A byte changed anywhere in the encrypted batch is refused and the agent's
// files stay as they were.
TEST_F(SyncBatchTest, AByteFlippedInTransitLeavesTheAgentAsItWas) {
  // Negotiation: capability 20, support 16, list 76, public key 180 bytes.
  const int64_t batch = 20 + 16 + 76 + 180;
  const int64_t recs = batch + 12 + 84 + 12;
  struct Case {
    int64_t at;
    uint64_t agent;  // 0: any refusal
  } cases[] = {
      {5, 0},                  // negotiation
      {batch + 0, 0},          // parameter header
      {batch + 12 + 20, 291},  // salt
      {batch + 12 + 84 + 11, 291},  // batch counter
      {recs + 5, 291},         // IV
      {recs + 80, 291},        // cipher text
      {recs + 75 + 40, 291},   // tag
      {recs + 123 + 76, 291},  // second record
  };
  // The same stream into an agent in software and into one whose trusted
  // application decrypts the records.
  for (bool agentTee : {false, true})
  for (const Case &c : cases) {
    SCOPED_TRACE(agentTee ? "enclave agent" : "software agent");
    RelayPlan plan;
    plan.flipAt = c.at;
    SyncLink link(plan);
    ForkAgent(&link, RecvOnce, false, agentTee);
    KzrSyncCtx *s = nullptr;
    ASSERT_EQ(KzrCreateSyncCtx(&s, &link.master, SyncSockSend, &link.master, SyncSockRecv), 0u);
    KzrSyncSendEntry e = {kSharedDomain, {}};
    KzrSyncSendList list = {1, &e};
    (void)KzrSyncSendKey(s, &list);
    KzrFinalSyncCtx(s);
    AgentView v = JoinAgent(&link);
    if (c.agent == 0) {
      EXPECT_NE(v.code, 0u) << c.at;
    } else {
      EXPECT_EQ(v.code, c.agent) << c.at;
    }
    EXPECT_TRUE(v.filesSame) << c.at;
  }
}

// Runs the independent decoder on a capture: its output, or "ERROR".
std::string RunDecoder(const std::string &capture) {
  std::string cmd = std::string("/usr/bin/python3 '") + KZR_SYNC_DECODE + "' '" + capture + "'";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  int rc = p == nullptr ? -1 : pclose(p);
  return rc == 0 ? out : "ERROR";
}

// The independent decoder reads a captured plain stream back into the
// master's keys, and checks the framing and trailer of an encrypted one.
TEST_F(SyncBatchTest, CapturedStreamsDecodeIndependently) {
  const std::string capture = root->path() + "/capture.bin";
  std::vector<std::string> want;
  for (const std::string &l : OfDomains(Keys(ctx, true), {0, 2})) {
    // domain keyId type status ... plain
    std::vector<std::string> f = Fields(l);
    want.push_back("key " + f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f.back());
  }
  for (bool encrypted : {false, true}) {
    RelayPlan plan;
    plan.capture = capture;
    SyncLink link(plan);
    ForkAgent(
        &link,
        [&](SyncEnd *end) -> uint64_t {
          if (!encrypted) {
            KzrSyncDomainResult entries[4] = {};
            KzrSyncInfo info = {0, 4, 0, entries};
            return KzrAgentRecvMkEx(end, SyncSockRecv, 2058, &info, 0x404);
          }
          KzrSyncCtx *s = nullptr;
          uint64_t ret = KzrCreateSyncCtx(&s, end, SyncSockSend, end, SyncSockRecv);
          if (ret == 0) ret = KzrSyncRecvKey(s);
          KzrFinalSyncCtx(s);
          return ret;
        },
        true);
    uint32_t ids[2] = {0, kSharedDomain};
    if (!encrypted) {
      ctx->plainSyncAllowed = 1;
      KzrBatchDomainList list = {2, ids};
      EXPECT_EQ(KzrMasterBatchSendMk(&list, &link.master, SyncSockSend), 0u);
      ctx->plainSyncAllowed = 0;
    } else {
      KzrSyncCtx *s = nullptr;
      ASSERT_EQ(KzrCreateSyncCtx(&s, &link.master, SyncSockSend, &link.master, SyncSockRecv), 0u);
      KzrSyncSendEntry e[2] = {{0, {}}, {kSharedDomain, {}}};
      KzrSyncSendList list = {2, e};
      EXPECT_EQ(KzrSyncSendKey(s, &list), 0u);
      KzrFinalSyncCtx(s);
    }
    ASSERT_EQ(JoinAgent(&link).code, 0u);
    std::string out = RunDecoder(capture);
    ASSERT_NE(out, "ERROR") << encrypted;
    std::vector<std::string> keys;
    size_t encLines = 0;
    for (const std::string &l : Split(Bytes(out.begin(), out.end()))) {
      if (l.rfind("key ", 0) == 0) keys.push_back(l);
      if (l.rfind("enc ", 0) == 0) encLines++;
    }
    EXPECT_NE(out.find("trailer ok"), std::string::npos);
    if (!encrypted) {
      EXPECT_EQ(keys, want);
    } else {
      EXPECT_TRUE(keys.empty());
      EXPECT_EQ(encLines, want.size());
      // No plain key of the master is in the encrypted stream.
      std::string bytes = ToHex(ReadFileBytes(capture).data(), ReadFileBytes(capture).size());
      for (const std::string &w : want) {
        EXPECT_EQ(bytes.find(w.substr(w.rfind(' ') + 1)), std::string::npos);
      }
    }
    // A changed trailer no longer checks.
    Bytes raw = ReadFileBytes(capture);
    raw.back() ^= 1;
    WriteFileBytes(capture, raw);
    EXPECT_EQ(RunDecoder(capture), "ERROR");
  }
}

// ---- crafted encrypted streams against the agent ----------------------------------------

struct Crafted {
  KzrSyncShare share = {};
  uint8_t key[32] = {};
  Bytes salt = Bytes(16, 0x21);
};

Bytes Be32(uint32_t v) { return WireU32(v); }

Bytes ParamHeader(uint32_t keyCount, uint32_t saltLen, uint32_t iter, uint32_t rmv,
                  const Bytes &salt) {
  Bytes b = Cat(Cat(Be32(1), Be32(keyCount)), Be32(rmv));
  Bytes s = salt;
  s.resize(32, 0);
  b = Cat(Cat(Cat(b, s), Be32(saltLen)), Be32(iter));
  return Cat(b, Bytes(32, 0));
}

// One encrypted record of plain under the crafted batch key: class and key
// type as given, the public half pub after the cipher text, the public
// length field pubLen.
Bytes Record(const Crafted &c, uint32_t domainId, const Bytes &plain, uint32_t ivLen,
             uint32_t pubLen, int32_t encLenOverride, uint8_t klass, uint16_t keyType,
             const Bytes &pub) {
  uint8_t iv[32] = {};
  memset(iv, 0x42, ivLen < 32 ? ivLen : 32);
  Bytes cipher(plain.size() + 16);
  int len = 0, fin = 0;
  EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(e, nullptr, nullptr, c.key, iv);
  EVP_EncryptUpdate(e, cipher.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(e, cipher.data() + len, &fin);
  EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + plain.size());
  EVP_CIPHER_CTX_free(e);
  Bytes head(iv, iv + 32);
  head = Cat(head, Be32(ivLen));
  // Key information: domain, key id, 0, key type, status 1, from 0, dates.
  head = Cat(head, Be32(domainId));
  head = Cat(head, Be32(9));
  head = Cat(head, {0, 0, uint8_t(keyType >> 8), uint8_t(keyType), 1, 0});
  head = Cat(head, {0x07, 0xe8, 5, 6, 7, 8, 9, 1, 0x07, 0xf2, 5, 6, 7, 8, 9, 6});
  head.push_back(klass);
  uint32_t encLen = encLenOverride >= 0 ? uint32_t(encLenOverride) : uint32_t(cipher.size());
  head = Cat(Cat(head, Be32(encLen)), Be32(pubLen));
  return Cat(Cat(head, cipher), pub);
}

// One encrypted master-key record (type 3, class 1).
Bytes EncRecord(const Crafted &c, uint32_t domainId, const Bytes &plain, uint32_t ivLen = 12,
                uint32_t pubLen = 0, int32_t encLenOverride = -1) {
  return Record(c, domainId, plain, ivLen, pubLen, encLenOverride, 1, 3, {});
}

// One encrypted orsel-key record: the private half pri, the public half pub.
Bytes OrselRecord(const Crafted &c, uint32_t domainId, const Bytes &pri, const Bytes &pub,
                  uint8_t klass = 2, uint16_t keyType = 4) {
  return Record(c, domainId, pri, 12, uint32_t(pub.size()), -1, klass, keyType, pub);
}

Bytes Stream(const Bytes &param, uint32_t count, const std::vector<Bytes> &records) {
  Bytes s = Cat(WireHeader(1, 1, 84), param);
  s = Cat(s, WireHeader(0, 1, 32 + count * 75, 3));
  for (const Bytes &r : records) s = Cat(s, r);
  uint8_t d[32];
  SHA256(s.data(), s.size(), d);
  return Cat(s, Bytes(d, d + 32));
}

TEST_F(SyncBatchTest, AgentChecksOfCraftedEncryptedStreams) {
  Crafted c;
  c.share.cipherAlg = 9;
  c.share.kdfAlg = 3076;
  c.share.secretLen = 32;
  memset(c.share.secret, 0x61, 32);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(c.share.secret), 32, c.salt.data(),
                              16, 1, EVP_sha256(), 32, c.key),
            1);
  const Bytes good = Bytes(32, 0x99);
  AddOrselDomains(ctx);
  const Bytes pri = Bytes(32, 0x55), pub = Bytes(65, 0x66);
  const Bytes p1 = ParamHeader(1, 16, 1, 0, c.salt), p2 = ParamHeader(2, 16, 1, 0, c.salt);
  using Want = std::vector<std::pair<uint32_t, uint32_t>>;  // domain, key class
  struct Case {
    const char *name;
    Bytes stream;
    uint64_t code;
    Want want = {{2, 1}};
  } cases[] = {
      {"one key", Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 2, good)}), 0},
      {"iterations 2", Stream(ParamHeader(1, 16, 2, 0, c.salt), 1, {EncRecord(c, 2, good)}), 360},
      {"salt 33", Stream(ParamHeader(1, 33, 1, 0, c.salt), 1, {EncRecord(c, 2, good)}), 365},
      {"removed domains 1025", Stream(ParamHeader(1, 16, 1, 1025, c.salt), 1, {}), 297},
      {"key count 4097", Stream(ParamHeader(4097, 16, 1, 0, c.salt), 1, {}), 267},
      {"165-byte key", Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 2, Bytes(165, 1))}),
       258},
      {"113-byte key", Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 2, Bytes(113, 1))}),
       258},
      // The longest record the format admits decrypts into the buffer whole.
      {"1084-byte record",
       Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 2, Bytes(1068, 1))}), 258},
      {"1085-byte record",
       Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 2, Bytes(1069, 1))}), 2018},
      {"IV length 33", Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 2, good, 33)}), 366},
      {"public key 513",
       Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 2, good, 12, 513)}), 2018},
      {"local domain", Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, kLocalDomain, good)}),
       292},
      {"domain 1500", Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 1500, good)}), 265},
      {"domain not configured", Stream(ParamHeader(1, 16, 1, 0, c.salt), 1, {EncRecord(c, 9, good)}),
       292},
      // Orsel records.
      {"orsel key", Stream(p1, 1, {OrselRecord(c, kOrselDomain, pri, pub)}), 0, {{3, 2}}},
      {"a master key and an orsel key",
       Stream(p2, 2, {EncRecord(c, 2, good), OrselRecord(c, kOrselDomain, pri, pub)}), 0,
       {{2, 1}, {3, 2}}},
      {"1000-byte private part, 512-byte public part",
       Stream(p1, 1, {OrselRecord(c, kOrselDomain, Bytes(984, 7), Bytes(512, 8))}), 0, {{3, 2}}},
      {"1000-byte private part, 596-byte public part",
       Stream(p1, 1, {OrselRecord(c, kOrselDomain, Bytes(984, 7), Bytes(596, 8))}), 2018},
      {"private half over 1032 bytes",
       Stream(p1, 1, {OrselRecord(c, kOrselDomain, Bytes(1033, 7), pub)}), 151},
      {"the same orsel key twice",
       Stream(p2, 2, {OrselRecord(c, kOrselDomain, pri, pub), OrselRecord(c, kOrselDomain, pri, pub)}),
       2005},
      {"orsel key in a symmetric domain", Stream(p1, 1, {OrselRecord(c, 2, pri, pub)}), 292},
      {"master key in an orsel domain", Stream(p1, 1, {EncRecord(c, kOrselDomain, good)}), 292},
      {"orsel key of a local domain", Stream(p1, 1, {OrselRecord(c, kLocalOrsel, pri, pub)}), 292},
      {"class 2 with a symmetric key type",
       Stream(p1, 1, {OrselRecord(c, kOrselDomain, pri, pub, 2, 3)}), 292},
      {"class 1 with an asymmetric key type",
       Stream(p1, 1, {Record(c, 2, good, 12, 0, -1, 1, 4, {})}), 292},
      {"class 3", Stream(p1, 1, {OrselRecord(c, kOrselDomain, pri, pub, 3, 4)}), 151},
  };
  for (const Case &k : cases) {
    KzrHostRecordClear();
    std::vector<std::string> before = Keys(ctx, false), orselBefore = OrselKeys(ctx, false);
    MemStream s;
    s.data = k.stream;
    KzrSyncDomainResult entries[2] = {};
    KzrSyncInfo info = {0, 2, 0, entries};
    EXPECT_EQ(MemAgentRecvMkByDomain(ctx, 2058, 0x404, &info, &s, MemRecv, KZR_SYNC_MODE_ENCRYPTED,
                                     &c.share, nullptr),
              k.code)
        << k.name;
    if (k.code == 0) {
      Want got;
      for (uint32_t i = 0; i < info.count; i++) got.push_back({entries[i].domainId, entries[i].keyClass});
      EXPECT_EQ(got, k.want) << k.name;
      for (const auto &w : k.want) {
        EXPECT_EQ(OfDomains(w.second == 1 ? Keys(ctx, false) : OrselKeys(ctx, false), {w.first}).size(),
                  1u)
            << k.name;
      }
    } else {
      EXPECT_EQ(Keys(ctx, false), before) << k.name;
      EXPECT_EQ(OrselKeys(ctx, false), orselBefore) << k.name;
    }
  }
  // Receive-mode checks come before anything is read.
  MemStream s;
  s.data = Bytes(100, 0);
  KzrSyncDomainResult entries[2] = {};
  KzrSyncInfo two = {0, 2, 0, entries};
  KzrSyncInfo none = {0, 0, 0, entries};
  ASSERT_EQ(KzrSetRoleType(ctx, 0), 0u);
  EXPECT_EQ(KzrAgentRecvMkEx(&s, MemRecv, 2057, &two, 0x404), 297u);
  EXPECT_EQ(KzrAgentRecvMkEx(&s, MemRecv, 2058, &none, 0x404), 151u);
  EXPECT_EQ(KzrAgentRecvMkEx(&s, MemRecv, 2059, &two, 0x404), 151u);
  EXPECT_EQ(s.pos, 0u);
}

// Keys held by the trusted application travel encrypted through its batch
// commands, whichever side is in enclave mode; the records on the wire are
// those of software, so the agent ends with exactly the master's shared keys.
// The master's batches close after every 30 records it takes.
TEST_F(SyncBatchTest, EncryptedBatchesWithEitherSideInTheTrustedApplication) {
  struct Case {
    const char *name;
    bool masterTee, agentTee;
    uint32_t extraShared;               // keys of domain 2 beside the set-up's
    uint32_t domain;                    // the one domain sent, or 2056
    std::vector<uint32_t> batchRecords; // records per command 13 of the master
  };
  // The master's shared keys: 2 of domain 2 and 3 of domains 0 and 1 (its
  // first key included), plus the extra ones of domain 2. With domain 2
  // alone the three keys before it are skipped: a batch still takes 30.
  const Case cases[] = {
      {"enclave master, software agent", true, false, 0, KZR_ALL_DOMAINS, {5}},
      {"both in enclave mode, 31 keys", true, true, 26, KZR_ALL_DOMAINS, {30, 1}},
      {"enclave master, 30 keys", true, false, 25, KZR_ALL_DOMAINS, {30}},
      {"enclave master, 30 keys of domain 2 after 3 not sent", true, true, 28, kSharedDomain, {30}},
      {"enclave master, 59 keys of domain 2 after 3 not sent", true, false, 57, kSharedDomain,
       {30, 29}},
      {"software master, enclave agent, 31 keys", false, true, 26, KZR_ALL_DOMAINS, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RestartMaster(c.masterTee, c.extraShared);
    SyncLink link;
    ForkAgent(
        &link,
        RecvOnce,
        false, c.agentTee);
    zph::ClearCallLog();
    KzrSyncCtx *s = nullptr;
    ASSERT_EQ(KzrCreateSyncCtx(&s, &link.master, SyncSockSend, &link.master, SyncSockRecv), 0u);
    KzrSyncSendEntry one = {c.domain, {}};
    KzrSyncSendList list = {1, &one};
    EXPECT_EQ(KzrSyncSendKey(s, &list), 0u);
    KzrFinalSyncCtx(s);
    AgentView v = JoinAgent(&link);
    ASSERT_EQ(v.code, 0u);
    std::vector<std::string> shared = Keys(ctx, true);
    EXPECT_EQ(shared.size(), 5u + c.extraShared);
    std::vector<uint32_t> sent = {0, 1, 2};
    if (c.domain != KZR_ALL_DOMAINS) sent = {c.domain};
    EXPECT_EQ(OfDomains(v.keys, sent), OfDomains(shared, sent));
    EXPECT_EQ(OfDomains(v.keys, {kLocalDomain}), v.localBefore);
    EXPECT_EQ(v.localBefore.size(), 1u);
    std::vector<uint32_t> records;
    for (const zph::CallRecord &r : zph::CallLog()) {
      if (r.cmd != KZR_TA_SK_ENCRYPT_MK) continue;
      // Plain batch records of one blob length each.
      uint32_t one = KZR_TEE_PLAIN_HEAD + MkAtLen(ctx);
      records.push_back(uint32_t(r.sizes[2] / one));
    }
    EXPECT_EQ(records, c.batchRecords);
  }
}

// Replies of the trusted application shorter than the records they hold:
// the side that sees one stops with 152 and the agent keeps its files.
TEST_F(SyncBatchTest, ShortBatchRepliesOfTheTrustedApplication) {
  struct Case {
    const char *name;
    bool agentSide;  // the agent's command 14 instead of the master's 13
    size_t len;      // reported output length
    const char *log;
  };
  const Case cases[] = {
      {"master: part of a head", false, 70, "out key len is short, outMkLen:75, buffLen:70."},
      {"master: head without its data", false, 80, "out key len is short"},
      {"agent: part of a head", true, 100, "out buff is not match, ret= 152."},
      {"agent: head without its data", true, 110, "out buff is not match, ret= 152."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RestartMaster(true, 0);
    SyncLink link;
    ForkAgent(
        &link,
        [&](SyncEnd *end) -> uint64_t {
          if (c.agentSide) zph::ForceOutputLen(KZR_TA_SK_DECRYPT_MK, 3, c.len);
          KzrSyncCtx *s = nullptr;
          uint64_t ret = KzrCreateSyncCtx(&s, end, SyncSockSend, end, SyncSockRecv);
          if (ret == 0) ret = KzrSyncRecvKey(s);
          if (c.agentSide && ret == KZR_ERR_BUFF_SMALL && !LoggedText(c.log)) ret = 98;
          KzrFinalSyncCtx(s);
          return ret;
        },
        false, c.agentSide);
    if (!c.agentSide) zph::ForceOutputLen(KZR_TA_SK_ENCRYPT_MK, 3, c.len);
    KzrHostRecordClear();
    KzrSyncCtx *s = nullptr;
    ASSERT_EQ(KzrCreateSyncCtx(&s, &link.master, SyncSockSend, &link.master, SyncSockRecv), 0u);
    KzrSyncSendEntry all = {KZR_ALL_DOMAINS, {}};
    KzrSyncSendList list = {1, &all};
    uint64_t sent = KzrSyncSendKey(s, &list);
    KzrFinalSyncCtx(s);
    zph::ResetControls();
    AgentView v = JoinAgent(&link);
    if (c.agentSide) {
      EXPECT_EQ(v.code, uint64_t{KZR_ERR_BUFF_SMALL});
    } else {
      EXPECT_EQ(sent, uint64_t{KZR_ERR_BUFF_SMALL});
      EXPECT_TRUE(LoggedText(c.log));
      EXPECT_NE(v.code, 0u);
    }
    EXPECT_TRUE(v.filesSame);
  }
}

// A plain batch of the application's keys is refused on both sides, the
// plain setting notwithstanding, before anything is exchanged.
TEST_F(SyncBatchTest, PlainBatchIsRefusedInEnclaveMode) {
  RestartMaster(true, 0);
  ctx->plainSyncAllowed = 1;
  MemStream out;
  uint32_t all = KZR_ALL_DOMAINS;
  KzrBatchDomainList list = {1, &all};
  EXPECT_EQ(KzrMasterBatchSendMk(&list, &out, MemSend), 706u);
  EXPECT_TRUE(out.data.empty());
  ASSERT_EQ(KzrSetRoleType(ctx, 0), 0u);
  MemStream in;
  in.data = Bytes(100, 0);
  EXPECT_EQ(KzrAgentRecvMkEx(&in, MemRecv, 2056, nullptr, 0x404), 706u);
  EXPECT_EQ(in.pos, 0u);
  EXPECT_TRUE(LoggedText("CacNotSupportUnderTee - "));
  ctx->plainSyncAllowed = 0;
}

// ---- orsel keys ---------------------------------------------------------------------------

// The number of notifications of type 15 the host got.
size_t SyncBatchNotifications() {
  size_t n = 0;
  for (size_t i = 0; i < KzrHostNotifyCount(); i++) {
    KzrHostNotifyEntry e;
    KzrHostNotifyGet(i, &e);
    if (e.code == 15) n++;
  }
  return n;
}

// The negotiated road with orsel keys asked for by either control flag: the
// agent then holds exactly the master's shared orsel keys beside the master
// keys, its local keys (master and orsel) as they were, and a result of key
// class 2 for the orsel domain; without the flags only master keys travel
// and the host hears of it through notification 15.
TEST_F(SyncBatchTest, OrselKeysTravelInNegotiatedBatchesWhenAskedFor) {
  UseOrselKeys();
  struct Case {
    const char *name;
    uint32_t flagA, flagB;
    std::vector<uint32_t> send;
    std::vector<uint32_t> mkDomains;  // master-key domains the agent then holds as the master's
    bool orsel;                       // the orsel keys travel
  } cases[] = {
      {"flag A, all domains", 1, 0, {KZR_ALL_DOMAINS}, {0, 1, 2}, true},
      {"flag B alone, the orsel domain", 0, 1, {kOrselDomain}, {}, true},
      {"both flags, two domains", 1, 1, {kSharedDomain, kOrselDomain}, {2}, true},
      {"no flag", 0, 0, {kSharedDomain, kOrselDomain}, {2}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SyncLink link;
    ForkAgent(&link, [&](SyncEnd *end) -> uint64_t {
      KzrSyncCtx *s = nullptr;
      uint64_t ret = KzrCreateSyncCtx(&s, end, SyncSockSend, end, SyncSockRecv);
      if (ret == 0) ret = KzrSyncRecvKey(s);
      KzrSyncDomainResult entries[8] = {};
      KzrSyncInfo info = {0, 8, 0, entries};
      if (ret == 0) ret = KzrGetRecvResult(s, &info);
      KzrFinalSyncCtx(s);
      // The orsel domain has class 2 and a new active key; the others class 1.
      std::vector<uint32_t> want = c.mkDomains;
      if (c.orsel) want.push_back(kOrselDomain);
      std::vector<uint32_t> got;
      for (uint32_t i = 0; ret == 0 && i < info.count; i++) {
        const KzrSyncDomainResult &e = entries[i];
        got.push_back(e.domainId);
        bool orsel = e.domainId == kOrselDomain;
        if (e.keyClass != (orsel ? 2u : 1u) || (orsel && e.result != 1)) ret = 98;
      }
      if (ret == 0 && got != want) ret = 99;
      return ret;
    });
    KzrHostRecordClear();
    EXPECT_EQ(SendNegotiated(&link, c.flagA, c.flagB, c.send), 0u);
    AgentView v = JoinAgent(&link);
    ASSERT_EQ(v.code, 0u);
    EXPECT_EQ(OfDomains(v.keys, c.mkDomains), OfDomains(Keys(ctx, true), c.mkDomains));
    std::vector<std::string> orsel = OfDomains(OrselKeys(ctx, true), {kOrselDomain});
    ASSERT_EQ(orsel.size(), 2u);
    EXPECT_EQ(OfDomains(v.keys, {kOrselDomain}), c.orsel ? orsel : std::vector<std::string>());
    EXPECT_EQ(OfDomains(v.keys, {kLocalDomain, kLocalOrsel}), v.localBefore);
    EXPECT_EQ(v.localBefore.size(), 2u);
    EXPECT_EQ(SyncBatchNotifications(), c.orsel ? 0u : 1u);
  }
}

// On the plain road (negotiation capability 0, plain setting on) orsel keys
// asked for stay behind: plain records carry master keys only.
TEST_F(SyncBatchTest, OrselKeysStayOffThePlainRoad) {
  UseOrselKeys();
  ctx->plainSyncAllowed = 1;
  SyncLink link;
  ForkAgent(
      &link,
      RecvAsOldPeer,
      true);
  KzrHostRecordClear();
  KzrSyncCtx *s = nullptr;
  ASSERT_EQ(KzrCreateSyncCtx(&s, &link.master, SyncSockSend, &link.master, SyncSockRecv), 0u);
  ASSERT_EQ(KzrSetNegoCapability(s, 0), 0u);
  KzrSyncCtrlParam ctrl = {};
  ctrl.asymFlagA = 1;
  ASSERT_EQ(KzrSetSyncCtrlParam(s, &ctrl), 0u);
  KzrSyncSendEntry e[2] = {{kSharedDomain, {}}, {kOrselDomain, {}}};
  KzrSyncSendList list = {2, e};
  EXPECT_EQ(KzrSyncSendKey(s, &list), 0u);
  KzrFinalSyncCtx(s);
  ctx->plainSyncAllowed = 0;
  EXPECT_TRUE(LoggedText("orsel keys are not sent in plain records."));
  AgentView v = JoinAgent(&link);
  ASSERT_EQ(v.code, 0u);
  EXPECT_EQ(OfDomains(v.keys, {kSharedDomain}), OfDomains(Keys(ctx, true), {kSharedDomain}));
  EXPECT_TRUE(OfDomains(v.keys, {kOrselDomain}).empty());
  EXPECT_EQ(OfDomains(v.keys, {kLocalDomain, kLocalOrsel}), v.localBefore);
}

// A second batch of the same orsel keys changes nothing: the agent's files
// are not written again and the domain's result says no new key. The
// agent's store is full by then; the batch replaces keys it holds, so it
// still fits.
TEST_F(SyncBatchTest, UnchangedOrselKeysAreNotWrittenAgain) {
  UseOrselKeys();
  SyncLink link;
  ForkAgent(&link, [&](SyncEnd *end) -> uint64_t {
    KzrSyncCtx *s = nullptr;
    uint64_t ret = KzrCreateSyncCtx(&s, end, SyncSockSend, end, SyncSockRecv);
    if (ret == 0) ret = KzrSyncRecvKey(s);
    Bytes files = ReadFileBytes(a_[0]);
    // One local master key, one local orsel key and the two received.
    if (ret == 0 && KsmCheckKeyNumOverFlow(ctx, ctx->ksfMem, 0) == 0) {
      CfgSetMkMaxCount(ctx, uint32_t(VbrnArrGetCount(ctx->ksfMem->mkArr)) +
                                KsmGetAsymOrselKeyCount(ctx->ksfMem));
    }
    if (ret == 0 && KsmCheckKeyNumOverFlow(ctx, ctx->ksfMem, 1) == 0) ret = 96;
    if (ret == 0) ret = KzrSyncRecvKey(s);
    if (ret == 0 && ReadFileBytes(a_[0]) != files) ret = 98;
    KzrSyncDomainResult entries[2] = {};
    KzrSyncInfo info = {0, 2, 0, entries};
    if (ret == 0) ret = KzrGetRecvResult(s, &info);
    if (ret == 0 && !(info.count == 1 && entries[0].domainId == kOrselDomain &&
                      entries[0].keyClass == 2 && entries[0].result == 0)) {
      ret = 97;
    }
    KzrFinalSyncCtx(s);
    return ret;
  });
  EXPECT_EQ(SendNegotiated(&link, 1, 0, {kOrselDomain}, 2), 0u);
  AgentView v = JoinAgent(&link);
  EXPECT_EQ(v.code, 0u);
  EXPECT_EQ(OfDomains(v.keys, {kOrselDomain}), OfDomains(OrselKeys(ctx, true), {kOrselDomain}));
}

// A byte changed anywhere in a batch of orsel keys: the agent refuses the
// batch with 291 and its files stay as they were.
TEST_F(SyncBatchTest, AByteFlippedInAnOrselRecordLeavesTheAgentAsItWas) {
  UseOrselKeys();
  // Negotiation 292 bytes, then the parameter message and the batch header;
  // the records of domain 3: 75-byte head, private half with its tag, public half.
  const int64_t recs = 20 + 16 + 76 + 180 + 12 + 84 + 12;
  const int64_t first = 75 + (32 + 16) + 65, second = 75 + (48 + 16) + 91;
  const int64_t cases[] = {
      recs + 5,                        // IV
      recs + 36 + 7,                   // key id
      recs + 75 + 3,                   // encrypted private half
      recs + 75 + 32 + 4,              // its tag
      recs + 75 + 48 + 10,             // public half
      recs + first + 75 + 64 + 90,     // last byte of the second public half
      recs + first + second + 5,       // trailer
  };
  for (int64_t at : cases) {
    RelayPlan plan;
    plan.flipAt = at;
    SyncLink link(plan);
    ForkAgent(&link, RecvOnce);
    // The agent leaves as soon as it finds the changed byte: the master's
    // send has either written everything by then or finds the link gone.
    uint64_t sent = SendNegotiated(&link, 1, 0, {kOrselDomain});
    EXPECT_TRUE(sent == 0u || sent == 291u) << at << ": " << sent;
    AgentView v = JoinAgent(&link);
    EXPECT_EQ(v.code, 291u) << at;
    EXPECT_TRUE(v.filesSame) << at;
    EXPECT_TRUE(OfDomains(v.keys, {kOrselDomain}).empty()) << at;
  }
}

// Inserts an orsel key of domain 3 with halves of any length, past the
// limits of key creation, as a store read from elsewhere could hold.
void InsertOrselKey(KzrCtx *ctx, uint32_t keyId, uint32_t pubLen, uint32_t priLen) {
  OrselKsfMem *set = nullptr;
  ASSERT_EQ(KsmGetAsymKsfMem(ctx, ctx->ksfMem, &set), 0u);
  MemOrselKey *k = static_cast<MemOrselKey *>(KZR_MEM_ALLOC(ctx, sizeof(MemOrselKey)));
  memset(k, 0, sizeof(*k));
  k->info.domainId = kOrselDomain;
  k->info.keyId = keyId;
  k->info.keyType = 4;
  k->info.status = 1;
  k->info.createTime = {2024, 5, 6, 7, 8, 9, 1};
  k->info.expireTime = {2034, 5, 6, 7, 8, 9, 6};
  for (auto half : {std::make_pair(&k->pair.pub, pubLen), std::make_pair(&k->pair.pri, priLen)}) {
    half.first->len = half.second;
    half.first->data = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, half.second));
    memset(half.first->data, int(keyId + half.second), half.second);
    uint8_t d[32];
    SHA256(half.first->data, half.second, d);
    memcpy(half.first->hash, d, KZR_MK_HASH_LEN);
  }
  ASSERT_EQ(AddOrselKeyToArray(ctx, ctx->ksfMem, set, k, 0), 0u);
}

// The master's limit on one orsel record, 1596 bytes of encrypted private
// half and public half: a record of exactly 1596 bytes goes out (and an
// agent refuses its 596-byte public half), one byte more stops the batch
// with 152; the largest key that creation admits travels.
TEST_F(SyncBatchTest, OrselRecordLimitsOfTheMaster) {
  AddOrselDomains(ctx);
  KzrSyncShare share = {};
  share.cipherAlg = 9;
  share.kdfAlg = 3076;
  share.secretLen = 32;
  memset(share.secret, 0x61, 32);
  struct Case {
    uint32_t pubLen, priLen;
    uint64_t master, agent;
  } cases[] = {
      {512, 1032, 0, 0},     // 1048 + 512
      {596, 984, 0, 2018},   // 1000 + 596 = 1596
      {597, 984, 152, 291},  // 1000 + 597
  };
  uint32_t keyId = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pubLen);
    VbrnArrRemoveAll(ctx, KzrGetOrselKsfMemByTag(ctx->ksfMem, KZR_ORSEL_ASYM_TAG) == nullptr
                              ? nullptr
                              : KzrGetOrselKsfMemByTag(ctx->ksfMem, KZR_ORSEL_ASYM_TAG)->keys);
    InsertOrselKey(ctx, keyId++, c.pubLen, c.priLen);
    std::vector<std::string> held = OrselKeys(ctx, true);
    uint32_t id = kOrselDomain;
    KzrDomainList domains = {1, &id};
    MemStream s;
    EXPECT_EQ(MemMasterSendBatchMk(ctx, &domains, &s, MemSend, KZR_SYNC_MODE_ENCRYPTED, &share, 1),
              c.master);
    if (c.master == 0) {
      // 84-byte parameters, batch header, one record, trailer.
      EXPECT_EQ(s.data.size(), 12 + 84 + 12 + 75 + (c.priLen + 16) + c.pubLen + 32);
    }
    KzrSyncDomainResult entries[2] = {};
    KzrSyncInfo info = {0, 2, 0, entries};
    s.calls = 0;
    EXPECT_EQ(MemAgentRecvMkByDomain(ctx, 2058, 0x404, &info, &s, MemRecv, KZR_SYNC_MODE_ENCRYPTED,
                                     &share, nullptr),
              c.agent);
    EXPECT_EQ(OrselKeys(ctx, true), held);
  }
}

// The independent decoder reads the orsel records of a captured batch:
// information and public half of each shared orsel key; the private halves
// are nowhere in plain on the wire.
TEST_F(SyncBatchTest, CapturedOrselStreamDecodesIndependently) {
  UseOrselKeys();
  const std::string capture = root->path() + "/capture.bin";
  RelayPlan plan;
  plan.capture = capture;
  SyncLink link(plan);
  ForkAgent(&link, RecvOnce);
  EXPECT_EQ(SendNegotiated(&link, 0, 1, {KZR_ALL_DOMAINS}), 0u);
  ASSERT_EQ(JoinAgent(&link).code, 0u);
  std::string out = RunDecoder(capture);
  ASSERT_NE(out, "ERROR");
  EXPECT_NE(out.find("trailer ok"), std::string::npos);
  std::vector<std::string> orsel;
  size_t enc = 0;
  for (const std::string &l : Split(Bytes(out.begin(), out.end()))) {
    if (l.rfind("orsel ", 0) == 0) orsel.push_back(l);
    if (l.rfind("enc ", 0) == 0) enc++;
  }
  EXPECT_EQ(enc, Keys(ctx, true).size());
  // orsel DOMAIN KEYID TYPE STATUS FROM ENCLEN PUBHEX from the master's lines
  // (DOMAIN KEYID TYPE STATUS FROM DATES PUBHEX PRIHEX).
  std::vector<std::string> want;
  std::string wire = ToHex(ReadFileBytes(capture).data(), ReadFileBytes(capture).size());
  for (const std::string &l : OrselKeys(ctx, true)) {
    std::vector<std::string> f = Fields(l);
    want.push_back("orsel " + f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " +
                   std::to_string(f[7].size() / 2 + 16) + " " + f[6]);
    EXPECT_EQ(wire.find(f[7]), std::string::npos);
  }
  EXPECT_EQ(orsel, want);
}

}  // namespace
}  // namespace kzrtest
