// The media black box. The media stack is one module of the black-box
// service: its exception ids are registered at set-up, the engines' reports
// pass a per-engine filter of pending recoveries on their way to the
// service, and the service's dump requests write a record header and the
// registered engine dumps into the media part of the reserved area. A panic,
// oops or out-of-memory event writes one last dump of every engine.
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "drv_abstract.h"
#include "dulvarn.h"
#include "kaspind_bbox.h"
#include "kaspind_services.h"

// Works on one mapped memory area, laid out as a header followed by blocks, which
// service-requested dumps and the panic dump both write. dvpp_black_box_init prepares the pending
// lists, registers with the service to learn where the area is, maps it, and only then attaches
// the notifiers; dvpp_black_box_deinit starts with the notifiers. Reports travel the other way,
// from an engine through handle_bbox_recover to the service. Engines register dump callbacks in
// g_dvpp_bbox_dump, which both dump paths call with a base, a bound and a running offset that each
// writer advances.
#define DVPP_BBOX_SOC_CACHED 13u  // SoC type whose area mapping is cached
// Step of the flush loop in dvpp_bbox_writeback.
#define DVPP_BBOX_CACHE_LINE 64u
#define DVPP_BBOX_LINE_MAX 100u   // header line: at most 99 characters
#define DVPP_BBOX_RECOVER_NUM 8
#define DVPP_BBOX_LIST_NUM 5      // one pending list per engine value 1..5
// The only state a node is given; a recovery that finds any other value is refused.
#define DVPP_BBOX_NODE_WAITING 1u

// ---------------------------------------------------------------- records
// The exception record registered with the service (104 bytes).
struct __attribute__((packed)) dvpp_bbox_exception {
    // First and last id of a range; registration sets both to the same id, so each record covers
    // one exception.
    u32 e_excep_id;
    u32 e_excep_id_end;
    u64 e_max_num;
    u64 e_reentrant;
    u32 e_notify_core_mask;
    u8 e_exce_type;
    char e_from_module[16];
    char e_desc[48];
    u8 reserved[3];
    u64 e_callback;
};
// The layout adds up as follows: 28 bytes up to e_exce_type, 29 with it, 45 after the engine name,
// 93 after the description, 96 after the reserved bytes and 104 with the callback. Changing a
// field's size breaks one of these checks at build time.
static_assert(sizeof(struct dvpp_bbox_exception) == BBOX_EXCEPTION_RECORD_SIZE, "exception record");
static_assert(offsetof(struct dvpp_bbox_exception, e_from_module) == 29, "engine name offset");
static_assert(offsetof(struct dvpp_bbox_exception, e_desc) == 45, "description offset");
static_assert(offsetof(struct dvpp_bbox_exception, e_callback) == 96, "tail offset");

// The report handed to the service (32 bytes).
struct dvpp_bbox_report {
    u32 reserved;
    u32 excep_id;
    u64 tv_sec;
    u64 tv_usec;
    u32 vpu_id;
    // Spells out the tail padding, so that clearing the record also clears these bytes.
    u32 pad;
};
static_assert(sizeof(struct dvpp_bbox_report) == BBOX_REPORT_SIZE, "report record");

// The completion handed back after a dump: u32 0, u32 exception id, u8
// module id, u8 the request's tag, six zero bytes, then the request's time
// stamp.
struct dvpp_bbox_completion {
    u32 reserved;
    u32 excep_id;
    // From here the layout follows the request that dvpp_black_box_dump reads: module id at byte
    // 8, tag at 9, time stamp at 16 and 24.
    u8 module_id;
    u8 tag;
    u8 zero[6];
    u64 tv_sec;
    u64 tv_usec;
};

// One block entry of the area header.
struct dvpp_bbox_block_entry {
    u64 tv_sec;
    u64 tv_usec;
    u32 excep_id;
    u32 offset;
    u32 size;
    // Receives the same value as size.
    u32 size_again;
};
static_assert(sizeof(struct dvpp_bbox_block_entry) == 32, "block entry");

struct dvpp_bbox_exception_info {
    u32 id;
    const char *name;  // the constant's name, for the log lines
    const char *module;
    const char *desc;
    // Selects both the header entry and the block of the area that a dump of this exception is
    // written to.
    u32 block;
};

