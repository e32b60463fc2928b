// The host-device process map: which device process serves a host process
// on a device, function and process type. It is filled by the bind ioctl
// and by the peer's message 31, answers both directions of lookup to the
// query ioctl and to other host modules, and loses entries when bound
// processes exit, when the peer reports an unbind and at module exit.
#include <linux/cpumask.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/pid.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include <ravelund.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_msg.h"
#include "devdrv_pid_map.h"

// The receiving side in devdrv_pid_map_sync_proc compares op only with the bind value and takes
// every other value as an unbind, so a further operation would need its own branch there.
#define DEVDRV_PID_MAP_OP_UNBIND 0
#define DEVDRV_PID_MAP_OP_BIND 1

// The low 10 bits of the pid are multiplied in 32-bit arithmetic and the top 10 bits of the
// product are kept, so the index lies in 0 to 1023 and the bucket table must cover that range. Pid
// 5 gives the product 3907690339 and bucket 931. Pid 1029 has the same low 10 bits and lands there
// too, which is why a lookup still has to compare host_pid.
static u32 devdrv_pid_hash(u32 host_pid) { return ((host_pid & 0x3FFU) * 0x61C88647U) >> 22; }

// Two marker values mean that no process occupies a slot: free, and the released marker that
// devdrv_release_slot writes into a cp2 slot. Both let a new bind take the slot, but a lookup by
// host pid tells them apart.
static bool devdrv_slot_held(s32 v) { return v != DEVDRV_PID_SLOT_FREE && v != DEVDRV_PID_SLOT_CP2_RELEASED; }

// Must run before anything looks up or binds, since each path in the map walks these bucket heads
// and most take this lock.
void devdrv_pid_map_init(struct dev_manager_info *info)
{
    u32 i;

    for (i = 0; i < DEVDRV_PROC_HASH_BUCKETS; i++)
        INIT_HLIST_HEAD(&info->proc_hash_table[i]);
    spin_lock_init(&info->proc_hash_lock);
    info->proc_ctx_num = 0;
}

// Module exit: nothing else runs, so no lock is taken.
void devdrv_pid_map_free(struct dev_manager_info *info)
{
    struct devdrv_process_sign *k;
    struct hlist_node *n;
    u32 i;

    for (i = 0; i < DEVDRV_PROC_HASH_BUCKETS; i++) {
        // The safe iterator saves the next node before the body runs, because the body frees the
        // node it stands on.
        hlist_for_each_entry_safe(k, n, &info->proc_hash_table[i], hash_node) {
            hlist_del(&k->hash_node);
            vfree(k);
        }
    }
    info->proc_ctx_num = 0;
}

void devdrv_manager_process_hash_free(void)
{
    if (!dev_manager_info) {
        devdrv_drv_err("dev_manager_info is NULL\n");
        return;
    }
    devdrv_pid_map_free(dev_manager_info);
}

// The caller holds proc_hash_lock.
static struct devdrv_process_sign *devdrv_find_process_sign(struct dev_manager_info *info, u32 host_pid)
{
    struct devdrv_process_sign *k;

    hlist_for_each_entry(k, &info->proc_hash_table[devdrv_pid_hash(host_pid)], hash_node) {
        // Different host pids can share a bucket, so the full pid decides. The pointer returned is
        // good only while the lock stays held: a release on another CPU may unlink and free the
        // context after that.
        if (k->host_pid == host_pid)
            return k;
    }
    return NULL;
}

// The caller holds the lock and has checked that the host pid has no context yet, which keeps one
// context per host pid. proc_ctx_num follows the number of linked contexts and is what
// devdrv_bind_on_map compares with its limit.
static void devdrv_ctx_add(struct dev_manager_info *info, struct devdrv_process_sign *k)
{
    hlist_add_head(&k->hash_node, &info->proc_hash_table[devdrv_pid_hash(k->host_pid)]);
    info->proc_ctx_num++;
}

// Takes the context out of lookup under the caller's lock but does not free it. Once unlinked it
// belongs to the caller, which calls vfree after dropping the lock.
static void devdrv_ctx_unlink(struct dev_manager_info *info, struct devdrv_process_sign *k)
{
    hlist_del(&k->hash_node);
    if (info->proc_ctx_num > 0)
        info->proc_ctx_num--;
}

// cp2 bindings are in neither count, so a context whose only remaining entry is a cp2 slot is
// unused and goes away. The release paths test this right after lowering a count, while they still
// hold the lock.
static bool devdrv_ctx_unused(const struct devdrv_process_sign *k)
{
    return k->local_proc_num + k->remote_proc_num == 0;
}

// Types that count a binding: all but cp2, whichever side bound it.
static bool devdrv_type_counted(u32 type) { return type != DEVDRV_PROCESS_CP2; }

// A released binding is counted out of its own side's count; when that
// side has none left (a peer unbinds what this host bound, or the other
// way round), it is counted out of the other side, so neither count wraps
// and a context never outlives its last binding.
static void devdrv_count_release(struct devdrv_process_sign *k, bool local)
{
    // With local_proc_num 0 and remote_proc_num 1, a local release finds its own count empty and
    // lowers the remote one to 0, after which devdrv_ctx_unused is true. If both are 0, nothing
    // changes.
    u32 *own = local ? &k->local_proc_num : &k->remote_proc_num;
    u32 *other = local ? &k->remote_proc_num : &k->local_proc_num;

    if (*own > 0)
        (*own)--;
    else if (*other > 0)
        (*other)--;
}

// The host pid a device process is bound under (slots cp1, cp2, qs, zqcp
// and the local user table of every context). The caller holds the lock.
static int devdrv_query_master_pid_by_slave_pid(struct dev_manager_info *info, u32 dev_tgid, u32 *host_pid)
{
    // DEVDRV_PROCESS_DEV_ONLY and the remote user table are left out of this search, so a process
    // known only from those does not stop a local bind to another host pid. *host_pid is written
    // only when a match is found.
    static const u32 types[] = {DEVDRV_PROCESS_CP1, DEVDRV_PROCESS_CP2, DEVDRV_PROCESS_QS, DEVDRV_PROCESS_ZQCP};
    struct devdrv_process_sign *k;
    u32 b, c, v, t;

    for (b = 0; b < DEVDRV_PROC_HASH_BUCKETS; b++) {
        hlist_for_each_entry(k, &info->proc_hash_table[b], hash_node) {
            for (c = 0; c < DEVDRV_MAX_DEVICE_NUM; c++)
                for (v = 0; v < DEVDRV_MAX_FUNCTION_NUM; v++)
                    for (t = 0; t < ARRAY_SIZE(types); t++)
                        if (k->cp_pid[c][v][types[t]] == (s32)dev_tgid) {
                            *host_pid = k->host_pid;
                            return 0;
                        }
            for (c = 0; c < DEVDRV_USER_PROC_NUM; c++)
                if (k->local_user_proc[c].valid && k->local_user_proc[c].pid == dev_tgid) {
                    *host_pid = k->host_pid;
                    return 0;
                }
        }
    }
    return -ESRCH;
}

// The binding step on one context; the caller holds the lock and has set
// *bound_pid to -1.
static int devdrv_check_and_bind_hostpid(struct devdrv_process_sign *k, const struct devdrv_bind_info *b,
                                         s32 *bound_pid)
{
    const struct devdrv_bind_master_para *p = &b->para;
    u32 i;

    if (p->cp_type == DEVDRV_PROCESS_USER) {
        struct devdrv_user_proc *table = b->local ? k->local_user_proc : k->remote_user_proc;
        struct devdrv_user_proc *u = NULL;

        *bound_pid = 0;
        // Binding the same device, function and pid again succeeds without a new entry or a higher
        // count. Raising the count here would leave it above zero after the single entry is
        // released, and the context would stay in the map.
        for (i = 0; i < DEVDRV_USER_PROC_NUM; i++)
            if (table[i].valid && table[i].dev_id == p->dev_id && table[i].vfid == p->vfid &&
                table[i].pid == b->dev_tgid)
                return 0;
        for (i = 0; i < DEVDRV_USER_PROC_NUM && !u; i++)
            if (!table[i].valid)
                u = &table[i];
        if (!u)
            return -EINVAL;
        // This check comes before the entry is filled, so a refused bind leaves both the table and
        // the counts as they were. It also bounds the memcpy of the device list further down.
        if (b->local && p->dev_id == DEVDRV_BIND_ALL_DEVICES &&
            (b->dev_num == 0 || b->dev_num > DEVDRV_MAX_DEVICE_NUM))
            return -EINVAL;
        u->valid = 1;
        u->dev_id = p->dev_id;
        u->vfid = p->vfid;
        u->pid = b->dev_tgid;
        if (!b->local) {
            k->remote_proc_num++;
            return 0;
        }
        k->local_proc_num++;
        // The device list is kept because the later unbind has to go to the devices that were
        // current at bind time; get_udevid_and_dev_num reads it back. A single-device binding
        // leaves dev_num at 0, and a remote binding returns before this point.
        if (p->dev_id == DEVDRV_BIND_ALL_DEVICES) {
            u->dev_num = b->dev_num;
            memcpy(u->udevid, b->udevid, b->dev_num * sizeof(u32));
        }
        return 0;
    }

    // Reached only for types other than user. dev_id, vfid and cp_type index the array directly,
    // so callers must have checked their ranges; the all-devices value is meant for user bindings
    // alone.
    s32 *slots = k->cp_pid[p->dev_id][p->vfid];
    s32 *s = &slots[p->cp_type];
    if (devdrv_slot_held(*s)) {
        *bound_pid = *s;
        k->exit_status = 0;
        // The two errors let the caller tell a repeated bind from a conflict. With 500 in the
        // slot, binding 500 gives -EBUSY, which devdrv_bind_hostpid turns into success, while
        // binding 501 gives -EINVAL. In both cases *bound_pid reports 500.
        return *s == (s32)b->dev_tgid ? -EBUSY : -EINVAL;
    }
    // cp2 depends on cp1 of the same device and function. Since cp2 is not counted, a cp2 binding
    // without cp1 could sit in a context whose counts are zero. The rule also means that a new
    // context cannot start with cp2, so each context joins the map with at least one counted
    // binding.
    if (p->cp_type == DEVDRV_PROCESS_CP2 && slots[DEVDRV_PROCESS_CP1] == DEVDRV_PID_SLOT_FREE)
        return -EPERM;
    *s = (s32)b->dev_tgid;
    if (devdrv_type_counted(p->cp_type)) {
        if (b->local)
            k->local_proc_num++;
        else
            k->remote_proc_num++;
    }
    // A successful bind into a slot ends the exiting state set by devdrv_notice_process_exit, so
    // devdrv_get_dev_process hands out references on this context again.
    k->exit_status = 0;
    return 0;
}

