// Formats and their edge cases: length formulas, exact buffers, header
// fields, extension areas, iteration counts, the refusals of each product's
// reader, the mends (no plain text left after a failed check, no protected
// password without key bytes), and samples checked with the openssl command
// line.
#include <stdio.h>
#include <string.h>

#include <ctype.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sdp_fixture.h"

namespace sdptest {
namespace {

// Each test starts in software mode with an active key. The helpers make a product, open it and
// overwrite header fields, so a test can change one field and watch which refusal follows.
class FormatTest : public SdpTest {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    Start(Mode::kSoftware);
  }
  // Kind 0 encrypts without an HMAC and ignores hmac, kind 3 takes the V3 call, and other kinds
  // take the WithHmacEx call. The 300 spare bytes cover the largest overhead, 222 bytes with two
  // 32-byte salts. A failure yields an empty vector.
  Bytes EncryptEx(uint32_t alg, const Bytes &plain, int kind = 0, uint32_t hmac = 2052) {
    Bytes out(plain.size() + 300, 0);
    uint32_t len = uint32_t(out.size());
    uint64_t r = kind == 0   ? SdpEncryptEx(domain_, alg, P(plain), uint32_t(plain.size()),
                                            out.data(), &len)
                 : kind == 3 ? SdpEncryptWithHmacV3(domain_, alg, hmac, P(plain),
                                                    uint32_t(plain.size()), out.data(), &len)
                             : SdpEncryptWithHmacEx(domain_, alg, hmac, P(plain),
                                                    uint32_t(plain.size()), out.data(), &len);
    EXPECT_EQ(r, 0u);
    out.resize(r == 0 ? len : 0);
    return out;
  }
  // Domain 0 stands for the fixture's own domain. On success the buffer shrinks to the plain text;
  // on failure it keeps its full size, with 0xAB wherever nothing was written.
  uint64_t Decrypt(const Bytes &ct, Bytes *plain, uint32_t domain = 0) {
    plain->assign(ct.size() + 16, 0xAB);
    uint32_t len = uint32_t(plain->size());
    uint64_t r = SdpDecryptEx(domain == 0 ? domain_ : domain, P(ct), uint32_t(ct.size()),
                              plain->data(), &len);
    if (r == 0) plain->resize(len);
    return r;
  }
  // Writes big-endian, the reverse of Be32: 513 becomes 00 00 02 01. The four bytes must already
  // exist.
  static void Put32(Bytes *b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[off + i] = uint8_t(v >> (24 - 8 * i));
  }
  // Runs a shell command; its output without the trailing newline.
  static std::string Sh(const std::string &cmd) {
    // The exit status is not looked at: a command that fails prints no result, and the caller's
    // comparison with the expected hex then fails.
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
};

TEST_F(FormatTest, LengthFormulas) {
  struct Case {
    uint32_t salt, plain, v2, withHmac, hmacText, pwd;
  };
  // For 10 plain bytes, 90 is a 64-byte header, the text and 16 bytes for padding or tag. A
  // 16-byte salt keeps 8 bytes in the header and adds an entry of 5 + 8 = 13, giving 103; a
  // 32-byte salt adds 5 + 24 = 29, giving 119. The HMAC block adds 20 + 64 and an entry of its
  // own, so 119 + 84 + 29 = 232. HMAC texts (70 + 64) and passwords (60 + 32) hold 16 salt bytes
  // in the header, so only the 32-byte salt adds 5 + 16 = 21.
  const Case cases[] = {{0, 10, 90, 174, 134, 92}, {16, 10, 103, 200, 134, 92},
                        {32, 10, 119, 232, 155, 113}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.salt);
    Configure({3076, 1, c.salt});
    uint32_t n = 0;
    ASSERT_EQ(SdpGetCipherDataLenEx(c.plain, &n), 0u);
    EXPECT_EQ(n, c.v2);
    ASSERT_EQ(SdpGetCipherDataLenWithHmacEx(c.plain, &n), 0u);
    EXPECT_EQ(n, c.withHmac);
    ASSERT_EQ(SdpGetHmacLenEx(&n), 0u);
    EXPECT_EQ(n, c.hmacText);
    ASSERT_EQ(SdpGetPwdCipherLenV3(32, &n), 0u);
    EXPECT_EQ(n, c.pwd);
    // Adding the fixed overhead to these lengths would wrap around 32 bits and report a tiny size,
    // so they must be refused.
    EXPECT_EQ(SdpGetCipherDataLenEx(UINT32_MAX - 70, &n), uint64_t{KZR_ERR_PARAM});
    EXPECT_EQ(SdpGetPwdCipherLenV3(UINT32_MAX - 40, &n), uint64_t{KZR_ERR_PARAM});
  }
  struct V1 {
    uint32_t plain, len;
    uint64_t ret;
  };
  // Version 1 adds 192 bytes to a text padded to the next full block, so 15 gives 16 + 192 = 208
  // while 16 already needs 32 + 192 = 224. For 0xFFFFFF30 the padded length plus 192 is exactly
  // 2^32, the first multiple of 16 to wrap.
  for (const V1 &v : {V1{0, 208, 0}, V1{15, 208, 0}, V1{16, 224, 0}, V1{0xFFFFFF30u, 0, 151}}) {
    uint32_t n = 0;
    EXPECT_EQ(SdpGetCipherDataLen(v.plain, &n), v.ret) << v.plain;
    if (v.ret == 0) {
      EXPECT_EQ(n, v.len);
    }
  }
  // The last element is the salt length, so 32 adds the 29-byte entry. This call works from its
  // argument: a null pointer gives the saltless 90 although the store is configured with a 32-byte
  // salt at this point.
  uint32_t cnf[6] = {0, 0, 0, 0, 0, 32}, n = 0;
  EXPECT_EQ(SdpGetCipherDataLenExByAlgCnf(cnf, 10, &n), 0u);
  EXPECT_EQ(n, 10u + 80 + 29);
  EXPECT_EQ(SdpGetCipherDataLenExByAlgCnf(nullptr, 10, &n), 0u);
  EXPECT_EQ(n, 90u);
  cnf[5] = 8;
  EXPECT_EQ(SdpGetCipherDataLenExByAlgCnf(cnf, 10, &n), uint64_t{KZR_ERR_SHARE_SALT});
  EXPECT_EQ(SdpGetCipherDataLenExByAlgCnf(cnf, 10, nullptr), uint64_t{SDP_ERR_CNF_OUTPUT});
  cnf[5] = 0;
  // UINT32_MAX - 79 is the smallest length whose sum with 80 wraps to 0.
  EXPECT_EQ(SdpGetCipherDataLenExByAlgCnf(cnf, UINT32_MAX - 79, &n), uint64_t{SDP_ERR_CNF_WRAP});
  // These two count only the fixed headers, 60 and 40 bytes, and leave out a salt entry even
  // though one is configured.
  EXPECT_EQ(SdpGetPwdCipherLenEx(5), 65u);
  EXPECT_EQ(SdpGetPwdCipherLen(5), 45u);
  EXPECT_EQ(SdpEncGetHamcHeaderLen(), 70u);
}

TEST_F(FormatTest, AnExactBufferSucceedsAndOneByteLessIsRefusedBeforeKeyWork) {
  for (uint32_t salt : {0u, 32u}) {
    Configure({3076, 1, salt});
    const Bytes plain = RandomBytes(33, 1);
    for (int kind : {0, 3}) {
      SCOPED_TRACE(std::to_string(salt) + " " + std::to_string(kind));
      // Without salt or HMAC this is 33 + 80 = 113; with a 32-byte salt and an HMAC it is 33 + 80
      // + 29 + 84 + 29 = 255. The check goes by this formula and not by the bytes finally written:
      // 33 bytes pad to 48, so the first product has 64 + 48 = 112 bytes, yet a buffer of 112 is
      // refused.
      uint32_t need = 0;
      if (kind == 0) {
        ASSERT_EQ(SdpGetCipherDataLenEx(33, &need), 0u);
      } else {
        ASSERT_EQ(SdpGetCipherDataLenWithHmacEx(33, &need), 0u);
      }
      Bytes out(need, 0x5A);
      uint32_t len = need - 1;
      KzrHostRecordClear();
      uint64_t r = kind == 0 ? SdpEncryptEx(domain_, 7, plain.data(), 33, out.data(), &len)
                             : SdpEncryptWithHmacV3(domain_, 7, 2052, plain.data(), 33,
                                                    out.data(), &len);
      EXPECT_EQ(r, uint64_t{KZR_ERR_BUFF_SMALL});
      // A refusal leaves the caller's length as it was; it does not report the needed size.
      EXPECT_EQ(len, need - 1);
      EXPECT_EQ(out, Bytes(need, 0x5A));  // nothing written
      EXPECT_FALSE(kzrtest::Logged("Get active MK failed"));
      len = need;
      r = kind == 0 ? SdpEncryptEx(domain_, 7, plain.data(), 33, out.data(), &len)
                    : SdpEncryptWithHmacV3(domain_, 7, 2052, plain.data(), 33, out.data(), &len);
      ASSERT_EQ(r, 0u);
      // The needed size reserves 64 bytes for the HMAC and 16 for padding, so the product can be
      // shorter than its buffer.
      out.resize(len);
      Bytes back;
      ASSERT_EQ(Decrypt(out, &back), 0u);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST_F(FormatTest, CipherHeaderFieldsAndExtensionAreas) {
  Configure({3077, 1, 32});
  const Bytes plain = RandomBytes(20, 2);
  Bytes ct = EncryptEx(9, plain);
  // Algorithm 9 does not pad: 20 plain bytes stay 20 and a 16-byte tag follows, which is why the
  // header's cipher length below is 36. The extension area sits between the header and the cipher
  // text.
  ASSERT_EQ(ct.size(), 64u + 29 + 20 + 16);
  EXPECT_EQ(Be32(ct, 56), 29u);
  EXPECT_EQ(ct[64], 1);           // tag 1
  EXPECT_EQ(Be32(ct, 65), 24u);   // the rest of the 32-byte salt
  EXPECT_EQ(ct[52], 2);           // KDF short code of PBKDF2-SHA384
  EXPECT_EQ(Bytes(ct.begin() + 48, ct.begin() + 52), Bytes(4, 0));  // unused IV tail
  SdpCipherHeaderV2 h;
  ASSERT_EQ(SdpGetCipherHeaderEx(ct.data(), uint32_t(ct.size()), &h), 0u);
  EXPECT_EQ(h.extLen, 29u);
  EXPECT_EQ(h.cipherLen, 36u);
  // One byte less than the 64-byte header.
  EXPECT_EQ(SdpGetCipherHeaderEx(ct.data(), 63, &h), uint64_t{SDP_ERR_HEADER_SHORT});
  KzrMkInfo info;
  ASSERT_EQ(SdpGetMkDetailByCipher(ct.data(), uint32_t(ct.size()), &info), 0u);
  EXPECT_EQ(info.keyId, keyId_);
  EXPECT_EQ(SdpGetMkDetailByCipher(ct.data(), 3, &info), uint64_t{SDP_ERR_HEADER_SHORT});

  Bytes back;
  // The extension area is walked: an unwanted entry is skipped, a second
  // tag-1 entry, a 5-byte area, an oversized value, leftover bytes refused.
  Configure({3077, 1, 16});
  Bytes base = EncryptEx(9, plain);  // one 13-byte tag-1 entry
  ASSERT_EQ(Be32(base, 56), 13u);
  // The entry is a tag byte, a 4-byte length and the 8 salt bytes that the header has no room for:
  // 1 + 4 + 8 = 13, at offsets 64 to 76.
  const Bytes entry(base.begin() + 64, base.begin() + 77);
  // Replaces the 13-byte area and writes the new length at offset 56, so the sizes of the whole
  // text still agree and a refusal comes from the content of the area.
  auto withExt = [&](const Bytes &ext) {
    Bytes t(base.begin(), base.begin() + 64);
    t.insert(t.end(), ext.begin(), ext.end());
    t.insert(t.end(), base.begin() + 77, base.end());
    Put32(&t, 56, uint32_t(ext.size()));
    return t;
  };
  Bytes other = entry;
  // Tag 7 is not the salt's tag. In skipped it stands before the real entry, so the reader has to
  // step over its 13 bytes to find the salt.
  other[0] = 7;
  Bytes twice = entry, skipped = other, leftover = entry, big = entry;
  twice.insert(twice.end(), entry.begin(), entry.end());
  skipped.insert(skipped.end(), entry.begin(), entry.end());
  leftover.insert(leftover.end(), {1, 0, 0});
  // The length field now claims 65 bytes, one above the limit, although 8 follow.
  Put32(&big, 1, 65);
  struct Case {
    const char *name;
    Bytes ext;
    uint64_t ret;
  };
  // The 5-byte area is an entry head without a value. The last case is well formed but would make
  // a salt of 13 bytes, so an entry must also bring the salt to an accepted length.
  const Case cases[] = {
      {"unwanted entry skipped", skipped, 0},
      {"two tag-1 entries", twice, SDP_ERR_TLV},
      {"area of 5 bytes", Bytes{1, 0, 0, 0, 0}, KZR_ERR_PARAM},
      {"value above 64", big, KZR_ERR_TLV_LEN},
      {"leftover bytes", leftover, SDP_ERR_TLV},
      {"salt of 8 + 5 bytes", Bytes{1, 0, 0, 0, 5, 1, 2, 3, 4, 5}, SDP_ERR_TLV},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decrypt(withExt(c.ext), &back), c.ret);
    if (c.ret == 0) {
      EXPECT_EQ(back, plain);
    }
  }
  Bytes t = base;
  // 512 is the largest extension length accepted.
  Put32(&t, 56, 513);
  EXPECT_EQ(Decrypt(t, &back), uint64_t{SDP_ERR_CORRUPT});
  t = base;
  // The text has 64 + 13 + 36 = 113 bytes; an area of 14 would need 114.
  Put32(&t, 56, 14);  // one byte more than there is before the cipher text
  EXPECT_EQ(Decrypt(t, &back), uint64_t{SDP_ERR_CORRUPT});
}

TEST_F(FormatTest, VersionsIterationsAndDomainsOfCipherTexts) {
  Configure({3076, 1, 0});
  const Bytes plain = RandomBytes(40, 3);
  Bytes ct = EncryptEx(7, plain), back;
  struct Case {
    const char *name;
    size_t off;
    std::vector<uint8_t> bytes;
    uint64_t ret;
  };
  // Each case overwrites one field of a good product: version at 0, HMAC flag at 4, cipher id at
  // 16, KDF code at 52, a 3-byte iteration count at 53 and cipher length at 60. Bytes 01 86 A1 are
  // 100001, one above the limit. The two zero cases decrypt because zero is read as 1, the value
  // this product was made with. A cipher length of 256 exceeds the 112-byte text.
  const Case cases[] = {
      {"version 5", 0, {0, 0, 0, 5}, SDP_ERR_OUT_OF_BOUNDS},
      {"version 4", 0, {0, 0, 0, 4}, SDP_ERR_OUT_OF_BOUNDS},
      {"HMAC flag 2", 4, {0, 0, 0, 2}, SDP_ERR_OUT_OF_BOUNDS},
      {"digest id as cipher", 16, {0, 0, 4, 4}, SDP_ERR_OUT_OF_BOUNDS},
      {"iteration 0 is 1", 53, {0, 0, 0}, 0},
      {"iteration 100001", 53, {0x01, 0x86, 0xA1}, KZR_ERR_PARAM},
      {"KDF code 0 is 1", 52, {0}, 0},
      {"KDF code 5", 52, {5}, KZR_ERR_ALG_CODE},
      {"cipher length beyond the buffer", 60, {0, 0, 1, 0}, KZR_ERR_INPUT_SHORT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = ct;
    memcpy(t.data() + c.off, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(Decrypt(t, &back), c.ret);
    if (c.ret == 0) {
      EXPECT_EQ(back, plain);
    }
  }
  // The header's domain selects the key of versions 2 and 3; version 1 is
  // bound to the caller's domain.
  ASSERT_EQ(Decrypt(ct, &back, 999), 0u);
  EXPECT_EQ(back, plain);
  Bytes v1(300);
  uint32_t len = uint32_t(v1.size());
  ASSERT_EQ(SdpEncrypt(domain_, 5, 0, plain.data(), 40, v1.data(), &len), 0u);
  v1.resize(len);
  EXPECT_EQ(Decrypt(v1, &back, 999), uint64_t{SDP_ERR_DOMAIN});
  Bytes t = v1;
  Put32(&t, 20, 2);
  EXPECT_EQ(Decrypt(t, &back), uint64_t{SDP_ERR_OUT_OF_BOUNDS});
  t = v1;
  Put32(&t, 56, 0);
  EXPECT_EQ(Decrypt(t, &back), uint64_t{SDP_ERR_OUT_OF_BOUNDS});
  // A version-1 header takes 60 bytes. With 59 the decryption answers with the parameter error,
  // while the header reader below has a code of its own.
  EXPECT_EQ(Decrypt(Bytes(v1.begin(), v1.begin() + 59), &back), uint64_t{KZR_ERR_PARAM});
  SdpCipherHeader h1;
  ASSERT_EQ(SdpGetCipherHeaderV1(v1.data(), uint32_t(v1.size()), &h1), 0u);
  EXPECT_EQ(h1.keyId, keyId_);
  EXPECT_EQ(SdpGetCipherHeaderV1(v1.data(), 59, &h1), uint64_t{SDP_ERR_HEADER_SHORT});
}

// A failed HMAC check after the decryption leaves no plain text behind; the
// code and the length are those of the check.
TEST_F(FormatTest, AFailedHmacCheckClearsThePlainText) {
  // With a 16-byte salt the HMAC block is 20 + 13 + 32 = 65 bytes long. Cutting 61 from the end
  // therefore shortens that block but leaves the cipher text whole, so the decryption runs before
  // the refusal.
  Configure({3076, 1, 16});
  const Bytes plain = RandomBytes(50, 4);
  Bytes v3 = EncryptEx(7, plain, 3), v1(400);
  uint32_t len = uint32_t(v1.size());
  ASSERT_EQ(SdpEncrypt(domain_, 7, 2053, plain.data(), 50, v1.data(), &len), 0u);
  v1.resize(len);
  struct Case {
    const char *name;
    Bytes text;
    uint64_t ret;
  };
  Bytes macFlip = v3, cut(v3.begin(), v3.end() - 48 - 13), v1Flip = v1;
  // The last byte of both products belongs to the HMAC, so this change leaves the decryption
  // itself intact and fails just the check after it.
  macFlip.back() ^= 1;
  v1Flip.back() ^= 0x80;
  const Case cases[] = {{"v3 HMAC changed", macFlip, KZR_ERR_HMAC_MISMATCH},
                        {"v3 block cut after the tail header", cut, KZR_ERR_INPUT_SHORT},
                        {"v1 HMAC changed", v1Flip, KZR_ERR_HMAC_MISMATCH}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(200, 0xAB);
    uint32_t ol = uint32_t(out.size());
    EXPECT_EQ(SdpDecryptEx(domain_, c.text.data(), uint32_t(c.text.size()), out.data(), &ol), c.ret);
    EXPECT_EQ(ol, 200u);
    // The 50 plain bytes must be zero, not 0xAB, which shows that they were cleared. Bytes 50 to
    // 63 are left out because padding fills the text up to 64 there; from 64 on nothing may be
    // touched.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 50), Bytes(50, 0));
    EXPECT_EQ(Bytes(out.begin() + 64, out.end()), Bytes(136, 0xAB));
  }
}

TEST_F(FormatTest, EncryptionRefusalsWriteNothing) {
  const Bytes plain = RandomBytes(16, 5);
  Bytes out(200, 0x77);
  uint32_t len = uint32_t(out.size());
  // SM4-GCM passes the header rules but the library lacks it.
  EXPECT_NE(SdpEncryptEx(domain_, 15, plain.data(), 16, out.data(), &len), 0u);
  EXPECT_EQ(len, 200u);
  // The buffer held 0x77, so zeros over the full 16 + 80 bytes show that a failure late in the
  // encryption clears the product's whole space. The length still stays at 200.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16 + 80), Bytes(96, 0));
  // 0x404 is a digest id. It is refused in the place of the cipher here and in the place of the
  // HMAC below.
  EXPECT_EQ(SdpEncryptEx(domain_, 0x404, plain.data(), 16, out.data(), &len),
            uint64_t{KZR_ERR_SYMM_ALG});
  // Input and output may not be the same buffer.
  EXPECT_EQ(SdpEncryptEx(domain_, 7, out.data(), 16, out.data(), &len), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(SdpEncryptWithHmacV3(domain_, 7, 0x404, plain.data(), 16, out.data(), &len),
            uint64_t{KZR_ERR_SYMM_ALG});
  EXPECT_EQ(SdpEncryptEx(555, 7, plain.data(), 16, out.data(), &len), uint64_t{KZR_ERR_MK_NOT_FOUND});
  uint32_t mac = 0;
  // The length depends on both ids: 9 carries its own 16-byte tag without any HMAC, 7 has none, so
  // its length is that of the HMAC, 64 for 2054 and 0 when no HMAC is asked for.
  EXPECT_EQ(SdpGetMacLenForEncryptEx(9, 0, &mac), 0u);
  EXPECT_EQ(mac, 16u);
  EXPECT_EQ(SdpGetMacLenForEncryptEx(7, 2054, &mac), 0u);
  EXPECT_EQ(mac, 64u);
  EXPECT_EQ(SdpGetMacLenForEncryptEx(7, 0, &mac), 0u);
  EXPECT_EQ(mac, 0u);
  EXPECT_EQ(SdpGetMacLenForEncryptEx(0x404, 0, &mac), uint64_t{KZR_ERR_SYMM_ALG});
}

TEST_F(FormatTest, ConfiguredAlgorithmStandsForTheIdOne) {
  const Bytes plain = RandomBytes(16, 6);
  Bytes out(200);
  uint32_t len = uint32_t(out.size());
  // Off: the id 1 is no cipher.
  memset(ctx->sys.algConfig, 0, sizeof(ctx->sys.algConfig));
  EXPECT_EQ(SdpEncryptEx(domain_, 1, plain.data(), 16, out.data(), &len), uint64_t{KZR_ERR_SYMM_ALG});
  SdpDigestParam cfgDigest = {1, {}, "VBRN_CONFIG_ALG"};
  uint8_t d[80];
  uint32_t dl = sizeof(d);
  EXPECT_EQ(SdpDigest(&cfgDigest, sizeof(cfgDigest), plain.data(), 16, d, &dl),
            uint64_t{KZR_ERR_SYMM_ALG});
  // On: the configured cipher and digest.
  ctx->sys.algConfig[0] = 9;
  ASSERT_EQ(SdpEncryptEx(domain_, 1, plain.data(), 16, out.data(), &len), 0u);
  // The product stores the algorithm that was really used and not the placeholder 1, so a reader
  // does not depend on the configuration of the writer.
  EXPECT_EQ(Be32(out, 16), ctx->algCfg.symAlg);
  ASSERT_EQ(SdpDigest(&cfgDigest, sizeof(cfgDigest), plain.data(), 16, d, &dl), 0u);
  // A digest text keeps its algorithm id at offset 4.
  EXPECT_EQ(Be32(Bytes(d, d + dl), 4), ctx->algCfg.hashAlg);
}

TEST_F(FormatTest, HmacTextsAttributesAndStreams) {
  Configure({3076, 1, 32});
  const Bytes data = RandomBytes(30, 7);
  uint8_t attr[100];
  memset(attr, 0xCC, sizeof(attr));
  // The 70-byte attribute has no room for the salt entry; V3 has.
  EXPECT_EQ(SdpGetHmacAlgAttrEx(domain_, 2052, attr), uint64_t{KZR_ERR_PARAM});
  // Needed here is the 70-byte header and an entry of 5 + 16 bytes, 91 in all. The entry's length,
  // 21, stands at offset 48.
  uint32_t al = 91;
  ASSERT_EQ(SdpGetHmacAlgAttrV3(domain_, 2052, attr, &al), 0u);
  EXPECT_EQ(al, 91u);
  EXPECT_EQ(Be32(Bytes(attr, attr + 91), 48), 21u);
  EXPECT_EQ(attr[52], 0xCC);  // reserved bytes as the buffer held them
  al = 69;
  EXPECT_EQ(SdpGetHmacAlgAttrV3(domain_, 2052, attr, &al), uint64_t{KZR_ERR_PARAM});
  uint32_t hl = 0;
  ASSERT_EQ(SdpEncGetHmacHeaderLenV3(&hl), 0u);
  EXPECT_EQ(hl, 91u);
  // The header length is derived from the version alone, in exactly four bytes: version 2 gives
  // 70, and a fifth byte is refused even though the first four would do. The result leaves out the
  // extension, unlike the 91 above.
  uint8_t four[4] = {0, 0, 0, 2};
  ASSERT_EQ(SdpDecGetHmacHeaderLen(four, 4, &hl), 0u);
  EXPECT_EQ(hl, 70u);
  four[3] = 3;
  EXPECT_EQ(SdpDecGetHmacHeaderLen(four, 4, &hl), uint64_t{SDP_ERR_VERSION});
  EXPECT_EQ(SdpDecGetHmacHeaderLen(four, 5, &hl), uint64_t{KZR_ERR_PARAM});

  // Streamed over the attribute equals the one-shot text's HMAC.
  void *h = nullptr;
  ASSERT_EQ(SdpHmacInitEx(domain_, attr, 91, &h), 0u);
  ASSERT_EQ(SdpHmacUpdateEx(&h, data.data(), 30), 0u);
  uint8_t mac[64];
  uint32_t ml = sizeof(mac);
  ASSERT_EQ(SdpHmacFinalEx(&h, mac, &ml), 0u);
  // An HMAC text is the attribute followed by the HMAC, so the streamed result can go to the
  // one-shot verifier.
  Bytes text(91 + ml);
  memcpy(text.data(), attr, 91);
  memcpy(text.data() + 91, mac, ml);
  // The domain passed here is another one, yet the check succeeds: the key is found through the
  // text's own header. Version 1 below refuses a foreign domain.
  EXPECT_EQ(SdpVerifyHmacEx(domain_ + 5, data.data(), 30, text.data(), uint32_t(text.size())), 0u);
  // A final without output still ends the stream; a second final finds none.
  ASSERT_EQ(SdpHmacInitEx(domain_, attr, 91, &h), 0u);
  EXPECT_EQ(SdpHmacFinalEx(&h, nullptr, &ml), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SdpHmacFinalEx(&h, mac, &ml), uint64_t{KZR_ERR_PARAM});
  // An attribute whose extension is not its length - 70, or longer than 582.
  EXPECT_EQ(SdpHmacInitEx(domain_, attr, 90, &h), uint64_t{SDP_ERR_CORRUPT});
  Bytes huge(583, 0);
  memcpy(huge.data(), attr, 91);
  EXPECT_EQ(SdpHmacInitEx(domain_, huge.data(), 583, &h), uint64_t{SDP_ERR_CORRUPT});
  EXPECT_EQ(h, nullptr);

  // Version 1: bound to its domain; 44 bytes or 621 are refused.
  Bytes v1(108);
  uint32_t vl = uint32_t(v1.size());
  ASSERT_EQ(SdpHmac(domain_, 2052, data.data(), 30, v1.data(), &vl), 0u);
  v1.resize(vl);
  EXPECT_EQ(vl, 76u);
  EXPECT_EQ(SdpVerifyHmac(domain_, data.data(), 30, v1.data(), vl), 0u);
  EXPECT_EQ(SdpVerifyHmac(domain_ + 1, data.data(), 30, v1.data(), vl), uint64_t{SDP_ERR_DOMAIN});
  EXPECT_EQ(SdpVerifyHmac(domain_, data.data(), 30, v1.data(), 44), uint64_t{KZR_ERR_INPUT_SHORT});
  Bytes long1 = v1;
  long1.resize(621);
  EXPECT_EQ(SdpVerifyHmac(domain_, data.data(), 30, long1.data(), 621), uint64_t{KZR_ERR_PARAM});
  // The version-1 verifier does not take a version-2 text, whereas the reverse case is handled by
  // separate calls.
  EXPECT_EQ(SdpVerifyHmac(domain_, data.data(), 30, text.data(), uint32_t(text.size())),
            uint64_t{KZR_ERR_PARAM});
  KzrMkInfo info;
  ASSERT_EQ(SdpGetMkDetailByHmacData(v1.data(), vl, &info), 0u);
  EXPECT_EQ(info.keyId, keyId_);
  ASSERT_EQ(SdpGetMkDetailByHmacDataEx(text.data(), uint32_t(text.size()), &info), 0u);
  EXPECT_EQ(info.keyId, keyId_);
  // The one-shot buffer must hold header + extension + 64.
  Bytes out(70 + 21 + 63);
  uint32_t ol = uint32_t(out.size());
  EXPECT_EQ(SdpHmacEx(domain_, 2052, data.data(), 30, out.data(), &ol), uint64_t{KZR_ERR_BUFF_SMALL});
  uint8_t v1attr[44];
  ASSERT_EQ(SdpGetHmacAlgAttr(domain_, 2055, v1attr), 0u);
  ASSERT_EQ(SdpHmacInit(domain_, v1attr, &h), 0u);
  ASSERT_EQ(SdpHmacUpdate(&h, data.data(), 30), 0u);
  // The length is capacity on the way in and size on the way out, so it is set again before each
  // reuse.
  ml = sizeof(mac);
  ASSERT_EQ(SdpHmacFinal(&h, mac, &ml), 0u);
  EXPECT_EQ(ml, 32u);
}

TEST_F(FormatTest, Digests) {
  SdpDigestParam p = {1, {}, "VBRN_HASH_SHA256"};
  const Bytes data = RandomBytes(10, 8);
  uint8_t out[80];
  uint32_t len = sizeof(out);
  ASSERT_EQ(SdpDigest(&p, sizeof(p), data.data(), 10, out, &len), 0u);
  ASSERT_EQ(len, 48u);
  // The 16-byte header in four words: version 1, algorithm 0x404, hash length 32 and extension
  // length 0. The hash follows, which makes 48 bytes.
  EXPECT_EQ(Hex(Bytes(out, out + 16)), "00000001000004040000002000000000");
  EXPECT_EQ(SdpDigestVerify(data.data(), 10, out, len), 0u);
  uint8_t none[1];
  len = sizeof(out);
  // Empty data is accepted when the pointer is real.
  ASSERT_EQ(SdpDigest(&p, sizeof(p), none, 0, out, &len), 0u);
  EXPECT_EQ(SdpDigestVerify(none, 0, out, len), 0u);
  uint32_t size = 0;
  SdpDigestParam p512 = {1, {}, "VBRN_HASH_SHA512"};
  ASSERT_EQ(SdpGetDigestSize(&p512, sizeof(p512), &size), 0u);
  EXPECT_EQ(size, 80u);
  // The size passed must be that of the parameter structure; the rest of the argument is valid
  // here.
  EXPECT_EQ(SdpGetDigestSize(&p512, 24, &size), uint64_t{KZR_ERR_PARAM});
  SdpDigestParam bad = {2, {}, "VBRN_HASH_SHA256"};
  EXPECT_EQ(SdpGetDigestSize(&bad, sizeof(bad), &size), uint64_t{KZR_ERR_PARAM});
  bad = {1, {}, "VBRN_HASH_MD5"};
  EXPECT_EQ(SdpGetDigestSize(&bad, sizeof(bad), &size), uint64_t{KZR_ERR_SYMM_ALG});
  // Stored headers.
  len = sizeof(out);
  ASSERT_EQ(SdpDigest(&p, sizeof(p), data.data(), 10, out, &len), 0u);
  Bytes d(out, out + len);
  struct Case {
    const char *name;
    size_t off;
    uint8_t value;
    uint64_t ret;
  };
  // Offsets are single bytes inside the big-endian words. Putting 8 at offset 6 turns 00 00 04 04
  // into 00 00 08 04, which is 2052, an HMAC id. Value 2 at offset 14 needs the extra 1 at offset
  // 15 below to make 513.
  const Case cases[] = {{"version 2", 3, 2, SDP_ERR_CORRUPT},  {"extension 4", 15, 4, KZR_ERR_PARAM},
                        {"extension 513", 14, 2, SDP_ERR_CORRUPT}, {"HMAC id", 4 + 2, 8, KZR_ERR_SYMM_ALG},
                        {"hash length 31", 11, 31, SDP_ERR_CORRUPT}, {"hash byte", 40, 0, KZR_ERR_DIGEST_MISMATCH}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = d;
    // Offset 40 lies within the hash, which runs from 16 to 47. It is flipped and not set, since a
    // fixed value might equal the byte already there.
    t[c.off] = c.off == 40 ? uint8_t(t[40] ^ 1) : c.value;
    if (c.off == 14) t[15] = 1;
    EXPECT_EQ(SdpDigestVerify(data.data(), 10, t.data(), uint32_t(t.size())), c.ret);
  }
  // Streams: a short final ends the stream; verification streams.
  void *h = nullptr;
  ASSERT_EQ(SdpDigestInit(&h, &p, sizeof(p)), 0u);
  ASSERT_EQ(SdpDigestUpdate(&h, data.data(), 4), 0u);
  ASSERT_EQ(SdpDigestUpdate(&h, data.data() + 4, 6), 0u);
  // One byte less than the 48 needed. The stream is gone after this failure, so a caller cannot
  // retry with a larger buffer and has to start again.
  len = 47;
  EXPECT_EQ(SdpDigestFinal(&h, out, &len), uint64_t{KZR_ERR_BUFF_SMALL});
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SdpDigestFinal(&h, out, &len), uint64_t{KZR_ERR_PARAM});
  ASSERT_EQ(SdpDigestInit(&h, &p, sizeof(p)), 0u);
  ASSERT_EQ(SdpDigestUpdate(&h, data.data(), 10), 0u);
  len = sizeof(out);
  ASSERT_EQ(SdpDigestFinal(&h, out, &len), 0u);
  // The stream must give the same bytes as the one-shot call, header included.
  EXPECT_EQ(Bytes(out, out + len), d);
  ASSERT_EQ(SdpDigestVerifyInit(&h, d.data(), uint32_t(d.size())), 0u);
  ASSERT_EQ(SdpDigestVerifyUpdate(&h, data.data(), 10), 0u);
  EXPECT_EQ(SdpDigestVerifyFinal(&h), 0u);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(SdpDigestVerifyInit(&h, d.data(), uint32_t(d.size())), 0u);
  // Leaves out the last byte of the data, so only the final step can notice the difference.
  ASSERT_EQ(SdpDigestVerifyUpdate(&h, data.data(), 9), 0u);
  EXPECT_EQ(SdpDigestVerifyFinal(&h), uint64_t{KZR_ERR_DIGEST_MISMATCH});
  ASSERT_EQ(SdpDigestVerifyInit(&h, d.data(), uint32_t(d.size())), 0u);
  // Ends a stream without a verdict and clears the handle.
  SdpDigestVerifyFree(&h);
  EXPECT_EQ(h, nullptr);
}

TEST_F(FormatTest, ProtectedPasswords) {
  Configure({3076, 1, 32});
  const Bytes pwd = RandomBytes(12, 9);
  kzrtest::NoteSecret(pwd.data(), pwd.size());
  // The buffer's size decides the key length: 113 - 60 - 21 leaves 32 key bytes, which the header
  // records at offset 28. The extension length is at 32, and the area at 60 begins with tag 4 and
  // the length of the 16 remaining salt bytes.
  Bytes prot(60 + 21 + 32);
  ASSERT_EQ(SdpProtectPwdEx(3076, 10, pwd.data(), 12, prot.data(), uint32_t(prot.size())), 0u);
  EXPECT_EQ(Be32(prot, 28), 32u);
  EXPECT_EQ(Be32(prot, 32), 21u);
  EXPECT_EQ(prot[60], 4);
  EXPECT_EQ(Be32(prot, 61), 16u);
  EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 12, prot.data(), uint32_t(prot.size())), 0u);
  Bytes longer = prot;
  // The verifier takes the key length from the header, so bytes behind the key do no harm, while
  // one missing byte is refused.
  longer.push_back(0);
  EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 12, longer.data(), uint32_t(longer.size())), 0u);
  EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 12, prot.data(), uint32_t(prot.size()) - 1),
            uint64_t{KZR_ERR_INPUT_SHORT});
  EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 11, prot.data(), uint32_t(prot.size())),
            uint64_t{SDP_ERR_PWD_MISMATCH});
  struct Stored {
    const char *name;
    size_t off;
    uint32_t value;
    uint64_t ret;
  };
  // Each row overwrites one header word in a fresh copy. Iterations from 1 to 100000 are accepted,
  // so 0 and 100001 test both ends. Unknown ids and known ids of the wrong kind get different
  // codes.
  const Stored stored[] = {{"version 3", 0, 3, SDP_ERR_VERSION},
                           {"iterations 0", 8, 0, SDP_ERR_OUT_OF_BOUNDS},
                           {"iterations 100001", 8, 100001, SDP_ERR_OUT_OF_BOUNDS},
                           {"unknown algorithm", 4, 77, KZR_ERR_SYMM_ALG},
                           {"HMAC id", 4, 2052, SDP_ERR_OUT_OF_BOUNDS},
                           {"key length 0", 28, 0, KZR_ERR_INPUT_SHORT},
                           {"extension 513", 32, 513, SDP_ERR_CORRUPT}};
  for (const Stored &s : stored) {
    SCOPED_TRACE(s.name);
    Bytes t = prot;
    Put32(&t, s.off, s.value);
    EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 12, t.data(), uint32_t(t.size())), s.ret);
  }
  // A bare header (no key bytes) matches nothing: refused on both sides.
  Bytes bare(81);
  EXPECT_EQ(SdpProtectPwdEx(3076, 10, pwd.data(), 12, bare.data(), 81), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(SdpProtectPwd(3076, 10, pwd.data(), 12, bare.data(), 40), uint64_t{KZR_ERR_PARAM});
  Bytes v1(40 + 16);
  ASSERT_EQ(SdpProtectPwd(3079, 3, pwd.data(), 12, v1.data(), 56), 0u);
  EXPECT_EQ(SdpVerifyPwd(pwd.data(), 12, v1.data(), 56), 0u);
  // The newer verifier also reads version-1 texts, so stored ones need not be told apart by the
  // caller.
  EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 12, v1.data(), 56), 0u);
  Bytes v1bare(v1.begin(), v1.begin() + 40);
  Put32(&v1bare, 28, 0);
  EXPECT_EQ(SdpVerifyPwd(pwd.data(), 12, v1bare.data(), 40), uint64_t{KZR_ERR_INPUT_SHORT});
  // Protection derives 16 key bytes at least (a shorter key matches a wrong
  // password once in 256^L): 15 is refused by both versions, 16 works. A
  // stored text of one key byte, written by the codec, still verifies.
  for (const uint32_t l : {15u, 16u}) {
    SCOPED_TRACE(l);
    const uint64_t want = l < 16 ? uint64_t{KZR_ERR_PARAM} : 0u;
    // 81 is the version-2 header with its 21-byte entry and 40 the version-1 header, so l is
    // exactly the number of key bytes left over.
    Bytes p2(81 + l), p1(40 + l);
    EXPECT_EQ(SdpProtectPwdEx(3076, 10, pwd.data(), 12, p2.data(), 81 + l), want);
    EXPECT_EQ(SdpProtectPwd(3076, 10, pwd.data(), 12, p1.data(), 40 + l), want);
    if (want == 0) {
      EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 12, p2.data(), 81 + l), 0u);
      EXPECT_EQ(SdpVerifyPwd(pwd.data(), 12, p1.data(), 40 + l), 0u);
    }
  }
  // Size 82 leaves one key byte, which the component itself refuses to produce; that is why the
  // codec has to write this text.
  const Bytes one = Unhex(Codec1("protect-pwd 2 3076 10 82 " + Hex(pwd)));
  ASSERT_EQ(one.size(), 82u);
  EXPECT_EQ(Be32(one, 28), 1u);
  EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), 12, one.data(), 82), 0u);
  // Arguments of protection.
  struct Arg {
    const char *name;
    uint32_t alg, iter, pwdLen;
    bool sameBuffer;
    uint64_t ret;
  };
  const Arg args[] = {{"iterations 0", 3076, 0, 12, false, KZR_ERR_PARAM},
                      {"iterations 100001", 3076, 100001, 12, false, KZR_ERR_PARAM},
                      {"HMAC algorithm", 2052, 1, 12, false, SDP_ERR_ALG_KIND},
                      {"output is the password", 3076, 1, 12, true, KZR_ERR_PARAM}};
  for (const Arg &a : args) {
    SCOPED_TRACE(a.name);
    Bytes out(120);
    // With sameBuffer the password is read from the output buffer itself, which must be refused
    // because the result would overwrite it.
    EXPECT_EQ(SdpProtectPwdEx(a.alg, a.iter, a.sameBuffer ? out.data() : pwd.data(), a.pwdLen,
                              out.data(), 120),
              a.ret);
  }
  // The limit is 0x6400000 bytes, 100 MiB. The buffer has one byte more, so the length above the
  // limit still describes memory that exists.
  Bytes big(0x6400000 + 1, 0x41);
  Bytes out(120);
  EXPECT_EQ(SdpProtectPwdEx(3076, 1, big.data(), 0x6400000, out.data(), 120), 0u);
  EXPECT_EQ(SdpVerifyPwdEx(big.data(), 0x6400000, out.data(), 120), 0u);
  EXPECT_EQ(SdpProtectPwdEx(3076, 1, big.data(), 0x6400001, out.data(), 120), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(SdpVerifyPwdEx(big.data(), 0x6400001, out.data(), 120), uint64_t{KZR_ERR_PARAM});
  Configure({3076, 1, 16});
  // A 16-byte salt fits the header, so the 92 bytes passed are 60 + 32 with no extension; the
  // vector's remaining bytes are not part of this text.
  ASSERT_EQ(SdpProtectPwdEx(3076, 10, pwd.data(), 12, prot.data(), 92), 0u);
  EXPECT_EQ(Be32(prot, 32), 0u);
  EXPECT_EQ(Be32(prot, 28), 32u);
}

