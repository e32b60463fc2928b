// The firmware model on its own: its export table, the records it refuses,
// a started channel pulling a stream from callbacks of the test (pieces
// read through the DMA port, end codes stripped, units reassembled,
// releases in read order, bytes held dropped at stop, reset and destroy),
// and the out-buffer rings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "clip_units.h"
#include "engine_fixture.h"
#include "media_fixture.h"
#include "sim_wait.h"
#include "tarnwyn.h"
#include "ulvaris.h"

#include <linux/slab.h>

namespace {

// ---------------------------------------------------------------- a stream source
// Pieces the test offers the firmware's read callback: bytes in the test's
// memory at a "device address" the DMA port maps back.
struct Source {
    std::mutex m;
    std::deque<std::vector<uint8_t>> pieces;  // each: data
    std::deque<u64> pts;
    std::deque<bool> last;
    std::vector<std::vector<uint8_t>> outstanding;  // read, not released
    u64 next_addr = 0x100000;
    std::vector<std::pair<u64, std::vector<uint8_t>>> mem;  // address -> bytes
    int releases = 0;
    int release_order_errors = 0;
};
Source *g_src;

int src_read(s32 chn, void *rec_v)
{
    (void)chn;
    uint8_t *rec = (uint8_t *)rec_v;
    std::lock_guard<std::mutex> g(g_src->m);
    memset(rec, 0, VFMW_READ_REC_LEN);
    if (g_src->pieces.empty())
        return (int)0xA005800Eu;
    std::vector<uint8_t> d = g_src->pieces.front();
    g_src->pieces.pop_front();
    u64 pts = g_src->pts.front();
    g_src->pts.pop_front();
    bool last = g_src->last.front();
    g_src->last.pop_front();
    u64 addr = g_src->next_addr;
    g_src->next_addr += 0x10000;
    g_src->mem.push_back({addr, d});
    u32 len = (u32)d.size();
    rec[0] = last ? 1 : 0;
    memcpy(rec + VFMW_READ_IOVA_OFF, &addr, 8);
    memcpy(rec + VFMW_READ_LEN_OFF, &len, 4);
    memcpy(rec + VFMW_READ_KVA_OFF, &addr, 8);
    memcpy(rec + VFMW_READ_PTS_OFF, &pts, 8);
    return 0;
}

int src_release(s32 chn, void *rec_v)
{
    (void)chn;
    u64 addr;
    memcpy(&addr, (uint8_t *)rec_v + VFMW_READ_KVA_OFF, 8);
    std::lock_guard<std::mutex> g(g_src->m);
    g_src->releases++;
    // Releases come in read order: the oldest read piece first.
    size_t i = 0;
    while (i < g_src->mem.size() && g_src->mem[i].first == 0)
        i++;
    if (i == g_src->mem.size() || g_src->mem[i].first != addr) {
        g_src->release_order_errors++;
        return -1;
    }
    g_src->mem[i].first = 0;
    return 0;
}

int src_dma(void *ctx, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
{
    (void)ctx;
    if (write || sid != 0x10 || ssid != 5)
        return -EFAULT;
    std::lock_guard<std::mutex> g(g_src->m);
    for (auto &e : g_src->mem)
        if (e.first == addr && e.second.size() >= len) {
            memcpy(buf, e.second.data(), len);
            return 0;
        }
    return -EFAULT;
}

u16 good_expr(u8 s, u32 a, u32 b) { return vfmw_expression(s, a, b); }
u16 bad_expr(u8 s, u32 a, u32 b) { return (u16)(vfmw_expression(s, a, b) ^ 1); }

const uint8_t kPicEnd264[15] = {0, 0, 1, 0x1E, 'Q', 'V', 'P', 'I', 'C', 'E', 'N', 'D', 0, 0, 1};
const uint8_t kStmEnd264[15] = {0, 0, 1, 0x0B, 'Q', 'V', 'P', 'I', 'C', 'E', 'N', 'D', 0, 0, 1};

class TarnwynTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(sim_module_load("tarnwyn"), 0);
        loaded_.push_back("tarnwyn");
        src_ = std::make_unique<Source>();
        g_src = src_.get();
        SIM_EXPORT(tarnwyn_set_dma)(src_dma, nullptr);
        SIM_EXPORT(tarnwyn_keep_units)(true);
        ctl_ = media_slot(QM_ID_VFMW, VFMW_SLOT_CONTROL, static_cast<int (*)(s32, u32, void *)>(nullptr));
        init_ = media_slot(QM_ID_VFMW, VFMW_SLOT_INIT, static_cast<int (*)(void *)>(nullptr));
        exit_ = media_slot(QM_ID_VFMW, VFMW_SLOT_EXIT, static_cast<int (*)(int)>(nullptr));
    }
    void TearDown() override
    {
        if (sim_module_loaded("tarnwyn")) {
            for (s32 i = 0; i < 8; i++)
                ctl_(i, VFMW_CID_DESTROY_CHAN, nullptr);
            SIM_EXPORT(tarnwyn_set_dma)(nullptr, nullptr);
        }
        mediatest::MediaTest::TearDown();
        g_src = nullptr;
    }
    vfmw_init_param init_rec(vfmw_expression_fn fn = good_expr)
    {
        vfmw_init_param p{};
        p.max_slice_num = 600;
        p.vdh_msg_num = 1;
        p.vdh_bin_size = 2048;
        p.max_pic_width = 4096;
        p.max_pic_height = 4096;
        p.ext_mem_level = 1;
        p.deploy_local = 1;
        p.expression_cb = (u64)(uintptr_t)fn;
        return p;
    }
    vfmw_create_param create_rec(u32 vdec_chn)
    {
        vfmw_create_param c{};
        c.chan_id = -1;
        c.vdec_chn_id = vdec_chn;
        c.mem.seg_iova = 0x1000000;
        c.mem.base_size = VFMW_MEM_BASE + 4096;
        c.mem.prot_iova = 0x2000000;
        c.mem.prot_size = 0x20000;
        c.mem.sub[0] = {0, (u32)VFMW_MEM_PROT1};
        c.mem.sub[1] = {(u32)VFMW_MEM_PROT1, (u32)VFMW_MEM_PROT2};
        c.mem.sub[2] = {(u32)(VFMW_MEM_PROT1 + VFMW_MEM_PROT2), (u32)VFMW_MEM_PROT3};
        u32 one = 1, sid = 0x10, ssid = 5;
        memcpy(c.smmu_rec + 384, &one, 4);
        memcpy(c.smmu_rec + 4, &sid, 4);
        memcpy(c.smmu_rec + 8, &ssid, 4);
        return c;
    }
    static vfmw_chan_cfg cfg(u32 standard)
    {
        vfmw_chan_cfg c{};
        c.standard = standard;
        c.five = 5;
        c.stream_buf_size = 262144;
        c.max_slice_num = 16;
        c.ref_frame_num = 4;
        return c;
    }
    // An inited firmware with one configured channel wired to the source
    // (and its events to `event`).
    s32 channel(u32 vdec_chn = 3, u32 standard = VFMW_STD_H264, vfmw_event_fn event = nullptr)
    {
        vfmw_init_param p = init_rec();
        p.event_cb = (u64)(uintptr_t)event;
        EXPECT_EQ(init_(&p), 0);
        vfmw_create_param c = create_rec(vdec_chn);
        EXPECT_EQ(ctl_(-1, VFMW_CID_CREATE_CHAN, &c), 0);
        vfmw_chan_cfg k = cfg(standard);
        EXPECT_EQ(ctl_(c.chan_id, VFMW_CID_CFG_CHAN, &k), 0);
        vfmw_stream_intf si{vdec_chn, 0, (u64)(uintptr_t)src_read, (u64)(uintptr_t)src_release};
        EXPECT_EQ(ctl_(c.chan_id, VFMW_CID_SET_STREAM_INTF, &si), 0);
        EXPECT_EQ(SIM_EXPORT(init_vdec_out_buffer)(vdec_chn), 0);
        return c.chan_id;
    }
    void offer(const std::vector<uint8_t> &d, u64 pts, bool last)
    {
        std::lock_guard<std::mutex> g(src_->m);
        src_->pieces.push_back(d);
        src_->pts.push_back(pts);
        src_->last.push_back(last);
    }
    ::testing::AssertionResult settled(s32 id)
    {
        return simtest::wait_until(
            [&] {
                struct tarnwyn_counts c{};
                SIM_EXPORT(tarnwyn_counts)(id, &c);
                std::lock_guard<std::mutex> g(src_->m);
                return c.parked == 1 && src_->pieces.empty();
            },
            "the worker parks");
    }
    u32 held(s32 id)
    {
        u32 h = 0xFFFF;
        EXPECT_EQ(ctl_(id, VFMW_CID_GET_CHAN_STATE, &h), 0);
        return h;
    }
    std::unique_ptr<Source> src_;
    int (*ctl_)(s32, u32, void *) = nullptr;
    int (*init_)(void *) = nullptr;
    int (*exit_)(int) = nullptr;
};

