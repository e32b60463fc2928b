// Reconstruction buffers and the decoded picture buffer of an H.265 channel
// over the real video buffer pools: the frame layout and side-buffer sizes,
// the tile split, pool names and sizes, refusals that give every block back,
// and the DPB following the reference decisions picture by picture (plain
// IPPP and the two-layer structure), including the restore after a failed
// frame start.
#include <string>
#include <vector>

#include "media_fixture.h"

#include "h265e_dpb.h"
#include "h265e_ref.h"
#include "h265e_slice_hdr.h"
#include "h265e_state.h"
#include "h265e_tile.h"
#include "vb.h"

// Replaces the log level check for this test program and gives 1 whatever it is asked. The tests
// that look for a driver message depend on the message being let through.
int qm_chk_log_level(int, int) { return 1; }

namespace {

// Looks for the text anywhere within a captured line. An older line would match too, so tests that
// expect a message call sim_printk_clear() just before the step under test.
bool logged(const std::string &text)
{
    for (const sim_log_line &l : sim_printk_lines())
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(H265eLayout, FrameSizesAndSideBuffers)
{
    // The expected sizes fit a stride rounded up to 64 and a height rounded up to 16. 1920x1080
    // gives 1920 * 1088 = 2088960, while 144 lines stay 144. The side buffers count 64x64 blocks,
    // 30 x 17 here, so tmv is 17 * 128 * 30 = 65280. pme_info counts units of 128 x 256: 15 across
    // and 5 down.
    struct Case {
        u32 w, h, stride, luma, tmv, pme, pme_info;
    } cases[] = {
        {1920, 1080, 1920, 2088960, 65280, 17 * 16 * 30 * 16, 15 * 5 * 32},
        {176, 144, 192, 144 * 192, 3 * 128 * 3, 3 * 16 * 3 * 16, 2 * 1 * 32},
        {1918, 1080, 1920, 2088960, 65280, 17 * 16 * 30 * 16, 15 * 5 * 32},
        {1280, 720, 1280, 720 * 1280, 12 * 128 * 20, 20 * 16 * 12 * 16, 10 * 3 * 32},
    };
    for (const Case &c : cases) {
        h265e_frm_size fs = {};
        fs.width = c.w;
        fs.height = c.h;
        h265e_get_frm_size_8bit(&fs, 100);
        EXPECT_EQ(fs.luma_stride, c.stride) << c.w;
        EXPECT_EQ(fs.chroma_stride, c.stride);
        EXPECT_EQ(fs.luma_size, c.luma) << c.w;
        EXPECT_EQ(fs.chroma_size, c.luma / 2);
        EXPECT_EQ(fs.pic_size, c.luma + c.luma / 2);
        EXPECT_EQ(fs.tmv_size, c.tmv) << c.w;
        EXPECT_EQ(fs.pme_size, c.pme) << c.w;
        EXPECT_EQ(fs.pme_info_size, c.pme_info) << c.w;
        // The three side buffers share one information block, so the total must be their plain sum
        // with no padding in between.
        EXPECT_EQ(fs.info_size, c.tmv + c.pme + c.pme_info);
    }
    EXPECT_EQ(h265e_drv_get_cmp_header_size(1920, 1080), 30u * 17 * 32);
    // 1920 is 30 columns of 64 at 32 bytes each, so 960. The next case shows a partial column
    // counting as a whole one: 100 wide is 2 columns, so 64.
    EXPECT_EQ(h265e_drv_get_tile_rc_info_size(1920), 960u);
    EXPECT_EQ(h265e_drv_get_tile_rc_info_size(100), 64u);
    EXPECT_EQ(h265e_drv_get_tile_tb_info_size(1920), 30u * 768);
    EXPECT_EQ(h265e_drv_get_tile_bs_info_size(1920), 30u * 128);
    EXPECT_EQ(h265e_drv_get_ppfd_size() * 3 + h265e_drv_get_ppfd_size() * 3 + h265e_drv_get_trans_size() +
                  h265e_drv_get_nbi_size(1920),
              24576u);
}

// Runs a channel context on the real pool functions, reached through the module's function table.
// Pool creation alone is diverted, through recording_create, so that tests can see each pool and
// make a chosen creation fail.
class H265eDpbTest : public mediatest::MediaTest {
protected:
    // The real create function has to be fetched before make() installs the recorder that calls
    // it. The recorder's statics outlive a single test, so the call counter and the failure index
    // are set again here.
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        if (HasFatalFailure())
            return;
        gate_all(7);
        vb_ = media_table(QM_ID_VB);
        ASSERT_NE(vb_, nullptr);
        s_real_create = (create_fn)vb_[VB_CREATE_POOL];
        s_names.clear();
        s_ids.clear();
        // The call counter starts at 0 and counts up, so -1 matches no call and every creation
        // goes through to the real pools.
        s_fail_at = -1;
        s_calls = 0;
        make(0, 1920, 1080);
    }
    // A setup that stopped early leaves vb_ null and c_ unprepared, so the cleanup is skipped
    // then. Otherwise the flush gives the blocks back before their pools are freed, and every
    // recorded id must be invalid afterwards. This turns a leaked pool into a failure in each test
    // of the fixture.
    void TearDown() override
    {
        if (vb_) {
            h265e_dpb_flush(&c_);
            h265e_free_rcn_ref_buf(&c_);
            for (u32 id : s_ids)
                EXPECT_FALSE(pool_valid(id)) << "pool " << id << " left behind";
        }
        mediatest::MediaTest::TearDown();
    }
    using create_fn = int (*)(u32 *, u32, u64, const char *, const char *, u32, struct media_mem_file *, u32);
    // Records every pool the channel creates; fails the creation numbered
    // s_fail_at (0 the first).
    static int recording_create(u32 *id, u32 cnt, u64 size, const char *mmz, const char *name, u32 remap,
                                struct media_mem_file *mf, u32 dev)
    {
        // The counter moves on for failed calls too, so s_fail_at numbers attempts and not
        // successes. A refused call returns before it writes *id or records anything.
        if (s_calls++ == s_fail_at)
            return (int)VB_ERR_NOMEM;
        int r = s_real_create(id, cnt, size, mmz, name, remap, mf, dev);
        // Recording successes alone keeps names and ids at matching indexes, and leaves TearDown
        // with ids that really existed.
        if (r == 0) {
            s_names.push_back(name);
            s_ids.push_back(*id);
            s_devs.push_back(dev);
        }
        return r;
    }
    // Wipes the context, so a caller that has opened pools must free them first or their ids are
    // lost. Order matters: the init call follows the memset, the sizes follow the width and height
    // they are derived from, and the recorder is set after the bind so that it is the create
    // function left in place.
    void make(u32 chn, u32 w, u32 h)
    {
        memset(&c_, 0, sizeof c_);
        h265e_rcn_ctx_init(&c_);
        c_.chn_id = chn;
        c_.vb_source = 2;
        c_.fs.width = w;
        c_.fs.height = h;
        h265e_get_frm_size_8bit(&c_.fs, 100);
        // The pools are sized from these two maxima, while a frame needs the sizes in fs. They are
        // equal here; a test can lower them to get blocks that are too small.
        c_.max_pic_size = c_.fs.pic_size;
        c_.max_info_size = c_.fs.info_size;
        h265e_vb_ops_bind(&c_.vb, vb_, media_table(QM_ID_SYS));
        c_.vb.create = recording_create;
    }
    bool pool_valid(u32 id) { return ((int (*)(u32))vb_[VB_IS_POOL_ID_VALID])(id) != 0; }
    // A failed inquiry gives 0xFFFFFFFF, which cannot be mistaken for the counts of 0 or 1 that a
    // one-block pool can have.
    u32 free_blocks(u32 id)
    {
        vb_pool_status st = {};
        if (((int (*)(u32, vb_pool_status *))vb_[VB_INQUIRE_POOL])(id, &st) != 0)
            return 0xFFFFFFFFu;
        return st.free_cnt;
    }
    // Every pool of the channel has its one block free.
    void expect_all_free()
    {
        for (u32 i = 0; i < H265E_RCN_POOLS; i++) {
            if (c_.pic_pool[i] != H265E_POOL_NONE) {
                EXPECT_EQ(free_blocks(c_.pic_pool[i]), 1u) << "picture pool " << i;
            }
            if (c_.info_pool[i] != H265E_POOL_NONE) {
                EXPECT_EQ(free_blocks(c_.info_pool[i]), 1u) << "information pool " << i;
            }
        }
    }
    // Counts picture and information pools together, so a channel opened for two references has 3
    // + 3 = 6.
    u32 pools() const
    {
        u32 n = 0;
        for (u32 i = 0; i < H265E_RCN_POOLS; i++)
            n += (c_.pic_pool[i] != H265E_POOL_NONE) + (c_.info_pool[i] != H265E_POOL_NONE);
        return n;
    }
    // One frame more than the references is needed, because the picture being coded has its own
    // buffers while its references are still held. The assertion leaves this helper but not the
    // calling test.
    void open(u32 ref_num)
    {
        ASSERT_EQ(h265e_init_rcn_ref_buf(&c_, ref_num), 0u);
        h265e_dpb_init(&c_, ref_num + 1);
        c_.dpb.need = ref_num + 1;
    }

    void **vb_ = nullptr;
    h265e_rcn_ctx c_;
    // These are static because recording_create is installed as a plain function pointer and has
    // no fixture object to reach.
    static create_fn s_real_create;
    static std::vector<std::string> s_names;
    static std::vector<u32> s_ids, s_devs;
    static int s_fail_at, s_calls;
};
H265eDpbTest::create_fn H265eDpbTest::s_real_create;
std::vector<std::string> H265eDpbTest::s_names;
std::vector<u32> H265eDpbTest::s_ids, H265eDpbTest::s_devs;
int H265eDpbTest::s_fail_at, H265eDpbTest::s_calls;

TEST_F(H265eDpbTest, PoolsPerReferenceFrameNamedAndSized)
{
    h265e_ref_param p = {1, 0, 1};
    u32 r = h265e_get_ref_frm_num(&p, 0, 0);
    ASSERT_EQ(r, 1u);
    open(r);
    EXPECT_EQ(c_.dpb.capacity, 2u);
    // The order of the names is the order of creation: the information pools come first, then the
    // picture pools. The failure tests rely on it.
    EXPECT_EQ(s_names, (std::vector<std::string>{"h265e0_inf0", "h265e0_inf1", "h265e0_Rcn0", "h265e0_Rcn1"}));
    for (u32 i = 0; i < 2; i++) {
        vb_pool_info info = {};
        info.pool_id = c_.pic_pool[i];
        ASSERT_EQ(((int (*)(vb_pool_info *))vb_[VB_GET_POOL_INFO])(&info), 0);
        EXPECT_EQ(info.blk_cnt, 1u);
        // The block may be larger than asked for because the pools round sizes up, so this is a
        // lower bound: luma 2088960 plus chroma 1044480.
        EXPECT_GE(info.blk_size, 2088960u + 1044480u);
        info.pool_id = c_.info_pool[i];
        ASSERT_EQ(((int (*)(vb_pool_info *))vb_[VB_GET_POOL_INFO])(&info), 0);
        EXPECT_GE(info.blk_size, c_.fs.info_size);
    }
    // Pools that exist are kept when the references grow by one.
    ASSERT_EQ(h265e_dpb_fit_refs(&c_, 2), 0u);
    EXPECT_EQ(c_.dpb.capacity, 3u);
    // Four pools existed and one of each kind was added. Making the set anew would have recorded 4
    // + 6 = 10 names.
    EXPECT_EQ(s_names.size(), 6u);
    EXPECT_EQ(s_names[4], "h265e0_inf2");
    EXPECT_EQ(s_names[5], "h265e0_Rcn2");
    // More than one frame beyond the capacity is refused.
    sim_printk_clear();
    // Five references need six frames against a capacity of three, which is three too many. The
    // refusal must leave the capacity alone.
    EXPECT_EQ(h265e_dpb_fit_refs(&c_, 5), 0xA00D800Du);
    EXPECT_TRUE(logged("RefFrmCnt(3) err!"));
    EXPECT_EQ(c_.dpb.capacity, 3u);
    // A failed growth leaves the pools as they were.
    s_fail_at = s_calls + 1;
    // s_calls is the number of the next creation, so the failing one is the second. The new
    // information pool is made, the picture pool is refused, and the first has to be destroyed
    // again to stay at six pools.
    EXPECT_EQ(h265e_dpb_fit_refs(&c_, 3), 0xA00D8009u);
    EXPECT_EQ(pools(), 6u);
    EXPECT_EQ(c_.dpb.capacity, 3u);
    h265e_free_rcn_ref_pic_info_buf(&c_, 1);
    EXPECT_EQ(c_.info_pool[1], H265E_POOL_NONE);
    EXPECT_NE(c_.info_pool[0], H265E_POOL_NONE);
}

// The channel number goes into the pool names in full, here 300. Calling make() a second time is
// fine because SetUp opened no pools on the first context.
TEST_F(H265eDpbTest, SecondDeviceChannelNamesItsPoolsAndDevice)
{
    make(300, 352, 288);
    open(1);
    ASSERT_EQ(s_names.size(), 4u);
    EXPECT_EQ(s_names[0], "h265e300_inf0");
    EXPECT_EQ(s_names[3], "h265e300_Rcn1");
    for (u32 d : s_devs)
        EXPECT_EQ(d, 1u);
}

TEST_F(H265eDpbTest, FailedCreationLeavesNoPool)
{
    // R = 2: three information pools, then three picture pools.
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        make(0, 352, 288);
        s_ids.clear();
        // The counter restarts so that k counts from this round's first creation.
        s_calls = 0;
        s_fail_at = k;
        sim_printk_clear();
        EXPECT_NE(h265e_init_rcn_ref_buf(&c_, 2), 0u);
        EXPECT_EQ(pools(), 0u);
        for (u32 id : s_ids)
            EXPECT_FALSE(pool_valid(id));
        EXPECT_TRUE(logged(k < 3 ? "malloc vb for PicInfo failed!" : "malloc vb for RCN and REF failed!"));
    }
    s_fail_at = -1;
    // User pools (source 3): nothing is made here, and a frame without
    // attached pools is refused.
    make(0, 352, 288);
    c_.vb_source = 3;
    EXPECT_EQ(h265e_init_rcn_ref_buf(&c_, 1), 0u);
    EXPECT_EQ(pools(), 0u);
    h265e_dpb_init(&c_, 2);
    sim_printk_clear();
    // Init succeeds with user pools although it makes none, so the absence of pools shows up when
    // the first frame is requested.
    EXPECT_NE(h265e_dpb_get_new_frm(&c_, 4, 0), 0);
    EXPECT_TRUE(logged("UserVB, chn 0 not attach any pool!"));
}

