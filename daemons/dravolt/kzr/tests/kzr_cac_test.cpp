// The software crypto adapter: known answers, streaming against one-shot,
// the edge cases of each operation, random numbers and the reseed rule, and
// the helpers on the library context.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "kzr_test_support.h"

using namespace kzrtest;

namespace {

// The tables in the included file use these structs, so they must be declared before it. Strings
// are hex. For GCM the cipher field is the text followed by its tag, since it is compared with the
// whole one-shot output.
struct KnownCipher {
  uint32_t alg;
  const char *key, *iv, *plain, *cipher;
};
struct KnownDigest {
  uint32_t alg;
  const char *data, *digest;
};
struct KnownHmac {
  uint32_t alg;
  const char *key, *data, *mac;
};
// The length of out also sets how many bytes the test asks the derivation for.
struct KnownPbkdf2 {
  uint32_t alg;
  const char *password, *salt;
  int iter;
  const char *out;
};
#include "kzr_known_answers.inc"

using Bytes = std::vector<uint8_t>;

class CacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpKzr();
    ctx = GetKzrCtx();
    // Borrowed from ctx, so it must not be used after TearDownKzr or freed by a test.
    lib = ctx->cacLibCtx;
  }
  void TearDown() override { TearDownKzr(); }

  // A cap of 0 means ample room, the plain length plus 64; any other value is the exact capacity
  // offered. The output is cut to the produced length only on success, so after a failure it still
  // has its full capacity as size.
  uint64_t Enc(uint32_t alg, const Bytes &key, const Bytes &iv, const Bytes &plain, Bytes *out,
               uint32_t cap = 0) {
    out->assign(cap ? cap : plain.size() + 64, 0);
    uint32_t len = static_cast<uint32_t>(out->size());
    uint64_t r = CacEncrypt(lib, alg, key.data(), uint32_t(key.size()), iv.data(), uint32_t(iv.size()),
                            plain.data(), uint32_t(plain.size()), out->data(), &len);
    if (r == 0) out->resize(len);
    return r;
  }
  // For GCM, ct must include the 16-byte tag at its end.
  uint64_t Dec(uint32_t alg, const Bytes &key, const Bytes &iv, const Bytes &ct, Bytes *out) {
    out->assign(ct.size() + 64, 0);
    uint32_t len = static_cast<uint32_t>(out->size());
    uint64_t r = CacDecrypt(lib, alg, key.data(), uint32_t(key.size()), iv.data(), uint32_t(iv.size()),
                            ct.data(), uint32_t(ct.size()), out->data(), &len);
    if (r == 0) out->resize(len);
    return r;
  }
  KzrCtx *ctx = nullptr;
  CacLibCtx *lib = nullptr;
};

// An empty plain text still needs a pointer.
const uint8_t *Ptr(const Bytes &b) {
  // An empty vector may return a null data pointer. The substitute byte is static so that the
  // pointer stays valid after the return.
  static const uint8_t kOne[1] = {0};
  return b.empty() ? kOne : b.data();
}

TEST_F(CacTest, KnownAnswerCiphers) {
  // An ASSERT inside the lambda leaves only the lambda, so one bad vector does not keep the
  // remaining ones from running. It calls CacEncrypt directly and not through Enc, in order to
  // pass Ptr(plain) for empty texts.
  auto run = [&](const KnownCipher &k) {
    SCOPED_TRACE(std::to_string(k.alg) + " " + k.plain);
    Bytes key = FromHex(k.key), iv = FromHex(k.iv), plain = FromHex(k.plain), want = FromHex(k.cipher);
    Bytes out(plain.size() + 64);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(CacEncrypt(lib, k.alg, key.data(), uint32_t(key.size()), iv.data(), uint32_t(iv.size()),
                         Ptr(plain), uint32_t(plain.size()), out.data(), &len),
              0u);
    out.resize(len);
    EXPECT_EQ(out, want);
    Bytes back;
    // Decrypts the recorded cipher text and not the output above, so each direction is checked on
    // its own.
    ASSERT_EQ(Dec(k.alg, key, iv, want, &back), 0u);
    EXPECT_EQ(back, plain);
  };
  for (const KnownCipher &k : kKnownCiphers) run(k);
  for (const KnownCipher &k : kKnownGcm) run(k);
}

TEST_F(CacTest, KnownAnswerDigestsHmacsKdf) {
  for (const KnownDigest &k : kKnownDigests) {
    SCOPED_TRACE(k.alg);
    Bytes data = FromHex(k.data), want = FromHex(k.digest);
    uint8_t out[64];
    uint32_t len = sizeof(out);
    ASSERT_EQ(CacDigest(lib, k.alg, Ptr(data), uint32_t(data.size()), out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), want);
    EXPECT_EQ(CacDigestSize(k.alg), want.size());
    void *md = nullptr;
    ASSERT_EQ(CacDigestInit(lib, &md, k.alg), 0u);
    // Feeding two pieces checks that the running state carries over between updates; an odd length
    // leaves the longer piece for the second call.
    size_t half = data.size() / 2;
    ASSERT_EQ(CacDigestUpdate(lib, md, Ptr(data), uint32_t(half)), 0u);
    ASSERT_EQ(CacDigestUpdate(lib, md, data.data() + half, uint32_t(data.size() - half)), 0u);
    len = sizeof(out);
    ASSERT_EQ(CacDigestFinal(lib, &md, out, &len), 0u);
    // Final takes the address of the handle because it releases the context and clears the
    // caller's pointer.
    EXPECT_EQ(md, nullptr);
    EXPECT_EQ(Bytes(out, out + len), want);
  }
  for (const KnownHmac &k : kKnownHmacs) {
    SCOPED_TRACE(k.alg);
    Bytes key = FromHex(k.key), data = FromHex(k.data), want = FromHex(k.mac);
    uint8_t out[64];
    uint32_t len = sizeof(out);
    ASSERT_EQ(CacHmac(lib, k.alg, key.empty() ? nullptr : key.data(), uint32_t(key.size()), data.data(),
                      uint32_t(data.size()), out, &len),
              0u);
    EXPECT_EQ(Bytes(out, out + len), want);
    EXPECT_EQ(CacHMACSize(k.alg), want.size());
    void *mac = nullptr;
    ASSERT_EQ(CacHmacInit(lib, &mac, k.alg, key.empty() ? nullptr : key.data(), uint32_t(key.size())), 0u);
    // A single byte first, then the rest, which makes the second piece start off any block
    // boundary. The vectors need at least one byte of data, as size() - 1 would wrap for none.
    ASSERT_EQ(CacHmacUpdate(lib, mac, data.data(), 1), 0u);
    ASSERT_EQ(CacHmacUpdate(lib, mac, data.data() + 1, uint32_t(data.size() - 1)), 0u);
    len = sizeof(out);
    ASSERT_EQ(CacHmacFinal(lib, &mac, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), want);
  }
  for (const KnownPbkdf2 &k : kKnownPbkdf2) {
    SCOPED_TRACE(k.alg);
    Bytes pw = FromHex(k.password), salt = FromHex(k.salt), want = FromHex(k.out);
    CacSaltParam sp = {salt.data(), uint32_t(salt.size()), k.iter};
    Bytes out(want.size());
    ASSERT_EQ(CacPbkdf2(lib, k.alg, pw.data(), uint32_t(pw.size()), &sp, uint32_t(out.size()), out.data()), 0u);
    EXPECT_EQ(out, want);
  }
}

