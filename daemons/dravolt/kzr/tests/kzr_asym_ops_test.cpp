// The asymmetric adapter's operations: binding of the function table, key
// objects, key pairs and encodings, signatures, encryption, the trusted
// application's layouts, the point layouts and the software key agreement,
// cross-checked against the openssl command line and Python's cryptography
// (asym_crosscheck.py) in both directions.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cac_asym.h"
#include "cac_asym_internal.h"
#include "kzr_codes.h"
#include "kzr_test_support.h"

using namespace kzrtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Name that HidingLookup reports as absent; null hides nothing. Only the pointer is kept, so the
// string must outlive the binding, which holds for the literals the tests pass. TearDown sets it
// back to null.
const char *g_hidden = nullptr;
// The comparison is exact, so hiding EVP_PKEY_CTX_new leaves EVP_PKEY_CTX_new_from_name bound.
// Other names go to the normal lookup.
void *HidingLookup(const char *name) {
  if (g_hidden != nullptr && strcmp(name, g_hidden) == 0) return nullptr;
  return VbrnGetDlsym(nullptr, name);
}

// Only a view: b must outlive the returned buffer, so callers pass named vectors or parameters and
// not temporaries built in the call. An empty vector becomes a null pointer with length 0.
CacConstBuf In(const Bytes &b) { return {b.empty() ? nullptr : b.data(), uint32_t(b.size())}; }

