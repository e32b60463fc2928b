#pragma once
// The video decoding firmware as the decoder reaches it: registry module
// 35 with its export table, the control commands and their records, the
// decoder's callbacks, and the out-buffer functions linked by name, each
// keyed by decoder channel index. This model does everything the firmware
// does around decoding: it keeps firmware channels, pulls each started
// channel's stream through the decoder's read and release callbacks (the
// bytes read at their device address through a DMA port), strips the end
// codes, reassembles the access units and decodes them into picture
// buffers the decoder lends it.
#include <linux/types.h>

// ---------------------------------------------------------------- export table
enum vfmw_export_slot {
    VFMW_SLOT_INIT = 0,
    VFMW_SLOT_EXIT = 1,
    VFMW_SLOT_GET_IMAGE = 2,
    VFMW_SLOT_RELEASE_IMAGE = 3,
    VFMW_SLOT_CONTROL = 4,
    VFMW_SLOT_GET_CORE_RATE = 5,
    VFMW_SLOT_HW_CALC_INIT = 6,
    VFMW_SLOT_HW_CALC_UNINIT = 7,
    VFMW_SLOT_GET_MEM_SIZE = 8,
    VFMW_SLOT_BIND_VF_CPU = 11,
    VFMW_SLOT_GET_LAST_TASK = 12,
    VFMW_EXPORT_SLOTS = 13,
};

// vfmw_control commands.
enum vfmw_cmd {
    VFMW_CID_CREATE_CHAN = 4,
    VFMW_CID_DESTROY_CHAN = 5,
    VFMW_CID_CFG_CHAN = 7,
    VFMW_CID_START_CHAN = 9,
    VFMW_CID_STOP_CHAN = 10,
    VFMW_CID_RESET_CHAN = 11,
    VFMW_CID_SET_STREAM_INTF = 12,
    VFMW_CID_GET_CHAN_STATE = 13,
    VFMW_CID_SET_FRAME_INTF = 21,
    VFMW_CID_WAKE_DECODE = 27,
};

#define VFMW_MAX_CHAN 512        // firmware channel ids 0..511
#define VFMW_STD_H264 1u
#define VFMW_STD_HEVC 17u
#define VFMW_CORE_TABLE_WORDS 12u  // video decoding cores a device may have
#define VFMW_CHN_PER_DEV 256u       // decoder channel index = device x 256 + channel
// The error code of an out buffer given up because the channel's VF owns
// no video decoding core (event 128).
#define VFMW_ERR_NO_CORE 0x20u
// The error code of an out buffer given up because its picture is larger
// than the init record's maximum or than the decoder channel takes
// (event 128).
#define VFMW_ERR_PIC_SIZE 0x21u
// What alloc_frame and is_frame_available answer for a picture the decoder
// channel will never take (a size beyond its maximum): the firmware stops
// asking and gives the picture up. Any other refusal is tried again.
#define VFMW_FRAME_NEVER ((int)0xA0058003u)
#define VFMW_MAX_REF_FRAMES 16u
// The memory a channel needs (vfmw_get_mem_size): ordinary memory and the
// three protected areas.
#define VFMW_MEM_BASE 0x40000ull
#define VFMW_MEM_PROT1 0x8000ull
#define VFMW_MEM_PROT2 0x2000ull
#define VFMW_MEM_PROT3 0x1000ull

// The six tap bits of the expression callback's 16-bit shift register:
// the new bit 15 is the exclusive-or of these bits of the state before the
// step. The decoder computes with them; the firmware checks its answers.
#define VFMW_EXPR_TAP_MASK ((1u << 0) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 11))
#define VFMW_EXPR_STEPS_MOD 32u
// The shift register itself, shared by both sides.
static inline u16 vfmw_expression(u8 seed, u32 a, u32 b)
{
    u32 state = (u32)seed * 257u;
    u32 steps = (a + b) % VFMW_EXPR_STEPS_MOD;
    for (u32 i = 0; i < steps; i++) {
        u32 bit = (u32)__builtin_parity(state & VFMW_EXPR_TAP_MASK);
        state = (state >> 1) | (bit << 15);
    }
    return (u16)state;
}

// ---------------------------------------------------------------- records
typedef int (*vfmw_event_fn)(s32 chan_id, s32 event, void *args, u32 len);
typedef u16 (*vfmw_expression_fn)(u8 seed, u32 a, u32 b);
typedef int (*vfmw_exp_cb_fn)(void *arg);

// Init record (80 bytes).
struct vfmw_init_param {
    u32 reserved0;
    u32 max_slice_num;
    u32 vdh_msg_num;
    u32 vdh_bin_size;
    u32 max_pic_width;
    u32 max_pic_height;
    u8 ext_mem_level;
    u8 pad[3];
    u32 deploy_local;
    u64 event_cb;       // vfmw_event_fn
    u64 expression_cb;  // vfmw_expression_fn
    u64 reserved48;
    u64 exp_cb[3];
};

// The decoder channel's SMMU binding as the firmware reads it (392 bytes).
#define VFMW_SMMU_REC_LEN 392u
// Firmware memory descriptor (72 bytes): the 4 KiB-aligned segment and
// protected areas and the protected area's three sub-areas.
struct vfmw_mem_desc {
    u64 seg_iova;
    u64 seg_kva;
    u64 base_size;
    u64 prot_iova;
    u64 prot_kva;
    u64 prot_size;
    struct {
        u32 offset;
        u32 size;
    } sub[3];
};

// Create record (528 bytes).
struct vfmw_create_param {
    u64 mem_file;
    u8 smmu_rec[VFMW_SMMU_REC_LEN];
    s32 chan_id;  // in -1; out: the new firmware channel id
    u32 vdec_chn_id;
    u32 pid;
    u32 usr_chn_id;
    u32 vf_id;
    u32 reserved420;
    struct vfmw_mem_desc mem;
    u8 reserved496[24];
    u32 stream_mem_type;
    u32 reserved524;
};

// Configuration record (140 bytes).
struct vfmw_chan_cfg {
    u32 reserved0;
    u32 standard;  // 1 H.264, 17 H.265
    u32 five;
    u32 chan_err_thr;
    u32 reserved16;
    u32 dec_mode;
    u32 dec_order_output;
    u32 reserved28[3];
    u32 compress;
    u32 linear;
    u32 reserved48[13];
    u32 stream_buf_size;
    u32 max_slice_num;
    u32 max_vps_num;
    u32 max_sps_num;
    u32 max_pps_num;
    u32 ref_frame_num;
    u32 reserved124[2];
    u32 frame_buf_cnt;
    u32 frame_buf_size;
};

// The decoder's stream callbacks, called with the decoder channel index and
// a 400-byte stream-read record.
typedef int (*vfmw_read_stream_fn)(s32 vdec_chn, void *read_rec);
typedef int (*vfmw_release_stream_fn)(s32 vdec_chn, void *read_rec);
struct vfmw_stream_intf {
    u32 vdec_chn_id;
    u32 reserved;
    u64 read_stream;     // vfmw_read_stream_fn
    u64 release_stream;  // vfmw_release_stream_fn
};
// The decoder's frame callbacks, called with the firmware channel id.
// is_frame_available: 0 when a buffer pair is reserved for the next
// request. alloc_frame fills the request record below for a picture of
// the size and bit depth; 0 when a buffer was lent. release_frame gives
// back a lent picture that was never output; set_ref marks (1) or
// unmarks (0) a lent picture the firmware keeps as reference.
typedef int (*vfmw_is_frame_available_fn)(s32 chan_id);
typedef int (*vfmw_alloc_frame_fn)(s32 chan_id, void *req, u32 width, u32 height, u32 bit_depth);
typedef int (*vfmw_release_frame_fn)(s32 chan_id, u64 pic_addr);
typedef int (*vfmw_set_ref_fn)(s32 chan_id, u64 pic_addr, u32 mark);
struct vfmw_frame_intf {
    u64 is_frame_available;
    u64 alloc_frame;
    u64 release_frame;
    u64 set_ref;
};

// The frame request record (380 bytes) the firmware hands to alloc_frame.
#define VFMW_FRAME_REQ_LEN 380u
struct vfmw_frame_req {
    u64 pic_kva;      // 0
    u64 pic_addr;     // 8
    u32 pic_size;     // 16
    u32 reserved20[3];
    u64 pmv_kva;      // 32
    u64 pmv_addr;     // 40
    u32 pmv_size;     // 48
    u32 reserved52;
    u8 out_buf[320];  // 56: the out-buffer record of the picture
    u32 ref_num;      // 376: reference pictures the firmware needs
} __attribute__((packed));

// The image record of one output picture (vfmw_get_image). Pictures are
// linear NV21: a luma plane and an interleaved V/U plane of half height,
// one byte per sample, `luma_stride` bytes a row (the decoded width). A
// 10-bit picture (9 bits are scaled to 10) has these planes with the top 8
// bits of each sample, followed at `luma_addr2` and `chroma_addr2` by the
// low 2 bits of every sample in planes of the same layout with a quarter
// of the stride: four samples a byte, the first in bits 0 and 1. The whole
// picture takes 15/8 of the stride times the height (the H.265 10-bit
// block of 2 x W x H holds it); deeper pictures are not output.
#define VFMW_IMAGE_LEN 384u
struct vfmw_image {
    u8 reserved0[64];
    u64 luma_addr;         // 64
    u64 chroma_addr;       // 72
    u64 luma_addr2;        // 80
    u64 chroma_addr2;      // 88
    u8 reserved96[13];
    u8 field_flags;        // 109: bit 0 set for a field picture
    u8 frame_flags;        // 110: bit 1 set for an interlaced frame
    u8 reserved111;
    u32 decoded_width;     // 112
    u32 decoded_height;    // 116
    u32 width;             // 120
    u32 height;            // 124
    u8 reserved128[12];
    u32 luma_stride;       // 140 (bytes)
    u32 compressed;        // 144
    u32 cmp_head_stride;   // 148
    u32 cmp_head_size;     // 152
    u32 chroma_stride;     // 156 (bytes)
    u8 reserved160[16];
    u32 luma_bit_depth;    // 176
    u32 chroma_bit_depth;  // 180
    u8 reserved184[4];
    u8 stats[4];           // 188 (40 bytes, overlapping the colour fields)
    u8 colour_present;     // 192
    u8 reserved193;
    u8 colour_primaries;   // 194
    u8 matrix_coeffs;      // 195
    u32 transfer;          // 196
    u8 light_valid;        // 200
    u8 reserved201[19];
    u32 max_light;         // 220
    u32 avg_light;         // 224
    // How much of the picture is damaged, 0 to 100 (tarnwyn_dec.h says how
    // libavcodec's reports read): the decoder channel compares it with its
    // chan_err_thr and hands a picture above it out as an error picture.
    u32 err_rate;          // 228
    u8 reserved232[112];
    u64 pts;               // 344
    u32 image_id;          // 352: the firmware's handle of the record
    u8 reserved356[28];
};

// Firmware events (the init record's event callback): type, argument.
#define VFMW_EVT_NEW_IMAGE 5u      // a picture is ready: fetch it with get_image
#define VFMW_EVT_FRAME_DONE 113u   // one access unit decoded
#define VFMW_EVT_LAST_FRAME 116u   // the last picture of the stream is out
#define VFMW_EVT_STREAM_END 118u   // the stream's end code was met
#define VFMW_EVT_PIC_SIZE_ERR 108u // struct vfmw_evt_pic_size: a sequence larger than the init record allows
#define VFMW_EVT_FRAME_SIZE 126u   // struct vfmw_evt_size, before the first picture of a size
#define VFMW_EVT_ERR_OUTBUF 128u   // struct vfmw_evt_err_buf: an out buffer the firmware gave up
struct vfmw_evt_size {
    u32 width;
    u32 height;
    u32 bit_depth;
    u32 ref_num;
};
struct vfmw_evt_pic_size {
    u16 width;
    u16 height;
    u16 max_width;
    u16 max_height;
};
struct vfmw_evt_err_buf {
    u64 out_buf;  // address of a copy of the out-buffer record
    u8 reserved8[12];
    u32 err_flag;  // 20
    u32 err_code;  // 24
    u32 reserved28;
};

// The stream-read record the decoder fills (400 bytes), as read here.
#define VFMW_READ_REC_LEN 400u
#define VFMW_READ_LAST_OFF 0u
#define VFMW_READ_IOVA_OFF 8u
#define VFMW_READ_LEN_OFF 16u
#define VFMW_READ_DISPLAY_OFF 20u
#define VFMW_READ_KVA_OFF 40u
#define VFMW_READ_PTS_OFF 48u
#define VFMW_READ_OUTBUF_OFF 80u

// Out-buffer record (320 bytes): what a send registers for its picture.
#define VDEC_OUT_BUF_LEN 320u
struct vdec_out_buf {
    u64 reserved0;
    u32 width;
    u32 height;
    u32 width_stride;
    u32 height_stride;
    u32 index;  // set by the firmware at registration
    u32 buffer_size;
    u64 buffer_addr;
    u64 reserved40[2];
    u32 eos_no_stream;  // 56
    u32 out_done;       // 60: set when the picture was output
    u32 reserved64;
    u32 err_flag;       // 68
    u32 err_code;       // 72: error code, or the status of the output
    u32 valid;          // 76
    u32 stream_len;     // 80
    u32 reserved84;
    u64 pts;            // 88
    u32 end_of_frame;   // 96
    u32 end_of_stream;  // 100
    u32 display;        // 104
    u32 reserved108;
    u64 addr;           // 112
    u32 reserved120;
    u32 pixel_format;   // 124
    u64 reserved128;
    u64 send_time_us;   // 136
    u64 index_time_us;  // 144
    u64 reserved152[6];
    u64 iova_second;    // 200
    u64 stream_iova;    // 208
    u32 dec_res;        // 216: the decode result set by out_buffer_set_dec_res
    u8 reserved220[36];
    // Rotation of a JPEG picture: the buffer the engine decodes into for
    // orientations 2 to 8, and the geometry before and after the turn.
    u64 before_rotate_phy_addr;       // 256
    u64 before_rotate_vir_addr;       // 264
    u32 before_rotate_height;         // 272
    u32 before_rotate_width;          // 276
    u32 before_rotate_height_stride;  // 280
    u32 before_rotate_width_stride;   // 284
    u32 before_rotate_size;           // 288
    u32 after_rotate_height;          // 292
    u32 after_rotate_width;           // 296
    u32 after_rotate_height_stride;   // 300
    u32 after_rotate_width_stride;    // 304
    u32 orientation;                  // 308
    u8 reserved312[8];
};

// ---------------------------------------------------------------- load-order dependency
extern int g_is_depend_vfmw;

// ---------------------------------------------------------------- out-buffer functions
// Each channel's out buffers are a ring of registered records (read at the
// head, consumed by the firmware) and a ring of errored records.
#define VDEC_OUT_BUF_NUM 64u
#define VDEC_ERR_OUT_BUF_NUM 64u
int init_vdec_out_buffer(u32 chn);
void deinit_vdec_out_buffer(u32 chn);
int reset_vdec_out_buffer(u32 chn);
int vdec_out_buffer_list_add_buffer(u32 chn, const struct vdec_out_buf *buf);
int vdec_out_buffer_list_dec_buffer(u32 chn);
int vdec_out_buffer_list_read_head(u32 chn, struct vdec_out_buf *buf);
int vdec_out_buffer_list_head_inc(u32 chn);
// 0 full, -1 not full.
int vdec_out_buffer_is_full(u32 chn);
int vdec_error_out_buffer_is_full(u32 chn);
// 1 empty, 0 not.
int vdec_out_buffer_is_empty(u32 chn);
int vdec_all_out_buffer_is_empty(u32 chn);
void vdec_out_buffer_lock(u32 chn, unsigned long *flags);
void vdec_out_buffer_unlock(u32 chn, unsigned long *flags);
u32 get_error_out_buffer_head(u32 chn);
u32 get_error_out_buffer_tail(u32 chn);
void add_error_out_buffer_head(u32 chn);
int copy_error_out_buffer(u32 chn, struct vdec_out_buf *buf);
int submit_vdec_error_out_buffer(u32 chn, const struct vdec_out_buf *buf);
u32 get_vdec_error_out_buffer_count(u32 chn);
void copy_vdec_out_buf_data(void *dst, const void *src);
int out_buffer_set_dec_res(u32 chn, u32 index, u32 res);
int check_is_release_out_buffer(u32 chn, u64 buffer_addr);
int vdec_error_release_out_buffer_ex(u32 chn, u64 buffer_addr);
u32 vdec_get_limited_vdh_num(void);