TEST_F(CacTest, StreamingEqualsOneShotForRandomSplits) {
  // A fixed seed keeps lengths, keys and split points the same from run to run, so a failure can
  // be repeated.
  std::mt19937 rng(1234);
  // Algorithm 15 is left out because the OpenSSL in use may not provide it; it has its own test
  // further down.
  for (uint32_t alg : {5u, 7u, 8u, 9u, 10u, 11u}) {
    Bytes key(CacSymmKeyLen(alg)), iv(CacSymmIvLen(alg));
    for (auto &b : key) b = uint8_t(rng());
    for (auto &b : iv) b = uint8_t(rng());
    for (int round = 0; round < 8; round++) {
      Bytes plain(rng() % 300);
      for (auto &b : plain) b = uint8_t(rng());
      SCOPED_TRACE(std::to_string(alg) + "/" + std::to_string(plain.size()));
      Bytes one;
      ASSERT_EQ(Enc(alg, key, iv, plain, &one), 0u);
      // Encrypt in random pieces.
      CacCtx *c = nullptr;
      ASSERT_EQ(CacEncryptInit(lib, &c, alg, key.data(), uint32_t(key.size()), iv.data(), uint32_t(iv.size())), 0u);
      Bytes streamed;
      size_t pos = 0;
      while (pos < plain.size()) {
        // The piece can be 0 bytes long here, so empty updates in the middle of a message are
        // covered as well. The decrypting loop starts at 1.
        size_t n = std::min<size_t>(plain.size() - pos, rng() % 40);
        // An update can return more than it was given. With 15 bytes held back from earlier, 17
        // new ones complete two blocks and 32 bytes come out.
        Bytes out(n + 32);
        uint32_t len = uint32_t(out.size());
        ASSERT_EQ(CacEncryptUpdate(lib, c, plain.data() + pos, uint32_t(n), out.data(), &len), 0u);
        streamed.insert(streamed.end(), out.begin(), out.begin() + len);
        pos += n;
      }
      Bytes fin(32);
      uint32_t flen = uint32_t(fin.size());
      ASSERT_EQ(CacEncryptFinal(lib, &c, fin.data(), &flen), 0u);
      EXPECT_EQ(c, nullptr);
      // What the final call adds depends on the mode: the last padded block for CBC, the tag for
      // GCM, nothing for CTR. In each case the concatenation must equal the one-shot output.
      streamed.insert(streamed.end(), fin.begin(), fin.begin() + flen);
      EXPECT_EQ(streamed, one);
      // Decrypt the one-shot output in random pieces.
      bool gcm = CacIsGcmAlg(alg);
      // The streaming decryption must not see the tag as cipher text, so the last 16 bytes are
      // kept aside for the final call.
      size_t body = gcm ? one.size() - 16 : one.size();
      ASSERT_EQ(CacDecryptInit(lib, &c, alg, key.data(), uint32_t(key.size()), iv.data(), uint32_t(iv.size())), 0u);
      Bytes back;
      pos = 0;
      while (pos < body) {
        size_t n = std::min<size_t>(body - pos, 1 + rng() % 40);
        Bytes out(n + 32);
        uint32_t len = uint32_t(out.size());
        ASSERT_EQ(CacDecryptUpdate(lib, c, one.data() + pos, uint32_t(n), out.data(), &len), 0u);
        back.insert(back.end(), out.begin(), out.begin() + len);
        pos += n;
      }
      Bytes last(32);
      // The final buffer works both ways for GCM: it brings the tag in and may be overwritten with
      // output. The length passed is its capacity of 32, not the tag's 16.
      if (gcm) memcpy(last.data(), one.data() + body, 16);
      flen = uint32_t(last.size());
      ASSERT_EQ(CacDecryptFinal(lib, &c, last.data(), &flen), 0u);
      back.insert(back.end(), last.begin(), last.begin() + flen);
      EXPECT_EQ(back, plain);
    }
  }
}

