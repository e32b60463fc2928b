/*
 * Test control of the device queues, message buffers and SDMA copies: make
 * queues, see every call that went through, make any call fail, run test
 * code right after a call, and audit the buffers for double, unknown and
 * leaked references.
 */
#ifndef VARNOK_QUEUE_CONTROL_H
#define VARNOK_QUEUE_CONTROL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "varnok/queue.h"

namespace varnok {

struct HalCall {
    std::string fn;
    std::vector<uint64_t> args;
};

// Drops every queue (freeing the buffers they hold), every buffer record,
// the call log, injected failures and hooks, and restores the defaults.
void ResetQueues();
// Makes a queue on a device and returns its id (ids count from 1).
uint32_t CreateQueue(uint32_t devId, const std::string &name, uint32_t depth);
// What halQueueGetQidbyName answers for an unknown name (11 by default).
void SetUnknownNameResult(int result);
bool IsSubscribed(uint32_t devId, uint32_t qid);
uint32_t QueueSize(uint32_t devId, uint32_t qid);

// Every call in order, with its integer arguments (pointers as addresses).
std::vector<HalCall> Calls();
std::vector<std::string> CallNames();
size_t CountCalls(const std::string &fn);
void ClearCalls();
// Counts handed to halSdmaBatchCopy, one entry per call.
std::vector<uint32_t> SdmaBatchCounts();

// The next `times` calls of fn (times < 0: every call) answer result without
// doing anything.
void FailCall(const std::string &fn, int result, int times = 1);
// Runs hook once, right after the next call of fn and before it returns.
void AfterCall(const std::string &fn, std::function<void()> hook);
// The next halMbufGetDataPtr answers 0 with a null address.
void NullDataPtrOnce();
// The next halMbufGetDataPtr reports a capacity off by delta.
void SkewReportedSizeOnce(int64_t delta);

// Test-side buffers: a buffer of these bytes (length set), owned by the test.
Mbuf *MakeMbuf(const std::string &bytes, uint32_t devId = 0);
// Enqueues such a buffer as a producer would; 0 or the enqueue's result.
int EnqueueBytes(uint32_t devId, uint32_t qid, const std::string &bytes);
// Bytes of a buffer's valid data.
std::string MbufBytes(Mbuf *mbuf);
// Bytes of the buffer at the head of a queue ("" when empty).
std::string HeadBytes(uint32_t devId, uint32_t qid);
// Takes the head buffer out and frees it; its bytes ("" when empty).
std::string DrainOne(uint32_t devId, uint32_t qid);

// Problems with the buffers: frees of freed or unknown references, and
// references alive that no queue holds. Empty when all is well.
std::vector<std::string> AuditMbufs();
// References alive now (queued ones included).
size_t LiveMbufRefs();

} // namespace varnok

#endif
