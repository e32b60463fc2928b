// Channels: the channel table, the two checks of a channel id, create
// (plain and extended), reservation and its release, destroy, the
// registration with the channel scheduler, the command-list buffer and
// the scheduling lists the per-device threads pick channels up from.
#include <linux/err.h>
#include <linux/list.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/share_pool.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "ulvaris.h"
#include "vpc_internal.h"
#include "vpc_stat.h"
#include "vpc_qfbc_road.h"
#include "vpc_vf.h"

// Keeps a fixed table of channels and moves them between free, reserved, created and destroying,
// with a per-channel semaphore held over each whole transition. Create takes a VF, binds the SMMU,
// builds the queue and registers with the channel scheduler; only then does it publish the new
// state and queue the channel's node on an add list. Destroy blocks new work, waits for started
// work, tears the resources down and queues the node on a delete list. The scheduling thread
// merges both lists into its work list under the (device, VF) lock. The tables must exist before
// vpc_all_ctx_init runs and must outlive vpc_all_ctx_deinit.
u32 VpcMaxChnNum = VPC_MAX_CHN_NUM;
struct vpc_chn *g_vpc_chn;
struct vpc_proc_info *g_vpc_proc;

// Guards the two variables below. It is a leaf lock, held only for the few lines that read or
// change them.
static osal_spinlock_t g_vpc_chn_mode_lock;
// Number of user channels that are created or being created. Reservations are not counted, so
// releasing one must not lower it.
static s32 g_vpc_user_chn_num;
// Mode shared by the user channels while the count is above zero; -1 while there are none, so the
// next creator may choose freely.
static s32 g_vpc_user_chn_mode = -1;
static u32 g_locks_inited;

// Scheduling lists per (device, VF).
static osal_spinlock_t g_state_spin_lock[VPC_MAX_DEV_NUM][VPC_MAX_VF];
// The work list is what the scheduling thread walks. Create and destroy do not touch it directly:
// they leave nodes on the add and delete lists, and vpc_sched_lists_take merges those later.
static struct list_head g_vpc_chn_work_list[VPC_MAX_DEV_NUM][VPC_MAX_VF];
static struct list_head g_vpc_chn_add_list[VPC_MAX_DEV_NUM][VPC_MAX_VF];
static struct list_head g_vpc_chn_del_list[VPC_MAX_DEV_NUM][VPC_MAX_VF];
// Counts created channels per (device, VF). vpc_init_chn_list resets the lists only while this is
// zero.
static u32 g_activate_picture_chn_num[VPC_MAX_DEV_NUM][VPC_MAX_VF];
// One permanent node per channel for every VF, so listing a channel needs no allocation. A node
// has two links, work and del, because a channel waiting for removal is still on the work or add
// list at the same time.
static struct vpc_chn_list_node g_vpc_chn_order[VPC_MAX_DEV_NUM][VPC_MAX_VF][VPC_CHN_PER_DEV];

// Expands to four arguments in the order pid, user channel id, device, channel, matching the
// common start of the log formats. The parameter is evaluated several times, so pass a plain
// pointer.
#define CHN_LOG_ARGS(c) (c)->owner, (int)(c)->user_chn_id, vpc_dev_of((c)->id), (c)->id

int vpc_chn_tables_alloc(void)
{
    // One allocation holds both arrays: VpcMaxChnNum channels first, then as many proc records.
    // That is why g_vpc_proc is computed as the address just past the last channel and is never
    // freed by itself.
    unsigned long size = (sizeof(struct vpc_chn) + sizeof(struct vpc_proc_info)) * VpcMaxChnNum;
    g_vpc_chn = (struct vpc_chn *)osal_vmalloc_(size, __func__);
    if (!g_vpc_chn) {
        VPC_LOG(3, "malloc vpc context fail! total_ctx_size %d.", (int)(sizeof(struct vpc_chn) * VpcMaxChnNum));
        return (int)VPC_ERR_NOMEM;
    }
    // The zeroing matters to chn_ctx_deinit: ctx_inited must read 0 for channels whose init was
    // never reached, or it would destroy locks that do not exist.
    memset(g_vpc_chn, 0, size);
    g_vpc_proc = (struct vpc_proc_info *)(g_vpc_chn + VpcMaxChnNum);
    return 0;
}

void vpc_chn_tables_free(void)
{
    osal_vfree_(g_vpc_chn, __func__);
    // The pointers are cleared because vpc_all_ctx_deinit and vpc_wake_channel_waiters test
    // g_vpc_chn to learn whether there is a table to walk.
    g_vpc_chn = NULL;
    g_vpc_proc = NULL;
}

static void chn_ctx_deinit(struct vpc_chn *c)
{
    // Makes a repeated call harmless, and skips channels whose init did not run to its end.
    if (!c->ctx_inited)
        return;
    osal_wait_destroy(&c->wait_stop);
    osal_wait_destroy(&c->wait_pic);
    osal_wait_destroy(&c->wait_stream);
    osal_mutex_destroy(&c->status_mutex);
    osal_sema_destroy(&c->sem);
    osal_spin_lock_destroy(&c->map.lock);
    osal_spin_lock_destroy(&c->result_lock);
    osal_spin_lock_destroy(&c->event_lock);
    osal_spin_lock_destroy(&c->free_lock);
    osal_spin_lock_destroy(&c->task_lock);
    osal_spin_lock_destroy(&c->buffer_lock);
    osal_spin_lock_destroy(&c->state_lock);
    osal_spin_lock_destroy(&c->list_lock);
    c->ctx_inited = 0;
}

