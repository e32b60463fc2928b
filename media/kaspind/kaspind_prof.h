// Media profiling: the profile request of the outside profiling service,
// the per-core utilisation report of a device and VF, and the per-channel
// profiling records the engine drivers fill and this module prints.
#ifndef MEDIA_KASPIND_KASPIND_PROF_H
#define MEDIA_KASPIND_KASPIND_PROF_H

#include <linux/types.h>

#include "tenmire.h"

#define DVPP_PROF_ENGINE_NUM 5u  // JPEGD, JPEGE, VPC, VDEC, VENC
#define DVPP_PROF_DEV_NUM 2u
#define DVPP_PROF_VF_NUM 9u
#define DVPP_PROF_FLAG_FIRST 0x1u
#define DVPP_PROF_EINVAL (-22)
#define DVPP_PROF_ENOTSUPP (-95)

// A profile request, 72 bytes; only these fields are read.
struct dvpp_profile_req {
    u32 device_id;
    u32 vf_id;
    u8 rsv0[12];
    u32 flags;  // bit 0: first request of a profiling run
    char *buf;
    u32 buf_len;
    u8 rsv1[36];
};
static_assert(sizeof(struct dvpp_profile_req) == 72, "profile request layout");
static_assert(sizeof(struct dvpp_profile_req) == sizeof(struct dvpp_profile_record), "profile record layout");

// ---------------------------------------------------------------- utilisation report
#define DVPP_PROF_ROW_MAX 64u

// One core's utilisation row (56 bytes; also the layout a callback writes).
struct dvpp_prof_util_row {
    u8 rsv[8];
    u32 dvpp_id;
    u32 engine_id;  // core number
    u64 all_time;
    u32 all_frame;
    u32 all_utilization;
    u64 proc_time;
    u32 proc_frame;
    u32 proc_utilization;
    u32 last_time;
    u32 last_frame;
};
static_assert(sizeof(struct dvpp_prof_util_row) == 56, "utilisation row layout");

struct dvpp_prof_util_result {
    struct dvpp_prof_util_row rows[DVPP_PROF_ROW_MAX];
    u32 row_num;
};

typedef int (*dvpp_profiling_fn)(struct dvpp_prof_util_result *result, u32 dev_id, u32 vf_id, u32 first);

void dvpp_comm_register_profiling(u32 engine, dvpp_profiling_fn fn);
void dvpp_comm_unregister_profiling(u32 engine);
int dvpp_profile_func(struct dvpp_profile_req *req);
void update_prof_core_bitmap(u32 engine, u32 dev_id, u32 vf_id, u32 bitmap);
u32 dvpp_profiling_dump_info(u32 mod_id, void *buf, u64 len);
int dvpp_comm_profiling_init(void);
void dvpp_comm_profiling_exit(void);

// ---------------------------------------------------------------- channel records
#define DVPP_PROF_CHN_PER_DEV 256u
#define DVPP_PROF_CHN_NUM (DVPP_PROF_CHN_PER_DEV * DVPP_PROF_DEV_NUM)  // 512
#define DVPP_PROF_VPC_CHN_PER_DEV 513u
#define DVPP_PROF_VPC_CHN_NUM (DVPP_PROF_VPC_CHN_PER_DEV * DVPP_PROF_DEV_NUM)  // 1026
#define DVPP_PROF_VENC_STAGES 10u
#define DVPP_PROF_CHN_CREATED 1u
#define DVPP_PROF_JPEGE_TYPE 26u

#define PROF_ARR(type, name, n) type name[n]

// Decoder channels (decoder driver and video firmware).
struct dvpp_vdec_profiling {
    PROF_ARR(u32, pid, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, type, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, width, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, height, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, bit_width, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, b_stream, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, bit_rate, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, ref_num, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, out_pixel_format, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, memory_use, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, send_frame_cnt, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, send_fps, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, decode_frame_cnt, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, decode_fps, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, error_frame, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, render, DVPP_PROF_CHN_NUM);
    u8 driver_block[4096];
    PROF_ARR(u32, free_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, vfmw_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, vpc_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, vpc_working_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, busy_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, interlaced, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, state, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, max_event, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, min_event, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, ave_event, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, vf_id, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, send_eos, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, submit_complete, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, submit_eos, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, submit_not_full, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, tandra_get_frame, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, call_release, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, full_state, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, full_count, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, frame_adapte_success, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, is_tandra_process, DVPP_PROF_CHN_NUM);
    // Firmware timings: seven groups (ScdConfigTask, ScdHardwareIsr,
    // ScdPostProcess, VdhConfigTask, VdhHardwareIsr, VdhPostProcess,
    // SynProcessTask), each min, max, average.
    PROF_ARR(u32, fw_time[7][3], DVPP_PROF_CHN_NUM);
    // Driver timings: four groups (VdecPushQueue, VdecPopQueue,
    // VdecVpcProcess, VdecGetImage), each max, min, average.
    PROF_ARR(u64, drv_time[4][3], DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, ave_ioctl, DVPP_PROF_CHN_NUM);
};

