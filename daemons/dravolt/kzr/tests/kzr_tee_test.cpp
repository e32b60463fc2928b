// The trusted-application channel, client and crypto-environment dispatch,
// run against the TA stand-in of libzephane and checked on its call log and
// against Python references.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cac_asym.h"
#include "cac_asym_funs.h"
#include "kzr_tee_fixture.h"
#include "zephane/zephane.h"

using namespace kzrtest;

namespace {

std::string Hex(const Bytes &b) { return ToHex(b.data(), b.size()); }

// ---- TLV requests ----------------------------------------------------------------

TEST_F(TeeTest, TlvItemsEmptyAndRefused) {
  uint8_t value[4] = {1, 2, 3, 4};
  VbrnBuff full = {value, 4};
  VbrnBuff empty = {nullptr, 0};
  VbrnBuff ptrNoLen = {value, 0};
  VbrnBuff lenNoPtr = {nullptr, 4};
  const uint8_t tags[] = {6, 7, 3};
  // An absent item, given as a null pointer or as null data of length 0, still takes its head of
  // one tag byte and four length bytes. The message is therefore 9 + 5 + 9 = 23 bytes. A buffer
  // whose pointer and length disagree makes the whole request fail with 151.
  struct Case {
    const VbrnBuff *second;
    uint64_t ret;
    uint32_t len;
  } cases[] = {{&empty, 0, 9 + 5 + 9}, {nullptr, 0, 9 + 5 + 9}, {&ptrNoLen, 151, 0},
               {&lenNoPtr, 151, 0}};
  for (const Case &c : cases) {
    const VbrnBuff *items[] = {&full, c.second, &full};
    uint8_t *msg = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(KzrConvertParamsToTlv(ctx, tags, 3, items, &msg, &len), c.ret);
    if (c.ret != 0) {
      // A refused request hands out no buffer, so there is nothing to free on this path.
      EXPECT_EQ(msg, nullptr);
      EXPECT_TRUE(Logged("tlv element param check failed 1"));
      continue;
    }
    ASSERT_EQ(len, c.len);
    // Lengths are little-endian: 4, 0, 0, 0 announces four value bytes. The middle item, tag 7,
    // has length 0 and is followed at once by tag 3.
    const uint8_t expect[] = {6, 4, 0, 0, 0, 1, 2, 3, 4, 7, 0, 0, 0, 0,
                              3, 4, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(memcmp(msg, expect, sizeof(expect)), 0);
    // The message belongs to the caller, who clears and frees it with the length that was
    // returned.
    KZR_MEM_CLEAR_FREE(ctx, msg, len);
  }
}

// Results that have a code of their own turn into a small number; the last two rows have none and
// come back unchanged. A caller must therefore expect full 32-bit TEE results beside the
// component's own codes.
TEST(TeeMap, GpResultsToCodes) {
  const struct {
    uint32_t tee, code;
  } table[] = {{0xFFFF0000, 707}, {0xFFFF0001, 705}, {0xFFFF0003, 709}, {0xFFFF0005, 702},
               {0xFFFF0006, 703}, {0xFFFF0008, 708}, {0xFFFF000A, 706}, {0xFFFF0010, 704},
               {13, 715},         {0xFFFF000C, 0xFFFF000C}, {0xFFFF0002, 0xFFFF0002}};
  for (const auto &t : table) EXPECT_EQ(KzrConvertGpToKzr(t.tee), t.code) << std::hex << t.tee;
}

// ---- the channel on the call log ------------------------------------------------------

TEST_F(TeeTest, RefusedIdsAreNeverSent) {
  // The session is open, so the refusals below cannot come from a missing one. Opening it leaves a
  // log entry, which is why the log is cleared before the ids are tried.
  OpenTee();
  zph::ClearCallLog();
  // With the loop below this makes 32 ids: 0, 8, 9, 56, 1000 and the run from 24 to 50.
  std::vector<uint32_t> ids = {0, 8, 9, 56, 1000};
  for (uint32_t id = 24; id <= 50; id++) ids.push_back(id);
  uint8_t b[8] = {};
  VbrnBuff p = {b, 8};
  for (uint32_t id : ids) {
    EXPECT_EQ(KzrInvokeCommandTa(ctx, id, 0, &p, &p, &p, &p), 1u) << id;
  }
  // An empty log shows that the ids were turned away on the application's side and not by the TA.
  EXPECT_TRUE(zph::CallLog().empty());
}

TEST_F(TeeTest, HmacInputLimitAndOutputCapacity) {
  OpenTee();
  CreateRk();
  // One byte more than the limit of 0x100000, so the same buffer serves the refused case and the
  // largest accepted one.
  std::vector<uint8_t> data(0x100001, 0x5a);
  uint32_t req[6] = {CAC_ALG_HMAC_SHA256, 0, 0, 0, 0, 0};
  VbrnBuff rk = {reinterpret_cast<uint8_t *>(&prim_), 952};
  uint8_t mac[100];
  // offered is the output size the TA gets to see. It is the smaller of the caller's capacity and
  // 64: a capacity of 100 is offered as 64, one of 20 as 20. In the last row the TA itself finds
  // the space too small, so the call is logged although it fails.
  struct Case {
    uint32_t dataLen, macCap;
    uint64_t ret;
    size_t offered;
    bool sent;
  } cases[] = {{0x100001, 100, 0x2C6, 0, false},
               {0x100000, 100, 0, 64, true},
               {16, 20, 704, 20, true}};  // 32 bytes of HMAC do not fit 20
  for (const Case &c : cases) {
    zph::ClearCallLog();
    VbrnBuff in = {data.data(), c.dataLen};
    VbrnBuff out = {mac, c.macCap};
    EXPECT_EQ(KzrCaHmac(ctx, req, &rk, nullptr, nullptr, &in, &out), c.ret);
    auto log = zph::CallLog();
    ASSERT_EQ(log.size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_TRUE(Logged("CommonInvokeCommand inBuff is too big:1048577"));
      // Nothing was sent, so there is no log entry to look at.
      continue;
    }
    EXPECT_EQ(log[0].cmd, 5u);
    EXPECT_EQ(log[0].started, 1u);
    EXPECT_EQ(log[0].sizes[1], c.dataLen);
    EXPECT_EQ(log[0].sizes[2], c.offered);
    ASSERT_EQ(log[0].tags.size(), 4u);
    EXPECT_EQ(log[0].tags[0].tag, 1);
    // The six 32-bit words of req, 6 * 4 = 24 bytes.
    EXPECT_EQ(log[0].tags[0].len, 24u);
    EXPECT_EQ(log[0].tags[2].len, 0u);  // no blob: the key-store HMAC
  }
}

TEST_F(TeeTest, SupportTableSendsOnlyParameterZero) {
  OpenTee();
  zph::ClearCallLog();
  // The table has one byte per algorithm. The checks below fit an index counted from 6146: 6149
  // reads entry 3, which is 1, and 6150 reads entry 4, which is 0. With a table length of 3, entry
  // 3 is out of range, so 6149 is refused and the index error is logged.
  uint8_t table[16];
  uint32_t len = sizeof(table);
  ASSERT_EQ(CacEnvGetSupportDHAlg(ctx, table, &len), 0u);
  ASSERT_EQ(len, 5u);
  EXPECT_EQ(std::vector<uint8_t>(table, table + 5), (std::vector<uint8_t>{1, 1, 1, 1, 0}));
  auto log = zph::CallLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].paramTypes, uint32_t{TEEC_MEMREF_TEMP_OUTPUT});
  EXPECT_EQ(log[0].sizes[0], 16u);
  EXPECT_TRUE(CacEnvCheckSupportDHAlg(ctx, 6149, table, len));
  EXPECT_FALSE(CacEnvCheckSupportDHAlg(ctx, 6150, table, len));
  EXPECT_FALSE(CacEnvCheckSupportDHAlg(ctx, 6149, table, 3));
  EXPECT_TRUE(Logged("CacEnvCheckSupportDHAlg index error, alg:6149, algLen:3"));
}

