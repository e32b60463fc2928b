// Mode-decision presets and low-power fields against an independent
// transcription of their tables (h265e_preset_golden.py), and the image
// steps that read them: preset copies, direct registers, the low-power gate,
// SSE regions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "h265e_preset.h"
#include "h265e_reg.h"

// The tile split's log lines are always on here.
int qm_chk_log_level(int, int) { return 1; }

namespace {

// The transcription's answer (its arguments are fixed words and numbers).
std::string golden(const std::vector<std::string> &args)
{
    std::string cmd = std::string("/usr/bin/python3 ") + H265E_PRESET_PY;
    for (const std::string &a : args)
        cmd += " " + a;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p)
        return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

std::string dump(const h265e_md_preset *t)
{
    std::string out;
    char buf[16];
    for (u32 i = 0; i < H265E_PRESETS; i++) {
        for (u32 m = 1; m <= H265E_PRESET_MEMBERS; m++) {
            snprintf(buf, sizeof(buf), m == 1 ? "%08x" : " %08x", h265e_pm(&t[i], m));
            out += buf;
        }
        out += "\n";
    }
    return out;
}

std::string hex(const u8 *p, size_t n)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%02x", p[i]);
        out += buf;
    }
    return out + "\n";
}

u32 rd32(const std::vector<u8> &img, u32 off)
{
    u32 v;
    memcpy(&v, img.data() + off, 4);
    return v;
}

// The presets a channel has after creation.
void created(h265e_md_preset *t)
{
    h265e_face_cfg f;
    h265e_drv_init_face_cfg(&f);
    ASSERT_EQ(h265e_drv_update_face_cfg_reg(t, &f), 0);
}

