// The encoder channel layer's frame: load and unload, a failure at each
// load step giving everything back, the channel limit, the registry record
// and its export table, the exported records, the "venc" command table and
// its refusals, and the predicates and the resolution check.
#include <string>

#include "engine_fixture.h"
#include "jelmark.h"
#include "kaspind_perf.h"

namespace {

using mediatest::UserProcess;

constexpr long E(u32 code) { return (long)(s32)code; }

bool logged(const std::string &text)
{
    for (const sim_log_line &l : sim_printk_lines())
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

class VencTest : public mediatest::EngineTest {
protected:
    VencTest() { channel_module_.clear(); }
    void SetUp() override
    {
        mediatest::EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        gate_all(6);
        load("pessarn");
        if (load_venc_ && !HasFatalFailure())
            load("jelmark");
    }
    void create_engine() override {}

    static bool venc_registered() { return SIM_EXPORT(cmpi_get_module_name)(QM_ID_VENC) != nullptr; }
    // Nothing of the layer is left: device node, proc entry, registry record.
    static void expect_nothing_left()
    {
        EXPECT_FALSE(sim_path_exists("/dev/venc"));
        EXPECT_FALSE(sim_path_exists("/proc/umap/venc"));
        EXPECT_FALSE(venc_registered());
    }
    static std::string param()
    {
        std::string s;
        EXPECT_EQ(sim_read_file("/sys/module/jelmark/parameters/VencMaxChnNum", &s), 0);
        return s;
    }

    bool load_venc_ = true;
};

// The registry record, its five slots, the exported records and the
// parameter helpers.
TEST_F(VencTest, LoadRegistersRecordSlotsAndRecords)
{
    struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VENC);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "venc");
    EXPECT_EQ(m->pfn_get_ver_magic(), 0x13413B3);
    EXPECT_EQ(m->pfn_full_init, nullptr);
    EXPECT_TRUE(sim_path_exists("/dev/venc"));
    EXPECT_TRUE(sim_path_exists("/proc/umap/venc"));
    void **t = (void **)m->export_funcs;
    for (int s = 0; s < 5; s++)
        EXPECT_NE(t[s], nullptr) << s;
    auto core_num = reinterpret_cast<u32 (*)(void)>(t[VENC_SLOT_GET_LIMITED_CORE_NUM]);
    EXPECT_EQ(core_num(), 6u);
    SIM_EXPORT(venc_set_limited_core_num)(3);
    EXPECT_EQ(core_num(), 3u);
    EXPECT_EQ(SIM_EXPORT(venc_get_limted_core_num)(), 3u);
    EXPECT_TRUE(logged("venc config dts count is 3"));

    // The fault table: the same five named rows for every core, counters 0.
    auto &faults = *SIM_EXPORT(g_vedu_fault_occur_info);
    for (u32 c = 0; c < VEDU_FAULT_CORES; c++)
        for (u32 k = 0; k < VEDU_FAULT_KINDS; k++) {
            EXPECT_STREQ(faults[c][k].name, faults[0][k].name);
            EXPECT_NE(faults[c][k].name[0], '\0');
            EXPECT_EQ(faults[c][k].occur_count, 0u);
            EXPECT_EQ(faults[c][k].countdown, 0u);
        }
    EXPECT_NE(SIM_EXPORT(g_venc_dfx_info), nullptr);

    auto with_vf = SIM_EXPORT(venc_mod_param_with_vf);
    EXPECT_EQ(with_vf(1, 8), with_vf(0, 0) + 17);
    sim_printk_clear();
    EXPECT_EQ(with_vf(2, 0), with_vf(0, 0));
    EXPECT_TRUE(logged("device_id:2 should be [0, 2), and vf_id:0 should be [0, 9)."));

    // Idle while no call runs.
    int st = 0;
    m->pfn_query_state(&st);
    EXPECT_EQ(st, 17);
}

// The limit checked before the tables are sized: 600 and 0 both give 512
// with the range line, and the load succeeds.
TEST_F(VencTest, ChannelLimitOutsideRangeBecomes512BeforeAllocating)
{
    for (const char *v : {"600", "0"}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(sim_module_unload("jelmark"), 0);
        sim_printk_clear();
        ASSERT_EQ(sim_module_load("jelmark", (std::string("VencMaxChnNum=") + v).c_str()), 0);
        EXPECT_TRUE(logged(std::string("module_param: VencMaxChnNum(") + v + ") is illegal, should be [1, 512]"));
        EXPECT_EQ(param(), "512\n");
    }
    ASSERT_EQ(sim_module_unload("jelmark"), 0);
    sim_printk_clear();
    ASSERT_EQ(sim_module_load("jelmark", "VencMaxChnNum=1"), 0);
    EXPECT_FALSE(logged("is illegal"));
}

