// Fault handlers and inter-core receive. On chip types 4 to 6 another
// processor sends media fault notices as inter-core messages; each one is
// handed to the handler its engine (VPC, JPEG encoder, JPEG decoder)
// registered. The messaging module is optional: its receive functions are
// looked up by name at set-up.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/string.h>

#include "kaspind_fault.h"
#include "kaspind_services.h"

// Keeps a three-entry table of engine fault handlers and feeds it from a notifier callback that is
// registered once per device on an inter-core channel. Set-up creates the handler locks first,
// then on chip types 4 to 6 resolves the receive functions and registers one block per device; a
// failure undoes the steps already done. An arriving message is traced back to its device through
// its block, its source number picks the table slot, and the handler runs under that slot's lock.
// Teardown goes in reverse: receive blocks, then symbols, then locks.
#define DVPP_ICM_DEV_MAX 2u
#define DVPP_FAULT_SRC_NUM 3

// Register and unregister share this signature, so one type serves both looked-up pointers.
typedef int (*icm_rx_fn_t)(u32 dev_id, u32 chan_id, u32 target_id, struct notifier_block *nb);

// One receive block per device; the callback finds the block from its
// notifier block.
struct dvpp_notify_block {
    // Set to DVPP_ICM_MAGIC at registration; the callback rejects a block without it, such as one
    // still zeroed.
    u32 magic;
    u32 dev_id;
    struct notifier_block nb;
};
static struct dvpp_notify_block g_dvpp_notify_block[DVPP_ICM_DEV_MAX];

// Both pointers are set together or both are NULL once set-up returns; a non-NULL value also means
// a symbol reference is held and has to be put.
static icm_rx_fn_t g_icm_rx_register;
static icm_rx_fn_t g_icm_rx_unregister;

// Handlers of sources 12, 13 and 14, each under its spin lock: messages
// arrive in the messaging module's atomic notifier chain, and a handler is
// never cleared while it runs.
static dvpp_fault_handle_t g_fault_handle[DVPP_FAULT_SRC_NUM];
static osal_spinlock_t g_vpc_mutex;
static osal_spinlock_t g_jpege_mutex;
static osal_spinlock_t g_jpegd_mutex;
// Indexed like g_fault_handle, so the order must stay VPC, JPEG encoder, JPEG decoder.
static osal_spinlock_t *const g_fault_lock[DVPP_FAULT_SRC_NUM] = {&g_vpc_mutex, &g_jpege_mutex, &g_jpegd_mutex};
// True only while all three locks are initialised; the store and receive paths test it before
// taking one.
static bool g_fault_locks_ready;

static bool dvpp_icm_chip(u32 chip) { return chip >= 4 && chip <= 6; }
// Chip type 4 receives on channel 2, types 5 and 6 on channel 10. Registering and unregistering
// must both use this result.
static u32 dvpp_icm_channel(u32 chip) { return chip == 4 ? DVPP_ICM_CHAN_CHIP4 : DVPP_ICM_CHAN_CHIP56; }

// ---------------------------------------------------------------- handlers
static int dvpp_fault_index(u32 source_id)
{
    // Maps sources 12, 13 and 14 to slots 0, 1 and 2. Any other number, 11 or 15 for example,
    // gives -1, which callers must test before indexing.
    if (source_id < DVPP_FAULT_SRC_VPC || source_id > DVPP_FAULT_SRC_JPEGD)
        return -1;
    return (int)(source_id - DVPP_FAULT_SRC_VPC);
}

static void dvpp_fault_store(int idx, dvpp_fault_handle_t handle)
{
    unsigned long flags;
    // An engine may register before set-up has created the locks. The handler is then stored
    // directly, and it stays in place because set-up does not clear the table.
    if (!g_fault_locks_ready) {
        g_fault_handle[idx] = handle;
        return;
    }
    osal_spin_lock_irqsave(g_fault_lock[idx], &flags);
    g_fault_handle[idx] = handle;
    osal_spin_unlock_irqrestore(g_fault_lock[idx], &flags);
}

void dvpp_comm_register_fault_handle(u32 source_id, dvpp_fault_handle_t handle)
{
    int idx = dvpp_fault_index(source_id);
    if (idx >= 0)
        dvpp_fault_store(idx, handle);
}
EXPORT_SYMBOL(dvpp_comm_register_fault_handle);

void dvpp_comm_unregister_fault_handle(u32 source_id)
{
    int idx = dvpp_fault_index(source_id);
    if (idx < 0)
        return;
    for (u32 d = 0; d < device_info_get_dev_num(); d++)
        dvpp_fault_store(idx, NULL);
}
EXPORT_SYMBOL(dvpp_comm_unregister_fault_handle);

