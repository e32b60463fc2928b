// Key batches with master and agent both in the trusted application
// (stand-in), in one process over an in-memory pipe: master keys and orsel
// keys travel 30 records to a batch and arrive as blobs under the agent's
// own store key; crafted decrypted records test the agent's length limits.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "cac_asym.h"
#include "cac_asym_funs.h"
#include "kzr_ksf_fixture.h"
#include "kzr_sync_batch.h"
#include "kzr_tee_sync.h"
#include "zephane/zephane.h"

namespace kzrtest {
namespace {

constexpr uint32_t kSymDomain = 2;
constexpr uint32_t kAsymDomain = 3;
constexpr uint32_t kLocalDomain = 5;
constexpr uint32_t kLocalAsymDomain = 6;
// A plain batch record of a 32-byte master key: head and the blob.
constexpr uint32_t kMkRecord = 39 + 36 + 32;

struct Pipe {
  std::deque<uint8_t> bytes;
};

uint32_t PipeSend(void *param, const uint8_t *buf, uint32_t len) {
  static_cast<Pipe *>(param)->bytes.insert(static_cast<Pipe *>(param)->bytes.end(), buf, buf + len);
  return 1;
}

uint32_t PipeRecv(void *param, uint8_t *buf, uint32_t len) {
  Pipe *p = static_cast<Pipe *>(param);
  if (p->bytes.size() < len) return 0;
  for (uint32_t i = 0; i < len; i++) {
    buf[i] = p->bytes.front();
    p->bytes.pop_front();
  }
  return 1;
}

void Put32(Bytes *b, size_t at, uint32_t v) { memcpy(b->data() + at, &v, 4); }


// The records of each logged call of cmd, from the size of its batch input
// and a fixed record length.
std::vector<size_t> BatchSizes(uint32_t cmd) {
  std::vector<size_t> out;
  for (const zph::CallRecord &c : zph::CallLog()) {
    if (c.cmd == cmd) out.push_back(c.sizes[2]);
  }
  return out;
}

class TeeSyncTest : public KsfTest {
 protected:
  void SetUp() override {
    KsfTest::SetUp();
    CacAsymSymbolSupport(GetAsymFuns());
    KzrKeyTypeCfg sym = {3, 32, 180, {}}, asym = {4, 32, 180, {}};
    KzrDomainCfg d = {};
    d.domainId = kSymDomain;
    ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u);
    ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, kSymDomain, &sym), 0u);
    d.domainId = kAsymDomain;
    ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u);
    ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, kAsymDomain, &asym), 0u);
    d.domainId = kLocalDomain;
    d.domainKeyFrom = 1;
    d.domainType = 1;
    ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u);
    ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, kLocalDomain, &sym), 0u);
    d.domainId = kLocalAsymDomain;
    ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u);
    ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, kLocalAsymDomain, &asym), 0u);
    EnableEnclave();
    master_ = NewStore(3, 0);
    agent_ = NewStore(3, 0);
    ASSERT_NE(master_, nullptr);
    ASSERT_NE(agent_, nullptr);
    ASSERT_NE(master_->img.primitive, nullptr);
    // One device: the agent's image shares the master's primitive, so one
    // share-key blob serves both sides.
    *agent_->img.primitive = *master_->img.primitive;
    prim_ = *master_->img.primitive;
    MakeShare();
  }
  void TearDown() override {
    ResetAsymFuns();
    ctx->ksfImage = nullptr;
    KsfTest::TearDown();
  }
  // The batch key record over a share key agreed with a software peer.
  void MakeShare() {
    ctx->ksfImage = &master_->img;
    AgreeBatchKey(0x40, &sk_, nullptr);
    ctx->ksfImage = nullptr;
  }
  void AddMk(KzrKsfMem *image, uint32_t domainId, uint32_t keyId) {
    KzrDomainCfg d = {};
    d.domainId = domainId;
    KzrKeyTypeCfg kt = {3, 32, 180, {}};
    ctx->ksfImage = &image->img;
    ASSERT_EQ(CreateMkItemEx(ctx, image, &d, &kt, nullptr, 0, keyId, 0, nullptr), 0u);
    ctx->ksfImage = nullptr;
  }
  // An EC key pair made in the application under the image's key set.
  void AddOrsel(KzrKsfMem *image, uint32_t domainId, uint32_t keyId) {
    OrselKsfMem *set = nullptr;
    ctx->ksfImage = &image->img;
    ASSERT_EQ(KsmGetAsymKsfMem(ctx, image, &set), 0u);
    ctx->ksfImage = nullptr;
    KzrCaAsymReq req = {CacGetDefaultSignAlg(3), 3, 0,
                        reinterpret_cast<const uint8_t *>(image->img.primitive),
                        {set->key, set->keyLen}};
    Bytes ph(8), pub(200), rh(8), pri(300);
    VbrnBuff phb = {ph.data(), 8}, pb = {pub.data(), 200}, rhb = {rh.data(), 8},
             rb = {pri.data(), 300};
    ASSERT_EQ(KzrCaEnvCreateAsymKey(ctx, &req, nullptr, &phb, &pb, &rhb, &rb), 0u);
    MemOrselKey *k = static_cast<MemOrselKey *>(KZR_MEM_ALLOC(ctx, sizeof(MemOrselKey)));
    ASSERT_NE(k, nullptr);
    memset(k, 0, sizeof(*k));
    k->info = AsymKeyInfo(domainId, keyId, 4);
    memcpy(k->pair.pub.hash, ph.data(), 8);
    memcpy(k->pair.pri.hash, rh.data(), 8);
    k->pair.pub.data = static_cast<uint8_t *>(VbrnBuffClone(ctx, pub.data(), pb.len, "", 0));
    k->pair.pub.len = pb.len;
    k->pair.pri.data = static_cast<uint8_t *>(VbrnBuffClone(ctx, pri.data(), rb.len, "", 0));
    k->pair.pri.len = rb.len;
    ASSERT_EQ(AddOrselKeyToArray(ctx, image, set, k, 1), 0u);
  }
  uint64_t Send(uint32_t withOrsel) {
    uint32_t all = KZR_ALL_DOMAINS;
    KzrDomainList domains = {1, &all};
    KzrTeeSyncSendArgs a = {nullptr, master_, &domains, &pipe_, PipeSend, &sk_, withOrsel};
    return KzrCaMasterSkEncMkPrepare(ctx, &a);
  }
  uint64_t Recv(uint32_t count) {
    KzrTeeSyncRecvArgs a = {nullptr, &pipe_, PipeRecv, agent_, &sk_, count, 77};
    return KzrCaAgentRecvTeeKeyAndProcess(ctx, &a);
  }
  // The agent receiving one crafted encrypted record of kind and domain,
  // the application's reply being the decrypted record given.
  uint64_t RecvWithDecrypted(uint8_t kind, uint32_t domainId, const Bytes &decrypted) {
    Bytes head(75, 0);
    head[32 + 3] = 16;  // IV length, network order
    uint32_t be = __builtin_bswap32(domainId);
    memcpy(&head[36], &be, 4);
    head[36 + 30] = kind;
    head[67 + 3] = 48;  // first length, network order
    pipe_.bytes.assign(head.begin(), head.end());
    pipe_.bytes.insert(pipe_.bytes.end(), 48, 0x21);
    zph::SetAnswer(14, decrypted, 0);
    uint64_t ret = Recv(1);
    zph::ResetControls();
    return ret;
  }
  // A decrypted record (103-byte head) with first and second lengths.
  static Bytes Decrypted(uint8_t kind, uint32_t domainId, uint32_t keyId, uint32_t first,
                         uint32_t second) {
    Bytes r(103 + first + second, 0x3C);
    KzrOrselMkInfo info = AsymKeyInfo(domainId, keyId, kind == 1 ? 3 : 4);
    memcpy(r.data(), &info, 30);
    r[30] = kind;
    Put32(&r, 95, first);
    Put32(&r, 99, second);
    return r;
  }

  KzrKsfMem *master_ = nullptr, *agent_ = nullptr;
  KzrCaEnvSkRec sk_ = {};
  Pipe pipe_;
};

