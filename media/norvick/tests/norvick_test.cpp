// The driver abstraction loaded over the OS abstraction and the black box,
// with and without the services it binds by name.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include <hw/regbank.h>
#include <linux/kallsyms.h>

#include "belstrin.h"
#include "drv_abstract.h"
#include "dulvarn.h"

// Exported by the nvtest_services module.
int nvtest_pg_calls(u64 *last_req);

namespace {

#define NV(fn) SIM_EXPORT(fn)

class NorvickTest : public simtest::KernelTest {
protected:
    void load_base(const char *quintrel_params = "")
    {
        ASSERT_EQ(sim_module_load("quintrel", quintrel_params), 0);
        ASSERT_EQ(sim_module_load("dulvarn"), 0);
    }
    void load_norvick() { ASSERT_EQ(sim_module_load("norvick"), 0); }
};

TEST_F(NorvickTest, AbsentServicesGiveTheirFixedResults)
{
    load_base();
    load_norvick();
    EXPECT_EQ(NV(drval_dms_sensor_register)(nullptr, nullptr), 52);
    EXPECT_EQ(NV(drval_dms_sensor_node_unregister)(nullptr), 52);
    EXPECT_EQ(NV(drval_dms_register_dev_node)(nullptr), -52);
    EXPECT_EQ(NV(drval_qos_node_register)(nullptr), 0);
    NV(drval_qos_node_unregister)(nullptr);
    NV(drval_dfm_struct_final)(nullptr, 0, 0);
    EXPECT_EQ(NV(drval_get_soc_type)(), 15u);
    EXPECT_EQ(NV(drval_svm_check_mem_attribute)(0, 0, 0, 0), -52);
    EXPECT_EQ(NV(drval_hal_kernel_send_ipc_to_lp_async)(0, 0, 0, nullptr, 0), -52);
    EXPECT_EQ(NV(drval_lpm_freqscaling_handle)(1, 2, 3), -52);
    EXPECT_EQ(NV(drval_fpdc_register_fault_notifier)(1, nullptr), -52);
    EXPECT_EQ(NV(drval_eskarn_get_pfvf_id_by_devid)(0, nullptr, nullptr), -52);
    u64 map = 0;
    EXPECT_EQ(NV(drval_get_pg_info)(0, nullptr, &map), -52);
    EXPECT_EQ(NV(drval_devdrv_get_devinfo)(0, nullptr), -52);
    for (auto *check : {NV(drval_dynamic_power_ctrl_support), NV(ckfn_drval_svm_check_mem_attribute),
                        NV(drval_check_dfm_support), NV(drval_check_ras_dms_support),
                        NV(ckfn_drval_devdrv_query_process_host_pid),
                        NV(ckfn_drval_container_logical_id_to_physical_id), NV(ckfn_drval_eskarn_register_client),
                        NV(ckfn_drval_eskarn_unregister_client), NV(ckfn_drval_eskarn_get_pfvf_id_by_devid),
                        NV(drval_check_pg_info_support)})
        EXPECT_EQ(check(), 0);
    // No module provides the statistics symbols: 0, nothing called.
    EXPECT_EQ(NV(drval_pfstat_create_errno)(nullptr, nullptr), 0);
    EXPECT_EQ(NV(drval_pfstat_get_per)(nullptr, 0, nullptr), 0);
    EXPECT_EQ(NV(drval_pfstat_inc_dot)(nullptr, 0), 0);
}

TEST_F(NorvickTest, BoundServicesAreCalledAndReleasedAtUnload)
{
    load_base();
    ASSERT_EQ(sim_module_load("nvtest_services"), 0);
    load_norvick();
    EXPECT_EQ(sim_module_refcount("nvtest_services"), 3) << "device node, SoC type, pg info";
    EXPECT_EQ(NV(drval_dms_register_dev_node)(nullptr), 7);
    EXPECT_EQ(NV(drval_dms_sensor_register)(nullptr, nullptr), 52) << "still absent: +52";
    EXPECT_EQ(NV(drval_check_ras_dms_support)(), 1);
    EXPECT_EQ(NV(drval_check_pg_info_support)(), 1);
    EXPECT_EQ(NV(drval_get_soc_type)(), 3u);
    EXPECT_EQ(sim_module_unload("nvtest_services"), -EWOULDBLOCK) << "norvick holds it";
    EXPECT_EQ(sim_module_unload("norvick"), 0);
    EXPECT_EQ(sim_module_refcount("nvtest_services"), 0) << "every reference returned";
    EXPECT_EQ(sim_module_unload("nvtest_services"), 0);
}

TEST_F(NorvickTest, PgInfoNeedsAHolderAndPassesTheRequestValue)
{
    load_base();
    ASSERT_EQ(sim_module_load("nvtest_services"), 0);
    load_norvick();
    auto *calls = NV(nvtest_pg_calls);
    u64 last = 0, map = 0;
    EXPECT_EQ(NV(drval_get_pg_info)(1, nullptr, &map), -1);
    void *empty_holder[1] = {nullptr};
    EXPECT_EQ(NV(drval_get_pg_info)(1, empty_holder, &map), -1);
    EXPECT_EQ(calls(&last), 0) << "refused without calling the service";
    u64 req = 0x1122334455667788ull;
    void *holder[1] = {&req};
    EXPECT_EQ(NV(drval_get_pg_info)(1, holder, &map), 0);
    EXPECT_EQ(calls(&last), 1);
    EXPECT_EQ(last, req);
    EXPECT_EQ(map, 0xF1ull);
}

TEST_F(NorvickTest, SocTypeIs15WhenTheServiceErrs)
{
    load_base();
    ASSERT_EQ(sim_module_load("nvtest_services", "soc_ret=-22"), 0);
    load_norvick();
    EXPECT_EQ(NV(drval_get_soc_type)(), 15u);
}

TEST_F(NorvickTest, SocTypeFromBelstrin)
{
    hw_regbank *bank = hw_regbank_create("chipinfo", BDCFG_CHIP_INFO_BASE, BDCFG_CHIP_INFO_SIZE);
    ASSERT_NE(bank, nullptr);
    hw_regbank_poke32(bank, BDCFG_CHIP_INFO_OFFSET, (0x7262u << 4) | 1);
    load_base();
    ASSERT_EQ(sim_module_load("belstrin"), 0);
    load_norvick();
    EXPECT_EQ(NV(drval_get_soc_type)(), 5u);
}

TEST_F(NorvickTest, LateFrequencyScalingIsFoundLateDeviceInfoNever)
{
    load_base();
    load_norvick();
    EXPECT_EQ(NV(drval_lpm_freqscaling_handle)(1, 2, 3), -52);
    ASSERT_EQ(sim_module_load("nvtest_late"), 0);
    EXPECT_EQ(NV(drval_lpm_freqscaling_handle)(1, 2, 3), 6);
    u32 gear = 0;
    EXPECT_EQ(NV(drval_lpm_freqscaling_get_curr_freq_gear)(2, 5, &gear), 0);
    EXPECT_EQ(gear, 25u);
    u32 info = 0;
    EXPECT_EQ(NV(drval_devdrv_get_devinfo)(0, &info), -52);
    EXPECT_EQ(sim_module_refcount("nvtest_late"), 2) << "one per late-bound slot";
    EXPECT_EQ(sim_module_unload("norvick"), 0);
    EXPECT_EQ(sim_module_refcount("nvtest_late"), 0);
    // Reloaded, norvick finds the device information at load.
    load_norvick();
    EXPECT_EQ(NV(drval_devdrv_get_devinfo)(4, &info), 0);
    EXPECT_EQ(info, 104u);
}

TEST_F(NorvickTest, ConcurrentFirstUseKeepsReferencesBalanced)
{
    load_base();
    load_norvick();
    ASSERT_EQ(sim_module_load("nvtest_late"), 0);
    auto *handle = NV(drval_lpm_freqscaling_handle);
    std::atomic<int> go{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            if (handle((u32)i, 1, 1) != i + 2)
                wrong++;
        });
    go = 1;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sim_module_refcount("nvtest_late"), 1);
    EXPECT_EQ(sim_module_unload("norvick"), 0);
    EXPECT_EQ(sim_module_refcount("nvtest_late"), 0);
}

