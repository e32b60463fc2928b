// The module frame: the registry record's callbacks, the proc entry as a
// Python transcription of its formats writes it, and loads with the cores a
// device describes.
#include "jpege_fixture.h"
#include "kaspind.h"
#include "kaspind_perf.h"
#include "zelbrin.h"

namespace jpegetest {
namespace {

class ModuleTest : public JpegeTest {};

TEST_F(ModuleTest, RegistryCallbacks)
{
    cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(JPEGE_MOD_ID);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "jpege");
    EXPECT_EQ(m->pfn_get_ver_magic(), 20190131);
    EXPECT_EQ(m->pfn_bind, nullptr);
    EXPECT_EQ(m->pfn_notify, nullptr);
    int state = 0;
    m->pfn_query_state(&state);
    EXPECT_EQ(state, 17);
    // A second init while inited touches nothing.
    u32 writes = hw_engine_get_state(model_, 0).clock_writes;
    // Calling init again succeeds, and the unchanged count of clock writes shows that it did not
    // go near the hardware.
    EXPECT_EQ(m->pfn_init(nullptr), 0);
    EXPECT_EQ(hw_engine_get_state(model_, 0).clock_writes, writes);
    gate_all(7);
    // Cleared so that the message found next can only come from this call.
    sim_printk_clear();
    m->pfn_module_ref_ctrl(2);
    EXPECT_TRUE(sim_printk_contains("unsupport operate 2 "));
    void **t = media_table(JPEGE_MOD_ID);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[22], nullptr);
    // Slot 22 is the one gap among the 37 entries; all others must be filled, so a slot lost from
    // the table is reported with its number.
    for (int s = 0; s < 37; s++) {
        if (s != 22) {
            EXPECT_NE(t[s], nullptr) << s;
        }
    }
    EXPECT_EQ(JSLOT(JPEGE_SYS_RESET_CHN, jpege_sys_reset_chn)(), 0u);
}

TEST_F(ModuleTest, ProcEntryMatchesItsFormats)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    ASSERT_EQ(create(1, attr(48, 32, 2)), 0);
    Picture p = make_picture(1, 48, 32);
    jpege_frame_info d = place(p);
    d.send_time_us = ~0ull;  // no latency sample
    auto files = encode(0, d);
    ASSERT_EQ(files.size(), 1u);
    venc_stream_pack pk = last_pack_;
    // The pack's length includes 768 bytes besides the coded data. The next write position is
    // those 768 plus the coded size rounded up to 64: 1000 coded bytes would give 768 + 1024 =
    // 1792.
    u32 coded = pk.len - 768;
    u32 pos = 768 + ((coded + 63) & ~63u);
    jpege_chn_attr a0 = attr(48, 32, 0), a1 = attr(48, 32, 2);
    // 4096 + 1048576 = 1052672 bytes, of which the entry shows 0x80000 less as free, 528384.
    // Channel 1 writes straight to the caller's memory, so its buffer fields are all 0.
    u32 buf_len = 4096 + (1u << 20);
    char json[2048];
    snprintf(json, sizeof(json),
             "{\"devices\": 1, \"channels\": ["
             "{\"id\": 0, \"mjpeg\": 0, \"fmt\": 1, \"max_w\": 48, \"max_h\": 32, \"w\": 48, \"h\": 32, "
             "\"buf_size\": %u, \"zero_copy\": 0, \"quality\": 100, \"buf_len\": %u, \"free\": %u, \"mem\": %u, "
             "\"pictures\": 1, \"pos\": %u, \"base\": %llu, \"src_size\": %u, \"cycle_us\": %u},"
             "{\"id\": 1, \"mjpeg\": 0, \"fmt\": 0, \"max_w\": 48, \"max_h\": 32, \"w\": 48, \"h\": 32, "
             "\"buf_size\": %u, \"zero_copy\": 1, \"quality\": 100, \"buf_len\": 0, \"free\": 0, \"mem\": 0, "
             "\"pictures\": 0, \"pos\": 0, \"base\": 0, \"src_size\": 0, \"cycle_us\": 0}]}",
             a0.buf_size, buf_len, buf_len - 0x80000u, 4096u + 2103080u, pos, (unsigned long long)pk.phys,
             coded + 678, (2000u + 48u * 32u / 2u) / 500u, a1.buf_size);
    auto py = run_tool({"/usr/bin/python3", JPEGE_TEST_DIR "/jpege_proc_golden.py", json});
    ASSERT_EQ(py.status, 0) << py.err;
    // The whole text is compared, so a change of spacing in the entry fails as well and needs the
    // same change in the Python script.
    std::string got = read_file("/proc/umap/jpege");
    EXPECT_EQ(got, py.out);
}