// JPEG decoder channels.
struct dvpp_jpegd_profiling {
    PROF_ARR(u32, pid, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, width, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, height, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, in_pixel_format, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, out_pixel_format, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, memory_use, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, send_frm_cnt, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, send_fps, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, dec_frm_cnt, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, decode_fps, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, err_frame, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, dec_time, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, free_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, vfmw_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, busy_node, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, uv_swap, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, state, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, max_event, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, min_event, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, ave_event, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, max_task, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, min_task, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, ave_task, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, vf_id, DVPP_PROF_CHN_NUM);
    // Eight groups (JpegdParse, JpegdGetParseTask, JpegdConfigTask,
    // JpegdHardWare, JpegdPostProcess, JpegdPushQueue, JpegdPopQueue,
    // JpegdGetImage), each max, min, average.
    PROF_ARR(u64, time[8][3], DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, ave_ioctl, DVPP_PROF_CHN_NUM);
};

// Encoder and JPEG encoder channels (payload type 26 marks a JPEG one).
struct dvpp_venc_profiling {
    PROF_ARR(u64, memory_use, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, hw_time, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, frame_rate, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, frame_num, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, type, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, state, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, event_max, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, event_min, DVPP_PROF_CHN_NUM);
    PROF_ARR(u64, event_ave, DVPP_PROF_CHN_NUM);
    PROF_ARR(u32, vf_id, DVPP_PROF_CHN_NUM);
    u32 stage_max[DVPP_PROF_CHN_NUM][DVPP_PROF_VENC_STAGES];
    u32 stage_min[DVPP_PROF_CHN_NUM][DVPP_PROF_VENC_STAGES];
    u32 stage_ave[DVPP_PROF_CHN_NUM][DVPP_PROF_VENC_STAGES];
};

// VPC channels.
struct dvpp_vpc_profiling {
    PROF_ARR(u8, in_fmt, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, in_width, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, in_height, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u8, out_fmt, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, out_width, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, out_height, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u8, func_type, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, hw_cycle, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, add_task, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, get_task, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, recei_int, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, hw_busy, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, done_evt, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, get_res, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, frame_rate, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, send_frame_rate, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, state, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, max_event, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, min_event, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, ave_event, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, max_task, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, min_task, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, ave_task, DVPP_PROF_VPC_CHN_NUM);
    // Five groups (AddTask, GetTask, ReceiveInt, HardWareBusy, ConfigReg),
    // each max, min, average.
    PROF_ARR(u64, time[5][3], DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u32, vf_id, DVPP_PROF_VPC_CHN_NUM);
    PROF_ARR(u64, ioctl, DVPP_PROF_VPC_CHN_NUM);
};

typedef int (*dvpp_vdec_profile_fn)(struct dvpp_vdec_profiling *rec);
typedef int (*dvpp_jpegd_profile_fn)(struct dvpp_jpegd_profiling *rec);
typedef int (*dvpp_venc_profile_fn)(struct dvpp_venc_profiling *rec);
typedef int (*dvpp_vpc_profile_fn)(struct dvpp_vpc_profiling *rec);

void dvpp_set_vdec_profile_func(dvpp_vdec_profile_fn fn);
void dvpp_set_vfmw_profile_func(dvpp_vdec_profile_fn fn);
void dvpp_set_jpegd_profile_func(dvpp_jpegd_profile_fn fn);
void dvpp_set_venc_profile_func(dvpp_venc_profile_fn fn);
void dvpp_set_vpc_profile_func(dvpp_vpc_profile_fn fn);

// Profile handlers registered with the base module's profile entries.
int dvpp_profile_jpegd_profile(struct dvpp_profile_record rec);
int dvpp_profile_jpege_profile(struct dvpp_profile_record rec);
int dvpp_profile_vpc_profile(struct dvpp_profile_record rec);
int dvpp_profile_vdec_profile(struct dvpp_profile_record rec);
int dvpp_profile_venc_profile(struct dvpp_profile_record rec);

// Kernel-log dumps of device 0's channels; the buffer is scratch space.
int dvpp_profiling_vdec_dump_info(char *buf, u64 len);
int dvpp_profiling_jpegd_dump_info(char *buf, u64 len);
int dvpp_profiling_venc_dump_info(char *buf, u64 len);
int dvpp_profiling_jpege_dump_info(char *buf, u64 len);
int dvpp_profiling_vpc_dump_info(char *buf, u64 len);

int dvpp_profile_vpc_init(void);
void dvpp_profile_vpc_exit(void);
int dvpp_profile_vdec_init(void);
void dvpp_profile_vdec_exit(void);
int dvpp_profile_venc_init(void);
void dvpp_profile_venc_exit(void);

// Appends printf-style text at *pos of a buffer of len bytes, keeping room
// for the terminator: the characters written, -1 on a formatting error,
// -2 when the text does not fit (the buffer then ends at *pos).
int dvpp_prof_append(char *buf, u32 len, u32 *pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

#endif