// Bits 12 to 14 of an id give the engine value: 1 VENC, 2 JPEGE, 3 VDEC, 4 JPEGD, 5 VPC. The
// report filter relies on this, so a new id has to follow it.
static const struct dvpp_bbox_exception_info g_dvpp_bbox_exceptions[DVPP_BBOX_EXCEPTION_NUM] = {
    {0xA6141003u, "DVPP_MODID_VENC_RESET_FAIL", "DVPP_VENC", "Dvpp Venc reset fail", 0},
    {0xA2141004u, "DVPP_MODID_VENC_WATCHDOG_FAIL", "DVPP_VENC", "Dvpp Venc watchdog fail", 0},
    {0xA6141001u, "DVPP_MODID_VENC_INIT_CORE_FAIL", "DVPP_VENC", "Dvpp Venc init core fail", 0},
    {0xA6141002u, "DVPP_MODID_VENC_REQUEST_IRQ_FAIL", "DVPP_VENC", "Dvpp Venc request irq fail", 0},
    {0xA6141005u, "DVPP_MODID_VENC_RESUME_SUSPEND_FAIL", "DVPP_VENC", "Dvpp Venc resume or suspend fail", 0},
    {0xA2141006u, "DVPP_MODID_VENC_SHUTDOWN_FAIL", "DVPP_VENC", "Dvpp Venc shutdown fail", 0},
    {0xA6142003u, "DVPP_MODID_JPEGE_RESET_FAIL", "DVPP_JPEGE", "Dvpp Jpege reset fail", 1},
    {0xA6142001u, "DVPP_MODID_JPEGE_INIT_CORE_FAIL", "DVPP_JPEGE", "Dvpp Jpege init core fail", 1},
    {0xA2142004u, "DVPP_MODID_JPEGE_WATCHDOG_FAIL", "DVPP_JPEGE", "Dvpp Jpege watchdog fail", 1},
    {0xA6142002u, "DVPP_MODID_JPEGE_REQUEST_IRQ_FAIL", "DVPP_JPEGE", "Dvpp Jpege request irq fail", 1},
    {0xA2142006u, "DVPP_MODID_JPEGE_SHUTDOWN_FAIL", "DVPP_JPEGE", "Dvpp Jpege shutdown fail", 1},
    {0xA6143003u, "DVPP_MODID_VDEC_RESET_FAIL", "DVPP_VDEC", "Dvpp Vdec reset fail", 2},
    {0xA6143004u, "DVPP_MODID_VDEC_INTERRUPT_FAIL", "DVPP_VDEC", "Dvpp Vdec interrupt fail", 2},
    {0xA6143001u, "DVPP_MODID_VDEC_INIT_CORE_FAIL", "DVPP_VDEC", "Dvpp Vdec init core fail", 2},
    {0xA6143002u, "DVPP_MODID_VDEC_REQUEST_IRQ_FAIL", "DVPP_VDEC", "Dvpp Vdec request irq fail", 2},
    {0xA6143005u, "DVPP_MODID_VDEC_RESUME_SUSPEND_FAIL", "DVPP_VDEC", "Dvpp Vdec resume or suspend fail", 2},
    {0xA2143006u, "DVPP_MODID_VDEC_SHUTDOWN_FAIL", "DVPP_VDEC", "Dvpp Vdec shutdown fail", 2},
    {0xA6144003u, "DVPP_MODID_JPEGD_RESET_FAIL", "DVPP_JPEGD", "Dvpp Jpegd reset fail", 3},
    {0xA6144001u, "DVPP_MODID_JPEGD_INIT_CORE_FAIL", "DVPP_JPEGD", "Dvpp Jpegd init core fail", 3},
    {0xA2144004u, "DVPP_MODID_JPEGD_WATCHDOG_FAIL", "DVPP_JPEGD", "Dvpp Jpegd watchdog fail", 3},
    {0xA6144002u, "DVPP_MODID_JPEGD_REQUEST_IRQ_FAIL", "DVPP_JPEGD", "Dvpp Jpegd request irq fail", 3},
    {0xA2144006u, "DVPP_MODID_JPEGD_SHUTDOWN_FAIL", "DVPP_JPEGD", "Dvpp Jpegd shutdown fail", 3},
    {0xA6145003u, "DVPP_MODID_VPC_RESET_FAIL", "DVPP_VPC", "Dvpp Vpc reset fail", 4},
    {0xA6145002u, "DVPP_MODID_VPC_REQUEST_IRQ_FAIL", "DVPP_VPC", "Dvpp VPC request irq fail", 4},
    {0xA2145004u, "DVPP_MODID_VPC_WATCHDOG_FAIL", "DVPP_VPC", "Dvpp VPC watchdog fail", 4},
    {0xA6145001u, "DVPP_MODID_VPC_INIT_CORE_FAIL", "DVPP_VPC", "Dvpp VPC init core fail", 4},
    {0xA6145005u, "DVPP_MODID_VPC_RESUME_SUSPEND_FAIL", "DVPP_VPC", "Dvpp VPC resume suspend fail", 4},
    {0xA2145006u, "DVPP_MODID_VPC_SHUTDOWN_FAIL", "DVPP_VPC", "Dvpp VPC shutdown fail", 4},
    {0xA2145000u, "DVPP_MODID_VPC_DUMP_REG", "DVPP_VPC", "Dvpp VPC dump reg", 4},
    {0x96145003u, "DVPP_MODID_VPC_RESET_FAIL_RECOVER", "DVPP_VPC", "Dvpp Vpc reset fail recover", 4},
    {0x92145004u, "DVPP_MODID_VPC_WATCHDOG_FAIL_RECOVER", "DVPP_VPC", "Dvpp VPC watchdog fail recover", 4},
    {0x96144003u, "DVPP_MODID_JPEGD_RESET_FAIL_RECOVER", "DVPP_JPEGD", "Dvpp Jpegd reset fail recover", 4},
    {0x96142003u, "DVPP_MODID_JPEGE_RESET_FAIL_RECOVER", "DVPP_JPEGE", "Dvpp Jpege reset fail recover", 4},
    {0x92142004u, "DVPP_MODID_JPEGE_WATCHDOG_FAIL_RECOVER", "DVPP_JPEGE", "Dvpp Jpege watchdog fail recover", 4},
    {0x96143003u, "DVPP_MODID_VDEC_RESET_FAIL_RECOVER", "DVPP_VDEC", "Dvpp Vdec reset fail recover", 4},
    {0x96141003u, "DVPP_MODID_VENC_RESET_FAIL_RECOVER", "DVPP_VENC", "Dvpp Venc reset fail recover", 4},
    {0x92141004u, "DVPP_MODID_VENC_WATCHDOG_FAIL_RECOVER", "DVPP_VENC", "Dvpp Venc watchdog fail recover", 4},
};

// Recoverable exceptions and their recovery codes.
static const u32 g_bbox_recover_code[DVPP_BBOX_RECOVER_NUM][2] = {
    {0xA6145003u, 0x96145003u}, {0xA2145004u, 0x92145004u}, {0xA6144003u, 0x96144003u},
    {0xA6142003u, 0x96142003u}, {0xA2142004u, 0x92142004u}, {0xA6143003u, 0x96143003u},
    {0xA6141003u, 0x96141003u}, {0xA2141004u, 0x92141004u},
};