// The binding step on the host pid's context k, or, without one, on the
// new context *n, which joins the map on success (*n is then null); a full
// map refuses new contexts with -ENOSPC. The caller holds the lock.
static int devdrv_bind_on_map(struct dev_manager_info *info, struct devdrv_process_sign *k,
                              const struct devdrv_bind_info *b, struct devdrv_process_sign **n, s32 *bound_pid)
{
    int ret;

    if (k)
        return devdrv_check_and_bind_hostpid(k, b, bound_pid);
    // The limit applies to new contexts only. A host process that already has a context can still
    // add bindings when the map is full.
    if (info->proc_ctx_num >= DEVDRV_PID_MAP_MAX_CTX)
        return -ENOSPC;
    // The binding is made on the new context before it is linked. If that fails, the map has not
    // changed and *n stays non-null, which tells the caller that it still has to free it.
    ret = devdrv_check_and_bind_hostpid(*n, b, bound_pid);
    if (ret == 0) {
        devdrv_ctx_add(info, *n);
        *n = NULL;
    }
    return ret;
}

static struct devdrv_process_sign *devdrv_create_process_sign(const struct devdrv_bind_master_para *p)
{
    struct devdrv_process_sign *k;

    // The sign must have its terminator within PROCESS_SIGN_LENGTH bytes. Null therefore means
    // either an unterminated sign or a failed allocation, and callers cannot tell which from the
    // return value alone.
    if (strnlen(p->sign, PROCESS_SIGN_LENGTH) >= PROCESS_SIGN_LENGTH)
        return NULL;
    // vzalloc may sleep, so callers build the context before taking the spinlock, even though it
    // may turn out not to be needed. Memory from here has to go back through vfree.
    k = (struct devdrv_process_sign *)vzalloc(sizeof(*k));
    if (!k)
        return NULL;
    k->host_pid = p->host_pid;
    memcpy(k->sign, p->sign, PROCESS_SIGN_LENGTH);
    // The 0xFF bytes turn each s32 slot into -1, the state the bind step takes as free. The zeroes
    // from vzalloc would instead look like slots held by pid 0.
    memset(k->cp_pid, 0xFF, sizeof(k->cp_pid));
    INIT_LIST_HEAD(&k->sign_node);
    INIT_HLIST_NODE(&k->hash_node);
    devdrv_drv_debug("Create master pid ctx. (master_pid=%d)\n", (int)p->host_pid);
    return k;
}

static int devdrv_pid_map_sync_to_one_device(const struct devdrv_bind_master_para *p, u32 dev_tgid, u32 op)
{
    struct devdrv_manager_msg_info msg;
    struct devdrv_pid_map_sync_msg payload;
    struct devdrv_info *dev;
    u32 out_len = 0;
    int remote;
    int ret;

    // Other types are not sent to the peer and count as success, so for them `synced` in
    // devdrv_bind_hostpid is true and a later unbind sends nothing either.
    if (p->cp_type != DEVDRV_PROCESS_USER)
        return 0;
    memset(&msg, 0, sizeof(msg));
    msg.header.dev_id = p->dev_id;
    msg.header.msg_id = DEVDRV_PID_MAP_SYNC_MSG_ID;
    msg.header.valid = DEVDRV_MANAGER_MSG_VALID;
    // The result starts out as an invalid value so that a message that comes back without an
    // answer is not read as success. The sender accepts only a result of 0 together with the exact
    // answer length.
    msg.header.result = DEVDRV_MANAGER_MSG_INVALID_RESULT;
    // The local device number need not be the peer's number for the same device, so the payload
    // carries the translated one while the header keeps the local one.
    remote = uda_dev_get_remote_udevid(p->dev_id);
    if (remote < 0) {
        devdrv_drv_err("get remote udevid failed. (udevid=%u)\n", p->dev_id);
        return remote;
    }
    payload.op = op;
    payload.pid = dev_tgid;
    payload.udevid = (u32)remote;
    payload.vfid = p->vfid;
    payload.host_pid = p->host_pid;
    payload.cp_type = p->cp_type;
    memcpy((u8 *)&msg + DEVDRV_MANAGER_MSG_HEADER_LEN, &payload, sizeof(payload));
    dev = devdrv_manager_get_devdrv_info(p->dev_id);
    if (!dev) {
        devdrv_drv_err("dev_info is NULL. (dev_id=%u)\n", p->dev_id);
        return -EINVAL;
    }
    ret = devdrv_manager_send_msg(dev, &msg, &out_len);
    if (ret) {
        devdrv_drv_warn("Can't no send msg to remote. (ret=%d)\n", ret);
        return -EINVAL;
    }
    if (out_len != DEVDRV_PID_MAP_SYNC_ANSWER_LEN) {
        devdrv_drv_warn("receive length not equal expected. (out_len=%d; exp_len=%ld)\n", (int)out_len,
                        (long)DEVDRV_PID_MAP_SYNC_ANSWER_LEN);
        return -EINVAL;
    }
    if (msg.header.result != 0) {
        devdrv_drv_warn("Can't sync or no need sync. (result=%d)\n", (int)msg.header.result);
        return -EINVAL;
    }
    return 0;
}

// The device list stored with the local user binding of dev_tgid under
// host pid p->host_pid.
static int get_udevid_and_dev_num(u32 *dev_num, u32 *udevids, u32 dev_tgid, const struct devdrv_bind_master_para *p)
{
    struct dev_manager_info *info = dev_manager_info;
    struct devdrv_process_sign *k;
    int ret = -EINVAL;
    u32 i;

    if (!info)
        return -EINVAL;
    // The list is copied out under the lock because the entry can be cleared as soon as the lock
    // is dropped. The caller's buffer must hold DEVDRV_MAX_DEVICE_NUM entries, the largest count
    // accepted here.
    spin_lock_bh(&info->proc_hash_lock);
    k = devdrv_find_process_sign(info, p->host_pid);
    if (!k) {
        spin_unlock_bh(&info->proc_hash_lock);
        devdrv_drv_err("Can not find d_sign. (master_pid=%d)\n", (int)p->host_pid);
        return -EINVAL;
    }
    for (i = 0; i < DEVDRV_USER_PROC_NUM; i++) {
        struct devdrv_user_proc *u = &k->local_user_proc[i];

        if (!u->valid || u->pid != dev_tgid)
            continue;
        if (u->dev_num == 0 || u->dev_num > DEVDRV_MAX_DEVICE_NUM) {
            spin_unlock_bh(&info->proc_hash_lock);
            devdrv_drv_err("Invalid para. (dev_num=%u)\n", u->dev_num);
            return -EINVAL;
        }
        *dev_num = u->dev_num;
        memcpy(udevids, u->udevid, u->dev_num * sizeof(u32));
        ret = 0;
        break;
    }
    spin_unlock_bh(&info->proc_hash_lock);
    if (ret)
        devdrv_drv_err("Can not find host_user_proc. (slave_pid=%d)\n", (int)dev_tgid);
    return ret;
}

