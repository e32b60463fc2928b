// Process signs: a host process fetches its sign (and so becomes a
// master), devices ask whether a host process is a master that may use
// them, bind requests name their device process, and an exiting process
// leaves the list.
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/random.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_msg.h"
#include "devdrv_pid_map.h"

// Keeps one list entry for each host process that has fetched a sign, keyed by tgid, along with a
// count of entries per docker id. The list and the counts change together under
// devdrv_sign_list_lock. An entry is made on the first fetch, looked up when a device asks about a
// host pid or a sign is compared, and dropped by devdrv_process_sign_remove. devdrv_sign_list_init
// has to run before any of this, and devdrv_sign_list_free after the last use.
#define DEVDRV_SIGN_RESULT_OK 0
#define DEVDRV_SIGN_RESULT_NO_SIGN 3
#define DEVDRV_SIGN_RESULT_NOT_IN_NS 22

// Must finish before info is visible to others, since the other list functions take this lock or
// expect it to be held.
void devdrv_sign_list_init(struct dev_manager_info *info)
{
    INIT_LIST_HEAD(&info->devdrv_sign_list);
    mutex_init(&info->devdrv_sign_list_lock);
    memset(info->docker_proc_num, 0, sizeof(info->docker_proc_num));
}

// Frees every entry and then destroys the lock, so no other user of the list may remain or arrive
// once this starts.
void devdrv_sign_list_free(struct dev_manager_info *info)
{
    struct devdrv_process_sign *e, *n;

    mutex_lock(&info->devdrv_sign_list_lock);
    // The safe form of the loop saves the next node beforehand, because the current entry is freed
    // inside the body.
    list_for_each_entry_safe(e, n, &info->devdrv_sign_list, sign_node) {
        list_del(&e->sign_node);
        vfree(e);
    }
    memset(info->docker_proc_num, 0, sizeof(info->docker_proc_num));
    mutex_unlock(&info->devdrv_sign_list_lock);
    mutex_destroy(&info->devdrv_sign_list_lock);
}

// The caller holds devdrv_sign_list_lock.
static struct devdrv_process_sign *devdrv_sign_find(struct dev_manager_info *info, u32 tgid)
{
    struct devdrv_process_sign *e;

    list_for_each_entry(e, &info->devdrv_sign_list, sign_node) {
        if (e->host_pid == tgid)
            return e;
    }
    return NULL;
}

// Writes random bytes as lower-case hex text with a closing NUL. The buffer must hold at least
// PROCESS_SIGN_LENGTH characters, whatever larger len is given.
int devdrv_creat_random_sign(char *sign, u32 len)
{
    u8 rnd[PROCESS_SIGN_RANDOM_BYTES];
    u32 written = 0;
    u32 i;
    int ret;

    if (!sign || len < PROCESS_SIGN_LENGTH)
        return -EINVAL;
    get_random_bytes(rnd, sizeof(rnd));
    for (i = 0; i < PROCESS_SIGN_RANDOM_BYTES; i++) {
        ret = snprintf(sign + written, PROCESS_SIGN_LENGTH - written, "%02x", rnd[i]);
        // Each byte gives exactly two digits, so 0x0a becomes "0a" and written grows by 2; any
        // other return value ends the fill as an error.
        if (ret != 2) {
            devdrv_drv_err("snprintf failed, ret(%d).\n", ret);
            memset(rnd, 0, sizeof(rnd));
            return -EINVAL;
        }
        written += (u32)ret;
    }
    sign[PROCESS_SIGN_LENGTH - 1] = '\0';
    memset(rnd, 0, sizeof(rnd));
    return 0;
}

