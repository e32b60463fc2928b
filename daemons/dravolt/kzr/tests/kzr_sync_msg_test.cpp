// Synchronisation messages and channel: the wire bytes of headers and
// records, the checks on a received header, the peer's error in place of a
// message, failing sends and receives, the digest of a transfer, per-call
// timing, and a digested transfer between two processes through a relay
// that flips, cuts or stalls the stream.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "kzr_sync_link.h"
#include "kzr_sync_msg.h"
#include "kzr_test_support.h"
#include "vbrn_util.h"

namespace kzrtest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint16_t type, uint16_t version, uint32_t length, uint32_t counter = 0) {
  return WireHeader(type, version, length, counter);
}

// The context is fetched anew for each test once SetUpKzr has run. Tests that fork hand the same
// pointer to the child, which then works on its own copy of the memory, so what the child changes
// in ctx does not reach the parent.
class SyncMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpKzr();
    ctx = GetKzrCtx();
  }
  void TearDown() override { TearDownKzr(); }
  KzrCtx *ctx = nullptr;
};

TEST_F(SyncMsgTest, HeadersAndRecordsAreBigEndianOnTheWire) {
  MemStream s;
  // Two return conventions meet here: SyncSendHeader answers 1 for success, as the transport
  // callbacks do, while SyncSendHeaderWithHash below answers 0 for success and an error code
  // otherwise. Mixing them up turns a failure into a success.
  ASSERT_EQ(SyncSendHeader(ctx, KZR_SYNC_MSG_CNF, 28, &s, MemSend), 1u);
  EXPECT_EQ(s.data, Header(11, 1, 28));
  s.data.clear();
  // A null digest is accepted, so the header goes out without being hashed. The length is the
  // 32-byte fixed part plus one plain record of 196 bytes, 228 in all, and the last argument lands
  // in the counter field.
  ASSERT_EQ(SyncSendHeaderWithHash(ctx, nullptr, 0, 32 + 196, 0x01020304, &s, MemSend), 0u);
  EXPECT_EQ(s.data, Header(0, 1, 228, 0x01020304));

  // Every field of the records that carries a number, converted to network order.
  KzrSyncMk mk{};
  mk.info.domainId = 0x11223344;
  mk.info.keyId = 7;
  mk.info.keyType = 3;
  mk.info.createTime.year = 2024;
  mk.keyLen = 32;
  // The conversion works in place, so from here on mk holds wire bytes and its numeric fields must
  // not be read as host numbers. The year 2024 is 0x07e8 and stands at offset 12, and the key
  // length 32 is 0x20 at offset 28.
  CvtByteOrderForSyncMk(&mk, VBRN_HOST_TO_NET);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&mk);
  EXPECT_EQ(ToHex(p, 4), "11223344");
  EXPECT_EQ(ToHex(p + 8, 2), "0003");
  EXPECT_EQ(ToHex(p + 12, 2), "07e8");
  EXPECT_EQ(ToHex(p + 28, 4), "00000020");

  KzrSyncEncMk enc{};
  enc.ivLen = 12;
  enc.info.domainId = 5;
  enc.info.keyType = 3;
  enc.keyClass = 1;
  enc.encLen = 48;
  enc.pubLen = 0x0102;
  CvtByteOrderForSyncEncMk(&enc, VBRN_HOST_TO_NET);
  p = reinterpret_cast<const uint8_t *>(&enc);
  EXPECT_EQ(ToHex(p + 32, 4), "0000000c");
  EXPECT_EQ(ToHex(p + 36, 4), "00000005");
  EXPECT_EQ(ToHex(p + 46, 2), "0003");
  EXPECT_EQ(p[66], 1);
  // The two lengths follow the single byte keyClass without a gap, at offsets 67 and 71, and end
  // at byte 75, the size BatchHeaderCheck uses for an encrypted record. Padding in the struct
  // would shift them and break the exchange with a peer.
  EXPECT_EQ(ToHex(p + 67, 8), "0000003000000102");

  KzrMkParamHeader ph{};
  ph.domainCount = 2;
  ph.keyCount = 3;
  ph.saltLen = 16;
  ph.iter = 1;
  CvtByteOrderForMkParamHeader(&ph, VBRN_HOST_TO_NET);
  p = reinterpret_cast<const uint8_t *>(&ph);
  EXPECT_EQ(ToHex(p, 8), "0000000200000003");
  EXPECT_EQ(ToHex(p + 44, 8), "0000001000000001");

  KzrSyncCnf cnf{};
  cnf.hashAlg = 0x404;
  VbrnCvtByteOrderForSyncCnf(&cnf, VBRN_HOST_TO_NET);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t *>(&cnf), 4), "00000404");

  // Three source values meet two destination slots: the smaller count bounds the copy, so 1 and 2
  // arrive converted and 3 is dropped.
  uint32_t src[3] = {1, 2, 3}, dst[2] = {0, 0};
  CvtByteOrderForU32Arr(src, 3, dst, 2, VBRN_HOST_TO_NET);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t *>(dst), 8), "0000000100000002");
}

