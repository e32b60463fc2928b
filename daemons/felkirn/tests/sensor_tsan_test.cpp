// Concurrent events on one node: one HAL update per change.
#include "sensor_reporter.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace Felkirn;

const std::string g_root = felkirn_test::Root();

TEST(SensorRace, OneUpdatePerChange)
{
    felkirn_test::WriteFile("/etc/varnok/devices", "0 0\n1 1\n");
    SensorNodeEventReporter r;
    SensorNodeInfo node{"pessolm", 0x602, 0x27, -1};
    ASSERT_TRUE(r.RegisterSensorNode(node));
    // Each round, every thread reports the same new event; only one of them
    // may get through the change test.
    constexpr int kRounds = 50;
    constexpr int kThreads = 4;
    for (int round = 1; round <= kRounds; ++round) {
        std::atomic<int> go{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) {
            ts.emplace_back([&] {
                go.fetch_add(1);
                while (go.load() < kThreads) {
                }
                r.ReportEvent(node, static_cast<uint32_t>(round % 2));
            });
        }
        for (auto &t : ts) {
            t.join();
        }
    }
    size_t updates = 0;
    for (const std::string &l :
         felkirn_test::Lines(felkirn_test::ReadFile(g_root + "/var/lib/varnok/sensor/journal"))) {
        updates += l.compare(0, 7, "update ") == 0 ? 1 : 0;
    }
    EXPECT_EQ(updates, static_cast<size_t>(kRounds) * 2u);  // every round changes, two devices
    EXPECT_TRUE(r.UnregisterAllSensorNodes());
}

} // namespace
