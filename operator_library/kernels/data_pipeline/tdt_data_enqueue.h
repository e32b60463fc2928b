/*
 * The data-enqueue interface: data sources in the scheduler process hand
 * elements to the library through DataEnqueue, register the handle that
 * takes their buffers back with SetCallback, and end the interface with
 * Stop. Per source the interface keeps the closure that takes the elements
 * (registered by InitData), a mark that serialises the source's enqueues
 * and a semaphore-mode event descriptor on which the source's thread waits
 * while it may not go on.
 */
#ifndef DATA_PIPELINE_TDT_DATA_ENQUEUE_H
#define DATA_PIPELINE_TDT_DATA_ENQUEUE_H

#include <cstdint>
#include <functional>
#include <string>

#include "aicpu/entry.h"
#include "tdt_data_elem.h"

using TdtClosure = std::function<void(const DastrelPreprocess::TdtDataElem &, const std::string &)>;
using TdtFreeMemoryHandle = std::function<void(const std::string &, void *)>;

extern "C" {
// 0 taken, 1 stopped or index 0, 2 empty source name, 4 unsupported type.
// Blocks while the source may not go on.
TOLVANE_EXPORT uint32_t DataEnqueue(DastrelPreprocess::TdtDataElem &elem, const std::string &source);
// Takes the handle over (the caller's is left empty) and destroys the
// previous one.
TOLVANE_EXPORT void SetCallback(TdtFreeMemoryHandle &handle);
// Ends the interface for the rest of the process and releases every
// blocked thread.
TOLVANE_EXPORT void Stop();
}

// Registers the source's closure, replacing an earlier one.
void SetClosure(const TdtClosure &closure, const std::string &source);
// Wakes the thread blocked on the source's descriptor ("" wakes every one).
void WriteQueueEventFd(const std::string &source);
// Blocks the caller on the source's descriptor; setStop marks the source so
// that only writes made after Stop reach it. stillHeld, when given, is asked
// once the caller counts as blocked, under the lock a write takes: false
// returns at once. A waker that changes what stillHeld reads and then writes
// can thus not pass between the caller's own test and its block.
void ReadQueueEventFd(const std::string &source, bool setStop,
                      const std::function<bool()> &stillHeld = nullptr);
bool IsQueueEventBlocking(const std::string &source);
// True when the source's release was requested or done.
bool GetReleaseStatus(const std::string &source);
bool IsTDTStopped();
// Hands a source's buffer back through the registered handle.
void FreeTdtMemory(const std::string &source, void *addr);

#endif