// Contexts keyed once and restarted per message give what the one-shot
// calls give, message after message, and a message that fails its tag
// leaves the caller's buffer as it was and the context usable.
TEST_F(CacTest, KeptContextsGiveTheOneShotResultsMessageAfterMessage) {
  std::mt19937 rng(99);
  // Draws from the same generator as the lengths, so adding a call shifts the values that follow
  // it.
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = uint8_t(rng());
    return b;
  };
  for (uint32_t alg : {5u, 7u, 8u, 9u, 10u, 11u}) {
    bool gcm = CacIsGcmAlg(alg);
    // Key records use 16-byte vectors whatever the mode.
    uint32_t ivLen = gcm ? 16 : CacSymmIvLen(alg);
    Bytes key = random(CacSymmKeyLen(alg));
    CacCtx *enc = nullptr, *dec = nullptr;
    // The fourth argument picks the direction, 1 to encrypt and 0 to decrypt. The vector length is
    // fixed here, while the vector itself comes with each message.
    ASSERT_EQ(CacCipherKeep(lib, &enc, alg, 1, key.data(), uint32_t(key.size()), ivLen), 0u);
    ASSERT_EQ(CacCipherKeep(lib, &dec, alg, 0, key.data(), uint32_t(key.size()), ivLen), 0u);
    for (int round = 0; round < 6; round++) {
      Bytes iv = random(ivLen), plain = random(1 + rng() % 200);
      SCOPED_TRACE(std::to_string(alg) + "/" + std::to_string(plain.size()));
      Bytes one;
      ASSERT_EQ(Enc(alg, key, iv, plain, &one), 0u);
      Bytes kept(plain.size() + 64);
      uint32_t len = uint32_t(kept.size());
      // The same two contexts serve all six rounds with a new vector each time, so state left over
      // from one message would show up as a difference in the next.
      ASSERT_EQ(CacCipherKeptMessage(lib, enc, iv.data(), ivLen, plain.data(), uint32_t(plain.size()),
                                     kept.data(), &len),
                0u);
      kept.resize(len);
      EXPECT_EQ(kept, one);
      Bytes back(one.size() + 32);
      len = uint32_t(back.size());
      ASSERT_EQ(CacCipherKeptMessage(lib, dec, iv.data(), ivLen, one.data(), uint32_t(one.size()),
                                     back.data(), &len),
                0u);
      back.resize(len);
      EXPECT_EQ(back, plain);
      if (gcm) {
        Bytes bad = one;
        // The flipped bit may fall in the text or in the tag; either must make the message fail.
        bad[rng() % bad.size()] ^= 0x10;
        Bytes untouched(bad.size() + 32, 0xA5);
        len = uint32_t(untouched.size());
        EXPECT_NE(CacCipherKeptMessage(lib, dec, iv.data(), ivLen, bad.data(), uint32_t(bad.size()),
                                       untouched.data(), &len),
                  0u);
        // Compares the whole buffer, including the 32 spare bytes, so even partial output before
        // the tag check would be noticed. The decryption in the next round then shows that the
        // context still works.
        EXPECT_EQ(untouched, Bytes(bad.size() + 32, 0xA5));
      }
    }
    Bytes iv = random(ivLen + 1), out(64);
    uint32_t len = uint32_t(out.size());
    // One byte more than the length given to CacCipherKeep must be refused, as the context was set
    // up for ivLen.
    EXPECT_NE(CacCipherKeptMessage(lib, enc, iv.data(), ivLen + 1, iv.data(), 8, out.data(), &len), 0u);
    CacCipherFree(lib, &enc);
    CacCipherFree(lib, &dec);
  }
  for (const KnownHmac &k : kKnownHmacs) {
    SCOPED_TRACE(k.alg);
    Bytes key = FromHex(k.key);
    void *mac = nullptr;
    ASSERT_EQ(CacHmacInit(lib, &mac, k.alg, key.empty() ? nullptr : key.data(), uint32_t(key.size())), 0u);
    for (int round = 0; round < 4; round++) {
      Bytes data = round == 0 ? FromHex(k.data) : random(1 + rng() % 300);
      uint8_t want[64], got[64];
      uint32_t wantLen = sizeof(want), gotLen = sizeof(got);
      ASSERT_EQ(CacHmac(lib, k.alg, key.empty() ? nullptr : key.data(), uint32_t(key.size()), data.data(),
                        uint32_t(data.size()), want, &wantLen),
                0u);
      // A new context is ready for its first message. From then on a restart must come before the
      // updates, because CacHmacFinalKeep finishes the message but keeps the context and its key.
      if (round != 0) {
        ASSERT_EQ(CacHmacRestart(lib, mac), 0u);
      }
      ASSERT_EQ(CacHmacUpdate(lib, mac, data.data(), uint32_t(data.size())), 0u);
      ASSERT_EQ(CacHmacFinalKeep(lib, mac, got, &gotLen), 0u);
      EXPECT_EQ(Bytes(got, got + gotLen), Bytes(want, want + wantLen));
    }
    // The Keep variant of the final call does not free anything, so the owner has to release the
    // context.
    CacHmacReleaseCtx(lib, &mac);
    EXPECT_EQ(mac, nullptr);
  }
  for (const KnownDigest &k : kKnownDigests) {
    SCOPED_TRACE(k.alg);
    void *md = nullptr;
    ASSERT_EQ(CacDigestInit(lib, &md, k.alg), 0u);
    for (int round = 0; round < 3; round++) {
      // Random messages may be empty here, unlike in the HMAC loop, which is why the data goes
      // through Ptr.
      Bytes data = round == 0 ? FromHex(k.data) : random(rng() % 300);
      uint8_t want[64], got[64];
      uint32_t wantLen = sizeof(want), gotLen = sizeof(got);
      ASSERT_EQ(CacDigest(lib, k.alg, Ptr(data), uint32_t(data.size()), want, &wantLen), 0u);
      if (round != 0) {
        ASSERT_EQ(CacDigestRestart(lib, md), 0u);
      }
      ASSERT_EQ(CacDigestUpdate(lib, md, Ptr(data), uint32_t(data.size())), 0u);
      ASSERT_EQ(CacDigestFinalKeep(lib, md, got, &gotLen), 0u);
      EXPECT_EQ(Bytes(got, got + gotLen), Bytes(want, want + wantLen));
    }
    CacDigestReleaseCtx(lib, &md);
  }
}

