// The channel layer's frame: load and unload, the registry record and the
// run state, the "vpc" device with its gate and the 24-entry dispatch, and
// the channel commands that reach Part of the channel code.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/string.h>

#include "ulvaris.h"
#include "vpc_internal.h"
#include "vpc_qfbc_road.h"
#include "vpc_proc.h"
#include "vpc_rate.h"

// Turns ioctl calls on the "vpc" device into channel and task calls, and brings up and takes down
// what those calls rely on. An open file carries one private word saying which channel it holds or
// has reserved; vpc_ioctl checks the run state, picks a handler by command number and passes it
// that word, and the create, destroy, reserve and release handlers rewrite it. Task handlers take
// the channel from the word, not from the caller's record, and check its owner before going on.
// The load builds tables, device, contexts, threads and completion handling before it registers
// the module record, whose callbacks then move g_vpc_state and so open or close the ioctl gate.
int g_is_depend_vpc;
EXPORT_SYMBOL(g_is_depend_vpc);

// Starts as EXITED; vpc_init moves it to RUNNING, vpc_notify to STOPPING and vpc_exit back to
// EXITED. It is read and written atomically once loaded, because ioctls test it without a lock.
u32 g_vpc_state = VPC_STATE_EXITED;
// Number of ioctls currently inside the dispatch; vpc_query_state reports from it whether the
// module is in use.
osal_atomic_t g_vpc_user_ref;
static bool g_user_ref_inited;
static osal_dev_t *g_vpcumapd;
static osal_proc_entry_t *g_vpc_proc_entry;
// Set once the load decides to initialise in this kernel and cleared when it fails, so
// vpc_module_exit knows whether there is anything to take down.
static bool g_initialised_here;
static bool g_registered;

// A handler gets the caller's record, or null when the command carries none, and the file's
// private word, which it may rewrite. It returns 0 or an error code that vpc_ioctl passes back as
// it is.
typedef s32 (*vpc_handler_t)(void *rec, u32 *priv);
struct vpc_case {
    u32 cmd;
    vpc_handler_t handler;
};

// ---------------------------------------------------------------- channel commands
// The end of a create on a file: the file now holds the channel, and a
// reservation of another channel it held ends.
static s32 created_on_file(s32 r, u32 chn, u32 *priv)
{
    // Both create handlers end here with the result of their create call. A failure leaves the
    // file's word alone, so a reservation it held survives and the create can be tried again.
    u32 dev = chn / VPC_CHN_PER_DEV;
    if (r) {
        VPC_LOG(3, "device %u, create chn %u fail with : 0x%x ", dev, chn, (u32)r);
        return r;
    }
    // The upper 16 bits mark a reservation and the lower 16 carry the channel number. With channel
    // 5 reserved, creating 7 ends the reservation of 5 and stores 7; creating 5 itself skips the
    // release, since that would act on the channel just created.
    u32 old = *priv;
    if ((old & 0xFFFF0000u) == VPC_PRIV_RESERVED && (old & 0xFFFFu) != chn && (old & 0xFFFFu) < VpcMaxChnNum)
        vpc_change_chn_state((s32)(old & 0xFFFFu), 0);
    *priv = chn;
    VPC_LOG(6, "device %u, create chn %u success.", dev, chn);
    return 0;
}
// Accepts a file that holds nothing or only a reservation. Any other word means the file already
// has a channel, and overwriting it would leave that channel without a file to destroy it.
static s32 vpc_create_chn(void *rec, u32 *priv)
{
    auto *attr = (struct vpc_chn_attr *)rec;
    if (!attr) {
        VPC_LOG(3, "VPC chn_attr_wrapper is null");
        return (s32)VPC_ERR_NULL_PTR;
    }
    u32 dev = attr->chn_id / VPC_CHN_PER_DEV;
    if (*priv != VPC_PRIV_NONE && (*priv & 0xFFFF0000u) != VPC_PRIV_RESERVED) {
        VPC_LOG(3, "channel is not destoryed or creating. device %u, create channel %u failed", dev, attr->chn_id);
        return (s32)VPC_ERR_EXIST;
    }
    return created_on_file(vpc_create(attr), attr->chn_id, priv);
}