class VencLoadTest : public VencTest {
protected:
    VencLoadTest() { load_venc_ = false; }
};

// A failure at each load step fails the load and leaves nothing behind: a
// clean load afterwards registers everything again.
TEST_F(VencLoadTest, FailureAtEachStepLeavesNothingBehind)
{
    struct Step {
        unsigned step;
        const char *line;
    };
    const Step steps[] = {
        {3, "malloc venc chn context fail! chn num(512)."},
        {4, "malloc g_venc_key_point fail!"},
        {5, "regist device err."},
        {6, "create venc proc failed"},
        {7, "venc_submit_event_thread_create failed ret:-1"},
        {8, "get dvpp device info error!"},
        {9, "regist module err."},
        {10, "osal sem/lock/wait/atomic init failed ret:-1"},
        {11, ""},
        {12, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.step);
        sim_printk_clear();
        EXPECT_NE(sim_module_load("jelmark", ("fail_step=" + std::to_string(s.step)).c_str()), 0);
        if (s.line[0]) {
            EXPECT_TRUE(logged(s.line));
        }
        EXPECT_FALSE(sim_module_loaded("jelmark"));
        expect_nothing_left();
    }
    ASSERT_EQ(sim_module_load("jelmark", ""), 0);
    EXPECT_TRUE(venc_registered());
    EXPECT_TRUE(sim_path_exists("/dev/venc"));
    EXPECT_TRUE(logged("load venc.ko OK!cost time"));
    ASSERT_EQ(sim_module_unload("jelmark"), 0);
    expect_nothing_left();
    EXPECT_TRUE(logged("unload venc.ko OK!"));
}

// The command table word for word: every entry reaches its handler and
// its operation; a wrong type, size or direction, the empty entries and
// numbers beyond the table are refused.
TEST_F(VencTest, CommandTableDispatch)
{
    UserProcess u("venc_user");
    struct file *f = u.open("/dev/venc");
    ASSERT_NE(f, nullptr);
    u8 rec[700] = {0};
    // Running from registration on.
    const u32 words[42] = {
        0x40744500, 0x00004501, 0x41104502, 0xC1104503, 0x40044504, 0x00004505, 0xC1904506, 0x41804507, 0x80604508,
        0x80504509, 0x4004450A, 0xC020450B, 0x4020450C, 0x401C450D, 0x801C450E, 0x40C8450F, 0x80C84510, 0x400C4511,
        0x800C4512, 0x41D04513, 0x41D04514, 0x40204515, 0x80204516, 0x40744517, 0xC0744518, 0x40104519, 0xC010451A,
        0x4010451B, 0xC010451C, 0x4004451D, 0x8004451E, 0x402C451F, 0xC02C4520, 0x40244521, 0xC0244522, 0x40184523,
        0x80184524, 0x40084525, 0x80084526, 0x42744527, 0x82744528, 0x40084529,
    };
    for (u32 w : words) {
        SCOPED_TRACE(w);
        // A create whose attribute cannot be read; every other command
        // reaches its operation on a file without a channel.
        long want = E(VENC_ERR_UNEXIST);
        if (w == 0x40744500)
            want = E(VENC_ERR_ILLEGAL_PARAM);
        else if (w == 0x4010451B || w == 0xC010451C)
            want = E(VENC_ERR(0x15));  // module parameters at user address 0
        EXPECT_EQ(u.ioctl(f, w, &rec), want);
    }
    const u32 refused[] = {
        0x00004601,  // wrong type character
        0x40704500,  // wrong size
        0x80744500,  // wrong direction
        0x0000452A, 0x0000452B, 0x0000452C, 0x0000453F,  // empty entries, beyond the table
    };
    for (u32 w : refused) {
        SCOPED_TRACE(w);
        sim_printk_clear();
        EXPECT_EQ(u.ioctl(f, w, &rec), E(VENC_ERR_ILLEGAL_PARAM));
        char line[48];
        snprintf(line, sizeof(line), "Error IO ctrl cmd 0x%x!", w);
        EXPECT_TRUE(logged(line));
    }
    int st = 0;
    SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VENC)->pfn_query_state(&st);
    EXPECT_EQ(st, 17);

    // The last user of the system device leaving stops the module: every
    // command is refused before the table, without a log line; the next
    // first user starts it again.
    {
        UserProcess sysp("sys_user");
        struct file *s = sysp.open("/dev/sys");
        ASSERT_NE(s, nullptr);
        sysp.close(s);
    }
    sim_printk_clear();
    EXPECT_EQ(u.ioctl(f, words[0], &rec), E(VENC_ERR_NOT_READY));
    EXPECT_EQ(u.ioctl(f, 0x0000452Cu, &rec), E(VENC_ERR_NOT_READY));
    EXPECT_FALSE(logged("Error IO ctrl cmd"));
    UserProcess sysp("sys_user2");
    struct file *s = sysp.open("/dev/sys");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(u.ioctl(f, words[17], &rec), E(VENC_ERR_UNEXIST));
    EXPECT_TRUE(logged("venc has already been initialized.") || logged("venc init success."));
}

