#pragma once
// What other host modules use of the virtual-function message devices:
// the owner's device calls and the clients' registrations and sends.
#include <linux/types.h>

#include <cstddef>

#define VMNG_COMMON_TYPE_NUM 6
#define VMNG_VPC_TYPE_NUM 11

struct pci_dev;
struct vmng_msg_dev;

// The owner's per-function record, read and written at fixed offsets.
struct vmngh_unit {
    u64 inject_handle;              // 0: first argument of the MSI-X injection
    struct pci_dev *pdev;           // 8: asked for its total number of VFs
    u64 addr_word;                  // 16: copied into the device
    void __iomem *msg_base;         // 24: start of the message window
    u64 reserved;                   // 32
    struct vmng_msg_dev *msg_dev;   // 40: out, the unit's message device
    void *msix_info;                // 48: its u32 at byte 52 is the VF's MSI-X vector offset
    u32 dev_id;                     // 56
    u32 fid;                        // 60
};
static_assert(offsetof(vmngh_unit, pdev) == 8);
static_assert(offsetof(vmngh_unit, addr_word) == 16);
static_assert(offsetof(vmngh_unit, msg_base) == 24);
static_assert(offsetof(vmngh_unit, msg_dev) == 40);
static_assert(offsetof(vmngh_unit, msix_info) == 48);
static_assert(offsetof(vmngh_unit, dev_id) == 56);
static_assert(offsetof(vmngh_unit, fid) == 60);
#define VMNGH_MSIX_OFFSET_AT 52


struct vmng_msg_chan_tx;

// A sender's exchange: the request at the start of `data`, the answer
// written over it (at most out_data_len bytes) and its length in
// real_out_len.
struct vmng_msg_tx_info {
    void *data;
    u32 in_data_len;
    u32 out_data_len;
    u32 real_out_len;
};

// What a receive callback gets: the request, its length, the room for the
// answer, and where the answer's length goes. The answer is written over
// the request.
struct vmng_msg_rx_info {
    void *data;
    u32 in_data_len;
    u32 out_data_len;
    u32 *real_out_len;
};

// The receive procedures' record: the client's record and the message's
// two opcodes.
struct vmng_msg_proc_info {
    void *data;
    u32 in_data_len;
    u32 out_data_len;
    u32 *real_out_len;
    u32 opcode_a;
    u32 opcode_b;
};

typedef int (*vmng_msg_recv_fn)(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info);
typedef int (*vmng_admin_rx_fn)(struct vmng_msg_dev *dev, struct vmng_msg_proc_info *info);

struct vmngh_common_msg_client {
    u32 type;  // 0..5
    u64 slot;  // not read
    vmng_msg_recv_fn common_msg_recv;
};

struct vmngh_vpc_client {
    u32 type;  // 0..10
    u64 slot;  // stored, never called
    vmng_msg_recv_fn msg_recv;
};

// The check message of common type 0: command 0, a value the sender keeps,
// two random numbers; the receiver changes words 1 to 3 by a fixed rule.
#define VMNG_CMN_VERIFY_LEN 16
struct vmng_msg_cmn_verify {
    u32 cmd;
    u32 value;
    u32 rand[2];
};

#ifdef __cplusplus
extern "C" {
#endif
// The owner's side.
int vmngh_init_vpc_msg(struct vmngh_unit *unit);
void vmngh_uninit_vpc_msg(struct vmngh_unit *unit);
int vmngh_prepare_msg_chan(struct vmng_msg_dev *dev);
void vmngh_unprepare_msg_chan(struct vmng_msg_dev *dev);
int vmngh_msg_db_hanlder(struct vmng_msg_dev *dev, u32 db);
int vmng_vpc_init(void);
int vmng_vpc_uninit(void);

// The device of (dev_id, fid) with a reference the caller drops with
// vmngh_put_msg_dev, or null.
struct vmng_msg_dev *vmngh_get_msg_dev_by_id(u32 dev_id, u32 fid);
void vmngh_put_msg_dev(struct vmng_msg_dev *dev);

int vmng_admin_msg_send(struct vmng_msg_chan_tx *chan, struct vmng_msg_tx_info *tx_info, u32 opcode_a,
                        u32 opcode_b);

// Clients.
int vmngh_register_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client);
int vmngh_unregister_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client);
void vmngh_register_extended_common_msg_client(struct vmng_msg_dev *dev);
void vmngh_unregister_extended_common_msg_client(struct vmng_msg_dev *dev);
int vmngh_common_msg_send(u32 dev_id, u32 fid, u32 cmn_type, struct vmng_msg_tx_info *tx_info);
int vmngh_vpc_register_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client);
int vmngh_vpc_unregister_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client);
int vmngh_vpc_msg_send(u32 dev_id, u32 fid, u32 vpc_type, struct vmng_msg_tx_info *tx_info, int timeout_us);
int vmngh_register_admin_rx_func(u32 opcode, vmng_admin_rx_fn fn);
void vmngh_unregister_admin_rx_func(u32 opcode);

int vpc_register_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client);
int vpc_unregister_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client);
int vpc_msg_send(u32 dev_id, u32 fid, u32 vpc_type, struct vmng_msg_tx_info *tx_info, int timeout_us);
int vpc_register_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client);
int vpc_unregister_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client);
int vpc_common_msg_send(u32 dev_id, u32 fid, u32 cmn_type, struct vmng_msg_tx_info *tx_info);

// The sending side of the check message: fills the request, keeps words 1
// to 3 in `check` and points tx_info at the request.
void vmng_msg_cmn_verify_send_prepare(struct vmng_msg_cmn_verify *req, u32 check[3], struct vmng_msg_tx_info *tx_info);
#ifdef __cplusplus
}
#endif

// The check rule, shared by host and peer.
static inline void vmng_msg_cmn_verify_rule(u32 *w1, u32 *w2, u32 *w3)
{
    *w1 = *w1 + 0x11u;
    *w2 = *w2 ^ 0xA5A5A5A5u;
    *w3 = (*w3 << 8) | (*w3 >> 24);
}
