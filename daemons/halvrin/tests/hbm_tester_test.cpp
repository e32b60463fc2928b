// The daemon's "hbm_detect" component over the memory tester's own test
// build and the page-scan model: the tester's exit status is what the host
// hears, so memory the tester could not test is never answered as a
// successful detection.
#include "isolate.h"
#include "proc_helpers.h"
#include "scan_pages/scan_pages_ctl.h"
#include "varnok/hdc_sim.h"
#include "vrx_wire_peer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

static isolate::Setup g_isolation;

namespace {

constexpr int kServerType = 12;
constexpr uint16_t kHbmType = 18;
const char kEnd[] = "###[HDC_MSG]hdc_end_msg_used_by_framework###";
constexpr uint64_t kBase = 0x100000000ULL;
constexpr uint64_t kSize = 16ULL << 20;
constexpr uint64_t MiB = 1ULL << 20;

std::string R(const std::string &rel) { return isolate::Root() + rel; }

void Write(const std::string &path, const std::string &text, std::filesystem::perms mode)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    std::filesystem::permissions(path, mode);
}

std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// A run request ("run and free": all free memory).
std::string RunFreeRequest() { return Le32(0xA1A1A1A1) + Le32(4096) + Le32(2) + Le32(0); }

class HbmTester : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!isolate::Namespaced()) {
            GTEST_SKIP() << "could not enter user, mount and IPC namespaces: daemon tests skipped";
        }
        for (const char *d : {"/var", "/usr", "/etc", "/sys"}) {
            isolate::RemoveTree(R(d));
        }
        hdcSimReset();
        hdcSimSetClientIdentity(1, 0);
        const auto rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
        const auto rwx = rw | std::filesystem::perms::owner_exec;
        Write(R("/etc/varnok/devices"), "0 0\n", rw);
        Write(R("/var/log/npu/conf/slog/slog.conf"), "global_level=3\n", rw);
        std::filesystem::create_directories(R("/usr/slog"));
        Write(R("/sys/fs/cgroup/cpuset/tasks"), "", rw);
        Write(R("/usr/bin/sudo"), "#!/bin/sh\nexec \"$@\"\n", rwx);
        // The tester accepts only a parent installed as "/var/halvrin".
        const auto over = std::filesystem::copy_options::overwrite_existing;
        ASSERT_TRUE(std::filesystem::copy_file(HALVRIN_FAST, R("/var/halvrin"), over));
        ASSERT_TRUE(std::filesystem::copy_file(JORVASK_MODEL, R("/usr/bin/jorvask"), over));
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            dtest::Stop(pid_, SIGKILL);
        }
        hdcSimReset();
    }
    // Two free 2 MiB blocks; the windows named fail to map with the errors.
    void Machine(const std::vector<scan_pages::Failure> &failures)
    {
        layout_.base = kBase;
        layout_.size = kSize;
        layout_.zones = {{"node0", {{kBase + 2 * MiB, 2, false}}}};
        layout_.failures = failures;
        ASSERT_TRUE(scan_pages::Install(isolate::Root(), layout_, memory_));
    }
    void Start()
    {
        std::string socket = R("/var/lib/varnok/hdc/dev0/svc" + std::to_string(kServerType));
        unlink(socket.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(R("/halvrin.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            setenv("LD_LIBRARY_PATH", PLUGIN_GOOD_DIR, 1);
            std::string bin = R("/var/halvrin");
            execl(bin.c_str(), bin.c_str(), "-n", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(dtest::WaitFor([&] { return dtest::Exists(socket); }, 30000));
    }
    // The answers of one request, until the session closes.
    std::vector<std::string> Ask(const std::string &payload)
    {
        std::vector<std::string> answers;
        wirepeer::Peer p;
        if (!p.Connect(0, kServerType) || p.SendMsg(wirepeer::Data(kHbmType, 6, payload)) != 0) {
            return answers;
        }
        for (;;) {
            wirepeer::Msg m;
            if (p.RecvMsg(m, 60000) != 0) {
                break;
            }
            answers.push_back(m.payload);
        }
        return answers;
    }

    scan_pages::Memory memory_{kSize, 0xA5};
    scan_pages::Layout layout_;
    pid_t pid_ = -1;
};

TEST_F(HbmTester, UntestedMemoryIsADetectFailure)
{
    const std::vector<std::string> fail = {"jorvask return error after execution", kEnd, "detect fail", kEnd};
    const std::vector<std::string> success = {"detect success", kEnd};
    struct Case {
        const char *name;
        std::vector<scan_pages::Failure> failures;
        std::vector<std::string> answers;
        std::vector<bool> walked;  // each 2 MiB block holds the last pattern
    } cases[] = {
        {"both windows fail to map", {{kBase + 2 * MiB, "EBUSY"}, {kBase + 4 * MiB, "EAGAIN"}}, fail, {false, false}},
        {"one window fails to map", {{kBase + 4 * MiB, "EBUSY"}}, fail, {true, false}},
        {"every window mapped", {}, success, {true, true}},
    };
    const uint64_t lastPattern = 0xFEFEFEFE01010101ULL;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine(c.failures);
        Start();
        EXPECT_EQ(Ask(RunFreeRequest()), c.answers) << dtest::ReadText(R("/halvrin.err"));
        // The tester really ran over the model (the cases run in this order,
        // so a block once walked stays so).
        for (size_t b = 0; b < c.walked.size(); ++b) {
            std::vector<uint8_t> block = memory_.Read((2 + 2 * b) * MiB, 8);
            uint64_t word = 0;
            std::memcpy(&word, block.data(), 8);
            EXPECT_EQ(word == lastPattern, c.walked[b]) << b;
        }
        dtest::Stop(pid_, SIGKILL);
        pid_ = -1;
    }
}

} // namespace