// The caller holds devdrv_sign_list_lock, which keeps the lookup, the limit check and the
// insertion one step. Two threads of a process therefore cannot both add an entry.
int devdrv_get_process_sign(struct dev_manager_info *info, char *sign, u32 len, u32 docker_id)
{
    struct devdrv_process_sign *e;
    u32 tgid = (u32)current->tgid;
    int ret;

    if (len < PROCESS_SIGN_LENGTH)
        return -EINVAL;
    // The counts have one slot per namespace id up to 128: a larger id
    // from the namespace services is refused before anything is counted.
    if (docker_id > DEVDRV_DOCKER_NUM_MAX) {
        devdrv_drv_err("Invalid docker_id. (docker_id=%u)\n", docker_id);
        return -EINVAL;
    }
    if (!list_empty(&info->devdrv_sign_list)) {
        // A process that asks again gets the sign it already has. This comes before the limit
        // check, so a full docker id still serves its known processes, and the count does not
        // move.
        e = devdrv_sign_find(info, tgid);
        if (e) {
            memcpy(sign, e->sign, PROCESS_SIGN_LENGTH);
            return 0;
        }
    }
    if (info->docker_proc_num[docker_id] >= DEVDRV_MAX_MASTER_PER_DOCKER) {
        devdrv_drv_err("Master process is full. (max_number=%d; docker_id=%u).\n", DEVDRV_MAX_MASTER_PER_DOCKER,
                       docker_id);
        return -EINVAL;
    }
    e = (struct devdrv_process_sign *)vzalloc(sizeof(*e));
    if (!e) {
        devdrv_drv_err("vzalloc failed. (docker_id=%u)\n", docker_id);
        return -ENOMEM;
    }
    e->host_pid = tgid;
    e->docker_id = docker_id;
    // The sign is made before the entry is linked or counted, so a failure here has only the
    // allocation to undo.
    ret = devdrv_creat_random_sign(e->sign, sizeof(e->sign));
    if (ret) {
        devdrv_drv_err("Get sign failed. (ret=%d; docker_id=%u)\n", ret, docker_id);
        vfree(e);
        return ret;
    }
    memcpy(sign, e->sign, PROCESS_SIGN_LENGTH);
    list_add(&e->sign_node, &info->devdrv_sign_list);
    info->docker_proc_num[docker_id]++;
    return 0;
}

int devdrv_manager_get_process_sign(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct dev_manager_info *info = dev_manager_info;  // pinned by the ioctl dispatch
    struct devdrv_process_sign_info out;
    // Processes outside a container share the last slot, DEVDRV_DOCKER_NUM_MAX, and so also share
    // one limit on the number of masters.
    u32 docker_id = DEVDRV_DOCKER_NUM_MAX;
    int ret;

    (void)filep;
    (void)cmd;
    if (!info) {
        devdrv_drv_err("d_info is null.\n");
        return -EINVAL;
    }
    if (devdrv_manager_container_is_in_container()) {
        ret = devdrv_manager_container_get_docker_id(&docker_id);
        if (ret) {
            devdrv_drv_err("container get docker_id failed, ret(%d).\n", ret);
            return -EINVAL;
        }
    }
    // The whole structure goes to the user, so clearing it keeps old stack bytes in unset fields
    // or padding from going along.
    memset(&out, 0, sizeof(out));
    mutex_lock(&info->devdrv_sign_list_lock);
    ret = devdrv_get_process_sign(info, out.sign, sizeof(out.sign), docker_id);
    // The lock is released before the copy to the user, which may fault and sleep, so others need
    // not wait for it.
    mutex_unlock(&info->devdrv_sign_list_lock);
    if (ret) {
        devdrv_drv_err("get process_sign failed, ret(%d).\n", ret);
        return ret;
    }
    out.tgid = (u32)current->tgid;
    ret = copy_to_user_safe((void __user *)arg, &out, sizeof(out));
    memset(out.sign, 0, sizeof(out.sign));
    // The entry stays in the list when the copy fails; the next call by this process finds it and
    // returns the same sign.
    if (ret) {
        devdrv_drv_err("copy to user failed, ret(%d).\n", ret);
        return ret;
    }
    return 0;
}

