// Speed of the asymmetric adapter, which rebuilds its key object from the
// key buffer on every call, against direct EVP_DigestSign / EVP_DigestVerify /
// EVP_PKEY_derive calls on a key object built once. Each benchmark times the
// adapter call, then the same number of direct calls, and reports
// ratio = adapter time / direct time.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <vector>

#include "cac_asym.h"
#include "cac_asym_internal.h"
#include "kzr_bench_timing.h"
#include "kzr_ctx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The initializer runs once, on the first call. It fills the table of asymmetric functions before
// the context is handed out, so callers of Ctx() find the adapter ready.
KzrCtx *Ctx() {
  static KzrCtx *ctx = [] {
    CacAsymSymbolSupport(GetAsymFuns());
    return GetKzrCtx();
  }();
  return ctx;
}

// One key in two forms: the byte records that the adapter parses on each call, and the ready
// object used by the direct calls. The object is kept for the life of the process.
struct Keys {
  Bytes pub, pri;
  EVP_PKEY *pkey = nullptr;  // the same key, built once
};

// Creates the key for a spec on first use and returns the stored one afterwards. The benchmarks
// call this before their timed loops, so key generation is not measured. The spec indexes the
// array directly and must be below CAC_KEYSPEC_NUM.
const Keys &KeysOf(uint32_t spec) {
  static Keys keys[CAC_KEYSPEC_NUM];
  Keys &k = keys[spec];
  if (k.pkey == nullptr) {
    k.pub.assign(600, 0);
    k.pri.assign(1100, 0);
    // The lengths go in as capacities and come back as the bytes written. Both vectors are then
    // trimmed, so their sizes can serve as record lengths later.
    VbrnBuff pb = {k.pub.data(), 600}, qb = {k.pri.data(), 1100};
    CacCreateAsymKeyPair(Ctx(), spec, &pb, &qb);
    k.pub.resize(pb.len);
    k.pri.resize(qb.len);
    CacConstBuf pri = {k.pri.data(), qb.len};
    if (CacIsRsaKeySpec(spec)) {
      CreateRsaPkeyFromPriBuff(Ctx(), &pri, &k.pkey);
    } else {
      // An EC private record is read as one big-endian integer, the private scalar, whereas an RSA
      // record needs its own parser.
      BIGNUM *d = BN_bin2bn(k.pri.data(), int(k.pri.size()), nullptr);
      CreateEVPkeyFromParts(Ctx(), CacGetCurveNid(spec), nullptr, nullptr, d, &k.pkey);
      BN_clear_free(d);
    }
  }
  return k;
}

// The adapter runs inside the benchmark loop, so the reported time is its time alone. The direct
// calls follow after the loop with the same number of iterations and affect only the counter: 50
// us against 40 us gives a ratio of 1.25.
template <typename A, typename D>
void Compare(benchmark::State &state, A adapter, D direct) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) adapter();
  double cacNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                     .count() /
                 double(state.iterations());
  double directNs = NsPerCall(state.iterations(), direct);
  state.counters["ratio"] = cacNs / directNs;
}

const Bytes &Msg() {
  static Bytes m(256, 0x5A);
  return m;
}

// Direct signature with the record's padding: PSS for RSA, none for EC.
size_t DirectSign(EVP_PKEY *key, bool rsa, uint8_t *sig, size_t cap) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  // The key context returned in pc belongs to md and is released with it, so it must not be freed
  // separately.
  EVP_DigestSignInit(md, &pc, EVP_sha256(), nullptr, key);
  // An RSA key defaults to PKCS#1 v1.5 padding, so PSS has to be chosen after the init call and
  // before the signing. An EC key has no such setting.
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING);
  size_t len = cap;
  EVP_DigestSign(md, sig, &len, Msg().data(), Msg().size());
  EVP_MD_CTX_free(md);
  return len;
}

int DirectVerify(EVP_PKEY *key, bool rsa, const Bytes &sig) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  // As in DirectSign, pc is owned by md. The padding must match the one used for signing, or the
  // RSA verification fails.
  EVP_DigestVerifyInit(md, &pc, EVP_sha256(), nullptr, key);
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING);
  int r = EVP_DigestVerify(md, sig.data(), sig.size(), Msg().data(), Msg().size());
  EVP_MD_CTX_free(md);
  return r;
}