TEST_F(TarnwynTest, ExportTable)
{
    void **t = media_table(QM_ID_VFMW);
    ASSERT_NE(t, nullptr);
    for (int s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12})
        EXPECT_NE(t[s], nullptr) << s;
    EXPECT_EQ(t[9], nullptr);
    EXPECT_EQ(t[10], nullptr);
    u64 sizes[4] = {};
    auto get_size = media_slot(QM_ID_VFMW, VFMW_SLOT_GET_MEM_SIZE, static_cast<int (*)(u64 *)>(nullptr));
    EXPECT_EQ(get_size(sizes), 0);
    EXPECT_EQ(sizes[0], VFMW_MEM_BASE);
    u32 table[VFMW_CORE_TABLE_WORDS] = {};
    auto calc = media_slot(QM_ID_VFMW, VFMW_SLOT_HW_CALC_INIT,
                           static_cast<int (*)(u32, u32, u32, u32 *, u32)>(nullptr));
    EXPECT_EQ(calc(0, 2, 2, table, 3), 0);
    EXPECT_EQ(table[0], 2u);
    EXPECT_EQ(table[1], 2u);
    EXPECT_EQ(calc(0, 3, 2, table, 3), -1) << "one core left";
}

// The video decoding cores of each device (12 on the stack's chip):
// reservations give a VF the lowest cores the physical function still
// has, among those the decoder's row holds, and every call writes the
// device's owners into the row (also a refused one); a release gives a
// VF's cores back. A firmware channel is made only for a VF with a core on
// the channel's device (decoder channel index = device x 256 + channel).
TEST_F(TarnwynTest, VideoCoresOfTheVfs)
{
    ASSERT_EQ(SIM_EXPORT(vdec_get_ip_num_per_device)(), 12u);
    auto reserve =
        media_slot(QM_ID_VFMW, VFMW_SLOT_HW_CALC_INIT, static_cast<int (*)(u32, u32, u32, u32 *, u32)>(nullptr));
    auto release = media_slot(QM_ID_VFMW, VFMW_SLOT_HW_CALC_UNINIT, static_cast<int (*)(u32, u32, u32 *, u32)>(nullptr));
    ASSERT_NE(reserve, nullptr);
    ASSERT_NE(release, nullptr);
    // The owners of a device's cores as digits, core 0 first.
    auto owners = [](u32 dev) {
        std::string s;
        for (u32 i = 0; i < 12; i++)
            s += (char)('0' + SIM_EXPORT(tarnwyn_core_owner)(dev, i));
        return s;
    };
    auto row_text = [](const u32 *row, u32 n) {
        std::string s;
        for (u32 i = 0; i < n; i++)
            s += (char)('0' + row[i]);
        return s;
    };
    struct Step {
        const char *what;
        bool reserve;
        u32 dev, vf, cores, row_len;
        int r;
        const char *row;  // the row afterwards (null: left as it was)
    } steps[] = {
        {"VF 2 takes three", true, 0, 2, 3, 12, 0, "222000000000"},
        {"VF 4 the lowest free", true, 0, 4, 2, 12, 0, "222440000000"},
        {"VF 2 two more", true, 0, 2, 2, 12, 0, "222442200000"},
        {"six of five free: refused", true, 0, 5, 6, 12, -1, "222442200000"},
        {"the decoder's row of 8 holds one free core", true, 0, 5, 2, 8, -1, "22244220"},
        {"a row of 8: only those cores", true, 0, 5, 1, 8, 0, "22244225"},
        {"no core asked", true, 0, 6, 0, 12, 0, "222442250000"},
        {"VF 0 reserves nothing", true, 0, 0, 1, 12, -1, nullptr},
        {"no third device", true, 2, 1, 1, 12, -1, nullptr},
        {"a row longer than 12", true, 0, 1, 1, 13, -1, nullptr},
        {"device 1 apart", true, 1, 2, 1, 12, 0, "200000000000"},
        {"VF 2 gives its cores back", false, 0, 2, 0, 12, 0, "000440050000"},
        {"VF 3 held none", false, 0, 3, 0, 12, 0, "000440050000"},
    };
    for (const Step &k : steps) {
        SCOPED_TRACE(k.what);
        u32 row[13];
        for (u32 &w : row)
            w = 9;
        int r = k.reserve ? reserve(k.dev, k.vf, k.cores, row, k.row_len) : release(k.dev, k.vf, row, k.row_len);
        EXPECT_EQ(r, k.r);
        if (k.row)
            EXPECT_EQ(row_text(row, k.row_len), k.row);
        else
            EXPECT_EQ(row_text(row, k.row_len), std::string(k.row_len, '9')) << "the row is not touched";
    }
    EXPECT_EQ(owners(0), "000440050000");
    EXPECT_EQ(owners(1), "200000000000");

    vfmw_init_param p = init_rec();
    ASSERT_EQ(init_(&p), 0);
    std::vector<s32> made;
    struct Create {
        const char *what;
        u32 vdec_chn, vf;
        bool ok;
    } creates[] = {
        {"VF 4 on device 0", 3, 4, true},
        {"VF 4 has no core on device 1", 256 + 3, 4, false},
        {"VF 2 on device 1", 256 + 4, 2, true},
        {"VF 2 gave device 0's back", 5, 2, false},
        {"VF 7 holds none", 6, 7, false},
        {"VF 0 on device 0", 7, 0, true},
        {"VF 0 on device 1", 256 + 7, 0, true},
    };
    for (const Create &k : creates) {
        SCOPED_TRACE(k.what);
        vfmw_create_param c = create_rec(k.vdec_chn);
        c.vf_id = k.vf;
        EXPECT_EQ(ctl_(-1, VFMW_CID_CREATE_CHAN, &c), k.ok ? 0 : -1);
        if (k.ok)
            made.push_back(c.chan_id);
    }
    // Every core of device 0 given away: the physical function has none.
    u32 row[12];
    ASSERT_EQ(reserve(0, 7, 9, row, 12), 0);
    EXPECT_EQ(row_text(row, 12), "777447757777");
    vfmw_create_param c = create_rec(8);
    EXPECT_EQ(ctl_(-1, VFMW_CID_CREATE_CHAN, &c), -1) << "VF 0 without a core";
    c = create_rec(8);
    c.vf_id = 7;
    EXPECT_EQ(ctl_(-1, VFMW_CID_CREATE_CHAN, &c), 0);
    made.push_back(c.chan_id);
    for (u32 vf : {4u, 5u, 7u})
        EXPECT_EQ(release(0, vf, row, 12), 0);
    EXPECT_EQ(release(1, 2, row, 12), 0);
    EXPECT_EQ(owners(0), std::string(12, '0'));
    EXPECT_EQ(owners(1), std::string(12, '0'));
    for (s32 id : made)
        EXPECT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
    EXPECT_EQ(exit_(0), 0);
}