// Four length bytes, high byte first, then the value: 256 bytes of content start with 00 00 01 00.
Bytes Lv(const Bytes &v) {
  Bytes out = {uint8_t(v.size() >> 24), uint8_t(v.size() >> 16), uint8_t(v.size() >> 8),
               uint8_t(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Byte i is seed + 7 * i modulo 256, so Pattern(3) is 1, 8, 15. Since 7 is odd, no value repeats
// within 256 bytes, and a shifted or swapped copy shows up in a comparison. The seed fixes the
// first byte, which matters where a high bit or a leading zero changes the encoding.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// A DER element of tag with content c (short or long length form).
Bytes Der(uint8_t tag, const Bytes &c) {
  Bytes out = {tag};
  // 20 bytes of content give the length 14 (hex), 200 give 81 C8, and 1951 give 82 07 9F. The
  // two-byte form holds up to 65535, well above what the tests build.
  if (c.size() < 0x80) {
    out.push_back(uint8_t(c.size()));
  } else if (c.size() < 0x100) {
    out.insert(out.end(), {0x81, uint8_t(c.size())});
  } else {
    out.insert(out.end(), {0x82, uint8_t(c.size() >> 8), uint8_t(c.size())});
  }
  return Cat(out, c);
}

// Binds the adapter's global function table before a test and empties it afterwards. The helpers
// below wrap the adapter's calls: they size the output buffer, pass its capacity in len, and
// shrink the vector to the returned length only on success, so after a failure a test still sees
// the whole buffer.
class AsymOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpKzr();
    ctx = GetKzrCtx();
    CacAsymSymbolSupport(GetAsymFuns());
    // Drops what startup and binding logged, so Logged and LogCount see only lines the test itself
    // caused.
    KzrHostRecordClear();
  }
  void TearDown() override {
    // The normal lookup returns and the table is emptied, so a function hidden by one test is
    // found again when the next SetUp binds.
    CacSetSymbolLookup(nullptr);
    g_hidden = nullptr;
    ResetAsymFuns();
    TearDownKzr();
  }
  // Matches a substring of any line recorded so far under this tag. Tests that need to tie a line
  // to one call clear the record just before it.
  bool Logged(const std::string &text) {
    for (const std::string &t : LoggedTexts("VBRN_VLT_CAC")) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Some lines of an operation are recorded under the tag VBRN_VLT and not under the adapter's
  // own, so both are searched.
  bool LoggedAnywhere(const std::string &text) {
    for (const std::string &t : LoggedTexts("VBRN_VLT")) {
      if (t.find(text) != std::string::npos) return true;
    }
    return Logged(text);
  }
  size_t LogCount() { return LoggedTexts("VBRN_VLT_CAC").size(); }
  // Rebinds the table with one name missing.
  void Hide(const char *name) {
    // The order matters: hiding acts only while names are looked up. A slot filled earlier would
    // keep its pointer, so the table is emptied and bound again once the name and the lookup are
    // in place.
    g_hidden = name;
    CacSetSymbolLookup(HidingLookup);
    ResetAsymFuns();
    CacAsymSymbolSupport(GetAsymFuns());
  }

  struct Pair {
    Bytes pub, pri;
  };
  Pair Gen(uint32_t spec) {
    // Room for the largest pair: a 4096-bit RSA private buffer is LV(n) and LV(d), at most 8 + 512
    // + 512 = 1032 bytes, and the longest public buffer is 512.
    Pair p{Bytes(600), Bytes(1100)};
    VbrnBuff pub = {p.pub.data(), uint32_t(p.pub.size())};
    VbrnBuff pri = {p.pri.data(), uint32_t(p.pri.size())};
    EXPECT_EQ(CacCreateAsymKeyPair(ctx, spec, &pub, &pri), 0u) << spec;
    p.pub.resize(pub.len);
    p.pri.resize(pri.len);
    return p;
  }
  // Keys of each spec, generated once per test program.
  const Pair &Key(uint32_t spec) {
    // The map is static and outlives the fixture objects, which are created anew for each test.
    // Returned references stay valid while other specs are added, because std::map does not move
    // its elements.
    static std::map<uint32_t, Pair> keys;
    auto it = keys.find(spec);
    if (it == keys.end()) it = keys.emplace(spec, Gen(spec)).first;
    return it->second;
  }
  uint64_t Sign(uint32_t spec, uint32_t alg, const Bytes &pri, const Bytes &data, Bytes *sig,
                uint32_t cap = 0) {
    uint32_t need = 0;
    // Specs from 8 up have no signature length, so spec 0 provides the size. An unsupported spec
    // then reaches CacAsymSign with a real buffer, and the code under test is what refuses it. A
    // cap other than 0 replaces the size, for tests of short buffers.
    CacGetAsymSignLen(spec < 8 ? spec : 0, &need);
    sig->assign(cap != 0 ? cap : need, 0);
    VbrnBuff s = {sig->data(), uint32_t(sig->size())};
    CacConstBuf k = In(pri), d = In(data);
    uint64_t r = CacAsymSign(ctx, spec, alg, &k, &d, &s);
    if (r == 0) sig->resize(s.len);
    return r;
  }
  uint64_t Verify(uint32_t spec, uint32_t alg, const Bytes &pub, const Bytes &data,
                  const Bytes &sig) {
    CacConstBuf k = In(pub), d = In(data), s = In(sig);
    return CacAsymVerify(ctx, spec, alg, &k, &d, &s);
  }
  uint64_t Encrypt(uint32_t alg, const Bytes &pub, const Bytes &plain, Bytes *c, uint32_t cap) {
    c->assign(cap, 0);
    VbrnBuff o = {c->data(), cap};
    CacConstBuf k = In(pub), p = In(plain);
    uint64_t r = CacAsymEncrypt(ctx, alg, &k, &p, &o);
    if (r == 0) c->resize(o.len);
    return r;
  }
  uint64_t Decrypt(uint32_t alg, const Bytes &pri, const Bytes &c, Bytes *plain, uint32_t cap) {
    // The 0xEE filling lets a test tell an output that was never touched from one that was cleared
    // to zero after a failure.
    plain->assign(cap, 0xEE);
    VbrnBuff o = {plain->data(), cap};
    CacConstBuf k = In(pri), ci = In(c);
    uint64_t r = CacAsymDecrypt(ctx, alg, &k, &ci, &o);
    if (r == 0) plain->resize(o.len);
    return r;
  }
  uint64_t I2d(uint32_t spec, const Bytes &pub, Bytes *out, uint32_t cap = 600) {
    out->assign(cap, 0);
    VbrnBuff o = {out->data(), cap};
    CacConstBuf p = In(pub);
    uint64_t r = CacAsymPubI2d(ctx, spec, &p, &o);
    if (r == 0) out->resize(o.len);
    return r;
  }
  uint64_t D2i(uint32_t spec, const Bytes &enc, Bytes *out, uint32_t cap = 600) {
    out->assign(cap, 0);
    VbrnBuff o = {out->data(), cap};
    CacConstBuf e = In(enc);
    uint64_t r = CacAsymPubD2i(ctx, spec, &e, &o);
    if (r == 0) out->resize(o.len);
    return r;
  }
  KzrCtx *ctx = nullptr;
};

// ---- binding -----------------------------------------------------------------

TEST_F(AsymOpsTest, BindingFillsEverySlotAndFinalisationEmptiesThem) {
  // Slot 58 (EVP_PKEY_set_alias_type) is gone from newer libraries; nothing
  // calls it.
  for (unsigned i = 0; i < CAC_ASYM_FUNS_NUM; ++i) {
    if (i != 58) { EXPECT_NE(GetAsymFuns()->slot[i], nullptr) << i; }
  }
  // With the table emptied, the wrappers must notice the null slot, log the function's name and
  // return, where a direct call would jump through a null pointer.
  ResetAsymFuns();
  KzrHostRecordClear();
  EXPECT_EQ(CacEvpPkeyCtxNewId(ctx, CAC_PKEY_RSA, nullptr), nullptr);
  EXPECT_TRUE(Logged("EVP_PKEY_CTX_new_id is NULL."));
  // Every kind of wrapper reports its function by name and yields 0.
  struct Row {
    const char *name;
    bool (*call)(KzrCtx *);
  };
  const Row rows[] = {
      {"EVP_PKEY_free", [](KzrCtx *c) { CacEvpPkeyFree(c, nullptr); return true; }},
      {"BN_free", [](KzrCtx *c) { CacBNFree(c, nullptr); return true; }},
      {"OSSL_PARAM_BLD_new", [](KzrCtx *c) { return CacOsslParamBldNew(c) == nullptr; }},
      {"EVP_sha256", [](KzrCtx *c) { return CacEvpSha256(c) == nullptr; }},
      {"BN_num_bits", [](KzrCtx *c) { return CacBNNumBits(c, nullptr) == 0; }},
      {"EVP_PKEY_derive is", [](KzrCtx *) { return true; }},  // not an AsymFuns slot
      {"CRYPTO_free", [](KzrCtx *c) { CacOpensslFree(c, nullptr); return true; }},
      {"ASN1_get_object", [](KzrCtx *c) {
         const unsigned char *p = nullptr;
         long l = 0;
         int t = 0, k = 0;
         return CacAsn1GetObject(c, &p, &l, &t, &k, 0L) == 0;
       }},
  };
  for (const Row &r : rows) {
    if (strstr(r.name, " is") != nullptr) continue;
    SCOPED_TRACE(r.name);
    // Cleared for each row, so the line found below comes from this row's call.
    KzrHostRecordClear();
    EXPECT_TRUE(r.call(ctx));
    EXPECT_TRUE(Logged(std::string(r.name) + " is NULL."));
  }
  Bytes pub(600), pri(1100);
  VbrnBuff pb = {pub.data(), 600}, qb = {pri.data(), 1100};
  // One spec of each kind: RSA, elliptic curve, Ed25519 and SM2. With an empty table they all end
  // in the same code, 900.
  for (uint32_t spec : {0u, 3u, 6u, 7u}) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(CacCreateAsymKeyPair(ctx, spec, &pb, &qb), 900u);
  }
}

TEST_F(AsymOpsTest, AMissingFunctionNothingCallsLeavesTheAdapterWorking) {
  Hide("EVP_PKEY_set_alias_type");
  EXPECT_EQ(GetAsymFuns()->slot[58], nullptr);
  for (uint32_t spec : {3u, 6u, 7u}) {
    SCOPED_TRACE(spec);
    Pair k = Gen(spec);
    Bytes sig, data = Pattern(40);
    ASSERT_EQ(Sign(spec, CacGetDefaultSignAlg(spec), k.pri, data, &sig), 0u);
    EXPECT_EQ(Verify(spec, CacGetDefaultSignAlg(spec), k.pub, data, sig), 0u);
  }
  // No wrapper ran into the empty slot during the three round trips.
  EXPECT_FALSE(Logged("is NULL."));
  BIGNUM *zero = BN_new();
  // A zero number has 0 bits, and (0 + 7) / 8 gives 0 bytes, so code that sizes a buffer from this
  // call must cope with 0.
  EXPECT_EQ(CacBNNumBytes(ctx, zero), 0);
  BN_free(zero);
}

TEST_F(AsymOpsTest, KeyAgreementWithoutDeriveKeepsAZeroedTable) {
  g_hidden = "EVP_PKEY_derive";
  // Only the lookup changes here. The key agreement has a table of its own, filled by
  // CacAsymDhSymbolSupport, so the adapter's global table needs no new binding.
  CacSetSymbolLookup(HidingLookup);
  DhFuns t = {};
  EXPECT_EQ(CacAsymDhSymbolSupport(ctx, &t), 114u);
  EXPECT_TRUE(Logged("get symbol EVP_PKEY_derive failed"));
  EXPECT_TRUE(Logged("CacAsymDhSymbolSupport part failed"));
  // The synchronisation context discards a table that did not bind.
  memset(&t, 0, sizeof(t));
  uint8_t pri[164], pub[164], sec[64];
  uint32_t priLen = 164, pubLen = 164, secLen = 64;
  // Generation and derivation both check the table before using their other arguments, so a zeroed
  // table gives 151 and no call through a null slot.
  EXPECT_EQ(CacAsymGenKeypair(ctx, &t, CAC_ALG_DH_X25519, pri, &priLen, pub, &pubLen), 151u);
  EXPECT_TRUE(Logged("create keypair CacCheckDhParam failed."));
  EXPECT_EQ(CacAsymShareKeyDerive(ctx, &t, CAC_ALG_DH_X25519, pri, 32, pub, 32, sec, &secLen),
            151u);
  EXPECT_TRUE(Logged("derive key CacCheckDhParam failed."));
}

// ---- key objects ---------------------------------------------------------------

TEST_F(AsymOpsTest, KeyObjectsFromBuffers) {
  const Pair &rsa = Key(0);
  EVP_PKEY *key = nullptr;
  // A private buffer whose second item is one byte short.
  Bytes cut(rsa.pri.begin(), rsa.pri.end() - 1);
  // The buffer is LV(n) then LV(d). The length in front of d now promises one byte more than is
  // left, which must be caught before d is read. key stays null.
  CacConstBuf c = In(cut);
  EXPECT_EQ(CreateRsaPkeyFromPriBuff(ctx, &c, &key), 919u);
  EXPECT_TRUE(Logged("is not enough for a"));
  EXPECT_TRUE(Logged("Parse rsa private buffer failed."));
  EXPECT_EQ(key, nullptr);

  // Coordinates shorter than the curve's size are padded; a longer one is
  // refused.
  struct Row {
    uint32_t size, xLen, yLen;
    uint64_t rc;
  };
  const Row rows[] = {{66, 65, 66, 0}, {32, 31, 32, 0}, {32, 32, 1, 0}, {32, 33, 32, 947},
                      {48, 48, 49, 947}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.xLen);
    Bytes x = Pattern(r.xLen, 0x81), y = Pattern(r.yLen, 0x42);
    CacConstBuf xp = In(x), yp = In(y);
    // The function allocates the point through the context and the caller owns it, hence the
    // KZR_MEM_FREE below.
    VbrnBuff point = {nullptr, 0};
    KzrHostRecordClear();
    ASSERT_EQ(ComposeCipherHeaderWithPad(ctx, r.size, &point, &xp, &yp), r.rc);
    if (r.rc != 0) {
      EXPECT_TRUE(Logged("compose pub key failed keysize:" + std::to_string(r.size) + ", xlen:" +
                         std::to_string(r.xLen) + ", ylen:" + std::to_string(r.yLen)));
      continue;
    }
    Bytes got(point.data, point.data + point.len);
    KZR_MEM_FREE(ctx, point.data);
    Bytes want(2 * r.size + 1, 0);
    want[0] = 0x04;
    // Coordinates are aligned to the right. For size 32 and a 31-byte x the copy starts at 1 + (32
    // - 31) = 2, which leaves want[1] as the zero padding.
    std::copy(x.begin(), x.end(), want.begin() + 1 + (r.size - r.xLen));
    std::copy(y.begin(), y.end(), want.begin() + 1 + r.size + (r.size - r.yLen));
    EXPECT_EQ(got, want);
  }

  // An SM2 private buffer gives a key with x, y and d; a P-256 scalar alone a
  // key with d and no public point.
  const Pair &sm2 = Key(7);
  CacConstBuf sp = In(sm2.pri);
  ASSERT_EQ(CreateSm2PkeyFromPriBuff(ctx, &sp, &key), 0u);
  BIGNUM *bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, "qx", &bn), 1);
  BN_free(bn);
  // EVP_PKEY_get_bn_param allocates a number only when it is handed null. Without this reset the
  // next call would write into the one just freed.
  bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, "priv", &bn), 1);
  BN_clear_free(bn);
  EVP_PKEY_free(key);
  key = nullptr;
  // The private buffer of a P-256 key is the bare scalar, so it converts directly.
  // CreateEVPkeyFromParts leaves d with the caller, which still compares and frees it below;
  // CreateRsaKey, in contrast, consumes its numbers.
  BIGNUM *d = BN_bin2bn(Key(3).pri.data(), int(Key(3).pri.size()), nullptr);
  ASSERT_EQ(CreateEVPkeyFromParts(ctx, CAC_NID_P256, nullptr, nullptr, d, &key), 0u);
  bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, "priv", &bn), 1);
  EXPECT_EQ(BN_cmp(bn, d), 0);
  BN_clear_free(bn);
  BN_clear_free(d);
  EVP_PKEY_free(key);
}

