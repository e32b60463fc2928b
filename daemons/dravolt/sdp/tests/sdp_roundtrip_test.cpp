// Round trips of every product between the library and the independent
// codec, both ways, over the ciphers, HMAC, digest and KDF algorithms and
// the salt lengths, in software and enclave mode.
#include <string.h>

#include <algorithm>
#include <sstream>

#include <string>
#include <vector>

#include "sdp_fixture.h"

namespace sdptest {
namespace {

// The tests walk these tables with one running counter taken modulo the table length, so a case
// costs one product instead of a full cross of cipher, HMAC and size. The sizes sit around the
// 16-byte block: empty, one byte, one below, exactly one, several with a remainder, and one byte
// past 4096. Changing a table's length shifts which values meet, and the modulo constants in the
// tests (4, 6, 5) have to follow.
const uint32_t kCiphers[] = {5, 7, 8, 9, 10, 11};
const uint32_t kHmacs[] = {2052, 2053, 2054, 2055};
const uint32_t kSizes[] = {0, 1, 15, 16, 100, 4097};

struct Param {
  Mode mode;
  StoreCfg cfg;
};

class RoundTripTest : public SdpTest, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    Start(GetParam().mode);
    Configure(GetParam().cfg);
  }
  bool Enclave() const { return GetParam().mode == Mode::kEnclave; }
  // Equal n and seed are meant to name the same input, so each test uses its own seed range (from
  // 0, 100, 200, 400 and 500). The bytes are also registered through NoteSecret; digest input,
  // which is no secret, comes from RandomBytes directly.
  Bytes Plain(uint32_t n, uint32_t seed) {
    Bytes p = RandomBytes(n, seed);
    kzrtest::NoteSecret(p.data(), p.size());
    return p;
  }
};

// One-shot cipher texts: kind 0 SdpEncryptEx, 1 SdpEncryptWithoutCnf, 2 with
// the v2 HMAC block, 3 with the v3 block.
uint64_t Encrypt(int kind, uint32_t domain, uint32_t alg, uint32_t hmac, const Bytes &plain,
                 Bytes *out) {
  // 400 spare bytes cover the header, the salt entry and the tag or HMAC block. len goes in as the
  // room and comes back as the length written, so the buffer is cut only on success; after a
  // refusal it keeps its full size. hmac has no effect for kinds 0 and 1.
  out->assign(plain.size() + 400, 0);
  uint32_t len = uint32_t(out->size());
  uint64_t r;
  switch (kind) {
    case 0: r = SdpEncryptEx(domain, alg, plain.data(), uint32_t(plain.size()), out->data(), &len); break;
    case 1: r = SdpEncryptWithoutCnf(domain, alg, plain.data(), uint32_t(plain.size()), out->data(), &len); break;
    case 2: r = SdpEncryptWithHmacEx(domain, alg, hmac, plain.data(), uint32_t(plain.size()), out->data(), &len); break;
    default: r = SdpEncryptWithHmacV3(domain, alg, hmac, plain.data(), uint32_t(plain.size()), out->data(), &len); break;
  }
  if (r == 0) out->resize(len);
  return r;
}

