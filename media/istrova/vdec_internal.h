// The decoder's module-wide context, the channel record and what the
// decoder's units share.
#ifndef MEDIA_ISTROVA_VDEC_INTERNAL_H
#define MEDIA_ISTROVA_VDEC_INTERNAL_H

#include <linux/string.h>
#include <linux/types.h>

#include "istrova.h"
#include "kaspind.h"
#include "osal.h"
#include "tarnwyn.h"
#include "tenmire.h"
#include "vdec_buf.h"
#include "vdec_proc.h"

struct qm_csc_conf;

#define VDEC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VDEC, "Vdec", fmt, ##__VA_ARGS__)
#define VALG_LOG(lvl, fmt, ...) QM_LOG(lvl, 18, "Valg", fmt, ##__VA_ARGS__)
// A line of a channel: owner, user channel, device and channel first.
#define VDEC_CHN_LOG(lvl, c, fmt, ...)                                                                     \
    VDEC_LOG(lvl, "pid %u usr chn %d device %d chn %d " fmt, (c)->pid, (int)(c)->usr_chn_id,               \
             (int)((c)->chn_id / VDEC_CHN_PER_DEV), (int)((c)->chn_id % VDEC_CHN_PER_DEV), ##__VA_ARGS__)

// Decoder kinds.
#define VDEC_IP_VFMW 0u
#define VDEC_IP_JPEGD 2u

#define VDEC_STREAM_EXTRA 212u
#define VDEC_JPEG_STREAM_BUF 8192u
#define VDEC_PTS_AREA_LEN 70760u
#define VDEC_PTS_AREA_ORDER 5u  // 32 pages
#define VDEC_PTS_CB_LEN 360u
#define VDEC_PTS_RING_LEN 70400u
#define VDEC_PTS_MEM_USE 131072u
#define VDEC_REF_NUM 17u
#define VDEC_FRAME_NODES 40u
#define VDEC_DFX_LEN 136u
#define VDEC_MAX_JPEG_SENDS 128
#define VDEC_INDEX_ROOM 1055u

// Module parameter record.
struct vdec_mod_param {
    u32 vb_source;
    u32 viza_buf_mode;
    u32 parallel_mode;
    u32 max_pic_width;
    u32 max_pic_height;
    u32 max_slice_num;
    u32 vdh_msg_num;
    u32 vdh_bin_size;
    u32 vdh_ext_mem_level;
    u32 max_jpegd_width;
    u32 max_jpegd_height;
    u32 support_progressive;
    u32 dynamic_allocate;
    u32 cap_strategy;
};


// Per-channel statistics.
struct vdec_chn_stat {
    vdec_cnt32 vdec_num;
    vdec_cnt64 vdec_len;
    vdec_cnt32 fm_get_try;
    vdec_cnt32 fm_get_num;
    vdec_cnt64 fm_get_len;
    vdec_cnt32 fm_lst_get;
    vdec_cnt32 fm_rls_num;
    vdec_cnt64 fm_rls_len;
    vdec_cnt32 fm_rls_fail;
    vdec_cnt32 eos_num;
    vdec_cnt32 index_num;
    vdec_cnt32 input_full;
    vdec_cnt32 input_full_cnt;
    vdec_cnt32 not_full_events;
    vdec_cnt32 eos_events;
    vdec_cnt32 mpi_snd_num;
    vdec_cnt64 mpi_snd_len;
    vdec_cnt32 send_fps;
    vdec_cnt64 send_rate;
    vdec_cnt64 latency_sum;
    vdec_cnt64 latency_avg;
    vdec_cnt32 latency_cnt;
    // Firmware events.
    vdec_cnt32 notify;
    u32 fm_new_pic;
    vdec_cnt32 get_from_fm;
    vdec_cnt32 inv_frm;
    vdec_cnt32 fmt_error;
    vdec_cnt32 pic_size_err;
    vdec_cnt32 strm_unsp;
    vdec_cnt32 strm_error;
    vdec_cnt32 prtcl_err;
    vdec_cnt32 ref_num_err;
    vdec_cnt32 pic_buf_size_err;
    vdec_cnt32 str_size_over;
    vdec_cnt32 strm_not_rls;
    vdec_cnt32 fm_frame_cnt;  // event 113
    vdec_cnt32 meet_end;      // event 113, lowered to the sends by the status query
    vdec_cnt32 pic_width;
    vdec_cnt32 pic_height;
    vdec_cnt32 last_width;
    vdec_cnt32 last_height;
    vdec_cnt32 err_frames;
    // Frame buffers and pictures.
    vdec_cnt32 get_pic_vb_fail;
    vdec_cnt32 get_tmv_vb_fail;
    vdec_cnt32 need_frame_adapt;
    vdec_cnt32 frame_adapt_success;
    vdec_cnt32 notify_tandra_frame_adapt;
    vdec_cnt32 submit_complete;
    vdec_cnt32 submit_eos;
    vdec_cnt32 discard;
    vdec_cnt32 no_disp;
    vdec_cnt32 usr_snd;
    vdec_cnt32 call_release;
    vdec_cnt32 ker_rls;
    vdec_cnt32 out_fps;
    vdec_cnt32 last_dynamic_range;
    vdec_cnt32 last_gamut;
    vdec_cnt64 last_pts;
    vdec_cnt64 last_get_us;
    vdec_cnt64 last_release_us;
    struct vdec_proc_counters proc;
};

struct vdec_mem_area {
    u64 iova;
    void *kva;
    u64 size;
};

struct vdec_chn {
    struct vdec_chn_attr attr;
    struct vdec_chn_param chn_param;
    struct vdec_prtcl_param prtcl_param;
    struct vdec_mem_area stream_buf;
    u8 *pts_area;  // control block and index entries
    struct valg_cb *stream_cb;
    struct valg_cb *pts_cb;
    u8 *cur_pts_index;
    // Blocks the firmware keeps as references (free while the picture
    // address is 0), the reserved pair and the channel's two pools.
    struct vdec_vb_record ref_vb[VDEC_REF_NUM];
    struct vdec_vb_record alloc_vb;
    u32 frame_avalible;
    vdec_cnt32 vdec_mem_flag;  // 1 while the frame buffers wait for new sizes
    vdec_cnt32 pic_pool_id;  // the pool ids and the pending flag are shown by the proc text
    u32 pic_blk_cnt;
    u64 pic_blk_size;
    vdec_cnt32 pmv_pool_id;
    u32 pmv_blk_cnt;
    u64 pmv_blk_size;
    struct vdec_frame_size frame_size;
    u32 out_cnt;      // pictures output since the channel was created or reset
    u32 sec_out_cnt;  // pictures output in the current second
    // Frame lists and the channel's picture blocks.
    struct vdec_buf_set bufs;
    u32 vb_cnt;
    u32 vpc_vb_cnt;
    // Lifecycle and identity.
    u32 chn_id;
    u32 usr_chn_id;
    u32 pid;
    u32 usr_dev_id;
    u32 mem_dev_id;
    u32 vf_id;
    s32 vfmw_chn_id;
    u32 video_chn;
    u32 dec_ip;
    u32 vfmw_started;
    u32 recv_started;
    u32 unique_id;
    u32 state;
    u32 display_mode;
    u64 create_time;
    u32 create_times;
    u32 reset_times;
    u32 destroy_times;
    u32 deployment_mode;
    u32 mode_counted;
    u32 send_timer_on;
    u32 send_timer_armed;
    osal_timer_t send_timer;  // the send time-out timer (not initialised while its handle is null)
    u32 stream_mem_type;
    u32 suspended;
    u32 interface_mode;
    u32 vpc_created;
    // Firmware memory.
    struct vdec_mem_area prot;
    struct vdec_mem_area seg;
    u64 base_size;
    struct {
        u32 offset;
        u32 size;
    } sub[3];
    // Event interface and intake.
    u32 tandra_mode;
    u64 user_data;
    u32 stream_full;
    vdec_cnt32 complete_pending;
    u32 eos_pending;
    // The stall test's snapshot: left stream bytes, frames received and
    // decoded at the previous test.
    u32 stall_left, stall_recv, stall_decoded;
    u32 last_event_eos;
    u32 first_send;
    s32 last_milli_sec;
    u64 sec_send_len;
    u32 sec_send_cnt;
    u32 prec_mode;
    u64 *tandra_entries;  // a JPEG channel's tandra task queue (200 entries)
    u32 get_blocked;
    u32 vgs_submitting;
    u32 wake_pending;  // a firmware wake held back by the rate limit (atomic)
    u32 vpc_frame_cnt;  // post-processing completions since the last rate sample
    u64 vpc_rate_now;   // scheduler-clock time of the last completion (ns)
    struct vdec_chn_stat stat;
    struct media_mem_file mem_file;
    struct dvpp_smmu_bind_info smmu_rec;
    // Locks and waits.
    osal_semaphore_t vdec_sem;
    osal_spinlock_t image_spin_lock;
    osal_spinlock_t stream_spin_lock;
    osal_spinlock_t jpegd_tandra_spin_lock;
    osal_wait_t wait_stream;
    osal_wait_t wait_data;
    osal_wait_t wait_pic;
    osal_wait_t wait_stop_working;
    osal_wait_t wait_vgs_finish;
    osal_atomic_t jpegd_send_count;
};

// ---------------------------------------------------------------- module context
extern u32 VdecMaxChnNum;
extern struct vdec_chn *g_vdec_chn;
extern u32 g_vdec_state;
extern u32 g_vdec_using_vpc;
extern struct vdec_mod_param g_vdec_mod_param;
extern osal_semaphore_t g_state_sema[VDEC_MAX_DEV][VDEC_VF_NUM];
extern u64 g_vdec_mem_use[VDEC_MAX_CHN_NUM];
extern u8 g_vdec_dfx_info[VDEC_MAX_CHN_NUM][VDEC_DFX_LEN];
extern u32 g_activate_video_chn_num[VDEC_MAX_DEV * VDEC_VF_NUM];
extern u32 g_activate_jpegd_chn_num[VDEC_MAX_DEV * VDEC_VF_NUM];
extern u32 g_vdh_h264d_max_width, g_vdh_h264d_max_height, g_vdh_h265d_max_width, g_vdh_h265d_max_height;
extern u32 g_vpc_max_width_output, g_vpc_max_height_output;

// Channels valid below both the devices' channels and the table's size.
u32 vdec_chn_bound(void);
// Whoever waits for a channel of device `dev` to stop working looks again
// (a decoding thread of the device ends).
void vdec_wake_stop_waiters(u32 dev);
// 0, VDEC_ERR_UNEXIST (negative) or VDEC_ERR_INVALID_DEVID (beyond the
// bound), logged.
int vdec_check_chn_index(s32 idx);
// Post-processing (vdec_vpc.cpp): the module switch and the colour-space
// conversion settings of a channel's post-processing.
int vdec_set_using_vpc(void);
u32 vdec_get_using_vpc(void);
int set_vdec_csc_param(struct qm_csc_conf *conf);
int get_vdec_csc_param(struct qm_csc_conf *conf);
int set_vpc_default_csc_param(s32 idx);
void vdec_register_csc(bool on);
// Queues the frames waiting on vgs as post-processing tasks to the
// channel's `vpc` channel, in order, until the queue is full or records
// run out.
void vdec_submit_job_to_vgs(u32 idx);
// Completion of a post-processing task (`vpc` calls it; the submission
// too, for a task `vpc` refused): the frame goes to busy.
void vdec_vgs_callback(u32 mod_id, u32 arg, u32 vdec_chn, void *record, void *task);
struct vdec_chn *vdec_get_chn_ctx(s32 idx);
u32 vdec_device_num(void);
u32 vdec_chip_type(void);

// Slot `slot` of module `mod`'s export table, or null.
static inline void *vdec_slot(u32 mod, u32 slot)
{
    void **t = (void **)cmpi_get_module_func_by_id(mod);
    return t ? t[slot] : NULL;
}
#define VDEC_SLOT(mod, slot, type) ((type)vdec_slot((mod), (slot)))

// The image lock of a channel. Every spinlock of the OS layer is of one
// class, and the buffer pools' own lock is taken inside this one (frame
// callbacks, clean-up), so this lock has a subclass of its own.
#define VDEC_IMAGE_LOCK_SUBCLASS 2
static inline void vdec_image_lock(struct vdec_chn *c, unsigned long *flags)
{
    osal_spin_lock_irqsave_nested(&c->image_spin_lock, flags, VDEC_IMAGE_LOCK_SUBCLASS);
}

// ---------------------------------------------------------------- channels
// Checks the index and takes the channel's semaphore (then, when asked,
// requires the channel created): 0 with *out set and the semaphore held,
// or the code (-512 when the take was interrupted).
int vdec_chn_lock(s32 idx, struct vdec_chn **out, bool log_sem, bool need_created);
int vdec_all_ctx_init(void);
void vdec_all_ctx_de_init(void);
int vdec_create(u32 idx, const struct vdec_create_rec *rec);
int vdec_destroy(s32 idx, bool from_release);
int vdec_start_recv_stream(s32 idx, u32 unused);
// from_release: the file's release, which takes the channel whatever
// signals are pending (see vdec_destroy).
int vdec_stop_recv_stream(s32 idx, bool from_release);
int vdec_reset(s32 idx, u32 unused);
int vdec_set_attr(s32 idx, const struct vdec_chn_attr *attr);
int vdec_get_attr(s32 idx, struct vdec_chn_attr *attr);
int vdec_check_user_chn_mode(s32 idx, u32 mode);
void vdec_sub_used_usr_chn_num(s32 idx);
void vdec_chn_mode_reset(void);
u32 trans_vdec_chan_id_to_usr_chn_id(s32 idx);
u32 get_vdec_chan_pid(s32 idx);
void vdec_stream_ring_init(struct vdec_chn *c);
int vdec_alloc_vfmw_mem(struct vdec_chn *c);
void vdec_free_vfwm_mem(struct vdec_chn *c);
void vdec_notify_channels(void);
// One wake-up of a channel's consumer after a send, at most one firmware
// wake per `vdec_viza_wait_time` milliseconds module-wide; one held back is
// delivered by the VF's tandra thread (vdec_deliver_held_wakes).
void vdec_wake_up_thread(struct vdec_chn *c);
void vdec_deliver_held_wakes(u32 dev, u32 vf);
u32 vdec_viza_wait_time(void);

// ---------------------------------------------------------------- capability checks
u32 vdec_drv_get_dec_ip(s32 idx, u32 type);
int vdec_drv_check_vdec_caps(struct vdec_chn *c, const struct vdec_chn_attr *attr, u32 dec_ip,
                             const struct vdec_mod_param *mp);
int vdec_drv_check_chn_param(struct vdec_chn *c, const struct vdec_chn_attr *attr, const struct vdec_chn_param *p);
void vdec_drv_gen_default_param(const struct vdec_chn_attr *attr, struct vdec_chn_param *p, bool vpc_available);
void vdec_drv_set_video_max_width_height(void);
u32 vdec_drv_get_video_max_width(void);
u32 vdec_drv_get_video_max_height(void);
void vdec_default_prtcl_param(u32 type, struct vdec_prtcl_param *p);

// ---------------------------------------------------------------- parameters
int vdec_set_param(s32 idx, const struct vdec_chn_param *p);
int vdec_get_param(s32 idx, struct vdec_chn_param *p);
int vdec_set_protocol_param(s32 idx, const struct vdec_prtcl_param *p);
int vdec_get_protocol_param(s32 idx, struct vdec_prtcl_param *p);
int vdec_set_tandra(s32 idx, const struct vdec_tandra_param *p);
int vdec_set_jpegd_prec_mode(s32 idx, const u32 *mode);
int vdec_check_resize_param(const struct vdec_stream *s, const struct vdec_out_pic_info *o, s32 idx);
u32 vdec_get_output_align(u32 format, u32 chip_type);

// ---------------------------------------------------------------- rings
int vdec_alloc_stream_buffer(struct vdec_chn *c);
void vdec_free_stream_buffer(struct vdec_chn *c);
int vdec_alloc_pts_index_buffer(struct vdec_chn *c);
void vdec_free_pts_index_buffer(struct vdec_chn *c);
void valg_cb_init(struct valg_cb *cb, u64 dev_base, u64 vir_base, u32 len, u32 reserve);
u32 valg_cb_used(const struct valg_cb *cb);
u32 valg_cb_free(const struct valg_cb *cb);
int valg_cb_update_wr_head_ex(struct valg_cb *cb, u32 n);
void valg_cb_write_pack(struct valg_cb *cb, const void *src, u32 n);
int valg_cb_write_pack_user(struct valg_cb *cb, const void *usrc, u32 n);
void vdec_frame_copy_end_code(struct vdec_chn *c, const struct vdec_stream *s, struct vdec_out_buf *ob);
void vdec_stream_copy_end_code(struct vdec_chn *c, struct vdec_out_buf *ob);
void vdec_commit(struct vdec_chn *c);
int vdec_read_stream(s32 idx, void *rec);
int vdec_release_stream(s32 idx, void *rec);
void wake_up_stream(s32 idx);
int vdec_free(struct vdec_chn *c);
// Gives back the blocks the firmware still holds as references (user 17):
// 0, or VDEC_ERR_NOT_READY without the pools' slot.
int vdec_release_ref_vbs(struct vdec_chn *c, const char *no_slot, const char *held);
void vdec_submit_event(struct vdec_chn *c, u32 sub_event);

// ---------------------------------------------------------------- frames
// Makes the channel's 40 frame nodes: 0 or VDEC_ERR_NOMEM (none left).
int vdec_frame_nodes_create(struct vdec_chn *c);
// Every node back to free with its block uses given back (`with_user`:
// the user queue too); image lock held.
void vdec_buf_clean_up_with_vb(struct vdec_chn *c, bool with_user);

// The channel index holding a firmware channel id: 0 with *idx set, or
// VDEC_ERR_UNEXIST / VDEC_ERR_INVALID_DEVID (logged).
int vdec_chn_of_vfmw(s32 vfmw_id, u32 *idx);
// The firmware's frame callbacks (the channel is the one holding the
// firmware channel id).
int vdec_is_frame_avalible(s32 vfmw_id);
int vdec_alloc_frame(s32 vfmw_id, void *req, u32 width, u32 height, u32 bit_depth);
int vdec_release_frame(s32 vfmw_id, u64 pic_addr);
int vdec_set_ref(s32 vfmw_id, u64 pic_addr, u32 mark);
// Event 126: the size, bit depth and reference count the stream needs.
void vdec_frame_buf_adapt(s32 vfmw_id, const struct vfmw_evt_size *e);
// A picture-size error of a channel (PicSizeErr and its line): a sequence
// of w x h beyond the largest the channel takes, max_w x max_h.
void vdec_pic_size_err(struct vdec_chn *c, u32 w, u32 h, u32 max_w, u32 max_h);
// Re-creates the pools when an adaptation is pending and no frame is in
// use (vdec_sem held): 0, 10001 for a tandra channel, or a code.
int vdec_process_frame_adapt(s32 idx);
// Frame nodes in use; image lock held.
u32 vdec_query_using_count(const struct vdec_chn *c);
// Scans the user queue for pictures nobody holds any more; image lock held.
void vdec_release_vb(struct vdec_chn *c);
// Computes the channel's picture and motion-vector sizes.
void vdec_chn_update_frame_size(struct vdec_chn *c);
// The block of `addr` in `pool`: its handle and whether the next release
// by `uid` is its last use; false when the block is not found (logged by
// the caller).
bool vdec_blk_last_use(u32 pool, u64 addr, u32 uid, bool *last);
// Module-wide: wakes the firmware channel of a channel to retry a frame
// request (command 27).
void vdec_wake_vfmw(struct vdec_chn *c);

// ---------------------------------------------------------------- images
// Event 5: fetches, converts and hands back one firmware picture.
int vdec_get_firm_ware_image(s32 idx);
// Where get image writes what it takes: the caller's three buffers, copied
// to while the picture is still held, so a failed copy can put it back.
struct vdec_image_dest {
    void *pic_info;    // 352 bytes
    void *frame_info;  // 40 bytes
    void *ext_info;    // 96 bytes
};
int vdec_get_image(s32 idx, u8 *pic_info, u8 *frame_info, u8 *ext_info, s32 milli_sec,
                   const struct vdec_image_dest *dest);
int vdec_release_image(s32 idx, const u8 *pic_info);
int vdec_release_inner_image(s32 idx, const u8 *pic_info);
// Event 128 and the drain of the firmware's error ring into busy frames.
void vdec_error_buf_process(s32 idx, const void *args, u32 len);
int submit_error_out_buffer_to_busy(s32 idx);
// The event a tandra channel's application gets.
void submit_tandra_event(struct vdec_chn *c, u32 code);
// The event submission times of a channel (the lock made at load).
void vdec_event_stat_init(bool on);
void vdec_record_event_time(struct vdec_chn *c, u64 t);

// ---------------------------------------------------------------- events and status
// The firmware's event callback (the init record's).
int vdec_event_process(s32 vfmw_id, s32 type, void *args, u32 len);
// The 72-byte status record of a channel.
int vdec_query(s32 idx, u8 *rec);
// The status record's words (vdec_sem held by the caller; the frames in
// use read under the image lock, which must not be held).
int vdec_query_no_lock(struct vdec_chn *c, u32 out[18]);

// ---------------------------------------------------------------- time and record fields
// The wall clock in microseconds: the module's time stamps and intervals.
static inline u64 vdec_now_us(void)
{
    osal_timeval_t tv;
    osal_gettimeofday(&tv);
    return tv.tv_sec * 1000000ull + tv.tv_usec;
}
// Fields of the byte-laid-out records the module shares with other modules
// and the firmware (host byte order, any alignment).
static inline void vdec_put32(u8 *d, u32 off, u32 v) { memcpy(d + off, &v, 4); }
static inline void vdec_put64(u8 *d, u32 off, u64 v) { memcpy(d + off, &v, 8); }
static inline u32 vdec_get32(const u8 *d, u32 off)
{
    u32 v;
    memcpy(&v, d + off, 4);
    return v;
}
static inline u64 vdec_get64(const u8 *d, u32 off)
{
    u64 v;
    memcpy(&v, d + off, 8);
    return v;
}

// ---------------------------------------------------------------- pass threads (vdec_vf.cpp)
// A thread of the module that runs passes until it is asked to stop: it
// waits out a period between passes unless work is added meanwhile. Its
// body ups exit_sem as its last step.
struct vdec_thread {
    osal_task_t *task;
    osal_wait_t wait;
    osal_semaphore_t exit_sem;
    u32 state;  // 0 running, 2 stop requested
    u32 event;  // 1: work was added
};
// Whether the body runs another pass (no stop asked for).
bool vdec_thread_goes_on(const struct vdec_thread *t);
// Between passes: waits up to `ms` unless work was added already, then
// takes the wake; the wait's code (< 0: it failed).
int vdec_thread_wait(struct vdec_thread *t, u32 ms);
// Work was added: a running thread starts its next pass at once.
void vdec_thread_wake(struct vdec_thread *t);
// Asks the thread to stop, waits until its body ended, then frees the
// task, its wait and semaphore (nothing when no task runs).
void vdec_thread_stop(struct vdec_thread *t);

// ---------------------------------------------------------------- thread channel lists (vdec_tandra.cpp)
// The channel lists of a per-(device, VF) thread (the tandra thread, the
// JPEG submit thread): the work list the thread walks without a lock, and
// the add and delete lists that create and destroy change under
// g_state_sema of the (device, VF); the thread merges them at the start of
// each pass, and only that merge changes the work list.
struct vdec_chn_node {
    struct list_head work;
    struct list_head del;
    u32 in_list;
    u32 deleting;
    u32 chn_id;
};
struct vdec_chn_lists {
    struct list_head work, add, del;
    struct vdec_chn_node node[VDEC_CHN_PER_DEV];
    // Adds and deletions made (counted under g_state_sema), and those the
    // owning thread merged: a pass with nothing new takes no semaphore.
    u32 changes, merged;
};
// The lists of (dev, vf) in a thread's table of them; null outside the
// devices and VFs. Every operation below does nothing on null lists, so a
// thread's named wrappers pass the lookup straight on.
struct vdec_chn_lists *vdec_chn_lists_at(struct vdec_chn_lists (*table)[VDEC_VF_NUM], u32 dev, u32 vf);
void vdec_chn_lists_init(struct vdec_chn_lists *l);
// g_state_sema of the lists' (device, VF) held by the caller.
void vdec_chn_lists_add(struct vdec_chn_lists *l, u32 chn_in_dev, u32 chn_id);
void vdec_chn_lists_del(struct vdec_chn_lists *l, u32 chn_in_dev);
// The owning thread's merge; takes g_state_sema of (dev, vf), the lists'
// own (device, VF).
void vdec_chn_lists_merge(struct vdec_chn_lists *l, u32 dev, u32 vf);

// ---------------------------------------------------------------- tandra mode (vdec_tandra.cpp)
// The tandra threads' channel lists per (device, VF), on the lists above.
void vdec_tandra_thread_init_chn_list(u32 dev, u32 vf);
void vdec_tandra_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id);
void vdec_tandra_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev);
void vdec_tandra_thread_update_chn_index_list(u32 dev, u32 vf);
// The channel ids of the work list (at most `max` stored); their count.
u32 vdec_tandra_work_list(u32 dev, u32 vf, u32 *ids, u32 max);
// One pass of the tandra thread of (dev, vf); *abn_clock_us is the time of
// its last abnormal check.
void vdec_tandra_pass(u32 dev, u32 vf, u64 *abn_clock_us);
void check_submit_complete(s32 idx);
void check_submit_eos(s32 idx);
void check_submit_full_to_not_full(s32 idx);
void check_submit_vdec_abnormal(s32 idx);
int vdec_is_abnormal(s32 idx);
// The end of stream of a send on a tandra video channel (vdec_sem held):
// 0 when event 66 went out, -1 when it must wait.
int vdec_submit_eos_event(struct vdec_chn *c);
// The send time-out timer: armed by a send that found the ring full.
int vdec_mpi_setup_timer(struct vdec_chn *c, u32 ms);
void vdec_mpi_stop_timer(struct vdec_chn *c);
void vdec_mpi_destroy_timer(struct vdec_chn *c);

