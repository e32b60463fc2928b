// Stream intake: the send command's checks, the room test and its three
// wait modes, the input-full handshake of event-mode channels, and the
// copy of one picture into the channel's rings with its out buffer.
#include <linux/mm.h>
#include <linux/mmap_lock.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "kaspind_log.h"
#include "ulvaris.h"
#include "vdec_internal.h"
#include "vdec_jpeg.h"

// Takes one picture or end-of-stream mark into a channel and leaves it for the decoder.
// vdec_send_stream holds vdec_sem through its checks and the hand-over to
// vdec_send_stream_process, and lets it go only while a blocking caller waits for room. State read
// before that wait is therefore stale, and vdec_stream_wait_check tests it again afterwards. Video
// bytes are copied into the stream ring, while a JPEG stays in the caller's memory, mapped for the
// device, and puts one byte in the ring. The rate window's start, declared here, is shared by all
// channels and changed by atomics.
static u64 g_send_stream_pre_time;

// A JPEG asks for the same room whatever its size, because vdec_send_stream_process writes one
// byte of it to the ring. The two must agree on that count: a picture of 500000 bytes needs 1 +
// VDEC_END_CODE_ROOM here.
static u32 needed_len(const struct vdec_chn *c, const struct vdec_stream *s)
{
    return c->video_chn ? s->len + VDEC_END_CODE_ROOM : 1 + VDEC_END_CODE_ROOM;
}

// Room for the picture, three index entries and the out buffer.
static bool have_room(struct vdec_chn *c, u32 need)
{
    if (!c->stream_cb || !c->pts_cb)
        return false;
    // The index ring must have strictly more than VDEC_INDEX_ROOM free, whereas the stream ring
    // may be filled to exactly need. A 0 from either out-buffer query fails the test. JPEG
    // channels are also held back once jpegd_send_count passes VDEC_MAX_JPEG_SENDS.
    return valg_cb_free(c->stream_cb) >= need && valg_cb_free(c->pts_cb) > VDEC_INDEX_ROOM &&
           vdec_out_buffer_is_full(c->chn_id) != 0 && vdec_error_out_buffer_is_full(c->chn_id) != 0 &&
           (c->video_chn || osal_atomic_read(&c->jpegd_send_count) <= VDEC_MAX_JPEG_SENDS);
}

// Lives on the sender's stack for the length of the wait. unique_id and need are taken while
// vdec_sem is still held, so the callback can tell this channel from a later one created on the
// same index.
struct send_wait_ctx {
    struct vdec_chn *c;
    u32 unique_id;
    u32 need;
};

// A non-zero result means there is no point in waiting longer, not that there is room: a
// destroyed, stopped or recreated channel ends the wait too. The sender finds out which it was
// through vdec_stream_wait_check.
static int vdec_wait_send_stream_callback(const void *p)
{
    const struct send_wait_ctx *w = (const struct send_wait_ctx *)p;
    struct vdec_chn *c = w->c;
    if (g_vdec_state != VDEC_STATE_READY)
        return 1;
    // This runs as a wait condition, so it must not sleep on the semaphore. When someone else
    // holds it the answer is "not yet", and a later wake or time-out asks again.
    if (osal_down_trylock(&c->vdec_sem) != 0)
        return 0;
    int wake = c->state != VDEC_CHN_STATE_CREATED || !c->recv_started || c->unique_id != w->unique_id ||
               !c->stream_cb || !c->pts_cb || have_room(c, w->need);
    osal_up(&c->vdec_sem);
    return wake;
}

// Called without vdec_sem, which the callback takes for itself. Of the negative values only -1
// gets here, and 0 is dealt with by the caller, so the second loop has a positive limit. A result
// of 0 only says that the callback ended the wait.
static int wait_for_room(struct vdec_chn *c, s32 ms, const struct send_wait_ctx *w)
{
    if (ms < 0) {
        for (;;) {
            if (vdec_wait_send_stream_callback(w))
                return 0;
            // The endless wait is cut into slices of 100, so the condition is looked at again even
            // if no wake arrives or the callback found the semaphore taken. A slice that runs out
            // (r == 0) just loops.
            int r = osal_wait_timeout_interruptible(&c->wait_stream, vdec_wait_send_stream_callback, w, 100);
            if (r < 0) {
                VDEC_CHN_LOG(3, c, "is stop with interruptible!");
                return VDEC_ERR_RESTART;
            }
        }
    }
    for (;;) {
        if (vdec_wait_send_stream_callback(w))
            return 0;
        int r = osal_wait_timeout_interruptible(&c->wait_stream, vdec_wait_send_stream_callback, w, (unsigned long)ms);
        if (r == 0) {
            VDEC_CHN_LOG(4, c, "timeout!");
            return (int)VDEC_ERR_BUF_FULL;
        }
        if (r < 0) {
            VDEC_CHN_LOG(3, c, "is stop with interruptible!");
            return VDEC_ERR_RESTART;
        }
    }
}

