#pragma once
// The PCIe host link's exports: device startup and state, message
// channels, DMA, device facts, resets, peer-to-peer, device-memory reads
// and the black box. Results are 0 or a negative errno unless stated.
#include <linux/notifier.h>
#include <linux/ktime.h>
#include <linux/types.h>

struct device;

#define DEVDRV_MAX_DEV_NUM 64
#define DEVDRV_ALL_DEVICES 0xFF

// ---------------------------------------------------------------- startup and state
// Called with the probe count, the ids of the probed devices (an array of
// DEVDRV_MAX_DEV_NUM, `num_dev` used) after every probe and at registration.
typedef int (*devdrv_dev_startup_notify)(u32 probe_num, const u32 devids[], u32 array_len, u32 num_dev);
// Called with (probe count, device id, state) when a device changes state.
typedef int (*devdrv_dev_state_notify)(u32 probe_num, u32 devid, u32 state);
enum devdrv_dev_state {
    DEVDRV_STATE_PROBED = 0,
    DEVDRV_STATE_READY = 1,
    DEVDRV_STATE_SUSPEND = 2,
    DEVDRV_STATE_RESUME = 3,
    DEVDRV_STATE_PRE_RESET = 4,
    DEVDRV_STATE_RESET_DONE = 5,
    DEVDRV_STATE_REMOVE = 6,
    DEVDRV_STATE_SURPRISE_REMOVE = 7,
};
void drvdrv_dev_startup_register(devdrv_dev_startup_notify func);
void drvdrv_dev_state_notifier_register(devdrv_dev_state_notify func);
void devdrv_dev_state_notifier_unregister(void);
// Marks a module's part of a device as up (module 3: the device manager).
int devdrv_set_module_init_finish(u32 devid, u32 module);
int devdrv_get_module_init_finish(u32 devid, u32 module);

// Device add/remove for the unified-device module: action DEVDRV_NOTIFY_ADD
// or DEVDRV_NOTIFY_REMOVE, data a pointer to the u32 device id.
#define DEVDRV_NOTIFY_ADD 0
#define DEVDRV_NOTIFY_REMOVE 1
int devdrv_register_pci_dev_notifier(struct notifier_block *nb);
int devdrv_unregister_pci_dev_notifier(struct notifier_block *nb);

// ---------------------------------------------------------------- messages
#define DEVDRV_COMMON_MSG_DEVMNG 5
#define DEVDRV_COMMON_MSG_TYPE_MAX 8
#define DEVDRV_MSG_SLOT_BYTES 1024

// Receive handlers run in process context. They answer in place: the
// answer goes in `data` (at most `out_data_len` bytes) and its length in
// *real_out_len; the link writes both back to the device.
struct devdrv_common_msg_client {
    u32 type;
    int (*common_msg_process)(u32 devid, void *data, u32 in_data_len, u32 out_data_len, u32 *real_out_len);
    void (*init_notify)(u32 devid, int status);
};
int devdrv_register_common_msg_client(const struct devdrv_common_msg_client *client);
int devdrv_unregister_common_msg_client(u32 devid, const struct devdrv_common_msg_client *client);
// Sends on the common channel and waits for the answer, which overwrites
// the message (at most out_data_len bytes): 0, -ETIMEDOUT, -EMSGSIZE (the
// answer does not fit; nothing written past the room), -ENODEV, -EIO.
int devdrv_common_msg_send(u32 devid, void *data, u32 in_data_len, u32 out_data_len, u32 *real_out_len,
                           u32 msg_type);

struct devdrv_non_trans_msg_chan_info {
    u32 msg_type;
    u32 flag;
    u32 level;
    u32 s_desc_size;
    u32 c_desc_size;
    int (*rx_msg_process)(void *msg_chan, void *data, u32 in_data_len, u32 out_data_len, u32 *real_out_len);
};
void *devdrv_pcimsg_alloc_non_trans_queue(u32 devid, struct devdrv_non_trans_msg_chan_info *chan_info);
int devdrv_pcimsg_free_non_trans_queue(void *msg_chan);
int devdrv_set_msg_chan_priv(void *msg_chan, void *priv);
void *devdrv_get_msg_chan_priv(void *msg_chan);
int devdrv_get_msg_chan_devid(void *msg_chan);
int devdrv_sync_msg_send(void *msg_chan, void *data, u32 in_data_len, u32 out_data_len, u32 *real_out_len);

