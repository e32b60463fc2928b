// The video decoding firmware model: registry module 35, firmware channels
// driven by vfmw_control, a worker per started channel that pulls the
// decoder's stream ring through the read and release callbacks,
// reassembles the access units and decodes them (tarnwyn_dec.cpp), and the
// out-buffer rings of every decoder channel.
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "tarnwyn.h"
#include "tarnwyn_dec.h"
#include "tenmire.h"
#include "ulvaris.h"

static_assert(sizeof(struct vfmw_init_param) == 80, "init record");
static_assert(sizeof(struct vfmw_create_param) == 528, "create record");
static_assert(sizeof(struct vfmw_chan_cfg) == 140, "configuration record");
static_assert(sizeof(struct vfmw_stream_intf) == 24, "stream interface record");
static_assert(sizeof(struct vfmw_frame_intf) == 32, "frame interface record");
static_assert(sizeof(struct vdec_out_buf) == VDEC_OUT_BUF_LEN, "out-buffer record");
static_assert(offsetof(struct vdec_out_buf, eos_no_stream) == 56, "out buffer");
static_assert(offsetof(struct vdec_out_buf, pts) == 88, "out buffer");
static_assert(offsetof(struct vdec_out_buf, pixel_format) == 124, "out buffer");
static_assert(offsetof(struct vdec_out_buf, stream_iova) == 208, "out buffer");
static_assert(offsetof(struct vdec_out_buf, orientation) == 308, "out buffer");
static_assert(offsetof(struct vfmw_chan_cfg, stream_buf_size) == 100, "configuration");
static_assert(offsetof(struct vfmw_chan_cfg, frame_buf_size) == 136, "configuration");
static_assert(offsetof(struct vfmw_create_param, mem) == 424, "create record");
static_assert(offsetof(struct vfmw_create_param, stream_mem_type) == 520, "create record");

int g_is_depend_vfmw;
EXPORT_SYMBOL(g_is_depend_vfmw);

static unsigned int vdh_num = 2;
module_param(vdh_num, uint, 0444);

#define FW_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VFMW, "Vfmw", fmt, ##__VA_ARGS__)

#define VDEC_CHN_MAX 512u
#define VDEC_ERR_BUF_EMPTY 0xA005800Eu
#define SMMU_ENTRY_LEN 24u
#define SMMU_ENTRY_SID 4u
#define SMMU_ENTRY_PASID 8u
#define SMMU_NUM_OFF 384u

// ---------------------------------------------------------------- command log and failures
#define LOG_LINES 4096
#define LOG_LINE_LEN 48
// The newest LOG_LINES lines, in a ring: g_log_first is the oldest.
static DEFINE_MUTEX(g_log_lock);
static char g_log[LOG_LINES][LOG_LINE_LEN];
static int g_log_first, g_log_n;

static void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_line(const char *fmt, ...)
{
    va_list ap;
    mutex_lock(&g_log_lock);
    int slot = (g_log_first + g_log_n) % LOG_LINES;
    if (g_log_n == LOG_LINES)
        g_log_first = (g_log_first + 1) % LOG_LINES;  // the oldest line goes
    else
        g_log_n++;
    va_start(ap, fmt);
    vsnprintf(g_log[slot], LOG_LINE_LEN, fmt, ap);
    va_end(ap);
    mutex_unlock(&g_log_lock);
}

int tarnwyn_log(char *buf, int cap)
{
    int len = 0;
    if (!buf || cap <= 0)
        return 0;
    buf[0] = '\0';
    mutex_lock(&g_log_lock);
    for (int i = 0; i < g_log_n; i++) {
        int n = snprintf(buf + len, (size_t)(cap - len), "%s%s", len ? "\n" : "", g_log[(g_log_first + i) % LOG_LINES]);
        if (n < 0 || n >= cap - len)
            break;
        len += n;
    }
    mutex_unlock(&g_log_lock);
    return len;
}
EXPORT_SYMBOL(tarnwyn_log);

void tarnwyn_log_clear(void)
{
    mutex_lock(&g_log_lock);
    g_log_first = 0;
    g_log_n = 0;
    mutex_unlock(&g_log_lock);
}
EXPORT_SYMBOL(tarnwyn_log_clear);

static DEFINE_SPINLOCK(g_fail_lock);
static int g_fail_cmd, g_fail_err, g_fail_count;

void tarnwyn_fail(int cmd, int err, int count)
{
    spin_lock(&g_fail_lock);
    g_fail_cmd = cmd;
    g_fail_err = err;
    g_fail_count = count;
    spin_unlock(&g_fail_lock);
}
EXPORT_SYMBOL(tarnwyn_fail);

// The injected answer of `cmd`, or 0.
static int injected(int cmd)
{
    int r = 0;
    spin_lock(&g_fail_lock);
    if (g_fail_count > 0 && g_fail_cmd == cmd) {
        g_fail_count--;
        r = g_fail_err;
    }
    spin_unlock(&g_fail_lock);
    return r;
}

// ---------------------------------------------------------------- DMA
static DEFINE_SPINLOCK(g_dma_lock);
static tarnwyn_dma_fn g_dma_fn;
static void *g_dma_ctx;

void tarnwyn_set_dma(tarnwyn_dma_fn fn, void *ctx)
{
    spin_lock(&g_dma_lock);
    g_dma_fn = fn;
    g_dma_ctx = ctx;
    spin_unlock(&g_dma_lock);
}
EXPORT_SYMBOL(tarnwyn_set_dma);

// Bytes at a device address of a channel through the DMA port.
static int dma(u32 sid, u32 ssid, u64 addr, void *buf, size_t len, bool write)
{
    spin_lock(&g_dma_lock);
    tarnwyn_dma_fn fn = g_dma_fn;
    void *ctx = g_dma_ctx;
    spin_unlock(&g_dma_lock);
    if (!fn)
        return -ENODEV;
    return fn(ctx, sid, ssid, addr, buf, len, write);
}
static int dma_write(u32 sid, u32 ssid, u64 addr, const void *buf, size_t len)
{
    return dma(sid, ssid, addr, const_cast<void *>(buf), len, true);
}
static int dma_read(u32 sid, u32 ssid, u64 addr, void *buf, size_t len) { return dma(sid, ssid, addr, buf, len, false); }

static tarnwyn_open_fn g_open_fn;
static tarnwyn_close_fn g_close_fn;
static void *g_open_ctx;

void tarnwyn_set_in_place(tarnwyn_open_fn open, tarnwyn_close_fn close, void *ctx)
{
    spin_lock(&g_dma_lock);
    g_open_fn = open && close ? open : NULL;
    g_close_fn = open && close ? close : NULL;
    g_open_ctx = open && close ? ctx : NULL;
    spin_unlock(&g_dma_lock);
}
EXPORT_SYMBOL(tarnwyn_set_in_place);

// A range of a channel's device space opened for writing in place, or
// null; the access remembers the close it needs.
static u8 *dma_open(u32 sid, u32 ssid, u64 addr, size_t len, struct fw_dma_access *a)
{
    spin_lock(&g_dma_lock);
    tarnwyn_open_fn open = g_open_fn;
    a->close = g_close_fn;
    a->ctx = g_open_ctx;
    spin_unlock(&g_dma_lock);
    a->access = NULL;
    u8 *host = NULL;
    if (open)
        a->access = open(a->ctx, sid, ssid, addr, len, true, &host);
    return a->access ? host : NULL;
}
static void dma_close(struct fw_dma_access *a)
{
    if (a->access)
        a->close(a->ctx, a->access);
    a->access = NULL;
}