static int chn_ctx_init(struct vpc_chn *c, u32 id)
{
    int r;
    // The chain stops at the first init that returns non-zero and leaves that code in r for the
    // log line.
    if ((r = osal_spin_lock_init(&c->list_lock)) || (r = osal_spin_lock_init(&c->state_lock)) ||
        (r = osal_spin_lock_init(&c->buffer_lock)) || (r = osal_spin_lock_init(&c->task_lock)) ||
        (r = osal_spin_lock_init(&c->free_lock)) || (r = osal_spin_lock_init(&c->event_lock)) ||
        (r = osal_spin_lock_init(&c->result_lock)) || (r = osal_spin_lock_init(&c->map.lock))) {
        VPC_LOG(3, "init vpc_chn_spin_lock[%u] failed! ret = %d", id, r);
        return -1;
    }
    if ((r = osal_sema_init(&c->sem, 1)) || (r = osal_mutex_init(&c->status_mutex))) {
        VPC_LOG(3, "init vpc_chn_mutex[%u] failed! ret = %d", id, r);
        return -1;
    }
    if ((r = osal_wait_init(&c->wait_stream)) || (r = osal_wait_init(&c->wait_pic)) ||
        (r = osal_wait_init(&c->wait_stop))) {
        VPC_LOG(3, "init vpc_chn_wait[%u] failed! ret = %d", id, r);
        return -1;
    }
    // Set last, after all locks and wait queues exist, since other code takes this flag as leave
    // to use them.
    c->ctx_inited = 1;
    c->state = VPC_CHN_FREE;
    c->id = id;
    c->create_count = 0;
    return 0;
}

// Needs the table from vpc_chn_tables_alloc. The global locks and lists come first, then the
// channels. On failure it returns at once, leaving the clean-up to vpc_all_ctx_deinit.
int vpc_all_ctx_init(void)
{
    int r = osal_spin_lock_init(&g_vpc_chn_mode_lock);
    if (r) {
        VPC_LOG(3, "vpc_chn_mode spinlock init failed! ret = %d", r);
        return -1;
    }
    g_vpc_user_chn_num = 0;
    g_vpc_user_chn_mode = -1;
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++)
        for (u32 v = 0; v < VPC_MAX_VF; v++) {
            if ((r = osal_spin_lock_init(&g_state_spin_lock[d][v])) != 0) {
                VPC_LOG(3, "vpc_state spinlock init failed! ret = %d", r);
                return -1;
            }
            INIT_LIST_HEAD(&g_vpc_chn_work_list[d][v]);
            INIT_LIST_HEAD(&g_vpc_chn_add_list[d][v]);
            INIT_LIST_HEAD(&g_vpc_chn_del_list[d][v]);
            g_activate_picture_chn_num[d][v] = 0;
            for (u32 n = 0; n < VPC_CHN_PER_DEV; n++) {
                struct vpc_chn_list_node *node = &g_vpc_chn_order[d][v][n];
                INIT_LIST_HEAD(&node->work);
                INIT_LIST_HEAD(&node->del);
                node->listed = node->pending_removal = 0;
                // The node's id follows from its place: entry 3 of device 1 is channel
                // VPC_CHN_PER_DEV + 3. The VF plays no part, so the same id appears once under
                // every VF of the device.
                node->chn_id = d * VPC_CHN_PER_DEV + n;
            }
        }
    // Set before the channel loop, so that a channel failing to initialise still lets
    // vpc_all_ctx_deinit destroy the global locks.
    g_locks_inited = 1;
    for (u32 i = 0; i < VpcMaxChnNum; i++)
        if (chn_ctx_init(&g_vpc_chn[i], i) != 0) {
            VPC_LOG(3, "vpc_chn_ctx_init init failed! ret = %d", -1);
            return -1;
        }
    return 0;
}

void vpc_all_ctx_deinit(void)
{
    if (g_vpc_chn)
        for (u32 i = 0; i < VpcMaxChnNum; i++)
            chn_ctx_deinit(&g_vpc_chn[i]);
    if (!g_locks_inited)
        return;
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++)
        for (u32 v = 0; v < VPC_MAX_VF; v++)
            osal_spin_lock_destroy(&g_state_spin_lock[d][v]);
    osal_spin_lock_destroy(&g_vpc_chn_mode_lock);
    g_locks_inited = 0;
}

// ---------------------------------------------------------------- checks
s32 vpc_check_external_chn(s32 chn)
{
    if (chn < 0) {
        VPC_LOG(3, "vpc chnl has not been created, ret is 0x%x", VPC_ERR_UNEXIST);
        return (s32)VPC_ERR_UNEXIST;
    }
    if ((u32)chn % VPC_CHN_PER_DEV >= VPC_USER_CHN_PER_DEV) {
        VPC_LOG(3, "pid %d device %u, vpc chn %u should be between [0, 255]. Device num is %u, ret is 0x%x",
                osal_get_current_tgid(), (u32)chn / VPC_CHN_PER_DEV, (u32)chn % VPC_CHN_PER_DEV, g_device_num,
                VPC_ERR_CHN_RANGE);
        return (s32)VPC_ERR_CHN_RANGE;
    }
    return 0;
}

// Bounds the id by the table alone, so the non-user channels at the top of each device's range
// pass as well. This is the check that makes g_vpc_chn[chn] a valid index.
s32 vpc_check_internal_chn(s32 chn)
{
    if (chn < 0) {
        VPC_LOG(3, "vpc chnl has not been created, ret is 0x%x", VPC_ERR_UNEXIST);
        return (s32)VPC_ERR_UNEXIST;
    }
    if ((u32)chn >= VpcMaxChnNum) {
        VPC_LOG(3, "pid %d device %u, vpc chn %u should be between [0, 255]. Device num is %u, ret is 0x%x",
                osal_get_current_tgid(), (u32)chn / VPC_CHN_PER_DEV, (u32)chn % VPC_CHN_PER_DEV, g_device_num,
                VPC_ERR_CHN_RANGE);
        return (s32)VPC_ERR_CHN_RANGE;
    }
    return 0;
}

s32 vpc_check_chn(s32 chn)
{
    s32 r = vpc_check_external_chn(chn);
    return r ? r : vpc_check_internal_chn(chn);
}

