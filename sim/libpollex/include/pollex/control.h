/*
 * Test control of the sharder stand-in: what went through the event
 * functions, and a way to fire registered callbacks as the scheduler would.
 */
#ifndef POLLEX_CONTROL_H
#define POLLEX_CONTROL_H

#include <cstdint>
#include <string>
#include <vector>

namespace pollex {

// Bytes of every record handed to AicpuNotifyWait, in call order.
std::vector<std::string> NotifyRecords();
// Blocks until at least count records were notified or timeoutMs passed;
// true when they were.
bool WaitNotifyCount(size_t count, int timeoutMs);
void ClearNotifyRecords();

// Runs the callback registered for the pair with arg; false when none is.
bool FireEvent(uint32_t eventId, uint32_t subEventId, void *arg);
bool HasEventCallback(uint32_t eventId, uint32_t subEventId);
void ClearEventCallbacks();

// Number of worker threads of the pool (excluding callers).
uint32_t WorkerCount();
// Number of workers asleep until the next call (the others run ranges or
// still look for work).
uint32_t SleepingWorkers();

} // namespace pollex

#endif // POLLEX_CONTROL_H