// Each case is checked three ways: the library opens its own text at once, while the codec's
// commands are collected and run in two batches after the loop. cmds pairs with plains and enc
// with theirs by index, so a case must push to all four lists or to none.
TEST_P(RoundTripTest, OneShotCipherTextsBothWays) {
  std::vector<std::string> cmds, enc;
  std::vector<Bytes> plains, theirs;
  uint32_t n = 0;
  // Expected length of the header's extension, which holds the salt bytes past the first 8 plus 5
  // bytes of entry overhead. A 32-byte salt gives 32 - 8 + 5 = 29, a 16-byte one 13, and no salt
  // gives 0.
  const uint32_t e1 = cfg_.saltLen > 8 ? cfg_.saltLen - 8 + 5 : 0;
  for (uint32_t alg : kCiphers) {
    for (int kind = 0; kind < 4; kind++) {
      // n grows by 4 per cipher, so n % 4 equals kind here: kind 2 runs with 2054 and kind 3 with
      // 2055. The size index n % 6 does move against kind; kind 3, for example, gets 16, 1 and
      // 4097 bytes in turn.
      const uint32_t hmac = kHmacs[n % 4];
      Bytes plain = Plain(kSizes[n % 6], n);
      n++;
      SCOPED_TRACE("cipher " + std::to_string(alg) + " kind " + std::to_string(kind));
      Bytes ct;
      uint64_t r = Encrypt(kind, domain_, alg, hmac, plain, &ct);
      // Enclave mode refuses the v2 HMAC form. The case leaves before any list is touched, which
      // keeps the pairs aligned, and after n has moved on, so the later cases have the same sizes
      // in both modes.
      if (kind == 2 && Enclave()) {
        EXPECT_EQ(r, uint64_t{KZR_ERR_SYMM_ALG});
        continue;
      }
      ASSERT_EQ(r, 0u);
      // The header as stored.
      EXPECT_EQ(Be32(ct, 0), kind == 3 ? 3u : 2u);
      // Byte 4 holds the HMAC flag, set for the two kinds that carry an HMAC block.
      EXPECT_EQ(Be32(ct, 4), kind >= 2 ? 1u : 0u);
      EXPECT_EQ(Be32(ct, 8), domain_);
      EXPECT_EQ(Be32(ct, 12), keyId_);
      EXPECT_EQ(Be32(ct, 16), alg);
      // SdpEncryptWithoutCnf writes no salt extension even when the store is configured with a
      // long salt.
      EXPECT_EQ(Be32(ct, 56), kind == 1 ? 0u : e1);
      uint32_t need = 0;
      if (kind == 0) {
        // The length query gives an upper bound, not the exact size, and is compared only with the
        // SdpEncryptEx form.
        ASSERT_EQ(SdpGetCipherDataLenEx(uint32_t(plain.size()), &need), 0u);
        EXPECT_LE(ct.size(), need);
      }
      plains.push_back(plain);
      cmds.push_back("decrypt 0 " + Hex(ct));
      // The other way: the codec's product must open in the library.
      const int version = kind == 3 ? 3 : 2;
      theirs.push_back(plain);
      // Fields in order: version, domain, cipher, HMAC or 0, whether to write the configured salt
      // (0 to match kind 1), and the plain text.
      enc.push_back("encrypt " + std::to_string(version) + " " + std::to_string(domain_) + " " +
                    std::to_string(alg) + " " + std::to_string(kind >= 2 ? hmac : 0) + " " +
                    (kind == 1 ? "0" : "1") + " " + Hex(plain));
      // And the library opens its own.
      Bytes back(plain.size() + 16, 0);
      uint32_t bl = uint32_t(back.size());
      ASSERT_EQ(SdpDecryptEx(domain_, ct.data(), uint32_t(ct.size()), back.data(), &bl), 0u);
      back.resize(bl);
      EXPECT_EQ(back, plain);
    }
  }
  std::vector<std::string> py = Codec(enc);
  for (size_t i = 0; i < py.size(); i++) {
    Bytes pct = Unhex(py[i]);
    // Filled with 0xEE so that bytes the library failed to write do not pass for zeros.
    Bytes back(theirs[i].size() + 16, 0xEE);
    uint32_t bl = uint32_t(back.size());
    // Versions 2 and 3: the header's domain selects the key.
    ASSERT_EQ(SdpDecryptEx(domain_ + 1, pct.data(), uint32_t(pct.size()), back.data(), &bl), 0u)
        << enc[i].substr(0, 40);
    back.resize(bl);
    EXPECT_EQ(back, theirs[i]);
  }
  std::vector<std::string> got = Codec(cmds);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], Hex(plains[i])) << cmds[i].substr(0, 80);
}

