#pragma once
// The media system module: the system device through which user processes
// start and stop the media stack, the bind manager, the time base, chip and
// core information, CPU maps, scaler coefficients, buffer sizing and the
// memory-zone name table, reached by the media modules through the 74-slot
// export table of module id 2.
#include <linux/ioctl.h>
#include <linux/types.h>

#include "tenmire.h"

// ---------------------------------------------------------------- error codes
#define SYS_ERR_ILLEGAL_PARAM QM_ERR_CODE(QM_ID_SYS, 3)   // 0xA0028003
#define SYS_ERR_NULL_PTR QM_ERR_CODE(QM_ID_SYS, 6)        // 0xA0028006
#define SYS_ERR_NOT_SUPPORT QM_ERR_CODE(QM_ID_SYS, 8)     // 0xA0028008
#define SYS_ERR_NOT_PERM QM_ERR_CODE(QM_ID_SYS, 9)        // 0xA0028009
#define SYS_ERR_NOMEM QM_ERR_CODE(QM_ID_SYS, 12)          // 0xA002800C
#define SYS_ERR_INIT_FAILED QM_ERR_CODE(QM_ID_SYS, 16)    // 0xA0028010
#define SYS_ERR_BUSY QM_ERR_CODE(QM_ID_SYS, 18)           // 0xA0028012
#define SYS_ERR_INTERRUPTED QM_ERR_CODE(QM_ID_SYS, 21)    // 0xA0028015

#define SYS_VER_MAGIC 20190131
#define SYS_DEV_MINOR 8

// System states, as the proc entry names them.
#define SYS_STATE_RUN 0u
#define SYS_STATE_EXITING 1u
#define SYS_STATE_EXITED 2u

// ---------------------------------------------------------------- records
struct media_chn {
    u32 mod_id;
    s32 dev_id;
    s32 chn_id;
};

#define SYS_BIND_MAX_DEST 64
// The destinations of a source: count and entries, oldest binding first.
struct sys_bind_dest_list {
    u32 num;
    struct media_chn dest[SYS_BIND_MAX_DEST];
};

struct sys_bind_pair {
    struct media_chn src;
    struct media_chn dest;
};
struct sys_bind_src_query {
    struct media_chn src;
    struct sys_bind_dest_list dests;
};

struct sys_bind_sender_info {
    u32 mod_id;
    u32 max_dev_cnt;
    u32 max_chn_cnt;
    int (*give_bind_call_back)(u32 dev, u32 chn, struct sys_bind_dest_list *dests);
};

struct sys_bind_receiver_info {
    u32 mod_id;
    u32 max_dev_cnt;
    u32 max_chn_cnt;
    int (*call_back)(u32 dev, u32 chn, u32 flag, u32 data_type, void *data);
    void (*reset_call_back)(u32 dev, u32 chn, void *data);
    u32 support_flag;
};

// The colour-space conversion record of the CSC commands; only the module
// id is read here, the rest belongs to the target module.
struct qm_csc_conf {
    u32 mod_id;
    u32 chn;
    u32 mode;
    u32 reserved;
    u8 coef0[192];
    u8 coef1[192];
};

// The GPS tags, each one-character reference padded to four bytes.
struct sys_gps_info {
    u8 lat_ref;
    u8 pad0[3];
    u32 latitude[3][2];
    u8 lon_ref;
    u8 pad1[3];
    u32 longitude[3][2];
    u8 alt_ref;
    u8 pad2[3];
    u32 altitude[2];
};

// Raw frame-compression ratios of 10, 12 and 14-bit raw.
struct sys_raw_frame_compress {
    u32 ratio_10bit;
    u32 ratio_12bit;
    u32 ratio_14bit;
};

struct sys_core_usable_info {
    u32 state;  // 0 all usable, 1 some, 2 none
    u32 total;
    u32 usable;
    u64 mask;
};

