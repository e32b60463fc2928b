// Mode-decision presets: their creation values from the quality-tuning
// record, the first frame's values, the fixed members of the two scene
// modes and the per-frame adjustment of the chosen level; the low-power
// record for the channel's scene mode and power-save setting.
#include "h265e_preset.h"

#include <linux/string.h>

#include <initializer_list>

// Bits [lo, lo + n) of v become x.
static void set_bits(u32 &v, u32 lo, u32 n, u32 x)
{
    u32 mask = (n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1)) << lo;
    v = (v & ~mask) | ((x << lo) & mask);
}
static void set_lo16(u32 &v, u32 x) { set_bits(v, 0, 16, x); }
static void set_hi16(u32 &v, u32 x) { set_bits(v, 16, 16, x); }

u32 h265e_preset_level(u32 qp_word)
{
    u32 level = 0;
    for (u32 thr : {26u, 32u, 38u, 44u})
        if (thr <= qp_word)
            level++;
    return level;
}

u32 h265e_preset_group(u32 frame_type)
{
    switch (frame_type) {
    case 0:
        return 0;
    case 5:
        return 2;
    case 6:
        return 3;
    case 4:
        return 4;
    default:
        return 1;
    }
}

// ---------------------------------------------------------------- low power
void h265e_drv_init_low_power(struct h265e_low_power_cfg *lp, u32 scene_mode, u32 power_save_en)
{
    u32 *w = lp->w;
    memset(lp, 0, sizeof(*lp));
    // The values of scene mode 0 with power saving 1.
    w[0] = 0x200 | 1u << 16;
    w[1] = 0x100 | 1u << 16;
    w[2] = 0xCD63CB53u;
    w[3] = 1;
    w[4] = 1;
    w[5] = 0x100 | 1u << 16;
    w[6] = 0;
    w[7] = 3;
    w[8] = 0x10 | 0x10u << 16;
    w[9] = 0x10 | 0x10u << 16;
    w[10] = 0;
    w[11] = 1;
    w[12] = 200;
    w[13] = 2;
    w[14] = 2;
    w[15] = 0x640101;
    w[16] = 10;
    w[17] = 0x96;
    w[18] = 0;
    w[19] = 0;
    w[20] = 0x314 | 5u << 16;
    w[21] = 1;
    w[22] = 4 | 8u << 9 | 0x30u << 16;
    w[23] = 0x804 | 12u << 16;
    w[24] = 0x46 | 2u << 8;
    w[25] = 0;
    w[26] = 0;
    w[27] = 0x100;
    w[28] = 5u << 8;
    w[29] = 0x10000BB8;
    w[30] = 1;
    w[31] = 1;
    w[32] = 10 | 16u << 6;
    w[33] = 1;
    w[34] = 64;
    w[35] = 1;
    w[36] = 4;
    w[37] = 1;
    w[38] = 0;
    w[39] = 1;
    w[40] = 1;
    if (power_save_en != 1 && power_save_en != 2) {
        // Power saving off: every enable cleared whatever the scene.
        set_bits(w[0], 16, 1, 0);
        set_bits(w[2], 15, 1, 0);
        set_bits(w[2], 31, 1, 0);
        set_bits(w[5], 16, 1, 0);
        set_bits(w[7], 0, 2, 0);
        set_bits(w[17], 16, 1, 0);
        set_bits(w[28], 0, 1, 0);
        set_bits(w[30], 0, 1, 0);
        for (u32 i : {3u, 4u, 6u, 11u, 21u, 25u, 31u, 33u, 35u})
            w[i] = 0;
        w[37] = 1;
        w[38] = 0;
        w[39] = 1;
        w[40] = 1;
        return;
    }
    if (scene_mode == 0) {
        if (power_save_en == 2)
            w[25] = 1;
    } else if (scene_mode == 1 && power_save_en == 1) {
        set_bits(w[7], 0, 2, 0);
        w[6] = 1;
        set_bits(w[10], 0, 4, 4);
        set_bits(w[10], 8, 4, 4);
        w[12] = 500;
        w[15] = 0xC80101;
        set_bits(w[16], 0, 8, 20);
        w[25] = 1;
    } else if (scene_mode == 1) {
        set_bits(w[0], 16, 1, 0);
        set_bits(w[1], 16, 1, 0);
        w[6] = 1;
        for (u32 i : {8u, 9u}) {
            set_bits(w[i], 0, 10, 0x20);
            set_bits(w[i], 16, 9, 0x20);
        }
        w[21] = 0;
        w[12] = 500;
        w[15] = 0xC80101;
        set_bits(w[16], 0, 8, 25);
        set_bits(w[22], 0, 27, 8 | 12u << 9 | 0x40u << 16);
        set_lo16(w[23], 0xC08);
        set_bits(w[23], 16, 8, 16);
        set_bits(w[10], 0, 4, 1);
        set_bits(w[10], 8, 4, 1);
        w[25] = 1;
        set_bits(w[27], 0, 10, 0x80);
        set_bits(w[28], 0, 1, 1);
        set_bits(w[32], 0, 6, 15);
        set_bits(w[32], 6, 6, 20);
        w[34] = 80;
        w[37] = 0;
        w[38] = 1;
        w[39] = 0;
        w[40] = 0;
    } else if (power_save_en == 1) {
        w[6] = 1;
        set_bits(w[26], 0, 10, 0x70);
        set_bits(w[26], 16, 10, 0x10E);
    } else {
        w[6] = 1;
        w[25] = 1;
    }
}

