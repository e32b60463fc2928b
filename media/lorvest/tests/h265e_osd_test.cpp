// Background skip and OSD regions of a frame: the decision frame by frame
// and what reaches the images through the encoder unit's region and skip
// updates (its own functions).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "h265e_reg.h"
#include "vedu_hal.h"

namespace {

u32 rd32(const std::vector<u8> &img, u32 off)
{
    u32 v;
    memcpy(&v, img.data() + off, 4);
    return v;
}

struct Step {
    u32 ft, cls;
    bool regions;
    u32 first_flag, pskip, prev_pskip, last_enc;
    // expected afterwards
    u32 decision, skip;
    s32 acc;
    u32 b382, roi_on, osd_flag;
};

struct Seq {
    const char *name;
    s32 src, tar;
    u32 base_period_one, osd_flag;
    std::vector<Step> steps;
};

TEST(H265Osd, BackgroundSkipDecisionsAndTheRegisters)
{
    // One region: enabled, absolute QP 40, at (32, 48), 64 x 80 pixels.
    u32 table[64] = {};
    const u32 region[8] = {0, 1, 1, 40, 32, 48, 64, 80};
    memcpy(table, region, sizeof(region));
    const Seq seqs[] = {
        // Parameters as initialised (-1 and -1): an IDR frame codes.
        {"defaults", -1, -1, 1, 0, {{0, 0, false, 0, 0, 0, 0, 0, 1, 0, 0x00, 0, 0}}},
        // Equal rates: a P frame with regions on codes and sets the flag.
        {"equal rates", 3, 3, 1, 0, {{1, 4, true, 0, 0, 0, 0, 0, 1, 0, 0x00, 0, 0}}},
        // One of two frames: every second P frame is skipped.
        {"one of two",
         2,
         1,
         1,
         1,
         {{0, 0, true, 0, 0, 0, 0, 0, 1, 0, 0x00, 1, 1},
          {1, 4, true, 0, 0, 0, 0, 1, 0, 1, 0xFF, 1, 1},
          {1, 4, true, 0, 0, 0, 0, 0, 1, 0, 0x00, 1, 1},
          {1, 4, true, 0, 0, 0, 0, 1, 0, 1, 0xFF, 1, 1},
          // Encoded again: the choice follows the skip flag.
          {1, 4, true, 0, 0, 0, 2, 1, 0, 1, 0xFF, 1, 1}}},
        // Without regions only the IDR frame decides; P frames keep it.
        {"no regions", 2, 1, 1, 0, {{0, 0, false, 0, 0, 0, 0, 0, 1, 0, 0x00, 0, 0},
                                    {1, 4, false, 0, 0, 0, 0, 0, 1, 0, 0x00, 0, 0}}},
        // A low picture class of a layered structure always codes.
        {"layered", 2, 1, 0, 0, {{0, 0, true, 0, 0, 0, 0, 0, 1, 0, 0x00, 0, 0},
                                 {1, 2, true, 0, 0, 0, 0, 0, 1, 0, 0x00, 0, 0}}},
        // A P-skip picture, then the next frame: the skip byte and the
        // regions come back, the OSD flag is set.
        {"p-skip",
         -1,
         -1,
         1,
         0,
         {{0, 0, false, 0, 0, 0, 0, 0, 1, 0, 0x00, 0, 0},
          {3, 4, false, 0, 1, 0, 0, 0, 1, 0, 0x01, 1, 0},
          {1, 4, false, 0, 0, 1, 0, 0, 1, 0, 0x00, 0, 1}}},
        // The pre-frame with regions: no decision, ROI turned off only.
        {"pre-frame", 2, 1, 1, 1, {{9, 4, true, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0, 1}}},
        // A marked picture information: the skip byte cleared after a
        // decision to skip, the regions on.
        {"first flag", 2, 1, 1, 1, {{7, 4, true, 1, 0, 0, 0, 1, 0, 1, 0x00, 1, 1}}},
    };
    for (const Seq &q : seqs) {
        SCOPED_TRACE(q.name);
        std::vector<std::vector<u8>> img(3, std::vector<u8>(H265E_IMAGE_BYTES, 0xA5));
        u8 *const images[3] = {img[0].data(), img[1].data(), img[2].data()};
        h265e_bg_state bg = {};
        u32 osd_flag = q.osd_flag;
        h265e_osd_ops ops = {[](void *im, const void *r, u32 mode) {
                                 vedu_drv_update_roi(im, (const vedu_roi_region *)r, mode);
                             },
                             vedu_drv_update_skip};
        u32 n = 0;
        for (const Step &s : q.steps) {
            SCOPED_TRACE(n++);
            h265e_osd_input in = {};
            in.frame_type = s.ft;
            in.pic_class = s.cls;
            in.last_enc_result = s.last_enc;
            in.base_period_one = q.base_period_one;
            in.bg_src_fr = q.src, in.bg_tar_fr = q.tar;
            in.osd = s.regions ? table : nullptr;
            in.first_flag = s.first_flag;
            in.pskip = s.pskip, in.prev_pskip = s.prev_pskip;
            in.tile_num = 2;
            h265e_drv_update_osd_roi_cfg_param(images, &in, &bg, &osd_flag, &ops);
            EXPECT_EQ(bg.decision, s.decision);
            EXPECT_EQ(bg.skip, s.skip);
            EXPECT_EQ(bg.acc, s.acc);
            EXPECT_EQ(osd_flag, s.osd_flag);
            for (u32 t = 0; t < 2; t++) {
                EXPECT_EQ(img[t][0x382], s.b382) << "tile " << t;
                if (s.pskip)
                    continue;
                if (s.roi_on || osd_flag) {
                    EXPECT_EQ(rd32(img[t], 0x380) >> 24 & 1, s.roi_on) << "tile " << t;
                }
                if (s.roi_on && s.regions) {
                    // Region 0 as the table gives it, in 16-pixel units.
                    EXPECT_EQ(rd32(img[t], 0x380) & 0xFFFF, 0x0101u);
                    EXPECT_EQ(img[t][0x384] & 0x7F, 40u);
                    EXPECT_EQ(rd32(img[t], 0x38C) & 0x1FFF1FFF, 4u | 5u << 16);
                    EXPECT_EQ(rd32(img[t], 0x3AC) & 0x0FFF0FFF, 2u | 3u << 16);
                }
            }
            // The third tile is not the frame's.
            EXPECT_EQ(img[2][0x382], 0xA5);
        }
    }
}

TEST(H265Osd, AFirstFlagPictureWithoutATableTurnsTheRegionsOff)
{
    std::vector<u8> a(H265E_IMAGE_BYTES, 0xFF), b(H265E_IMAGE_BYTES, 0xFF);
    u8 *const images[3] = {a.data(), b.data(), b.data()};
    h265e_bg_state bg = {};
    u32 osd_flag = 1;
    h265e_osd_ops ops = {[](void *im, const void *r, u32 mode) {
                             vedu_drv_update_roi(im, (const vedu_roi_region *)r, mode);
                         },
                         vedu_drv_update_skip};
    h265e_osd_input in = {};
    in.frame_type = 7, in.pic_class = 4, in.base_period_one = 1, in.first_flag = 1, in.tile_num = 1;
    h265e_drv_update_osd_roi_cfg_param(images, &in, &bg, &osd_flag, &ops);
    EXPECT_EQ(rd32(a, 0x380), 0x00000000u | 0xFEu << 24);  // bits 0-15, 24 and byte 0x382 cleared
    EXPECT_EQ(rd32(a, 0x384) & 0x7F7F7F7F, 0u);
}

TEST(H265Osd, ManualCostsAreMapped)
{
    const u32 in[9] = {1, 8, 2, 0, 1, 15, 9, 17, 3};
    u32 out[9];
    h265e_map_cu_pred(in, out);
    const u32 want[9] = {1, 1, 7, 0, 0, 15, 9, 15, 6};
    for (u32 i = 0; i < 9; i++)
        EXPECT_EQ(out[i], want[i]) << i;
}

}  // namespace