TEST_F(CacTest, NameAndIdTables) {
  // A null name selects a default algorithm, while a name that is not found gives 0. Callers must
  // not treat the two alike.
  EXPECT_EQ(CacGetSymmAlgFromName(nullptr), 9u);
  EXPECT_EQ(CacGetHashAlgFromName(nullptr), 0x404u);
  EXPECT_EQ(CacGetHmacAlgFromName(nullptr), 0x804u);
  EXPECT_EQ(CacGetKdfAlgFromName(nullptr), 0xC04u);
  struct Case {
    const char *name;
    uint32_t (*lookup)(const char *);
    uint32_t id;
  };
  // Matching is case sensitive and each lookup knows its own family only: the lower-case cipher
  // name gives 0, and so does a hash name passed to the HMAC lookup.
  const Case cases[] = {{"VBRN_CIPHER_SM4_CTR", CacGetSymmAlgFromName, 11},
                        {"VBRN_CIPHER_SM4_GCM", CacGetSymmAlgFromName, 15},
                        {"VBRN_CIPHER_AES128_CBC", CacGetSymmAlgFromName, 5},
                        {"vbrn_cipher_aes128_cbc", CacGetSymmAlgFromName, 0},
                        {"VBRN_HASH_SM3", CacGetHashAlgFromName, 0x407},
                        {"VBRN_HMAC_SHA512", CacGetHmacAlgFromName, 0x806},
                        {"VBRN_PBKDF2_SHA384", CacGetKdfAlgFromName, 0xC05},
                        {"VBRN_HASH_SHA256", CacGetHmacAlgFromName, 0},
                        {"unknown", CacGetKdfAlgFromName, 0}};
  for (const Case &c : cases) EXPECT_EQ(c.lookup(c.name), c.id) << c.name;
  for (uint32_t id : {5u, 7u, 8u, 9u, 10u, 11u, 15u}) EXPECT_EQ(CacAlgIdToType(id), 1u) << id;
  for (uint32_t id = 0x804; id <= 0x807; id++) EXPECT_EQ(CacAlgIdToType(id), 2u);
  for (uint32_t id = 0x404; id <= 0x407; id++) EXPECT_EQ(CacAlgIdToType(id), 3u);
  for (uint32_t id = 0xC04; id <= 0xC07; id++) EXPECT_EQ(CacAlgIdToType(id), 4u);
  // Ids just past the end of a family's range, or in a gap within it, must have no type; 0x408
  // follows the last digest id 0x407.
  for (uint32_t id : {0u, 6u, 12u, 0x408u, 0x808u, 0xC08u}) EXPECT_EQ(CacAlgIdToType(id), 0u) << id;
  EXPECT_TRUE(CacIsGcmAlg(15));
  EXPECT_FALSE(CacIsGcmAlg(11));
  EXPECT_EQ(CacSymmKeyLen(9), 32u);
  EXPECT_EQ(CacSymmIvLen(8), 12u);
  EXPECT_EQ(CacSymmBlockSize(11), 1u);
  EXPECT_EQ(CacSymmBlockSize(10), 16u);
  // A length of 0 is how an unsupported algorithm is reported, so callers have to check for it
  // before using the value.
  EXPECT_EQ(CacSymmKeyLen(6), 0u);
  // The first argument selects the rule: the same 7 gives 32 with 1 and 128 with 2.
  EXPECT_EQ(CacGetKeyLen(1, 7), 32u);
  EXPECT_EQ(CacGetKeyLen(2, 7), 128u);
  // An HMAC id is not accepted where a digest id is expected, although both families have the same
  // output sizes.
  EXPECT_EQ(CacDigestSize(0x804), 0u);
  EXPECT_EQ(CacHMACSize(0x805), 48u);
  // This set is narrower than that of the ciphers as a whole: 9 works everywhere else in these
  // tests but is refused here.
  EXPECT_TRUE(CacCheckPriSupportSymAlg(11));
  EXPECT_FALSE(CacCheckPriSupportSymAlg(9));
  EXPECT_TRUE(CacCheckPriSupportKdfAlg(0xC07));
  EXPECT_FALSE(CacCheckPriSupportKdfAlg(0xC04));
  EXPECT_TRUE(CacCheckPriSupportHashAlg(0x407));
  EXPECT_TRUE(CacCheckPriSupportHmacAlg(0x807));
}

TEST_F(CacTest, OneShotEdgeCases) {
  Bytes k16(16, 1), k32(32, 2), iv16(16, 3), iv12(12, 4), out;
  // GCM: N bytes give N + 16, the tag last; any flipped tag bit fails.
  Bytes plain(37, 9);
  ASSERT_EQ(Enc(9, k32, iv12, plain, &out), 0u);
  ASSERT_EQ(out.size(), 53u);
  for (int bit = 0; bit < 128; bit++) {
    Bytes bad = out;
    // Walks through the tag bit by bit. Bit 0 is the lowest bit of byte 37, and bit 127 the
    // highest of byte 52, the last one.
    bad[37 + bit / 8] ^= uint8_t(1 << (bit % 8));
    Bytes back;
    ASSERT_EQ(Dec(9, k32, iv12, bad, &back), 101u) << bit;
  }
  // One-shot GCM takes a 16-byte IV; streaming only the cipher's 12.
  EXPECT_EQ(Enc(8, k16, iv16, plain, &out), 0u);
  CacCtx *c = nullptr;
  EXPECT_EQ(CacEncryptInit(lib, &c, 8, k16.data(), 16, iv16.data(), 16), 101u);
  EXPECT_EQ(c, nullptr);
  // CBC padding and CTR length.
  ASSERT_EQ(Enc(5, k16, iv16, Bytes(16, 1), &out), 0u);
  EXPECT_EQ(out.size(), 32u);
  ASSERT_EQ(Enc(5, k16, iv16, Bytes(15, 1), &out), 0u);
  EXPECT_EQ(out.size(), 16u);
  ASSERT_EQ(Enc(11, k16, iv16, Bytes(21, 1), &out), 0u);
  EXPECT_EQ(out.size(), 21u);
  // Capacity: below the plain length 151 before any work; below the
  // produced length 152 from the copy.
  EXPECT_EQ(Enc(5, k16, iv16, Bytes(16, 1), &out, 15), 151u);
  // A capacity of 16 covers the plain text and passes the first check, but the padded result needs
  // 32.
  EXPECT_EQ(Enc(5, k16, iv16, Bytes(16, 1), &out, 16), 152u);
  // Needs 16 + 16 = 32 with the tag, so 31 is one byte short.
  EXPECT_EQ(Enc(9, k32, iv12, Bytes(16, 1), &out, 31), 152u);
  // Wrong sizes and ids.
  EXPECT_EQ(Enc(5, k32, iv16, plain, &out), 101u);
  EXPECT_EQ(Enc(5, k16, iv12, plain, &out), 101u);
  EXPECT_EQ(Enc(9, k16, iv12, plain, &out), 101u);
  // Key and vector have sizes that suit other ciphers; the id alone causes the refusal.
  EXPECT_EQ(Enc(6, k16, iv16, plain, &out), 101u);
  uint32_t len = 64;
  uint8_t buf[64];
  // A null pointer is an argument error, 151, while a key of the wrong length gives 101.
  EXPECT_EQ(CacEncrypt(lib, 5, nullptr, 16, iv16.data(), 16, buf, 4, buf, &len), 151u);
  // GCM input shorter than the tag.
  Bytes back;
  EXPECT_EQ(Dec(9, k32, iv12, Bytes(15, 0), &back), 151u);
  // A CBC text that does not unpad.
  EXPECT_EQ(Dec(5, k16, iv16, Bytes(16, 0x77), &back), 101u);
}