TEST_F(TeeTest, ImpExpOffersCapacityPlus32AndRefusesLargerResult) {
  OpenTee();
  CreateRk();
  Bytes blob, hash;
  CreateMk(32, &blob, &hash);
  zph::ClearCallLog();
  // The buffer is too small for the 32-byte key, yet the TA is offered 16 + 32 = 48 bytes and can
  // deliver it. The refusal with 152 is thus the client's own comparison of 32 against 16, made
  // before the caller's length is touched.
  uint8_t small[16];
  uint32_t len = sizeof(small);
  EXPECT_EQ(KzrCaEnvUnprotectData(ctx, reinterpret_cast<uint8_t *>(&prim_), blob.data(),
                                  uint32_t(blob.size()), small, &len),
            152u);
  EXPECT_EQ(len, 16u);  // unchanged
  EXPECT_TRUE(Logged("MkInvokeCommand failed. dest len 16, src len 32"));
  auto log = zph::CallLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].sizes[1], 16u + 32u);
  EXPECT_EQ(log[0].paramTypes, TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT,
                                                TEEC_NONE, TEEC_NONE));
  // Compares the order of the tags only, not their lengths or values.
  std::vector<uint8_t> tags;
  for (const auto &t : log[0].tags) tags.push_back(t.tag);
  EXPECT_EQ(tags, (std::vector<uint8_t>{6, 8, 2, 7, 3, 12, 13, 17}));
}

TEST_F(TeeTest, ReplyLargerThanOfferedIsRefused) {
  OpenTee();
  CreateRk();
  zph::ForceOutputLen(2, 1, 500);  // the blob output claims 500 bytes of 164
  Bytes blob(164), hash(32);
  VbrnBuff rk = {reinterpret_cast<uint8_t *>(&prim_), 952};
  VbrnBuff b = {blob.data(), 164}, h = {hash.data(), 32};
  EXPECT_EQ(KzrCaCreateMk(ctx, 9, 32, &rk, &b, &h), 802u);
  // The claimed 500 must not reach the caller, who would otherwise take it as the valid length of
  // a 164-byte buffer.
  EXPECT_EQ(b.len, 164u);
}

// ---- session ------------------------------------------------------------------------

TEST_F(TeeTest, SessionOpenResultsAndFaultCode) {
  // The flag is set by hand because OpenTee asserts success, while most opens here are meant to
  // fail.
  PriKzrSysSetEnclave(ctx, 1);
  KzrCaTeeParam p = KmTaParam();
  // Results 3 and 0xFFFFABAB come back unmapped and leave fault code 717. The others go through
  // the mapping, so 0xFFFF0006 becomes 703, and leave fault code 0.
  const struct {
    uint32_t forced;
    uint64_t ret;
    uint32_t fault;
  } table[] = {{3, 3, 717}, {0xFFFFABAB, 0xFFFFABAB, 717}, {0xFFFF0006, 703, 0},
               {0xFFFF0000, 707, 0}, {0xFFFF000C, 0xFFFF000C, 0}};
  for (const auto &t : table) {
    zph::ForceResult(zph::kOpenCmd, t.forced);
    // A value that no row expects, so the check below fails unless the open writes the fault code,
    // even when it writes 0.
    ctx->faultCode = 999;
    EXPECT_EQ(KzrCaInitTee(ctx, &p), t.ret);
    EXPECT_EQ(KzrReadFaultCode(ctx), t.fault);
    // A failed open must leave no trace of a session; TearDown closes whatever teeSession points
    // to.
    EXPECT_EQ(ctx->teeSession, nullptr);
    EXPECT_EQ(ctx->teeOpen, 0u);
  }
  // Puts the forced result back to 0 so that the open further down can succeed.
  zph::ForceResult(zph::kOpenCmd, 0);
  // The log is read before the successful open, so its last entry is a refused one. Even that one
  // was sent with the two input buffers in parameters 2 and 3.
  auto log = zph::CallLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().started, 1u);
  EXPECT_EQ(log.back().paramTypes, TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_MEMREF_TEMP_INPUT,
                                                    TEEC_MEMREF_TEMP_INPUT));
  EXPECT_EQ(KzrCaInitTee(ctx, &p), 0u);
  EXPECT_EQ(KzrReadFaultCode(ctx), 0u);
  EXPECT_EQ(KzrCaFinalTee(ctx), 0u);
  // The first close ended the session, so the second one finds none and reports a bad parameter,
  // as an open without parameters does.
  EXPECT_EQ(KzrCaFinalTee(ctx), 151u);
  EXPECT_EQ(KzrCaInitTee(ctx, nullptr), 151u);
}

TEST_F(TeeTest, SessionNeedsTheTaFileAndPath) {
  PriKzrSysSetEnclave(ctx, 1);
  KzrCaTeeParam p = KmTaParam();
  // Three ways of not finding the TA give the same 708: a path with no file behind it, no path,
  // and an existing file whose UUID matches no TA. 708 is also what the TEE result 0xFFFF0008 maps
  // to.
  p.taPath = "/var/missing.sec";
  EXPECT_EQ(KzrCaInitTee(ctx, &p), 708u);
  p.taPath = nullptr;
  EXPECT_EQ(KzrCaInitTee(ctx, &p), 708u);
  p = KmTaParam();
  // Flipping the lowest bit is enough to make the UUID unknown while the path stays correct.
  p.uuid.timeLow ^= 1;  // no TA of that UUID
  EXPECT_EQ(KzrCaInitTee(ctx, &p), 708u);
}

TEST_F(TeeTest, CommandResultsMapAndUninitClearsEnclave) {
  OpenTee();
  CreateRk();
  // The expected value comes from KzrConvertGpToKzr itself. The mapping table has its own test
  // above; this one shows that a command's result is passed through it.
  const uint32_t results[] = {0xFFFF0000, 0xFFFF0001, 0xFFFF0003, 0xFFFF0005, 0xFFFF0006,
                              0xFFFF0008, 0xFFFF000A, 0xFFFF0010, 13, 0xFFFF000C, 3, 0xFFFFABAB};
  for (uint32_t r : results) {
    zph::ForceResult(2, r);
    Bytes blob(164), hash(32);
    VbrnBuff rk = {reinterpret_cast<uint8_t *>(&prim_), 952};
    VbrnBuff b = {blob.data(), 164}, h = {hash.data(), 32};
    EXPECT_EQ(KzrCaCreateMk(ctx, 9, 32, &rk, &b, &h), KzrConvertGpToKzr(r));
    // As for the session, only results 3 and 0xFFFFABAB set the fault code. The other turns expect
    // 0, so a 717 left by an earlier command would show.
    EXPECT_EQ(KzrReadFaultCode(ctx), (r == 3 || r == 0xFFFFABAB) ? 717u : 0u);
    EXPECT_EQ(b.len, 164u);
  }
  // Ends the forcing before the context is shut down, which also has to switch enclave mode off.
  zph::ForceResult(2, 0);
  EXPECT_EQ(CacEnvTeeUninit(ctx), 0u);
  EXPECT_EQ(PriKzrSysGetIsEnclave(ctx), 0u);
}

// ---- enclave round trips ----------------------------------------------------------

const char kPbkdf2Py[] =
    "import sys, hashlib\n"
    "print(hashlib.pbkdf2_hmac('sha256', bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]),"
    " int(sys.argv[3]), int(sys.argv[4])).hex())\n";
// Takes the key and the data in hex and prints the digest in hex, so the result can be compared as
// a string with Hex().
const char kHmacPy[] =
    "import sys, hmac, hashlib\n"
    "print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]),"
    " hashlib.sha256).hexdigest())\n";

