// The children of this felkirn instance, recorded under the root so that a
// new instance can stop what a killed one left running: a managed program
// must never run twice.
#ifndef FELKIRN_CHILD_REGISTRY_H
#define FELKIRN_CHILD_REGISTRY_H

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Felkirn {

// "/var/run/felkirn/children" under the root: one line per child,
// "<pid> <start time in clock ticks> <process group> <name>". Records of
// an older instance without the group ("<pid> <start> <name>") are read too.
constexpr const char *kChildRegistryPath = "/var/run/felkirn/children";
// Held (exclusive flock) by the running instance for its whole life.
constexpr const char *kInstanceLockPath = "/var/run/felkirn/lock";

// Takes the instance lock beside the child record, without waiting. False
// (logged) when another instance holds it or the lock cannot be made; the
// descriptor stays open for the life of the process.
bool TakeInstanceLock();

// Records a started child (the process-start hook) and forgets a reaped one.
void RecordChild(pid_t pid, const std::string &name);
void ForgetChild(pid_t pid);
// Empties the record (an orderly stop ended every child).
void ClearChildRecord();

// Kills the recorded processes of an earlier instance that still run the
// same process (pid and start time both match) together with their process
// groups, and the groups whose leader is gone, waits for them to end (at
// most timeoutMs) and empties the record. Returns how many were stopped.
int StopLeftoverChildren(int timeoutMs = 5000);

// The start time (field 22 of "/proc/<pid>/stat"), 0 when the process is
// gone or a zombie.
uint64_t ProcessStartTime(pid_t pid);

} // namespace Felkirn

#endif