// Indexed by the type of a memory record, so the order must match those type numbers. The longest
// name, "sp_malloc", fills its ten bytes including the terminator.
static const char mem_type_name[6][10] = {"vmalloc", "kmalloc", "sp_malloc", "vfree", "kfree", "sp_free"};

// ---------------------------------------------------------------- state
struct dvpp_bbox_code_node {
    struct list_head list;
    // Used to spot a repeated exception, while recover_code is what an incoming recovery is
    // matched against; both searches also compare vpu_id.
    u64 excep_id;
    u64 recover_code;
    u64 vpu_id;
    u32 state;
};
// List i belongs to engine value i + 1 and is protected by the lock with the same index.
static struct list_head g_bbox_code_info[DVPP_BBOX_LIST_NUM];
static osal_spinlock_t g_bbox_code_info_lock[DVPP_BBOX_LIST_NUM];
// Engines report from their interrupt paths, where the channel
// scheduler's lock (a lock of the same abstraction class) is held: the
// list locks are always taken one level down, as a nested lock.
static void bbox_list_lock(u32 list, unsigned long *flags)
{
    osal_spin_lock_irqsave_nested(&g_bbox_code_info_lock[list], flags, SINGLE_DEPTH_NESTING);
}
// Set while the lists and their locks exist: a report outside that window
// finds nothing to filter through and is dropped.
static atomic_t g_bbox_lists_ready = ATOMIC_INIT(0);

struct dvpp_bbox_dump_ops {
    dvpp_bbox_reg_dump_t reg_dump;    // reset or watchdog
    dvpp_bbox_full_dump_t full_dump;  // panic
    dvpp_bbox_reg_dump_t extra_dump;  // VPC: register dump on request
    dvpp_bbox_full_dump_t dfx_dump;   // VPC, video decoder and encoder: diagnostics (panic)
};
// Written under the export lock and, inside it, this spin lock; the
// exception dump reads it under the export lock, the panic dump under a
// try of the spin lock only, so it never waits.
static struct dvpp_bbox_dump_ops g_dvpp_bbox_dump[DVPP_ENGINE_MAX];
static DEFINE_SPINLOCK(g_dvpp_bbox_dump_lock);

// Filled in by the service on registration with the address and length of the area. Teardown and a
// failed mapping set log_len to 0.
static struct bbox_module_result g_dvpp_info_in_black_box;
// NULL means there is no area to write to; both dump paths test it first.
static char *g_dvpp_black_box_vaddr;
static atomic_t g_dvpp_panic_dumped = ATOMIC_INIT(0);

static void dvpp_black_box_dump(const void *request, bbox_dump_done_t done);
// Answers a reset request with success and changes nothing.
static int dvpp_black_box_reset(const void *request)
{
    (void)request;
    return 0;
}
static const struct bbox_module_ops g_dvpp_bbox_module_ops = {
    .module_id = BBOX_DVPP,
    .ops_dump = dvpp_black_box_dump,
    .ops_reset = dvpp_black_box_reset,
};

static int handle_panic(struct notifier_block *nb, unsigned long action, void *data);
static struct notifier_block dvpp_notifier_die = {.notifier_call = handle_panic};
static struct notifier_block dvpp_notifier_oom = {.notifier_call = handle_panic};
static struct notifier_block dvpp_notifier_panic = {.notifier_call = handle_panic};

// ---------------------------------------------------------------- set-up and teardown
static void dvpp_bbox_destroy_locks(int n)
{
    // n is the number of locks that were initialised. If lock 2 fails, n is 2 and locks 1 and 0
    // are destroyed, in reverse order.
    for (int i = n - 1; i >= 0; i--)
        osal_spin_lock_destroy(&g_bbox_code_info_lock[i]);
}

// A refused exception is logged and the loop goes on, so one failure does not stop set-up.
static void dvpp_bbox_register_exceptions(void)
{
    for (int i = 0; i < DVPP_BBOX_EXCEPTION_NUM; i++) {
        const struct dvpp_bbox_exception_info *e = &g_dvpp_bbox_exceptions[i];
        struct dvpp_bbox_exception rec;
        memset(&rec, 0, sizeof(rec));
        rec.e_excep_id = e->id;
        rec.e_excep_id_end = e->id;
        rec.e_max_num = 512;
        rec.e_reentrant = 512;
        rec.e_notify_core_mask = 0x02030A35u;
        rec.e_exce_type = 1;
        strscpy(rec.e_from_module, e->module, sizeof(rec.e_from_module));
        strscpy(rec.e_desc, e->desc, sizeof(rec.e_desc));
        // Non-zero counts as success here, whereas drval_bbox_register_module is tested for zero.
        if (drval_bbox_register_exception(&rec) != 0) {
            DVPP_BBOX_LOG(6, "register exception [0x%x] success", e->id);
        } else {
            DVPP_BBOX_LOG(3, "register exception [0x%x] fail", e->id);
            DVPP_BBOX_LOG(3, "register exception %s fail", e->name);
        }
    }
}