// ---------------------------------------------------------------- receive
static int dvpp_comm_get_device_id(struct notifier_block *nb, u32 *dev_id)
{
    if (!nb) {
        DVPP_COMM_LOG(3, "nb is NULL");
        return -1;
    }
    // Steps back from the embedded notifier block to the structure around it, so nb must be the
    // one inside a dvpp_notify_block.
    struct dvpp_notify_block *blk = container_of(nb, struct dvpp_notify_block, nb);
    if (!blk) {
        DVPP_COMM_LOG(3, "dvpp_block is NULL");
        return -1;
    }
    if (blk->magic != DVPP_ICM_MAGIC) {
        DVPP_COMM_LOG(3, "check magic_num fail, magic_num:%x", blk->magic);
        return -1;
    }
    if (blk->dev_id >= DVPP_ICM_DEV_MAX) {
        DVPP_COMM_LOG(3, "device_id = %u is out of range [0, %u)!", blk->dev_id, DVPP_ICM_DEV_MAX);
        return -1;
    }
    *dev_id = blk->dev_id;
    return 0;
}

// Returns -1 for a missing message or a bad block, 0 when nobody handles the source, and otherwise
// the handler's own result.
int dvpp_comm_notifier_call(struct notifier_block *nb, unsigned long action, void *data)
{
    (void)action;
    if (!data) {
        DVPP_COMM_LOG(3, "data is NULL");
        return -1;
    }
    u32 dev_id;
    if (dvpp_comm_get_device_id(nb, &dev_id) != 0) {
        DVPP_COMM_LOG(3, "dvpp_comm_get_device_id fail");
        return -1;
    }
    const u8 *payload = (const u8 *)data + DVPP_ICM_PAYLOAD_OFFSET;
    u16 source;
    u64 word;
    u32 ext;
    // The source sits in payload bytes 4 and 5, which are message bytes 12 and 13. The same bytes
    // are also part of the 8-byte word handed to the handler. Copying with memcpy avoids any
    // alignment demand on the message.
    memcpy(&source, payload + 4, sizeof(source));
    memcpy(&word, payload, sizeof(word));
    memcpy(&ext, payload + 8, sizeof(ext));
    int idx = dvpp_fault_index(source);
    if (idx < 0 || !g_fault_locks_ready)
        return 0;
    unsigned long flags;
    int ret = 0;
    // The handler runs with this spin lock held, so it must not sleep, nor register or unregister
    // a handler for its own source, which would take the same lock again.
    osal_spin_lock_irqsave(g_fault_lock[idx], &flags);
    if (g_fault_handle[idx])
        ret = (int)g_fault_handle[idx](dev_id, word, ext);
    osal_spin_unlock_irqrestore(g_fault_lock[idx], &flags);
    return ret;
}

// ---------------------------------------------------------------- set-up and teardown
static void dvpp_icm_put_symbols(void)
{
    // Puts only the symbols that were found, so it also serves a half-finished lookup. Clearing
    // the pointers keeps a second call from putting them twice.
    if (g_icm_rx_register)
        osal_symbol_put("icm_rx_register");
    if (g_icm_rx_unregister)
        osal_symbol_put("icm_rx_unregister");
    g_icm_rx_register = NULL;
    g_icm_rx_unregister = NULL;
}

static void dvpp_icm_unregister_devices(u32 chip, u32 dev_num)
{
    // Keeps the loop inside the two-entry block table.
    if (dev_num > DVPP_ICM_DEV_MAX) {
        DVPP_COMM_LOG(3, "device_num = %u is out of range [0, %u]!", dev_num, DVPP_ICM_DEV_MAX);
        return;
    }
    for (u32 d = 0; d < dev_num && g_icm_rx_unregister; d++) {
        int ret = g_icm_rx_unregister(d, dvpp_icm_channel(chip), DVPP_ICM_TARGET, &g_dvpp_notify_block[d].nb);
        // A failure is logged and the loop goes on, so the remaining devices are still
        // unregistered.
        if (ret != 0)
            DVPP_COMM_LOG(3, "icm_rx_unregister device %u failed, ret = %d", d, ret);
    }
}

// Takes the number of locks initialised so far and destroys them last to first. The ready flag
// drops first so that later callers no longer pick up a lock.
static void dvpp_fault_locks_destroy(int n)
{
    g_fault_locks_ready = false;
    for (int i = n - 1; i >= 0; i--)
        osal_spin_lock_destroy(g_fault_lock[i]);
}

