// The JPEG decoder module on the JPEG core model: load with its cores
// registered with the channel scheduler and powered, contexts by VF and
// the channel count, a picture of a user process parsed, prepared,
// programmed through slot 5 and read back through slot 6 with its planes
// equal to libjpeg-turbo's, refused programming, the register layer's
// range checks, power time-outs and dumps, and the fault records reported
// to the device manager.
#include "mtest_jpegdchan.h"
#include "vestrom_fixture.h"

namespace {

using namespace vestromtest;

TEST_F(VestromTest, LoadRegistersAndPowersTheCores)
{
    // The load powered the cores; the scheduler gates an idle core's clock
    // on this chip through the power operation.
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(top_reg(i, 0x200) & 1, SIM_EXPORT(jpegd_get_power_state)(i)) << "core " << i;
        EXPECT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(i, 1), 0);
        EXPECT_EQ(top_reg(i, 0x200) & 1, 1u) << "core " << i << " clock";
        EXPECT_EQ(hw_regbank_access_read(hw_regbank_find(hw_jpegd_cvdr_base(j_, i), 4), i ? 0x1580 : 0x1570, 4) >> 24 & 1,
                  0u) << "core " << i << " read port left drained";
    }
    for (int s = 0; s < JPEGD_EXPORT_SLOTS; s++)
        EXPECT_NE(media_table(QM_ID_JPEGD)[s], nullptr) << "slot " << s;
    auto ctx = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<decltype(&chnl_get_ctx_by_type)>(nullptr))(JPEGD_CALC_TYPE, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->vpu_num, 2);
    EXPECT_STREQ(ctx->vpus[1].name, "JPEGD_1");
    EXPECT_EQ(SIM_EXPORT(jpegd_module_set_ref)(), 0);
}

TEST_F(VestromTest, ContextsByVfAndTheChannelCount)
{
    auto get = slot<decltype(jpegd_get_handle)>(JPEGD_GET_HANDLE);
    auto rel = slot<decltype(jpegd_release_handle)>(JPEGD_RELEASE_HANDLE);
    // VF 0 owns every core no VF reserved, also the entries beyond the
    // device's cores.
    std::vector<jpegd_dec_ctx *> got;
    for (int i = 0; i < 56; i++) {
        jpegd_dec_ctx *c = get(5, 0);
        ASSERT_NE(c, nullptr) << i;
        got.push_back(c);
    }
    EXPECT_EQ(get(5, 0), nullptr);
    EXPECT_EQ(get(5, 3), nullptr);     // a VF that owns no core
    EXPECT_EQ(get(2 << 8, 0), nullptr);  // a device that does not exist
    rel(got[7], 5);
    EXPECT_EQ(get(9, 0), got[7]);  // the lowest free one
    for (jpegd_dec_ctx *c : got)
        rel(c, 5);
    rel(nullptr, 5);

    auto create = slot<decltype(jpegd_create_chn)>(JPEGD_CREATE_CHN);
    auto destroy = slot<decltype(jpegd_destroy_chn)>(JPEGD_DESTROY_CHN);
    sim_printk_clear();
    EXPECT_EQ(destroy(), 0);
    EXPECT_TRUE(log_has("Created JPEGD chn num 0 is abnormal, can't destroy jpegd"));
    // The channels hold the module loaded.
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(create(), 0);
    EXPECT_NE(sim_module_unload("vestrom"), 0);
    EXPECT_EQ(destroy(), 0);
    EXPECT_EQ(destroy(), 0);
}

// Reserving a core for a VF (slots 7 and 8): its context goes to that
// VF's channels only; the release gives it back to VF 0.
TEST_F(VestromTest, VfReservationDecidesWhichContextsAChannelGets)
{
    auto init = slot<decltype(jpegd_hardware_calc_init)>(JPEGD_HARDWARE_CALC_INIT);
    auto uninit = slot<decltype(jpegd_hardware_calc_uninit)>(JPEGD_HARDWARE_CALC_UNINIT);
    auto get = slot<decltype(jpegd_get_handle)>(JPEGD_GET_HANDLE);
    auto rel = slot<decltype(jpegd_release_handle)>(JPEGD_RELEASE_HANDLE);
    u32 owners[4] = {9, 9, 9, 9};
    ASSERT_EQ(init(0, 3, 1, owners, 4), 0);
    EXPECT_EQ(owners[0], 3u);
    EXPECT_EQ(owners[1], 0u);
    EXPECT_EQ(init(0, 4, 5, owners, 4), -1);  // more cores than are free
    jpegd_dec_ctx *mine = get(7, 3);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(get(7, 3), nullptr);  // the VF has one core
    jpegd_dec_ctx *other = get(8, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    rel(mine, 7);
    rel(other, 8);
    EXPECT_EQ(uninit(0, 3, owners, 4), 0);
    EXPECT_EQ(owners[0], 0u);
    EXPECT_EQ(get(7, 3), nullptr);
    EXPECT_EQ(slot<decltype(jpegd_bind_vf_irq_to_cpu)>(JPEGD_BIND_VF_IRQ_TO_CPU)(0, 3), 0);
}

// Core interrupts are bound at registration: a core no VF owns to
// sys_get_cpu_id_by_index(device, core, 1), a VF's cores to that VF's
// processors in order; slot 12 binds one VF's cores again. A second
// registration while the device has its handle does nothing.
struct BindCall {
    u64 kind, line;
    u32 cpu;
};
std::vector<BindCall> g_binds;
int record_bind(u64 kind, u64 line, u32 cpu)
{
    g_binds.push_back({kind, line, cpu});
    return 0;
}
u32 cpu_by_index(u32 d, u32 c, u32 k) { return 100 + 10 * d + c + (k == 1 ? 0 : 50); }
u32 vf_cpu(u32 d, u32 vf, u32 i) { return 200 + 100 * d + 10 * vf + i; }

TEST_F(VestromTest, InterruptsBindToTheProcessorsOfTheirVfs)
{
    void **sys = media_table(QM_ID_SYS);
    ASSERT_NE(sys, nullptr);
    void *saved[3] = {sys[SYS_GET_CPU_ID_BY_INDEX], sys[SYS_GET_IRQ_AICPU_ID_BY_INDEX], sys[SYS_BIND_IRQ_TO_CPU]};
    sys[SYS_GET_CPU_ID_BY_INDEX] = (void *)cpu_by_index;
    sys[SYS_GET_IRQ_AICPU_ID_BY_INDEX] = (void *)vf_cpu;
    sys[SYS_BIND_IRQ_TO_CPU] = (void *)record_bind;
    cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_JPEGD);
    ASSERT_NE(m, nullptr);
    g_binds.clear();
    m->pfn_exit();
    ASSERT_EQ(m->pfn_init(nullptr), 0);
    ASSERT_EQ(g_binds.size(), 2u);
    for (u32 c = 0; c < 2; c++) {
        EXPECT_EQ(g_binds[c].kind, 1u) << c;
        EXPECT_EQ(g_binds[c].line, (u64)c << 32 | (kIrqBase + c)) << c;
        EXPECT_EQ(g_binds[c].cpu, 100 + c) << c;
    }
    u32 owners[4] = {};
    ASSERT_EQ(slot<decltype(jpegd_hardware_calc_init)>(JPEGD_HARDWARE_CALC_INIT)(0, 3, 2, owners, 4), 0);
    g_binds.clear();
    EXPECT_EQ(slot<decltype(jpegd_bind_vf_irq_to_cpu)>(JPEGD_BIND_VF_IRQ_TO_CPU)(0, 3), 0);
    ASSERT_EQ(g_binds.size(), 2u);
    EXPECT_EQ(g_binds[0].cpu, 230u);
    EXPECT_EQ(g_binds[1].cpu, 231u);
    EXPECT_EQ(g_binds[1].line, (u64)1 << 32 | (kIrqBase + 1));
    g_binds.clear();
    EXPECT_EQ(slot<decltype(jpegd_bind_vf_irq_to_cpu)>(JPEGD_BIND_VF_IRQ_TO_CPU)(0, 4), 0);
    EXPECT_TRUE(g_binds.empty());  // VF 4 owns no core
    gate_all(7);
    sim_printk_clear();
    g_binds.clear();
    EXPECT_EQ(m->pfn_init(nullptr), 0);
    EXPECT_TRUE(log_has("JPEGD has been init"));
    EXPECT_TRUE(g_binds.empty());
    EXPECT_EQ(slot<decltype(jpegd_hardware_calc_uninit)>(JPEGD_HARDWARE_CALC_UNINIT)(0, 3, owners, 4), 0);
    sys[SYS_GET_CPU_ID_BY_INDEX] = saved[0];
    sys[SYS_GET_IRQ_AICPU_ID_BY_INDEX] = saved[1];
    sys[SYS_BIND_IRQ_TO_CPU] = saved[2];
}

