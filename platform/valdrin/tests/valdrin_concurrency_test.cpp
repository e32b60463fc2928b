// SFC RAS interrupts raised on one thread while the device manager scans the
// fault nodes on another and the clock runs the restraint's unmask work.
#include "valdrin_fixture.h"

#include <atomic>
#include <thread>

namespace {

using valdrin_test::ValdrinTest;

TEST_F(ValdrinTest, InterruptsAgainstScans)
{
    load();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread scanner([&] {
        dms_sensor_event_data d;
        while (!stop.load()) {
            if (scan(0, &d) != 0 || d.event_count > 2)
                bad++;
        }
    });
    std::thread raiser([&] {
        for (int i = 0; i < 300; i++)
            hw_sfc_ras_raise(ras_, i % 3 == 0 ? HW_SFC_RAS_ERR_MEMORY : HW_SFC_RAS_ERR_IFU_ECC);
    });
    raiser.join();
    for (int i = 0; i < 80; i++)
        sim_time_advance_ms(5000);  // past any unmask delay
    sim_run_pending();
    stop = true;
    scanner.join();
    EXPECT_EQ(0, bad.load());
    dms_sensor_event_data d;
    ASSERT_EQ(0, scan(0, &d));
    // Errors that came while the work was pending, or piled up while the
    // source was masked, are lost as the hardware loses them; what was
    // queued is one event per status.
    EXPECT_GE(d.event_count, 1);
    EXPECT_LE(d.event_count, 2);
    EXPECT_EQ(HW_SFC_RAS_ENABLE_ALL, hw_sfc_ras_enabled(ras_));
}

}  // namespace