static s32 vpc_create_chn_ex(void *rec, u32 *priv)
{
    auto *attr = (struct vpc_chn_attr_ex *)rec;
    if (!attr) {
        VPC_LOG(3, "VPC chn_attr_adapt is null");
        return (s32)VPC_ERR_NULL_PTR;
    }
    u32 dev = attr->chn_id / VPC_CHN_PER_DEV;
    // A file holds one channel: a second create would lose the first.
    if (*priv < VpcMaxChnNum) {
        VPC_LOG(3, "channel is not destoryed or creating. device %u, create channel %u failed", dev, attr->chn_id);
        return (s32)VPC_ERR_EXIST;
    }
    return created_on_file(vpc_create_ex(attr), attr->chn_id, priv);
}

// Only the process that created a channel may act on it: the engine works
// in the owner's address space.
static s32 check_owner(u32 chn)
{
    // Refuses just one case: a channel in range, in state CREATED, owned by another process. Other
    // numbers and states yield 0, so callers run a channel check first and let that report a
    // missing channel.
    if (chn < VpcMaxChnNum && vpc_chn_owner(chn) != (u32)osal_get_current_tgid() &&
        vpc_chn_state(chn) == VPC_CHN_CREATED) {
        VPC_LOG(3, "pid %d is not the owner of vpc chn %u", osal_get_current_tgid(), chn);
        return (s32)VPC_ERR_NOT_PERM;
    }
    return 0;
}

// Destroys the channel the file holds; the record is ignored. The word is reset only on success,
// so after a failure the file still names the channel and a later destroy or vpc_close can try
// again.
static s32 vpc_destory_chn(void *rec, u32 *priv)
{
    (void)rec;
    s32 chn = (s32)*priv;
    s32 r = vpc_check_external_chn(chn);
    if (!r)
        r = check_owner((u32)chn);
    if (!r)
        r = vpc_chnl_destory(chn);
    if (r == 0) {
        *priv = VPC_PRIV_NONE;
        return 0;
    }
    // A channel that was never created gets its own message, to tell it apart in the log from a
    // destroy that went wrong.
    if ((u32)r == VPC_ERR_UNEXIST)
        VPC_LOG(3, "vpc chnl %d has not been created ", chn);
    else
        VPC_LOG(3, "device %u, destroy chn %u fail with : 0x%x", (u32)chn / VPC_CHN_PER_DEV, (u32)chn, (u32)r);
    return r;
}

// Reserves a channel for this file without creating it. The file's word must be empty, so a file
// cannot pile up reservations. Reserving channel 5 stores VPC_PRIV_RESERVED | 5, which a create
// later replaces with the plain number and vpc_close uses to end the reservation.
static s32 vpc_check_chn_used(void *rec, u32 *priv)
{
    if (*priv != VPC_PRIV_NONE)
        return (s32)VPC_ERR_NOT_PERM;
    auto *attr = (struct vpc_chn_attr *)rec;
    if (!attr) {
        VPC_LOG(3, "VPC attr_wrapper is null");
        return (s32)VPC_ERR_NULL_PTR;
    }
    s32 r = vpc_check_chn((s32)attr->chn_id);
    if (!r)
        r = vpc_change_chn_state((s32)attr->chn_id, 1);
    if (r == 0)
        *priv = VPC_PRIV_RESERVED | attr->chn_id;
    return r;
}

static s32 vpc_reset_unused_chn(void *rec, u32 *priv)
{
    auto *attr = (struct vpc_chn_attr *)rec;
    if (!attr) {
        VPC_LOG(3, "VPC attr_wrapper is null");
        return (s32)VPC_ERR_NULL_PTR;
    }
    s32 r = vpc_change_chn_state((s32)attr->chn_id, 0);
    if (r == 0)
        *priv = VPC_PRIV_NONE;
    return r;
}