// ---------------------------------------------------------------- ioctls
#define SYS_IOC_MAGIC 'Y'
#define SYS_IOC_NOP _IO(SYS_IOC_MAGIC, 0)
#define SYS_IOC_NOP_UNCOUNTED _IO(SYS_IOC_MAGIC, 1)
#define SYS_IOC_SET_CONF _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 2, 4)
#define SYS_IOC_GET_CONF _IOC(_IOC_READ, SYS_IOC_MAGIC, 3, 4)
#define SYS_IOC_SYNC_PTS _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 4, 8)
#define SYS_IOC_SYNC_PTS_KEEP _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 5, 8)
#define SYS_IOC_GET_PTS _IOC(_IOC_READ, SYS_IOC_MAGIC, 6, 8)
#define SYS_IOC_DUMP _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 7, 4)
#define SYS_IOC_BIND _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 8, 24)
#define SYS_IOC_UNBIND _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 9, 24)
#define SYS_IOC_GET_BIND_BY_DEST _IOC(_IOC_READ | _IOC_WRITE, SYS_IOC_MAGIC, 10, 24)
#define SYS_IOC_GET_BIND_BY_SRC _IOC(_IOC_READ | _IOC_WRITE, SYS_IOC_MAGIC, 11, 784)
#define SYS_IOC_GET_CUSTOM_CODE _IOC(_IOC_READ, SYS_IOC_MAGIC, 14, 4)
#define SYS_IOC_GET_ZERO _IOC(_IOC_READ, SYS_IOC_MAGIC, 15, 8)
#define SYS_IOC_REFUSED_19 _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 19, 4)
#define SYS_IOC_REFUSED_20 _IOC(_IOC_READ, SYS_IOC_MAGIC, 20, 4)
#define SYS_IOC_REFUSED_21 _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 21, 24)
#define SYS_IOC_SET_TIME_ZONE _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 22, 4)
#define SYS_IOC_GET_TIME_ZONE _IOC(_IOC_READ, SYS_IOC_MAGIC, 23, 4)
#define SYS_IOC_SET_GPS _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 24, 68)
#define SYS_IOC_GET_GPS _IOC(_IOC_READ, SYS_IOC_MAGIC, 25, 68)
#define SYS_IOC_WRAP_BUF_LINE _IOC(_IOC_READ | _IOC_WRITE, SYS_IOC_MAGIC, 26, 32)
#define SYS_IOC_SET_RAW_COMPRESS _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 27, 12)
#define SYS_IOC_GET_RAW_COMPRESS _IOC(_IOC_READ, SYS_IOC_MAGIC, 28, 12)
#define SYS_IOC_SET_CSC _IOC(_IOC_WRITE, SYS_IOC_MAGIC, 29, 400)
#define SYS_IOC_GET_CSC _IOC(_IOC_READ | _IOC_WRITE, SYS_IOC_MAGIC, 30, 400)
#define SYS_IOC_FULL_INIT _IO(SYS_IOC_MAGIC, 31)
#define SYS_IOC_GET_CHIP_TYPE _IOC(_IOC_READ, SYS_IOC_MAGIC, 32, 4)