static bool is_user_chn(u32 chn) { return chn % VPC_CHN_PER_DEV < VPC_USER_CHN_PER_DEV; }

// Modes 2 and 3 have fixed lengths and ignore the request. Otherwise the request is clamped, with
// 0 meaning the default; the zero test must precede the minimum test, or 0 would become
// VPC_MIN_QUEUE_LEN instead.
u32 vpc_get_queue_len(u32 mode, u32 requested)
{
    VPC_LOG(6, "chn mode is %d, user_set_queue_len is %u", (int)mode, requested);
    if (mode == 2)
        return 10;
    if (mode == 3)
        return 40;
    if (requested > VPC_MAX_QUEUE_LEN)
        return VPC_MAX_QUEUE_LEN;
    if (requested == 0)
        return VPC_DEFAULT_QUEUE_LEN;
    if (requested < VPC_MIN_QUEUE_LEN)
        return VPC_MIN_QUEUE_LEN;
    return requested;
}

// Gives back the count taken at the start of vpc_chnl_create. The last channel to go also resets
// the mode: with two channels open in mode 0, the first put leaves 1 and mode 0, the second leaves
// 0 and mode -1. Non-user channels were never counted and return early.
static void user_chn_put(u32 chn)
{
    if (!is_user_chn(chn))
        return;
    unsigned long lf_ = vpc_lock(&g_vpc_chn_mode_lock, VPC_SUB_LEAF);
    if (g_vpc_user_chn_num > 0 && --g_vpc_user_chn_num == 0)
        g_vpc_user_chn_mode = -1;
    vpc_unlock(&g_vpc_chn_mode_lock, lf_);
}

// The callers hold the channel's semaphore. The store is made under both status_mutex and
// state_lock, so code holding either one sees a state that cannot change; the mutex comes first
// because it may sleep and the spinlock may not be held then. The release store serves readers
// that take no lock.
static void set_state(struct vpc_chn *c, u32 state)
{
    unsigned long flags;
    osal_mutex_lock(&c->status_mutex);
    osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
    __atomic_store_n(&c->state, state, __ATOMIC_RELEASE);
    osal_spin_unlock_irqrestore(&c->state_lock, &flags);
    osal_mutex_unlock(&c->status_mutex);
}

// ---------------------------------------------------------------- scheduler registration
static s32 vpc_register_to_chnl(struct vpc_chn *c)
{
    void **t = vpc_chnl_table();
    if (!t || !t[CHNL_REGISTER])
        return (s32)VPC_ERR_NOT_READY;
    struct chnl_reg_info info = {};
    info.type = VPC_CHNL_TYPE;
    info.priority = 0;
    info.start_one_frame = vpc_start_one_frame_ready;
    info.int_proc_func = vpc_int_process;
    info.query_one_frame = vpc_query_one_frame;
    info.read_regs = vpc_read_reg;
    info.write_regs = vpc_write_reg;
    info.record_hardware_start_time = NULL;
    info.width = c->width;
    info.height = c->height;
    info.ext_info = c->ext_info;
    info.device_id = vpc_dev_of(c->id);
    info.vf_id = c->vf_id;
    u32 r = ((decltype(&chnl_register))t[CHNL_REGISTER])((s32)c->id, &info);
    if (r != 0)
        VPC_LOG(3, "device %u, vf %u, vpc chn %u register failed, ret = %x.", vpc_dev_of(c->id), c->vf_id, c->id, r);
    return (s32)r;
}

static void vpc_un_register_to_chnl(struct vpc_chn *c)
{
    void **t = vpc_chnl_table();
    if (!t || !t[CHNL_UNREGISTER])
        return;
    struct chnl_unreg_info u = {VPC_CHNL_TYPE, NULL, vpc_dev_of(c->id)};
    u32 r = ((decltype(&chnl_unregister))t[CHNL_UNREGISTER])((s32)c->id, &u);
    if (r != 0)
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u unregister failed for 0x%x!", CHN_LOG_ARGS(c), r);
}

static s32 smmu_bind(struct vpc_chn *c)
{
    void **t = vpc_comm_table();
    if (!t || !t[DVPP_COMM_SMMU_BIND])
        return (s32)VPC_ERR_NOT_READY;
    return (s32)((decltype(&dvpp_smmu_bind))t[DVPP_COMM_SMMU_BIND])(&c->smmu, vpc_dev_of(c->id), NULL);
}

// Returns nothing, because its callers are tearing down and go on whatever the result; a failure
// is only logged.
static void smmu_unbind(struct vpc_chn *c)
{
    void **t = vpc_comm_table();
    if (!t || !t[DVPP_COMM_SMMU_UNBIND])
        return;
    if (((decltype(&dvpp_smmu_unbind))t[DVPP_COMM_SMMU_UNBIND])(&c->smmu, NULL) != 0)
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u unbind smmu fail! ", CHN_LOG_ARGS(c));
}

// The VF of a channel: the calling process's VF takes one of its channels
// (vpc_vf.cpp).
static s32 vf_take(struct vpc_chn *c, u32 mode) { return vpc_query_and_set_vf_id(c, mode); }
static void vf_give(struct vpc_chn *c) { vpc_unset_vf_id(c); }

static void mfile_drop(struct vpc_chn *c)
{
    // The flag allows a call on any path, including VPC_SAFETY_CHN, which never gets an mfile, and
    // a second call after the first has dropped it.
    if (c->mfile_inited) {
        media_mem_file_uninit(&c->mfile);
        c->mfile_inited = 0;
    }
}

