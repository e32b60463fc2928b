// The register layer and the faults on the core model: the programming
// sequence a core sees, the power handshakes that never answer, pictures
// that end in an encode or bus error, that never complete, that do not fit
// their output, a core whose SMMU the channel is not bound to, and the
// fault reports and scans of the device manager.
#include "jpege_fixture.h"
// After gtest and the fixture: it brings the kernel's min and max.
#include "cadwenor_ctl.h"
#include "ruskent_internal.h"
#include "sim_wait.h"
#include "zelbrin.h"

namespace jpegetest {
namespace {

// Offsets of a core window.
constexpr u32 T = HW_JPEGE_TOP, C = HW_JPEGE_CVDR, E = HW_JPEGE_ENC;

class HalTest : public JpegeTest {
protected:
    HalTest() { jpege_cores_ = 1; }
};

// The writes of one picture's programming, in order.
std::vector<u32> programming_offsets(u32 fmt)
{
    std::vector<u32> v = {T + 0x100, E + 0x10C, E + 0x110, E + 0x114, E + 0x118, E + 0x11C, E + 0x24, E + 0x100,
                          T + 0x120, T + 0x11C, E + 0x24,  C + 0x50,  C + 0x58,  C + 0x54,  C + 0x1550,
                          T + 0x114, T + 0x48,  T + 0x110, T + 0x44,  T + 0x114, T + 0x48,  C + 0x1550, E + 0x88,
                          E + 0x20,  E + 0x124, E + 0x18,  E + 0x1C,  E + 0x104};
    for (u32 t = 0; t < 3; t++) {
        v.push_back(E + 0x40);
        v.insert(v.end(), 32, E + 0x3C);
    }
    v.insert(v.end(), {E + 0x28, E + 0x2C, E + 0x30});
    const u32 lens[4] = {0x48, 0x44, 0x50, 0x4C}, words[4] = {14, 89, 14, 89};
    for (int t = 0; t < 4; t++) {
        v.push_back(E + lens[t]);
        v.push_back(E + 0x40);
        v.insert(v.end(), words[t], E + 0x3C);
    }
    v.insert(v.end(), {E + 0x68, E + 0x94});
    if (fmt == 1 || fmt == 2)
        v.push_back(E + 0x98);
    v.insert(v.end(), {E + 0x120, E + 0x9C, T + 0x130, T + 0x124, T + 0x134, T + 0x128, T + 0x138, T + 0x12C,
                       E + 0x4, E + 0x8});
    return v;
}

TEST_F(HalTest, ProgrammingSequenceOfPackedAndTwoPlanePictures)
{
    ASSERT_EQ(create(0, attr(64, 48, 0)), 0);
    struct Case {
        u32 fmt;
        u32 order, fmt_bits, planes;
    };
    for (const Case &c : {Case{7, 1, 0, 0}, Case{2, 2, 1, 4}, Case{9, 3, 0, 0}, Case{8, 0, 0, 0}}) {
        SCOPED_TRACE(c.fmt);
        Picture p = make_picture(c.fmt, 64, 48);
        jpege_frame_info d = place(p);
        hw_jpege_trace(model_, 0, true);
        auto files = encode(0, d);
        ASSERT_EQ(files.size(), 1u);
        std::vector<hw_jpege_write> w(4096);
        size_t n = hw_jpege_trace_get(model_, 0, w.data(), w.size());
        hw_jpege_trace(model_, 0, false);
        // The scheduler powers a gated core up before its start: the
        // programming begins with the clock write in front of enc+0x10C.
        size_t at = 0;
        while (at < n && w[at].off != E + 0x10C)
            at++;
        ASSERT_GT(at, 0u);
        w.erase(w.begin(), w.begin() + (long)(at - 1));
        n -= at - 1;
        std::vector<u32> want = programming_offsets(c.fmt);
        ASSERT_GE(n, want.size());
        std::vector<u32> got;
        for (size_t i = 0; i < want.size(); i++)
            got.push_back(w[i].off);
        EXPECT_EQ(got, want);
        auto value_of = [&](u32 off) {
            u32 v = 0xDEADBEEFu;  // the last write of it
            for (size_t i = 0; i < want.size(); i++)
                if (w[i].off == off)
                    v = w[i].value;
            return v;
        };
        EXPECT_EQ(value_of(E + 0x124), c.order);
        EXPECT_EQ(value_of(E + 0x20) & 7u, c.fmt_bits);
        EXPECT_EQ(value_of(E + 0x120) & 0xFu, c.planes);
        EXPECT_EQ(value_of(E + 0x10C), 0x974u);
        EXPECT_EQ(value_of(E + 0x18) & 0x1FFFu, 63u);
        EXPECT_EQ(value_of(E + 0x1C) & 0x1FFFu, 47u);
        EXPECT_EQ(value_of(E + 0x9C) & 0x7FF0u, d.stride[0]);
        EXPECT_EQ(value_of(E + 0x94) >> 2, (u32)(d.addr[0] >> 4) & 0x3FFFFFFFu);
        EXPECT_EQ(value_of(T + 0x120), (u32)(d.addr[0] >> 32));
        EXPECT_EQ(value_of(C + 0x1550), 0x80060060u);
        EXPECT_EQ(value_of(T + 0x130) & 0xFFFFu, (u32)kSid);
        EXPECT_NE(value_of(T + 0x130) >> 16, 0u);  // the process's substream id
        EXPECT_EQ(value_of(T + 0x134), 0x40001055u);
        // Quantisation table 0 in DQT order, two entries a write.
        size_t first = 0;
        while (w[first].off != E + 0x3C)
            first++;
        jpege_param prm{};
        ASSERT_EQ(JSLOT(JPEGE_GET_PARAM, jpege_get_param)(0, &prm), 0u);
        EXPECT_EQ(w[first].value, 1u << 8 | 1u);  // quality 100: all ones
        EXPECT_TRUE(judge(files[0], p).djpeg_ok);
        // The video encoder's diagnostics record: input, then output.
        proc_->enter();
        const venc_dfx_info *dfx = SIM_EXPORT(mtest_venc_dfx)(0);
        EXPECT_EQ(dfx->in_addr, d.addr[0]);
        EXPECT_NE(dfx->out_addr, 0u);
        EXPECT_NE(dfx->out_addr, dfx->in_addr);
        EXPECT_EQ(dfx->width, 64u);
        EXPECT_EQ(dfx->height, 48u);
        EXPECT_EQ(dfx->pix_fmt, c.fmt);
    }
}

TEST_F(HalTest, ErrorsOfTheCoreEndThePictureWithAResetAndAnErrorPack)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    Picture p = make_picture(1, 48, 32);
    struct Case {
        const char *name;
        hw_engine_fault fault;
        u32 enc_err, bus_err;
    };
    const Case cases[] = {{"encode error", HW_ENGINE_FAULT_ERROR, 1, 0},
                          {"bus error", HW_ENGINE_FAULT_BUS_ERROR, 0, 1},
                          {"DMA fault", HW_ENGINE_FAULT_DMA, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 resets = hw_engine_get_state(model_, 0).resets;
        hw_engine_inject(model_, 0, c.fault);
        mtest_venc_stats before = stats(0);
        auto files = encode(0, place(p));
        mtest_venc_stats after = stats(0);
        EXPECT_EQ(after.notified_fail, before.notified_fail + 1);
        // The error pack: no bytes, the frame's end.
        EXPECT_EQ(last_get_, 0);
        EXPECT_EQ(last_pack_.len, 0u);
        EXPECT_EQ(last_pack_.frame_end, 1u);
        EXPECT_GT(hw_engine_get_state(model_, 0).resets, resets);
        // The next picture is fine again.
        auto good = encode(0, place(p));
        ASSERT_EQ(good.size(), 1u);
        EXPECT_TRUE(judge(good[0], p).djpeg_ok);
    }
}

class DmsTest : public HalTest {
protected:
    DmsTest() { with_dms_ = true; }
};

TEST_F(DmsTest, FaultCountdownAndScan)
{
    cadwenor_registered reg = cadwenor_test::registered();
    EXPECT_EQ(reg.nodes, 1u);
    EXPECT_EQ(reg.sensors, 1u);
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    Picture p = make_picture(1, 48, 32);
    hw_engine_inject(model_, 0, HW_ENGINE_FAULT_ERROR);
    encode(0, place(p));
    auto scan = [] {
        dms_sensor_event_data d{};
        EXPECT_EQ(cadwenor_test::scan("JPEGE_0", 0xC0, &d), 0);
        return d;
    };
    dms_sensor_event_data d = scan();
    ASSERT_EQ(d.event_count, 1);
    EXPECT_EQ(d.sensor_data[0].event_id, 0u);
    EXPECT_EQ(d.sensor_data[0].data_size, 32u);
    EXPECT_EQ(std::string(d.sensor_data[0].event_data), "jpege abnormal : 0x100000");
    // Five pictures without the fault bring the countdown back to 0.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(scan().event_count, 1) << i;
        auto f = encode(0, place(p));
        EXPECT_EQ(f.size(), 1u);
    }
    EXPECT_EQ(scan().event_count, 0);
    hw_engine_inject(model_, 0, HW_ENGINE_FAULT_BUS_ERROR);
    encode(0, place(p));
    dms_sensor_event_data one = scan();
    ASSERT_EQ(one.event_count, 1);
    EXPECT_EQ(one.sensor_data[0].event_id, 9u);
    EXPECT_EQ(std::string(one.sensor_data[0].event_data), "jpege bus err : 0x10000");
}

class DmsUnwindTest : public JpegeTest {
protected:
    DmsUnwindTest()
    {
        with_dms_ = true;
        load_ruskent_ = false;
    }
};

TEST_F(DmsUnwindTest, AFailedSensorUndoesEveryNodeAndSensorBeforeIt)
{
    // Core 1's sensor is refused: its node goes, then core 0's sensor and
    // node, and the load fails with the manager's error.
    ASSERT_EQ(cadwenor_test::inject(CADWENOR_SENSOR_REGISTER, 1, 1, -5), 0);
    gate_all(7);
    sim_printk_clear();
    EXPECT_NE(sim_module_load("ruskent", ""), 0);
    EXPECT_TRUE(sim_printk_contains("Register jpege sensor to dms failed. dev_id:0 core_id:1 ret:-5"));
    EXPECT_TRUE(sim_printk_contains("jpege regist dms fail. "));
    cadwenor_registered r = cadwenor_test::registered();
    EXPECT_EQ(r.nodes, 0u);
    EXPECT_EQ(r.sensors, 0u);
    EXPECT_EQ(cadwenor_test::calls(CADWENOR_UNREGISTER_DEV_NODE), 2u);
    EXPECT_EQ(cadwenor_test::calls(CADWENOR_SENSOR_NODE_UNREGISTER), 1u);
    EXPECT_EQ(media_table(JPEGE_MOD_ID), nullptr);
    cadwenor_test::clear_faults();
    ASSERT_EQ(sim_module_load("ruskent", ""), 0);
    loaded_.push_back("ruskent");
    r = cadwenor_test::registered();
    EXPECT_EQ(r.nodes, 2u);
    EXPECT_EQ(r.sensors, 2u);
}

TEST_F(HalTest, APictureThatNeverCompletesIsEncodedAgainAfterTheWatchdog)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    Picture p = make_picture(1, 48, 32);
    hw_engine_inject(model_, 0, HW_ENGINE_FAULT_NEVER_COMPLETE);
    proc_->enter();
    jpege_frame_info d = place(p);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), 0);
    // The scheduler's watchdog looks every 10 seconds.
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 60000), 0);
    auto files = fetch(0, 1);
    ASSERT_EQ(files.size(), 1u) << log_with("chnl");
    EXPECT_TRUE(judge(files[0], p).djpeg_ok);
    mtest_venc_stats st = stats(0);
    EXPECT_GE(st.recoded, 1u) << log_with();
}