// Fills the table slots of commands that are known but not offered here, so callers get
// VPC_ERR_NOT_SUPPORT instead of the -1 for an unknown command.
static s32 vpc_not_support(void *rec, u32 *priv)
{
    (void)rec;
    (void)priv;
    return (s32)VPC_ERR_NOT_SUPPORT;
}
// Reports success without doing anything, so a caller that issues this command carries on as if it
// had taken effect.
static s32 vpc_set_cmdbuf_readonly(void *rec, u32 *priv)
{
    (void)rec;
    (void)priv;
    return 0;
}

// Serves all the single-task commands. The command number is not passed on, so
// vpc_config_task_process has to learn the wanted operation from the record itself.
static s32 vpc_task_cmd(void *rec, u32 *priv)
{
    s32 r = vpc_check_chn((s32)*priv);
    if (!r)
        r = check_owner(*priv);
    return r ? r : vpc_config_task_process((s32)*priv, (const u8 *)rec);
}

static s32 vpc_batch_cmd(void *rec, u32 *priv)
{
    s32 r = vpc_check_chn((s32)*priv);
    if (!r)
        r = check_owner(*priv);
    return r ? r : vpc_config_batch_task_process((s32)*priv, (const u8 *)rec);
}

static s32 vpc_pyrdown_cmd(void *rec, u32 *priv)
{
    s32 r = vpc_check_chn((s32)*priv);
    if (!r)
        r = check_owner(*priv);
    return r ? r : vpc_pyrdown_multilevel_process((s32)*priv, (const u8 *)rec);
}

// Only the task id and the wait time come from the record; the channel is the file's own, so a
// task id is looked up on that channel alone. The user count stays raised for as long as this call
// lasts.
static s32 vpc_get_result(void *rec, u32 *priv)
{
    if (!rec)
        return (s32)VPC_ERR_NULL_PTR;
    s32 r = vpc_check_chn((s32)*priv);
    if (!r)
        r = check_owner(*priv);
    if (r)
        return r;
    auto *a = (struct vpc_get_result_attr *)rec;
    return vpc_get_result_process((s32)*priv, a->task_id, a->wait_ms);
}

// Indexed by the low byte of the command, so each entry must stand at the position of its own
// number. An entry in the wrong place fails the full comparison made before the call, and its
// command is then refused as unknown.
static const struct vpc_case g_vpc_case[VPC_IOC_NUM] = {
    {VPC_IOC_CREATE_CHN, vpc_create_chn},
    {VPC_IOC_DESTROY_CHN, vpc_destory_chn},
    {VPC_IOC_CROP, vpc_task_cmd},
    {VPC_IOC_RESIZE, vpc_task_cmd},
    {VPC_IOC_MULTI_CROP_RESIZE, vpc_task_cmd},
    {VPC_IOC_MULTI_CROP_RESIZE_PASTE, vpc_task_cmd},
    {VPC_IOC_CONVERT_COLOR, vpc_task_cmd},
    {VPC_IOC_PYRDOWN, vpc_pyrdown_cmd},
    {VPC_IOC_HISTOGRAM, vpc_task_cmd},
    {VPC_IOC_GET_RESULT, vpc_get_result},
    {VPC_IOC_CREATE_CHN_EX, vpc_create_chn_ex},
    {VPC_IOC_RESERVE_CHN, vpc_check_chn_used},
    {VPC_IOC_RELEASE_CHN, vpc_reset_unused_chn},
    {VPC_IOC_COPY_MAKE_BORDER, vpc_task_cmd},
    {VPC_IOC_LUT_REMAP, vpc_task_cmd},
    {VPC_IOC_MULTI_CROP_RESIZE_BORDER, vpc_task_cmd},
    {VPC_IOC_BATCH_PASTE, vpc_batch_cmd},
    {VPC_IOC_BATCH_BORDER, vpc_batch_cmd},
    {VPC_IOC_WARP_HISTOGRAM, vpc_not_support},
    {VPC_IOC_BLENDING_LUT, vpc_not_support},
    {VPC_IOC_SET_CMDBUF_READONLY, vpc_set_cmdbuf_readonly},
    {VPC_IOC_MULTI_CROP_RESIZE_RESIZE_PASTE, vpc_task_cmd},
    {VPC_IOC_SET_CHN_BUFFER, vpc_not_support},
    {VPC_IOC_WARP_REMAPPING, vpc_not_support},
};

