#pragma once
// Inside the JPEG encoder module: the channel record, the rings, the
// header pack, the core table and the functions the parts share.
#include <linux/semaphore.h>
#include <linux/spinlock.h>

#include "cadwenor.h"
#include "kaspind.h"
#include "osal.h"
#include "ruskent.h"
#include "tenmire.h"

#define JPEGE_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_JPEGE, "Venc", fmt, ##__VA_ARGS__)
#define VALG_LOG(lvl, fmt, ...) QM_LOG(lvl, 18, "Valg", fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------- rings
// A single-producer, single-consumer ring's control record (360 bytes,
// positions on their own 64-byte lines).
struct valg_cb {
    u64 phys_base;
    u32 buf_len;
    u32 reserve;
    u8 pad0[48];
    u32 rd_head;
    u8 pad1[60];
    u32 rd_tail;
    u8 pad2[60];
    u32 wr_tail;
    u8 pad3[60];
    u32 wr_head;
    u8 pad4[60];
    u32 *p_rd_head;
    u32 *p_rd_tail;
    u32 *p_wr_head;
    u32 *p_wr_tail;
    u64 virt_base;
};
static_assert(sizeof(struct valg_cb) == 360, "ring control record");

// The 64-byte head of every ring record.
struct jpege_pack_head {
    u32 len;
    u32 pad;
    u8 type;
    u8 sw;
    u8 field;
    u8 last_ecs;
    u32 chn;
    u64 pts;
    u64 pic_ref;
    u32 dcf;
    u32 queue_idx;
    u64 send_time;
    u8 rsv[16];
};
static_assert(sizeof(struct jpege_pack_head) == 64, "record head");

#define JPEGE_PACK_CODED 5u
#define JPEGE_PACK_USER 6u
#define JPEGE_PACK_HEADER 8u
#define JPEGE_PACK_EMPTY 11u

#define JPEGE_RING_SPARE (1u << 20)
#define JPEGE_STREAM_RESERVE 0x80000u
#define JPEGE_UD_LEN 4416u
#define JPEGE_UD_RESERVE 64u
#define JPEGE_DCF_AREA 0x10080u

// The header area: SOI + APP0 + the largest APP2 (229) + the largest
// APP15 (1028) + the largest picture segments (658).
#define JPEGE_PIC_SEG_MAX 658u
#define JPEGE_HDR_AREA 1935u
#define JPEGE_APP15_MAX 1028u

struct jpege_pic_param_pack {
    struct jpege_pack_head head;
    u8 data[JPEGE_HDR_AREA];
};

// ---------------------------------------------------------------- parameters
struct jpege_user_param {
    s32 qfactor;
    u8 qtable[3][64];
    u32 mcu_per_ecs;
    struct jpege_huffman_param huff;
    u32 compact[2];
};

struct jpege_work_param {
    u32 rst_interval;
    s32 quality;
    u8 qtable[3][64];
    u8 dc[3][28];
    u8 ac[3][178];
    u32 qt_mode;
    u32 huff_mode;
};

struct jpege_pic_par {
    u32 attr_width, attr_height;
    u32 dcf;
    const struct jpege_frame_info *pic;
    u32 width, height;
    u32 rst_interval;
    u8 qtable[3][64];
    u8 dc[3][28];
    u8 ac[3][178];
    u32 qt_mode, huff_mode;
    u8 hdr[JPEGE_PIC_SEG_MAX];
    u32 hdr_len;
    u32 queue_idx;
    u8 seq;
    u64 send_time;
};

// The hardware configuration of one picture, read by the register layer.
struct jpege_vpu_config {
    u32 chn;
    u32 pix_fmt;
    u32 width_m1, height_m1;
    u64 header_addr[2];
    u64 addr[2];
    u64 ext_addr[2];
    u32 stride[2];
    u32 ext_stride[2];
    u32 header_stride0;
    u64 out_addr;
    u32 out_len;
    u32 *p_rd_tail;
    u32 *p_wr_head;
    u32 clr[2];
    u64 clr64;
    u32 pts_lo, pts_hi;
    u32 rst_en, rst_interval_m1;
    u8 qtable[3][64];
    u8 qtable2[3][64];
    u8 dc[3][28];
    u8 ac[3][178];
    u32 qt_mode, huff_mode;
    u64 osd_info;
    u32 color2grey;
    u32 queue_idx;
    u32 compress_mode;
    u8 seg_cfg[28];
    s32 quality;
    u32 dering;
};

// The read-back of one interrupt.
struct jpege_core_status {
    u32 finished;
    u32 full;
    u32 rsv2;
    u32 enc_err;
    u32 bus_err;
    u32 rsv5[3];
    u32 irq_reg2;
    u32 cvdr_irq_reg2;
};