TEST_F(TeeTest, WorkKeyAndHmacMatchPython) {
  OpenTee();
  CreateRk();
  Bytes blob, hash;
  CreateMk(32, &blob, &hash);
  ASSERT_LE(blob.size(), 164u);
  // A blob is 36 bytes longer than the key it holds.
  EXPECT_EQ(blob.size(), 36u + 32u);
  Bytes plain = ExportPlain(blob);
  ASSERT_EQ(plain.size(), 32u);
  // The hash handed out with a blob is the full SHA-256 of the plain key, which is why the
  // exported key is needed to check it.
  uint8_t digest[32];
  SHA256(plain.data(), plain.size(), digest);
  EXPECT_EQ(hash, Bytes(digest, digest + 32));

  Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  KzrCaEnvExpRec req = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, 1000, salt.data(),
                        uint32_t(salt.size()), 0};
  Bytes wk(32);
  VbrnBuff mk = {blob.data(), uint32_t(blob.size())};
  VbrnBuff out = {wk.data(), 32};
  // CacEnvExpWk has no argument for the root key and gets it through ctx->ksfImage. The image is a
  // local variable, so the pointer is taken out again before the test can leave it dangling.
  KzrKsfImage image = {};
  image.primitive = &prim_;
  ctx->ksfImage = &image;
  ASSERT_EQ(CacEnvExpWk(ctx, &req, &mk, &out), 0u);
  ctx->ksfImage = nullptr;
  ASSERT_EQ(out.len, 32u);
  // Python derives from the exported plain key with the same salt, 1000 iterations and 32 bytes of
  // output. Equal strings show that the TA opened the blob and used the key inside it, not the
  // blob's bytes.
  EXPECT_EQ(Hex(wk), RunPython(kPbkdf2Py, {Hex(plain), Hex(salt), "1000", "32"}));

  // The environment's PBKDF2 in enclave mode hands out the released key.
  Bytes dest(32);
  CacMkParam released = {};
  // The key already derived goes in where a master key would. In enclave mode the call does not
  // derive again: dest equals wk although a salt and an iteration count are given.
  CacInitMkParam(&released, wk.data(), 32);
  CacWkParam wkp = {};
  CacInitWkParam(&wkp, CAC_ALG_PBKDF2_SHA256, dest.data(), 32, salt.data(), 16, 1000);
  ASSERT_EQ(CacEnvPbkdf2(ctx, &released, &wkp), 0u);
  EXPECT_EQ(dest, wk);
  // The key is handed out whole or not at all: asking for 16 bytes of a 32-byte key gives 52.
  wkp.outLen = 16;
  EXPECT_EQ(CacEnvPbkdf2(ctx, &released, &wkp), 52u);

  Bytes data = {'k', 'e', 'y', '-', 's', 't', 'o', 'r', 'e'};
  CacEnvHmacParam hp = {};
  CacInitRkParam(&hp.rk, reinterpret_cast<uint8_t *>(&prim_));
  // With a blob the HMAC key is the master key inside it. The reference uses the exported plain
  // key, so a tag made under the root key would not match.
  hp.blob = blob.data();
  hp.blobLen = uint32_t(blob.size());
  CacInitCryptOperParam(&hp.op, CAC_ALG_HMAC_SHA256, nullptr, 0, 0);
  uint8_t mac[64];
  uint32_t macLen = sizeof(mac);
  ASSERT_EQ(CacEnvHmac(ctx, &hp, data.data(), uint32_t(data.size()), mac, &macLen), 0u);
  EXPECT_EQ(Hex(Bytes(mac, mac + macLen)), RunPython(kHmacPy, {Hex(plain), Hex(data)}));
}

TEST_F(TeeTest, RegistrationKindsAndLimits) {
  OpenTee();
  CreateRk();
  CacRkParam rk;
  CacInitRkParam(&rk, reinterpret_cast<uint8_t *>(&prim_));
  // As long as the longest row of the table needs, 233 and 137 bytes; each row uses a prefix.
  Bytes key(233, 0x33), part2(137, 0x44);
  // Kind 5 takes a group key wrapped for the device (plainLen bytes in a
  // wrapped key of keyLen bytes, protected by part2Len bytes); the others
  // take the key itself.
  const struct {
    uint32_t kind, keyLen, part2Len, plainLen;
    uint64_t ret;
  } table[] = {{5, 100, 100, 64, 0}, {5, 232, 136, 112, 0}, {5, 233, 10, 0, 258},
               {5, 10, 137, 0, 258}, {5, 10, 0, 0, 258},    {0, 112, 0, 0, 0},
               {0, 113, 0, 0, 258},  {3, 113, 0, 0, 258},   {0, 0, 0, 0, 258}};
  for (const auto &t : table) {
    SCOPED_TRACE(std::to_string(t.kind) + " " + std::to_string(t.keyLen));
    Bytes blob(164), hash(32);
    // For the direct kinds the registered bytes are the key, so wrapped equals plain. For an
    // accepted kind 5 row, plain is replaced by plainLen bytes of 0x5C and wrapped into keyLen
    // bytes. The first row thus registers 100 wrapped bytes and expects a 64-byte key back.
    Bytes plain(key.begin(), key.begin() + t.keyLen), wrapped = plain, protect(part2);
    if (t.plainLen != 0) {
      plain.assign(t.plainLen, 0x5C);
      ASSERT_TRUE(zph::KmWrapGroupKey(plain.data(), plain.size(), t.keyLen, t.part2Len, &wrapped,
                                      &protect));
    }
    CacMkParam mk = {};
    CacInitAllMkParam(&mk, CAC_ALG_AES256_GCM, blob.data(), 164, hash.data(), 32);
    VbrnBuff k = {wrapped.data(), t.keyLen};
    VbrnBuff p2 = {t.part2Len ? protect.data() : nullptr, t.part2Len};
    zph::ClearCallLog();
    EXPECT_EQ(CacEnvRegisterMk(ctx, t.kind, &p2, &k, &rk, &mk), t.ret);
    if (t.ret != 0) {
      // The length checks run before the call, so a refused registration leaves the log empty.
      EXPECT_TRUE(zph::CallLog().empty());
      continue;
    }
    blob.resize(mk.keyLen);
    // Opening the new blob must give the key that went in, also when it went in wrapped.
    EXPECT_EQ(ExportPlain(blob), plain);
    uint8_t digest[32];
    SHA256(plain.data(), plain.size(), digest);
    EXPECT_EQ(Bytes(hash.begin(), hash.begin() + mk.hashLen), Bytes(digest, digest + 32));
  }
}

TEST_F(TeeTest, BatchHashesAndRewrap) {
  OpenTee();
  CreateRk();
  Bytes blobs[3], hashes[3];
  // The batch is a 32-bit count followed by a 32-bit length and the blob for each key. The lengths
  // differ, with keys of 16, 32 and 48 bytes, so a reader that assumed a fixed record size would
  // go wrong at the second one.
  Bytes batch(4, 0);
  uint32_t n = 3;
  memcpy(batch.data(), &n, 4);
  for (int i = 0; i < 3; i++) {
    CreateMk(16 + 16 * i, &blobs[i], &hashes[i]);
    uint32_t len = uint32_t(blobs[i].size());
    batch.insert(batch.end(), reinterpret_cast<uint8_t *>(&len), reinterpret_cast<uint8_t *>(&len) + 4);
    batch.insert(batch.end(), blobs[i].begin(), blobs[i].end());
  }
  // Eight bytes per key, 3 * 8 = 24. They are the first eight of the 32-byte hash that CreateMk
  // returned, in batch order.
  Bytes out(24);
  VbrnBuff b = {batch.data(), uint32_t(batch.size())};
  VbrnBuff o = {out.data(), 24};
  ASSERT_EQ(CacBatchGetMkHash(ctx, reinterpret_cast<uint8_t *>(&prim_), &b, 0, &o), 0u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Bytes(out.begin() + 8 * i, out.begin() + 8 * i + 8),
              Bytes(hashes[i].begin(), hashes[i].begin() + 8));
  }
  // Mode 3: a blob under the old root key becomes one under a new root key.
  SrkPrimitive old = prim_;
  Bytes plain = ExportPlain(blobs[0]);
  CreateRk();
  Bytes rewrapped(164), hash(32);
  VbrnBuff rk = {reinterpret_cast<uint8_t *>(&prim_), 952};
  VbrnBuff oldRk = {reinterpret_cast<uint8_t *>(&old), 952};
  VbrnBuff src = {blobs[0].data(), uint32_t(blobs[0].size())};
  VbrnBuff dst = {rewrapped.data(), 164}, h = {hash.data(), 32};
  ASSERT_EQ(CacEnvImpExpMk(ctx, 9, KZR_TA_MODE_REWRAP, &rk, &oldRk, &src, &dst, &h, 1), 0u);
  // Cut to the returned length, since ExportPlain passes the vector's full size as the blob
  // length.
  rewrapped.resize(dst.len);
  // prim_ now holds the new root key, so a successful export with the old plain key proves the
  // move.
  EXPECT_EQ(ExportPlain(rewrapped), plain);
}