// The predicates' fixed answers and the resolution check, each bound ±1.
TEST_F(VencTest, PredicatesAndResolutionBounds)
{
    auto type = SIM_EXPORT(venc_drv_check_type);
    for (u32 t : {26u, 96u, 265u})
        EXPECT_EQ(type(t), 1) << t;
    for (u32 t : {0u, 25u, 97u, 264u})
        EXPECT_EQ(type(t), 0) << t;
    EXPECT_EQ(SIM_EXPORT(venc_drv_is_support_gop_mode)(0), 1);
    EXPECT_EQ(SIM_EXPORT(venc_drv_is_support_gop_mode)(1), 0);
    auto scene = SIM_EXPORT(venc_drv_is_support_scene_mode);
    EXPECT_EQ(scene(96, 0), 1);
    EXPECT_EQ(scene(96, 1), 0);
    EXPECT_EQ(scene(265, 1), 1);
    EXPECT_EQ(scene(265, 2), 0);
    EXPECT_EQ(scene(26, 0), 0);
    int dummy = 0;
    EXPECT_EQ(SIM_EXPORT(venc_drv_check_color_gamut)(&dummy, 0, 1, 3), 0);
    EXPECT_EQ(SIM_EXPORT(venc_drv_check_color_gamut)(&dummy, 0, 1, 4), -1);
    EXPECT_EQ(SIM_EXPORT(venc_drv_check_color_gamut)(nullptr, 0, 1, 0), (int)VENC_ERR_NULL_PTR);
    EXPECT_EQ(SIM_EXPORT(venc_drv_check_dynamic_range)(&dummy, 0, 1, 2), 0);
    EXPECT_EQ(SIM_EXPORT(venc_drv_check_dynamic_range)(&dummy, 0, 1, 3), -1);

    const u32 ok = 0, bad = VENC_ERR_ILLEGAL_PARAM, ns = VENC_ERR_NOT_SUPPORT;
    struct Row {
        u32 type, max_w, max_h, w, h, want;
        const char *line;
    };
    const Row rows[] = {
        {96, 4096, 2304, 4096, 2306, bad, "larger than 4096x2304!"},
        {96, 4096, 2304, 4096, 2304, ok, nullptr},
        {96, 4098, 2304, 1920, 1080, bad, "max picture width (4098) err! should in [128,4096]!"},
        {96, 127, 2304, 1920, 1080, bad, "max picture width (127) err!"},
        {96, 1920, 1080, 127, 1080, bad, "picture width (127) err! should in [128,4096]!"},
        {265, 1920, 4097, 1920, 1080, bad, "max picture height(4097) err! should in [128,4096]!"},
        {265, 1920, 1080, 1920, 127, bad, "picture height(127) err! should in [128,4096]!"},
        {265, 128, 128, 128, 128, ok, nullptr},
        {265, 4096, 4096, 4096, 4096, ok, nullptr},
        {265, 1921, 1080, 1920, 1080, bad, "max picture width(1921) err! should 2 aligned!"},
        {265, 1920, 1081, 1920, 1080, bad, "max picture height(1081) err! should 2 aligned!"},
        {265, 1920, 1080, 1919, 1080, bad, "pic width:1919 err,should 2 aligned"},
        {265, 1920, 1080, 1920, 1079, bad, "pic height:1079 err,should 2 aligned"},
        {26, 8192, 8192, 8192, 31, bad, "picture height(31) err! should in [32,8192]!"},
        {26, 8192, 8192, 8192, 8191, ok, nullptr},
        {26, 8192, 8192, 8192, 32, ok, nullptr},
        {26, 8194, 8192, 8192, 32, bad, "max picture width (8194) err! should in [32,8192]!"},
        {26, 8192, 8192, 8191, 32, bad, "pic width:8191 err,should 2 aligned"},
        {27, 1920, 1080, 1920, 1080, ns, "type (27) err! not support!"},
    };
    auto check = SIM_EXPORT(venc_drv_check_resolution);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << " " << r.max_w << "x" << r.max_h << " " << r.w << "x" << r.h);
        venc_chn_attr a = {};
        a.type = r.type;
        a.max_pic_width = r.max_w;
        a.max_pic_height = r.max_h;
        a.pic_width = r.w;
        a.pic_height = r.h;
        sim_printk_clear();
        EXPECT_EQ(check(&a), r.want);
        if (r.line) {
            EXPECT_TRUE(logged(r.line));
        }
    }
}

}  // namespace