// ---------------------------------------------------------------- quality tuning
void h265e_drv_init_face_cfg(struct h265e_face_cfg *f)
{
    memset(f, 0, sizeof(*f));
    for (u32 g = 0; g < H265E_PRESET_GROUPS; g++) {
        f->skip_en[g] = 1;
        f->cost_near[g] = 0x0808;
        f->cost_far[g] = 0x8080;
        f->split_weight[g] = 0x0C080401;
        f->texture_thr[g] = 0x5555;
        f->chroma_pair[0][g] = 1;
        f->chroma_pair[1][g] = 1;
        f->mode_cnt[g] = 1;
        f->rd_cost[g] = 0x00805E51;
        f->rd_bias[g] = 0x4C66;
        f->sao_cost[g] = 372;
        f->mv_cost[g] = 0x04040202;
        f->tq_cost[g] = 0x87A0647F;
        f->skip_thr[g] = 0x008C5080;
        f->sel_a[g] = 0x00020003;
        f->sel_b[g] = 0x00040101;
        static const u8 tail[5] = {0, 4, 0, 0x33, 0};
        for (u32 k = 0; k < 5; k++)
            f->tail[k][g] = tail[k];
    }
}

int h265e_drv_update_face_cfg_reg(struct h265e_md_preset *t, const struct h265e_face_cfg *f)
{
    for (u32 g = 0; g < H265E_PRESET_GROUPS; g++) {
        struct h265e_md_preset *p = h265e_preset_at(t, 0, g);
        memset(p, 0, sizeof(*p));
        h265e_pm(p, 1) = f->md_en[g];
        h265e_pm(p, 2) = f->md_sel[g];
        h265e_pm(p, 3) = f->qp_sel[g];
        h265e_pm(p, 4) = f->ime_en[g];
        h265e_pm(p, 5) = f->fme_en[g];
        h265e_pm(p, 6) = f->skip_en[g] != 0;
        h265e_pm(p, 7) = f->merge_en[g] != 0;
        h265e_pm(p, 9) = f->cost_near[g] | (u32)f->cost_far[g] << 16;
        u32 big = f->tail[3][g], small = f->tail[1][g];
        h265e_pm(p, 10) = big << 8;
        h265e_pm(p, 12) = big << 8;
        h265e_pm(p, 13) = big << 8 | small;
        h265e_pm(p, 14) = (f->texture_thr[g] & 0xFF) | (u32)(f->chroma_pair[0][g] | f->chroma_pair[1][g] << 4) << 16;
        h265e_pm(p, 15) = f->split_weight[g];
        for (u32 k = 0; k < 9; k++)
            h265e_pm(p, 21 + k) = (u32)((f->merge_pair[k][0][g] & 0xF) | (f->merge_pair[k][1][g] & 0xF) << 4) << 24;
        h265e_pm(p, 51) = f->mode_cnt[g];
        h265e_pm(p, 52) = f->rd_cost[g];
        h265e_pm(p, 53) = f->rd_bias[g];
        h265e_pm(p, 54) = f->sao_cost[g];
        h265e_pm(p, 55) = f->mv_cost[g];
        h265e_pm(p, 56) = f->tq_cost[g];
        h265e_pm(p, 57) = f->skip_thr[g];
        h265e_pm(p, 58) = small;
        h265e_pm(p, 59) = f->sel_a[g];
        h265e_pm(p, 60) = f->sel_b[g];
        h265e_pm(p, 65) = f->last[g];
    }
    // Level 0's five presets over levels 1 to 4.
    for (u32 l = 1; l < H265E_PRESET_LEVELS; l++)
        memcpy(h265e_preset_at(t, l, 0), h265e_preset_at(t, 0, 0), H265E_PRESET_GROUPS * sizeof(*t));
    return 0;
}