TEST_F(TeeTest, KeyAgreementInsideTheTa) {
  OpenTee();
  CreateRk();
  // The derive steps find the root key through this image, which lives only as long as the test
  // body.
  KzrKsfImage image = {};
  image.primitive = &prim_;
  ctx->ksfImage = &image;
  for (uint32_t alg : {6146u, 6147u, 6148u, 6149u}) {
    uint8_t mpub[200], apub[200], mshare[200], ashare[200];
    uint32_t mpubLen = sizeof(mpub), apubLen = sizeof(apub);
    uint32_t mshareLen = sizeof(mshare), ashareLen = sizeof(ashare);
    ASSERT_EQ(CacEnvMasterDhGenKeypair(ctx, nullptr, alg, nullptr, nullptr, mpub, &mpubLen), 0u);
    // Enclave mode is on and no software functions or private-key buffer are given, so the agent's
    // half runs in the TA as well.
    ASSERT_EQ(CacEnvAgentDhShareKeyDerive(ctx, nullptr, alg, nullptr, nullptr, mpub, mpubLen, apub,
                                          &apubLen, ashare, &ashareLen),
              0u);
    ASSERT_EQ(CacEnvMasterDhShareKeyDerive(ctx, nullptr, alg, nullptr, 0, apub, apubLen, mshare,
                                           &mshareLen),
              0u);
    // Only the lengths of the two shares are compared, not their bytes.
    EXPECT_EQ(mshareLen, ashareLen);
    // Drops the key pair the master step left behind. The repeated derive then has nothing to work
    // with, and its TEE result comes back unmapped.
    CacEnvReleaseDHCtx(ctx);
    // Without the master's pair the TA refuses the second step.
    EXPECT_EQ(CacEnvMasterDhShareKeyDerive(ctx, nullptr, alg, nullptr, 0, apub, apubLen, mshare,
                                           &mshareLen),
              uint64_t{TEEC_ERROR_BAD_STATE});
  }
  ctx->ksfImage = nullptr;
}

// ---- asymmetric keys in the TA ------------------------------------------------------

const char kVerifyPy[] =
    "import sys, subprocess, tempfile, shutil\n"
    "from cryptography.hazmat.primitives.asymmetric import ec\n"
    "from cryptography.hazmat.primitives import serialization\n"
    "x, y = int(sys.argv[1], 16), int(sys.argv[2], 16)\n"
    "pub = ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()\n"
    "d = tempfile.mkdtemp()\n"
    "open(d + '/k.pem', 'wb').write(pub.public_bytes(serialization.Encoding.PEM,"
    " serialization.PublicFormat.SubjectPublicKeyInfo))\n"
    "open(d + '/s.der', 'wb').write(bytes.fromhex(sys.argv[3]))\n"
    "open(d + '/m', 'wb').write(bytes.fromhex(sys.argv[4]))\n"
    "r = subprocess.run(['openssl', 'dgst', '-sha256', '-verify', d + '/k.pem', '-signature',"
    " d + '/s.der', d + '/m'], capture_output=True)\n"
    "shutil.rmtree(d)\n"
    "print(r.stdout.decode().strip())\n";

// The default sizes suit the elliptic-curve keys made here. CreateBig in the export tests enlarges
// pub and pri for RSA.
struct AsymKey {
  Bytes pubHash = Bytes(8), pub = Bytes(200), priHash = Bytes(8), pri = Bytes(300);
};

// Adds a root key, a protect key and a shared request to the open session. Create, signing and
// decryption all read req, so a test that changes its keySpec, alg or protectKey changes them for
// the calls that follow, until it puts them back.
class AsymTeeTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    // Fills the table of software asymmetric functions that pair checks and signature verification
    // rely on; TearDown resets it.
    CacAsymSymbolSupport(GetAsymFuns());
    OpenTee();
    CreateRk();
    // req points at prim_ and does not copy it. A later CreateRk in a test therefore changes the
    // root key this request uses.
    req = {CacGetDefaultSignAlg(3), 3, 0, reinterpret_cast<uint8_t *>(&prim_), {nullptr, 0}};
    UseProtectKey();
  }
  // A protect key of 32 bytes held by the TA as a master-key blob, as a key
  // set's store key is; kek_ is its plain form, as the peer that receives
  // exported keys holds it.
  void UseProtectKey() {
    Bytes hash;
    CreateMk(32, &protect_, &hash);
    kek_ = ExportPlain(protect_);
    ASSERT_EQ(kek_.size(), 32u);
    // Borrows from protect_, so calling UseProtectKey again has to refresh this pointer and
    // length, as it does here.
    req.protectKey = {protect_.data(), uint32_t(protect_.size())};
  }
  // The key's buffers as they are sized are the capacities offered.
  uint64_t Create(AsymKey *k, const KzrAsymImport *imp = nullptr) {
    VbrnBuff ph = {k->pubHash.data(), 8}, p = {k->pub.data(), uint32_t(k->pub.size())};
    VbrnBuff rh = {k->priHash.data(), 8}, r = {k->pri.data(), uint32_t(k->pri.size())};
    uint64_t ret = KzrCaEnvCreateAsymKey(ctx, &req, imp, &ph, &p, &rh, &r);
    // Sizes shrink only on success. After a failure the vectors keep their full capacity, so the
    // same AsymKey can be tried again, which ShortRepliesAreRefused depends on.
    if (ret == 0) {
      k->pub.resize(p.len);
      k->pri.resize(r.len);
    }
    return ret;
  }
  // The key's private blob signs `msg` in the TA, and the software
  // verifies the signature with the public buffer `pub`.
  void ExpectSignsForPublic(AsymKey &k, const uint8_t *pub, uint32_t pubLen, uint8_t fill) {
    Bytes msg(40, fill), sig(80);
    VbrnBuff blob = {k.pri.data(), uint32_t(k.pri.size())};
    VbrnBuff data = {msg.data(), 40};
    VbrnBuff s = {sig.data(), 80};
    ASSERT_EQ(KzrCaEnvSign(ctx, &req, &blob, &data, &s), 0u);
    // s.len now holds the true length of the signature, while sig itself is still 80 bytes long.
    CacConstBuf pubc = {pub, pubLen}, datac = {msg.data(), 40}, sigc = {sig.data(), s.len};
    EXPECT_EQ(CacAsymVerify(ctx, 3, CacGetDefaultSignAlg(3), &pubc, &datac, &sigc), 0u);
  }
  void TearDown() override {
    ResetAsymFuns();
    TeeTest::TearDown();
  }
  KzrCaAsymReq req;
  Bytes protect_, kek_;
};

TEST_F(AsymTeeTest, SignatureVerifiesWithOpenssl) {
  AsymKey k;
  ASSERT_EQ(Create(&k), 0u);
  ASSERT_EQ(k.pub.size(), 72u);  // LV(x) LV(y)
  // The public hash is the first 8 bytes of SHA-256 over the whole buffer, length fields included.
  uint8_t d[32];
  SHA256(k.pub.data(), k.pub.size(), d);
  EXPECT_EQ(k.pubHash, Bytes(d, d + 8));
  Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  Bytes sig(80);
  VbrnBuff blob = {k.pri.data(), uint32_t(k.pri.size())};
  VbrnBuff data = {msg.data(), uint32_t(msg.size())};
  VbrnBuff s = {sig.data(), 80};
  ASSERT_EQ(KzrCaEnvSign(ctx, &req, &blob, &data, &s), 0u);
  sig.resize(s.len);
  // Each coordinate follows a 4-byte length: x takes bytes 4 to 35, the second length 36 to 39,
  // and y 40 to 71.
  Bytes x(k.pub.begin() + 4, k.pub.begin() + 36), y(k.pub.begin() + 40, k.pub.end());
  EXPECT_EQ(RunPython(kVerifyPy, {ToHex(x.data(), 32), ToHex(y.data(), 32), Hex(sig), Hex(msg)}),
            "Verified OK");
  // Another protect key does not open the blob.
  uint8_t other[4] = {1, 2, 3, 4};
  req.protectKey = {other, 4};
  // The successful signature replaced the capacity with its own length, so it is raised again.
  // Otherwise the call could fail for lack of space and not because of the wrong protect key.
  s.len = 80;
  EXPECT_NE(KzrCaEnvSign(ctx, &req, &blob, &data, &s), 0u);
}