TEST_F(TarnwynTest, RefusedRecords)
{
    vfmw_init_param bad = init_rec(bad_expr);
    EXPECT_EQ(init_(&bad), -1) << "the decoder's expression answers differ";
    vfmw_init_param none = init_rec(nullptr);
    EXPECT_EQ(init_(&none), -1);
    vfmw_create_param early = create_rec(1);
    EXPECT_EQ(ctl_(-1, VFMW_CID_CREATE_CHAN, &early), -1) << "before init";
    vfmw_init_param p = init_rec();
    ASSERT_EQ(init_(&p), 0);
    struct Row {
        const char *what;
        void (*f)(vfmw_create_param &);
    };
    const Row rows[] = {
        {"id in", [](vfmw_create_param &c) { c.chan_id = 3; }},
        {"decoder channel", [](vfmw_create_param &c) { c.vdec_chn_id = 512; }},
        {"VF", [](vfmw_create_param &c) { c.vf_id = 9; }},
        {"base size", [](vfmw_create_param &c) { c.mem.base_size = VFMW_MEM_BASE - 1; }},
        {"unaligned segment", [](vfmw_create_param &c) { c.mem.seg_iova += 8; }},
        {"sub-area size", [](vfmw_create_param &c) { c.mem.sub[1].size--; }},
        {"protected size", [](vfmw_create_param &c) { c.mem.prot_size = 0x100; }},
        {"no binding", [](vfmw_create_param &c) { memset(c.smmu_rec + 384, 0, 4); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vfmw_create_param c = create_rec(1);
        r.f(c);
        EXPECT_EQ(ctl_(-1, VFMW_CID_CREATE_CHAN, &c), -1);
    }
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
    vfmw_create_param c = create_rec(1);
    ASSERT_EQ(ctl_(-1, VFMW_CID_CREATE_CHAN, &c), 0);
    s32 id = c.chan_id;
    for (u32 standard : {0u, 2u, 16u}) {
        vfmw_chan_cfg k = cfg(standard);
        EXPECT_EQ(ctl_(id, VFMW_CID_CFG_CHAN, &k), -1) << standard;
    }
    vfmw_chan_cfg refs = cfg(VFMW_STD_HEVC);
    refs.ref_frame_num = 17;
    EXPECT_EQ(ctl_(id, VFMW_CID_CFG_CHAN, &refs), -1);
    EXPECT_EQ(ctl_(id, VFMW_CID_START_CHAN, nullptr), -1) << "not configured";
    vfmw_chan_cfg k = cfg(VFMW_STD_HEVC);
    EXPECT_EQ(ctl_(id, VFMW_CID_CFG_CHAN, &k), 0);
    EXPECT_EQ(ctl_(id, VFMW_CID_START_CHAN, nullptr), -1) << "no stream interface";
    vfmw_stream_intf wrong{2, 0, (u64)(uintptr_t)src_read, (u64)(uintptr_t)src_release};
    EXPECT_EQ(ctl_(id, VFMW_CID_SET_STREAM_INTF, &wrong), -1) << "another decoder channel";
    vfmw_frame_intf half{1, 2, 0, 4};
    EXPECT_EQ(ctl_(id, VFMW_CID_SET_FRAME_INTF, &half), -1);
    for (u32 cmd : {5u, 7u, 9u, 10u, 11u, 12u, 13u, 21u, 27u})
        EXPECT_EQ(ctl_(id + 7, cmd, nullptr), -1) << "unknown id, command " << cmd;
    EXPECT_EQ(ctl_(id, 99, nullptr), -1);
    EXPECT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
    EXPECT_EQ(exit_(0), 0);
    EXPECT_EQ(exit_(0), -1) << "exit without init";
}

// The command log keeps the newest 4096 lines in order: a full log drops
// its oldest line for each new one, and a clear starts it empty. Wake-ups
// and state queries are not logged.
TEST_F(TarnwynTest, CommandLogKeepsTheNewestLines)
{
    auto log = [] {
        std::vector<char> buf(4096 * 64);
        int n = SIM_EXPORT(tarnwyn_log)(buf.data(), (int)buf.size());
        std::vector<std::string> lines;
        std::string all(buf.data(), (size_t)n);
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos)
                end = all.size();
            lines.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    };
    vfmw_init_param p = init_rec();
    ASSERT_EQ(init_(&p), 0);
    for (int total : {10, 4096, 4096 + 300, 3 * 4096 + 5}) {
        SCOPED_TRACE(total);
        SIM_EXPORT(tarnwyn_log_clear)();
        EXPECT_TRUE(log().empty());
        // Command 99 on an unknown channel: one line "ctl 99 <id> -1" each.
        for (int i = 0; i < total; i++)
            ASSERT_EQ(ctl_(1000 + i, 99, nullptr), -1);
        u32 h = 0;
        EXPECT_EQ(ctl_(1000, VFMW_CID_GET_CHAN_STATE, &h), -1);
        EXPECT_EQ(ctl_(1000, VFMW_CID_WAKE_DECODE, nullptr), -1);
        std::vector<std::string> lines = log();
        int kept = total < 4096 ? total : 4096;
        ASSERT_EQ((int)lines.size(), kept);
        for (int k = 0; k < kept; k++)
            ASSERT_EQ(lines[(size_t)k], "ctl 99 " + std::to_string(1000 + total - kept + k) + " -1") << k;
    }
    EXPECT_EQ(exit_(0), 0);
}

// A started channel pulls the offered stream: pieces reassembled into
// units with their end codes stripped, each piece released in read order,
// an out buffer taken per picture.
TEST_F(TarnwynTest, WorkerReassemblesUnits)
{
    s32 id = channel();
    vdec_out_buf ob{};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(SIM_EXPORT(vdec_out_buffer_list_add_buffer)(3, &ob), 0);
    std::vector<uint8_t> a(700, 0x11), b(315, 0x22);
    memcpy(&b[300], kPicEnd264, 15);
    offer(a, 10, false);
    offer(b, 10, true);
    ASSERT_EQ(ctl_(id, VFMW_CID_START_CHAN, nullptr), 0);
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(held(id), 1000u) << "a unit not yet taken";
    // End of stream: its picture entry is empty, its stream entry marks
    // the end.
    offer(std::vector<uint8_t>(kPicEnd264, kPicEnd264 + 15), 11, true);
    offer(std::vector<uint8_t>(kStmEnd264, kStmEnd264 + 15), 0xFFFFFFFFFFFFFFFEull, true);
    ASSERT_EQ(ctl_(id, VFMW_CID_WAKE_DECODE, nullptr), 0);
    ASSERT_TRUE(settled(id));
    tarnwyn_unit u[4];
    ASSERT_EQ(SIM_EXPORT(tarnwyn_take_units)(id, u, 4), 2);
    EXPECT_EQ(u[0].pts, 10u);
    ASSERT_EQ(u[0].len, 1000u);
    std::vector<uint8_t> want(700, 0x11);
    want.resize(1000, 0x22);
    EXPECT_EQ(memcmp(u[0].data, want.data(), 1000), 0);
    EXPECT_EQ(u[1].eos, 1u);
    EXPECT_EQ(u[1].len, 0u);
    kfree(u[0].data);
    kfree(u[1].data);
    struct tarnwyn_counts c{};
    ASSERT_EQ(SIM_EXPORT(tarnwyn_counts)(id, &c), 0);
    EXPECT_EQ(c.reads, 4u);
    EXPECT_EQ(c.releases, 4u);
    EXPECT_EQ(src_->release_order_errors, 0);
    EXPECT_EQ(c.out_bufs_taken, 2u) << "the two picture entries";
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_is_empty)(3), 0) << "one left";
}

// Bytes the firmware holds go at stop, reset and destroy; a paused worker
// reads nothing until it is woken.
TEST_F(TarnwynTest, HeldBytesDropAtStopResetAndDestroy)
{
    s32 id = channel();
    ASSERT_EQ(ctl_(id, VFMW_CID_START_CHAN, nullptr), 0);
    SIM_EXPORT(tarnwyn_pause)(id, true);
    offer(std::vector<uint8_t>(500, 1), 1, false);
    ASSERT_EQ(ctl_(id, VFMW_CID_WAKE_DECODE, nullptr), 0);
    EXPECT_EQ(held(id), 0u) << "paused";
    SIM_EXPORT(tarnwyn_pause)(id, false);
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(held(id), 500u) << "a partial unit";
    EXPECT_EQ(ctl_(id, VFMW_CID_RESET_CHAN, nullptr), -1) << "reset while started";
    ASSERT_EQ(ctl_(id, VFMW_CID_STOP_CHAN, nullptr), 0);
    EXPECT_EQ(held(id), 0u);
    ASSERT_EQ(ctl_(id, VFMW_CID_START_CHAN, nullptr), 0);
    offer(std::vector<uint8_t>(200, 2), 2, false);
    ASSERT_EQ(ctl_(id, VFMW_CID_WAKE_DECODE, nullptr), 0);
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(held(id), 200u);
    ASSERT_EQ(ctl_(id, VFMW_CID_STOP_CHAN, nullptr), 0);
    ASSERT_EQ(ctl_(id, VFMW_CID_RESET_CHAN, nullptr), 0);
    EXPECT_EQ(held(id), 0u);
    ASSERT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
}

