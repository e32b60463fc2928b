// The ring of a channel whose frames nobody fetches: after thirty frames
// left unreleased while the channel layer holds no frame buffer, ring 0
// starts empty again; while it holds one, the frames stay.
#include <atomic>
#include <string>
#include <vector>

#include "h265e_road_fixture.h"

namespace {

using h265road::H265eRoad;

// The channel layer's answer to "no frame buffer held" (its slot 4).
std::atomic<u32> g_frames_gone{0};
u32 frames_gone(s32) { return g_frames_gone.load(); }

class H265eRoadRing : public H265eRoad {
protected:
    void SetUp() override
    {
        H265eRoad::SetUp();
        if (HasFatalFailure())
            return;
        // A stand-in for the channel layer's registry record: only slot 4.
        memset(&venc_, 0, sizeof(venc_));
        snprintf(venc_.name, sizeof(venc_.name), "venc");
        venc_.mod_id = QM_ID_VENC;
        venc_.pfn_init = [](void *) { return 0; };
        venc_.pfn_exit = [] {};
        venc_.pfn_get_ver_magic = [] { return 20190131; };
        venc_slots_[VENC_SLOT_FRMBUF_IS_USR_AND_BUSY_EMPTY] = (void *)frames_gone;
        venc_.export_funcs = venc_slots_;
        ASSERT_EQ(SIM_EXPORT(cmpi_register_module)(&venc_), 0);
        venc_registered_ = true;
    }
    void TearDown() override
    {
        if (venc_registered_)
            SIM_EXPORT(cmpi_unregister_module)(QM_ID_VENC);
        H265eRoad::TearDown();
    }
    cmpi_module_info venc_;
    void *venc_slots_[80] = {};
    bool venc_registered_ = false;
};

TEST_F(H265eRoadRing, ThirtyUnreleasedFramesResetRingZeroOnlyWhenNoBufferIsHeld)
{
    const unsigned w = 176, h = 144;
    struct Case {
        u32 gone;
        bool reset;
    };
    const Case cases[] = {{0, false}, {1, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.gone);
        s32 chn = (s32)k.gone;
        g_frames_gone = k.gone;
        prev_type_ = RC_FRAME_NONE;
        ASSERT_EQ(create(chn, w, h, 0x100000, 37), 0u);
        h265e_chn *c = ctx(chn);
        Pictures pics = pictures(w, h, 2);
        for (unsigned f = 0; f < 29; f++) {
            proc_->enter();
            ASSERT_EQ(frame(chn, pic_of(pics, f % 2, w, h), f), 0u);
        }
        EXPECT_EQ(c->strm.stream_cnt, 29u);
        u32 wr = c->strm.ring[0]->wr_tail;
        ASSERT_NE(wr, 0u);
        sim_printk_clear();
        proc_->enter();
        ASSERT_EQ(frame(chn, pic_of(pics, 1, w, h), 29), 0u);
        const valg_crcl_buf *r = c->strm.ring[0];
        if (k.reset) {
            EXPECT_TRUE(sim_printk_contains("reset cycle buf due to stream_cnt >= 30"));
            EXPECT_EQ(c->strm.stream_cnt, 0u);
            EXPECT_EQ(*r->p_wr_head, 0u);
            EXPECT_EQ(*r->p_wr_tail, 0u);
            EXPECT_EQ(*r->p_rd_head, 0u);
            EXPECT_EQ(*r->p_rd_tail, 0u);
            // Nothing is left to fetch; the next frames are fetched from the
            // ring's start.
            std::string stream;
            EXPECT_TRUE(drain(chn, stream).empty());
            proc_->enter();
            ASSERT_EQ(frame(chn, pic_of(pics, 0, w, h), 30), 0u);
            std::vector<venc_stream_pack> packs = drain(chn, stream);
            ASSERT_FALSE(packs.empty());
            EXPECT_EQ(packs.back().is_frame_end, 1u);
            EXPECT_EQ(packs.back().pts, pic_of(pics, 0, w, h).pts);
            EXPECT_EQ(c->strm.stream_cnt, 0u);
        } else {
            EXPECT_FALSE(sim_printk_contains("reset cycle buf"));
            EXPECT_EQ(c->strm.stream_cnt, 30u);
            EXPECT_GT(r->wr_tail, wr);
            // Every frame is still there, in order.
            std::string stream;
            for (unsigned f = 0; f < 30; f++) {
                std::vector<venc_stream_pack> packs = drain(chn, stream);
                ASSERT_FALSE(packs.empty()) << f;
                EXPECT_EQ(packs.back().is_frame_end, 1u);
            }
            EXPECT_EQ(c->strm.stream_cnt, 0u);
            EXPECT_EQ(decode(stream).size(), 30u * w * h * 3 / 2);
        }
    }
}

}  // namespace
