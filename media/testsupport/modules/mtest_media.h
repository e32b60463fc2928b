#pragma once
// A test module playing media modules: up to eight registration records
// whose callbacks append to a call log, with behaviours a test chooses, and
// the export table of the media common services (module id 68).
#include <linux/types.h>

#define MTEST_SLOTS 8
enum mtest_behaviour : u32 {
    MTEST_INIT_FAILS = 1u << 0,       // pfn_init returns -1
    MTEST_BUSY = 1u << 1,             // the state query reports 34
    MTEST_STATE_51 = 1u << 2,         // the state query reports 51
    MTEST_NO_QUERY = 1u << 3,         // no pfn_query_state
    MTEST_FULL_INIT = 1u << 4,        // has pfn_full_init
    MTEST_FULL_INIT_FAILS = 1u << 5,  // ... which returns -1
    MTEST_BAD_MAGIC = 1u << 6,        // pfn_get_ver_magic returns another value
    MTEST_NO_REF = 1u << 7,           // no pfn_module_ref_ctrl
    MTEST_NO_NOTIFY = 1u << 8,        // no pfn_notify
};

// Registers slot's record as mod_id with that name: cmpi_register_module's
// result.
int mtest_register(u32 slot, u32 mod_id, const char *name, u32 behaviour);
// Changes a registered slot's behaviour (init, query and full-init answers).
void mtest_set_behaviour(u32 slot, u32 behaviour);
// The slot's next `queries` state queries report busy (34), whatever its
// behaviour; the later ones answer by the behaviour again.
void mtest_set_busy_queries(u32 slot, u32 queries);
void mtest_unregister(u32 slot);
// The record of a slot (the module's own static).
struct cmpi_module_info *mtest_record(u32 slot);
// The calls so far, as "op:name" words separated by blanks, and a clear.
const char *mtest_log(void);
void mtest_log_clear(void);
// Registers the media common services record (id 68) offering `smmus`
// SMMU domains through slots 3 and 4 (the abstraction's SVM domains);
// with `hide_domain` >= 0 that index answers null.
int mtest_register_comm(int smmus, int hide_domain);
void mtest_unregister_comm(void);
