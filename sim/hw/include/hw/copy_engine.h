#pragma once
// The copy engine: an engine on the engine-model base (<hw/engine_model.h>)
// that copies a buffer between two addresses of the process its driver
// bound, through the core's DMA port. It is what the base's own tests and
// the media fixture run before a real engine exists, and a small example
// of a specialisation: its own register map (an enable mask, separate
// start and reset registers, a bus-error bit), its own registers read by
// the task body, and a result register the body writes back.
//
// Register window of core i (0x100 bytes) at bank base + i * 0x100:
//   0x00 START      W   bit 0: copy LEN bytes from SRC to DST
//   0x04 RESET      W   bit 0: drop the task, clear status and raw bits
//   0x08 STATUS     R   bit 0 BUSY, 1 DONE, 2 ERROR, 3 NEED_RESET, 4 CLOCK_ON
//   0x0C INT_RAW    R   bit 0 done, bit 1 error (bad request), bit 2 bus error
//   0x10 INT_EN     RW  bits of INT_RAW that drive a line (1 = enabled)
//   0x14 INT_CLR    W   writing a bit clears it in INT_RAW
//   0x18 CYCLES     R   cycles the last task took
//   0x1C ERR_CODE   R   HW_COPY_ERR_* of the last task
//   0x20 CLK_EN     RW  bit 0: core clock on (on after creation)
//   0x24 SSID       RW  substream id (PASID) of the process to copy in
//   0x28 SRC_LO/0x2C SRC_HI, 0x30 DST_LO/0x34 DST_HI   addresses
//   0x38 LEN        RW  bytes to copy (1 to HW_COPY_MAX_LEN)
//   0x3C DONE_BYTES R   bytes the last task wrote
//   0x40 PATTERN    RW  with LEN and MODE 1: fill DST with this byte
//   0x44 MODE       RW  0 copy, 1 fill
// The work takes HW_COPY_SETUP_CYCLES + LEN / HW_COPY_BYTES_PER_CYCLE
// cycles at the core's clock. The source is read whole before anything is
// written, and the destination written in one access: a task whose source
// or destination faults writes nothing (for a destination range that
// faults at its start) and ends as a bus error.
#include <hw/engine_model.h>

#define HW_COPY_STRIDE 0x100U
#define HW_COPY_START 0x00U
#define HW_COPY_RESET 0x04U
#define HW_COPY_STATUS 0x08U
#define HW_COPY_INT_RAW 0x0CU
#define HW_COPY_INT_EN 0x10U
#define HW_COPY_INT_CLR 0x14U
#define HW_COPY_CYCLES 0x18U
#define HW_COPY_ERR_CODE 0x1CU
#define HW_COPY_CLK_EN 0x20U
#define HW_COPY_SSID 0x24U
#define HW_COPY_SRC_LO 0x28U
#define HW_COPY_SRC_HI 0x2CU
#define HW_COPY_DST_LO 0x30U
#define HW_COPY_DST_HI 0x34U
#define HW_COPY_LEN 0x38U
#define HW_COPY_DONE_BYTES 0x3CU
#define HW_COPY_PATTERN 0x40U
#define HW_COPY_MODE 0x44U

#define HW_COPY_ST_BUSY 0x1U
#define HW_COPY_ST_DONE 0x2U
#define HW_COPY_ST_ERROR 0x4U
#define HW_COPY_ST_NEED_RESET 0x8U
#define HW_COPY_ST_CLOCK_ON 0x10U
#define HW_COPY_INT_DONE 0x1U
#define HW_COPY_INT_ERR 0x2U
#define HW_COPY_INT_BUS 0x4U

#define HW_COPY_ERR_NONE 0U
#define HW_COPY_ERR_LEN 1U    // LEN 0 or above the limit
#define HW_COPY_ERR_MODE 2U   // unknown MODE
#define HW_COPY_ERR_BUS 3U    // a DMA access faulted

#define HW_COPY_MAX_LEN (16U << 20)
#define HW_COPY_SETUP_CYCLES 64U
#define HW_COPY_BYTES_PER_CYCLE 16U

// The copy engine's register map (for tests that look at it).
hw_engine_regmap hw_copy_regmap(void);
// `n` cores at `phys` numbered globally from `first_id`.
struct hw_engine_model *hw_copy_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id,
                                       const hw_engine_core_desc *cores, const hw_engine_env &env);