// Samples opened with the openssl command line and sha256sum.
TEST_F(FormatTest, TheCommandLineAgreesOnSamples) {
  Configure({3076, 7, 32});
  const Bytes plain = RandomBytes(45, 10);
  for (uint32_t alg : {5u, 7u, 10u, 11u}) {
    SCOPED_TRACE(alg);
    Bytes ct = EncryptEx(alg, plain, 3, 2052);
    // The codec answers with one line of six fields: work key, salt, iterations, IV, offset of the
    // cipher text and its length. The first four are in the form the openssl options take.
    std::istringstream f(Codec1("work-key " + Hex(ct)));
    std::string wk, salt, iter, iv, off, clen;
    f >> wk >> salt >> iter >> iv >> off >> clen;
    kzrtest::NoteSecret(Unhex(wk).data(), Unhex(wk).size());
    const std::string kdf =
        Sh("openssl kdf -keylen " + std::to_string(wk.size() / 2) + " -kdfopt digest:SHA256 -kdfopt hexpass:" +
           Hex(key_) + " -kdfopt hexsalt:" + salt + " -kdfopt iter:" + iter + " PBKDF2 | tr -d ':'");
    // openssl prints upper-case hex with colons; tr removes the colons and the lambda raises the
    // codec's digits to match.
    EXPECT_EQ(kdf, [&] { std::string u = wk; for (char &c : u) c = char(toupper(c)); return u; }());
    const std::string body = root->path() + "/body";
    {
      std::ofstream o(body, std::ios::binary);
      o.write(reinterpret_cast<const char *>(ct.data()) + std::stoul(off), std::stol(clen));
    }
    const char *name = alg == 5 ? "aes-128-cbc" : alg == 7 ? "aes-256-cbc" : alg == 10 ? "sm4-cbc" : "sm4-ctr";
    // xxd breaks its output into lines, and 45 bytes give 90 digits, more than one line, so the
    // newlines are removed before comparing.
    EXPECT_EQ(Sh(std::string("openssl enc -d -") + name + " -K " + wk + " -iv " + iv + " -in " + body +
                 " | xxd -p | tr -d '\\n'"),
              Hex(plain));
    // The HMAC block: its key is PBKDF2 of the master key with its own salt.
    const size_t at = std::stoul(off) + std::stoul(clen);
    // The HMAC block keeps the first 8 salt bytes at offset 4. Its 20-byte header is followed by
    // an entry whose 5-byte head ends at 25, so the other 24 salt bytes run to 49, where the HMAC
    // starts.
    Bytes hsalt(ct.begin() + at + 4, ct.begin() + at + 12);
    hsalt.insert(hsalt.end(), ct.begin() + at + 25, ct.begin() + at + 49);
    // The HMAC key is 128 bytes long whatever the cipher, and comes from the same iteration count
    // of 7.
    const std::string hk = Sh("openssl kdf -keylen 128 -kdfopt digest:SHA256 -kdfopt hexpass:" +
                              Hex(key_) + " -kdfopt hexsalt:" + Hex(hsalt) + " -kdfopt iter:7 PBKDF2 | tr -d ':'");
    const std::string pf = root->path() + "/plain";
    {
      std::ofstream o(pf, std::ios::binary);
      o.write(reinterpret_cast<const char *>(plain.data()), long(plain.size()));
    }
    EXPECT_EQ(Sh("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hk + " -r " + pf + " | cut -d' ' -f1"),
              Hex(Bytes(ct.begin() + at + 49, ct.end())));
  }
  // The file was written by the last round of the loop above and still holds the plain text.
  const std::string pf = root->path() + "/plain";
  SdpDigestParam sm3 = {1, {}, "VBRN_HASH_SM3"}, sha = {1, {}, "VBRN_HASH_SHA256"};
  uint8_t out[80];
  uint32_t len = sizeof(out);
  ASSERT_EQ(SdpDigest(&sm3, sizeof(sm3), plain.data(), uint32_t(plain.size()), out, &len), 0u);
  // The first 16 bytes are the digest header; the tool's output is compared with the hash behind
  // it.
  EXPECT_EQ(Sh("openssl dgst -sm3 -r " + pf + " | cut -d' ' -f1"), Hex(Bytes(out + 16, out + len)));
  len = sizeof(out);
  ASSERT_EQ(SdpDigest(&sha, sizeof(sha), plain.data(), uint32_t(plain.size()), out, &len), 0u);
  EXPECT_EQ(Sh("sha256sum " + pf + " | cut -d' ' -f1"), Hex(Bytes(out + 16, out + len)));
}

}  // namespace
}  // namespace sdptest
