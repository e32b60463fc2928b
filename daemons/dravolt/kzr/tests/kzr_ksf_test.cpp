// Key-store files: round trips of every version and protection, the
// reader's checks on damaged files, the write cache, and that no plain key
// is left in freed memory.
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cac_adapter.h"
#include "hwkeymgr/hwkeymgr.h"
#include "kzr_ksf.h"
#include "kzr_ksf_fixture.h"
#include "kzr_rk.h"

namespace kzrtest {
namespace {

constexpr uint32_t kRk = KSF_FLAG_LEN;             // root-key record offset in the file
constexpr uint32_t kMk0 = KSF_FLAG_LEN + KSF_RK_LEN;  // first record (no hardware section)

// The bytes are widened before the shift, since a byte of 0x80 or more shifted left by 24 would
// not fit a signed int.
uint32_t Be32(const std::vector<uint8_t> &b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}
void SetBe32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The header hash of a version-2 or version-3 file is over the stored bytes.
void Rehash(std::vector<uint8_t> &b) { SHA256(b.data() + kRk, 192, b.data() + kRk + 192); }

// ---- round trips -------------------------------------------------------------------

struct AlgCase {
  uint32_t sym;
  uint32_t hash;
};

class KsfRoundTrip : public KsfTest, public ::testing::WithParamInterface<AlgCase> {};

// The stores hold no key, one key and five keys; the five take the lengths 16, 32, 48, 16 and 32
// and fall in both domains. Each is read into a new image and compared with the one in memory,
// plain keys included.
TEST_P(KsfRoundTrip, Version2KeepsEveryKey) {
  Configure(GetParam().sym, GetParam().hash);
  for (uint32_t n : {0u, 1u, 5u}) {
    KzrKsfMem *m = NewStore(2, n);
    ASSERT_NE(m, nullptr);
    std::string p = Path("v2_" + std::to_string(n));
    ASSERT_EQ(Write(m, p), 0u) << n;
    KzrKsfMem *back = nullptr;
    // 99 is no expected result, so the empty store shows that the reader itself writes 0 when
    // there is no first record.
    uint32_t firstAlg = 99;
    ASSERT_EQ(Read(p, &back, &firstAlg), 0u);
    EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m)) << n;
    EXPECT_EQ(firstAlg, n == 0 ? 0u : GetParam().sym);
    EXPECT_EQ(back->rk.version, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Algs, KsfRoundTrip,
                         ::testing::Values(AlgCase{5, CAC_ALG_SHA256}, AlgCase{7, CAC_ALG_SHA256},
                                           AlgCase{8, CAC_ALG_SHA256}, AlgCase{9, CAC_ALG_SHA256},
                                           AlgCase{10, CAC_ALG_SHA256},
                                           AlgCase{11, CAC_ALG_SHA256}, AlgCase{7, CAC_ALG_SM3},
                                           AlgCase{9, CAC_ALG_SM3}, AlgCase{10, CAC_ALG_SM3}),
                         [](const ::testing::TestParamInfo<AlgCase> &i) {
                           // The digest is part of the name because codes 7, 9 and 10 occur with
                           // both digests and the test names of one suite must differ.
                           return "sym" + std::to_string(i.param.sym) +
                                  (i.param.hash == CAC_ALG_SM3 ? "_sm3" : "_sha256");
                         });

// Looks at single bytes of the file to pin the byte order of version 1, then writes the read image
// again to show that it keeps its version and is not raised to a newer one.
TEST_F(KsfTest, Version1IsWrittenBackAsVersion1) {
  KzrKsfMem *m = NewStore(1, 3);
  ASSERT_EQ(Write(m, Path("v1")), 0u);
  std::vector<uint8_t> b = ReadFileBytes(Path("v1"));
  // Version 1 keeps the update number and the record's algorithm and cipher
  // length in the writer's (little-endian) order.
  EXPECT_EQ(b[kMk0 + 28], 7u);
  EXPECT_EQ(b[kMk0 + 88], 32u);  // the first record holds a 16-byte key, padded to 32
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("v1"), &back), 0u);
  EXPECT_EQ(back->rk.version, 1u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  ASSERT_EQ(Write(back, Path("v1b")), 0u);
  EXPECT_EQ(ReadFileBytes(Path("v1b"))[kRk + 1], 1u);
}

// The tags are added as 3 and then 1 and come back as 1 and then 3, so entries are found by tag
// order and not by the order of adding. Adding tag 1 twice is refused, and only two entries are
// read back.
TEST_F(KsfTest, ExtensionBlocksAreCarried) {
  KzrKsfMem *m = NewStore(2, 2);
  m->hdrExt = KzrNewSubArr(ctx);
  m->ftrExt = KzrNewSubArr(ctx);
  uint8_t iv[16] = {1, 2, 3}, val[40] = {9, 8, 7};
  KzrSubTlv a = {3, 9, 16, iv, 0, nullptr, 40, val};
  KzrSubTlv b = {1, 0, 0, nullptr, 0, nullptr, 5, val};
  ASSERT_EQ(KzrAddSubTlv(ctx, m->hdrExt, &a), 0u);
  ASSERT_EQ(KzrAddSubTlv(ctx, m->hdrExt, &b), 0u);
  EXPECT_EQ(KzrAddSubTlv(ctx, m->hdrExt, &b), uint64_t{KZR_ERR_ARRAY_REPEAT});
  ASSERT_EQ(KzrAddSubTlv(ctx, m->ftrExt, &a), 0u);
  ASSERT_EQ(Write(m, Path("ext")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("ext"), &back), 0u);
  ASSERT_EQ(VbrnArrGetCount(back->hdrExt), 2);
  const KzrSubTlv *s0 = static_cast<const KzrSubTlv *>(VbrnArrGetAt(back->hdrExt, 0));
  const KzrSubTlv *s1 = static_cast<const KzrSubTlv *>(VbrnArrGetAt(back->hdrExt, 1));
  EXPECT_EQ(s0->tag, 1u);
  EXPECT_EQ(s0->ivLen, 0u);
  // A length of 0 comes back with a null pointer, not with an empty block.
  EXPECT_EQ(s0->iv, nullptr);
  EXPECT_EQ(s1->tag, 3u);
  EXPECT_EQ(s1->alg, 9u);
  EXPECT_EQ(Bytes(s1->value, s1->value + s1->valueLen), Bytes(val, val + 40));
  EXPECT_EQ(VbrnArrGetCount(back->ftrExt), 1);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
}

// A seeded random source makes the writer deterministic, so the cache may
// change only how the bytes reach the file.
TEST_F(KsfTest, WriteCacheSizesGiveTheSameBytes) {
  // 4096 is the largest number of keys the format takes; DamagedFilesAreRefusedWithTheirCode has
  // 4097 refused.
  KzrKsfMem *m = NewStore(2, 4096);
  // Set after NewStore: the three writes start from one image, and only what the writer draws
  // comes from the seeded source.
  ctx->cb.rng.getRandomNum = SeededRandom;
  std::vector<std::vector<uint8_t>> outs;
  // 0 and the two ends of the allowed range; 4095 and 4194305, just outside it, are refused below.
  for (uint32_t size : {0u, 4096u, 4194304u}) {
    ASSERT_EQ(KsfSetWriteCache(ctx, size), 0u);
    // Without the reset the second write would go on in the sequence and get other random bytes
    // than the first.
    SeededRandomReset(7);
    std::string p = Path("cache" + std::to_string(size));
    ASSERT_EQ(Write(m, p), 0u) << size;
    outs.push_back(ReadFileBytes(p));
  }
  // Version 2 without extensions has no trailer: the size is flag, root-key record and 4096 fixed
  // records.
  EXPECT_EQ(outs[0].size(), size_t{kMk0 + 4096u * KSF_MK_LEN});
  EXPECT_EQ(outs[1], outs[0]);
  EXPECT_EQ(outs[2], outs[0]);
  EXPECT_EQ(KsfSetWriteCache(ctx, 4095), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(KsfSetWriteCache(ctx, 4194305), uint64_t{KZR_ERR_PARAM});
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("cache4096"), &back), 0u);
  EXPECT_EQ(VbrnArrGetCount(back->mkArr), 4096);
}