// The low 8 bits choose the slot, then the whole command must match. A command with the right
// number but another direction or record size therefore gives null, so a handler never sees a
// record of a size it does not expect.
vpc_handler_t vpc_get_ioctl_handler(u32 cmd)
{
    u32 nr = cmd & 0xFF;
    if (nr >= VPC_IOC_NUM) {
        VPC_LOG(3, "Error IO ctrl cmd 0x%x!, index = %u", cmd, nr);
        return NULL;
    }
    return g_vpc_case[nr].cmd == cmd ? g_vpc_case[nr].handler : NULL;
}

// ---------------------------------------------------------------- device
static int vpc_open(void **private_data)
{
    // This word lives as long as the open file and takes three forms: VPC_PRIV_NONE,
    // VPC_PRIV_RESERVED with a channel number in the low half, or a plain channel number below
    // VpcMaxChnNum. vpc_close frees it.
    u32 *priv = (u32 *)osal_kmalloc_(sizeof(u32), __func__);
    if (!priv)
        return -ENOMEM;
    *priv = VPC_PRIV_NONE;
    *private_data = priv;
    return 0;
}

// Gives back what the file still holds: a reservation is ended, a created channel is destroyed.
// The destroy happens only when the closing process is the creator; otherwise the channel stays
// until vpc_module_exit collects it. The g_vpc_chn tests keep both paths away from a channel table
// that is not there.
static int vpc_close(void *private_data)
{
    u32 *priv = (u32 *)private_data;
    if (!priv)
        return 0;
    u32 w = *priv;
    if ((w & 0xFFFF0000u) == VPC_PRIV_RESERVED && (w & 0xFFFFu) < VpcMaxChnNum && g_vpc_chn) {
        vpc_change_chn_state((s32)(w & 0xFFFFu), 0);
    } else if (w < VpcMaxChnNum && g_vpc_chn && vpc_chn_owner(w) == (u32)osal_get_current_tgid()) {
        VPC_LOG(6, "On device %u, close VPC chn %u, tgid:%d pid:%d", w / VPC_CHN_PER_DEV, w, osal_get_current_tgid(),
                osal_get_current_pid());
        vpc_chnl_destory((s32)w);
    }
    osal_kfree_(priv, __func__);
    return 0;
}

// Never reports an event; callers learn that a task has finished through the get-result command.
static unsigned int vpc_poll(osal_poll_t *p, void *private_data)
{
    (void)p;
    (void)private_data;
    return 0;
}

static long vpc_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    // The gate for all commands: before vpc_init has run, and again after vpc_notify or vpc_exit,
    // callers get VPC_ERR_NOT_READY and no handler is reached.
    if (__atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE) != VPC_STATE_RUNNING)
        return (long)(s32)VPC_ERR_NOT_READY;
    u32 *priv = (u32 *)private_data;
    if (!priv)
        return (long)(s32)VPC_ERR_PARAM;
    u32 nr = cmd & 0xFF;
    if (nr >= VPC_IOC_NUM) {
        VPC_LOG(3, "Error IO ctrl cmd 0x%x!, index = %u", cmd, nr);
        return (long)(s32)VPC_ERR_PARAM;
    }
    // Raised before the lookup and dropped after the handler, on the unknown-command path too. A
    // return added in between would leave the count up and make vpc_query_state report the module
    // as busy for good.
    osal_atomic_inc_return(&g_vpc_user_ref);
    s32 r;
    if (g_vpc_case[nr].cmd != cmd || !g_vpc_case[nr].handler) {
        VPC_LOG(3, "Error IO ctrl cmd 0x%x!", cmd);
        r = -1;
    } else {
        // A command that encodes no direction or a zero size has no record, so its argument is
        // dropped and the handler sees null instead of a stray value.
        void *rec = (_IOC_DIR(cmd) == _IOC_NONE || _IOC_SIZE(cmd) == 0) ? NULL : (void *)arg;
        r = g_vpc_case[nr].handler(rec, priv);
    }
    osal_atomic_dec_return(&g_vpc_user_ref);
    return (long)r;
}