// The decoder's event callback, from the last firmware init.
static DEFINE_SPINLOCK(g_event_lock);
static vfmw_event_fn g_event_cb;
static vfmw_event_fn event_cb(void)
{
    spin_lock(&g_event_lock);
    vfmw_event_fn fn = g_event_cb;
    spin_unlock(&g_event_lock);
    return fn;
}

// Tests of the stream side alone keep the units instead of decoding them.
static bool g_keep_units;
void tarnwyn_keep_units(bool keep) { __atomic_store_n(&g_keep_units, keep, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(tarnwyn_keep_units);

// ---------------------------------------------------------------- video decoding cores
// Each device has as many video decoding cores as the system reports for
// its chip (at most the 12 of a core-to-VF row). A core belongs to a VF
// once vfmw_hardware_calc_init reserved it, else to the physical function
// (VF 0). A core decodes one picture at a time, and a channel's pictures
// run only on cores its VF owns; a channel waits for one of them while
// they are all busy. Under g_core_lock; g_core_wq is woken when a core is
// freed or changes hands.
#define FW_DEV_NUM 2u
static DEFINE_SPINLOCK(g_core_lock);
static DECLARE_WAIT_QUEUE_HEAD(g_core_wq);
static u32 g_core_owner[FW_DEV_NUM][VFMW_CORE_TABLE_WORDS];
static bool g_core_busy[FW_DEV_NUM][VFMW_CORE_TABLE_WORDS];
static u32 g_core_pictures[FW_DEV_NUM][VFMW_CORE_TABLE_WORDS];
static u32 g_core_next[FW_DEV_NUM];  // where the next search for a free core starts

static u32 cores_per_dev(void)
{
    u32 n = vdec_get_ip_num_per_device();
    return n < VFMW_CORE_TABLE_WORDS ? n : VFMW_CORE_TABLE_WORDS;
}

// Cores of the device the VF owns; g_core_lock held.
static u32 cores_owned(u32 dev, u32 vf)
{
    u32 n = 0, total = cores_per_dev();
    for (u32 i = 0; i < total; i++)
        n += g_core_owner[dev][i] == vf;
    return n;
}

// The device's row as the decoder keeps it: the owner of each of its
// first `len` cores (0 past the device's cores); g_core_lock held.
static void fill_row(u32 dev, u32 *table, u32 len)
{
    u32 total = cores_per_dev();
    for (u32 i = 0; i < len; i++)
        table[i] = i < total ? g_core_owner[dev][i] : 0;
}

// ---------------------------------------------------------------- firmware channels
struct fw_unit {
    struct list_head node;
    struct tarnwyn_unit u;
};

struct fw_chan {
    s32 id;
    u32 vdec_chn;
    u32 pid;
    u32 usr_chn;
    u32 vf_id;
    u32 sid;
    u32 ssid;
    u32 configured;
    struct vfmw_chan_cfg cfg;
    vfmw_read_stream_fn read_stream;
    vfmw_release_stream_fn release_stream;
    struct vfmw_frame_intf frame_intf;
    // The worker and what it shares with the control path, under `lock`.
    struct task_struct *worker;
    wait_queue_head_t wq;
    spinlock_t lock;
    bool wake;
    bool paused;
    bool stop;
    bool parked;
    u8 *partial;
    u32 partial_len;
    u32 partial_cap;
    struct list_head units;
    u32 units_bytes;
    struct tarnwyn_counts counts;
    // Decoding: created by the worker at the first unit, freed with the
    // worker stopped; the pointer is read by the test hooks under `lock`.
    struct fw_dec *dec;
    bool fail_pending;
    u32 fail_skip, fail_code;
    // Stream bytes read and kept unreleased (a test hook): `hold_back`
    // asked for under `lock`; the worker's own piece record of the bytes
    // it keeps, their count, and where they start.
    u32 hold_back;
    u8 held_rec[VFMW_READ_REC_LEN];
    u32 held_len;
    // The video core the worker's current picture runs on, -1 for none
    // (the worker's own).
    int core;
};

static DEFINE_MUTEX(g_chan_lock);  // the channel table and each channel's worker start and stop
static struct fw_chan *g_chan[VFMW_MAX_CHAN];
static int g_inited;  // vfmw_init calls not yet matched by vfmw_exit
// The largest picture of the last init record: the decoders made after it
// give up the sequences beyond it.
static u32 g_max_pic_width, g_max_pic_height;

// A count of the worker's, read by tarnwyn_counts under the channel lock.
static void bump(struct fw_chan *c, u32 *field)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    (*field)++;
    spin_unlock_irqrestore(&c->lock, flags);
}

static struct fw_chan *chan_get(s32 id)
{
    if (id < 0 || id >= (s32)VFMW_MAX_CHAN)
        return NULL;
    return g_chan[id];
}

// ---------------------------------------------------------------- a picture's core
#define CORE_NONE (-1)  // the channel's VF owns no core of its device
#define CORE_STOP (-2)  // the channel stopped while it waited for one

static u32 chan_dev(const struct fw_chan *c) { return c->vdec_chn / VFMW_CHN_PER_DEV; }

static bool chan_stopping(struct fw_chan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool stop = c->stop;
    spin_unlock_irqrestore(&c->lock, flags);
    return stop;
}

// One try for a free core of the channel's VF, starting after the core
// last handed out on the device so that the VF's cores take turns: true
// with *got the core (marked busy, counted when `count`), CORE_NONE or
// CORE_STOP; false while every core of the VF is busy.
static bool core_try(struct fw_chan *c, bool count, int *got)
{
    u32 dev = chan_dev(c);
    unsigned long flags;
    spin_lock_irqsave(&g_core_lock, flags);
    u32 total = cores_per_dev(), owned = 0;
    for (u32 k = 0; k < total; k++) {
        u32 i = (g_core_next[dev] + k) % total;
        if (g_core_owner[dev][i] != c->vf_id)
            continue;
        owned++;
        if (g_core_busy[dev][i])
            continue;
        g_core_busy[dev][i] = true;
        if (count)
            g_core_pictures[dev][i]++;
        g_core_next[dev] = (i + 1) % total;
        spin_unlock_irqrestore(&g_core_lock, flags);
        *got = (int)i;
        return true;
    }
    spin_unlock_irqrestore(&g_core_lock, flags);
    if (owned == 0) {
        *got = CORE_NONE;
        return true;
    }
    if (chan_stopping(c)) {
        *got = CORE_STOP;
        return true;
    }
    return false;
}

// A core of the channel's VF for the worker's next picture, waiting while
// they are all busy: the core, CORE_NONE or CORE_STOP.
static int core_take(struct fw_chan *c, bool count)
{
    int got = CORE_NONE;
    if (chan_dev(c) >= FW_DEV_NUM)
        return CORE_NONE;
    wait_event(g_core_wq, core_try(c, count, &got));
    return got;
}

static void core_put(struct fw_chan *c, int core)
{
    if (core < 0)
        return;
    unsigned long flags;
    spin_lock_irqsave(&g_core_lock, flags);
    g_core_busy[chan_dev(c)][core] = false;
    spin_unlock_irqrestore(&g_core_lock, flags);
    // Reaches only workers waiting for a core (none: no thread woken).
    wake_up_all(&g_core_wq);
}

static void drop_held(struct fw_chan *c)
{
    LIST_HEAD(gone);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    list_splice_init(&c->units, &gone);
    c->units_bytes = 0;
    c->partial_len = 0;
    c->held_len = 0;
    spin_unlock_irqrestore(&c->lock, flags);
    struct fw_unit *u, *n;
    list_for_each_entry_safe(u, n, &gone, node) {
        list_del(&u->node);
        kfree(u->u.data);
        kfree(u);
    }
}

static const u8 k_marker[8] = {'Q', 'V', 'P', 'I', 'C', 'E', 'N', 'D'};

// Length of the end code that `data` ends with for the standard (0 none);
// *eos is set for an end-of-stream code.
static u32 end_code_len(u32 standard, const u8 *data, u32 len, bool *eos)
{
    *eos = false;
    u32 code = standard == VFMW_STD_HEVC ? 16u : 15u;
    if (len < code)
        return 0;
    const u8 *p = data + len - code;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[code - 3] != 0 || p[code - 2] != 0 || p[code - 1] != 1)
        return 0;
    u32 head = standard == VFMW_STD_HEVC ? 5u : 4u;
    if (memcmp(p + head, k_marker, sizeof(k_marker)) != 0)
        return 0;
    if (standard == VFMW_STD_HEVC) {
        if (p[4] != 0x01)
            return 0;
        if (p[3] == 0x62)
            *eos = true;
        else if (p[3] != 0x60)
            return 0;
    } else {
        if (p[3] == 0x0B)
            *eos = true;
        else if (p[3] != 0x1E)
            return 0;
    }
    return code;
}