TEST_F(TarnwynTest, OutBufferRings)
{
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_is_full)(9), 0) << "no rings: full";
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_list_head_inc)(9), -1);
    ASSERT_EQ(SIM_EXPORT(init_vdec_out_buffer)(9), 0);
    EXPECT_EQ(SIM_EXPORT(init_vdec_out_buffer)(9), -1) << "set up once";
    EXPECT_EQ(SIM_EXPORT(init_vdec_out_buffer)(512), -1);
    vdec_out_buf ob{};
    for (u32 i = 0; i < VDEC_OUT_BUF_NUM; i++) {
        ob.buffer_addr = 0x1000 * (i + 1);
        ASSERT_EQ(SIM_EXPORT(vdec_out_buffer_list_add_buffer)(9, &ob), 0) << i;
    }
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_is_full)(9), 0);
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_list_add_buffer)(9, &ob), -1);
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_list_dec_buffer)(9), 0) << "the last added given back";
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_is_full)(9), -1);
    vdec_out_buf head{};
    ASSERT_EQ(SIM_EXPORT(vdec_out_buffer_list_read_head)(9, &head), 0);
    EXPECT_EQ(head.buffer_addr, 0x1000u);
    EXPECT_EQ(head.index, 0u);
    EXPECT_EQ(SIM_EXPORT(out_buffer_set_dec_res)(9, 5, 77), 0);
    EXPECT_EQ(SIM_EXPORT(out_buffer_set_dec_res)(9, 500, 77), -1);
    EXPECT_EQ(SIM_EXPORT(check_is_release_out_buffer)(9, 0x1000), 0) << "still registered";
    ASSERT_EQ(SIM_EXPORT(vdec_out_buffer_list_head_inc)(9), 0);
    EXPECT_EQ(SIM_EXPORT(check_is_release_out_buffer)(9, 0x1000), 1);
    ASSERT_EQ(SIM_EXPORT(vdec_out_buffer_list_read_head)(9, &head), 0);
    EXPECT_EQ(head.buffer_addr, 0x2000u);
    // The error ring.
    EXPECT_EQ(SIM_EXPORT(get_error_out_buffer_head)(9), SIM_EXPORT(get_error_out_buffer_tail)(9));
    for (u64 a : {0xA000ull, 0xB000ull, 0xC000ull}) {
        ob.buffer_addr = a;
        ASSERT_EQ(SIM_EXPORT(submit_vdec_error_out_buffer)(9, &ob), 0);
    }
    EXPECT_EQ(SIM_EXPORT(get_vdec_error_out_buffer_count)(9), 3u);
    EXPECT_EQ(SIM_EXPORT(vdec_error_release_out_buffer_ex)(9, 0xB000), 0);
    EXPECT_EQ(SIM_EXPORT(vdec_error_release_out_buffer_ex)(9, 0xB000), -1);
    vdec_out_buf e{};
    ASSERT_EQ(SIM_EXPORT(copy_error_out_buffer)(9, &e), 0);
    EXPECT_EQ(e.buffer_addr, 0xA000u);
    SIM_EXPORT(add_error_out_buffer_head)(9);
    ASSERT_EQ(SIM_EXPORT(copy_error_out_buffer)(9, &e), 0);
    EXPECT_EQ(e.buffer_addr, 0xC000u);
    EXPECT_EQ(SIM_EXPORT(vdec_all_out_buffer_is_empty)(9), 0);
    ASSERT_EQ(SIM_EXPORT(reset_vdec_out_buffer)(9), 0);
    EXPECT_EQ(SIM_EXPORT(vdec_all_out_buffer_is_empty)(9), 1);
    SIM_EXPORT(deinit_vdec_out_buffer)(9);
    EXPECT_EQ(SIM_EXPORT(vdec_out_buffer_is_empty)(9), 1);
}

}  // namespace

