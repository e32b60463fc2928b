#pragma once
// Test hooks of the host device manager's process build: the
// module-internal process-sign services.
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
int gproc_verify_sign(const char *sign, u32 mode, u32 host_tgid, u32 *dev_pid, u32 *dev_tgid);
int gproc_is_master(u32 tgid);
// The masters counted under a namespace id (0 to 128), or -1.
int gproc_docker_count(u32 docker_id);
// The entries of the sign list.
int gproc_sign_entries(void);
// The oscillator calibration's queries and its frequency formula.
int gproc_host_osc_freq(u64 *freq);
int gproc_device_osc_freq(u32 phy_id, u64 *freq);
u64 gproc_osc_calc(u64 c1, u64 c2, u64 t1, u64 t2, u64 t3, u64 t4, u64 fh);
// The process map: the number of contexts, and the counts of host pid's
// context (-1 when it has none).
int gproc_pid_ctx_num(void);
int gproc_pid_counts(u32 host_pid, u32 *local, u32 *remote);
void gproc_process_release(pid_t tgid);
// The exception message's handler, called as the message table does.
int gproc_event_msg(void *msg, u32 *ack_len);
// Overwrites the chip facts of a ready device's record: chip-id value,
// version, AI cores, their count level, frequency and frequency level.
int gproc_set_chip_facts(u32 dev_id, u32 value, u32 version, u32 cores, u8 num_level, u64 freq, u8 freq_level);
int gproc_notice_exit(u32 host_pid);
#ifdef __cplusplus
}
#endif