// The registry's state and exit while a channel holds a context: busy,
// and the held context survives the exit until it is released.
TEST_F(VestromTest, RegistryExitWhileAContextIsHeld)
{
    struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_JPEGD);
    ASSERT_NE(m, nullptr);
    auto get = slot<decltype(jpegd_get_handle)>(JPEGD_GET_HANDLE);
    auto rel = slot<decltype(jpegd_release_handle)>(JPEGD_RELEASE_HANDLE);
    int state = 0;
    m->pfn_query_state(&state);
    EXPECT_EQ(state, QM_MOD_STATE_IDLE);
    jpegd_dec_ctx *c = get(3, 0);
    ASSERT_NE(c, nullptr);
    m->pfn_query_state(&state);
    EXPECT_EQ(state, QM_MOD_STATE_BUSY);
    m->pfn_exit();
    c->stream_len = 1;  // still the channel's to use
    rel(c, 3);          // freed here
    ASSERT_EQ(m->pfn_init(nullptr), 0);
    jpegd_dec_ctx *again = get(3, 0);
    ASSERT_NE(again, nullptr);
    rel(again, 3);
}

// A picture of a user process through slots 1, 4, 5 and 6 on core 0
// (taken from the scheduler so nothing else touches it), its planes read
// by the model through the SMMU with the process's identity.
TEST_F(VestromTest, PictureProgrammedThroughTheSlotsDecodes)
{
    bytes file = corpus_file("s2x2_101x75.jpg");
    ASSERT_FALSE(file.empty());
    // The library's planes of the original file, from a program of their
    // own (the decoding library is not used inside the kernel layer's
    // process).
    std::string path = mediatest::temp_file(file.data(), file.size(), ".jpg");
    mediatest::ToolResult ref = mediatest::run_tool({JPEGD_TJPLANES, path});
    unlink(path.c_str());
    ASSERT_EQ(ref.status, 0);
    // 4:2:0 planes: luma padded to 102 x 76, chroma 51 x 38.
    ASSERT_EQ(ref.out.size(), 102u * 76 + 2u * 51 * 38);
    bytes y(ref.out.begin(), ref.out.begin() + 102 * 76);
    bytes u(ref.out.begin() + 102 * 76, ref.out.begin() + 102 * 76 + 51 * 38);
    bytes v(ref.out.begin() + 102 * 76 + 51 * 38, ref.out.end());
    auto chnl = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<decltype(&chnl_get_ctx_by_type)>(nullptr))(JPEGD_CALC_TYPE, 0);
    ASSERT_EQ(media_slot(QM_ID_CHNL, CHNL_DISABLE_VPU, static_cast<decltype(&chnl_disable_vpu)>(nullptr))(chnl, 0), 0);
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(0, 1), 0);

    UserProcess p;
    uint8_t *stream = p.alloc(file.size() + 8);
    memcpy(stream, file.data(), file.size());
    const uint32_t out_len = 128 * 80 * 3 / 2;
    uint8_t *out = p.alloc(out_len);
    p.enter();
    dvpp_smmu_bind_info bind{};
    ASSERT_EQ(media_slot(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_BIND, static_cast<decltype(&dvpp_smmu_bind)>(nullptr))(&bind, 0, nullptr), 0u);

    jpegd_dec_ctx *c = slot<decltype(jpegd_get_handle)>(JPEGD_GET_HANDLE)(0, 0);
    ASSERT_NE(c, nullptr);
    fill(c, bind, stream, file.size(), out, 1);
    ASSERT_EQ(slot<decltype(jpegd_dec_parse)>(JPEGD_DEC_PARSE)(c), 0);
    ASSERT_EQ(slot<decltype(jpegd_start_one_frame)>(JPEGD_START_ONE_FRAME)(c, 1), 0);
    EXPECT_EQ(slot<decltype(jpegd_write_regs)>(JPEGD_WRITE_REGS)(c, 0x1234), -1);  // no core has that base
    ASSERT_EQ(slot<decltype(jpegd_write_regs)>(JPEGD_WRITE_REGS)(c, dec_base(0)), 0);
    ASSERT_TRUE(start_and_wait(0));
    ASSERT_EQ(slot<decltype(jpegd_read_regs)>(JPEGD_READ_REGS)(c, dec_base(0)), 0);
    EXPECT_EQ(c->status.finished, 1u);
    EXPECT_EQ(c->status.decode_error + c->status.cvdr_axi_rd_resp_err + c->status.cvdr_axi_wr_resp_err, 0u);
    EXPECT_EQ(SIM_EXPORT(jpegd_is_need_reset)(0), 0u);

    for (int r = 0; r < 75; r++)
        ASSERT_EQ(memcmp(out + r * 128, y.data() + r * 102, 101), 0) << "luma row " << r;
    const uint8_t *ch = out + 128 * 80;
    for (int r = 0; r < 38; r++)
        for (int x = 0; x < 51; x++) {
            ASSERT_EQ(ch[r * 128 + 2 * x], u[r * 51 + x]) << x << "," << r;
            ASSERT_EQ(ch[r * 128 + 2 * x + 1], v[r * 51 + x]) << x << "," << r;
        }

    // The first picture's status is cleared here, not left to the
    // scheduler's poll of the core (it runs at its own time).
    SIM_EXPORT(jpegd_clear_int)(0);

    // An output checked smaller than the picture's planes: both windows end
    // with it, and the core ends the picture with a write-bus error
    // without writing a byte.
    memset(out, 0x55, out_len);
    fill(c, bind, stream, file.size(), out, 1);
    ASSERT_EQ(slot<decltype(jpegd_dec_parse)>(JPEGD_DEC_PARSE)(c), 0);
    ASSERT_EQ(slot<decltype(jpegd_start_one_frame)>(JPEGD_START_ONE_FRAME)(c, 1), 0);
    c->vpu_config.out_size = 4096;
    ASSERT_EQ(slot<decltype(jpegd_write_regs)>(JPEGD_WRITE_REGS)(c, dec_base(0)), 0);
    ASSERT_TRUE(start_and_wait(0));
    ASSERT_EQ(slot<decltype(jpegd_read_regs)>(JPEGD_READ_REGS)(c, dec_base(0)), 0);
    EXPECT_EQ(c->status.cvdr_axi_wr_resp_err, 1u);
    for (uint32_t i = 0; i < out_len; i++)
        ASSERT_EQ(out[i], 0x55) << "written at " << i;
    SIM_EXPORT(jpegd_clear_int)(0);

    // A channel without an SMMU entry for the core's SMMU is refused.
    c->vpu_config.smmu.num = 0;
    sim_printk_clear();
    EXPECT_EQ(slot<decltype(jpegd_write_regs)>(JPEGD_WRITE_REGS)(c, dec_base(0)), -1);
    EXPECT_TRUE(log_has("match smmu:0 fail"));
    slot<decltype(jpegd_release_handle)>(JPEGD_RELEASE_HANDLE)(c, 0);
    media_slot(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND, static_cast<decltype(&dvpp_smmu_unbind)>(nullptr))(&bind, nullptr);
    EXPECT_EQ(media_slot(QM_ID_CHNL, CHNL_ENABLE_VPU, static_cast<decltype(&chnl_enable_vpu)>(nullptr))(chnl, 0), 0);
}