// ---------------------------------------------------------------- decoding
namespace dec {

// The decoder channel's side as the test plays it: a pool of picture
// buffers in the test's memory, lent on request, freed when the firmware
// lets go of them (unmarked after output, or released unseen); pictures
// fetched at event 5 and copied out with their strides removed.
struct Block {
    u64 addr;
    std::vector<uint8_t> mem;
    bool lent = false;
    bool output = false;
    int refs = 0;
};
struct Picture {
    u64 pts;
    u32 w, h, depth;
    u8 colour_present, primaries, matrix;
    u32 transfer;
    std::vector<uint8_t> nv21;  // strides removed
};
struct Side {
    std::mutex m;
    std::vector<Block> blocks;
    u32 block_size = 0;
    bool refuse = false;  // every frame request refused
    bool never = false;   // every frame request refused for good (a size the channel never takes)
    std::vector<vfmw_evt_pic_size> too_big;  // event 108
    std::vector<Picture> pics;
    std::vector<vfmw_evt_size> sizes;
    std::vector<vfmw_evt_err_buf> errs;
    std::vector<vdec_out_buf> err_bufs;
    std::vector<u64> lent_out_bufs;
    int done = 0, stream_end = 0, last_frame = 0, unseen = 0, bad_calls = 0;
    // Bytes of a reported 8-bit picture's layout past its width or height
    // that are not zero (the buffers start filled with another value).
    int bad_pad = 0;
    // The in-place port: refused (the DMA port then writes), and the
    // accesses opened and closed.
    bool refuse_in_place = false;
    int opens = 0, closes = 0;
    // Events delivered while another was still being handled.
    std::atomic<int> inside{0};
    int overlaps = 0;
    // The first picture's report, when `hold` is set, is held (`holding`)
    // until the test sets `release` (or the deadline passes).
    bool hold = false, holding = false, release = false;
    size_t read_at_hold = 0;  // stream pieces the firmware had read when the hold began
    std::condition_variable hold_cv;
    // References still marked when a new size was reported: the decoder
    // channel would take them back when it makes its pools again.
    int marked_at_change = 0;
    int (*get_image)(s32, void *) = nullptr;
    int (*release_image)(s32, void *) = nullptr;
};
Side *g_side;
constexpr u64 kBlockBase = 0x80000000ull;

Block *find(u64 addr)
{
    for (Block &b : g_side->blocks)
        if (b.addr == addr)
            return &b;
    return nullptr;
}
void settle(Block &b)
{
    if (b.output && b.refs == 0)
        b.lent = b.output = false;
}
int is_avail(s32)
{
    std::lock_guard<std::mutex> g(g_side->m);
    if (g_side->never)
        return VFMW_FRAME_NEVER;
    if (g_side->refuse)
        return -1;
    for (Block &b : g_side->blocks)
        if (!b.lent)
            return 0;
    return -1;
}
int alloc(s32, void *req_v, u32 w, u32 h, u32 depth)
{
    (void)w, (void)h, (void)depth;
    std::lock_guard<std::mutex> g(g_side->m);
    if (g_side->refuse)
        return -1;
    auto *req = (vfmw_frame_req *)req_v;
    for (Block &b : g_side->blocks)
        if (!b.lent) {
            b.lent = true;
            b.output = false;
            b.refs = 0;
            req->pic_addr = b.addr;
            req->pic_size = (u32)b.mem.size();
            vdec_out_buf ob;
            memcpy(&ob, req->out_buf, sizeof(ob));
            g_side->lent_out_bufs.push_back(ob.buffer_addr);
            return 0;
        }
    return -1;
}
int release_frame(s32, u64 addr)
{
    std::lock_guard<std::mutex> g(g_side->m);
    Block *b = find(addr);
    if (!b || !b->lent || b->output) {
        g_side->bad_calls++;
        return -1;
    }
    b->lent = false;
    g_side->unseen++;
    return 0;
}
int set_ref(s32, u64 addr, u32 mark)
{
    std::lock_guard<std::mutex> g(g_side->m);
    Block *b = find(addr);
    if (!b || !b->lent || (mark == 0 && b->refs == 0)) {
        g_side->bad_calls++;
        return -1;
    }
    b->refs += mark ? 1 : -1;
    settle(*b);
    return 0;
}
int handle_event(s32 chan, s32 type, void *arg, u32 len);
int on_event(s32 chan, s32 type, void *arg, u32 len)
{
    if (g_side->inside.fetch_add(1) != 0) {
        std::lock_guard<std::mutex> g(g_side->m);
        g_side->overlaps++;
    }
    if (type == (s32)VFMW_EVT_NEW_IMAGE) {
        std::unique_lock<std::mutex> g(g_side->m);
        if (g_side->hold) {
            g_side->hold = false;
            g_side->holding = true;
            {
                std::lock_guard<std::mutex> s(g_src->m);
                g_side->read_at_hold = g_src->mem.size();
            }
            g_side->hold_cv.wait_for(g, simtest::kWaitLimit, [] { return g_side->release; });
            g_side->holding = false;
        }
    }
    int r = handle_event(chan, type, arg, len);
    g_side->inside.fetch_sub(1);
    return r;
}
int handle_event(s32 chan, s32 type, void *arg, u32 len)
{
    if (type == (s32)VFMW_EVT_NEW_IMAGE) {
        vfmw_image img{};
        if (g_side->get_image(chan, &img) != 0) {
            std::lock_guard<std::mutex> g(g_side->m);
            g_side->bad_calls++;
            return -1;
        }
        std::lock_guard<std::mutex> g(g_side->m);
        Block *b = find(img.luma_addr);
        if (!b) {
            g_side->bad_calls++;
            return -1;
        }
        Picture p{img.pts, img.width, img.height, img.luma_bit_depth, img.colour_present, img.colour_primaries,
                  img.matrix_coeffs, img.transfer, {}};
        const uint8_t *y = b->mem.data(), *uv = b->mem.data() + (img.chroma_addr - img.luma_addr);
        if (img.luma_bit_depth > 8) {
            // 10 bits as little-endian 16-bit words: the top 8 bits from the
            // planes, the low 2 from the planes at the further addresses.
            const uint8_t *ylo = b->mem.data() + (img.luma_addr2 - img.luma_addr);
            const uint8_t *uvlo = b->mem.data() + (img.chroma_addr2 - img.luma_addr);
            auto row = [&p](const uint8_t *hi, const uint8_t *lo, u32 n) {
                for (u32 x = 0; x < n; x++) {
                    u16 v = (u16)(hi[x] << 2 | ((lo[x / 4] >> (2 * (x % 4))) & 3));
                    p.nv21.push_back((uint8_t)v);
                    p.nv21.push_back((uint8_t)(v >> 8));
                }
            };
            for (u32 r = 0; r < img.height; r++)
                row(y + (size_t)r * img.luma_stride, ylo + (size_t)r * (img.luma_stride / 4), img.width);
            for (u32 r = 0; r < (img.height + 1) / 2; r++)
                row(uv + (size_t)r * img.chroma_stride, uvlo + (size_t)r * (img.chroma_stride / 4),
                    ((img.width + 1) / 2) * 2);
        } else {
            // The whole layout is written: zeros past the width and height.
            const uint8_t *end = uv + (size_t)img.chroma_stride * (img.decoded_height / 2);
            for (const uint8_t *at = y; at < end; at++) {
                size_t off = (size_t)(at - y);
                bool chroma = at >= uv;
                size_t row = chroma ? (size_t)(at - uv) / img.chroma_stride : off / img.luma_stride;
                size_t col = chroma ? (size_t)(at - uv) % img.chroma_stride : off % img.luma_stride;
                bool inside = chroma ? row < (img.height + 1) / 2 && col < ((img.width + 1) / 2) * 2
                                     : row < img.height && col < img.width;
                if (!inside && *at != 0) {
                    g_side->bad_pad++;
                    break;
                }
            }
            for (u32 r = 0; r < img.height; r++)
                p.nv21.insert(p.nv21.end(), y + (size_t)r * img.luma_stride,
                              y + (size_t)r * img.luma_stride + img.width);
            for (u32 r = 0; r < (img.height + 1) / 2; r++)
                p.nv21.insert(p.nv21.end(), uv + (size_t)r * img.chroma_stride,
                              uv + (size_t)r * img.chroma_stride + ((img.width + 1) / 2) * 2);
        }
        g_side->pics.push_back(std::move(p));
        b->output = true;
        settle(*b);
        if (g_side->release_image(chan, &img) != 0)
            g_side->bad_calls++;
        return 0;
    }
    std::lock_guard<std::mutex> g(g_side->m);
    switch (type) {
    case VFMW_EVT_FRAME_SIZE:
        if (arg && len == sizeof(vfmw_evt_size)) {
            if (!g_side->sizes.empty())
                for (const Block &b : g_side->blocks)
                    g_side->marked_at_change += b.refs;
            g_side->sizes.push_back(*(vfmw_evt_size *)arg);
        }
        break;
    case VFMW_EVT_PIC_SIZE_ERR:
        if (arg && len == sizeof(vfmw_evt_pic_size))
            g_side->too_big.push_back(*(vfmw_evt_pic_size *)arg);
        break;
    case VFMW_EVT_ERR_OUTBUF:
        if (arg && len == sizeof(vfmw_evt_err_buf)) {
            auto *e = (vfmw_evt_err_buf *)arg;
            g_side->errs.push_back(*e);
            g_side->err_bufs.push_back(*(vdec_out_buf *)(uintptr_t)e->out_buf);
        }
        break;
    case VFMW_EVT_FRAME_DONE: g_side->done++; break;
    case VFMW_EVT_STREAM_END: g_side->stream_end++; break;
    case VFMW_EVT_LAST_FRAME: g_side->last_frame++; break;
    default: break;
    }
    return 0;
}
int side_dma(void *ctx, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
{
    if (addr < kBlockBase)
        return src_dma(ctx, sid, ssid, addr, buf, len, write);
    if (sid != 0x10 || ssid != 5)
        return -EFAULT;
    std::lock_guard<std::mutex> g(g_side->m);
    for (Block &b : g_side->blocks)
        if (addr >= b.addr && addr + len <= b.addr + b.mem.size()) {
            if (write)
                memcpy(b.mem.data() + (addr - b.addr), buf, len);
            else
                memcpy(buf, b.mem.data() + (addr - b.addr), len);
            return 0;
        }
    return -EFAULT;
}

// The in-place form of side_dma: a range within one block as the block's
// memory, unless the test refuses it.
void *side_open(void *, u32 sid, u32 ssid, u64 addr, size_t len, bool write, u8 **host)
{
    *host = nullptr;
    std::lock_guard<std::mutex> g(g_side->m);
    if (g_side->refuse_in_place || !write || sid != 0x10 || ssid != 5)
        return nullptr;
    for (Block &b : g_side->blocks)
        if (addr >= b.addr && addr + len <= b.addr + b.mem.size()) {
            g_side->opens++;
            *host = b.mem.data() + (addr - b.addr);
            return &b;
        }
    return nullptr;
}
void side_close(void *, void *access)
{
    std::lock_guard<std::mutex> g(g_side->m);
    if (access)
        g_side->closes++;
    else
        g_side->bad_calls++;
}

// Access units of a clip made by the decoder's clip script.
std::vector<std::vector<uint8_t>> clip_units(const char *codec, int frames, const char *size = "320x240")
{
    return cliptest::clip_units(TARNWYN_CLIP_SCRIPT, codec, frames, size);
}

// ffmpeg's own decode of the units as NV21 frames of w x h.
std::vector<std::vector<uint8_t>> reference(const std::vector<std::vector<uint8_t>> &units, const char *fmt, u32 w,
                                            u32 h)
{
    std::string in = std::string("/tmp/tarnwyn_ref_") + std::to_string(getpid()) + "." + fmt;
    {
        std::ofstream f(in, std::ios::binary);
        for (auto &u : units)
            f.write((const char *)u.data(), (std::streamsize)u.size());
    }
    mediatest::ToolResult r = mediatest::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", fmt, "-i",
                                                   in, "-pix_fmt", "nv21", "-f", "rawvideo", "-"});
    unlink(in.c_str());
    std::vector<std::vector<uint8_t>> frames;
    EXPECT_EQ(r.status, 0) << r.err;
    size_t fs = (size_t)w * h * 3 / 2;
    for (size_t i = 0; i + fs <= r.out.size(); i += fs)
        frames.emplace_back(r.out.begin() + (long)i, r.out.begin() + (long)(i + fs));
    return frames;
}

// The slice NAL's nal_ref_idc of an H.264 unit (-1 when none).
int h264_ref_idc(const std::vector<uint8_t> &u)
{
    for (size_t i = 0; i + 3 < u.size(); i++)
        if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1) {
            u8 t = u[i + 3] & 0x1F;
            if (t == 1 || t == 5)
                return (u[i + 3] >> 5) & 3;
        }
    return -1;
}

}  // namespace dec

