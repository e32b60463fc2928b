// Frames whose core run fails: a DMA fault, a lost interrupt, a time-out.
// The core's state the channel layer asks for tells the fault, the frame
// leaves nothing in the stream, and the frames after it still decode.
#include <string>
#include <vector>

#include "h265e_road_fixture.h"

namespace {

using h265road::H265eRoad;

enum class Fault { dma, lost_interrupt, time_out };

class H265eRoadFault : public H265eRoad {
protected:
    // One frame whose core run fails as `f` says, ended with the state the
    // channel layer reads; rate control's verdict and that state.
    u32 failed_frame(s32 chn, venc_frame_pic pic, u32 seq, Fault f, u32 *state)
    {
        std::vector<u32> picw(128, 0);
        picw[0] = pic.width;
        picw[1] = pic.height;
        picw[58] = seq;
        rc_frame_start_in in = {picw.data(), nullptr, prev_type_};
        rc_frame_start_out so = {};
        EXPECT_EQ((rc<u32(u32, rc_frame_start_in *, rc_frame_start_out *)>(RC_SLOT_START_ONE_FRAME)((u32)chn, &in,
                                                                                                  &so)),
                  0u);
        prev_type_ = so.frame_type;
        if (f == Fault::dma)
            pic.phys[0] = pic.phys[1] = 0x7F0000000ull;  // mapped for nobody
        venc_frame_start_rec sr = {};
        sr.frm_type = so.frame_type;
        sr.frm_node = &pic;
        sr.tile_cnt = 1;
        sr.addr_window = 5;
        EXPECT_EQ(slot<u32(s32, venc_frame_start_rec *)>(H265E_START_ONE_FRM)(chn, &sr), 0u);
        u32 core_info[4] = {0, 0, 0, 0};
        EXPECT_EQ((slot<u32(s32, void __iomem *, const u32 *, u32)>(H265E_CFG_REGS)(chn, regs_, core_info, 0)), 0u);
        writel(0xFFFFFFFFu, regs_ + HW_VEDU_INT_CLR);
        if (f != Fault::time_out) {
            u32 done = hw_engine_get_state(hw_vedu_engine(vedu_), 0).completions;
            writel(1, regs_ + HW_VEDU_START);
            EXPECT_TRUE(simtest::wait_until(
                [&] { return hw_engine_get_state(hw_vedu_engine(vedu_), 0).completions != done; },
                "the frame's end"));
        }
        venc_read_rec rr = {1, 0, 0, 0, regs_};
        EXPECT_EQ((slot<u32(s32, const venc_read_rec *, void *)>(H265E_READ_REGS)(chn, &rr, nullptr)), 0u);
        venc_int_ext_info ext = {0, f == Fault::lost_interrupt ? 1u : 0u, 0, 0};
        *state = slot<u32(s32, u32, const venc_int_ext_info *)>(H265E_GET_VEDU_STATE)(chn, 1, &ext);
        venc_frame_int_rec ir = {};
        ir.ext_info = &ext;
        ir.int_state = (u8)*state;
        EXPECT_EQ(slot<u32(s32, venc_frame_int_rec *)>(H265E_INT_PROCESS)(chn, &ir), 0u);
        return ir.result;
    }
};

TEST_F(H265eRoadFault, AFailedCoreRunLeavesNothingAndTheStreamStillDecodes)
{
    const unsigned w = 352, h = 288;
    struct Case {
        const char *what;
        Fault fault;
        u32 state;  // what the channel layer reads of the core
    };
    const Case cases[] = {
        {"DMA fault", Fault::dma, 0xF6},                  // not ended, the source could not be read
        {"lost interrupt", Fault::lost_interrupt, 0x00},  // nothing is known of the frame
        {"time-out", Fault::time_out, 0xFE},              // the frame did not end
    };
    s32 chn = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        prev_type_ = RC_FRAME_NONE;
        ASSERT_EQ(create(chn, w, h, 0x200000, 32), 0u);
        Pictures pics = pictures(w, h, 4);
        std::string stream, recs;
        for (unsigned f = 0; f < 2; f++) {
            proc_->enter();
            ASSERT_EQ(frame(chn, pic_of(pics, f, w, h), f), 0u);
            drain(chn, stream);
            recs += recon(chn, w, h);
        }
        h265e_chn *c = ctx(chn);
        u32 wr = c->strm.ring[0]->wr_tail, poc = c->slice.poc.poc;
        proc_->enter();
        u32 state = 0;
        u32 verdict = failed_frame(chn, pic_of(pics, 2, w, h), 2, k.fault, &state);
        EXPECT_EQ(state, k.state);
        EXPECT_NE(verdict, 0u) << "a failed frame is not kept";
        EXPECT_EQ(c->strm.ring[0]->wr_tail, wr);
        EXPECT_EQ(c->slice.poc.poc, poc);
        EXPECT_TRUE(drain(chn, stream).empty());
        // The channel goes on with the next pictures.
        for (unsigned f = 2; f < 4; f++) {
            proc_->enter();
            ASSERT_EQ(frame(chn, pic_of(pics, f, w, h), f), 0u);
            drain(chn, stream);
            recs += recon(chn, w, h);
        }
        EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions of the frames kept";
        chn++;
    }
}

}  // namespace