// Both files come from the same image, so the IVs can differ only if each write draws new ones.
// The eight IVs are sorted together, which makes equal ones neighbours and also covers two records
// of one file.
TEST_F(KsfTest, TwoWritesShareNoIv) {
  KzrKsfMem *m = NewStore(2, 4);
  ASSERT_EQ(Write(m, Path("a")), 0u);
  ASSERT_EQ(Write(m, Path("b")), 0u);
  std::vector<uint8_t> a = ReadFileBytes(Path("a")), b = ReadFileBytes(Path("b"));
  std::vector<std::vector<uint8_t>> ivs;
  for (const auto *f : {&a, &b}) {
    for (uint32_t i = 0; i < 4; i++) {
      // The 16-byte IV stands at offset 72 of the record, right before the cipher length at 88.
      size_t off = kMk0 + i * KSF_MK_LEN + 72;
      ivs.emplace_back(f->begin() + off, f->begin() + off + 16);
    }
  }
  std::sort(ivs.begin(), ivs.end());
  EXPECT_EQ(std::adjacent_find(ivs.begin(), ivs.end()), ivs.end());
}

// ---- reader checks -------------------------------------------------------------------

struct Damage {
  const char *name;
  void (*apply)(std::vector<uint8_t> &);
  uint64_t code;
};