// 32-bit callers share the handler without any translation, so records need the same layout at
// both widths. A record whose size differed would also encode a different command and be refused.
static osal_fileops_t g_vpc_fops = {
    .open = vpc_open,
    .read = NULL,
    .write = NULL,
    .llseek = NULL,
    .release = vpc_close,
    .unlocked_ioctl = vpc_ioctl,
    .compat_ioctl = vpc_ioctl,
    .poll = vpc_poll,
    .mmap = NULL,
};

// Freeze and restore both succeed without acting, so this layer neither stops its channels nor
// saves their state around a system freeze.
static int vpc_freeze(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
static int vpc_restore(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
static osal_pmops_t g_vpc_pmops = {
    .pm_freeze = vpc_freeze,
    .pm_restore = vpc_restore,
};

// The channel listing of "/proc/umap/vpc": one line per channel in use.
static int vpc_proc_show(osal_proc_entry_t *entry)
{
    osal_seq_printf(entry->seqfile, "-----VPC CHANNEL INFO-----\n");
    osal_seq_printf(entry->seqfile, "%8s%8s%8s%8s%8s%8s%8s%8s\n", "dev", "chn", "state", "owner", "vf", "qlen", "mode",
                    "usrchn");
    if (!g_vpc_chn)
        return 0;
    for (u32 i = 0; i < VpcMaxChnNum; i++) {
        struct vpc_chn *c = &g_vpc_chn[i];
        // The channel's semaphore is held while its line is printed, so that holders of the same
        // semaphore cannot change the fields halfway. If a signal interrupts the wait, the channel
        // is left out of the listing and the loop goes on.
        if (osal_down_interruptible(&c->sem) != 0)
            continue;
        // A channel that is only reserved is printed with queue length 0, whatever its record
        // still contains.
        if (c->state == VPC_CHN_CREATED || c->state == VPC_CHN_RESERVED)
            osal_seq_printf(entry->seqfile, "%8u%8u%8u%8u%8u%8u%8u%8u\n", i / VPC_CHN_PER_DEV, i, c->state, c->owner,
                            c->vf_id, c->state == VPC_CHN_CREATED ? c->queue_len : 0, c->mode, c->user_chn_id);
        osal_up(&c->sem);
    }
    return vpc_proc_show_sections(entry);
}

// ---------------------------------------------------------------- registry callbacks
static int vpc_init(void *arg)
{
    (void)arg;
    // Opens the ioctl gate. A repeated call while running succeeds without restarting the rate
    // service, and a call while stopping is refused: vpc_exit has to bring the state to EXITED
    // first.
    u32 st = __atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE);
    if (st == VPC_STATE_RUNNING) {
        VPC_LOG(4, "VPC initialize again!");
        return 0;
    }
    if (st == VPC_STATE_STOPPING) {
        VPC_LOG(3, "VPC is busy now!");
        return (int)VPC_ERR_NOT_PERM;
    }
    __atomic_store_n(&g_vpc_state, VPC_STATE_RUNNING, __ATOMIC_RELEASE);
    vpc_rate_start();
    return 0;
}

static void vpc_exit(void)
{
    if (__atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE) != VPC_STATE_EXITED)
        __atomic_store_n(&g_vpc_state, VPC_STATE_EXITED, __ATOMIC_RELEASE);
}

static void vpc_notify(int event)
{
    (void)event;
    // The state changes before the waiters are woken, so a waiter that looks at it after waking
    // finds STOPPING, and new ioctls are already being turned away.
    __atomic_store_n(&g_vpc_state, VPC_STATE_STOPPING, __ATOMIC_RELEASE);
    vpc_wake_channel_waiters();
}

