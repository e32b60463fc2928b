// Inter-core messaging over the remote-processor interface: the resource
// table, channel records, packet wrapping (raw, version 1, version 2 with
// CRC-16), asynchronous and synchronous sends, answer matching and the
// channel receivers.
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/kstrtox.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "fornish.h"
#include "helvast.h"
#include "ka_memory_mng.h"
#include "mestral.h"

#define ICM_TAG "icm"
// Each allocation here is made and freed under this one tag, so both sides must keep using the
// same value.
#define ICM_MEM_TAG 0xC0000U
// Uses `current`, so a message logged from the receive handler names whichever task was
// interrupted, not the sender of the packet.
#define icm_err(fmt, ...)                                                                                  \
    printk(KERN_ERR "[torvel] [ERROR] [%s] [%s %d] <%s:%d> " fmt "\n", ICM_TAG, __func__, __LINE__, \
           current->comm, current->pid, ##__VA_ARGS__)
#define ICM_LOG(lvl, fmt, ...)                                                                                      \
    printk(lvl "[torvel] [%s] [%s %d] <%s:%d> " fmt "\n", ICM_TAG, __func__, __LINE__, current->comm, current->pid, \
           ##__VA_ARGS__)
#define icm_warn(fmt, ...) ICM_LOG(KERN_WARNING, fmt, ##__VA_ARGS__)
#define icm_info(fmt, ...) ICM_LOG(KERN_INFO, fmt, ##__VA_ARGS__)

// Zero on purpose: rows that the device table leaves out are zero-filled and so count as unused.
#define ICM_DIR_UNUSED 0U
#define ICM_DIR_SEND 1U
#define ICM_DIR_RECV 2U
#define ICM_WAIT_MS 3000U
#define ICM_WAIT_SHORT_MS 100U
// The comparison is "greater than", so the third timeout in a row is the one that shortens the
// wait.
#define ICM_TIMEOUTS_BEFORE_SHORT 2U
// With 10 ms between tries, 300 tries mean 299 sleeps, so a sender gives up on a busy channel
// after about 3 seconds.
#define ICM_LOCK_TRIES 300
#define ICM_LOCK_SLEEP_MS 10
#define ICM_SLOW_ANSWER_MS 200ULL
// 8 header bytes + 22 payload bytes = 30, which leaves bytes 30 and 31 of the packet for the CRC.
#define ICM_V1_MAX_PAYLOAD 22U
#define ICM_V2_MAX_PAYLOAD 28U
#define ICM_PACKET_BYTES 32U

// One row per channel a device can use. `in_use` and `alloc_count` change only for send rows,
// under the mutex of the row's peer; the other fields are fixed once the module has started.
struct icm_ipc_resource {
    u32 in_use;
    u32 direction;
    u32 peer;
    u32 chan_id;
    u32 version;
    u64 alloc_count;
};

// One record per device and channel number, indexed directly by the number. `psci_mutex` admits
// one synchronous exchange at a time and is held while sleeping; `answer_lock` is the short lock
// shared with the receive handler, which cannot sleep.
struct msg_chan {
    u32 dev_id;
    u32 chan_id;
    u32 peer;
    wait_queue_head_t wait_queue;
    struct mutex psci_mutex;
    // Embedded, because the receive handler gets back from this block to its record with
    // container_of.
    struct notifier_block rx_nb;
    // The record's own link for a peer-wide receiver. There is one per channel, so a channel holds
    // one such receiver at a time.
    struct notifier_block peer_nb;
    // Milliseconds the next synchronous send will wait: 3000 at first, 100 after repeated
    // timeouts, and 3000 again after one answer. Changed under `psci_mutex`.
    u32 wait_time;
    u32 timeout_cnt;
    u32 waiting;
    // The last version-1 sequence number, advanced under `answer_lock` by
    // every sender of the channel (async, fast and sync alike).
    u16 seq;
    // 0 is raw, 1 and 2 are the versioned formats. Set at start and read without a lock
    // afterwards.
    u32 version;
    struct atomic_notifier_head receivers;
    // The exchange in progress: `waiting` and `pending` (its first word),
    // and on version-1 channels the sequence number its answer must carry,
    // set and cleared under `answer_lock` with the answer taken in.
    spinlock_t answer_lock;
    // 0 means that no exchange is open, so the first word of a synchronous request must not be 0,
    // or its answer cannot be matched.
    u32 pending;
    u16 pending_seq;
    // Written by the receive handler while `waiting` is 1 and read by the sender once it is 0, so
    // the two do not overlap.
    u32 ack[ICM_MSG_WORDS];
};

// The calls behind the exported functions. Its one instance is filled by position, so a field that
// is added or moved here must be added or moved there too.
struct icm_adapter {
    u32 chan_num;
    int (*res_init)(void);
    void (*res_uninit)(void);
    int (*chan_alloc)(u32 dev_id, u32 peer);
    void (*chan_free)(u32 chan);
    int (*send_async)(u32 chan, const u32 *msg, u32 len);
    int (*fast_send_async)(u32 chan, const u32 *msg, u32 len);
    int (*send_sync)(u32 chan, const u32 *msg, u32 len, u32 *ack, u32 ack_len);
    int (*rx_register)(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb);
    int (*rx_unregister)(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb);
};

// Owns the per-device arrays of channel records; each array has ICM_CHAN_MAX entries, whether or
// not a channel is used.
struct icm_ctrl {
    const struct icm_adapter *adapter;
    struct msg_chan *msg_chan[ICM_DEV_MAX];
};

// Every device's rows, filled from device 0's at start.
static struct icm_ipc_resource g_icm_res[ICM_DEV_MAX][ICM_CHAN_MAX];
// Device 0's rows (every other row is unused); every channel sends raw packets.
static const struct icm_ipc_resource g_icm_res_dev0[ICM_CHAN_MAX] = {
    {0, ICM_DIR_RECV, 4, 0, 0, 0},  {0, ICM_DIR_RECV, 4, 1, 0, 0},  {0, ICM_DIR_SEND, 4, 4, 0, 0},
    {0, ICM_DIR_SEND, 4, 5, 0, 0},  {0, ICM_DIR_RECV, 0, 8, 0, 0},  {0, ICM_DIR_RECV, 0, 9, 0, 0},
    {0, ICM_DIR_RECV, 0, 10, 0, 0}, {0, ICM_DIR_SEND, 0, 12, 0, 0}, {0, ICM_DIR_SEND, 0, 13, 0, 0},
    {0, ICM_DIR_SEND, 0, 14, 0, 0}, {0, ICM_DIR_RECV, 2, 16, 0, 0}, {0, ICM_DIR_RECV, 2, 17, 0, 0},
    {0, ICM_DIR_RECV, 2, 18, 0, 0}, {0, ICM_DIR_RECV, 2, 19, 0, 0}, {0, ICM_DIR_SEND, 2, 20, 0, 0},
    {0, ICM_DIR_SEND, 2, 21, 0, 0}, {0, ICM_DIR_RECV, 3, 24, 0, 0}, {0, ICM_DIR_RECV, 3, 25, 0, 0},
    {0, ICM_DIR_RECV, 3, 26, 0, 0}, {0, ICM_DIR_RECV, 3, 27, 0, 0}, {0, ICM_DIR_SEND, 3, 28, 0, 0},
    {0, ICM_DIR_SEND, 3, 29, 0, 0}, {0, ICM_DIR_RECV, 5, 32, 0, 0}, {0, ICM_DIR_SEND, 5, 35, 0, 0},
    {0, ICM_DIR_RECV, 5, 38, 0, 0}, {0, ICM_DIR_SEND, 5, 41, 0, 0}, {0, ICM_DIR_RECV, 5, 44, 0, 0},
    {0, ICM_DIR_SEND, 5, 47, 0, 0}, {0, ICM_DIR_RECV, 5, 50, 0, 0}, {0, ICM_DIR_SEND, 5, 53, 0, 0},
};

// Null before start-up and after exit, which is how the exported functions know to refuse a call.
static struct icm_ctrl *g_icm_ctrl;

// Rows of device 0 that carry a versioned packet format on this board,
// as "chan:version" items separated by commas (the table's own rows are
// all raw).
static char *chan_versions = NULL;
// Read-only once loaded (0444). The versions are taken from it during start-up, so a later change
// would have no effect anyway.
module_param(chan_versions, charp, 0444);
MODULE_PARM_DESC(chan_versions, "channels with versioned packets, chan:version[,chan:version...]");

// The version a board gives a channel, else the table's.
static u32 icm_board_version(u32 chan_id, u32 dflt)
{
    // For "9:1,10:2,13:1,14:2" and channel 10, the first item parses but names channel 9, the
    // second matches and gives 2. The first valid match wins; a null or empty string leaves the
    // table's version.
    const char *p = chan_versions;
    while (p && *p) {
        char item[16] = {};
        size_t n = 0;
        while (p[n] && p[n] != ',')
            n++;
        // The item buffer is zero-filled and n is at most 15 here, so the copy stays terminated.
        // Longer items are skipped.
        if (n < sizeof(item)) {
            memcpy(item, p, n);
            char *colon = strchr(item, ':');
            u32 c, v;
            if (colon) {
                *colon = 0;
                // Base 0 accepts hexadecimal as well as decimal. An item that does not parse, or
                // that asks for a version above 2, is passed over and the search goes on.
                if (!kstrtou32(item, 0, &c) && !kstrtou32(colon + 1, 0, &v) && c == chan_id && v <= 2)
                    return v;
            }
        }
        p += n;
        if (*p == ',')
            p++;
    }
    return dflt;
}
// Serialises the choice of a free send channel among callers that want the same peer on the same
// device; other peers are not held up.
static struct mutex g_peer_mutex[ICM_DEV_MAX][ICM_PEER_MAX];

// A channel handle carries the device in its upper 16 bits and the channel number in its lower 16:
// 0x1000C is channel 12 of device 1. For device 0 the handle equals the channel number.
static inline u32 icm_dev(u32 chan) { return chan >> 16; }
static inline u32 icm_chan(u32 chan) { return chan & 0xFFFFU; }
// Does no range check and reads through g_icm_ctrl, so callers check both numbers first and the
// control block must already be published.
static inline struct msg_chan *icm_chan_rec(u32 dev, u32 chan_id) { return &g_icm_ctrl->msg_chan[dev][chan_id]; }

// ---------------------------------------------------------------- CRC-16
u16 icm_crc16(const u8 *data, u16 len)
{
    u16 crc = 0xFFFF;
    if (!data)
        return crc;
    for (u16 i = 0; i < len; i++) {
        // Each byte enters at the top of the register, so the eight shifts below consume it from
        // its highest bit down.
        crc ^= (u16)data[i] << 8;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (u16)((crc << 1) ^ 0x1021) : (u16)(crc << 1);
    }
    return crc;
}
EXPORT_SYMBOL(icm_crc16);

// Stores byte by byte, so neither the alignment of `p` nor the host's byte order matters: 0x1234
// becomes 34 12.
static void put_le16(u8 *p, u16 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
static u16 get_le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
static u32 get_le32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

// ---------------------------------------------------------------- wrapping
// Takes the channel's next version-1 sequence number: one increment and
// one read under the lock every sender takes, so no two packets of the
// channel carry the same number.
static u16 icm_next_seq(struct msg_chan *ch)
{
    unsigned long flags;
    spin_lock_irqsave(&ch->answer_lock, flags);
    // The increment comes first, so a zeroed record hands out 1 as its first number; after 65535
    // the count wraps to 0.
    u16 seq = ++ch->seq;
    spin_unlock_irqrestore(&ch->answer_lock, flags);
    return seq;
}

// Builds the 32-byte packet for the channel. A versioned payload that
// does not fit is refused before anything is sent. A version-1 packet's
// sequence number is also stored at `seq` when given, for the answer match.
static int icm_ipc_msg_check_and_wrap(u32 dev, u32 chan_id, const u32 *msg, u32 len, u8 *pkt, u16 *seq)
{
    if (dev >= ICM_DEV_MAX || chan_id >= ICM_CHAN_MAX) {
        icm_err("Input pararmeter is error, (dev_id=%d, chan_id=%d).", dev, chan_id);
        return -EINVAL;
    }
    // `len` counts 32-bit words, not bytes.
    if (!msg || len < 1 || len > ICM_MSG_WORDS) {
        icm_err("Input pararmeter is error, (msg=%pK, send_len=%d, dev_id=%d, chan_id=%d).", msg, len, dev, chan_id);
        return -EINVAL;
    }
    struct msg_chan *ch = icm_chan_rec(dev, chan_id);
    // Clears the packet first, so a message shorter than 32 bytes goes out padded with zeros and
    // not with stack contents.
    memset(pkt, 0, ICM_PACKET_BYTES);
    const u8 *src = (const u8 *)msg;
    size_t src_len = (size_t)len * 4;
    // A version-1 message is rearranged below instead: the caller's payload starts at byte 6, the
    // packet's at byte 8, with the sequence number in between.
    if (ch->version != 1) {
        memcpy(pkt, msg, src_len);
    }
    if (ch->version == 1) {
        // Byte 5 of the caller's message is the payload length. A one-word message has no such
        // byte, so it reads as 0 here and the size test below refuses it.
        u8 plen = src_len > 5 ? src[5] : 0;
        // The payload must fit both the packet and the words handed in. The message 43 21 00 00 00
        // 02 01 02 is 8 bytes with length 2, and 6 + 2 = 8 just fits; a length of 3 would be
        // refused.
        if (src_len < 6 || plen > ICM_V1_MAX_PAYLOAD || 6U + plen > src_len) {
            icm_err("Input data len is error, (cmd_src=%d, cmd=%d, len=%d).", src_len > 3 ? src[3] : 0,
                    src_len > 1 ? src[1] : 0, plen);
            return -EINVAL;
        }
        // Taken after the checks, so a refused message uses up no number.
        const u16 n = icm_next_seq(ch);
        if (seq)
            *seq = n;
        pkt[0] = src[0];
        pkt[1] = src[1];
        pkt[2] = src[2];
        pkt[3] = src[3];
        put_le16(pkt + 4, n);
        // Keeps only the lowest bit of the caller's flag byte and sets bit 4, so a caller's 0
        // becomes 0x10.
        pkt[6] = (u8)((src[4] & 1U) | (1U << 4));
        pkt[7] = plen;
        memcpy(pkt + 8, src + 6, plen);
        // Covers the header and the payload but not the zero padding after it: a 2-byte payload
        // gives a CRC over 10 bytes. The receive side computes it over the same span, so both must
        // change together.
        put_le16(pkt + 30, icm_crc16(pkt, (u16)(8 + plen)));
    } else if (ch->version == 2) {
        // The payload length sits in bits 10 to 23 of the first word. A first word of 0x1045 holds
        // 4, so the CRC runs over the 4 header bytes and 4 payload bytes.
        u32 plen = (get_le32(pkt) >> 10) & 0x3FFFU;
        if (plen > ICM_V2_MAX_PAYLOAD) {
            icm_err("Input data len is error, (cmd_type=%d, len=%d).", (pkt[0] >> 1) & 0x7F, plen);
            return -EINVAL;
        }
        put_le16(pkt + 30, icm_crc16(pkt, (u16)(4 + plen)));
    }
    return 0;
}

// ---------------------------------------------------------------- sends
// Wraps and hands the packet to the queued or the direct remote-processor send.
static int icm_ipc_msg_send_one(u32 chan, const u32 *msg, u32 len, bool fast)
{
    u32 pkt[ICM_MSG_WORDS];
    u32 dev = icm_dev(chan), chan_id = icm_chan(chan);
    int ret = icm_ipc_msg_check_and_wrap(dev, chan_id, msg, len, (u8 *)pkt, NULL);
    if (ret) {
        icm_err("Input pararmeter is error, (dev_id=%d, chan_id=%d).", dev, chan_id);
        return ret;
    }
    // The whole packet is sent whatever `len` was, because the CRC sits in its last two bytes.
    ret = fast ? fast_rproc_xfer_async(dev, chan_id, pkt, ICM_MSG_WORDS)
               : rproc_xfer_async(dev, chan_id, pkt, ICM_MSG_WORDS);
    if (ret)
        icm_err("%s failed, (dev_id=%u, chan_id=%u).", fast ? "fast_rproc_xfer_async" : "rproc_xfer_async", dev,
                chan_id);
    return ret;
}

static int icm_ipc_msg_send_async(u32 chan, const u32 *msg, u32 len) { return icm_ipc_msg_send_one(chan, msg, len, false); }

static int icm_ipc_msg_fast_send_async(u32 chan, const u32 *msg, u32 len)
{
    return icm_ipc_msg_send_one(chan, msg, len, true);
}

// The two packets of a 9- to 16-word request.
static int icm_send_two_packets(u32 dev, u32 chan_id, const u32 *msg, u32 len)
{
    u32 buf[2 * ICM_MSG_WORDS] = {};
    memcpy(buf, msg, (size_t)len * 4);
    u8 *p1 = (u8 *)buf, *p2 = (u8 *)(buf + ICM_MSG_WORDS);
    p1[4] = 0;
    p1[5] = 0;
    p1[6] = 24;
    p2[4] = 0x18;
    p2[5] = 0x01;
    p2[6] = (u8)((4 * len - 56) & 0xFF);
    if (rproc_xfer_async(dev, chan_id, buf, ICM_MSG_WORDS)) {
        icm_err("First rproc_xfer_async failed, (dev_id=%u, chan_id=%u).", dev, chan_id);
        return -EINVAL;
    }
    // If this fails, the first packet has already been handed over. The caller then closes the
    // exchange, so a reply to that half is not taken as an answer.
    if (rproc_xfer_async(dev, chan_id, buf + ICM_MSG_WORDS, ICM_MSG_WORDS)) {
        icm_err("Second rproc_xfer_async failed, (dev_id=%u, chan_id=%u).", dev, chan_id);
        return -EINVAL;
    }
    return 0;
}

// Sends a request and sleeps until the receive handler has stored the answer or the wait runs out,
// so it needs a context that may sleep. The channel's mutex is held from before the packet is
// built until the answer is copied out, and every return after that point releases it. Gives 0,
// -EINVAL, -ETIMEDOUT or the error of the send.
int icm_ipc_msg_send_sync(u32 chan, const u32 *msg, u32 len, u32 *ack_buffer, u32 ack_len)
{
    u32 dev = icm_dev(chan), chan_id = icm_chan(chan);
    int ret;
    if (dev >= ICM_DEV_MAX || chan_id >= ICM_CHAN_MAX) {
        icm_err("Input pararmeter is error, (dev_id=%d, chan_id=%d).", dev, chan_id);
        return -EINVAL;
    }
    // The upper bound on `ack_len` keeps the final copy inside the channel's answer buffer.
    if (!msg || !ack_buffer || len < 1 || len > ICM_SYNC_MAX_WORDS || ack_len < 1 || ack_len > ICM_MSG_WORDS) {
        icm_err("Input pararmeter is error, msg(%pK),ack_buffer(%pK),send_len(%d),ack_len(%d).", msg, ack_buffer,
                len, ack_len);
        return -EINVAL;
    }
    struct msg_chan *ch = icm_chan_rec(dev, chan_id);
    int tries = 0;
    // Polls instead of blocking, so a caller queued behind slow exchanges gets -ETIMEDOUT after a
    // bounded time. Nothing has been sent in that case.
    while (!mutex_trylock(&ch->psci_mutex)) {
        if (++tries >= ICM_LOCK_TRIES) {
            icm_err("msg send sync timout, (dev_id=%u, chan_id=%d, send_len=%u).", dev, chan_id, len);
            return -ETIMEDOUT;
        }
        msleep(ICM_LOCK_SLEEP_MS);
    }
    unsigned long flags;
    if (len <= ICM_MSG_WORDS) {
        u32 pkt[ICM_MSG_WORDS];
        u16 seq = 0;
        ret = icm_ipc_msg_check_and_wrap(dev, chan_id, msg, len, (u8 *)pkt, &seq);
        if (!ret) {
            // The exchange is opened before the packet is sent, because the answer can arrive
            // before the send call returns. Opened afterwards, a fast answer would find nothing
            // pending and go to the receivers while the sender slept until its timeout.
            spin_lock_irqsave(&ch->answer_lock, flags);
            // Stays 0 on raw and version-2 channels, where the receive handler does not look at
            // it.
            ch->pending_seq = seq;
            smp_store_release(&ch->pending, pkt[0]);
            smp_store_release(&ch->waiting, 1);
            spin_unlock_irqrestore(&ch->answer_lock, flags);
            ret = rproc_xfer_async(dev, chan_id, pkt, ICM_MSG_WORDS);
        }
    } else if (ch->version == 1) {
        // A version-1 request has to fit in one packet, so a longer one is refused before an
        // exchange is opened.
        ret = -EINVAL;
    } else {
        spin_lock_irqsave(&ch->answer_lock, flags);
        smp_store_release(&ch->pending, msg[0]);
        smp_store_release(&ch->waiting, 1);
        spin_unlock_irqrestore(&ch->answer_lock, flags);
        ret = icm_send_two_packets(dev, chan_id, msg, len);
    }
    if (ret) {
        // Also reached when the packet could not be built and nothing was opened; clearing is
        // harmless then, since the mutex keeps other exchanges out. After a failed send it is
        // needed, or a later packet with the same command would be swallowed as the answer.
        spin_lock_irqsave(&ch->answer_lock, flags);
        smp_store_release(&ch->waiting, 0);
        smp_store_release(&ch->pending, 0);
        spin_unlock_irqrestore(&ch->answer_lock, flags);
        mutex_unlock(&ch->psci_mutex);
        icm_err("Send sync failed, (dev_id=%u, chan_id=%d, send_len=%u).", dev, chan_id, len);
        return ret;
    }
    ktime_t start = ktime_get_real();
    // Returns 0 when the time ran out and a positive count when the condition became true. The
    // acquire load pairs with the handler's release store, so once `waiting` reads 0 the answer
    // words are visible too.
    long left =
        wait_event_timeout(ch->wait_queue, smp_load_acquire(&ch->waiting) == 0, msecs_to_jiffies(ch->wait_time));
    // The exchange ends here: an answer that comes later is no answer of
    // it, and packets of its command go to the receivers again.
    bool timed_out = false;
    spin_lock_irqsave(&ch->answer_lock, flags);
    // `waiting` is looked at again under the lock because an answer may slip in between the end of
    // the wait and this point. It then counts as answered, although the time had run out.
    if (!left && smp_load_acquire(&ch->waiting)) {
        smp_store_release(&ch->waiting, 0);
        smp_store_release(&ch->pending, 0);
        timed_out = true;
    }
    spin_unlock_irqrestore(&ch->answer_lock, flags);
    if (timed_out) {
        // Counts timeouts in a row. With a silent peer the first three sends wait 3 seconds each
        // and the fourth waits 100 ms, so callers are not held up for long on a dead channel.
        ch->timeout_cnt++;
        if (ch->timeout_cnt > ICM_TIMEOUTS_BEFORE_SHORT)
            ch->wait_time = ICM_WAIT_SHORT_MS;
        // Copied while the mutex is held, since the next sender may change both as soon as it is
        // released.
        u32 cnt = ch->timeout_cnt, wt = ch->wait_time;
        mutex_unlock(&ch->psci_mutex);
        icm_warn("Wait event timeout, (ret=%d, count=%d, wait_time=%d, chan_id=%d).", (int)left, cnt, wt, chan_id);
        return -ETIMEDOUT;
    }
    u64 took = (u64)((ktime_get_real() - start) / NSEC_PER_MSEC);
    if (took > ICM_SLOW_ANSWER_MS)
        icm_warn("wait response time too long.(time=%llu(ms), chan_id=%d)", (unsigned long long)took, chan_id);
    // One answer is enough to bring back the full wait and start the count again.
    ch->wait_time = ICM_WAIT_MS;
    ch->timeout_cnt = 0;
    // Read without `answer_lock`: the handler writes the buffer only while `waiting` is 1, and no
    // other synchronous sender can set that before the mutex is released.
    ret = memcpy_s(ack_buffer, (size_t)ack_len * 4, ch->ack, (size_t)ack_len * 4);
    // Until this point a second packet with the same command still finds the request pending but
    // no longer waiting, and the handler passes it on to the receivers.
    spin_lock_irqsave(&ch->answer_lock, flags);
    smp_store_release(&ch->pending, 0);
    spin_unlock_irqrestore(&ch->answer_lock, flags);
    if (ret) {
        mutex_unlock(&ch->psci_mutex);
        icm_err("Copy to ack_buffer failed.");
        return ret;
    }
    mutex_unlock(&ch->psci_mutex);
    return 0;
}
EXPORT_SYMBOL(icm_ipc_msg_send_sync);

// ---------------------------------------------------------------- receiving
static bool icm_answer_matches(u32 peer, u32 pending, const u8 *pkt)
{
    const u8 *p = (const u8 *)&pending;
    if (peer >= 1 && peer <= 3)
        return (p[0] & ~1U) == (pkt[0] & ~1U);
    return p[0] == pkt[0] && p[1] == pkt[1];
}

// Called for each packet on a receive channel, with the word count in `action`. Requests leave on
// other channels than answers arrive on, so the link is the peer: a packet on channel 8 is
// compared with the open requests of channels 12, 13 and 14. It either completes one of them, is
// dropped by a version-1 check, or goes to the receivers.
static int icm_ipc_chan_msg_recv_handle(struct notifier_block *nb, unsigned long action, void *data)
{
    if (!nb || !data) {
        icm_err("Nb or data is null.");
        return -EINVAL;
    }
    // Holds only for blocks that are the `rx_nb` member of a record, so this function must not be
    // registered with any other block.
    struct msg_chan *rx = container_of(nb, struct msg_chan, rx_nb);
    const u8 *pkt = (const u8 *)data;
    for (u32 i = 0; i < ICM_CHAN_MAX; i++) {
        const struct icm_ipc_resource *r = &g_icm_res[rx->dev_id][i];
        if (r->direction != ICM_DIR_SEND || r->peer != rx->peer)
            continue;
        struct msg_chan *tx = icm_chan_rec(rx->dev_id, r->chan_id);
        unsigned long flags;
        // Matched, checked and taken in under the channel's answer lock, so
        // an exchange that timed out (or the next one) never gets it.
        spin_lock_irqsave(&tx->answer_lock, flags);
        u32 pending = smp_load_acquire(&tx->pending);
        if (!pending || !icm_answer_matches(rx->peer, pending, pkt)) {
            spin_unlock_irqrestore(&tx->answer_lock, flags);
            continue;
        }
        if (tx->version == 1) {
            u8 plen = pkt[7];
            // Checked before the CRC, because the length comes from the packet and decides how
            // many bytes are read: 8 + 22 = 30 at most, which stays below the stored CRC.
            if (plen > ICM_V1_MAX_PAYLOAD) {
                spin_unlock_irqrestore(&tx->answer_lock, flags);
                icm_err("Input data len is error, (cmd_src=%d, cmd=%d, len=%d).", pkt[3], pkt[1], plen);
                icm_err("Seq check failed, drop this packet, (dev_id=%d, chan_id=%d).", rx->dev_id, rx->chan_id);
                // A packet that fails a version-1 check reaches neither the receivers nor the
                // other send channels. `waiting` stays 1, so the sender can still get a good
                // answer until its time runs out.
                return 0;
            }
            u16 local = icm_crc16(pkt, (u16)(8 + plen)), remote = get_le16(pkt + 30);
            if (local != remote) {
                spin_unlock_irqrestore(&tx->answer_lock, flags);
                icm_err("Msg crc check failed, (local crc=0x%x, remote msg crc=0x%x).", local, remote);
                icm_err("Seq check failed, drop this packet, (dev_id=%d, chan_id=%d).", rx->dev_id, rx->chan_id);
                return 0;
            }
            // Catches the late answer to an earlier request with the same command. If request 7
            // timed out and request 8 is now waiting, an answer carrying 7 matches on its first
            // bytes but is dropped here.
            u16 seq = get_le16(pkt + 4), want = tx->pending_seq;
            if (seq != want) {
                spin_unlock_irqrestore(&tx->answer_lock, flags);
                icm_err("Msg seq mismatch, (local seq=%u, remote msg seq=%u).", want, seq);
                icm_err("Seq check failed, drop this packet, (dev_id=%d, chan_id=%d).", rx->dev_id, rx->chan_id);
                return 0;
            }
        }
        if (smp_load_acquire(&tx->waiting)) {
            // The peer may write fewer words than a full packet: 3 words copy 12 bytes. The cap
            // keeps a larger count within the 32 bytes of a packet.
            size_t n = min((size_t)action * 4, (size_t)ICM_PACKET_BYTES);
            int cr = memcpy_s(tx->ack, sizeof(tx->ack), data, n);
            if (!cr)
                smp_store_release(&tx->waiting, 0);
            // The lock is dropped before logging or waking, which keeps the time with interrupts
            // off short. `waiting` is already 0 by then, so a sender that has not gone to sleep
            // yet sees it and does not depend on the wake-up.
            spin_unlock_irqrestore(&tx->answer_lock, flags);
            if (cr) {
                icm_err("Copy to data failed.");
                return 0;
            }
            wake_up(&tx->wait_queue);
            return 0;
        }
        spin_unlock_irqrestore(&tx->answer_lock, flags);
        // The request matched but already has its answer, so this is an extra packet and the
        // search stops; the receivers get it.
        break;
    }
    // No answer lock is held at this point, so a receiver that sends on a version-1 channel can
    // take that lock for its sequence number.
    atomic_notifier_call_chain(&rx->receivers, action, data);
    return 0;
}

// ---------------------------------------------------------------- channels
static int icm_ipc_msg_chan_alloc(u32 dev, u32 peer)
{
    if (dev >= ICM_DEV_MAX || peer >= ICM_PEER_MAX) {
        icm_err("Input pararmeter is error, (dev_id=%d, peer=%d).", dev, peer);
        return -1;
    }
    int best = -1;
    mutex_lock(&g_peer_mutex[dev][peer]);
    for (u32 i = 0; i < ICM_CHAN_MAX; i++) {
        struct icm_ipc_resource *r = &g_icm_res[dev][i];
        if (r->direction != ICM_DIR_SEND || r->peer != peer || r->in_use)
            continue;
        // Strictly less, so among equal counts the earliest row wins.
        if (best < 0 || r->alloc_count < g_icm_res[dev][best].alloc_count)
            best = (int)i;
    }
    int ret = -1;
    if (best >= 0) {
        g_icm_res[dev][best].in_use = 1;
        g_icm_res[dev][best].alloc_count++;
        ret = (int)(dev << 16 | g_icm_res[dev][best].chan_id);
    }
    mutex_unlock(&g_peer_mutex[dev][peer]);
    if (ret < 0)
        icm_err("No free chan, (dev_id=%d, peer=%d).", dev, peer);
    return ret;
}

// Freeing a channel that is not in use, or a receive channel, does nothing. `alloc_count` is kept,
// since the rotation in the allocator depends on it.
static void icm_ipc_msg_chan_free(u32 chan)
{
    u32 dev = icm_dev(chan), chan_id = icm_chan(chan);
    if (dev >= ICM_DEV_MAX || chan_id >= ICM_CHAN_MAX) {
        icm_err("Input pararmeter is error, (dev_id=%d, chan_id=%d).", dev, chan_id);
        return;
    }
    for (u32 i = 0; i < ICM_CHAN_MAX; i++) {
        struct icm_ipc_resource *r = &g_icm_res[dev][i];
        if (r->direction != ICM_DIR_SEND || r->chan_id != chan_id || !r->in_use)
            continue;
        mutex_lock(&g_peer_mutex[dev][r->peer]);
        r->in_use = 0;
        mutex_unlock(&g_peer_mutex[dev][r->peer]);
    }
}

static int icm_rx_check(u32 dev, u32 chan_id, u32 peer)
{
    // ICM_CHAN_MAX itself is let through: as a channel number it stands for all receive channels
    // of the peer. The next test therefore has to exclude it before indexing the records.
    if (chan_id > ICM_CHAN_MAX || peer >= ICM_PEER_MAX || dev >= ICM_DEV_MAX) {
        icm_err("Input para err. (devid=%u; peer=%u; chan_id=%u; max=%u)", dev, peer, chan_id, ICM_CHAN_MAX);
        return -EINVAL;
    }
    if (chan_id < ICM_CHAN_MAX && icm_chan_rec(dev, chan_id)->peer != peer) {
        icm_err("Peer check failed. (peer=%u; chan->peer=%u)", peer, icm_chan_rec(dev, chan_id)->peer);
        return -EINVAL;
    }
    return 0;
}

// Registers `call` (or, when null, unregisters) as the peer-wide receiver
// of every receive channel of the peer: the number of channels.
static u32 icm_peer_rx_each(u32 dev, u32 peer, notifier_fn_t call)
{
    u32 num = 0;
    for (u32 i = 0; i < ICM_CHAN_MAX; i++) {
        // Device 0's table serves for all devices, as they share the same layout.
        const struct icm_ipc_resource *r = &g_icm_res_dev0[i];
        if (r->direction != ICM_DIR_RECV || r->peer != peer)
            continue;
        struct msg_chan *c = icm_chan_rec(dev, r->chan_id);
        if (call) {
            // Set before the block is linked, since a packet may run the chain at once.
            c->peer_nb.notifier_call = call;
            atomic_notifier_chain_register(&c->receivers, &c->peer_nb);
        } else {
            atomic_notifier_chain_unregister(&c->receivers, &c->peer_nb);
        }
        num++;
    }
    return num;
}

// For a single channel the caller's block itself is linked into the chain, so it must stay alive
// until it is unregistered. In the peer-wide form only its callback is used and the block may go
// away afterwards.
int icm_ipc_rx_register(u32 dev, u32 chan_id, u32 peer, struct notifier_block *nb)
{
    if (icm_rx_check(dev, chan_id, peer)) {
        icm_err("Rx register failed.");
        return -EINVAL;
    }
    if (!nb || !nb->notifier_call) {
        icm_err("Nb or nb->notifier_call is NULL. ");
        return -EINVAL;
    }
    if (chan_id == ICM_CHAN_MAX) {
        u32 num = icm_peer_rx_each(dev, peer, nb->notifier_call);
        icm_info("Peer rx register. (dev_id=%u; peer=%u; num=%u)", dev, peer, num);
        return 0;
    }
    atomic_notifier_chain_register(&icm_chan_rec(dev, chan_id)->receivers, nb);
    icm_info("Rx register, (dev_id=%u, peer=%u, chan_id=%u)", dev, peer, chan_id);
    return 0;
}
EXPORT_SYMBOL(icm_ipc_rx_register);

// Must be called with the same form of `chan_id` as the registration. In the peer-wide form `nb`
// has to be non-null but is otherwise not looked at, so whichever callback is installed for the
// peer is removed.
int icm_ipc_rx_unregister(u32 dev, u32 chan_id, u32 peer, struct notifier_block *nb)
{
    if (icm_rx_check(dev, chan_id, peer)) {
        icm_err("Rx unregister failed. ");
        return -EINVAL;
    }
    if (!nb) {
        icm_err("Nb is NULL. ");
        return -EINVAL;
    }
    if (chan_id == ICM_CHAN_MAX) {
        u32 num = icm_peer_rx_each(dev, peer, NULL);
        icm_info("Peer rx unregister. (dev_id=%u; peer=%u; num=%u)", dev, peer, num);
        return 0;
    }
    atomic_notifier_chain_unregister(&icm_chan_rec(dev, chan_id)->receivers, nb);
    icm_info("Rx unregister, (dev id=%d, peer=%d, chan_id=%d)", dev, peer, chan_id);
    return 0;
}
EXPORT_SYMBOL(icm_ipc_rx_unregister);

// Walks device 0's table once per device and fills the channel records from it. The control block
// must be published first, because the records are reached through it.
static int icm_ipc_res_init(void)
{
    for (u32 dev = 0; dev < ICM_DEV_MAX; dev++) {
        for (u32 i = 0; i < ICM_CHAN_MAX; i++) {
            const struct icm_ipc_resource *r = &g_icm_res_dev0[i];
            if (r->direction == ICM_DIR_UNUSED)
                continue;
            struct msg_chan *c = icm_chan_rec(dev, r->chan_id);
            // Looked up by channel number alone, so an item such as "13:1" makes channel 13
            // version 1 on every device.
            c->version = icm_board_version(r->chan_id, r->version);
            c->peer = r->peer;
            if (r->direction == ICM_DIR_RECV) {
                // `version`, `peer` and the callback are in place before the block is registered,
                // because packets can arrive from then on.
                c->rx_nb.notifier_call = icm_ipc_chan_msg_recv_handle;
                // A block not probed yet stays without receive channels.
                rproc_rx_register(dev, r->chan_id, &c->rx_nb);
            }
            g_icm_res[dev][i] = *r;
            g_icm_res[dev][i].version = c->version;
        }
    }
    for (u32 i = 0; i < ICM_DEV_MAX; i++)
        for (u32 j = 0; j < ICM_PEER_MAX; j++)
            mutex_init(&g_peer_mutex[i][j]);
    return 0;
}

// Has to run before the channel records are freed, since the registered blocks lie inside them.
static void icm_ipc_res_uninit(void)
{
    for (u32 dev = 0; dev < ICM_DEV_MAX; dev++)
        for (u32 i = 0; i < ICM_CHAN_MAX; i++) {
            const struct icm_ipc_resource *r = &g_icm_res_dev0[i];
            if (r->direction == ICM_DIR_RECV)
                rproc_rx_unregister(dev, r->chan_id, &icm_chan_rec(dev, r->chan_id)->rx_nb);
        }
}

// Filled by position, in the order of the struct's fields.
static const struct icm_adapter g_icm_adapter = {
    ICM_CHAN_MAX,           icm_ipc_res_init,       icm_ipc_res_uninit,
    icm_ipc_msg_chan_alloc, icm_ipc_msg_chan_free,  icm_ipc_msg_send_async,
    icm_ipc_msg_fast_send_async, icm_ipc_msg_send_sync, icm_ipc_rx_register,
    icm_ipc_rx_unregister,
};

// ---------------------------------------------------------------- exported wrappers
static const struct icm_adapter *icm_adapter_get(void)
{
    // Tests the control block before reading its adapter, so the exported functions return an
    // error instead of crashing when called before start-up or after exit.
    const struct icm_adapter *a = g_icm_ctrl ? READ_ONCE(g_icm_ctrl->adapter) : NULL;
    if (!a)
        icm_err("ICM is not initialized");
    return a;
}

// Returns -1 and not an error code when the module is not ready, the same value as for "no free
// channel", so callers need a single test for a negative result.
int icm_msg_chan_alloc(u32 dev_id, u32 peer)
{
    const struct icm_adapter *a = icm_adapter_get();
    return a ? a->chan_alloc(dev_id, peer) : -1;
}
EXPORT_SYMBOL(icm_msg_chan_alloc);

void icm_msg_chan_free(u32 chan)
{
    const struct icm_adapter *a = icm_adapter_get();
    if (a)
        a->chan_free(chan);
}
EXPORT_SYMBOL(icm_msg_chan_free);

int icm_msg_send_async(u32 chan, const u32 *msg, u32 len)
{
    const struct icm_adapter *a = icm_adapter_get();
    return a ? a->send_async(chan, msg, len) : -EINVAL;
}
EXPORT_SYMBOL(icm_msg_send_async);

int icm_msg_fast_send_async(u32 chan, const u32 *msg, u32 len)
{
    const struct icm_adapter *a = icm_adapter_get();
    return a ? a->fast_send_async(chan, msg, len) : -EINVAL;
}
EXPORT_SYMBOL(icm_msg_fast_send_async);

int icm_msg_send_sync(u32 chan, const u32 *msg, u32 len, u32 *ack_buffer, u32 ack_len)
{
    const struct icm_adapter *a = icm_adapter_get();
    return a ? a->send_sync(chan, msg, len, ack_buffer, ack_len) : -EINVAL;
}
EXPORT_SYMBOL(icm_msg_send_sync);

int icm_rx_register(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb)
{
    const struct icm_adapter *a = icm_adapter_get();
    return a ? a->rx_register(dev_id, chan_id, peer, nb) : -EINVAL;
}
EXPORT_SYMBOL(icm_rx_register);

int icm_rx_unregister(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb)
{
    const struct icm_adapter *a = icm_adapter_get();
    return a ? a->rx_unregister(dev_id, chan_id, peer, nb) : -EINVAL;
}
EXPORT_SYMBOL(icm_rx_unregister);

// Returns 255 for numbers out of range, which cannot be mistaken for a version since those end at
// 2. The peer-wide number ICM_CHAN_MAX and a module that is not started both give 0, as does a
// channel without a table row.
u32 icm_get_msg_version(u32 dev_id, u32 chan_id)
{
    if (dev_id >= ICM_DEV_MAX || chan_id > ICM_CHAN_MAX) {
        icm_err("Input para err. (devid=%u; chan_id=%u)", dev_id, chan_id);
        return 255;
    }
    if (chan_id == ICM_CHAN_MAX || !g_icm_ctrl)
        return 0;
    return icm_chan_rec(dev_id, chan_id)->version;
}
EXPORT_SYMBOL(icm_get_msg_version);

// ---------------------------------------------------------------- module
static void icm_free_arrays(struct icm_ctrl *ctrl)
{
    for (u32 i = 0; i < ICM_DEV_MAX; i++) {
        ka_kfree(ctrl->msg_chan[i], ICM_MEM_TAG);
        ctrl->msg_chan[i] = NULL;
    }
}

// Builds every record completely before publishing the control block, then lets the adapter
// register the receive channels. A failed step undoes the earlier ones, and failed allocations are
// reported as -EINVAL.
static int __init icmdrv_init(void)
{
    int ret;
    struct icm_ctrl *ctrl = (struct icm_ctrl *)ka_kzalloc(sizeof(*ctrl), GFP_KERNEL, ICM_MEM_TAG);
    if (!ctrl) {
        icm_err("Calling alloc failed. (size=%ld)", (long)sizeof(*ctrl));
        ret = -EINVAL;
        goto fail;
    }
    for (u32 i = 0; i < ICM_DEV_MAX; i++) {
        ctrl->msg_chan[i] =
            (struct msg_chan *)ka_kzalloc(sizeof(struct msg_chan) * ICM_CHAN_MAX, GFP_KERNEL, ICM_MEM_TAG);
        if (!ctrl->msg_chan[i]) {
            icm_err("Calling alloc failed. (size=%ld, i=%u)", (long)(sizeof(struct msg_chan) * ICM_CHAN_MAX), i);
            // Arrays for later devices are still null at this point, as the control block was
            // allocated zeroed.
            icm_free_arrays(ctrl);
            ka_kfree(ctrl, ICM_MEM_TAG);
            ret = -EINVAL;
            goto fail;
        }
        for (u32 j = 0; j < ICM_CHAN_MAX; j++) {
            struct msg_chan *c = &ctrl->msg_chan[i][j];
            c->dev_id = i;
            c->chan_id = j;
            c->waiting = 0;
            init_waitqueue_head(&c->wait_queue);
            mutex_init(&c->psci_mutex);
            spin_lock_init(&c->answer_lock);
            c->pending = 0;
            ATOMIC_INIT_NOTIFIER_HEAD(&c->receivers);
            c->wait_time = ICM_WAIT_MS;
            c->timeout_cnt = 0;
        }
    }
    // Published before res_init runs, because that function reaches the records through this
    // pointer.
    g_icm_ctrl = ctrl;
    ctrl->adapter = &g_icm_adapter;
    ret = ctrl->adapter->res_init();
    if (ret) {
        // Cleared before the memory is freed, so the exported functions do not follow a stale
        // pointer.
        g_icm_ctrl = NULL;
        icm_free_arrays(ctrl);
        ka_kfree(ctrl, ICM_MEM_TAG);
        goto fail;
    }
    icm_info("Init_module success");
    return 0;
fail:
    icm_err("Icm_init failed, (ret=%d)", ret);
    return ret;
}

static void __exit icmdrv_exit(void)
{
    // Null if start-up failed, in which case there is nothing to undo.
    struct icm_ctrl *ctrl = g_icm_ctrl;
    if (ctrl) {
        // The order matters: first stop packets from reaching the records, then make the exported
        // functions refuse new calls, and free the memory last.
        ctrl->adapter->res_uninit();
        g_icm_ctrl = NULL;
        icm_free_arrays(ctrl);
        ka_kfree(ctrl, ICM_MEM_TAG);
    }
    icm_info("Exit_module success");
}

module_init(icmdrv_init);
module_exit(icmdrv_exit);
MODULE_LICENSE("GPL");