TEST_F(AsymTeeTest, ImportChecksThePairFirst) {
  Bytes pubA(200), priA(200), pubB(200), priB(200);
  VbrnBuff pa = {pubA.data(), 200}, ra = {priA.data(), 200};
  VbrnBuff pb = {pubB.data(), 200}, rb = {priB.data(), 200};
  ASSERT_EQ(CacCreateAsymKeyPair(ctx, 3, &pa, &ra), 0u);
  ASSERT_EQ(CacCreateAsymKeyPair(ctx, 3, &pb, &rb), 0u);
  KzrAsymImport imp = {};
  // Marks the key pair as plain. The pairwise check in software applies to this form; wrapped
  // material goes to the TA without it.
  imp.plain = 1;
  imp.pub = pa;
  imp.pri = rb;  // not A's private key
  AsymKey k;
  zph::ClearCallLog();
  EXPECT_NE(Create(&k, &imp), 0u);
  // The mismatch is found in software, so neither half of the wrong pair is sent.
  EXPECT_TRUE(zph::CallLog().empty());
  EXPECT_TRUE(Logged("ImportAsymKeyCheck failed"));

  imp.pri = ra;
  ASSERT_EQ(Create(&k, &imp), 0u);
  EXPECT_EQ(k.pub, Bytes(pubA.begin(), pubA.begin() + pa.len));
  auto log = zph::CallLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cmd, 23u);
  // The last item has 202 bytes, the length of the exchange record. It is sent for a plain import
  // too, where the test leaves the record zero.
  ASSERT_EQ(log[0].tags.size(), 8u);
  EXPECT_EQ(log[0].tags[7].tag, 18);
  EXPECT_EQ(log[0].tags[7].len, 202u);
  // The imported key signs in the TA; the software verifies with A's public key.
  ExpectSignsForPublic(k, pubA.data(), pa.len, 0x61);
}

// An application's P-256 public buffer holds each coordinate at its own
// length: about one key in 128 has a coordinate with a leading zero byte,
// which the buffer leaves out. Its import is the same pair, kept as given.
TEST_F(AsymTeeTest, ImportTakesACoordinateWithoutItsLeadingZeros) {
  Bytes pub(200), pri(200);
  VbrnBuff pa = {pub.data(), 200}, ra = {pri.data(), 200};
  bool shortOne = false;
  for (int i = 0; i < 20000 && !shortOne; i++) {
    // Each creation replaces the capacities with actual lengths, so they are restored for every
    // try.
    pa.len = ra.len = 200;
    ASSERT_EQ(CacCreateAsymKeyPair(ctx, 3, &pa, &ra), 0u);
    // A full P-256 buffer has 4 + 32 + 4 + 32 = 72 bytes; with one zero byte left out it has 71.
    // At about one key in 128, the chance that 20000 tries find none is negligible.
    shortOne = pa.len < 4 + 32 + 4 + 32;
  }
  ASSERT_TRUE(shortOne) << "no key with a short coordinate in 20000";
  KzrAsymImport imp = {};
  imp.plain = 1;
  imp.pub = pa;
  imp.pri = ra;
  AsymKey k;
  ASSERT_EQ(Create(&k, &imp), 0u);
  // The buffer is kept at its short length and not padded to 72 bytes. The signature check below
  // then uses the same short form.
  EXPECT_EQ(k.pub, Bytes(pub.begin(), pub.begin() + pa.len));
  ExpectSignsForPublic(k, pub.data(), pa.len, 0x62);
}

TEST_F(AsymTeeTest, Sm2DecryptsSoftwareCipherText) {
  // Both fields change together: the spec decides which pair is created, and the algorithm how the
  // request decrypts.
  req.keySpec = CAC_KEYSPEC_SM2;
  req.alg = CAC_ALG_SM2_ENC;
  AsymKey k;
  ASSERT_EQ(Create(&k), 0u);
  Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'd', 'a', 't', 'a'};
  // SM2 cipher text is longer than its plain text, since it also carries a curve point and a hash.
  Bytes ct(plain.size() + 200);
  CacConstBuf pub = {k.pub.data(), uint32_t(k.pub.size())};
  CacConstBuf pc = {plain.data(), uint32_t(plain.size())};
  VbrnBuff c = {ct.data(), uint32_t(ct.size())};
  ASSERT_EQ(CacAsymEncrypt(ctx, CAC_ALG_SM2_ENC, &pub, &pc, &c), 0u);
  Bytes out(64);
  VbrnBuff blob = {k.pri.data(), uint32_t(k.pri.size())};
  VbrnBuff o = {out.data(), 64};
  // c.len was set by the encryption, so the TA gets exactly the cipher text and not the spare room
  // behind it.
  ASSERT_EQ(KzrCaEnvAsymDecrypt(ctx, &req, &blob, &c, &o), 0u);
  out.resize(o.len);
  EXPECT_EQ(out, plain);
}

TEST_F(AsymTeeTest, ShortRepliesAreRefused) {
  AsymKey k;
  // Forces the length of one output of the create command at a time: parameter 1 is the public
  // part, parameter 2 the private one. Both replies are too short to be parsed, and each has its
  // own log message.
  zph::ForceOutputLen(19, 1, 8);
  EXPECT_EQ(Create(&k), 153u);
  EXPECT_TRUE(Logged("ParseAsymKeyInfo pubOut is too small"));
  zph::ResetControls();
  zph::ForceOutputLen(19, 2, 3);
  EXPECT_EQ(Create(&k), 153u);
  EXPECT_TRUE(Logged("ParseAsymKeyInfo priOut is too small"));
  zph::ResetControls();
  // A raw signature of the wrong length is not turned into DER.
  ASSERT_EQ(Create(&k), 0u);
  // A raw P-256 signature is r and s of 32 bytes each, 64 together, so 63 bytes cannot be split
  // into the two numbers.
  zph::ForceOutputLen(20, 2, 63);
  Bytes msg(4, 1), sig(80);
  VbrnBuff blob = {k.pri.data(), uint32_t(k.pri.size())};
  VbrnBuff data = {msg.data(), 4};
  VbrnBuff s = {sig.data(), 80};
  EXPECT_EQ(KzrCaEnvSign(ctx, &req, &blob, &data, &s), 151u);
  // The refused signature leaves the caller's capacity as it was.
  EXPECT_EQ(s.len, 80u);
}

// ---- synchronisation batches: an enclave master and a software agent --------------

TEST_F(TeeTest, BatchRecordsInteroperateWithSoftware) {
  OpenTee();
  CreateRk();
  // Must be in place before AgreeBatchKey, whose share-key blob is made under the primitive of
  // ctx->ksfImage.
  KzrKsfImage image = {};
  image.primitive = &prim_;
  ctx->ksfImage = &image;
  Bytes blob, hash;
  CreateMk(32, &blob, &hash);
  Bytes key = ExportPlain(blob);

  // Key agreement: the master in the TA, the agent in software.
  KzrCaEnvSkRec rec;
  Bytes batchKey;
  AgreeBatchKey(0x30, &rec, &batchKey);

  // Master: one plain record (39-byte head, then the TA blob) to one
  // encrypted record that software decrypts.
  Bytes plainRec(39, 0);
  for (int i = 0; i < 30; i++) plainRec[i] = uint8_t(i + 1);
  plainRec[30] = 1;
  uint32_t first = uint32_t(blob.size()), second = 0;
  memcpy(&plainRec[31], &first, 4);
  memcpy(&plainRec[35], &second, 4);
  plainRec.insert(plainRec.end(), blob.begin(), blob.end());
  Bytes enc(50130);
  VbrnBuff in = {plainRec.data(), uint32_t(plainRec.size())};
  VbrnBuff out = {enc.data(), uint32_t(enc.size())};
  ASSERT_EQ(KzrCaEnvSkEncryptMk(ctx, &rec, reinterpret_cast<uint8_t *>(&prim_), nullptr, &in, &out),
            0u);
  ASSERT_GE(out.len, 75u);
  // Layout of an encrypted record: a 32-byte IV field, the IV length at 32, the first 31 bytes of
  // the plain record from 36, the two cipher lengths at 67 and 71, and the cipher text from 75.
  // The lengths are copied here in host order.
  uint32_t ivLen, cLen, pLen;
  memcpy(&ivLen, &enc[32], 4);
  memcpy(&cLen, &enc[67], 4);
  memcpy(&pLen, &enc[71], 4);
  ASSERT_EQ(out.len, 75u + cLen + pLen);
  EXPECT_EQ(Bytes(enc.begin() + 36, enc.begin() + 67), Bytes(plainRec.begin(), plainRec.begin() + 31));
  Bytes got(cLen);
  uint32_t gotLen = cLen;
  // Only ivLen bytes of the IV field count; the rest of the 32 bytes is not part of the IV.
  ASSERT_EQ(CacDecrypt(ctx->cacLibCtx, rec.alg, batchKey.data(), 32, enc.data(), ivLen, &enc[75],
                       cLen, got.data(), &gotLen),
            0u);
  got.resize(gotLen);
  // What travels is the plain key under the batch key. The master's blob is opened inside the TA
  // and is not sent itself, since only the master's root key could open it.
  EXPECT_EQ(got, key);

  // Agent in the TA: a record the software master encrypted becomes a TA
  // blob of the same key.
  Bytes sent(16, 0x77), iv(12, 0x19);
  Bytes ct(64);
  uint32_t ctLen = 64;
  ASSERT_EQ(CacEncrypt(ctx->cacLibCtx, rec.alg, batchKey.data(), 32, iv.data(), 12, sent.data(), 16,
                       ct.data(), &ctLen),
            0u);
  Bytes encRec(75, 0);
  memcpy(encRec.data(), iv.data(), 12);
  uint32_t twelve = 12, zero = 0;
  memcpy(&encRec[32], &twelve, 4);
  // The kind sits at 30 within the key information that starts at 36, so at byte 66; 1 is a master
  // key.
  encRec[36 + 30] = 1;
  memcpy(&encRec[67], &ctLen, 4);
  memcpy(&encRec[71], &zero, 4);
  encRec.insert(encRec.end(), ct.begin(), ct.begin() + ctLen);
  Bytes dec(50970);
  VbrnBuff din = {encRec.data(), uint32_t(encRec.size())};
  VbrnBuff dout = {dec.data(), uint32_t(dec.size())};
  ASSERT_EQ(KzrCaEnvSkDecryptMk(ctx, &rec, reinterpret_cast<uint8_t *>(&prim_), nullptr, &din,
                                &dout),
            0u);
  // Layout of a decrypted record: the 31 head bytes, the 32-byte hash of the key from 31, the two
  // lengths at 95 and 99, and the new blob from 103.
  uint32_t blobLen;
  memcpy(&blobLen, &dec[95], 4);
  ASSERT_EQ(dout.len, 103u + blobLen);
  uint8_t d[32];
  SHA256(sent.data(), 16, d);
  EXPECT_EQ(Bytes(dec.begin() + 31, dec.begin() + 63), Bytes(d, d + 32));
  EXPECT_EQ(ExportPlain(Bytes(dec.begin() + 103, dec.begin() + 103 + blobLen)), sent);
  // A changed cipher byte does not decrypt.
  encRec.back() ^= 1;
  // The first decryption set dout.len to its result length. It is restored so that only the
  // changed byte can cause the failure.
  dout.len = uint32_t(dec.size());
  EXPECT_NE(KzrCaEnvSkDecryptMk(ctx, &rec, reinterpret_cast<uint8_t *>(&prim_), nullptr, &din,
                                &dout),
            0u);
  ctx->ksfImage = nullptr;
}