// Faults inside a multi-picture set: the main picture is coded, then the
// fault hits the MPF picture's core (or the main picture's).
class SetFaultTest : public HalTest {
protected:
    void SetUp() override
    {
        HalTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
        main_ = make_picture(1, 48, 32);
        mpf_ = make_picture(1, 32, 16);
    }
    // Sends the set; `fault` hits picture `at` (0 main, 1 MPF).
    void send_set(hw_engine_fault fault, u32 at)
    {
        jpege_frame_info d0 = place(main_), d1 = place(mpf_);
        d0.mpf_cnt = d1.mpf_cnt = 1;
        if (at == 0)
            hw_engine_inject(model_, 0, fault);
        proc_->enter();
        ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d0, 0, 0, 0), 0);
        if (at == 1) {
            simtest::clock_released cr;
            ASSERT_TRUE(simtest::wait_until([&] { return stats(0).ints >= 1; }, "the main picture's interrupt"));
            hw_engine_inject(model_, 0, fault);
        }
        ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d1, 1, 0, 0), 0);
    }
    Picture main_, mpf_;
};

TEST_F(SetFaultTest, AFailedMainPictureFailsItsSet)
{
    send_set(HW_ENGINE_FAULT_ERROR, 0);
    // The main picture's failure and then the set's are reported.
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 2, 120000), 0);
    mtest_venc_stats st = stats(0);
    EXPECT_EQ(st.notified_fail, 2u);
    EXPECT_EQ(st.notified_ok, 0u);
    for (int i = 0; i < 2; i++) {
        venc_stream_pack pk{};
        EXPECT_EQ(SIM_EXPORT(mtest_venc_get)(0, &pk, nullptr, 0, nullptr), 0);
        EXPECT_EQ(pk.len, 0u);
        EXPECT_EQ(pk.frame_end, 1u);
        EXPECT_EQ(SIM_EXPORT(mtest_venc_put)(0, &pk), 0);
    }
    // Nothing of the set was published.
    venc_stream_pack pk{};
    u64 ref = 0;
    EXPECT_EQ(JSLOT(JPEGE_GET_BIT_STREAM, jpege_get_bit_stream)(0, &pk, &ref, nullptr), JPEGE_ERR_BUF);
    auto good = encode(0, place(main_));
    ASSERT_EQ(good.size(), 1u);
    EXPECT_TRUE(judge(good[0], main_).djpeg_ok);
}