// The checks run in the order type, version, length, and the first mismatch decides the code. The
// row {3, 2, 9} is wrong in all three fields and still gives 304, the code for the type.
TEST_F(SyncMsgTest, CheckHeaderNamesTheFirstFieldThatDiffers) {
  struct Case {
    uint16_t type, version;
    uint32_t length;
    uint64_t code;
    const char *log;
  } cases[] = {
      {2, 1, 8, 0, nullptr},
      {3, 1, 8, 304, "sync header msg type 3 invalid"},
      {3, 2, 9, 304, "sync header msg type 3 invalid"},
      {2, 2, 8, 305, "sync header version 2 invalid"},
      {2, 1, 9, 306, nullptr},
      {2, 1, 7, 306, nullptr},
  };
  for (const Case &c : cases) {
    // LoggedText searches what has been captured so far, so without this a line from an earlier
    // row could satisfy a later one, and the check for an empty log after 306 would fail.
    KzrHostRecordClear();
    KzrSyncMkHeader h = {c.type, c.version, c.length, 0};
    EXPECT_EQ(SyncCheckHeader(ctx, &h, 2, 1, 8), c.code) << c.type << " " << c.version;
    if (c.log != nullptr) {
      EXPECT_TRUE(LoggedText(c.log)) << c.log;
    }
    if (c.code == 306) {
      EXPECT_TRUE(LoggedTexts().empty());
    }
  }
}