// The expected codes also fix the order of the checks: version and algorithm codes are judged
// before the header hash, so those cases can leave the hash stale. The key count and extension
// cases call Rehash, so that the hash is right and only the changed field can be the cause. The
// hash covers the first 192 bytes of the root-key record and is stored behind them, so offset 130
// damages the hashed data and offset 200 the hash itself.
const Damage kDamages[] = {
    {"flag byte", [](std::vector<uint8_t> &b) { b[31] ^= 1; }, KZR_ERR_KSF_FORMAT},
    {"empty", [](std::vector<uint8_t> &b) { b.clear(); }, KZR_ERR_KSF_SHORT_READ},
    {"ten bytes", [](std::vector<uint8_t> &b) { b.resize(10); }, KZR_ERR_KSF_SHORT_READ},
    {"short record", [](std::vector<uint8_t> &b) { b.resize(kRk + 100); },
     KZR_ERR_KSF_SHORT_READ},
    {"version 0", [](std::vector<uint8_t> &b) { b[kRk + 1] = 0; }, KZR_ERR_KSF_VERSION},
    {"version 4", [](std::vector<uint8_t> &b) { b[kRk + 1] = 4; }, KZR_ERR_KSF_VERSION},
    {"mkNum 4097", [](std::vector<uint8_t> &b) { SetBe32(b, kRk + 152, 4097); Rehash(b); },
     KZR_ERR_KEY_COUNT},
    {"salt byte", [](std::vector<uint8_t> &b) { b[kRk + 130] ^= 0x40; },
     KZR_ERR_DIGEST_MISMATCH},
    {"header hash byte", [](std::vector<uint8_t> &b) { b[kRk + 200] ^= 1; },
     KZR_ERR_DIGEST_MISMATCH},
    {"hash code 5", [](std::vector<uint8_t> &b) { b[kRk + 168] = 5; }, KZR_ERR_ALG_CODE},
    {"hash code SHA-384", [](std::vector<uint8_t> &b) { b[kRk + 168] = 2; }, KZR_ERR_ALG_CODE},
    {"hmac code SHA-512", [](std::vector<uint8_t> &b) { b[kRk + 169] = 3; }, KZR_ERR_ALG_CODE},
    {"kdf code 7", [](std::vector<uint8_t> &b) { b[kRk + 170] = 7; }, KZR_ERR_ALG_CODE},
    {"cipher length 129", [](std::vector<uint8_t> &b) { SetBe32(b, kMk0 + 88, 129); },
     KZR_ERR_KSF_MK_READ},
    {"cipher length huge", [](std::vector<uint8_t> &b) { SetBe32(b, kMk0 + 88, 0x01000100); },
     KZR_ERR_KSF_MK_READ},
    {"plain length", [](std::vector<uint8_t> &b) { b[kMk0 + 95] ^= 1; }, KZR_ERR_KSF_MK_READ},
    {"record hmac", [](std::vector<uint8_t> &b) { b[kMk0 + 230] ^= 1; }, KZR_ERR_KSF_MK_READ},
    {"missing record", [](std::vector<uint8_t> &b) { b.erase(b.end() - std::min<size_t>(b.size(), KSF_MK_LEN), b.end()); },
     KZR_ERR_KSF_MK_READ},
    {"extended part announced, none follows",
     [](std::vector<uint8_t> &b) { b[kRk + 172] = 1; Rehash(b); }, KZR_ERR_KSF_FORMAT},
};

TEST_F(KsfTest, DamagedFilesAreRefusedWithTheirCode) {
  KzrKsfMem *m = NewStore(2, 2);
  ASSERT_EQ(Write(m, Path("good")), 0u);
  const std::vector<uint8_t> good = ReadFileBytes(Path("good"));
  for (const Damage &d : kDamages) {
    std::vector<uint8_t> b = good;
    d.apply(b);
    WriteFileBytes(Path("bad"), b);
    KzrKsfMem *back = nullptr;
    EXPECT_EQ(Read(Path("bad"), &back), d.code) << d.name;
  }
  KzrKsfMem *back = nullptr;
  // A file that does not exist has a code of its own; the empty file above gives
  // KZR_ERR_KSF_SHORT_READ.
  EXPECT_EQ(Read(Path("missing"), &back), uint64_t{KZR_ERR_FILE_READ});
}

struct ExtDamage {
  const char *name;
  uint32_t offset;  // from the start of the header extension
  uint8_t value;
  uint64_t code;
};

// The header extension starts right behind the root-key record, where a store without one has its
// first key record. The header hash covers only the root-key record, so no case needs Rehash to
// reach the check it is meant for.
TEST_F(KsfTest, DamagedExtensionBlocks) {
  KzrKsfMem *m = NewStore(2, 1);
  m->hdrExt = KzrNewSubArr(ctx);
  uint8_t v[4] = {1, 2, 3, 4};
  KzrSubTlv a = {1, 0, 0, nullptr, 0, nullptr, 4, v};
  KzrSubTlv c = {2, 0, 0, nullptr, 0, nullptr, 4, v};
  ASSERT_EQ(KzrAddSubTlv(ctx, m->hdrExt, &a), 0u);
  ASSERT_EQ(KzrAddSubTlv(ctx, m->hdrExt, &c), 0u);
  ASSERT_EQ(Write(m, Path("good")), 0u);
  const std::vector<uint8_t> good = ReadFileBytes(Path("good"));
  // Sub-records start at offset 5. The first takes 21 bytes, 17 fixed and 4 of value, so offset 5
  // + 21 = 26 is the tag of the second, and writing 1 there repeats the first tag. Offset 5 + 13 =
  // 18 lies in the value length of the first.
  const ExtDamage cases[] = {
      {"footer tag where header expected", 0, 7, KZR_ERR_EXT_TAG},
      {"65 sub-records", 4, 65, KZR_ERR_EXT_SUB_MANY},
      {"repeated sub-record tag", 5 + 21, 1, KZR_ERR_ARRAY_REPEAT},
      {"value longer than 512", 5 + 13, 2, KZR_ERR_KSF_FORMAT},
  };
  for (const ExtDamage &d : cases) {
    std::vector<uint8_t> b = good;
    b[kMk0 + d.offset] = d.value;
    WriteFileBytes(Path("bad"), b);
    KzrKsfMem *back = nullptr;
    EXPECT_EQ(Read(Path("bad"), &back), d.code) << d.name;
  }
}

