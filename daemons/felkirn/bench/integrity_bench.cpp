// The integrity check of a 64 MiB program beside one EVP SHA-256 of the
// same bytes read from the file.
#include "integrity_protect.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Makes one 64 MiB program file with a matching bin_hash.cfg entry in a temporary root, then times
// two ways of hashing it. F builds the Fixture on first use and both benchmarks share it, so the
// file is written once and removed at exit. The constructor must set TORVEL_ROOT before the
// process manager resolves its first path, because the root is read once per process.
struct Fixture {
    std::string dir;
    std::string prog;
    std::string digest;
    Fixture()
    {
        char tmpl[] = "/tmp/felkirn_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TORVEL_ROOT", dir.c_str(), 1);
        prog = dir + "/prog";
        std::vector<char> data(64u << 20);
        for (size_t i = 0; i < data.size(); ++i) {
            // Takes bits 24 to 31 of the product, so the filler is the same in every run: i = 1
            // gives 2654435761 >> 24 = 0x9E.
            data[i] = static_cast<char>(i * 2654435761u >> 24);
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is opened for hashing.
        std::ofstream(prog, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        int fd = open(prog.c_str(), O_RDONLY);
        Felkirn::IntegrityProtect::Sha256OfFd(fd, digest);
        close(fd);
        std::string cfgDir = dir + "/etc/qvd/base-plat/process-manager";
        std::string cmd = "mkdir -p " + cfgDir;
        if (system(cmd.c_str()) != 0) {
            std::abort();
        }
        std::ofstream(cfgDir + "/bin_hash.cfg") << "prog=" << digest << "\n";
    }
    ~Fixture()
    {
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
};

Fixture &F()
{
    static Fixture f;
    return f;
}

void BM_IntegrityCheck(benchmark::State &state)
{
    const std::string prog = F().prog;  // the file is made before timing
    Felkirn::IntegrityProtect ip;
    // Loaded outside the timed loop, so reading the configuration does not count towards the
    // check.
    ip.LoadHashCfg();
    for (auto _ : state) {
        Felkirn::CheckedProgram checked;
        bool ok = ip.CheckAppIntegrity(prog, checked);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("check failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}

void BM_EvpSha256OfFile(benchmark::State &state)
{
    const std::string prog = F().prog;
    std::vector<unsigned char> buf(64u << 20);
    for (auto _ : state) {
        int fd = open(prog.c_str(), O_RDONLY);
        size_t got = 0;
        // A read may return less than asked for, so it repeats until the buffer is full or the
        // file ends.
        while (got < buf.size()) {
            ssize_t n = read(fd, buf.data() + got, buf.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        close(fd);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(buf.data(), got, md, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}

BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpSha256OfFile)->Unit(benchmark::kMillisecond);

} // namespace