// Runs with vdec_sem taken again after the wait. Identity and state come first, since a new
// channel on this index could have rings and room of its own that this send must not use.
static int vdec_stream_wait_check(struct vdec_chn *c, const struct vdec_stream *s, u32 unique_id)
{
    if (c->state != VDEC_CHN_STATE_CREATED || c->unique_id != unique_id || g_vdec_state != VDEC_STATE_READY) {
        VDEC_CHN_LOG(6, c, "is destroyed");
        return (int)VDEC_ERR_UNEXIST;
    }
    if (!c->recv_started) {
        VDEC_CHN_LOG(6, c, "is stop to recv stream");
        return (int)VDEC_ERR_NOT_PERM;
    }
    if (!c->stream_cb || !c->pts_cb) {
        VDEC_CHN_LOG(6, c, "stream buf is nullptr");
        return (int)VDEC_ERR_NOMEM;
    }
    u32 need = needed_len(c, s);
    // These limits match have_room: free space equal to need is enough for the stream ring, but
    // free index space equal to VDEC_INDEX_ROOM is not.
    if (valg_cb_free(c->stream_cb) < need || valg_cb_free(c->pts_cb) <= VDEC_INDEX_ROOM) {
        VDEC_CHN_LOG(4, c, "wake osal_up error datalen: %d usrlen:%d", (int)valg_cb_free(c->stream_cb), (int)need);
        return (int)VDEC_ERR_BUF_FULL;
    }
    return 0;
}

// Whether the whole of [addr, addr + size) is writable memory of the
// calling process, page for page: the engine writes every byte of an
// output, and a hole or the end of a mapping inside it would fault the
// engine partway through the picture.
static bool user_range_writable(u64 addr, u32 size)
{
    struct mm_struct *mm = current->mm;
    u64 end = addr + size, at = addr;
    // A thread without a user address space has no mm. The end < addr test catches a range that
    // wraps past the top of 64 bits, which would otherwise skip the loop and count as covered.
    if (!mm || !size || end < addr)
        return false;
    mmap_read_lock(mm);
    while (at < end) {
        struct vm_area_struct *vma = find_vma(mm, (unsigned long)at);
        // find_vma gives the first mapping that ends above at, which may also start above it; that
        // is a hole. For 0x3000 bytes at 0x10000 with mappings 0x10000-0x12000 and
        // 0x12000-0x14000, at moves to 0x12000, then 0x14000, and passes 0x13000. Were the second
        // to start at 0x12800, the loop would stop at 0x12000 and the result be false.
        if (!vma || vma->vm_start > at || !(vma->vm_flags & VM_WRITE))
            break;
        at = vma->vm_end;
    }
    mmap_read_unlock(mm);
    return at >= end;
}