// ---------------------------------------------------------------- export table
enum sys_export_slot {
    SYS_GET_TIME_STAMP = 0,
    SYS_GET_LOCAL_CUR_PTS = 1,
    SYS_SYNC_TIME_STAMP = 2,
    SYS_DRV_GET_CHIP_VERSION = 3,
    SYS_DRV_GET_STRIDE = 4,
    SYS_DRV_DRV_IOCTRL = 5,
    SYS_BIND_REGISTER_SENDER = 6,
    SYS_BIND_UNREGISTER_SENDER = 7,
    SYS_BIND_REGISTER_RECEIVER = 8,
    SYS_BIND_UNREGISTER_RECEIVER = 9,
    SYS_BIND_SEND_DATA = 10,
    SYS_BIND_RESET_DATA = 11,
    SYS_GET_BIND_BY_SRC_WITH_LOCK = 12,
    SYS_GET_BIND_NUM_BY_SRC = 13,
    SYS_GET_BIND_BY_DEST_INNER = 14,
    SYS_GET_MMZ_NAME = 15,
    SYS_GET_MEM_DDR_NAME = 16,
    SYS_GET_SCHED_CLOCK = 21,
    SYS_GET_TIME_ZONE = 22,
    SYS_GET_NOW_STRING = 23,
    SYS_GET_GPS_INFO = 24,
    SYS_DRV_GET_CMP_CFG = 25,
    SYS_DRV_GET_VB_CFG = 26,
    SYS_DRV_GET_VDEC_BUFFER_CFG = 27,
    SYS_DRV_GET_CMP_BAYER_CFG = 28,
    SYS_DRV_GET_CMP_3DNR_CFG = 29,
    SYS_DRV_GET_DCMP_MUV1_CFG = 30,
    SYS_DRV_GET_CMP_TDE_CFG = 31,
    SYS_DRV_GET_CMP_SEG_CFG = 32,
    SYS_DRV_GET_PLATFORM_TYPE = 33,
    SYS_DRV_GET_CHIP_TYPE = 34,
    SYS_GET_IP_NUM_PER_DEVICE = 35,
    SYS_GET_IP_NUM = 36,
    SYS_SET_VDEC_CSC_CALLBACK = 38,
    SYS_SET_VPC_CSC_CALLBACK = 39,
    SYS_GET_CPU_INFO = 40,
    SYS_GET_CPU_MASK = 41,
    SYS_GET_VF_OR_VFG_AICPU_BITMAP = 42,
    SYS_GET_VF_OR_VFG_MASK = 43,
    SYS_SET_VF_AND_VFG_AICPU_BITMAP = 44,
    SYS_GET_IRQ_AICPU_ID_BY_INDEX = 45,
    SYS_SET_AICPU_BIND_INDEX = 46,
    SYS_GET_CPU_ID_BY_INDEX = 47,
    // Slot 48, sys_bind_irq_to_cpu(u64 first, u64 second, u32 cpu), as
    // implemented (engine drivers follow this whatever their own notes
    // say): the low 32 bits of `first` are the engine kind (below 5; the
    // VPC passes 0), its high 32 bits the device (0 or 1), never an
    // interrupt kind; the low 32 bits of `second` are
    // the interrupt number, its high 32 bits the core index (below 112; a
    // driver numbering its cores globally passes the global number). The
    // interrupt's affinity hint becomes that one CPU, kept in one mask per
    // (kind, device, core index): a core's normal and error lines bound
    // through the same triple share the mask, so they get the same CPU.
    // Result 0, or -1 for a CPU that is not online, a value out of those
    // ranges, or a refused hint.
    SYS_BIND_IRQ_TO_CPU = 48,
    SYS_BIND_IRQ_TO_CPU_MASK = 49,
    SYS_UNBIND_IRQ_TO_CPU = 50,
    SYS_BOOTDOT_INIT_BLOCK = 57,
    SYS_BOOTDOT_SET_BLOCK_STATUS = 58,
    SYS_GET_CORE_USABLE_INFO = 59,
    SYS_PRINT_PROC_TITLE = 60,
    SYS_GET_SCALE_COEF = 61,
    SYS_GET_SCALE_COEF_KVA = 62,
    SYS_SET_DEVICE_NUM = 63,
    SYS_GET_DIE_NUM_PER_DEVICE = 65,
    SYS_GET_AICPU_BITMAP = 66,
    SYS_REGIST_DVPP_PROC_SHOW = 67,
    SYS_UNREGIST_DVPP_PROC_SHOW = 68,
    SYS_REGIST_DVPP_DUMP_INFO = 69,
    SYS_UNREGIST_DVPP_DUMP_INFO = 70,
    SYS_SET_JPEGE_NUM_CALLBACK = 71,
    SYS_REGIST_DVPP_FAST_BOOT = 72,
    SYS_UNREGIST_DVPP_FAST_BOOT = 73,
    SYS_EXPORT_SLOTS = 74,
};

