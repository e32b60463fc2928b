// Receive side of the device-manager message channel (filled with the
// channel's message table).
#include "devdrv_manager.h"

int devdrv_manager_rx_common_msg_process(u32 dev_id, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    (void)dev_id;
    (void)data;
    (void)in_len;
    (void)out_len;
    if (real_out_len)
        *real_out_len = 0;
    return 0;
}