// ---------------------------------------------------------------- create
static s32 vpc_chnl_create(u32 chn, u32 queue_len, u32 mode, u32 logic_dev)
{
    s32 r = vpc_check_internal_chn((s32)chn);
    if (r)
        return r;
    struct vpc_chn *c = &g_vpc_chn[chn];
    bool user = is_user_chn(chn);
    if (user) {
        unsigned long lf_ = vpc_lock(&g_vpc_chn_mode_lock, VPC_SUB_LEAF);
        // User channels must share one mode. With two channels open in mode 0, a request for mode
        // 1 is refused; once both are gone it would succeed and set the mode to 1. Check and
        // increment sit in one lock section so that two first creators cannot pick different
        // modes.
        if (g_vpc_user_chn_num > 0 && g_vpc_user_chn_mode != (s32)mode) {
            s32 used = g_vpc_user_chn_num;
            vpc_unlock(&g_vpc_chn_mode_lock, lf_);
            VPC_LOG(3, "tandra and qmmpi mode is incompatible, please check! used channel-num: %d, now chn_mode is %d",
                    used, (int)mode);
            return (s32)VPC_ERR_NOT_SUPPORT;
        }
        if (g_vpc_user_chn_num++ == 0)
            g_vpc_user_chn_mode = (s32)mode;
        vpc_unlock(&g_vpc_chn_mode_lock, lf_);
    }
    if (!vpc_hw_table()) {
        VPC_LOG(3, "the module(%d) not ready!", QM_ID_VPC_HW);
        user_chn_put(chn);
        return (s32)VPC_ERR_NOT_READY;
    }
    if (osal_down_interruptible(&c->sem) != 0) {
        user_chn_put(chn);
        return -512;
    }
    u32 caller = (u32)osal_get_current_tgid();
    // The state is judged only once the semaphore is held; before that a running create or destroy
    // could still change it.
    if (c->state != VPC_CHN_FREE && c->state != VPC_CHN_RESERVED) {
        VPC_LOG(3, "pid %d, user_chn_id %u, device %u, chn %u has already been created!", (int)caller, c->user_chn_id,
                vpc_dev_of(chn), chn);
        osal_up(&c->sem);
        user_chn_put(chn);
        return (s32)VPC_ERR_EXIST;
    }
    // A reserved channel belongs to its reserver until it is created.
    if (c->state == VPC_CHN_RESERVED && c->owner != caller) {
        VPC_LOG(3, "pid %u: device %u, chn %u is reserved by pid %u", caller, vpc_dev_of(chn), chn, c->owner);
        osal_up(&c->sem);
        user_chn_put(chn);
        return (s32)VPC_ERR_NOT_PERM;
    }
    c->logic_dev = logic_dev;
    // Set before the steps below because media_mem_file_init is given this owner.
    c->owner = caller;
    r = vf_take(c, mode);
    if (r) {
        osal_up(&c->sem);
        user_chn_put(chn);
        // The top four and the low sixteen bits of the error are kept and the middle is
        // overwritten: 5 becomes 0x00070005. Unlike the undo_vf path, this is done for every
        // non-zero value.
        return (s32)(((u32)r & 0xF000FFFFu) | 0x00070000u);
    }
    // The slot is reused between creates, so what a former life of the channel left in the
    // records, slots and buffers is wiped before anything is built on it.
    memset(&g_vpc_proc[chn], 0, sizeof(g_vpc_proc[chn]));
    g_vpc_proc[chn].func_type = 19;
    vpc_init_task_count_record((u32)chn);
    memset(c->ext_info, 0, sizeof(c->ext_info));
    memset(c->nsc_ext_info, 0, sizeof(c->nsc_ext_info));
    memset(&c->smmu, 0, sizeof(c->smmu));
    memset(&c->cmdbuf, 0, sizeof(c->cmdbuf));
    memset(c->current_task, 0, sizeof(c->current_task));
    memset(c->handle, 0, sizeof(c->handle));
    memset(c->slot_state, 0, sizeof(c->slot_state));
    c->idx_head = c->idx_count = 0;
    c->ext_info[CHNL_EXT_TASK_IDX] = (u32)-1;
    c->nsc_ext_info[CHNL_EXT_TASK_IDX] = (u32)-1;
    if (chn != VPC_SAFETY_CHN) {
        memset(&c->mfile, 0, sizeof(c->mfile));
        media_mem_file_init(&c->mfile, c->owner, chn, QM_ID_VPC);
        c->mfile_inited = 1;
    }
    vpc_csc_chn_init(c);
    c->next_seq = 1;
    c->last_seq = 0;
    c->result_ref = 0;
    // From here on the steps build on each other: SMMU, queue, registration, id map. Each failure
    // branch undoes exactly the steps that succeeded before it, in reverse order, then goes to
    // undo_vf for the mfile, the VF, the semaphore and the user count. A new step needs its undo
    // in all later branches.
    r = smmu_bind(c);
    if (r) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u bind smmu fail! ", CHN_LOG_ARGS(c));
        goto undo_vf;
    }
    r = init_vpc_queue(c, queue_len);
    if (r) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u init vpc queue fail! ", CHN_LOG_ARGS(c));
        smmu_unbind(c);
        goto undo_vf;
    }
    r = vpc_register_to_chnl(c);
    if (r) {
        vpc_free(c);
        smmu_unbind(c);
        goto undo_vf;
    }
    r = vpc_map_init(&c->map, queue_len);
    if (r) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u init vpc task_id map fail! ", CHN_LOG_ARGS(c));
        vpc_un_register_to_chnl(c);
        vpc_free(c);
        smmu_unbind(c);
        goto undo_vf;
    }
    c->mode = mode;
    // Raised only after every step that can fail, and not reset by destroy, so it differs between
    // two lives of the same channel id.
    __atomic_add_fetch(&c->create_count, 1u, __ATOMIC_RELEASE);
    // Published once queue, registration and map are ready, since code that finds the state
    // created may use them.
    set_state(c, VPC_CHN_CREATED);
    {
        u32 dev = vpc_dev_of(chn), vf = c->vf_id;
        struct vpc_chn_list_node *node = &g_vpc_chn_order[dev][vf][chn % VPC_CHN_PER_DEV];
        unsigned long lf_ = vpc_lock(&g_state_spin_lock[dev][vf], VPC_SUB_LEAF);
        g_activate_picture_chn_num[dev][vf]++;
        // The scheduler's scan reads a listed node's channel beside this
        // store (it is the same number every time): stored whole.
        __atomic_store_n(&node->chn_id, chn, __ATOMIC_RELAXED);
        // Destroy and create can both happen before the scheduling thread looks. Then the node is
        // still listed with pending_removal set: it is not added a second time, which would
        // corrupt the list, and the removal below is cancelled, so the thread keeps the new
        // channel instead of dropping it.
        if (!node->listed) {
            list_add_tail(&node->work, &g_vpc_chn_add_list[dev][vf]);
            node->listed = 1;
        }
        if (node->pending_removal) {
            list_del_init(&node->del);
            node->pending_removal = 0;
        }
        vpc_unlock(&g_state_spin_lock[dev][vf], lf_);
    }
    c->cleared = 0;
    c->queue_len = queue_len;
    c->mode = mode;
    osal_up(&c->sem);
    g_vpc_proc[chn].created = 1;
    g_vpc_proc[chn].owner = c->owner;
    g_vpc_proc[chn].vf_id = c->vf_id;
    g_vpc_proc[chn].queue_len = queue_len;
    return 0;