class TarnwynDecodeTest : public TarnwynTest {
protected:
    static bool decodes()
    {
#ifdef TARNWYN_DECODES
        return mediatest::have_tool("ffmpeg");
#else
        return false;
#endif
    }
    void SetUp() override
    {
        TarnwynTest::SetUp();
        if (HasFatalFailure())
            return;
        fresh_side();
        SIM_EXPORT(tarnwyn_set_dma)(dec::side_dma, nullptr);
        SIM_EXPORT(tarnwyn_keep_units)(false);
    }
    void TearDown() override
    {
        if (sim_module_loaded("tarnwyn"))
            SIM_EXPORT(tarnwyn_set_in_place)(nullptr, nullptr, nullptr);
        TarnwynTest::TearDown();
        dec::g_side = nullptr;
    }
    // A new decoder side for the next clip.
    void fresh_side()
    {
        side_ = std::make_unique<dec::Side>();
        dec::g_side = side_.get();
        side_->get_image = media_slot(QM_ID_VFMW, VFMW_SLOT_GET_IMAGE, static_cast<int (*)(s32, void *)>(nullptr));
        side_->release_image =
            media_slot(QM_ID_VFMW, VFMW_SLOT_RELEASE_IMAGE, static_cast<int (*)(s32, void *)>(nullptr));
    }
    // Buffers filled with `fill`, which every picture written over them
    // replaces in its layout.
    void pool(u32 n, u32 size, uint8_t fill = 0)
    {
        for (u32 i = 0; i < n; i++)
            side_->blocks.push_back(
                {dec::kBlockBase + (u64)i * 0x1000000, std::vector<uint8_t>(size, fill), false, false, 0});
    }
    // An inited firmware with a started decoding channel of the standard.
    s32 decoding(u32 standard, u32 vdec_chn = 3)
    {
        s32 id = channel(vdec_chn, standard, dec::on_event);
        vfmw_frame_intf fi{(u64)(uintptr_t)dec::is_avail, (u64)(uintptr_t)dec::alloc, (u64)(uintptr_t)dec::release_frame,
                           (u64)(uintptr_t)dec::set_ref};
        EXPECT_EQ(ctl_(id, VFMW_CID_SET_FRAME_INTF, &fi), 0);
        EXPECT_EQ(ctl_(id, VFMW_CID_START_CHAN, nullptr), 0);
        return id;
    }
    // Offers the units one per piece (numbered from `base`), each with an
    // out buffer, then the stream's end when `end_code` is given.
    void feed(s32 id, const std::vector<std::vector<uint8_t>> &units, const uint8_t *end_code, size_t base = 0,
              u32 vdec_chn = 3)
    {
        for (size_t k = 0; k < units.size(); k++) {
            size_t i = base + k;
            vdec_out_buf ob{};
            ob.buffer_addr = 0x7000000 + i * 0x1000;
            while (SIM_EXPORT(vdec_out_buffer_list_add_buffer)(vdec_chn, &ob) != 0)
                ASSERT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(vdec_out_buffer_is_full)(vdec_chn) != 0; },
                                                "an out buffer is free"));
            offer(units[k], 1000 + i * 40, true);
            ASSERT_EQ(ctl_(id, VFMW_CID_WAKE_DECODE, nullptr), 0);
        }
        if (!end_code)
            return;
        offer(std::vector<uint8_t>(end_code, end_code + 15 + (end_code[3] == 0x62 ? 1 : 0)), 0, true);
        ASSERT_EQ(ctl_(id, VFMW_CID_WAKE_DECODE, nullptr), 0);
    }
    ::testing::AssertionResult ended()
    {
        return simtest::wait_until(
            [&] {
                std::lock_guard<std::mutex> g(side_->m);
                return side_->last_frame == 1;
            },
            "the last frame is out", std::chrono::milliseconds(60000));
    }
    std::unique_ptr<dec::Side> side_;
};

const uint8_t kStmEnd265[16] = {0, 0, 1, 0x62, 0x01, 'Q', 'V', 'P', 'I', 'C', 'E', 'N', 'D', 0, 0, 1};

// Every picture the firmware writes into a lent buffer is ffmpeg's own
// decode of the same stream, in order, with zeros past its width and
// height; every buffer comes back. The pictures go through the DMA port, or
// in place when the port opens the buffer's range (through the port again
// when it refuses to), at a size with rows of the buffer's stride and at
// one with columns and rows past the picture.
TEST_F(TarnwynDecodeTest, PicturesMatchTheReferenceDecode)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg, or the model was built without libavcodec";
    enum Port { kDma, kInPlace, kRefused };
    struct Row {
        const char *codec, *fmt;
        u32 standard;
        const uint8_t *end;
        u32 w, h;
        Port port;
    } rows[] = {
        {"h264", "h264", VFMW_STD_H264, kStmEnd264, 320, 240, kDma},
        {"h265", "hevc", VFMW_STD_HEVC, kStmEnd265, 320, 240, kDma},
        {"h264", "h264", VFMW_STD_H264, kStmEnd264, 320, 240, kInPlace},
        {"h265", "hevc", VFMW_STD_HEVC, kStmEnd265, 320, 240, kInPlace},
        {"h264", "h264", VFMW_STD_H264, kStmEnd264, 304, 200, kInPlace},
        {"h265", "hevc", VFMW_STD_HEVC, kStmEnd265, 304, 200, kInPlace},
        {"h264", "h264", VFMW_STD_H264, kStmEnd264, 304, 200, kRefused},
        {"h265", "hevc", VFMW_STD_HEVC, kStmEnd265, 304, 200, kDma},
    };
    for (const Row &r : rows) {
        std::string size = std::to_string(r.w) + "x" + std::to_string(r.h);
        const char *port_name[] = {"through the DMA port", "in place", "in place refused"};
        SCOPED_TRACE(std::string(r.codec) + " " + size + " " + port_name[r.port]);
        fresh_side();
        if (r.port == kDma)
            SIM_EXPORT(tarnwyn_set_in_place)(nullptr, nullptr, nullptr);
        else
            SIM_EXPORT(tarnwyn_set_in_place)(dec::side_open, dec::side_close, nullptr);
        side_->refuse_in_place = r.port == kRefused;
        std::vector<std::vector<uint8_t>> units = dec::clip_units(r.codec, 30, size.c_str());
        ASSERT_EQ(units.size(), 30u);
        std::vector<std::vector<uint8_t>> want = dec::reference(units, r.fmt, r.w, r.h);
        ASSERT_EQ(want.size(), 30u);
        pool(12, 384 * 256 * 3 / 2, 0xA5);
        s32 id = decoding(r.standard);
        feed(id, units, r.end);
        ASSERT_TRUE(ended());
        ASSERT_TRUE(settled(id));
        {
        std::lock_guard<std::mutex> g(side_->m);
        ASSERT_EQ(side_->pics.size(), 30u);
        EXPECT_EQ(side_->bad_pad, 0) << "pictures with bytes past their width or height not zero";
        EXPECT_EQ(side_->opens, r.port == kInPlace ? 30 : 0);
        EXPECT_EQ(side_->closes, side_->opens);
        EXPECT_EQ(side_->overlaps, 0) << "events delivered at once";
        std::vector<u64> pts;
        for (size_t i = 0; i < 30; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(side_->pics[i].w, r.w);
            EXPECT_EQ(side_->pics[i].h, r.h);
            EXPECT_TRUE(side_->pics[i].nv21 == want[i]);
            pts.push_back(side_->pics[i].pts);
        }
        std::sort(pts.begin(), pts.end());
        for (size_t i = 0; i < 30; i++)
            EXPECT_EQ(pts[i], 1000 + i * 40) << "each unit's pts on its picture";
        ASSERT_FALSE(side_->sizes.empty());
        EXPECT_EQ(side_->sizes[0].width, r.w);
        EXPECT_EQ(side_->sizes[0].height, r.h);
        EXPECT_EQ(side_->sizes[0].bit_depth, 8u);
        EXPECT_EQ(side_->done, 30);
        EXPECT_EQ(side_->stream_end, 1);
        EXPECT_EQ(side_->bad_calls, 0);
        EXPECT_EQ(side_->unseen, 0);
        EXPECT_TRUE(side_->errs.empty());
        for (const dec::Block &b : side_->blocks)
            EXPECT_FALSE(b.lent) << "every buffer back";
        EXPECT_EQ(side_->lent_out_bufs.size(), 30u);
        struct tarnwyn_dec_counts n{};
        ASSERT_EQ(SIM_EXPORT(tarnwyn_dec_counts)(id, &n), 0);
        EXPECT_EQ(n.pictures, 30u);
        EXPECT_EQ(n.in_place, r.port == kInPlace ? 30u : 0u);
        EXPECT_EQ(n.lent, 0u);
        EXPECT_EQ(n.images, 0u);
        }
        ASSERT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
        SIM_EXPORT(deinit_vdec_out_buffer)(3);
        EXPECT_EQ(exit_(0), 0);
    }
}