static int grow_partial(struct fw_chan *c, u32 add)
{
    u32 need = c->partial_len + add;
    if (need <= c->partial_cap)
        return 0;
    u32 cap = c->partial_cap ? c->partial_cap : 4096;
    while (cap < need)
        cap *= 2;
    u8 *p = (u8 *)kmalloc(cap, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    if (c->partial_len)
        memcpy(p, c->partial, c->partial_len);
    kfree(c->partial);
    c->partial = p;
    c->partial_cap = cap;
    return 0;
}

static bool retry_due(struct fw_chan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool due = c->stop || c->wake;
    spin_unlock_irqrestore(&c->lock, flags);
    return due;
}

// A refused frame request is tried again after a wake-up (command 27) or
// 10 ms; true when the channel stops.
// The picture's core is free meanwhile: the wait is for the decoder
// channel (its application fetching pictures), and other channels of the
// VF may decode on the core. The picture goes on on a core of the VF
// again (its own, or the first another channel leaves).
static bool wait_retry(void *ctx)
{
    struct fw_chan *c = (struct fw_chan *)ctx;
    int core = c->core;
    core_put(c, core);
    c->core = CORE_NONE;
    wait_event_timeout(c->wq, retry_due(c), msecs_to_jiffies(10));
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool stop = c->stop;
    c->wake = false;
    spin_unlock_irqrestore(&c->lock, flags);
    if (core >= 0 && !stop) {
        int again = core_take(c, false);
        // A VF that lost its cores meanwhile (taken down) ends the picture
        // on none.
        c->core = again >= 0 ? again : CORE_NONE;
        stop = again == CORE_STOP;
    }
    return stop;
}

// The channel's decoder, made at its first unit; null when the channel
// keeps its units (or has no frame interface).
static struct fw_dec *decoder(struct fw_chan *c)
{
    if (__atomic_load_n(&g_keep_units, __ATOMIC_RELAXED) || !fw_dec_available() || !c->frame_intf.alloc_frame)
        return NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    struct fw_dec *d = c->dec;
    bool fail = c->fail_pending;
    u32 skip = c->fail_skip, code = c->fail_code;
    c->fail_pending = false;
    spin_unlock_irqrestore(&c->lock, flags);
    if (!d) {
        struct fw_dec_host h;
        memset(&h, 0, sizeof(h));
        h.chan_id = c->id;
        h.vdec_chn = c->vdec_chn;
        h.standard = c->cfg.standard;
        h.ref_num = c->cfg.ref_frame_num;
        h.max_width = __atomic_load_n(&g_max_pic_width, __ATOMIC_RELAXED);
        h.max_height = __atomic_load_n(&g_max_pic_height, __ATOMIC_RELAXED);
        h.sid = c->sid;
        h.ssid = c->ssid;
        h.frame_intf = c->frame_intf;
        h.event = event_cb();
        h.dma_write = dma_write;
        h.dma_open = dma_open;
        h.dma_close = dma_close;
        h.wait_retry = wait_retry;
        h.ctx = c;
        d = fw_dec_create(&h);
        if (!d) {
            FW_LOG(3, "chan %d: no decoder", c->id);
            return NULL;
        }
        spin_lock_irqsave(&c->lock, flags);
        c->dec = d;
        spin_unlock_irqrestore(&c->lock, flags);
    }
    if (fail)
        fw_dec_fail_picture(d, skip, code);
    return d;
}

// With the worker stopped: every picture goes back, images are forgotten.
static void drop_decoder(struct fw_chan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    struct fw_dec *d = c->dec;
    c->dec = NULL;
    spin_unlock_irqrestore(&c->lock, flags);
    fw_dec_destroy(d);
    fw_images_drop(c->id);
}

// One entry finished: a picture entry takes the head out buffer; the unit
// is decoded, or kept on the channel's list with its end code stripped.
static void finish_unit(struct fw_chan *c, u64 pts)
{
    bool eos = false;
    u32 strip = end_code_len(c->cfg.standard, c->partial, c->partial_len, &eos);
    u32 len = c->partial_len - strip;
    bool stream_end = eos && len == 0;
    struct vdec_out_buf ob;
    bool have_ob = false;
    if (!stream_end) {
        have_ob = vdec_out_buffer_list_read_head(c->vdec_chn, &ob) == 0;
        if (vdec_out_buffer_list_head_inc(c->vdec_chn) == 0)
            bump(c, &c->counts.out_bufs_taken);
    }
    struct fw_dec *d = decoder(c);
    if (d) {
        if (len) {
            int core = core_take(c, true);
            if (core == CORE_NONE) {
                // The VF has no video core (it was taken down under a
                // running channel): the picture is given up, its out
                // buffer goes back with the error.
                FW_LOG(3, "chan %d: vf %u has no video core on device %u, picture given up", c->id, c->vf_id,
                       chan_dev(c));
                fw_dec_give_up(d, have_ob ? &ob : NULL, VFMW_ERR_NO_CORE);
            } else if (core >= 0) {
                c->core = core;
                fw_dec_unit(d, c->partial, len, pts, have_ob ? &ob : NULL);
                core_put(c, c->core);
                c->core = CORE_NONE;
            }
            // CORE_STOP: the channel stops; the unit goes with what it holds.
        } else if (have_ob)
            fw_dec_unit(d, NULL, 0, pts, &ob);  // an empty picture entry gives its buffer up
        if (eos)
            fw_dec_end(d);
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        c->partial_len = 0;
        if (len || stream_end)
            c->counts.units++;
        spin_unlock_irqrestore(&c->lock, flags);
        return;
    }
    struct fw_unit *u = NULL;
    if (len > 0 || stream_end) {
        u = (struct fw_unit *)kzalloc(sizeof(*u), GFP_KERNEL);
        if (u && len) {
            u->u.data = (u8 *)kmalloc(len, GFP_KERNEL);
            if (!u->u.data) {
                kfree(u);
                u = NULL;
            } else {
                memcpy(u->u.data, c->partial, len);
            }
        }
        if (!u)
            FW_LOG(3, "chan %d: no memory for a unit of %u bytes, unit dropped", c->id, len);
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->partial_len = 0;
    if (u) {
        u->u.pts = pts;
        u->u.len = len;
        u->u.eos = stream_end ? 1 : 0;
        list_add_tail(&u->node, &c->units);
        c->units_bytes += len;
        c->counts.units++;
    }
    spin_unlock_irqrestore(&c->lock, flags);
}

// Releases `len` stream bytes of a piece record starting at its address.
static void release_bytes(struct fw_chan *c, const u8 *piece, u32 len)
{
    u8 rec[VFMW_READ_REC_LEN];
    memcpy(rec, piece, sizeof(rec));
    memcpy(rec + VFMW_READ_LEN_OFF, &len, 4);
    if (c->release_stream((s32)c->vdec_chn, rec) == 0)
        bump(c, &c->counts.releases);
    else
        bump(c, &c->counts.release_errors);
}

// Releases a piece just read, in read order after the bytes kept from the
// pieces before it. When the test asked to keep bytes back, the last
// `hold_back` bytes of the piece (at most all of it) stay read and
// unreleased until the next piece, the hook's next call or a stop.
static void release_piece(struct fw_chan *c, const u8 *rec)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 hold = c->hold_back;
    spin_unlock_irqrestore(&c->lock, flags);
    if (c->held_len) {
        release_bytes(c, c->held_rec, c->held_len);
        c->held_len = 0;
    }
    u32 len;
    memcpy(&len, rec + VFMW_READ_LEN_OFF, 4);
    if (hold == 0) {
        if (c->release_stream((s32)c->vdec_chn, (void *)rec) == 0)
            bump(c, &c->counts.releases);
        else
            bump(c, &c->counts.release_errors);
        return;
    }
    u32 keep = hold < len ? hold : len;
    if (len > keep)
        release_bytes(c, rec, len - keep);
    if (keep) {
        // A piece never wraps the ring: the kept bytes follow the released
        // ones at the piece's own address.
        memcpy(c->held_rec, rec, sizeof(c->held_rec));
        u64 iova, kva;
        memcpy(&iova, rec + VFMW_READ_IOVA_OFF, 8);
        memcpy(&kva, rec + VFMW_READ_KVA_OFF, 8);
        iova += len - keep;
        kva += len - keep;
        memcpy(c->held_rec + VFMW_READ_IOVA_OFF, &iova, 8);
        memcpy(c->held_rec + VFMW_READ_KVA_OFF, &kva, 8);
        c->held_len = keep;
    }
}

// Gives back the bytes kept unreleased once the test no longer asks for
// them; the worker's own step.
static void release_kept(struct fw_chan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 hold = c->hold_back;
    spin_unlock_irqrestore(&c->lock, flags);
    if (c->held_len && hold == 0) {
        release_bytes(c, c->held_rec, c->held_len);
        c->held_len = 0;
    }
}

// Pulls everything the ring holds: each piece is read at its device
// address, released in read order, and added to the unit it belongs to.
static void drain(struct fw_chan *c)
{
    u8 rec[VFMW_READ_REC_LEN];
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        bool go = !c->stop && !c->paused;
        spin_unlock_irqrestore(&c->lock, flags);
        if (!go)
            return;
        release_kept(c);
        memset(rec, 0, sizeof(rec));
        int r = c->read_stream((s32)c->vdec_chn, rec);
        if (r != 0) {
            if ((u32)r != VDEC_ERR_BUF_EMPTY) {
                bump(c, &c->counts.read_errors);
                FW_LOG(4, "chan %d: stream read failed 0x%x", c->id, (u32)r);
            }
            return;
        }
        bump(c, &c->counts.reads);
        u64 iova, pts;
        u32 len;
        memcpy(&iova, rec + VFMW_READ_IOVA_OFF, 8);
        memcpy(&len, rec + VFMW_READ_LEN_OFF, 4);
        memcpy(&pts, rec + VFMW_READ_PTS_OFF, 8);
        bool last = rec[VFMW_READ_LAST_OFF] == 1;
        if (len && grow_partial(c, len) == 0) {
            if (dma_read(c->sid, c->ssid, iova, c->partial + c->partial_len, len) == 0) {
                spin_lock_irqsave(&c->lock, flags);
                c->partial_len += len;
                spin_unlock_irqrestore(&c->lock, flags);
            } else {
                bump(c, &c->counts.dma_errors);
                FW_LOG(3, "chan %d: stream bytes at 0x%llx (%u) unreadable", c->id, (unsigned long long)iova, len);
            }
        } else if (len) {
            bump(c, &c->counts.dma_errors);
        }
        release_piece(c, rec);
        if (last)
            finish_unit(c, pts);
    }
}