// On failure everything done so far is undone and -1 is returned. Failed exception registrations
// do not count as a failure.
int dvpp_black_box_init(void)
{
    DVPP_BBOX_LOG(6, "dvpp_black_box_init start");
    for (int i = 0; i < DVPP_BBOX_LIST_NUM; i++) {
        if (osal_spin_lock_init(&g_bbox_code_info_lock[i]) != 0) {
            DVPP_BBOX_LOG(3, "init dvpp bbox info lock fail, i = %d.", i);
            dvpp_bbox_destroy_locks(i);
            DVPP_BBOX_LOG(3, "init dvpp bbox code info lock fail.");
            return -1;
        }
    }
    for (int i = 0; i < DVPP_BBOX_LIST_NUM; i++)
        INIT_LIST_HEAD(&g_bbox_code_info[i]);
    // Set only after the locks and list heads exist, because a report that sees the flag goes
    // straight to them.
    atomic_set(&g_bbox_lists_ready, 1);

    memset(&g_dvpp_info_in_black_box, 0, sizeof(g_dvpp_info_in_black_box));
    if (drval_bbox_register_module((void *)&g_dvpp_bbox_module_ops, &g_dvpp_info_in_black_box) != 0) {
        DVPP_BBOX_LOG(3, "black box register dvpp module fail");
        goto destroy_locks;
    }
    // dvpp_bbox_writeback makes the same test to decide whether to flush, so the two conditions
    // have to stay alike.
    if (drval_get_soc_type() == DVPP_BBOX_SOC_CACHED)
        g_dvpp_black_box_vaddr = (char *)osal_ioremap_cached((unsigned long)g_dvpp_info_in_black_box.log_addr,
                                                             g_dvpp_info_in_black_box.log_len);
    else
        g_dvpp_black_box_vaddr = (char *)osal_ioremap_wc((unsigned long)g_dvpp_info_in_black_box.log_addr,
                                                         g_dvpp_info_in_black_box.log_len);
    DVPP_BBOX_LOG(6, "g_dvpp_info_in_black_box.log_len = %d", (int)g_dvpp_info_in_black_box.log_len);
    if (!g_dvpp_black_box_vaddr) {
        DVPP_BBOX_LOG(3, "dvpp memory in black box map error");
        // The module registration succeeded above, so it has to be taken back before the common
        // error path, which only deals with the lists.
        drval_bbox_unregister_module(BBOX_DVPP);
        g_dvpp_info_in_black_box.log_len = 0;
        goto destroy_locks;
    }
    dvpp_bbox_register_exceptions();
    // Attached last, when the area is mapped and its length known, since a notifier may run as
    // soon as it is registered.
    osal_register_die_notifier(&dvpp_notifier_die);
    osal_register_qlom_oom_notifier(&dvpp_notifier_oom);
    osal_register_panic_notifier(&dvpp_notifier_panic);
    return 0;

destroy_locks:
    // The flag goes down before the locks are destroyed, so that a later report is dropped instead
    // of taking a dead lock.
    atomic_set(&g_bbox_lists_ready, 0);
    dvpp_bbox_destroy_locks(DVPP_BBOX_LIST_NUM);
    DVPP_BBOX_LOG(3, "register dvpp module fail");
    return -1;
}

void dvpp_black_box_deinit(void)
{
    // The notifiers go first, before the mapping they write through is removed.
    osal_unregister_panic_notifier(&dvpp_notifier_panic);
    osal_unregister_qlom_oom_notifier(&dvpp_notifier_oom);
    osal_unregister_die_notifier(&dvpp_notifier_die);
    char *vaddr = g_dvpp_black_box_vaddr;
    // The pointer is cleared before the unmap, so a dump that starts afterwards finds NULL and
    // leaves.
    WRITE_ONCE(g_dvpp_black_box_vaddr, NULL);
    osal_iounmap(vaddr);
    for (int i = 0; i < DVPP_BBOX_EXCEPTION_NUM; i++) {
        DVPP_BBOX_LOG(6, "unregister exception %s", g_dvpp_bbox_exceptions[i].name);
        if (drval_bbox_unregister_exception(g_dvpp_bbox_exceptions[i].id) != 0)
            DVPP_BBOX_LOG(4, "unregister exception %s fail", g_dvpp_bbox_exceptions[i].name);
    }
    DVPP_BBOX_LOG(6, "unregister module BBOX_DVPP");
    if (drval_bbox_unregister_module(BBOX_DVPP) != 0)
        DVPP_BBOX_LOG(3, "unregister module BBOX_DVPP fail");
    g_dvpp_info_in_black_box.log_len = 0;
    // With the flag down there are no usable locks or lists, for instance after a failed set-up,
    // and the rest must be skipped.
    if (!atomic_read(&g_bbox_lists_ready))
        return;
    atomic_set(&g_bbox_lists_ready, 0);
    for (int i = 0; i < DVPP_BBOX_LIST_NUM; i++) {
        unsigned long flags;
        struct dvpp_bbox_code_node *n, *tmp;
        bbox_list_lock(i, &flags);
        // The safe form of the loop is needed because each node is freed inside it. These are
        // exceptions whose recovery was not reported.
        list_for_each_entry_safe(n, tmp, &g_bbox_code_info[i], list) {
            list_del(&n->list);
            kfree(n);
        }
        INIT_LIST_HEAD(&g_bbox_code_info[i]);
        osal_spin_unlock_irqrestore(&g_bbox_code_info_lock[i], &flags);
    }
    dvpp_bbox_destroy_locks(DVPP_BBOX_LIST_NUM);
}

// ---------------------------------------------------------------- reports
static struct dvpp_bbox_code_node *dvpp_bbox_find(struct list_head *head, u64 code, bool by_recover, u32 vpu_id)
{
    // The caller holds the list's lock. Both the code and the core have to match, so the same
    // exception on cores 0 and 1 gives two separate nodes.
    struct dvpp_bbox_code_node *n;
    list_for_each_entry(n, head, list) {
        if ((by_recover ? n->recover_code : n->excep_id) == code && n->vpu_id == vpu_id)
            return n;
    }
    return NULL;
}