TEST_F(CacTest, GcmPrimitivesAndTaggedCalls) {
  Bytes k(32, 5), iv(12, 6), plain(40, 7);
  Bytes ct(40), tag(16);
  uint32_t clen = 40;
  // The tagged calls take the KzrCtx and not the library context, and return the tag in a buffer
  // of its own. So the cipher text is as long as the plain text, 40 bytes, not 56.
  ASSERT_EQ(CacEncryptWithTag(ctx, 9, k.data(), 32, iv.data(), 12, plain.data(), 40, ct.data(), &clen,
                              tag.data(), 16),
            0u);
  EXPECT_EQ(clen, 40u);
  Bytes one;
  ASSERT_EQ(Enc(9, k, iv, plain, &one), 0u);
  // Cutting the one-shot output at byte 40 must give the same text and tag, so data from one form
  // can be read by the other.
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 40), ct);
  EXPECT_EQ(Bytes(one.begin() + 40, one.end()), tag);
  Bytes out(40);
  uint32_t olen = 40;
  ASSERT_EQ(CacDecryptWithTag(ctx, 9, k.data(), 32, iv.data(), 12, tag.data(), 16, ct.data(), 40,
                              out.data(), &olen),
            0u);
  EXPECT_EQ(out, plain);
  olen = 39;
  EXPECT_EQ(CacDecryptWithTag(ctx, 9, k.data(), 32, iv.data(), 12, tag.data(), 16, ct.data(), 40,
                              out.data(), &olen),
            152u);
  olen = 40;
  // A length this close to 2^32 is refused as an argument, before the capacity of 40 matters;
  // adding just 32 to it would already wrap to 0.
  EXPECT_EQ(CacDecryptWithTag(ctx, 9, k.data(), 32, iv.data(), 12, tag.data(), 16, ct.data(),
                              0xFFFFFFE0u, out.data(), &olen),
            151u);
  // The tag must be exactly 16 bytes, for encryption and decryption alike.
  EXPECT_EQ(CacEncryptAesGcm(lib, 9, k.data(), 32, iv.data(), 12, plain.data(), 40, ct.data(), &clen,
                             tag.data(), 15),
            101u);
  EXPECT_EQ(CacDecryptAesGcm(lib, 9, k.data(), 32, iv.data(), 12, ct.data(), 40, tag.data(), 15,
                             out.data(), &olen),
            101u);
  // A short key is refused before the library would read past it.
  EXPECT_EQ(CacEncryptAesGcm(lib, 9, k.data(), 16, iv.data(), 12, plain.data(), 40, ct.data(), &clen,
                             tag.data(), 16),
            101u);
  // Plain text that failed its tag is not left in the output.
  tag[0] ^= 1;
  // The buffer still holds the plain text of the earlier successful call. Without clearing it, the
  // comparison below could not tell old bytes from newly written ones.
  memset(out.data(), 0, 40);
  olen = 40;
  EXPECT_EQ(CacDecryptAesGcm(lib, 9, k.data(), 32, iv.data(), 12, ct.data(), 40, tag.data(), 16,
                             out.data(), &olen),
            101u);
  EXPECT_EQ(out, Bytes(40, 0));
  // The non-GCM path of the tagged calls is the plain one-shot cipher.
  Bytes k16(16, 1), iv16(16, 2);
  // The length is in-out and still holds 40 from before, so the full capacity has to be set again.
  clen = 64;
  Bytes cbc(64);
  ASSERT_EQ(CacEncryptWithTag(ctx, 5, k16.data(), 16, iv16.data(), 16, plain.data(), 40, cbc.data(),
                              &clen, nullptr, 0),
            0u);
  // 40 bytes are padded to the next multiple of 16, which is 48. No tag is involved, so a null tag
  // of length 0 is accepted.
  EXPECT_EQ(clen, 48u);
  // Room for the 40 plain bytes is enough, even though the cipher text is 48 bytes long.
  olen = 40;
  ASSERT_EQ(CacDecryptWithTag(ctx, 5, k16.data(), 16, iv16.data(), 16, nullptr, 0, cbc.data(), 48,
                              out.data(), &olen),
            0u);
  EXPECT_EQ(out, plain);
}

