// The clients of the message devices: common and VPC receivers per message
// type, their sends, the admin receive function and the check receiver of
// common type 0.
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/mutex.h>
#include <linux/random.h>
#include <linux/string.h>

#include "vmng_log.h"
#include "vmng_msg.h"

#define VMNG_COMMON_SEND_TIMEOUT_US 5000000
#define VMNG_BLK_TIMEOUT (-1)

static vmng_admin_rx_fn g_vmngh_msg_admin_func_ops;
static DEFINE_MUTEX(g_admin_func_lock);

// Waits for the receive work of a group that may be running a callback
// being removed. Group releases take the same mutex, so the work queues
// stay while they are flushed.
static void vmng_flush_cluster_rx(struct vmng_msg_dev *dev, u32 chan_type)
{
    struct vmng_msg_cluster *c = &dev->clusters[chan_type];
    struct mutex *setup = &dev->clusters[VMNG_MSG_CHAN_TYPE_ADMIN].mutex;
    mutex_lock(setup);
    if (VMNG_LOAD(c->status) != VMNG_CLUSTER_FREE) {
        for (u32 k = 0; k < c->rx_num; k++) {
            struct vmng_msg_chan_rx *rx = &c->rx_chan[k];
            if (VMNG_LOAD(rx->valid) && rx->rx_wq)
                flush_workqueue(rx->rx_wq);
        }
    }
    mutex_unlock(setup);
}

static struct vmng_msg_dev *vmng_client_dev(u32 dev_id, u32 fid)
{
    struct vmng_msg_dev *dev = vmngh_get_msg_dev_by_id(dev_id, fid);
    if (!dev)
        vmng_err("Get msg_dev failed. (dev_id=%u, fid=%u)\n", dev_id, fid);
    return dev;
}

// ---------------------------------------------------------------- common clients
static int vmng_common_client_check(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client, bool need_fn)
{
    if (!client) {
        vmng_err("Input parameter is error. (dev_id=%u; fid=%u)\n", dev_id, fid);
        return -EINVAL;
    }
    if (client->type >= VMNG_COMMON_TYPE_NUM || (need_fn && !client->common_msg_recv)) {
        vmng_err("Input parameter is error. (dev_id=%u; fid=%u; client_type=%u)\n", dev_id, fid, client->type);
        return -EINVAL;
    }
    return 0;
}

int vmngh_register_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client)
{
    if (vmng_common_client_check(dev_id, fid, client, true))
        return -EINVAL;
    struct vmng_msg_dev *dev = vmng_client_dev(dev_id, fid);
    if (!dev)
        return -EINVAL;
    VMNG_STORE(dev->common_msg_recv[client->type], client->common_msg_recv);
    vmngh_put_msg_dev(dev);
    return 0;
}
EXPORT_SYMBOL(vmngh_register_common_msg_client);

int vmngh_unregister_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client)
{
    if (vmng_common_client_check(dev_id, fid, client, false))
        return -EINVAL;
    struct vmng_msg_dev *dev = vmng_client_dev(dev_id, fid);
    if (!dev)
        return -EINVAL;
    VMNG_STORE(dev->common_msg_recv[client->type], (vmng_msg_recv_fn)NULL);
    vmng_flush_cluster_rx(dev, VMNG_MSG_CHAN_TYPE_COMMON);
    vmngh_put_msg_dev(dev);
    return 0;
}
EXPORT_SYMBOL(vmngh_unregister_common_msg_client);

void vmngh_register_extended_common_msg_client(struct vmng_msg_dev *dev)
{
    if (dev)
        VMNG_STORE(dev->common_msg_recv[0], (vmng_msg_recv_fn)&vmngh_msg_common_recv_extension);
}
EXPORT_SYMBOL(vmngh_register_extended_common_msg_client);

void vmngh_unregister_extended_common_msg_client(struct vmng_msg_dev *dev)
{
    if (!dev)
        return;
    VMNG_STORE(dev->common_msg_recv[0], (vmng_msg_recv_fn)NULL);
    vmng_flush_cluster_rx(dev, VMNG_MSG_CHAN_TYPE_COMMON);
}
EXPORT_SYMBOL(vmngh_unregister_extended_common_msg_client);