// ---------------------------------------------------------------- chip information
// The chip-information register: bits 0-3 the version, bits 4-19 the chip
// name. The three supported chip models are told apart by these names
// (values of this system's own numbering):
//   SYS_CHIP_NAME_MODEL_A: versions 1, 2, 3 give chip types 0, 2, 3;
//   SYS_CHIP_NAME_MODEL_B: chip type 4;
//   SYS_CHIP_NAME_MODEL_C: chip type 5.
#define SYS_CHIP_NAME_MODEL_A 0x0A51u
#define SYS_CHIP_NAME_MODEL_B 0x0B72u
#define SYS_CHIP_NAME_MODEL_C 0x0C93u
#define SYS_CHIP_INFO_WORD(name, version) ((u32)(name) << 4 | ((u32)(version) & 0xFu))

#define SYS_PLATFORM_REG 0x8000FFFCul
#define SYS_CHIP_INFO_REG 0x8000FFF8ul
#define SYS_CHIP_INFO_ALT_REG 0xC014FFF8ul

#define SYS_PLAT_ASIC 0u
#define SYS_PLAT_FPGA 1u
#define SYS_PLAT_EMU 2u
#define SYS_PLAT_ESL 3u

#define SYS_CORE_KINDS 5
#define SYS_PG_CORE_MAP_DEFAULT 0x7Cull
#define SYS_CHIP_VERSION 0x03000AEFu

// Exported values and core counts.
extern u32 g_device_num;
extern int g_is_depend_sys;
u32 vdec_get_ip_num_per_device(void);
u32 jpegd_get_ip_num_per_device(void);
u32 jpegd_get_ip_num(void);
u32 jpege_get_ip_num_per_device(void);

#ifdef ULVARIS_TEST_SEAM
// Test builds only: replaces the chip type computed at load, so that tests
// of later modules can run the paths of chip types the detection never
// gives (1 and 6).
void ulvaris_test_set_chip_type(u32 chip_type);
#endif

// ---------------------------------------------------------------- scaler coefficients
#define SYS_SCALE_COEF_SIZE 0x7B00u
#define SYS_SCALE_COEF_MEM_FLAG 0x1100u
// The mode record of the coefficient lookup (fields 0 and 2 are not read).
struct sys_scale_mode {
    u32 reserved0;
    u32 deflicker;
    u32 reserved2;
    u32 coef_mode;
};
struct sys_scale_ratio {
    u32 hor_luma;
    u32 ver_luma;
    u32 hor_chroma;
    u32 ver_chroma;
};
// In: dev[0] is the device address at which the caller mapped the buffer.
// Out: device addresses (yh, yv, ch, cv), then the kernel addresses.
struct sys_scale_addr {
    u64 dev[4];
    u64 kva[4];
};

// ---------------------------------------------------------------- buffer sizing
#define SYS_COMP_PARAM_WORDS 87
struct sys_vb_base_info {
    u32 reserved0;
    u32 pixel_format;
    u32 width;
    u32 height;
    u32 reserved4;
    u32 align;
    u32 bit_width;
    u32 cmp_mode;
    u32 reserved8;
    u32 is_3dnr_buffer;
};
struct sys_vb_cfg {
    u32 total_size;
    u32 head_stride;
    u32 head_size;
    u32 head_y_size;
    u32 main_stride;
    u32 main_size;
    u32 main_y_size;
    u32 ext_stride;
    u32 ext_y_size;
};
// The compressor input shared by the parameter generators.
struct sys_cmp_in {
    u32 width;
    u32 height;
    u32 pixel_format;
    u32 bit_width;
    u32 cmp_mode;
    u32 ratio_sel;
    u32 reserved[2];
};
// The compressor parameter records: the picture fields, the budget words
// and the tuning words.
#define SYS_CMP_OUT_WORDS 16
struct sys_cmp_out {
    u32 word[SYS_CMP_OUT_WORDS];
};
#define SYS_DRV_IOCTRL_CMD 106
