// The asymmetric adapter's vocabulary: length queries per key spec, the
// lookup helpers, the RSA table and the LV key buffers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cac_asym.h"
#include "kzr_test_support.h"

using namespace kzrtest;

namespace {

using Bytes = std::vector<uint8_t>;

class AsymSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpKzr();
    ctx = GetKzrCtx();
    // Setup may log on its own, so the record is cleared last; otherwise a line from SetUpKzr
    // could satisfy Logged.
    KzrHostRecordClear();
  }
  void TearDown() override { TearDownKzr(); }
  // Whether a logged line of the adapter contains text.
  bool Logged(const std::string &text) {
    // Looks through what was recorded since the last KzrHostRecordClear, so a test that must pin a
    // line to one call clears the record before that call.
    for (const std::string &t : LoggedTexts("VBRN_VLT_CAC")) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
  KzrCtx *ctx = nullptr;
};

// Builds the expected length-value form independently of the adapter: a four-byte big-endian
// length, then the bytes. A 31-byte value becomes 00 00 00 1F plus 31 bytes, 35 in total.
Bytes Lv(const Bytes &v) {
  Bytes out(4 + v.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = uint8_t(v.size() >> (24 - 8 * i));
  }
  std::copy(v.begin(), v.end(), out.begin() + 4);
  return out;
}

TEST_F(AsymSpecTest, LengthQueriesPerKeySpec) {
  struct Row {
    uint32_t spec, pri, pub, sign;
    uint64_t cipherRc;
    uint32_t cipher10;  // cipher length of a 10-byte plain text
    uint32_t defaultAlg;
  };
  // The elliptic rows follow from the LV layout: spec 3 has pub 72 = 2 * (4 + 32), spec 5 has 140
  // = 2 * (4 + 66), and spec 7 has pri 108 = 72 + 4 + 32. For specs 0 to 2 the cipher length is
  // the modulus size whatever the plain text; for spec 7 it grows with it, 128 + 10 = 138.
  const Row rows[] = {
      {0, 520, 276, 256, 0, 256, 5121},  {1, 776, 404, 384, 0, 384, 5122},
      {2, 1032, 532, 512, 0, 512, 5123}, {3, 32, 72, 72, 938, 0, 5127},
      {4, 48, 104, 104, 938, 0, 5128},   {5, 66, 140, 141, 938, 0, 5129},
      {6, 32, 32, 64, 938, 0, 5130},     {7, 108, 72, 72, 0, 138, 5131},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.spec);
    uint32_t v = 0;
    ASSERT_EQ(CacGetAsymKeyPriLen(r.spec, &v), 0u);
    EXPECT_EQ(v, r.pri);
    ASSERT_EQ(CacGetAsymKeyPubLen(r.spec, &v), 0u);
    EXPECT_EQ(v, r.pub);
    ASSERT_EQ(CacGetAsymSignLen(r.spec, &v), 0u);
    EXPECT_EQ(v, r.sign);
    // A marker value: where the cipher query is refused with 938, the 7 must still be there
    // afterwards.
    v = 7;
    EXPECT_EQ(CacAsymGetCipherLen(r.spec, 10, &v), r.cipherRc);
    EXPECT_EQ(v, r.cipherRc == 0 ? r.cipher10 : 7u);
    EXPECT_EQ(CacGetDefaultSignAlg(r.spec), r.defaultAlg);
    // The pointer is null on purpose; the check has to decide from the length alone.
    VbrnBuff sign = {nullptr, r.sign};
    EXPECT_EQ(CheckAsymSignLen(ctx, r.spec, &sign), 0u);
    // One byte short must give 152 and name both sizes. For spec 3 the line reads "Sign buffer 71
    // is not long enough for 72."
    sign.len = r.sign - 1;
    EXPECT_EQ(CheckAsymSignLen(ctx, r.spec, &sign), 152u);
    EXPECT_TRUE(Logged("Sign buffer " + std::to_string(r.sign - 1) + " is not long enough for " +
                       std::to_string(r.sign) + "."));
  }
  // Key spec 8: every query refuses and leaves the output untouched, silently.
  KzrHostRecordClear();
  uint32_t v = 99;
  EXPECT_EQ(CacGetAsymKeyPriLen(8, &v), 938u);
  EXPECT_EQ(CacGetAsymKeyPubLen(8, &v), 938u);
  EXPECT_EQ(CacGetAsymSignLen(8, &v), 938u);
  EXPECT_EQ(CacAsymGetCipherLen(8, 10, &v), 938u);
  EXPECT_EQ(v, 99u);
  // 4096 exceeds the largest signature length in the table, so the 938 below can only come from
  // the key spec and not from the size.
  VbrnBuff sign = {nullptr, 4096};
  EXPECT_EQ(CheckAsymSignLen(ctx, 8, &sign), 938u);
  EXPECT_TRUE(LoggedTexts("VBRN_VLT_CAC").empty());
  // SM2 with an empty plain text, and one whose cipher length would wrap.
  ASSERT_EQ(CacAsymGetCipherLen(7, 0, &v), 0u);
  EXPECT_EQ(v, 128u);
  // Adding the 128 bytes of overhead to UINT32_MAX - 10 would give 117 in 32 bits, a small and
  // plausible length, so the query must refuse instead.
  EXPECT_EQ(CacAsymGetCipherLen(7, UINT32_MAX - 10, &v), 938u);
}