// The bus-error status is shared by the two cores of a top block: core
// 0's clear must not lose core 1's pending bus error, which core 1's
// read-back still reports.
TEST_F(VestromTest, SiblingsClearKeepsABusErrorForItsReadBack)
{
    auto chnl = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<decltype(&chnl_get_ctx_by_type)>(nullptr))(
        JPEGD_CALC_TYPE, 0);
    auto disable = media_slot(QM_ID_CHNL, CHNL_DISABLE_VPU, static_cast<decltype(&chnl_disable_vpu)>(nullptr));
    auto enable = media_slot(QM_ID_CHNL, CHNL_ENABLE_VPU, static_cast<decltype(&chnl_enable_vpu)>(nullptr));
    for (unsigned core = 0; core < 2; core++) {
        ASSERT_EQ(disable(chnl, core), 0);
        ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(core, 1), 0);
    }
    hw_regbank_access_write(top(1), 0x48, 0, 4);  // CVDR sources unmasked
    hw_engine_inject(hw_jpegd_engine(j_), 1, HW_ENGINE_FAULT_BUS_ERROR);
    ASSERT_TRUE(start_and_wait(1));
    ASSERT_EQ(hw_regbank_access_read(top(1), 0x4C, 4) & 1, 1u);
    SIM_EXPORT(jpegd_clear_int)(0);  // core 0's clear of the shared status
    EXPECT_EQ(hw_regbank_access_read(top(1), 0x4C, 4) & 3, 0u);
    jpegd_status st{};
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_read_regs)(dec_base(1), &st), 0);
    EXPECT_EQ(st.cvdr_axi_rd_resp_err, 1u);
    EXPECT_EQ(SIM_EXPORT(jpegd_is_need_reset)(1), 1u);
    st = {};
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_read_regs)(dec_base(1), &st), 0);
    EXPECT_EQ(st.cvdr_axi_rd_resp_err, 0u) << "reported once";
    for (unsigned core = 0; core < 2; core++)
        EXPECT_EQ(enable(chnl, core), 0);
}

// The register layer refuses core 112 with its out-of-range values and
// accepts 111; power control of a core already in that state writes
// nothing; a clock that never answers fails power on. Cores 0 and 1 are
// out of scheduling meanwhile: a scheduler pass with nothing to run would
// clock them off itself.
TEST_F(VestromTest, RangeChecksAndPowerTimeouts)
{
    auto chnl = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<decltype(&chnl_get_ctx_by_type)>(nullptr))(
        JPEGD_CALC_TYPE, 0);
    auto disable = media_slot(QM_ID_CHNL, CHNL_DISABLE_VPU, static_cast<decltype(&chnl_disable_vpu)>(nullptr));
    auto enable = media_slot(QM_ID_CHNL, CHNL_ENABLE_VPU, static_cast<decltype(&chnl_enable_vpu)>(nullptr));
    for (unsigned core = 0; core < 2; core++)
        ASSERT_EQ(disable(chnl, core), 0);
    struct {
        const char *name;
        std::function<u32(u32)> op;
        u32 out_of_range;
    } ops[] = {
        {"read_int", [](u32 v) { return SIM_EXPORT(jpegd_read_int)(v); }, 0xFFFFFFFFu},
        {"get_is_int_ok", [](u32 v) { return SIM_EXPORT(jpegd_get_is_int_ok)(v); }, 0},
        {"get_time_out", [](u32 v) { return SIM_EXPORT(jpegd_get_time_out)(v); }, 0xFFFFFFFFu},
        {"is_need_reset", [](u32 v) { return SIM_EXPORT(jpegd_is_need_reset)(v); }, 0},
        {"reset", [](u32 v) { return (u32)SIM_EXPORT(jpegd_reset)(v); }, 0xFFFFFFFFu},
        {"power", [](u32 v) { return (u32)SIM_EXPORT(jpegd_hal_power_ctrl)(v, 1); }, 0xFFFFFFFFu},
        {"debug", [](u32 v) { return (u32)SIM_EXPORT(jpegd_drv_output_debug_info)(v); }, 0xFFFFFFFFu},
    };
    for (auto &o : ops) {
        sim_printk_clear();
        EXPECT_EQ(o.op(112), o.out_of_range) << o.name;
        EXPECT_TRUE(log_has("vpu_id:112 out of range:[0, 112)")) << o.name;
        sim_printk_clear();
        (void)o.op(111);
        EXPECT_FALSE(log_has("out of range")) << o.name;
    }
    EXPECT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(0, 1), 0);
    hw_regbank_log_clear(top(0));
    EXPECT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(0, 1), 0);
    EXPECT_EQ(hw_regbank_log_count(top(0)), 0u);

    EXPECT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 0), 0);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(1), 0u);
    sim_printk_clear();
    EXPECT_EQ(SIM_EXPORT(jpegd_drv_output_debug_info)(1), -1);
  // unclocked: not read
    hw_jpegd_set_polls(j_, 1, HW_JPEGD_HS_CLOCK, -1);
    sim_printk_clear();
    EXPECT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 1), -1);
    EXPECT_TRUE(log_has("set jpegd_1 clk reg failed"));
    EXPECT_TRUE(log_has("JPEG[1] fail to enable clock"));
    EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(1), 0u);
    hw_jpegd_set_polls(j_, 1, HW_JPEGD_HS_CLOCK, 2);
    EXPECT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 1), 0);
    // A drain that never answers fails the power off; the core stays on.
    hw_jpegd_set_polls(j_, 1, HW_JPEGD_HS_DRAIN, -1);
    sim_printk_clear();
    EXPECT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 0), -1);
    EXPECT_TRUE(log_has("JPEG[1] fail to check cvdr write state"));
    EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(1), 1u);
    hw_jpegd_set_polls(j_, 1, HW_JPEGD_HS_DRAIN, 0);
    for (unsigned core = 0; core < 2; core++)
        EXPECT_EQ(enable(chnl, core), 0);
}

