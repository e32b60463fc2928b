#pragma once
// SerDes diagnostics: the "/dev/serdes_dfx_dev" device, whose one ioctl
// carries a request pointing at a command input and an output buffer, and
// the four-point eye scan of a range of lanes of one macro with 32-bit
// registers (macros 9 to 13). The same command entry is exported.
#include <linux/types.h>

#define SERDES_DEV_NAME "serdes_dfx_dev"
#define SERDES_IOC_TYPE 'S'
#define SERDES_CMD_EYE_SCAN_FOUR 0U
#define SERDES_CMD_IN_MAX 80U
#define SERDES_CMD_OUT_MAX 1040U
#define SERDES_OUT_DATA_SIZE 1024U
#define SERDES_MACRO_BASE 9U
#define SERDES_MAX_DS 8U

struct serdes_ioctl_req {
    u32 inBuffLen;
    u32 outBuffLen;
    u8 reserved[40];
    u64 inBuff;
    u64 outBuff;
};

struct eye_scan_cfg {
    u32 mode;
    u32 mon_slc_selext;
    u32 tapx;
    u32 tapx_type;
    u8 scan_sel;
    u8 reserved[3];
};

struct tavlink_cmd {
    u16 chip_id;
    u16 macro_id;
    u16 start_sds_id;
    u16 sds_num;
    u8 reserved0[8];
    struct eye_scan_cfg cfg;
    u8 reserved1[44];
};

struct eye_diagram {
    s32 first_low;
    s32 first_high;
    s32 second_low;
    s32 second_high;
};

struct serdes_cmd_out {
    u32 buf_size;
    u32 data_len;
    u32 reserved;
    u32 status;
    u8 data[SERDES_OUT_DATA_SIZE];
};

static_assert(sizeof(struct serdes_ioctl_req) == 64, "ioctl request layout");
static_assert(sizeof(struct tavlink_cmd) == 80, "command input layout");
static_assert(sizeof(struct serdes_cmd_out) == 1040, "command output layout");

// 0, the command's non-zero result, or 0xFFFFFFFF for a refused command.
u32 tool_cmd_process(u32 cmd, struct tavlink_cmd *in, struct serdes_cmd_out *out);

// ---- register layer (exported by the test build only) -------------------------
struct chip_serdes_info;
struct serdes_ds {
    u8 chip_id;
    u8 macro_id;
    u8 ds_id;
    const struct chip_serdes_info *serdes_info;
};
u32 tavlink_api_check_para(struct serdes_ds *ds);
u32 qmsds_read_reg(struct serdes_ds *ds, u32 reg_id, u32 mask, u32 *value);
u32 qmsds_write_reg(struct serdes_ds *ds, u32 reg_id, u32 mask, u32 value);
u32 qmsds_read_reg_with_sign(struct serdes_ds *ds, u32 reg_id, u32 mask, s32 *value);
s32 qmsds_comple_get_filed_signed(struct serdes_ds *ds, u32 value, u32 mask);
u32 qmsds_wait_reg_value(struct serdes_ds *ds, u32 reg_id, u32 mask, u32 expect, u32 tries, u32 delay_us);