TEST_F(AsymSpecTest, MaxPlainLength) {
  struct Row {
    uint32_t alg;
    uint16_t spec;
    uint32_t want;
    bool logs;
  };
  // The first four limits are the OAEP bound, modulus bytes - 2 * digest bytes - 2: 256 - 64 - 2 =
  // 190 and, with the longer digest on the same key, 256 - 128 - 2 = 126. Only an OAEP algorithm
  // paired with a non-RSA key spec logs. Algorithm 4100 ignores the key spec, and other ids give 0
  // silently.
  const Row rows[] = {
      {4097, 0, 190, false}, {4098, 1, 286, false}, {4099, 2, 382, false},
      {4099, 0, 126, false}, {4097, 3, 0, true},    {4098, 7, 0, true},
      {4100, 0, 1024, false}, {4100, 6, 1024, false}, {4100, 99, 1024, false},
      {4101, 0, 0, false},   {4096, 0, 0, false},   {5121, 0, 0, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.alg) + "/" + std::to_string(r.spec));
    // Cleared per row because the number of lines is checked, not just their content.
    KzrHostRecordClear();
    EXPECT_EQ(CacGetMaxAsymPlainLen(ctx, r.alg, r.spec), r.want);
    auto texts = LoggedTexts("VBRN_VLT_CAC");
    EXPECT_EQ(texts.size(), r.logs ? 1u : 0u);
    if (r.logs) {
      EXPECT_TRUE(Logged("Get rsa max plain len failed, algId " + std::to_string(r.alg) +
                         " keySpec " + std::to_string(r.spec)));
    }
  }
}

TEST_F(AsymSpecTest, LookupHelpersAndRsaTable) {
  EXPECT_EQ(GetRsaBits(0), 2048u);
  EXPECT_EQ(GetRsaBits(1), 3072u);
  EXPECT_EQ(GetRsaBits(2), 4096u);
  EXPECT_EQ(GetRsaBits(3), 0u);
  struct Curve {
    uint32_t spec;
    int nid;
    uint32_t size;
    const char *name;
  };
  // Sizes are the field width in whole bytes, rounded up: 521 bits need 66.
  const Curve curves[] = {{3, 415, 32, "prime256v1"}, {4, 715, 48, "secp384r1"},
                          {5, 716, 66, "secp521r1"},  {7, 1172, 32, "SM2"}};
  for (const Curve &c : curves) {
    EXPECT_EQ(CacGetCurveNid(c.spec), c.nid);
    EXPECT_EQ(GetCurveKeySize(c.nid), c.size);
    EXPECT_STREQ(GetEccKeyCurName(c.nid), c.name);
  }
  EXPECT_EQ(CacGetCurveNid(6), 0);
  EXPECT_EQ(CacGetCurveNid(0), 0);
  EXPECT_EQ(GetCurveKeySize(1087), 0u);
  // The name lookup must return an empty string and not null; EXPECT_STREQ treats the two as
  // different.
  EXPECT_STREQ(GetEccKeyCurName(0), "");

  struct Rsa {
    uint32_t alg, digest, pad;
  };
  const Rsa rsa[] = {{4097, 1028, 4}, {4098, 1029, 4}, {4099, 1030, 4},
                     {5121, 1028, 6}, {5122, 1029, 6}, {5123, 1030, 6},
                     {5124, 1028, 1}, {5125, 1029, 1}, {5126, 1030, 1}};
  for (const Rsa &r : rsa) {
    const CacRsaAlgInfo *info = CacGetRsaAlgInfo(r.alg);
    // Must be an ASSERT, as the lines after it dereference info.
    ASSERT_NE(info, nullptr) << r.alg;
    EXPECT_EQ(info->digest, r.digest);
    EXPECT_EQ(info->padding, r.pad);
    EXPECT_EQ(info->oaepDigest, r.digest);
    EXPECT_EQ(info->mgf1Digest, r.digest);
  }
  // 4100 has a plain text limit in CacGetMaxAsymPlainLen but no row in this table, so callers must
  // handle null for it.
  for (uint32_t alg : {4100u, 5127u, 5131u, 0u}) EXPECT_EQ(CacGetRsaAlgInfo(alg), nullptr) << alg;
}