// The worker's wake-up condition, read under the channel's lock.
static bool worker_due(struct fw_chan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool due = c->stop || (c->wake && !c->paused);
    spin_unlock_irqrestore(&c->lock, flags);
    return due;
}

static int worker_main(void *data)
{
    struct fw_chan *c = (struct fw_chan *)data;
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        c->parked = !c->wake;
        // Nothing to do yet: the worker sleeps until a wake command (or a
        // start, unpause or stop) wakes it.
        bool idle = !c->stop && !(c->wake && !c->paused);
        spin_unlock_irqrestore(&c->lock, flags);
        wait_event(c->wq, worker_due(c));
        spin_lock_irqsave(&c->lock, flags);
        bool stop = c->stop;
        c->wake = false;
        c->parked = false;
        c->counts.woken += idle && !stop;
        spin_unlock_irqrestore(&c->lock, flags);
        if (stop)
            break;
        drain(c);
        // Nothing left to read: the pictures still being written go out
        // before the worker parks.
        fw_dec_idle(c->dec);
    }
    return 0;
}

// A wake command: the worker reads the stream again. The wake-up reaches
// the worker's thread only while it sleeps on `wq`; one that comes while
// the worker decodes wakes no thread, and the worker finds `wake` set when
// it next looks.
static void kick(struct fw_chan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->wake = true;
    c->parked = false;
    spin_unlock_irqrestore(&c->lock, flags);
    wake_up_all(&c->wq);
}

// With g_chan_lock held.
static void stop_worker(struct fw_chan *c)
{
    if (!c->worker)
        return;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->stop = true;
    spin_unlock_irqrestore(&c->lock, flags);
    wake_up_all(&c->wq);
    wake_up_all(&g_core_wq);  // a worker waiting for a core
    kthread_stop(c->worker);
    c->worker = NULL;
    c->counts.started = 0;
    c->counts.parked = 0;
    drop_decoder(c);
}

static int start_worker(struct fw_chan *c)
{
    if (c->worker)
        return 0;
    if (!c->configured || !c->read_stream || !c->release_stream) {
        FW_LOG(3, "chan %d: start without configuration or stream interface", c->id);
        return -1;
    }
    c->stop = false;
    c->wake = true;  // the first pass reads what is already there
    c->parked = false;
    c->worker = kthread_run(worker_main, c, "vfmw_chan%d", c->id);
    if (IS_ERR_OR_NULL(c->worker)) {
        c->worker = NULL;
        return -1;
    }
    c->counts.started = 1;
    return 0;
}

static void free_chan(struct fw_chan *c)
{
    stop_worker(c);
    drop_decoder(c);
    drop_held(c);
    kfree(c->partial);
    kfree(c);
}