// The handler locks exist on every chip, before any message can arrive,
// so registrations and messages always find them.
static int dvpp_fault_locks_init(void)
{
    for (int i = 0; i < DVPP_FAULT_SRC_NUM; i++) {
        int ret = osal_spin_lock_init(g_fault_lock[i]);
        if (ret == 0)
            continue;
        if (i == 0)
            DVPP_COMM_LOG(3, "init g_vpc_mutex failed! ret = %d", ret);
        else if (i == 1)
            DVPP_COMM_LOG(3, "init g_jpege_mutex failed! ret = %d", ret);
        else
            DVPP_COMM_LOG(3, "init g_jpegd_mutex failed! ret = %d", ret);
        // Lock i itself failed, so only those before it are destroyed: a failure at i = 2 destroys
        // locks 1 and 0.
        dvpp_fault_locks_destroy(i);
        return -1;
    }
    g_fault_locks_ready = true;
    return 0;
}

static int dvpp_icm_register_device(u32 d, u32 chip)
{
    // The block is filled in before it is registered, since a message may reach the callback as
    // soon as registration succeeds.
    g_dvpp_notify_block[d].magic = DVPP_ICM_MAGIC;
    g_dvpp_notify_block[d].dev_id = d;
    g_dvpp_notify_block[d].nb.notifier_call = dvpp_comm_notifier_call;
    g_dvpp_notify_block[d].nb.next = NULL;
    g_dvpp_notify_block[d].nb.priority = 0;
    int ret = g_icm_rx_register(d, dvpp_icm_channel(chip), DVPP_ICM_TARGET, &g_dvpp_notify_block[d].nb);
    if (ret != 0)
        DVPP_COMM_LOG(3, "icm_rx_register device %u failed, ret = %d", d, ret);
    return ret;
}

int dvpp_comm_register_icm(void)
{
    if (dvpp_fault_locks_init() != 0) {
        DVPP_COMM_LOG(3, "dvpp_comm_mutex_init failed, ret = %d", -1);
        return -1;
    }
    u32 chip = kaspind_sys_chip_type();
    // Other chip types have no receive channel here; set-up succeeds with just the locks in place.
    if (!dvpp_icm_chip(chip))
        return 0;
    g_icm_rx_register = (icm_rx_fn_t)osal_symbol_get("icm_rx_register");
    if (!g_icm_rx_register)
        DVPP_COMM_LOG(3, "cant find icm_rx_register symbol");
    else {
        g_icm_rx_unregister = (icm_rx_fn_t)osal_symbol_get("icm_rx_unregister");
        if (!g_icm_rx_unregister)
            DVPP_COMM_LOG(3, "cant find icm_rx_unregister symbol");
    }
    if (!g_icm_rx_register || !g_icm_rx_unregister) {
        dvpp_icm_put_symbols();
        DVPP_COMM_LOG(3, "cant find icm symbol, ret = %d", -1);
        dvpp_fault_locks_destroy(DVPP_FAULT_SRC_NUM);
        return -1;
    }
    u32 dev_num = device_info_get_dev_num();
    int ret = 0;
    // No device is registered yet, so the failure path has only symbols and locks to release.
    if (dev_num > DVPP_ICM_DEV_MAX) {
        DVPP_COMM_LOG(3, "device_num = %u is out of range [0, %u]!", dev_num, DVPP_ICM_DEV_MAX);
        ret = -1;
        goto fail;
    }
    for (u32 d = 0; d < dev_num; d++) {
        ret = dvpp_icm_register_device(d, chip);
        if (ret != 0) {
            // Passing d unregisters just the devices that succeeded: if device 1 fails, only
            // device 0 is undone. This has to come before the symbols are put, as that clears the
            // unregister pointer.
            dvpp_icm_unregister_devices(chip, d);
            goto fail;
        }
    }
    return 0;

fail:
    DVPP_COMM_LOG(3, "dvpp_comm_icm_rx_register failed, ret = %d", ret);
    dvpp_icm_put_symbols();
    dvpp_fault_locks_destroy(DVPP_FAULT_SRC_NUM);
    return ret;
}

void dvpp_comm_unregister_icm(void)
{
    u32 chip = kaspind_sys_chip_type();
    // A NULL pointer means that no receive block is registered, as after a failed set-up.
    if (dvpp_icm_chip(chip) && g_icm_rx_register) {
        dvpp_icm_unregister_devices(chip, device_info_get_dev_num());
        dvpp_icm_put_symbols();
    }
    // Comes after the receive blocks are unregistered, because the callback takes these locks.
    if (g_fault_locks_ready)
        dvpp_fault_locks_destroy(DVPP_FAULT_SRC_NUM);
}