namespace {

// Members of the first frame that depend on the level only.
struct level_row {
    u32 member;
    u32 v[H265E_PRESET_LEVELS];
};
const level_row k_level[] = {
    {1, {0, 1, 1, 1, 1}},
    {4, {0, 1, 1, 1, 1}},
    {5, {0, 1, 1, 1, 1}},
    {8, {0, 2, 2, 2, 2}},
    {11, {0x3300, 0x2A0A, 0x3300, 0x330A, 0x330A}},
    {12, {0x00021E00, 0x0002280A, 0x0002280A, 0x00022D0A, 0x00022B0A}},
    {30, {0, 0x040B41B8, 0x040B41AF, 0x040B41AF, 0x040F41FF}},
    {31, {0, 0x06A3D933, 0x06A3D933, 0x06A3D933, 0x0AA3D933}},
    {32, {0, 0xBB238931, 0xFF238931, 0xFF238831, 0xDE238821}},
    {33, {0, 0x040F41FF, 0x040F41FF, 0x040F41FF, 0x040F41FF}},
    {34, {0, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933}},
    {35, {0, 0xFF218931, 0xFF218931, 0xFF218931, 0xFF218931}},
    {36, {0, 0x040E41DF, 0x040E41DF, 0x040E41DF, 0x040E41DF}},
    {37, {0, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933}},
    {38, {0, 0xFF216931, 0xFF218931, 0xFF218931, 0xFF218931}},
    {39, {0, 0x041F41FF, 0x041F41FF, 0x041F41FF, 0x041F41FF}},
    {40, {0, 0x0AA3D933, 0x0AA3D933, 0x0AA3DA36, 0x0AA3D933}},
    {41, {0, 0xFF208931, 0xFF208931, 0xFF208931, 0xFF208931}},
    {42, {0, 0x040F41FF, 0x040F41FF, 0x040F41FF, 0x040F41FF}},
    {43, {0, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933}},
    {44, {0, 0xFF218931, 0xFF218931, 0xFF218931, 0xFF218931}},
    {45, {0, 0x040F41FF, 0x040F41FF, 0x040F41FF, 0x040F41FF}},
    {46, {0, 0x0453D933, 0x0453D933, 0x0453D933, 0x0453D933}},
    {47, {0, 0xFF226831, 0xFF228831, 0xFF228831, 0xFF228831}},
    {48, {0, 0x040F41FF, 0x040F41FF, 0x040F41FF, 0x040F41FF}},
    {49, {0, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933, 0x0AA3D933}},
    {50, {0, 0xFF216831, 0xFF218831, 0xFF218831, 0xFF218831}},
    {51, {1, 3, 3, 3, 3}},
};

// Members equal in all 25 presets of the first frame.
const u32 k_common[][2] = {
    {2, 0}, {3, 0}, {6, 1}, {7, 0}, {9, 0x80800808}, {10, 0x3300}, {13, 0x3304}, {14, 0x00110055},
    {15, 0x0C080401}, {16, 0x00055000}, {19, 0}, {20, 0}, {52, 0x00805E51}, {53, 0x4C66}, {54, 0x0174},
    {55, 0x04040202}, {56, 0x87A0647F}, {58, 4}, {61, 0}, {62, 0}, {63, 0}, {64, 0}, {65, 0}, {66, 0}, {67, 0xCC},
};

// Members that depend on level and group: the value of most groups and,
// where a group differs, its own (0 where it does not).
struct group_cell {
    u32 all;
    u32 g[H265E_PRESET_GROUPS];
};
struct group_row {
    u32 member;
    group_cell l[H265E_PRESET_LEVELS];
};
constexpr u32 X = 0;  // the group takes the value of most groups
const group_row k_group[] = {
    {21,
     {{0x10000000, {X, X, X, X, 0x14442222}},
      {0x10000000, {X, X, X, X, 0x14442222}},
      {0x10000000, {X, 0xF0001000, X, X, 0x14442222}},
      {0x10000000, {X, 0xF0001000, X, X, 0x14442222}},
      {0x10000000, {X, 0xF1001000, X, X, 0x14442222}}}},
    {22,
     {{0xF2000000, {}},
      {0xF2000000, {}},
      {0xF2000000, {X, 0xF1000000, X, X, 0xF1000000}},
      {0xF2000000, {X, 0xF1000000, X, X, 0xF1000000}},
      {0xF2000000, {X, 0xFF000000, X, X, 0xFF000000}}}},
    {23,
     {{0xF2001000, {}},
      {0xF2001000, {}},
      {0xF2001000, {X, 0xF1001000, X, X, 0xF1001000}},
      {0xF2001000, {X, 0xF1001000, X, X, 0xF1001000}},
      {0xF2001000, {X, 0xFF001000, X, X, 0xFF001000}}}},
    {24,
     {{0x3000F000, {X, X, X, X, 0x14441444}},
      {0x3000F000, {X, X, X, X, 0x14441444}},
      {0x3000F000, {X, 0xF000, X, X, 0x14441444}},
      {0x3000F000, {X, 0xF000, X, X, 0x14441444}},
      {0x3000F000, {X, X, X, X, 0x14441444}}}},
    {25,
     {{0xF100, {}},
      {0xF100, {}},
      {0xF100, {X, 0xFF00, X, X, 0xFF00}},
      {0xF100, {X, 0xFF00, X, X, 0xFF00}},
      {0xF100, {X, 0xFF00, X, X, 0xFF00}}}},
    {26,
     {{0xF100, {}},
      {0xF100, {}},
      {0xF100, {X, 0xFF00, X, X, 0xFF00}},
      {0xF100, {X, 0xFF00, X, X, 0xFF00}},
      {0xF100, {X, 0xFF00, X, X, 0xFF00}}}},
    {27,
     {{0x2000, {X, X, X, X, 0x14441444}},
      {0x2000, {X, X, X, X, 0x14441444}},
      {0x2000, {0x1000, 0xF000, X, X, 0x14441444}},
      {0x2000, {0x1000, 0xF000, X, X, 0x14441444}},
      {0x2000, {0xF000, 0xF100, X, X, 0x14441444}}}},
    {28,
     {{0xF200, {}},
      {0xF200, {}},
      {0xF200, {X, 0xF100, X, X, 0xF100}},
      {0xF200, {X, 0xF100, X, X, 0xF100}},
      {0xF200, {X, 0xFF00, X, X, 0xFF00}}}},
    {29,
     {{0xF200, {}},
      {0xF200, {}},
      {0xF200, {X, 0xF100, X, X, 0xF100}},
      {0xF200, {X, 0xF100, X, X, 0xF100}},
      {0xF200, {X, 0xFF00, X, X, 0xFF00}}}},
    {57,
     {{0x00862880, {}},
      {0x00862880, {}},
      {0x00861E80, {}},
      {0x00841E80, {X, 0x00821480, X, X, 0x00821480}},
      {0x00841E80, {X, 0x00821480, X, X, 0x00821480}}}},
    {59,
     {{0x00020003, {}},
      {0x00017403, {}},
      {0x00017403, {X, 0x00010003, X, X, 0x00010003}},
      {0x00010003, {}},
      {0x8003, {}}}},
    {60,
     {{0x003C0101, {}},
      {0x003C0101, {}},
      {0x003C0101, {X, X, X, X, 0x00280101}},
      {0x003C0101, {X, X, X, X, 0x00280101}},
      {0x00280101, {}}}},
};

}  // namespace

