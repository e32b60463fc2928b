// Concurrency: many host sessions against an in-process server, options
// registered from many threads, the bounded queue and Stop/Join.
#include "isolate.h"
#include "proc_helpers.h"
#include "varnok/hdc_sim.h"
#include "vrx/vrx_api.h"
#include "vrx_wire_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

static isolate::Setup g_isolation;

namespace {

std::atomic<int> g_served{0};

int Echo(CommHandle *handle, const void *request, uint32_t length)
{
    const auto *m = static_cast<const Vrx::MsgProto *>(request);
    ++g_served;
    return VrxSendMsg(handle, m->data, length - kVrxMsgHeadLen);
}

TEST(Concurrency, ManySessionsAreServedAndTheServerStopsCleanly)
{
    hdcSimReset();
    ASSERT_EQ(VrxRegisterService(12, 10, nullptr, Echo, nullptr), 0);
    ASSERT_EQ(VrxRegisterService(12, 12, nullptr, Echo, nullptr), 0);
    ASSERT_EQ(VrxComponentServerStartup(Vrx::VrxServerInitInfo{12, 0, -1}), 0);
    ASSERT_TRUE(dtest::WaitFor([] { return dtest::UnixListening(isolate::Root() + "/var/lib/varnok/hdc/dev0/svc12"); },
                               30000));
    constexpr int kThreads = 8, kEach = 12;
    std::atomic<int> ok{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                wirepeer::Peer p;
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                wirepeer::Msg m;
                if (p.Connect(0, 12) && p.SendMsg(wirepeer::Data(i % 2 == 0 ? 13 : 17, 6, text)) == 0 &&
                    p.RecvMsg(m, 30000) == 0 && m.payload == text) {
                    ++ok;
                }
            }
        });
    }
    for (auto &h : hosts) {
        h.join();
    }
    EXPECT_EQ(ok, kThreads * kEach);
    EXPECT_EQ(VrxComponentServerCleanup(12), 0);
}

TEST(Concurrency, OptionsRegisteredFromManyThreads)
{
    std::vector<std::thread> ts;
    std::atomic<int> kept{0};
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                std::unique_ptr<Vrx::VrxCommOpt> opt = Vrx::CreateCommOpt(0);
                if (Vrx::VrxCommOptManager::GetInstance().Register(opt) && opt) {
                    ++kept;
                }
                CommHandle h = Vrx::MakeHandle(3, 1);
                Vrx::VrxCommOptManager::GetInstance().Write(h, "x", 1, 0);
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    EXPECT_GE(kept, 8 * 50 - 1) << "every registration but the first keeps its option";
}

TEST(Concurrency, QueueBetweenManyProducersAndConsumers)
{
    Vrx::BoundQueue<unsigned long> q(4);
    constexpr int kProducers = 4, kEach = 500;
    std::atomic<unsigned long> sum{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p) {
        ts.emplace_back([&, p] {
            for (int i = 1; i <= kEach; ++i) {
                q.Push(static_cast<unsigned long>(p * kEach + i));
            }
        });
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                unsigned long v = 0;
                q.Pop(v);
                sum += v;
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    const unsigned long n = kProducers * kEach;
    EXPECT_EQ(sum, n * (n + 1) / 2);
}

class Spin : public Vrx::Runnable {
public:
    std::atomic<int> turns{0};
    void Run() override
    {
        while (!IsStopRequested()) {
            ++turns;
            std::this_thread::yield();
        }
    }
};

TEST(Concurrency, StopFromAnotherThreadWhileTheStarterJoins)
{
    for (int round = 0; round < 5; ++round) {
        Spin s;
        ASSERT_EQ(s.Start(), 0);
        std::thread stopper([&] { s.Stop(); });
        EXPECT_EQ(s.Join(), 0);
        stopper.join();
        EXPECT_FALSE(s.IsRunning());
    }
}

} // namespace