// A receive of type 2 (8 bytes) over streams that hold something else.
TEST_F(SyncMsgTest, ReceiveTakesThePayloadOrThePeersCodeAndReadsNothingAfterARefusal) {
  const Bytes body = {0x80, 0, 0, 0, 0, 0, 0, 0};
  // The consumed column shows where reading stopped: 12 is a header alone, 16 a header with a
  // 4-byte error code, 20 a header with the 8-byte payload. A receive that lacks bytes takes none
  // of them, so 11 bytes of header leave pos at 0 and 3 bytes of payload leave it at 12.
  struct Case {
    const char *name;
    Bytes stream;
    uint64_t code;
    size_t consumed;  // bytes of the stream taken
  } cases[] = {
      {"expected", Cat(Header(2, 1, 8), body), 0, 20},
      {"version 2", Cat(Header(2, 2, 8), body), 305, 12},
      {"length 9", Cat(Header(2, 1, 9), Cat(body, {0})), 306, 12},
      {"peer code", Cat(Header(6, 1, 4), {0x12, 0x34, 0x56, 0x78}), 0x12345678, 16},
      {"peer code 559", Cat(Header(6, 1, 4), {0, 0, 0x02, 0x2f}), 559, 16},
      // An error without an error code is not the message it replaced.
      {"peer code 0", Cat(Header(6, 1, 4), {0, 0, 0, 0}), 555, 16},
      {"error of length 8", Cat(Header(6, 1, 8), body), 306, 12},
      {"error version 2", Cat(Header(6, 2, 4), {0, 0, 0, 1}), 305, 12},
      {"other type", Cat(Header(3, 1, 8), body), 555, 12},
      {"batch type", Cat(Header(0, 1, 8), body), 555, 12},
      {"short header", Bytes(11, 0), 303, 0},
      {"no payload", Header(2, 1, 8), 557, 12},
      {"short payload", Cat(Header(2, 1, 8), {0x80, 0, 0}), 557, 12},
      {"no error code", Header(6, 1, 4), 557, 12},
  };
  for (const Case &c : cases) {
    KzrHostRecordClear();
    MemStream s;
    s.data = c.stream;
    uint8_t out[8] = {};
    // A type 6 message is unpacked and its value becomes the return code, for example 0, 0, 0x02,
    // 0x2f gives 559. Any other unexpected type in the table gives 555 here, not the 304 that
    // SyncCheckHeader reports for a wrong type.
    EXPECT_EQ(KzrRecvInfoWithHeader(ctx, nullptr, 2, out, 8, &s, MemRecv), c.code) << c.name;
    EXPECT_EQ(s.pos, c.consumed) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(Bytes(out, out + 8), body);
    }
  }
  // The same wrong-type stream once more, this time for the log line, which has to name both the
  // expected and the received type.
  MemStream s;
  s.data = Cat(Header(3, 1, 8), body);
  uint8_t out[8];
  EXPECT_EQ(KzrRecvInfoWithHeader(ctx, nullptr, 2, out, 8, &s, MemRecv), 555u);
  EXPECT_TRUE(LoggedText("recv msg header failed, expect msg type = 2, real msg type = 3."));
}

// The digest handed to the receive takes in the 12 header bytes and not the payload of four nines.
// A caller that needs the payload covered has to feed it to the digest itself.
TEST_F(SyncMsgTest, ReceiveDigestsTheHeaderOnly) {
  const Bytes hdr = Header(1, 1, 4);
  MemStream s;
  s.data = Cat(hdr, {9, 9, 9, 9});
  void *md = nullptr;
  ASSERT_EQ(CacDigestInit(ctx->cacLibCtx, &md, 0x404), 0u);
  uint8_t out[4];
  ASSERT_EQ(KzrRecvInfoWithHeader(ctx, md, 1, out, 4, &s, MemRecv), 0u);
  uint8_t got[32], want[32];
  // The length goes in as the room in the buffer. The result is compared with SHA256 over the
  // header alone, which also fixes what algorithm 0x404 selects.
  uint32_t len = sizeof(got);
  ASSERT_EQ(CacDigestFinal(ctx->cacLibCtx, &md, got, &len), 0u);
  SHA256(hdr.data(), hdr.size(), want);
  EXPECT_EQ(ToHex(got, 32), ToHex(want, 32));
}