static int vdec_check_mem(struct vdec_chn *c, const struct vdec_stream *s, const struct vdec_out_pic_info *o)
{
    u32 dev = c->chn_id / VDEC_CHN_PER_DEV;
    bool no_bytes = s->len == 0 || s->addr == 0;
    // A bare end-of-stream mark has no input to read and no picture to write, so neither address
    // is looked at.
    if (s->end_of_stream != 0 && no_bytes)
        return 0;
    // Video input is probed at its first and last byte only; a hole between them shows up later,
    // when the copy into the ring fails. For a JPEG the length is compared before 8 is added,
    // because the sum is 32 bits wide: 0xFFFFFFF8 + 8 would come out as 0.
    if (!no_bytes) {
        if (c->video_chn) {
            const u8 *a = (const u8 *)(uintptr_t)s->addr;
            u8 b;
            if (!osal_access_ok(0, a, s->len) || osal_copy_from_user(&b, a, 1) != 0 ||
                osal_copy_from_user(&b, a + s->len - 1, 1) != 0) {
                VDEC_CHN_LOG(3, c,
                             "stream input buf:0x****%04x****%04x can't access, please check:1. mem not alloced or "
                             "has been freed;2. make sure mem actual size should be:%u",
                             (u32)((s->addr >> 32) & 0xFFFF), (u32)(s->addr & 0xFFFF), s->len);
                return (int)VDEC_ERR_BADADDR_USER;
            }
        } else if (s->len > 0xFFFFFFFFu - 8 || dvpp_check_mem(dev, s->addr, s->len + 8, 0) != 0) {
            // The picture is mapped with the 8 spare bytes behind it, and the
            // end-of-image tail is zeroed and restored there: all of it must
            // be the caller's.
            VDEC_CHN_LOG(3, c, "stream input buf check failed!");
            return (int)VDEC_ERR_BADADDR_USER;
        }
    }
    // A JPEG always writes its output, a video picture only when display is 1. For other video
    // sends the output fields are not checked here.
    if ((!c->video_chn || s->display == 1) && (dvpp_check_mem(dev, o->buffer_addr, o->buffer_size, 0) != 0 ||
                                                 !user_range_writable(o->buffer_addr, o->buffer_size))) {
        VDEC_CHN_LOG(3, c, "output address check failed!");
        return (int)VDEC_ERR_BADADDR_USER;
    }
    return 0;
}

// Undoes the JPEG mappings of a send that failed partway. The rotate buffer goes first, even when
// no stream mapping exists. The size has to stay the len + 8 used to acquire it, and clearing
// stream_iova keeps a second call from releasing it twice.
static void release_iova(struct vdec_chn *c, const struct vdec_stream *s, struct vdec_out_buf *ob, void *kva)
{
    if (c->video_chn)
        return;
    jpegd_rotate_buffer_release(c, ob);
    if (!ob->stream_iova)
        return;
    media_mem_release_iova(&c->mem_file, (u64)s->len + 8, ob->stream_iova, kva);
    VDEC_CHN_LOG(6, c, "user viraddr:%pK size:%u release", (void *)(uintptr_t)s->addr, s->len + 8);
    ob->stream_iova = 0;
}

