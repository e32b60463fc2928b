// Transport of the synchronisation tests: a stream socket per side, a
// relay process between master and agent that can flip a byte, cut the
// stream or stall it, and the agent run in a child process of its own.
#ifndef KZR_SYNC_LINK_H
#define KZR_SYNC_LINK_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kzrtest {

// One end of the link: the callbacks' parameter.
struct SyncEnd {
  int fd = -1;
  int timeoutMs = 60000;  // a receive that sees nothing for this long fails
};
uint32_t SyncSockSend(void *param, const uint8_t *buf, uint32_t len);
uint32_t SyncSockRecv(void *param, uint8_t *buf, uint32_t len);

// What the relay does to the stream of one direction, by byte offset.
struct RelayPlan {
  int64_t flipAt = -1;   // xor 0x01 into this byte
  int64_t cutAt = -1;    // close both sides before this byte
  int64_t stallAt = -1;  // forward nothing from this byte on, keep the sockets open
  bool toMaster = false; // the plan applies to agent -> master instead
  std::string capture;   // file that receives the master -> agent bytes as forwarded
};

// In-memory stream with a failure switch: for the tests of one side.
struct MemStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  int failCall = 0;  // the nth call (1-based) of either callback fails
  int calls = 0;
};
uint32_t MemSend(void *param, const uint8_t *buf, uint32_t len);
uint32_t MemRecv(void *param, uint8_t *buf, uint32_t len);

struct ChildResult {
  bool exited = false;     // the child ended normally and reported
  uint64_t code = ~0ull;   // what its function returned
  std::vector<uint8_t> out;
};

class SyncLink {
 public:
  explicit SyncLink(const RelayPlan &plan = RelayPlan());
  ~SyncLink();
  SyncLink(const SyncLink &) = delete;
  SyncLink &operator=(const SyncLink &) = delete;

  // Runs fn in a child process on the agent end; the parent keeps only the
  // master end. fn may fill out (at most 1 MiB).
  void ForkAgent(const std::function<uint64_t(SyncEnd *agent, std::vector<uint8_t> *out)> &fn);
  // Closes the master end (what was sent is still delivered) and waits
  // for the agent and the relay.
  ChildResult Join();
  // Closes the master end (the agent sees the stream end).
  void CloseMaster();

  SyncEnd master;
  SyncEnd agent;

 private:
  pid_t relay_ = -1;
  pid_t child_ = -1;
  int resultFd_ = -1;
};

// ---- wire helpers ----------------------------------------------------------------------

using SyncBytes = std::vector<uint8_t>;
// A message header as it stands on the wire.
SyncBytes WireHeader(uint16_t type, uint16_t version, uint32_t length, uint32_t counter = 0);
SyncBytes WireU32(uint32_t v);
SyncBytes Cat(SyncBytes a, const SyncBytes &b);
// True when a captured line of the component contains needle.
bool LoggedText(const std::string &needle);

// A peer that writes script at once, then takes what the other side sends
// until the stream ends; the child's output is what it took.
void ForkScriptedPeer(SyncLink *link, const SyncBytes &script);

}  // namespace kzrtest

#endif  // KZR_SYNC_LINK_H
