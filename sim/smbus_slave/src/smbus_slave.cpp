// SMBus-slave service stand-in: answers from a script the test fills, keeps
// the requests it was asked, and never sleeps (it runs in the SPI slave
// driver's interrupt handler).
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "../smbus_slave.h"

// Queries take scripted answers in order from a ring and record the start of each request, while
// the control functions fill the ring and read the records back. One spinlock guards the ring and
// the records. A test queues answers before the driver asks, since a query that finds the ring
// empty fails with -ENODATA.
#define SMBUS_SLAVE_REQ_MAX 64U

static DEFINE_SPINLOCK(g_smbus_slave_lock);
static struct smbus_slave_answer g_script[SMBUS_SLAVE_SCRIPT_MAX];
static u32 g_script_head;
static u32 g_script_len;
static u8 g_requests[SMBUS_SLAVE_REQ_MAX][SMBUS_SLAVE_REQ_RECORD];
// Keeps counting after the table is full: after 70 queries it is 70, but only requests 0 to 63 can
// be read back.
static u32 g_request_count;

// req must have 32 readable bytes and ans 32 writable ones. A failed query leaves ans untouched,
// though its request is still recorded once both pointers are present.
int smbus_slave_query_msg(const u8 *req, u8 *ans, u32 flag)
{
    struct smbus_slave_answer a;
    unsigned long flags;
    u32 len;
    u32 n;

    (void)flag;
    if (req == NULL || ans == NULL)
        return -EINVAL;
    // Interrupts stay off while the lock is held; otherwise an interrupt handler querying on the
    // same CPU could spin on a lock its interrupted code holds.
    spin_lock_irqsave(&g_smbus_slave_lock, flags);
    if (g_request_count < SMBUS_SLAVE_REQ_MAX)
        memcpy(g_requests[g_request_count], req, SMBUS_SLAVE_REQ_RECORD);
    g_request_count++;
    if (g_script_len == 0) {
        spin_unlock_irqrestore(&g_smbus_slave_lock, flags);
        return -ENODATA;
    }
    // Copied out under the lock, because a push may reuse the slot as soon as the lock is dropped.
    a = g_script[g_script_head];
    g_script_head = (g_script_head + 1) % SMBUS_SLAVE_SCRIPT_MAX;
    g_script_len--;
    spin_unlock_irqrestore(&g_smbus_slave_lock, flags);
    if (a.ret != 0)
        return a.ret;
    memset(ans, 0, SMBUS_SLAVE_ANSWER_SIZE);
    memcpy(ans, a.head, SMBUS_SLAVE_HEAD_SIZE);
    n = a.payload_size;
    // At most 32 - 12 = 20 payload bytes fit after the head.
    if (n > SMBUS_SLAVE_ANSWER_SIZE - SMBUS_SLAVE_HEAD_SIZE)
        n = SMBUS_SLAVE_ANSWER_SIZE - SMBUS_SLAVE_HEAD_SIZE;
    memcpy(ans + SMBUS_SLAVE_HEAD_SIZE, a.payload, n);
    // Written after the head so that it replaces the head's own length word. The size is the uncut
    // one: a payload_size of 24 copies 20 bytes but reports 24.
    len = a.override_len ? a.payload_len : a.payload_size;
    memcpy(ans + SMBUS_SLAVE_PAYLOAD_LEN_OFF, &len, sizeof(len));
    return 0;
}
EXPORT_SYMBOL(smbus_slave_query_msg);

int smbus_slave_ctl_push(const struct smbus_slave_answer *a)
{
    unsigned long flags;
    int ret = 0;

    if (a == NULL)
        return -EINVAL;
    spin_lock_irqsave(&g_smbus_slave_lock, flags);
    if (g_script_len == SMBUS_SLAVE_SCRIPT_MAX) {
        ret = -ENOSPC;
    } else {
        // The free slot follows the queued ones and wraps: head 14 with 3 queued gives 17 % 16 =
        // 1.
        g_script[(g_script_head + g_script_len) % SMBUS_SLAVE_SCRIPT_MAX] = *a;
        g_script_len++;
    }
    spin_unlock_irqrestore(&g_smbus_slave_lock, flags);
    return ret;
}
EXPORT_SYMBOL(smbus_slave_ctl_push);

u32 smbus_slave_ctl_count(void)
{
    unsigned long flags;
    u32 n;

    spin_lock_irqsave(&g_smbus_slave_lock, flags);
    n = g_request_count;
    spin_unlock_irqrestore(&g_smbus_slave_lock, flags);
    return n;
}
EXPORT_SYMBOL(smbus_slave_ctl_count);

int smbus_slave_ctl_request(u32 i, u8 out[SMBUS_SLAVE_REQ_RECORD])
{
    unsigned long flags;
    int ret = 0;

    spin_lock_irqsave(&g_smbus_slave_lock, flags);
    // The second test covers requests that were counted but not stored.
    if (i >= g_request_count || i >= SMBUS_SLAVE_REQ_MAX)
        ret = -ENOENT;
    else
        memcpy(out, g_requests[i], SMBUS_SLAVE_REQ_RECORD);
    spin_unlock_irqrestore(&g_smbus_slave_lock, flags);
    return ret;
}
EXPORT_SYMBOL(smbus_slave_ctl_request);

// Old request bytes stay in the table, but a zero count puts them out of reach.
void smbus_slave_ctl_reset(void)
{
    unsigned long flags;

    spin_lock_irqsave(&g_smbus_slave_lock, flags);
    g_script_head = 0;
    g_script_len = 0;
    g_request_count = 0;
    spin_unlock_irqrestore(&g_smbus_slave_lock, flags);
}
EXPORT_SYMBOL(smbus_slave_ctl_reset);

static int __init smbus_slave_init(void)
{
    smbus_slave_ctl_reset();
    return 0;
}
static void __exit smbus_slave_exit(void) {}
module_init(smbus_slave_init);
module_exit(smbus_slave_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("SMBus-slave service stand-in");
