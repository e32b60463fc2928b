// Every byte of a product changed, one at a time: each change is refused,
// except at the bytes the format leaves unread or reads as equivalent (the
// list below), where the result is the original one. No change yields other
// plain text or a passing check.
#include <string.h>

#include <algorithm>
#include <set>
#include <string>

#include "sdp_fixture.h"

namespace sdptest {
namespace {

class TamperTest : public SdpTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    Start(GetParam());
    Configure({3076, 1, 16});  // one iteration: code 0 and iteration 0 read as 1
  }
  static std::set<size_t> Range(size_t from, size_t n) {
    std::set<size_t> s;
    for (size_t i = 0; i < n; i++) s.insert(from + i);
    return s;
  }
  // Flips bits of every byte with mask; check(t) returns the code and
  // whether the result equals the original.
  template <typename Check>
  void FlipAll(const Bytes &product, uint8_t mask, const std::set<size_t> &same, Check check) {
    for (size_t i = 0; i < product.size(); i++) {
      Bytes t = product;
      t[i] ^= mask;
      bool equal = false;
      uint64_t r = check(t, &equal);
      if (same.count(i) != 0) {
        EXPECT_EQ(r, 0u) << "byte " << i << " mask " << int(mask);
        EXPECT_TRUE(equal) << "byte " << i;
      } else {
        EXPECT_NE(r, 0u) << "byte " << i << " mask " << int(mask);
      }
      if (r == 0) {
        EXPECT_TRUE(equal) << "byte " << i << " gave other plain text";
      }
    }
  }
};

TEST_P(TamperTest, CipherTexts) {
  const Bytes plain = RandomBytes(40, 11);
  kzrtest::NoteSecret(plain.data(), plain.size());
  struct Product {
    const char *name;
    uint32_t alg, hmac;
  };
  for (const Product &p : {Product{"v2 AES-256-GCM", 9, 0}, Product{"v3 AES-256-CBC + HMAC", 7, 2052}}) {
    SCOPED_TRACE(p.name);
    Bytes ct(400);
    uint32_t len = uint32_t(ct.size());
    ASSERT_EQ(p.hmac == 0 ? SdpEncryptEx(domain_, p.alg, plain.data(), 40, ct.data(), &len)
                          : SdpEncryptWithHmacV3(domain_, p.alg, p.hmac, plain.data(), 40,
                                                 ct.data(), &len),
              0u);
    ct.resize(len);
    const size_t hdr = 64 + 13;
    auto check = [&](const Bytes &t, bool *equal) {
      Bytes out(200, 0xAB);
      uint32_t ol = uint32_t(out.size());
      uint64_t r = SdpDecryptEx(domain_, t.data(), uint32_t(t.size()), out.data(), &ol);
      *equal = r == 0 && Bytes(out.begin(), out.begin() + ol) == plain;
      if (r != 0) {
        EXPECT_EQ(ol, 200u);
        // No plain text is left in the buffer.
        EXPECT_EQ(std::search(out.begin(), out.end(), plain.begin(), plain.begin() + 16),
                  out.end());
      }
      return r;
    };
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      // The key id (the hash still names the key) for both masks; the KDF
      // code (1 -> 0) and the iteration count (1 -> 0) for the low bit.
      std::set<size_t> same = Range(12, 4);
      if (mask == 0x01) {
        same.insert(52);
        same.insert(55);
      }
      if (p.hmac == 0) {
        for (size_t i : Range(48, 4)) same.insert(i);  // the IV's unused tail
        // Version 3 without the HMAC flag is read as version 2.
        if (mask == 0x01) same.insert(3);
      } else {
        // The HMAC block is over the plain text only: without the flag the
        // text is read as one without the block, and the body still opens
        // to the same plain text. The header is not authenticated by the
        // format.
        if (mask == 0x01) same.insert(7);
        // The tail header's HMAC-length field is not read.
        const size_t tail = hdr + (len - hdr - 20 - 13 - 32);
        for (size_t i : Range(tail + 16, 4)) same.insert(i);
      }
      FlipAll(ct, mask, same, check);
    }
  }
}

TEST_P(TamperTest, HmacTextsAndProtectedPasswords) {
  const Bytes data = RandomBytes(33, 12);
  Configure({3076, 1, 32});
  Bytes text(200);
  uint32_t len = uint32_t(text.size());
  ASSERT_EQ(SdpHmacEx(domain_, 2053, data.data(), 33, text.data(), &len), 0u);
  text.resize(len);
  auto checkHmac = [&](const Bytes &t, bool *equal) {
    uint64_t r = SdpVerifyHmacEx(domain_, data.data(), 33, t.data(), uint32_t(t.size()));
    *equal = r == 0;
    return r;
  };
  for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
    std::set<size_t> same = Range(52, 18);  // reserved
    for (size_t i : Range(12, 4)) same.insert(i);  // key id
    FlipAll(text, mask, same, checkHmac);
  }
  const Bytes pwd = RandomBytes(14, 13);
  kzrtest::NoteSecret(pwd.data(), pwd.size());
  Bytes prot(60 + 21 + 24);
  ASSERT_EQ(SdpProtectPwdEx(3077, 3, pwd.data(), 14, prot.data(), uint32_t(prot.size())), 0u);
  auto checkPwd = [&](const Bytes &t, bool *equal) {
    uint64_t r = SdpVerifyPwdEx(pwd.data(), 14, t.data(), uint32_t(t.size()));
    *equal = r == 0;
    return r;
  };
  for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
    FlipAll(prot, mask, Range(36, 24) /* reserved */, checkPwd);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TamperTest, ::testing::Values(Mode::kSoftware, Mode::kEnclave),
                         [](const ::testing::TestParamInfo<Mode> &i) {
                           return i.param == Mode::kSoftware ? "Software" : "Enclave";
                         });

}  // namespace
}  // namespace sdptest
