#pragma once
// Fault record collection: firmware error sections turned into fault
// records and handed to the callback registered for their node type.
#include <linux/types.h>

#define FPDC_NODE_TYPE_MAX 215U      // node types 0..214; 215 means no node
#define FPDC_NODE_TYPE_USER_MIN 64U  // consumers register 64..214

// Built by the collector for one distribution; valid only during the
// callback (copy what is needed afterwards).
struct fpdc_fault_record {
    u64 reserved;
    const u8 *sec_type;   // 16-byte section-type GUID of the source section
    u32 node_type;
    u32 chip_id;
    u64 sub_id;           // unit number; the MPIDR for processor sections
    const void *raw_data; // section payload
    u32 raw_len;          // payload bytes the record vouches for
    u32 err_info_idx;     // processor sections: error-information entry
};
static_assert(sizeof(struct fpdc_fault_record) == 48, "fault record layout");

typedef void (*fpdc_notify_func)(struct fpdc_fault_record *record);

int fpdc_register_fault_notifier(u32 node_type, fpdc_notify_func func);
int fpdc_unregister_fault_notifier(u32 node_type);
// Read-modify-write of one 32-bit register by physical address:
// (value & mask) | (old & ~mask).
int ras_int_unmask_reg_write(u64 phys, u32 mask, u32 value);