// Loads that fail at each step: nothing registered, no proc entry, no
// device-manager node, no allocation left, no callback of the unloaded code
// in the common module; the next plain load works.
class VestromLoadTest : public VestromTest {
protected:
    VestromLoadTest() { channel_module_.clear(); }
    // `kept`: allocations the failure leaves on purpose (a black-box
    // report the black box keeps).
    void expect_failed_load(const std::string &params, const char *line, long kept = 0)
    {
        SCOPED_TRACE(params + ": " + line);
        long live = sim_live_allocations();
        u32 nodes = cadwenor_test::registered().nodes, sensors = cadwenor_test::registered().sensors;
        sim_printk_clear();
        EXPECT_NE(sim_module_load("vestrom", params.c_str()), 0);
        EXPECT_TRUE(log_has(line));
        EXPECT_FALSE(sim_module_loaded("vestrom"));
        EXPECT_EQ(media_table(QM_ID_JPEGD), nullptr);
        std::string text;
        EXPECT_NE(sim_read_file("/proc/umap/jpegd", &text), 0);
        EXPECT_EQ(cadwenor_test::registered().nodes, nodes);
        EXPECT_EQ(cadwenor_test::registered().sensors, sensors);
        dms_sensor_event_data d{};
        EXPECT_NE(cadwenor_test::scan("JPEGD_0", 0xC0, &d), 0);
        // The system module's proc text asks every engine's core-count
        // callback; a stale one would run code that is gone.
        EXPECT_EQ(read_file_sim("/proc/umap/sys").find("Average Jpegd Core Ratio"), std::string::npos);
        EXPECT_EQ(sim_live_allocations(), live + kept);
    }
    static std::string read_file_sim(const char *path)
    {
        std::string s;
        EXPECT_EQ(sim_read_file(path, &s), 0) << path;
        return s;
    }
    void expect_plain_load()
    {
        load("vestrom");
        EXPECT_NE(media_table(QM_ID_JPEGD), nullptr);
        EXPECT_NE(read_file_sim("/proc/umap/jpegd").find("[JPEGD] Version: [QmDVPP]"), std::string::npos);
        EXPECT_NE(read_file_sim("/proc/umap/sys").find("Average Jpegd Core Ratio"), std::string::npos);
        dms_sensor_event_data d{};
        EXPECT_EQ(cadwenor_test::scan("JPEGD_1", 0xC0, &d), 0);
    }
};

// Device information the common module does not hand out, put in its slot.
dvpp_device_info *(*g_real_info)();
dvpp_device_info g_info_copy;
void (*g_info_change)(dvpp_device_info &);
dvpp_device_info *changed_info()
{
    g_info_copy = *g_real_info();
    g_info_change(g_info_copy);
    return &g_info_copy;
}
dvpp_device_info *no_info() { return nullptr; }

TEST_F(VestromLoadTest, LoadFailingAtEachStepGivesEverythingBack)
{
    // Device part: device information that is missing or does not fit.
    void **comm = media_table(QM_ID_DVPP_COMM);
    ASSERT_NE(comm, nullptr);
    g_real_info = (decltype(g_real_info))comm[DVPP_COMM_GET_DEVICE_INFO];
    struct InfoCase {
        void *slot;
        void (*change)(dvpp_device_info &);
        const char *line;
    };
    const InfoCase infos[] = {
        {nullptr, nullptr, "dvpp_comm_get_device_info is null!"},
        {(void *)no_info, nullptr, "Get dvpp device info error!"},
        {(void *)changed_info, [](dvpp_device_info &i) { i.jpegd_info.module_num = 65; },
         "jpegd_num :65 out of range:[0, 64]"},
        {(void *)changed_info, [](dvpp_device_info &i) { i.jpegd_info.module_info[1].reg_base[2] = 0; },
         "JpegD addr is null!"},
    };
    for (const InfoCase &c : infos) {
        g_info_change = c.change;
        comm[DVPP_COMM_GET_DEVICE_INFO] = c.slot;
        expect_failed_load("", c.line);
        comm[DVPP_COMM_GET_DEVICE_INFO] = (void *)g_real_info;
        EXPECT_TRUE(log_has("jpegd_hal_parse_device_info error!")) << c.line;
        EXPECT_TRUE(log_has("jpegd_dev_init fail!")) << c.line;
    }
    // Device part: a core whose clock never answers fails the power-up.
    hw_jpegd_set_polls(j_, 1, HW_JPEGD_HS_CLOCK, -1);
    expect_failed_load("", "JpegD power up failed!");
    EXPECT_TRUE(log_has("jpegd_dev_init fail!"));
    hw_jpegd_set_polls(j_, 1, HW_JPEGD_HS_CLOCK, 0);
    // Device part: a reset line that never releases.
    hw_jpegd_set_polls(j_, 0, HW_JPEGD_HS_RESET, -1);
    expect_failed_load("", "set dvpp jpegd reset timeout!", 1);
    EXPECT_TRUE(log_has("JPEG[0] fail to reset"));
    hw_jpegd_set_polls(j_, 0, HW_JPEGD_HS_RESET, 0);
    // Module part, platform driver, platform device.
    expect_failed_load("test_fail_step=2", "JPEGD module create proc failed.");
    EXPECT_TRUE(log_has("jpegd_module_init fail!"));
    expect_failed_load("test_fail_step=3", "register fail!");
    expect_failed_load("test_fail_step=5", "register device fail!");
    // Device-manager registration: the second core's sensor is refused;
    // the first core's node and sensor and the second's node go again.
    cadwenor_test::inject(CADWENOR_SENSOR_REGISTER, 1, 1, -12);
    expect_failed_load("", "register jpegd sensor to dms failed. dev_id:0 core_id:1 ret:-12");
    EXPECT_TRUE(log_has("jpegd_dms_register fail!"));
    cadwenor_test::clear_faults();
    expect_plain_load();
}

