// Synchronisation context, configuration exchange and key-agreement
// negotiation: the algorithm choice, a master and an agent in two processes
// agreeing on each software key agreement, the refusals of every road to
// plain records while the plain setting is off, and each side against a
// scripted peer that sends what a real one would not.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzr_ksf_fixture.h"
#include "kzr_sync_link.h"
#include "kzr_sync_nego.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The capability message is 8 bytes, of which the tests vary the first. Bit 7 of that byte has to
// be set for the exchange to go on: 0x80 passes, while 0x7f and 0x00 end in 554.
Bytes Cap(uint8_t first) {
  Bytes b(8, 0);
  b[0] = first;
  return Cat(WireHeader(2, 1, 8), b);
}
Bytes Support(uint32_t v) { return Cat(WireHeader(5, 1, 4), WireU32(v)); }
// The list has 16 slots of 4 bytes, which makes the 64 in the header. Short lists are filled up
// with 0, and a 0 also ends the list for the reader, so a leading 0 makes an empty list.
Bytes AlgList(std::vector<uint32_t> ids) {
  Bytes b = WireHeader(3, 1, 64);
  ids.resize(16, 0);
  for (uint32_t id : ids) b = Cat(b, WireU32(id));
  return b;
}
// The body is a 164-byte key area followed by the length field, 168 in all. The claimed length is
// independent of the area, so a script can claim 165, one byte more than there is room for.
Bytes Pub(uint32_t len) {
  Bytes b = Cat(WireHeader(4, 1, 168), Bytes(164, 0x11));
  return Cat(b, WireU32(len));
}
Bytes ErrorMsg(uint32_t code) { return Cat(WireHeader(6, 1, 4), WireU32(code)); }

