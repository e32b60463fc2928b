// The encoder unit under concurrent callers in real time: the scheduler's
// power switch of a core, starts and error completions on the others,
// register dumps, sensor scans, fault records, suspend and resume, all at
// once. Nothing may race (ThreadSanitizer) and nothing may sleep inside
// the clock locks (the layer's atomic-context check stays silent).
#include <atomic>
#include <thread>

#include "cadwenor.h"
#include "vpu_fixture.h"

namespace {

using vputest::logged;

class VpuConcurrent : public vputest::VpuTest {
protected:
    VpuConcurrent()
    {
        real_time_ = true;
        chip_type_ = 2;  // three cores, and suspend and resume act
        cores_ = {3};
    }
};

TEST_F(VpuConcurrent, PowerStartsDumpsScansAndSleep)
{
    void **t = slots();
    auto read_int = (u32(*)(u32))t[VPU_READ_INT];
    auto clear = (void (*)(u32))t[VPU_CLEAR_INT];
    auto start = (u32(*)(u32, s32))t[VPU_START_VEDU];
    auto record = (void (*)(u32, u32))t[VPU_UPDATE_INT_ERR_RECORD];
    auto need_reset = (u32(*)(u32))t[VPU_IS_NEED_RESET_AFTER_INT_PROC];
    auto reset = (int (*)(u32))t[VPU_RESET];
    auto debug = (int (*)(u32))t[VPU_OUTPUT_DEBUG_INFO];
    auto disable = media_slot(QM_ID_CHNL, CHNL_DISABLE_VPU, static_cast<decltype(&chnl_disable_vpu)>(nullptr));
    ASSERT_NE(disable, nullptr);
    // The test drives the cores itself.
    for (u32 g = 0; g < 3; g++)
        ASSERT_EQ(disable(ctx(0), g), 0);

    std::atomic<bool> stop{false};
    std::atomic<u32> completions{0};
    std::vector<std::thread> threads;
    // The scheduler switching core 2's power.
    threads.emplace_back([&] {
        for (u32 n = 0; !stop.load(); n++)
            vedu_power(2, n & 1);
    });
    // Starts on cores 0 and 1, each ending on the read-port error (no
    // image), recorded and followed by a reset when asked for.
    for (u32 g = 0; g < 2; g++)
        threads.emplace_back([&, g] {
            while (!stop.load()) {
                vedu_power(g, 1);
                start(g, (s32)g);
                u32 st = 0;
                for (int k = 0; k < 200 && !(st = read_int(g)) && !stop.load(); k++)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                if (!st)
                    continue;
                completions++;
                record(g, st | HW_VEDU_ST_WR_ERR);
                clear(g);
                if (need_reset(g))
                    (void)reset(g);
            }
        });
    // Register dumps and sensor scans of every core.
    threads.emplace_back([&] {
        while (!stop.load())
            for (u32 g = 0; g < 3; g++)
                (void)debug(g);
    });
    threads.emplace_back([&] {
        while (!stop.load())
            for (u32 g = 0; g < 3; g++) {
                dms_sensor_event_data data = {};
                std::string node = "VEDU_" + std::to_string(g);
                (void)SIM_EXPORT(cadwenor_sensor_scan)(node.c_str(), 0xC0, &data);
                EXPECT_LE(data.event_count, 16u);
                data = {};
                (void)SIM_EXPORT(cadwenor_sensor_scan)(node.c_str(), 0xC4, &data);
            }
    });
    // Suspend and resume while all that runs.
    for (int n = 0; n < 5; n++) {
        EXPECT_EQ(sim_pm_suspend(), 0);
        EXPECT_EQ(sim_pm_resume(), 0);
    }
    ASSERT_TRUE(simtest::wait_until([&] { return completions.load() >= 20; }, "completions"));
    stop = true;
    for (std::thread &th : threads)
        th.join();

    EXPECT_FALSE(logged("BUG: sleeping function called from invalid context"));
    auto &faults = *SIM_EXPORT(g_vedu_fault_occur_info);
    EXPECT_GE(faults[0][VEDU_KIND_PPFD].occur_count + faults[1][VEDU_KIND_PPFD].occur_count, 20u);
    // Still working: a last start on core 0 completes.
    vedu_power(0, 1);
    clear(0);
    start(0, 0);
    EXPECT_TRUE(simtest::wait_until([&] { return read_int(0) != 0; }, "the last frame"));
}

}  // namespace
