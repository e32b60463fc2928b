/*
 * libbrimsey: heartbeat checks of supervised processes.
 *
 * A supervisor registers a check per process name with the pid it expects
 * beats from and a callback. Processes beat with BrimseyHeartBeat: a
 * datagram carrying their name to the socket "/run/brimsey/heartbeat" under
 * the file-system root (TORVEL_ROOT, default "/"). A beat counts only when
 * the kernel-reported sender pid is the registered one.
 *
 * When a registered process has not beaten for the silence limit (counted
 * from its registration or its last beat) the callback runs once with
 * status 1 ("lost"); the next beat runs it with status 0 ("recovery").
 * Callbacks run on the library's checker thread, never under its lock.
 *
 * The silence limit in milliseconds is the first line of
 * "/etc/brimsey/timeout_ms" under the root when that holds a positive
 * number, else 3000. It is read at the first registration.
 *
 * Results: 0 on success, negative errno on failure.
 */
#ifndef BRIMSEY_BRIMSEY_H
#define BRIMSEY_BRIMSEY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>

#define BRIMSEY_STATUS_RECOVERY 0u
#define BRIMSEY_STATUS_LOST 1u
#define BRIMSEY_DEFAULT_TIMEOUT_MS 3000u
#define BRIMSEY_MAX_NAME 128u

// Arguments: the registered name and its length, the registered pid, the
// status. The result is the client's; the library does not act on it.
using BrimseyNotify = std::function<bool(const char *name, size_t nameLen, int32_t pid, uint32_t status)>;

// Registers (or replaces) the check of name. -EINVAL for an empty or too
// long name, a pid below 1 or no callback; -errno when the socket cannot
// be bound.
int RegisterCheckHeartBeat(const char *name, size_t nameLen, int32_t pid, BrimseyNotify notify);
// As RegisterCheckHeartBeat, but the check starts as lost: no "lost" call
// is made for it, and its first beat runs the callback with status 0. For
// a supervisor that restarted a process whose beat was lost and waits for
// the new process to recover.
int RegisterCheckHeartBeatLost(const char *name, size_t nameLen, int32_t pid, BrimseyNotify notify);
// Removes the check of name; -ENOENT when there is none. After it returns
// no callback of that check starts (one already running may finish: the
// call does not wait for it, so a caller may hold locks the callback takes).
int UnregisterCheckHeartBeat(const char *name, size_t nameLen);
// Removes every check and stops the checker thread, waiting for a running
// callback (unless called from one). After it returns no callback runs.
void DisableAllCheckHeartBeat(void);

// Client call: one beat of the process under name.
int BrimseyHeartBeat(const char *name);

#endif