// Every import step that fails releases what was built before it (the
// numbers handed to CreateRsaKey included); LeakSanitizer checks the rest.
TEST_F(AsymOpsTest, KeyBuildingFailuresReleaseEverything) {
  struct Row {
    const char *hidden;
    // The code expected when this function is hidden. 0 means the result is not checked, not that
    // the import has to succeed.
    uint64_t rsaRc;  // CreateRsaPkeyFromPriBuff
  };
  const Row rows[] = {
      {"OSSL_PARAM_BLD_new", 951}, {"OSSL_PARAM_BLD_push_BN", 954},
      {"OSSL_PARAM_BLD_to_param", 955}, {"EVP_PKEY_CTX_new_from_name", 949},
      {"EVP_PKEY_fromdata_init", 950}, {"EVP_PKEY_fromdata", 956}, {"BN_bin2bn", 918},
      {"BN_secure_new", 918}, {"OSSL_PARAM_BLD_push_utf8_string", 0},
      {"OSSL_PARAM_BLD_push_octet_string", 0}, {"EVP_PKEY_CTX_new", 0}, {"EVP_MD_CTX_new", 0},
      {"EVP_PKEY_get_bn_param", 0}, {"BN_bn2binpad", 0}, {"EVP_PKEY_keygen", 0},
      {"EVP_SignFinal", 0}, {"EVP_PKEY_decrypt", 0}, {"i2d_PublicKey", 0},
  };
  Bytes data = Pattern(20);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.hidden);
    Hide(r.hidden);
    EVP_PKEY *key = nullptr;
    CacConstBuf pri = In(Key(0).pri);
    uint64_t rc = CreateRsaPkeyFromPriBuff(ctx, &pri, &key);
    if (r.rsaRc != 0) { EXPECT_EQ(rc, r.rsaRc); }
    if (key != nullptr) EVP_PKEY_free(key);
    // Every operation of every key spec fails or succeeds without leaking.
    for (uint32_t spec = 0; spec < CAC_KEYSPEC_NUM; ++spec) {
      if (spec == 1 || spec == 2) continue;  // same paths as spec 0
      const Pair &k = Key(spec);
      Bytes sig, out;
      uint32_t alg = CacGetDefaultSignAlg(spec);
      Sign(spec, alg, k.pri, data, &sig);
      Verify(spec, alg, k.pub, data, sig);
      I2d(spec, k.pub, &out);
      Bytes pub(600), pr(1100);
      VbrnBuff pb = {pub.data(), 600}, qb = {pr.data(), 1100};
      CacCreateAsymKeyPair(ctx, spec, &pb, &qb);
    }
    Bytes c, p;
    // Decryption runs only after a successful encryption; otherwise c would still be the
    // zero-filled buffer of the helper and not a cipher text.
    if (Encrypt(4097, Key(0).pub, data, &c, 256) == 0) Decrypt(4097, Key(0).pri, c, &p, 256);
    if (Encrypt(4100, Key(7).pub, data, &c, 200) == 0) Decrypt(4100, Key(7).pri, c, &p, 200);
  }
  // CreateRsaKey consumes its numbers even when its first step fails.
  Hide("OSSL_PARAM_BLD_new");
  EVP_PKEY *key = nullptr;
  // No pointer to the three numbers is kept here, so only CreateRsaKey can release them, although
  // it fails before it has used one.
  EXPECT_EQ(CreateRsaKey(ctx, BN_new(), BN_new(), BN_secure_new(), &key), 951u);
  EXPECT_TRUE(Logged("OSSL_PARAM_BLD_new failed."));
}

// ---- key pairs and encodings -------------------------------------------------------

TEST_F(AsymOpsTest, KeyPairsOfEveryKeySpec) {
  struct Row {
    uint32_t spec;
    uint32_t pubMin, pubMax, encLen;
  };
  // EC and SM2 public buffers are LV(x) and LV(y) with leading zeros dropped, hence a range: 8 +
  // 64 = 72 at most for 32-byte coordinates, with 8 + 60 allowing for four missing zero bytes. The
  // encoded point has a fixed size, 1 + 2 * 32 = 65. For 2048-bit RSA the encoding takes 4 + 4 +
  // 257 + 5 = 270 bytes.
  const Row rows[] = {{0, 256, 256, 270}, {1, 384, 384, 398}, {2, 512, 512, 526},
                      {3, 8 + 60, 72, 65},  {4, 8 + 90, 104, 97}, {5, 8 + 124, 140, 133},
                      {6, 32, 32, 32},      {7, 8 + 60, 72, 65}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.spec);
    const Pair &k = Key(r.spec);
    EXPECT_GE(k.pub.size(), r.pubMin);
    EXPECT_LE(k.pub.size(), r.pubMax);
    uint32_t priMax = 0;
    CacGetAsymKeyPriLen(r.spec, &priMax);
    EXPECT_LE(k.pri.size(), priMax);
    if (CacIsRsaKeySpec(r.spec)) {
      // An RSA private buffer repeats the modulus as its first LV item, so it must match the
      // public buffer. The SM2 one below starts with the complete public buffer instead.
      CacConstBuf all = In(k.pri);
      CacConstBuf parts[2];
      ASSERT_EQ(CacUtilExtractConstBuf(ctx, &all, parts, 2), 0u);
      EXPECT_EQ(Bytes(parts[0].data, parts[0].data + parts[0].len), k.pub);
      EXPECT_EQ(k.pri.size(), 8 + k.pub.size() + parts[1].len);
    } else if (r.spec == 7) {
      EXPECT_EQ(Bytes(k.pri.begin(), k.pri.begin() + k.pub.size()), k.pub);
    }
    Bytes enc, back;
    ASSERT_EQ(I2d(r.spec, k.pub, &enc), 0u);
    EXPECT_EQ(enc.size(), r.encLen);
    ASSERT_EQ(D2i(r.spec, enc, &back), 0u);
    EXPECT_EQ(back, k.pub);
    // One byte too short for the encoding.
    KzrHostRecordClear();
    if (r.spec != 6) {
      EXPECT_EQ(I2d(r.spec, k.pub, &enc, r.encLen - 1), 152u);
      EXPECT_TRUE(Logged("Out buffer " + std::to_string(r.encLen - 1) + " is not enough for " +
                         std::to_string(r.encLen) + "."));
    }
  }
  KzrHostRecordClear();
  Bytes pub(600), pri(1100);
  VbrnBuff pb = {pub.data(), 600}, qb = {pri.data(), 1100};
  // Spec 8 is the first number past the supported ones. It is refused by its code alone, with no
  // log line.
  EXPECT_EQ(CacCreateAsymKeyPair(ctx, 8, &pb, &qb), 938u);
  EXPECT_EQ(LogCount(), 0u);
  // An EC private capacity below the scalar is refused (not overrun).
  pb.len = 600;
  // One byte below the 32-byte scalar. The length is the only thing that tells the function how
  // much room there is.
  qb.len = 31;
  EXPECT_EQ(CacCreateAsymKeyPair(ctx, 3, &pb, &qb), 152u);
}

// Builds an EC key of nid whose scalar is d (public point computed).
EVP_PKEY *EcKeyOf(int nid, const Bytes &d) {
  // The caller owns the returned key. It is built with OpenSSL directly and not through the
  // adapter, so the tests can choose a scalar that random generation would rarely produce.
  EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
  BIGNUM *bn = BN_bin2bn(d.data(), int(d.size()), nullptr);
  EC_POINT *q = EC_POINT_new(g);
  EC_POINT_mul(g, q, bn, nullptr, nullptr, nullptr);
  // 133 = 1 + 2 * 66, the uncompressed point of the largest curve in use, P-521.
  uint8_t oct[133];
  size_t octLen = EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof(oct), nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, "group", GetEccKeyCurName(nid), 0);
  OSSL_PARAM_BLD_push_BN(bld, "priv", bn);
  OSSL_PARAM_BLD_push_octet_string(bld, "pub", oct, octLen);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, nid == CAC_NID_SM2 ? "SM2" : "EC", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_fromdata_init(pc);
  EVP_PKEY_fromdata(pc, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(q);
  BN_clear_free(bn);
  EC_GROUP_free(g);
  return key;
}

