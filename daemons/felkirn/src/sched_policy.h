// Scheduling class of a started process: the manifest's type code mapped to
// the Linux policy and applied with sched_setscheduler.
#ifndef FELKIRN_SCHED_POLICY_H
#define FELKIRN_SCHED_POLICY_H

#include "child_text.h"

#include <cstdint>
#include <string>

namespace Felkirn {

// Type 5: leave the process's policy alone.
constexpr uint32_t kSchedPolicyKeep = 5;

// 0 SCHED_OTHER, 1 SCHED_BATCH, 2 SCHED_IDLE, 3 SCHED_FIFO, 4 SCHED_RR; any
// other type gives SCHED_OTHER. The table is fixed, so a look-up never
// changes it.
uint32_t GetSchedPolicy(uint32_t type);

// Applies the policy of the type with the priority to the pid; a refusal
// appends "sched_setscheduler failed errno=<e>,type=<policy>,priority=<p>;".
// Async-signal-safe: the child of a start calls it.
void SetSchedPolicy(int32_t pid, uint32_t type, uint32_t priority, ChildText &err);
void SetSchedPolicy(int32_t pid, uint32_t type, uint32_t priority, std::string &err);

} // namespace Felkirn

#endif