// Black-box dumps: three per load; an unclocked core dumps nothing.
TEST_F(VestromTest, DumpsStopAfterThree)
{
    std::vector<char> buf(64 * 1024);
    u32 sizes[4];
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(0, 1), 0);
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 0), 0);
    u32 closed = 0;
    SIM_EXPORT(jpegd_hal_bbox_dump_reg)(buf.data(), (u32)buf.size(), &closed, 1);
    EXPECT_EQ(closed, 0u);  // an unclocked core is not read
    for (int i = 0; i < 4; i++) {
        u32 used = 0;
        SIM_EXPORT(jpegd_hal_bbox_dump_reg)(buf.data(), (u32)buf.size(), &used, 0);
        sizes[i] = used;
    }
    EXPECT_GT(sizes[0], 0u);
    EXPECT_EQ(sizes[2], sizes[0]);
    EXPECT_EQ(sizes[3], 0u);
    EXPECT_NE(std::string(buf.data(), 200).find("jpegd0 debug info"), std::string::npos);
    u32 used = 0;
    SIM_EXPORT(jpegd_hal_bbox_dump_all_reg)(buf.data(), (u32)buf.size(), &used);
    EXPECT_NE(std::string(buf.data(), used).find("jpegd1 scheduler info"), std::string::npos);
}

// Slot 13 feeds the bus-error record the device manager's sensor scan
// reports; on this chip five normal pictures clear it.
TEST_F(VestromTest, BusErrorRecordsReachTheSensorScan)
{
    auto rec = slot<decltype(jpegd_update_ras_err_record)>(JPEGD_UPDATE_RAS_ERR_RECORD);
    SIM_EXPORT(jpegd_set_state_reg_val)(1, 3, 0x2);
    rec(JPEGD_INT_BUS_ERR, 1);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_ras_event_count)(1, 3), 5u);
    dms_sensor_event_data d{};
    ASSERT_EQ(cadwenor_test::scan("JPEGD_1", 0xC0, &d), 0);
    ASSERT_EQ(d.event_count, 1u);
    EXPECT_EQ(d.sensor_data[0].event_id, 0x80D38009u);
    EXPECT_STREQ(d.sensor_data[0].event_data, "jpegd bus err : 0x2");
    for (u32 k = 5; k-- > 0;) {
        rec(JPEGD_INT_FINISH, 1);
        EXPECT_EQ(SIM_EXPORT(jpegd_get_ras_event_count)(1, 3), k);
    }
    // Chip type 0 clears nothing at a scan: only the pictures count down.
    rec(JPEGD_INT_BUS_ERR, 1);
    SIM_EXPORT(jpegd_set_vpu_reset_status)(3, 1, 1);
    d = {};
    ASSERT_EQ(cadwenor_test::scan("JPEGD_1", 0xC0, &d), 0);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_ras_event_count)(1, 3), 5u);
    // A full buffer refuses the event.
    d = {};
    d.event_count = 16;
    EXPECT_EQ(SIM_EXPORT(jpegd_ras_falut_event_scan)(1, &d), -22);
    EXPECT_EQ(SIM_EXPORT(jpegd_ras_falut_event_scan)(16, &d), -22);  // no such core
}

}  // namespace

namespace {

// A chip whose JPEG decoder faults also come from the other processor: the
// module's fault manager is registered at load there.
class VestromFaultTest : public VestromTest {
protected:
    VestromFaultTest() { chip_info_ = hw_chip_info_word(SYS_CHIP_NAME_MODEL_C, 1); }
    void describe(hw_media_desc &d) override
    {
        d.disp(0, 0, 0, 0);
        d.aa(0, 0, 0, 0);
        VestromTest::describe(d);
    }
};

// The registry record's callbacks, and the platform driver's power hooks,
// which switch the cores on this chip type only; a shutdown leaves cores a
// decoder channel uses powered.
TEST_F(VestromFaultTest, RegistryRecordAndPowerHooks)
{
    cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_JPEGD);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "jpegd");
    EXPECT_EQ(m->pfn_get_ver_magic(), 20190131);
    EXPECT_EQ(m->pfn_bind, nullptr);
    int state = 0;
    m->pfn_query_state(&state);
    EXPECT_EQ(state, 17);
    sim_printk_clear();
    m->pfn_module_ref_ctrl(2);
    EXPECT_TRUE(log_has("unsupport operate 2"));
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(0, 1), 0);
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 1), 0);

    gate_all(7);
    sim_printk_clear();
    ASSERT_EQ(sim_pm_suspend(), 0);
    EXPECT_TRUE(log_has("JPEGD[0] begin suspend, power off"));
    EXPECT_TRUE(log_has("JPEGD[0] finish suspend"));
    for (u32 k = 0; k < 2; k++)
        EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(k), 0u) << k;
    ASSERT_EQ(sim_pm_resume(), 0);
    EXPECT_TRUE(log_has("JPEGD[0] begin resume, power on"));
    for (u32 k = 0; k < 2; k++)
        EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(k), 1u) << k;

    auto create = slot<decltype(jpegd_create_chn)>(JPEGD_CREATE_CHN);
    auto destroy = slot<decltype(jpegd_destroy_chn)>(JPEGD_DESTROY_CHN);
    ASSERT_EQ(create(), 0);
    sim_printk_clear();
    sim_system_shutdown();
    EXPECT_TRUE(log_has("1 JPEGD VPU in use, can't shutdown"));
    EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(0), 1u);
    ASSERT_EQ(destroy(), 0);
    sim_system_shutdown();
    for (u32 k = 0; k < 2; k++)
        EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(k), 0u) << k;
}

