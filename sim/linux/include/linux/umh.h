#pragma once
// Starting a user-space program from the kernel. The program path is a
// machine file under TORVEL_ROOT (as kernel file reads resolve it); argv
// and envp are null-terminated. UMH_NO_WAIT returns once the start was
// asked for, UMH_WAIT_EXEC once the program runs (or failed to), and
// UMH_WAIT_PROC when it has ended, with its wait status.
#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4

int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
