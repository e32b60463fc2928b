// pkicms_calc_digest of a large file and an RSA-4096 rsa_verify_soc, each
// beside OpenSSL's EVP calls on the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <hw/sysctrl.h>
#include <sim/kernel.h>

#include <linux/module.h>

#include "hestorn.h"

namespace {

// Times two driver operations, hashing a 64 MiB file and checking an RSA-4096 PSS signature, and
// pairs each with the same work done directly by OpenSSL. A single environment, built on first use
// and shared by all four benchmarks, writes the file, makes the key and signature, loads the
// modules and looks up the exports. Each benchmark fetches it before its timed loop, so the setup
// is not measured.
const size_t kFileSize = 64u << 20;

struct Env {
    std::string dir;
    std::vector<unsigned char> file;
    EVP_PKEY *key = nullptr;
    std::vector<unsigned char> n, msg, sig;
    decltype(&pkicms_calc_digest) calc = nullptr;
    decltype(&set_local_file_operations) set_ops = nullptr;
    decltype(&rsa_verify_soc) verify = nullptr;

    Env()
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/hestorn_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        // Makes the driver's "/big.bin" mean the file in this directory, so it has to be set
        // before the first digest call.
        setenv("TORVEL_ROOT", dir.c_str(), 1);
        file.resize(kFileSize);
        // i * 131 alone repeats every 256 bytes and would make all 4 KiB pages equal; adding i >>
        // 12 shifts each page by one from the page before.
        for (size_t i = 0; i < file.size(); i++)
            file[i] = (unsigned char)(i * 131 + (i >> 12));
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(dir + "/big.bin", std::ios::binary).write((const char *)file.data(), (std::streamsize)file.size());

        key = EVP_RSA_gen(4096);
        BIGNUM *bn = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &bn);
        n.resize(512);
        // Padded to the full 512 bytes (4096 / 8), the fixed length the verify call is given.
        BN_bn2binpad(bn, n.data(), 512);
        BN_free(bn);
        msg.assign(4096, 0x3C);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key);
        // pctx belongs to md and is freed with it. Padding and salt length have to be set before
        // signing.
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
        size_t len = 0;
        // With no buffer this call only reports the size needed.
        EVP_DigestSign(md, nullptr, &len, msg.data(), msg.size());
        sig.resize(len);
        EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size());
        EVP_MD_CTX_free(md);

        sim_reset();
        hw_regbank *sc = hw_sysctrl_create(0);
        hw_sysctrl_set_boot_cfg(sc, 0);
        sim_module_load("sarnvik");
        sim_module_load("fendrell");
        sim_module_load("yarlow");
        sim_module_load("gastwyn");
        if (sim_module_load("hestorn") != 0)
            std::abort();
        calc = reinterpret_cast<decltype(calc)>(__symbol_get("pkicms_calc_digest"));
        set_ops = reinterpret_cast<decltype(set_ops)>(__symbol_get("set_local_file_operations"));
        verify = reinterpret_cast<decltype(verify)>(__symbol_get("rsa_verify_soc"));
    }
};

Env &env()
{
    static Env e;
    return e;
}

void BM_CalcDigest(benchmark::State &st)
{
    Env &e = env();
    pkicms_file_ops ops{};
    e.set_ops(&ops);
    unsigned char d[32];
    for (auto _ : st) {
        if (e.calc("/big.bin", 0, kFileSize, d, 32, &ops) != 0)
            st.SkipWithError("calc failed");
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kFileSize);
}
BENCHMARK(BM_CalcDigest)->Unit(benchmark::kMillisecond);

// The same bytes read from the same file through OpenSSL's EVP digest.
void BM_EvpDigestFile(benchmark::State &st)
{
    Env &e = env();
    std::vector<unsigned char> buf(4u << 20);
    unsigned char d[32];
    for (auto _ : st) {
        // Opened inside the loop because the driver call also starts from a path every time.
        std::ifstream f(e.dir + "/big.bin", std::ios::binary);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        // A short read fails the stream but still leaves bytes to hash, which gcount() catches.
        // Here 64 / 4 gives 16 full reads, and the 17th returns nothing and ends the loop.
        while (f.read((char *)buf.data(), (std::streamsize)buf.size()) || f.gcount() > 0)
            EVP_DigestUpdate(md, buf.data(), (size_t)f.gcount());
        unsigned int len = 0;
        EVP_DigestFinal_ex(md, d, &len);
        EVP_MD_CTX_free(md);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kFileSize);
}
BENCHMARK(BM_EvpDigestFile)->Unit(benchmark::kMillisecond);

void BM_RsaVerifySoc4096(benchmark::State &st)
{
    Env &e = env();
    for (auto _ : st) {
        u32 result = 0;
        if (e.verify(e.sig.data(), 512, e.msg.data(), (u32)e.msg.size(), e.n.data(), 512, &result,
                     (1U << 16) | (32U << 22)) != 0)
            st.SkipWithError("verify failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RsaVerifySoc4096)->Unit(benchmark::kMicrosecond);

void BM_EvpVerify4096(benchmark::State &st)
{
    Env &e = env();
    for (auto _ : st) {
        // Built anew in each round, since the driver call is also handed the raw key every time.
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, e.key);
        // Padding and salt length must equal those used for signing, or the check fails.
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
        int ok = EVP_DigestVerify(md, e.sig.data(), e.sig.size(), e.msg.data(), e.msg.size());
        EVP_MD_CTX_free(md);
        // Only 1 means a valid signature; 0 and negative values are both failures.
        if (ok != 1)
            st.SkipWithError("EVP verify failed");
    }
}
BENCHMARK(BM_EvpVerify4096)->Unit(benchmark::kMicrosecond);

}  // namespace