static int ctl_create(struct vfmw_create_param *p)
{
    if (!p || p->chan_id != -1 || p->vdec_chn_id >= VDEC_CHN_MAX || p->vf_id > 8) {
        FW_LOG(3, "create record refused");
        return -1;
    }
    if (g_inited <= 0) {
        FW_LOG(3, "create before init");
        return -1;
    }
    // The memory must be what vfmw_get_mem_size asked for.
    const struct vfmw_mem_desc *m = &p->mem;
    if (!m->seg_iova || (m->seg_iova & 4095) || !m->prot_iova || (m->prot_iova & 4095) ||
        m->base_size < VFMW_MEM_BASE || m->sub[0].size != VFMW_MEM_PROT1 || m->sub[1].size != VFMW_MEM_PROT2 ||
        m->sub[2].size != VFMW_MEM_PROT3 || m->sub[0].offset != 0 ||
        (u64)m->sub[2].offset + m->sub[2].size > m->prot_size) {
        FW_LOG(3, "create record: firmware memory refused");
        return -1;
    }
    u32 nsmmu;
    memcpy(&nsmmu, p->smmu_rec + SMMU_NUM_OFF, 4);
    if (nsmmu == 0 || nsmmu > 16) {
        FW_LOG(3, "create record: no SMMU binding");
        return -1;
    }
    // Pictures of the channel run only on its VF's cores of its device.
    u32 dev = p->vdec_chn_id / VFMW_CHN_PER_DEV;
    unsigned long cflags;
    spin_lock_irqsave(&g_core_lock, cflags);
    u32 owned = dev < FW_DEV_NUM ? cores_owned(dev, p->vf_id) : 0;
    spin_unlock_irqrestore(&g_core_lock, cflags);
    if (owned == 0) {
        FW_LOG(3, "create record: vf %u has no video decoding core on device %u", p->vf_id, dev);
        return -1;
    }
    s32 id = -1;
    for (s32 i = 0; i < (s32)VFMW_MAX_CHAN; i++)
        if (!g_chan[i]) {
            id = i;
            break;
        }
    if (id < 0)
        return -1;
    struct fw_chan *c = (struct fw_chan *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -1;
    c->id = id;
    c->vdec_chn = p->vdec_chn_id;
    c->pid = p->pid;
    c->usr_chn = p->usr_chn_id;
    c->vf_id = p->vf_id;
    memcpy(&c->sid, p->smmu_rec + SMMU_ENTRY_SID, 4);
    memcpy(&c->ssid, p->smmu_rec + SMMU_ENTRY_PASID, 4);
    c->core = CORE_NONE;
    init_waitqueue_head(&c->wq);
    spin_lock_init(&c->lock);
    INIT_LIST_HEAD(&c->units);
    g_chan[id] = c;
    p->chan_id = id;
    return 0;
}

static int ctl_config(struct fw_chan *c, const struct vfmw_chan_cfg *cfg)
{
    if (!cfg || (cfg->standard != VFMW_STD_H264 && cfg->standard != VFMW_STD_HEVC) || cfg->stream_buf_size == 0 ||
        cfg->ref_frame_num > VFMW_MAX_REF_FRAMES || cfg->max_slice_num == 0 || cfg->chan_err_thr > 100) {
        FW_LOG(3, "chan %d: configuration refused", c->id);
        return -1;
    }
    if (c->worker && c->configured && cfg->standard != c->cfg.standard) {
        FW_LOG(3, "chan %d: standard changed while started", c->id);
        return -1;
    }
    c->cfg = *cfg;
    c->configured = 1;
    return 0;
}

static int vfmw_control(s32 chan_id, u32 cmd, void *arg)
{
    int r = injected((int)cmd);
    if (r != 0) {
        log_line("ctl %u %d %d", cmd, chan_id, r);
        return r;
    }
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (cmd != VFMW_CID_CREATE_CHAN && !c) {
        r = -1;
        goto out;
    }
    switch (cmd) {
    case VFMW_CID_CREATE_CHAN:
        r = chan_id == -1 ? ctl_create((struct vfmw_create_param *)arg) : -1;
        if (r == 0)
            chan_id = ((struct vfmw_create_param *)arg)->chan_id;
        break;
    case VFMW_CID_DESTROY_CHAN:
        g_chan[chan_id] = NULL;
        free_chan(c);
        r = 0;
        break;
    case VFMW_CID_CFG_CHAN:
        r = ctl_config(c, (const struct vfmw_chan_cfg *)arg);
        break;
    case VFMW_CID_START_CHAN:
        r = start_worker(c);
        break;
    case VFMW_CID_STOP_CHAN:
        stop_worker(c);
        // Stream bytes kept back by the test go back with the rest.
        if (c->held_len)
            release_bytes(c, c->held_rec, c->held_len);
        drop_held(c);
        r = 0;
        break;
    case VFMW_CID_RESET_CHAN:
        if (c->worker) {
            FW_LOG(3, "chan %d: reset while started", c->id);
            r = -1;
        } else {
            // The decoding starts again from nothing: every picture goes
            // back to the decoder channel, which forgets its frames too.
            drop_held(c);
            drop_decoder(c);
            r = 0;
        }
        break;
    case VFMW_CID_SET_STREAM_INTF: {
        const struct vfmw_stream_intf *s = (const struct vfmw_stream_intf *)arg;
        if (!s || !s->read_stream || !s->release_stream || s->vdec_chn_id != c->vdec_chn) {
            r = -1;
        } else {
            c->read_stream = (vfmw_read_stream_fn)s->read_stream;
            c->release_stream = (vfmw_release_stream_fn)s->release_stream;
            r = 0;
        }
        break;
    }
    case VFMW_CID_GET_CHAN_STATE:
        if (!arg) {
            r = -1;
        } else {
            unsigned long flags;
            spin_lock_irqsave(&c->lock, flags);
            *(u32 *)arg = c->partial_len + c->units_bytes;
            spin_unlock_irqrestore(&c->lock, flags);
            r = 0;
        }
        break;
    case VFMW_CID_SET_FRAME_INTF: {
        const struct vfmw_frame_intf *f = (const struct vfmw_frame_intf *)arg;
        if (!f || !f->is_frame_available || !f->alloc_frame || !f->release_frame || !f->set_ref) {
            r = -1;
        } else {
            c->frame_intf = *f;
            r = 0;
        }
        break;
    }
    case VFMW_CID_WAKE_DECODE:
        bump(c, &c->counts.wakes);
        kick(c);
        r = 0;
        break;
    default:
        r = -1;
        break;
    }
out:
    mutex_unlock(&g_chan_lock);
    // Wake-ups come with every send and state queries with every status
    // read; they are not logged.
    if (cmd != VFMW_CID_WAKE_DECODE && cmd != VFMW_CID_GET_CHAN_STATE)
        log_line("ctl %u %d %d", cmd, chan_id, r);
    return r;
}

// ---------------------------------------------------------------- other slots
static int vfmw_init(void *arg)
{
    int r = injected(0);
    const struct vfmw_init_param *p = (const struct vfmw_init_param *)arg;
    if (r == 0 && (!p || p->max_slice_num == 0 || p->max_pic_width == 0 || p->max_pic_height == 0 ||
                   p->deploy_local != 1))
        r = -1;
    if (r == 0) {
        // The decoder's expression callback must compute what the
        // firmware computes.
        vfmw_expression_fn fn = (vfmw_expression_fn)p->expression_cb;
        static const u32 probes[][3] = {{0x5A, 7, 9}, {0xFF, 31, 1}, {0x01, 100, 200}, {0x80, 0, 3}};
        for (const auto &q : probes)
            if (!fn || fn((u8)q[0], q[1], q[2]) != vfmw_expression((u8)q[0], q[1], q[2])) {
                FW_LOG(3, "expression callback answers differ");
                r = -1;
                break;
            }
    }
    if (r == 0) {
        mutex_lock(&g_chan_lock);
        g_inited++;
        __atomic_store_n(&g_max_pic_width, p->max_pic_width, __ATOMIC_RELAXED);
        __atomic_store_n(&g_max_pic_height, p->max_pic_height, __ATOMIC_RELAXED);
        mutex_unlock(&g_chan_lock);
        spin_lock(&g_event_lock);
        g_event_cb = (vfmw_event_fn)p->event_cb;
        spin_unlock(&g_event_lock);
    }
    log_line("init %d", r);
    return r;
}

static int vfmw_exit(int arg)
{
    (void)arg;
    mutex_lock(&g_chan_lock);
    int r = g_inited > 0 ? 0 : -1;
    if (g_inited > 0)
        g_inited--;
    mutex_unlock(&g_chan_lock);
    log_line("exit %d", r);
    return r;
}

// The oldest image record the channel output and nobody took: 0, or -1
// when there is none.
static int vfmw_get_image(s32 chan_id, void *img)
{
    return fw_images_get(chan_id, (struct vfmw_image *)img);
}
// Gives back a record taken with get_image: 0, or -1 when it is not one.
static int vfmw_release_image(s32 chan_id, void *img)
{
    return fw_images_release(chan_id, (const struct vfmw_image *)img);
}
// A core's word of a per-device core table, read under the core lock; 0
// for a device or core the model does not have.
static u32 core_word(const u32 (*table)[VFMW_CORE_TABLE_WORDS], u32 dev, u32 core)
{
    if (dev >= FW_DEV_NUM || core >= VFMW_CORE_TABLE_WORDS)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&g_core_lock, flags);
    u32 w = core < cores_per_dev() ? table[dev][core] : 0;
    spin_unlock_irqrestore(&g_core_lock, flags);
    return w;
}