// Batches close after every 30 records taken, however sparse the
// selection: keys of a local domain are never sent and do not count.
TEST_F(TeeSyncTest, MasterKeyBatchesOfThirty) {
  struct Case {
    const char *name;
    uint32_t keys;
    int32_t localAt;  // position (from 1) of a local-domain key, or 0
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {"31 keys", 31, 0, {30, 1}},
      {"30 keys", 30, 0, {30}},
      {"60 keys, the 30th local", 60, 30, {30, 29}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t i = VbrnArrGetCount(master_->mkArr) - 1; i >= 0; i--) {
      VbrnArrRemoveAt(ctx, master_->mkArr, i);
    }
    for (uint32_t i = 1; i <= c.keys; i++) {
      AddMk(master_, int32_t(i) == c.localAt ? kLocalDomain : kSymDomain, i);
    }
    pipe_.bytes.clear();
    zph::ClearCallLog();
    ASSERT_EQ(Send(0), 0u);
    std::vector<size_t> got;
    for (size_t n : BatchSizes(13)) got.push_back(n / kMkRecord);
    EXPECT_EQ(got, c.batches);
  }
}

// Master keys and orsel keys from a master to an agent: the agent holds the
// same plain master keys under its own blobs, and orsel keys whose private
// records its own store key opens (they sign for the public key sent).
TEST_F(TeeSyncTest, MasterKeysAndOrselKeysReachTheAgent) {
  for (uint32_t i = 1; i <= 3; i++) AddMk(master_, kSymDomain, i);
  AddMk(master_, kLocalDomain, 1);
  for (uint32_t i = 1; i <= 31; i++) AddOrsel(master_, kAsymDomain, i);
  // The agent's key set exists already, with a store key of its own.
  OrselKsfMem *agentSet = nullptr;
  ctx->ksfImage = &agent_->img;
  ASSERT_EQ(KsmGetAsymKsfMem(ctx, agent_, &agentSet), 0u);
  ctx->ksfImage = nullptr;
  const OrselKsfMem *masterSet = KzrGetOrselKsfMemByTag(master_, KZR_ORSEL_ASYM_TAG);
  ASSERT_NE(ExportPlain(Bytes(agentSet->key, agentSet->key + agentSet->keyLen)),
            ExportPlain(Bytes(masterSet->key, masterSet->key + masterSet->keyLen)));

  zph::ClearCallLog();
  ASSERT_EQ(Send(1), 0u);
  EXPECT_EQ(BatchSizes(13).size(), 3u);  // one of master keys, 30 + 1 orsel keys
  zph::ClearCallLog();
  ASSERT_EQ(Recv(34), 0u);
  EXPECT_TRUE(pipe_.bytes.empty());
  EXPECT_EQ(BatchSizes(14).size(), 2u);  // 30 + 4 records
  EXPECT_EQ(agent_->shareUpdateNum, 77u);

  ASSERT_EQ(VbrnArrGetCount(agent_->mkArr), 3);
  for (int32_t i = 0; i < 3; i++) {
    const KzrMemMk *got = static_cast<const KzrMemMk *>(VbrnArrGetAt(agent_->mkArr, i));
    const KzrMemMk *want = static_cast<const KzrMemMk *>(VbrnArrGetAt(master_->mkArr, i));
    EXPECT_EQ(got->info.domainId, kSymDomain);
    EXPECT_EQ(got->info.keyId, want->info.keyId);
    EXPECT_EQ(Bytes(got->hash, got->hash + 8), Bytes(want->hash, want->hash + 8));
    EXPECT_EQ(ExportPlain(Bytes(got->key, got->key + got->keyLen)),
              ExportPlain(Bytes(want->key, want->key + want->keyLen)));
  }
  ASSERT_EQ(VbrnArrGetCount(agentSet->keys), 31);
  KzrCaAsymReq req = {CacGetDefaultSignAlg(3), 3, 0,
                      reinterpret_cast<const uint8_t *>(agent_->img.primitive),
                      {agentSet->key, agentSet->keyLen}};
  for (int32_t i = 0; i < 31; i++) {
    const MemOrselKey *got = static_cast<const MemOrselKey *>(VbrnArrGetAt(agentSet->keys, i));
    const MemOrselKey *want = static_cast<const MemOrselKey *>(VbrnArrGetAt(masterSet->keys, i));
    EXPECT_EQ(memcmp(&got->info, &want->info, sizeof(got->info)), 0) << i;
    EXPECT_EQ(Bytes(got->pair.pri.hash, got->pair.pri.hash + 8),
              Bytes(want->pair.pri.hash, want->pair.pri.hash + 8))
        << i;
    EXPECT_EQ(Bytes(got->pair.pub.data, got->pair.pub.data + got->pair.pub.len),
              Bytes(want->pair.pub.data, want->pair.pub.data + want->pair.pub.len))
        << i;
    if (i % 10 != 0) continue;
    Bytes msg(20, uint8_t(i)), sig(80);
    VbrnBuff blob = {got->pair.pri.data, got->pair.pri.len}, data = {msg.data(), 20};
    VbrnBuff s = {sig.data(), 80};
    ASSERT_EQ(KzrCaEnvSign(ctx, &req, &blob, &data, &s), 0u) << i;
    CacConstBuf pubc = {got->pair.pub.data, got->pair.pub.len}, datac = {msg.data(), 20};
    CacConstBuf sigc = {sig.data(), s.len};
    EXPECT_EQ(CacAsymVerify(ctx, 3, CacGetDefaultSignAlg(3), &pubc, &datac, &sigc), 0u) << i;
  }
}