// Answers a message in place. A malformed header, a device id out of range or a missing info
// returns -EINVAL with ack_len and the result untouched; otherwise the call returns 0 and the
// verdict is in head->result: 0, 3 or 22.
int devdrv_manager_check_process_sign(void *msg, u32 *ack_len)
{
    struct devdrv_manager_msg_head *head = (struct devdrv_manager_msg_head *)msg;
    struct dev_manager_info *info;
    u32 dev_id = head->dev_id;
    u16 result;
    s32 hostpid;
    int ret;

    if (head->valid != DEVDRV_MANAGER_MSG_VALID) {
        devdrv_drv_err("invalid message from host\n");
        return -EINVAL;
    }
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Invalid device id. (dev_id=%u)\n", dev_id);
        return -EINVAL;
    }
    // The host pid is the first four bytes after the header.
    memcpy(&hostpid, (u8 *)msg + DEVDRV_MANAGER_MSG_HEADER_LEN, sizeof(hostpid));
    info = devdrv_manager_info_get();
    if (!info) {
        // The put is made even when the get gave NULL, as it is in the other functions here that
        // use the pair.
        devdrv_manager_info_put();
        devdrv_drv_err("d_info is null. (dev_id=%u)\n", dev_id);
        return -EINVAL;
    }
    mutex_lock(&info->devdrv_sign_list_lock);
    if (list_empty(&info->devdrv_sign_list)) {
        devdrv_drv_err("Hostpid sign list is empty. (dev_id=%u; hostpid=%d)\n", dev_id, hostpid);
        result = DEVDRV_SIGN_RESULT_NO_SIGN;
    } else if (!devdrv_sign_find(info, (u32)hostpid)) {
        devdrv_drv_err("Host pid is not in process sign list. (dev_id=%u; hostpid=%d)\n", dev_id, hostpid);
        result = DEVDRV_SIGN_RESULT_NO_SIGN;
    } else {
        // The container check runs with the list lock still held, so the entry just found cannot
        // be removed before the verdict is reached.
        ret = devdrv_manager_container_check_devid_in_container(dev_id, hostpid);
        if (ret) {
            devdrv_drv_err("Device id and hostpid mismatch in container. (dev_id=%u; hostpid=%d; ret=%d)\n", dev_id,
                           hostpid, ret);
            result = DEVDRV_SIGN_RESULT_NOT_IN_NS;
        } else {
            devdrv_drv_info("Process sign check success. (dev_id=%u; hostpid=%d)\n", dev_id, hostpid);
            result = DEVDRV_SIGN_RESULT_OK;
        }
    }
    mutex_unlock(&info->devdrv_sign_list_lock);
    devdrv_manager_info_put();
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    head->result = result;
    return 0;
}

// Finds the pid and tgid of the device process named by a bind request. The list is not used, and
// the lock is not needed.
int devdrv_verify_sign(const char *sign, u32 mode, u32 host_tgid, u32 *dev_pid, u32 *dev_tgid)
{
    u32 pid;
    int ret;

    if (!sign || !dev_pid || !dev_tgid) {
        devdrv_drv_err("Failed to get the dev_pid. (ret=%d; pid=%d)\n", -EINVAL, -1);
        return -EINVAL;
    }
    // The first four bytes of sign are taken as a raw u32 pid, not as hex text. All bits set,
    // logged as -1, means no pid and is refused in every mode.
    memcpy(&pid, sign, sizeof(pid));
    if (pid == 0xFFFFFFFFU) {
        devdrv_drv_err("Failed to get the dev_pid. (ret=%d; pid=%d)\n", 0, (int)pid);
        return -EINVAL;
    }
    // In this case the pid read from sign is dropped. Only dev_pid is converted; dev_tgid is the
    // caller's tgid as the host counts it.
    if (mode == 1 && (u32)current->tgid == host_tgid) {
        // The master binds itself: its own numbers, as its container
        // numbers them for the device process's pid.
        u32 self = (u32)current->tgid;

        ret = devdrv_devpid_container_convert(&self);
        if (ret) {
            devdrv_drv_err("Failed to convert pid. (ret=%d; dev_pid=%d)\n", ret, (int)self);
            return -EINVAL;
        }
        *dev_pid = self;
        *dev_tgid = (u32)current->tgid;
        return 0;
    }
    // dev_tgid is filled by the lookup itself, and dev_pid only once that has succeeded.
    if (devdrv_get_tgid_by_pid(pid, dev_tgid)) {
        devdrv_drv_err("Failed to get tgid by pid. (pid=%d)\n", (int)pid);
        return -EINVAL;
    }
    *dev_pid = pid;
    return 0;
}

