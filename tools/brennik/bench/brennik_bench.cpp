// Verifications per second of one signed image: the tool as a whole process
// (command 3) against `openssl cms -verify` on the same signature, content and
// revocation lists, and the in-process verification alone.  The Ratio
// benchmark reports tool / openssl.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmsvlt.h"

namespace {

std::string Fx(const std::string &n) { return std::string(FIXTURE_DIR) + "/" + n; }

struct Setup {
    std::string root;
    std::string bundle;
    Setup()
    {
        char tmpl[] = "/tmp/brennik_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        root = tmpl;
        mkdir((root + "/etc").c_str(), 0755);
        std::ofstream(root + "/etc/pss.cfg") << "pkcs=on\n";
        bundle = root + "/ca.pem";
        std::string cmd = "cat " + Fx("pkcs.root.pem") + " " + Fx("pkcs.crl_root.pem") + " " + Fx("pkcs.crl_int.pem") +
                          " > " + bundle;
        if (system(cmd.c_str()) != 0) abort();
    }
    ~Setup()
    {
        std::string cmd = "rm -rf " + root;
        (void)system(cmd.c_str());
    }
};

Setup &Env()
{
    static Setup s;
    return s;
}

int RunQuiet(const std::vector<std::string> &args, bool withRoot)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fd, 2);
        if (withRoot) setenv("TORVEL_ROOT", Env().root.c_str(), 1);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunTool()
{
    return RunQuiet({BRENNIK_TEST_TOOL, "3", Fx("pkcs.crl.pem"), Fx("img_pkcs.bin")}, true);
}

int RunOpenssl()
{
    return RunQuiet({OPENSSL_CLI, "cms", "-verify", "-binary", "-inform", "DER", "-in", Fx("pkcs.sig_valid.der"),
                     "-content", Fx("ini.txt"), "-CAfile", Env().bundle, "-crl_check_all", "-purpose", "any", "-out",
                     "/dev/null"},
                    false);
}

void BM_ToolProcess(benchmark::State &state)
{
    for (auto _ : state) {
        if (RunTool() != 0) state.SkipWithError("tool refused the image");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToolProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslProcess(benchmark::State &state)
{
    for (auto _ : state) {
        if (RunOpenssl() != 0) state.SkipWithError("openssl refused the signature");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in each iteration; "ratio" > 1 means the tool verifies more images per second.
void BM_Ratio(benchmark::State &state)
{
    double tool = 0;
    double ossl = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        RunTool();
        auto t1 = std::chrono::steady_clock::now();
        RunOpenssl();
        auto t2 = std::chrono::steady_clock::now();
        tool += std::chrono::duration<double>(t1 - t0).count();
        ossl += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["tool_per_s"] = state.iterations() / tool;
    state.counters["openssl_per_s"] = state.iterations() / ossl;
    state.counters["ratio"] = ossl / tool;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<uint8_t> Read(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_InProcessVerify(benchmark::State &state)
{
    setenv("TORVEL_ROOT", Env().root.c_str(), 1);
    std::vector<uint8_t> root = Read(Fx("pkcs.root.der")), crl = Read(Fx("pkcs.crl.pem")),
                         sig = Read(Fx("pkcs.sig_valid.der")), ini = Read(Fx("ini.txt"));
    for (auto _ : state) {
        CmsvltVrfCtxParam p{};
        p.size = CMSVLT_PARAM_SIZE;
        CmsvltVrfCtx *ctx = nullptr;
        int32_t verdict = 0;
        uint32_t ret = CmsvltVerifyCreateCtx(&ctx, &p);
        if (ret == 0) ret = CmsvltVerifyAddCert(ctx, root.data(), (uint32_t)root.size());
        if (ret == 0) ret = CmsvltVerifyAddCrl(ctx, crl.data(), (uint32_t)crl.size());
        if (ret == 0) ret = CmsvltVerifyDetachSignatureBegin(ctx, sig.data(), (uint32_t)sig.size());
        if (ret == 0) ret = CmsvltVerifyDetachSignatureUpdate(ctx, ini.data(), (uint32_t)ini.size());
        if (ret == 0) ret = CmsvltVerifyDetachSignatureFinal(ctx, &verdict);
        CmsvltVrfCtxFree(ctx);
        if (ret != 0 || verdict != 1) state.SkipWithError("verification failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InProcessVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