// ---------------------------------------------------------------- intake
int vdec_send_stream(s32 idx, struct vdec_stream *s, const struct vdec_out_pic_info *out, const u8 ctrl[32]);

// ---------------------------------------------------------------- firmware channel
int vdec_vfmw_init(struct vdec_chn *c);
int vdec_local_create_vfmw(struct vdec_chn *c);
void vdec_gen_vfmw_chan_cfg(struct vdec_chn *c, struct vfmw_chan_cfg *cfg);
int vdec_destroy_vfmw(s32 idx, struct vdec_chn *c);
int vdec_reset_vfmw(s32 idx, struct vdec_chn *c);
int vdec_reset_process(s32 idx, struct vdec_chn *c);
u32 vdec_tran_vfmw_id_to_vdec_id(s32 vfmw_id);
u32 vdec_tran_vdec_id_to_user_chan_id(s32 idx);
u32 vdec_tran_vdec_id_to_user_chan_pid(s32 idx);
u16 vdec_calculate_expression(u8 seed, u32 a, u32 b);
// Calls vfmw_control: VDEC_ERR_NOT_READY when the slot is missing, else 0
// with the firmware's answer in *fw_ret.
int vdec_vfmw_control(struct vdec_chn *c, u32 cmd, void *arg, int *fw_ret);
// Builds and sends the channel's configuration: `missing_code` without the
// firmware's control slot, `refused_code` when the firmware refuses it.
int vdec_send_vfmw_cfg(struct vdec_chn *c, u32 missing_code, u32 refused_code);
void vdec_get_exp_callbacks(u64 out[3]);
int jpegd_check_param(const void *rec);

#endif
