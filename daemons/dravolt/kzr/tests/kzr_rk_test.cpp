// The mask, the storage-root-key ciphers, the loaded hardware root keys over
// the hardware key manager stand-in, the trusted-application root key, and
// the blob and primitive-record helpers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "hwkeymgr/hwkeymgr.h"
#include "kzr_tee_fixture.h"
#include "vbrn_arr.h"
#include "zephane/zephane.h"

using namespace kzrtest;

namespace {

size_t CountLogged(const std::string &needle) {
  size_t n = 0;
  for (const std::string &t : LoggedTexts()) n += t.find(needle) != std::string::npos;
  return n;
}

std::string Hex(const Bytes &b) { return ToHex(b.data(), b.size()); }

// ---- mask ----------------------------------------------------------------------------

TEST_F(TeeTest, MaskCyclesAndRestores) {
  Bytes in(200);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 7);
  Bytes out(200);
  uint32_t len = 200;
  ASSERT_EQ(ProtectData(ctx, in.data(), 200, out.data(), &len), 0u);
  for (size_t i = 0; i < 200; i++) EXPECT_EQ(out[i], in[i] ^ ctx->mask.a[i % 128]) << i;
  Bytes back(200);
  len = 200;
  ASSERT_EQ(UnprotectData(ctx, out.data(), 200, back.data(), &len), 0u);
  EXPECT_EQ(back, in);
  ASSERT_EQ(ProtectDataSameBuf(ctx, back.data(), 200), 0u);
  EXPECT_EQ(back, out);
  ASSERT_EQ(UnprotectDataSameBuf(ctx, back.data(), 200), 0u);
  EXPECT_EQ(back, in);
  len = 7;
  EXPECT_EQ(ProtectData(ctx, in.data(), 0, out.data(), &len), 0u);
  EXPECT_EQ(len, 0u);
  len = 199;
  EXPECT_EQ(ProtectData(ctx, in.data(), 200, out.data(), &len), 151u);
}

TEST_F(TeeTest, DamagedMaskRefusesEveryUse) {
  Bytes in(16, 1), out(16, 0);
  ctx->mask.b[77] ^= 1;
  uint32_t len = 16;
  EXPECT_EQ(ProtectData(ctx, in.data(), 16, out.data(), &len), 1u);
  EXPECT_EQ(out, Bytes(16, 0));
  EXPECT_EQ(UnprotectDataSameBuf(ctx, in.data(), 16), 1u);
  EXPECT_EQ(in, Bytes(16, 1));
  EXPECT_TRUE(Logged("xor check failed"));
}

// ---- hardware root keys ---------------------------------------------------------

class HwRkTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    hwk::Reset();
    VbrnHardwareCallbacks hw = hwk::Callbacks();
    VbrnSetHardwareCallbacks(ctx, &hw);
    ctx->haveHw = 1;
    KzrHardRkInitParam p = {};
    ASSERT_EQ(KzrHardRkInit(ctx, &p), 0u);
  }
  void TearDown() override {
    if (ctx->hardRkArr != nullptr) KzrHardRkUninit(ctx);
    hwk::Reset();
    TeeTest::TearDown();
  }
  Bytes Srk(const KsfHardRk &rec) {
    Bytes k(128);
    EXPECT_EQ(GetAllKey(ctx, &rec, k.data()), 0u);
    return k;
  }
};