undo_vf:
    mfile_drop(c);
    vf_give(c);
    osal_up(&c->sem);
    user_chn_put(chn);
    // Only values from 0xA0000000 up, taken as unsigned, are rewritten: -1 is 0xFFFFFFFF and
    // becomes 0xF007FFFF, while a plain 1 is returned as it is.
    if ((u32)r >= 0xA0000000u)
        r = (s32)(((u32)r & 0xF000FFFFu) | 0x00070000u);
    return r;
}

// The module's command buffer: kernel pages the owner's address space sees
// read-only in the share pool's low range, below 16 GiB, because the core's
// command-list fetch carries 34 address bits and reads through the owner's
// address space like the pictures. The process cannot rewrite a list the
// core is about to run.
static s32 vpc_alloc_cmdlist_buffer(struct vpc_chn *c, u32 size)
{
    // Zeroed pages, because the owner process gets to read them. The size and both addresses are
    // kept in cmdbuf, as removing the share later needs them.
    void *kva = vzalloc(size);
    void *uva = kva ? mg_sp_make_share_k2u_low((unsigned long)kva, size, SP_PROT_RO, (int)c->owner, 0) : NULL;
    if (!kva || IS_ERR(uva)) {
        VPC_LOG(3, "pid %u, user_chn_id %u device %u, external chn %u command buffer of size %u failed", c->owner,
                c->user_chn_id, vpc_dev_of(c->id), c->id, size);
        // Also reached with a null kva when the allocation itself failed; vfree ignores null.
        vfree(kva);
        return (s32)VPC_ERR_NOMEM;
    }
    c->cmdbuf.size = size;
    c->cmdbuf.present = 1;
    c->cmdbuf.kva = kva;
    c->cmdbuf.iova = (u64)(unsigned long)uva;
    // Tells destroy which way to release: 1 for pages allocated here, 0 for a caller's buffer
    // acquired through the mfile.
    c->cmdbuf.owned = 1;
    VPC_LOG(6, "pid %u user_chn_id %u device %u chn %u size: %u", c->owner, c->user_chn_id, vpc_dev_of(c->id), c->id,
            size);
    return 0;
}

// Removes the owner's view of the module's command buffer, then frees it.
// A view that cannot be removed here (another process closes the last
// descriptor) is kept with its pages while the owner's address space
// lives: the pages go only once nothing maps them.
static void vpc_free_cmdlist_buffer(struct vpc_chn *c)
{
    // Unsharing comes before vfree, so that the process has no view of pages that go back to the
    // kernel. If it fails but the owner has exited or has no address space left, no view remains
    // and the pages are freed all the same.
    if (mg_sp_unshare((unsigned long)c->cmdbuf.iova, c->cmdbuf.size, 0) != 0) {
        struct task_struct *t;
        bool mapped;
        // find_task_by_vpid needs the RCU read lock, and t may be used only inside it; therefore
        // the answer is copied into mapped before unlocking.
        rcu_read_lock();
        t = find_task_by_vpid((pid_t)c->owner);
        mapped = t && t->mm;
        rcu_read_unlock();
        if (mapped) {
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u command buffer still mapped at 0x%llx: kept",
                    CHN_LOG_ARGS(c), (unsigned long long)c->cmdbuf.iova);
            return;
        }
    }
    vfree(c->cmdbuf.kva);
}

s32 vpc_chnl_create_internal(u32 chn, u32 queue_len, u32 mode, u32 logic_dev)
{
    return vpc_chnl_create(chn, queue_len, mode, logic_dev);
}

// Creates the channel, then gives it a command buffer of the module's own. The buffer comes second
// because it is shared with c->owner, which create sets.
s32 vpc_create(const struct vpc_chn_attr *attr)
{
    s32 r = vpc_check_chn((s32)attr->chn_id);
    if (r)
        return r;
    u32 chn = attr->chn_id;
    u32 len = vpc_get_queue_len(attr->chn_mode, attr->queue_len);
    r = vpc_chnl_create(chn, len, attr->chn_mode, attr->logic_dev_id);
    if (r)
        return r;
    struct vpc_chn *c = &g_vpc_chn[chn];
    c->user_chn_id = attr->user_chn_id;
    c->user_data = 0;
    r = vpc_alloc_cmdlist_buffer(c, VPC_CMDBUF_SIZE);
    if (r) {
        // The channel is already live and listed at this point, so it goes through the full
        // destroy. The caller gets the buffer's error, not the result of the destroy.
        vpc_chnl_destory((s32)chn);
        return r;
    }
    return 0;
}