TEST_F(NorvickTest, NumaNodeCounts)
{
    // Nodes holding device 0's AI CPUs: none, 65 (more than the 64 the
    // caller has room for), or nodes 1 and 3.
    std::vector<sim_numa_node> none(2, sim_numa_node{1UL << 30, -1, 0x2});
    std::vector<sim_numa_node> many(65, sim_numa_node{1UL << 30, -1, 0x1});
    std::vector<sim_numa_node> two = {{1UL << 30, -1, 0}, {1UL << 30, -1, 1}, {1UL << 30, -1, 0}, {1UL << 30, -1, 1}};
    const struct {
        const char *name;
        const std::vector<sim_numa_node> *nodes;
        int expect;
    } cases[] = {{"no node", &none, -1}, {"65 nodes", &many, -1}, {"nodes 1 and 3", &two, 2}};
    for (const auto &c : cases) {
        sim_reset();
        sim_numa_set_nodes(*c.nodes);
        load_base();
        load_norvick();
        u32 nids[64] = {};
        EXPECT_EQ(NV(drval_numa_get_nid)(0, nids, 0), c.expect) << c.name;
        if (c.expect == 2) {
            EXPECT_EQ(nids[0], 1u);
            EXPECT_EQ(nids[1], 3u);
        }
    }
}

TEST_F(NorvickTest, BlackBoxForwards)
{
    load_base();
    load_norvick();
    struct bbox_module_ops ops = {10, [](const void *, bbox_dump_done_t) {}, nullptr};
    struct bbox_module_result res = {};
    EXPECT_EQ(NV(drval_bbox_register_module)(&ops, &res), 0);
    EXPECT_NE(res.log_addr, 0u);
    EXPECT_EQ(NV(drval_bbox_unregister_module)(0x30A), 0) << "only the low 8 bits are passed";
    EXPECT_FALSE(NV(dulvarn_test_registered)(10));
    u8 exc[BBOX_EXCEPTION_RECORD_SIZE] = {0x03, 0x50, 0x14, 0xA6};
    EXPECT_NE(NV(drval_bbox_register_exception)(exc), 0);
    u8 rep[BBOX_REPORT_SIZE] = {0, 0, 0, 0, 0x03, 0x50, 0x14, 0xA6};
    EXPECT_EQ(NV(drval_bbox_exception_report)(rep), 0);
    EXPECT_EQ(NV(drval_bbox_unregister_exception)(0xA6145003), 0);
    NV(dulvarn_test_fail)(-EIO, 1);
    EXPECT_EQ(NV(drval_bbox_exception_report)(rep), -EIO) << "the service's failure passes through";
}

}  // namespace