// A cipher length above 32768 is taken as written in the other byte order. The length 32 is stored
// as 20 00 00 00; reversed and read as little-endian it is 536870912, so it is swapped back to 32.
// Only the first record is changed, so the order is found for each record by itself.
TEST_F(KsfTest, Version1BigEndianCipherLengthIsSwapped) {
  KzrKsfMem *m = NewStore(1, 2);
  ASSERT_EQ(Write(m, Path("v1")), 0u);
  std::vector<uint8_t> b = ReadFileBytes(Path("v1"));
  std::reverse(b.begin() + kMk0 + 88, b.begin() + kMk0 + 92);
  WriteFileBytes(Path("v1be"), b);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("v1be"), &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  // Read as little-endian the bytes 01 00 01 00 are 65537, as big-endian 16777472, so swapping
  // does not help.
  SetBe32(b, kMk0 + 88, 0x01000100);  // above 32768 in both orders
  WriteFileBytes(Path("v1bad"), b);
  EXPECT_EQ(Read(Path("v1bad"), &back), uint64_t{KZR_ERR_KSF_MK_READ});
}

// Every byte of a small store either makes the read fail with a code or,
// where the format checks nothing, leaves every key as it was.
TEST_F(KsfTest, EveryFlippedByteIsRefusedOrHarmless) {
  // The store is read once for each of its bytes, and each read of a sound header derives the root
  // key, so the iteration count goes down to 1.
  KzrRootKeyCfg fast = {3650, 1, {}};
  ASSERT_EQ(CfgSetRootKeyCfg(ctx, &fast), 0u);
  for (uint16_t version : {1, 2}) {
    KzrKsfMem *m = NewStore(version, 2);
    ASSERT_EQ(Write(m, Path("good")), 0u);
    const std::vector<uint8_t> good = ReadFileBytes(Path("good"));
    const std::vector<std::string> keys = KeyList(ctx, m);
    for (size_t i = 0; i < good.size(); i++) {
      std::vector<uint8_t> b = good;
      b[i] ^= 0x10;
      WriteFileBytes(Path("bad"), b);
      KzrKsfMem *back = nullptr;
      uint64_t ret = Read(Path("bad"), &back);
      // A refusal is fine with whatever code; an accepted file must give exactly the same keys.
      if (ret == 0) {
        EXPECT_EQ(KeyList(ctx, back), keys) << "version " << version << " byte " << i;
      }
    }
  }
}

TEST_F(KsfTest, EveryFlippedByteOfAVersion3StoreIsRefusedOrHarmless) {
  EnableHardware(28, false);
  KzrKsfMem *m = NewStore(3, 2);
  ASSERT_EQ(Write(m, Path("good3")), 0u);
  const std::vector<uint8_t> good = ReadFileBytes(Path("good3"));
  const std::vector<std::string> keys = KeyList(ctx, m);
  // Counts the files read without an error. The trailer has two halves of 64 bytes, and SHA-256
  // and HMAC-SHA256 fill 32 bytes of each, which leaves 2 * 32 = 64 bytes of padding where a
  // change may go unnoticed.
  size_t accepted = 0;
  for (size_t i = 0; i < good.size(); i++) {
    std::vector<uint8_t> b = good;
    b[i] ^= 0x10;
    WriteFileBytes(Path("bad3"), b);
    KzrKsfMem *back = nullptr;
    if (Read(Path("bad3"), &back) == 0) {
      accepted++;
      EXPECT_EQ(KeyList(ctx, back), keys) << "byte " << i;
    }
    // Keep the number of loaded hardware keys small.
    FreeKsfSnapshot(ctx, back);
    // Read put this image last into images_, so pop_back removes just that one and TearDown does
    // not free it again.
    images_.pop_back();
  }
  // The trailer covers every byte of the main part except its own padding.
  EXPECT_LE(accepted, size_t{64});
}

// ---- version 3 under the hardware root key ----------------------------------------------

struct HwCase {
  uint32_t overhead;
  bool softLevel;
};

class KsfHardware : public KsfTest, public ::testing::WithParamInterface<HwCase> {};