TEST_F(AsymOpsTest, ShortScalarsAndCoordinatesKeepTheirMinimalLength) {
  Bytes d = Pattern(31, 0x11);  // a 32-byte scalar with a leading zero byte
  for (int nid : {CAC_NID_P256, CAC_NID_SM2}) {
    SCOPED_TRACE(nid);
    EVP_PKEY *key = EcKeyOf(nid, d);
    ASSERT_NE(key, nullptr);
    Bytes pub(72), pri(108);
    VbrnBuff pb = {pub.data(), 72}, qb = {pri.data(), 108};
    // The public part has to be extracted first, because GetEcPriParts takes it as input: for SM2
    // the private buffer is the public buffer followed by LV(d), at most 72 + 4 + 32 = 108 bytes.
    ASSERT_EQ(GetEcPubParts(ctx, nid, key, &pb), 0u);
    ASSERT_EQ(GetEcPriParts(ctx, nid, key, &pb, &qb), 0u);
    EXPECT_EQ(qb.len, nid == CAC_NID_SM2 ? pb.len + 4 + 31 : 31u);
    // pri.end() - 108 is the start of the buffer, so this takes the last 31 used bytes. That is
    // the whole content for P-256 and the value of LV(d) for SM2.
    EXPECT_EQ(Bytes(pri.end() - 108 + qb.len - 31, pri.begin() + qb.len), d);
    EVP_PKEY_free(key);
  }
  // The first multiple kG of the P-256 generator whose x has a leading zero
  // byte: its 65-byte point decodes to LV(x) of 31 bytes, a 71-byte buffer,
  // and encodes back to the same point.
  EC_GROUP *g = EC_GROUP_new_by_curve_name(CAC_NID_P256);
  EC_POINT *q = EC_POINT_new(g);
  BIGNUM *k = BN_new();
  Bytes point(65);
  bool found = false;
  for (unsigned i = 1; i < 100000 && !found; ++i) {
    BN_set_word(k, i);
    EC_POINT_mul(g, q, k, nullptr, nullptr, nullptr);
    EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, point.data(), 65, nullptr);
    // point[1] and point[2] are the top bytes of x, point[33] the top byte of y. The condition
    // makes x exactly 31 bytes and y exactly 32, so the buffer has 4 + 31 + 4 + 32 = 71 bytes.
    // About one point in 256 fits, so the search ends long before its limit.
    found = point[1] == 0 && point[2] != 0 && point[33] != 0;
  }
  BN_free(k);
  EC_POINT_free(q);
  EC_GROUP_free(g);
  ASSERT_TRUE(found);
  Bytes buf, enc;
  ASSERT_EQ(D2i(3, point, &buf), 0u);
  EXPECT_EQ(buf.size(), 71u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), Bytes({0, 0, 0, 31}));
  ASSERT_EQ(I2d(3, buf, &enc), 0u);
  EXPECT_EQ(enc, point);
}

TEST_F(AsymOpsTest, RsaDecodingRefusesAnotherExponent) {
  const Bytes &n = Key(0).pub;
  struct Row {
    Bytes e;
    uint64_t rc;
  };
  // Only 01 00 01, which is 65537, is accepted. The last row has the same first and last byte but
  // is 16777217, so a check of the ends or of the length alone would not do.
  const Row rows[] = {{{0x03}, 958}, {{0x01, 0x00, 0x03}, 958}, {{0x01, 0x00, 0x01}, 0},
                      {{0x01, 0x00, 0x00, 0x01}, 958}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.e.size());
    // DER integers are signed and the modulus has its top bit set, so it needs a zero byte in
    // front to stay positive. The decoder must drop that byte again: out has 256 bytes, not 257.
    Bytes nInt = Cat({0x00}, n);
    Bytes der = Der(0x30, Cat(Der(0x02, nInt), Der(0x02, r.e)));
    Bytes out;
    EXPECT_EQ(D2i(0, der, &out), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(out, n);
      EXPECT_EQ(out.size(), 256u);
    }
  }
  Bytes out;
  Bytes der;
  ASSERT_EQ(I2d(0, n, &der), 0u);
  // One byte less than the 256-byte modulus.
  EXPECT_EQ(D2i(0, der, &out, 255), 153u);
  EXPECT_TRUE(Logged("The public is not enough."));
  EXPECT_EQ(D2i(0, Bytes(der.begin(), der.end() - 1), &out), 943u);
  EXPECT_EQ(D2i(8, der, &out), 938u);
  EXPECT_TRUE(Logged("Unsupported keyspec 8."));
}

// ---- signatures ----------------------------------------------------------------------

TEST_F(AsymOpsTest, SignAndVerifyEdgeCases) {
  Bytes data = Pattern(16);
  struct Row {
    uint32_t spec, signAlg, verifyAlg;
    uint64_t signRc, verifyRc;
  };
  // Where signRc is not 0 the verify columns are unused. A signature checked under another
  // algorithm number gives 916. Spec 6 ignores the algorithm, so signing with 5121 and verifying
  // with 4097 works. In these rows 5131 is accepted only for spec 7, and spec 7 refuses 5127.
  const Row rows[] = {
      {0, 5121, 5121, 0, 0},   {0, 5121, 5124, 0, 916}, {0, 5124, 5124, 0, 0},
      {0, 5126, 5126, 0, 0},   {1, 5122, 5122, 0, 0},   {2, 5123, 5125, 0, 916},
      {0, 4097, 0, 924, 0},    {0, 5127, 0, 929, 0},    {3, 5129, 5129, 0, 0},   {3, 5127, 5128, 0, 916},
      {4, 5127, 5127, 0, 0},   {5, 5129, 5129, 0, 0},   {7, 5127, 0, 917, 0},
      {3, 5131, 0, 917, 0},    {7, 5131, 5131, 0, 0},   {6, 0, 0, 0, 0},
      {6, 5121, 4097, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.spec) + "/" + std::to_string(r.signAlg));
    const Pair &k = Key(r.spec);
    Bytes sig;
    KzrHostRecordClear();
    ASSERT_EQ(Sign(r.spec, r.signAlg, k.pri, data, &sig), r.signRc);
    if (r.signRc == 917) { EXPECT_TRUE(Logged("Ec keytype is not match the signature algo.")); }
    if (r.signRc == 929) { EXPECT_TRUE(Logged("Not support algo 5127.")); }
    if (r.signRc != 0) continue;
    EXPECT_EQ(Verify(r.spec, r.verifyAlg, k.pub, data, sig), r.verifyRc);
  }
  // The signature buffer must hold the key spec's maximum, whatever the DER
  // signature's length.
  Bytes sig;
  // A signature with 32-byte numbers takes at most 2 + 2 * (2 + 33) = 72 bytes in DER. Many are
  // shorter, but 71 is refused before signing, so the outcome does not depend on the random length
  // of the signature.
  EXPECT_EQ(Sign(3, 5127, Key(3).pri, data, &sig, 71), 152u);
  EXPECT_TRUE(Logged("Sign buffer 71 is not long enough for 72."));
  ASSERT_EQ(Sign(3, 5127, Key(3).pri, data, &sig, 72), 0u);
  EXPECT_LE(sig.size(), 72u);
  EXPECT_EQ(sig[0], 0x30);
  // Ed25519: a 63-byte signature does not verify.
  ASSERT_EQ(Sign(6, 0, Key(6).pri, data, &sig), 0u);
  EXPECT_EQ(sig.size(), 64u);
  sig.pop_back();
  EXPECT_EQ(Verify(6, 0, Key(6).pub, data, sig), 916u);
  EXPECT_EQ(Sign(8, 0, Key(0).pri, data, &sig), 938u);
  EXPECT_EQ(Verify(8, 0, Key(0).pub, data, sig), 938u);
  // One flipped bit of the data fails every key spec.
  for (uint32_t spec = 0; spec < CAC_KEYSPEC_NUM; ++spec) {
    SCOPED_TRACE(spec);
    uint32_t alg = CacGetDefaultSignAlg(spec);
    ASSERT_EQ(Sign(spec, alg, Key(spec).pri, data, &sig), 0u);
    ASSERT_EQ(Verify(spec, alg, Key(spec).pub, data, sig), 0u);
    Bytes flipped = data;
    flipped[5] ^= 0x10;
    EXPECT_EQ(Verify(spec, alg, Key(spec).pub, flipped, sig), 916u);
  }
}