// Sends the bind or unbind to one device, or to each device in turn for an all-devices binding. It
// allocates with GFP_KERNEL and waits for message answers, so it must not be called under the map
// lock.
static int devdrv_pid_map_sync_to_peer(struct devdrv_bind_master_para *p, u32 dev_tgid, u32 op)
{
    u32 *ids;
    u32 num = 0;
    u32 i;
    int ret = 0;

    if (p->dev_id < DEVDRV_MAX_DEVICE_NUM)
        return devdrv_pid_map_sync_to_one_device(p, dev_tgid, op);
    // A bind goes to the devices of the caller's current namespace. An unbind uses the list stored
    // with the local binding instead, so that entry must still be in the table when the unbind is
    // sent.
    if (op == DEVDRV_PID_MAP_OP_BIND) {
        num = uda_get_cur_ns_dev_num();
        if (num == 0 || num > DEVDRV_MAX_DEVICE_NUM) {
            devdrv_drv_err("Invalid device number. (slave_pid=%d; dev_num=%u)\n", (int)dev_tgid, num);
            return -EINVAL;
        }
        ids = (u32 *)kzalloc(num * sizeof(u32), GFP_KERNEL);
        if (!ids) {
            devdrv_drv_err("Alloc udevids failed. (pid=%d; dev_num=%u)\n", (int)dev_tgid, num);
            return -ENOMEM;
        }
        ret = uda_get_cur_ns_udevids(ids, num);
        if (ret) {
            devdrv_drv_err("Get udevids failed. (pid=%d; dev_num=%u)\n", (int)dev_tgid, num);
            kfree(ids);
            return ret;
        }
    } else {
        ids = (u32 *)kzalloc(DEVDRV_MAX_DEVICE_NUM * sizeof(u32), GFP_KERNEL);
        if (!ids) {
            devdrv_drv_err("Alloc udevids failed.\n");
            return -ENOMEM;
        }
        ret = get_udevid_and_dev_num(&num, ids, dev_tgid, p);
        if (ret) {
            devdrv_drv_err("Get udevid from d_info failed. (ret=%u)\n", (u32)ret);
            kfree(ids);
            return ret;
        }
    }
    // p->dev_id is borrowed for each message and set back afterwards. For ids 0, 2 and 5 it
    // becomes 0, 2, 5 and then DEVDRV_BIND_ALL_DEVICES again. devdrv_bind_hostpid copies *p into
    // the map after this call and relies on the value being restored. The loop stops at the first
    // failure and does not undo the devices already told.
    for (i = 0; i < num; i++) {
        p->dev_id = ids[i];
        ret = devdrv_pid_map_sync_to_one_device(p, dev_tgid, op);
        if (ret) {
            devdrv_drv_err("Sync failed. (pid=%d; udevid=%u)\n", (int)dev_tgid, ids[i]);
            break;
        }
    }
    p->dev_id = DEVDRV_BIND_ALL_DEVICES;
    kfree(ids);
    return ret;
}

// The first four bytes of the sign are read as a pid in the caller's pid namespace. The caller
// itself must be the host process, otherwise the answer is -EOPNOTSUPP, and the named pid must
// belong to the host process or to a direct child. With host tgid 100, a pid of process 200 passes
// if the parent of 200 is 100 and gives -EINVAL if it is 150.
static int check_parent_child_relationship(u32 host_tgid, const char *sign)
{
    struct task_struct *task;
    struct pid *pid;
    u32 s;
    int ret = 0;

    // memcpy is used because the sign is a byte array with no promise of alignment for a u32.
    memcpy(&s, sign, sizeof(s));
    if (s == 0xFFFFFFFFU) {
        devdrv_drv_err("Failed to get the dev_pid. (ret=%d; pid=%d)\n", 0, (int)s);
        return -EINVAL;
    }
    pid = find_get_pid((pid_t)s);
    if (!pid) {
        devdrv_drv_err("Failed to find current process's pid. (pid=%d)\n", (int)s);
        return -EINVAL;
    }
    // get_pid_task takes its own reference on the task, so the pid reference can be dropped at
    // once. Every path after the null check must reach put_task_struct.
    task = get_pid_task(pid, PIDTYPE_PID);
    put_pid(pid);
    if (!task) {
        devdrv_drv_err("Failed to find task struct in current process's pid_ns. (pid=%d)\n", (int)s);
        return -EINVAL;
    }
    if ((u32)current->tgid != host_tgid) {
        devdrv_drv_warn("master pid is not current tgid. (master_pid=%d; current tgid=%d)\n", (int)host_tgid,
                        (int)current->tgid);
        ret = -EOPNOTSUPP;
    } else if ((u32)task->tgid != host_tgid) {
        pid_t parent;

        // The parent can change or exit at any moment; the RCU read section keeps the task behind
        // real_parent valid while its tgid is read.
        rcu_read_lock();
        parent = task->real_parent ? task->real_parent->tgid : 0;
        rcu_read_unlock();
        if ((u32)parent != host_tgid) {
            devdrv_drv_err("slave pid's parent is not master pid. (master_pid=%d; slave_pid=%d, parent_pid=%d)\n",
                           (int)host_tgid, (int)s, (int)parent);
            ret = -EINVAL;
        }
    }
    put_task_struct(task);
    return ret;
}

// Waits until the registry reports the device process as initialised for
// the device manager: -ESRCH as soon as it is gone, -ETIME after the last
// round.
static int devdrv_wait_pid_init(u32 dev_pid, u32 dev_tgid)
{
    struct pid *pid;
    u32 round;

    for (round = 0; round < DEVDRV_WAIT_PID_ROUNDS; round++) {
        // Only existence matters here, so the reference is dropped straight away and the lookup is
        // repeated each round to notice an exit. The whole wait is about DEVDRV_WAIT_PID_ROUNDS
        // times DEVDRV_WAIT_PID_ROUND_MS, and it sleeps, so no spinlock may be held.
        pid = find_get_pid((pid_t)dev_pid);
        if (!pid)
            return -ESRCH;
        put_pid(pid);
        if (torvel_intf_is_pid_init((pid_t)dev_tgid, DEVDRV_PID_INIT_MODULE))
            return 0;
        msleep(DEVDRV_WAIT_PID_ROUND_MS);
    }
    return -ETIME;
}

// udevids must have room for DEVDRV_MAX_DEVICE_NUM entries. *dev_num is written only after the
// list was read, so on failure the caller's count is unchanged.
static int devdrv_get_curr_ns_dev_info(u32 *dev_num, u32 *udevids)
{
    u32 num = uda_get_cur_ns_dev_num();
    int ret;

    if (num == 0 || num > DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Get device number failed. (dev_num=%u)\n", num);
        return -EINVAL;
    }
    ret = uda_get_cur_ns_udevids(udevids, num);
    if (ret) {
        devdrv_drv_err("Get device list failed. (dev_num=%u; ret=%d)\n", num, ret);
        return ret;
    }
    *dev_num = num;
    return 0;
}