struct jpege_stats {
    u32 received, discarded, recoded, no_stream, dropped, coded, int_path, start_failed;
    u32 last_fmt;
    u32 reset_cnt;
    u32 max_stream_num;
    u32 buf_strm_cnt;
    u32 chn;
};

struct jpege_latency {
    u64 max, min, avg, cnt, sum;
};

struct jpege_chn_ctx {
    // stream buffer
    u64 buf_virt, buf_phys;
    u32 buf_size;
    u64 alloc_iova;
    void *alloc_kva;
    u32 alloc_len;
    struct jpege_chn_attr attr;
    struct jpege_work_param work;
    struct valg_cb ud_cb;
    // The stream ring's control block. It is kept here, not in its place
    // in the buffer: a caller's buffer (and a mapped one) is memory the
    // process can write, and the ring's bases and positions steer the
    // kernel's copies.
    struct valg_cb strm_ring;
    struct valg_cb *strm_cb;
    u32 zero_copy;
    struct jpege_pic_param_pack pack;
    u8 *ud_area;
    struct jpege_pic_par pic;
    struct jpege_stats st;
    struct jpege_core_status core_st;
    struct jpege_vpu_config cfg;
    u64 osd_pending;
    spinlock_t lock;
    bool lock_ready;
    struct jpege_user_param user;
    u32 frame_uid;
    u32 color2grey;
    u32 dcf;
    u32 osd_seen;
    // multi-picture bookkeeping
    u32 dcf_size, mpf_base, mpf_extra, main_size, mpf0_size, mpf1_size, mpf_cnt, queue_idx;
    u8 seq;
    u32 dcf_start, main_start, main_end;
    u32 main_head;  // ring position of the set's main-picture record
    u32 set_err;    // a picture of the running set ended in error
    u32 pic_wr;     // where the current picture's writing began
    u32 pic_ud;     // the user-data read position before its header
    u32 first_pack;
    u32 put_flag;
    u32 cur_head;   // ring position of the current picture's record
    u32 win_len;    // output window the core was given
    u32 hdr_bytes;  // header bytes of the current picture
    u32 last_dcf_head_len;
    // the last interrupt's coded-length record
    u32 coded_len, coded_pad;
    u8 coded_type;
    struct jpege_stream_info sinfo;
    s32 last_quality;
    // zero-copy output buffer of the current picture
    u64 zc_virt, zc_phys;
    u32 zc_size;
    struct media_mem_file mfile;
    struct dvpp_smmu_bind_info bind;
    bool bound;
    struct jpege_latency lat;
    u32 dev_id, vf_id;
    s32 chn_id;
};

// ---------------------------------------------------------------- module state
extern struct jpege_chn_ctx *g_jpege_chn_ctx[JPEGE_MAX_CHN];
extern u32 g_jpege_chn_uniqe_index[JPEGE_MAX_CHN];
extern struct semaphore g_jpege_sem;
extern u32 g_jpege_is_working;
extern u32 g_jpege_mod_has_init;
extern struct jpege_mod_param g_jpege_mod_param[JPEGE_MAX_DEV][JPEGE_MAX_VF];
extern u32 g_jpege_hard_time[JPEGE_MAX_CHN];

static inline struct jpege_chn_ctx *jpege_get_chn_ctx_ptr(s32 chn) { return g_jpege_chn_ctx[chn]; }
// The channel of a slot call: null with the slot's code for an id of 512
// or more or a channel that does not exist.
static inline struct jpege_chn_ctx *jpege_chn_get(s32 chn, u32 *err)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN) {
        *err = JPEGE_ERR_CHN_ID;
        return NULL;
    }
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    *err = c ? 0 : JPEGE_ERR_UNEXIST;
    return c;
}
struct jpege_mod_param *jpege_mod_param_with_vf(u32 dev, u32 vf);
void jpege_module_ref(int op);
u32 jpege_chip_type(void);
void **jpege_table(u32 mod_id);
struct venc_dfx_info *jpege_dfx(s32 chn);

// channels and parameters
void jpege_default_user_param(struct jpege_chn_ctx *c);
void jpege_param_init(s32 chn, struct jpege_chn_ctx *c);
s32 jpege_check_chn_attr(const struct jpege_chn_attr *attr);
int jpege_check_huffman(const struct jpege_huffman_param *h);

