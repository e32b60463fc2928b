// H.265 channels over the media stack with the media common module (SMMU
// bind), the buffer pools and the media memory: create fills the stream
// table and takes its pools, refusals by attribute and GOP, a failure at
// each create step leaves nothing behind, destroy gives everything back and
// the last channel the module reference, reset, attribute changes, module
// parameters refused while a channel of that device and VF exists.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "mtest_media.h"

#include "h265e_chn.h"
#include "lorvest.h"
#include "ulvaris.h"
#include "vb.h"

#include <linux/semaphore.h>

int qm_chk_log_level(int, int) { return 1; }

namespace {

class H265eChnTest : public mediatest::EngineTest {
protected:
    H265eChnTest() { channel_module_ = ""; }
    void SetUp() override
    {
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        gate_all(7);
        ASSERT_EQ(SIM_EXPORT(mtest_register)(0, QM_ID_VEDU, "vpu", 0), 0);
        load("lorvest");
        user_ = std::make_unique<mediatest::UserProcess>("h265e_user");
        user_->enter();
        attr_.type = 265;
        attr_.max_pic_width = attr_.pic_width = 352;
        attr_.max_pic_height = attr_.pic_height = 288;
        attr_.buf_size = 0x20000;
        for (u32 i = 0; i < 64; i++)
            pools_before_ += pool_valid(i);
    }
    void TearDown() override
    {
        if (media_table(QM_ID_H265E))
            for (s32 c : {0, 1, 3, 256, 300})
                (void)destroy(c);
        user_.reset();
        EngineTest::TearDown();
    }
    void **t() { return media_table(QM_ID_H265E); }
    u32 create(s32 chn, const venc_chn_attr *a = nullptr, const u32 *gop = nullptr, u32 tiles = 1, u32 vf = 0)
    {
        info_ = {};
        info_.buf_table = &table_;
        info_.gop_attr = gop ? gop : gop_;
        info_.idr_qp = 45;
        info_.gop_len = 30;
        info_.tile_cnt = tiles;
        info_.attr = a ? a : &attr_;
        info_.device_id = (u32)chn / 256;
        info_.chn = (u32)chn % 256;
        info_.vf_id = vf;
        info_.vf_device_id = info_.device_id;
        return ((decltype(&h265e_create_chn))t()[H265E_CREATE_CHN])(chn, &info_);
    }
    u32 destroy(s32 chn) { return ((decltype(&h265e_destroy_chn))t()[H265E_DESTROY_CHN])(chn); }
    h265e_chn *ctx(s32 chn) { return (h265e_chn *)(*SIM_EXPORT(g_h265e_ctx))[chn]; }
    bool pool_valid(u32 id)
    {
        void **vb = media_table(QM_ID_VB);
        return ((int (*)(u32))vb[VB_IS_POOL_ID_VALID])(id) != 0;
    }
    u32 pools()
    {
        u32 n = 0;
        for (u32 i = 0; i < 64; i++)
            n += pool_valid(i);
        return n - pools_before_;
    }
    bool logged(const char *s) { return sim_printk_contains(s); }