TEST_P(RoundTripTest, VersionOneCipherTextsBothWays) {
  std::vector<std::string> cmds, enc;
  std::vector<Bytes> plains;
  uint32_t n = 0;
  for (uint32_t alg : {5u, 7u, 10u, 11u}) {
    // Each cipher runs once without HMAC and once with one picked by its id: 5 takes 2053, 7 and
    // 11 take 2055, 10 takes 2054.
    for (uint32_t hmac : {0u, kHmacs[alg % 4]}) {
      // Cipher 11 is the last of the four and starts at n = 6, where the table would give 0 bytes.
      // An empty counter-mode text is refused, as checked at the end of this test, so one byte is
      // used instead.
      Bytes plain = Plain(alg == 11 && n % 6 == 0 ? 1 : kSizes[n % 6], 100 + n);
      n++;
      Bytes ct(plain.size() + 208, 0);
      uint32_t len = 0;
      ASSERT_EQ(SdpGetCipherDataLen(uint32_t(plain.size()), &len), 0u);
      // The size is rounded down to whole blocks before 208 is added: 15 bytes give 208, 16 give
      // 224 and 4097 give 4304. The result never exceeds plain.size() + 208, so len can be passed
      // on as the room in ct.
      EXPECT_EQ(len, (uint32_t(plain.size()) & ~15u) + 208);
      ASSERT_EQ(SdpEncrypt(domain_, alg, hmac, plain.data(), uint32_t(plain.size()), ct.data(), &len),
                0u);
      ct.resize(len);
      EXPECT_EQ(Be32(ct, 0), 1u);
      EXPECT_EQ(Be32(ct, 4), hmac != 0 ? 1u : 0u);
      EXPECT_EQ(Be32(ct, 20), 1u);
      plains.push_back(plain);
      // Version 1 is opened with the real domain, by the codec here and by the library below,
      // whereas the newer texts are opened with 0 or domain_ + 1 because their header decides.
      cmds.push_back("decrypt " + std::to_string(domain_) + " " + Hex(ct));
      enc.push_back("encrypt1 " + std::to_string(domain_) + " " + std::to_string(alg) + " " +
                    std::to_string(hmac) + " " + Hex(plain));
    }
  }
  std::vector<std::string> py = Codec(enc);
  for (size_t i = 0; i < py.size(); i++) {
    Bytes pct = Unhex(py[i]);
    Bytes back(plains[i].size() + 16, 0);
    uint32_t bl = uint32_t(back.size());
    ASSERT_EQ(SdpDecryptEx(domain_, pct.data(), uint32_t(pct.size()), back.data(), &bl), 0u);
    back.resize(bl);
    EXPECT_EQ(back, plains[i]);
  }
  // GCM has no version-1 form; a counter-mode text of no bytes could not
  // be read back.
  uint8_t out[300];
  uint32_t len = sizeof(out);
  uint8_t p[4] = {1, 2, 3, 4};
  EXPECT_EQ(SdpEncrypt(domain_, 9, 0, p, 4, out, &len), uint64_t{KZR_ERR_SYMM_ALG});
  EXPECT_EQ(SdpEncrypt(domain_, 11, 0, p, 0, out, &len), uint64_t{KZR_ERR_PARAM});
  // Neither refusal may touch the caller's length.
  EXPECT_EQ(len, sizeof(out));
  std::vector<std::string> got = Codec(cmds);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], Hex(plains[i]));
}

TEST_P(RoundTripTest, HmacTextsBothWaysAndStreamedEqualsOneShot) {
  std::vector<std::string> cmds, enc;
  std::vector<Bytes> datas;
  uint32_t n = 0;
  for (uint32_t version : {1u, 2u}) {
    for (uint32_t alg : kHmacs) {
      Bytes data = Plain(kSizes[n % 6], 200 + n);
      n++;
      Bytes text(200, 0);
      uint32_t len = uint32_t(text.size());
      uint64_t r = version == 1
                       ? SdpHmac(domain_, alg, data.data(), uint32_t(data.size()), text.data(), &len)
                       : SdpHmacEx(domain_, alg, data.data(), uint32_t(data.size()), text.data(), &len);
      ASSERT_EQ(r, 0u);
      text.resize(len);
      // The HMAC header keeps 16 salt bytes itself, not 8 as the cipher header does, so only a
      // longer salt adds an entry: 32 bytes give 70 + (32 - 16 + 5) = 91, while 16 bytes or none
      // give 70. Version 1 is fixed at 44.
      const uint32_t hdr = version == 1 ? 44 : 70 + (cfg_.saltLen > 16 ? cfg_.saltLen - 16 + 5 : 0);
      EXPECT_EQ(Be32(text, 0), version);
      EXPECT_EQ(Be32(text, 8), alg);
      EXPECT_EQ(text.size(), hdr + CacHMACSize(alg));
      EXPECT_EQ(SdpVerifyHmacEx(domain_, data.data(), uint32_t(data.size()), text.data(), len), 0u);
      // Streamed over the text's own header, in two pieces.
      void *h = nullptr;
      // Starting from the header of the finished text makes the stream use the same parameters, so
      // its MAC must equal the bytes that follow that header.
      ASSERT_EQ(SdpHmacInitEx(domain_, text.data(), hdr, &h), 0u);
      // Rounding down makes the first piece empty for 0 and 1 byte of data, so an update without
      // input is covered too; 15 bytes split into 7 and 8.
      const uint32_t half = uint32_t(data.size() / 2);
      ASSERT_EQ(SdpHmacUpdateEx(&h, data.data(), half), 0u);
      ASSERT_EQ(SdpHmacUpdateEx(&h, data.data() + half, uint32_t(data.size()) - half), 0u);
      uint8_t mac[64];
      uint32_t ml = sizeof(mac);
      ASSERT_EQ(SdpHmacFinalEx(&h, mac, &ml), 0u);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(Bytes(mac, mac + ml), Bytes(text.begin() + hdr, text.end()));
      datas.push_back(data);
      cmds.push_back("verify-hmac " + std::to_string(domain_) + " " + Hex(text) + " " + Hex(data));
      enc.push_back("hmac " + std::to_string(version) + " " + std::to_string(domain_) + " " +
                    std::to_string(alg) + " " + Hex(data));
    }
  }
  std::vector<std::string> py = Codec(enc);
  for (size_t i = 0; i < py.size(); i++) {
    Bytes t = Unhex(py[i]);
    EXPECT_EQ(SdpVerifyHmacEx(domain_, P(datas[i]), uint32_t(datas[i].size()), t.data(),
                              uint32_t(t.size())),
              0u);
  }
  for (const std::string &g : Codec(cmds)) EXPECT_EQ(g, "OK");
}

