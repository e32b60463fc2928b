#pragma once
// Raises a registered safety interrupt the way the fault-management
// framework takes one: the status list is built from the descriptor's
// hardware records by reading their registers from the register models,
// then the framework calls the descriptor's handler with it.
#include <linux/types.h>

// Hardware record layout (640 bytes) as the framework's clients fill it.
#define DFM_HW_REC_SIZE 640
#define DFM_HW_EMU_ID 0
#define DFM_HW_REPORT_CODE 8
#define DFM_HW_PHYS_BASE 16
#define DFM_HW_WIN_SIZE 24
#define DFM_HW_REG_PAIRS 56  // three {u32 offset, u32 mask}
#define DFM_HW_DO_WRITE 80
#define DFM_HW_WRITE_OFFSET 84
#define DFM_HW_WRITE_VALUE 88
#define DFM_HWIRQ_MAX_ENTRIES 16

// Raises interrupt `index` of the descriptors registered for `dev_id`.
// `desc` is that registered descriptor (72 bytes: chip id at 0, record
// count at 32, record pointer at 64). Each record contributes one status
// entry per distinct register of its three pairs whose value, under the
// pair's mask (0: the whole register), is not zero; a record that asks for
// it then gets its clear-write. Returns the handler's result, -ENOENT when
// the interrupt is not registered, -ENXIO when a record's window maps no
// model, -EINVAL on a bad descriptor. `*entries_out` (optional) gets the
// number of status entries handed over.
int dfm_hwirq_raise(u32 dev_id, u32 index, const void *desc, u32 *entries_out);
