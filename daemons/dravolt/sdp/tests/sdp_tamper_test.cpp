// Every bit of a product's header changed, one at a time (all eight masks),
// the product opened with the algorithms it was made with: each change is
// refused, except at the bytes the format leaves unread or reads as
// equivalent (the lists of the table), where the result is the original
// one. No change yields other plain text, a passing check or a destination
// file. Then the stripped-HMAC forms: a version-3 text, a streamed header
// and a file whose HMAC was taken away are refused.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sdp_fixture.h"

namespace sdptest {
namespace {

std::set<size_t> Range(size_t from, size_t n) {
  std::set<size_t> s;
  for (size_t i = 0; i < n; i++) s.insert(from + i);
  return s;
}

std::set<size_t> Join(std::initializer_list<std::set<size_t>> parts) {
  std::set<size_t> s;
  for (const std::set<size_t> &p : parts) s.insert(p.begin(), p.end());
  return s;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Whether the bytes hold the first 16 bytes of plain anywhere.
bool Holds(const Bytes &b, const Bytes &plain) {
  return std::search(b.begin(), b.end(), plain.begin(), plain.begin() + 16) != b.end();
}

class TamperTest : public SdpTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    Start(GetParam());
    plain_ = RandomBytes(40, 11);
    kzrtest::NoteSecret(plain_.data(), plain_.size());
    enc_ = root->path() + "/enc.bin";
    dec_ = root->path() + "/dec.bin";
    tmp_ = root->path() + "/t.bin";
  }

  // One product: its bytes, how many of them are flipped (from the first),
  // how it is opened (the code; *equal when the result is the original),
  // and the bytes the format leaves unread or reads as equivalent: for
  // every mask, and for some masks only (byte: the masks or-ed).
  struct Row {
    const char *name;
    StoreCfg cfg;
    std::function<Bytes()> make;
    size_t flipLen;  // 0: every byte
    std::function<uint64_t(const Bytes &, bool *)> open;
    std::set<size_t> same;
    std::map<size_t, uint8_t> sameMasks;
  };

  Bytes Text(uint32_t alg, uint32_t hmac) {
    Bytes ct(400);
    uint32_t len = uint32_t(ct.size());
    EXPECT_EQ(hmac == 0 ? SdpEncryptEx(domain_, alg, plain_.data(), 40, ct.data(), &len)
                        : SdpEncryptWithHmacV3(domain_, alg, hmac, plain_.data(), 40, ct.data(),
                                               &len),
              0u);
    ct.resize(len);
    return ct;
  }
  uint64_t OpenText(uint32_t alg, uint32_t hmac, const Bytes &t, bool *equal) {
    Bytes out(200, 0xAB);
    uint32_t ol = uint32_t(out.size());
    uint64_t r = SdpDecryptExpectEx(domain_, alg, hmac, t.data(), uint32_t(t.size()), out.data(),
                                    &ol);
    *equal = r == 0 && Bytes(out.begin(), out.begin() + ol) == plain_;
    if (r != 0) {
      EXPECT_EQ(ol, 200u);
      EXPECT_FALSE(Holds(out, plain_)) << "plain text left behind";
    }
    return r;
  }