// After the round trip, one byte each is changed in the digest half, in the HMAC half and in a
// reserved part of a key record. The empty store at the end still goes through the writer and the
// reader and comes back without keys.
TEST_P(KsfHardware, Version3RoundTripAndTrailer) {
  EnableHardware(GetParam().overhead, GetParam().softLevel);
  KzrKsfMem *m = NewStore(3, 3);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Write(m, Path("v3")), 0u);
  std::vector<uint8_t> b = ReadFileBytes(Path("v3"));
  // A version 3 file states its record length, which varies with the hardware overhead; the test
  // needs it to find the first record.
  uint32_t recLen = Be32(b, kRk + 160);
  EXPECT_GE(recLen, 256u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("v3"), &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  // The trailer's digest half and HMAC half.
  const struct {
    size_t fromEnd;
    uint64_t code;
  } trailer[] = {{128, KZR_ERR_DIGEST_MISMATCH}, {64, KZR_ERR_HMAC_MISMATCH}};
  for (const auto &t : trailer) {
    std::vector<uint8_t> c = b;
    c[c.size() - t.fromEnd] ^= 1;
    WriteFileBytes(Path("v3bad"), c);
    EXPECT_EQ(Read(Path("v3bad"), &back), t.code) << t.fromEnd;
  }
  // Reserved bytes of a record are not checked by the record, only by the
  // running digest.
  std::vector<uint8_t> c = b;
  // Counts back from the end over the trailer and three records, so the length of the hardware
  // section in front need not be known. With 256-byte records this is 128 + 768 = 896 bytes from
  // the end.
  size_t firstRec = b.size() - 128 - 3 * size_t{recLen};
  c[firstRec + 40] ^= 1;
  WriteFileBytes(Path("v3bad"), c);
  EXPECT_EQ(Read(Path("v3bad"), &back), uint64_t{KZR_ERR_DIGEST_MISMATCH});
  // A store of no keys: flag, record, hardware section, trailer.
  KzrKsfMem *empty = NewStore(3, 0);
  ASSERT_EQ(Write(empty, Path("v3e")), 0u);
  ASSERT_EQ(Read(Path("v3e"), &back), 0u);
  EXPECT_EQ(VbrnArrGetCount(back->mkArr), 0);
}

INSTANTIATE_TEST_SUITE_P(Overheads, KsfHardware,
                         ::testing::Values(HwCase{0, false}, HwCase{28, false}, HwCase{200, false},
                                           HwCase{0, true}, HwCase{28, true}, HwCase{200, true}),
                         [](const ::testing::TestParamInfo<HwCase> &i) {
                           // Gives names such as srk_overhead200; both parts are needed because
                           // each overhead occurs with both levels.
                           return std::string(i.param.softLevel ? "srk" : "hrk") + "_overhead" +
                                  std::to_string(i.param.overhead);
                         });

// The image must carry a primitive both when made and when read back, since the keys are wrapped
// under it. One byte in each trailer half is then changed to get the two mismatch codes.
TEST_F(KsfTest, EnclaveVersion3RoundTrip) {
  EnableEnclave();
  KzrKsfMem *m = NewStore(3, 5);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->img.primitive, nullptr);
  ASSERT_EQ(Write(m, Path("tee")), 0u);
  std::vector<uint8_t> b = ReadFileBytes(Path("tee"));
  EXPECT_EQ(Be32(b, kRk + 160), 256u);
  EXPECT_EQ(b[kRk + 175], 1u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("tee"), &back), 0u);
  ASSERT_NE(back->img.primitive, nullptr);
  // Blobs, information and the application's hashes are the same.
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  for (size_t fromEnd : {128u, 64u}) {
    std::vector<uint8_t> c = b;
    c[c.size() - fromEnd] ^= 1;
    WriteFileBytes(Path("teebad"), c);
    EXPECT_EQ(Read(Path("teebad"), &back),
              fromEnd == 128 ? uint64_t{KZR_ERR_DIGEST_MISMATCH} : uint64_t{KZR_ERR_HMAC_MISMATCH});
  }
}