TEST_F(AsymSpecTest, ExtractLvItems) {
  // Three items of different content, laid out as 36 + 35 + 36 = 107 bytes. The 31-byte y makes a
  // fixed 32-byte stride fail.
  const Bytes x(32, 0xA1), y(31, 0xB2), d(32, 0xC3);
  Bytes buf = Lv(x);
  Bytes tail = Lv(y);
  buf.insert(buf.end(), tail.begin(), tail.end());
  tail = Lv(d);
  buf.insert(buf.end(), tail.begin(), tail.end());

  struct Row {
    size_t len;  // bytes of buf offered
    uint32_t count;
    uint64_t rc;
    const char *log;
  };
  // The short rows cut at different places. With 4 + 32 + 4 + 30 = 70 bytes, x takes 36 and y's
  // length word 4, leaving 30 for a 31-byte value. With 39 bytes only 3 remain, too few even for
  // the length word.
  const Row rows[] = {
      {buf.size(), 3, 0, nullptr},
      {buf.size() + 0, 2, 0, nullptr},  // trailing bytes ignored
      {4 + 32 + 4 + 31, 2, 0, nullptr},  // ends exactly at the buffer's end
      {4 + 32 + 4 + 30, 2, 151, "Left buffer len 30 is not enough for a 31 length."},
      {buf.size() - 1, 3, 151, "Left buffer len 31 is not enough for a 32 length."},
      {4 + 32 + 3, 2, 151, "Left buffer len 3 is not enough for a u32 length."},
      {0, 1, 151, "Left buffer len 0 is not enough for a u32 length."},
      {0, 0, 0, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.len) + "/" + std::to_string(r.count));
    KzrHostRecordClear();
    CacConstBuf in = {buf.data(), uint32_t(r.len)};
    CacConstBuf parts[3] = {};
    EXPECT_EQ(CacUtilExtractConstBuf(ctx, &in, parts, r.count), r.rc);
    if (r.log != nullptr) {
      EXPECT_TRUE(Logged(r.log));
    }
    if (r.rc == 0 && r.count >= 2) {
      // The parts point into the input and nothing is copied, so the input buffer must outlive
      // them.
      EXPECT_EQ(parts[0].data, buf.data() + 4);
      EXPECT_EQ(parts[0].len, 32u);
      EXPECT_EQ(Bytes(parts[1].data, parts[1].data + parts[1].len), y);
    }
  }
  // A length word near 2^32 must not wrap the bounds check.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3};
  CacConstBuf in = {huge.data(), uint32_t(huge.size())};
  CacConstBuf part = {};
  EXPECT_EQ(CacUtilExtractConstBuf(ctx, &in, &part, 1), 151u);
}