u32 tarnwyn_core_pictures(u32 dev, u32 core) { return core_word(g_core_pictures, dev, core); }
EXPORT_SYMBOL(tarnwyn_core_pictures);

u32 tarnwyn_core_owner(u32 dev, u32 core) { return core_word(g_core_owner, dev, core); }
EXPORT_SYMBOL(tarnwyn_core_owner);

// The usage each video decoding core reports (the devices' cores in a
// row); 0 until a test sets it.
static u32 g_core_rate[2 * VFMW_CORE_TABLE_WORDS];
static u32 vfmw_get_core_rate(u32 core)
{
    return core < 2 * VFMW_CORE_TABLE_WORDS ? __atomic_load_n(&g_core_rate[core], __ATOMIC_RELAXED) : 0;
}
void tarnwyn_set_core_rate(u32 core, u32 rate)
{
    if (core < 2 * VFMW_CORE_TABLE_WORDS)
        __atomic_store_n(&g_core_rate[core], rate, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(tarnwyn_set_core_rate);

// Reserves `core_num` cores of the device owned by the physical function
// for the VF (the lowest first) among the first `cores` the decoder's row
// holds, and fills the row with every core's owner (also when it
// refuses): 0, or -1 when too few are left.
static int vfmw_hardware_calc_init(u32 dev, u32 vf, u32 core_num, u32 *table, u32 cores)
{
    if (!table || dev >= FW_DEV_NUM || vf == 0 || vf > 8 || cores > VFMW_CORE_TABLE_WORDS)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&g_core_lock, flags);
    u32 n = cores_per_dev();
    if (n > cores)
        n = cores;
    u32 free_n = 0;
    for (u32 i = 0; i < n; i++)
        free_n += g_core_owner[dev][i] == 0;
    int r = -1;
    if (free_n >= core_num) {
        for (u32 i = 0; i < n && core_num; i++)
            if (g_core_owner[dev][i] == 0) {
                g_core_owner[dev][i] = vf;
                core_num--;
            }
        r = 0;
    }
    fill_row(dev, table, cores);
    spin_unlock_irqrestore(&g_core_lock, flags);
    if (r == 0)
        wake_up_all(&g_core_wq);  // VF 0's waiters may have lost a core
    return r;
}
// Gives the VF's cores back to the physical function and fills the row.
// A picture still running on one finishes there.
static int vfmw_hardware_calc_uninit(u32 dev, u32 vf, u32 *table, u32 cores)
{
    if (!table || dev >= FW_DEV_NUM || vf > 8 || cores > VFMW_CORE_TABLE_WORDS)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&g_core_lock, flags);
    for (u32 i = 0; i < VFMW_CORE_TABLE_WORDS; i++)
        if (g_core_owner[dev][i] == vf)
            g_core_owner[dev][i] = 0;
    fill_row(dev, table, cores);
    spin_unlock_irqrestore(&g_core_lock, flags);
    wake_up_all(&g_core_wq);
    return 0;
}
static int vfmw_get_mem_size(u64 *sizes)
{
    int r = injected(-1);
    if (r != 0)
        return r;
    if (!sizes)
        return -1;
    sizes[0] = VFMW_MEM_BASE;
    sizes[1] = VFMW_MEM_PROT1;
    sizes[2] = VFMW_MEM_PROT2;
    sizes[3] = VFMW_MEM_PROT3;
    return 0;
}
static int vfmw_bind_vf_cpu(u32 dev, u32 vf, const void *mask)
{
    return dev > 1 || vf > 8 || !mask ? -1 : 0;
}
static int vfmw_get_last_task(s32 chan_id, void *cut, void *dec)
{
    if (!cut || !dec)
        return -1;
    memset(cut, 0, 24);
    memset(dec, 0, 24);
    mutex_lock(&g_chan_lock);
    int r = chan_get(chan_id) ? 0 : -1;
    mutex_unlock(&g_chan_lock);
    return r;
}

static void *s_vfmw_funcs[VFMW_EXPORT_SLOTS] = {
    (void *)vfmw_init,          (void *)vfmw_exit,          (void *)vfmw_get_image,
    (void *)vfmw_release_image, (void *)vfmw_control,       (void *)vfmw_get_core_rate,
    (void *)vfmw_hardware_calc_init, (void *)vfmw_hardware_calc_uninit, (void *)vfmw_get_mem_size,
    NULL, NULL, (void *)vfmw_bind_vf_cpu, (void *)vfmw_get_last_task,
};

// ---------------------------------------------------------------- test hooks
void tarnwyn_pause(s32 chan_id, bool paused)
{
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (c) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        c->paused = paused;
        if (!paused)
            c->wake = true;
        spin_unlock_irqrestore(&c->lock, flags);
        wake_up_all(&c->wq);
    }
    mutex_unlock(&g_chan_lock);
}
EXPORT_SYMBOL(tarnwyn_pause);

void tarnwyn_hold_back(s32 chan_id, u32 bytes)
{
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (c) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        c->hold_back = bytes;
        c->wake = true;
        c->parked = false;
        spin_unlock_irqrestore(&c->lock, flags);
        wake_up_all(&c->wq);
    }
    mutex_unlock(&g_chan_lock);
}
EXPORT_SYMBOL(tarnwyn_hold_back);

s32 tarnwyn_chan_of(u32 vdec_chn)
{
    s32 id = -1;
    mutex_lock(&g_chan_lock);
    for (s32 i = 0; i < (s32)VFMW_MAX_CHAN; i++)
        if (g_chan[i] && g_chan[i]->vdec_chn == vdec_chn) {
            id = i;
            break;
        }
    mutex_unlock(&g_chan_lock);
    return id;
}
EXPORT_SYMBOL(tarnwyn_chan_of);

int tarnwyn_take_units(s32 chan_id, struct tarnwyn_unit *units, int max)
{
    int n = 0;
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (c && units) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        while (n < max && !list_empty(&c->units)) {
            struct fw_unit *u = list_first_entry(&c->units, struct fw_unit, node);
            list_del(&u->node);
            c->units_bytes -= u->u.len;
            units[n++] = u->u;
            kfree(u);
        }
        spin_unlock_irqrestore(&c->lock, flags);
    }
    mutex_unlock(&g_chan_lock);
    return n;
}
EXPORT_SYMBOL(tarnwyn_take_units);