TEST_F(ModuleTest, ProfilingReportsEachChannelsCoreTimeAndMemory)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    ASSERT_EQ(create(1, attr(48, 32, 2)), 0);
    Picture p = make_picture(1, 48, 32);
    ASSERT_EQ(encode(0, place(p)).size(), 1u);
    auto prof = std::make_unique<jpege_profiling>();
    // A pattern other than zero separates the entries the driver wrote as 0 from those it left
    // alone. Channel 1 exists but has coded nothing, so it must read 0.
    memset(prof.get(), 0xAB, sizeof(*prof));
    auto slot = JSLOT(JPEGE_PROFILING_DATA, jpege_profiling_data);
    ASSERT_EQ(slot(prof.get()), 0);
    // The core's cycles at 500 MHz; the ring's memory in KiB.
    EXPECT_EQ(prof->hard_time[0], (2000u + 48u * 32u / 2u) / 500u);
    // 2107176 bytes divided by 1024, rounded down to 2057. The time above is 2768 cycles at 500
    // per microsecond, rounded down to 5.
    EXPECT_EQ(prof->mem_kib[0], (4096u + 2103080u) / 1024u);
    EXPECT_EQ(prof->hard_time[1], 0u);
    EXPECT_EQ(prof->mem_kib[1], 0u);
    // Entries of channels that do not exist are left as they were.
    EXPECT_EQ(prof->hard_time[2], 0xABABABABu);
    EXPECT_EQ(prof->mem_kib[511], 0xABABABABABABABABull);
    EXPECT_EQ(slot(nullptr), (s32)JPEGE_ERR_NULL);
}

// The scheduler's per-core rates as the test sets them.
u32 g_rates[8];
// Answers only for the type, device and cores the test sets up; any other query gets 0 and cannot
// add to a mean.
u32 fake_core_rate(u32 type, u32 dev, u32 core) { return type == 4 && dev == 0 && core < 8 ? g_rates[core] : 0; }

TEST_F(ModuleTest, UsageIsSampledEverySecondAsTheRoundedUpMeanOfAVfsCores)
{
    void **chnl = media_table(QM_ID_CHNL);
    ASSERT_NE(chnl, nullptr);
    // Kept so that the real function can be put back at the end; the table belongs to another
    // module.
    void *saved = chnl[CHNL_GET_VPU_CORE_RATE];
    chnl[CHNL_GET_VPU_CORE_RATE] = (void *)fake_core_rate;
    // VF 0 owns cores 0 and 1, VF 1 cores 2 to 7, VF 2 none.
    memset(g_rates, 0, sizeof(g_rates));
    // Cores 0 and 1 average 10.5, which has to be reported as 11. Core 2 alone carries the load of
    // the second group, and 30 over six cores is exactly 5.
    g_rates[0] = 10;
    g_rates[1] = 11;
    g_rates[2] = 30;
    for (u32 c = 2; c < 8; c++)
        SIM_EXPORT(mtest_venc_set_vf)(0, c, 1);
    auto usage = [](u32 vf) {
        u32 r[5] = {};
        EXPECT_EQ(SIM_EXPORT(dvpp_get_dvpp_utilization)(0, vf, r), 0u);
        return r[3];
    };
    // Half a second past the first sample, so the next step of one second crosses exactly one more
    // sampling point.
    sim_time_advance_ms(1500);
    EXPECT_EQ(usage(0), 11u);
    EXPECT_EQ(usage(1), 5u);  // 30 over six cores
    EXPECT_EQ(usage(2), 0u);
    // The next sample a second later sees the new rates.
    g_rates[0] = g_rates[1] = 40;
    sim_time_advance_ms(1000);
    EXPECT_EQ(usage(0), 40u);
    chnl[CHNL_GET_VPU_CORE_RATE] = saved;
    for (u32 c = 2; c < 8; c++)
        SIM_EXPORT(mtest_venc_set_vf)(0, c, 0);
}

