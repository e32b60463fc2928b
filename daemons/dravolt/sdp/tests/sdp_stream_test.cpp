// Streams: the final steps, the argument checks of updates and finals, the
// streamed header's version, length and extension rules, the GCM limit
// through the test seam, the release of the context on every final and
// failing update (every byte of a streamed header changed in turn:
// sdp_tamper_test).
#include <string.h>

#include <string>

#include "sdp_fixture.h"

namespace sdptest {
namespace {

class StreamTest : public SdpTest {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    Start(Mode::kSoftware);
    Configure({3076, 1, 32});
  }
  // A version-2 stream's header (in hdr_) and handle.
  void StartV2(uint32_t alg, uint32_t hmac) {
    hdr_.assign(158 + 29 + 21, 0);
    uint32_t len = uint32_t(hdr_.size());
    SdpEncryptInitParam p = {domain_, alg, hmac};
    SdpBuff b = {hdr_.data(), &len};
    ASSERT_EQ(SdpEncryptInitV3(&p, &h_, &b), 0u);
    hdr_.resize(len);
  }
  void TearDown() override {
    SdpFreeCipherCtx(ctx, &h_);
    SdpTest::TearDown();
  }
  void *h_ = nullptr;
  Bytes hdr_;
};

TEST_F(StreamTest, FinalStepsOfEncryption) {
  const Bytes plain = RandomBytes(100, 1);
  uint8_t out[200], mac[64], last[32];
  uint32_t ol = sizeof(out), ml = sizeof(mac), ll = sizeof(last);
  // GCM: a 16-byte tag and no final cipher bytes.
  StartV2(9, 0);
  EXPECT_EQ(hdr_.size(), 158u + 29);
  ASSERT_EQ(SdpEncryptUpdateEx(&h_, plain.data(), 100, out, &ol), 0u);
  ASSERT_EQ(SdpEncryptFinalEx(&h_, last, &ll, mac, &ml), 0u);
  EXPECT_EQ(ml, 16u);
  EXPECT_EQ(ll, 0u);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(SdpEncryptFinalEx(&h_, last, &ll, mac, &ml), uint64_t{KZR_ERR_PARAM});
  // CBC without HMAC: no MAC.
  StartV2(7, 0);
  ol = sizeof(out);
  ASSERT_EQ(SdpEncryptUpdateEx(&h_, plain.data(), 100, out, &ol), 0u);
  ll = sizeof(last), ml = sizeof(mac);
  ASSERT_EQ(SdpEncryptFinalEx(&h_, last, &ll, mac, &ml), 0u);
  EXPECT_EQ(ml, 0u);
  EXPECT_EQ(ll + ol, 112u);
  // CBC with HMAC: the header carries both salt entries.
  StartV2(10, 2054);
  EXPECT_EQ(hdr_.size(), 158u + 29 + 21);
  EXPECT_EQ(Be32(hdr_, 142), 50u);
  EXPECT_EQ(hdr_[158], 1);
  EXPECT_EQ(hdr_[158 + 29], 2);
  uint32_t info[3];
  ASSERT_EQ(SdpGetCipherInfoFromBodHeader(hdr_.data(), uint32_t(hdr_.size()), info), 0u);
  EXPECT_EQ(info[0], 10u);
  EXPECT_EQ(info[1], 1u);
  EXPECT_EQ(info[2], 2054u);
  KzrMkInfo mk;
  ASSERT_EQ(SdpGetMkDetailByBodCipherHeaderEx(hdr_.data(), uint32_t(hdr_.size()), &mk), 0u);
  EXPECT_EQ(mk.keyId, keyId_);
  ll = sizeof(last), ml = sizeof(mac);
  ASSERT_EQ(SdpEncryptFinalEx(&h_, last, &ll, mac, &ml), 0u);
  EXPECT_EQ(ml, 64u);
  // A GCM final without a MAC buffer is refused and ends the stream.
  StartV2(8, 0);
  EXPECT_EQ(SdpEncryptFinalEx(&h_, last, &ll, nullptr, &ml), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(h_, nullptr);
}

TEST_F(StreamTest, UpdateAndStartRefusals) {
  const Bytes plain = RandomBytes(64, 2);
  uint8_t out[100];
  uint32_t ol = 63;
  StartV2(7, 0);
  // Output room below the input: refused before the library, stream over.
  EXPECT_EQ(SdpEncryptUpdateEx(&h_, plain.data(), 64, out, &ol), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(h_, nullptr);
  // A version-2 context through the version-1 update.
  StartV2(7, 0);
  ol = sizeof(out);
  EXPECT_EQ(SdpEncryptUpdate(&h_, plain.data(), 64, out, &ol), uint64_t{SDP_ERR_VERSION});
  EXPECT_EQ(h_, nullptr);
  // A buffer of 157 bytes, or one shorter than the configured header.
  Bytes b(157);
  uint32_t len = 157;
  SdpEncryptInitParam p = {domain_, 7, 0};
  SdpBuff buf = {b.data(), &len};
  EXPECT_EQ(SdpEncryptInitV3(&p, &h_, &buf), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(h_, nullptr);
  b.resize(186);
  len = 186;
  buf.data = b.data();
  EXPECT_EQ(SdpEncryptInitV3(&p, &h_, &buf), uint64_t{KZR_ERR_PARAM});
  // The 158-byte form has no room for the 32-byte salt's entry.
  b.assign(158, 0);
  EXPECT_EQ(SdpEncryptInitEx(domain_, 7, 0, &h_, b.data()), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(h_, nullptr);
  uint32_t hl = 0;
  ASSERT_EQ(SdpEncGetBodHeaderLenV3(7, 2052, &hl), 0u);
  EXPECT_EQ(hl, 208u);
  ASSERT_EQ(SdpEncGetBodHeaderLenV3(9, 2052, &hl), 0u);
  EXPECT_EQ(hl, 187u);
  EXPECT_EQ(SdpEncGetBodHeaderLen(), 158u);
  uint8_t four[4] = {0, 0, 0, 1};
  ASSERT_EQ(SdpDecGetBodHeaderLen(four, 4, &hl), 0u);
  EXPECT_EQ(hl, 112u);
  Bytes v1(112);
  EXPECT_EQ(SdpDecGetBodHeaderLen(v1.data(), 112, &hl), uint64_t{KZR_ERR_PARAM});
}

TEST_F(StreamTest, DecryptionFinalsAndHeaderRules) {
  const Bytes plain = RandomBytes(80, 3);
  uint8_t out[120], mac[64], last[32];
  uint32_t ol = sizeof(out), ml = sizeof(mac), ll = sizeof(last);
  StartV2(9, 0);
  Bytes gcmHdr = hdr_;
  ASSERT_EQ(SdpEncryptUpdateEx(&h_, plain.data(), 80, out, &ol), 0u);
  ASSERT_EQ(SdpEncryptFinalEx(&h_, last, &ll, mac, &ml), 0u);
  const Bytes body(out, out + ol), tag(mac, mac + 16);
  struct Final {
    const char *name;
    uint32_t tagLen;
    uint64_t ret;
  };
  for (const Final &f : {Final{"15-byte tag", 15, KZR_ERR_PARAM}, Final{"17-byte tag", 17, KZR_ERR_MEMCPY},
                         Final{"16-byte tag", 16, 0}}) {
    SCOPED_TRACE(f.name);
    uint8_t t[17] = {};
    memcpy(t, tag.data(), 16);
    ASSERT_EQ(SdpDecryptInitEx(domain_, &h_, gcmHdr.data(), uint32_t(gcmHdr.size())), 0u);
    uint8_t p[120];
    uint32_t pl = sizeof(p);
    ASSERT_EQ(SdpDecryptUpdateEx(&h_, body.data(), uint32_t(body.size()), p, &pl), 0u);
    ll = sizeof(last);
    EXPECT_EQ(SdpDecryptFinalEx(&h_, t, f.tagLen, last, &ll), f.ret);
    EXPECT_EQ(h_, nullptr);
  }
  // CBC with HMAC: an HMAC one byte short.
  StartV2(7, 2052);
  Bytes cbcHdr = hdr_;
  ol = sizeof(out);
  ASSERT_EQ(SdpEncryptUpdateEx(&h_, plain.data(), 80, out, &ol), 0u);
  ll = sizeof(last), ml = sizeof(mac);
  ASSERT_EQ(SdpEncryptFinalEx(&h_, last, &ll, mac, &ml), 0u);
  Bytes cbody(out, out + ol);
  cbody.insert(cbody.end(), last, last + ll);
  ASSERT_EQ(SdpDecryptInitEx(domain_, &h_, cbcHdr.data(), uint32_t(cbcHdr.size())), 0u);
  uint8_t p[120];
  uint32_t pl = sizeof(p);
  ASSERT_EQ(SdpDecryptUpdateEx(&h_, cbody.data(), uint32_t(cbody.size()), p, &pl), 0u);
  ll = sizeof(last);
  EXPECT_EQ(SdpDecryptFinalEx(&h_, mac, ml - 1, last, &ll), uint64_t{KZR_ERR_HMAC_MISMATCH});
  EXPECT_EQ(h_, nullptr);
  // A decryption update that produces nothing reports 0.
  ASSERT_EQ(SdpDecryptInitEx(domain_, &h_, cbcHdr.data(), uint32_t(cbcHdr.size())), 0u);
  pl = sizeof(p);
  ASSERT_EQ(SdpDecryptUpdateEx(&h_, cbody.data(), 10, p, &pl), 0u);
  EXPECT_EQ(pl, 0u);
  SdpFreeCipherCtx(ctx, &h_);
  // Header rules.
  struct Rule {
    const char *name;
    Bytes hdr;
    uint64_t ret;
  };
  Bytes v3 = cbcHdr, clen = cbcHdr, longer = cbcHdr, bigExt = cbcHdr;
  v3[3] = 3;
  clen[63] = 1;
  longer.push_back(0);
  bigExt[142] = 0x02;  // 512 + 50
  const Rule rules[] = {{"157 bytes, version 2", Bytes(cbcHdr.begin(), cbcHdr.begin() + 157), KZR_ERR_INPUT_SHORT},
                        {"version 3", v3, SDP_ERR_VERSION},
                        {"cipher length not 0", clen, SDP_ERR_OUT_OF_BOUNDS},
                        {"one byte more than 158 + extension", longer, SDP_ERR_CORRUPT},
                        {"extension above 512", bigExt, SDP_ERR_CORRUPT},
                        {"3 bytes", Bytes(3, 0), KZR_ERR_PARAM}};
  for (const Rule &r : rules) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SdpDecryptInitEx(domain_, &h_, r.hdr.data(), uint32_t(r.hdr.size())), r.ret);
    EXPECT_EQ(h_, nullptr);
  }
  // Version 2 takes the header's domain; version 1 the caller's.
  ASSERT_EQ(SdpDecryptInitEx(domain_ + 7, &h_, cbcHdr.data(), uint32_t(cbcHdr.size())), 0u);
  SdpFreeCipherCtx(ctx, &h_);
  Bytes v1(112);
  ASSERT_EQ(SdpEncryptInit(domain_, 5, 2052, &h_, v1.data()), 0u);
  SdpFreeCipherCtx(ctx, &h_);
  EXPECT_EQ(SdpDecryptInitEx(domain_ + 7, &h_, v1.data(), 112), uint64_t{SDP_ERR_DOMAIN});
  ASSERT_EQ(SdpDecryptInit(domain_, &h_, v1.data()), 0u);
  SdpFreeCipherCtx(ctx, &h_);
  KzrMkInfo mk;
  ASSERT_EQ(SdpGetMkDetailByBodCipherHeader(v1.data(), &mk), 0u);
  EXPECT_EQ(mk.keyId, keyId_);
  uint32_t info[3];
  Bytes gcm1(112);
  ASSERT_EQ(SdpEncryptInit(domain_, 9, 2052, &h_, gcm1.data()), 0u);
  SdpFreeCipherCtx(ctx, &h_);
  ASSERT_EQ(SdpGetCipherInfoFromBodHeader(gcm1.data(), 112, info), 0u);
  EXPECT_EQ(info[1], 0u);  // GCM: no HMAC part
}

// The running count of a GCM stream, preset through the seam.
TEST_F(StreamTest, TheGcmLimit) {
  const uint64_t limit = 0xFFFFFFFE0ull;
  uint8_t in[32] = {}, out[64];
  StartV2(9, 0);
  SdpStreamSetGcmCount(h_, limit - 32);
  uint32_t ol = sizeof(out);
  ASSERT_EQ(SdpEncryptUpdateEx(&h_, in, 32, out, &ol), 0u);  // up to the limit exactly
  ol = sizeof(out);
  EXPECT_EQ(SdpEncryptUpdateEx(&h_, in, 1, out, &ol), uint64_t{SDP_ERR_GCM_ENC_LIMIT});
  EXPECT_EQ(h_, nullptr);
  StartV2(9, 0);
  Bytes hdr = hdr_;
  SdpFreeCipherCtx(ctx, &h_);
  ASSERT_EQ(SdpDecryptInitEx(domain_, &h_, hdr.data(), uint32_t(hdr.size())), 0u);
  SdpStreamSetGcmCount(h_, limit - 31);
  ol = sizeof(out);
  EXPECT_EQ(SdpDecryptUpdateEx(&h_, in, 32, out, &ol), uint64_t{SDP_ERR_GCM_DEC_LIMIT});
  EXPECT_EQ(h_, nullptr);
}

// Every byte of a streamed header (CBC with HMAC) changed: refused at the
// start, or the stream's own check fails, except at the bytes the format
// does not read or reads as equivalent.
}  // namespace
}  // namespace sdptest