static void rate_tick(void)
{
    u64 (*clock)(void) = VDEC_SLOT(QM_ID_SYS, SYS_GET_SCHED_CLOCK, u64 (*)(void));
    if (!clock) {
        VDEC_LOG(3, "check function sys_get_sched_clock fail");
        return;
    }
    u64 now = clock();
    // Sends of every channel tick the window: one of them moves it on and
    // takes each channel's counts (the counters are shared with the
    // channels' own sends).
    u64 pre = __atomic_load_n(&g_send_stream_pre_time, __ATOMIC_RELAXED);
    if (now - pre <= 999999999ull)
        return;
    // Moving on by exactly one window keeps the windows in step: with pre 5000000000 and now
    // 6300000000, next is 6000000000. After a gap above two windows, say now 9000000000, it
    // restarts at now, so later sends do not close a run of stale windows.
    u64 next = now - pre > 2000000000ull ? now : pre + 1000000000ull;
    if (!__atomic_compare_exchange_n(&g_send_stream_pre_time, &pre, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    for (u32 i = 0; i < vdec_chn_bound(); i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        // Reading and zeroing are one step, so a send that adds to the counter at the same moment
        // is counted in this window or the next, never lost.
        c->stat.send_fps = __atomic_exchange_n(&c->sec_send_cnt, 0u, __ATOMIC_RELAXED);
        c->stat.send_rate = __atomic_exchange_n(&c->sec_send_len, 0ull, __ATOMIC_RELAXED);
    }
}

// Needs vdec_sem held and room already tested. The out buffer is registered before the bytes are
// written, and vdec_commit comes last, past all the failure returns. Each failure before it gives
// back what was taken so far.
static int vdec_send_stream_process(struct vdec_chn *c, struct vdec_stream *s, const struct vdec_out_pic_info *o,
                                    u32 orientation)
{
    struct vdec_out_buf ob;
    memset(&ob, 0, sizeof(ob));
    ob.send_time_us = vdec_now_us();
    void *jpeg_kva = NULL;
    if (!c->video_chn && s->addr && s->len) {
        u64 iova = 0;
        if (media_mem_acquire_iova(&c->mem_file, s->addr, (u64)s->len + 8, 1, &jpeg_kva, &iova) != 0) {
            VDEC_CHN_LOG(3, c, "iova convert viraddr failed.len:%u", s->len + 8);
            VDEC_CHN_LOG(3, c, "iova viraddr failed. ret = %d", (int)VDEC_ERR_ILLEGAL_PARAM);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        ob.stream_iova = iova;
        ob.iova_second = (u64)(uintptr_t)jpeg_kva;
        VDEC_CHN_LOG(6, c, "user viraddr:%pK size:%u acquire", (void *)(uintptr_t)s->addr, s->len + 8);
    }
    __atomic_fetch_add(&c->sec_send_len, (u64)(c->video_chn ? s->len : 1), __ATOMIC_RELAXED);
    __atomic_fetch_add(&c->sec_send_cnt, 1u, __ATOMIC_RELAXED);
    ob.width = o->width;
    ob.height = o->height;
    ob.width_stride = o->width_stride;
    ob.height_stride = o->height_stride;
    ob.buffer_size = o->buffer_size;
    ob.buffer_addr = o->buffer_addr;
    ob.valid = 1;
    ob.stream_len = c->video_chn ? s->len : s->len + 8;
    ob.pts = s->pts;
    ob.end_of_frame = s->end_of_frame;
    ob.end_of_stream = s->end_of_stream;
    ob.display = s->display;
    ob.addr = s->addr;
    ob.pixel_format = o->pixel_format;
    if (!c->video_chn && s->addr && s->len) {
        int rr = jpegd_config_rotate_data(c, orientation, &ob, o);
        if (rr != 0) {
            release_iova(c, s, &ob, jpeg_kva);
            return rr;
        }
    }
    rate_tick();
    // For video an address with zero length also counts as no bytes, which leads to the bare
    // end-of-stream path below.
    bool no_bytes = s->addr == 0 || (c->video_chn && s->len == 0);
    bool registered = false;
    if (!no_bytes) {
        ob.eos_no_stream = 0;
        if (vdec_out_buffer_list_add_buffer(c->chn_id, &ob) != 0) {
            VDEC_CHN_LOG(3, c, "add out buffer fail");
            release_iova(c, s, &ob, jpeg_kva);
            return (int)VDEC_ERR_BUF_FULL;
        }
        registered = true;
        c->stat.mpi_snd_num++;
        dvpp_dot_update(QM_ID_VDEC, c->chn_id, 0);
        c->stat.mpi_snd_len += s->len;
        u32 n = c->video_chn ? s->len : 1;
        // On a failed copy the entry just added must come off the out-buffer list again, or it
        // would stand for a picture that never arrived.
        if (n && valg_cb_write_pack_user(c->stream_cb, (const void *)(uintptr_t)s->addr, n) != 0) {
            VDEC_CHN_LOG(3, c, "osal_copy_from_user err (len : %d)!", (int)n);
            if (registered)
                vdec_out_buffer_list_dec_buffer(c->chn_id);
            release_iova(c, s, &ob, jpeg_kva);
            return (int)VDEC_ERR_BADADDR_USER;
        }
        if (!c->video_chn)
            osal_atomic_inc_return(&c->jpegd_send_count);
    }
    if (s->end_of_stream == 1) {
        // Without bytes nothing was registered above, so the mark gets an entry of its own,
        // flagged eos_no_stream. Only video gets here, as vdec_send_stream clears the flag for
        // JPEG, so there is no mapping to release.
        if (no_bytes) {
            ob.eos_no_stream = 1;
            if (vdec_out_buffer_list_add_buffer(c->chn_id, &ob) != 0) {
                VDEC_CHN_LOG(3, c, "add out buffer fail");
                return (int)VDEC_ERR_BUF_FULL;
            }
        }
        vdec_frame_copy_end_code(c, s, &ob);
        ob.reserved0 = 0;
        vdec_stream_copy_end_code(c, &ob);
    } else {
        vdec_frame_copy_end_code(c, s, &ob);
    }
    vdec_commit(c);
    return 0;
}

// Latency of the request from the caller's own time stamp.
static void record_ioctl_time(struct vdec_chn *c, u64 user_send_time, const osal_timespec64_t *entry)
{
    u64 t = (u64)entry->tv_sec * 1000000ull + (u64)entry->tv_nsec / 1000;
    // Both times are in microseconds. A stamp later than entry wraps to a huge value and is
    // dropped by the limit below: 5000250 - 5000100 records 150, while 5000250 - 5000300 is
    // ignored.
    u64 elapsed = t - user_send_time;
    if (elapsed > 100000000ull)
        return;
    struct vdec_chn_stat *st = &c->stat;
    st->latency_cnt++;
    // The average restarts after 1000 samples, so the 1001st becomes the first of a new run and
    // old latencies stop weighing on it.
    if (st->latency_cnt > 1000 || st->latency_cnt == 1) {
        st->latency_cnt = 1;
        st->latency_sum = st->latency_avg = elapsed;
    } else {
        st->latency_sum += elapsed;
        st->latency_avg = st->latency_sum / st->latency_cnt;
    }
}

// Never returns 0: the caller gets the full-buffer code or the timer's error. stream_full is what
// the tandra check (64) and the timer (68) both test and clear under stream_spin_lock, so one full
// spell yields one of the two events.
static int vdec_mpi_handle_input_full(struct vdec_chn *c, s32 ms)
{
    c->stream_full = 1;
    c->stat.input_full = 1;
    c->stat.input_full_cnt++;
    // The send never blocks here: event 64 tells of new room, event 68 of
    // the time-out when the ring is still full then.
    if (ms < 1)
        return (int)VDEC_ERR_BUF_FULL;
    int r = vdec_mpi_setup_timer(c, (u32)ms);
    return r != 0 ? r : (int)VDEC_ERR_BUF_FULL;
}

int vdec_send_stream(s32 idx, struct vdec_stream *s, const struct vdec_out_pic_info *out, const u8 ctrl[32])
{
    osal_timespec64_t entry;
    // Taken before the semaphore and any wait for room, so the recorded latency covers the
    // request's way in and not the time spent blocked here.
    osal_ktime_get_raw_ts64(&entry);
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    if (!s || !out || !ctrl) {
        VDEC_LOG(3, "Error 0x%x: null ptr", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    u32 orientation, out_null;
    s32 ms;
    u64 user_send_time;
    memcpy(&orientation, ctrl + 0, 4);
    memcpy(&ms, ctrl + 8, 4);
    memcpy(&user_send_time, ctrl + 16, 8);
    memcpy(&out_null, ctrl + 24, 4);
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (osal_down(&c->vdec_sem) != 0) {
        VDEC_LOG(3, "can't not lock sem!");
        return VDEC_ERR_RESTART;
    }
    // The channel's kind and state are read under its semaphore: a create
    // on the same index may be filling the record.
    if (!c->video_chn && c->state == VDEC_CHN_STATE_CREATED) {
        if (orientation < 1 || orientation > 8) {
            VDEC_LOG(3, "check orientation failed, chnl id = %u, orientation = %u.", (u32)idx, orientation);
            osal_up(&c->vdec_sem);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        VDEC_CHN_LOG(6, c, "rotate direction:%u", orientation);
    }
// Usable only while vdec_sem is held, since it releases it before returning.
#define FAIL(code, ...)                          \
    do {                                         \
        VDEC_CHN_LOG(3, c, __VA_ARGS__);         \
        osal_up(&c->vdec_sem);                   \
        return (int)(code);                      \
    } while (0)
    if (out_null == 1) {
        VDEC_CHN_LOG(6, c, "out_pic_info is nullptr");
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_NULL_PTR;
    }
    if (c->state != VDEC_CHN_STATE_CREATED)
        FAIL(VDEC_ERR_UNEXIST, "not create!");
    if (c->video_chn && s->display == 1) {
        if (c->chn_param.compress_mode == 3 && (out->pixel_format == 18 || out->pixel_format == 19))
            FAIL(VDEC_ERR_ILLEGAL_PARAM, "qfbc mode not support 420 10bit out");
        r = vdec_check_resize_param(s, out, idx);
        if (r != 0) {
            osal_up(&c->vdec_sem);
            return r;
        }
    }
    if (!c->recv_started)
        FAIL(VDEC_ERR_NOT_PERM, "not start to receive stream!");
    if (ms < -1)
        FAIL(VDEC_ERR_ILLEGAL_PARAM, "milli_sec %d is illegal!", (int)ms);
    if (s->end_of_stream > 1)
        FAIL(VDEC_ERR_ILLEGAL_PARAM, "end_of_stream %d is invalid!", (int)s->end_of_stream);
    if (s->display > 1)
        FAIL(VDEC_ERR_ILLEGAL_PARAM, "display %d is invalid!", (int)s->display);
    if ((s->len == 0 || s->addr == 0) && s->end_of_stream == 0)
        FAIL(VDEC_ERR_ILLEGAL_PARAM, "stream len can't be zero!");
    r = vdec_check_mem(c, s, out);
    if (r != 0) {
        osal_up(&c->vdec_sem);
        return r;
    }
    // The stream ends before anything was sent, so there is nothing to drain: event 66 goes out at
    // once and the rings stay untouched.
    if (s->end_of_stream == 1 && c->first_send && c->tandra_mode == 1 && c->video_chn && !c->send_timer_on) {
        c->first_send = 0;
        c->stat.eos_num++;
        c->stat.eos_events++;
        osal_up(&c->vdec_sem);
        vdec_submit_event(c, 66);
        return 0;
    }
    c->last_milli_sec = ms;
    // A timer left from an earlier full send would otherwise report a time-out during this one.
    if (c->send_timer_on && c->send_timer_armed)
        vdec_mpi_stop_timer(c);
    u32 need = needed_len(c, s);
    // A send larger than the ring can ever hold (its reserve kept free)
    // would wait for ever: it is refused at once.
    if (!c->stream_cb || c->stream_cb->buf_len - c->stream_cb->reserve < need)
        FAIL(VDEC_ERR_ILLEGAL_PARAM, "vdec_stream buffer is not enough! stream_buf_size = %d, len = %d.",
             c->stream_cb ? (int)c->stream_cb->buf_len : 0, (int)s->len);
    if (!have_room(c, need)) {
        if (c->send_timer_on) {
            r = vdec_mpi_handle_input_full(c, ms);
            osal_up(&c->vdec_sem);
            return r;
        }
        if (ms == 0) {
            // Setting stream_full lets the tandra pass announce new room with event 64, though no
            // timer is armed.
            if (c->video_chn && c->tandra_mode == 1) {
                c->stream_full = 1;
                c->stat.input_full = 1;
                c->stat.input_full_cnt++;
            }
            VDEC_CHN_LOG(4, c, "file mode is no block and buff full!");
            osal_up(&c->vdec_sem);
            return (int)VDEC_ERR_BUF_FULL;
        }
        struct send_wait_ctx w = {c, c->unique_id, need};
        osal_up(&c->vdec_sem);
        r = wait_for_room(c, ms, &w);
        if (r != 0)
            return r;
        if (osal_down(&c->vdec_sem) != 0)
            return VDEC_ERR_RESTART;
        r = vdec_stream_wait_check(c, s, w.unique_id);
        if (r != 0) {
            osal_up(&c->vdec_sem);
            return r;
        }
    }
#undef FAIL
    // For JPEG the mark is only counted. Clearing it in the caller's structure sends the picture
    // down the ordinary path, and the log line below then shows is_eos 0.
    if (!c->video_chn && s->end_of_stream == 1) {
        c->stat.eos_num++;
        s->end_of_stream = 0;
    }
    r = vdec_send_stream_process(c, s, out, orientation);
    VDEC_CHN_LOG(6, c, "sending pts %llu is_eos %d finished %d bytes %d bytes in buffer", (unsigned long long)s->pts,
                 (int)s->end_of_stream, (int)s->len, (int)valg_cb_used(c->stream_cb));
    // An end of stream that cannot be reported yet goes out from the tandra
    // thread once everything before it has drained.
    if (r == 0 && c->tandra_mode == 1 && c->video_chn && s->end_of_stream == 1 && vdec_submit_eos_event(c) != 0)
        c->eos_pending = 1;
    c->first_send = 0;
    record_ioctl_time(c, user_send_time, &entry);
    // A JPEG send starts its picture (or wakes the channel's JPEG thread
    // for it) once the semaphore is let go; what names the channel is read
    // under it.
    bool jpeg = !c->video_chn;
    u32 jpeg_chn = c->chn_id, jpeg_vf = c->vf_id;
    if (jpeg)
        c->stat.proc.jpegd.send_stream++;
    // A video channel's firmware is woken while the channel is still held,
    // so that a destroy, which takes the firmware channel down and clears
    // its id, cannot come between reading the id and the wake.
    if (!jpeg)
        vdec_wake_up_thread(c);
    osal_up(&c->vdec_sem);
    if (jpeg)
        vdec_jpegd_send_kick(jpeg_chn, jpeg_vf);
    return r;
}
