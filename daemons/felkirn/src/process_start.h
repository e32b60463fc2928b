// Start of one application record: the pre-start check, fork, the child's
// set-up and exec, and the child's error record on the error pipe.
#ifndef FELKIRN_PROCESS_START_H
#define FELKIRN_PROCESS_START_H

#include "app_info.h"
#include "child_text.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Felkirn {

// The twelve texts an argument may not contain.
extern const char *const kIllegalArgStrs[12];

// True when the user of the uid has the gid among its groups (primary
// included, at most 128 groups; more counts as not a member).
bool IsUserInGroup(uint32_t uid, uint32_t gid);

bool CheckBeforeStart(const App::AppInfo &app);

// Forks and starts the record's program; true when the child was forked.
// The general start leaves processState_ to the caller; the base start
// sets STARTING.
bool StartProcess(App::GeneralAppInfo &app);
bool StartProcess(App::BaseAppInfo &app);

// Writes "app=<name>,pid=<pid>,<text>" to the error pipe in one write when
// the descriptor is valid and the text not empty. Async-signal-safe.
void SendChildErrInfo(int fd, const char *appName, int32_t pid, const ChildText &text);

// The child's one exec call; tests put in their own to see a failure no
// file makes (EIO). nullptr restores the default. Set it before starting.
using ChildExecHook = int (*)(const char *path, char *const argv[], char *const envp[]);
void SetChildExecHook(ChildExecHook hook);

// Called in the parent right after each successful fork, on the starting
// thread, with the child's pid and the record's name (the daemon records
// its children with it). nullptr for none.
using ChildStartedHook = void (*)(pid_t pid, const std::string &name);
void SetChildStartedHook(ChildStartedHook hook);

} // namespace Felkirn

#endif
