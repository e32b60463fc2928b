#pragma once
// The client face of the virtual-function message devices: the records a
// client registers and the four registration calls. The message-device
// module is optional at run time: the virtual-machine unit looks these
// calls up by name when an instance comes up, so the device manager loads
// and runs without it.
#include <linux/types.h>

// What a receive callback gets: the request, its length, the room for the
// answer and where the answer's length goes. The answer is written over
// the request.
struct vmng_msg_rx_info {
    void *data;
    u32 in_data_len;
    u32 out_data_len;
    u32 *real_out_len;
};

typedef int (*vmng_msg_recv_fn)(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info);

struct vmngh_common_msg_client {
    u32 type;  // 0..5
    u64 slot;  // not read by the message module
    vmng_msg_recv_fn common_msg_recv;
};

struct vmngh_vpc_client {
    u32 type;  // 0..10
    u64 slot;  // stored, never called
    vmng_msg_recv_fn msg_recv;
};

#ifdef __cplusplus
extern "C" {
#endif
int vmngh_register_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client);
int vmngh_unregister_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client);
int vmngh_vpc_register_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client);
int vmngh_vpc_unregister_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client);
#ifdef __cplusplus
}
#endif
