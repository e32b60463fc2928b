#pragma once
// User-mode helpers: a program started from the kernel. Every call is
// recorded (<sim/umh.h>); the program runs when it exists, as an
// executable file, at its path under TORVEL_ROOT.
#include <linux/types.h>

#define UMH_NO_WAIT 0    // return once the program is started
#define UMH_WAIT_EXEC 1  // return once it has been executed
#define UMH_WAIT_PROC 2  // return once it ends: its wait status
#define UMH_KILLABLE 4

#ifdef __cplusplus
extern "C" {
#endif
// 0 (or the exit status with UMH_WAIT_PROC), -ENOENT when the program is
// not there, -EINVAL for no path, another negative errno when it cannot be
// started.
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
#ifdef __cplusplus
}
#endif