TEST_F(HwRkTest, NewLoadShareRemove) {
  KsfHardRk rec = {};
  ASSERT_EQ(KzrHardRkNew(ctx, &rec, nullptr), 0u);
  EXPECT_EQ(rec.kind, 1u);
  EXPECT_EQ(rec.persistentLen, hwk::kPersistentLen);
  EXPECT_EQ(rec.cipherLen, 128u + hwk::kDefaultOverhead);
  Bytes srk = Srk(rec);
  // The entry holds the storage root key masked.
  HardRkMem *e = FindHardRkMem(ctx, &rec, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(Bytes(e->srk, e->srk + 128), srk);

  // A reader of the same record shares the entry.
  ASSERT_EQ(KzrHardRkLoad(ctx, &rec), 0u);
  EXPECT_EQ(VbrnArrGetCount(ctx->hardRkArr), 1);
  EXPECT_EQ(e->userCount, 2u);
  KsfHardRk clone = {};
  ASSERT_EQ(KzrHardRkCloneMember(ctx, &rec, &clone), 0u);
  EXPECT_EQ(e->userCount, 3u);
  KsfHardRk none = {}, untouched = {};
  EXPECT_EQ(KzrHardRkCloneMember(ctx, &none, &untouched), 0u);
  EXPECT_EQ(untouched.persistent, nullptr);

  KzrKsfHardRkUnloadFree(ctx, &clone);
  EXPECT_EQ(clone.kind, 0u);
  EXPECT_EQ(KzrHardRkRemove(ctx, &rec), 0u);
  EXPECT_EQ(hwk::GetCounts().removes, 0u);
  EXPECT_EQ(e->userCount, 1u);
  EXPECT_EQ(KzrHardRkRemove(ctx, &rec), 0u);
  EXPECT_EQ(hwk::GetCounts().removes, 1u);
  EXPECT_EQ(VbrnArrGetCount(ctx->hardRkArr), 0);
  EXPECT_EQ(KzrHardRkRemove(ctx, &rec), 290u);
  Bytes k(128);
  EXPECT_EQ(GetAllKey(ctx, &rec, k.data()), 290u);
  EXPECT_EQ(KzrHardRkCloneMember(ctx, &rec, &clone), 290u);

  // A fresh load (another process) recovers the same storage root key.
  ASSERT_EQ(KzrHardRkLoad(ctx, &rec), 0u);
  EXPECT_EQ(Srk(rec), srk);
  EXPECT_EQ(hwk::GetCounts().loads, 1u);
  KzrKsfHardRkUnloadFree(ctx, &rec);
  EXPECT_EQ(hwk::GetCounts().unloads, 1u);
  EXPECT_EQ(hwk::GetCounts().live, 0u);
}

TEST_F(HwRkTest, FailuresLeaveNothingBehind) {
  const struct {
    hwk::Call call;
    bool onNew;
  } table[] = {{hwk::Call::kGetPersistentLen, true}, {hwk::Call::kGetCipherLen, true},
               {hwk::Call::kNewRootKey, true},       {hwk::Call::kEncrypt, true},
               {hwk::Call::kGetEncExtra, true},      {hwk::Call::kLoadRootKey, false},
               {hwk::Call::kDecrypt, false},         {hwk::Call::kGetDecExtra, false}};
  KsfHardRk good = {};
  ASSERT_EQ(KzrHardRkNew(ctx, &good, nullptr), 0u);
  KsfHardRk copy = {};
  ASSERT_EQ(FillKsfHardRk(ctx, &good, &copy), 0u);
  KzrKsfHardRkUnloadFree(ctx, &good);
  for (const auto &t : table) {
    hwk::FailCall(t.call, 5);
    uint32_t liveBefore = hwk::GetCounts().live;
    KsfHardRk rec = {};
    uint64_t ret = t.onNew ? KzrHardRkNew(ctx, &rec, nullptr) : KzrHardRkLoad(ctx, &copy);
    EXPECT_NE(ret, 0u) << int(t.call);
    EXPECT_EQ(rec.persistent, nullptr);
    EXPECT_EQ(VbrnArrGetCount(ctx->hardRkArr), 0);
    EXPECT_EQ(hwk::GetCounts().live, liveBefore) << int(t.call);
    hwk::FailCall(t.call, 0);
  }
  // Another manager secret cannot open the persistent data.
  ASSERT_TRUE(hwk::SwapSecret());
  ASSERT_EQ(KzrHardRkUninit(ctx), 0u);
  KzrHardRkInitParam p = {};
  ASSERT_EQ(KzrHardRkInit(ctx, &p), 0u);
  EXPECT_NE(KzrHardRkLoad(ctx, &copy), 0u);
  KzrKsfHardRkRmvFree(ctx, &copy);
}

const char kCipherPy[] =
    "import sys\n"
    "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
    "from cryptography.hazmat.primitives import padding\n"
    "alg, key, iv, ct = int(sys.argv[1]), *(bytes.fromhex(a) for a in sys.argv[2:5])\n"
    "if alg in (8, 9):\n"
    "    print(AESGCM(key).decrypt(iv, ct, None).hex())\n"
    "else:\n"
    "    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()\n"
    "    p = d.update(ct) + d.finalize()\n"
    "    u = padding.PKCS7(128).unpadder()\n"
    "    print((u.update(p) + u.finalize()).hex())\n";
const char kHmacPy[] =
    "import sys, hmac, hashlib\n"
    "print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]),"
    " hashlib.sha256).hexdigest())\n";

TEST_F(HwRkTest, SrkCiphersAndKsfHmacMatchPython) {
  KsfHardRk rec = {};
  ASSERT_EQ(KzrHardRkNew(ctx, &rec, nullptr), 0u);
  Bytes srk = Srk(rec);
  Bytes plain = {'m', 'a', 's', 't', 'e', 'r', ' ', 'k', 'e', 'y', ' ', 'r', 'e', 'c', 'o', 'r',
                 'd', '!'};
  const struct {
    uint32_t alg, keyLen, ivLen;
  } table[] = {{9, 32, 12}, {8, 16, 12}, {7, 32, 16}, {5, 16, 16}};
  for (const auto &t : table) {
    Bytes ivb(t.ivLen, 0x42);
    VbrnBuff iv = {ivb.data(), t.ivLen};
    Bytes ct(plain.size() + 32);
    uint32_t ctLen = uint32_t(ct.size());
    ASSERT_EQ(KzrEncBySrk(ctx, &rec, t.alg, plain.data(), uint32_t(plain.size()), &iv, ct.data(),
                          &ctLen),
              0u);
    ct.resize(ctLen);
    Bytes key(srk.begin(), srk.begin() + t.keyLen);
    EXPECT_EQ(RunPython(kCipherPy, {std::to_string(t.alg), Hex(key), Hex(ivb), Hex(ct)}),
              Hex(plain))
        << t.alg;
    Bytes back(ct.size());
    uint32_t backLen = uint32_t(back.size());
    ASSERT_EQ(KzrDecBySrk(ctx, &rec, t.alg, ct.data(), ctLen, &iv, back.data(), &backLen), 0u);
    back.resize(backLen);
    EXPECT_EQ(back, plain);
  }
  uint8_t out[16];
  uint32_t outLen = sizeof(out);
  Bytes ivb(12, 0);
  VbrnBuff iv = {ivb.data(), 12};
  EXPECT_EQ(KzrEncBySrk(ctx, &rec, 99, plain.data(), 4, &iv, out, &outLen), 355u);

  // The key-store HMAC is keyed with bytes 32..63, never the cipher key bytes.
  Bytes buffer(64 + 32, 0);
  for (int i = 0; i < 32; i++) buffer[i] = uint8_t(0xA0 + i);
  KzrKsfImage image = {};
  image.hardRk = rec;
  uint32_t macLen = 32;
  ASSERT_EQ(KzrHardRkGetKsfHmac(ctx, &image, CAC_ALG_HMAC_SHA256, buffer.data(), 32, &macLen), 0u);
  EXPECT_EQ(Hex(Bytes(buffer.begin() + 64, buffer.end())),
            RunPython(kHmacPy, {Hex(Bytes(srk.begin() + 32, srk.begin() + 64)),
                                Hex(Bytes(buffer.begin(), buffer.begin() + 32))}));
  KzrKsfHardRkRmvFree(ctx, &rec);
}

TEST_F(HwRkTest, ReEncryptedSrkStaysTheSameKey) {
  for (uint32_t overhead : {0u, 28u, 200u}) {
    hwk::SetOverhead(overhead);
    KsfHardRk rec = {};
    ASSERT_EQ(KzrHardRkNew(ctx, &rec, nullptr), 0u);
    EXPECT_EQ(rec.cipherLen, 128u + overhead);
    Bytes srk = Srk(rec);
    Bytes oldCipher(rec.cipher, rec.cipher + rec.cipherLen);
    ASSERT_EQ(KzrHardRkReEncSrk(ctx, &rec), 0u);
    EXPECT_EQ(Srk(rec), srk);
    if (overhead >= 28) {
      EXPECT_NE(Bytes(rec.cipher, rec.cipher + rec.cipherLen), oldCipher);
    }
    // A later reader of the new record gets the same key from the hardware.
    KsfHardRk copy = {};
    ASSERT_EQ(FillKsfHardRk(ctx, &rec, &copy), 0u);
    KzrKsfHardRkUnloadFree(ctx, &rec);
    ASSERT_EQ(KzrHardRkLoad(ctx, &copy), 0u);
    EXPECT_EQ(Srk(copy), srk);
    KzrKsfHardRkRmvFree(ctx, &copy);
  }
}

TEST_F(HwRkTest, MaskRefreshKeepsEntries) {
  KsfHardRk rec = {};
  ASSERT_EQ(KzrHardRkNew(ctx, &rec, nullptr), 0u);
  Bytes srk = Srk(rec);
  ASSERT_EQ(KzrUnprotectDataForMaskedKey(ctx), 0u);
  UninitMaskCode(ctx);
  ASSERT_EQ(InitMaskCode(ctx), 0u);
  ASSERT_EQ(KzrProtectDataForMaskedKey(ctx), 0u);
  EXPECT_EQ(Srk(rec), srk);
  KzrKsfHardRkRmvFree(ctx, &rec);
}

TEST_F(HwRkTest, ShutdownWarnsPerEntry) {
  KsfHardRk a = {}, b = {};
  ASSERT_EQ(KzrHardRkNew(ctx, &a, nullptr), 0u);
  ASSERT_EQ(KzrHardRkNew(ctx, &b, nullptr), 0u);
  ASSERT_EQ(KzrHardRkLoad(ctx, &b), 0u);
  hwk::FailCall(hwk::Call::kUnload, 9);
  EXPECT_EQ(KzrHardRkUninit(ctx), 0u);
  EXPECT_EQ(ctx->hardRkArr, nullptr);
  EXPECT_EQ(CountLogged("should be unloaded"), 2u);
  EXPECT_TRUE(Logged("KzrHardRkUninit hardware root key exist [2] (should be unloaded)"));
  EXPECT_EQ(CountLogged("KzrHardRkUninit VbrnHwUnloadKey fail return value 9"), 2u);
  hwk::FailCall(hwk::Call::kUnload, 0);
  KsfHardRk *recs[] = {&a, &b};
  for (KsfHardRk *r : recs) {
    KZR_MEM_CLEAR_FREE(ctx, r->persistent, r->persistentLen);
    KZR_MEM_CLEAR_FREE(ctx, r->cipher, r->cipherLen);
  }
}

// ---- the trusted-application root key ---------------------------------------------

TEST_F(TeeTest, EnclaveRootKeyAllocatesItsPrimitive) {
  OpenTee();
  KzrHardRkInitParam p = {};
  ctx->hardRkArr = VbrnArrInitialize(ctx, 0, sizeof(HardRkMem), 0, nullptr, nullptr);
  ASSERT_NE(ctx->hardRkArr, nullptr);
  VbrnArrFinalize(ctx, ctx->hardRkArr);
  ctx->hardRkArr = nullptr;
  ctx->isEnclave = 1;
  // KzrHardRkInit opens a second session in enclave mode; close ours first.
  ASSERT_EQ(KzrCaFinalTee(ctx), 0u);
  KzrCaTeeParam tee = KmTaParam();
  p.teeParam = &tee;
  ASSERT_EQ(KzrHardRkInit(ctx, &p), 0u);
  KsfHardRk rec = {};
  SrkPrimitive *prim = nullptr;
  ASSERT_EQ(KzrHardRkNew(ctx, &rec, &prim), 0u);
  ASSERT_NE(prim, nullptr);
  EXPECT_EQ(prim->materialLen, 32u);
  EXPECT_EQ(prim->word932, 256u);
  EXPECT_EQ(rec.persistentLen, 4u);
  EXPECT_EQ(Bytes(rec.persistent, rec.persistent + 4), Bytes(4, 0));
  EXPECT_EQ(rec.cipherLen, KZR_DEFAULT_SRK_CIPHER_LEN);
  EXPECT_EQ(Bytes(rec.cipher + 8, rec.cipher + 40), Bytes(prim->material, prim->material + 32));
  // The key-store HMAC runs in the TA.
  KzrKsfImage image = {};
  image.hardRk = rec;
  image.primitive = prim;
  Bytes buffer(96, 7);
  uint32_t macLen = 32;
  zph::ClearCallLog();
  ASSERT_EQ(KzrHardRkGetKsfHmac(ctx, &image, CAC_ALG_HMAC_SHA256, buffer.data(), 32, &macLen), 0u);
  ASSERT_EQ(zph::CallLog().size(), 1u);
  EXPECT_EQ(zph::CallLog()[0].cmd, 5u);
  KzrKsfHardRkUnloadFree(ctx, &rec);
  EXPECT_EQ(VbrnArrGetCount(ctx->hardRkArr), 0);
  KZR_MEM_CLEAR_FREE(ctx, prim, sizeof(SrkPrimitive));
  EXPECT_EQ(KzrHardRkUninit(ctx), 0u);
  EXPECT_EQ(ctx->teeSession, nullptr);
}

// ---- blobs and primitive records -----------------------------------------------------

TEST_F(TeeTest, PrimitiveRecordChecks) {
  auto v1 = [] {
    SrkPrimitive p = DefaultPrimitive();
    p.version = 1;
    p.pbkdfAlgId = CAC_ALG_PBKDF2_SHA256;
    p.encAlgId = CAC_ALG_AES256_GCM;
    p.ivLen = 12;
    p.materialLen = 32;
    p.saltLen = 32;
    p.deriverKeyLen = 32;
    p.iter = 5000;
    return p;
  };
  const struct {
    const char *what;
    void (*edit)(SrkPrimitive *);
    uint64_t ret;
  } table[] = {
      {"v1 ok", [](SrkPrimitive *) {}, 0},
      {"iter 1000", [](SrkPrimitive *p) { p->iter = 1000; }, 151},
      {"iter 1001", [](SrkPrimitive *p) { p->iter = 1001; }, 0},
      {"iter 10001", [](SrkPrimitive *p) { p->iter = 10001; }, 0},
      {"iter 10002", [](SrkPrimitive *p) { p->iter = 10002; }, 151},
      {"salt 15", [](SrkPrimitive *p) { p->saltLen = 15; }, 151},
      {"salt 61", [](SrkPrimitive *p) { p->saltLen = 61; }, 151},
      {"salt 60", [](SrkPrimitive *p) { p->saltLen = 60; }, 0},
      {"kdf sm3", [](SrkPrimitive *p) { p->pbkdfAlgId = 3079; }, 151},
      {"enc sm4-cbc", [](SrkPrimitive *p) { p->encAlgId = 10; }, 151},
      {"cbc iv 12", [](SrkPrimitive *p) { p->encAlgId = 7; }, 151},
      {"cbc iv 16", [](SrkPrimitive *p) { p->encAlgId = 7; p->ivLen = 16; }, 0},
      {"gcm iv 65", [](SrkPrimitive *p) { p->ivLen = 65; }, 151},
      {"material 0", [](SrkPrimitive *p) { p->materialLen = 0; }, 151},
      {"derived 31", [](SrkPrimitive *p) { p->deriverKeyLen = 31; }, 151},
      {"version 2", [](SrkPrimitive *p) { p->version = 2; }, 151},
      {"v0 anything", [](SrkPrimitive *p) { *p = DefaultPrimitive(); p->iter = 7; p->saltLen = 99; }, 0},
      {"v0 material 31", [](SrkPrimitive *p) { *p = DefaultPrimitive(); p->materialLen = 31; }, 151},
  };
  for (const auto &t : table) {
    SrkPrimitive p = v1();
    t.edit(&p);
    EXPECT_EQ(CheckRkPrimitive(ctx, &p), t.ret) << t.what;
  }
}

TEST_F(TeeTest, TeeMkBlobLayout) {
  Bytes cipher(32, 0xC1), iv(16, 0x11), tag(16, 0x22);
  Bytes blob(68);
  uint32_t blobLen = 68;
  ASSERT_EQ(FillTeeMk(ctx, cipher.data(), 32, 9, iv.data(), 16, tag.data(), 16, blob.data(),
                      &blobLen),
            0u);
  EXPECT_EQ(blobLen, 68u);
  EXPECT_EQ(Bytes(blob.begin() + 20, blob.begin() + 36), tag);
  uint32_t alg = 0, ivLen = 0, tagLen = 0;
  uint8_t *ivOut = nullptr, *tagOut = nullptr;
  Bytes out(32);
  uint32_t outLen = 32;
  ASSERT_EQ(ParseTeeMk(ctx, blob.data(), blobLen, &alg, &ivOut, &ivLen, &tagOut, &tagLen,
                       out.data(), &outLen),
            0u);
  EXPECT_EQ(alg, 9u);
  EXPECT_EQ(Bytes(ivOut, ivOut + ivLen), iv);
  EXPECT_EQ(Bytes(tagOut, tagOut + tagLen), tag);
  EXPECT_EQ(out, cipher);
  KZR_MEM_FREE(ctx, ivOut);
  KZR_MEM_FREE(ctx, tagOut);
  outLen = 31;
  EXPECT_EQ(ParseTeeMk(ctx, blob.data(), blobLen, &alg, &ivOut, &ivLen, &tagOut, &tagLen,
                       out.data(), &outLen),
            152u);
  EXPECT_EQ(ParseTeeMk(ctx, blob.data(), 35, &alg, &ivOut, &ivLen, &tagOut, &tagLen, out.data(),
                       &outLen),
            152u);
  // Without a tag algorithm any tag length is taken and the area stays zero.
  blobLen = 68;
  ASSERT_EQ(FillTeeMk(ctx, cipher.data(), 32, 7, iv.data(), 16, tag.data(), 3, blob.data(),
                      &blobLen),
            0u);
  EXPECT_EQ(Bytes(blob.begin() + 20, blob.begin() + 36), Bytes(16, 0));
  blobLen = 68;
  EXPECT_EQ(FillTeeMk(ctx, cipher.data(), 32, 9, iv.data(), 16, tag.data(), 12, blob.data(),
                      &blobLen),
            255u);
  EXPECT_EQ(FillTeeMk(ctx, cipher.data(), 32, 9, iv.data(), 17, tag.data(), 16, blob.data(),
                      &blobLen),
            255u);
  blobLen = 67;
  EXPECT_EQ(FillTeeMk(ctx, cipher.data(), 32, 9, iv.data(), 16, tag.data(), 16, blob.data(),
                      &blobLen),
            152u);
}

}  // namespace