// A recovery is passed on once, only after its exception on the same core.
static bool dvpp_bbox_recovery_passes(u32 list, u64 code, u32 vpu_id)
{
    unsigned long flags;
    bbox_list_lock(list, &flags);
    struct dvpp_bbox_code_node *n = dvpp_bbox_find(&g_bbox_code_info[list], code, true, vpu_id);
    // No node means the exception was not reported for this core or its recovery has already gone
    // through; either way the recovery is dropped.
    if (!n) {
        osal_spin_unlock_irqrestore(&g_bbox_code_info_lock[list], &flags);
        return false;
    }
    if (n->state != DVPP_BBOX_NODE_WAITING) {
        osal_spin_unlock_irqrestore(&g_bbox_code_info_lock[list], &flags);
        DVPP_BBOX_LOG(3, "invalid bbox recover code:%llu, vpu_id:%u", (unsigned long long)code, vpu_id);
        return false;
    }
    // Taking the node off the list under the lock is what makes a recovery pass once: a second one
    // racing with it finds nothing. After that the node is private and can be freed outside the
    // lock.
    list_del(&n->list);
    osal_spin_unlock_irqrestore(&g_bbox_code_info_lock[list], &flags);
    kfree(n);
    return true;
}

// A recoverable exception leaves one pending node per core; the report is
// always passed on.
static bool dvpp_bbox_exception_passes(u32 list, u64 code, u64 recover, u32 vpu_id)
{
    unsigned long flags;
    bbox_list_lock(list, &flags);
    // A repeated exception is still reported but gets no second node, so one recovery settles all
    // repeats. The lock is released again so that it is not held during the allocation.
    bool pending = dvpp_bbox_find(&g_bbox_code_info[list], code, false, vpu_id) != NULL;
    osal_spin_unlock_irqrestore(&g_bbox_code_info_lock[list], &flags);
    if (pending)
        return true;
    // Reports come from timers and interrupts: the allocation must not sleep.
    struct dvpp_bbox_code_node *node = (struct dvpp_bbox_code_node *)kmalloc(sizeof(*node), GFP_ATOMIC);
    if (!node) {
        DVPP_BBOX_LOG(3, "kmalloc bbox code info node fail.");
        return false;
    }
    node->excep_id = code;
    node->recover_code = recover;
    node->vpu_id = vpu_id;
    node->state = DVPP_BBOX_NODE_WAITING;
    bbox_list_lock(list, &flags);
    // Another report of the same exception may have added it meanwhile.
    if (dvpp_bbox_find(&g_bbox_code_info[list], code, false, vpu_id)) {
        osal_spin_unlock_irqrestore(&g_bbox_code_info_lock[list], &flags);
        kfree(node);
        return true;
    }
    // The node now waits for its recovery, or for teardown, which frees what is left.
    list_add_tail(&node->list, &g_bbox_code_info[list]);
    osal_spin_unlock_irqrestore(&g_bbox_code_info_lock[list], &flags);
    return true;
}

// True when the report goes on to the service.
static bool handle_bbox_recover(u64 exception_id, u32 vpu_id)
{
    // For 0xA6145003 the shift gives 0xA6145 and the mask 5, so VPC uses list 4; 0xA2141004 gives
    // 1 and list 0. Values 0, 6 and 7 have no list and are refused, which also keeps the index in
    // range.
    u32 mod_id = (u32)((exception_id >> 12) & 0x7);
    if (mod_id < 1 || mod_id > DVPP_BBOX_LIST_NUM) {
        DVPP_BBOX_LOG(3, "invalid mod_id:%u, code:%llu, vpu_id:%u", mod_id, (unsigned long long)exception_id,
                      vpu_id);
        return false;
    }
    if (!atomic_read(&g_bbox_lists_ready))
        return false;
    // Column 0 holds the exception and column 1 its recovery, whose top hex digit is 9 instead of
    // A: 0xA6145003 pairs with 0x96145003.
    for (int i = 0; i < DVPP_BBOX_RECOVER_NUM; i++) {
        if (exception_id == g_bbox_recover_code[i][1])
            return dvpp_bbox_recovery_passes(mod_id - 1, exception_id, vpu_id);
        if (exception_id == g_bbox_recover_code[i][0])
            return dvpp_bbox_exception_passes(mod_id - 1, exception_id, g_bbox_recover_code[i][1], vpu_id);
    }
    // An id outside the table, such as 0xA2145000, has no recovery to wait for and goes on without
    // a node.
    return true;
}

// The filter compares the full 64-bit id, while the record carries its low 32 bits. The time stamp
// is taken here, after the filter, and a report the service refuses is only logged.
void dvpp_report_black_box(u64 exception_id, u32 vpu_id)
{
    if (!handle_bbox_recover(exception_id, vpu_id))
        return;
    osal_timeval_t tv;
    memset(&tv, 0, sizeof(tv));
    osal_gettimeofday(&tv);
    struct dvpp_bbox_report rec;
    memset(&rec, 0, sizeof(rec));
    rec.excep_id = (u32)exception_id;
    rec.tv_sec = tv.tv_sec;
    rec.tv_usec = tv.tv_usec;
    rec.vpu_id = vpu_id;
    if (drval_bbox_exception_report(&rec) != 0)
        DVPP_BBOX_LOG(3, "report exception fail. exception_id:%llu", (unsigned long long)exception_id);
}
EXPORT_SYMBOL(dvpp_report_black_box);