// Mode 7 takes a plain private key into a record under a protect key;
// mode 9 moves it to another root key and protect key. Both records sign.
TEST_F(AsymTeeTest, PrivateKeyImportAndRewrap) {
  Bytes pub(200), pri(200);
  VbrnBuff p = {pub.data(), 200}, r = {pri.data(), 200};
  ASSERT_EQ(CacCreateAsymKeyPair(ctx, 3, &p, &r), 0u);
  VbrnBuff rk1 = {reinterpret_cast<uint8_t *>(&prim_), 952};
  // The first protect key is copied because the test needs it beside the second one, after the
  // root key has changed.
  Bytes protect1 = protect_, protect2, hash;
  VbrnBuff pk1 = {protect1.data(), uint32_t(protect1.size())};
  Bytes blob1(300);
  VbrnBuff b1 = {blob1.data(), 300};
  KzrCaImpExpReq req7 = {9, KZR_TA_MODE_IMPORT_ASYM, &rk1, nullptr, &r, 0, &pk1, nullptr};
  ASSERT_EQ(KzrCaImpExpMk(ctx, &req7, &b1, nullptr), 0u);
  // rk1 points at prim_ and would mean the new root key after CreateRk. The copy keeps the old
  // record, and oldRk below refers to that copy.
  SrkPrimitive first = prim_;
  CreateRk();  // a new root key, and a protect key under it
  CreateMk(32, &protect2, &hash);
  VbrnBuff pk2 = {protect2.data(), uint32_t(protect2.size())};
  VbrnBuff rk2 = {reinterpret_cast<uint8_t *>(&prim_), 952};
  VbrnBuff oldRk = {reinterpret_cast<uint8_t *>(&first), 952};
  Bytes blob2(300);
  VbrnBuff b2 = {blob2.data(), 300};
  // The first two buffers are the new root key and protect key, the next two the old protect key
  // and root key. The record b1 is read and b2 written.
  ASSERT_EQ(CacEnvUpdateKeyWithRkProtectKey(ctx, 9, &rk2, &pk2, &pk1, &oldRk, &b1, &b2, nullptr),
            0u);
  Bytes msg(20, 0x42);
  CacConstBuf pubc = {pub.data(), p.len}, datac = {msg.data(), 20};
  const struct {
    SrkPrimitive *rk;
    VbrnBuff *protect;
    VbrnBuff *blob;
  } uses[] = {{&first, &pk1, &b1}, {&prim_, &pk2, &b2}};
  // Each blob signs with the root key and protect key it was made under, and both signatures
  // verify with the one public key. The move therefore changed the wrapping and not the private
  // key, and b1 stays usable.
  for (const auto &u : uses) {
    req.primitive = reinterpret_cast<uint8_t *>(u.rk);
    req.protectKey = *u.protect;
    Bytes sig(80);
    VbrnBuff s = {sig.data(), 80};
    VbrnBuff data = {msg.data(), 20};
    ASSERT_EQ(KzrCaEnvSign(ctx, &req, u.blob, &data, &s), 0u);
    CacConstBuf sigc = {sig.data(), s.len};
    EXPECT_EQ(CacAsymVerify(ctx, 3, CacGetDefaultSignAlg(3), &pubc, &datac, &sigc), 0u);
  }
  // The old protect key does not open the moved blob.
  req.protectKey = pk1;
  Bytes sig(80);
  VbrnBuff s = {sig.data(), 80};
  VbrnBuff data = {msg.data(), 20};
  EXPECT_NE(KzrCaEnvSign(ctx, &req, &b2, &data, &s), 0u);
}

// ---- private-key export and the RSA and Ed25519 key specs ----------------------------

// Opens exported material with the plain protect key as an outside peer
// would (AES key unwrap, AES-256-GCM with the record head as additional
// data), checks that the private key belongs to the exported public key and
// prints the private key in hex; "MISMATCH" when it does not belong.
const char kOpenExportPy[] =
    "import sys\n"
    "from cryptography.hazmat.primitives.keywrap import aes_key_unwrap\n"
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
    "from cryptography.hazmat.primitives.asymmetric import ec, ed25519\n"
    "from cryptography.hazmat.primitives import serialization\n"
    "spec = int(sys.argv[1]); kek, ex, ct, pub = (bytes.fromhex(a) for a in sys.argv[2:6])\n"
    "u32 = lambda b, o: int.from_bytes(b[o:o + 4], 'little')\n"
    "assert int.from_bytes(ex[0:2], 'little') == 1 and u32(ex, 2) == 9 and u32(ex, 6) == spec\n"
    "iv = ex[18:18 + u32(ex, 14)]; tag = ex[38:38 + u32(ex, 34)]\n"
    "k = aes_key_unwrap(kek, ex[74:74 + u32(ex, 70)])\n"
    "pri = AESGCM(k).decrypt(iv, ct + tag, ex[:14])\n"
    "def lv(b):\n"
    "    out = []\n"
    "    while b:\n"
    "        n = int.from_bytes(b[:4], 'big'); out.append(b[4:4 + n]); b = b[4 + n:]\n"
    "    return out\n"
    "if spec <= 2:\n"
    "    n, e = (int.from_bytes(v, 'big') for v in lv(pub)); pn, d = lv(pri)\n"
    "    d = int.from_bytes(d, 'big')\n"
    "    ok = int.from_bytes(pn, 'big') == n and e == 65537 and all(pow(pow(m, e, n), d, n) == m"
    " for m in (2, 3, 0x1234567))\n"
    "elif spec == 6:\n"
    "    ok = ed25519.Ed25519PrivateKey.from_private_bytes(pri).public_key().public_bytes("
    "serialization.Encoding.Raw, serialization.PublicFormat.Raw) == pub\n"
    "else:\n"
    "    curve = {3: ec.SECP256R1(), 4: ec.SECP384R1(), 5: ec.SECP521R1()}[spec]\n"
    "    x, y = (int.from_bytes(v, 'big') for v in lv(pub))\n"
    "    q = ec.derive_private_key(int.from_bytes(pri, 'big'), curve).public_key().public_numbers()\n"
    "    ok = (q.x, q.y) == (x, y)\n"
    "print(pri.hex() if ok else 'MISMATCH')\n";