TEST_F(CacTest, StreamingEdgeCases) {
  Bytes k(32, 1), iv(12, 2);
  CacCtx *c = nullptr;
  ASSERT_EQ(CacEncryptInit(lib, &c, 9, k.data(), 32, iv.data(), 12), 0u);
  uint8_t buf[32];
  // The final GCM call writes a 16-byte tag. With room for 15 it refuses and keeps the context, so
  // the caller can retry with a larger buffer; the block ciphers differ, as the end of this test
  // shows.
  uint32_t len = 15;
  EXPECT_EQ(CacEncryptFinal(lib, &c, buf, &len), 152u);
  ASSERT_NE(c, nullptr);  // still open for another attempt
  len = 16;
  EXPECT_EQ(CacEncryptFinal(lib, &c, buf, &len), 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(c, nullptr);

  ASSERT_EQ(CacDecryptInit(lib, &c, 9, k.data(), 32, iv.data(), 12), 0u);
  // When decrypting, the length also says how much tag there is, and 15 bytes are too few. This
  // too can be retried.
  len = 15;
  EXPECT_EQ(CacDecryptFinal(lib, &c, buf, &len), 152u);
  ASSERT_NE(c, nullptr);
  len = 16;
  memset(buf, 0, 16);
  EXPECT_EQ(CacDecryptFinal(lib, &c, buf, &len), 101u);  // wrong tag, freed anyway
  EXPECT_EQ(c, nullptr);

  EXPECT_EQ(CacEncryptInit(lib, &c, 6, k.data(), 32, iv.data(), 12), 101u);
  // The key length is right and only the pointer is null, which is reported as 151 and not as the
  // 101 of an unknown cipher.
  EXPECT_EQ(CacEncryptInit(lib, &c, 9, nullptr, 32, iv.data(), 12), 151u);
  ASSERT_EQ(CacEncryptInit(lib, &c, 7, k.data(), 32, Bytes(16, 1).data(), 16), 0u);
  len = 10;
  EXPECT_EQ(CacEncryptUpdate(lib, c, buf, 11, buf, &len), 151u);  // room below the input
  EXPECT_EQ(CacEncryptUpdate(lib, nullptr, buf, 1, buf, &len), 151u);
  len = 32;
  // Input and output share a buffer. Of the 20 bytes one whole block comes out and 4 stay in the
  // context for the final call.
  EXPECT_EQ(CacEncryptUpdate(lib, c, buf, 20, buf, &len), 0u);
  EXPECT_EQ(len, 16u);
  len = 4;
  // The 4 held bytes would be padded to a block of 16, which does not fit. Unlike in GCM mode the
  // context is gone afterwards, so the caller must start over.
  EXPECT_EQ(CacEncryptFinal(lib, &c, buf, &len), 152u);  // block path: freed on every path
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(CacDecryptInit(lib, &c, 7, k.data(), 32, Bytes(16, 1).data(), 16), 0u);
  len = 16;
  // Even a refused argument frees the context in this mode.
  EXPECT_EQ(CacDecryptFinal(lib, &c, nullptr, &len), 151u);
  EXPECT_EQ(c, nullptr);
  CacCipherFree(lib, &c);  // a cleared pointer is fine
}

TEST_F(CacTest, DigestHmacKdfEdgeCases) {
  uint8_t out[64];
  uint32_t len = sizeof(out);
  void *md = nullptr;
  // The codes differ for the same wrong id: 355 from the streaming init, 101 from the one-shot
  // call.
  EXPECT_EQ(CacDigestInit(lib, &md, 0x804), 355u);
  EXPECT_EQ(CacDigest(lib, 0x804, out, 1, out, &len), 101u);
  // A capacity below the digest size is refused, never overrun.
  len = 31;
  EXPECT_EQ(CacDigest(lib, 0x404, out, 1, out, &len), 152u);
  // The SHA-512 HMAC is 64 bytes long, well above the capacity of 31 set for the digest.
  EXPECT_EQ(CacHmac(lib, 0x806, out, 4, out, 1, out, &len), 152u);
  ASSERT_EQ(CacDigestInit(lib, &md, 0x405), 0u);
  len = 47;
  // One byte below the 48 of this digest. The context is freed although the call fails, so the
  // second final finds a null handle and answers 151.
  EXPECT_EQ(CacDigestFinal(lib, &md, out, &len), 152u);
  EXPECT_EQ(md, nullptr);
  EXPECT_EQ(CacDigestFinal(lib, &md, out, &len), 151u);
  EXPECT_EQ(CacDigestUpdate(lib, nullptr, out, 1), 151u);
  ASSERT_EQ(CacDigestInit(lib, &md, 0x404), 0u);
  // Releases a digest that was started but never finished, the way out for a caller that gives up
  // midway.
  CacDigestReleaseCtx(lib, &md);
  EXPECT_EQ(md, nullptr);
  // The streaming HMAC honours the capacity given.
  void *mac = nullptr;
  EXPECT_EQ(CacHmacInit(lib, &mac, 0x404, out, 4), 101u);
  ASSERT_EQ(CacHmacInit(lib, &mac, 0x804, out, 4), 0u);
  // Too little room gives 101 here, whereas the one-shot HMAC answers 152. The context is freed
  // all the same.
  len = 16;
  EXPECT_EQ(CacHmacFinal(lib, &mac, out, &len), 101u);
  EXPECT_EQ(mac, nullptr);
  EXPECT_EQ(CacHmacUpdate(lib, nullptr, out, 1), 151u);
  ASSERT_EQ(CacHmacInit(lib, &mac, 0x807, out, 4), 0u);
  CacHmacReleaseCtx(lib, &mac);
  EXPECT_EQ(mac, nullptr);

  uint8_t salt[16] = {1};
  CacSaltParam sp = {salt, 16, 0};
  // Cleared so that the check for silence below sees only the call with iteration count 0.
  KzrHostRecordClear();
  EXPECT_EQ(CacPbkdf2(lib, 0xC04, out, 4, &sp, 32, out), 151u);
  EXPECT_TRUE(LoggedTexts("VBRN_VLT_CAC").empty());  // no line for iterations 0
  sp.iter = 1;
  // From here on one argument at a time is wrong: an empty password, no output wanted, an HMAC id,
  // and an empty salt. The iteration count is now valid, so it cannot be the cause.
  EXPECT_EQ(CacPbkdf2(lib, 0xC04, out, 0, &sp, 32, out), 151u);
  EXPECT_EQ(CacPbkdf2(lib, 0xC04, out, 4, &sp, 0, out), 151u);
  EXPECT_EQ(CacPbkdf2(lib, 0x804, out, 4, &sp, 32, out), 101u);
  CacSaltParam noSalt = {salt, 0, 1};
  EXPECT_EQ(CacPbkdf2(lib, 0xC04, out, 4, &noSalt, 32, out), 151u);
  auto texts = LoggedTexts("VBRN_VLT_CAC");
  ASSERT_FALSE(texts.empty());
  // rfind with position 0 matches only at the start, so this checks that the line begins with the
  // function's name.
  EXPECT_EQ(texts.back().rfind("CacPbkdf2 - ", 0), 0u);
}

TEST_F(CacTest, Sm4GcmIsRefusedCleanlyWhenTheLibraryLacksIt) {
  // Asks OpenSSL directly whether the cipher exists, as the result depends on the library
  // installed. A successful fetch returns a reference that must be freed before skipping.
  EVP_CIPHER *probe = EVP_CIPHER_fetch(nullptr, "SM4-GCM", nullptr);
  if (probe != nullptr) {
    EVP_CIPHER_free(probe);
    GTEST_SKIP() << "this OpenSSL provides SM4-GCM";
  }
  // Name lookup and type still know id 15; only the size queries show that the cipher cannot be
  // used.
  EXPECT_EQ(CacSymmKeyLen(15), 0u);
  EXPECT_EQ(CacSymmIvLen(15), 0u);
  Bytes k(16, 1), iv(12, 1), out;
  EXPECT_EQ(Enc(15, k, iv, Bytes(8, 1), &out), 101u);
  Bytes back;
  // 24 bytes are 8 of text plus a full tag, so the input is long enough and the refusal comes from
  // the cipher.
  EXPECT_EQ(Dec(15, k, iv, Bytes(24, 1), &back), 101u);
  CacCtx *c = nullptr;
  EXPECT_EQ(CacEncryptInit(lib, &c, 15, k.data(), 16, iv.data(), 12), 101u);
}

TEST_F(CacTest, NoPlainTextLeftInFreedBlocks) {
  // This context allocates through the scanning callbacks, which look for registered byte
  // patterns.
  CacLibCtxParams p = {ScanAllocCallbacks().alloc, ScanAllocCallbacks().release, CacDefaultLogCallback};
  CacLibCtx *scan = CacNewLibCtx(&p);
  ASSERT_NE(scan, nullptr);
  // CacDecryptWithTag takes ctx and not the scanning context, so the memory callbacks of ctx are
  // swapped too.
  ctx->cb.mem = ScanAllocCallbacks();
  ScanAllocReset();
  Bytes plain(48);
  // The bytes run from 0xC0 to 0xEF without repeating, so a match is very unlikely to be chance.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(0xC0 + i);
  // Registers the first and the last 16 bytes, so that a leftover at either end of the text is
  // found even if the other end was wiped.
  ScanAllocRegister(plain.data(), 16);
  ScanAllocRegister(plain.data() + 32, 16);
  // One cipher for each mode, CBC, GCM and CTR, as they take different paths through the adapter.
  for (uint32_t alg : {5u, 9u, 11u}) {
    SCOPED_TRACE(alg);
    Bytes k(CacSymmKeyLen(alg), 3), iv(CacSymmIvLen(alg), 4);
    Bytes ct(112);
    uint32_t clen = uint32_t(ct.size());
    ASSERT_EQ(CacEncrypt(scan, alg, k.data(), uint32_t(k.size()), iv.data(), uint32_t(iv.size()),
                         plain.data(), 48, ct.data(), &clen),
              0u);
    Bytes out(112);
    uint32_t olen = uint32_t(out.size());
    ASSERT_EQ(CacDecrypt(scan, alg, k.data(), uint32_t(k.size()), iv.data(), uint32_t(iv.size()),
                         ct.data(), clen, out.data(), &olen),
              0u);
    CacCtx *c = nullptr;
    ASSERT_EQ(CacDecryptInit(scan, &c, alg, k.data(), uint32_t(k.size()), iv.data(), uint32_t(iv.size())), 0u);
    uint32_t body = CacIsGcmAlg(alg) ? clen - 16 : clen;
    olen = uint32_t(out.size());
    ASSERT_EQ(CacDecryptUpdate(scan, c, ct.data(), body, out.data(), &olen), 0u);
    Bytes fin(32);
    if (CacIsGcmAlg(alg)) memcpy(fin.data(), ct.data() + body, 16);
    olen = 32;
    ASSERT_EQ(CacDecryptFinal(scan, &c, fin.data(), &olen), 0u);
    olen = uint32_t(out.size());
    // For GCM this points at the tag. For the other modes body equals clen, so it points just past
    // the cipher text, which is still inside the 112-byte buffer.
    ASSERT_EQ(CacDecryptWithTag(ctx, alg, k.data(), uint32_t(k.size()), iv.data(), uint32_t(iv.size()),
                                ct.data() + body, 16, ct.data(), body, out.data(), &olen),
              0u);
  }
  EXPECT_EQ(ScanAllocHits(), 0u);
  CacLibCtxFree(scan);
  // Puts the default callbacks back before TearDown runs with this ctx.
  ctx->cb.mem = {KzrDefaultMalloc, KzrDefaultFree, KzrDefaultMemCmp};
}

TEST_F(CacTest, LibraryContextHelpers) {
  // A context without a release callback could not free what it allocates, so creation is refused.
  CacLibCtxParams missing = {KzrDefaultMalloc, nullptr, CacDefaultLogCallback};
  EXPECT_EQ(CacNewLibCtx(&missing), nullptr);
  EXPECT_EQ(CacNewLibCtx(nullptr), nullptr);
  CacLibCtxParams p = {ScanAllocCallbacks().alloc, ScanAllocCallbacks().release, CacDefaultLogCallback};
  CacLibCtx *scan = CacNewLibCtx(&p);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->logHandle, 0u);
  // Cloning an empty string gives null, just like a failed allocation, so callers cannot tell the
  // two apart from the result.
  EXPECT_EQ(CacStringClone(scan, ""), nullptr);
  char *s = CacStringClone(scan, "abc");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  // The block is one byte larger than "abc" and its terminator need: 3 + 1 + 1 = 5.
  EXPECT_EQ(ScanAllocSize(s), 5u);
  CacMemFree(scan, s);
  EXPECT_EQ(CacMemMalloc(scan, 0), nullptr);
  EXPECT_EQ(CacMemMalloc(nullptr, 4), nullptr);
  uint8_t src[16] = {1}, dst[16];
  uint32_t len = 16;
  EXPECT_EQ(CacCopyDest(scan, src, 16, dst, &len), 0u);
  len = 15;
  EXPECT_EQ(CacCopyDest(scan, src, 16, dst, &len), 152u);
  // As elsewhere in the adapter, a refused copy leaves the length as the caller set it and does
  // not report the size needed.
  EXPECT_EQ(len, 15u);

  KzrHostRecordClear();
  CacWriteLog(scan, "a/b\\c/file.cpp", 9, 2, "%s", "cut after backslash");
  CacWriteLog(scan, "a/b/file2.cpp", 9, 2, "%s", "cut after slash");
  CacWriteLog(scan, "plain.cpp", 9, 2, "%s", "unchanged");
  // A text of 512 characters is dropped entirely and not cut, while 511 still goes through.
  CacWriteLog(scan, "plain.cpp", 9, 2, "%s", std::string(512, 'x').c_str());
  CacWriteLog(scan, "plain.cpp", 9, 2, "%s", std::string(511, 'x').c_str());
  CacWriteLog(nullptr, "plain.cpp", 9, 2, "nothing");
  // Six calls leave four lines: the 512-character text and the call without a context produce
  // none. That makes entry 3 the 511-character line.
  ASSERT_EQ(KzrHostLogCount(), 4u);
  KzrHostLogEntry e;
  KzrHostLogGet(0, &e);
  EXPECT_STREQ(e.tag, "VBRN_VLT_CAC");
  EXPECT_STREQ(e.text, "cut after backslash");
  KzrHostLogGet(3, &e);
  EXPECT_EQ(strlen(e.text), 511u);
  CacLibCtxFree(scan);
}