  // A streamed product: header, then body and MAC in stream_.
  Bytes Stream(uint32_t alg, uint32_t hmac) {
    Bytes hdr(158 + 29 + 21);
    uint32_t len = uint32_t(hdr.size());
    SdpEncryptInitParam p = {domain_, alg, hmac};
    SdpBuff b = {hdr.data(), &len};
    void *h = nullptr;
    EXPECT_EQ(SdpEncryptInitV3(&p, &h, &b), 0u);
    hdr.resize(len);
    uint8_t out[120], last[32], mac[64];
    uint32_t ol = sizeof(out), ll = sizeof(last), ml = sizeof(mac);
    EXPECT_EQ(SdpEncryptUpdateEx(&h, plain_.data(), 40, out, &ol), 0u);
    EXPECT_EQ(SdpEncryptFinalEx(&h, last, &ll, mac, &ml), 0u);
    body_.assign(out, out + ol);
    body_.insert(body_.end(), last, last + ll);
    mac_.assign(mac, mac + ml);
    return hdr;
  }
  uint64_t OpenStream(uint32_t alg, uint32_t hmac, const Bytes &hdr, const Bytes &body,
                      const Bytes &mac, bool *equal) {
    void *h = nullptr;
    Bytes got;
    uint64_t r = SdpDecryptInitExpectEx(domain_, alg, hmac, &h, hdr.data(), uint32_t(hdr.size()));
    if (r == 0) {
      uint8_t p[120];
      uint32_t pl = sizeof(p);
      r = SdpDecryptUpdateEx(&h, body.data(), uint32_t(body.size()), p, &pl);
      if (r == 0) got.assign(p, p + pl);
      uint8_t l[32];
      uint32_t l2 = sizeof(l);
      if (r == 0) r = SdpDecryptFinalEx(&h, mac.empty() ? nullptr : mac.data(),
                                        uint32_t(mac.size()), l, &l2);
      if (r == 0) got.insert(got.end(), l, l + l2);
    }
    EXPECT_EQ(h, nullptr);
    *equal = r == 0 && got == plain_;
    return r;
  }

  Bytes File(uint32_t alg, uint32_t hmac) {
    kzrtest::WriteFileBytes(root->path() + "/plain.bin", plain_);
    EXPECT_EQ(SdpFileEncryptEx(domain_, alg, hmac, (root->path() + "/plain.bin").c_str(),
                               enc_.c_str(), nullptr),
              0u);
    return kzrtest::ReadFileBytes(enc_);
  }
  uint64_t OpenFile(uint32_t alg, uint32_t hmac, const Bytes &t, bool *equal) {
    kzrtest::WriteFileBytes(tmp_, t);
    unlink(dec_.c_str());
    uint64_t r = SdpFileDecryptExpectEx(domain_, alg, hmac, tmp_.c_str(), dec_.c_str(), nullptr);
    if (r != 0) {
      EXPECT_FALSE(Exists(dec_)) << "destination left behind";
    }
    *equal = r == 0 && kzrtest::ReadFileBytes(dec_) == plain_;
    return r;
  }

  void FlipAll(const Row &row, const Bytes &product) {
    const size_t n = row.flipLen == 0 ? product.size() : row.flipLen;
    for (int bit = 0; bit < 8; bit++) {
      const uint8_t mask = uint8_t(1u << bit);
      for (size_t i = 0; i < n; i++) {
        Bytes t = product;
        t[i] ^= mask;
        bool equal = false;
        const uint64_t r = row.open(t, &equal);
        const auto m = row.sameMasks.find(i);
        const bool same =
            row.same.count(i) != 0 || (m != row.sameMasks.end() && (m->second & mask) != 0);
        if (same) {
          EXPECT_EQ(r, 0u) << row.name << ": byte " << i << " mask " << int(mask);
        } else {
          EXPECT_NE(r, 0u) << row.name << ": byte " << i << " mask " << int(mask);
        }
        if (r == 0) {
          EXPECT_TRUE(equal) << row.name << ": byte " << i << " gave another result";
        }
      }
    }
  }