// Gives 34 while at least one ioctl is being handled and 17 when none is.
static void vpc_query_state(int *state)
{
    if (state)
        *state = osal_atomic_read(&g_vpc_user_ref) ? 34 : 17;
}

// Binds device `dev`'s VF-0 scheduling thread to the VPC thread CPUs of the
// media device information (chip types below 4 carry them).
void vpc_bind_vf0_thread(u32 dev)
{
    // The table holds untyped pointers, so the slot is cast to the type of the declared function;
    // the two must keep the same signature. A missing table or an empty slot leaves info null and
    // the thread unbound.
    void **comm = vpc_comm_table();
    struct dvpp_device_info *info =
        comm && comm[DVPP_COMM_GET_DEVICE_INFO]
            ? ((decltype(&dvpp_comm_get_device_info))comm[DVPP_COMM_GET_DEVICE_INFO])()
            : NULL;
    if (!info || dev >= DVPP_DEV_MAX || vpc_chip_type() >= 4)
        return;
    const unsigned long *mask = info->vpc_thread_cpumask[dev];
    // An all-zero mask names no CPU to run on, so binding is skipped, as it is when the mask
    // pointer is null or the device has no VF-0 thread yet.
    bool any = false;
    for (u32 k = 0; mask && k < OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long); k++)
        any = any || mask[k] != 0;
    if (!any || !vpc_get_thread_param(dev, 0))
        return;
    VPC_LOG(6, "vpc_thread_bind!");
    if (vpc_thread_bind(dev, 0, mask) != 0)
        VPC_LOG(3, "dev %u vpc thread bind failed", dev);
}

// Looks up the device information only to log its absence once, because vpc_bind_vf0_thread
// returns silently without it. The loop stops at the smaller of the devices present and
// VPC_MAX_DEV_NUM.
static void vpc_bind(void)
{
    void **comm = vpc_comm_table();
    struct dvpp_device_info *info =
        comm && comm[DVPP_COMM_GET_DEVICE_INFO]
            ? ((decltype(&dvpp_comm_get_device_info))comm[DVPP_COMM_GET_DEVICE_INFO])()
            : NULL;
    if (!info) {
        VPC_LOG(3, "get dvpp device info error!");
        return;
    }
    VPC_LOG(6, "vpc_bind");
    for (u32 d = 0; d < g_device_num && d < VPC_MAX_DEV_NUM; d++)
        vpc_bind_vf0_thread(d);
}

// Lets the registry pin the module: 0 takes a reference and 1 drops one. The drop is skipped at a
// count of zero, which would otherwise underflow.
static void vpc_module_ref_ctrl(int op)
{
    if (op == 0)
        __module_get(THIS_MODULE);
    else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        VPC_LOG(3, "unsupport operate %d", op);
    }
}

static int vpc_get_ver_magic(void) { return VPC_VER_MAGIC; }

// Empty until vpc_qfbc_export_fill runs in the load, which has to come before the registration
// that publishes this array to other modules.
static void *s_extern_funcs[VPC_EXP_SLOTS];

static struct cmpi_module_info s_vpc_module = {
    .name = "vpc",
    .mod_id = QM_ID_VPC,
    .pfn_init = vpc_init,
    .pfn_exit = vpc_exit,
    .pfn_bind = vpc_bind,
    .pfn_query_state = vpc_query_state,
    .pfn_notify = vpc_notify,
    .pfn_get_ver_magic = vpc_get_ver_magic,
    .pfn_module_ref_ctrl = vpc_module_ref_ctrl,
    .export_funcs = s_extern_funcs,
};

// ---------------------------------------------------------------- load and unload
static bool vpc_initialised_in_this_kernel(void)
{
    // A zero answer means that this kernel runs the channel layer. Otherwise the load still
    // succeeds but sets nothing up, and the unload finds nothing to undo.
    u32 in_core = device_get_vpc_in_zqvcore();
    if (!in_core) {
        VPC_LOG(4, "vpc running in linux, initialization is required in linux. ");
        return true;
    }
    VPC_LOG(4, "vpc running in utils,  no initialization is required in linux. ");
    return false;
}