TEST_F(AsymSpecTest, FillEcPublicAndPrivateBuffers) {
  // A P-256 point whose x had a leading zero byte is stored with xLen 31.
  const Bytes x(31, 0x11), y(32, 0x22), d(32, 0x33);
  CacConstBuf cx = {x.data(), 31}, cy = {y.data(), 32}, cd = {d.data(), 32};
  uint8_t pub[72];
  // The length is in-out: capacity on entry, bytes written on success. Here 4 + 31 + 4 + 32 = 71
  // of the 72 are used.
  VbrnBuff out = {pub, sizeof(pub)};
  ASSERT_EQ(CacUtilFillEcPub(ctx, &cx, &cy, &out), 0u);
  EXPECT_EQ(out.len, 71u);
  Bytes want = Lv(x), lvy = Lv(y);
  want.insert(want.end(), lvy.begin(), lvy.end());
  EXPECT_EQ(Bytes(pub, pub + out.len), want);

  out.len = 70;
  EXPECT_EQ(CacUtilFillEcPub(ctx, &cx, &cy, &out), 152u);
  // A refused call must not change the length.
  EXPECT_EQ(out.len, 70u);
  EXPECT_TRUE(Logged("Pub buffer 70 is not enough for 71."));

  // SM2: the full public buffer and LV(d), 108 bytes in all.
  const Bytes x32(32, 0x44);
  CacConstBuf cx32 = {x32.data(), 32};
  uint8_t pub72[72];
  VbrnBuff p72 = {pub72, sizeof(pub72)};
  ASSERT_EQ(CacUtilFillEcPub(ctx, &cx32, &cy, &p72), 0u);
  ASSERT_EQ(p72.len, 72u);
  CacConstBuf cpub = {pub72, p72.len};
  uint8_t pri[108];
  VbrnBuff po = {pri, sizeof(pri)};
  // With the flag at 1 the private buffer is the public buffer followed by LV(d), 72 + 4 + 32 =
  // 108. As the public part is itself two LV items, the whole parses back as three, with d last.
  ASSERT_EQ(CacUtilFillEcPri(ctx, 1, &cd, &cpub, &po), 0u);
  EXPECT_EQ(po.len, 108u);
  Bytes lvd = Lv(d);
  EXPECT_EQ(memcmp(pri, pub72, 72), 0);
  EXPECT_EQ(Bytes(pri + 72, pri + 108), lvd);
  CacConstBuf all = {pri, po.len}, parts[3];
  ASSERT_EQ(CacUtilExtractConstBuf(ctx, &all, parts, 3), 0u);
  EXPECT_EQ(Bytes(parts[2].data, parts[2].data + parts[2].len), d);

  po.len = 107;
  EXPECT_EQ(CacUtilFillEcPri(ctx, 1, &cd, &cpub, &po), 152u);
  EXPECT_TRUE(Logged("Pri buffer 107 is not enough for 108."));

  // Other curves: the scalar alone.
  po.len = sizeof(pri);
  // With the flag at 0 there is no length word and the public buffer may be null.
  ASSERT_EQ(CacUtilFillEcPri(ctx, 0, &cd, nullptr, &po), 0u);
  EXPECT_EQ(Bytes(pri, pri + po.len), d);
  po.len = 31;
  EXPECT_EQ(CacUtilFillEcPri(ctx, 0, &cd, nullptr, &po), 152u);
  EXPECT_TRUE(Logged("Pri buffer 31 is not enough for 32."));
}

}  // namespace

namespace {

const char *g_hidden = nullptr;
// Stands in for the adapter's symbol lookup and hides the one function named by g_hidden; while
// that is null, nothing is hidden.
void *HidingLookup(const char *name) {
  if (g_hidden != nullptr && strcmp(name, g_hidden) == 0) return nullptr;
  return VbrnGetDlsym(nullptr, name);
}

TEST_F(AsymSpecTest, KeyAgreementBindingReportsAMissingRequiredFunction) {
  DhFuns full = {};
  ASSERT_EQ(CacAsymDhSymbolSupport(ctx, &full), 0u);
  for (unsigned i = 0; i < CAC_DH_FUNS_NUM; ++i) {
    if (i >= 28 && i <= 36) {
      EXPECT_EQ(full.slot[i], nullptr) << i;  // reserved
    } else {
      EXPECT_NE(full.slot[i], nullptr) << i;
    }
  }
  struct Row {
    const char *name, *part;
  };
  // The names are chosen so that the failure arises in different stages of the binding, which the
  // second logged line tells apart.
  const Row rows[] = {{"EVP_PKEY_derive", "CacAsymDhSymbolSupport part failed"},
                      {"EVP_PKEY_get_bn_param", "CacDhSymbolSupportVersion30 part failed"}};
  // The lookup is global and outlives this test. Only EXPECT checks follow until it is restored,
  // and those do not leave the function early.
  CacSetSymbolLookup(HidingLookup);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    g_hidden = r.name;
    KzrHostRecordClear();
    DhFuns t = {};
    EXPECT_EQ(CacAsymDhSymbolSupport(ctx, &t), 114u);
    EXPECT_TRUE(Logged(std::string("get symbol ") + r.name + " failed"));
    EXPECT_TRUE(Logged(r.part));
  }
  // A missing function outside the required nine leaves only its slot empty.
  g_hidden = "EC_POINT_free";
  DhFuns t = {};
  EXPECT_EQ(CacAsymDhSymbolSupport(ctx, &t), 0u);
  EXPECT_EQ(t.slot[20], nullptr);
  // A later slot is filled, so binding went on past the missing one.
  EXPECT_NE(t.slot[25], nullptr);
  g_hidden = nullptr;
  CacSetSymbolLookup(nullptr);
}

}  // namespace