// The overhead is 8192 - 240 = 7952 bytes, so that a record comes out at exactly 8192, as the
// length read from the file confirms. With a cache of 4096 bytes no record fits into it.
TEST_F(KsfTest, Version3RecordsAtTheWriteCacheSize) {
  // Records of 8192 bytes each, twice the cache, are written directly.
  EnableHardware(8192 - 96 - 112 - 32, false);
  KzrKsfMem *m = NewStore(3, 2);
  ASSERT_EQ(KsfSetWriteCache(ctx, 4096), 0u);
  ASSERT_EQ(Write(m, Path("big")), 0u);
  std::vector<uint8_t> b = ReadFileBytes(Path("big"));
  EXPECT_EQ(Be32(b, kRk + 160), 8192u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("big"), &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
}

// ---- memory --------------------------------------------------------------------------------

TEST_F(KsfTest, NoFreedBlockHoldsAPlainKey) {
  // Everything this test makes goes through the searching allocator.
  CfgFreeKzrCfg(ctx);
  // The old callbacks are kept because the fixture's own blocks belong to them; the configuration
  // of SetUp was freed just before for the same reason.
  VbrnMemCallbacks saved = ctx->cb.mem;
  ctx->cb.mem = ScanAllocCallbacks();
  ScanAllocReset();
  Configure(CAC_ALG_AES256_CBC, CAC_ALG_SHA256);
  std::vector<std::vector<uint8_t>> plains;
  // NewStore and Read are not used: they leave their images to TearDown, which runs after the
  // counts are taken and the allocator has changed back.
  KzrKsfMem *m = nullptr;
  ASSERT_EQ(KzrNewKsfMem(ctx, 2, &m), 0u);
  KzrDomainCfg d = {};
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  for (uint32_t i = 0; i < 4; i++) {
    std::vector<uint8_t> k(32);
    for (uint32_t j = 0; j < 32; j++) k[j] = static_cast<uint8_t>(0xA0 + i * 3 + j * 5);
    // Registered before the key enters the store, so that blocks freed from then on are searched
    // for it. The vector k itself does not come from this allocator.
    ScanAllocRegister(k.data(), k.size());
    d.domainId = i % 2;
    ASSERT_EQ(CreateMkItemEx(ctx, m, &d, &kt, k.data(), 32, i + 1, 1, nullptr), 0u);
  }
  ASSERT_EQ(Write(m, Path("scan")), 0u);
  KzrKsfMem *back = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  memset(back, 0, sizeof(*back));
  ASSERT_EQ(ReadKsf(ctx, Path("scan").c_str(), "test", back), 0u);
  KzrKsfMem *clone = nullptr;
  ASSERT_EQ(CloneKsfMem(ctx, back, &clone), 0u);
  ASSERT_EQ(AddMkToKsmByFullReplace(ctx, clone, m->mkArr, m), 0u);
  uint32_t one = 1;
  KzrDomainList list = {1, &one};
  VbrnArr *filtered = nullptr;
  ASSERT_EQ(FilterByDomain(ctx, clone->mkArr, &list, &filtered), 0u);
  EXPECT_EQ(VbrnArrGetCount(filtered), 4);
  VbrnArrFinalize(ctx, filtered);
  FreeKsfSnapshot(ctx, clone);
  FreeKsfSnapshot(ctx, back);
  FreeKsfSnapshot(ctx, m);
  // The images and the configuration must be gone before the counts are read, or ScanAllocLive
  // would report them.
  CfgFreeKzrCfg(ctx);
  EXPECT_EQ(ScanAllocHits(), 0u);
  EXPECT_EQ(ScanAllocLive(), 0u);
  ctx->cb.mem = saved;
  // Made again with the restored callbacks, so that TearDown frees a configuration that belongs to
  // them.
  Configure(CAC_ALG_AES256_CBC, CAC_ALG_SHA256);
}

}  // namespace
}  // namespace kzrtest