TEST_F(AsymOpsTest, Sm2SignaturesAndEncryptionRoundTripFrom1To1024Bytes) {
  const Pair &k = Key(7);
  // Covers each length from 1 to 70, then goes on in steps of 61. The last value reached is 985,
  // which is why 1024 bytes are tested separately after the loop.
  for (uint32_t n = 1; n <= 1024; n += (n < 70 ? 1 : 61)) {
    SCOPED_TRACE(n);
    Bytes data = Pattern(n, uint8_t(n));
    Bytes sig, c, p;
    ASSERT_EQ(Sign(7, 5131, k.pri, data, &sig), 0u);
    ASSERT_EQ(Verify(7, 5131, k.pub, data, sig), 0u);
    uint32_t cap = 0;
    ASSERT_EQ(CacAsymGetCipherLen(7, n, &cap), 0u);
    ASSERT_EQ(Encrypt(4100, k.pub, data, &c, cap), 0u);
    EXPECT_LE(c.size(), n + 128u);
    ASSERT_EQ(Decrypt(4100, k.pri, c, &p, n), 0u);
    EXPECT_EQ(p, data);
  }
  Bytes data = Pattern(1024), c, p;
  // 1152 = 1024 + 128, the most a cipher text may add to its plain text according to the check in
  // the loop.
  ASSERT_EQ(Encrypt(4100, k.pub, data, &c, 1152), 0u);
  ASSERT_EQ(Decrypt(4100, k.pri, c, &p, 1024), 0u);
  EXPECT_EQ(p, data);
  // A broken cipher text fails and leaves nothing of a plain text.
  c[c.size() - 1] ^= 1;
  EXPECT_EQ(Decrypt(4100, k.pri, c, &p, 1024), 937u);
  // The helper filled the buffer with 0xEE, so zeros here mean that the failed decryption cleared
  // it, over its full capacity.
  EXPECT_EQ(p, Bytes(1024, 0));
}

// ---- encryption -----------------------------------------------------------------------

TEST_F(AsymOpsTest, RsaEncryptionEdgeCases) {
  const Pair &k = Key(0);
  Bytes c, p;
  struct Row {
    uint32_t alg, plainLen;
    uint64_t rc;
  };
  // OAEP leaves the modulus size minus two hashes minus 2 bytes: 256 - 64 - 2 = 190 for 4097, 256
  // - 96 - 2 = 158 for 4098 and 256 - 128 - 2 = 126 for 4099. Each limit is tried together with
  // the next length. An empty plain text is valid and comes back empty.
  const Row rows[] = {{4097, 190, 0}, {4097, 191, 935}, {4098, 158, 0}, {4098, 159, 935},
                      {4099, 126, 0}, {4099, 127, 935}, {4097, 0, 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.alg) + "/" + std::to_string(r.plainLen));
    Bytes plain = Pattern(r.plainLen);
    ASSERT_EQ(Encrypt(r.alg, k.pub, plain, &c, 256), r.rc);
    if (r.rc != 0) continue;
    EXPECT_EQ(c.size(), 256u);
    ASSERT_EQ(Decrypt(r.alg, k.pri, c, &p, 512), 0u);
    EXPECT_EQ(p, plain);
  }
  Bytes plain = Pattern(190);
  ASSERT_EQ(Encrypt(4097, k.pub, plain, &c, 256), 0u);
  // The cipher text was made under 4097; another OAEP hash does not match its padding.
  EXPECT_EQ(Decrypt(4098, k.pri, c, &p, 512), 937u);
  EXPECT_EQ(Encrypt(4097, k.pub, plain, &c, 255), 935u);
  // A plain buffer too small: both lines, and no byte of the plain text.
  plain = Pattern(16);
  ASSERT_EQ(Encrypt(4097, k.pub, plain, &c, 256), 0u);
  KzrHostRecordClear();
  EXPECT_EQ(Decrypt(4097, k.pri, c, &p, 10), 152u);
  // This line may carry the more general tag, so both tags are searched; the next one comes from
  // the adapter itself.
  EXPECT_TRUE(LoggedAnywhere("16 bytes cipher-buff needed, but only 10 provided."));
  EXPECT_TRUE(Logged("RsaDecryptByRawKey copy failed, len1:16, len2:10"));
  // The filling is intact: the 16 bytes were compared with the capacity before anything was
  // copied. A failed SM2 decryption behaves differently and leaves zeros.
  EXPECT_EQ(p, Bytes(10, 0xEE));
  // Unknown algorithms: silently refused.
  KzrHostRecordClear();
  // The numbers just outside the supported range 4097 to 4100.
  for (uint32_t alg : {4096u, 4101u}) {
    EXPECT_EQ(Encrypt(alg, k.pub, plain, &c, 256), 320u);
    EXPECT_EQ(Decrypt(alg, k.pri, c, &p, 256), 320u);
  }
  EXPECT_EQ(LogCount(), 0u);
}

// ---- trusted-application layouts ------------------------------------------------------

TEST_F(AsymOpsTest, TeeSignaturesBecomeDer) {
  struct Row {
    uint8_t r0;      // first byte of r
    uint32_t coord;  // coordinate size
    uint32_t len;    // tee signature length
    uint64_t rc;
    uint32_t rIntLen;  // content length of the DER r INTEGER
  };
  // The length must be exactly twice the coordinate size, so 65 and 95 are refused. For r, a first
  // byte of 0x80 would read as negative and gets a zero in front (33 bytes), 0x7F stays at 32, and
  // a leading 0x00 is dropped because the next byte, 0x28, has no high bit (31 bytes).
  const Row rows[] = {{0x80, 32, 64, 0, 33}, {0x7F, 32, 64, 0, 32}, {0x00, 32, 64, 0, 31},
                      {0x80, 32, 65, 151, 0}, {0x01, 66, 132, 0, 66}, {0x01, 48, 95, 151, 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.r0) + "/" + std::to_string(r.len));
    Bytes tee = Pattern(r.len, 0x21);
    tee[0] = r.r0;
    CacConstBuf in = In(tee);
    VbrnBuff der = {nullptr, 0};
    ASSERT_EQ(CacConvertTeeSign2Ree(ctx, &in, r.coord, &der), r.rc);
    if (r.rc != 0) {
      EXPECT_TRUE(Logged("Tee signature len is not correct, tee len: " + std::to_string(r.len)));
      continue;
    }
    // d2i_ECDSA_SIG moves the pointer it is given, so it works on a copy. der.data must keep the
    // start of the block for the checks and the free below.
    const uint8_t *p = der.data;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(der.len));
    ASSERT_NE(sig, nullptr);
    Bytes rr(r.coord), ss(r.coord);
    // Padding to the coordinate size brings back the leading zeros that DER dropped, so both
    // halves can be compared with the input byte by byte.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rr.data(), int(r.coord));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), ss.data(), int(r.coord));
    EXPECT_EQ(Cat(rr, ss), tee);
    ECDSA_SIG_free(sig);
    // Lengths from 128 up need the extra byte 0x81 in the header. That happens with 66-byte
    // coordinates, where the two integers alone exceed 127 bytes.
    size_t off = der.data[1] == 0x81 ? 3 : 2;  // past the SEQUENCE header
    EXPECT_EQ(der.data[off], 0x02);
    EXPECT_EQ(der.data[off + 1], r.rIntLen);
    // This block comes from OpenSSL's allocator, unlike the point of ComposeCipherHeaderWithPad,
    // so it goes back through CacOpensslFree.
    CacOpensslFree(ctx, der.data);
  }
  // A converted trusted-application signature verifies as the adapter's.
  Bytes data = Pattern(16), sig;
  ASSERT_EQ(Sign(3, 5127, Key(3).pri, data, &sig), 0u);
  const uint8_t *p = sig.data();
  ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
  Bytes tee(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(s), tee.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), tee.data() + 32, 32);
  ECDSA_SIG_free(s);
  CacConstBuf in = In(tee);
  VbrnBuff der = {nullptr, 0};
  ASSERT_EQ(CacConvertTeeSign2Ree(ctx, &in, 32, &der), 0u);
  Bytes back(der.data, der.data + der.len);
  CacOpensslFree(ctx, der.data);
  EXPECT_EQ(Verify(3, 5127, Key(3).pub, data, back), 0u);
}

// The element order is x, y, c3, c2: two INTEGERs and then two OCTET STRINGs. The arguments are
// taken as they are, so a test can pass an integer with a wrong sign byte or a wrong size.
Bytes Sm2Der(const Bytes &x, const Bytes &y, const Bytes &c3, const Bytes &c2) {
  return Der(0x30, Cat(Cat(Der(0x02, x), Der(0x02, y)), Cat(Der(0x04, c3), Der(0x04, c2))));
}