int vmngh_common_msg_send(u32 dev_id, u32 fid, u32 cmn_type, struct vmng_msg_tx_info *tx_info)
{
    if (vmngh_dev_id_check(dev_id, fid) || cmn_type >= VMNG_COMMON_TYPE_NUM || !tx_info) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; cmn_type=%u)\n", dev_id, fid, cmn_type);
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; cmn_type=%u)\n", dev_id, fid, cmn_type);
        return -EINVAL;
    }
    struct vmng_msg_dev *dev = vmng_client_dev(dev_id, fid);
    if (!dev)
        return -EINVAL;
    struct vmng_msg_cluster *c = &dev->clusters[VMNG_MSG_CHAN_TYPE_COMMON];
    u32 status = VMNG_LOAD(c->status);
    int ret;
    if (status != VMNG_CLUSTER_READY) {
        vmng_err("Cluster status error. (dev_id=%u; fid=%u; cmn=%u; status=%u)\n", dev_id, fid, cmn_type, status);
        ret = -EINVAL;
    } else {
        ret = vmng_sync_msg_send(c, tx_info, VMNG_MSG_CHAN_TYPE_COMMON, cmn_type, VMNG_COMMON_SEND_TIMEOUT_US);
        if (ret)
            vmng_err("Message send failed. (dev_id=%u; fid=%u; ret=%d)\n", dev_id, fid, ret);
    }
    vmngh_put_msg_dev(dev);
    return ret;
}
EXPORT_SYMBOL(vmngh_common_msg_send);

// ---------------------------------------------------------------- VPC clients
static int vmng_vpc_client_check(const struct vmngh_vpc_client *client)
{
    if (!client) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    if (client->type >= VMNG_VPC_TYPE_NUM || !client->msg_recv) {
        vmng_err("Input parameter is error. (vpc_type=%u)\n", client->type);
        return -EINVAL;
    }
    return 0;
}

int vmngh_vpc_register_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client)
{
    if (vmng_vpc_client_check(client))
        return -EINVAL;
    struct vmng_msg_dev *dev = vmng_client_dev(dev_id, fid);
    if (!dev)
        return -EINVAL;
    struct vmng_vpc_client_slot *s = &dev->vpc_clients[client->type];
    VMNG_STORE(s->type, client->type);
    VMNG_STORE(s->slot, client->slot);
    VMNG_STORE(s->msg_recv, client->msg_recv);
    vmngh_put_msg_dev(dev);
    return 0;
}
EXPORT_SYMBOL(vmngh_vpc_register_client);

int vmngh_vpc_unregister_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client)
{
    if (vmng_vpc_client_check(client))
        return -EINVAL;
    struct vmng_msg_dev *dev = vmng_client_dev(dev_id, fid);
    if (!dev)
        return -EINVAL;
    struct vmng_vpc_client_slot *s = &dev->vpc_clients[client->type];
    VMNG_STORE(s->slot, (u64)0);
    VMNG_STORE(s->msg_recv, (vmng_msg_recv_fn)NULL);
    vmng_flush_cluster_rx(dev, vmng_vpc_type_to_msg_chan_type(client->type));
    if (vmng_vpc_to_blk_type(client->type) == 0)
        vmng_flush_cluster_rx(dev, vmng_block_type_to_msg_chan_type(0));
    vmngh_put_msg_dev(dev);
    return 0;
}
EXPORT_SYMBOL(vmngh_vpc_unregister_client);

int vmngh_vpc_msg_send(u32 dev_id, u32 fid, u32 vpc_type, struct vmng_msg_tx_info *tx_info, int timeout_us)
{
    u32 chan_type;
    bool ok;

    if (vmngh_dev_id_check(dev_id, fid) || vpc_type >= VMNG_VPC_TYPE_NUM) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc=%u)\n", dev_id, fid, vpc_type);
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc_type=%u)\n", dev_id, fid, vpc_type);
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc_type=%u)\n", dev_id, fid, vpc_type);
        return -EINVAL;
    }
    if (vmng_msg_chan_tx_info_para_check(tx_info)) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc_type=%u)\n", dev_id, fid, vpc_type);
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc_type=%u)\n", dev_id, fid, vpc_type);
        return -EINVAL;
    }
    if (timeout_us == VMNG_BLK_TIMEOUT) {
        chan_type = vmng_block_type_to_msg_chan_type(vmng_vpc_to_blk_type(vpc_type));
        ok = vmng_is_blk_chan(chan_type);
    } else {
        chan_type = vmng_vpc_type_to_msg_chan_type(vpc_type);
        ok = vmng_is_vpc_chan(chan_type);
    }
    if (!ok) {
        vmng_err("Call vmng_is_vpc_chan fail. (dev_id=%u; fid=%u; vpc=%u; chan_type=%u; timeout=%u)\n", dev_id, fid,
                 vpc_type, chan_type, (u32)timeout_us);
        return -EINVAL;
    }
    struct vmng_msg_dev *dev = vmng_client_dev(dev_id, fid);
    if (!dev)
        return -EINVAL;
    int ret = vmng_sync_msg_send(&dev->clusters[chan_type], tx_info, chan_type, 0, timeout_us);
    if (ret)
        vmng_err("Message send failed. (dev_id=%u; fid=%u; ret=%d)\n", dev_id, fid, ret);
    vmngh_put_msg_dev(dev);
    return ret;
}
EXPORT_SYMBOL(vmngh_vpc_msg_send);