// A started master component (its own key store) and helpers for both
// sides of an exchange.
class SyncNegoTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    ctx->defaultRkCfg.rmkIter = 1000;
    a_ = root->path() + "/ks";
    b_ = root->path() + "/ks.bak";
    // The list of key store paths ends with a null pointer.
    const char *names[3] = {a_.c_str(), b_.c_str(), nullptr};
    CacCryptoUnInit(ctx);
    ASSERT_EQ(VbrnInitializeEx(1, names, nullptr, nullptr), 0u);
  }
  // The component is shut down before TeeTest takes down what it was started on, the reverse of
  // the order in SetUp.
  void TearDown() override {
    VbrnFinalizeEx();
    TeeTest::TearDown();
  }

  // Sending and receiving share one end. Slots beyond the given algorithms stay 0, and an empty
  // list leaves the choice to the default. The caller owns the context and ends it with
  // KzrSyncFinalCtx.
  KzrSyncCtx *NewSyncCtx(SyncEnd *end, std::vector<uint32_t> algs = {}) {
    KzrSyncCtx *s = nullptr;
    EXPECT_EQ(KzrSyncCreateCtx(ctx, &s, end, SyncSockSend, end, SyncSockRecv), 0u);
    KzrSyncCtrlParam ctrl = {};
    for (size_t i = 0; i < algs.size(); i++) ctrl.dhAlg[i] = algs[i];
    EXPECT_EQ(KzrSyncSetCtrlParam(ctx, s, &ctrl), 0u);
    return s;
  }

  struct Side {
    uint32_t cap = 1;
    bool noDh = false;
    bool plainAllowed = false;
    std::vector<uint32_t> algs;
  };
  // Both codes start at all ones, so a result that was not filled in cannot pass for the success
  // code 0.
  struct Outcome {
    uint64_t master = ~0ull, agent = ~0ull;
    KzrSyncShare m = {}, a = {};
    bool agentLoggedRefusal = false;
  };

  // The agent negotiates in a child process, the master here.
  Outcome Negotiate(const Side &master, const Side &agent) {
    Outcome o;
    SyncLink link;
    link.ForkAgent([&](SyncEnd *end, Bytes *out) -> uint64_t {
      KzrHostRecordClear();
      // This changes the child's copy of ctx, which is how the two sides can run with different
      // settings although both start from the same fixture.
      ctx->plainSyncAllowed = agent.plainAllowed ? 1 : 0;
      KzrSyncCtx *s = NewSyncCtx(end, agent.algs);
      s->negoCap = agent.cap;
      // With its function table cleared, this side has no key agreement to offer and has to report
      // that to the peer.
      if (agent.noDh) memset(&s->dhFuns, 0, sizeof(s->dhFuns));
      KzrSyncShare share;
      uint64_t ret = KzrAgentNegotiate(ctx, s, &share);
      KzrSyncFinalCtx(ctx, s);
      // The share travels back as raw bytes, which works because both processes run the same
      // program and so agree on its layout. One byte is appended for the log check, since the
      // child's captured log cannot be seen by the parent.
      out->assign(reinterpret_cast<uint8_t *>(&share), reinterpret_cast<uint8_t *>(&share + 1));
      out->push_back(LoggedText("agent: plain key transfer refused") ? 1 : 0);
      KzrSyncShareClear(&share);
      return ret;
    });
    ctx->plainSyncAllowed = master.plainAllowed ? 1 : 0;
    KzrSyncCtx *s = NewSyncCtx(&link.master, master.algs);
    s->negoCap = master.cap;
    if (master.noDh) memset(&s->dhFuns, 0, sizeof(s->dhFuns));
    o.master = KzrMasterNegotiate(ctx, s, &o.m);
    KzrSyncFinalCtx(ctx, s);
    ChildResult r = link.Join();
    EXPECT_TRUE(r.exited);
    o.agent = r.code;
    // The size is the share plus the flag byte. If the child did not deliver that, the agent's
    // share stays zeroed and the codes in the outcome tell the failure.
    if (r.out.size() == sizeof(KzrSyncShare) + 1) {
      memcpy(&o.a, r.out.data(), sizeof(KzrSyncShare));
      o.agentLoggedRefusal = r.out.back() == 1;
    }
    return o;
  }

  // The real agent here against a scripted master; what the agent sent.
  uint64_t AgentAgainst(const Bytes &script, Bytes *sent, std::vector<uint32_t> algs = {}) {
    // The roles are crossed here: the scripted peer takes the link's agent end, so the real agent
    // runs in this process on the end called master.
    SyncLink link;
    ForkScriptedPeer(&link, script);
    KzrSyncCtx *s = NewSyncCtx(&link.master, algs);
    KzrSyncShare share;
    uint64_t ret = KzrAgentNegotiate(ctx, s, &share);
    KzrSyncFinalCtx(ctx, s);
    // Join closes this end, which ends the peer's reading, so what comes back is everything the
    // agent sent, including a final error message.
    ChildResult r = link.Join();
    *sent = r.out;
    return ret;
  }
  uint64_t MasterAgainst(const Bytes &script, KzrSyncShare *share = nullptr) {
    SyncLink link;
    ForkScriptedPeer(&link, script);
    KzrSyncCtx *s = NewSyncCtx(&link.master);
    KzrSyncShare local;
    uint64_t ret = KzrMasterNegotiate(ctx, s, share != nullptr ? share : &local);
    KzrSyncFinalCtx(ctx, s);
    link.Join();
    return ret;
  }

  std::string a_, b_;
};