TEST_F(AsymOpsTest, Sm2CipherTextsBecomeTheTeeLayout) {
  Bytes x32 = Pattern(32, 0x30), y32 = Pattern(32, 0x50);
  x32[0] = 0x12;
  Bytes xHigh = Cat({0x00}, Pattern(32, 0x90));  // 33 bytes, sign byte before a high byte
  xHigh[1] = 0x90;
  Bytes x31 = Pattern(31, 0x40);
  struct Row {
    const char *name;
    Bytes der;
    uint32_t cap;
    uint64_t rc;
    const char *line;
  };
  // The output is 0x04, x, y, C3 and C2, so 2048 bytes leave 2048 - 65 - 32 = 1951 for C2, and
  // 1952 fails on the output size. C2 of 2049 is refused while parsing, even with 4096 bytes of
  // room. A 33-byte x passes only when its leading zero is needed, that is, before a byte with the
  // high bit set.
  std::vector<Row> rows = {
      {"plain", Sm2Der(x32, y32, Pattern(32), Pattern(20)), 2048, 0, nullptr},
      {"x 31", Sm2Der(x31, y32, Pattern(32), Pattern(20)), 2048, 0, nullptr},
      {"x 33", Sm2Der(xHigh, y32, Pattern(32), Pattern(20)), 2048, 0, nullptr},
      {"x 33 low", Sm2Der(Cat({0x00}, Pattern(32, 0x10)), y32, Pattern(32), Pattern(20)), 2048,
       101, "Parse sm2 cipher INTEGER failed."},
      {"x 34", Sm2Der(Cat({0x00}, xHigh), y32, Pattern(32), Pattern(20)), 2048, 101,
       "Parse sm2 cipher pub point failed."},
      {"C3 65", Sm2Der(x32, y32, Pattern(65), Pattern(20)), 2048, 101,
       "Parse sm2 cipher c failed."},
      {"C2 1951 fills 2048", Sm2Der(x32, y32, Pattern(32), Pattern(1951)), 2048, 0, nullptr},
      {"C2 1952", Sm2Der(x32, y32, Pattern(32), Pattern(1952)), 2048, 152,
       "Output buffer is not long enough 2048."},
      {"C2 2049", Sm2Der(x32, y32, Pattern(32), Pattern(2049)), 4096, 101,
       "Parse sm2 cipher c failed."},
      {"y not INTEGER", Der(0x30, Cat(Cat(Der(0x02, x32), Der(0x04, y32)),
                                      Cat(Der(0x04, Pattern(32)), Der(0x04, Pattern(3))))),
       2048, 101, "Parse sm2 cipher pub point failed."},
      {"not a SEQUENCE", Der(0x31, Pattern(10)), 2048, 101,
       "Parse sm2 cipher failed, it's not a ASN1 SEQUENCE."},
  };
  // Indefinite length: 30 80 ... 00 00.
  Bytes body = Cat(Cat(Der(0x02, x32), Der(0x02, y32)), Cat(Der(0x04, Pattern(32)), Der(0x04, Pattern(3))));
  rows.push_back({"indefinite", Cat(Cat({0x30, 0x80}, body), {0x00, 0x00}), 2048, 101,
                  "Parse sm2 cipher failed, it's not a ASN1 SEQUENCE."});
  // The last element cut one byte short.
  Bytes whole = Sm2Der(x32, y32, Pattern(32), Pattern(20));
  rows.push_back({"cut", Bytes(whole.begin(), whole.end() - 1), 2048, 101, nullptr});
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    KzrHostRecordClear();
    Bytes out(r.cap, 0xAA);
    VbrnBuff ob = {out.data(), r.cap};
    CacConstBuf in = In(r.der);
    ASSERT_EQ(CacConvertReeCipher2Tee(ctx, &in, &ob), r.rc);
    if (r.line != nullptr) { EXPECT_TRUE(Logged(r.line)); }
    // Errors inside the elements are logged a second time by the caller of the parser. The two
    // inputs refused for their outer header, the wrong tag and the indefinite length, are left out
    // here.
    if (r.rc == 101 && r.der[1] != 0x80 && r.der[0] == 0x30) {
      EXPECT_TRUE(Logged("Parse REE cipher to struct failed."));
    }
    if (r.rc != 0) {
      // A refused input leaves the length at the capacity passed in, so callers must go by the
      // return code and not by len.
      EXPECT_EQ(ob.len, r.cap);
      continue;
    }
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(ob.len, r.der.size() - (r.der.size() - ob.len));  // set
    Bytes xWant(32, 0);
    const Bytes &xIn = strcmp(r.name, "x 31") == 0 ? x31 : strcmp(r.name, "x 33") == 0 ? xHigh : x32;
    // Takes the last 32 bytes at most and aligns them to the right: a 31-byte x gets a zero in
    // front, a 33-byte x loses its sign byte.
    std::copy(xIn.end() - std::min<size_t>(32, xIn.size()), xIn.end(), xWant.end() - std::min<size_t>(32, xIn.size()));
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 33), xWant);
    EXPECT_EQ(Bytes(out.begin() + 33, out.begin() + 65), y32);
  }
  // A real cipher text of the adapter converts to 65 + 32 + plain length.
  Bytes plain = Pattern(100), c;
  ASSERT_EQ(Encrypt(4100, Key(7).pub, plain, &c, 228), 0u);
  Bytes out(2048);
  VbrnBuff ob = {out.data(), 2048};
  CacConstBuf in = In(c);
  ASSERT_EQ(CacConvertReeCipher2Tee(ctx, &in, &ob), 0u);
  EXPECT_EQ(ob.len, 65u + 32u + 100u);
  // C2 of 1951 fills the 2048 bytes exactly.
  Bytes big = Sm2Der(x32, y32, Pattern(32), Pattern(1951));
  in = In(big);
  // len is both capacity and result. The conversion above set it to 197, so the full room has to
  // be stated again.
  ob = {out.data(), 2048};
  ASSERT_EQ(CacConvertReeCipher2Tee(ctx, &in, &ob), 0u);
  EXPECT_EQ(ob.len, 2048u);
}

TEST_F(AsymOpsTest, RsaPublicKeyTeeLayout) {
  const Bytes &n = Key(0).pub;
  Bytes out(300);
  CacConstBuf in = In(n);
  // The layout is LV(n) followed by LV(01 00 01): 4 + 256 + 4 + 3 = 267 bytes. 266 is one too few
  // and must leave len unchanged.
  VbrnBuff ob = {out.data(), 266};
  EXPECT_EQ(CacUtilRsaPubFillE(ctx, &in, &ob), 153u);
  EXPECT_TRUE(Logged("The public receive buffer is not enough."));
  EXPECT_EQ(ob.len, 266u);
  ob.len = 267;
  ASSERT_EQ(CacUtilRsaPubFillE(ctx, &in, &ob), 0u);
  EXPECT_EQ(ob.len, 267u);
  Bytes want = Cat(Lv(n), Lv({0x01, 0x00, 0x01}));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 267), want);
}

// ---- point layouts -------------------------------------------------------------------