namespace kzrtest {
namespace {

// ---- the independent reader -----------------------------------------------------------------

std::string Joined(const std::vector<std::string> &lines) {
  std::string s;
  // The line break goes between lines and not after the last, to match the reader's text; an empty
  // list gives an empty string.
  for (size_t i = 0; i < lines.size(); i++) s += (i ? "\n" : "") + lines[i];
  return s;
}

std::string PyRead(const std::string &path, bool hw = false) {
  std::vector<std::string> args = {"read", path, "--material", KZR_TEST_RK_MATERIAL, "--lines"};
  if (hw) args.push_back("--hw");
  return RunKsfReader(args);
}

struct PyCase {
  uint32_t sym;
  uint32_t hash;
  uint32_t keys;
  bool ext;
};

TEST_F(KsfTest, IndependentReaderVerifiesLibraryStores) {
  // The cases reach from no key to the 4096 allowed, with and without a footer extension. The
  // library writes the file and the script reads it, so an error that the library's writer and
  // reader share would show here.
  const PyCase cases[] = {
      {5, CAC_ALG_SHA256, 1, false},  {7, CAC_ALG_SHA256, 0, false},
      {8, CAC_ALG_SHA256, 1, true},   {9, CAC_ALG_SHA256, 4096, false},
      {10, CAC_ALG_SHA256, 3, false}, {11, CAC_ALG_SHA256, 3, true},
      {7, CAC_ALG_SM3, 3, true},      {9, CAC_ALG_SM3, 1, false},
      {11, CAC_ALG_SM3, 2, false},
  };
  for (const PyCase &c : cases) {
    Configure(c.sym, c.hash);
    KzrKsfMem *m = NewStore(2, c.keys);
    if (c.ext) {
      m->ftrExt = KzrNewSubArr(ctx);
      uint8_t v[3] = {1, 2, 3};
      KzrSubTlv s = {4, 7, 3, v, 3, v, 3, v};
      ASSERT_EQ(KzrAddSubTlv(ctx, m->ftrExt, &s), 0u);
    }
    std::string p = Path("py");
    ASSERT_EQ(Write(m, p), 0u);
    std::string py = PyRead(p), lib = Joined(KeyList(ctx, m));
    // Compared with EXPECT_TRUE and cut to 200 characters, because a mismatch with 4096 keys would
    // otherwise print both lists in full.
    EXPECT_TRUE(py == lib) << c.sym << " " << c.hash << " " << c.keys << ": "
                           << py.substr(0, 200) << " / " << lib.substr(0, 200);
  }
}

// Without --lines the reader prints JSON, which is searched for the version. A changed first byte
// of the trailer's digest must then make it fail.
TEST_F(KsfTest, IndependentReaderChecksTheVersion3Digest) {
  EnableHardware(28, true);
  KzrKsfMem *m = NewStore(3, 3);
  ASSERT_EQ(Write(m, Path("v3")), 0u);
  std::string json = RunKsfReader({"read", Path("v3"), "--material",
                                                KZR_TEST_RK_MATERIAL});
  EXPECT_NE(json.find("\"version\": 3"), std::string::npos) << json;
  std::vector<uint8_t> b = ReadFileBytes(Path("v3"));
  b[b.size() - 128] ^= 1;
  WriteFileBytes(Path("v3bad"), b);
  EXPECT_EQ(RunKsfReader({"read", Path("v3bad"), "--material", KZR_TEST_RK_MATERIAL}),
            "ERROR");
}

// Version-1 files of the independent builder, in both byte orders of the
// record lengths, are read and written back as version 1.
TEST_F(KsfTest, ReadsAndRewritesIndependentVersion1Files) {
  // Both byte orders take the same steps: read the built file, compare with the lines the builder
  // printed, write it with the library and let the script read the result.
  for (bool be : {false, true}) {
    std::vector<std::string> args = {"build-v1", Path("py1"), "--material", KZR_TEST_RK_MATERIAL,
                                     "--keys", "5", "--seed", be ? "3" : "4"};
    if (be) args.push_back("--be-lengths");
    std::string lines = RunKsfReader(args);
    ASSERT_NE(lines, "ERROR");
    KzrKsfMem *back = nullptr;
    ASSERT_EQ(Read(Path("py1"), &back), 0u) << be;
    EXPECT_EQ(Joined(KeyList(ctx, back)), lines) << be;
    ASSERT_EQ(Write(back, Path("py1b")), 0u);
    EXPECT_EQ(ReadFileBytes(Path("py1b"))[kRk + 1], 1u);
    EXPECT_EQ(PyRead(Path("py1b")), lines) << be;
  }
}

// A store made under other material is well formed, so it is refused only where the keys are
// opened: the code is KZR_ERR_KSF_MK_READ and no key gets into the image.
TEST_F(KsfTest, WrongMaterialGivesNoKeys) {
  std::vector<uint8_t> other(32, 0x5A);
  WriteFileBytes(Path("other.bin"), other);
  ASSERT_NE(RunKsfReader({"build-v1", Path("pyw"), "--material", Path("other.bin"),
                                       "--keys", "2"}),
            "ERROR");
  KzrKsfMem *back = nullptr;
  EXPECT_EQ(Read(Path("pyw"), &back), uint64_t{KZR_ERR_KSF_MK_READ});
  EXPECT_EQ(VbrnArrGetCount(back->mkArr), 0);
}

}  // namespace
}  // namespace kzrtest