TEST_F(SetFaultTest, AnMpfPictureCodedAgainKeepsItsMainPicture)
{
    send_set(HW_ENGINE_FAULT_NEVER_COMPLETE, 1);
    // The scheduler's watchdog looks every 10 seconds.
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 60000), 0);
    auto files = fetch(0, 2);
    ASSERT_EQ(files.size(), 2u) << last_get_;
    EXPECT_GE(stats(0).recoded, 1u);
    Decoded m = judge(files[0], main_);
    EXPECT_TRUE(m.djpeg_ok) << m.err;
    EXPECT_GE(m.psnr_y, 30.0);
    EXPECT_TRUE(judge(files[1], mpf_).djpeg_ok);
}

// The interrupt test the module gives the scheduler, on an idle core whose
// status words are set by hand: the operations are taken from the
// registration.
chnl_vpu_ops g_ops;
u64 g_enc_base;
void *g_register;
chnl_ctx *register_and_keep_ops(const chnl_vpu_info *info)
{
    g_ops = info->nodes[0].ops;
    g_enc_base = info->nodes[0].reg_base;
    return ((decltype(&chnl_register_vpu))g_register)(info);
}

class IntTestTest : public HalTest {
protected:
    IntTestTest() { load_ruskent_ = false; }
};

TEST_F(IntTestTest, StatusWordsDecideTheInterruptTest)
{
    void **chnl = media_table(QM_ID_CHNL);
    g_register = chnl[CHNL_REGISTER_VPU];
    chnl[CHNL_REGISTER_VPU] = (void *)register_and_keep_ops;
    int r = sim_module_load("ruskent", "");
    chnl[CHNL_REGISTER_VPU] = g_register;
    ASSERT_EQ(r, 0) << log_with("jpege");
    loaded_.push_back("ruskent");
    ASSERT_NE(g_ops.get_is_int_ok, nullptr);
    ASSERT_EQ(create(5, attr(48, 32, 0)), 0);
    // The read-back names the channel whose picture the core ran.
    ASSERT_EQ(JSLOT(JPEGE_READ_REGS, jpege_read_regs)(5, 1, g_enc_base), 0);
    struct Case {
        u32 irq2, cvdr, want;
        const char *log;
    };
    const Case cases[] = {
        {0, 0x10000, 1, "int err!! CVDR_IRQ_REG2:0x10000 IRQ_REG2:0x0"},
        {0, 0x1, 1, "int err!! CVDR_IRQ_REG2:0x1 IRQ_REG2:0x0"},
        {0x100000, 0, 1, "int err!! CVDR_IRQ_REG2:0x0 IRQ_REG2:0x100000"},
        {0x10, 0, 1, "int err!! CVDR_IRQ_REG2:0x0 IRQ_REG2:0x10"},
        {0, 0, 0, "read jpege irq reg2 value is zero !"},
        {0x10000, 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.irq2);
        SCOPED_TRACE(c.cvdr);
        auto prof = std::make_unique<jpege_profiling>();
        ASSERT_EQ(JSLOT(JPEGE_PROFILING_DATA, jpege_profiling_data)(prof.get()), 0);
        u32 before = prof->hard_time[5];
        sim_printk_clear();
        hw_jpege_force_irq_regs(model_, 0, true, c.irq2, c.cvdr, 250000);
        EXPECT_EQ(g_ops.get_is_int_ok(0), c.want);
        hw_jpege_force_irq_regs(model_, 0, false, 0, 0, 0);
        if (c.log) {
            EXPECT_TRUE(sim_printk_contains(c.log)) << log_with();
        }
        ASSERT_EQ(JSLOT(JPEGE_PROFILING_DATA, jpege_profiling_data)(prof.get()), 0);
        // Only a finished picture records its time: cycles / 500.
        EXPECT_EQ(prof->hard_time[5], c.log ? before : 500u);
    }
}