// Checks the two processes, tells the peer, then changes the map. Everything that can sleep,
// meaning the wait, the allocations and the messages, lies outside the spinlock, and the map step
// under it either happens completely or not at all. A failed map step is followed by an unbind to
// the peer if the peer had accepted the bind.
static int devdrv_bind_hostpid(struct devdrv_bind_master_para *p)
{
    struct dev_manager_info *info = dev_manager_info;
    struct devdrv_process_sign *n, *k;
    struct devdrv_bind_info *b;
    u32 host_tgid = 0, dev_pid = 0, dev_tgid = 0, other_host = 0;
    s32 bound_pid = -1, bound_master = -1;
    int synced, ret;

    if (devdrv_get_tgid_by_pid(p->host_pid, &host_tgid)) {
        devdrv_drv_err("Failed to get tgid by pid. (pid=%d)\n", (int)p->host_pid);
        return -EINVAL;
    }
    if (!devdrv_sign_entry_exists(info, host_tgid)) {
        devdrv_drv_err("Master proc not create. (host_pid=%d)\n", (int)host_tgid);
        return -EINVAL;
    }
    ret = check_parent_child_relationship(host_tgid, p->sign);
    if (ret) {
        devdrv_drv_err("check parent child relationship failed. (ret=%d)\n", ret);
        return ret;
    }
    // Contexts are keyed by thread group id. The caller may have passed the pid of any thread, so
    // it is replaced before the context, the peer message and the map entry are built from *p.
    p->host_pid = host_tgid;
    if (devdrv_verify_sign(p->sign, p->mode, host_tgid, &dev_pid, &dev_tgid)) {
        devdrv_drv_err("Failed to get the dev_tgid. (ret=%d; dev_tgid=%d)\n", -EINVAL, (int)dev_tgid);
        return -EINVAL;
    }
    ret = devdrv_wait_pid_init(dev_pid, dev_tgid);
    if (ret) {
        devdrv_drv_err("wait process init failed. (ret=%d; dev_pid=%d; dev_tgid=%d)\n", ret, (int)dev_pid,
                       (int)dev_tgid);
        return -EINVAL;
    }
    b = (struct devdrv_bind_info *)kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    if (p->cp_type == DEVDRV_PROCESS_USER && p->dev_id == DEVDRV_BIND_ALL_DEVICES) {
        ret = devdrv_get_curr_ns_dev_info(&b->dev_num, b->udevid);
        if (ret) {
            devdrv_drv_err("Get all device list failed. (ret=%d, host_pid=%d; dev_tgid=%d; cp_type=%d; dev_id=%u; "
                           "vfid=%u; mode=%d)\n",
                           ret, (int)host_tgid, (int)dev_tgid, (int)p->cp_type, p->dev_id, p->vfid, (int)p->mode);
            kfree(b);
            return ret;
        }
    }
    // A context is prepared on every call, because whether one is needed is known only under the
    // lock, where vzalloc is not allowed.
    n = devdrv_create_process_sign(p);
    if (!n) {
        devdrv_drv_err("Create sign failed or invalid sign. (chip_id=%u; hostpid=%d)\n", p->dev_id, (int)host_tgid);
        kfree(b);
        return -EINVAL;
    }
    // A failure here does not stop the bind. The result is remembered so that a successful map
    // step tries the sync once more and a failed one sends an unbind only if the peer took the
    // bind.
    synced = devdrv_pid_map_sync_to_peer(p, dev_tgid, DEVDRV_PID_MAP_OP_BIND) == 0;
    if (!synced)
        devdrv_drv_warn("Sync to peer unsuccessfully.(host_pid=%d; dev_tgid=%d; cp_type=%d; dev_id=%u; vfid=%u; "
                        "mode=%d)\n",
                        (int)host_tgid, (int)dev_tgid, (int)p->cp_type, p->dev_id, p->vfid, (int)p->mode);
    b->para = *p;
    b->dev_tgid = dev_tgid;
    b->local = 1;

    spin_lock_bh(&info->proc_hash_lock);
    k = devdrv_find_process_sign(info, host_tgid);
    // This lookup and the bind share one lock section, so two host processes binding the same
    // device process at once cannot both pass. If 300 already serves host 100, a bind of 300 under
    // host 200 fails with bound_master 100, while another bind under host 100 goes on.
    if (devdrv_query_master_pid_by_slave_pid(info, dev_tgid, &other_host) == 0 && other_host != host_tgid) {
        bound_master = (s32)other_host;
        ret = -EINVAL;
    } else {
        ret = devdrv_bind_on_map(info, k, b, &n, &bound_pid);
    }
    spin_unlock_bh(&info->proc_hash_lock);
    if (ret == -ENOSPC)
        devdrv_drv_err("The process map is full. (max=%d; host_pid=%d)\n", DEVDRV_PID_MAP_MAX_CTX, (int)host_tgid);
    // n is still set when an existing context was used or the bind was refused; devdrv_bind_on_map
    // clears it when the map took it over. The lock is gone here, so k may be compared with null
    // but not dereferenced.
    if (n) {
        if (k)
            devdrv_drv_debug("Destroy master pid ctx when exist. (master_pid=%d)\n", (int)host_tgid);
        vfree(n);
    }
    kfree(b);
    // Repeating a bind that is already in place counts as success for the caller, so the ioctl can
    // be issued twice with the same arguments.
    if (ret == -EBUSY) {
        devdrv_drv_warn("Hostpid has already bound current devpid. (hostpid=%d; devpid=%d; cp_type=%d; chip_id=%u; "
                        "vfid=%u)\n",
                        (int)host_tgid, (int)dev_tgid, (int)p->cp_type, p->dev_id, p->vfid);
        ret = 0;
    }
    if (ret == 0) {
        // The second attempt covers a peer that could not take the bind earlier. Devices reached
        // in the first round get the same bind again, which this file's own handler answers with 0
        // for a user binding. The local binding stands even if this attempt fails as well.
        if (!synced && devdrv_pid_map_sync_to_peer(p, dev_tgid, DEVDRV_PID_MAP_OP_BIND))
            devdrv_drv_warn("Sync to peer unsuccessfully.(host_pid=%d; dev_tgid=%d; cp_type=%d; dev_id=%u; vfid=%u; "
                            "mode=%d)\n",
                            (int)host_tgid, (int)dev_tgid, (int)p->cp_type, p->dev_id, p->vfid, (int)p->mode);
        devdrv_drv_info("Bind pid success. (host_pid=%d; dev_tgid=%d; cp_type=%d; dev_id=%u; vfid=%u; mode=%d; "
                        "master_location=%d)\n",
                        (int)host_tgid, (int)dev_tgid, (int)p->cp_type, p->dev_id, p->vfid, (int)p->mode, 0);
        return 0;
    }
    devdrv_drv_err("Bind failed or already bound another m/s process. (ret=%d; host_pid=%d; cp_type=%d; "
                   "bound_devpid=%d; bound_masterpid=%d; dev_tgid=%d; dev_id=%u; vfid=%u).\n",
                   ret, (int)host_tgid, (int)p->cp_type, bound_pid, bound_master, (int)dev_tgid, p->dev_id, p->vfid);
    if (synced && devdrv_pid_map_sync_to_peer(p, dev_tgid, DEVDRV_PID_MAP_OP_UNBIND))
        devdrv_drv_warn("Sync to peer to unbind unsuccessfully.(host_pid=%d; dev_tgid=%d; cp_type=%d; dev_id=%u; "
                        "vfid=%u; mode=%d)\n",
                        (int)host_tgid, (int)dev_tgid, (int)p->cp_type, p->dev_id, p->vfid, (int)p->mode);
    return ret;
}

// Every device of the machine is a physical function (0), or the answer
// that refuses an all-devices binding.
static int devdrv_manager_all_is_pf_device(void)
{
    u32 i;

    // Device numbers without a device record are skipped, so only devices that are present can
    // refuse the binding.
    for (i = 0; i < DEVDRV_MAX_DEVICE_NUM; i++)
        if (devdrv_manager_get_devdrv_info(i) && !devdrv_manager_is_pf_device(i))
            return -EOPNOTSUPP;
    return 0;
}

// Checks the request and translates its device number before devdrv_bind_hostpid does the work.
// Nothing is copied back to user space; the caller learns the outcome from the return value only.
int devdrv_fop_bind_host_pid(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_bind_master_para p;
    u32 phy = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (copy_from_user_safe(&p, (void __user *)arg, sizeof(p))) {
        devdrv_drv_err("copy_from_user error. (dev_id=%u)\n", (u32)numa_node_id());
        return -EINVAL;
    }
    if (p.cp_type == DEVDRV_PROCESS_DEV_ONLY || p.vfid != 0)
        return -EOPNOTSUPP;
    if ((p.dev_id >= DEVDRV_MAX_DEVICE_NUM && p.dev_id != DEVDRV_BIND_ALL_DEVICES) ||
        (p.dev_id == DEVDRV_BIND_ALL_DEVICES && p.cp_type != DEVDRV_PROCESS_USER))
        return -EOPNOTSUPP;
    // The terminator is forced in the kernel's copy, so the length check in
    // devdrv_create_process_sign and other string reads of the sign stop inside the array.
    p.sign[PROCESS_SIGN_LENGTH - 1] = '\0';
    if (p.len != PROCESS_SIGN_LENGTH || (s32)p.mode > 1 || p.cp_type > DEVDRV_PROCESS_USER) {
        devdrv_drv_err("Invalid parameter. (len=%u; mode=%d; cp_type=%d; dev_id=%u; vf_id=%u; master_pid=%d).\n",
                       p.len, (int)p.mode, (int)p.cp_type, p.dev_id, p.vfid, (int)p.host_pid);
        return -EINVAL;
    }
    if (p.dev_id < DEVDRV_MAX_DEVICE_NUM) {
        // The number from user space is the caller's logical one. The map and the peer messages
        // work with physical numbers, so it is replaced before anything is stored. A virtual
        // function, or a physical device that is not a physical function, is refused.
        ret = devdrv_manager_container_logical_id_to_physical_id(p.dev_id, &phy, &vfid);
        if (ret) {
            devdrv_drv_err("Transfer logical id to physical id failed. (ret=%d)\n", ret);
            return ret;
        }
        if (phy < DEVDRV_MAX_DEVICE_NUM && (!devdrv_manager_is_pf_device(phy) || vfid != 0))
            return -EOPNOTSUPP;
        if (phy >= DEVDRV_MAX_DEVICE_NUM && phy != DEVDRV_BIND_ALL_DEVICES)
            return -EINVAL;
        p.dev_id = phy;
    }
    if (p.dev_id == DEVDRV_BIND_ALL_DEVICES) {
        ret = devdrv_manager_all_is_pf_device();
        if (ret)
            return ret;
    }
    ret = devdrv_bind_hostpid(&p);
    if (ret)
        devdrv_drv_err("bind_hostpid error. dev_id:%u, ret:%d, host_pid:%d, cp_type:%d, current_pid:%d\n",
                       (u32)numa_node_id(), ret, (int)p.host_pid, (int)p.cp_type, (int)current->tgid);
    return ret;
}