// ---------------------------------------------------------------- dump registrations
static void dvpp_bbox_table_set(u32 engine, const struct dvpp_bbox_dump_ops *ops)
{
    // The whole set is replaced in one copy, so a reader never sees half of an update. Since an
    // exception dump holds the mutex during its callback, a set made here also waits for such a
    // callback to finish; once an unregister returns, no exception dump is still inside the old
    // function.
    unsigned long flags;
    osal_mutex_lock(&g_dvpp_comm_export_func_mutex);
    spin_lock_irqsave(&g_dvpp_bbox_dump_lock, flags);
    g_dvpp_bbox_dump[engine] = *ops;
    spin_unlock_irqrestore(&g_dvpp_bbox_dump_lock, flags);
    osal_mutex_unlock(&g_dvpp_comm_export_func_mutex);
}

static struct dvpp_bbox_dump_ops dvpp_bbox_table_get(u32 engine)
{
    // Returns a copy. The register functions change only their own fields in it and write it back,
    // which is how the register dumps and the diagnostics dump of one engine keep each other's
    // entries.
    unsigned long flags;
    spin_lock_irqsave(&g_dvpp_bbox_dump_lock, flags);
    struct dvpp_bbox_dump_ops ops = g_dvpp_bbox_dump[engine];
    spin_unlock_irqrestore(&g_dvpp_bbox_dump_lock, flags);
    return ops;
}

// Replaces the callbacks registered before. An engine number out of range is ignored, and
// extra_dump is taken for VPC only.
void dvpp_comm_register_bbox(u32 engine, dvpp_bbox_reg_dump_t reg_dump, dvpp_bbox_full_dump_t full_dump,
                             dvpp_bbox_reg_dump_t extra_dump)
{
    if (engine >= DVPP_ENGINE_MAX)
        return;
    struct dvpp_bbox_dump_ops ops = dvpp_bbox_table_get(engine);
    ops.reg_dump = reg_dump;
    ops.full_dump = full_dump;
    if (engine == DVPP_VPC)
        ops.extra_dump = extra_dump;
    dvpp_bbox_table_set(engine, &ops);
}
EXPORT_SYMBOL(dvpp_comm_register_bbox);

// Leaves dfx_dump in place; that one is removed by dvpp_comm_unregister_dfx.
void dvpp_comm_unregister_bbox(u32 engine)
{
    if (engine >= DVPP_ENGINE_MAX)
        return;
    struct dvpp_bbox_dump_ops ops = dvpp_bbox_table_get(engine);
    ops.reg_dump = NULL;
    ops.full_dump = NULL;
    ops.extra_dump = NULL;
    dvpp_bbox_table_set(engine, &ops);
}
EXPORT_SYMBOL(dvpp_comm_unregister_bbox);

static bool dvpp_bbox_has_dfx(u32 engine)
{
    return engine == DVPP_VPC || engine == DVPP_VDEC || engine == DVPP_VENC;
}

// Ignores engines without a diagnostics dump. Passing NULL clears the entry, which is what the
// unregister function does.
void dvpp_comm_register_dfx(u32 engine, dvpp_bbox_full_dump_t dfx_dump)
{
    if (engine >= DVPP_ENGINE_MAX || !dvpp_bbox_has_dfx(engine))
        return;
    struct dvpp_bbox_dump_ops ops = dvpp_bbox_table_get(engine);
    ops.dfx_dump = dfx_dump;
    dvpp_bbox_table_set(engine, &ops);
}
EXPORT_SYMBOL(dvpp_comm_register_dfx);

void dvpp_comm_unregister_dfx(u32 engine)
{
    dvpp_comm_register_dfx(engine, NULL);
}
EXPORT_SYMBOL(dvpp_comm_unregister_dfx);

// ---------------------------------------------------------------- area
static void dvpp_bbox_write_head(u32 block, u64 sec, u64 usec, u32 excep_id, u32 offset, u32 size)
{
    // Header layout: the magic at byte 0, the block count in the single byte 4, then 32-byte
    // entries from byte 8. The entry of block 2 thus starts at 8 + 64 = 72. Nothing is checked
    // here; callers must have made sure that the area is mapped and large enough.
    u32 magic = DVPP_BBOX_MAGIC;
    u8 count = DVPP_BBOX_BLOCK_NUM;
    struct dvpp_bbox_block_entry e = {sec, usec, excep_id, offset, size, size};
    memcpy(g_dvpp_black_box_vaddr, &magic, sizeof(magic));
    memcpy(g_dvpp_black_box_vaddr + 4, &count, sizeof(count));
    memcpy(g_dvpp_black_box_vaddr + 8 + 32 * block, &e, sizeof(e));
}