    std::unique_ptr<mediatest::UserProcess> user_;  // made after the kernel layer starts
    venc_chn_attr attr_ = {};
    u32 gop_[4] = {0, 0, 0, 0};
    venc_stream_buf_table table_ = {};
    h265e_create_info info_ = {};
    u32 pools_before_ = 0;
};

TEST_F(H265eChnTest, CreateTakesItsResourcesAndDestroyGivesThemBack)
{
    u32 uid = (*SIM_EXPORT(g_h265e_chn_unique_idx))[3];
    // The cores code one tile per picture: two or three tiles are refused
    // as not supported, with a line, and leave nothing.
    for (u32 tiles : {2u, 3u}) {
        sim_printk_clear();
        EXPECT_EQ(create(3, nullptr, nullptr, tiles), 0xA00D8008u) << tiles;
        EXPECT_TRUE(logged("tiles asked, one tile per picture is supported")) << tiles;
        EXPECT_EQ(ctx(3), nullptr);
        EXPECT_EQ(pools(), 0u);
        EXPECT_EQ(sim_module_refcount("lorvest"), 0);
    }
    EXPECT_EQ((*SIM_EXPORT(g_h265e_chn_unique_idx))[3], uid);
    ASSERT_EQ(create(3), 0u);
    EXPECT_EQ((*SIM_EXPORT(g_h265e_chn_unique_idx))[3], uid + 1);
    EXPECT_EQ(sim_module_refcount("lorvest"), 1);
    // One ring of 0x20000.
    EXPECT_EQ(table_.count, 1u);
    EXPECT_EQ(table_.len[0], 0x20000u);
    EXPECT_EQ(table_.len[1], 0u);
    EXPECT_EQ(table_.len[2], 0u);
    for (u32 i = 0; i < 3; i++)
        EXPECT_EQ(table_.payload[i], 265u);
    EXPECT_NE(table_.phys[0], 0u);
    EXPECT_EQ(table_.phys[0] % 4096, 0u);
    EXPECT_EQ(table_.phys[2], 0u);
    h265e_chn *c = ctx(3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->head.device_id, 0u);
    EXPECT_EQ(c->work_len, 24576u);
    EXPECT_EQ(c->param_phys[1], c->work_phys + 8192);
    EXPECT_EQ(c->ppfd_phys[0], c->work_phys + 4096);
    EXPECT_EQ(c->strm.ring[0]->buf_len, 0x20000u);
    EXPECT_EQ(c->strm.ring[0]->reserve, 64u);
    EXPECT_EQ(c->rcn.dpb.capacity, 2u);
    EXPECT_EQ(pools(), 4u);  // two picture and two information pools
    EXPECT_EQ(c->st.pic_kind, 4u);
    EXPECT_EQ(c->st.ir.req_i_qp, 45u);
    EXPECT_EQ(c->st.ir.refresh_num, 1u);
    EXPECT_EQ(c->tiles.tile_num, 1u);
    EXPECT_EQ(c->ref_param.base, 1u);
    EXPECT_EQ(c->ref_param.enhance, 0u);
    EXPECT_EQ(c->sao.luma, 1u);
    EXPECT_EQ(c->cu_pred.inter8_cost, 8u);
    EXPECT_EQ(c->vui.time_scale, 60u);
    EXPECT_EQ(c->roi_bg_src_fr, -1);
    // A second channel keeps the one module reference; destroying one
    // keeps it, the last gives it back.
    ASSERT_EQ(create(300), 0u);
    EXPECT_EQ(ctx(300)->head.device_id, 1u);
    EXPECT_EQ(sim_module_refcount("lorvest"), 1);
    EXPECT_EQ(create(3), 0xA00D8004u);
    EXPECT_TRUE(logged("The device 0 chn 3 has been created!"));
    EXPECT_EQ(destroy(3), 0u);
    EXPECT_EQ(ctx(3), nullptr);
    EXPECT_EQ(sim_module_refcount("lorvest"), 1);
    EXPECT_EQ(destroy(300), 0u);
    EXPECT_EQ(sim_module_refcount("lorvest"), 0);
    EXPECT_EQ(pools(), 0u);
    EXPECT_EQ(destroy(300), 0xA00D8005u);
    EXPECT_EQ(destroy(512), 0xA00D8002u);
}

TEST_F(H265eChnTest, CreateRefusesBadAttributesAndGops)
{
    struct Case {
        const char *what;
        void (*edit)(venc_chn_attr &, u32 *gop);
        u32 want;
        const char *line;
    } cases[] = {
        {"profile", [](venc_chn_attr &a, u32 *) { a.profile = 1; }, 0xA00D8003u, "h265e profile 1 err! should be 0!"},
        {"wider than the maximum",
         [](venc_chn_attr &a, u32 *) {
             a.pic_width = 416;
         },
         0xA00D8003u, "should less than or equal to max_rcn_frm_size"},
        {"buffer below 32768 (mode 1)", [](venc_chn_attr &a, u32 *) { a.buf_size = 32704; }, 0xA00D8003u,
         "buffer size(32704) err! should >= 32768 (h265e_viza_buf_mode = 1)!"},
        {"buffer of 32768", [](venc_chn_attr &a, u32 *) { a.buf_size = 32768; }, 0u, nullptr},
        {"buffer above 1 GiB", [](venc_chn_attr &a, u32 *) { a.buf_size = 0x40000040; }, 0xA00D8003u,
         "buffer size(1073741888) err! should <= 1073741824"},
        {"buffer not a multiple of 64", [](venc_chn_attr &a, u32 *) { a.buf_size = 0x20010; }, 0xA00D8003u,
         "should be multi of 64!"},
        {"GOP mode 6", [](venc_chn_attr &, u32 *g) { g[0] = 6; }, 0xA00D8003u, "chn gop mode (6) err!"},
        {"GOP mode 5", [](venc_chn_attr &, u32 *g) { g[0] = 5; }, 0xA00D8003u, "not support lowdelayB"},
        {"B frames 0", [](venc_chn_attr &, u32 *g) { g[0] = 4, g[1] = 0; }, 0xA00D8003u, "B frame num 0 err"},
        {"B frames 4", [](venc_chn_attr &, u32 *g) { g[0] = 4, g[1] = 4; }, 0xA00D8003u, "B frame num 4 err"},
        {"DualP", [](venc_chn_attr &, u32 *g) { g[0] = 1; }, 0u, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        venc_chn_attr a = attr_;
        u32 gop[4] = {0, 0, 0, 0};
        k.edit(a, gop);
        sim_printk_clear();
        EXPECT_EQ(create(1, &a, gop), k.want);
        if (k.line) {
            EXPECT_TRUE(logged(k.line));
            EXPECT_TRUE(logged("create device 0 channel 1 fail!"));
            EXPECT_EQ(ctx(1), nullptr);
        } else {
            EXPECT_EQ(destroy(1), 0u);
        }
    }
    // The minimum in mode 0 is three quarters of the maximum picture.
    h265e_mod_param *mp = SIM_EXPORT(h265e_mod_param_with_vf)(0, 2);
    mp->viza_buf_mode = 0;
    venc_chn_attr a = attr_;
    a.buf_size = 32768;
    EXPECT_EQ(create(1, &a, nullptr, 1, 2), 0xA00D8003u);
    EXPECT_TRUE(logged("buffer size(32768) err! should >= 76032 (which is 1/2 YUV420 size)!"));
    a.buf_size = 76032 + 64 - 76032 % 64;
    EXPECT_EQ(create(1, &a, nullptr, 1, 2), 0u);
    EXPECT_EQ(destroy(1), 0u);
    mp->viza_buf_mode = 1;
    // Null records, a bad index, a bad VF.
    info_ = {};
    EXPECT_EQ(((decltype(&h265e_create_chn))t()[H265E_CREATE_CHN])(1, nullptr), 0xA00D8006u);
    EXPECT_EQ(((decltype(&h265e_create_chn))t()[H265E_CREATE_CHN])(1, &info_), 0xA00D8006u);
    EXPECT_EQ(create(512), 0xA00D8002u);
    EXPECT_EQ(create(1, nullptr, nullptr, 1, 9), 0xA00D8003u);
    EXPECT_EQ(create(1, nullptr, nullptr, 4), 0xA00D8003u);
    EXPECT_EQ(pools(), 0u);
}

// A destroy whose wait for the channel table is interrupted changes
// nothing: the channel stays, and so does the module reference it holds.
TEST_F(H265eChnTest, AnInterruptedDestroyKeepsTheChannelAndItsModuleReference)
{
    ASSERT_EQ(create(3), 0u);
    struct semaphore *sem = (struct semaphore *)SIM_EXPORT(g_h265e_sem)->sem;
    ASSERT_EQ(down_trylock(sem), 0);
    {
        struct Held {
            struct semaphore *s;
            ~Held()
            {
                sim_signal_clear(current);
                up(s);
            }
        } held{sem};
        sim_signal_task(current, SIGINT);
        EXPECT_EQ(destroy(3), (u32)-512);
    }
    EXPECT_NE(ctx(3), nullptr);
    EXPECT_EQ(sim_module_refcount("lorvest"), 1);
    EXPECT_EQ(destroy(3), 0u);
    EXPECT_EQ(sim_module_refcount("lorvest"), 0);
    EXPECT_EQ(pools(), 0u);
}

TEST_F(H265eChnTest, AFailureAtEachCreateStepLeavesNothingBehind)
{
    struct Case {
        unsigned step;
        u32 want;
    } cases[] = {{5, 0xA00D800Cu}, {7, 0xA00D8010u}, {8, 0xA00D800Cu}, {11, 0xA00D800Cu},
                 {16, 0xA00D800Cu}, {18, 0xA00D800Cu}, {19, 0xA00D8003u}, {22, (u32)-512}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.step);
        ASSERT_EQ(sim_module_unload("lorvest"), 0);
        ASSERT_EQ(sim_module_load("lorvest", ("create_fail_step=" + std::to_string(k.step)).c_str()), 0);
        user_->enter();
        EXPECT_EQ(create(3), k.want);
        EXPECT_EQ(ctx(3), nullptr);
        EXPECT_EQ(pools(), 0u);
        EXPECT_EQ(sim_module_refcount("lorvest"), 0);
    }
    ASSERT_EQ(sim_module_unload("lorvest"), 0);
    ASSERT_EQ(sim_module_load("lorvest"), 0);
    user_->enter();
    ASSERT_EQ(create(3), 0u);
    EXPECT_EQ(table_.count, 1u);
    EXPECT_EQ(destroy(3), 0u);
}

TEST_F(H265eChnTest, ModuleParametersWaitForTheLastChannelOfTheirDeviceAndVf)
{
    auto set = (decltype(&h265e_set_mod_param))t()[H265E_SET_MOD_PARAM];
    auto reset = (decltype(&h265e_reset_mod_param))t()[H265E_RESET_MOD_PARAM];
    h265e_mod_param p = {0, 1, 0, 2, 1, 1024};
    ASSERT_EQ(create(3, nullptr, nullptr, 1, 4), 0u);
    EXPECT_EQ(set(0, 4, &p), 0xA00D8009u);
    EXPECT_EQ(reset(0, 4), 0xA00D8009u);
    EXPECT_TRUE(logged("H265 device 0 chn 3 vf_id 4 has been created! can't set H265 mod param"));
    EXPECT_EQ(set(0, 5, &p), 0u);  // another VF
    EXPECT_EQ(set(1, 4, &p), 0u);  // another device
    EXPECT_EQ(destroy(3), 0u);
    EXPECT_EQ(set(0, 4, &p), 0u);
    EXPECT_EQ(reset(0, 4), 0u);
}

TEST_F(H265eChnTest, ResetAndAttributeChanges)
{
    ASSERT_EQ(create(0), 0u);
    h265e_chn *c = ctx(0);
    // Reset: the rings empty, pending user data back ahead of the free
    // nodes in their order, the run state restarted.
    c->strm.ring[0]->wr_head = c->strm.ring[0]->wr_tail = 640;
    c->ud_free = {{2, 3, 0, 0}, 0, 2};
    c->ud_pend = {{0, 1, 0, 0}, 0, 2};
    c->st.enc_start_cnt = 9;
    c->st.pic_kind = 1;
    EXPECT_EQ(((decltype(&h265e_reset_chn))t()[H265E_RESET_CHN])(0), 0u);
    EXPECT_EQ(c->strm.ring[0]->wr_head, 0u);
    EXPECT_EQ(c->ud_pend.cnt, 0u);
    ASSERT_EQ(c->ud_free.cnt, 4u);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(c->ud_free.node[(c->ud_free.head + i) % 4], i) << i;
    EXPECT_EQ(c->st.enc_start_cnt, 0u);
    EXPECT_EQ(c->st.pic_kind, 4u);
    EXPECT_EQ(((decltype(&h265e_reset_chn))t()[H265E_RESET_CHN])(5), 0xA00D8005u);

    auto check = (decltype(&h265e_check_chn_attr))t()[H265E_CHECK_CHN_ATTR];
    auto set = (decltype(&h265e_set_chn_attr))t()[H265E_SET_CHN_ATTR];
    venc_chn_attr a = attr_;
    a.buf_size = 0x40000;
    EXPECT_EQ(check(0, &a, gop_), 0xA00D8009u);
    EXPECT_TRUE(logged("Can't set static channel attr!"));
    a = attr_;
    a.pic_width = 416;
    EXPECT_EQ(check(0, &a, gop_), 0xA00D8003u);
    EXPECT_TRUE(logged("h265 chn attr err (0xa00d8003) !"));
    u32 gop5[4] = {5, 0, 0, 0};
    EXPECT_EQ(check(0, &attr_, gop5), 0xA00D8003u);
    EXPECT_TRUE(logged("h265 gop attr err (0xa00d8003) !"));
    // A new GOP length switches intra refresh off and keeps the rest.
    c->st.ir.refresh_enable = 1;
    c->sao.luma = 0;
    ASSERT_EQ(check(0, &attr_, gop_), 0u);
    ASSERT_EQ(set(0, &attr_, gop_, 60), 0u);
    EXPECT_EQ(c->st.ir.refresh_enable, 0u);
    EXPECT_EQ(c->gop_len, 60u);
    EXPECT_EQ(c->sao.luma, 0u);
    EXPECT_TRUE(logged("Intra Refresh is disable because Gop is changed"));
    // A new size restores every default and the layout.
    a = attr_;
    a.pic_width = 176;
    a.pic_height = 144;
    c->st.frm_ok_cnt = 5;
    ASSERT_EQ(set(0, &a, gop_, 60), 0u);
    EXPECT_EQ(c->sao.luma, 1u);
    EXPECT_EQ(c->rcn.fs.luma_stride, 192u);
    EXPECT_EQ(c->st.frm_ok_cnt, 5u);
    // A GOP mode change clears the kept-frame count; B frames set enhance.
    u32 gop4[4] = {4, 2, 0, 0};
    ASSERT_EQ(set(0, &a, gop4, 60), 0u);
    EXPECT_EQ(c->st.frm_ok_cnt, 0u);
    EXPECT_EQ(c->ref_param.enhance, 2u);
    EXPECT_EQ(destroy(0), 0u);
}


// The coding-parameter slots: checks and refusals as tables, what a set
// stores, what it leaves and what it counts.
TEST_F(H265eChnTest, ParameterRecordsAreCheckedStoredAndReadBack)
{
    venc_chn_attr a = attr_;
    a.max_pic_width = a.pic_width = 1920;
    a.max_pic_height = a.pic_height = 1080;
    ASSERT_EQ(create(0, &a), 0u);
    h265e_chn *c = ctx(0);
    auto set_split = (decltype(&h265e_set_slice_split))t()[H265E_SET_SLICE_SPLIT];
    auto get_split = (decltype(&h265e_get_slice_split))t()[H265E_GET_SLICE_SPLIT];
    // 1080 lines are 17 CTU rows: slices of 2 to 17 rows are valid; the
    // cores code slices of equal whole rows only, so a split that does not
    // divide the 17 rows (or one by bytes) is refused as not supported.
    struct {
        h265e_slice_split in;
        u32 code;
        const char *log;
    } splits[] = {
        {{1, 1, 2, 0, {0, 0}}, 0xA00D8008u, "slices of 2 of 17 CTU rows are not supported"},
        {{1, 1, 16, 0, {0, 0}}, 0xA00D8008u, "slices of 16 of 17 CTU rows are not supported"},
        {{1, 0, 2, 0, {0, 0}}, 0xA00D8008u, "slice split by bytes is not supported"},
        {{1, 1, 17, 0, {0, 0}}, 0, nullptr},
        {{1, 1, 1, 0, {0, 0}}, 0xA00D8003u, "set slice split_size 1 out [2, 17]"},
        {{1, 1, 18, 0, {0, 0}}, 0xA00D8003u, "set slice split_size 18 out [2, 17]"},
        {{2, 1, 2, 0, {0, 0}}, 0xA00D8003u, "split_enable is err"},
        {{1, 2, 2, 0, {0, 0}}, 0xA00D8003u, "split_mode only support 1"},
        {{0, 1, 1, 1, {0, 0}}, 0xA00D8003u, "slice_output_en should be FALSE"},
        {{0, 1, 1, 0, {0, 7}}, 0xA00D8003u, "reserved should both be 0"},
        {{0, 5, 99, 0, {0, 0}}, 0, nullptr},  // off: mode and size are not looked at
    };
    for (auto &k : splits) {
        SCOPED_TRACE(k.in.split_size);
        h265e_slice_split before = c->slice_split;
        u32 id = (*SIM_EXPORT(g_h265e_chn_unique_idx))[0];
        sim_printk_clear();
        EXPECT_EQ(set_split(0, &k.in), k.code);
        h265e_slice_split got = {};
        EXPECT_EQ(get_split(0, &got), 0u);
        const h265e_slice_split &want = k.code ? before : k.in;
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
        EXPECT_EQ((*SIM_EXPORT(g_h265e_chn_unique_idx))[0], id + (k.code ? 0 : 1));
        if (k.log) {
            EXPECT_TRUE(logged(k.log));
            EXPECT_EQ(logged("user slice split cfg is invalid"), k.code == 0xA00D8003u);
        }
    }
    EXPECT_EQ(set_split(0, nullptr), 0xA00D8006u);
    EXPECT_EQ(set_split(7, &splits[0].in), 0xA00D8005u);

    // VUI: the colour description stays the pictures'; refusals store nothing.
    auto set_vui = (decltype(&h265e_set_vui))t()[H265E_SET_VUI];
    auto get_vui = (decltype(&h265e_get_vui))t()[H265E_GET_VUI];
    h265e_vui v0 = {};
    ASSERT_EQ(get_vui(0, &v0), 0u);
    h265e_vui v = v0;
    v.colour_primaries = 9;
    v.timing_info_present_flag = 0;
    v.num_units_in_tick = 0;  // not looked at without timing
    u32 changes = c->param_change_cnt;
    EXPECT_EQ(set_vui(0, &v), 0u);
    h265e_vui got = {};
    ASSERT_EQ(get_vui(0, &got), 0u);
    EXPECT_EQ(got.colour_primaries, v0.colour_primaries);
    EXPECT_EQ(got.num_units_in_tick, 0u);
    EXPECT_EQ(c->param_change_cnt, changes + 1);
    struct {
        void (*mod)(h265e_vui &);
        const char *log;
    } bad_vui[] = {
        {[](h265e_vui &x) { x.timing_info_present_flag = 2; }, "timing_info_present_flag(2) err!"},
        {[](h265e_vui &x) { x.timing_info_present_flag = 1, x.num_units_in_tick = 0; }, "num_units_in_tick(0) err!"},
        {[](h265e_vui &x) { x.timing_info_present_flag = 1, x.num_units_in_tick = 1, x.time_scale = 0; },
         "time_scale(0) err!"},
        {[](h265e_vui &x) {
             x.timing_info_present_flag = 1, x.num_units_in_tick = 1, x.time_scale = 25;
             x.num_ticks_poc_diff_one_minus1 = 0xFFFFFFFFu;
         },
         "num_ticks_poc_diff_one_minus1(4294967295) err!"},
        {[](h265e_vui &x) { x.aspect_ratio_info_present_flag = 1; }, "aspect_ratio_info_present_flag(1) err!"},
        {[](h265e_vui &x) { x.sar_height = 2; }, "sar_height(2) err!"},
        {[](h265e_vui &x) { x.video_signal_type_present_flag = 1, x.video_format = 6; }, "video_format(6) err"},
        {[](h265e_vui &x) { x.bitstream_restriction_flag = 1; }, "bitstream_restriction_flag(1) err"},
    };
    for (auto &k : bad_vui) {
        SCOPED_TRACE(k.log);
        h265e_vui b = v0;
        k.mod(b);
        sim_printk_clear();
        EXPECT_EQ(set_vui(0, &b), 0xA00D8003u);
        EXPECT_TRUE(logged(k.log));
        EXPECT_TRUE(logged("User Vui cfg is invalid."));
        ASSERT_EQ(get_vui(0, &got), 0u);
        EXPECT_EQ(got.num_units_in_tick, 0u);
    }
    // With intra refresh on, a VUI change asks rate control for an IDR; none
    // is loaded here: the VUI is kept and the caller hears of it.
    auto set_ir = (decltype(&h265e_set_intra_refresh))t()[H265E_SET_INTRA_REFRESH];
    auto get_ir = (decltype(&h265e_get_intra_refresh))t()[H265E_GET_INTRA_REFRESH];
    h265e_intra_refresh ir = {1, 0, 3, 28};
    changes = c->param_change_cnt;
    ASSERT_EQ(set_ir(0, &ir), 0u);
    EXPECT_EQ(c->param_change_cnt, changes + 1);
    h265e_intra_refresh ir2 = {};
    ASSERT_EQ(get_ir(0, &ir2), 0u);
    EXPECT_EQ(memcmp(&ir, &ir2, sizeof ir), 0);
    v.time_scale = 50;
    sim_printk_clear();
    EXPECT_EQ(set_vui(0, &v), 0xA00D8010u);
    EXPECT_TRUE(logged("rc requiring idr function not found"));
    ASSERT_EQ(get_vui(0, &got), 0u);
    EXPECT_EQ(got.time_scale, 50u);

    // Colour to grey: the same value changes nothing (no IDR asked for even
    // with refresh on), a new one asks, above 1 is refused.
    auto set_cp = (decltype(&h265e_set_chn_param))t()[H265E_SET_CHN_PARAM];
    auto get_cp = (decltype(&h265e_get_chn_param))t()[H265E_GET_CHN_PARAM];
    u32 rec[8] = {0};
    EXPECT_EQ(set_cp(0, rec), 0u);
    rec[0] = 2;
    EXPECT_EQ(set_cp(0, rec), 0xA0088003u);
    EXPECT_TRUE(logged("set color to grey param err"));
    rec[0] = 1;
    EXPECT_EQ(set_cp(0, rec), 0xA00D8010u);
    rec[0] = 9;
    ASSERT_EQ(get_cp(0, rec), 0u);
    EXPECT_EQ(rec[0], 1u);

    // A reference change switches intra refresh off and counts a change.
    auto set_ref = (decltype(&h265e_set_ref_param))t()[H265E_SET_REF_PARAM];
    auto get_ref = (decltype(&h265e_get_ref_param))t()[H265E_GET_REF_PARAM];
    h265e_ref_param rp = {1, 0, 1};
    changes = c->param_change_cnt;
    ASSERT_EQ(set_ref(0, &rp, gop_), 0u);
    EXPECT_EQ(c->st.ir.refresh_enable, 0u);
    EXPECT_EQ(c->param_change_cnt, changes + 1);
    EXPECT_TRUE(logged("Intra Refresh is disable because Reference Mode is changed"));
    h265e_ref_param rp2 = {};
    ASSERT_EQ(get_ref(0, &rp2), 0u);
    EXPECT_EQ(memcmp(&rp, &rp2, sizeof rp), 0);

    // Stream copy, CU prediction costs, scene mode: stored as given.
    auto set_copy = (decltype(&h265e_set_stream_copy))t()[H265E_SET_STREAM_COPY];
    auto get_copy = (decltype(&h265e_get_stream_copy))t()[H265E_GET_STREAM_COPY];
    struct h265e_stream_copy sc = {1, 4}, sc2 = {};
    u32 id = (*SIM_EXPORT(g_h265e_chn_unique_idx))[0];
    ASSERT_EQ(set_copy(0, &sc), 0u);
    EXPECT_EQ((*SIM_EXPORT(g_h265e_chn_unique_idx))[0], id + 1);
    ASSERT_EQ(get_copy(0, &sc2), 0u);
    EXPECT_EQ(sc2.interval, 4u);
    auto set_pred = (decltype(&h265e_set_pred))t()[H265E_SET_PRED];
    auto get_pred = (decltype(&h265e_get_pred))t()[H265E_GET_PRED];
    h265e_cu_pred cp = {1, 3, 0, 15, 8, 1, 2, 3, 4}, cp2 = {};
    ASSERT_EQ(set_pred(0, &cp), 0u);
    ASSERT_EQ(get_pred(0, &cp2), 0u);
    EXPECT_EQ(memcmp(&cp, &cp2, sizeof cp), 0);
    auto set_scene = (decltype(&h265e_set_scene_mode))t()[H265E_SET_SCENE_MODE];
    auto get_scene = (decltype(&h265e_get_scene_mode))t()[H265E_GET_SCENE_MODE];
    u32 mode = 9;
    c->reg_flags.lp_changed = 0;
    ASSERT_EQ(set_scene(0, 2), 0u);
    // The low-power record is rebuilt for the scene (with power saving off,
    // the module parameter's default, every saving enable stays off) and is
    // due in the next frame's images.
    EXPECT_EQ(c->reg_flags.lp_changed, 1u);
    EXPECT_EQ(c->lp.w[6], 0u);
    EXPECT_EQ(c->lp.w[2], 0x4D634B53u);
    EXPECT_EQ(c->lp.w[39], 1u);
    ASSERT_EQ(get_scene(0, &mode), 0u);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(get_scene(0, nullptr), 0xA00D8006u);

    // The unique id of a slot that holds no channel can be set; the index
    // is still checked.
    auto set_id = (decltype(&h265e_set_unique_id))t()[H265E_SET_UNIQUE_ID];
    auto get_id = (decltype(&h265e_get_unique_id))t()[H265E_GET_UNIQUE_ID];
    EXPECT_EQ(set_id(9, 1234), 0u);
    u32 uid = 0;
    EXPECT_EQ(get_id(9, &uid), 0u);
    EXPECT_EQ(uid, 1234u);
    EXPECT_EQ(set_id(512, 1), 0xA00D8002u);
    EXPECT_EQ(get_id(9, nullptr), 0xA00D8006u);
    EXPECT_EQ(destroy(0), 0u);
}

TEST_F(H265eChnTest, ReferenceParametersAgainstTheGop)
{
    auto check = (decltype(&h265e_check_ref_param))t()[H265E_CHECK_REF_PARAM];
    struct {
        h265e_ref_param p;
        u32 gop[4];
        u32 code;
        const char *log;
    } cases[] = {
        {{2, 3, 1}, {1, 8, 0, 0}, 0, nullptr},
        {{2, 3, 1}, {1, 6, 0, 0}, 0xA00D8003u, "sp_interval:6 is err,should be 8!"},
        {{2, 0, 0}, {1, 6, 0, 0}, 0xA00D8003u, "this condition doesn't support that bEnablePred :0"},
        {{2, 3, 0}, {1, 0, 0, 0}, 0, nullptr},
        {{0, 0, 1}, {0, 0, 0, 0}, 0xA00D8003u, "u32Base err, should larger than 0"},
        {{1, 256, 1}, {0, 0, 0, 0}, 0xA00D8003u, "u32Enhance err, should in [0,255]"},
        {{1, 0, 2}, {0, 0, 0, 0}, 0xA00D8003u, "bEnablePred err"},
        {{1, 0, 0}, {2, 0, 0, 0}, 0xA00D8003u, "When GopMode(2) is SMARTP"},
        {{17, 2, 1}, {4, 2, 0, 0}, 0xA00D8003u, "When GopMode(4) is BIPREDB,u32Base should not larger than 16"},
        {{4, 2, 1}, {4, 3, 0, 0}, 0xA00D8003u, "b_frm_num:3 is err,should be equal to u32Enhance:2!"},
        {{4, 2, 1}, {5, 2, 0, 0}, 0, nullptr},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.log ? k.log : "accepted");
        sim_printk_clear();
        EXPECT_EQ(check(&k.p, k.gop), k.code);
        if (k.log) {
            EXPECT_TRUE(logged(k.log));
        }
    }
    EXPECT_EQ(check(nullptr, cases[0].gop), 0xA00D8006u);
}