// Reverse lookups walk buckets, contexts, chips and functions in order;
// `fn` sees each (context, chip, function) and returns nonzero to stop.
template <typename F>
static bool devdrv_pid_map_walk(struct dev_manager_info *info, F fn)
{
    struct devdrv_process_sign *k;
    u32 b, c, v;

    for (b = 0; b < DEVDRV_PROC_HASH_BUCKETS; b++)
        hlist_for_each_entry(k, &info->proc_hash_table[b], hash_node) {
            for (c = 0; c < DEVDRV_MAX_DEVICE_NUM; c++)
                for (v = 0; v < DEVDRV_MAX_FUNCTION_NUM; v++)
                    if (fn(k, c, v))
                        return true;
            // A chip number one past the last device marks the step for data that belongs to the
            // whole context, such as the user tables. Slots are therefore seen before user entries
            // within one context, but a user entry of an earlier context comes before the slots of
            // a later one.
            if (fn(k, DEVDRV_MAX_DEVICE_NUM, 0))
                return true;
        }
    return false;
}

// The first local user entry of k bound to pid, or null.
static struct devdrv_user_proc *devdrv_local_user_of(struct devdrv_process_sign *k, u32 pid)
{
    u32 i;

    // Entries of any device and function match. Cleared entries are all zero, so the valid flag
    // has to be tested along with the pid.
    for (i = 0; i < DEVDRV_USER_PROC_NUM; i++)
        if (k->local_user_proc[i].valid && k->local_user_proc[i].pid == pid)
            return &k->local_user_proc[i];
    return NULL;
}

extern "C" {

// Answers with the first match in walk order and writes the outputs only then. For a user binding
// *chip_id may be DEVDRV_BIND_ALL_DEVICES, so callers must check it before using it as an array
// index. DEVDRV_PROCESS_DEV_ONLY bindings are not searched;
// devdrv_query_master_pid_by_device_slave covers those.
int devdrv_query_process_host_pid(s32 pid, u32 *chip_id, u32 *vfid, u32 *host_pid, u32 *cp_type)
{
    static const u32 types[] = {DEVDRV_PROCESS_CP1, DEVDRV_PROCESS_CP2, DEVDRV_PROCESS_QS, DEVDRV_PROCESS_ZQCP};
    struct dev_manager_info *info;
    bool found;

    if (!chip_id || !vfid || !host_pid || !cp_type)
        return -EINVAL;
    info = devdrv_manager_info_get();
    if (!info) {
        devdrv_manager_info_put();
        return -EINVAL;
    }
    spin_lock_bh(&info->proc_hash_lock);
    found = devdrv_pid_map_walk(info, [&](struct devdrv_process_sign *k, u32 c, u32 v) {
        if (c == DEVDRV_MAX_DEVICE_NUM) {
            struct devdrv_user_proc *u = devdrv_local_user_of(k, (u32)pid);

            if (!u)
                return false;
            *chip_id = u->dev_id;
            *vfid = u->vfid;
            *host_pid = k->host_pid;
            *cp_type = DEVDRV_PROCESS_USER;
            return true;
        }
        for (u32 t : types)
            if (k->cp_pid[c][v][t] == pid) {
                *chip_id = c;
                *vfid = v;
                *host_pid = k->host_pid;
                *cp_type = t;
                return true;
            }
        return false;
    });
    spin_unlock_bh(&info->proc_hash_lock);
    devdrv_manager_info_put();
    return found ? 0 : -EINVAL;
}
EXPORT_SYMBOL(devdrv_query_process_host_pid);

int apm_query_master_info_by_slave(s32 pid, u32 *host_pid, u32 *chip_id, u32 *flag, u32 *type_mask)
{
    u32 vfid = 0, type = 0;
    int ret;

    // Only the two pointers used here are tested, since chip_id and host_pid are checked by the
    // called query. The function number it returns is dropped, and the type comes back as a single
    // bit: type 3 gives a mask of 8.
    if (!flag || !type_mask)
        return -EINVAL;
    ret = devdrv_query_process_host_pid(pid, chip_id, &vfid, host_pid, &type);
    if (ret)
        return ret;
    *flag = 1;
    *type_mask = 1U << type;
    return 0;
}
EXPORT_SYMBOL(apm_query_master_info_by_slave);

// Collects all types the pid holds at the first device and function where it is found, so the
// entries share one context, chip and function. If pid 300 holds two slots there, num is 2.
// Finding nothing also returns 0, so callers must look at out->num.
int devdrv_query_process_host_pids_by_pid(s32 pid, struct devdrv_host_pid_info *out)
{
    struct dev_manager_info *info;

    if (!out)
        return -EINVAL;
    memset(out, 0, sizeof(*out));
    info = devdrv_manager_info_get();
    if (info) {
        spin_lock_bh(&info->proc_hash_lock);
        devdrv_pid_map_walk(info, [&](struct devdrv_process_sign *k, u32 c, u32 v) {
            u32 t;

            if (c == DEVDRV_MAX_DEVICE_NUM) {
                struct devdrv_user_proc *u = devdrv_local_user_of(k, (u32)pid);

                if (!u)
                    return false;
                out->chip_id[0] = u->dev_id;
                out->vfid[0] = u->vfid;
                out->host_pid[0] = k->host_pid;
                out->cp_type[0] = DEVDRV_PROCESS_USER;
                // Index 0 is free at this point: a slot match earlier in the walk would have made
                // num nonzero and ended the walk.
                out->num = 1;
                return true;
            }
            for (t = 0; t < DEVDRV_CP_TYPE_NUM; t++)
                if (k->cp_pid[c][v][t] == pid) {
                    out->chip_id[out->num] = c;
                    out->vfid[out->num] = v;
                    out->host_pid[out->num] = k->host_pid;
                    out->cp_type[out->num] = t;
                    out->num++;
                }
            // The stop is decided after the whole type loop, so several types held at the same
            // position are all reported. Stopping here also limits num to DEVDRV_CP_TYPE_NUM, the
            // number of slots at one position.
            return out->num != 0;
        });
        spin_unlock_bh(&info->proc_hash_lock);
    }
    devdrv_manager_info_put();
    if (out->num == 0)
        devdrv_drv_warn("Can't find cp_pid in hashtable. (pid=%d)\n", (int)pid);
    return 0;
}
EXPORT_SYMBOL(devdrv_query_process_host_pids_by_pid);

// *pid is written only on success. A missing context and an unbound slot both give
// DEVDRV_PID_NOT_BOUND, which callers can tell from the -EINVAL for bad arguments. User bindings
// are refused because they live in tables and have no slot.
int devdrv_query_process_by_host_pid_kernel(u32 host_pid, u32 chip_id, u32 cp_type, u32 vfid, s32 *pid)
{
    struct dev_manager_info *info;
    struct devdrv_process_sign *k;
    int ret = DEVDRV_PID_NOT_BOUND;
    s32 v;

    if (!pid || cp_type >= DEVDRV_PROCESS_CPTYPE_MAX || vfid >= DEVDRV_MAX_FUNCTION_NUM) {
        devdrv_drv_err("host_pid %u null ptr or invalid cp_type(%u) vfid(%u).\n", host_pid, cp_type, vfid);
        return -EINVAL;
    }
    if (chip_id >= DEVDRV_MAX_DEVICE_NUM || cp_type == DEVDRV_PROCESS_USER) {
        devdrv_drv_debug("Not surpport. (chip id=%u, cp_type=%u)\n", chip_id, cp_type);
        return -EINVAL;
    }
    info = devdrv_manager_info_get();
    if (!info) {
        devdrv_manager_info_put();
        return -EINVAL;
    }
    spin_lock_bh(&info->proc_hash_lock);
    k = devdrv_find_process_sign(info, host_pid);
    if (k) {
        v = k->cp_pid[chip_id][vfid][cp_type];
        // While the cp2 slot is free, the cp1 process of the same device and function answers for
        // it. With cp1 bound to 500 and cp2 free, a cp2 query returns 500.
        if (cp_type == DEVDRV_PROCESS_CP2 && v == DEVDRV_PID_SLOT_FREE)
            v = k->cp_pid[chip_id][vfid][DEVDRV_PROCESS_CP1];
        if (v != DEVDRV_PID_SLOT_FREE) {
            *pid = v;
            ret = 0;
        }
    }
    spin_unlock_bh(&info->proc_hash_lock);
    devdrv_manager_info_put();
    // Only the null test uses k after the unlock, to choose the message; the context itself may
    // already be freed.
    if (!k)
        devdrv_drv_debug("Cannot find the host pid in hashtable, (host_pid=%u, cp_type=%u, chip_id=%u, vfid=%u)\n",
                         host_pid, cp_type, chip_id, vfid);
    else if (ret)
        devdrv_drv_debug("The hostpid didn't bind this type device pid.(hostpid=%u, device id=%u, vfid=%u, "
                         "cptype=%u)\n",
                         host_pid, chip_id, vfid, cp_type);
    return ret;
}
EXPORT_SYMBOL(devdrv_query_process_by_host_pid_kernel);

int devdrv_query_process_by_host_pid(u32 host_pid, u32 chip_id, u32 cp_type, u32 vfid, s32 *pid)
{
    return devdrv_query_process_by_host_pid_kernel(host_pid, chip_id, cp_type, vfid, pid);
}
EXPORT_SYMBOL(devdrv_query_process_by_host_pid);

int apm_query_slave_tgid_by_master(u32 host_pid, u32 chip_id, u32 cp_type, s32 *pid)
{
    return devdrv_query_process_by_host_pid_kernel(host_pid, chip_id, cp_type, 0, pid);
}
EXPORT_SYMBOL(apm_query_slave_tgid_by_master);

int devdrv_query_master_pid_by_device_slave(u32 chip_id, s32 pid, u32 *host_pid)
{
    struct dev_manager_info *info;
    struct devdrv_process_sign *k;
    int ret = -EINVAL;
    u32 b;

    if (chip_id >= DEVDRV_MAX_DEVICE_NUM || !host_pid)
        return -EINVAL;
    info = devdrv_manager_info_get();
    if (info) {
        spin_lock_bh(&info->proc_hash_lock);
        // The break below leaves only the chain of one bucket. The test of ret in this condition
        // is what ends the outer loop after a match.
        for (b = 0; b < DEVDRV_PROC_HASH_BUCKETS && ret; b++)
            hlist_for_each_entry(k, &info->proc_hash_table[b], hash_node) {
                // Only function 0 is searched. The bind ioctl refuses this process type, so in
                // this file such a slot is filled through the peer's sync message.
                if (k->cp_pid[chip_id][0][DEVDRV_PROCESS_DEV_ONLY] == pid) {
                    *host_pid = k->host_pid;
                    ret = 0;
                    break;
                }
            }
        spin_unlock_bh(&info->proc_hash_lock);
    }
    devdrv_manager_info_put();
    return ret;
}
EXPORT_SYMBOL(devdrv_query_master_pid_by_device_slave);

// Tells whether the calling process is bound as a device process of host_pid on this device and
// function. Any slot type is enough, but the user tables are not consulted, so a process with only
// a user binding gets -EINVAL.
int devdrv_check_hostpid(s32 host_pid, u32 chip_id, u32 vfid)
{
    struct dev_manager_info *info;
    struct devdrv_process_sign *k;
    s32 me = (s32)current->tgid;
    int ret = -EINVAL;
    u32 t;

    if (chip_id >= DEVDRV_MAX_DEVICE_NUM || vfid >= DEVDRV_MAX_FUNCTION_NUM) {
        devdrv_drv_err("vfid(%u) or chip_id(%u) is invalid\n", vfid, chip_id);
        return -EINVAL;
    }
    info = devdrv_manager_info_get();
    if (!info) {
        devdrv_manager_info_put();
        devdrv_drv_err("d_info is null, hostpid:%d.\n", host_pid);
        return -EINVAL;
    }
    spin_lock_bh(&info->proc_hash_lock);
    k = devdrv_find_process_sign(info, (u32)host_pid);
    if (k) {
        for (t = 0; t < DEVDRV_CP_TYPE_NUM && ret; t++)
            if (k->cp_pid[chip_id][vfid][t] == me)
                ret = 0;
    }
    spin_unlock_bh(&info->proc_hash_lock);
    devdrv_manager_info_put();
    if (ret)
        devdrv_drv_err("hostpid(%d) or chip_id(%u) or vfid(%u) is error.\n", host_pid, chip_id, vfid);
    return ret;
}
EXPORT_SYMBOL(devdrv_check_hostpid);

// The host pid must have bindings and the text must be that process's
// sign: a context alone does not prove the caller knows the sign.
int devdrv_check_sign(s32 host_pid, const char *sign, u32 len)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    bool bound = false;
    int ret;

    // The record was already requested in the declaration, so this early exit has to give it back
    // as well, even when info is null.
    if (!sign || len != PROCESS_SIGN_LENGTH || !info) {
        devdrv_manager_info_put();
        devdrv_drv_err("sign is NULL(%d) or invalid length(%u) or d_info is NULL(%d).\n", sign == NULL ? 1 : 0, len,
                       info == NULL ? 1 : 0);
        return -EINVAL;
    }
    spin_lock_bh(&info->proc_hash_lock);
    bound = devdrv_find_process_sign(info, (u32)host_pid) != NULL;
    spin_unlock_bh(&info->proc_hash_lock);
    ret = bound && devdrv_sign_matches(info, (u32)host_pid, sign) ? 0 : -EINVAL;
    devdrv_manager_info_put();
    return ret;
}
EXPORT_SYMBOL(devdrv_check_sign);

