// Crash safety of the key store's changes, over a master, a backup, a third
// backup and both extended copies:
// - a failure injected at each file step of a change in turn: a fresh start
//   afterwards loads the store as it was before the change or as the change
//   left it, nothing else, and an acknowledged change is always there;
// - a child process making changes and reporting each on a pipe, killed
//   (SIGKILL) at seeded random file steps: the next start loads a valid
//   store holding every acknowledged change, and the child's recorded file
//   steps show the master committed (renamed, directory synced) before any
//   copy is written;
// - on the disk, a child killed after a seeded random delay, whatever it
//   is doing: the next start finds every acknowledged change and leaves no
//   temporary beside the files;
// - on the disk, two processes sharing the files under one lock file, one
//   changing keys, one starting and finalising over and over: every change
//   is acknowledged and kept, and no temporary is left.
// The changes are the rows of one table.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kzr_api.h"
#include "kzr_ksf_fixture.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_mkf.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

constexpr uint32_t kImportFiles = 3;
constexpr uint32_t kFileKeys = 4;
constexpr uint32_t kMkfIter = 10;
const char kPwd[] = "crash-test-export-password";

// What a start loads: the key lines (sorted) and the root key's identity.
struct StoreState {
  std::vector<std::string> keys;
  std::string rk;  // version and salt
  bool operator==(const StoreState &o) const { return keys == o.keys && rk == o.rk; }
};

std::string Join(const std::vector<std::string> &v, char sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i == 0 ? "" : std::string(1, sep)) + v[i];
  return out;
}

std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

class CrashTest;

// One kind of change. apply makes change n on the running component and
// returns its code (0: acknowledged); isAfter tells whether a loaded state
// is what change n makes of the state before it.
struct Change {
  const char *name;
  uint64_t (*apply)(CrashTest *t, uint32_t n);
  bool (*isAfter)(const CrashTest *t, const StoreState &before, const StoreState &after,
                  uint32_t n);
};