// Being a master means having an entry in the list. Without a manager info the answer is 0. The
// list lock is taken further down, so the caller must not hold it.
int devdrv_is_master_pid(u32 tgid)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    int found = 0;

    if (info)
        found = devdrv_sign_entry_exists(info, tgid);
    devdrv_manager_info_put();
    return found;
}

// A tgid without an entry is left alone, so this may be called for processes that never fetched a
// sign.
void devdrv_process_sign_remove(u32 tgid)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    struct devdrv_process_sign *e;

    if (!info) {
        devdrv_manager_info_put();
        return;
    }
    mutex_lock(&info->devdrv_sign_list_lock);
    e = list_empty(&info->devdrv_sign_list) ? NULL : devdrv_sign_find(info, tgid);
    if (e) {
        devdrv_drv_info("Delete hostpid sign list node. (hostpid=%d)\n", (int)tgid);
        list_del(&e->sign_node);
        // The docker id saved in the entry is used, so the slot that was raised at creation is the
        // one lowered. The test above 0 keeps the count from wrapping.
        if (e->docker_id <= DEVDRV_DOCKER_NUM_MAX && info->docker_proc_num[e->docker_id] > 0)
            info->docker_proc_num[e->docker_id]--;
        memset(e->sign, 0, sizeof(e->sign));
        vfree(e);
    }
    mutex_unlock(&info->devdrv_sign_list_lock);
    devdrv_manager_info_put();
}

// Returns 1 only if tgid has an entry and the text equals its sign. The caller must supply at
// least PROCESS_SIGN_LENGTH readable bytes, as all of them are read without looking for an earlier
// NUL.
int devdrv_sign_matches(struct dev_manager_info *info, u32 tgid, const char *sign)
{
    struct devdrv_process_sign *e;
    u8 diff = 0;
    u32 i;
    int match = 0;

    if (!info || !sign)
        return 0;
    mutex_lock(&info->devdrv_sign_list_lock);
    e = devdrv_sign_find(info, tgid);
    if (e) {
        // Every byte is compared whatever differs first, so the time taken
        // tells nothing about how much of a guess was right.
        for (i = 0; i < PROCESS_SIGN_LENGTH - 1; i++)
            diff |= (u8)(e->sign[i] ^ sign[i]);
        // Differences pile up in diff: '3' against '1' gives 0x02, and later equal bytes cannot
        // clear it. The last byte must be NUL, so a longer text with the same start does not
        // match.
        match = diff == 0 && sign[PROCESS_SIGN_LENGTH - 1] == '\0';
    }
    mutex_unlock(&info->devdrv_sign_list_lock);
    return match;
}

// Takes the lock itself; code that already holds it must call devdrv_sign_find instead, as a
// kernel mutex cannot be taken twice by one task.
int devdrv_sign_entry_exists(struct dev_manager_info *info, u32 tgid)
{
    int found;

    mutex_lock(&info->devdrv_sign_list_lock);
    found = devdrv_sign_find(info, tgid) ? 1 : 0;
    mutex_unlock(&info->devdrv_sign_list_lock);
    return found;
}
