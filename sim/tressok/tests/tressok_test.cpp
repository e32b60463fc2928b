// The host-device channel stand-in: notifiers per service, run on the
// driver thread or the caller's, receive-list states, injected failures.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel_fixture.h"
#include <linux/errno.h>
#include <linux/kallsyms.h>

#include "tressok.h"

namespace {

#define TS(fn) SIM_EXPORT(fn)

std::atomic<int> g_connects{0}, g_closes{0}, g_data{0};
std::atomic<u32> g_last_fd{0};
int on_connect(u32, u32, u32, u32) { return ++g_connects, 0; }
int on_close(u32, u32, u32, u32) { return ++g_closes, 0; }
int on_data(u32, u32, u32, void *session)
{
    g_last_fd = ((struct hdcdrv_session_info *)session)->session_fd;
    return ++g_data, 0;
}

class TressokTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(sim_module_load("tressok"), 0);
        g_connects = g_closes = g_data = 0;
    }
    const struct hdcdrv_session_notify table_ = {on_connect, on_close, on_data};
};

TEST_F(TressokTest, NotifiersRunPerServiceOnTheDriverThread)
{
    ASSERT_EQ(TS(hdcdrv_session_notify_register)(15, &table_), 0);
    EXPECT_EQ(TS(hdcdrv_session_notify_register)(15, &table_), -EEXIST);
    EXPECT_EQ(TS(hdcdrv_session_notify_register)(HDCDRV_SERVICE_TYPE_MAX, &table_), -EINVAL);
    TS(tressok_test_notify)(15, TRESSOK_CONNECT, 0, 0, 100, 200);
    TS(tressok_test_notify)(15, TRESSOK_DATA_IN, 0, 0, 7, 200);
    TS(tressok_test_notify)(15, TRESSOK_CLOSE, 0, 0, 100, 200);
    TS(tressok_test_notify)(14, TRESSOK_CONNECT, 0, 0, 100, 200);  // nobody on 14
    TS(tressok_test_flush)();
    EXPECT_EQ(g_connects.load(), 1);
    EXPECT_EQ(g_data.load(), 1);
    EXPECT_EQ(g_last_fd.load(), 7u);
    EXPECT_EQ(g_closes.load(), 1);
    EXPECT_EQ(TS(tressok_test_notify_now)(14, TRESSOK_CONNECT, 0, 0, 1, 2), -ENOENT);
    EXPECT_EQ(TS(hdcdrv_session_notify_unregister)(15), 0);
    EXPECT_EQ(TS(tressok_test_notify_now)(15, TRESSOK_CONNECT, 0, 0, 1, 2), -ENOENT);
}

TEST_F(TressokTest, ReceiveStatesAndInjectedFailures)
{
    EXPECT_EQ(TS(hdcdrv_get_session_rx_list_status)(3), 0);
    TS(tressok_test_set_rx_status)(3, 1);
    EXPECT_EQ(TS(hdcdrv_get_session_rx_list_status)(3), 1);
    EXPECT_EQ(TS(hdcdrv_get_session_rx_list_status)(100000), -EINVAL);
    TS(tressok_test_fail)(-EBUSY, 1);
    EXPECT_EQ(TS(hdcdrv_session_notify_register)(15, &table_), -EBUSY);
    EXPECT_EQ(TS(hdcdrv_session_notify_register)(15, &table_), 0);
}

}  // namespace