TEST(H265Preset, PresetsEqualTheTables)
{
    struct Case {
        const char *name;
        void (*make)(h265e_md_preset *);
    };
    const Case cases[] = {
        {"create", [](h265e_md_preset *t) { created(t); }},
        {"first",
         [](h265e_md_preset *t) {
             created(t);
             h265e_drv_init_face_cfg_reg_v3(t);
         }},
        {"scene1",
         [](h265e_md_preset *t) {
             created(t);
             h265e_drv_init_face_cfg_reg_v3(t);
             h265e_drv_set_scene_mode(t, 1);
         }},
        {"scene2",
         [](h265e_md_preset *t) {
             created(t);
             h265e_drv_init_face_cfg_reg_v3(t);
             h265e_drv_set_scene_mode(t, 2);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<h265e_md_preset> t(H265E_PRESETS);
        c.make(t.data());
        EXPECT_EQ(dump(t.data()), golden({"presets", c.name}));
        // The scene modes rewrite fixed values: every frame's rewrite
        // leaves what the first left.
        std::vector<h265e_md_preset> again = t;
        h265e_drv_set_scene_mode(again.data(), c.name[0] == 's' ? (u32)(c.name[5] - '0') : 0);
        EXPECT_EQ(dump(again.data()), dump(t.data()));
    }
}

TEST(H265Preset, BothFirstFrameOperationsLeaveTheSamePresets)
{
    std::vector<h265e_md_preset> a(H265E_PRESETS), b(H265E_PRESETS);
    created(a.data());
    created(b.data());
    h265e_drv_init_face_cfg_reg_v3(a.data());
    h265e_drv_init_face_cfg_reg_v3_10bit(b.data());
    EXPECT_EQ(dump(a.data()), dump(b.data()));
    // Scene modes other than 1 and 2 change nothing.
    h265e_drv_set_scene_mode(b.data(), 3);
    EXPECT_EQ(dump(a.data()), dump(b.data()));
}

TEST(H265Preset, LowPowerRecordsEqualTheTables)
{
    for (u32 scene : {0u, 1u, 2u, 3u})
        for (u32 power : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE("scene " + std::to_string(scene) + " power " + std::to_string(power));
            h265e_low_power_cfg lp;
            memset(&lp, 0xEE, sizeof(lp));
            h265e_drv_init_low_power(&lp, scene, power);
            std::string ours;
            char buf[16];
            for (u32 i = 0; i < H265E_LOW_POWER_WORDS; i++) {
                snprintf(buf, sizeof(buf), i ? " %08x" : "%08x", lp.w[i]);
                ours += buf;
            }
            EXPECT_EQ(ours + "\n", golden({"lowpower", std::to_string(scene), std::to_string(power)}));
            if (power == 0 || power == 3) {
                // Power saving off: no enable is left on.
                for (u32 i : {3u, 4u, 6u, 11u, 21u, 25u, 31u, 33u, 35u})
                    EXPECT_EQ(lp.w[i], 0u) << "w" << i;
                EXPECT_EQ(lp.w[0] >> 16 & 1, 0u);
                EXPECT_EQ(lp.w[7] & 3, 0u);
            }
        }
}

// A P picture's image inputs with a low-power record.
struct Frame {
    h265e_src_frame src = {};
    h265e_tile_frm_cfg tile[3] = {};
    h265e_low_power_cfg lp = {};
    h265e_reg_flags flags = {};
    h265e_reg_input in = {};
    Frame(u32 scene, u32 power)
    {
        src.width = 1280, src.height = 720, src.pixel_format = 1;
        h265e_drv_init_low_power(&lp, scene, power);
        in.tile_num = 1;
        in.pic_kind = 1;
        in.src = &src;
        in.tile = tile;
        in.lp = &lp;
        in.flags = &flags;
        in.lp_inter1 = lp.w[39];
        in.lp_inter2 = lp.w[40];
        in.pu = {1, 1, 1, 2, 1};
    }
};

TEST(H265Preset, LowPowerStepWritesTheRecordUnderItsGate)
{
    // The image the transcription builds from a record over 0xA5 bytes.
    for (u32 scene : {0u, 1u, 2u})
        for (u32 power : {0u, 1u, 2u}) {
            SCOPED_TRACE("scene " + std::to_string(scene) + " power " + std::to_string(power));
            Frame f(scene, power);
            f.flags.lp_changed = 1;
            std::vector<u8> img(H265E_IMAGE_BYTES, 0xA5);
            h265e_drv_update_low_power_cfg(img.data(), &f.in, 0);
            EXPECT_EQ(hex(img.data(), img.size()), golden({"lpimage", std::to_string(scene), std::to_string(power),
                                                           std::to_string(f.lp.w[11] & 1)}));
        }
    // The gate: P-skip now and before, background-skip decision and flag,
    // OSD flag, the change flag; whether the record is copied, the bit
    // 0x854 bit 1 then takes, and the change flag after.
    struct Gate {
        u32 f, g, d, s, r, changed;
        bool copied;
        u32 b854, changed_after;
    };
    const Gate gates[] = {
        {0, 0, 0, 0, 0, 0, false, 0, 0},  // nothing changed: the image keeps its values
        {0, 0, 0, 0, 0, 1, true, 1, 1},   // a change due: copied with the record's bit
        {1, 1, 1, 1, 0, 0, false, 0, 0},  // steady skip state
        {0, 1, 0, 0, 0, 0, true, 0, 1},   // the first frame after P-skip frames
        {1, 0, 0, 0, 0, 0, true, 1, 1},   // a P-skip frame starts
        {0, 0, 0, 1, 0, 0, true, 0, 1},   // skip flag without a decision
        {0, 0, 1, 1, 1, 0, true, 0, 1},   // skip flag with the OSD flag
        {0, 0, 1, 0, 0, 0, true, 1, 1},   // a decision without the skip flag
    };
    for (const Gate &g : gates) {
        SCOPED_TRACE(testing::Message() << g.f << g.g << g.d << g.s << g.r << g.changed);
        Frame f(0, 1);
        f.in.pskip = g.f, f.in.prev_pskip = g.g, f.in.bg_decision = g.d, f.in.bg_skip = g.s, f.in.osd_flag = g.r;
        f.flags.lp_changed = g.changed;
        std::vector<u8> img(H265E_IMAGE_BYTES, 0);
        h265e_drv_update_low_power_cfg(img.data(), &f.in, 0);
        EXPECT_EQ(rd32(img, 0x8DC) == 0xCD63CB53u, g.copied);
        EXPECT_EQ(img[0x854] >> 1 & 1, g.b854);
        EXPECT_EQ(f.flags.lp_changed, g.changed_after);
        // The search window codes go in whatever the gate.
        EXPECT_EQ(img[0x21C] & 0x7F, 0x47);
        EXPECT_EQ(img[0x222] & 0x3F, 0x1F);
    }
    // The whole update clears the change flag after the last tile.
    Frame f(0, 1);
    f.flags.lp_changed = 1;
    std::vector<u8> a(H265E_IMAGE_BYTES), b(H265E_IMAGE_BYTES), c(H265E_IMAGE_BYTES);
    u8 *images[3] = {a.data(), b.data(), c.data()};
    f.in.tile_num = 1;
    h265e_drv_tile_cal(&f.in.tiles, 1280, 1);
    h265e_drv_update_reg_cfg_param(images, &f.in);
    EXPECT_EQ(f.flags.lp_changed, 0u);
    EXPECT_EQ(rd32(a, 0x8DC), 0xCD63CB53u);
}

TEST(H265Preset, InitClearsEveryImageAndWritesTheLowPowerFields)
{
    h265e_low_power_cfg lp;
    h265e_drv_init_low_power(&lp, 0, 1);
    std::vector<u8> a(H265E_IMAGE_BYTES, 0xA5), b(H265E_IMAGE_BYTES, 0xA5), c(H265E_IMAGE_BYTES, 0xA5);
    u8 *images[3] = {a.data(), b.data(), c.data()};
    h265e_drv_init_reg_cfg_param(images, &lp);
    for (const auto *img : {&a, &b, &c}) {
        EXPECT_EQ(rd32(*img, 0x8DC), 0xCD63CB53u);
        EXPECT_EQ(rd32(*img, 0x890), 0x640101u);
        EXPECT_EQ(rd32(*img, 0x700), 18u);
        EXPECT_EQ(rd32(*img, 0x594), 0u);
        EXPECT_EQ((*img)[0x200], 0u);
    }
}

TEST(H265Preset, InterSizeFlagsFollowTheLowPowerRecord)
{
    // Scene mode 1 with power saving 2 clears both inter-size flags: an
    // inter picture carries 0 in bit 3 of both nibbles of 0x20D; intra
    // pictures always carry 1.
    struct Case {
        u32 scene, power, kind, want;
    };
    const Case cases[] = {{1, 2, 1, 0x77}, {0, 1, 1, 0xFF}, {1, 2, 4, 0xFF}, {1, 1, 1, 0xFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.scene << " " << c.power << " " << c.kind);
        Frame f(c.scene, c.power);
        f.in.pic_kind = c.kind;
        std::vector<u8> img(H265E_IMAGE_BYTES, 0);
        h265e_drv_update_base_reg(img.data(), &f.in, 0);
        EXPECT_EQ(img[0x20D], c.want);
    }
}

TEST(H265Preset, LevelsAndGroups)
{
    const std::pair<u32, u32> levels[] = {{0, 0},  {25, 0}, {26, 1}, {31, 1},         {32, 2},
                                          {38, 3}, {43, 3}, {44, 4}, {0xFFFFFFFEu, 4}, {51, 4}};
    for (auto [qp, level] : levels)
        EXPECT_EQ(h265e_preset_level(qp), level) << qp;
    const std::pair<u32, u32> groups[] = {{0, 0}, {5, 2}, {6, 3}, {4, 4}, {1, 1},
                                          {3, 1}, {7, 1}, {8, 1}, {9, 1}, {2, 1}};
    for (auto [type, group] : groups)
        EXPECT_EQ(h265e_preset_group(type), group) << type;
}

TEST(H265Preset, PresetCopiesAfterTheFirstFrame)
{
    // Level 0 carries 0 in the mode-decision words (0x594 to 0x5E4), levels
    // 1 to 4 their table values; the creation values carry 0 everywhere.
    std::vector<h265e_md_preset> t(H265E_PRESETS);
    created(t.data());
    std::vector<u8> img(H265E_IMAGE_BYTES, 0xA5);
    h265e_copy_preset(img.data(), h265e_preset_at(t.data(), 2, 1));
    for (u32 off = 0x594; off <= 0x5E4; off += 4)
        EXPECT_EQ(rd32(img, off), 0u) << std::hex << off;
    EXPECT_EQ(rd32(img, 0x540), 0x80800808u);
    h265e_drv_init_face_cfg_reg_v3(t.data());
    h265e_copy_preset(img.data(), h265e_preset_at(t.data(), 0, 1));
    for (u32 off = 0x594; off <= 0x5E4; off += 4)
        EXPECT_EQ(rd32(img, off), 0u) << std::hex << off;
    h265e_copy_preset(img.data(), h265e_preset_at(t.data(), 3, 4));
    EXPECT_EQ(rd32(img, 0x594), 0x040B41AFu);
    EXPECT_EQ(rd32(img, 0x5BC), 0x0AA3DA36u);  // member 40
    EXPECT_EQ(rd32(img, 0x5E4), 0xFF218831u);
    // Members 21 to 29 by rows land in the image by columns.
    EXPECT_EQ(rd32(img, 0x600), 0x14442222u);  // 21
    EXPECT_EQ(rd32(img, 0x60C), 0xF1000000u);  // 22
    EXPECT_EQ(rd32(img, 0x618), 0xF1001000u);  // 23
    EXPECT_EQ(rd32(img, 0x604), 0x14441444u);  // 24
    EXPECT_EQ(rd32(img, 0x608), 0x14441444u);  // 27
    EXPECT_EQ(rd32(img, 0x63C), 0x00821480u);  // 57
    EXPECT_EQ(rd32(img, 0x644), 0x00280101u);  // 60
    EXPECT_EQ(rd32(img, 0x518), 0xCCu);        // 67
    EXPECT_EQ(img[0x56C] & 0xF, 3u);           // 51
    EXPECT_EQ(img[0x528], 0x55u);              // 14, byte 0
    EXPECT_EQ(img[0x52A] & 3, 1u);             // 14, byte 2
}

TEST(H265Preset, DirectRegistersTakeThePresetsBits)
{
    h265e_md_preset p = {};
    h265e_pm(&p, 1) = 1, h265e_pm(&p, 2) = 1, h265e_pm(&p, 3) = 1, h265e_pm(&p, 4) = 1;
    h265e_pm(&p, 5) = 1, h265e_pm(&p, 6) = 1, h265e_pm(&p, 7) = 1, h265e_pm(&p, 66) = 0x8000;
    Frame f(0, 1);
    f.tile[0].md_preset = (u64)(uintptr_t)&p;
    struct Case {
        u32 pred_mode;
        u32 r018_set, r03c_set, r03c_clear;
    };
    const Case cases[] = {
        {0, 1u << 9 | 1u << 15 | 1u << 21, 1u << 2 | 1u << 4 | 1u << 14 | 1u << 15, 0},
        // Manual CU costs: bit 9 off, 0x3C bit 2 on and bits 4, 8, 14, 18 off.
        {1, 1u << 15 | 1u << 21, 1u << 2 | 1u << 15, 1u << 4 | 1u << 8 | 1u << 14 | 1u << 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pred_mode);
        f.in.pred_mode = c.pred_mode;
        h265e_direct_regs r = {0, 0xFFFFFFFFu, 0, 0};
        h265e_drv_direct_regs(&f.in, 0, &r);
        EXPECT_EQ(r.r018 & (1u << 9 | 1u << 15 | 1u << 21), c.r018_set);
        EXPECT_EQ(r.r03c & (c.r03c_set | c.r03c_clear), c.r03c_set);
        EXPECT_EQ(r.r04c >> 18 & 1, 1u);
    }
    // No preset: the bits read 0.
    f.tile[0].md_preset = 0;
    f.in.pred_mode = 0;
    h265e_direct_regs r = {0, 0xFFFFFFFFu, 1u << 18, 0};
    h265e_drv_direct_regs(&f.in, 0, &r);
    EXPECT_EQ(r.r018 & (1u << 9 | 1u << 15 | 1u << 21), 0u);
    EXPECT_EQ(r.r03c & (1u << 2 | 1u << 4 | 1u << 14 | 1u << 15), 0u);
    EXPECT_EQ(r.r04c >> 18 & 1, 0u);
}

TEST(H265Preset, PerFrameAdjustmentOfTheChosenLevel)
{
    // A flat picture, scene mode 1 and an inserted frame move members 6, 7,
    // 9, 14 and 15 of the chosen level's five groups only.
    EXPECT_TRUE(h265e_texture_flat(0, 0, 0, 0, 352, 288));
    EXPECT_FALSE(h265e_texture_flat(100, 0, 0, 0, 352, 288));
    struct Case {
        u32 level;
        bool flat;
        u32 scene;
        bool inserted;
        u32 m6, m7, m9, m14;
    };
    const Case cases[] = {
        {0, true, 0, false, 1, 0, 0x80800808, 0x00100055},
        {2, true, 0, false, 1, 1, 0x80800808, 0x00100095},
        {2, false, 1, false, 1, 1, 0x50500505, 0x00100000},
        {3, true, 0, true, 0, 0, 0x80800808, 0x00100095},
        {1, false, 0, false, 1, 0, 0x80800808, 0x00110055},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << c.flat << c.scene << c.inserted);
        std::vector<h265e_md_preset> t(H265E_PRESETS);
        created(t.data());
        std::vector<h265e_md_preset> before = t;
        h265e_adjust_level(t.data(), c.level, c.flat, c.scene, c.inserted);
        for (u32 g = 0; g < H265E_PRESET_GROUPS; g++) {
            const h265e_md_preset *p = h265e_preset_at(t.data(), c.level, g);
            EXPECT_EQ(h265e_pm(p, 6), c.m6);
            EXPECT_EQ(h265e_pm(p, 7), c.m7);
            EXPECT_EQ(h265e_pm(p, 14), c.m14);
            EXPECT_EQ(h265e_pm(p, 15), 0x0C080401u);
            EXPECT_EQ(h265e_pm(p, 9), c.m9) << g;
        }
        for (u32 l = 0; l < H265E_PRESET_LEVELS; l++) {
            if (l == c.level)
                continue;
            EXPECT_EQ(memcmp(h265e_preset_at(t.data(), l, 0), h265e_preset_at(before.data(), l, 0),
                             H265E_PRESET_GROUPS * sizeof(h265e_md_preset)),
                      0)
                << l;
        }
    }
}

TEST(H265Preset, SseRegionsInSixtyFourPixelUnits)
{
    Frame f(0, 1);
    h265e_sse_win win[8] = {};
    win[0] = {1, 64, 128, 256, 192};
    win[3] = {1, 0, 0, 1280, 720};
    f.in.sse = win;
    f.flags.sse_changed = 1;
    std::vector<u8> img(H265E_IMAGE_BYTES, 0xA5);
    h265e_drv_update_sse_cfg_param(img.data(), &f.in, 0);
    EXPECT_EQ(rd32(img, 0xB00), 1u | 2u << 16);
    EXPECT_EQ(rd32(img, 0xB04), 4u | 4u << 16);
    EXPECT_EQ(rd32(img, 0xB18), 0u);
    EXPECT_EQ(rd32(img, 0xB1C), 19u | 10u << 16);
    for (u32 i : {1u, 2u, 4u, 5u, 6u, 7u}) {
        // A disabled region: start (1, 1), end (0, 0).
        EXPECT_EQ(rd32(img, 0xB00 + 8 * i), 0x00010001u) << i;
        EXPECT_EQ(rd32(img, 0xB04 + 8 * i), 0u) << i;
    }
    // Without a change the regions keep their values.
    f.flags.sse_changed = 0;
    win[0].enable = 0;
    h265e_drv_update_sse_cfg_param(img.data(), &f.in, 0);
    EXPECT_EQ(rd32(img, 0xB00), 1u | 2u << 16);
}

TEST(H265Preset, SkipCoefficientsOnceThenTheDefaults)
{
    Frame f(0, 1);
    f.in.skip_coef_fg = 3, f.in.skip_coef_bg = 5;
    f.flags.skip_coef_apply = 1;
    h265e_drv_tile_cal(&f.in.tiles, 1280, 1);
    std::vector<u8> a(H265E_IMAGE_BYTES), b(H265E_IMAGE_BYTES), c(H265E_IMAGE_BYTES);
    u8 *images[3] = {a.data(), b.data(), c.data()};
    h265e_drv_update_reg_cfg_param(images, &f.in);
    EXPECT_EQ(rd32(a, 0x530) & 0x1F1F1, 1u | 3u << 4 | 5u << 12);
    EXPECT_EQ(f.flags.skip_coef_apply, 0u);
    h265e_drv_update_reg_cfg_param(images, &f.in);
    EXPECT_EQ(rd32(a, 0x530) & 0x1F1F1, 8u << 4 | 8u << 12);
    // P/B mode 2 takes its own.
    f.tile[0].pb_mode = 2;
    h265e_drv_update_reg_cfg_param(images, &f.in);
    EXPECT_EQ(rd32(a, 0x530) & 0x1F1F1, 1u | 4u << 4 | 8u << 12);
    EXPECT_EQ(a[0x58C], 4u);
    EXPECT_EQ(a[0x58D] & 0x1F, 20u);
    EXPECT_EQ(a[0x844] >> 6 & 1, 1u);
}

}  // namespace