// Records the file names the log callback receives.
std::vector<std::string> g_files;
// Keeps only the file argument, stored as a string copy because the pointer need not stay valid
// after the callback returns.
void FileLog(uint64_t, int, const char *, const char *file, int, const char *) { g_files.push_back(file); }

TEST_F(CacTest, LogFileNameIsCutToItsBase) {
  CacLibCtxParams p = {KzrDefaultMalloc, KzrDefaultFree, FileLog};
  CacLibCtx *l = CacNewLibCtx(&p);
  g_files.clear();
  CacWriteLog(l, "a/b\\c/file.cpp", 1, 0, "x");
  CacWriteLog(l, "a/b/file2.cpp", 1, 0, "x");
  CacWriteLog(l, "plain.cpp", 1, 0, "x");
  // A backslash takes precedence over a slash. In "a/b\c/file.cpp" the cut is after the backslash,
  // and the slash behind it stays; only a path without a backslash is cut at its last slash.
  EXPECT_EQ(g_files, (std::vector<std::string>{"c/file.cpp", "file2.cpp", "plain.cpp"}));
  CacLibCtxFree(l);
}

// Entropy that counts its calls.
int g_entropyCalls = 0;
int CountingEntropy(uint8_t **buf, uint32_t len) {
  g_entropyCalls++;
  return KzrHostGetEntropy(buf, len);
}
int g_randomResult = 1;
// Fills the buffer whatever it then answers, so the answer alone decides whether its bytes are
// accepted.
int FixedRandom(uint8_t *buf, uint32_t len) {
  memset(buf, 0x42, len);
  return g_randomResult;
}

