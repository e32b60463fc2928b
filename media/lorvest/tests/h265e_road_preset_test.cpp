// Presets and low-power fields of a channel through its frames: the
// creation values, the first frame's tuned values, the level chosen by the
// QP of the last frame read back, the scene modes; the stream still decodes
// to the core's reconstructions.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "h265e_preset.h"
#include "h265e_road_fixture.h"
#include "bostrel.h"
#include "vedu_hal.h"

namespace {

using h265road::H265eRoad;

// The table transcription's presets, one line of 67 members per preset.
std::vector<std::string> golden_presets(const char *which)
{
    mediatest::ToolResult r = mediatest::run_tool({"/usr/bin/python3", H265E_PRESET_PY, "presets", which});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, eol; (eol = r.out.find('\n', at)) != std::string::npos; at = eol + 1)
        lines.push_back(r.out.substr(at, eol - at));
    return lines;
}

std::string members(const h265e_md_preset *p)
{
    std::string out;
    char buf[16];
    for (u32 m = 1; m <= H265E_PRESET_MEMBERS; m++) {
        snprintf(buf, sizeof(buf), m == 1 ? "%08x" : " %08x", h265e_pm(p, m));
        out += buf;
    }
    return out;
}

u32 img32(const h265e_chn *c, u32 tile, u32 off)
{
    u32 v;
    memcpy(&v, c->param_virt[tile] + off, 4);
    return v;
}

// Every preset of the levels named equals the transcription's.
void expect_presets(const h265e_chn *c, const char *which, std::vector<u32> levels)
{
    std::vector<std::string> want = golden_presets(which);
    ASSERT_EQ(want.size(), H265E_PRESETS);
    for (u32 i = 0; i < H265E_PRESETS; i++) {
        if (std::find(levels.begin(), levels.end(), i / H265E_PRESET_GROUPS) == levels.end())
            continue;
        EXPECT_EQ(members(&c->preset[i]), want[i]) << which << " level " << i / 5 << " group " << i % 5;
    }
}

TEST_F(H265eRoad, PresetsFollowTheFirstFrameAndTheQpOfTheLastFrameReadBack)
{
    const unsigned w = 352, h = 288, n = 3;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    h265e_chn *c = ctx(0);
    expect_presets(c, "create", {0, 1, 2, 3, 4});
    for (u32 t = 0; t < 3; t++) {
        // Every image carries the low-power fields from its creation (power
        // saving off, the module parameter's default).
        EXPECT_EQ(img32(c, t, 0x8DC), 0x4D634B53u) << t;
        EXPECT_EQ(img32(c, t, 0x890), 0x640101u) << t;
        EXPECT_EQ(img32(c, t, 0x594), 0u) << t;
    }
    Pictures pics = pictures(w, h, n);
    std::string stream, recs;
    proc_->enter();
    ASSERT_EQ(frame(0, pic_of(pics, 0, w, h), 0), 0u);
    drain(0, stream);
    recs += recon(0, w, h);
    // No frame read back before the IDR: its QP word is 0 - 2, level 4.
    // The core reports no CU statistics, so the chosen level is adjusted as
    // for a flat picture; the other levels hold the tuned values.
    EXPECT_EQ(c->slice.tile[0].md_preset, (u64)(uintptr_t)h265e_preset_at(c->preset, 4, 0));
    expect_presets(c, "first", {0, 1, 2, 3});
    EXPECT_EQ(img32(c, 0, 0x594), 0x040F41FFu);  // level 4, member 30
    EXPECT_EQ(img32(c, 0, 0x59C), 0xDE238821u);  // member 32
    EXPECT_EQ(img32(c, 0, 0x644), 0x00280101u);  // member 60
    EXPECT_EQ(c->face_fmt, 2u);
    EXPECT_EQ(c->last_frame_qp, 30u);
    EXPECT_EQ(c->last_avg_qp, 30u);
    for (unsigned k = 1; k < n; k++) {
        proc_->enter();
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        drain(0, stream);
        recs += recon(0, w, h);
        // P pictures: the average QP 30, level 1, group 1.
        EXPECT_EQ(c->slice.tile[0].md_preset, (u64)(uintptr_t)h265e_preset_at(c->preset, 1, 1)) << k;
        EXPECT_EQ(img32(c, 0, 0x594), 0x040B41B8u) << k;
        EXPECT_EQ(img32(c, 0, 0x63C), 0x00862880u) << k;
    }
    EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions";
}