// The first context holding pid in slots 0 to 4.
static struct devdrv_process_sign *devdrv_find_dev_process(struct dev_manager_info *info, s32 pid)
{
    struct devdrv_process_sign *found = NULL;

    // The walk also calls back once per context with the chip value DEVDRV_MAX_DEVICE_NUM. That
    // call is passed over, since the value lies outside cp_pid and user bindings do not count as
    // device processes here.
    devdrv_pid_map_walk(info, [&](struct devdrv_process_sign *k, u32 c, u32 v) {
        if (c == DEVDRV_MAX_DEVICE_NUM)
            return false;
        for (u32 t = 0; t < DEVDRV_PROCESS_USER; t++)
            if (k->cp_pid[c][v][t] == pid) {
                found = k;
                return true;
            }
        return false;
    });
    return found;
}

// Takes a reference that makes devdrv_notice_process_exit answer -EBUSY until
// devdrv_put_dev_process gives it back. A context marked as exiting gives no new references and
// returns -EOWNERDEAD; an unknown pid returns -ESRCH.
int devdrv_get_dev_process(s32 pid)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    struct devdrv_process_sign *k;
    int ret = 0;

    if (info) {
        spin_lock_bh(&info->proc_hash_lock);
        k = devdrv_find_dev_process(info, pid);
        if (!k)
            ret = -ESRCH;
        else if (k->exit_status)
            ret = -EOWNERDEAD;
        else
            k->ref_cnt++;
        spin_unlock_bh(&info->proc_hash_lock);
    }
    devdrv_manager_info_put();
    return ret;
}
EXPORT_SYMBOL(devdrv_get_dev_process);

void devdrv_put_dev_process(s32 pid)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    struct devdrv_process_sign *k;

    if (info) {
        spin_lock_bh(&info->proc_hash_lock);
        k = devdrv_find_dev_process(info, pid);
        // The context is looked up again by pid, so a put after the binding is gone finds nothing
        // and changes nothing. The test keeps the unsigned-style use of the count from passing
        // below zero.
        if (k && k->ref_cnt > 0)
            k->ref_cnt--;
        spin_unlock_bh(&info->proc_hash_lock);
    }
    devdrv_manager_info_put();
}
EXPORT_SYMBOL(devdrv_put_dev_process);

}  // extern "C"

int devdrv_notice_process_exit(u32 host_pid)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    struct devdrv_process_sign *k;
    int ret = 0;

    if (info) {
        spin_lock_bh(&info->proc_hash_lock);
        k = devdrv_find_process_sign(info, host_pid);
        if (k) {
            // The mark is set before the count is read, and both happen under the lock, so no new
            // reference can slip in after this call. With two references held the answer is
            // -EBUSY; after two puts a repeated call returns 0. A host pid without a context
            // returns 0 at once.
            k->exit_status = DEVDRV_PROCESS_EXITING;
            if (k->ref_cnt != 0)
                ret = -EBUSY;
        }
        spin_unlock_bh(&info->proc_hash_lock);
    }
    devdrv_manager_info_put();
    return ret;
}

int devdrv_query_process_by_host_pid_user(u32 host_pid, u32 chip_id, u32 cp_type, u32 vfid, s32 *pid)
{
    u32 v;
    int ret = devdrv_query_process_by_host_pid_kernel(host_pid, chip_id, cp_type, vfid, pid);

    // The unbound answer is passed on unchanged so that it stays distinct from a failure; other
    // errors become -EINVAL.
    if (ret == DEVDRV_PID_NOT_BOUND)
        return ret;
    if (ret)
        return -EINVAL;
    v = (u32)*pid;
    // The map holds host numbering, so the pid is converted for the caller's container. *pid
    // already holds the unconverted value if this fails, so callers must not use it after an
    // error.
    if (devdrv_devpid_container_convert(&v)) {
        devdrv_drv_err("Failed to convert pid. (pid=%d)\n", *pid);
        return -EINVAL;
    }
    *pid = (s32)v;
    return 0;
}