TEST_F(H265eDpbTest, SmallBlocksAreGivenBackAtOnce)
{
    struct Case {
        u32 pic_short, info_short;  // divisors of the block sizes
        const char *line;
    } cases[] = {{2, 1, "vb size :"}, {1, 2, "vb size picinfo:"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        make(0, 352, 288);
        // Only the pool sizes shrink; the frame sizes in fs stay whole. A divisor of 2 outweighs
        // the rounding up, and a divisor of 1 keeps that kind of block large enough, so each case
        // trips one size check.
        c_.max_pic_size = c_.fs.pic_size / k.pic_short;  // the pools round block sizes up
        c_.max_info_size = c_.fs.info_size / k.info_short;
        open(1);
        h265e_dpb before = c_.dpb;
        sim_printk_clear();
        EXPECT_EQ(h265e_dpb_get_new_frm(&c_, 4, 0), -1);
        EXPECT_TRUE(logged(k.line));
        // The refused frame must leave the DPB byte for byte as it was, and both kinds of block
        // must be back in their pools.
        EXPECT_EQ(memcmp(&before, &c_.dpb, sizeof before), 0);
        expect_all_free();
        // The next round's make() wipes the context and the pool ids in it, so the pools have to
        // be freed here.
        h265e_free_rcn_ref_buf(&c_);
    }
}

// One channel coding pictures: the reference decision, the DPB list, a new
// frame, then (when kept) the insert and unmark, in the frame start's order.
struct Coder {
    H265eDpbTest *t;
    h265e_rcn_ctx *c;
    h265e_ref_state s;
    h265e_slice_hdr h = {};
    u32 poc = 0;
    Coder(H265eDpbTest *test, h265e_rcn_ctx *ctx, h265e_ref_param p) : t(test), c(ctx) { h265e_ref_init(&s, &p); }
    // Starts a new sequence with an empty DPB and an empty slice header, so that keep() has no
    // references to work from. The reference state s is not reset, so the tests call this once,
    // right after construction.
    int idr()
    {
        poc = 0;
        h = {};
        h265e_dpb_flush(c);
        return h265e_dpb_get_new_frm(c, 4, 0);
    }
    // The decision fills the header, the list step picks ref0 and ref1 from the DPB by that
    // header, and only then are buffers taken. A failed decision gives -2, to tell it from a
    // failed frame. The POC has already moved on when a step fails, so restore() must follow
    // before a retry.
    int p_frame()
    {
        poc++;
        h265e_ref_input in = {poc, 0, 0, 0};
        if (h265e_set_slice_header_ref_param(&s, &in, &h) != 0)
            return -2;
        h265e_dpb_generate_ref_list(c, &h);
        return h265e_dpb_get_new_frm(c, 1, h.num_pic_total_curr);
    }
    // The coded picture enters the DPB under its POC first; then the pictures that the header no
    // longer keeps are dropped. It uses the header left by the latest p_frame() or idr().
    void keep()
    {
        h265e_dpb_insert_frm(c, poc);
        h265e_dpb_unmark(c, &h);
    }
    // Undoes one p_frame() that was not kept: the POC, the reference state and the unmark
    // information in the header. It does not touch the DPB.
    void restore()
    {
        poc--;
        h265e_backup_ref(&s);
        h265e_backup_unmark_info(&h);
    }
    // Valid after a successful frame start, when cur is the index of the picture being coded.
    const h265e_dpb_frm &cur() const { return c->dpb.frm[c->dpb.cur]; }
};

TEST_F(H265eDpbTest, PlainIpppHoldsTwoPicturesAtMost)
{
    open(1);
    Coder k(this, &c_, {1, 0, 1});
    ASSERT_EQ(k.idr(), 0);
    // Chroma follows luma directly in the picture block. In the information block the order is
    // tmv, pme_info, pme, which the next two checks pin by address.
    EXPECT_EQ(k.cur().luma_addr + c_.fs.luma_size, k.cur().chroma_addr);
    EXPECT_EQ(k.cur().tmv_addr + c_.fs.tmv_size, k.cur().pme_info_addr);
    EXPECT_EQ(k.cur().pme_info_addr + c_.fs.pme_info_size, k.cur().pme_addr);
    k.keep();
    for (u32 n = 1; n <= 12; n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(k.p_frame(), 0);
        EXPECT_EQ(k.cur().ref_num, 1u);
        EXPECT_EQ(k.cur().ref[0].valid, 1u);
        EXPECT_EQ(k.cur().ref[0].poc, n - 1);
        EXPECT_EQ(k.cur().ref[0].selector, 1u);
        EXPECT_EQ(c_.dpb.frm[c_.dpb.ref0].poc, n - 1);
        EXPECT_EQ(c_.dpb.ref1, -1);
        // Two is the reference plus the picture being coded. Going above it would need a third
        // pool, which open(1) does not make.
        EXPECT_LE(h265e_dpb_held(&c_), 2u);
        k.keep();
        EXPECT_EQ(h265e_dpb_held(&c_), 1u);  // the picture before it is dropped
    }
    EXPECT_EQ(c_.dpb.peak, 2u);
    sim_printk_clear();
    h265e_dpb_flush(&c_);
    EXPECT_EQ(h265e_dpb_held(&c_), 0u);
    EXPECT_EQ(c_.dpb.used, 0u);
    expect_all_free();
    EXPECT_FALSE(logged("vb sub fail"));
}

TEST_F(H265eDpbTest, TwoLayerStructureFindsEveryReference)
{
    // Base 2, enhance 2: groups of three, long-term group starts.
    h265e_ref_param p = {2, 2, 1};
    u32 r = h265e_get_ref_frm_num(&p, 0, 0);
    ASSERT_EQ(r, 2u);
    open(r);
    Coder k(this, &c_, p);
    ASSERT_EQ(k.idr(), 0);
    k.keep();
    sim_printk_clear();
    // Twenty-four pictures are eight groups of three, enough for long-term group starts to be
    // replaced several times.
    for (u32 n = 1; n <= 24; n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(k.p_frame(), 0);
        const h265e_slice_hdr &h = k.h;
        // Every picture the header names is in the DPB, and the used ones
        // are the picture's references in their order.
        std::vector<u32> used;
        // Collects the used pictures in the order expected of the reference list: short-term
        // first, then long-term. Entries not marked as used are left out, though a long-term one
        // must still be in the DPB.
        for (u32 i = 0; i < h.num_negative_pics; i++)
            if (h.used_s0[i])
                used.push_back(h.negative_poc[i]);
        for (u32 i = 0; i < h.num_long_term_pics; i++) {
            bool found = false;
            for (u32 e = 0; e < c_.dpb.capacity; e++)
                if (c_.dpb.frm[e].is_ref && c_.dpb.frm[e].poc == h.long_term_poc[i]) {
                    found = true;
                    EXPECT_EQ(c_.dpb.frm[e].is_long_term, 1u);
                }
            EXPECT_TRUE(found) << "long-term " << h.long_term_poc[i];
            if (h.used_lt[i])
                used.push_back(h.long_term_poc[i]);
        }
        // These two assertions stop the test before used[0] is read from an empty list.
        ASSERT_EQ(k.cur().ref_num, used.size());
        ASSERT_GE(used.size(), 1u);
        EXPECT_EQ(c_.dpb.frm[c_.dpb.ref0].poc, used[0]);
        EXPECT_EQ(k.cur().ref[0].poc, used[0]);
        if (used.size() == 2) {
            EXPECT_EQ(c_.dpb.frm[c_.dpb.ref1].poc, used[1]);
            EXPECT_EQ(k.cur().ref[1].poc, used[1]);
            // Two references must not end up with the same selector.
            EXPECT_NE(k.cur().ref[0].selector, k.cur().ref[1].selector);
        } else {
            EXPECT_EQ(c_.dpb.ref1, -1);
        }
        EXPECT_LE(h265e_dpb_held(&c_), r + 1);
        k.keep();
    }
    EXPECT_FALSE(logged("should not be unmark"));
    EXPECT_FALSE(logged("DPB use more frames"));
}

TEST_F(H265eDpbTest, FailedStartRestoresAndTheNextPictureCodesTheSame)
{
    open(1);
    Coder k(this, &c_, {1, 0, 1});
    ASSERT_EQ(k.idr(), 0);
    k.keep();
    ASSERT_EQ(k.p_frame(), 0);
    k.keep();
    // Someone else holds the free picture block: the start fails, gives the
    // information block back, and the state is restored.
    u32 free_pool = c_.dpb.frm[0].pic_pool == c_.pic_pool[0] ? c_.pic_pool[1] : c_.pic_pool[0];
    // An empty entry 0 has no pool, so the choice above falls to pic_pool[0] even if entry 1
    // occupies it. If entry 1 sits in pic_pool[0], this corrects the choice to pic_pool[1].
    if (h265e_dpb_held(&c_) == 1 && c_.dpb.frm[0].pic_pool == H265E_POOL_NONE)
        free_pool = c_.dpb.frm[1].pic_pool == c_.pic_pool[0] ? c_.pic_pool[1] : c_.pic_pool[0];
    // Takes the pool's single block, so the next start finds none. The 12 passed here is passed
    // again when the block is given back.
    u32 blk = ((u32(*)(u32, u32))vb_[VB_GET_BLK_BY_POOL_ID])(free_pool, 12);
    ASSERT_NE(blk, VB_INVALID_HANDLE);
    // The block is given back by physical address and not by handle, so the address is looked up
    // while the block is held.
    u64 blk_phys = ((u64(*)(u32))vb_[VB_HANDLE_TO_PHYS])(blk);
    sim_printk_clear();
    // This is POC 2. Its information block is taken before the picture block is refused, which is
    // why the information pools are checked below.
    EXPECT_NE(k.p_frame(), 0);
    EXPECT_TRUE(logged("Get Rcn PicVb err!"));
    k.restore();
    EXPECT_EQ(h265e_dpb_held(&c_), 1u);
    // Skips the information pool that the kept reference still uses. Two DPB entries are enough to
    // look at because open(1) makes a capacity of two.
    for (u32 i = 0; i < H265E_RCN_POOLS; i++)
        if (c_.info_pool[i] != H265E_POOL_NONE && !(c_.dpb.frm[0].info_pool == c_.info_pool[i] ||
                                                   c_.dpb.frm[1].info_pool == c_.info_pool[i])) {
            EXPECT_EQ(free_blocks(c_.info_pool[i]), 1u);
        }
    ASSERT_EQ(((int (*)(u32, u64, u32))vb_[VB_USER_SUB])(free_pool, blk_phys, 12), 0);
    // The retry codes the same picture against the same reference.
    ASSERT_EQ(k.p_frame(), 0);
    // The POC is 2 and not 3 because restore() took back the step of the failed attempt.
    EXPECT_EQ(k.poc, 2u);
    EXPECT_EQ(k.cur().ref[0].poc, 1u);
    // A frame that is not kept leaves its picture behind; the next start
    // gives it back before it takes its own.
    k.restore();
    ASSERT_EQ(k.p_frame(), 0);
    // The count is the reference plus the new picture. A third would mean that the abandoned one
    // was still held.
    EXPECT_EQ(h265e_dpb_held(&c_), 2u);
    h265e_dpb_drop_cur(&c_);
    EXPECT_EQ(h265e_dpb_held(&c_), 1u);
}

TEST_F(H265eDpbTest, LongTermNotUsedStaysButIsNotListed)
{
    open(2);
    Coder k(this, &c_, {1, 0, 1});
    ASSERT_EQ(k.idr(), 0);
    k.keep();
    ASSERT_EQ(k.p_frame(), 0);
    k.keep();
    // POC 2 naming POC 1 (used) and POC 0 as an unused long-term picture:
    // POC 0 was dropped by the unmark list, so use a header of our own.
    h265e_slice_hdr h = {};
    h.num_negative_pics = 1;
    h.negative_poc[0] = 1;
    h.used_s0[0] = 1;
    h.num_long_term_pics = 1;
    h.long_term_poc[0] = 1;
    // The header lists POC 1 twice, as a used short-term picture and as an unused long-term one.
    // The unused entry must not become a second reference, so ref1 stays -1, and the picture stays
    // held.
    h.used_lt[0] = 0;
    h265e_dpb_generate_ref_list(&c_, &h);
    EXPECT_EQ(c_.dpb.frm[c_.dpb.ref0].poc, 1u);
    EXPECT_EQ(c_.dpb.ref1, -1);
    EXPECT_EQ(h265e_dpb_held(&c_), 1u);
    // A reference count the core cannot take is refused with nothing held.
    sim_printk_clear();
    // Three frames' worth of pools exist and one picture is held, so the refusal comes from the
    // reference count and not from a lack of buffers.
    EXPECT_EQ(h265e_dpb_get_new_frm(&c_, 1, 3), -1);
    EXPECT_TRUE(logged("ref_num:3 is invalid"));
    EXPECT_EQ(h265e_dpb_held(&c_), 1u);
}

// The expected widths are multiples of 128. Half of 1920 is 960, which goes down to 896 and leaves
// 1024 for the second tile. A third of 2048 goes down to 640 for the outer tiles and leaves 768
// for the middle one.
TEST(H265eTiles, WidthSplit)
{
    struct Case {
        u32 w, n, w0, w1, w2;
    } cases[] = {
        {1920, 1, 1920, 0, 0}, {1920, 2, 896, 1024, 0}, {1920, 3, 640, 640, 640},
        {2048, 3, 640, 768, 640}, {3840, 2, 1920, 1920, 0}, {768, 3, 256, 256, 256},
    };
    for (const Case &c : cases) {
        h265e_tile_layout t = {};
        h265e_drv_tile_cal(&t, c.w, c.n);
        EXPECT_EQ(t.tile_num, c.n);
        EXPECT_EQ(t.width[0], c.w0) << c.w << "/" << c.n;
        EXPECT_EQ(t.width[1], c.w1) << c.w << "/" << c.n;
        EXPECT_EQ(t.width[2], c.w2) << c.w << "/" << c.n;
    }
    // The layout starts with a width of 500 to show what the call writes. For these two widths the
    // tile count is updated but the widths stay as passed in: 500 is still there after the call
    // for 700.
    h265e_tile_layout t = {1, {500, 0, 0}};
    h265e_drv_tile_cal(&t, 500, 2);
    EXPECT_EQ(t.tile_num, 2u);
    EXPECT_EQ(t.width[0], 500u);
    EXPECT_EQ(t.width[1], 0u);
    h265e_drv_tile_cal(&t, 700, 3);
    EXPECT_EQ(t.tile_num, 3u);
    EXPECT_EQ(t.width[0], 500u);
}

}  // namespace