namespace kzrtest {
namespace {

// ---- reload in a new process ------------------------------------------------------------------

// Keys as the child prints them: plain keys in software and hardware mode,
// the wrapped blobs in enclave mode (each process masks with its own mask).
std::vector<std::string> StableList(KzrCtx *ctx, const KzrKsfMem *image) {
  if (ctx->isEnclave != 1) return KeyList(ctx, image);
  std::vector<std::string> out;
  for (int32_t i = 0; i < VbrnArrGetCount(image->mkArr); i++) {
    const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
    out.push_back(std::to_string(m->info.domainId) + " " + std::to_string(m->info.keyId) + " " +
                  ToHex(m->hash, 8) + " " + ToHex(m->key, m->keyLen));
  }
  return out;
}

// Run by the parent below in a fresh process: reads the store named by the
// environment under the parent's device secrets and prints its keys.
TEST_F(KsfTest, ReloadChild) {
  // In an ordinary run the variable is missing and the test is skipped; only the parent sets it.
  const char *file = getenv("KZR_KSF_CHILD_FILE");
  if (file == nullptr) GTEST_SKIP() << "run by ReloadInANewProcess";
  setenv("TORVEL_ROOT", getenv("KZR_KSF_CHILD_ROOT"), 1);
  std::string mode = getenv("KZR_KSF_CHILD_MODE");
  if (mode == "tee") {
    EnableEnclave();
  } else {
    // The mode is read by position: hs200 has s at index 1, so softLevel is true, and the 200 from
    // index 2 on is the overhead.
    EnableHardware(static_cast<uint32_t>(atoi(mode.c_str() + 2)), mode[1] == 's');
  }
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(file, &back), 0u);
  std::vector<uint8_t> text;
  for (const std::string &l : StableList(ctx, back)) {
    text.insert(text.end(), l.begin(), l.end());
    text.push_back('\n');
  }
  // The keys go to a file and not to standard output, where the test framework prints its own
  // lines.
  WriteFileBytes(getenv("KZR_KSF_CHILD_OUT"), text);
}

// For each mode the parent writes a store, runs its own program again for ReloadChild and compares
// the file the child leaves with the image in memory. The child gets only the files and the
// environment, so a store that needs something held in the parent's memory would fail.
TEST_F(KsfTest, ReloadInANewProcess) {
  for (const char *mode : {"hh28", "hs200", "hh0", "tee"}) {
    if (std::string(mode) == "tee") {
      EnableEnclave();
    } else {
      EnableHardware(static_cast<uint32_t>(atoi(mode + 2)), mode[1] == 's');
    }
    KzrKsfMem *m = NewStore(3, 4);
    ASSERT_NE(m, nullptr);
    std::string file = Path(std::string("reload_") + mode), out = file + ".keys";
    ASSERT_EQ(Write(m, file), 0u);
    std::string want;
    for (const std::string &l : StableList(ctx, m)) want += l + "\n";
    setenv("KZR_KSF_CHILD_FILE", file.c_str(), 1);
    setenv("KZR_KSF_CHILD_OUT", out.c_str(), 1);
    setenv("KZR_KSF_CHILD_MODE", mode, 1);
    setenv("KZR_KSF_CHILD_ROOT", root->path().c_str(), 1);
    // The program's own path, not /proc/<pid>/exe: under user-mode emulation
    // that names the emulator, while readlink of /proc/self/exe names the
    // program it runs.
    char self[4096];
    // readlink writes no terminating zero, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string cmd = std::string(self) + " --gtest_filter=KsfTest.ReloadChild > " + file + ".log 2>&1";
    int rc = system(cmd.c_str());
    // This is the variable ReloadChild looks for, so removing it alone is enough; the others are
    // set anew in each round.
    unsetenv("KZR_KSF_CHILD_FILE");
    // A skipped child also exits with 0, so the exit code alone proves little; the comparison
    // below would then fail on an empty key file.
    EXPECT_EQ(rc, 0) << mode;
    std::vector<uint8_t> got = ReadFileBytes(out);
    EXPECT_EQ(std::string(got.begin(), got.end()), want) << mode;
    // Back to software mode for the next kind.
    for (KzrKsfMem *img : images_) FreeKsfSnapshot(ctx, img);
    images_.clear();
    KzrHardRkUninit(ctx);
    // EnableHardware does not clear isEnclave and EnableEnclave does not clear haveHw, so the
    // flags are reset here or the next mode would inherit them.
    ctx->haveHw = ctx->isEnclave = ctx->softLevelRk = 0;
    // KzrHardRkUninit has just run; this keeps TearDown from running it a second time.
    hw_ = false;
    if (ctx->teeSession != nullptr) KzrCaFinalTee(ctx);
  }
}

}  // namespace
}  // namespace kzrtest

namespace kzrtest {
namespace {

// ---- root-key update in memory ------------------------------------------------------------------

TEST_F(KsfTest, RootKeyUpdateInMemory) {
  KzrKsfMem *m = NewStore(2, 3);
  // A copy of the record, since the update changes the image in place.
  KzrKsfRk before = m->rk;
  ASSERT_EQ(KsfUpdateRootKeyMem(ctx, m, 2, 0), 0u);
  EXPECT_NE(memcmp(before.salt, m->rk.salt, 32), 0);
  ASSERT_EQ(Write(m, Path("upd")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("upd"), &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
}

// An update of a version 3 store needs a new hardware key. If making it fails, the image must be
// as before: the same persistent key bytes, the same root-key record, and still fit to be written
// and read. The update is then repeated without the failure and must change the persistent bytes.
TEST_F(KsfTest, FailedRootKeyUpdateKeepsTheOldHardwareKey) {
  EnableHardware(28, false);
  KzrKsfMem *m = NewStore(3, 3);
  std::vector<uint8_t> oldPersistent(m->img.hardRk.persistent,
                                     m->img.hardRk.persistent + m->img.hardRk.persistentLen);
  KzrKsfRk oldRk = m->rk;
  hwk::FailCall(hwk::Call::kNewRootKey, 5);
  EXPECT_NE(KsfUpdateRootKeyMem(ctx, m, 3, 0), 0u);
  hwk::FailCall(hwk::Call::kNewRootKey, 0);
  EXPECT_EQ(std::vector<uint8_t>(m->img.hardRk.persistent,
                                 m->img.hardRk.persistent + m->img.hardRk.persistentLen),
            oldPersistent);
  // Compares the whole record, salt included, so a partly done update would show.
  EXPECT_EQ(memcmp(&oldRk, &m->rk, sizeof(oldRk)), 0);
  ASSERT_EQ(Write(m, Path("keep")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("keep"), &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  // A successful update makes a new hardware key; the keys stay readable.
  ASSERT_EQ(KsfUpdateRootKeyMem(ctx, m, 3, 0), 0u);
  EXPECT_NE(std::vector<uint8_t>(m->img.hardRk.persistent,
                                 m->img.hardRk.persistent + m->img.hardRk.persistentLen),
            oldPersistent);
  ASSERT_EQ(Write(m, Path("new")), 0u);
  ASSERT_EQ(Read(Path("new"), &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
}

}  // namespace
}  // namespace kzrtest