// Two devices of two cores: a notification's bit map names the cores of
// the device it comes from (device 1's bit 0 is global core 2), and the
// recovery takes device 1's core from device 1's scheduler handle.
class VestromTwoDeviceFaultTest : public VestromFaultTest {
protected:
    VestromTwoDeviceFaultTest()
    {
        chips_ = 2;
        channel_module_.clear();  // loaded by the test, see below
    }
    void describe(hw_media_desc &d) override
    {
        VestromFaultTest::describe(d);
        d.chip(1);
        d.subsys(1, 0);
        d.subctl(1, 0);
        d.sche(1, 0, 0);
        d.smmu(1, 0, 0, kSid);
        d.disp(1, 0, 0, 0);
        d.aa(1, 0, 0, 0);
        hw_engine_core_desc cd[2] = {{kIrqBase + 16, 0, 500}, {kIrqBase + 17, 0, 500}};
        hw_jpegd_config cfg{};
        cfg.name = "jpegd1";
        cfg.dec_phys = kDec + 0x1000000;
        cfg.top_phys = kTop + 0x1000000;
        cfg.cvdr_phys = kCvdr + 0x1000000;
        cfg.cores = 2;
        cfg.first_id = 2;
        cfg.core = cd;
        cfg.env = mediatest::engine_env();
        j1_ = hw_jpegd_create(cfg);
        ASSERT_NE(j1_, nullptr);
        for (unsigned i = 0; i < 2; i++) {
            hw_media_desc::core_ids ids;
            ids.idx_in_subsys = i;
            ids.idx_in_sche = i;
            ids.idx_in_port = i;
            ids.irq = kIrqBase + 16 + i;
            d.core_windows(hw_media_desc::JPEGD, 1, 0, ids,
                           {{hw_jpegd_dec_base(j1_, i), HW_JPEGD_DEC_SIZE},
                            {hw_jpegd_top_base(j1_, i), HW_JPEGD_TOP_SIZE},
                            {hw_jpegd_cvdr_base(j1_, i), HW_JPEGD_CVDR_SIZE}});
            hw_jpegd_set_dma(j1_, i, mediatest::smmu_dma, &smmu_, kSid);
        }
    }
    void TearDown() override
    {
        unload_stack();
        hw_jpegd_destroy(j1_);
        j1_ = nullptr;
        VestromFaultTest::TearDown();
    }
    hw_jpegd *j1_ = nullptr;
};

TEST_F(VestromTwoDeviceFaultTest, DeviceOnesBitsNameDeviceOnesCores)
{
    // The fixture's processors are those of one device: device 1's cores
    // are bound through a stand-in of the binding.
    void **sys = media_table(QM_ID_SYS);
    ASSERT_NE(sys, nullptr);
    void *bind = sys[SYS_BIND_IRQ_TO_CPU];
    sys[SYS_BIND_IRQ_TO_CPU] = (void *)record_bind;
    g_binds.clear();
    load("vestrom");
    sys[SYS_BIND_IRQ_TO_CPU] = bind;
    ASSERT_EQ(g_binds.size(), 4u);
    EXPECT_EQ(g_binds[2].kind, 1u | 1ull << 32);
    EXPECT_EQ(g_binds[3].line, 3ull << 32 | (kIrqBase + 17));
    auto clocks = [](hw_jpegd *j, unsigned core) { return hw_engine_get_state(hw_jpegd_engine(j), core).clock_writes; };
    for (u32 g = 0; g < 4; g++)
        ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(g, 1), 0) << g;
    struct Case {
        u32 dev, bitmap;
        bool cycled[4];  // global cores 0..3
    };
    const Case cases[] = {
        {1, 0x1, {false, false, true, false}},
        {1, 0x2, {false, false, false, true}},
        {0, 0x2, {false, true, false, false}},
        {1, 0x3, {false, false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.dev << " bits " << c.bitmap);
        uint32_t before[4] = {clocks(j_, 0), clocks(j_, 1), clocks(j1_, 0), clocks(j1_, 1)};
        sim_printk_clear();
        EXPECT_EQ(SIM_EXPORT(jpegd_fault_manager)(c.dev, (u64)14 << 32 | (u64)15 << 48, c.bitmap), 0u);
        SIM_EXPORT(jpegd_fault_flush)();
        uint32_t after[4] = {clocks(j_, 0), clocks(j_, 1), clocks(j1_, 0), clocks(j1_, 1)};
        for (u32 g = 0; g < 4; g++) {
            EXPECT_EQ(after[g] > before[g] + 1, c.cycled[g]) << "core " << g;
            EXPECT_EQ(log_has("app exit reset vpu_id " + std::to_string(g) + "."), c.cycled[g]) << "core " << g;
            EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(g), 1u) << "core " << g;
        }
    }
}

class VestromFaultLoadTest : public VestromFaultTest {
protected:
    VestromFaultLoadTest() { channel_module_.clear(); }
};

TEST_F(VestromFaultLoadTest, AFailedFaultHandlerRegistrationUndoesTheLoad)
{
    long live = sim_live_allocations();
    u32 nodes = cadwenor_test::registered().nodes;
    sim_printk_clear();
    EXPECT_NE(sim_module_load("vestrom", "test_fail_step=6"), 0);
    EXPECT_TRUE(log_has("jpegd_register_fault_handle fail!"));
    EXPECT_FALSE(sim_module_loaded("vestrom"));
    EXPECT_EQ(media_table(QM_ID_JPEGD), nullptr);
    EXPECT_EQ(cadwenor_test::registered().nodes, nodes);
    EXPECT_EQ(sim_live_allocations(), live);
    load("vestrom");
    EXPECT_NE(media_table(QM_ID_JPEGD), nullptr);
    EXPECT_GT(cadwenor_test::registered().nodes, nodes);
}

TEST_F(VestromFaultTest, NotificationResetsTheNamedCoresAndReplies)
{
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 1), 0);
    uint32_t clock_writes = hw_engine_get_state(hw_jpegd_engine(j_), 1).clock_writes;
    sim_printk_clear();
    // Header {0, 0, module 14, reason 15 (the application ended)}, core 1.
    u64 header = (u64)14 << 32 | (u64)15 << 48;
    EXPECT_EQ(SIM_EXPORT(jpegd_fault_manager)(0, header, 0x2), 0u);
    SIM_EXPORT(jpegd_fault_flush)();
    EXPECT_GT(hw_engine_get_state(hw_jpegd_engine(j_), 1).clock_writes, clock_writes + 1) << "core 1 power-cycled";
    EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(1), 1u);
    EXPECT_TRUE(log_has("app exit reset vpu_id 1."));
    // No messaging module: three tries, each logged.
    for (int k = 0; k < 3; k++)
        EXPECT_TRUE(log_has("jpegd send icm_msg failed, count = " + std::to_string(k) + "!")) << k;

    // Another reason: a core whose status shows a bus error is recorded
    // and reset; one that finished normally is left alone.
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(0, 1), 0);
    hw_engine_inject(hw_jpegd_engine(j_), 0, HW_ENGINE_FAULT_BUS_ERROR);
    hw_regbank_access_write(hw_regbank_find(hw_jpegd_dec_base(j_, 0), 4), 0, 0x80000001, 4);
    {
        simtest::clock_released r;
        ASSERT_TRUE(simtest::wait_until([&] { return hw_engine_get_state(hw_jpegd_engine(j_), 0).completions > 0; },
                                        "the faulted picture"));
    }
    clock_writes = hw_engine_get_state(hw_jpegd_engine(j_), 1).clock_writes;
    uint32_t clock_writes0 = hw_engine_get_state(hw_jpegd_engine(j_), 0).clock_writes;
    EXPECT_EQ(SIM_EXPORT(jpegd_fault_manager)(0, (u64)14 << 32 | (u64)3 << 48, 0x3), 0u);
    SIM_EXPORT(jpegd_fault_flush)();
    EXPECT_GT(hw_engine_get_state(hw_jpegd_engine(j_), 0).clock_writes, clock_writes0 + 1);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_ras_event_count)(0, 3), 5u);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_vpu_reset_status)(3, 0), 1u);
    // On this chip the scan after the successful reset reports the event
    // once more and clears it.
    dms_sensor_event_data d{};
    ASSERT_EQ(cadwenor_test::scan("JPEGD_0", 0xC0, &d), 0);
    EXPECT_EQ(d.event_count, 1u);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_ras_event_count)(0, 3), 0u);
    d = {};
    ASSERT_EQ(cadwenor_test::scan("JPEGD_0", 0xC0, &d), 0);
    EXPECT_EQ(d.event_count, 0u);
}