// The failing call is picked by number: a message with a header takes one call for the header and
// a second for its body. Failing call 1 of KzrSendInfoWithHeader gives 302 and failing call 2
// gives 291. A header sent through SyncSendHeaderWithHash counts as data and gives 291, not 302.
TEST_F(SyncMsgTest, FailedSendsAndReceivesGiveTheirCodes) {
  const uint8_t data[4] = {1, 2, 3, 4};
  struct Case {
    const char *name;
    int failCall;
    uint64_t code;
    std::function<uint64_t(MemStream *)> run;
  } cases[] = {
      {"info header", 1, 302,
       [&](MemStream *s) { return KzrSendInfoWithHeader(ctx, 2, data, 4, s, MemSend); }},
      {"info payload", 2, 291,
       [&](MemStream *s) { return KzrSendInfoWithHeader(ctx, 2, data, 4, s, MemSend); }},
      {"response header", 1, 302,
       [&](MemStream *s) { return SyncSendAgentResponse(ctx, s, MemSend, 0); }},
      {"response value", 2, 307,
       [&](MemStream *s) { return SyncSendAgentResponse(ctx, s, MemSend, 0); }},
      {"error message header", 1, 302,
       [&](MemStream *s) { return SyncSendErrorMsg(ctx, s, MemSend, 559); }},
      {"sync data", 1, 291,
       [&](MemStream *s) { return MasterSendSyncData(ctx, nullptr, data, 4, s, MemSend); }},
      {"sync header", 1, 291,
       [&](MemStream *s) { return SyncSendHeaderWithHash(ctx, nullptr, 0, 32, 0, s, MemSend); }},
      {"recv sync data", 1, 291,
       [&](MemStream *s) {
         uint8_t b[4];
         // The stream gets enough bytes for the read, so the error comes from the failure switch
         // and not from a stream that has run dry.
         s->data.assign(4, 0);
         return AgentRecvSyncData(ctx, nullptr, b, 4, s, MemRecv);
       }},
  };
  for (const Case &c : cases) {
    MemStream s;
    s.failCall = c.failCall;
    EXPECT_EQ(c.run(&s), c.code) << c.name;
  }
  KzrHostRecordClear();
  MemStream s;
  s.failCall = 2;
  EXPECT_EQ(SyncSendAgentResponse(ctx, &s, MemSend, 17), 307u);
  EXPECT_TRUE(LoggedText("send agent response value 17 failed"));
  // A null callback is reported as a failed send, which for this function is the return value 0.
  EXPECT_EQ(SyncSendHeader(ctx, 11, 28, &s, nullptr), 0u);
  EXPECT_TRUE(LoggedText("send sync header failed, msg type 11"));
}

// The value the agent sent is returned as it is, for example 0, 0, 1, 0x63 is 256 + 99 = 355. An
// error message of type 6 is not unpacked on this path: it counts as a wrong type and gives 304,
// unlike in KzrRecvInfoWithHeader.
TEST_F(SyncMsgTest, AgentResponseCarriesTheCode) {
  struct Case {
    Bytes stream;
    uint64_t code;
  } cases[] = {
      {Cat(Header(20, 1, 4), {0, 0, 0, 0}), 0},
      {Cat(Header(20, 1, 4), {0, 0, 1, 0x63}), 355},
      {Cat(Header(20, 1, 5), {0, 0, 0, 0, 0}), 306},
      {Cat(Header(6, 1, 4), {0, 0, 0, 1}), 304},
      {Header(20, 1, 4), 307},
      {Bytes(5, 0), 303},
  };
  for (const Case &c : cases) {
    MemStream s;
    s.data = c.stream;
    EXPECT_EQ(SyncRecvAgentResponse(ctx, &s, MemRecv), c.code) << ToHex(c.stream.data(), c.stream.size());
  }
}

// For plain records the count is derived from the length: (424 - 32) / 196 = 2, and 425 or 423 are
// refused because the division leaves a rest. A length of 32 is a valid empty batch, while 31
// would not even cover the fixed part and is refused for encrypted batches too. The count may not
// exceed maxCount in either mode.
TEST_F(SyncMsgTest, BatchHeaderCheck) {
  const uint32_t rec = sizeof(KzrSyncMk);
  struct Case {
    uint16_t type, version;
    uint32_t length;
    uint32_t encrypted, keyCount, maxCount;
    uint64_t code;
    uint32_t count;
  } cases[] = {
      {0, 1, 32 + 2 * rec, 0, 0, 4096, 0, 2},
      {0, 1, 32 + 2 * rec + 1, 0, 0, 4096, 291, 0},
      {0, 1, 32 + 2 * rec - 1, 0, 0, 4096, 291, 0},
      {0, 1, 32 + 195, 0, 0, 4096, 291, 0},
      {0, 1, 32, 0, 0, 4096, 0, 0},
      {0, 1, 31, 0, 0, 4096, 291, 0},
      {0, 1, 31, 1, 3, 4096, 291, 0},
      {1, 1, 32 + rec, 0, 0, 4096, 291, 0},
      {0, 2, 32 + rec, 0, 0, 4096, 291, 0},
      {0, 1, 32 + 3 * rec, 0, 0, 2, 291, 0},
      {0, 1, 32 + 3 * 75, 1, 3, 4096, 0, 3},
      // Encrypted records vary in length: the count is the parameter header's.
      {0, 1, 32 + 75, 1, 7, 4096, 0, 7},
      {0, 1, 32 + 75, 1, 4097, 4096, 291, 0},
  };
  for (const Case &c : cases) {
    KzrSyncMkHeader h = {c.type, c.version, c.length, 0};
    uint32_t count = 0;
    EXPECT_EQ(CheckAgentData(ctx, &h, &count, c.encrypted, c.keyCount, c.maxCount), c.code)
        << c.type << " " << c.version << " " << c.length;
    EXPECT_EQ(count, c.count) << c.length;
  }
}