class CrashTest : public TeeTest {
 protected:
  virtual bool OnDisk() const { return false; }
  void SetUp() override {
    TeeTest::SetUp();
    ctx->defaultRkCfg.rmkIter = 1;  // the derivation cost is not looked at here
    // The files live in memory where the machine has a memory file system
    // (a killed process loses nothing the kernel holds, and the runs do not
    // wait for the disk), or on the disk under the build tree.
    std::string tmpl =
        std::string(OnDisk() ? KZR_CRASH_DISK_DIR : "/dev/shm") + "/kzr_crash_XXXXXX";
    const char *made = mkdtemp(tmpl.data());
    dir_ = made != nullptr ? made : root->path();
    for (const char *n : {"ks", "ks.bak", "ks.bak3", "ks.ext", "ks.ext.bak"}) {
      names_.push_back(dir_ + "/" + n);
    }
    for (int i = 0; i < 3; i++) files_[i] = names_[i].c_str();
    for (int i = 0; i < 2; i++) ext_[i] = names_[3 + i].c_str();
    memset(&rec_, 0, sizeof(rec_));
    rec_.role = 1;
    rec_.ksfNames = files_;
    rec_.options = &options_;
    rec_.extLevel = 1;
    rec_.blockLen = 36;
    rec_.extNames = ext_;
    pwd_.assign(kPwd, kPwd + strlen(kPwd));
    NoteSecret(pwd_.data(), pwd_.size());
    CacCryptoUnInit(ctx);
    ASSERT_EQ(Start(), 0u);
    MakeImportFiles();
    // The store every run starts from.
    ASSERT_EQ(VbrnFinalizeEx(), 0u);
    for (const std::string &n : names_) remove(n.c_str());
    ASSERT_EQ(Start(), 0u);
    // A second, inactive key beside the active one, for activation and
    // removal to act on.
    uint32_t second = 0;
    ASSERT_EQ(MultiKzrCreateMk(ctx, domain_, &second), 0u);
    base_ = Current();
    ASSERT_EQ(VbrnFinalizeEx(), 0u);
    for (const std::string &n : names_) baseFiles_.push_back(ReadFileBytes(n));
  }
  void TearDown() override {
    FinalizeKzr(ctx, 1, 1, 0);
    if (dir_ != root->path()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    TeeTest::TearDown();
  }

 public:
  uint64_t Start() { return VbrnInitializeKzr(&rec_); }
  StoreState Current() const {
    StoreState s;
    if (ctx->ksfMem == nullptr) return s;
    s.keys = KeyList(ctx, ctx->ksfMem);
    std::sort(s.keys.begin(), s.keys.end());
    s.rk = std::to_string(ctx->ksfMem->rk.version) + ":" +
           ToHex(ctx->ksfMem->rk.salt, sizeof(ctx->ksfMem->rk.salt));
    return s;
  }
  std::string ImportPath(uint32_t n) const {
    return dir_ + "/export" + std::to_string(n % kImportFiles);
  }
  uint64_t Import(uint32_t n) {
    return MemImportMkFileEx(ctx, ImportPath(n).c_str(), pwd_.data(),
                             static_cast<uint32_t>(pwd_.size()), 1);
  }
  // The domain of the starting store's active key (the import files' too).
  uint32_t Domain() const { return domain_; }
  // The keys a store holds after importing file n.
  const std::vector<std::string> &FileKeys(uint32_t n) const { return fileKeys_[n % kImportFiles]; }
  void PutBaseFiles() {
    for (size_t i = 0; i < names_.size(); i++) WriteFileBytes(names_[i], baseFiles_[i]);
  }
  // The files of the directory that a replace left behind.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.c_str());
    while (d != nullptr) {
      struct dirent *e = readdir(d);
      if (e == nullptr) break;
      if (strstr(e->d_name, KZR_HOST_TMP_MARK) != nullptr) out.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return out;
  }
  const std::string &Dir() const { return dir_; }

 protected:
  // Export files of kFileKeys keys each, in the domain of the running
  // store's active key, and the keys a store holds after importing each.
  void MakeImportFiles() {
    uint32_t domain = 0;
    for (int32_t i = 0; i < KzrGetMkCount(); i++) {
      KzrMkInfo info;
      ASSERT_EQ(KzrGetMk(i, &info), 0u);
      if (info.status == 1) {
        domain = info.domainId;
        break;
      }
    }
    domain_ = domain;
    KzrKsfImage *live = ctx->ksfImage;
    for (uint32_t f = 0; f < kImportFiles; f++) {
      KzrKsfMem *m = nullptr;
      ASSERT_EQ(KzrNewKsfMem(ctx, ctx->ksfMem->rk.version, &m), 0u);
      ctx->ksfImage = &m->img;
      KzrDomainCfg d = {};
      d.domainId = domain;
      KzrKeyTypeCfg kt = {3, 32, 180, {}};
      for (uint32_t i = 0; i < kFileKeys; i++) {
        uint8_t key[32];
        for (uint32_t j = 0; j < sizeof(key); j++) key[j] = static_cast<uint8_t>(f * 71 + i * 29 + j * 7 + 3);
        NoteSecret(key, sizeof(key));
        ASSERT_EQ(CreateMkItemEx(ctx, m, &d, &kt, key, sizeof(key), 10 * f + i + 1, i == 0 ? 1 : 0,
                                 nullptr),
                  0u);
      }
      ctx->ksfImage = live;
      ASSERT_EQ(MkfExportMks(ctx, m->mkArr, 2, ImportPath(f).c_str(), pwd_.data(),
                             static_cast<uint32_t>(pwd_.size()), kMkfIter),
                0u);
      FreeKsfSnapshot(ctx, m);
      ASSERT_EQ(Import(f), 0u);
      fileKeys_[f] = Current().keys;
    }
  }

  std::string dir_;
  uint32_t domain_ = 0;
  std::vector<std::string> names_;
  const char *files_[3] = {};
  const char *ext_[2] = {};
  KzrBackupOptions options_ = {1, 0};
  KzrInitParam rec_;
  std::vector<uint8_t> pwd_;
  std::vector<std::string> fileKeys_[kImportFiles];
  StoreState base_;
  std::vector<std::vector<uint8_t>> baseFiles_;
};

// A key line of KeyList: domain, id, type, status, hash, key.
struct KeyLine {
  uint32_t domain = 0, id = 0, status = 0;
  std::string rest;  // everything but the status
};
KeyLine ParseKey(const std::string &line) {
  KeyLine k;
  std::vector<std::string> f = Split(line, ' ');
  if (f.size() < 6) return k;
  k.domain = static_cast<uint32_t>(std::stoul(f[0]));
  k.id = static_cast<uint32_t>(std::stoul(f[1]));
  k.status = static_cast<uint32_t>(std::stoul(f[3]));
  k.rest = f[0] + " " + f[1] + " " + f[2] + " " + f[4] + " " + f[5];
  return k;
}

// The smallest id of a key in the domain that is not active, or 0 (key ids
// start at 1).
uint32_t InactiveKey(uint32_t domain) {
  uint32_t best = 0;
  for (int32_t i = 0; i < KzrGetMkCount(); i++) {
    KzrMkInfo info;
    if (KzrGetMk(i, &info) == 0 && info.domainId == domain && info.status != 1 &&
        (best == 0 || info.keyId < best)) {
      best = info.keyId;
    }
  }
  return best;
}

// Activation: the same keys, one of the domain's inactive keys now its
// active one and the key active before no longer.
bool ActivatedOne(uint32_t domain, const StoreState &before, const StoreState &after) {
  if (after.rk != before.rk || after.keys.size() != before.keys.size()) return false;
  std::vector<std::string> b, a;
  uint32_t oldActive = 0, newActive = 0, actives = 0;
  for (const std::string &l : before.keys) {
    KeyLine k = ParseKey(l);
    b.push_back(k.rest);
    if (k.domain == domain && k.status == 1) oldActive = k.id;
  }
  for (const std::string &l : after.keys) {
    KeyLine k = ParseKey(l);
    a.push_back(k.rest);
    if (k.domain == domain && k.status == 1) {
      newActive = k.id;
      actives++;
    }
  }
  std::sort(b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a == b && actives == 1 && newActive != oldActive;
}

// Removal: exactly one inactive key of the domain gone, the rest as it was.
bool RemovedOne(uint32_t domain, const StoreState &before, const StoreState &after) {
  if (after.rk != before.rk || after.keys.size() + 1 != before.keys.size() ||
      !std::includes(before.keys.begin(), before.keys.end(), after.keys.begin(), after.keys.end())) {
    return false;
  }
  std::vector<std::string> gone;
  std::set_difference(before.keys.begin(), before.keys.end(), after.keys.begin(), after.keys.end(),
                      std::back_inserter(gone));
  if (gone.size() != 1) return false;
  KeyLine k = ParseKey(gone[0]);
  return k.domain == domain && k.status != 1;
}

// The changes: each file step of each is failed in turn, and the child
// makes them in a seeded random order.
const Change kChanges[] = {
    {"root-key update",
     [](CrashTest *t, uint32_t) {
       KzrCtx *c = GetKzrCtx();
       (void)t;
       return KsfUpdateRootKey(c, nullptr, c->ksfMem, c->ksfMem->rk.version, 0);
     },
     [](const CrashTest *, const StoreState &before, const StoreState &after, uint32_t) {
       return after.keys == before.keys && after.rk != before.rk;
     }},
    {"import", [](CrashTest *t, uint32_t n) { return t->Import(n); },
     [](const CrashTest *t, const StoreState &before, const StoreState &after, uint32_t n) {
       return after.keys == t->FileKeys(n) && after.rk == before.rk;
     }},
    // A new random key in the active key's domain: every key before it is
    // kept as it was, and there is exactly one more, in that domain.
    {"create",
     [](CrashTest *t, uint32_t) {
       uint32_t id = 0;
       return MultiKzrCreateMk(GetKzrCtx(), t->Domain(), &id);
     },
     [](const CrashTest *t, const StoreState &before, const StoreState &after, uint32_t) {
       if (after.rk != before.rk || after.keys.size() != before.keys.size() + 1 ||
           !std::includes(after.keys.begin(), after.keys.end(), before.keys.begin(), before.keys.end())) {
         return false;
       }
       std::vector<std::string> added;
       std::set_difference(after.keys.begin(), after.keys.end(), before.keys.begin(), before.keys.end(),
                           std::back_inserter(added));
       return added.size() == 1 && added[0].rfind(std::to_string(t->Domain()) + " ", 0) == 0;
     }},
    {"activation",
     [](CrashTest *t, uint32_t) {
       // With no inactive key (the child's earlier changes took them) there
       // is nothing to change, and the store stays as it was.
       uint32_t id = InactiveKey(t->Domain());
       return id == 0 ? uint64_t{0} : MultiKzrActivateMk(GetKzrCtx(), t->Domain(), id);
     },
     [](const CrashTest *t, const StoreState &before, const StoreState &after, uint32_t) {
       return ActivatedOne(t->Domain(), before, after);
     }},
    {"removal",
     [](CrashTest *t, uint32_t) {
       uint32_t id = InactiveKey(t->Domain());
       return id == 0 ? uint64_t{0} : MultiKzrRmvMk(GetKzrCtx(), t->Domain(), id);
     },
     [](const CrashTest *t, const StoreState &before, const StoreState &after, uint32_t) {
       return RemovedOne(t->Domain(), before, after);
     }},
};

// ---- a failure at every file step of each change ----------------------------------------

TEST_F(CrashTest, AFailureAtAnyFileStepLeavesTheStoreBeforeOrAfterTheChange) {
  const FsOp ops[] = {FsOp::kOpen,   FsOp::kWrite, FsOp::kFlush,  FsOp::kFsync,
                      FsOp::kRename, FsOp::kClose, FsOp::kRemove, FsOp::kLink};
  // Through unnamed files, and through named temporaries where the file
  // system has no unnamed files.
  for (bool unnamed : {true, false}) {
    for (uint32_t row = 0; row < sizeof(kChanges) / sizeof(kChanges[0]); row++) {
      const Change &ch = kChanges[row];
      SCOPED_TRACE(std::string(ch.name) + (unnamed ? "" : ", named temporaries"));
      // A run without failures counts the calls of each step.
      int calls[static_cast<int>(FsOp::kCount)] = {};
      PutBaseFiles();
      ASSERT_EQ(Start(), 0u);
      ASSERT_EQ(Current(), base_);
      {
        FaultFs fs;
        if (!unnamed) fs.NoUnnamedFiles();
        ASSERT_EQ(ch.apply(this, 1), 0u);
        for (FsOp op : ops) calls[static_cast<int>(op)] = fs.Calls(op);
      }
      ASSERT_TRUE(ch.isAfter(this, base_, Current(), 1));
      ASSERT_EQ(VbrnFinalizeEx(), 0u);
      int runs = 0, failed = 0;
      for (FsOp op : ops) {
        for (int nth = 1; nth <= calls[static_cast<int>(op)]; nth++) {
          SCOPED_TRACE(std::to_string(static_cast<int>(op)) + "/" + std::to_string(nth));
          PutBaseFiles();
          ASSERT_EQ(Start(), 0u);
          uint64_t ret;
          {
            FaultFs fs;
            if (!unnamed) fs.NoUnnamedFiles();
            fs.FailAt(op, nth);
            ret = ch.apply(this, 1);
          }
          const StoreState live = Current();
          if (ret == 0) {
            EXPECT_TRUE(ch.isAfter(this, base_, live, 1));
          } else {
            failed++;
            EXPECT_EQ(live, base_);  // a refused change leaves the running store
          }
          ASSERT_EQ(VbrnFinalizeEx(), 0u);
          ASSERT_EQ(Start(), 0u);
          const StoreState loaded = Current();
          if (ret == 0) {
            EXPECT_EQ(loaded, live);
          } else {
            EXPECT_TRUE(loaded == base_ || ch.isAfter(this, base_, loaded, 1));
          }
          // The start repaired every base copy to what it loaded.
          const std::vector<uint8_t> master = ReadFileBytes(names_[0]);
          EXPECT_EQ(ReadFileBytes(names_[1]), master);
          EXPECT_EQ(ReadFileBytes(names_[2]), master);
          ASSERT_EQ(VbrnFinalizeEx(), 0u);
          runs++;
        }
      }
      EXPECT_GT(runs, 20);
      EXPECT_GT(failed, 0);
    }
  }
}

// ---- a child killed at random moments ----------------------------------------------------

// The child's report: one line per file step ("S op path"), per change
// begun ("B row n") and per change returned ("A row n code rk keys"). Each
// line is one write of at most a few hundred bytes, so it reaches the pipe
// whole or not at all.
void Report(int fd, const std::string &line) {
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
}

// A state in one field per root key and key list: the spaces of the key
// lines become commas.
std::string StateText(const StoreState &s) {
  std::string keys = Join(s.keys, '|');
  std::replace(keys.begin(), keys.end(), ' ', ',');
  return s.rk + " " + keys;
}

StoreState ParseState(const std::string &rk, const std::string &keys) {
  StoreState s;
  s.rk = rk;
  s.keys = Split(keys, '|');
  for (std::string &k : s.keys) std::replace(k.begin(), k.end(), ',', ' ');
  return s;
}

void StepToPipe(const FsStep &s, void *arg) {
  Report(*static_cast<int *>(arg), "S " + s.op + " " + (s.path.empty() ? "-" : s.path));
}

// The child goes on with the component the parent started: the store it
// holds is what a start loaded from the files.
[[noreturn]] void RunChild(CrashTest *t, int fd, uint32_t seed) {
  // Nothing the child logs is looked at: every page it writes is a copy.
  KzrHostSetLogForward(nullptr);
  std::mt19937 rng(seed);
  FaultFs fs;
  fs.SetSink(StepToPipe, &fd);
  const uint32_t rows = sizeof(kChanges) / sizeof(kChanges[0]);
  for (uint32_t i = 0; i < 40; i++) {
    uint32_t row = rng() % rows, n = rng() % 1000;
    Report(fd, "B " + std::to_string(row) + " " + std::to_string(n));
    uint64_t ret = kChanges[row].apply(t, n);
    Report(fd, "A " + std::to_string(row) + " " + std::to_string(n) + " " + std::to_string(ret) +
                   " " + StateText(t->Current()));
  }
  _exit(0);
}

struct ChildRun {
  std::vector<std::string> lines;
  int status = 0;
};

// Forks the child, kills it once it has reported killAt file steps, and
// collects everything it reported.
ChildRun RunAndKill(CrashTest *t, uint32_t seed, int killAt) {
  ChildRun run;
  int p[2];
  if (pipe(p) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    RunChild(t, p[1], seed);
  }
  close(p[1]);
  std::string buf;
  char chunk[4096];
  int steps = 0;
  bool killed = false;
  for (;;) {
    ssize_t r = read(p[0], chunk, sizeof(chunk));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(chunk, static_cast<size_t>(r));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      run.lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      if (run.lines.back().rfind("S ", 0) == 0 && ++steps == killAt && !killed) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  close(p[0]);
  if (!killed) kill(pid, SIGKILL);
  waitpid(pid, &run.status, 0);
  return run;
}

TEST_F(CrashTest, AChildKilledAtRandomMomentsLeavesEveryAcknowledgedChange) {
  // Master, backup and third backup: the extended copies add steps, not
  // cases, and a few hundred children must stay quick.
  rec_.extLevel = 0;
  rec_.blockLen = 0;
  rec_.extNames = nullptr;
  const std::string copies[] = {names_[1], names_[2]};
  PutBaseFiles();
  ASSERT_EQ(Start(), 0u);
  StoreState state = Current();
  ASSERT_EQ(state, base_);
  std::mt19937 rng(20240506);
  int inFlight = 0, afterLoaded = 0;
  for (int iter = 0; iter < 200; iter++) {
    SCOPED_TRACE("kill " + std::to_string(iter));
    KzrHostRecordClear();
    const int killAt = 1 + static_cast<int>(rng() % 80);
    ChildRun run = RunAndKill(this, rng(), killAt);
    ASSERT_TRUE(WIFSIGNALED(run.status) || (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0))
        << run.status;
    // What the child acknowledged last, and the change it was making.
    StoreState acked = state;
    int pendingRow = -1;
    uint32_t pendingN = 0;
    // Steps of the change being made: the master's replace and directory
    // sync come before any copy is opened for writing.
    bool masterRenamed = false, masterSynced = false;
    for (const std::string &l : run.lines) {
      std::vector<std::string> f = Split(l, ' ');
      if (f[0] == "B") {
        pendingRow = std::stoi(f[1]);
        pendingN = static_cast<uint32_t>(std::stoul(f[2]));
        masterRenamed = masterSynced = false;
      } else if (f[0] == "A") {
        ASSERT_EQ(f[3], "0") << kChanges[pendingRow].name;
        acked = ParseState(f[4], f.size() > 5 ? f[5] : "");
        ASSERT_TRUE(kChanges[pendingRow].isAfter(this, state, acked, pendingN) || acked == state)
            << kChanges[pendingRow].name;
        state = acked;
        pendingRow = -1;
      } else if (f[0] == "S" && pendingRow >= 0) {
        const std::string &op = f[1], &path = f[2];
        if (op == "rename" && path == names_[0]) masterRenamed = true;
        if (op == "dirfsync" && masterRenamed) masterSynced = true;
        for (const std::string &c : copies) {
          if (op == "open" && path.rfind(c + ".", 0) == 0) {
            ASSERT_TRUE(masterRenamed && masterSynced) << "copy " << c << " opened first";
          }
        }
      }
    }
    // The next start loads the acknowledged state or what the change in
    // flight made of it. The parent's own component, left as it was when
    // the child was forked, is stopped first.
    ASSERT_EQ(VbrnFinalizeEx(), 0u);
    ASSERT_EQ(Start(), 0u);
    const StoreState loaded = Current();
    if (pendingRow >= 0) inFlight++;
    if (!(loaded == acked)) {
      ASSERT_GE(pendingRow, 0) << "an acknowledged change is lost";
      ASSERT_TRUE(kChanges[pendingRow].isAfter(this, acked, loaded, pendingN))
          << kChanges[pendingRow].name;
      afterLoaded++;
    }
    state = loaded;
  }
  EXPECT_GT(inFlight, 0);
  RecordProperty("killed_in_flight", inFlight);
  RecordProperty("loaded_in_flight_change", afterLoaded);
}

// ---- on the disk: kills at random instants ------------------------------------------

class DiskCrashTest : public CrashTest {
 protected:
  bool OnDisk() const override { return true; }
  // Master, backup and third backup.
  void OnlyBaseCopies() {
    rec_.extLevel = 0;
    rec_.blockLen = 0;
    rec_.extNames = nullptr;
  }
};

// A child of the running component making changes in a seeded random
// order, reporting each begun ("B row n") and returned ("A row n code rk
// keys") on fd; the writes of a line are whole (see Report). It stops after
// `changes` changes, or runs until killed when that is 0.
[[noreturn]] void RunChanges(CrashTest *t, int fd, uint32_t seed, uint32_t changes) {
  KzrHostSetLogForward(nullptr);
  std::mt19937 rng(seed);
  const uint32_t rows = sizeof(kChanges) / sizeof(kChanges[0]);
  for (uint32_t i = 0; changes == 0 || i < changes; i++) {
    uint32_t row = rng() % rows, n = rng() % 1000;
    Report(fd, "B " + std::to_string(row) + " " + std::to_string(n));
    uint64_t ret = kChanges[row].apply(t, n);
    Report(fd, "A " + std::to_string(row) + " " + std::to_string(n) + " " + std::to_string(ret) +
                   " " + StateText(t->Current()));
  }
  (void)VbrnFinalizeEx();
  _exit(0);
}

// Reads the lines of every fd until all of them reach their end.
std::vector<std::vector<std::string>> ReadAll(const std::vector<int> &fds) {
  std::vector<std::vector<std::string>> lines(fds.size());
  std::vector<std::string> bufs(fds.size());
  std::vector<bool> open(fds.size(), true);
  size_t left = fds.size();
  while (left > 0) {
    std::vector<pollfd> p;
    std::vector<size_t> at;
    for (size_t i = 0; i < fds.size(); i++) {
      if (open[i]) {
        p.push_back({fds[i], POLLIN, 0});
        at.push_back(i);
      }
    }
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t k = 0; k < p.size(); k++) {
      if (p[k].revents == 0) continue;
      size_t i = at[k];
      char chunk[4096];
      ssize_t r = read(fds[i], chunk, sizeof(chunk));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        open[i] = false;
        left--;
        continue;
      }
      bufs[i].append(chunk, static_cast<size_t>(r));
      size_t nl;
      while ((nl = bufs[i].find('\n')) != std::string::npos) {
        lines[i].push_back(bufs[i].substr(0, nl));
        bufs[i].erase(0, nl + 1);
      }
    }
  }
  return lines;
}

// What a child's lines say: the last acknowledged state and the change in
// flight when it stopped, checked against the table as they are read.
struct Progress {
  StoreState acked;
  int pendingRow = -1;
  uint32_t pendingN = 0;
  std::set<std::string> states;  // every state the child held, as text
};

void Follow(const CrashTest *t, const std::vector<std::string> &lines, Progress *p) {
  p->states.insert(StateText(p->acked));
  for (const std::string &l : lines) {
    std::vector<std::string> f = Split(l, ' ');
    if (f[0] == "B") {
      p->pendingRow = std::stoi(f[1]);
      p->pendingN = static_cast<uint32_t>(std::stoul(f[2]));
    } else if (f[0] == "A") {
      ASSERT_GE(p->pendingRow, 0);
      ASSERT_EQ(f[3], "0") << kChanges[p->pendingRow].name;
      StoreState next = ParseState(f[4], f.size() > 5 ? f[5] : "");
      ASSERT_TRUE(kChanges[p->pendingRow].isAfter(t, p->acked, next, p->pendingN) ||
                  next == p->acked)
          << kChanges[p->pendingRow].name;
      p->acked = next;
      p->states.insert(StateText(next));
      p->pendingRow = -1;
    }
  }
}

TEST_F(DiskCrashTest, AChildKilledAtRandomInstantsLeavesEveryChangeAndNoTemporary) {
  OnlyBaseCopies();
  PutBaseFiles();
  ASSERT_EQ(Start(), 0u);
  StoreState state = Current();
  ASSERT_EQ(state, base_);
  std::mt19937 rng(20261217);
  int inFlight = 0;
  for (int iter = 0; iter < 300; iter++) {
    SCOPED_TRACE("kill " + std::to_string(iter));
    KzrHostRecordClear();
    // Up to 40 ms: a change here takes a few milliseconds of writes and
    // syncs, so the kill falls into every part of one.
    const useconds_t delay = static_cast<useconds_t>(rng() % 40000);
    const uint32_t seed = rng();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      RunChanges(this, p[1], seed, 0);
    }
    close(p[1]);
    usleep(delay);
    kill(pid, SIGKILL);
    std::vector<std::vector<std::string>> lines = ReadAll({p[0]});
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    Progress prog;
    prog.acked = state;
    Follow(this, lines[0], &prog);
    if (HasFatalFailure()) return;
    // The parent's component, as it was at the fork, stops; a new start
    // loads what the files hold.
    ASSERT_EQ(VbrnFinalizeEx(), 0u);
    ASSERT_EQ(Start(), 0u);
    const StoreState loaded = Current();
    if (prog.pendingRow >= 0) inFlight++;
    if (!(loaded == prog.acked)) {
      ASSERT_GE(prog.pendingRow, 0) << "an acknowledged change is lost";
      ASSERT_TRUE(kChanges[prog.pendingRow].isAfter(this, prog.acked, loaded, prog.pendingN))
          << kChanges[prog.pendingRow].name;
    }
    ASSERT_EQ(Temporaries(), std::vector<std::string>{}) << "left after the start";
    state = loaded;
  }
  EXPECT_GT(inFlight, 0);
  RecordProperty("killed_in_flight", inFlight);
}