TEST_F(HalTest, OutputThatDoesNotFitIsDiscarded)
{
    ASSERT_EQ(create(0, attr(64, 64, 2)), 0);
    Picture p = make_picture(1, 64, 64);
    // The header fits, the scan does not: the core writes nothing past the
    // window, the interrupt end discards the picture.
    jpege_frame_info d = place(p, 8192);
    std::vector<uint8_t> guard(64 * 1024);
    proc_->enter();
    ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), 0);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 20000), 0);
    mtest_venc_stats st = stats(0);
    EXPECT_EQ(st.discarded, 1u);
    EXPECT_EQ(st.notified_ok + st.notified_fail, 0u);
    venc_stream_pack pk{};
    EXPECT_EQ(SIM_EXPORT(mtest_venc_get)(0, &pk, guard.data(), (u32)guard.size(), nullptr), -ENODATA);
    // With room the same picture comes out whole.
    auto files = encode(0, place(p, 256 * 1024));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(judge(files[0], p).djpeg_ok);
}

class ForeignSmmuTest : public HalTest {
protected:
    ForeignSmmuTest() { smmu_flag_ = 3; }
};

TEST_F(ForeignSmmuTest, ACoreOnAnotherSmmuIsNotProgrammed)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    Picture p = make_picture(1, 48, 32);
    sim_printk_clear();
    auto files = encode(0, place(p));
    EXPECT_TRUE(files.empty() || files[0].empty());
    EXPECT_EQ(last_pack_.len, 0u);
    EXPECT_TRUE(sim_printk_contains("not match smmu id, can't set sid and ssid!"));
    EXPECT_EQ(hw_jpege_encoded(model_, 0), 0u);
    EXPECT_EQ(hw_engine_get_state(model_, 0).bus_errors, 0u);
}