// The notification's bit map counts usable core positions: with position
// 1 of three unusable, bit 2 names core 1. Reasons 15 and 27 (the owning
// application ended) power-cycle the named cores without reading their
// status or touching the counts; a recovery that keeps failing leaves the
// reset status 0 and the event count, so the core goes on being reported.
int usable_0_and_2(u32, struct sys_core_usable_info *u)
{
    *u = {1, 3, 2, 0x5};
    return 0;
}

TEST_F(VestromFaultTest, UsableCorePositionsReasonsAndFailingRecoveries)
{
    void **sys = media_table(QM_ID_SYS);
    ASSERT_NE(sys, nullptr);
    void *real = sys[SYS_GET_CORE_USABLE_INFO];
    sys[SYS_GET_CORE_USABLE_INFO] = (void *)usable_0_and_2;
    auto clocks = [this](unsigned core) { return hw_engine_get_state(hw_jpegd_engine(j_), core).clock_writes; };
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(0, 1), 0);
    ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(1, 1), 0);
    SIM_EXPORT(jpegd_set_state_reg_val)(1, 3, 0x1);
    slot<decltype(jpegd_update_ras_err_record)>(JPEGD_UPDATE_RAS_ERR_RECORD)(JPEGD_INT_BUS_ERR, 1);
    struct Case {
        u32 reason, bitmap;
        bool cycled[2];
    };
    const Case cases[] = {
        {15, 0x4, {false, true}},
        {27, 0x1, {true, false}},
        {27, 0x2, {false, false}},  // an unusable position names no core
        {27, 0x5, {true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "reason " << c.reason << " bits " << c.bitmap);
        uint32_t before[2] = {clocks(0), clocks(1)};
        sim_printk_clear();
        EXPECT_EQ(SIM_EXPORT(jpegd_fault_manager)(0, (u64)14 << 32 | (u64)c.reason << 48, c.bitmap), 0u);
        SIM_EXPORT(jpegd_fault_flush)();
        for (unsigned k = 0; k < 2; k++) {
            EXPECT_EQ(clocks(k) > before[k] + 1, c.cycled[k]) << "core " << k;
            EXPECT_EQ(log_has("app exit reset vpu_id " + std::to_string(k) + "."), c.cycled[k]) << "core " << k;
            EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(k), 1u) << "core " << k;
        }
        EXPECT_FALSE(log_has("occur"));  // no status read
        EXPECT_EQ(SIM_EXPORT(jpegd_get_ras_event_count)(1, 3), 5u);
    }
    // Another reason on a core that faulted, whose clock no longer answers
    // (the power-down of each try fails): twenty tries, "reset failed", the count stays for the scans.
    hw_engine_inject(hw_jpegd_engine(j_), 0, HW_ENGINE_FAULT_BUS_ERROR);
    hw_regbank_access_write(hw_regbank_find(hw_jpegd_dec_base(j_, 0), 4), 0, 0x80000001, 4);
    {
        simtest::clock_released r;
        ASSERT_TRUE(simtest::wait_until([&] { return hw_engine_get_state(hw_jpegd_engine(j_), 0).completions > 0; },
                                        "the faulted picture"));
    }
    hw_jpegd_set_polls(j_, 0, HW_JPEGD_HS_CLOCK, -1);
    sim_printk_clear();
    EXPECT_EQ(SIM_EXPORT(jpegd_fault_manager)(0, (u64)14 << 32 | (u64)3 << 48, 0x1), 0u);
    SIM_EXPORT(jpegd_fault_flush)();
    EXPECT_TRUE(log_has("jpegd 0 occur read bus error") || log_has("jpegd 0 occur write bus error"));
    EXPECT_TRUE(log_has("vpu id 0 reset failed!"));
    size_t tries = 0;
    for (const sim_log_line &l : sim_printk_lines())
        tries += l.text.find("vpu id 0 jpegd_drv_power_down failed !") != std::string::npos;
    EXPECT_EQ(tries, 20u);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_vpu_reset_status)(3, 0), 0u);
    dms_sensor_event_data d{};
    ASSERT_EQ(cadwenor_test::scan("JPEGD_0", 0xC0, &d), 0);
    EXPECT_EQ(d.event_count, 1u);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_ras_event_count)(0, 3), 5u);
    hw_jpegd_set_polls(j_, 0, HW_JPEGD_HS_CLOCK, 0);
    sys[SYS_GET_CORE_USABLE_INFO] = real;
}

}  // namespace