// The first entry of list a that also occurs in list b wins, so {6147, 6146} against {6146, 6147}
// gives 6147 and swapping the lists gives 6146. The cipher and the key derivation follow from the
// chosen entry. 7000 is common to both lists but has no such pair, hence 553 and not 551, and the
// outputs stay 0 on every failure.
TEST_F(SyncNegoTest, AlgorithmChoiceFollowsTheFirstList) {
  struct Case {
    std::vector<uint32_t> a, b;
    uint64_t code;
    uint32_t dh, cipher, kdf;
  } cases[] = {
      {{6147, 6146}, {6146, 6147}, 0, 6147, 9, 3076},
      {{6146, 6147}, {6147, 6146}, 0, 6146, 9, 3076},
      {{6148, 6146}, {6146, 6148}, 0, 6148, 9, 3076},
      {{6149}, {6146, 6149}, 0, 6149, 9, 3076},
      {{6150}, {6150}, 0, 6150, 11, 3079},
      {{6147}, {0, 6147}, 551, 0, 0, 0},
      {{0, 6147}, {6147}, 551, 0, 0, 0},
      {{6147}, {6148}, 551, 0, 0, 0},
      // The second list is searched only up to its first 0.
      {{6147}, {6146, 0, 6147}, 551, 0, 0, 0},
      {{7000}, {7000}, 553, 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t a[16] = {}, b[16] = {};
    std::copy(c.a.begin(), c.a.end(), a);
    std::copy(c.b.begin(), c.b.end(), b);
    uint32_t dh = 0, cipher = 0, kdf = 0;
    EXPECT_EQ(KzrAsymGetAlg(ctx, a, 16, b, 16, &dh, &cipher, &kdf), c.code) << c.a[0];
    EXPECT_EQ(dh, c.dh);
    EXPECT_EQ(cipher, c.cipher);
    EXPECT_EQ(kdf, c.kdf);
  }
  uint32_t out[16], empty[16] = {}, listed[16] = {6149, 6147};
  // An empty list is replaced by the single default 6146, while a list with entries is passed
  // through unchanged, order included.
  ASSERT_EQ(KzrCheckDHAlg(ctx, out, 16, empty, 16, nullptr, 0), 0u);
  EXPECT_EQ(out[0], 6146u);
  EXPECT_EQ(out[1], 0u);
  ASSERT_EQ(KzrCheckDHAlg(ctx, out, 16, listed, 16, nullptr, 0), 0u);
  EXPECT_EQ(memcmp(out, listed, sizeof(out)), 0);
  // The software path has no SM2 key agreement; a list ends at its first 0.
  uint8_t table[8];
  uint32_t tableLen = sizeof(table);
  uint32_t sm2[16] = {6147, 6150}, ended[16] = {6147, 0, 6150};
  EXPECT_EQ(KzrCheckCtrlParam(ctx, sm2, table, &tableLen), 552u);
  EXPECT_TRUE(LoggedText("alg support failed 6150."));
  EXPECT_EQ(KzrCheckCtrlParam(ctx, ended, table, &tableLen), 0u);
  KzrSyncCtx *s = nullptr;
  SyncEnd end;
  ASSERT_EQ(KzrSyncCreateCtx(ctx, &s, &end, SyncSockSend, &end, SyncSockRecv), 0u);
  KzrSyncCtrlParam ctrl = {};
  ctrl.dhAlg[0] = 6150;
  EXPECT_EQ(KzrSyncSetCtrlParam(ctx, s, &ctrl), 552u);
  // The algorithm is put back to a supported one so that the flag is the one thing wrong, and 151
  // cannot be confused with the 552 from before.
  ctrl.dhAlg[0] = 6146;
  ctrl.asymFlagA = 2;
  EXPECT_EQ(KzrSyncSetCtrlParam(ctx, s, &ctrl), 151u);
  EXPECT_EQ(KzrSyncSetNegoCapability(s, 2), 151u);
  KzrSyncFinalCtx(ctx, s);
}

// The master's order decides: {6148, 6146} against {6146, 6148} ends at 6148. Equal algorithm
// numbers alone would not prove an agreement, so the secrets computed in the two processes are
// compared over the full length expected for the algorithm.
TEST_F(SyncNegoTest, BothSidesAgreeOnEachSoftwareKeyAgreement) {
  struct Case {
    std::vector<uint32_t> master, agent;
    uint32_t dh, secretLen;
  } cases[] = {
      {{}, {}, 6146, 32},
      {{6147}, {6147}, 6147, 32},
      {{6148}, {6146, 6147, 6148}, 6148, 48},
      {{6149, 6146}, {6146, 6149}, 6149, 66},
      {{6148, 6146}, {6146, 6148}, 6148, 48},
      {{6147, 6146}, {6146, 6147}, 6147, 32},
  };
  for (const Case &c : cases) {
    Side m, a;
    m.algs = c.master;
    a.algs = c.agent;
    Outcome o = Negotiate(m, a);
    // The codes are asserted first because after a failed negotiation there are no secrets worth
    // comparing.
    ASSERT_EQ(o.master, 0u) << c.dh;
    ASSERT_EQ(o.agent, 0u) << c.dh;
    EXPECT_EQ(o.m.plain, 0u);
    EXPECT_EQ(o.m.dhAlg, c.dh);
    EXPECT_EQ(o.a.dhAlg, c.dh);
    EXPECT_EQ(o.m.cipherAlg, 9u);
    EXPECT_EQ(o.m.kdfAlg, 3076u);
    EXPECT_EQ(o.m.secretLen, c.secretLen);
    ASSERT_EQ(o.a.secretLen, c.secretLen);
    EXPECT_EQ(memcmp(o.m.secret, o.a.secret, c.secretLen), 0) << c.dh;
  }
}

// Plain records need the consent of each side separately. In the last row the master has the
// setting on and returns 0 with plain set, yet the agent still refuses with 559, so the master's
// success says nothing about the agent.
TEST_F(SyncNegoTest, EveryRoadToPlainRecordsIsRefusedOnBothSidesUnlessAllowed) {
  struct Case {
    const char *name;
    Side master, agent;
    uint64_t masterCode, agentCode;
    bool plainM, plainA;  // the side took the plain road
  };
  Side oldPeer;
  oldPeer.cap = 0;
  Side noDh;
  noDh.noDh = true;
  Side allowedNoDh = noDh;
  allowedNoDh.plainAllowed = true;
  Side allowed;
  allowed.plainAllowed = true;
  Case cases[] = {
      {"old agent", Side(), oldPeer, 559, 559, false, false},
      {"old master", oldPeer, Side(), 559, 559, false, false},
      {"no DH on the master", noDh, Side(), 559, 559, false, false},
      {"no DH on the agent", Side(), noDh, 559, 559, false, false},
      {"no DH on either", noDh, noDh, 559, 559, false, false},
      {"no DH, plain allowed", allowedNoDh, allowed, 0, 0, true, true},
      {"no DH, plain allowed on the master only", allowedNoDh, Side(), 0, 559, true, false},
  };
  for (const Case &c : cases) {
    KzrHostRecordClear();
    Outcome o = Negotiate(c.master, c.agent);
    EXPECT_EQ(o.master, c.masterCode) << c.name;
    EXPECT_EQ(o.agent, c.agentCode) << c.name;
    EXPECT_EQ(o.m.plain, c.plainM ? 1u : 0u) << c.name;
    EXPECT_EQ(o.a.plain, c.plainA ? 1u : 0u) << c.name;
    // The side whose setting is off says so at error level.
    if (c.agentCode == 559 && !(c.name == std::string("old master"))) {
      // The old master is left out because there the 559 is the code the master sent, not a
      // refusal the agent decided on itself.
      EXPECT_TRUE(o.agentLoggedRefusal) << c.name;
    }
    if (c.masterCode == 559 && c.master.cap == 0) {
      EXPECT_TRUE(LoggedText("master: plain key transfer refused (negotiation capability 0)"));
    }
    // The master logs a different reason for a lack of key agreement than for capability 0, and
    // gives it whichever side the functions are missing on.
    if (c.masterCode == 559 && (c.master.noDh || c.agent.noDh)) {
      EXPECT_TRUE(LoggedText("master: plain key transfer refused (no key-agreement support)"))
          << c.name;
    }
    if (c.plainM) {
      EXPECT_TRUE(LoggedText("master: master keys travel in plain records"));
    }
  }
  // A master that does not negotiate tells the agent why nothing follows.
  KzrHostRecordClear();
  Outcome o = Negotiate(oldPeer, Side());
  EXPECT_EQ(o.agent, 559u);
}

TEST_F(SyncNegoTest, AgentAgainstAScriptedMaster) {
  const Bytes pubOk = Pub(32);
  // The scripts follow the order of the exchange, which is capability, support, algorithm list,
  // public key. A row keeps the earlier steps valid and breaks one, so the code belongs to that
  // step. A code of 0 in this table means that some failure is expected without fixing its value.
  struct Case {
    const char *name;
    Bytes script;
    bool plainAllowed;
    uint64_t code;
    const char *log;
  } cases[] = {
      {"cap without bit 7", Cap(0x7f), false, 554, nullptr},
      {"error in place of cap", ErrorMsg(559), false, 559, nullptr},
      {"plain batch in place of cap", Cat(WireHeader(0, 1, 32), Bytes(32, 0)), false, 559,
       "agent: plain key transfer refused (master without negotiation)"},
      {"plain batch in place of cap, allowed", Cat(WireHeader(0, 1, 32), Bytes(32, 0)), true, 555,
       nullptr},
      {"8-byte error value", Cat(Cap(0x80), Cat(WireHeader(6, 1, 8), {0, 0, 0, 0, 0, 0, 0x12, 0x34})),
       false, 0x1234, nullptr},
      {"8-byte error value 0", Cat(Cap(0x80), Cat(WireHeader(6, 1, 8), Bytes(8, 0))), false, 554,
       "error msg value 0 in place of dh support, no share key negotiated."},
      {"4-byte error", Cat(Cap(0x80), ErrorMsg(300)), false, 300, nullptr},
      {"type 7 in place of support", Cat(Cap(0x80), Cat(WireHeader(7, 1, 4), WireU32(1))), false,
       555, " recv error msg data failed, msg type = 7."},
      {"support length 5", Cat(Cap(0x80), Cat(WireHeader(5, 1, 5), Bytes(5, 0))), false, 306,
       "check header in recv dh support failed, ret = 306"},
      {"list led by 0", Cat(Cap(0x80), Cat(Support(1), AlgList({0, 6146}))), false, 551, nullptr},
      {"public key length 165",
       Cat(Cap(0x80), Cat(Support(1), Cat(AlgList({6146}), Pub(165)))), false, 2018,
       "peerPubKeyInfo.keyLen too much, keyLen: 165"},
      {"public key length 164 of a bad point",
       Cat(Cap(0x80), Cat(Support(1), Cat(AlgList({6147}), Pub(164)))), false, 0, nullptr},
      {"stream ends", Cap(0x80), false, 303, nullptr},
  };
  for (const Case &c : cases) {
    KzrHostRecordClear();
    ctx->plainSyncAllowed = c.plainAllowed ? 1 : 0;
    Bytes sent;
    // The agent lists both 6146 and 6147, so the rows that offer either get past the choice of
    // algorithm and reach the public key.
    uint64_t code = AgentAgainst(c.script, &sent, {6146, 6147});
    if (c.code == 0) {
      EXPECT_NE(code, 0u) << c.name;  // the point is not on the curve
    } else {
      EXPECT_EQ(code, c.code) << c.name;
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(LoggedText(c.log)) << c.name;
    }
    // Every failure is reported to the master in an error message at the end.
    ASSERT_GE(sent.size(), 16u) << c.name;
    Bytes tail(sent.end() - 16, sent.end());
    EXPECT_EQ(tail, ErrorMsg(static_cast<uint32_t>(code))) << c.name;
    EXPECT_TRUE(LoggedText("KzrAgentSyncNewMasterRecvKey failed")) << c.name;
  }
  ctx->plainSyncAllowed = 0;
}

// The master runs with an empty list, so 6146 is all it offers, which is why an agent listing just
// 6148 gives 551. A support value of 2 is handled like 0 and leads to the plain refusal, and an
// error message in place of the public key hands back the agent's own code.
TEST_F(SyncNegoTest, MasterAgainstAScriptedAgent) {
  struct Case {
    const char *name;
    Bytes script;
    bool plainAllowed;
    uint64_t code;
    uint32_t plain;
  } cases[] = {
      {"cap without bit 7", Cap(0x00), false, 554, 0},
      {"old agent refusing", ErrorMsg(559), false, 559, 0},
      {"no support on the agent", Cat(Cap(0x80), Support(0)), false, 559, 0},
      {"no support on the agent, allowed", Cat(Cap(0x80), Support(0)), true, 0, 1},
      {"support 2", Cat(Cap(0x80), Support(2)), false, 559, 0},
      {"list led by 0", Cat(Cap(0x80), Cat(Support(1), AlgList({0, 6146}))), false, 551, 0},
      {"no common algorithm", Cat(Cap(0x80), Cat(Support(1), AlgList({6148}))), false, 551, 0},
      {"public key length 165", Cat(Cap(0x80), Cat(Support(1), Cat(AlgList({6146}), Pub(165)))),
       false, 2018, 0},
      {"error in place of the public key",
       Cat(Cap(0x80), Cat(Support(1), Cat(AlgList({6146}), ErrorMsg(2018)))), false, 2018, 0},
      {"stream ends", Cap(0x80), false, 303, 0},
  };
  for (const Case &c : cases) {
    KzrHostRecordClear();
    ctx->plainSyncAllowed = c.plainAllowed ? 1 : 0;
    KzrSyncShare share;
    EXPECT_EQ(MasterAgainst(c.script, &share), c.code) << c.name;
    // The plain flag is checked after failures as well: a refused negotiation must not leave it
    // set, or keys could be sent unencrypted on the strength of it.
    EXPECT_EQ(share.plain, c.plain) << c.name;
  }
  ctx->plainSyncAllowed = 0;
}

// ---- configuration exchange ----------------------------------------------------------------

Bytes CnfMsg(uint32_t hashAlg, uint32_t len = 28) {
  // The hash id takes the first 4 bytes of the body and the rest is zero, so len must be at least
  // 4. Header and body shrink together: with 27 the message is consistent in itself but has the
  // wrong size.
  Bytes b = Cat(WireHeader(11, 1, len), WireU32(hashAlg));
  return Cat(b, Bytes(len - 4, 0));
}
Bytes Count(uint16_t n) { return Cat(WireHeader(10, 1, 2), {uint8_t(n >> 8), uint8_t(n)}); }
Bytes Response(uint32_t v) { return Cat(WireHeader(20, 1, 4), WireU32(v)); }

TEST_F(SyncNegoTest, ConfigurationExchangeBetweenTwoProcesses) {
  SyncLink link;
  link.ForkAgent([&](SyncEnd *end, Bytes *out) -> uint64_t {
    // The role is set in the child's copy alone. The parent keeps its own, which the checks at the
    // end of the test rely on.
    if (KzrSetRoleType(ctx, 0) != 0) return 1;
    KzrSyncCnf *cnf = nullptr;
    uint64_t ret = KzrAgentRecvCnf(end, &cnf, SyncSockSend, SyncSockRecv);
    // The bytes are copied out before the configuration is given back through its final call.
    if (ret == 0) out->assign(reinterpret_cast<uint8_t *>(cnf), reinterpret_cast<uint8_t *>(cnf + 1));
    KzrAgentRecvCnfFinal(cnf);
    return ret;
  });
  EXPECT_EQ(KzrMasterSendCnf(&link.master, SyncSockSend, SyncSockRecv), 0u);
  ChildResult r = link.Join();
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(r.out.size(), sizeof(KzrSyncCnf));
  KzrSyncCnf got;
  memcpy(&got, r.out.data(), sizeof(got));
  EXPECT_EQ(got.hashAlg, CfgGetHashAlg(ctx));
  // The roles are checked first.
  KzrSyncCnf *cnf = nullptr;
  SyncEnd none;
  // This end has no socket behind it, so the codes come from checks made before any traffic: 279
  // for the role on the agent's call and 151 for the missing callback. Once the role is set to 0,
  // the master's call is the one refused, with 155.
  EXPECT_EQ(KzrAgentRecvCnf(&none, &cnf, SyncSockSend, SyncSockRecv), 279u);
  EXPECT_EQ(KzrMasterSendCnf(&none, nullptr, SyncSockRecv), 151u);
  ASSERT_EQ(KzrSetRoleType(ctx, 0), 0u);
  EXPECT_EQ(KzrMasterSendCnf(&none, SyncSockSend, SyncSockRecv), 155u);
}

TEST_F(SyncNegoTest, AgentConfigurationAgainstAScriptedMaster) {
  // The header still announces 28 bytes while 27 follow. That fails as an incomplete body with
  // 301, unlike a header that itself says 27, which is refused with 306.
  const Bytes cnfCut = [] {
    Bytes b = CnfMsg(0x404);
    b.pop_back();
    return b;
  }();
  // The agent answers each message it handles after the count, and a bad count gets no answer. Up
  // to 10 messages are taken, so 11 gives 299. A message of unknown type is skipped and answered
  // with 0 if its body is at most 512 bytes; 513 gives 306. With a count of 10 and one message
  // present, one answer goes out before the next header fails with 303.
  struct Case {
    const char *name;
    Bytes script;
    uint64_t code;
    Bytes responses;  // what the agent answered
    uint32_t hashAlg;
  } cases[] = {
      {"one configuration", Cat(Count(1), CnfMsg(0x404)), 0, Response(0), 0x404},
      {"count 0", Count(0), 0, {}, 0},
      {"count 11", Cat(Count(11), CnfMsg(0x404)), 299, {}, 0},
      {"count 10 with the stream ending", Cat(Count(10), CnfMsg(0x404)), 303, Response(0), 0},
      {"unknown type, 512-byte body, then a configuration",
       Cat(Count(2), Cat(Cat(WireHeader(12, 1, 512), Bytes(512, 7)), CnfMsg(0x405))), 0,
       Cat(Response(0), Response(0)), 0x405},
      {"unknown type, 513-byte body", Cat(Count(1), Cat(WireHeader(12, 1, 513), Bytes(513, 7))),
       306, Response(306), 0},
      {"hash id not a digest", Cat(Count(1), CnfMsg(9)), 355, Response(355), 0},
      {"configuration of 27 bytes", Cat(Count(1), CnfMsg(0x404, 27)), 306, Response(306), 0},
      {"configuration cut", Cat(Count(1), cnfCut),
       301, Response(301), 0},
      {"count of 3 bytes", Cat(WireHeader(10, 1, 3), {0, 1, 0}), 306, {}, 0},
      {"count missing", WireHeader(10, 1, 2), 298, {}, 0},
  };
  for (const Case &c : cases) {
    SyncLink link;
    ForkScriptedPeer(&link, c.script);
    KzrSyncCnf *cnf = nullptr;
    EXPECT_EQ(KzrSyncAgentRecvCnf(ctx, &cnf, &link.master, SyncSockSend, SyncSockRecv), c.code)
        << c.name;
    if (c.code == 0) {
      // Success hands out a configuration even for a count of 0, with a hash id of 0, so a caller
      // has to be ready for one that nothing was received into.
      ASSERT_NE(cnf, nullptr);
      EXPECT_EQ(cnf->hashAlg, c.hashAlg) << c.name;
    } else {
      // After a failure nothing is handed out, even when an earlier message of the same exchange
      // had been accepted. The final call below is made with the null pointer then.
      EXPECT_EQ(cnf, nullptr);
    }
    KzrSyncAgentRecvCnfFinal(ctx, cnf);
    ChildResult r = link.Join();
    EXPECT_EQ(r.out, c.responses) << c.name;
  }
  // The log is not cleared between the rows, so the lines from the three refusals can be looked up
  // together here.
  EXPECT_TRUE(LoggedText("recv msg len 513 too loog"));
  EXPECT_TRUE(LoggedText("recv msg count 11 too big"));
  EXPECT_TRUE(LoggedText("Hash alg id 9 not supported"));
}

TEST_F(SyncNegoTest, MasterConfigurationAgainstAScriptedAgent) {
  struct Case {
    Bytes script;
    uint64_t code;
  } cases[] = {
      {Response(0), 0},
      {Response(355), 355},
      {Cat(WireHeader(20, 1, 5), Bytes(5, 0)), 306},
      {ErrorMsg(1), 304},
      {WireHeader(20, 1, 4), 307},
      {{}, 303},
  };
  for (const Case &c : cases) {
    SyncLink link;
    ForkScriptedPeer(&link, c.script);
    EXPECT_EQ(KzrSyncMasterSendCnf(ctx, &link.master, SyncSockSend, SyncSockRecv), c.code);
    ChildResult r = link.Join();
    // Count and configuration, with the configured digest.
    Bytes want = Cat(Count(1), CnfMsg(CfgGetHashAlg(ctx)));
    // The peer received the same bytes in every row: the master sends the count and the
    // configuration in full before the answer matters.
    EXPECT_EQ(r.out, want);
  }
  // Not while the trusted application holds the keys.
  PriKzrSysSetEnclave(ctx, 1);
  SyncEnd none;
  // The end has no socket, so 706 has to come from the check of the enclave state before anything
  // is sent or received.
  EXPECT_EQ(KzrSyncMasterSendCnf(ctx, &none, SyncSockSend, SyncSockRecv), 706u);
  KzrSyncCnf *cnf = nullptr;
  EXPECT_EQ(KzrSyncAgentRecvCnf(ctx, &cnf, &none, SyncSockSend, SyncSockRecv), 706u);
  // The state is switched back so that the teardown runs against the component as SetUp started
  // it.
  PriKzrSysSetEnclave(ctx, 0);
}

}  // namespace
}  // namespace kzrtest
