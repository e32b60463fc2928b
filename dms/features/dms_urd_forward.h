#pragma once
// Forwarding of feature requests that only the device can answer: the
// 488-byte forwarding record and the handlers of its feature rows.
#include <linux/types.h>

#include <grottel.h>

#define DMS_URD_FILTER_MAX 128
#define DMS_URD_PAYLOAD_MAX 340

// The forwarding record, little-endian, zero-filled before it is built.
struct dms_urd_msg {
    u32 main_cmd;
    u32 sub_cmd;
    char filter[DMS_URD_FILTER_MAX];
    u32 filter_len;
    u32 out_len;
    u32 payload_len;  // the input's length; on return the answer's
    u8 payload[DMS_URD_PAYLOAD_MAX];
};

// The low-power stress request: the caller's process id and the set flag.
#define DMS_LP_STRESS_MIN_LEN 24
#define DMS_LP_STRESS_PID_OFFSET 16
#define DMS_LP_STRESS_FLAG_OFFSET 20
#define DMS_GET_VA_MIN_LEN 8
#define DMS_GET_VA_PID_OFFSET 4

#ifdef __cplusplus
extern "C" {
#endif
int dms_send_msg_to_device_by_h2d(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_send_msg_to_device_lp_stress_set(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_send_msg_to_device_by_h2d_get_va(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_set_urd_msg(struct dms_feature_def *feature, const char *in, u32 in_len, u32 out_len,
                    struct dms_urd_msg *urd);
int dms_urd_forward_send_to_device(u32 phy_id, u32 vfid, struct dms_urd_msg *urd, char *out, u32 out_len);
#ifdef __cplusplus
}
#endif
