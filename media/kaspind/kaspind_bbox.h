// The media black box: exception ids registered with the black-box service,
// engine reports filtered through pending-recovery lists, the media part of
// the reserved area and the dumps the engines register.
#ifndef MEDIA_KASPIND_KASPIND_BBOX_H
#define MEDIA_KASPIND_KASPIND_BBOX_H

#include <linux/types.h>

#include "kaspind_engine.h"

#define BBOX_DVPP 10u  // the media stack's black-box module id

// Exception ids: engine in bits 12..14, event in the low 12 bits; the
// recovery code of an exception has 0x9 in place of its top nibble 0xA.
#define DVPP_MODID_VENC_RESET_FAIL 0xA6141003u
#define DVPP_MODID_VENC_WATCHDOG_FAIL 0xA2141004u
#define DVPP_MODID_JPEGE_RESET_FAIL 0xA6142003u
#define DVPP_MODID_JPEGE_WATCHDOG_FAIL 0xA2142004u
#define DVPP_MODID_VDEC_RESET_FAIL 0xA6143003u
#define DVPP_MODID_JPEGD_RESET_FAIL 0xA6144003u
#define DVPP_MODID_VPC_RESET_FAIL 0xA6145003u
#define DVPP_MODID_VPC_WATCHDOG_FAIL 0xA2145004u
#define DVPP_MODID_VPC_DUMP_REG 0xA2145000u
#define DVPP_MODID_VPC_RESET_FAIL_RECOVER 0x96145003u
#define DVPP_BBOX_EXCEPTION_NUM 37

// Area layout.
#define DVPP_BBOX_MAGIC 0x56312E32u  // "2.1V"
#define DVPP_BBOX_BLOCK_NUM 6
#define DVPP_BBOX_HEAD_SIZE 512u
#define DVPP_BBOX_BLOCK_SIZE 10240u
#define DVPP_BBOX_PANIC_SIZE 65536u
#define DVPP_BBOX_PANIC_SIZE_SMALL 65024u  // chip types 5 and 6
#define DVPP_BBOX_PANIC_ID 0xA2141004u

// A dump appends text at area + *used, never past area + size, and advances
// *used; the exception dump passes the core id, the panic dump does not.
typedef void (*dvpp_bbox_reg_dump_t)(char *area, u32 size, u32 *used, u32 vpu_id);
typedef void (*dvpp_bbox_full_dump_t)(char *area, u32 size, u32 *used);

void dvpp_report_black_box(u64 exception_id, u32 vpu_id);
void dvpp_comm_register_bbox(u32 engine, dvpp_bbox_reg_dump_t reg_dump, dvpp_bbox_full_dump_t full_dump,
                             dvpp_bbox_reg_dump_t extra_dump);
void dvpp_comm_unregister_bbox(u32 engine);
void dvpp_comm_register_dfx(u32 engine, dvpp_bbox_full_dump_t dfx_dump);
void dvpp_comm_unregister_dfx(u32 engine);

// Load and unload steps of the module frame.
int dvpp_black_box_init(void);
void dvpp_black_box_deinit(void);

#endif
