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
