// Plays the host device manager over the link: startup and state
// callbacks, the device notifier, a black-box callback, the type-5 client
// and queues whose handlers check the family's mark and answer in place.
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "devdrv_interface.h"
#include "lindrove_peer.h"

// Registers callbacks with the link and records what they receive in the one exported lpeer_state,
// so that other modules can inspect it. Loading the module hooks up the black-box, notifier, state
// and startup callbacks, while the message client and queues wait for the exported calls. Common
// and queue messages meet in lpeer_handle, which logs them, checks the mark and writes the answer
// over the request. Callbacks update the record under lpeer_lock, and answer_len and answer_ret in
// the same record steer the replies.
struct lpeer_state lpeer_state;
EXPORT_SYMBOL(lpeer_state);

static DEFINE_SPINLOCK(lpeer_lock);

static int lpeer_startup(u32 probe_num, const u32 devids[], u32 array_len, u32 num_dev)
{
    u32 i;
    (void)array_len;
    spin_lock(&lpeer_lock);
    lpeer_state.startup_calls++;
    lpeer_state.startup_num = num_dev;
    // The id array holds 64 entries, but startup_num keeps the full count: with num_dev 70, 64 ids
    // are stored and startup_num reads 70.
    for (i = 0; i < num_dev && i < 64; i++)
        lpeer_state.startup_ids[i] = devids[i];
    (void)probe_num;
    spin_unlock(&lpeer_lock);
    return 0;
}

static int lpeer_state_cb(u32 probe_num, u32 devid, u32 state)
{
    (void)probe_num;
    spin_lock(&lpeer_lock);
    lpeer_state.state_calls++;
    lpeer_state.last_state_dev = devid;
    lpeer_state.last_state = state;
    // The bounds protect the array index and the shift, as shifting a 32-bit value by 32 or more
    // is undefined. Out-of-range reports still count and update the last_ fields.
    if (devid < 64 && state < 32)
        lpeer_state.states[devid] |= 1u << state;
    spin_unlock(&lpeer_lock);
    return 0;
}

static void lpeer_black(u32 devid, u32 code, struct timespec64 stamp)
{
    (void)stamp;
    spin_lock(&lpeer_lock);
    lpeer_state.black_calls++;
    lpeer_state.black_dev = devid;
    lpeer_state.black_code = code;
    spin_unlock(&lpeer_lock);
}
static struct devdrv_black_callback lpeer_black_cb = {.callback = lpeer_black};

static int lpeer_dev_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    (void)nb;
    (void)data;
    spin_lock(&lpeer_lock);
    if (action == DEVDRV_NOTIFY_ADD)
        lpeer_state.dev_added++;
    else if (action == DEVDRV_NOTIFY_REMOVE)
        lpeer_state.dev_removed++;
    spin_unlock(&lpeer_lock);
    return NOTIFY_OK;
}
static struct notifier_block lpeer_nb = {.notifier_call = lpeer_dev_notify};

// Every device message carries the family's mark (0xA5A5 for 23 and 32);
// a message without it is refused. The answer is the message with result 0.
static int lpeer_handle(u32 devid, u32 chan, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    u8 *m = (u8 *)data;
    u32 id;
    u16 valid, want;
    u32 len;
    int ret;
    // The fields used below end at byte 12, but anything shorter than 20 bytes is refused here,
    // before it is counted or logged.
    if (!data || in_len < 20 || !real_out_len)
        return -EINVAL;
    memcpy(&id, m + 4, 4);
    memcpy(&valid, m + 8, 2);
    want = (id == 23 || id == 32) ? 0xA5A5 : 0x5A5A;
    spin_lock(&lpeer_lock);
    // Logging comes before the mark check, so refused messages are recorded too. Once the log is
    // full msgs keeps counting, so a reader must cap its index at LPEER_MAX_MSGS.
    if (lpeer_state.msgs < LPEER_MAX_MSGS) {
        struct lpeer_msg *r = &lpeer_state.log[lpeer_state.msgs];
        r->devid = devid;
        r->msg_id = id;
        r->in_len = in_len;
        r->chan = chan;
        memcpy(r->bytes, m, in_len < 512 ? in_len : 512);
    }
    lpeer_state.msgs++;
    if (id < 64)
        lpeer_state.per_id[id]++;
    // The reply settings are copied while the lock is held, so the rest works on one consistent
    // pair and touches only the caller's buffer.
    len = lpeer_state.answer_len ? lpeer_state.answer_len : 512;
    ret = lpeer_state.answer_ret;
    spin_unlock(&lpeer_lock);
    if (valid != want)
        return -EINVAL;
    // A forced result returns before the buffer or real_out_len is changed.
    if (ret)
        return ret;
    memcpy(m, &devid, 4);
    m[10] = 0;
    m[11] = 0;
    // Clears the tail between request and answer: a 20-byte request with the default length gets
    // 492 zero bytes from offset 20. An answer no longer than the request clears nothing.
    if (len <= out_len)
        memset(m + in_len, 0, len > in_len ? len - in_len : 0);
    *real_out_len = len;
    return 0;
}