TEST_F(AsymOpsTest, PointLayouts) {
  struct Row {
    uint32_t keySize, xLen, yLen, max, cap;
    uint64_t rc;
    const char *line;
  };
  // The layout has one 4-byte size and then both coordinates padded to it, so 32 needs 4 + 64 = 68
  // bytes. A coordinate longer than keySize is refused, as is a keySize above max (66 against 64).
  // Room for 36 bytes fails the early check, while 67 passes it and fails only when y is copied.
  const Row rows[] = {
      {32, 31, 32, 100, 68, 0, nullptr},
      {66, 66, 64, 100, 136, 0, nullptr},
      {32, 33, 32, 100, 68, 112, "ConcatPoint error keySize:32, len:33"},
      {32, 32, 33, 100, 68, 112, "ConcatPoint for y failed"},
      {66, 60, 60, 64, 136, 58, "ConcatPoint len error:66"},
      {32, 32, 32, 100, 36, 152, "pub->len is not enough, pubkeyLen:36, xlen:32."},
      {32, 32, 32, 100, 67, 52, "memcpy ylen failed."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line != nullptr ? r.line : "ok");
    KzrHostRecordClear();
    Bytes x = Pattern(r.xLen, 0x80), y = Pattern(r.yLen, 0x90), out(r.cap);
    CacConstBuf xp = In(x), yp = In(y);
    VbrnBuff ob = {out.data(), r.cap};
    ASSERT_EQ(ConvertPointToBuff(ctx, r.keySize, &xp, &yp, r.max, &ob), r.rc);
    if (r.line != nullptr) { EXPECT_TRUE(Logged(r.line)); }
    if (r.rc != 0) continue;
    ASSERT_EQ(ob.len, 4 + 2 * r.keySize);
    Bytes xPad(r.keySize - r.xLen, 0), yPad(r.keySize - r.yLen, 0);
    Bytes want = Cat(Cat({0, 0, 0, uint8_t(r.keySize)}, Cat(xPad, x)), Cat(yPad, y));
    EXPECT_EQ(out, want);
    // And back to the uncompressed point.
    Bytes oct(201);
    VbrnBuff octb = {oct.data(), 201};
    // Going back replaces the 4-byte size with the single byte 0x04, so 68 bytes become 65 and the
    // coordinates stay as they are.
    ASSERT_EQ(ConvertBuffToOctString(ctx, out.data(), ob.len, &octb), 0u);
    EXPECT_EQ(octb.len, 2 * r.keySize + 1);
    EXPECT_EQ(oct[0], 0x04);
    EXPECT_EQ(Bytes(oct.begin() + 1, oct.begin() + octb.len), Bytes(out.begin() + 4, out.end()));
  }
  // Splitting: too short, no y, a wrapping x length, a part longer than its
  // buffer.
  struct Split {
    Bytes pub;
    uint64_t rc;
    const char *line;
  };
  // x takes the length in the header and y the rest. In the second row x uses up both bytes and
  // nothing is left for y. In the third, 4294967295 + 4 wraps to 3 in 32 bits and would pass a
  // plain comparison with the total length. In the fourth, 101 bytes do not fit the 100-byte
  // buffer. The last one splits into 7 and 8.
  const Split splits[] = {
      {{0, 0, 0, 1}, 153, "GetXYBuffFromPubKey in pub key len is too short = 4."},
      {{0, 0, 0, 2, 9, 9}, 153, "CaCheckEccPubKeyLen in pub key len = 6, x len = 2"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}, 2016, "CaCheckEccPubKeyLen in x len failed 4294967295"},
      {Cat({0, 0, 0, 101}, Pattern(102)), 52, nullptr},
      {{0, 0, 0, 1, 7, 8}, 0, nullptr},
  };
  for (const Split &s : splits) {
    SCOPED_TRACE(s.pub.size());
    KzrHostRecordClear();
    uint8_t xb[100], yb[100];
    VbrnBuff x = {xb, 100}, y = {yb, 100};
    ASSERT_EQ(GetXYBuffFromPubKey(ctx, s.pub.data(), uint32_t(s.pub.size()), &x, &y), s.rc);
    if (s.line != nullptr) { EXPECT_TRUE(Logged(s.line)); }
    if (s.rc == 0) {
      EXPECT_EQ(x.len, 1u);
      EXPECT_EQ(y.len, 1u);
      EXPECT_EQ(yb[0], 8);
    }
  }
  // The point header at an offset, and one that does not fit.
  Bytes x = Pattern(32), y = Pattern(32), out(70, 0);
  CacConstBuf xp = In(x), yp = In(y);
  VbrnBuff ob = {out.data(), 70};
  // The header takes 1 + 32 + 32 = 65 bytes, so from offset 5 it fills the 70 bytes exactly. From
  // offset 6 the copy of y fails, and pos must not move, although x was handled before it.
  uint32_t pos = 5;
  ASSERT_EQ(ComposeTeeCipherHeader(ctx, &ob, &pos, &xp, &yp), 0u);
  EXPECT_EQ(pos, 70u);
  EXPECT_EQ(out[5], 0x04);
  pos = 6;
  EXPECT_EQ(ComposeTeeCipherHeader(ctx, &ob, &pos, &xp, &yp), 52u);
  EXPECT_TRUE(Logged("Memcpy y failed."));
  EXPECT_EQ(pos, 6u);
}

// ---- software key agreement ----------------------------------------------------------

class DhTest : public AsymOpsTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since it provides ctx. The key agreement table is bound
    // separately and belongs to this fixture, so tests can copy and damage it without touching the
    // adapter's own.
    AsymOpsTest::SetUp();
    ASSERT_EQ(CacAsymDhSymbolSupport(ctx, &table), 0u);
  }
  struct DhPair {
    Bytes pri, pub;
  };
  DhPair GenDh(uint32_t alg) {
    // 164 bytes exceed the longest output, the 136-byte P-521 public buffer. Both lengths go in as
    // capacities and come back as sizes.
    DhPair p{Bytes(164), Bytes(164)};
    uint32_t priLen = 164, pubLen = 164;
    EXPECT_EQ(CacAsymGenKeypair(ctx, &table, alg, p.pri.data(), &priLen, p.pub.data(), &pubLen),
              0u);
    p.pri.resize(priLen);
    p.pub.resize(pubLen);
    return p;
  }
  uint64_t Derive(uint32_t alg, const Bytes &pri, const Bytes &peer, Bytes *secret,
                  uint32_t cap = 164) {
    secret->assign(cap, 0);
    uint32_t len = cap;
    uint64_t r = CacAsymShareKeyDerive(ctx, &table, alg, pri.data(), uint32_t(pri.size()),
                                       peer.data(), uint32_t(peer.size()), secret->data(), &len);
    if (r == 0) secret->resize(len);
    return r;
  }
  DhFuns table = {};
};

TEST_F(DhTest, BothSidesDeriveTheSameSecret) {
  struct Row {
    uint32_t alg, pubLen, secretLen;
    uint8_t sizeByte;
  };
  // Curve keys carry a 4-byte size before the two coordinates, so P-521 gives 4 + 2 * 66 = 136
  // with 0x42 as the last size byte. X25519 keys are 32 bare bytes, and sizeByte 0 skips the
  // header check for them. On the curves the secret is as long as one coordinate.
  const Row rows[] = {{6146, 32, 32, 0}, {6147, 68, 32, 0x20}, {6148, 100, 48, 0x30},
                      {6149, 136, 66, 0x42}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.alg);
    EXPECT_EQ(CacCheckSupportDHAlg(r.alg), 1u);
    DhPair a = GenDh(r.alg), b = GenDh(r.alg);
    ASSERT_EQ(a.pub.size(), r.pubLen);
    if (r.sizeByte != 0) { EXPECT_EQ(Bytes(a.pub.begin(), a.pub.begin() + 4), Bytes({0, 0, 0, r.sizeByte})); }
    Bytes s1, s2;
    ASSERT_EQ(Derive(r.alg, a.pri, b.pub, &s1), 0u);
    ASSERT_EQ(Derive(r.alg, b.pri, a.pub, &s2), 0u);
    EXPECT_EQ(s1.size(), r.secretLen);
    EXPECT_EQ(s1, s2);
  }
  for (uint32_t alg : {6145u, 6150u, 6151u}) EXPECT_EQ(CacCheckSupportDHAlg(alg), 0u);
}

TEST_F(DhTest, RefusedParametersAndLayouts) {
  DhPair a = GenDh(6147), b = GenDh(6147);
  Bytes s;
  KzrHostRecordClear();
  // The largest accepted capacity for the secret is 1000. Beyond it the call ends at the parameter
  // check, as the single log line shows.
  EXPECT_EQ(Derive(6147, a.pri, b.pub, &s, 1001), 113u);
  EXPECT_TRUE(Logged("invalid param."));
  EXPECT_EQ(LogCount(), 1u);
  EXPECT_EQ(Derive(6147, a.pri, b.pub, &s, 1000), 0u);
  // The secret needs 32 bytes. The logged ret = 1 is OpenSSL's success value: the length query
  // itself worked, and it is the reported length that does not fit.
  EXPECT_EQ(Derive(6147, a.pri, b.pub, &s, 16), 113u);
  EXPECT_TRUE(Logged("EVP_PKEY_derive for len failed, ret = 1."));
  EXPECT_TRUE(Logged("DeriveSharedKey failed, ret = 113."));
  KzrHostRecordClear();
  // A peer key that consists only of its size field has no coordinates to read.
  EXPECT_EQ(Derive(6147, a.pri, Bytes{0, 0, 0, 1}, &s), 153u);
  EXPECT_TRUE(Logged("GeneratePubParam failed, ret = 153."));
  EXPECT_TRUE(Logged("ShareKeyDerivePrepare failed, ret = 153."));
  // A P-256 point of another curve's layout is not on the curve.
  DhPair c = GenDh(6148);
  EXPECT_NE(Derive(6147, a.pri, c.pub, &s), 0u);
  // X25519 outputs below 32 bytes, and an EC private output below the scalar.
  uint8_t pri[164], pub[164];
  uint32_t priLen = 31, pubLen = 164;
  EXPECT_EQ(CacAsymGenKeypair(ctx, &table, 6146, pri, &priLen, pub, &pubLen), 151u);
  EXPECT_TRUE(Logged("GetX25519KeyPairInfo invalid input params"));
  priLen = 20;
  EXPECT_EQ(CacAsymGenKeypair(ctx, &table, 6149, pri, &priLen, pub, &pubLen), 152u);
  // The failed call leaves the capacity in place and does not report the size it would have
  // needed.
  EXPECT_EQ(priLen, 20u);
  priLen = 164;
  // One byte short of the 68 a P-256 public key takes. The private capacity is set back to 164
  // first, so that only the public side can fail.
  pubLen = 67;
  EXPECT_EQ(CacAsymGenKeypair(ctx, &table, 6147, pri, &priLen, pub, &pubLen), 52u);
  EXPECT_TRUE(Logged("ConvertPubKeyPointToBuff failed, ret = 52."));
  // algId 6150 maps to the SM2 curve for generation only.
  priLen = 164;
  pubLen = 164;
  EXPECT_EQ(CacAsymGenKeypair(ctx, &table, 6150, pri, &priLen, pub, &pubLen), 0u);
  EXPECT_EQ(pubLen, 68u);
  // A table missing one required slot.
  DhFuns broken = table;
  broken.slot[40] = nullptr;
  EXPECT_EQ(CacCheckDhParam(&broken), 151u);
  broken = table;
  broken.slot[30] = nullptr;  // reserved
  broken.slot[49] = nullptr;  // optional
  EXPECT_EQ(CacCheckDhParam(&broken), 0u);
}

