// The device-model seam's client: a call waiting for its reply keeps its tag
// while many other calls on the same descriptor come and go.
#include "dev_node.h"
#include "pellary_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(DevNodeTags, AWaitingCallKeepsItsTagAcrossManyOthers)
{
    char tmpl[] = "/tmp/devnode_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    setenv("TORVEL_ROOT", root.c_str(), 1);
    {
        pellary::Model model(root);
        int fd = devnode::Open("/dev/pellary_manager", O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned char rec[pellary::kRegisterSize] = {'t'};
        ASSERT_EQ(devnode::Ioctl(fd, pellary::kRegister, rec, sizeof(rec)), 0);
        // An event read that waits until the end.
        pellary::Event got;
        std::atomic<int> readRet{-2};
        std::thread reader([&] { readRet = devnode::Ioctl(fd, pellary::kGetEvent, &got, sizeof(got)); });
        ASSERT_TRUE(model.WaitFor([&] { return model.Waiting().size() == 1; }));
        // More calls than there are tags: each gets its own reply (a second
        // registration is refused with EBUSY-like errors, but answered).
        size_t answered = 0;
        for (int i = 0; i < 0x10000 + 16; ++i) {
            unsigned char again[pellary::kRegisterSize] = {'t'};
            errno = 0;
            int r = devnode::Ioctl(fd, pellary::kRegister, again, sizeof(again));
            answered += (r != 0 && errno != 0) ? 1 : 0;
        }
        EXPECT_EQ(answered, 0x10000u + 16u);
        EXPECT_EQ(readRet, -2);  // still waiting: no other reply was taken for it
        pellary::Event e;
        e.devId = 77;
        model.Queue(e);
        reader.join();
        EXPECT_EQ(readRet, 0);
        EXPECT_EQ(got.devId, 77u);
        devnode::Close(fd);
    }
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

} // namespace