// The worker goes on decoding while the decoder channel still handles a
// picture's report: the unit's end it makes meanwhile waits for that report
// instead of the worker, the events come one at a time, and every unit's
// end arrives before the stream's end.
TEST_F(TarnwynDecodeTest, WorkerGoesOnWhileAPictureIsReported)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg, or the model was built without libavcodec";
    std::vector<std::vector<uint8_t>> units = dec::clip_units("h264", 12);
    ASSERT_EQ(units.size(), 12u);
    pool(12, 384 * 256 * 3 / 2);
    side_->hold = true;
    s32 id = decoding(VFMW_STD_H264);
    auto read = [&] {
        std::lock_guard<std::mutex> g(g_src->m);
        return g_src->mem.size();
    };
    auto held = [&] {
        std::lock_guard<std::mutex> g(side_->m);
        return side_->holding;
    };
    // Six units at once, offered while the worker is paused so that it
    // finds them all in one pass and never parks between them. While the
    // first picture's report is held, the worker decodes on: it reads two
    // more units (or all), with no more pictures by then than the output
    // stage queues. One unit at a time after the six, in case no picture
    // has come out yet.
    SIM_EXPORT(tarnwyn_pause)(id, true);
    feed(id, std::vector<std::vector<uint8_t>>(units.begin(), units.begin() + 6), nullptr, 0);
    SIM_EXPORT(tarnwyn_pause)(id, false);
    size_t fed = 6;
    for (;;) {
        ASSERT_TRUE(simtest::wait_until(
            [&] {
                std::lock_guard<std::mutex> g(side_->m);
                return side_->holding || side_->done >= (int)fed;
            },
            "the units decoded or a picture reported"));
        if (held() || fed == units.size())
            break;
        feed(id, {units[fed]}, nullptr, fed);
        fed++;
    }
    ASSERT_TRUE(held()) << "no picture came out of " << fed << " units";
    size_t want;
    {
        std::lock_guard<std::mutex> g(side_->m);
        want = side_->read_at_hold + 2 < fed ? side_->read_at_hold + 2 : fed;
    }
    EXPECT_TRUE(simtest::wait_until([&] { return read() >= want; }, "the worker reading on during the report",
                                    std::chrono::milliseconds(20000)))
        << "read " << read() << " of " << fed << " units, " << want << " wanted";
    {
        std::lock_guard<std::mutex> g(side_->m);
        side_->release = true;
        side_->hold_cv.notify_all();
    }
    feed(id, std::vector<std::vector<uint8_t>>(units.begin() + (long)fed, units.end()), kStmEnd264, fed);
    ASSERT_TRUE(ended());
    ASSERT_TRUE(settled(id));
    {
        std::lock_guard<std::mutex> g(side_->m);
        EXPECT_EQ(side_->overlaps, 0) << "events delivered at once";
        EXPECT_EQ(side_->pics.size(), 12u);
        EXPECT_EQ(side_->done, 12);
        EXPECT_EQ(side_->stream_end, 1);
        EXPECT_EQ(side_->last_frame, 1);
        EXPECT_EQ(side_->bad_calls, 0);
    }
    ASSERT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
    SIM_EXPORT(deinit_vdec_out_buffer)(3);
    EXPECT_EQ(exit_(0), 0);
}

// A channel destroyed or stopped in the middle of a clip, while pictures
// are being decoded and written: every lent buffer comes back, written or
// not, and no picture is reported after the command returned.
TEST_F(TarnwynDecodeTest, PicturesInFlightAtAStopOrDestroyComeBack)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg, or the model was built without libavcodec";
    std::vector<std::vector<uint8_t>> units = dec::clip_units("h264", 30);
    ASSERT_EQ(units.size(), 30u);
    for (u32 cmd : {VFMW_CID_STOP_CHAN, VFMW_CID_DESTROY_CHAN}) {
        SCOPED_TRACE(cmd);
        fresh_side();
        src_ = std::make_unique<Source>();  // what the last channel left unread goes
        g_src = src_.get();
        pool(12, 384 * 256 * 3 / 2);
        s32 id = decoding(VFMW_STD_H264);
        feed(id, units, nullptr);
        ASSERT_TRUE(simtest::wait_until(
            [&] {
                std::lock_guard<std::mutex> g(side_->m);
                return side_->pics.size() >= 4;
            },
            "pictures come out"));
        ASSERT_EQ(ctl_(id, cmd, nullptr), 0);
        size_t reported;
        {
            std::lock_guard<std::mutex> g(side_->m);
            reported = side_->pics.size();
            EXPECT_EQ(side_->bad_calls, 0);
            for (const dec::Block &b : side_->blocks) {
                EXPECT_FALSE(b.lent) << "every buffer back";
                EXPECT_EQ(b.refs, 0);
            }
        }
        if (cmd == VFMW_CID_STOP_CHAN) {
            ASSERT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
        }
        {
            std::lock_guard<std::mutex> g(side_->m);
            EXPECT_EQ(side_->pics.size(), reported);
        }
        SIM_EXPORT(deinit_vdec_out_buffer)(3);
        EXPECT_EQ(exit_(0), 0);
    }
}

// A clip followed by one of another size: the references of the first are
// given up before the new size is reported (the decoder channel takes them
// back when it makes its pools again, so no unmark may come after), and
// both clips' pictures still match ffmpeg's decode.
TEST_F(TarnwynDecodeTest, NewSizeGivesUpTheOldReferencesFirst)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg, or the model was built without libavcodec";
    std::vector<std::vector<uint8_t>> units = dec::clip_units("h264", 20);
    std::vector<std::vector<uint8_t>> more = cliptest::clip_units(TARNWYN_CLIP_SCRIPT, "h264", 12, "176x144");
    ASSERT_EQ(units.size(), 20u);
    ASSERT_EQ(more.size(), 12u);
    std::vector<std::vector<uint8_t>> want = dec::reference(units, "h264", 320, 240);
    std::vector<std::vector<uint8_t>> want2 = dec::reference(more, "h264", 176, 144);
    ASSERT_EQ(want.size(), 20u);
    ASSERT_EQ(want2.size(), 12u);
    want.insert(want.end(), want2.begin(), want2.end());
    units.insert(units.end(), more.begin(), more.end());
    pool(12, 384 * 256 * 3 / 2);
    s32 id = decoding(VFMW_STD_H264);
    feed(id, units, kStmEnd264);
    ASSERT_TRUE(ended());
    ASSERT_TRUE(settled(id));
    std::lock_guard<std::mutex> g(side_->m);
    ASSERT_EQ(side_->pics.size(), 32u);
    for (size_t i = 0; i < 32; i++) {
        EXPECT_EQ(side_->pics[i].w, i < 20 ? 320u : 176u) << i;
        EXPECT_TRUE(side_->pics[i].nv21 == want[i]) << i;
    }
    ASSERT_EQ(side_->sizes.size(), 2u);
    EXPECT_EQ(side_->sizes[1].width, 176u);
    EXPECT_EQ(side_->marked_at_change, 0) << "references of the old size still marked at the new size";
    EXPECT_EQ(side_->bad_calls, 0) << "no unmark of a reference already given up";
    for (const dec::Block &b : side_->blocks) {
        EXPECT_FALSE(b.lent);
        EXPECT_EQ(b.refs, 0);
    }
    struct tarnwyn_dec_counts n{};
    ASSERT_EQ(SIM_EXPORT(tarnwyn_dec_counts)(id, &n), 0);
    EXPECT_EQ(n.lent, 0u);
}

