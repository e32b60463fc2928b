// Log memory of the device model: regions that outlive their process and
// first use from many threads at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <thread>
#include <vector>

#include "varnok/log_drv.h"

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); }

// The model reads TORVEL_ROOT once, so the whole program shares one fresh root.
class LogMemory : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/varnok_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("TORVEL_ROOT", tmpl, 1);
    }
    static void TearDownTestSuite() { nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }
    static std::string root_;
};
std::string LogMemory::root_;

TEST_F(LogMemory, ThreadsMakingTheStateTreeTogetherAllGetTheirRegion)
{
    // Each thread's call finds the directories missing and makes them.
    constexpr int kThreads = 7;
    std::vector<void *> got(kThreads, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&got, t] {
            uint32_t size = 4096;
            got[t] = log_type_alloc_mem(0, t, &size);
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(got[t], nullptr) << "type " << t;
        log_type_free_mem(got[t], 4096);
    }
}

TEST_F(LogMemory, RegionKeepsItsContentAcrossMappings)
{
    uint32_t size = 8192;
    char *a = static_cast<char *>(log_type_alloc_mem(1, 2, &size));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(size, 8192u);
    std::strcpy(a + 100, "kept");
    log_type_free_mem(a, size);
    char *b = static_cast<char *>(log_type_alloc_mem(1, 2, &size));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b + 100, "kept");
    log_type_free_mem(b, size);
    uint32_t zero = 0;
    EXPECT_EQ(log_type_alloc_mem(1, 2, &zero), nullptr);
    uint32_t one = 1;
    EXPECT_EQ(log_type_alloc_mem(1, 7, &one), nullptr);
}

} // namespace

namespace {

TEST_F(LogMemory, DebugParametersAreKeptPerDeviceChannelAndKeyAndResultsInjected)
{
    log_dfx_sim_reset();
    uint64_t v = 99;
    EXPECT_EQ(log_get_dfx_param(0, 0, 1, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(log_set_dfx_param(0, 0, 1, 4096), 0);
    EXPECT_EQ(log_set_dfx_param(1, 0, 1, 7), 0);
    EXPECT_EQ(log_set_dfx_param(0, 30, 1, 5), 0);
    EXPECT_EQ(log_get_dfx_param(0, 0, 1, &v), 0);
    EXPECT_EQ(v, 4096u);
    EXPECT_EQ(log_get_dfx_param(1, 0, 1, &v), 0);
    EXPECT_EQ(v, 7u);
    ASSERT_EQ(log_dfx_sim_inject("set", 0, 0, 2, -5), 0);
    ASSERT_EQ(log_dfx_sim_inject("get", -1, -1, 3, 0x1090C), 0);
    EXPECT_EQ(log_set_dfx_param(0, 0, 2, 1), -5);
    EXPECT_EQ(log_get_dfx_param(0, 0, 2, &v), 0);
    EXPECT_EQ(v, 0u) << "an injected set changes nothing";
    EXPECT_EQ(log_get_dfx_param(5, 0, 3, &v), 0x1090C);
    EXPECT_EQ(log_get_dfx_param(0, 0, 1, nullptr), -3);
    EXPECT_EQ(log_dfx_sim_inject("put", 0, 0, 0, 1), -3);
    log_dfx_sim_reset();
    EXPECT_EQ(log_get_dfx_param(0, 0, 1, &v), 0);
    EXPECT_EQ(v, 0u);
}

} // namespace