int tarnwyn_counts(s32 chan_id, struct tarnwyn_counts *out)
{
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (c && out) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        *out = c->counts;
        out->parked = c->worker && c->parked && !c->wake ? 1 : 0;
        out->held = c->partial_len + c->units_bytes;
        spin_unlock_irqrestore(&c->lock, flags);
    }
    mutex_unlock(&g_chan_lock);
    return c ? 0 : -1;
}
EXPORT_SYMBOL(tarnwyn_counts);

void tarnwyn_fail_picture(s32 chan_id, u32 skip, u32 code)
{
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (c) {
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        c->fail_pending = true;
        c->fail_skip = skip;
        c->fail_code = code;
        spin_unlock_irqrestore(&c->lock, flags);
    }
    mutex_unlock(&g_chan_lock);
}
EXPORT_SYMBOL(tarnwyn_fail_picture);

int tarnwyn_raise_event(s32 chan_id, s32 type, void *arg, u32 len)
{
    vfmw_event_fn fn = event_cb();
    return fn ? fn(chan_id, type, arg, len) : -1;
}
EXPORT_SYMBOL(tarnwyn_raise_event);

int tarnwyn_queue_image(s32 chan_id, const struct vfmw_image *img)
{
    int r = -1;
    mutex_lock(&g_chan_lock);
    if (chan_get(chan_id) && img)
        r = fw_images_put(chan_id, img);
    mutex_unlock(&g_chan_lock);
    return r;
}
EXPORT_SYMBOL(tarnwyn_queue_image);

int tarnwyn_dec_counts(s32 chan_id, struct tarnwyn_dec_counts *out)
{
    int r = -1;
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (c && out) {
        memset(out, 0, sizeof(*out));
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        struct fw_dec *d = c->dec;
        spin_unlock_irqrestore(&c->lock, flags);
        // The decoder is freed only under g_chan_lock.
        fw_dec_counts(d, out);
        r = 0;
    }
    mutex_unlock(&g_chan_lock);
    return r;
}
EXPORT_SYMBOL(tarnwyn_dec_counts);

int tarnwyn_frame_intf(s32 chan_id, struct vfmw_frame_intf *out)
{
    int r = -1;
    mutex_lock(&g_chan_lock);
    struct fw_chan *c = chan_get(chan_id);
    if (c && out && c->frame_intf.alloc_frame) {
        *out = c->frame_intf;
        r = 0;
    }
    mutex_unlock(&g_chan_lock);
    return r;
}
EXPORT_SYMBOL(tarnwyn_frame_intf);

int tarnwyn_live_channels(void)
{
    int n = 0;
    mutex_lock(&g_chan_lock);
    for (u32 i = 0; i < VFMW_MAX_CHAN; i++)
        n += g_chan[i] != NULL;
    mutex_unlock(&g_chan_lock);
    return n;
}
EXPORT_SYMBOL(tarnwyn_live_channels);

// ---------------------------------------------------------------- out-buffer rings
struct out_ring {
    struct vdec_out_buf buf[VDEC_OUT_BUF_NUM];
    u32 head, count, next_index;
    struct vdec_out_buf err[VDEC_ERR_OUT_BUF_NUM];
    u32 err_head, err_tail;  // free-running; equal: none pending
};

static spinlock_t g_ring_lock[VDEC_CHN_MAX];
static spinlock_t g_user_lock[VDEC_CHN_MAX];
static struct out_ring *g_ring[VDEC_CHN_MAX];

// Runs f on the channel's rings under their lock: its answer, or `fail`
// when the channel has none.
template <typename T, typename F>
static T with_ring(u32 chn, T fail, F f)
{
    if (chn >= VDEC_CHN_MAX)
        return fail;
    unsigned long flags;
    spin_lock_irqsave(&g_ring_lock[chn], flags);
    struct out_ring *r = g_ring[chn];
    T v = r ? f(r) : fail;
    spin_unlock_irqrestore(&g_ring_lock[chn], flags);
    return v;
}

static u32 err_count(const struct out_ring *r) { return r->err_tail - r->err_head; }
static struct vdec_out_buf *buf_at(struct out_ring *r, u32 i) { return &r->buf[(r->head + i) % VDEC_OUT_BUF_NUM]; }