TEST_F(SyncMsgTest, InfoConversionsKeepEveryFieldAndRefuseBadDates) {
  KzrMkInfo in{};
  in.domainId = 9;
  in.keyId = 10;
  in.keyType = 3;
  in.status = 1;
  in.reserved = 2;
  in.createTime = {2024, 5, 6, 7, 8, 9, 1};
  in.expireTime = {2034, 5, 6, 7, 8, 9, 6};
  KzrOrselMkInfo mid;
  // The target is filled with 0xee first, so a field the conversion leaves out keeps a visible
  // wrong value instead of a lucky zero. That is what gives the check on mid.reserved its meaning.
  memset(&mid, 0xee, sizeof(mid));
  ASSERT_EQ(CopyMkInfoSymToAsym(ctx, &in, &mid), 0u);
  EXPECT_EQ(mid.reserved, 0u);
  KzrOrselMkInfo m = mid;
  EXPECT_EQ(m.keyType, 3u);
  // The 2 that was put into reserved on the symmetric side turns up in keyFrom, and the way back
  // has to restore it for the comparison of the whole struct to hold.
  EXPECT_EQ(m.keyFrom, 2u);
  KzrMkInfo back{};
  ASSERT_EQ(CopyMkInfoAsymToSym(ctx, &mid, &back), 0u);
  EXPECT_EQ(memcmp(&back, &in, sizeof(in)), 0);

  KzrMkInfo bad = in;
  bad.createTime.month = 13;
  EXPECT_EQ(CopyMkInfoSymToAsym(ctx, &bad, &mid), 52u);
  EXPECT_TRUE(LoggedText("VbrnDateTimeCopy() create time fail."));
  // Starting again from the good record leaves just one bad date per attempt. Both dates give code
  // 52, so the log line is what tells them apart.
  bad = in;
  bad.expireTime.day = 0;
  EXPECT_EQ(CopyMkInfoSymToAsym(ctx, &bad, &mid), 52u);
  EXPECT_TRUE(LoggedText("VbrnDateTimeCopy() expired time fail."));
}

uint64_t g_tick = 0;
// Each reading moves the clock on by 3, so a call bracketed by two readings appears to last
// exactly 3, whatever the real time was.
uint64_t SteppingTick() { return g_tick += 3; }

TEST_F(SyncMsgTest, EachCallIsTimedAgainstTheSynchronisationLimit) {
  VbrnAdvanceCallbacks adv{};
  adv.timeTick = SteppingTick;
  ASSERT_EQ(VbrnSetAdvanceCallbacks(ctx, &adv), 0u);
  const uint8_t data[1] = {0};
  struct Case {
    uint32_t limit;
    bool warned;
  } cases[] = {{0, false}, {2, true}, {3, false}, {600, false}};
  // The limit is exclusive and 0 switches the warning off: a duration of 3 is reported against
  // limit 2, but not against 3 or 600.
  for (const Case &c : cases) {
    ctx->opTimeLimit[KZR_OP_SYNC_IO] = c.limit;
    KzrHostRecordClear();
    MemStream s;
    EXPECT_EQ(KzrSendData(ctx, &s, data, 1, MemSend, "unitSend"), 1u);
    EXPECT_EQ(KzrRecvData(ctx, &s, s.data.data(), 1, MemRecv, "unitRecv"), 1u);
    EXPECT_EQ(LoggedText("unitSend opIndex=1 take time=3"), c.warned) << c.limit;
    EXPECT_EQ(LoggedText("unitRecv opIndex=1 take time=3"), c.warned) << c.limit;
  }
}

