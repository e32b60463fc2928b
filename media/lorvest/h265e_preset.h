// The mode-decision presets of an H.265 channel (five QP levels by five
// frame groups), their creation and first-frame values, the scene modes and
// the per-frame choice and adjustment; the low-power record whose words
// wait for the image's low-power step; the prediction-unit defaults.
#ifndef MEDIA_LORVEST_H265E_PRESET_H
#define MEDIA_LORVEST_H265E_PRESET_H

#include <linux/types.h>

#define H265E_PRESET_MEMBERS 67u
#define H265E_PRESET_LEVELS 5u
#define H265E_PRESET_GROUPS 5u
#define H265E_PRESETS (H265E_PRESET_LEVELS * H265E_PRESET_GROUPS)

// One preset: members 1 to 67 (member n at m[n - 1]; member 54 holds two
// u16, the first in the low half).
struct h265e_md_preset {
    u32 m[H265E_PRESET_MEMBERS];
};
static_assert(sizeof(struct h265e_md_preset) == 268, "a preset");

// Member n of a preset.
static inline u32 &h265e_pm(struct h265e_md_preset *p, u32 n) { return p->m[n - 1]; }
static inline u32 h265e_pm(const struct h265e_md_preset *p, u32 n) { return p->m[n - 1]; }

// The preset of a level and group (level-major).
static inline struct h265e_md_preset *h265e_preset_at(struct h265e_md_preset *t, u32 level, u32 group)
{
    return &t[level * H265E_PRESET_GROUPS + group];
}

// The low-power record: words w0 to w40, most of them image values in
// waiting.
#define H265E_LOW_POWER_WORDS 41u
struct h265e_low_power_cfg {
    u32 w[H265E_LOW_POWER_WORDS];
};

// The quality-tuning record: per frame group (0 to 4) the values the
// presets are made from at creation.
struct h265e_face_cfg {
    u32 md_en[5], md_sel[5], qp_sel[5], ime_en[5], fme_en[5];  // members 1 to 5
    u32 skip_en[5], merge_en[5];                               // members 6 and 7, as flags
    u16 cost_near[5], cost_far[5];                             // the halves of member 9
    u32 split_weight[5];                                       // member 15
    u16 texture_thr[5];                                        // its low byte: member 14's first
    u8 chroma_pair[2][5];                                      // member 14's third byte
    u8 merge_pair[9][2][5];                                    // members 21 to 29, two 4-bit values a byte
    u32 mode_cnt[5];                                           // member 51
    u32 rd_cost[5], rd_bias[5];                                // members 52 and 53
    u16 sao_cost[5];                                           // member 54's first u16
    u32 mv_cost[5], tq_cost[5], skip_thr[5];                   // members 55 to 57
    u32 sel_a[5], sel_b[5];                                    // members 59 and 60
    u8 tail[5][5];                                             // the last five u8 values
    u32 last[5];                                               // member 65
};

// Level of a QP word: how many of 26, 32, 38 and 44 are not above it.
u32 h265e_preset_level(u32 qp_word);
// Group of a frame type: 0 IDR, 5 BG -> 2, 6 VI -> 3, 4 B -> 4, others 1.
u32 h265e_preset_group(u32 frame_type);

void h265e_drv_init_low_power(struct h265e_low_power_cfg *lp, u32 scene_mode, u32 power_save_en);
void h265e_drv_init_face_cfg(struct h265e_face_cfg *f);
// The creation values of all 25 presets from the quality-tuning record.
int h265e_drv_update_face_cfg_reg(struct h265e_md_preset *t, const struct h265e_face_cfg *f);
// The first frame's presets (8-bit and 10-bit input alike).
void h265e_drv_init_face_cfg_reg_v3(struct h265e_md_preset *t);
void h265e_drv_init_face_cfg_reg_v3_10bit(struct h265e_md_preset *t);
// The fixed members of scene modes 1 and 2 (other modes change nothing).
void h265e_drv_set_scene_mode(struct h265e_md_preset *t, u32 scene_mode);

// Whether the last frame's texture counters call the picture flat.
bool h265e_texture_flat(u32 c64, u32 c32, u32 c16, u32 c8, u32 width, u32 height);
// The per-frame adjustment of the chosen level's five presets: a flat
// picture, scene mode 1, an inserted frame.
void h265e_adjust_level(struct h265e_md_preset *t, u32 level, bool flat, u32 scene_mode, bool inserted);

#endif