namespace {

TEST(H265eState, InitialisationAndRefreshWindows)
{
    h265e_tile_layout one = {}, three = {};
    h265e_drv_tile_cal(&one, 1920, 1);
    h265e_drv_tile_cal(&three, 1920, 3);
    h265e_enc_state s;
    // Fills the state with a nonzero pattern, so a field that the initialisation forgets does not
    // pass as zero by chance.
    memset(&s, 0x5A, sizeof s);
    s.frm_ok_cnt = 7;
    h265e_state_input in = {3, 40, 1920, 1080, &one, 4096, 0};
    h265e_init_ctx(&s, &in);
    EXPECT_EQ(s.chn_id, 3u);
    EXPECT_EQ(s.pic_kind, 4u);
    EXPECT_EQ(s.since_idr, 0u);
    EXPECT_EQ(s.enc_start_cnt + s.disc_cnt + s.recode_cnt + s.lost_cnt, 0u);
    EXPECT_EQ(s.last_enc_result, 3u);
    EXPECT_EQ(s.last_free_len, 4096u);
    EXPECT_EQ(s.last_frm_fit, 1u);
    EXPECT_EQ(s.stream_ready, 1u);
    EXPECT_EQ(s.frm_ok_cnt, 7u);  // only a GOP-mode change clears it
    EXPECT_EQ(s.ir.refresh_enable, 0u);
    EXPECT_EQ(s.ir.refresh_num, 4u);
    EXPECT_EQ(s.ir_work.req_i_qp, 40u);
    // The next picture's class right after the initialisation is 0.
    h265e_ref_state rs;
    h265e_ref_param p = {1, 0, 1};
    h265e_ref_init(&rs, &p);
    EXPECT_EQ(h265e_get_slice_type(&rs, s.since_idr), 0u);
    // Row windows: one 1920-wide tile of 17 rows.
    EXPECT_EQ(s.win[0].width, 30u);
    EXPECT_EQ(s.win[0].width2, 30u);
    // 1920 / 64 gives 30 blocks a row and 1080 lines give 17 rows, so the area is 510. The span is
    // the 4 refreshed rows times 30, which is 120.
    EXPECT_EQ(s.win[0].area, 30u * 17);
    EXPECT_EQ(s.win[0].span, 4u * 30);
    // Three tiles of 640.
    in.tiles = &three;
    // Each 640-wide tile is 10 blocks across, so its area is 10 * 17 = 170 and its span 4 * 10 =
    // 40.
    h265e_init_ctx(&s, &in);
    for (u32 t = 0; t < 3; t++) {
        EXPECT_EQ(s.win[t].width, 10u);
        EXPECT_EQ(s.win[t].area, 170u);
        EXPECT_EQ(s.win[t].span, 40u);
    }
    // Chip types 5 and 6 count rows.
    in.chip_type = 5;
    h265e_init_ctx(&s, &in);
    // The span is now the 4 rows themselves, not multiplied by the tile width, and the width field
    // holds the 17 rows of the picture.
    EXPECT_EQ(s.win[1].span, 4u);
    EXPECT_EQ(s.win[1].width, 17u);
    EXPECT_EQ(s.win[1].width2, 1u);
    // 720 lines: three rows a picture; column refresh of 1920: 30 columns.
    in = {0, 30, 1280, 720, &one, 0, 0};
    h265e_init_ctx(&s, &in);
    EXPECT_EQ(s.ir.refresh_num, 3u);
    s.ir.intra_refresh_mode = 1;
    in.width = 1920;
    // The mode is changed after the full initialisation, and only the refresh part is run again.
    // The width is set first because the 30 columns come from 1920 / 64.
    h265e_init_intra_refresh_info(&s, &in);
    EXPECT_EQ(s.column.width, 30u);
    EXPECT_EQ(s.column.count, 3u);
    EXPECT_EQ(s.column.mode, 1u);
    u32 rec[4] = {};
    h265e_enable_venc(rec);
    EXPECT_EQ(rec[0], 1u);
}

}  // namespace