// headers
void jpege_valid_user_param(struct jpege_chn_ctx *c);
u32 jpege_check_huffman_table_status(const struct jpege_chn_ctx *c);
u32 jpege_check_qt_table_status(const struct jpege_chn_ctx *c);
void jpege_init_pic_par(s32 chn, struct jpege_chn_ctx *c);
void jpege_update_pic_par(struct jpege_chn_ctx *c);
u32 jpege_update_quan_table_hdr(const struct jpege_pic_par *p, u8 *dst);
u32 jpege_update_frame_hdr(const struct jpege_pic_par *p, u8 *dst);
u32 jpege_update_huffman_table_hdr(const struct jpege_pic_par *p, u8 *dst);
u32 jpege_update_rst_hdr(const struct jpege_pic_par *p, u8 *dst);
u32 jpege_update_scan_hdr(const struct jpege_pic_par *p, u8 *dst);
int jpege_update_pic_param_pack(struct jpege_chn_ctx *c, u32 mpf_cnt);
u32 jpege_pic_start_ctrl_snap(struct jpege_chn_ctx *c, const struct jpege_start_rec *rec);

// rings and streams
u32 jpege_handle_out_buffer(struct jpege_chn_ctx *c, const struct jpege_chn_attr *attr, struct jpege_out_buf_desc *out);
void jpege_free_out_buffer(struct jpege_chn_ctx *c);
s32 jpege_check_buffer_size_scope(const struct jpege_chn_attr *attr);
u32 valg_free_space(const struct valg_cb *cb);
u32 valg_data_len(const struct valg_cb *cb);
int valg_write(struct valg_cb *cb, const void *src, u32 len);
void valg_copy_in(const struct valg_cb *cb, u32 pos, const void *src, u32 len);
void valg_copy_out(const struct valg_cb *cb, u32 pos, void *dst, u32 len);
u32 valg_advance(const struct valg_cb *cb, u32 pos, u32 len);
u32 jpege_check_rollback_stream_buffer(const struct jpege_chn_ctx *c);
void jpege_deal_mpf_stream(struct jpege_chn_ctx *c, u32 start);
void jpege_latency_update(struct jpege_chn_ctx *c, u64 send_time);
u64 jpege_now_us(void);

// frames
u32 jpege_check_encode_finish(const struct jpege_chn_ctx *c);
int jpege_create_proc(void);
void jpege_remove_proc(void);

// the register layer
struct jpege_core_dev {
    u64 subctrl_base, sche_base, top_base, cvdr_base, enc_base;
    u32 irq, rsv, smmu_flag, subsys_id, idx_in_scheduler, cur_chn;
    bool refused;  // the last programming failed: the start runs no picture
};
extern struct jpege_core_dev g_jpege_pool[JPEGE_MAX_CORES];
extern u32 g_jpege_total_num;
extern u32 g_jpege_clock_state[JPEGE_MAX_CORES];
struct jpege_core_dev *jpege_drv_get_dev_by_enc_base(u64 base);
int jpege_drv_core_of_base(u64 base);
int jpege_init_clk_spinlock(void);
void jpege_destory_clk_spinlock(void);
s32 jpege_drv_power_up(u32 k);
s32 jpege_drv_power_down(u32 k);
s32 jpege_hal_power_up(void);
s32 jpege_hal_power_down(void);
void jpege_hal_shutdown(void);
void jpege_hal_reset(u32 k);
u32 jpege_hal_write_regs(struct jpege_chn_ctx *c, struct jpege_vpu_config *cfg, u64 enc_base, u64 out, u32 len);
u32 jpege_hal_read_regs(s32 chn, struct jpege_core_status *s, u64 enc_base);
void jpege_hal_get_cmp_seg_cfg(struct jpege_vpu_config *cfg, const struct jpege_frame_info *pic);
s32 jpege_hal_check_dcf(const struct jpege_chn_attr *attr);
s32 jpge_init(void);
void jpge_exit(void);
void jpege_drv_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 k);
void jpege_drv_bbox_dump_sche_reg(char *buf, u32 size, u32 *used, u32 k);
u32 jpege_get_total_num(void);
void jpege_register_bbox(void);
void jpege_unregister_bbox(void);
void jpege_hal_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 vpu_id);
void jpege_hal_bbox_dump_all_reg(char *buf, u32 size, u32 *used);

// platform
s32 qmdvpp_jpege_probe(void);
void qmdvpp_jpege_remove(void);
s32 jpege_timer_init(void);
void jpege_timer_deinit(void);
void jpege_init_core_rate(void);
void jpege_start_timer_once_calc_core_use_ratio(void);
void jpege_calc_core_rate(u32 dev, u32 vf);
u32 jpege_get_usage_rate(u32 dev, u32 vf);
u32 jpege_get_single_core_usage_rate(u32 dev, u32 core);
u32 jpege_get_jpege_vf_id_by_core(u32 dev, u32 core);
s32 jpege_register_dms(void);
void jpege_un_register_dms(void);
s32 jpege_int_fault_event_scan(u64 priv, struct dms_sensor_event_data *data);