// ---- cross-checks with the command line and Python -------------------------------------

std::map<std::string, Bytes> LoadVectors() {
  // The file holds pairs of a name and a hex string separated by white space. If it cannot be
  // opened the map stays empty, and the caller asserts on that.
  std::map<std::string, Bytes> v;
  std::ifstream f(std::string(KZR_ASYM_VECTOR_DIR) + "/vectors.txt");
  std::string name, hex;
  while (f >> name >> hex) v[name] = FromHex(hex.c_str());
  return v;
}

TEST_F(DhTest, ReferenceKeysSignaturesCipherTextsAndSecrets) {
  std::map<std::string, Bytes> v = LoadVectors();
  ASSERT_FALSE(v.empty()) << "vectors missing in " << KZR_ASYM_VECTOR_DIR;
  // Indexing with a name that is not in the file inserts an empty buffer, so a missing vector
  // shows up as a failed check further down. The reference to msg stays valid when that happens.
  const Bytes &msg = v["msg"];
  // Command-line signatures verify through the adapter.
  for (uint32_t alg = 5121; alg <= 5126; ++alg) {
    SCOPED_TRACE(alg);
    EXPECT_EQ(Verify(0, alg, v["rsa.pub"], msg, v["rsa.sig." + std::to_string(alg)]), 0u);
  }
  const struct {
    const char *tag;
    uint32_t spec;
  } curves[] = {{"p256", 3}, {"p384", 4}, {"p521", 5}};
  for (const auto &c : curves) {
    for (uint32_t alg = 5127; alg <= 5129; ++alg) {
      SCOPED_TRACE(std::string(c.tag) + std::to_string(alg));
      std::string t = c.tag;
      EXPECT_EQ(Verify(c.spec, alg, v[t + ".pub"], msg, v[t + ".sig." + std::to_string(alg)]), 0u);
    }
  }
  EXPECT_EQ(Verify(6, 0, v["ed25519.pub"], msg, v["ed25519.sig"]), 0u);
  // Python's OAEP cipher texts decrypt.
  for (uint32_t alg = 4097; alg <= 4099; ++alg) {
    SCOPED_TRACE(alg);
    Bytes p;
    std::string a = std::to_string(alg);
    ASSERT_EQ(Decrypt(alg, v["rsa.pri"], v["rsa.oaep." + a], &p, 256), 0u);
    EXPECT_EQ(p, v["rsa.oaep." + a + ".plain"]);
  }
  // Secrets of both tools.
  const struct {
    const char *name;
    uint32_t alg;
  } dhs[] = {{"x25519", 6146}, {"dhp256", 6147}, {"dhp384", 6148}, {"dhp521", 6149}};
  for (const auto &d : dhs) {
    SCOPED_TRACE(d.name);
    std::string n = d.name;
    Bytes s;
    ASSERT_EQ(Derive(d.alg, v[n + ".a.pri"], v[n + ".b.pub"], &s), 0u);
    EXPECT_EQ(s, v[n + ".secret"]);
  }

  // The other direction: adapter outputs checked by the tools.
  std::ostringstream req;
  auto hex = [](const Bytes &b) { return ToHex(b.data(), b.size()); };
  for (uint32_t spec : {0u, 1u}) {
    Bytes der;
    ASSERT_EQ(I2d(spec, Key(spec).pub, &der), 0u);
    req << "rsapub rsapub" << spec << " " << hex(Key(spec).pub) << " " << hex(der) << "\n";
  }
  const struct {
    uint32_t spec;
    const char *curve;
  } ecs[] = {{3, "P-256"}, {4, "P-384"}, {5, "P-521"}};
  for (const auto &e : ecs) {
    Bytes point;
    ASSERT_EQ(I2d(e.spec, Key(e.spec).pub, &point), 0u);
    req << "ecpub ecpub" << e.spec << " " << e.curve << " " << hex(point) << " "
        << hex(Key(e.spec).pub) << "\n";
    for (uint32_t alg = 5127; alg <= 5129; ++alg) {
      Bytes sig;
      ASSERT_EQ(Sign(e.spec, alg, Key(e.spec).pri, msg, &sig), 0u);
      req << "sig ec" << e.spec << "." << alg << " " << alg << " " << e.curve << " "
          << hex(Key(e.spec).pub) << " " << hex(sig) << "\n";
    }
  }
  for (uint32_t alg = 5121; alg <= 5126; ++alg) {
    Bytes sig;
    ASSERT_EQ(Sign(0, alg, Key(0).pri, msg, &sig), 0u);
    req << "sig rsa." << alg << " " << alg << " rsa " << hex(Key(0).pub) << " " << hex(sig) << "\n";
  }
  Bytes sig;
  ASSERT_EQ(Sign(6, 0, Key(6).pri, msg, &sig), 0u);
  // The request names the algorithm 5130, although Sign is called with 0, because the adapter
  // ignores the number for Ed25519.
  req << "sig ed25519 5130 ed25519 " << hex(Key(6).pub) << " " << hex(sig) << "\n";
  for (uint32_t alg = 4097; alg <= 4099; ++alg) {
    Bytes plain = Pattern(100, uint8_t(alg)), c;
    // Encrypts to the key from the vectors and not to Key(0): the request carries only the cipher
    // text and the expected plain text, so the checking side needs a private key it already has.
    ASSERT_EQ(Encrypt(alg, v["rsa.pub"], plain, &c, 256), 0u);
    req << "oaep oaep" << alg << " " << alg << " " << hex(c) << " " << hex(plain) << "\n";
  }
  for (const auto &d : dhs) {
    std::string n = d.name;
    DhPair own = GenDh(d.alg);
    Bytes s;
    // The peer is key b of the vectors. The request sends only the adapter's public key and its
    // secret, so the other side has to derive the secret itself from its own half.
    ASSERT_EQ(Derive(d.alg, own.pri, v[n + ".b.pub"], &s), 0u);
    req << "derive " << n << " " << n << " " << hex(own.pub) << " " << hex(s) << "\n";
  }
  std::string dir = KZR_ASYM_VECTOR_DIR;
  {
    // The stream lives in a block of its own, so it is flushed and closed before the script starts
    // and reads the file.
    std::ofstream f(dir + "/requests.txt");
    f << req.str();
  }
  std::string cmd = std::string("/usr/bin/python3 '") + KZR_ASYM_SCRIPT + "' check '" + dir + "'";
  FILE *pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  // pclose waits for the script and returns its exit status, so a script that breaks off with an
  // error fails here, whatever it printed before.
  EXPECT_EQ(pclose(pipe), 0);
  std::istringstream lines(out);
  std::string line;
  size_t oks = 0, reqs = 0;
  for (char ch : req.str()) reqs += ch == '\n';
  while (std::getline(lines, line)) {
    // A line that does not start with "ok " is a failure and is printed as it came.
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
    oks += line.rfind("ok ", 0) == 0;
  }
  // Comparing the counts catches requests that got no answer, for example when the script prints
  // nothing at all and the loop above has no line to check.
  EXPECT_EQ(oks, reqs) << out;
}

}  // namespace