// Verifies an RSA-PSS-SHA256 or Ed25519 signature with the openssl command
// line; the key is built from the component's public-key buffer.
const char kVerifyOtherPy[] =
    "import sys, subprocess, tempfile, shutil\n"
    "from cryptography.hazmat.primitives.asymmetric import rsa, ed25519\n"
    "from cryptography.hazmat.primitives import serialization\n"
    "spec, pub = int(sys.argv[1]), bytes.fromhex(sys.argv[2])\n"
    "if spec == 6:\n"
    "    key = ed25519.Ed25519PublicKey.from_public_bytes(pub)\n"
    "else:\n"
    "    key = rsa.RSAPublicNumbers(65537, int.from_bytes(pub, 'big')).public_key()\n"
    "d = tempfile.mkdtemp()\n"
    "open(d + '/k.pem', 'wb').write(key.public_bytes(serialization.Encoding.PEM,"
    " serialization.PublicFormat.SubjectPublicKeyInfo))\n"
    "open(d + '/s', 'wb').write(bytes.fromhex(sys.argv[3]))\n"
    "open(d + '/m', 'wb').write(bytes.fromhex(sys.argv[4]))\n"
    "if spec == 6:\n"
    "    cmd = ['openssl', 'pkeyutl', '-verify', '-pubin', '-inkey', d + '/k.pem', '-rawin',"
    " '-in', d + '/m', '-sigfile', d + '/s']\n"
    "else:\n"
    "    cmd = ['openssl', 'dgst', '-sha256', '-sigopt', 'rsa_padding_mode:pss', '-verify',"
    " d + '/k.pem', '-signature', d + '/s', d + '/m']\n"
    "r = subprocess.run(cmd, capture_output=True)\n"
    "shutil.rmtree(d)\n"
    "print(r.stdout.decode().strip())\n";

// A key spec and the algorithm it signs with. The tests also pick entries of kSpecs by position: 0
// is RSA, 1 is P-256 and 3 is Ed25519, so new entries belong at the end.
struct SpecCase {
  uint32_t spec;
  uint32_t signAlg;
};
const SpecCase kSpecs[] = {{0, CAC_ALG_RSA_PSS_SHA256}, {3, CAC_ALG_ECDSA_SHA256},
                           {5, CAC_ALG_ECDSA_SHA512},   {6, CAC_ALG_ED25519},
                           {7, CAC_ALG_SM2_SM3}};

class AsymExportTest : public AsymTeeTest {
 protected:
  uint64_t CreateBig(const SpecCase &c, AsymKey *k, const KzrAsymImport *imp = nullptr) {
    // The request is left set to this spec and algorithm. Export, Sign and SoftVerify read it, so
    // they have to follow the CreateBig of the key they work on.
    req.keySpec = c.spec;
    req.alg = c.signAlg;
    // Room for RSA keys. The vectors are refilled on each call, so a failed call leaves k with
    // zeros of full length and not with its former key.
    k->pub.assign(600, 0);
    k->pri.assign(1200, 0);
    return Create(k, imp);
  }
  // Exports k into out (buffers pub_ and pri_).
  uint64_t Export(const AsymKey &k, KzrAsymImport *out) {
    // The result points into pub_ and pri_, so the next Export overwrites what an earlier one
    // returned.
    pub_.assign(600, 0);
    pri_.assign(1200, 0);
    *out = {};
    // Set to 1 so that the tests can see the change: a successful export turns it to 0 for wrapped
    // material, and a failed one leaves it alone.
    out->plain = 1;
    out->pub = {pub_.data(), 600};
    out->pri = {pri_.data(), 1200};
    VbrnBuff pub = {const_cast<uint8_t *>(k.pub.data()), uint32_t(k.pub.size())};
    VbrnBuff blob = {const_cast<uint8_t *>(k.pri.data()), uint32_t(k.pri.size())};
    return KzrCaEnvExportAsymPriKey(ctx, &req, &pub, &blob, out);
  }
  Bytes Sign(const AsymKey &k, const Bytes &msg) {
    Bytes sig(600);
    VbrnBuff blob = {const_cast<uint8_t *>(k.pri.data()), uint32_t(k.pri.size())};
    VbrnBuff data = {const_cast<uint8_t *>(msg.data()), uint32_t(msg.size())};
    VbrnBuff s = {sig.data(), 600};
    // A failure is recorded but does not stop the test, because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(KzrCaEnvSign(ctx, &req, &blob, &data, &s), 0u);
    sig.resize(s.len);
    return sig;
  }
  uint64_t SoftVerify(uint32_t spec, const Bytes &pub, const Bytes &msg, const Bytes &sig) {
    CacConstBuf p = {pub.data(), uint32_t(pub.size())}, m = {msg.data(), uint32_t(msg.size())};
    CacConstBuf sc = {sig.data(), uint32_t(sig.size())};
    return CacAsymVerify(ctx, spec, req.alg, &p, &m, &sc);
  }
  Bytes pub_, pri_;
};

TEST_F(AsymExportTest, ExportedKeyOpensWithThePlainProtectKeyAndImportsAgain) {
  UseProtectKey();
  for (const SpecCase &c : kSpecs) {
    SCOPED_TRACE(c.spec);
    AsymKey k;
    ASSERT_EQ(CreateBig(c, &k), 0u);
    zph::ClearCallLog();
    KzrAsymImport ex;
    ASSERT_EQ(Export(k, &ex), 0u);
    auto log = zph::CallLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].cmd, 22u);
    // Parameter 3 goes in and out; it carries the 202-byte exchange record.
    EXPECT_EQ(log[0].paramTypes,
              uint32_t(TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT,
                                        TEEC_MEMREF_TEMP_OUTPUT, TEEC_MEMREF_TEMP_INOUT)));
    ASSERT_EQ(log[0].tags.size(), 5u);
    EXPECT_EQ(log[0].tags[4].tag, 3);
    uint32_t priMax = 0;
    ASSERT_EQ(CacGetAsymKeyPriLen(c.spec, &priMax), 0u);
    EXPECT_EQ(log[0].sizes[2], priMax + 32u);  // offered: private length + 32
    EXPECT_EQ(ex.plain, 0u);
    Bytes pub(pub_.begin(), pub_.begin() + ex.pub.len);
    Bytes cipher(pri_.begin(), pri_.begin() + ex.pri.len);
    if (c.spec == 0) {
      // LV(n) LV(01 00 01) from the stored modulus.
      ASSERT_EQ(pub.size(), 4u + k.pub.size() + 7u);
      EXPECT_EQ(Bytes(pub.begin() + 4, pub.begin() + 4 + long(k.pub.size())), k.pub);
    } else {
      EXPECT_EQ(pub, k.pub);
    }
    if (c.spec != 7) {  // the reference library has no SM2 curve
      std::string pri = RunPython(kOpenExportPy, {std::to_string(c.spec), Hex(kek_),
                                                  ToHex(ex.exchange, 202), Hex(cipher), Hex(pub)});
      ASSERT_NE(pri, "ERROR");
      EXPECT_NE(pri, "MISMATCH");
      // Two hex digits per byte. The cipher text is exactly as long as the private key because GCM
      // adds no padding and the tag travels in the exchange record.
      EXPECT_EQ(pri.size(), cipher.size() * 2);
    }
    // The exported record is wrapped import material: no pairwise check in
    // software, the TA opens it and the key signs as before.
    zph::ClearCallLog();
    AsymKey again;
    // ex goes back in as it came out, with plain at 0, and req still names the protect key it was
    // exported under.
    ASSERT_EQ(CreateBig(c, &again, &ex), 0u);
    ASSERT_EQ(zph::CallLog().size(), 1u);
    EXPECT_EQ(zph::CallLog()[0].cmd, 23u);
    EXPECT_EQ(again.pub, k.pub);
    // The private hash depends on the key and not on its wrapping, so it survives the trip through
    // export and import.
    EXPECT_EQ(again.priHash, k.priHash);
    Bytes msg = {'e', 'x', 'p', 'o', 'r', 't', 'e', 'd'};
    EXPECT_EQ(SoftVerify(c.spec, k.pub, msg, Sign(again, msg)), 0u);
  }
}