// ---------------------------------------------------------------- receive procedures
int vmngh_msg_cluster_recv_common(struct vmng_msg_cluster *c, struct vmng_msg_proc_info *info)
{
    struct vmng_msg_dev *dev = c->msg_dev;
    u32 type = info->opcode_b;
    if (type >= VMNG_COMMON_TYPE_NUM) {
        vmng_err("common_type is invalid. (dev_id=%u; fid %u; common_type=%u)\n", dev->dev_id, dev->fid, type);
        return -EINVAL;
    }
    vmng_msg_recv_fn fn = VMNG_LOAD(dev->common_msg_recv[type]);
    if (!fn) {
        vmng_err("msg_recv is error. (dev_id=%u; fid %u; common_type=%u)\n", dev->dev_id, dev->fid, type);
        return -ENOSYS;
    }
    struct vmng_msg_rx_info rx = {info->data, info->in_data_len, info->out_data_len, info->real_out_len};
    int ret = fn(dev->dev_id, dev->fid, &rx);
    if (ret)
        vmng_err("Message recv error. (dev_id=%u; fid=%u; common_type=%u; ret=%d)\n", dev->dev_id, dev->fid, type,
                 ret);
    return ret;
}

int vmngh_vpc_msg_recv(struct vmng_msg_cluster *c, struct vmng_msg_proc_info *info)
{
    struct vmng_msg_dev *dev = c->msg_dev;
    u32 vpc_type;
    if (vmng_is_blk_chan(c->chan_type)) {
        vpc_type = vmng_blk_to_vpc_type(vmng_msg_chan_type_to_block_type(c->chan_type));
    } else if (vmng_is_vpc_chan(c->chan_type)) {
        vpc_type = vmng_msg_chan_type_to_vpc_type(c->chan_type);
    } else {
        vmng_err("chan_type is not match vpc. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid,
                 c->chan_type);
        return -EINVAL;
    }
    if (vpc_type >= VMNG_VPC_TYPE_NUM) {
        vmng_err("vpc_type is invalid. (dev_id=%u; fid=%u; chan_type=%u; vpc=%u)\n", dev->dev_id, dev->fid,
                 c->chan_type, vpc_type);
        return -EINVAL;
    }
    vmng_msg_recv_fn fn = VMNG_LOAD(dev->vpc_clients[vpc_type].msg_recv);
    if (!fn) {
        vmng_warn("vpc_client is invalid. (dev_id=%u; fid=%u; vpc_type=%u)\n", dev->dev_id, dev->fid, vpc_type);
        return -ENOSYS;
    }
    struct vmng_msg_rx_info rx = {info->data, info->in_data_len, info->out_data_len, info->real_out_len};
    int ret = fn(dev->dev_id, dev->fid, &rx);
    if (ret)
        vmng_err("Client message recv error. (dev_id=%u; fid=%u; chan_type=%u; ret=%d)\n", dev->dev_id, dev->fid,
                 c->chan_type, ret);
    return ret;
}