// ---- two processes ---------------------------------------------------------------------

TEST_F(SyncMsgTest, TwoWayChannelsBetweenTwoProcesses) {
  SyncLink link;
  // The two sides mirror each other: the agent receives before it sends and the master sends
  // before it receives. With the same order on both ends each would wait for the other.
  link.ForkAgent([&](SyncEnd *agent, Bytes *out) {
    uint8_t got[8] = {}, mine[8] = {0x80};
    uint64_t ret = KzrAgentSyncTwoWayChannel(ctx, 2, got, 8, agent, SyncSockRecv, mine, 8, agent,
                                             SyncSockSend);
    // The bytes go out before the code is examined, so the parent can see what arrived even when
    // the exchange failed.
    out->assign(got, got + 8);
    if (ret != 0) return ret;
    // Then an error in place of the answer to the master's next message,
    // once that message is in: a peer that has already gone would make the
    // master's send fail instead.
    uint8_t next[12 + 64];
    if (SyncSockRecv(agent, next, sizeof(next)) != 1) return uint64_t{1};
    return SyncSendErrorMsg(ctx, agent, SyncSockSend, 559);
  });
  uint8_t mine[8] = {0x80, 1}, got[8] = {};
  EXPECT_EQ(KzrMasterSyncTwoWayChannel(ctx, 2, mine, 8, &link.master, SyncSockSend, got, 8,
                                       &link.master, SyncSockRecv),
            0u);
  EXPECT_EQ(got[0], 0x80);
  KzrHostRecordClear();
  uint8_t dh[64];
  // The answer is the error message and not a type 3 message, so the 559 the agent put into it
  // comes back as the result of this call.
  EXPECT_EQ(KzrMasterSyncTwoWayChannel(ctx, 3, dh, 64, &link.master, SyncSockSend, dh, 64,
                                       &link.master, SyncSockRecv),
            559u);
  EXPECT_TRUE(LoggedText("two way channel recv failed, msgType = 3, ret = 559."));
  ChildResult r = link.Join();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.out, Bytes(mine, mine + 8));
}

// The master streams a digested batch of two plain records and its trailer;
// the agent checks the header, reads the records and compares the trailer.
struct TransferResult {
  uint64_t master = 0;
  uint64_t agent = 0;
};