s32 vpc_create_ex(const struct vpc_chn_attr_ex *attr)
{
    s32 r = vpc_check_chn((s32)attr->chn_id);
    if (r)
        return r;
    u32 chn = attr->chn_id;
    u32 caller = (u32)osal_get_current_tgid();
    // The caller's buffer is checked before the create, so that bad arguments fail without having
    // taken a channel or its VF. With any other buf_source the channel ends up with no command
    // buffer at all, as create left cmdbuf zeroed.
    if (attr->buf_source == 1) {
        if (attr->buf_addr == 0)
            return (s32)VPC_ERR_NULL_PTR;
        if (attr->buf_size < VPC_CMDBUF_SIZE) {
            VPC_LOG(3, "pid %u user_chn_id %u device %u chn %u buffer_size :%u is not enough!", caller,
                    attr->user_chn_id, vpc_dev_of(chn), chn, attr->buf_size);
            return (s32)VPC_ERR_PARAM;
        }
    }
    r = vpc_chnl_create(chn, vpc_get_queue_len(attr->chn_mode, attr->queue_len), attr->chn_mode, attr->logic_dev_id);
    if (r) {
        VPC_LOG(3, "vpc_chnl_create %d fail with : 0x%x ", (int)chn, (u32)r);
        return r;
    }
    struct vpc_chn *c = &g_vpc_chn[chn];
    c->user_chn_id = attr->user_chn_id;
    if (attr->buf_source == 1) {
        void *kva = NULL;
        u64 iova = 0;
        // Has to follow the create, which sets up the mfile the address is acquired through. The
        // same mfile releases it in destroy, so it must stay alive until then.
        if (media_mem_acquire_iova(&c->mfile, attr->buf_addr, attr->buf_size, 1, &kva, &iova) != 0 || !kva) {
            VPC_LOG(3, "pid %u user_chn_id %u device %u chn %u acquire iova failed, ret = %d", caller,
                    attr->user_chn_id, vpc_dev_of(chn), chn, -1);
            vpc_chnl_destory((s32)chn);
            return (s32)VPC_ERR_NOMEM;
        }
        c->cmdbuf.present = 1;
        c->cmdbuf.size = attr->buf_size;
        c->cmdbuf.kva = kva;
        c->cmdbuf.iova = iova;
        c->cmdbuf.owned = 0;
        c->cmdbuf.word = 0;
        VPC_LOG(6, "pid %u usr_chn_id %u device %u chn %u vpc_create_ex size %u", caller, attr->user_chn_id,
                vpc_dev_of(chn), chn, attr->buf_size);
    }
    c->user_data = attr->user_data;
    return 0;
}

// ---------------------------------------------------------------- reserve
s32 vpc_change_chn_state(s32 chn, u32 reserve)
{
    s32 r = vpc_check_internal_chn(chn);
    if (r)
        return r;
    struct vpc_chn *c = &g_vpc_chn[chn];
    u32 caller = (u32)osal_get_current_tgid();
    if (reserve == 1) {
        if (osal_down_interruptible(&c->sem) != 0)
            return -512;
        if (c->state != VPC_CHN_FREE) {
            osal_up(&c->sem);
            return (s32)VPC_ERR_NOT_PERM;
        }
        unsigned long flags;
        osal_mutex_lock(&c->status_mutex);
        osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
        // Written out instead of calling set_state because the owner has to change in the same
        // lock section: whoever holds one of the two locks never sees a reserved channel with the
        // previous owner.
        __atomic_store_n(&c->state, VPC_CHN_RESERVED, __ATOMIC_RELEASE);
        c->owner = caller;
        osal_spin_unlock_irqrestore(&c->state_lock, &flags);
        osal_mutex_unlock(&c->status_mutex);
        osal_up(&c->sem);
        return 0;
    }
    if (reserve != 0)
        return (s32)VPC_ERR_NOT_PERM;
    if (osal_down_interruptible(&c->sem) != 0)
        return -512;
    // Only the owner may release. After a release the owner is 0, so a second one is refused with
    // VPC_ERR_NOT_PERM.
    if (c->owner != caller) {
        osal_up(&c->sem);
        return (s32)VPC_ERR_NOT_PERM;
    }
    // If the caller has since created the channel, nothing is changed and the result is still 0; a
    // created channel ends through destroy alone.
    if (c->state == VPC_CHN_RESERVED) {
        set_state(c, VPC_CHN_FREE);
        c->owner = 0;
    }
    osal_up(&c->sem);
    return 0;
}

// ---------------------------------------------------------------- destroy
static int stop_condition(const void *p)
{
    struct vpc_chn *c = (struct vpc_chn *)p;
    for (u32 i = 0; i < VPC_CORES_PER_DEV; i++) {
        if (__atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE)) {
            u32 st = __atomic_load_n(&c->slot_state[i], __ATOMIC_ACQUIRE);
            if (st == VPC_HDL_TAKEN || st == VPC_HDL_STARTED)
                return 0;
        }
    }
    // The queue before the pass count: a pass counts itself before it
    // takes anything off.
    if (__atomic_load_n(&c->event.count, __ATOMIC_SEQ_CST) != 0 || __atomic_load_n(&c->done_busy, __ATOMIC_SEQ_CST) != 0 ||
        __atomic_load_n(&c->handed_out, __ATOMIC_SEQ_CST) != 0)
        return 0;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->result_lock, &flags, VPC_SUB_LEAF);
    u32 ref = c->result_ref;
    osal_spin_unlock_irqrestore(&c->result_lock, &flags);
    return ref == 0;
}

// Each slot is emptied before its handle is returned, so the channel no longer points at a handle
// that may be given to someone else.
static void release_handles(struct vpc_chn *c)
{
    void **hw = vpc_hw_table();
    u32 dev = vpc_dev_of(c->id);
    for (u32 i = 0; i < VPC_CORES_PER_DEV; i++) {
        struct vpc_handle *h = c->handle[i];
        c->handle[i] = NULL;
        c->slot_state[i] = 0;
        if (h && hw && hw[VPC_RELEASE_HANDLE])
            ((decltype(&vpc_release_handle))hw[VPC_RELEASE_HANDLE])(h, dev);
    }
}

