// Exports of the profiling test modules: kaspind_prof_tmod (the module
// frame around profiling and the scripted counters it reads) and
// kaspind_prof_engines_tmod (the engine drivers that fill the records).
#pragma once
#include <linux/types.h>

#include "kaspind_prof.h"

struct dvpp_device_info;

void kaspind_prof_tmod_reject_vf(u32 vf);
void kaspind_prof_tmod_task_cnt(u32 node_type, u32 chip_id, u32 value);
void kaspind_prof_tmod_vf(u32 node_type, u32 chip_id, u32 vf_id, u32 busy, u32 util);
void kaspind_prof_tmod_ratio(u32 dev_id, u32 vf_id, u32 ratio);
void kaspind_prof_tmod_device_info(struct dvpp_device_info *info);
void kaspind_prof_tmod_reset(void);
int kaspind_prof_tmod_start(void);
void kaspind_prof_tmod_stop(void);
u32 kaspind_prof_tmod_dump(u32 mod_id, void *buf, u64 len);

// The drivers of the engine module, as bits of prof_eng_register's mask
// and indexes of prof_eng_result and prof_eng_calls.
enum { ENG_VFMW, ENG_VDEC, ENG_JPEGD, ENG_VENC, ENG_VPC, ENG_NUM };
struct dvpp_vdec_profiling *prof_eng_vdec(void);
struct dvpp_jpegd_profiling *prof_eng_jpegd(void);
struct dvpp_venc_profiling *prof_eng_venc(void);
struct dvpp_vpc_profiling *prof_eng_vpc(void);
void prof_eng_register(u32 mask, bool on);
void prof_eng_result(u32 engine, int result);
int prof_eng_calls(u32 engine);
void prof_eng_stamp(bool on);
void prof_eng_reset(void);