int devdrv_fop_query_host_pid(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_query_host_pid_para q;
    u32 phy = 0, vfid = 0, tgid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    // The request names no device, so logical device 0 of the caller stands for its environment. A
    // caller whose device 0 maps to a virtual function gets -EOPNOTSUPP.
    ret = devdrv_manager_container_logical_id_to_physical_id(0, &phy, &vfid);
    if (ret) {
        devdrv_drv_err("Transfer logical id to physical id failed. (ret=%d)\n", ret);
        return ret;
    }
    if (!devdrv_manager_is_pf_device(phy) || vfid != 0) {
        devdrv_drv_debug("Not support split mode. (phy_id=%u; vfid=%u)\n", phy, vfid);
        return -EOPNOTSUPP;
    }
    memset(&q, 0, sizeof(q));
    if (copy_from_user_safe(&q, (void __user *)arg, sizeof(q))) {
        devdrv_drv_err("copy_from_user error. dev_id:%d\n", numa_node_id());
        return -EINVAL;
    }
    if ((s32)q.pid <= 0) {
        devdrv_drv_err("invalid para pid(%d).\n", (int)q.pid);
        return -EINVAL;
    }
    // Bindings are stored by thread group id, so the pid of any thread of the device process is
    // first turned into its tgid.
    if (devdrv_get_tgid_by_pid(q.pid, &tgid)) {
        devdrv_drv_err("Failed to get tgid by pid. (pid=%d)\n", (int)q.pid);
        return -EINVAL;
    }
    if (devdrv_query_process_host_pid((s32)tgid, &q.chip_id, &q.vfid, &q.host_pid, &q.cp_type))
        return -ESRCH;
    devdrv_drv_debug("Query host_pid information. (node_id=%d; dev_id=%u, dev_pid=%d, tgid=%d, vfid=%u, hostpid=%d)",
                     numa_node_id(), q.chip_id, (int)q.pid, (int)tgid, q.vfid, (int)q.host_pid);
    // The host pid leaves the kernel only in the caller's own numbering. This happens before the
    // copy to user space, and a failed conversion copies nothing.
    if (devdrv_devpid_container_convert(&q.host_pid)) {
        devdrv_drv_err("Failed to convert devpid. (pid=%d)\n", (int)q.host_pid);
        return -EINVAL;
    }
    ret = copy_to_user_safe((void __user *)arg, &q, sizeof(q));
    if (ret) {
        devdrv_drv_err("copy to user failed, ret(%d)\n", ret);
        return -EINVAL;
    }
    return 0;
}

static int devdrv_pid_map_sync_add(struct dev_manager_info *info, const struct devdrv_pid_map_sync_msg *m)
{
    struct devdrv_process_sign *n, *k;
    struct devdrv_bind_info *b;
    s32 bound_pid = -1;
    int ret;

    // A peer names host processes of this host: only one that holds a
    // process sign may get bindings, so a peer cannot fill the map with
    // contexts of arbitrary pids.
    if (!devdrv_sign_entry_exists(info, m->host_pid)) {
        devdrv_drv_err("Master proc not create. (host_pid=%d)\n", (int)m->host_pid);
        return -EINVAL;
    }
    // kzalloc leaves `local` at 0, so the binding goes into the remote table or the remote count.
    // The context created from this request has an empty sign, since the message carries none.
    b = (struct devdrv_bind_info *)kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->para.host_pid = m->host_pid;
    b->para.vfid = m->vfid;
    b->para.dev_id = m->udevid;
    b->para.cp_type = m->cp_type;
    b->dev_tgid = m->pid;
    n = devdrv_create_process_sign(&b->para);
    // An all-zero sign passes the terminator check, so null can only mean a failed allocation
    // here, hence -ENOMEM where the ioctl path returns -EINVAL.
    if (!n) {
        kfree(b);
        return -ENOMEM;
    }
    spin_lock_bh(&info->proc_hash_lock);
    k = devdrv_find_process_sign(info, m->host_pid);
    ret = devdrv_bind_on_map(info, k, b, &n, &bound_pid);
    spin_unlock_bh(&info->proc_hash_lock);
    if (ret == -ENOSPC)
        devdrv_drv_err("The process map is full. (max=%d; host_pid=%d)\n", DEVDRV_PID_MAP_MAX_CTX, (int)m->host_pid);
    if (n) {
        if (k)
            devdrv_drv_debug("Destroy master pid ctx when sync. (master_pid=%d)\n", (int)m->host_pid);
        vfree(n);
    }
    kfree(b);
    devdrv_drv_info("Sync finish. (op=%d; host_pid=%d; pid=%d; cp_type=%u; devid=%u; ret=%d)\n", (int)m->op,
                    (int)m->host_pid, (int)m->pid, m->cp_type, m->udevid, ret);
    return ret;
}

// Releases one binding of (chip, function, type) in k. `local` tells
// which side's count the release belongs to. Returns whether anything was
// released.
static bool devdrv_release_slot(struct devdrv_process_sign *k, u32 c, u32 v, u32 t, bool local)
{
    s32 *slots = k->cp_pid[c][v];

    switch (t) {
    case DEVDRV_PROCESS_CP1:
        // cp2 cannot stay bound without cp1, so releasing cp1 clears both but lowers the count
        // once. With cp1 500, cp2 501 and a count of 1, releasing cp1 frees both slots and brings
        // the count to 0.
        slots[DEVDRV_PROCESS_CP1] = DEVDRV_PID_SLOT_FREE;
        slots[DEVDRV_PROCESS_CP2] = DEVDRV_PID_SLOT_FREE;
        break;
    case DEVDRV_PROCESS_CP2:
        // While cp1 is still bound the slot gets the released marker and not the free value, so
        // that a cp2 query does not fall back to the cp1 process. Returning here skips the count,
        // because binding cp2 did not raise it.
        slots[DEVDRV_PROCESS_CP2] =
            slots[DEVDRV_PROCESS_CP1] == DEVDRV_PID_SLOT_FREE ? DEVDRV_PID_SLOT_FREE : DEVDRV_PID_SLOT_CP2_RELEASED;
        return true;
    default:
        slots[t] = DEVDRV_PID_SLOT_FREE;
        break;
    }
    devdrv_count_release(k, local);
    return true;
}

// Undoes one binding at the peer's request. The pid, device, function and type must all match what
// is stored, so an unbind that arrives late cannot remove a binding made since by another pid. A
// context left without counted bindings is unlinked under the lock and freed after it.
static int devdrv_release_single_devpid(struct dev_manager_info *info, u32 host_pid, u32 dev_pid, u32 chip,
                                        u32 vfid, u32 type)
{
    struct devdrv_process_sign *k, *other;
    bool found = false, unlinked = false;
    s32 abnormal = DEVDRV_PID_SLOT_FREE;
    u32 i;

    if (!info) {
        devdrv_drv_err("Global variable dev_manager_info is NULL.\n");
        return -EINVAL;
    }
    spin_lock_bh(&info->proc_hash_lock);
    k = devdrv_find_process_sign(info, host_pid);
    if (!k) {
        spin_unlock_bh(&info->proc_hash_lock);
        devdrv_drv_warn("Can't find host_pid in table, please check interface parameters. (host_pid=%d; dev_pid=%d; "
                        "dev_id=%u; vf_id=%u; cp_type=%d)\n",
                        (int)host_pid, (int)dev_pid, chip, vfid, (int)type);
        return -EINVAL;
    }
    if (type == DEVDRV_PROCESS_USER) {
        for (i = 0; i < DEVDRV_USER_PROC_NUM && !found; i++) {
            struct devdrv_user_proc *u = &k->remote_user_proc[i];

            // User entries are searched in the remote table only, where the peer's binds were put;
            // a local entry for the same pid is left to the exit path.
            if (u->valid && u->pid == dev_pid && u->dev_id == chip && u->vfid == vfid) {
                memset(u, 0, sizeof(*u));
                devdrv_count_release(k, false);
                found = true;
            }
        }
    } else if (k->cp_pid[chip][vfid][type] == (s32)dev_pid && devdrv_slot_held((s32)dev_pid)) {
        // The pid comes from a message and could equal one of the marker values. It would then
        // match an empty slot, and without the devdrv_slot_held test the count would drop for a
        // binding that did not exist.
        found = devdrv_release_slot(k, chip, vfid, type, false);
    }
    if (!found) {
        spin_unlock_bh(&info->proc_hash_lock);
        devdrv_drv_err("Can't find dev_pid in table, please check interface parameters. (host_pid=%d; dev_pid=%d; "
                       "dev_id=%u; vf_id=%u; cp_type=%d)\n",
                       (int)host_pid, (int)dev_pid, chip, vfid, (int)type);
        return -EINVAL;
    }
    if (devdrv_ctx_unused(k)) {
        devdrv_ctx_unlink(info, k);
        unlinked = true;
    }
    // The slot just released no longer counts as held, so a hit here means that another context
    // with the same host pid still holds it. User bindings have no slot and are left out.
    if (type != DEVDRV_PROCESS_USER)
        hlist_for_each_entry(other, &info->proc_hash_table[devdrv_pid_hash(host_pid)], hash_node)
            if (other->host_pid == host_pid && devdrv_slot_held(other->cp_pid[chip][vfid][type]))
                abnormal = other->cp_pid[chip][vfid][type];
    spin_unlock_bh(&info->proc_hash_lock);
    if (abnormal != DEVDRV_PID_SLOT_FREE)
        devdrv_drv_info("Find process sign is abnormal. (dev_pid=%d)\n", abnormal);
    else
        devdrv_drv_info("Release device process. (host_pid=%d; dev_pid=%d; dev_id=%u; vf_id=%u; cp_type=%d)\n",
                        (int)host_pid, (int)dev_pid, chip, vfid, (int)type);
    // After the unlink no lookup can reach k, so this function is its sole owner and can free it
    // without the lock.
    if (unlinked) {
        devdrv_drv_info("Destroy master pid ctx when proc count is 0. (master_pid=%d)\n", (int)host_pid);
        vfree(k);
    }
    return abnormal != DEVDRV_PID_SLOT_FREE ? -EINVAL : 0;
}