int vmngh_admin_rx_msg_proc(struct vmng_msg_chan_rx *chan, struct vmng_msg_proc_info *info)
{
    if (!chan || !info || !info->data) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    struct vmng_msg_dev *dev = chan->msg_dev;
    if (info->opcode_b != 0) {
        vmng_err("opcode is invalid. (opcode=%u)\n", info->opcode_b);
        return -ENOSYS;
    }
    vmng_admin_rx_fn fn = VMNG_LOAD(g_vmngh_msg_admin_func_ops);
    if (!fn) {
        vmng_err("Got an admin opcode, but no process function. (devid=%u; fid=%u; opcode=%u)\n", dev->dev_id,
                 dev->fid, 0u);
        return -EINVAL;
    }
    int ret = fn(dev, info);
    if (ret) {
        vmng_err("Admin func ops error. (devid=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
        return -EINVAL;
    }
    return 0;
}

int vmngh_register_admin_rx_func(u32 opcode, vmng_admin_rx_fn fn)
{
    int ret = 0;
    if (opcode != 0) {
        vmng_err("opcode is invalid. (opcode=%u)\n", opcode);
        return -EINVAL;
    }
    mutex_lock(&g_admin_func_lock);
    if (VMNG_LOAD(g_vmngh_msg_admin_func_ops)) {
        vmng_err("opcode has registered. (opcode=%u)\n", opcode);
        ret = -EINVAL;
    } else {
        VMNG_STORE(g_vmngh_msg_admin_func_ops, fn);
    }
    mutex_unlock(&g_admin_func_lock);
    return ret;
}
EXPORT_SYMBOL(vmngh_register_admin_rx_func);

void vmngh_unregister_admin_rx_func(u32 opcode)
{
    if (opcode != 0) {
        vmng_err("opcode is invalid. (opcode=%u)\n", opcode);
        return;
    }
    mutex_lock(&g_admin_func_lock);
    VMNG_STORE(g_vmngh_msg_admin_func_ops, (vmng_admin_rx_fn)NULL);
    mutex_unlock(&g_admin_func_lock);
}
EXPORT_SYMBOL(vmngh_unregister_admin_rx_func);

// ---------------------------------------------------------------- check message
void vmng_msg_recv_common_verfiy_info(u32 *words) { vmng_msg_cmn_verify_rule(&words[1], &words[2], &words[3]); }

int vmngh_msg_common_recv_extension(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info)
{
    u32 words[4];
    u32 r;

    // The check message is 16 bytes both ways; anything shorter is not one.
    if (!info || !info->data || !info->real_out_len || info->in_data_len < VMNG_CMN_VERIFY_LEN ||
        info->out_data_len < VMNG_CMN_VERIFY_LEN) {
        vmng_err("Input parameter is error. (dev_id=%u; fid=%u)\n", dev_id, fid);
        return -EINVAL;
    }
    memcpy(words, info->data, sizeof(words));
    if (words[0] != 0) {
        vmng_err("cmd is invalid. (dev_id=%u; fid=%u; cmd=%u)\n", dev_id, fid, words[0]);
        return -EINVAL;
    }
    vmng_msg_recv_common_verfiy_info(words);
    memcpy(info->data, words, sizeof(words));
    *info->real_out_len = VMNG_CMN_VERIFY_LEN;
    get_random_bytes(&r, sizeof(r));
    u32 us = (r >> 16) * 100 / 65536;
    if (us)
        usleep_range(us, us);
    return 0;
}

void vmng_msg_cmn_verify_send_prepare(struct vmng_msg_cmn_verify *req, u32 check[3], struct vmng_msg_tx_info *tx_info)
{
    if (!req || !check || !tx_info)
        return;
    req->cmd = 0;
    get_random_bytes(req->rand, sizeof(req->rand));
    check[0] = req->value;
    check[1] = req->rand[0];
    check[2] = req->rand[1];
    tx_info->data = req;
    tx_info->in_data_len = VMNG_CMN_VERIFY_LEN;
    tx_info->out_data_len = VMNG_CMN_VERIFY_LEN;
    tx_info->real_out_len = 0;
}
EXPORT_SYMBOL(vmng_msg_cmn_verify_send_prepare);

// ---------------------------------------------------------------- aliases
int vpc_register_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client)
{
    return vmngh_vpc_register_client(dev_id, fid, client);
}
EXPORT_SYMBOL(vpc_register_client);
int vpc_unregister_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client)
{
    return vmngh_vpc_unregister_client(dev_id, fid, client);
}
EXPORT_SYMBOL(vpc_unregister_client);
int vpc_msg_send(u32 dev_id, u32 fid, u32 vpc_type, struct vmng_msg_tx_info *tx_info, int timeout_us)
{
    return vmngh_vpc_msg_send(dev_id, fid, vpc_type, tx_info, timeout_us);
}
EXPORT_SYMBOL(vpc_msg_send);
int vpc_register_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client)
{
    return vmngh_register_common_msg_client(dev_id, fid, client);
}
EXPORT_SYMBOL(vpc_register_common_msg_client);
int vpc_unregister_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client)
{
    return vmngh_unregister_common_msg_client(dev_id, fid, client);
}
EXPORT_SYMBOL(vpc_unregister_common_msg_client);
int vpc_common_msg_send(u32 dev_id, u32 fid, u32 cmn_type, struct vmng_msg_tx_info *tx_info)
{
    return vmngh_common_msg_send(dev_id, fid, cmn_type, tx_info);
}
EXPORT_SYMBOL(vpc_common_msg_send);