TEST_F(H265eRoad, SceneModesRewriteThePresetsAndTheStreamStillDecodes)
{
    const unsigned w = 352, h = 288, n = 3;
    for (u32 mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        s32 chn = (s32)mode;
        ASSERT_EQ(create(chn, w, h, 0x200000, 30), 0u);
        h265e_chn *c = ctx(chn);
        ASSERT_EQ(slot<u32(s32, u32)>(H265E_SET_SCENE_MODE)(chn, mode), 0u);
        Pictures pics = pictures(w, h, n);
        std::string stream, recs;
        prev_type_ = RC_FRAME_NONE;
        for (unsigned k = 0; k < n; k++) {
            proc_->enter();
            ASSERT_EQ(frame(chn, pic_of(pics, k, w, h), k), 0u);
            drain(chn, stream);
            recs += recon(chn, w, h);
        }
        // The levels no frame chose (the IDR took 4, the P pictures 1) hold
        // the scene's values.
        expect_presets(c, mode == 1 ? "scene1" : "scene2", {0, 2, 3});
        EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions";
        // Scene mode 1 lowers the chroma offsets; the PPS carries what the
        // core quantised with.
        std::map<std::string, std::vector<long>> t = trace(stream);
        long want = mode == 1 ? -3 : 0;
        for (const char *name : {"pps_cb_qp_offset", "pps_cr_qp_offset"}) {
            ASSERT_FALSE(t[name].empty()) << name;
            for (long v : t[name])
                EXPECT_EQ(v, want) << name;
        }
        EXPECT_EQ(c->lp.w[6], 0u);  // power saving off whatever the scene
    }
}

// The core counts the CUs it coded with their own prediction; the next
// frame's preset of its level is adjusted when they cover less than four
// fifths of the picture. A picture repeated is coded from its reference
// (merge and skip CUs) and counts as flat; noise changing every frame is
// coded CU by CU and does not. Presets keep an adjustment, so each kind of
// picture has its own channel.
TEST_F(H265eRoad, FlatAndBusyPicturesTakeTheTwoPathsOfThePerFrameAdjustment)
{
    const unsigned w = 352, h = 288, n = 3;
    const size_t fsz = (size_t)w * h * 3 / 2;
    Pictures still = pictures(w, h, 1);
    Pictures noise;
    noise.fsz = fsz;
    noise.raw.resize(fsz * n);
    uint32_t x = 0x12345678u;
    for (size_t i = 0; i < noise.raw.size(); i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        noise.raw[i] = (char)(x >> 24);
    }
    noise.mem = proc_->alloc(noise.raw.size());
    memcpy(noise.mem, noise.raw.data(), noise.raw.size());
    struct Case {
        const char *name;
        const Pictures *pics;
        bool flat;
    } cases[] = {{"repeated picture", &still, true}, {"noise", &noise, false}};
    s32 chn = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(create(chn, w, h, 0x400000, 30), 0u);
        h265e_chn *c = ctx(chn);
        prev_type_ = RC_FRAME_NONE;
        std::string stream, recs;
        u32 own_area = 0, frame1_area = 0;
        for (unsigned f = 0; f < n; f++) {
            proc_->enter();
            unsigned pic = k.pics == &still ? 0 : f;
            ASSERT_EQ(frame(chn, pic_of(*k.pics, pic, w, h), f), 0u);
            drain(chn, stream);
            recs += recon(chn, w, h);
            // The counters of 64, 32, 16 and 8-pixel CUs, weighed by area in
            // 8 x 8 blocks.
            own_area = 64 * c->cu_stats[4] + 16 * c->cu_stats[5] + 4 * c->cu_stats[6] + c->cu_stats[7];
            const u32 blocks = (w / 8) * (h / 8);
            EXPECT_LE(own_area, blocks) << "frame " << f;
            if (f == 1)
                frame1_area = own_area;
            if (f == 0) {
                // The IDR picture: every CU intra.
                EXPECT_EQ(own_area, blocks);
            }
            if (f == 2) {
                // Chosen by the average QP 30: level 1, group 1; the flat
                // adjustment writes member 14's first byte (0x95 above level
                // 0, 0x55 as tuned), clears its third byte's low bits and
                // sets member 7 (0x003C bit 14).
                EXPECT_EQ(c->slice.tile[0].md_preset, (u64)(uintptr_t)h265e_preset_at(c->preset, 1, 1));
                EXPECT_EQ(img32(c, 0, 0x528) & 0xFF, k.flat ? 0x95u : 0x55u);
                EXPECT_EQ(img32(c, 0, 0x528) >> 16 & 3, k.flat ? 0u : 1u);
                EXPECT_EQ(readl(regs_ + 0x03C) >> 14 & 1, k.flat ? 1u : 0u);
            }
        }
        // Frame 1's CUs, which frame 2 was adjusted by.
        if (k.flat)
            EXPECT_LT(10 * frame1_area, 8 * (w / 8) * (h / 8)) << "frame 1 coded mostly from its reference";
        else
            EXPECT_GE(10 * frame1_area, 8 * (w / 8) * (h / 8)) << "frame 1 coded CU by CU";
        EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions";
        chn++;
    }
}

// The encoder unit's region, skip and prediction updates in its export
// table (the road's unit record plays the module).
void unit_image_updates(void **slots)
{
    slots[VPU_DRV_UPDATE_ROI] = (void *)vedu_drv_update_roi;
    slots[VPU_DRV_UPDATE_SKIP] = (void *)vedu_drv_update_skip;
    slots[VPU_DRV_UPDATE_PREDICTION] = (void *)vedu_drv_update_prediction;
}