// Handles one bind or unbind from the peer and writes the answer into the same message. The return
// value tells only whether the message was well formed; the outcome of the operation travels in
// head->result.
int devdrv_pid_map_sync_proc(void *msg, u32 *ack_len)
{
    struct devdrv_manager_msg_head *head = (struct devdrv_manager_msg_head *)msg;
    struct devdrv_pid_map_sync_msg m;
    struct dev_manager_info *info;
    int ret;

    if (head->valid != DEVDRV_MANAGER_MSG_VALID) {
        devdrv_drv_err("invalid message\n");
        return -EINVAL;
    }
    // The payload is copied out, so the values that are checked are the same ones used later, and
    // the byte buffer needs no particular alignment.
    memcpy(&m, (u8 *)msg + DEVDRV_MANAGER_MSG_HEADER_LEN, sizeof(m));
    // The device is taken from the message header, not from the payload. The number used is then
    // written back into the payload, so the answer shows the device on which the operation ran.
    m.udevid = head->dev_id;
    // These limits must hold before the map is touched: the unbind path indexes cp_pid with all
    // three values without checking them again.
    if (m.udevid >= DEVDRV_MAX_DEVICE_NUM || m.vfid >= DEVDRV_MAX_FUNCTION_NUM ||
        m.cp_type >= DEVDRV_PROCESS_CPTYPE_MAX) {
        devdrv_drv_err("Invalid devid. (host_pid=%d; pid=%d; cp_type=%u; devid=%u; vfid=%u)\n", (int)m.host_pid,
                       (int)m.pid, m.cp_type, m.udevid, m.vfid);
        return -EINVAL;
    }
    memcpy((u8 *)msg + DEVDRV_MANAGER_MSG_HEADER_LEN + offsetof(struct devdrv_pid_map_sync_msg, udevid), &m.udevid,
           sizeof(m.udevid));
    info = devdrv_manager_info_get();
    if (m.op == DEVDRV_PID_MAP_OP_BIND) {
        // The bind path uses info at once and needs this test, while devdrv_release_single_devpid
        // checks for null itself.
        ret = info ? devdrv_pid_map_sync_add(info, &m) : -EINVAL;
    } else {
        ret = devdrv_release_single_devpid(info, m.host_pid, m.pid, m.udevid, m.vfid, m.cp_type);
        devdrv_drv_info("Sync finish. (op=%d; host_pid=%d; pid=%d; cp_type=%u; devid=%u; ret=%d)\n", (int)m.op,
                        (int)m.host_pid, (int)m.pid, m.cp_type, m.udevid, ret);
    }
    devdrv_manager_info_put();
    // The error is narrowed to 16 bits: -22 arrives as 65514. The sender in this file only
    // compares the result with 0, so the sign is not needed.
    head->result = (u16)ret;
    head->valid = DEVDRV_MANAGER_MSG_VALID;
    *ack_len = DEVDRV_PID_MAP_SYNC_ANSWER_LEN;
    return 0;
}

// Tells the peer that an exiting process gives up its user binding. It reads the binding from the
// map, and for all devices the stored device list too, so it has to run before the local entry is
// cleared.
static void devdrv_release_try_to_sync_to_peer(u32 tgid)
{
    struct devdrv_bind_master_para p;
    u32 chip = 0, vfid = 0, host = 0, type = 0;

    // A process found first in a cp slot ends here as well, because only user bindings are
    // synchronised.
    if (devdrv_query_process_host_pid((s32)tgid, &chip, &vfid, &host, &type) || type != DEVDRV_PROCESS_USER)
        return;
    devdrv_drv_info("Release sync. (master_pid=%d; slave_pid=%d; dev_id=%u; vf_id=%u; cp_type=%d)\n", (int)host,
                    (int)tgid, chip, vfid, (int)type);
    memset(&p, 0, sizeof(p));
    p.host_pid = host;
    p.vfid = vfid;
    p.dev_id = chip;
    p.cp_type = DEVDRV_PROCESS_USER;
    (void)devdrv_pid_map_sync_to_peer(&p, tgid, DEVDRV_PID_MAP_OP_UNBIND);
}

// Releases every local binding of the exiting process x in k, noting in
// `scratch` what was released; *last_c/*last_v: the last position.
static void devdrv_manager_release_devpid(struct devdrv_process_sign *k, s32 x, struct devdrv_process_sign *scratch,
                                          u32 *last_c, u32 *last_v)
{
    static const u32 types[] = {DEVDRV_PROCESS_CP1, DEVDRV_PROCESS_CP2, DEVDRV_PROCESS_QS, DEVDRV_PROCESS_ZQCP};
    struct devdrv_user_proc *u = devdrv_local_user_of(k, (u32)x);
    u32 c, v;

    if (u) {
        memset(u, 0, sizeof(*u));
        devdrv_count_release(k, true);
        if (scratch) {
            scratch->host_pid = k->host_pid;
            scratch->local_user_proc[0].pid = (u32)x;
        }
    }
    for (c = 0; c < DEVDRV_MAX_DEVICE_NUM; c++)
        for (v = 0; v < DEVDRV_MAX_FUNCTION_NUM; v++)
            for (u32 t : types) {
                s32 *slots = k->cp_pid[c][v];

                // Bindings are matched by pid alone, whichever side made them.
                // devdrv_count_release then takes from the other side if the local count is
                // already 0.
                if (slots[t] != x)
                    continue;
                if (scratch) {
                    scratch->host_pid = k->host_pid;
                    scratch->cp_pid[c][v][t] = x;
                    // The cp2 pid has to be saved before devdrv_release_slot runs, because
                    // releasing cp1 clears both slots.
                    if (t == DEVDRV_PROCESS_CP1)
                        scratch->cp_pid[c][v][DEVDRV_PROCESS_CP2] = slots[DEVDRV_PROCESS_CP2];
                }
                devdrv_release_slot(k, c, v, t, true);
                *last_c = c;
                *last_v = v;
            }
}

void devdrv_manager_process_sign_release(pid_t pid)
{
    struct dev_manager_info *info;
    struct devdrv_process_sign *k, *n, *scratch;
    struct hlist_head free_list;
    struct hlist_node *tmp;
    u32 b, last_c = 0, last_v = 0;

    // The sign removal and the peer notice take the manager record
    // themselves; the walk below takes it after them.
    devdrv_process_sign_remove((u32)pid);
    // This must come before the walk, which clears the user entry the notice is built from.
    devdrv_release_try_to_sync_to_peer((u32)pid);
    info = devdrv_manager_info_get();
    if (!info) {
        devdrv_manager_info_put();
        devdrv_drv_err("dev_manager_info is NULL, devpid %d.\n", (int)pid);
        return;
    }
    // Allocated before the lock, since vzalloc may sleep. It is zeroed, so positions that were not
    // released appear as 0 in the log.
    scratch = (struct devdrv_process_sign *)vzalloc(sizeof(*scratch));
    if (!scratch)
        devdrv_drv_warn("Can not malloc for print, continue to release.");
    INIT_HLIST_HEAD(&free_list);
    spin_lock_bh(&info->proc_hash_lock);
    for (b = 0; b < DEVDRV_PROC_HASH_BUCKETS; b++)
        hlist_for_each_entry_safe(k, tmp, &info->proc_hash_table[b], hash_node) {
            devdrv_manager_release_devpid(k, (s32)pid, scratch, &last_c, &last_v);
            if (devdrv_ctx_unused(k)) {
                devdrv_ctx_unlink(info, k);
                // vfree is not called under the spinlock, so unused contexts are gathered on a
                // private list first. The hash_node can be reused for that because the unlink has
                // just freed it, and the safe iterator has already saved the next node of the
                // bucket.
                hlist_add_head(&k->hash_node, &free_list);
            }
        }
    spin_unlock_bh(&info->proc_hash_lock);
    devdrv_manager_info_put();
    hlist_for_each_entry_safe(k, tmp, &free_list, hash_node) {
        hlist_del(&k->hash_node);
        devdrv_drv_info("Destroy master pid ctx when proc exit. (hostpid=%d; devpid=%d)", (int)k->host_pid, (int)pid);
        vfree(k);
    }
    // host_pid is set only when something was released, so a nonzero value means there is
    // something to log. If several contexts were touched, the line names the last one and the last
    // device and function.
    if (scratch && scratch->host_pid != 0) {
        const s32 *r = scratch->cp_pid[last_c][last_v];

        n = scratch;
        devdrv_drv_info("Release slave pid. (hostpid=%d; devpid=%d; cp1_pid=%d; cp2_pid=%d; dev_only_pid=%d; "
                        "qs_pid=%d; zqcp_pid=%d; user=%d; chip_id=%u; vfid=%u).\n",
                        (int)n->host_pid, (int)pid, r[0], r[1], r[2], r[3], r[4], (int)n->local_user_proc[0].pid,
                        last_c, last_v);
    }
    // scratch may be null if its allocation failed; vfree accepts null and does nothing.
    vfree(scratch);
}