int init_vdec_out_buffer(u32 chn)
{
    if (chn >= VDEC_CHN_MAX)
        return -1;
    struct out_ring *r = (struct out_ring *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&g_ring_lock[chn], flags);
    bool taken = g_ring[chn] != NULL;
    if (!taken)
        g_ring[chn] = r;
    spin_unlock_irqrestore(&g_ring_lock[chn], flags);
    if (taken) {
        kfree(r);
        FW_LOG(3, "out buffers of vdec chn %u already set up", chn);
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL(init_vdec_out_buffer);

void deinit_vdec_out_buffer(u32 chn)
{
    if (chn >= VDEC_CHN_MAX)
        return;
    unsigned long flags;
    spin_lock_irqsave(&g_ring_lock[chn], flags);
    struct out_ring *r = g_ring[chn];
    g_ring[chn] = NULL;
    spin_unlock_irqrestore(&g_ring_lock[chn], flags);
    kfree(r);
}
EXPORT_SYMBOL(deinit_vdec_out_buffer);

int reset_vdec_out_buffer(u32 chn)
{
    return with_ring(chn, -1, [](struct out_ring *r) {
        r->head = r->count = 0;
        r->err_head = r->err_tail = 0;
        return 0;
    });
}
EXPORT_SYMBOL(reset_vdec_out_buffer);

int vdec_out_buffer_list_add_buffer(u32 chn, const struct vdec_out_buf *buf)
{
    if (!buf)
        return -1;
    return with_ring(chn, -1, [buf](struct out_ring *r) {
        if (r->count >= VDEC_OUT_BUF_NUM)
            return -1;
        struct vdec_out_buf *b = buf_at(r, r->count);
        *b = *buf;
        b->index = r->next_index++;
        r->count++;
        return 0;
    });
}
EXPORT_SYMBOL(vdec_out_buffer_list_add_buffer);

int vdec_out_buffer_list_dec_buffer(u32 chn)
{
    return with_ring(chn, -1, [](struct out_ring *r) {
        if (!r->count)
            return -1;
        r->count--;
        r->next_index--;
        return 0;
    });
}
EXPORT_SYMBOL(vdec_out_buffer_list_dec_buffer);

int vdec_out_buffer_list_read_head(u32 chn, struct vdec_out_buf *buf)
{
    if (!buf)
        return -1;
    return with_ring(chn, -1, [buf](struct out_ring *r) {
        if (!r->count)
            return -1;
        *buf = r->buf[r->head];
        return 0;
    });
}
EXPORT_SYMBOL(vdec_out_buffer_list_read_head);

int vdec_out_buffer_list_head_inc(u32 chn)
{
    return with_ring(chn, -1, [](struct out_ring *r) {
        if (!r->count)
            return -1;
        r->head = (r->head + 1) % VDEC_OUT_BUF_NUM;
        r->count--;
        return 0;
    });
}
EXPORT_SYMBOL(vdec_out_buffer_list_head_inc);

int vdec_out_buffer_is_full(u32 chn)
{
    return with_ring(chn, 0, [](struct out_ring *r) { return r->count >= VDEC_OUT_BUF_NUM ? 0 : -1; });
}
EXPORT_SYMBOL(vdec_out_buffer_is_full);

int vdec_error_out_buffer_is_full(u32 chn)
{
    return with_ring(chn, 0, [](struct out_ring *r) { return err_count(r) >= VDEC_ERR_OUT_BUF_NUM ? 0 : -1; });
}
EXPORT_SYMBOL(vdec_error_out_buffer_is_full);

int vdec_out_buffer_is_empty(u32 chn)
{
    return with_ring(chn, 1, [](struct out_ring *r) { return r->count == 0 ? 1 : 0; });
}
EXPORT_SYMBOL(vdec_out_buffer_is_empty);

int vdec_all_out_buffer_is_empty(u32 chn)
{
    return with_ring(chn, 1, [](struct out_ring *r) { return r->count == 0 && err_count(r) == 0 ? 1 : 0; });
}
EXPORT_SYMBOL(vdec_all_out_buffer_is_empty);

void vdec_out_buffer_lock(u32 chn, unsigned long *flags)
{
    if (chn < VDEC_CHN_MAX && flags)
        spin_lock_irqsave(&g_user_lock[chn], *flags);
}
EXPORT_SYMBOL(vdec_out_buffer_lock);

void vdec_out_buffer_unlock(u32 chn, unsigned long *flags)
{
    if (chn < VDEC_CHN_MAX && flags)
        spin_unlock_irqrestore(&g_user_lock[chn], *flags);
}
EXPORT_SYMBOL(vdec_out_buffer_unlock);

u32 get_error_out_buffer_head(u32 chn)
{
    return with_ring(chn, 0u, [](struct out_ring *r) { return r->err_head; });
}
EXPORT_SYMBOL(get_error_out_buffer_head);

u32 get_error_out_buffer_tail(u32 chn)
{
    return with_ring(chn, 0u, [](struct out_ring *r) { return r->err_tail; });
}
EXPORT_SYMBOL(get_error_out_buffer_tail);

void add_error_out_buffer_head(u32 chn)
{
    with_ring(chn, 0, [](struct out_ring *r) {
        if (err_count(r))
            r->err_head++;
        return 0;
    });
}
EXPORT_SYMBOL(add_error_out_buffer_head);

int copy_error_out_buffer(u32 chn, struct vdec_out_buf *buf)
{
    if (!buf)
        return -1;
    return with_ring(chn, -1, [buf](struct out_ring *r) {
        if (!err_count(r))
            return -1;
        *buf = r->err[r->err_head % VDEC_ERR_OUT_BUF_NUM];
        return 0;
    });
}
EXPORT_SYMBOL(copy_error_out_buffer);

int submit_vdec_error_out_buffer(u32 chn, const struct vdec_out_buf *buf)
{
    if (!buf)
        return -1;
    return with_ring(chn, -1, [buf](struct out_ring *r) {
        if (err_count(r) >= VDEC_ERR_OUT_BUF_NUM)
            return -1;
        r->err[r->err_tail % VDEC_ERR_OUT_BUF_NUM] = *buf;
        r->err_tail++;
        return 0;
    });
}
EXPORT_SYMBOL(submit_vdec_error_out_buffer);

u32 get_vdec_error_out_buffer_count(u32 chn)
{
    return with_ring(chn, 0u, [](struct out_ring *r) { return err_count(r); });
}
EXPORT_SYMBOL(get_vdec_error_out_buffer_count);

void copy_vdec_out_buf_data(void *dst, const void *src)
{
    if (dst && src)
        memcpy(dst, src, VDEC_OUT_BUF_LEN);
}
EXPORT_SYMBOL(copy_vdec_out_buf_data);

int out_buffer_set_dec_res(u32 chn, u32 index, u32 res)
{
    return with_ring(chn, -1, [index, res](struct out_ring *r) {
        for (u32 i = 0; i < r->count; i++)
            if (buf_at(r, i)->index == index) {
                buf_at(r, i)->dec_res = res;
                return 0;
            }
        return -1;
    });
}
EXPORT_SYMBOL(out_buffer_set_dec_res);

// 1 when no registered out buffer holds `buffer_addr` any more (the
// caller may give it back), 0 while one does.
int check_is_release_out_buffer(u32 chn, u64 buffer_addr)
{
    return with_ring(chn, 1, [buffer_addr](struct out_ring *r) {
        for (u32 i = 0; i < r->count; i++)
            if (buf_at(r, i)->buffer_addr == buffer_addr)
                return 0;
        return 1;
    });
}
EXPORT_SYMBOL(check_is_release_out_buffer);

// Drops the errored out buffer of `buffer_addr` (the oldest one): 0, or
// -1 when none holds it.
int vdec_error_release_out_buffer_ex(u32 chn, u64 buffer_addr)
{
    return with_ring(chn, -1, [buffer_addr](struct out_ring *r) {
        for (u32 i = r->err_head; i != r->err_tail; i++) {
            if (r->err[i % VDEC_ERR_OUT_BUF_NUM].buffer_addr != buffer_addr)
                continue;
            for (u32 j = i; j != r->err_head; j--)
                r->err[j % VDEC_ERR_OUT_BUF_NUM] = r->err[(j - 1) % VDEC_ERR_OUT_BUF_NUM];
            r->err_head++;
            return 0;
        }
        return -1;
    });
}
EXPORT_SYMBOL(vdec_error_release_out_buffer_ex);

u32 vdec_get_limited_vdh_num(void) { return vdh_num; }
EXPORT_SYMBOL(vdec_get_limited_vdh_num);

// ---------------------------------------------------------------- registry
static int fw_mod_init(void *arg)
{
    (void)arg;
    return 0;
}
static void fw_mod_exit(void) {}
static void fw_query_state(int *state)
{
    if (state)
        *state = QM_MOD_STATE_IDLE;
}
static void fw_notify(int event) { (void)event; }
static int fw_ver_magic(void) { return QM_VER_MAGIC; }
static void fw_ref_ctrl(int op)
{
    if (op == 0)
        __module_get(THIS_MODULE);
    else if (op == 1 && module_refcount(THIS_MODULE) > 0)
        module_put(THIS_MODULE);
}

static struct cmpi_module_info s_vfmw_module = {
    .name = "vfmw",
    .mod_id = QM_ID_VFMW,
    .pfn_init = fw_mod_init,
    .pfn_exit = fw_mod_exit,
    .pfn_query_state = fw_query_state,
    .pfn_notify = fw_notify,
    .pfn_get_ver_magic = fw_ver_magic,
    .pfn_module_ref_ctrl = fw_ref_ctrl,
    .export_funcs = s_vfmw_funcs,
};

static int __init tarnwyn_init(void)
{
    for (u32 i = 0; i < VDEC_CHN_MAX; i++) {
        spin_lock_init(&g_ring_lock[i]);
        spin_lock_init(&g_user_lock[i]);
    }
    g_log_first = 0;
    g_log_n = 0;
    g_inited = 0;
    if (cmpi_register_module(&s_vfmw_module) != 0) {
        FW_LOG(3, "register vfmw module fail");
        return -1;
    }
    return 0;
}

static void __exit tarnwyn_exit(void)
{
    cmpi_unregister_module(QM_ID_VFMW);
    mutex_lock(&g_chan_lock);
    for (u32 i = 0; i < VFMW_MAX_CHAN; i++)
        if (g_chan[i]) {
            free_chan(g_chan[i]);
            g_chan[i] = NULL;
        }
    mutex_unlock(&g_chan_lock);
    for (u32 i = 0; i < VDEC_CHN_MAX; i++)
        deinit_vdec_out_buffer(i);
    tarnwyn_set_dma(NULL, NULL);
    tarnwyn_set_in_place(NULL, NULL, NULL);
}

module_init(tarnwyn_init);
module_exit(tarnwyn_exit);
MODULE_LICENSE("GPL");