// ---------------------------------------------------------------- DMA
#define DEVDRV_DMA_HOST_TO_DEVICE 0
#define DEVDRV_DMA_DEVICE_TO_HOST 1
void *devdrv_dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t gfp);
void devdrv_dma_free_coherent(struct device *dev, size_t size, void *addr, dma_addr_t dma_addr);
// Copies `size` bytes between device address `src`/`dst` through the
// device's DMA engine and waits: 0, -EFAULT/-EIO (engine error), -ETIMEDOUT.
int devdrv_dma_sync_copy(u32 dev_index, u32 type, u64 src, u64 dst, u32 size, u32 direction);
// The device object for DMA allocations.
struct device *devdrv_get_device(u32 devid);

// ---------------------------------------------------------------- facts
struct devdrv_pcie_id_info {
    u32 venderid;
    u32 subvenderid;
    u32 deviceid;
    u32 subdeviceid;
    u32 bus;
    u32 device;
    u32 fn;
    u32 domain;  // the PCI domain: two ids of one function share all four
};
struct devdrv_pci_dev_info {
    u32 domain;
    u8 bus_no;
    u8 device_no;
    u8 function_no;
    u8 reserved;
};
// Address types of devdrv_get_addr_info and devdrv_pcie_read_proc.
#define DEVDRV_ADDR_TYPE3 3
#define DEVDRV_ADDR_SRAM 4
#define DEVDRV_ADDR_TYPE7 7
#define DEVDRV_ADDR_REG_SRAM 9
#define DEVDRV_ADDR_SHM 11
#define DEVDRV_ADDR_TSLOG 12
#define DEVDRV_ADDR_DEVLOG 13  // index: the log type

#define DEVDRV_HOST_PHY_MACH_FLAG 0x5A6B7C8D
#define DEVDRV_BOOT_STATUS_DONE 2

int devdrv_get_device_index(u32 devid);
int devdrv_get_dev_chip_type(u32 devid);
int devdrv_get_pcie_id_info(u32 devid, struct devdrv_pcie_id_info *info);
int devdrv_get_pci_dev_info(u32 devid, struct devdrv_pci_dev_info *info, u32 flag);
int devdrv_get_addr_info(u32 devid, u32 type, u32 index, u64 *addr, size_t *size);
int devdrv_get_device_boot_status(u32 devid, u32 *status);
int devdrv_get_host_phy_mach_flag(u32 devid, u32 *flag);
int devdrv_get_master_devid_in_the_same_os(u32 devid, u32 *master);
// Topology of two devices: 0 the same device, 1 one function, 2 over PCIe.
int devdrv_get_dev_topology(u32 devid1, u32 devid2, int *topology);
// 0 physical function, 1 virtual function, or a negative errno.
int devdrv_get_pfvf_type_by_devid(u32 devid);
int devdrv_get_env_boot_type(u32 devid);
bool devdrv_is_mdev_vm_boot_mode(u32 devid);
bool devdrv_is_sriov_support(u32 devid);
// 0: the host is a physical machine.
int devdrv_get_host_type(void);
// Device ids probed now.
int devdrv_get_dev_num(void);

// ---------------------------------------------------------------- reset and peer-to-peer
int devdrv_pcie_prereset(u32 devid);
int devdrv_pcie_reinit(u32 devid);
// Resets one device, or every device with DEVDRV_ALL_DEVICES: users are
// told of the removal, the device is reset and its function probed again.
int devdrv_hot_reset_device(u32 devid);
int devdrv_enable_p2p(int owner, u32 devid, u32 peer);
int devdrv_disable_p2p(int owner, u32 devid, u32 peer);
bool devdrv_is_p2p_enabled(u32 devid, u32 peer);
int devdrv_get_p2p_access_status(u32 devid, u32 peer, u32 *status);
int devdrv_get_p2p_capability(u32 devid, u64 *capability);
// Drops the peer-to-peer enables of one owner.
void devdrv_flush_p2p(int owner);
// Test control: the next `count` calls of devdrv_hot_reset_device fail
// with `err` and leave every device as it is (count 0 clears it).
void lindrove_fail_hot_reset(int err, u32 count);

// ---------------------------------------------------------------- device memory and black box
int devdrv_pcie_read_proc(u32 devid, u32 type, u32 offset, void *dst, u32 len);
int devdrv_get_bbox_reservd_mem(u32 devid, dma_addr_t *dma_addr, struct page **page, u32 *len);
#define DEVDRV_BLACK_SURPRISE_REMOVE 0x68021000
struct devdrv_black_callback {
    void (*callback)(u32 devid, u32 code, struct timespec64 stamp);
};
int devdrv_register_black_callback(struct devdrv_black_callback *black_callback);
void devdrv_unregister_black_callback(struct devdrv_black_callback *black_callback);