namespace {

// Pictures of a user process through a channel of the channel scheduler
// (the decoder's JPEG road played by a test module): parse and
// preparation, the scheduler's start, register write through slot 5, the
// core's interrupt, read-back through slot 6.
class VestromChannelTest : public VestromTest {
protected:
    void SetUp() override
    {
        VestromTest::SetUp();
        if (!HasFatalFailure())
            load("mtest_jpegdchan");
    }
    // Decodes `file` for `fmt` into a fresh output buffer of the process.
    mtest_jpegd_pic decode(UserProcess &p, struct file *f, const bytes &file, uint32_t fmt, uint8_t **out)
    {
        uint8_t *s = p.alloc(file.size() + 8);
        memcpy(s, file.data(), file.size());
        *out = p.alloc(4096 * 1024);
        mtest_jpegd_pic pic{};
        pic.stream = (uint64_t)(uintptr_t)s;
        pic.len = (uint32_t)file.size();
        pic.out_format = fmt;
        pic.out = (uint64_t)(uintptr_t)*out;
        pic.timeout_ms = 30000;
        EXPECT_EQ(p.ioctl(f, MTEST_JPEGD_DECODE, &pic), 0);
        return pic;
    }
    // What a picture that did not finish as expected leaves to look at: its
    // read-back words, the core, both cores' counters and the kernel log.
    std::string diagnosis(const mtest_jpegd_pic &pic)
    {
        std::string s = "\nstatus";
        for (uint32_t w : pic.status)
            s += " " + std::to_string(w);
        s += "; core " + std::to_string(pic.core);
        for (unsigned c = 0; c < 2; c++) {
            hw_jpegd_stats st = hw_jpegd_get_stats(j_, c);
            s += "; core " + std::to_string(c) + ": decoded " + std::to_string(st.decoded) + ", decode errors " +
                 std::to_string(st.decode_errors) + ", overstreams " + std::to_string(st.overstreams) +
                 ", overtimes " + std::to_string(st.overtimes) + ", bus errors " + std::to_string(st.bus_errors);
        }
        for (const sim_log_line &l : sim_printk_lines())
            s += "\n  " + l.text;
        return s;
    }
    // libjpeg-turbo's planes of `file` (from the helper program).
    static std::vector<bytes> planes(const bytes &file, int w, int h, bool grey, int cw, int ch)
    {
        std::string path = mediatest::temp_file(file.data(), file.size(), ".jpg");
        mediatest::ToolResult r = mediatest::run_tool({JPEGD_TJPLANES, path});
        unlink(path.c_str());
        std::vector<bytes> out;
        size_t y = (size_t)w * h, c = (size_t)cw * ch;
        if (r.status != 0 || r.out.size() != y + (grey ? 0 : 2 * c))
            return out;
        out.push_back(bytes(r.out.begin(), r.out.begin() + (long)y));
        if (!grey) {
            out.push_back(bytes(r.out.begin() + (long)y, r.out.begin() + (long)(y + c)));
            out.push_back(bytes(r.out.begin() + (long)(y + c), r.out.end()));
        }
        return out;
    }
};

TEST_F(VestromChannelTest, PicturesThroughTheSchedulerMatchTheLibrary)
{
    // Warnings too (a watchdog's reset, a refused programming): a picture
    // that ends unfinished says how.
    gate_all(4);
    UserProcess p;
    struct file *f = p.open(MTEST_JPEGD_DEV);
    ASSERT_NE(f, nullptr);
    // name, width, height, the library's luma plane size, chroma plane size,
    // output format (NV12 or NV21: U first or V first).
    struct pic_case {
        const char *name;
        int w, h, pw, ph, cw, ch;
        uint32_t fmt;
        bool grey;
    } cases[] = {
        {"s2x2_101x75.jpg", 101, 75, 102, 76, 51, 38, 1, false},
        {"s2x2_101x75.jpg", 101, 75, 102, 76, 51, 38, 2, false},
        {"restart_64x48.jpg", 64, 48, 64, 48, 32, 24, 1, false},
        {"opt_33x35.jpg", 33, 35, 34, 36, 17, 18, 2, false},
        {"mjpeg_yuvj420p_nodht.jpg", 96, 64, 96, 64, 48, 32, 1, false},
        {"grey_101x75.jpg", 101, 75, 101, 75, 0, 0, 1, true},
    };
    for (const pic_case &k : cases) {
        std::string what = std::string(k.name) + " format " + std::to_string(k.fmt);
        bytes file = corpus_file(k.name);
        std::vector<bytes> ref = planes(file, k.pw, k.ph, k.grey, k.cw, k.ch);
        ASSERT_FALSE(ref.empty()) << what;
        uint8_t *out = nullptr;
        mtest_jpegd_pic pic = decode(p, f, file, k.fmt, &out);
        ASSERT_EQ(pic.result, 0) << what;
        EXPECT_EQ(pic.status[0], 1u) << what << ": finished" << diagnosis(pic);
        for (int y = 0; y < k.h; y++)
            ASSERT_EQ(memcmp(out + (size_t)y * pic.luma_stride, ref[0].data() + (size_t)y * k.pw, (size_t)k.w), 0)
                << what << " luma row " << y;
        if (k.grey)
            continue;
        const uint8_t *c = out + (size_t)pic.luma_stride * pic.aligned_height;
        int first = k.fmt == 1 ? 1 : 2;
        for (int y = 0; y < (k.h + 1) / 2; y++)
            for (int x = 0; x < (k.w + 1) / 2; x++) {
                ASSERT_EQ(c[(size_t)y * pic.chroma_stride + 2 * x], ref[first][(size_t)y * k.cw + x]) << what;
                ASSERT_EQ(c[(size_t)y * pic.chroma_stride + 2 * x + 1], ref[3 - first][(size_t)y * k.cw + x]) << what;
            }
    }
}

// How pictures end: a progressive one never reaches a core; forced core
// faults come back in the read-back words, and the next picture decodes.
TEST_F(VestromChannelTest, RefusedAndFailedPictures)
{
    UserProcess p;
    struct file *f = p.open(MTEST_JPEGD_DEV);
    ASSERT_NE(f, nullptr);
    uint8_t *out = nullptr;
    hw_engine_state before[2] = {hw_engine_get_state(hw_jpegd_engine(j_), 0), hw_engine_get_state(hw_jpegd_engine(j_), 1)};
    mtest_jpegd_pic pic = decode(p, f, corpus_file("prog_64x48.jpg"), 1, &out);
    EXPECT_EQ(pic.result, -1);
    EXPECT_EQ(hw_engine_get_state(hw_jpegd_engine(j_), 0).starts + hw_engine_get_state(hw_jpegd_engine(j_), 1).starts,
              before[0].starts + before[1].starts);
    bytes good = corpus_file("s2x2_64x48.jpg");
    struct {
        hw_jpegd_fault_kind kind;
        unsigned word;  // the read-back word that reports it
    } faults[] = {{HW_JPEGD_FORCE_DEC_ERR, 1}, {HW_JPEGD_FORCE_OVERTIME, 2}};
    for (auto &k : faults) {
        hw_jpegd_force(j_, 0, k.kind, 1);
        hw_jpegd_force(j_, 1, k.kind, 1);
        pic = decode(p, f, good, 1, &out);
        ASSERT_EQ(pic.result, 0);
        EXPECT_EQ(pic.status[0], 0u);
        EXPECT_EQ(pic.status[k.word], 1u);
        hw_jpegd_force(j_, 0, HW_JPEGD_FORCE_NONE);
        hw_jpegd_force(j_, 1, HW_JPEGD_FORCE_NONE);
        pic = decode(p, f, good, 1, &out);
        ASSERT_EQ(pic.result, 0);
        EXPECT_EQ(pic.status[0], 1u) << "the next picture after a fault";
    }
}

}  // namespace