TEST_F(AsymExportTest, ExportAndWrappedImportErrors) {
  UseProtectKey();
  const SpecCase c = kSpecs[1];
  AsymKey k;
  ASSERT_EQ(CreateBig(c, &k), 0u);
  KzrAsymImport ex;
  // An unknown key spec is refused before anything is sent.
  zph::ClearCallLog();
  req.keySpec = 8;
  EXPECT_EQ(Export(k, &ex), uint64_t{KZR_ERR_ASYM_KEY_SPEC});
  EXPECT_TRUE(Logged("CacGetAsymKeyPriLen not support keySpec."));
  EXPECT_TRUE(zph::CallLog().empty());
  // The steps below need the real spec again; with 8 they would stop at the same early check.
  req.keySpec = c.spec;
  // The exchange record must come back with its 202 bytes; lengths stay.
  zph::ForceOutputLen(22, 3, 201);
  EXPECT_EQ(Export(k, &ex), uint64_t{KZR_ERR_PARAM});
  EXPECT_TRUE(Logged("KzrCaExportAsymKey check exportInfo length failed."));
  EXPECT_EQ(ex.pub.len, 600u);
  EXPECT_EQ(ex.pri.len, 1200u);
  EXPECT_EQ(ex.plain, 1u);
  zph::ResetControls();
  // A public-key buffer too small for the key.
  {
    // Ten bytes cannot hold the 72 of a P-256 public key, so the export fails on the public half.
    Bytes small(10);
    KzrAsymImport o = {};
    o.pub = {small.data(), 10};
    o.pri = {small.data(), 10};
    VbrnBuff pub = {k.pub.data(), uint32_t(k.pub.size())};
    VbrnBuff blob = {k.pri.data(), uint32_t(k.pri.size())};
    EXPECT_NE(KzrCaEnvExportAsymPriKey(ctx, &req, &pub, &blob, &o), 0u);
    EXPECT_TRUE(Logged("ExportPubKey export pubKey failed"));
  }
  // A protect key the TA does not hold as a master key cannot wrap.
  uint8_t raw[32] = {7};
  req.protectKey = {raw, 32};
  EXPECT_NE(Export(k, &ex), 0u);
  EXPECT_TRUE(Logged("KzrCaExportAsymKey export pri key failed"));
  req.protectKey = {protect_.data(), uint32_t(protect_.size())};
  // A good export with the proper protect key, the starting point for the changes below.
  ASSERT_EQ(Export(k, &ex), 0u);
  // Wrapped material that was changed, or a record of another layout, does
  // not import.
  struct Case {
    const char *what;
    size_t offset;  // byte of the exchange record flipped, or SIZE_MAX for the cipher text
  };
  // The offsets fall inside the fields the reference script reads: the version at 0, the key spec
  // at 6, the IV from 18, the tag from 38 and the wrapped key from 74. Byte 20 is thus the third
  // of the IV and byte 80 the seventh of the wrapped key.
  const Case cases[] = {{"version", 0}, {"key spec", 6}, {"iv", 20}, {"tag", 40},
                        {"wrapped key", 80}, {"cipher", SIZE_MAX}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    // Copying ex copies the exchange record but only the pointer to the cipher text. The cipher
    // text therefore gets its own copy, so that each case differs from the good export in one bit
    // only.
    KzrAsymImport bad = ex;
    Bytes pri(pri_.begin(), pri_.begin() + ex.pri.len);
    bad.pri = {pri.data(), uint32_t(pri.size())};
    if (cs.offset == SIZE_MAX) {
      pri[0] ^= 1;
    } else {
      bad.exchange[cs.offset] ^= 1;
    }
    AsymKey out;
    EXPECT_NE(CreateBig(c, &out, &bad), 0u);
  }
  // Another protect key does not open the material.
  Bytes otherBlob, hash;
  // A valid protect key under the same root key, so the import fails because the key does not fit
  // and not because the blob is unreadable.
  CreateMk(32, &otherBlob, &hash);
  req.protectKey = {otherBlob.data(), uint32_t(otherBlob.size())};
  AsymKey out;
  EXPECT_NE(CreateBig(c, &out, &ex), 0u);
}

TEST_F(AsymExportTest, RsaAndEd25519ImportSignAndDecrypt) {
  // RSA-2048 and Ed25519 pairs made in software, imported in plain.
  for (const SpecCase &c : {kSpecs[0], kSpecs[3]}) {
    SCOPED_TRACE(c.spec);
    Bytes pubA(600), priA(1200), pubB(600), priB(1200), offered(700);
    VbrnBuff pa = {pubA.data(), 600}, ra = {priA.data(), 1200};
    VbrnBuff pb = {pubB.data(), 600}, rb = {priB.data(), 1200};
    ASSERT_EQ(CacCreateAsymKeyPair(ctx, c.spec, &pa, &ra), 0u);
    ASSERT_EQ(CacCreateAsymKeyPair(ctx, c.spec, &pb, &rb), 0u);
    // Shrinking a vector does not move its data, so pa.data stays valid.
    pubA.resize(pa.len);
    KzrAsymImport imp = {};
    imp.plain = 1;
    imp.pub = pa;
    if (c.spec == 0) {
      // An RSA key to import offers its public key as LV(n) LV(e).
      CacConstBuf n = {pubA.data(), pa.len};
      VbrnBuff o = {offered.data(), 700};
      ASSERT_EQ(CacUtilRsaPubFillE(ctx, &n, &o), 0u);
      imp.pub = o;
    }
    // Both halves are well-formed keys of the same spec, so only the pairwise check can tell that
    // they do not belong together.
    imp.pri = rb;  // not A's private key
    AsymKey k;
    zph::ClearCallLog();
    EXPECT_NE(CreateBig(c, &k, &imp), 0u);
    EXPECT_TRUE(Logged("ImportAsymKeyCheck failed"));
    EXPECT_TRUE(zph::CallLog().empty());
    imp.pri = ra;
    ASSERT_EQ(CreateBig(c, &k, &imp), 0u);
    // The TA stores the bare modulus for RSA, although the import offered LV(n) LV(e).
    EXPECT_EQ(k.pub, pubA);
    Bytes msg(33, 0x5A);
    Bytes sig = Sign(k, msg);
    // An RSA-2048 signature is as long as the modulus, 256 bytes; an Ed25519 signature has 64.
    EXPECT_EQ(sig.size(), c.spec == 0 ? 256u : 64u);
    EXPECT_EQ(RunPython(kVerifyOtherPy, {std::to_string(c.spec), Hex(pubA), Hex(sig), Hex(msg)}),
              c.spec == 0 ? "Verified OK" : "Signature Verified Successfully");
    // The exponent and OAEP checks that follow apply to RSA only.
    if (c.spec != 0) continue;
    // An RSA public key with another exponent is refused before the TA.
    Bytes e3 = offered;
    // Skips LV(n), the 4-byte length of e and its first two bytes: with a 256-byte modulus this is
    // byte 266, the last of 267. The exponent 01 00 01 becomes 01 00 03.
    e3[4 + pa.len + 4 + 2] = 3;  // 01 00 03
    imp.pub = {e3.data(), imp.pub.len};
    zph::ClearCallLog();
    EXPECT_EQ(CreateBig(c, &k, &imp), uint64_t{KZR_ERR_RSA_PUB_PARSE});
    EXPECT_TRUE(zph::CallLog().empty());
    // OAEP cipher text of the software decrypts in the TA.
    ASSERT_EQ(CreateBig(c, &k), 0u);
    req.alg = CAC_ALG_RSA_OAEP_SHA256;
    Bytes plain = {'r', 's', 'a', ' ', 's', 'e', 'c', 'r', 'e', 't'}, ct(512), out(64);
    CacConstBuf pub = {k.pub.data(), uint32_t(k.pub.size())};
    CacConstBuf pc = {plain.data(), uint32_t(plain.size())};
    VbrnBuff cb = {ct.data(), 512};
    ASSERT_EQ(CacAsymEncrypt(ctx, CAC_ALG_RSA_OAEP_SHA256, &pub, &pc, &cb), 0u);
    VbrnBuff blob = {k.pri.data(), uint32_t(k.pri.size())};
    VbrnBuff o = {out.data(), 64};
    // cb.len was set by the encryption, so the TA sees only the cipher text and not the full 512
    // bytes.
    ASSERT_EQ(KzrCaEnvAsymDecrypt(ctx, &req, &blob, &cb, &o), 0u);
    out.resize(o.len);
    EXPECT_EQ(out, plain);
  }
}

}  // namespace