static int lpeer_rx_common(u32 devid, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    return lpeer_handle(devid, 0, data, in_len, out_len, real_out_len);
}

static int lpeer_rx_queue(void *msg_chan, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    // A queue handler is given a channel rather than a device id, so the id is looked up and a
    // negative result refused before the cast to u32.
    int devid = devdrv_get_msg_chan_devid(msg_chan);
    if (devid < 0)
        return -EINVAL;
    return lpeer_handle((u32)devid, 1, data, in_len, out_len, real_out_len);
}

static const struct devdrv_common_msg_client lpeer_client = {
    .type = DEVDRV_COMMON_MSG_DEVMNG,
    .common_msg_process = lpeer_rx_common,
};

static struct devdrv_non_trans_msg_chan_info lpeer_chan_info = {
    .msg_type = 4,
    .s_desc_size = 1024,
    .c_desc_size = 1024,
    .rx_msg_process = lpeer_rx_queue,
};

int lpeer_register_client(void) { return devdrv_register_common_msg_client(&lpeer_client); }
EXPORT_SYMBOL(lpeer_register_client);

int lpeer_unregister_client(u32 devid) { return devdrv_unregister_common_msg_client(devid, &lpeer_client); }
EXPORT_SYMBOL(lpeer_unregister_client);

void *lpeer_open_queue(u32 devid) { return devdrv_pcimsg_alloc_non_trans_queue(devid, &lpeer_chan_info); }
EXPORT_SYMBOL(lpeer_open_queue);

void lpeer_reset_log(void)
{
    spin_lock(&lpeer_lock);
    // Old log entries stay in place and are overwritten as msgs climbs again from 0. Startup,
    // state and notifier counters and the reply settings are kept.
    lpeer_state.msgs = 0;
    memset(lpeer_state.per_id, 0, sizeof(lpeer_state.per_id));
    spin_unlock(&lpeer_lock);
}
EXPORT_SYMBOL(lpeer_reset_log);

static int __init lpeer_init(void)
{
    int rc;
    memset(&lpeer_state, 0, sizeof(lpeer_state));
    // This comes after the memset because a callback may write to the record once registered, and
    // first among the registrations so that a failure leaves nothing to undo.
    rc = devdrv_register_black_callback(&lpeer_black_cb);
    if (rc)
        return rc;
    devdrv_register_pci_dev_notifier(&lpeer_nb);
    drvdrv_dev_state_notifier_register(lpeer_state_cb);
    // The startup callback cannot be taken back: the link forgets it when
    // this module goes.
    drvdrv_dev_startup_register(lpeer_startup);
    return 0;
}

static void __exit lpeer_exit(void)
{
    u32 id;
    // The module doesn't track which devices hold the client, so it tries ids 0 to 63.
    for (id = 0; id < 64; id++)
        devdrv_unregister_common_msg_client(id, &lpeer_client);
    devdrv_dev_state_notifier_unregister();
    devdrv_unregister_pci_dev_notifier(&lpeer_nb);
    devdrv_unregister_black_callback(&lpeer_black_cb);
}

module_init(lpeer_init);
module_exit(lpeer_exit);
MODULE_LICENSE("GPL");