static bool g_threads[VPC_MAX_DEV_NUM];
// Mark the load steps that were reached, so that vpc_common_undo can serve both a load that failed
// midway and a full unload.
static bool g_done_inited, g_task_id_inited;

// Walks all 2 x 9 = 18 device and VF pairs instead of just those the load started, so
// vpc_work_thread_destory is also called for pairs that have no thread.
static void vpc_threads_stop(void)
{
    // VF threads the VF operations left behind go with VF 0's.
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++) {
        for (u32 v = 0; v < VPC_MAX_VF; v++)
            vpc_work_thread_destory(d, v);
        g_threads[d] = false;
    }
}

// Completion handling and the threads stop first, as they work on channels. The proc entry and the
// device go before the channel tables because vpc_proc_show and the file operations read
// g_vpc_chn, so the tables must be freed last. Guarded steps clear their flag or pointer, so a
// second call skips them.
static void vpc_common_undo(void)
{
    if (g_done_inited) {
        vpc_done_exit();
        g_done_inited = false;
    }
    vpc_threads_stop();
    if (g_task_id_inited) {
        vpc_task_id_exit();
        g_task_id_inited = false;
    }
    if (g_vpc_proc_entry) {
        osal_remove_proc_entry(VPC_DEV_NAME, NULL);
        g_vpc_proc_entry = NULL;
    }
    vpc_services_exit();
    if (g_user_ref_inited) {
        osal_atomic_destroy(&g_vpc_user_ref);
        g_user_ref_inited = false;
    }
    vpc_all_ctx_deinit();
    if (g_vpcumapd) {
        osal_deregisterdevice(g_vpcumapd);
        osal_destroydev(g_vpcumapd);
        g_vpcumapd = NULL;
    }
    vpc_chn_tables_free();
}