// A picture information with one OSD region and the background rates 2
// and 1: the region reaches every frame's image, and every second P frame
// is a skipped background frame (its skip byte set) that the core codes
// from its reference, so that it decodes as the frame before it. The stream
// decodes to the core's reconstructions throughout. (SAO is off: the core
// model codes a chain of pictures with one SAO setting, and a skipped
// frame turns SAO off.)
TEST_F(H265eRoad, OsdRegionsAndBackgroundSkipFollowThePictureInformation)
{
    const unsigned w = 352, h = 288, n = 5;
    unit_image_updates(unit_slots_);
    ASSERT_EQ(create(0, w, h, 0x400000, 30), 0u);
    h265e_chn *c = ctx(0);
    // No setter carries these yet: written as the channel's parameters.
    c->roi_bg_src_fr = 2;
    c->roi_bg_tar_fr = 1;
    c->sao.luma = c->sao.chroma = 0;
    venc_pic_info info = {};
    info.osd_valid = 1;
    info.osd_flag = 1;
    const u32 region[8] = {0, 1, 1, 45, 64, 64, 128, 96};
    memcpy(info.osd[0], region, sizeof(region));
    Pictures pics = pictures(w, h, n);
    std::string stream, recs;
    std::vector<bool> skipped;
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        proc_->enter();
        venc_frame_pic pic = pic_of(pics, k, w, h);
        pic.pic_info = &info;
        ASSERT_EQ(frame(0, pic, k), 0u);
        drain(0, stream);
        recs += recon(0, w, h);
        bool skip = k % 2 == 1;
        skipped.push_back(skip);
        EXPECT_EQ(c->bg_decision, skip ? 1u : 0u);
        EXPECT_EQ(c->param_virt[0][0x382], skip ? 0xFFu : 0u);
        // The region in 16-pixel units, ROI on.
        EXPECT_EQ(img32(c, 0, 0x380) >> 24 & 1, 1u);
        EXPECT_EQ(img32(c, 0, 0x380) & 0xFFFF, 0x0101u);
        EXPECT_EQ(c->param_virt[0][0x384] & 0x7F, 45u);
        EXPECT_EQ(img32(c, 0, 0x38C) & 0x1FFF1FFF, 8u | 6u << 16);
        EXPECT_EQ(img32(c, 0, 0x3AC) & 0x0FFF0FFF, 4u | 4u << 16);
    }
    std::string dec = decode(stream);
    ASSERT_TRUE(dec == recs) << "ffmpeg's frames are the reconstructions";
    const size_t fsz = (size_t)w * h * 3 / 2;
    ASSERT_EQ(dec.size(), fsz * n);
    for (unsigned k = 1; k < n; k++) {
        double p = luma_psnr(dec.data() + k * fsz, dec.data() + (k - 1) * fsz, (size_t)w * h);
        // Coded from the frame before, a skipped frame decodes as it; the
        // moving test picture does not.
        if (skipped[k])
            EXPECT_GE(p, 45.0) << k;
        else
            EXPECT_LT(p, 40.0) << k;
    }
}

// Manual CU costs: the encoder unit's prediction update writes the mapped
// costs into every frame's image, and the stream still decodes.
TEST_F(H265eRoad, ManualCuCostsReachTheImageAndTheStreamStillDecodes)
{
    const unsigned w = 352, h = 288, n = 3;
    unit_image_updates(unit_slots_);
    ASSERT_EQ(create(0, w, h, 0x400000, 30), 0u);
    h265e_chn *c = ctx(0);
    h265e_cu_pred pred = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(slot<u32(s32, const h265e_cu_pred *)>(H265E_SET_PRED)(0, &pred), 0u);
    Pictures pics = pictures(w, h, n);
    std::string stream, recs;
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        proc_->enter();
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        drain(0, stream);
        recs += recon(0, w, h);
        // Costs 2..9 mapped to 7, 6, 5, 4, 3, 2, 1, 9: intra 32..4 in
        // 0x600 from the top nibble down, inter 64..8 likewise in 0x60C
        // and 0x618.
        EXPECT_EQ(img32(c, 0, 0x600) & 0xFFFF, 0x7654u);
        EXPECT_EQ(img32(c, 0, 0x60C) & 0xFFFF, 0x3219u);
        EXPECT_EQ(img32(c, 0, 0x618) & 0xFFFF, 0x3219u);
        EXPECT_EQ(img32(c, 0, 0x56C) & 0x17, 0u);
        // The direct register: manual mode's bits.
        EXPECT_EQ(readl(regs_ + 0x03C) >> 2 & 1, 1u);
        EXPECT_EQ(readl(regs_ + 0x018) >> 9 & 1, 0u);
    }
    EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions";
}

}  // namespace