TEST_F(CacTest, RandomAndReseedRule) {
  uint8_t b[32];
  // With neither a random nor an entropy callback: the reseeding call
  // fails, the next one proceeds without reseeding.
  ctx->cb.rng = {};
  // The counter is global and keeps its value between tests, so it is set before anything that
  // depends on it.
  CacSetRandSeedCounter(0);
  // At counter 0 a reseed is due and there is no entropy source, hence the failure. The counter
  // moves on regardless, which is why the next call succeeds.
  EXPECT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 101u);
  EXPECT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 0u);

  ctx->cb.rng = {nullptr, CountingEntropy, KzrHostCleanupEntropy};
  g_entropyCalls = 0;
  CacSetRandSeedCounter(0);
  for (int i = 0; i < 5; i++) ASSERT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 0u);
  EXPECT_EQ(g_entropyCalls, 1);  // only the first call of the interval
  CacSetRandSeedCounter(0x7FFFFE);
  ASSERT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 0u);  // counter 0x7FFFFE: no
  ASSERT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 0u);  // 0x7FFFFF: no
  EXPECT_EQ(g_entropyCalls, 1);
  ASSERT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 0u);  // 0x800000: reseed
  EXPECT_EQ(g_entropyCalls, 2);
  // Three calls from 0x7FFFFE end at 0x800001, so the reseeding call counts like any other and the
  // counter is not reset.
  EXPECT_EQ(CacGetRandSeedCounter(), 0x800001u);

  // A host generator that answers 1 serves the request; any other answer
  // falls back to our own.
  ctx->cb.rng.getRandomNum = FixedRandom;
  g_randomResult = 1;
  ASSERT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 0u);
  EXPECT_EQ(b[0], 0x42);
  EXPECT_EQ(b[31], 0x42);
  g_randomResult = 2;
  // The refused answer of 2 must not fail the request; the adapter's own generator takes over.
  ASSERT_EQ(CacAdaptRandom(ctx, b, sizeof(b)), 0u);
  EXPECT_EQ(CacAdaptInitRng(ctx), 0u);
  EXPECT_EQ(CacAdaptRandom(ctx, nullptr, 4), 151u);
}

}  // namespace