// A picture given up (injected code 4) comes back as event 128 with its
// out buffer while the others still match; frame requests refused while
// the decoder channel has no buffers are tried again until it has.
TEST_F(TarnwynDecodeTest, GivenUpPictureAndRefusedRequests)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg, or the model was built without libavcodec";
    std::vector<std::vector<uint8_t>> units = dec::clip_units("h264", 30);
    ASSERT_EQ(units.size(), 30u);
    size_t skip = 0;
    while (skip < units.size() && dec::h264_ref_idc(units[skip]) != 0)
        skip++;
    ASSERT_LT(skip, units.size()) << "the clip has a non-reference picture";
    std::vector<std::vector<uint8_t>> rest = units;
    rest.erase(rest.begin() + (long)skip);
    std::vector<std::vector<uint8_t>> want = dec::reference(rest, "h264", 320, 240);
    ASSERT_EQ(want.size(), 29u);
    pool(12, 384 * 256 * 3 / 2);
    side_->refuse = true;
    s32 id = decoding(VFMW_STD_H264);
    SIM_EXPORT(tarnwyn_fail_picture)(id, (u32)skip, 4);
    feed(id, std::vector<std::vector<uint8_t>>(units.begin(), units.begin() + 1), nullptr);
    ASSERT_TRUE(simtest::wait_until(
        [&] {
            struct tarnwyn_dec_counts n{};
            SIM_EXPORT(tarnwyn_dec_counts)(id, &n);
            return n.alloc_fails >= 1;
        },
        "requests refused and retried"));
    {
        std::lock_guard<std::mutex> g(side_->m);
        EXPECT_TRUE(side_->pics.empty());
        side_->refuse = false;
    }
    ASSERT_EQ(ctl_(id, VFMW_CID_WAKE_DECODE, nullptr), 0);
    feed(id, std::vector<std::vector<uint8_t>>(units.begin() + 1, units.end()), kStmEnd264, 1);
    ASSERT_TRUE(ended());
    ASSERT_TRUE(settled(id));
    std::lock_guard<std::mutex> g(side_->m);
    ASSERT_EQ(side_->pics.size(), 29u);
    for (size_t i = 0; i < 29; i++)
        EXPECT_TRUE(side_->pics[i].nv21 == want[i]) << i;
    ASSERT_EQ(side_->errs.size(), 1u);
    EXPECT_EQ(side_->errs[0].err_code, 4u);
    EXPECT_EQ(side_->errs[0].err_flag, 0u);
    EXPECT_EQ(side_->err_bufs[0].buffer_addr, 0x7000000 + (u64)skip * 0x1000) << "the out buffer of the unit given up";
    EXPECT_EQ(side_->bad_calls, 0);
    for (const dec::Block &b : side_->blocks)
        EXPECT_FALSE(b.lent);
}

// Pictures the firmware never writes: a sequence wider than the init
// record's largest picture (4096) raises event 108 once and asks for no
// buffer; a sequence whose requests the decoder channel refuses for good
// (a size it never takes) stops asking. Either way every unit's out buffer
// comes back once with VFMW_ERR_PIC_SIZE, and nothing is lent.
TEST_F(TarnwynDecodeTest, PicturesNoChannelTakesAreGivenUp)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg, or the model was built without libavcodec";
    struct Row {
        const char *what, *size;
        bool never;
        size_t events;
    } rows[] = {
        {"beyond the init record", "4160x128", false, 1},
        {"refused by the decoder channel", "320x240", true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::vector<uint8_t>> units = cliptest::clip_units(TARNWYN_CLIP_SCRIPT, "h264", 4, r.size);
        ASSERT_EQ(units.size(), 4u);
        side_ = std::make_unique<dec::Side>();
        dec::g_side = side_.get();
        side_->get_image = media_slot(QM_ID_VFMW, VFMW_SLOT_GET_IMAGE, static_cast<int (*)(s32, void *)>(nullptr));
        side_->release_image =
            media_slot(QM_ID_VFMW, VFMW_SLOT_RELEASE_IMAGE, static_cast<int (*)(s32, void *)>(nullptr));
        pool(12, 4224 * 128 * 3);
        side_->never = r.never;
        s32 id = decoding(VFMW_STD_H264);
        feed(id, units, kStmEnd264);
        ASSERT_TRUE(ended());
        ASSERT_TRUE(settled(id));
        {
            std::lock_guard<std::mutex> g(side_->m);
            EXPECT_TRUE(side_->pics.empty());
            ASSERT_EQ(side_->too_big.size(), r.events);
            if (r.events) {
                EXPECT_EQ(side_->too_big[0].width, 4160u);
                EXPECT_EQ(side_->too_big[0].height, 128u);
                EXPECT_EQ(side_->too_big[0].max_width, 4096u);
            }
            std::vector<u64> back;
            for (size_t k = 0; k < side_->errs.size(); k++) {
                EXPECT_EQ(side_->errs[k].err_code, VFMW_ERR_PIC_SIZE) << k;
                back.push_back(side_->err_bufs[k].buffer_addr);
            }
            std::sort(back.begin(), back.end());
            ASSERT_EQ(back.size(), units.size()) << "each unit's out buffer once";
            for (size_t i = 0; i < back.size(); i++)
                EXPECT_EQ(back[i], 0x7000000 + (u64)i * 0x1000);
            for (const dec::Block &b : side_->blocks)
                EXPECT_FALSE(b.lent);
        }
        struct tarnwyn_dec_counts n{};
        ASSERT_EQ(SIM_EXPORT(tarnwyn_dec_counts)(id, &n), 0);
        EXPECT_EQ(n.too_big, 4u);
        EXPECT_EQ(n.lent, 0u);
        ASSERT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
        SIM_EXPORT(deinit_vdec_out_buffer)(3);
        EXPECT_EQ(exit_(0), 0);
    }
}

// 10-bit pictures: the top 8 bits of each sample in the NV21 planes, the
// low 2 bits in the quarter-stride planes after them (the whole picture in
// 15/8 of stride x height, inside the decoder's 10-bit block of 2 x W x H),
// and the stream's colour description in the image record.
TEST_F(TarnwynDecodeTest, TenBitPicturesAndColourDescription)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg, or the model was built without libavcodec";
    struct Row {
        const char *clip;
        u8 present, primaries, matrix;
        u32 transfer;
    } rows[] = {{"h265_pq", 1, 9, 9, 16}, {"h265_hlg", 1, 9, 9, 18}, {"h265_10", 0, 2, 2, 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.clip);
        fresh_side();
        std::vector<std::vector<uint8_t>> units = dec::clip_units(r.clip, 8);
        ASSERT_EQ(units.size(), 8u);
        // ffmpeg's planar 10-bit decode, its chroma interleaved V first.
        std::string in = std::string("/tmp/tarnwyn_ten_") + std::to_string(getpid()) + ".hevc";
        {
            std::ofstream f(in, std::ios::binary);
            for (auto &u : units)
                f.write((const char *)u.data(), (std::streamsize)u.size());
        }
        mediatest::ToolResult ref = mediatest::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "hevc",
                                                         "-i", in, "-pix_fmt", "yuv420p10le", "-f", "rawvideo", "-"});
        unlink(in.c_str());
        ASSERT_EQ(ref.status, 0) << ref.err;
        const size_t ys = 320 * 240 * 2, cs = 160 * 120 * 2;
        ASSERT_EQ(ref.out.size(), 8 * (ys + 2 * cs));
        side_->blocks.clear();
        pool(12, 320 * 256 * 2);  // the H.265 10-bit block: 2 x W x H (and a little)
        s32 id = decoding(VFMW_STD_HEVC);
        feed(id, units, kStmEnd265);
        ASSERT_TRUE(ended());
        ASSERT_TRUE(settled(id));
        {
            std::lock_guard<std::mutex> g(side_->m);
            ASSERT_EQ(side_->pics.size(), 8u);
            ASSERT_FALSE(side_->sizes.empty());
            EXPECT_EQ(side_->sizes[0].bit_depth, 10u);
            for (size_t i = 0; i < 8; i++) {
                SCOPED_TRACE(i);
                const dec::Picture &p = side_->pics[i];
                EXPECT_EQ(p.depth, 10u);
                EXPECT_EQ(p.colour_present, r.present);
                if (r.present) {
                    EXPECT_EQ(p.primaries, r.primaries);
                    EXPECT_EQ(p.matrix, r.matrix);
                    EXPECT_EQ(p.transfer, r.transfer);
                }
                const uint8_t *f = (const uint8_t *)ref.out.data() + i * (ys + 2 * cs);
                std::vector<uint8_t> want(f, f + ys);
                for (size_t k = 0; k < cs / 2; k++) {
                    want.insert(want.end(), f + ys + cs + 2 * k, f + ys + cs + 2 * k + 2);  // V
                    want.insert(want.end(), f + ys + 2 * k, f + ys + 2 * k + 2);            // U
                }
                EXPECT_TRUE(p.nv21 == want);
            }
        }
        ASSERT_EQ(ctl_(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
        SIM_EXPORT(deinit_vdec_out_buffer)(3);
        EXPECT_EQ(exit_(0), 0);
    }
}