  Bytes plain_, body_, mac_;
  std::string enc_, dec_, tmp_;
};

TEST_P(TamperTest, EveryBitOfEveryHeader) {
  // The cipher header of a one-shot text: the key id (the hash still names
  // the key); for the low bit the KDF code (1 -> 0) and the iteration count
  // (1 -> 0), both read as 1. The cipher id (bytes 16..19) is refused for
  // every bit.
  const std::set<size_t> keyId = Range(12, 4);
  const std::map<size_t, uint8_t> lowBit = {{52, 1}, {55, 1}};
  const size_t bh = 8 + 84 + 8;  // the streamed header inside a file
  const Bytes data = RandomBytes(33, 12);
  const Bytes pwd = RandomBytes(14, 13);
  kzrtest::NoteSecret(pwd.data(), pwd.size());
  size_t textLen = 0;
  std::vector<Row> rows = {
      {"v2 AES-256-GCM text", {3076, 1, 16}, [&] { return Text(9, 0); }, 0,
       [&](const Bytes &t, bool *e) { return OpenText(9, 0, t, e); },
       Join({keyId, Range(48, 4) /* the IV's unused tail */}), lowBit},
      {"v3 AES-256-CBC + HMAC text", {3076, 1, 16},
       [&] {
         Bytes t = Text(7, 2052);
         textLen = t.size();
         return t;
       },
       0, [&](const Bytes &t, bool *e) { return OpenText(7, 2052, t, e); },
       // The tail header's HMAC-length field is not read.
       Join({keyId, Range(64 + 13 + 48 + 16, 4)}), lowBit},
      {"streamed header, AES-256-CBC + HMAC", {3076, 1, 16}, [&] { return Stream(7, 2053); }, 0,
       [&](const Bytes &t, bool *e) { return OpenStream(7, 2053, t, body_, mac_, e); },
       // Key ids of both parts, the cipher part's extension field (the
       // area's is at 142), the reserved bytes, the HMAC part's extension
       // field (set from the area's) and its reserved bytes.
       Join({keyId, Range(84, 4), Range(56, 4), Range(64, 8), Range(72 + 48, 22),
             Range(146, 12)}),
       lowBit},
      {"encrypted file, AES-256-GCM", {3076, 1, 0}, [&] { return File(9, 0); }, bh + 158,
       [&](const Bytes &t, bool *e) { return OpenFile(9, 0, t, e); },
       // The cipher block size, the time stamps and the reserved bytes of
       // the file header; in the streamed header the key id, the IV's
       // unused tail, the cipher part's extension field and the reserved
       // bytes.
       Join({Range(8 + 40, 44), Range(bh + 12, 4), Range(bh + 48, 4), Range(bh + 56, 4),
             Range(bh + 64, 8), Range(bh + 146, 12)}),
       // KDF code and iteration count; the HMAC flag (GCM has no HMAC part).
       {{bh + 52, 1}, {bh + 55, 1}, {bh + 7, 1}}},
      {"HMAC text", {3076, 1, 32},
       [&] {
         Bytes text(200);
         uint32_t len = uint32_t(text.size());
         EXPECT_EQ(SdpHmacEx(domain_, 2053, data.data(), 33, text.data(), &len), 0u);
         text.resize(len);
         return text;
       },
       0,
       [&](const Bytes &t, bool *e) {
         uint64_t r = SdpVerifyHmacEx(domain_, data.data(), 33, t.data(), uint32_t(t.size()));
         *e = r == 0;
         return r;
       },
       Join({Range(52, 18) /* reserved */, keyId}), {}},
      {"protected password", {3076, 1, 32},
       [&] {
         Bytes prot(60 + 21 + 24);
         EXPECT_EQ(SdpProtectPwdEx(3077, 3, pwd.data(), 14, prot.data(), uint32_t(prot.size())),
                   0u);
         return prot;
       },
       0,
       [&](const Bytes &t, bool *e) {
         uint64_t r = SdpVerifyPwdEx(pwd.data(), 14, t.data(), uint32_t(t.size()));
         *e = r == 0;
         return r;
       },
       // The reserved bytes; the derived-key length 24 read as 16 or 8: the
       // same key's first bytes, compared in full (verification takes the
       // short keys stored before protection refused them).
       Range(36, 24), {{31, 8 | 16}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Configure(row.cfg);
    const Bytes product = row.make();
    ASSERT_FALSE(product.empty());
    FlipAll(row, product);
  }
  EXPECT_EQ(textLen, 64u + 13 + 48 + 20 + 13 + 32);
}

// The HMAC taken away: the flag cleared, the HMAC block, part or record
// removed, and a bit of the cipher text's first block changed. Each is
// refused (353) with no plain text left and no destination file; the
// version-2 one-shot text, which cannot tell, is refused where the caller
// expects the HMAC.
TEST_P(TamperTest, StrippedHmacIsRefused) {
  Configure({3076, 1, 16});
  // Version 3: byte 7 cleared, the block cut, bit 7 of IV byte 0 flipped.
  Bytes v3 = Text(7, 2052);
  Bytes cut(v3.begin(), v3.begin() + 64 + 13 + 48);
  cut[7] = 0;
  cut[36] ^= 0x80;
  Bytes out(200, 0xAB);
  uint32_t ol = uint32_t(out.size());
  EXPECT_EQ(SdpDecryptEx(domain_, cut.data(), uint32_t(cut.size()), out.data(), &ol),
            uint64_t{SDP_ERR_OUT_OF_BOUNDS});
  EXPECT_EQ(ol, 200u);
  EXPECT_FALSE(Holds(out, plain_));
  bool equal = false;
  EXPECT_EQ(OpenText(7, 2052, cut, &equal), uint64_t{SDP_ERR_OUT_OF_BOUNDS});
  // Version 2 with HMAC (software mode only: enclave mode refuses the
  // form): the same cut reads as a text without HMAC, refused by the
  // expectation.
  if (GetParam() == Mode::kSoftware) {
    Bytes v2(400);
    uint32_t len = uint32_t(v2.size());
    ASSERT_EQ(SdpEncryptWithHmacEx(domain_, 7, 2052, plain_.data(), 40, v2.data(), &len), 0u);
    v2.resize(64 + 13 + 48);
    v2[7] = 0;
    EXPECT_EQ(OpenText(7, 2052, v2, &equal), uint64_t{SDP_ERR_OUT_OF_BOUNDS});
    EXPECT_EQ(OpenText(7, 0, v2, &equal), 0u);
  }

  // A streamed header: the flag cleared and no MAC given.
  Bytes hdr = Stream(7, 2052);
  Bytes body = body_;
  body[0] ^= 0x80;
  Bytes stripped = hdr;
  stripped[7] = 0;
  for (const uint32_t hmac : {0u, 2052u}) {
    EXPECT_EQ(OpenStream(7, hmac, stripped, body, {}, &equal), uint64_t{SDP_ERR_OUT_OF_BOUNDS});
  }
  void *h = nullptr;
  EXPECT_EQ(SdpDecryptInitEx(domain_, &h, stripped.data(), uint32_t(stripped.size())),
            uint64_t{SDP_ERR_OUT_OF_BOUNDS});
  EXPECT_EQ(h, nullptr);
  // The HMAC part cleared too: a header without HMAC, refused where the
  // caller expects one.
  std::fill(stripped.begin() + 72, stripped.begin() + 142, 0);
  EXPECT_EQ(OpenStream(7, 2052, stripped, body, {}, &equal), uint64_t{SDP_ERR_OUT_OF_BOUNDS});

  // A file: the flag cleared and the tag-4 record dropped.
  Bytes file = File(7, 2052);
  const size_t bh = 8 + 84 + 8;
  ASSERT_EQ(Be32(file, file.size() - 8 - 32), 4u);
  Bytes fcut(file.begin(), file.end() - 8 - 32);
  fcut[bh + 7] = 0;
  fcut[bh + 158 + 13 + 8] ^= 0x80;  // first cipher byte
  kzrtest::WriteFileBytes(tmp_, fcut);
  unlink(dec_.c_str());
  EXPECT_EQ(SdpFileDecryptEx(domain_, tmp_.c_str(), dec_.c_str(), nullptr),
            uint64_t{SDP_ERR_OUT_OF_BOUNDS});
  EXPECT_FALSE(Exists(dec_));
  EXPECT_EQ(OpenFile(7, 2052, fcut, &equal), uint64_t{SDP_ERR_OUT_OF_BOUNDS});
}

INSTANTIATE_TEST_SUITE_P(Modes, TamperTest, ::testing::Values(Mode::kSoftware, Mode::kEnclave),
                         [](const ::testing::TestParamInfo<Mode> &i) {
                           return i.param == Mode::kSoftware ? "Software" : "Enclave";
                         });

}  // namespace
}  // namespace sdptest
