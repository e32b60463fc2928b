// Dispatch of a session's first message: the server runs in this process
// with recording handlers, the host end sends first messages.
#include "isolate.h"
#include "proc_helpers.h"
#include "proxy_hdc.h"
#include "proxy_msg.h"
#include "proxy_server.h"
#include "varnok/hdc_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

static isolate::Setup g_isolation;

namespace {

struct Seen {
    char which;
    std::vector<uint8_t> msg;
};
std::mutex g_seenMutex;
std::vector<Seen> g_seen;

int Record(char which, const uint8_t *msg, uint32_t len)
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_seen.push_back({which, std::vector<uint8_t>(msg, msg + len)});
    return 0;
}

const ProxyHandlers kRecording = {
    [](DtSessionCtx *, const uint8_t *m, uint32_t n) { return Record('c', m, n); },
    [](DtSessionCtx *, const uint8_t *m, uint32_t n) { return Record('h', m, n); },
    [](DtSessionCtx *, const uint8_t *m, uint32_t n) { return Record('r', m, n); },
};

size_t SeenCount()
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seen.size();
}

TEST(Dispatch, FirstWordChoosesTheExchange)
{
    hdcSimReset();
    mkdir((isolate::Root() + "/etc").c_str(), 0755);
    mkdir((isolate::Root() + "/etc/varnok").c_str(), 0755);
    std::ofstream(isolate::Root() + "/etc/varnok/devices", std::ios::trunc) << "0 0\n";
    ASSERT_EQ(HostMsgProcInit(), 0);
    HostMsgProcSetHandlers(&kRecording);
    DtServerParam param{HDC_RECV_TIMEOUT, 20000};
    DtServerCtx *ctx = DtServerCtxNew(50, &param, HostMsgProc);
    ASSERT_NE(ctx, nullptr);
    int loop = -1;
    std::thread server([&] { loop = DtServerCtxProc(ctx); });

    struct Case {
        std::vector<uint8_t> msg;
        char which;
    };
    // Little-endian first words; 0x16 and 0x29 as the low byte of a larger
    // word are relay messages.
    const std::vector<Case> cases = {
        {{0x16, 0, 0, 0, 'a'}, 'c'},      {{0x29, 0, 0, 0}, 'h'},          {{0x0F, 0, 0, 0, 1, 2}, 'r'},
        {{0x13, 0, 0, 0, 9}, 'r'},        {{0x16, 0, 0, 1, 'a'}, 'r'},     {{0, 0, 0, 0x16}, 'r'},
        {{0x03, 0, 0, 0, 7, 7, 7}, 'r'},
    };
    HDC_CLIENT client = nullptr;
    ASSERT_EQ(drvHdcClientCreate(&client, 96, DT_HDC_SERVICE_TYPE, 0), 0);
    for (const Case &c : cases) {
        DtSessionCtx s{nullptr, HDC_RECV_TIMEOUT, 20000};
        ASSERT_EQ(drvHdcSessionConnect(0, 0, client, &s.session), 0);
        size_t before = SeenCount();
        ASSERT_EQ(DtSendData(&s, c.msg.data(), static_cast<uint32_t>(c.msg.size())), 0);
        ASSERT_TRUE(dtest::WaitFor([&] { return SeenCount() == before + 1; }));
        {
            std::lock_guard<std::mutex> lock(g_seenMutex);
            EXPECT_EQ(g_seen.back().which, c.which);
            EXPECT_EQ(g_seen.back().msg, c.msg);
        }
        // The session is closed once its exchange returns.
        uint8_t *data = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(DtReceiveData(&s, &data, &n), 1);
        drvHdcSessionClose(s.session);
    }
    EXPECT_TRUE(dtest::WaitFor([] { return DtSessionCount() == 0; }));
    ASSERT_EQ(hdcSimQueueEpollEvent(HDC_EPOLL_SESSION_CLOSE), 0);
    server.join();
    EXPECT_EQ(loop, 1);
    DtServerCtxFree(ctx);
    drvHdcClientDestroy(client);
    HostMsgProcSetHandlers(nullptr);
    HostMsgProcFinalize();
    hdcSimReset();
}

} // namespace