TEST_P(RoundTripTest, DigestsAndPasswordsBothWays) {
  std::vector<std::string> cmds, want, enc;
  // The order matters: name i must be the algorithm the codec knows as 1028 + i.
  const char *names[] = {"VBRN_HASH_SHA256", "VBRN_HASH_SHA384", "VBRN_HASH_SHA512",
                         "VBRN_HASH_SM3"};
  for (uint32_t i = 0; i < 4; i++) {
    // Index i + 1 skips the empty input, leaving 1, 15, 16 and 100 bytes.
    Bytes data = RandomBytes(kSizes[i + 1], 300 + i);
    SdpDigestParam p = {1, {}, names[i]};
    uint8_t out[80];
    uint32_t len = sizeof(out);
    ASSERT_EQ(SdpDigest(&p, sizeof(p), data.data(), uint32_t(data.size()), out, &len), 0u);
    Bytes d(out, out + len);
    cmds.push_back("digest " + std::to_string(1028 + i) + " " + Hex(data));
    // cmds mixes commands that answer with a digest and commands that answer OK, so every push to
    // it needs its expected answer pushed to want.
    want.push_back(Hex(d));
    cmds.push_back("verify-digest " + Hex(d) + " " + Hex(data));
    want.push_back("OK");
  }
  const Bytes pwd = Plain(21, 400);
  std::vector<Bytes> prots;
  for (uint32_t version : {1u, 2u}) {
    for (uint32_t alg = 3076; alg <= 3079; alg++) {
      // Room for the 60-byte header, the 21-byte entry of a 32-byte salt and a 32-byte derived
      // key.
      Bytes prot(60 + 21 + 32, 0);
      uint64_t r = version == 1
                       ? SdpProtectPwd(alg, 7, pwd.data(), uint32_t(pwd.size()), prot.data(),
                                       uint32_t(prot.size()))
                       : SdpProtectPwdEx(alg, 7, pwd.data(), uint32_t(pwd.size()), prot.data(),
                                         uint32_t(prot.size()));
      ASSERT_EQ(r, 0u);
      EXPECT_EQ(Be32(prot, 0), version);
      // Only version 2 with the long salt writes the entry: 32 - 16 + 5 = 21.
      EXPECT_EQ(Be32(prot, 32), version == 2 && cfg_.saltLen == 32 ? 21u : 0u);
      cmds.push_back("verify-pwd " + Hex(prot) + " " + Hex(pwd));
      want.push_back("OK");
      enc.push_back("protect-pwd " + std::to_string(version) + " " + std::to_string(alg) +
                    " 9 " + std::to_string(prot.size()) + " " + Hex(pwd));
    }
  }
  std::vector<std::string> py = Codec(enc);
  for (size_t i = 0; i < py.size(); i++) {
    Bytes t = Unhex(py[i]);
    EXPECT_EQ(SdpVerifyPwdEx(pwd.data(), uint32_t(pwd.size()), t.data(), uint32_t(t.size())), 0u);
    // The version loop is the outer one, so the first four products are version 1, and those must
    // also open through SdpVerifyPwd. Reordering the loops would break this index.
    if (i < 4) {
      EXPECT_EQ(SdpVerifyPwd(pwd.data(), uint32_t(pwd.size()), t.data(), uint32_t(t.size())), 0u);
    }
  }
  std::vector<std::string> got = Codec(cmds);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << cmds[i].substr(0, 60);
}