// Both sides hash the header and the records as wire bytes, and the master then sends its digest
// as a trailer. The child reports through its return value, because a test assertion that fails in
// a forked process does not mark the parent's test as failed.
TransferResult DigestedTransfer(KzrCtx *ctx, const RelayPlan &plan, int agentTimeoutMs = 60000) {
  SyncLink link(plan);
  link.ForkAgent([&](SyncEnd *agent, Bytes *) -> uint64_t {
    agent->timeoutMs = agentTimeoutMs;
    void *md = nullptr;
    if (CacDigestInit(ctx->cacLibCtx, &md, 0x404) != 0) return 1;
    KzrSyncMkHeader h;
    uint64_t ret = SyncRecvHeader(ctx, md, &h, agent, SyncSockRecv);
    uint32_t count = 0;
    if (ret == 0) ret = CheckAgentData(ctx, &h, &count, 0, 0, 4096);
    for (uint32_t i = 0; ret == 0 && i < count; i++) {
      KzrSyncMk rec;
      ret = AgentRecvSyncData(ctx, md, reinterpret_cast<uint8_t *>(&rec), sizeof(rec), agent,
                              SyncSockRecv);
    }
    uint8_t trailer[32];
    if (ret == 0) ret = AgentRecvAndCheckHash(ctx, &md, agent, SyncSockRecv, trailer);
    // The digest is still set when an earlier step failed and the trailer check did not get to
    // run, and has to be released then.
    if (md != nullptr) CacDigestReleaseCtx(ctx->cacLibCtx, &md);
    return ret;
  });
  TransferResult res;
  void *md = nullptr;
  EXPECT_EQ(CacDigestInit(ctx->cacLibCtx, &md, 0x404), 0u);
  res.master = SyncSendHeaderWithHash(ctx, md, 0, 32 + 2 * 196, 5, &link.master, SyncSockSend);
  for (int i = 0; res.master == 0 && i < 2; i++) {
    KzrSyncMk rec{};
    rec.info.domainId = i;
    rec.keyLen = 32;
    memset(rec.key, 0x40 + i, 32);
    // The conversion comes before the send because the digest has to cover the bytes that travel:
    // the agent hashes the record as received, without converting it back.
    CvtByteOrderForSyncMk(&rec, VBRN_HOST_TO_NET);
    res.master = MasterSendSyncData(ctx, md, reinterpret_cast<uint8_t *>(&rec), sizeof(rec),
                                    &link.master, SyncSockSend);
  }
  uint8_t digest[64];
  uint32_t len = sizeof(digest);
  EXPECT_EQ(CacDigestFinal(ctx->cacLibCtx, &md, digest, &len), 0u);
  if (res.master == 0) {
    // The trailer is sent with a null digest, since it carries the finished hash and is not part
    // of what was hashed.
    res.master = MasterSendSyncData(ctx, nullptr, digest, 32, &link.master, SyncSockSend);
  }
  ChildResult r = link.Join();
  EXPECT_TRUE(r.exited);
  res.agent = r.code;
  return res;
}

TEST_F(SyncMsgTest, DigestedTransferThroughTheRelay) {
  // The stream is 12 + 392 + 32 = 436 bytes. Of the flipped offsets, 0, 3, 7 and 11 fall in the
  // type, version, length and counter, 12 and 40 in the first record, 208 and 403 are the ends of
  // the second, and 404 and 435 the ends of the trailer. At 11 the counter turns from 5 into 4.
  const int64_t total = 12 + 2 * 196 + 32;
  EXPECT_EQ(DigestedTransfer(ctx, RelayPlan()).agent, 0u);
  // A flipped byte anywhere: header, either record, the trailer.
  for (int64_t at : {int64_t{0}, int64_t{3}, int64_t{7}, int64_t{11}, int64_t{12}, int64_t{40},
                     int64_t{12 + 196}, int64_t{total - 33}, int64_t{total - 32}, total - 1}) {
    RelayPlan plan;
    plan.flipAt = at;
    TransferResult r = DigestedTransfer(ctx, plan);
    // An agent that refuses the header stops reading and goes; the master's
    // later sends may then fail (291) once the relay has closed its side.
    EXPECT_TRUE(r.master == 0 || r.master == KZR_ERR_SYNC_DATA) << at << ": " << r.master;
    EXPECT_EQ(r.agent, 291u) << at;
  }
  // A cut before the header ends, inside a record, before the trailer ends.
  struct Cut {
    int64_t at;
    uint64_t agent;
  } cuts[] = {{0, 303}, {6, 303}, {12, 291}, {100, 291}, {total - 32, 291}, {total - 1, 291}};
  // The code depends on where the stream ends: within the first 12 bytes the header receive fails
  // with 303, after that the missing record or trailer bytes give 291.
  for (const Cut &c : cuts) {
    RelayPlan plan;
    plan.cutAt = c.at;
    EXPECT_EQ(DigestedTransfer(ctx, plan).agent, c.agent) << c.at;
  }
  // A stalled stream: the transport's time-out ends the receive.
  RelayPlan plan;
  plan.stallAt = 100;
  // Byte 100 lies in the first record, so the agent has accepted the header and is waiting for the
  // rest. The sockets stay open, so nothing but the time-out can end the wait; 300 ms replaces the
  // default of 60 seconds.
  EXPECT_EQ(DigestedTransfer(ctx, plan, 300).agent, 291u);
}

}  // namespace
}  // namespace kzrtest