void h265e_drv_init_face_cfg_reg_v3(struct h265e_md_preset *t)
{
    for (u32 l = 0; l < H265E_PRESET_LEVELS; l++)
        for (u32 g = 0; g < H265E_PRESET_GROUPS; g++) {
            struct h265e_md_preset *p = h265e_preset_at(t, l, g);
            for (const auto &c : k_common)
                h265e_pm(p, c[0]) = c[1];
            for (const auto &r : k_level)
                h265e_pm(p, r.member) = r.v[l];
            for (const auto &r : k_group)
                h265e_pm(p, r.member) = r.l[l].g[g] != X ? r.l[l].g[g] : r.l[l].all;
            // Intra groups (IDR and BG) weigh no inter costs.
            bool intra = g == 0 || g == 2;
            h265e_pm(p, 17) = intra ? 0 : 0x04000100;
            h265e_pm(p, 18) = intra ? 0 : 0x00400040;
        }
}

void h265e_drv_init_face_cfg_reg_v3_10bit(struct h265e_md_preset *t) { h265e_drv_init_face_cfg_reg_v3(t); }

// ---------------------------------------------------------------- scene modes
static void scene_all(struct h265e_md_preset *p, u32 mode)
{
    set_bits(h265e_pm(p, 16), 12, 4, 4);
    set_bits(h265e_pm(p, 16), 16, 4, 4);
    set_bits(h265e_pm(p, 51), 0, 2, 3);
    set_bits(h265e_pm(p, 58), 0, 8, 2);
    set_bits(h265e_pm(p, 58), 12, 4, 2);
    h265e_pm(p, 56) = 0x87A0647F;
    h265e_pm(p, 4) = 1;
    h265e_pm(p, 5) = 1;
    set_bits(h265e_pm(p, 57), 17, 5, 3);
    set_bits(h265e_pm(p, 57), 9, 8, mode == 1 ? 20 : 15);
    set_bits(h265e_pm(p, 60), 0, 16, 0x0101);
    set_bits(h265e_pm(p, 60), 16, 8, mode == 1 ? 60 : 30);
    if (mode == 1) {
        h265e_pm(p, 21) = 0x13334444;
        set_lo16(h265e_pm(p, 24), 0x1444);
        set_lo16(h265e_pm(p, 27), 0x1333);
    } else {
        set_bits(h265e_pm(p, 59), 8, 14, 128);
        h265e_pm(p, 21) = 0xF1111111;
        set_lo16(h265e_pm(p, 24), 0xF111);
        set_lo16(h265e_pm(p, 27), 0xF111);
    }
    h265e_pm(p, 22) = 0;
    h265e_pm(p, 23) = 0x1000;
    for (u32 m : {25u, 26u, 28u, 29u})
        set_lo16(h265e_pm(p, m), 0);
    h265e_pm(p, 17) = 0x04000100;
    h265e_pm(p, 18) = 0x00400040;
    set_bits(h265e_pm(p, 65), 0, 4, 0xF);
    if (mode == 1)
        set_bits(h265e_pm(p, 67), 0, 8, 0);
}

