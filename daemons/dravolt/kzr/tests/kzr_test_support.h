// Test support of the key-management component: a fault-injecting wrapper
// of kzr_host's file system calls that records the durable steps, an
// allocator for the memory slots that searches every freed block for plain
// key bytes, and set-up of the default context.
#ifndef KZR_TEST_SUPPORT_H
#define KZR_TEST_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "kzr_default.h"
#include "kzr_host.h"

namespace kzrtest {

// ---- fault-injecting file system ----------------------------------------------

enum class FsOp { kOpen, kWrite, kFlush, kFsync, kRename, kClose, kRemove, kLink, kCount };

struct FsStep {
  // "open", "write", "flush", "fsync", "dirfsync", "link", "rename", "close", "remove"
  std::string op;
  // open (an unnamed file: "<target>.kzrtmp.(unnamed)"), link (the new
  // name), rename (target), remove
  std::string path;
  int64_t offset = -1;  // write: position before the write
  size_t size = 0;      // write: bytes asked for
  uint8_t first = 0;    // write: first byte
};

class FaultFs {
 public:
  FaultFs();   // installs itself into kzr_host
  ~FaultFs();  // restores the real calls
  // Fail the nth (1-based) call of op from now on counting; 0 never.
  void FailAt(FsOp op, int nth) { failAt_[static_cast<int>(op)] = nth; }
  // The nth write writes only half of what it was asked.
  void ShortWriteAt(int nth) { shortWriteAt_ = nth; }
  // Unnamed files (O_TMPFILE) fail with EOPNOTSUPP, as on a file system
  // without them.
  void NoUnnamedFiles() { noUnnamed_ = true; }
  std::vector<FsStep> Steps() const;
  // The durable ops of the recorded steps (write, fsync, link, rename,
  // dirfsync), in order, runs of writes as one.
  std::vector<std::string> Durable() const;
  int Calls(FsOp op) const { return calls_[static_cast<int>(op)]; }
  // Called with every step as it is recorded (a child process reports its
  // steps on a pipe through it); null: none.
  void SetSink(void (*sink)(const FsStep &step, void *arg), void *arg) {
    sink_ = sink;
    sinkArg_ = arg;
  }

  static FaultFs *current;
  bool Hit(FsOp op);
  void Record(FsStep s);
  int shortWriteAt_ = 0;
  int writes_ = 0;
  bool noUnnamed_ = false;

 private:
  int failAt_[static_cast<int>(FsOp::kCount)] = {};
  int calls_[static_cast<int>(FsOp::kCount)] = {};
  std::vector<FsStep> steps_;
  KzrHostSysOps ops_;
  void (*sink_)(const FsStep &, void *) = nullptr;
  void *sinkArg_ = nullptr;
};

// ---- key-searching allocator ---------------------------------------------------

// Memory slots whose free searches the whole block for the registered byte
// strings; a hit means a plain key was released without being cleared.
void ScanAllocReset();
void ScanAllocRegister(const uint8_t *bytes, size_t len);
size_t ScanAllocHits();
size_t ScanAllocLive();
VbrnMemCallbacks ScanAllocCallbacks();

// ---- context set-up -------------------------------------------------------------

// Puts the default context back to its start state (built-in memory
// functions, no callbacks, no locks, no adapter context).
void ResetKzrCtx();
// Resets, registers kzr_host (recording, seeded entropy), creates the
// adapter context and the lock table.
void SetUpKzr(bool withRandom = false);
void TearDownKzr();
// The captured log texts (without the stamp) of tag, in order.
std::vector<std::string> LoggedTexts(const char *tag = "VBRN_VLT");
std::vector<uint8_t> FromHex(const char *hex);
std::string ToHex(const uint8_t *p, size_t n);
// A fixed UTC time for log stamps: 2024-05-06 07:08:09, a Monday.
int FixedGmTime(const time_t *t, struct tm *out);

}  // namespace kzrtest

#endif  // KZR_TEST_SUPPORT_H
namespace kzrtest {
// Size asked for a block of the key-searching allocator.
size_t ScanAllocSize(const void *ptr);
}  // namespace kzrtest

// ---- secret-free log check ------------------------------------------------------
//
// Every test program linking this support checks, at the end of each test,
// that no log line the component wrote during the test (captured through
// kzr_host's log sink, VBRN_VLT and VBRN_VLT_CAC alike) holds a secret the
// test support saw: plain master keys, root-key materials, root master
// keys, passwords and work keys noted below, and the deployment's root-key
// material. A line holds a secret when it contains the whole secret raw, 16
// of its bytes raw, or 8 of its bytes as hex in either case. The check
// fails the test and names the line.
struct KzrKsfMem;
namespace kzrtest {
// Remembers a secret of the running test (at least 8 bytes; shorter ones
// are ignored, as they would match ordinary text).
void NoteSecret(const uint8_t *bytes, size_t len);
// Notes every plain master key, the plain root-key materials and (versions
// 1 and 2) the root master key of image.
void NoteStoreSecrets(KzrCtx *ctx, const KzrKsfMem *image);
// The captured lines holding a noted secret, each prefixed with what it
// holds.
std::vector<std::string> SecretLogFindings();
// Adds a failure to the running test for every such line.
void ExpectNoSecretLogged();
// Forgets the captured lines and the noted secrets (done at every test's
// start) and installs the capture again.
void SecretLogReset();
}  // namespace kzrtest
