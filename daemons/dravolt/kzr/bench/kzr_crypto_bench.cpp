// Speed of the adapter's one-shot ciphers and HMAC against direct EVP calls
// on a pre-fetched cipher. Each benchmark times the adapter call, then the
// same number of direct calls, and reports ratio = adapter time / direct time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <vector>

#include "cac_adapter.h"
#include "kzr_bench_timing.h"
#include "kzr_ctx.h"

namespace {

// Sets up the crypto adapter once and then returns the library context. CacAdaptNewCtx must come
// first, since cacLibCtx is read from the context it has prepared.
CacLibCtx *Lib() {
  static CacLibCtx *lib = [] {
    CacAdaptNewCtx(GetKzrCtx());
    return GetKzrCtx()->cacLibCtx;
  }();
  return lib;
}

// Both ciphers are fetched on the first call and kept for the process. BM_Cipher calls this before
// timing, so the direct side pays no algorithm lookup per operation.
const EVP_CIPHER *Prefetched(bool gcm) {
  static EVP_CIPHER *gcmCipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER *cbcCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return gcm ? gcmCipher : cbcCipher;
}

// One direct encryption or decryption; for GCM the tag follows the text.
void DirectCipher(const EVP_CIPHER *c, bool gcm, bool enc, const uint8_t *key, const uint8_t *iv,
                  const uint8_t *in, int inLen, uint8_t *out) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  // When decrypting GCM the last 16 bytes are the tag and not text: an input of 1040 bytes has a
  // body of 1024. In the other cases the whole input goes through the cipher.
  int body = gcm && !enc ? inLen - 16 : inLen;
  EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc ? 1 : 0);
  EVP_CipherUpdate(ctx, out, &n, in, body);
  // The expected tag must be set before the final call, because that call does the comparison. The
  // cast is needed only because the control function takes a non-const pointer.
  if (gcm && !enc) {
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(in + body));
  }
  // In CBC this step handles the padding block, so it writes behind the n bytes already produced.
  // In GCM it adds no bytes, so f stays 0 and the tag lands directly after the text.
  EVP_CipherFinal_ex(ctx, out + n, &f);
  if (gcm && enc) {
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + n + f);
  }
  EVP_CIPHER_CTX_free(ctx);
}

void BM_Cipher(benchmark::State &state, uint32_t alg, bool enc) {
  const size_t n = size_t(state.range(0));
  const bool gcm = CacIsGcmAlg(alg) != 0;
  const EVP_CIPHER *c = Prefetched(gcm);
  uint8_t key[32], iv[16];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 7);
  for (int i = 0; i < 16; i++) iv[i] = uint8_t(i * 3);
  // Twelve bytes is OpenSSL's default IV length for GCM, so DirectCipher needs no call to set it.
  // CBC takes one full block.
  const uint32_t ivLen = gcm ? 12 : 16;
  // The 64 spare bytes cover the growth: 64 bytes of text become 80, through either the GCM tag or
  // a full block of CBC padding.
  std::vector<uint8_t> plain(n, 0x5A), cipher(n + 64), out(n + 64);
  uint32_t clen = uint32_t(cipher.size());
  // Prepares the input for the decryption cases before any timing. The call lowers clen from the
  // capacity to the real length, tag or padding included, and both sides then decrypt these same
  // bytes.
  CacEncrypt(Lib(), alg, key, 32, iv, ivLen, plain.data(), uint32_t(n), cipher.data(), &clen);
  auto cac = [&] {
    // Reset on every call, since the adapter overwrites the capacity with the output length.
    uint32_t len = uint32_t(out.size());
    uint64_t r = enc ? CacEncrypt(Lib(), alg, key, 32, iv, ivLen, plain.data(), uint32_t(n), out.data(), &len)
                     : CacDecrypt(Lib(), alg, key, 32, iv, ivLen, cipher.data(), clen, out.data(), &len);
    benchmark::DoNotOptimize(r);
  };
  auto direct = [&] {
    if (enc) {
      DirectCipher(c, gcm, true, key, iv, plain.data(), int(n), out.data());
    } else {
      DirectCipher(c, gcm, false, key, iv, cipher.data(), int(clen), out.data());
    }
    benchmark::DoNotOptimize(out.data());
  };
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) cac();
  double cacNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                 double(state.iterations());
  // Runs after the benchmark loop has ended, so the direct calls add nothing to the reported time
  // or throughput and appear only in the ratio.
  double directNs = NsPerCall(state.iterations(), direct);
  state.counters["ratio"] = cacNs / directNs;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_Hmac(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  uint8_t key[32] = {1, 2, 3};
  std::vector<uint8_t> data(n, 0x33);
  uint8_t mac[64];
  const EVP_MD *md = EVP_sha256();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The length enters as the room in mac and leaves as the MAC's size, so it has to be set again
    // for each call.
    uint32_t len = sizeof(mac);
    benchmark::DoNotOptimize(CacHmac(Lib(), CAC_ALG_HMAC_SHA256, key, 32, data.data(), uint32_t(n), mac, &len));
  }
  double cacNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                 double(state.iterations());
  double directNs = NsPerCall(state.iterations(), [&] {
    unsigned int len = 0;
    benchmark::DoNotOptimize(HMAC(md, key, 32, data.data(), n, mac, &len));
  });
  state.counters["ratio"] = cacNs / directNs;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// The three sizes separate the fixed cost of a call, which dominates at 64 bytes, from the cost
// per byte, which dominates at 16384.
BENCHMARK_CAPTURE(BM_Cipher, CacEncrypt_AES256_GCM, CAC_ALG_AES256_GCM, true)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_Cipher, CacDecrypt_AES256_GCM, CAC_ALG_AES256_GCM, false)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_Cipher, CacEncrypt_AES256_CBC, CAC_ALG_AES256_CBC, true)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_Cipher, CacDecrypt_AES256_CBC, CAC_ALG_AES256_CBC, false)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Hmac)->Name("CacHmac_SHA256")->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace
