// JPEG channels of the decoder, shared by its parts: the preparation,
// decoding and completion of a picture (vdec_jpeg.cpp), rotation and the
// before-rotate lists (vdec_jpeg_rotate.cpp), tandra results and the submit
// thread (vdec_jpeg_tandra.cpp), the channel scheduler's callbacks
// (vdec_jpeg_sched.cpp) and the JPEG decoding thread with the channel
// lifecycle (vdec_jpeg_thread.cpp).
//
// A send maps the caller's picture and puts one token byte into the stream
// ring; the send itself (when the channel's work is free) or the JPEG
// decoding thread of the channel's (device, VF) reads the packet, takes a decode context of the JPEG decoder, parses and checks
// the picture and hands it to the channel scheduler, which runs it on a
// core through the scheduler callbacks; the completion turns the picture into a frame for get image. Pictures the
// engine cannot take (progressive ones, failures) complete in software
// through the same callbacks, in order behind the picture on the engine.
//
// Locking: the callbacks run inside the scheduler's lock in interrupt
// context. A channel's JPEG record has a spinlock of its own (never held
// while another lock is taken) for the two handle pointers and the handle
// states; the image lock guards the frame lists as elsewhere. What may
// sleep or takes the stream lock (the ring release of a finished packet,
// the unmapping of its picture) is queued by the completion and done by
// the next pass over the channel. A pass (the thread's or a send's) runs
// under the record's work mutex, which reset and destroy take to wait it
// out.
#ifndef MEDIA_ISTROVA_VDEC_JPEG_INTERNAL_H
#define MEDIA_ISTROVA_VDEC_JPEG_INTERNAL_H

#include <initializer_list>

#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "jpegd_ctx.h"
#include "kaspind_bbox.h"
#include "kaspind_log.h"
#include "ulvaris.h"
#include "vdec_internal.h"
#include "vdec_jpeg.h"
#include "vdec_vf.h"

#define JPEG_CHNL_TYPE 5u
#define JPEG_EOS_PKT_LEN 15u
#define JPEG_DEFER_NUM 128u
#define JPEG_ROTATE_NODES 80u
#define JPEG_LOG(lvl, c, fmt, ...) VDEC_CHN_LOG(lvl, c, fmt, ##__VA_ARGS__)

// Handle states.
enum {
    JH_FREE = 0,
    JH_TAKEN = 1,
    JH_READY = 2,
    JH_SOFT = 3,
    JH_STARTED = 4,
    JH_INTERRUPTED = 5,
};

// Why a picture is not decoded by the engine.
enum {
    SOFT_NONE = 0,
    SOFT_DEC_FAIL = 1,
    SOFT_FORMAT = 2,
    SOFT_BUF = 8,
    SOFT_SIZE = 9,
};

// Words of the interrupt record the scheduler fills (the registration's
// context).
enum { INT_DONE = 0, INT_TIMEOUT = 1, INT_STATUS = 2, INT_CORE = 3, INT_WORDS = 8 };

// Fields of the frame descriptor get image returns.
#define PI_WIDTH 0u
#define PI_HEIGHT 4u
#define PI_FORMAT 12u
#define PI_KIND 16u
#define PI_W_STRIDE 44u
#define PI_C_STRIDE 48u
#define PI_W_STRIDE2 52u
#define PI_W_STRIDE3 56u
#define PI_H_STRIDE 60u
#define PI_LUMA 120u
#define PI_CHROMA 128u
#define PI_THIRD 136u
#define PI_OUTBUF 144u
#define PI_BEFORE_ROTATE 192u
#define PI_PTS 240u
#define PI_SEQ 248u
#define PI_RESULT VDEC_PIC_INFO_RESULT_OFF
#define PI_ORIENTATION 260u

// The decoder's own record in a decode context's decoder area.
struct jpegd_area {
    struct vdec_out_buf out_buf;
    u64 parse_start, parse_end, sched_start, hw_start, int_time;
    u8 eoi_tail[8];
    s32 eoi_shift;
    u32 precision_mode;
    u32 soft_reason;
    u32 last_in_format;
    u32 unique_id;  // the channel's identity when the picture was prepared
    // The picture's state from taken to interrupted (the decode context's
    // own word is the JPEG decoder's, which reads it under its lock).
    u32 state;
    u32 soft_timeout;  // the time-out word of a software completion
    u32 result;        // the out-buffer result of a failed packet (0: none)
    u32 luma_stride, chroma_stride, aligned_height;
    u64 luma_addr, chroma_addr;
};
static_assert(sizeof(struct jpegd_area) <= sizeof(((struct jpegd_dec_ctx *)0)->decoder_area), "decoder area");

// A finished packet waiting for the JPEG thread: its ring release and the
// unmapping of its picture.
struct jpeg_deferred {
    u64 rls_kva;   // ring position of the packet's first piece (0: nothing to release)
    u32 rls_len;   // total length of its pieces
    void *map_kva;  // kernel mapping of the picture (null: none)
    u64 map_len;
};

// The before-rotate buffer of a turned picture whose frame was dropped.
// The buffer is mapped into the process, and only the process may take
// that mapping down: it is freed from the process's own calls (a send, an
// inner-frame release, the stop of a reset or destroy), never from the
// JPEG thread.
struct jpeg_rot_free {
    u64 phys;
    u64 kva;
    u32 size;
};

struct rotate_node {
    struct list_head link;
    u64 phys;
    u64 kva;
    u32 size;
};

struct jpegd_chn {
    spinlock_t lock;
    struct mutex work;
    struct jpegd_dec_ctx *prepared;
    struct jpegd_dec_ctx *running;
    u8 pkt[2][VDEC_STREAM_READ_LEN];
    u32 int_info[INT_WORDS];
    u32 on;  // VF + 1 while the channel takes JPEG work, else 0
    u32 registered;
    u32 unique_id;
    struct jpeg_deferred defer[JPEG_DEFER_NUM];
    u32 defer_head, defer_count;
    struct jpeg_rot_free rot_free[JPEG_DEFER_NUM];
    u32 rot_free_count;
    // The tandra task queue's positions (its entries are the channel's).
    u32 tq_read, tq_count;
    // 1 while the submit thread sends one of the channel's results: a
    // destroy waits it out before the queue goes.
    u32 submitting;
    // 1 while the channel is counted in its VF's tandra JPEG channels.
    u32 tandra_counted;
    // Submit-thread visits that found the channel locked, not yet counted:
    // the channel's statistics change only under its lock, which create
    // and reset hold while they clear them.
    u64 lock_fails_pending;
    // Before-rotate buffers held by the application.
    spinlock_t rotate_lock;
    struct list_head rotate_free_list;
    struct list_head rotate_using_list;
    struct rotate_node rotate_nodes[JPEG_ROTATE_NODES];
};

extern struct jpegd_chn *g_jchn;
// Per channel: when the last picture was handed to the scheduler, when it
// completed, and how long it took (microseconds).
extern u64 g_jpegd_start_time[VDEC_MAX_CHN_NUM];
extern u64 g_jpegd_end_time[VDEC_MAX_CHN_NUM];
extern u64 g_jpegd_decode_time[VDEC_MAX_CHN_NUM];

// Slots of the JPEG decoder's export table.
typedef s32 (*jpegd_parse_fn)(struct jpegd_dec_ctx *);
typedef struct jpegd_dec_ctx *(*jpegd_get_handle_fn)(u32, u32);
typedef void (*jpegd_release_handle_fn)(struct jpegd_dec_ctx *, u32);
typedef s32 (*jpegd_start_fn)(struct jpegd_dec_ctx *, u32);
typedef s32 (*jpegd_regs_fn)(struct jpegd_dec_ctx *, u64);
typedef u32 (*jpegd_check_eoi_fn)(const u8 *, u32);
typedef void (*jpegd_ras_fn)(u32, u32);
enum { J_PARSE = 1, J_GET = 2, J_RELEASE = 3, J_START = 4, J_WRITE = 5, J_READ = 6, J_EOI = 11, J_RAS = 13 };
#define JSLOT(s, type) VDEC_SLOT(QM_ID_JPEGD, (s), type)

static inline u32 align_up(u32 x, u32 n) { return n ? (x + n - 1) / n * n : 0; }
// A channel's counters move from the JPEG thread and from the completion
// at once: each update is one atomic step.
static inline void stat_inc(u32 *v) { __atomic_fetch_add(v, 1u, __ATOMIC_RELAXED); }
static inline void stat_set(u32 *v, u32 x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
static inline void stat_inc(vdec_cnt32 *v) { stat_inc(&v->v); }
static inline void stat_set(vdec_cnt32 *v, u32 x) { stat_set(&v->v, x); }
// One less, never below zero.
static inline void stat_dec(u32 *v)
{
    u32 cur = __atomic_load_n(v, __ATOMIC_RELAXED);
    while (cur && !__atomic_compare_exchange_n(v, &cur, cur - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}
static inline void stat_dec(vdec_cnt32 *v) { stat_dec(&v->v); }
static inline struct jpegd_area *area(struct jpegd_dec_ctx *h) { return (struct jpegd_area *)(void *)h->decoder_area; }
static inline u32 dev_of(u32 idx) { return idx / VDEC_CHN_PER_DEV; }
static inline bool transposing(u32 o) { return o >= 5 && o <= 8; }
static inline bool rotating(u32 o) { return o >= 2 && o <= 8; }
static inline int fmt_in(u32 f, std::initializer_list<u32> set)
{
    for (u32 v : set)
        if (v == f)
            return 1;
    return 0;
}

// A channel index from outside: 0, or the code with its log line.
int jpeg_check_idx(s32 idx);

// Preparation, decoding, completion (vdec_jpeg.cpp).
int vdec_jpegd_prepare_decode(s32 idx);
int vdec_jpegd_decoding(struct vdec_chn *c, struct jpegd_chn *j, struct jpegd_dec_ctx *h);
void jpeg_schedule(struct vdec_chn *c);
void vdec_receive_chn_frame(struct vdec_chn *c, struct jpegd_dec_ctx *h, u32 status);
void restore_eoi_tail(struct vdec_chn *c, struct jpegd_dec_ctx *h);
void defer_drain(struct vdec_chn *c, struct jpegd_chn *j);
void finish_out_buf(struct vdec_chn *c, struct jpegd_chn *j, const struct vdec_out_buf *ob, u64 rls_kva,
                    u32 rls_len);

// Rotation (vdec_jpeg_rotate.cpp).
void jpegd_rotate_buffer_list_init(struct jpegd_chn *j);
void jpegd_rotate_buffer_release_all(struct vdec_chn *c);
void jpegd_set_rotate_w_h(struct vdec_frame_node *n, u32 w, u32 h, u32 m);
void rot_free_drain(struct vdec_chn *c, struct jpegd_chn *j);
void defer_rotate_buffer(struct vdec_chn *c, struct jpegd_chn *j, struct vdec_out_buf *ob);

// The channel scheduler's registration (vdec_jpeg_sched.cpp).
int vdec_reigster2_chnl(struct vdec_chn *c);
void vdec_un_reigster2_chnl(struct vdec_chn *c);

// Tandra results and the submit thread (vdec_jpeg_tandra.cpp).
void put_jpegd_task_to_tandra_queue(struct vdec_chn *c, u64 result);
void jpegd_tandra_count(struct vdec_chn *c, struct jpegd_chn *j);
void jpegd_tandra_uncount(struct vdec_chn *c, struct jpegd_chn *j);
extern struct vdec_chn_lists g_jpegd_submit_lists[VDEC_MAX_DEV][VDEC_VF_NUM];
extern u32 g_activate_jpegd_tandra_chn_num[VDEC_MAX_DEV * VDEC_VF_NUM];

// The JPEG threads (vdec_jpeg_thread.cpp): a channel's decoding thread or
// submit thread looks again.
void jpeg_wake(struct vdec_chn *c);
void jpeg_submit_wake(struct vdec_chn *c);

#ifdef ISTROVA_TEST_SEAM
// Where a test may hold a picture of a channel.
enum { HOLD_RECEIVE = 0, HOLD_BEFORE_PROGRAM = 1 };
void test_hold_point(u32 idx, u32 where);
// Whether a hold is armed for the next picture of channel `idx`.
bool test_hold_armed(u32 idx);
void test_hold_init(void);
void test_hold_exit(void);
#endif

#endif