class StuckResetTest : public HalTest {
protected:
    StuckResetTest() { load_ruskent_ = false; }
};

TEST_F(StuckResetTest, AResetThatNeverTakesFailsTheLoad)
{
    hw_jpege_set_stuck(model_, 0, HW_JPEGE_STUCK_RESET);
    gate_all(7);
    sim_printk_clear();
    EXPECT_NE(sim_module_load("ruskent", ""), 0);
    EXPECT_TRUE(sim_printk_contains("jpege reset or release reset time out!"));
    EXPECT_TRUE(sim_printk_contains("check jpege reset value failed!"));
    EXPECT_TRUE(sim_printk_contains("process soft reset and unreset failed !"));
    EXPECT_TRUE(sim_printk_contains("jpege_hal_power_up failed!"));
    EXPECT_EQ(media_table(JPEGE_MOD_ID), nullptr);
    // Drain handshakes that never answer fail the same way; then a clean load.
    hw_jpege_set_stuck(model_, 0, HW_JPEGE_STUCK_DRAIN);
    sim_printk_clear();
    EXPECT_NE(sim_module_load("ruskent", ""), 0);
    EXPECT_TRUE(sim_printk_contains("jpege_cvdr_drain time out!"));
    EXPECT_TRUE(sim_printk_contains("process jpege bus drain failed !"));
    hw_jpege_set_stuck(model_, 0, 0);
    ASSERT_EQ(sim_module_load("ruskent", ""), 0);
    loaded_.push_back("ruskent");
    // A clock that will not stop: the power down after a picture fails and
    // the core stays marked on; the next picture still runs.
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    hw_jpege_set_stuck(model_, 0, HW_JPEGE_STUCK_CLOCK);
    Picture p = make_picture(1, 48, 32);
    sim_printk_clear();
    auto files = encode(0, place(p));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(sim_printk_contains("check jpege_0 clock fail.")) << log_with("jpege");
    hw_jpege_set_stuck(model_, 0, 0);
    files = encode(0, place(p));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(judge(files[0], p).djpeg_ok);
}

TEST_F(HalTest, BlackBoxDumpsStopAfterTheThird)
{
    std::vector<char> buf(64 * 1024);
    // The whole engine: the dispatcher word of every core, three times.
    for (int i = 0; i < 4; i++) {
        u32 used = 0;
        SIM_EXPORT(jpege_hal_bbox_dump_all_reg)(buf.data(), (u32)buf.size(), &used);
        std::string text(buf.data(), used);
        if (i < 3) {
            EXPECT_EQ(text.rfind("\n================jpege0 schedule info=============\n0000:", 0), 0u) << i;
        } else {
            EXPECT_EQ(used, 0u);
        }
    }
    // One core: its three blocks; a core out of range dumps nothing.
    u32 used = 0;
    SIM_EXPORT(jpege_hal_bbox_dump_reg)(buf.data(), (u32)buf.size(), &used, 1);
    EXPECT_EQ(used, 0u);
}

}  // namespace
}  // namespace jpegetest