// Scene mode 1's members of a level's groups.
static void scene1_level(struct h265e_md_preset *t, u32 l)
{
    for (u32 g = 0; g < H265E_PRESET_GROUPS; g++) {
        struct h265e_md_preset *p = h265e_preset_at(t, l, g);
        if (l == 0) {
            set_bits(h265e_pm(p, 51), 0, 2, 0);
            h265e_pm(p, 4) = h265e_pm(p, 5) = h265e_pm(p, 1) = 0;
            continue;
        }
        set_bits(h265e_pm(p, 51), 0, 2, 3);
        u32 &m12 = h265e_pm(p, 12);
        set_bits(m12, 0, 6, 10);
        set_bits(m12, 8, 6, l == 1 ? 40 : l == 2 ? 42 : 45);
        set_bits(m12, 16, 4, 2);
        h265e_pm(p, 4) = h265e_pm(p, 5) = 1;
        set_bits(h265e_pm(p, 8), 1, 1, 1);
        set_bits(h265e_pm(p, 59), 0, 8, 3);
        set_bits(h265e_pm(p, 59), 8, 14, 372);
        u32 &m11 = h265e_pm(p, 11);
        set_bits(m11, 0, 8, 10);
        set_bits(m11, 8, 8, l >= 3 ? 51 : 42);
        set_bits(m11, 16, 4, 0);
        h265e_pm(p, 1) = 0;
    }
    if (l < 2)
        return;
    for (u32 g : {1u, 4u}) {
        struct h265e_md_preset *p = h265e_preset_at(t, l, g);
        set_bits(h265e_pm(p, 57), 17, 5, l == 2 ? 3 : 1);
        set_bits(h265e_pm(p, 57), 9, 8, l == 2 ? 15 : 12);
        set_bits(h265e_pm(p, 59), 8, 14, l == 2 ? 256 : 200);
        set_lo16(h265e_pm(p, 21), l == 4 ? 0x3333 : 0x4444);
        set_hi16(h265e_pm(p, 21), 0x1333);
        set_lo16(h265e_pm(p, 24), l == 4 ? 0xF333 : 0xF444);
        set_lo16(h265e_pm(p, 27), 0x1333);
    }
    struct h265e_md_preset *p0 = h265e_preset_at(t, l, 0);
    if (l >= 3) {
        set_bits(h265e_pm(p0, 57), 17, 5, l == 3 ? 3 : 2);
        set_bits(h265e_pm(p0, 57), 9, 8, l == 3 ? 15 : 12);
    }
    set_lo16(h265e_pm(p0, 27), 0x1000);
    set_lo16(h265e_pm(p0, 21), 0);
    struct h265e_md_preset *p4 = h265e_preset_at(t, l, 4);
    set_bits(h265e_pm(p4, 60), 0, 16, 0x0101);
    set_bits(h265e_pm(p4, 60), 16, 8, 40);
}