class ProbeTest : public JpegeTest {
protected:
    // Set in the constructor because the base SetUp, which runs later, reads it. The tests load
    // the module themselves and can check the result.
    ProbeTest() { load_ruskent_ = false; }
};

struct ProbeCase {
    unsigned cores;
    unsigned loads;  // no padding: the case prints the same in every run
};

class ProbeLimitTest : public ProbeTest, public testing::WithParamInterface<ProbeCase> {
protected:
    // The number of cores must be known before SetUp describes the device, so it is passed on
    // here.
    ProbeLimitTest() { jpege_cores_ = GetParam().cores; }
};

TEST_P(ProbeLimitTest, EveryDescribedCoreUpToEightLoads)
{
    sim_printk_clear();
    gate_all(7);
    int r = sim_module_load("ruskent", "");
    if (GetParam().loads) {
        ASSERT_EQ(r, 0) << log_with("jpege");
        // Added by hand because the fixture did not do this load itself.
        loaded_.push_back("ruskent");
        EXPECT_NE(media_table(JPEGE_MOD_ID), nullptr);
        EXPECT_FALSE(read_file("/proc/umap/jpege").empty());
    } else {
        EXPECT_NE(r, 0);
        EXPECT_TRUE(sim_printk_contains("qmdvpp_jpege_probe failed!"));
        EXPECT_EQ(media_table(JPEGE_MOD_ID), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, ProbeLimitTest,
                         testing::Values(ProbeCase{1, 1}, ProbeCase{8, 1}));

// Two devices of eight cores fill the core table (the media common module
// describes no third device and no ninth core of one).
class TwoDeviceTest : public ProbeTest {
protected:
    TwoDeviceTest()
    {
        jpege_cores_ = 8;
        more_chips({8});
    }
};

TEST_F(TwoDeviceTest, SixteenCoresOfTwoDevicesRegister)
{
    ASSERT_EQ(sim_module_load("ruskent", ""), 0) << log_with("jpege");
    loaded_.push_back("ruskent");
    void **chnl = media_table(QM_ID_CHNL);
    auto registered = (decltype(&chnl_check_registered))chnl[CHNL_CHECK_REGISTERED];
    EXPECT_NE(registered(0x50, 0), 0u);
    EXPECT_NE(registered(0x50, 1), 0u);
}

// The scheduler refuses device 1's cores; what it registered before goes.
void *g_real_register;
chnl_ctx *register_but_device_1(const chnl_vpu_info *info)
{
    // Refusing only the second device means that device 0 is already registered when the load
    // fails, so there is something to undo.
    if (info->device_id == 1)
        return nullptr;
    return ((decltype(&chnl_register_vpu))g_real_register)(info);
}

TEST_F(TwoDeviceTest, DeviceOneFailingItsRegistrationUnwindsDeviceZero)
{
    void **chnl = media_table(QM_ID_CHNL);
    auto registered = (decltype(&chnl_check_registered))chnl[CHNL_CHECK_REGISTERED];
    // The real function has to be saved before the replacement goes in, since the replacement
    // calls it for device 0.
    g_real_register = chnl[CHNL_REGISTER_VPU];
    chnl[CHNL_REGISTER_VPU] = (void *)register_but_device_1;
    gate_all(7);
    sim_printk_clear();
    EXPECT_NE(sim_module_load("ruskent", ""), 0);
    // Put back before the checks, so that the second load registers through the real function.
    chnl[CHNL_REGISTER_VPU] = g_real_register;
    EXPECT_TRUE(sim_printk_contains("chnlctx handle is invalid! device:1"));
    EXPECT_TRUE(sim_printk_contains("JPEG device 1 init failed."));
    // Neither device may remain registered, including device 0, whose own registration had
    // succeeded.
    EXPECT_EQ(registered(0x50, 0), 0u);
    EXPECT_EQ(registered(0x50, 1), 0u);
    EXPECT_EQ(media_table(JPEGE_MOD_ID), nullptr);
    // Nothing was left behind: the next load registers both devices.
    ASSERT_EQ(sim_module_load("ruskent", ""), 0) << log_with("jpege");
    loaded_.push_back("ruskent");
    EXPECT_NE(registered(0x50, 0), 0u);
    EXPECT_NE(registered(0x50, 1), 0u);
}

// Device descriptions the media common module never hands out: the probe
// refuses them whole rather than writing past the core table or filing a
// core under a device the table has no room for.
dvpp_device_info *(*g_real_info)();
dvpp_device_info g_info_copy;
void (*g_info_change)(dvpp_device_info &);
dvpp_device_info *changed_info()
{
    // A fresh copy on each call, so the change is applied to the real description however often
    // the probe asks. The copy is global because the returned pointer has to outlive the call.
    g_info_copy = *g_real_info();
    g_info_change(g_info_copy);
    return &g_info_copy;
}

TEST_F(TwoDeviceTest, DescriptionsBeyondTheCoreTableAreRefused)
{
    void **comm = media_table(QM_ID_DVPP_COMM);
    ASSERT_NE(comm, nullptr);
    void **chnl = media_table(QM_ID_CHNL);
    auto registered = (decltype(&chnl_check_registered))chnl[CHNL_CHECK_REGISTERED];
    g_real_info = (decltype(g_real_info))comm[DVPP_COMM_GET_DEVICE_INFO];
    // The cases below rely on this: with 16 cores, index 15 is the last one and index 16 lies just
    // past the table.
    ASSERT_EQ(g_real_info()->jpege_info.module_num, 16u);
    struct Case {
        const char *name;
        void (*change)(dvpp_device_info &);
        const char *line;
    };
    const Case cases[] = {
        {"17 cores",
         [](dvpp_device_info &i) {
             // The extra entry repeats a valid core, so the count of 17 is what the probe has to
             // object to.
             i.jpege_info.module_info[16] = i.jpege_info.module_info[15];
             i.jpege_info.module_num = 17;
         },
         "jpege core num 17 is more than 16!"},
        {"a core of device 2",
         [](dvpp_device_info &i) { i.jpege_info.module_info[15].chip_id = 2; },
         "jpege core 15 of device 2 has no place in the core table!"},
        {"a ninth core of device 0",
         [](dvpp_device_info &i) { i.jpege_info.module_info[8].chip_id = 0; },
         "jpege core 8 of device 0 has no place in the core table!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before the load, because changed_info() calls through it.
        g_info_change = c.change;
        comm[DVPP_COMM_GET_DEVICE_INFO] = (void *)changed_info;
        gate_all(7);
        sim_printk_clear();
        EXPECT_NE(sim_module_load("ruskent", ""), 0);
        // Restored right after the load, so each case starts from the real description and so does
        // the final load.
        comm[DVPP_COMM_GET_DEVICE_INFO] = (void *)g_real_info;
        EXPECT_TRUE(sim_printk_contains(c.line)) << log_with("jpege");
        EXPECT_TRUE(sim_printk_contains("qmdvpp_jpege_probe failed!"));
        // All three descriptions also contain valid cores, yet none may be registered: the probe
        // refuses the whole description and does not just skip the bad core.
        EXPECT_EQ(registered(0x50, 0), 0u);
        EXPECT_EQ(registered(0x50, 1), 0u);
        EXPECT_EQ(media_table(JPEGE_MOD_ID), nullptr);
    }
    // The real description still loads.
    ASSERT_EQ(sim_module_load("ruskent", ""), 0) << log_with("jpege");
    loaded_.push_back("ruskent");
    EXPECT_NE(registered(0x50, 1), 0u);
}

}  // namespace
}  // namespace jpegetest