// Chunk sizes of the stream round trips; 0 stands for random splits.
const uint32_t kChunks[] = {1, 15, 16, 4096, 0};

// Kept apart because decryption takes them at different steps: the header at the start, the body
// in chunks, the MAC at the final.
struct Streamed {
  Bytes header, body, mac;
};

// Encrypts plain as a stream of the version in chunks of size chunk.
uint64_t EncryptStream(uint32_t version, uint32_t domain, uint32_t alg, uint32_t hmac,
                       const Bytes &plain, uint32_t chunk, uint32_t seed, Streamed *out) {
  void *h = nullptr;
  // The largest header: 158 fixed bytes plus the cipher part's 29-byte and the HMAC part's 21-byte
  // salt entries. Version 1 takes no length and fills a fixed 112 bytes; version 2 reports what it
  // used.
  out->header.assign(158 + 29 + 21, 0);
  uint64_t r;
  if (version == 1) {
    r = SdpEncryptInit(domain, alg, hmac, &h, out->header.data());
    out->header.resize(112);
  } else {
    uint32_t len = uint32_t(out->header.size());
    SdpEncryptInitParam p = {domain, alg, hmac};
    SdpBuff b = {out->header.data(), &len};
    r = SdpEncryptInitV3(&p, &h, &b);
    out->header.resize(len);
  }
  if (r != 0) return r;
  Bytes piece;
  uint32_t x = seed | 1;
  // An empty plain text makes no update at all and goes straight to the final.
  for (size_t at = 0; at < plain.size();) {
    x = x * 1103515245u + 12345u;
    // Random pieces run from 1 to 700 bytes, never 0, so the loop always advances. The shift drops
    // the generator's low bits, which repeat after short periods. The seed fixes the splits, so a
    // failure can be repeated.
    size_t n = chunk != 0 ? chunk : 1 + (x >> 8) % 700;
    n = std::min(n, plain.size() - at);
    // An update can return more than it was given: with one-byte chunks in CBC, the byte that
    // completes a block releases all 16.
    piece.assign(n + 16, 0);
    uint32_t pl = uint32_t(piece.size());
    r = version == 1 ? SdpEncryptUpdate(&h, plain.data() + at, uint32_t(n), piece.data(), &pl)
                     : SdpEncryptUpdateEx(&h, plain.data() + at, uint32_t(n), piece.data(), &pl);
    // No free is needed on this path, since a failing update releases the context and clears the
    // handle.
    if (r != 0) return r;
    out->body.insert(out->body.end(), piece.begin(), piece.begin() + pl);
    at += n;
  }
  uint8_t last[32], mac[64];
  uint32_t ll = sizeof(last), ml = sizeof(mac);
  // last receives what the cipher still held back, such as the padded block. ml comes back as 0
  // when the stream has neither HMAC nor tag.
  r = version == 1 ? SdpEncryptFinal(&h, last, &ll, mac, &ml) : SdpEncryptFinalEx(&h, last, &ll, mac, &ml);
  if (r != 0) return r;
  out->body.insert(out->body.end(), last, last + ll);
  out->mac.assign(mac, mac + ml);
  // A final that succeeds but leaves the handle set counts as a failure.
  return h == nullptr ? 0 : 1;
}

// Serves both versions, as the Ex calls read the version from the header. The output is appended
// to plain, so callers pass it empty, and pieces are added before the MAC is checked in the final:
// the content counts only when 0 is returned.
uint64_t DecryptStream(uint32_t domain, const Streamed &s, uint32_t chunk, uint32_t seed,
                       Bytes *plain) {
  void *h = nullptr;
  uint64_t r = SdpDecryptInitEx(domain, &h, s.header.data(), uint32_t(s.header.size()));
  if (r != 0) return r;
  Bytes piece;
  uint32_t x = seed | 1;
  for (size_t at = 0; at < s.body.size();) {
    x = x * 1103515245u + 12345u;
    size_t n = chunk != 0 ? chunk : 1 + (x >> 8) % 700;
    n = std::min(n, s.body.size() - at);
    piece.assign(n + 16, 0);
    uint32_t pl = uint32_t(piece.size());
    r = SdpDecryptUpdateEx(&h, s.body.data() + at, uint32_t(n), piece.data(), &pl);
    if (r != 0) return r;
    plain->insert(plain->end(), piece.begin(), piece.begin() + pl);
    at += n;
  }
  uint8_t last[32];
  uint32_t ll = sizeof(last);
  r = SdpDecryptFinalEx(&h, P(s.mac), uint32_t(s.mac.size()), last, &ll);
  if (r != 0) return r;
  plain->insert(plain->end(), last, last + ll);
  return h == nullptr ? 0 : 1;
}