static int vpc_module_init(void)
{
    u64 start = osal_sched_clock();
    if (!vpc_initialised_in_this_kernel())
        return 0;
    g_initialised_here = true;
    // The hardware module has to be registered already; without its table the load fails before
    // anything is allocated.
    if (!vpc_hw_table()) {
        VPC_LOG(3, "quorlin module is not registed!");
        goto fail;
    }
    // An out-of-range parameter does not stop the load; it is replaced by the maximum. This must
    // precede vpc_chn_tables_alloc, as later loops over the channel table run up to VpcMaxChnNum.
    if (VpcMaxChnNum == 0 || VpcMaxChnNum > VPC_MAX_CHN_NUM) {
        VPC_LOG(3, "Module_param: VpcMaxChnNum(%d) is illegal,should be [1, %d]", (int)VpcMaxChnNum,
                (int)VPC_MAX_CHN_NUM);
        VpcMaxChnNum = VPC_MAX_CHN_NUM;
    }
    if (vpc_chn_tables_alloc() != 0)
        goto fail;
    g_vpcumapd = osal_createdev(VPC_DEV_NAME);
    if (!g_vpcumapd) {
        VPC_LOG(3, "VPC createdev failed!");
        vpc_chn_tables_free();
        goto fail;
    }
    g_vpcumapd->minor = VPC_DEV_MINOR;
    g_vpcumapd->fops = &g_vpc_fops;
    g_vpcumapd->osal_pmops = &g_vpc_pmops;
    // Files can be opened from here on, long before the contexts and threads exist. Their commands
    // are still refused, because g_vpc_state stays EXITED until vpc_init runs. Failures up to the
    // proc entry are undone by hand, in reverse order; later ones go through vpc_common_undo.
    if (osal_registerdevice(g_vpcumapd) != 0) {
        VPC_LOG(3, "vpc register device failed!");
        osal_destroydev(g_vpcumapd);
        g_vpcumapd = NULL;
        vpc_chn_tables_free();
        goto fail;
    }
    g_vpc_proc_entry = osal_create_proc_entry(VPC_DEV_NAME, NULL);
    if (!g_vpc_proc_entry) {
        osal_deregisterdevice(g_vpcumapd);
        osal_destroydev(g_vpcumapd);
        g_vpcumapd = NULL;
        vpc_chn_tables_free();
        goto fail;
    }
    g_vpc_proc_entry->read = vpc_proc_show;
    g_vpc_proc_entry->write = vpc_proc_write;
    if (vpc_services_init() != 0) {
        vpc_common_undo();
        goto fail;
    }
    if (vpc_task_id_init() != 0) {
        VPC_LOG(3, "vpc all ctx init failed!");
        vpc_common_undo();
        goto fail;
    }
    g_task_id_inited = true;
    if (vpc_all_ctx_init() != 0) {
        VPC_LOG(3, "vpc all ctx init failed!");
        vpc_common_undo();
        goto fail;
    }
    if (osal_atomic_init(&g_vpc_user_ref) != 0) {
        VPC_LOG(3, "vpc_atomic_init failed! ret = %d", -1);
        VPC_LOG(3, "vpc all ctx init failed!");
        vpc_common_undo();
        goto fail;
    }
    g_user_ref_inited = true;
    osal_atomic_set(&g_vpc_user_ref, 0);
    // Only VF 0 gets its thread at load, one for each device. If one fails, those already started
    // are stopped by vpc_common_undo.
    for (u32 d = 0; d < g_device_num && d < VPC_MAX_DEV_NUM; d++) {
        if (vpc_work_thread_create(d, 0) != 0) {
            VPC_LOG(3, "dev %u vpc thread create failed!", d);
            vpc_common_undo();
            goto fail;
        }
        g_threads[d] = true;
    }
    if (vpc_done_init() != 0) {
        vpc_common_undo();
        goto fail;
    }
    g_done_inited = true;
    // The export array is filled first because registration makes the record, and the array it
    // points to, visible to other modules. Registration comes last, so a failed load never has to
    // unregister.
    vpc_qfbc_export_fill(s_extern_funcs);
    if (cmpi_register_module(&s_vpc_module) != 0) {
        vpc_common_undo();
        goto fail;
    }
    g_registered = true;
    VPC_LOG(6, "load vpc.ko OK!cost time %lluns", (unsigned long long)(osal_sched_clock() - start));
    return 0;
fail:
    g_initialised_here = false;
    VPC_LOG(3, "load vpc.ko fail!");
    return -1;
}

// Unregisters first, so that the registry stops offering this module, then destroys the remaining
// channels while the threads and completion handling still run, and only then tears those down.
// Does nothing when the load set nothing up here.
static void vpc_module_exit(void)
{
    if (!g_initialised_here || !g_vpc_chn)
        return;
    if (g_registered) {
        cmpi_unregister_module(QM_ID_VPC);
        g_registered = false;
    }
    // Channels whose files outlived their creator (an inherited descriptor
    // closed by another process) go with the module, not leaked by it.
    for (u32 i = 0; i < VpcMaxChnNum; i++)
        if (vpc_chn_state(i) == VPC_CHN_CREATED || vpc_chn_state(i) == VPC_CHN_DESTROYING)
            vpc_chnl_destory((s32)i);
    vpc_common_undo();
    g_initialised_here = false;
    VPC_LOG(6, "unload vpc.ko ....OK");
}

static int __init vpc_mod_init(void)
{
    // The dependency marks are set before the load and taken back if it fails. They also stay set
    // when the load succeeds without initialising in this kernel, and vpc_mod_exit clears them.
    g_is_depend_sys = 1;
    g_is_depend_quorlin = 1;
    g_vpc_state = VPC_STATE_EXITED;
    int r = vpc_module_init();
    if (r != 0) {
        g_is_depend_sys = 0;
        g_is_depend_quorlin = 0;
    }
    return r;
}

static void __exit vpc_mod_exit(void)
{
    vpc_module_exit();
    g_is_depend_sys = 0;
    g_is_depend_quorlin = 0;
}

module_init(vpc_mod_init);
module_exit(vpc_mod_exit);
MODULE_LICENSE("GPL");