// ---------------------------------------------------------------- test hooks
// The DMA the model reads stream bytes with: fn(ctx, sid, ssid, addr, buf,
// len, write); the stream id and substream id are those of the channel's
// SMMU binding (first entry). Without one, every read fails.
// The signature of an engine core's DMA function of the engine-model base.
typedef int (*tarnwyn_dma_fn)(void *ctx, u32 sid, u32 ssid, u64 addr, void *buf, size_t len, bool write);
void tarnwyn_set_dma(tarnwyn_dma_fn fn, void *ctx);
// The in-place form of the same port, for the pictures the model writes:
// open(ctx, sid, ssid, addr, len, write, &host) gives [addr, addr + len) as
// host memory to write (`write` true) while the access is open (null when
// the range does not lie end to end in memory), close(ctx, access) ends it.
// A picture whose range does not open, or any picture without these, is
// written through the DMA port.
typedef void *(*tarnwyn_open_fn)(void *ctx, u32 sid, u32 ssid, u64 addr, size_t len, bool write, u8 **host);
typedef void (*tarnwyn_close_fn)(void *ctx, void *access);
void tarnwyn_set_in_place(tarnwyn_open_fn open, tarnwyn_close_fn close, void *ctx);
// A firmware channel's worker stops pulling while paused.
void tarnwyn_pause(s32 chan_id, bool paused);
// The worker keeps the last `bytes` stream bytes it read unreleased (at
// most its last piece; 0: gives them back at its next pass); a stop gives
// them back too.
void tarnwyn_hold_back(s32 chan_id, u32 bytes);
// The firmware channel of a decoder channel index, or -1.
s32 tarnwyn_chan_of(u32 vdec_chn);
// One reassembled access unit (end codes stripped) or an end of stream.
struct tarnwyn_unit {
    u64 pts;
    u32 len;
    u32 eos;  // 1: the stream's end mark (len 0)
    u8 *data; // owned by the caller after a take: kfree it
};
// Takes up to `max` units of the channel in order: the number taken.
int tarnwyn_take_units(s32 chan_id, struct tarnwyn_unit *units, int max);
// Counts of the channel's worker: units completed, pieces read and
// released, read failures (other than an empty ring).
struct tarnwyn_counts {
    u32 units;
    u32 reads;
    u32 releases;
    u32 read_errors;
    u32 release_errors;
    u32 dma_errors;
    u32 out_bufs_taken;
    u32 parked;   // 1 while the worker sleeps with no wake-up pending
    u32 started;  // 1 while the worker runs
    u32 held;     // bytes held (partial unit and units not taken)
    u32 wakes;    // wake commands (27) received
    u32 woken;    // times the worker, with nothing to do, slept until a wake-up gave it work
};
int tarnwyn_counts(s32 chan_id, struct tarnwyn_counts *c);
// The command log: one line per call ("ctl 4 -1 0", "init 0", "exit 0",
// ...), oldest first, joined by newlines into buf (at most cap bytes
// with its terminator); the length.
int tarnwyn_log(char *buf, int cap);
void tarnwyn_log_clear(void);
// Makes the next `count` calls of control command `cmd` (0: vfmw_init, -1:
// vfmw_get_mem_size) answer `err`.
void tarnwyn_fail(int cmd, int err, int count);
// The frame callbacks the decoder channel handed the firmware channel: 0,
// or -1 without a channel or callbacks.
int tarnwyn_frame_intf(s32 chan_id, struct vfmw_frame_intf *out);
// Live firmware channels.
int tarnwyn_live_channels(void);
// true: every channel keeps its reassembled units for tarnwyn_take_units
// instead of decoding them (tests of the stream side alone).
void tarnwyn_keep_units(bool keep);
// Video decoding cores (a device has as many as the system reports for its
// chip, at most VFMW_CORE_TABLE_WORDS): the access units decoded on core
// `core` of device `dev` since the model was loaded (each counted once, on
// the core it began on), and the VF owning the core (0: the physical
// function's). 0 for a core the device does not have.
u32 tarnwyn_core_pictures(u32 dev, u32 core);
u32 tarnwyn_core_owner(u32 dev, u32 core);
// The usage slot 5 reports for video decoding core `core` (device x 12 +
// core within the device); 0 at load.
void tarnwyn_set_core_rate(u32 core, u32 rate);
// The next picture begun by the channel after `skip` more access units is
// given up with event 128 and error code `code` (its unit is not decoded).
void tarnwyn_fail_picture(s32 chan_id, u32 skip, u32 code);
// Raises a firmware event on the channel through the decoder's event
// callback of the last init: its answer, or -1 without a callback.
int tarnwyn_raise_event(s32 chan_id, s32 type, void *arg, u32 len);
// Queues an image record for vfmw_get_image as a decoded picture would
// (its image id assigned here; raise event 5 to have it fetched): 0, or -1
// without the channel or with the queue full.
int tarnwyn_queue_image(s32 chan_id, const struct vfmw_image *img);
// Counts of the channel's decoding.
struct tarnwyn_dec_counts {
    u32 pictures;      // pictures output
    u32 alloc_fails;   // refused frame requests (retried)
    u32 dec_errors;    // units the decoder refused
    u32 err_bufs;      // event-128 reports
    u32 lent;          // pictures lent and not yet given back
    u32 images;        // image records not yet released
    u32 old_unmarks;   // references given up at a new sequence
    u32 damaged;       // pictures decoded with errors, handed back as error pictures
    u32 too_big;       // pictures of a sequence beyond the channel's maximum, given up
    u32 in_place;      // pictures written into their buffers in place (the rest went through the DMA port)
};
int tarnwyn_dec_counts(s32 chan_id, struct tarnwyn_dec_counts *c);
