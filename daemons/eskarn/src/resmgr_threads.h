// The resource manager's threads: eight event threads, each reading events
// from its own descriptor of the device manager's node, and one answer
// thread that collects what they list.
#ifndef ESKARN_RESMGR_THREADS_H
#define ESKARN_RESMGR_THREADS_H

#include "vresource_mgr.h"

#include <string>

namespace eskarn {

constexpr int kEventThreads = 8;

// The hooks of the daemon: the system shell, answers through the device
// node, requests through the owner-service client, the answer thread's
// semaphore.
Hooks SystemHooks();
// Sets up the manager the threads share (once, before they start).
void InitResMgr(Hooks hooks, const std::string &root);
ResMgr &Manager();

// Opens and registers one descriptor of the device manager's node: 0, or
// the failing step's result (the descriptor closed again).
int eskarn_resmgr_pellary_open(int &fd);
void eskarn_resmgr_pellary_close(int fd);

void *eskarn_resmgr_get_event_thread_func(void *arg);
void *VdevAnswerThread(void *arg);

// Creates the answer thread and the event threads through create. 0 when
// the answer thread and at least one event thread were created; otherwise
// the answer thread's result, or that of the last event thread.
int eskarn_event_process_thread(const ThreadCreator &create);

// Blocks until every event thread started by eskarn_event_process_thread
// has ended (returns at once when none was started).
void WaitEventThreadsEnded();

// Asks the platform's resource manager up to three times; 0 when ready,
// otherwise the last result.
int WaitIamResMgrReady();

} // namespace eskarn

#endif
