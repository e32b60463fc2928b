#pragma once
// A stand-in of the message-device module's four client calls: it keeps
// the clients registered per (device, function) and can refuse the next
// registration of either kind.
#include <linux/types.h>

#include "vmng_client.h"

struct vmdev_client_state {
    vmng_msg_recv_fn common[6];
    vmng_msg_recv_fn vpc[11];
    u32 calls;  // registrations and unregistrations so far
};

#ifdef __cplusplus
extern "C" {
#endif
int vmdev_clients_get(u32 dev_id, u32 fid, struct vmdev_client_state *out);
// The next registration of the kind (0 common, 1 VPC) fails with err.
void vmdev_clients_fail(int kind, int err);
#ifdef __cplusplus
}
#endif