// Cores a channel still holds after the stop wait ran out are reset, and
// the reset awaited, before anything they may still reach is freed: the
// core each started slot was programmed on (a slot is not a core: the
// scheduler picks the core, and a slot filled ahead has none yet).
static void reset_held_cores(struct vpc_chn *c)
{
    void **hw = vpc_hw_table();
    for (u32 i = 0; i < VPC_CORES_PER_DEV; i++) {
        struct vpc_handle *h = c->handle[i];
        if (!h)
            continue;
        u32 st = __atomic_load_n(&c->slot_state[i], __ATOMIC_ACQUIRE);
        VPC_LOG(3, "vpc_handle_state = %d", (int)st);
        // Only a slot whose work was started has a valid slot_core. Others are skipped, since
        // resetting by their value could hit a core that runs another channel's work.
        if (st != VPC_HDL_STARTED && st != VPC_HDL_INT)
            continue;
        if (hw && hw[VPC_RESET_VPU])
            ((decltype(&vpc_drv_reset_vpu))hw[VPC_RESET_VPU])(__atomic_load_n(&c->slot_core[i], __ATOMIC_ACQUIRE));
    }
}

// Frees what the channel's records still hold. A batch context is held by
// the sub-tasks that never ran and by a finished batch nobody fetched:
// each context goes once, whichever of its records shows it.
static void release_tasks(struct vpc_chn *c)
{
    if (!c->pool)
        return;
    for (u32 i = 0; i < c->queue_len; i++) {
        struct vpc_batch_ctx *b = c->pool[i].batch;
        if (!b)
            continue;
        // Clears the pointer in all records from i on, including i itself. If records 2, 3 and 5
        // share a context, it is found at 2, cleared in all three and freed once; 3 and 5 are then
        // skipped. Starting at i is enough, as earlier records were handled already.
        for (u32 k = i; k < c->queue_len; k++)
            if (c->pool[k].batch == b)
                c->pool[k].batch = NULL;
        osal_spin_lock_destroy(&b->lock);
        osal_wait_destroy(&b->node.wait);
        osal_kfree_(b, __func__);
    }
    for (u32 i = 0; i < c->queue_len; i++)
        free_task_resource(c, &c->pool[i]);
}

// Tears a created channel down in a fixed order: refuse new work, wake the sleepers, wait for
// started work, then free. A reserved channel just becomes free again, without user_chn_put, since
// reserving never counted it. The semaphore is held throughout, so a new create of the id waits
// until the end.
s32 vpc_chnl_destory(s32 chn)
{
    s32 r = vpc_check_internal_chn(chn);
    if (r)
        return r;
    struct vpc_chn *c = &g_vpc_chn[chn];
    if (osal_down_interruptible(&c->sem) != 0)
        return -512;
    u32 vf = 0;
    if (c->state == VPC_CHN_RESERVED) {
        set_state(c, VPC_CHN_FREE);
        c->owner = 0;
        osal_up(&c->sem);
        return 0;
    }
    if (c->state == VPC_CHN_DESTROYING) {
        vf = c->vf_id;
        goto release;
    }
    if (c->state != VPC_CHN_CREATED) {
        osal_up(&c->sem);
        return (s32)VPC_ERR_UNEXIST;
    }
    // Comes before the wake-ups and the wait: sleepers must find the new state when they wake, and
    // no fresh work may start while the wait counts down.
    set_state(c, VPC_CHN_DESTROYING);
    // The scheduler's query looks at the state under the list lock: once
    // this lock was taken, no query hands out another of the channel's
    // queued tasks, so the wait below ends with the tasks already started.
    {
        unsigned long lf;
        osal_spin_lock_irqsave_nested(&c->list_lock, &lf, VPC_SUB_LIST);
        osal_spin_unlock_irqrestore(&c->list_lock, &lf);
    }
    g_vpc_proc[chn].created = 0;
    osal_wakeup(&c->wait_stream);
    osal_wakeup(&c->wait_pic);
    // Getters sleep on their task's own queue: they see the state now
    // rather than at the end of their wait.
    for (u32 k = 0; c->pool && k < c->queue_len; k++)
        if (c->pool[k].wait_inited)
            osal_wakeup(&c->pool[k].node.wait);
    // A positive result means the condition was met. A timeout does not abort the destroy: the
    // cores still held are reset, the teardown goes on, and the function still returns 0.
    r = osal_wait_timeout_uninterruptible(&c->wait_stop, stop_condition, c, VPC_DESTROY_WAIT_MS);
    if (r <= 0) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u vpc wait destory chn timeout, ret = %d.",
                CHN_LOG_ARGS(c), r);
        reset_held_cores(c);
    }
    vpc_un_register_to_chnl(c);
    // Done after the wait or reset, since until then a core may be reading the list, and before
    // mfile_drop, because a caller's buffer is released through the mfile.
    if (c->cmdbuf.present && c->cmdbuf.kva && c->cmdbuf.iova) {
        if (c->cmdbuf.owned)
            vpc_free_cmdlist_buffer(c);
        else
            media_mem_release_iova(&c->mfile, c->cmdbuf.size, c->cmdbuf.iova, c->cmdbuf.kva);
    }
    c->cmdbuf.kva = NULL;
    c->cmdbuf.iova = 0;
    c->cmdbuf.present = 0;
    release_handles(c);
    // Kept before the VF is given up, because the node and its lists below are found by this
    // number.
    vf = c->vf_id;
    vf_give(c);
    smmu_unbind(c);