// The proc entry against a golden written with Python's % formatting from
// the values the channels were given: module parameters of three devices
// (the third shows device 0, VF 0), a channel with defaults and one with
// slice split, intra refresh, VUI timing, CU costs (1..7 shown as 8 minus
// the cost), scene mode and colour to grey, its ring positions in use.
TEST_F(H265eChnTest, ProcEntryEqualsItsGolden)
{
    auto set_mod = (decltype(&h265e_set_mod_param))t()[H265E_SET_MOD_PARAM];
    h265e_mod_param mp = {0, 1, 0, 2, 1, 1024};
    ASSERT_EQ(set_mod(0, 2, &mp), 0u);
    ASSERT_EQ(create(0), 0u);
    ASSERT_EQ(create(3), 0u);
    h265e_slice_split sp = {1, 1, 5, 0, {0, 0}};  // 288 lines: one slice of five rows
    ASSERT_EQ(((decltype(&h265e_set_slice_split))t()[H265E_SET_SLICE_SPLIT])(3, &sp), 0u);
    h265e_intra_refresh ir = {1, 1, 3, 33};
    ASSERT_EQ(((decltype(&h265e_set_intra_refresh))t()[H265E_SET_INTRA_REFRESH])(3, &ir), 0u);
    h265e_vui v = {};
    ASSERT_EQ(((decltype(&h265e_get_vui))t()[H265E_GET_VUI])(3, &v), 0u);
    v.timing_info_present_flag = 1, v.num_units_in_tick = 1001, v.time_scale = 60000, v.num_ticks_poc_diff_one_minus1 = 0;
    (void)((decltype(&h265e_set_vui))t()[H265E_SET_VUI])(3, &v);  // stored; no rate control to ask for an IDR
    h265e_cu_pred cp = {1, 3, 0, 8, 15, 1, 2, 7, 9};
    ASSERT_EQ(((decltype(&h265e_set_pred))t()[H265E_SET_PRED])(3, &cp), 0u);
    ASSERT_EQ(((decltype(&h265e_set_scene_mode))t()[H265E_SET_SCENE_MODE])(3, 1), 0u);
    u32 grey[8] = {1};
    (void)((decltype(&h265e_set_chn_param))t()[H265E_SET_CHN_PARAM])(3, grey);
    valg_crcl_buf *r = ctx(3)->strm.ring[0];
    r->rd_tail = 0x100, r->rd_head = 0x200, r->wr_tail = 0x300, r->wr_head = 0x340;
    u32 *devs = SIM_EXPORT(g_device_num);
    u32 old_devs = *devs;
    *devs = 3;
    std::string got = read_file("/proc/umap/h265e");
    *devs = old_devs;
    r->rd_tail = r->rd_head = r->wr_tail = r->wr_head = 0;

    auto chn_json = [&](s32 id, bool set) {
        h265e_chn *c = ctx(id);
        const valg_crcl_buf *q = c->strm.ring[0];
        u64 mem = c->work_len;
        for (u32 i = 0; i < c->strm.stream_buf_num; i++)
            mem += 4096 + 2ull * c->strm.ring[i]->buf_len + sizeof(valg_crcl_buf);
        std::string j = "{\"id\": " + std::to_string(id) +
                        ", \"max_w\": 352, \"max_h\": 288, \"w\": 352, \"h\": 288, \"profile\": 0, \"c2g\": " +
                        (set ? "1" : "0") + ", \"buf_size\": 131072, \"by_frame\": 0, \"gop_mode\": 0, "
                        "\"max_str\": 200, \"counters\": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], \"rings\": [[" +
                        (set ? "256, 512, 768, 832" : "0, 0, 0, 0") + ", " + std::to_string(q->buf_len) + ", " +
                        std::to_string(q->reserve) + "]], \"mem\": " + std::to_string(mem) +
                        ", \"en_pred\": 1, \"base\": 1, \"enhance\": 0, \"used\": 0, \"peak\": 0, \"split\": " +
                        (set ? "[1, 1, 5]" : "[0, 1, 1]") + ", \"ir\": " + (set ? "[1, 1, 3, 33]" : "[0, 0, 1, 45]") +
                        ", \"timing\": " + (set ? "[1, 1001, 60000, 0]" : "[0, 1, 60, 1]") +
                        ", \"scene\": " + (set ? "1" : "0") + ", \"pred\": " +
                        (set ? "[1, 3, 0, 8, 15, 1, 2, 7, 9]" : "[0, 8, 8, 8, 8, 8, 8, 8, 8]") + "}";
        return j;
    };
    std::string mod;
    for (u32 d = 0; d < 2; d++)
        for (u32 vf = 0; vf < 9; vf++)
            mod += std::string(mod.empty() ? "" : ", ") + (d == 0 && vf == 2 ? "[0, 2, 0, 1, 1, 1024]" : "[1, 2, 0, 1, 1, 1024]");
    std::string rec = "{\"devices\": 3, \"mod\": [" + mod + "], \"chns\": [" + chn_json(0, false) + ", " +
                      chn_json(3, true) + "]}";
    mediatest::ToolResult want = mediatest::run_tool({"/usr/bin/python3", H265E_PROC_PY}, rec);
    ASSERT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(got, want.out);
    EXPECT_NE(got.find("      3    MANUAL           9           1           6           7          15           8           0           5\n"),
              std::string::npos)
        << "costs 9, 7, 2, 1, 15, 8, 0, 3 shown as 9, 1, 6, 7, 15, 8, 0, 5";
    ASSERT_EQ(destroy(3), 0u);
    ASSERT_EQ(destroy(0), 0u);
    // Without channels: the module parameters, then the other tables'
    // titles and headers.
    std::string empty = read_file("/proc/umap/h265e");
    mediatest::ToolResult want0 = mediatest::run_tool(
        {"/usr/bin/python3", H265E_PROC_PY},
        "{\"devices\": " + std::to_string(old_devs) + ", \"mod\": [" + mod + "], \"chns\": []}");
    EXPECT_EQ(empty, want0.out);
}

}  // namespace