// Orsel keys go out only with the flag, and only those of shared domains.
TEST_F(TeeSyncTest, OrselKeysOnlyWithTheFlagAndOfSharedDomains) {
  AddMk(master_, kSymDomain, 1);
  AddOrsel(master_, kLocalAsymDomain, 1);
  AddOrsel(master_, kAsymDomain, 1);
  const OrselKsfMem *set = KzrGetOrselKsfMemByTag(master_, KZR_ORSEL_ASYM_TAG);
  const MemOrselKey *shared = nullptr;
  for (int32_t i = 0; i < VbrnArrGetCount(set->keys); i++) {
    const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
    if (k->info.domainId == kAsymDomain) shared = k;
  }
  ASSERT_NE(shared, nullptr);
  const size_t orselRecord = 39 + shared->pair.pri.len + shared->pair.pub.len;
  const struct {
    uint32_t withOrsel;
    std::vector<size_t> batches;
  } cases[] = {{0, {kMkRecord}}, {1, {kMkRecord, orselRecord}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.withOrsel);
    zph::ClearCallLog();
    pipe_.bytes.clear();
    ASSERT_EQ(Send(c.withOrsel), 0u);
    EXPECT_EQ(BatchSizes(13), c.batches);
  }
}

// The agent's checks of received records: a master key of at most 164
// bytes and an orsel key of at most 1596 bytes in both halves after
// decryption; orsel records only for domains of asymmetric keys, and no
// other kinds.
TEST_F(TeeSyncTest, AgentChecksOfRecords) {
  struct Case {
    const char *name;
    uint8_t kind;
    uint32_t domainId, first, second;
    uint64_t ret;
    const char *log;
  };
  const Case cases[] = {
      {"master key of 164 bytes", 1, kSymDomain, 164, 0, 0, nullptr},
      {"master key of 165 bytes", 1, kSymDomain, 165, 0, KZR_ERR_KEY_LEN_CFG,
       "The sym key length is too long."},
      {"orsel key of 1000 + 596 bytes", 2, kAsymDomain, 1000, 596, 0, nullptr},
      {"orsel key of 1000 + 597 bytes", 2, kAsymDomain, 1000, 597, KZR_ERR_KEY_LEN_CFG,
       "The asym key length is too long."},
      {"orsel key in a domain of master keys", 2, kSymDomain, 10, 10, KZR_ERR_DOMAIN_TYPE,
       "domain type is not match with local"},
      {"record of kind 3", 3, kAsymDomain, 10, 10, KZR_ERR_PARAM,
       "Received enc mk class 3 not supported."},
  };
  uint32_t keyId = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t mks = VbrnArrGetCount(agent_->mkArr);
    uint64_t ret = RecvWithDecrypted(c.kind, c.domainId,
                                     Decrypted(c.kind, c.domainId, keyId++, c.first, c.second));
    EXPECT_EQ(ret, c.ret);
    if (c.kind == 1) {
      EXPECT_EQ(VbrnArrGetCount(agent_->mkArr), mks + (c.ret == 0 ? 1 : 0));
    } else {
      // The accepted orsel key stays the only one.
      const OrselKsfMem *set = KzrGetOrselKsfMemByTag(agent_, KZR_ORSEL_ASYM_TAG);
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(VbrnArrGetCount(set->keys), 1);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
}

}  // namespace
}  // namespace kzrtest
