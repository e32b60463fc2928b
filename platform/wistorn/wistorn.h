#pragma once
// The security-module heartbeat: a periodic state check through the
// security module's trusted application, one black-box exception per load
// when it fails or reports an exception, and queries of the trusted
// application for other kernel modules.
#include <linux/types.h>

// Exception codes reported to the black box.
#define HSM_EXC_QUERY_FAILED_FIRST 0xA6360000U  // query failed before any healthy answer
#define HSM_EXC_QUERY_FAILED_LATER 0xA6361000U  // query failed after a healthy answer
#define HSM_EXC_UNHEALTHY 0xA6362000U           // unhealthy status answered

// The black-box area the exception record goes to.
#define HSM_BBOX_PHYS 0x310D0000ULL
#define HSM_BBOX_SIZE 0x50000U
#define HSM_BBOX_BLOCKS 6U
#define HSM_BBOX_DESC_SIZE 12U
#define HSM_BBOX_DESC_USABLE 8U   // u16 in a descriptor: 1 for a block taking records
#define HSM_BBOX_RECORD_BASE 0x50U
#define HSM_BBOX_RECORD_SIZE 40U
#define HSM_BBOX_RECORD_BUSY 0x22U  // u16 in a record: 0 when free

// Heartbeat states.
#define HSM_STATE_NONE 0U      // no healthy answer yet
#define HSM_STATE_HEALTHY 1U   // a healthy answer seen
#define HSM_STATE_REPORTED 2U  // an exception reported (final until reload)

#define HSM_FIRST_CHECK_JIFFIES 1000UL
#define HSM_CHECK_PERIOD_JIFFIES 60000UL

struct hsm_qmss_status {
    u32 state;
    u64 value;
};

#define HSM_PG_BLOCK_MAX 4096U

int hsm_get_qmss_status(u32 dev_id, struct hsm_qmss_status *status);
int hsm_notify_reset_action(u32 dev_id);
int hsm_accelerator_check(u32 dev_id, u32 *out, u32 size);
int sec_read_pg_info(u32 dev_id, u64 req, u64 *core_map);
int sec_read_pg_info_block(u32 dev_id, u64 req, void *buf, u32 size);
int check_rootkey_status(u32 dev_id, u32 value, u32 *out);