void h265e_drv_set_scene_mode(struct h265e_md_preset *t, u32 scene_mode)
{
    if (scene_mode != 1 && scene_mode != 2)
        return;
    for (u32 i = 0; i < H265E_PRESETS; i++)
        scene_all(&t[i], scene_mode);
    for (u32 l = 0; l < H265E_PRESET_LEVELS; l++) {
        struct h265e_md_preset *p = h265e_preset_at(t, l, 0);
        set_lo16(h265e_pm(p, 21), 0);
        set_lo16(h265e_pm(p, 27), 0x1000);
        set_lo16(h265e_pm(p, 24), 0x1000);
        h265e_pm(p, 17) = h265e_pm(p, 18) = 0;
    }
    if (scene_mode == 1)
        for (u32 l = 0; l < H265E_PRESET_LEVELS; l++)
            scene1_level(t, l);
}

// ---------------------------------------------------------------- per frame
bool h265e_texture_flat(u32 c64, u32 c32, u32 c16, u32 c8, u32 width, u32 height)
{
    u64 t = 10ull * (c8 + 4ull * (c16 + 4ull * (c32 + 4ull * c64)));
    return t < 2ull * (width / 4) * (height / 4);
}

static void set_member9(u32 &m, u32 v)
{
    set_bits(m, 0, 8, v);
    set_bits(m, 8, 4, v);
    set_bits(m, 20, 4, v);
    set_bits(m, 24, 4, 0);
    set_bits(m, 28, 4, v);
}

void h265e_adjust_level(struct h265e_md_preset *t, u32 level, bool flat, u32 scene_mode, bool inserted)
{
    for (u32 g = 0; g < H265E_PRESET_GROUPS; g++) {
        struct h265e_md_preset *p = h265e_preset_at(t, level, g);
        if (flat) {
            set_bits(h265e_pm(p, 14), 16, 2, 0);
            h265e_pm(p, 7) = level == 0 ? 0 : 1;
            set_bits(h265e_pm(p, 14), 0, 8, level == 0 ? 0x55 : 0x95);
            h265e_pm(p, 6) = 1;
            h265e_pm(p, 15) = 0x0C080401;
            set_member9(h265e_pm(p, 9), 8);
        }
        if (scene_mode == 1) {
            set_bits(h265e_pm(p, 14), 16, 2, 0);
            h265e_pm(p, 7) = 1;
            set_bits(h265e_pm(p, 14), 0, 8, 0);
            h265e_pm(p, 6) = 1;
            h265e_pm(p, 15) = 0x0C080401;
            set_member9(h265e_pm(p, 9), 5);
        }
        if (inserted)
            h265e_pm(p, 6) = h265e_pm(p, 7) = 0;
    }
}