// ---- on the disk: two processes on one directory -------------------------------------

TEST_F(DiskCrashTest, TwoProcessesOnOneDirectoryKeepEveryChange) {
  OnlyBaseCopies();
  PutBaseFiles();
  // Both processes take the key-store lock through one lock file.
  const std::string lockFile = Dir() + "/ks.lock";
  KzrHostOptions opt = {};
  opt.seededEntropy = 1;
  opt.entropySeed = 7;
  opt.record = 1;
  opt.procLockPath = lockFile.c_str();
  ASSERT_EQ(KzrHostRegister(&opt), 0u);
  ASSERT_EQ(Start(), 0u);
  Progress writer;
  writer.acked = Current();
  ASSERT_EQ(writer.acked, base_);
  ASSERT_EQ(VbrnFinalizeEx(), 0u);
  int wp[2], sp[2], stop[2];
  ASSERT_EQ(pipe(wp), 0);
  ASSERT_EQ(pipe(sp), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t w = fork();
  ASSERT_GE(w, 0);
  if (w == 0) {
    close(wp[0]);
    close(sp[0]);
    close(sp[1]);
    close(stop[0]);
    close(stop[1]);
    if (Start() != 0) _exit(4);
    RunChanges(this, wp[1], 99, 80);
  }
  pid_t s = fork();
  ASSERT_GE(s, 0);
  if (s == 0) {
    // Starts and stops until the parent closes the stop pipe, reporting
    // each start's state ("L code rk keys").
    KzrHostSetLogForward(nullptr);
    close(wp[0]);
    close(wp[1]);
    close(sp[0]);
    close(stop[1]);
    for (;;) {
      uint64_t ret = Start();
      Report(sp[1], "L " + std::to_string(ret) + " " + StateText(Current()));
      if (VbrnFinalizeEx() != 0) _exit(5);
      pollfd pf = {stop[0], POLLIN, 0};
      if (poll(&pf, 1, 0) > 0) _exit(0);  // end of file: the writer is done
    }
  }
  close(wp[1]);
  close(sp[1]);
  close(stop[0]);
  std::vector<std::string> writerLines = ReadAll({wp[0]})[0];
  close(wp[0]);
  int status = 0;
  ASSERT_EQ(waitpid(w, &status, 0), w);
  close(stop[1]);
  std::vector<std::string> starterLines = ReadAll({sp[0]})[0];
  close(sp[0]);
  int sstatus = 0;
  ASSERT_EQ(waitpid(s, &sstatus, 0), s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(WIFEXITED(sstatus) && WEXITSTATUS(sstatus) == 0) << sstatus;
  // Every change was acknowledged (a temporary removed under the writer
  // would have failed its rename and the change).
  Follow(this, writerLines, &writer);
  if (HasFatalFailure()) return;
  EXPECT_EQ(writer.pendingRow, -1);
  int changes = 0;
  for (const std::string &l : writerLines) changes += l.rfind("A ", 0) == 0;
  EXPECT_EQ(changes, 80);
  // Each start loaded a state the writer held, before or after one change.
  ASSERT_FALSE(starterLines.empty());
  for (const std::string &l : starterLines) {
    std::vector<std::string> f = Split(l, ' ');
    ASSERT_EQ(f[1], "0") << l;
    std::string text = f[2] + " " + (f.size() > 3 ? f[3] : "");
    EXPECT_TRUE(writer.states.count(text) == 1) << "a start loaded a state never written: " << l;
  }
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(Current(), writer.acked);
  RecordProperty("starts", static_cast<int>(starterLines.size()));
}

// ---- the erase ------------------------------------------------------------------------

// What a writer killed between naming a whole copy and renaming it leaves
// beside every file is gone after the erase with the copies: no file of the
// directory reads as a store.
TEST_F(DiskCrashTest, AfterTheEraseNoFileReadsAsAStore) {
  PutBaseFiles();
  ASSERT_EQ(Start(), 0u);
  const std::vector<uint8_t> store = ReadFileBytes(names_[0]);
  for (const std::string &n : names_) WriteFileBytes(n + ".kzrtmp.Xy12z9", store);
  const std::string tmp = names_[1] + ".kzrtmp.Xy12z9";
  ASSERT_NE(RunKsfReader({"read", tmp, "--material", KZR_TEST_RK_MATERIAL}), "ERROR");
  ASSERT_EQ(Temporaries().size(), names_.size());
  ASSERT_EQ(KzrSecureEraseKeystore(), 0u);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  DIR *d = opendir(Dir().c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    files++;
    EXPECT_EQ(RunKsfReader({"read", Dir() + "/" + e->d_name, "--material", KZR_TEST_RK_MATERIAL}),
              "ERROR")
        << e->d_name;
  }
  closedir(d);
  EXPECT_GT(files, 0);  // the export files of the fixture
}

}  // namespace
}  // namespace kzrtest