TEST_P(RoundTripTest, StreamsBothWaysAtEveryChunkSize) {
  std::vector<std::string> cmds, enc;
  std::vector<Bytes> plains;
  uint32_t n = 0;
  for (uint32_t version : {1u, 2u}) {
    for (uint32_t alg : kCiphers) {
      // The different moduli spread the combinations over the 12 cases. For n = 4 that is random
      // splits, HMAC 2052 and an empty text; for n = 1 it is 15-byte chunks, HMAC 2053 and 4097 +
      // 37 = 4134 bytes.
      const uint32_t chunk = kChunks[n % 5];
      const uint32_t hmac = n % 3 == 0 ? 0 : kHmacs[n % 4];
      const Bytes plain = Plain(n % 4 == 0 ? 0 : 4097 + 37 * n, 500 + n);
      n++;
      SCOPED_TRACE("v" + std::to_string(version) + " cipher " + std::to_string(alg) + " chunk " +
                   std::to_string(chunk) + " hmac " + std::to_string(hmac));
      Streamed s;
      ASSERT_EQ(EncryptStream(version, domain_, alg, hmac, plain, chunk, n, &s), 0u);
      EXPECT_EQ(Be32(s.header, 0), version);
      // A GCM stream ends in its 16-byte tag even when an HMAC algorithm was asked for.
      EXPECT_EQ(s.mac.size(), CheckIsGcmAlgId(alg) ? 16u : hmac != 0 ? CacHMACSize(hmac) : 0u);
      Bytes back;
      // n has already moved on, so decryption is three places further in kChunks than encryption
      // and never uses the same entry: a text made in 15-byte chunks is read back in random
      // splits.
      ASSERT_EQ(DecryptStream(domain_, s, kChunks[(n + 2) % 5], n, &back), 0u);
      EXPECT_EQ(back, plain);
      cmds.push_back("decrypt-stream " + std::to_string(domain_) + " " + Hex(s.header) + " " +
                     Hex(s.body) + " " + Hex(s.mac));
      plains.push_back(plain);
      enc.push_back("encrypt-stream " + std::to_string(version) + " " + std::to_string(domain_) +
                    " " + std::to_string(alg) + " " + std::to_string(hmac) + " " + Hex(plain));
    }
  }
  std::vector<std::string> got = Codec(cmds);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], Hex(plains[i])) << cmds[i].substr(0, 60);
  std::vector<std::string> py = Codec(enc);
  for (size_t i = 0; i < py.size(); i++) {
    std::istringstream f(py[i]);
    std::string hh, bb, mm;
    // The codec answers with header, body and MAC separated by white space, in the order of
    // Streamed's members.
    f >> hh >> bb >> mm;
    Streamed s{Unhex(hh), Unhex(bb), Unhex(mm)};
    Bytes back;
    EXPECT_EQ(DecryptStream(domain_, s, kChunks[i % 5], uint32_t(i), &back), 0u) << enc[i].substr(0, 40);
    EXPECT_EQ(back, plains[i]);
  }
}

// Four store configurations, each in both modes. The salt lengths reach every header shape: 0 and
// 16 add no HMAC entry, 16 adds a 13-byte cipher entry, and 32 adds both entries.
INSTANTIATE_TEST_SUITE_P(
    Stores, RoundTripTest,
    ::testing::Values(Param{Mode::kSoftware, {3076, 1, 0}}, Param{Mode::kSoftware, {3077, 3, 16}},
                      Param{Mode::kSoftware, {3078, 2, 32}}, Param{Mode::kSoftware, {3079, 5, 32}},
                      Param{Mode::kEnclave, {3076, 1, 0}}, Param{Mode::kEnclave, {3077, 3, 16}},
                      Param{Mode::kEnclave, {3078, 2, 32}}, Param{Mode::kEnclave, {3079, 5, 32}}),
    [](const ::testing::TestParamInfo<Param> &i) {
      // Test names must be unique and hold only letters, digits and underscores. Two
      // configurations share the 32-byte salt, so the KDF id is what tells them apart, as in
      // SoftwareKdf3078Salt32.
      return std::string(i.param.mode == Mode::kSoftware ? "Software" : "Enclave") + "Kdf" +
             std::to_string(i.param.cfg.kdf) + "Salt" + std::to_string(i.param.cfg.saltLen);
    });

}  // namespace
}  // namespace sdptest