release:
    release_tasks(c);
    mfile_drop(c);
    vpc_free(c);
    vpc_map_deinit(&c->map);
    set_state(c, VPC_CHN_FREE);
    {
        u32 dev = vpc_dev_of((u32)chn);
        struct vpc_chn_list_node *node = &g_vpc_chn_order[dev][vf][(u32)chn % VPC_CHN_PER_DEV];
        unsigned long lf_ = vpc_lock(&g_state_spin_lock[dev][vf], VPC_SUB_LEAF);
        // The node is queued for removal but not taken off the work list here; the scheduling
        // thread does that in vpc_sched_lists_take. This happens before the semaphore is released,
        // so a create that follows finds the flag and can cancel the removal.
        if (!node->pending_removal) {
            list_add_tail(&node->del, &g_vpc_chn_del_list[dev][vf]);
            node->pending_removal = 1;
        }
        // The counter is unsigned; without the test a decrement at zero would wrap and the lists
        // would look busy for good.
        if (g_activate_picture_chn_num[dev][vf] > 0)
            g_activate_picture_chn_num[dev][vf]--;
        vpc_unlock(&g_state_spin_lock[dev][vf], lf_);
    }
    c->owner = 0;
    c->cleared = 0;
    osal_up(&c->sem);
    user_chn_put((u32)chn);
    VPC_LOG(6, "destroy device %u, chn %u success.", vpc_dev_of((u32)chn), (u32)chn);
    return 0;
}

s32 vpc_destroy(s32 chn)
{
    s32 r = vpc_check_external_chn(chn);
    return r ? r : vpc_chnl_destory(chn);
}

// Wakes the stream and picture waiters of the created channels. The semaphore keeps a channel from
// being created or destroyed during its wake-up; a channel whose semaphore wait is interrupted is
// passed over, and the loop goes on.
void vpc_wake_channel_waiters(void)
{
    if (!g_vpc_chn)
        return;
    for (u32 i = 0; i < VpcMaxChnNum; i++) {
        struct vpc_chn *c = &g_vpc_chn[i];
        if (!c->ctx_inited || osal_down_interruptible(&c->sem) != 0)
            continue;
        if (c->state == VPC_CHN_CREATED) {
            osal_wakeup(&c->wait_stream);
            osal_wakeup(&c->wait_pic);
        }
        osal_up(&c->sem);
    }
}

// The scheduling thread's view of the lists of (device, VF): new channels
// join its work list, removed ones leave it.
void vpc_sched_lists_take(u32 dev, u32 vf, struct list_head *work)
{
    unsigned long lf_ = vpc_lock(&g_state_spin_lock[dev][vf], VPC_SUB_LEAF);
    struct list_head *add = &g_vpc_chn_add_list[dev][vf];
    while (!list_empty(add)) {
        struct list_head *n = add->next;
        list_move_tail(n, work);
    }
    struct list_head *del = &g_vpc_chn_del_list[dev][vf];
    while (!list_empty(del)) {
        struct vpc_chn_list_node *node = container_of(del->next, struct vpc_chn_list_node, del);
        // Unlinks the node from whichever list its work link is on, and leaves the link pointing
        // to itself, ready for a later create to add it again.
        list_del_init(&node->work);
        list_del_init(&node->del);
        node->listed = 0;
        node->pending_removal = 0;
    }
    vpc_unlock(&g_state_spin_lock[dev][vf], lf_);
}

struct list_head *vpc_chn_work_list(u32 dev, u32 vf) { return &g_vpc_chn_work_list[dev][vf]; }

// A new scheduling thread of (device, VF) starts from empty lists, unless
// channels of that VF are active (then their nodes stay where they are).
void vpc_init_chn_list(u32 dev, u32 vf)
{
    unsigned long lf_ = vpc_lock(&g_state_spin_lock[dev][vf], VPC_SUB_LEAF);
    // While a channel is active, its node may be linked in these lists; resetting the heads would
    // then lose it, with listed still 1, so create would not add it again. At zero, heads, links
    // and flags are reset together to stay consistent.
    if (g_activate_picture_chn_num[dev][vf] == 0) {
        INIT_LIST_HEAD(&g_vpc_chn_work_list[dev][vf]);
        INIT_LIST_HEAD(&g_vpc_chn_add_list[dev][vf]);
        INIT_LIST_HEAD(&g_vpc_chn_del_list[dev][vf]);
        for (u32 n = 0; n < VPC_CHN_PER_DEV; n++) {
            struct vpc_chn_list_node *node = &g_vpc_chn_order[dev][vf][n];
            INIT_LIST_HEAD(&node->work);
            INIT_LIST_HEAD(&node->del);
            node->listed = node->pending_removal = 0;
        }
    }
    vpc_unlock(&g_state_spin_lock[dev][vf], lf_);
}

// Valid only for a pointer to a node's work link, as found on the work and add lists. A del link
// would give a wrong address.
struct vpc_chn_list_node *vpc_chn_node(struct list_head *link) { return container_of(link, struct vpc_chn_list_node, work); }

u32 vpc_active_chn_num(u32 dev, u32 vf)
{
    unsigned long lf_ = vpc_lock(&g_state_spin_lock[dev][vf], VPC_SUB_LEAF);
    u32 n = g_activate_picture_chn_num[dev][vf];
    vpc_unlock(&g_state_spin_lock[dev][vf], lf_);
    return n;
}
// Lets code outside walk the lists under the same lock create and destroy use. The returned flags
// must go to vpc_chn_lists_unlock for the same (dev, vf). The functions here that take this lock
// must not be called while it is held.
unsigned long vpc_chn_lists_lock(u32 dev, u32 vf) { return vpc_lock(&g_state_spin_lock[dev][vf], VPC_SUB_LEAF); }
void vpc_chn_lists_unlock(u32 dev, u32 vf, unsigned long flags) { vpc_unlock(&g_state_spin_lock[dev][vf], flags); }

// Read without a lock, so the value may be out of date when it is used. An id beyond the table
// gives 0, the same value destroy leaves for a channel without an owner.
u32 vpc_chn_owner(u32 chn) { return chn < VpcMaxChnNum ? g_vpc_chn[chn].owner : 0; }
u32 vpc_chn_state(u32 chn) { return chn < VpcMaxChnNum ? g_vpc_chn[chn].state : 0; }
