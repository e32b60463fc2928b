// The proc entry's sections and writes, the diagnostics dump and the load
// and unload of the channel layer's services (statistics, dump).
#ifndef MEDIA_VPC_VPC_PROC_H
#define MEDIA_VPC_VPC_PROC_H

#include "vpc_internal.h"

// The sections of the proc entry, appended to what the entry shows.
int vpc_proc_show_sections(osal_proc_entry_t *entry);
// The proc entry's write handler: the count, or -1.
int vpc_proc_write(osal_proc_entry_t *entry, const char *ubuf, int count, long long *ppos);
// The diagnostics dump: 0, or -1 (null buffer, offset past the size, or
// the text does not fit).
int vpc_bbox_dump_dfx_ret(char *buf, u32 size, u32 *off);
// The core enable map the last accepted "VPC_SWITCH" set (all ones at load).
u64 vpc_proc_core_map(void);
// Bytes of a channel's queues and task pool for a queue length.
u64 vpc_queue_mem_bytes(u32 queue_len);

int vpc_services_init(void);
void vpc_services_exit(void);

#endif