void BM_Sign(benchmark::State &state, uint32_t spec, uint32_t alg) {
  const Keys &k = KeysOf(spec);
  bool rsa = CacIsRsaKeySpec(spec) != 0;
  uint8_t sig[600];
  CacConstBuf pri = {k.pri.data(), uint32_t(k.pri.size())};
  CacConstBuf msg = {Msg().data(), uint32_t(Msg().size())};
  Compare(
      state,
      [&] {
        // Rebuilt in each iteration because the call replaces the capacity with the signature's
        // length. ECDSA signatures vary in length, so a reused record could offer too little room
        // to the next one.
        VbrnBuff s = {sig, sizeof(sig)};
        benchmark::DoNotOptimize(CacAsymSign(Ctx(), spec, alg, &pri, &msg, &s));
      },
      [&] { benchmark::DoNotOptimize(DirectSign(k.pkey, rsa, sig, sizeof(sig))); });
}

void BM_Verify(benchmark::State &state, uint32_t spec, uint32_t alg) {
  const Keys &k = KeysOf(spec);
  bool rsa = CacIsRsaKeySpec(spec) != 0;
  Bytes sig(600);
  VbrnBuff s = {sig.data(), 600};
  CacConstBuf pri = {k.pri.data(), uint32_t(k.pri.size())};
  CacConstBuf pub = {k.pub.data(), uint32_t(k.pub.size())};
  CacConstBuf msg = {Msg().data(), uint32_t(Msg().size())};
  // The signature is made once, outside the timing, and both sides verify the same bytes. The
  // buffer is trimmed afterwards because the direct side takes the vector's size as the signature
  // length.
  CacAsymSign(Ctx(), spec, alg, &pri, &msg, &s);
  sig.resize(s.len);
  CacConstBuf sc = {sig.data(), s.len};
  // The direct side verifies with a public key object built once.
  EVP_PKEY *verifyKey = k.pkey;
  EVP_PKEY *pubKey = nullptr;
  // The RSA object holds the public values as well and is used as it is. For EC a separate object
  // is built from the public record, so that both sides start from the same public key.
  if (!rsa) {
    CreateEccPkeyFromPubBuff(Ctx(), CacGetCurveNid(spec), &pub, &pubKey);
    verifyKey = pubKey;
  }
  Compare(
      state, [&] { benchmark::DoNotOptimize(CacAsymVerify(Ctx(), spec, alg, &pub, &msg, &sc)); },
      [&] { benchmark::DoNotOptimize(DirectVerify(verifyKey, rsa, sig)); });
  // For RSA this pointer is still null, which EVP_PKEY_free accepts. The cached key in k.pkey is
  // not freed here.
  EVP_PKEY_free(pubKey);
}

void BM_X25519Derive(benchmark::State &state) {
  DhFuns table = {};
  CacAsymDhSymbolSupport(Ctx(), &table);
  uint8_t priA[164], pubA[164], priB[164], pubB[164], secret[64];
  // Each length enters as the buffer's capacity and returns as the real key length, which the
  // raw-key constructors below rely on.
  uint32_t la = 164, pa = 164, lb = 164, pbl = 164;
  CacAsymGenKeypair(Ctx(), &table, CAC_ALG_DH_X25519, priA, &la, pubA, &pa);
  CacAsymGenKeypair(Ctx(), &table, CAC_ALG_DH_X25519, priB, &lb, pubB, &pbl);
  EVP_PKEY *own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priA, la);
  EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pubB, pbl);
  Compare(
      state,
      [&] {
        // The length is both input and output, so it is set back to the full buffer size before
        // each derivation.
        uint32_t len = sizeof(secret);
        benchmark::DoNotOptimize(CacAsymShareKeyDerive(Ctx(), &table, CAC_ALG_DH_X25519, priA, la,
                                                       pubB, pbl, secret, &len));
      },
      [&] {
        // The derivation context is made anew on each call, as it serves one exchange. Only the
        // two key objects are built in advance, and that difference is what the ratio measures.
        EVP_PKEY_CTX *dc = EVP_PKEY_CTX_new(own, nullptr);
        EVP_PKEY_derive_init(dc);
        EVP_PKEY_derive_set_peer(dc, peer);
        size_t len = sizeof(secret);
        benchmark::DoNotOptimize(EVP_PKEY_derive(dc, secret, &len));
        EVP_PKEY_CTX_free(dc);
      });
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
}

BENCHMARK_CAPTURE(BM_Sign, RSA2048_PSS_SHA256, CAC_KEYSPEC_RSA2048, CAC_ALG_RSA_PSS_SHA256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify, RSA2048_PSS_SHA256, CAC_KEYSPEC_RSA2048, CAC_ALG_RSA_PSS_SHA256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, ECDSA_P256_SHA256, CAC_KEYSPEC_P256, CAC_ALG_ECDSA_SHA256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify, ECDSA_P256_SHA256, CAC_KEYSPEC_P256, CAC_ALG_ECDSA_SHA256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X25519Derive)->Name("X25519_Derive")->Unit(benchmark::kMicrosecond);

}  // namespace