// Appends one formatted line at base + *used within `bound` bytes from base;
// -1 (nothing written) when the line does not fit whole.
static int dvpp_bbox_append(char *base, u32 bound, u32 *used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static int dvpp_bbox_append(char *base, u32 bound, u32 *used, const char *fmt, ...)
{
    // Once the space is used up, further calls fail at once, and the subtraction below cannot
    // wrap.
    if (*used >= bound)
        return -1;
    u32 room = bound - *used;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(base + *used, room, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full line would have had, so n equal to room already means
    // a cut line. With bound 100 and *used 90, nine characters fit and ten do not. The terminator
    // put back at *used hides the partial text, and *used stays where it was.
    if (n < 0 || (u32)n >= room) {
        base[*used] = '\0';
        return -1;
    }
    *used += (u32)n;
    return n;
}

// Block of an exception id, or DVPP_BBOX_EXCEPTION_NUM when unknown.
static u32 dvpp_bbox_block_of(u32 excep_id)
{
    // Ids are searched linearly; there are few of them and this runs once per dump request.
    for (int i = 0; i < DVPP_BBOX_EXCEPTION_NUM; i++)
        if (g_dvpp_bbox_exceptions[i].id == excep_id)
            return g_dvpp_bbox_exceptions[i].block;
    return DVPP_BBOX_EXCEPTION_NUM;
}

// Writes the mapped area back to memory when the mapping is cached.
static void dvpp_bbox_writeback(void)
{
    if (drval_get_soc_type() != DVPP_BBOX_SOC_CACHED)
        return;
    // Makes the header and the dump text complete before the flush starts.
    osal_wmb();
    u32 len = g_dvpp_info_in_black_box.log_len;
    for (u32 off = 0; off < len; off += DVPP_BBOX_CACHE_LINE) {
        // The last step may be shorter: a length of 100 is flushed as 64 and then 36 bytes, so the
        // loop does not run past the area.
        u32 line = len - off < DVPP_BBOX_CACHE_LINE ? len - off : DVPP_BBOX_CACHE_LINE;
        osal_flush_dcache_area(g_dvpp_black_box_vaddr + off, line);
        osal_mb();
    }
    osal_wmb();
    osal_udelay(1);
}

static void dvpp_bbox_call_engine_dump(u32 excep_id, char *area, u32 bound, u32 *used, u32 vpu_id)
{
    // Maps an exception to the engine whose callback describes it. Registered ids without a row
    // here, such as the request-irq failures, get the record line alone.
    static const struct {
        u32 id;
        u32 engine;
        bool extra;
    } routes[] = {
        {0xA6141003u, DVPP_VENC, false}, {0xA6142003u, DVPP_JPEGE, false}, {0xA6143003u, DVPP_VDEC, false},
        {0xA6144003u, DVPP_JPEGD, false}, {0xA6145003u, DVPP_VPC, false},  {0xA2145004u, DVPP_VPC, false},
        {0xA2145000u, DVPP_VPC, true},
    };
    // Held while the callback runs, so that an engine cannot unregister, and then unload, in the
    // middle of its own dump.
    osal_mutex_lock(&g_dvpp_comm_export_func_mutex);
    for (size_t i = 0; i < ARRAY_SIZE(routes); i++) {
        if (routes[i].id != excep_id)
            continue;
        const struct dvpp_bbox_dump_ops *ops = &g_dvpp_bbox_dump[routes[i].engine];
        // Only the dump-on-request row uses the extra callback; resets and the VPC watchdog use
        // the register dump.
        dvpp_bbox_reg_dump_t dump = routes[i].extra ? ops->extra_dump : ops->reg_dump;
        if (dump)
            dump(area, bound, used, vpu_id);
        break;
    }
    osal_mutex_unlock(&g_dvpp_comm_export_func_mutex);
}

static void dvpp_black_box_dump(const void *request, bbox_dump_done_t done)
{
    char *area = READ_ONCE(g_dvpp_black_box_vaddr);
    if (!request || !done) {
        DVPP_BBOX_LOG(3, "invalid param");
        return;
    }
    // The request is read at fixed byte offsets: exception id at 4, module id at 8, tag at 9,
    // seconds at 16, microseconds at 24, core at 32. memcpy avoids relying on the buffer's
    // alignment.
    const u8 *req = (const u8 *)request;
    u32 excep_id, vpu_id;
    u64 sec, usec;
    u8 mod_id = req[8], tag = req[9];
    memcpy(&excep_id, req + 4, sizeof(excep_id));
    memcpy(&sec, req + 16, sizeof(sec));
    memcpy(&usec, req + 24, sizeof(usec));
    memcpy(&vpu_id, req + 32, sizeof(vpu_id));
    if (mod_id != BBOX_DVPP || !area) {
        DVPP_BBOX_LOG(3, "invalid param");
        return;
    }
    u32 block = dvpp_bbox_block_of(excep_id);
    // The first test catches unknown ids, the second a table row whose block number would lie
    // beyond the header's entries.
    if (block == DVPP_BBOX_EXCEPTION_NUM || block >= DVPP_BBOX_BLOCK_NUM) {
        DVPP_BBOX_LOG(3, "invalid block id:%u", block);
        return;
    }
    // Blocks follow the header back to back, so block 2 starts two block sizes after it.
    u32 offset = DVPP_BBOX_HEAD_SIZE + block * DVPP_BBOX_BLOCK_SIZE;
    u32 end = offset + DVPP_BBOX_BLOCK_SIZE;
    // Nothing is written unless the whole block lies inside the area.
    if (g_dvpp_info_in_black_box.log_len < end) {
        DVPP_BBOX_LOG(3, " shift size:%lu out of g_dvpp_black_box_vaddr's range", (unsigned long)offset);
        return;
    }
    dvpp_bbox_write_head(block, sec, usec, excep_id, offset, DVPP_BBOX_BLOCK_SIZE);
    // Counted from the start of the area, not of the block, and the bounds passed on below are
    // counted the same way.
    u32 used = offset;
    // If this line fails, that is logged and the engine's dump still follows from the same
    // position.
    int n = dvpp_bbox_append(area, offset + DVPP_BBOX_LINE_MAX, &used, "dvpp black box record: excepid[0x%x]",
                             excep_id);
    if (n < 0)
        DVPP_BBOX_LOG(3, "snprintf_s failed:%d", n);
    // The callback may write from area + used up to end and has to advance used itself; going
    // beyond end would run into the next block.
    dvpp_bbox_call_engine_dump(excep_id, area, end, &used, vpu_id);
    dvpp_bbox_writeback();

    struct dvpp_bbox_completion c;
    // Clears the reserved word and the six zero bytes the service expects.
    memset(&c, 0, sizeof(c));
    c.excep_id = excep_id;
    c.module_id = BBOX_DVPP;
    // Tag and time stamp are handed back as they came, so the completion carries the identity of
    // its request.
    c.tag = tag;
    c.tv_sec = sec;
    c.tv_usec = usec;
    // The record lives on this stack, so the receiver has to use it before returning.
    done(&c);
}

// ---------------------------------------------------------------- panic dump
static void dvpp_bbox_dump_mem_records(char *base, u32 bound, u32 *used)
{
    if (dvpp_bbox_append(base, bound, used, "-------------------------dvpp mem info-----------------------------\n") <
        0) {
        DVPP_BBOX_LOG(3, "snprintf_s failed,ret:%d", -1);
        return;
    }
    // The index is read once, so that a record added during the walk does not shift the slots. The
    // remainder turns it into a position in the ring.
    u32 next = READ_ONCE(g_mem_record_idx) % OSAL_MEM_RECORD_NUM;
    for (u32 i = 0; i < OSAL_MEM_RECORD_NUM; i++) {
        // Walks from the newest record to the oldest: with next at 3 the slots are 2, 1, 0 and
        // then the last one downward. Adding the ring size before subtracting keeps the unsigned
        // value from wrapping below zero.
        u32 slot = (next + OSAL_MEM_RECORD_NUM - 1 - i) % OSAL_MEM_RECORD_NUM;
        const struct osal_mem_record *r = &g_mem_record_info[slot];
        const char *func = READ_ONCE(r->func);
        u32 type = r->type;
        // A record without a function name is treated as an empty slot, and a type beyond the
        // names would index past the table.
        if (!func || type >= ARRAY_SIZE(mem_type_name))
            continue;
        // Allocations are printed with their size, frees without it.
        int n;
        // Addresses are printed as fixed-width hexadecimal words.
        if (type <= OSAL_MEM_SP_MALLOC)
            n = dvpp_bbox_append(base, bound, used, "%s in %s size:%u kva:%016llx uva:%016llx\n",
                                 mem_type_name[type], func, r->size, (unsigned long long)r->kva,
                                 (unsigned long long)r->uva);
        else
            n = dvpp_bbox_append(base, bound, used, "%s in %s kva:%016llx uva:%016llx\n", mem_type_name[type], func,
                                 (unsigned long long)r->kva, (unsigned long long)r->uva);
        // The space is full, so the walk ends; because it runs newest first, the oldest records
        // are the ones left out.
        if (n < 0) {
            DVPP_BBOX_LOG(3, "snprintf_s failed,ret:%d", n);
            return;
        }
    }
}

// Shared by the die, out-of-memory and panic chains and may run in a stopped system, so it does
// not wait for any table lock.
static int handle_panic(struct notifier_block *nb, unsigned long action, void *data)
{
    (void)nb;
    (void)action;
    (void)data;
    char *area = READ_ONCE(g_dvpp_black_box_vaddr);
    // Tested before the one-time flag is taken, so an event without a mapped area does not use up
    // the dump.
    if (!area)
        return 0;
    // One panic dump in the module's life, whichever chain comes first.
    if (atomic_xchg(&g_dvpp_panic_dumped, 1) != 0)
        return 0;
    u32 chip = kaspind_sys_chip_type();
    // Chip types 5 and 6 use the smaller block; the size also decides where the second block
    // starts.
    u32 size = (chip == 5 || chip == 6) ? DVPP_BBOX_PANIC_SIZE_SMALL : DVPP_BBOX_PANIC_SIZE;
    // OS type 1 writes to the second block and the others to the first, so dumps of the two kinds
    // do not overlap.
    u32 block = osal_get_os_type() == 1 ? 1 : 0;
    u32 offset = DVPP_BBOX_HEAD_SIZE + block * size;
    // The sum is formed in 64 bits so that it cannot wrap and pass the test by mistake.
    if ((u64)offset + size > g_dvpp_info_in_black_box.log_len) {
        DVPP_BBOX_LOG(3, " shift size:%lu out of g_dvpp_black_box_vaddr's range", (unsigned long)offset);
        return 0;
    }
    osal_timeval_t tv;
    memset(&tv, 0, sizeof(tv));
    osal_gettimeofday(&tv);
    // Reuses header entry 0 or 1, the ones that VENC and JPEGE exceptions also use, so an earlier
    // record there is overwritten.
    dvpp_bbox_write_head(block, tv.tv_sec, tv.tv_usec, DVPP_BBOX_PANIC_ID, offset, size);

    char *base = area + offset;
    // Here the offset counts from the block's start and the bound is the block size, unlike the
    // exception dump, where both count from the start of the area.
    u32 used = 0;
    // The table is read without waiting: when a registration holds its lock
    // (on a CPU the panic stopped) the engine dumps are skipped.
    if (spin_trylock(&g_dvpp_bbox_dump_lock)) {
        struct dvpp_bbox_dump_ops t[DVPP_ENGINE_MAX];
        // The table is copied so that the lock can be released before any callback runs.
        memcpy(t, g_dvpp_bbox_dump, sizeof(t));
        spin_unlock(&g_dvpp_bbox_dump_lock);
        // The order sets priority, because the callbacks share one block: the diagnostics of VENC,
        // VDEC and VPC come first, then the full dumps. Engines that registered nothing are
        // skipped.
        dvpp_bbox_full_dump_t order[] = {
            t[DVPP_VENC].dfx_dump,  t[DVPP_VDEC].dfx_dump,  t[DVPP_VPC].dfx_dump,   t[DVPP_VDEC].full_dump,
            t[DVPP_VENC].full_dump, t[DVPP_JPEGD].full_dump, t[DVPP_JPEGE].full_dump, t[DVPP_VPC].full_dump,
        };
        for (size_t i = 0; i < ARRAY_SIZE(order); i++)
            if (order[i])
                order[i](base, size, &used);
    }
    // Comes last and takes whatever room the engines have left, starting at used.
    dvpp_bbox_dump_mem_records(base, size, &used);
    // Zero is NOTIFY_DONE, so the other handlers of the chain still run.
    return 0;
}
