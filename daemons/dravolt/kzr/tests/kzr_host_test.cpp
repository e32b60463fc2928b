// The host callback set: symbolic links refused, file modes, the crash-safe
// mode-1 replace (unnamed file and named fallback) with injected faults, the
// clean-up of stale temporaries, in-place mode 2, and the other slots.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "kzr_test_support.h"

using namespace kzrtest;

namespace {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzr_host_XXXXXX";
    dir = mkdtemp(tmpl);
    target = dir + "/ksf";
    Write(target, "old contents");
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  static void Write(const std::string &p, const std::string &s) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << s;
  }
  static std::string Read(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Names in the directory other than the target: leftover temporaries.
  std::vector<std::string> Others() {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "ksf" && n != "link") out.push_back(n);
    }
    closedir(d);
    return out;
  }
  std::string dir, target;
};

TEST_F(HostTest, SymbolicLinksRefusedInEveryMode) {
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (uint32_t mode : {0u, 1u, 2u}) {
    EXPECT_EQ(KzrHostFopen(link.c_str(), mode), nullptr) << mode;
  }
  EXPECT_EQ(Read(target), "old contents");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link was not replaced either
  EXPECT_TRUE(Others().empty());
  EXPECT_EQ(KzrHostFopen(target.c_str(), 3), nullptr);
  EXPECT_EQ(KzrHostFopen((dir + "/missing").c_str(), 0), nullptr);
  EXPECT_EQ(KzrHostFopen((dir + "/missing").c_str(), 2), nullptr);  // mode 2 never creates
}

TEST_F(HostTest, CreatedFilesAre0600UnderUmaskZero) {
  mode_t old = umask(0);
  chmod(target.c_str(), 0644);
  for (const std::string &p : {target, dir + "/fresh"}) {
    void *f = KzrHostFopen(p.c_str(), 1);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(KzrHostFwrite("new", 3, f), 1);
    ASSERT_EQ(KzrHostFflush(f), 0);
    ASSERT_EQ(KzrHostFclose(f), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    EXPECT_EQ(Read(p), "new");
  }
  umask(old);
}

// Mode 1 writes through an unnamed file where the file system has them, and
// through a temporary named from the start where it does not (the seam makes
// O_TMPFILE fail with EOPNOTSUPP).
struct ReplacePath {
  const char *name;
  bool unnamed;
};
const ReplacePath kPaths[] = {{"unnamed file", true}, {"named temporary", false}};

TEST_F(HostTest, ReaderSeesTheOldFileDuringAModeOneWrite) {
  for (const ReplacePath &path : kPaths) {
    SCOPED_TRACE(path.name);
    Write(target, "old contents");
    FaultFs fs;
    if (!path.unnamed) fs.NoUnnamedFiles();
    void *f = KzrHostFopen(target.c_str(), 1);
    ASSERT_NE(f, nullptr);
    // Until the commit nothing but the target has a name on the unnamed
    // path; the fallback's temporary is there from the open.
    EXPECT_EQ(Others().size(), path.unnamed ? 0u : 1u);
    ASSERT_EQ(KzrHostFwrite("new contents, longer", 20, f), 1);
    ASSERT_EQ(KzrHostFflush(f), 0);
    EXPECT_EQ(Read(target), "old contents");
    void *r = KzrHostFopen(target.c_str(), 0);
    ASSERT_NE(r, nullptr);
    char buf[12];
    EXPECT_EQ(KzrHostFread(buf, 12, r), 1);
    EXPECT_EQ(std::string(buf, 12), "old contents");
    ASSERT_EQ(KzrHostFclose(f), 0);
    EXPECT_EQ(Read(target), "new contents, longer");
    // An open reader keeps the file it opened.
    ASSERT_EQ(KzrHostFseek(r, 0, 0), 0);
    EXPECT_EQ(KzrHostFread(buf, 12, r), 1);
    EXPECT_EQ(std::string(buf, 12), "old contents");
    EXPECT_EQ(KzrHostFclose(r), 0);
    // The unnamed file is named only after its content is synced.
    EXPECT_EQ(fs.Durable(),
              path.unnamed ? (std::vector<std::string>{"write", "fsync", "link", "rename", "dirfsync"})
                           : (std::vector<std::string>{"write", "fsync", "rename", "dirfsync"}));
    const std::vector<FsStep> steps = fs.Steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0].op, "open");
    EXPECT_EQ(steps[0].path.find("(unnamed)") != std::string::npos, path.unnamed) << steps[0].path;
    EXPECT_TRUE(Others().empty());
  }
}

TEST_F(HostTest, FailedModeOneWritesLeaveTheOldTarget) {
  struct Case {
    const char *name;
    FsOp op;  // kCount: no fault
    int nth;
    int shortWrite;
    bool flushAtEnd;
    bool writeAfterFlush;
  };
  const Case cases[] = {
      {"write fails", FsOp::kWrite, 2, 0, true, false},
      {"short write", FsOp::kCount, 0, 2, true, false},
      {"flush fails", FsOp::kFlush, 1, 0, true, false},
      {"fsync fails", FsOp::kFsync, 1, 0, true, false},
      {"no final flush", FsOp::kCount, 0, 0, false, false},
      {"write after the last flush", FsOp::kCount, 0, 0, true, true},
      {"naming fails", FsOp::kLink, 1, 0, true, false},
      {"rename fails", FsOp::kRename, 1, 0, true, false},
      {"close fails", FsOp::kClose, 1, 0, true, false},
  };
  for (const ReplacePath &path : kPaths) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.name);
      FaultFs fs;
      if (!path.unnamed) fs.NoUnnamedFiles();
      if (c.op != FsOp::kCount) fs.FailAt(c.op, c.nth);
      if (c.shortWrite) fs.ShortWriteAt(c.shortWrite);
      void *f = KzrHostFopen(target.c_str(), 1);
      ASSERT_NE(f, nullptr);
      bool ok = KzrHostFwrite("part one;", 9, f) == 1;
      ok = (KzrHostFwrite("part two;", 9, f) == 1) && ok;
      if (c.flushAtEnd) ok = (KzrHostFflush(f) == 0) && ok;
      if (c.writeAfterFlush) KzrHostFwrite("x", 1, f);
      if (c.op == FsOp::kWrite || c.shortWrite) {
        EXPECT_FALSE(ok);
        EXPECT_NE(KzrHostFerrno(f), 0);
      }
      // The named temporary has no naming step to fail: it commits.
      const bool commits = c.op == FsOp::kLink && !path.unnamed;
      EXPECT_EQ(KzrHostFclose(f), commits ? 0 : -1);
      EXPECT_EQ(Read(target), commits ? "part one;part two;" : "old contents");
      EXPECT_TRUE(Others().empty());
      if (!commits) {
        for (const FsStep &s : fs.Steps()) EXPECT_NE(s.op, "rename") << "committed";
      }
      Write(target, "old contents");
    }
  }
}

// A table written before the unnamed-file members existed (the seven older
// members, the two later ones null): the replace runs, the null members
// taking the real calls, and the caller's members are the ones called.
int g_oldRenames = 0;
int OldRename(const char *from, const char *to) {
  g_oldRenames++;
  return rename(from, to);
}

TEST_F(HostTest, AShortTableTakesTheRealCallsForItsMissingMembers) {
  const KzrHostSysOps *real = KzrHostRealSysOps();
  KzrHostSysOps old = {};
  old.open = real->open;
  old.write = real->write;
  old.flush = real->flush;
  old.fsync = real->fsync;
  old.rename = OldRename;
  old.close = real->close;
  old.unlink = real->unlink;
  ASSERT_EQ(old.openUnnamed, nullptr);
  ASSERT_EQ(old.link, nullptr);
  struct Installed {
    explicit Installed(const KzrHostSysOps *o) { KzrHostSetSysOps(o); }
    ~Installed() { KzrHostSetSysOps(nullptr); }
  };
  g_oldRenames = 0;
  {
    Installed in(&old);
    void *f = KzrHostFopen(target.c_str(), 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KzrHostFwrite("new contents", 12, f), 1);
    EXPECT_EQ(KzrHostFflush(f), 0);
    EXPECT_EQ(KzrHostFclose(f), 0);
  }
  EXPECT_EQ(Read(target), "new contents");
  EXPECT_EQ(g_oldRenames, 1);
  EXPECT_TRUE(Others().empty());
}

// The clean-up of stale temporaries: every "<target>.kzrtmp.*" is
// overwritten and removed; a link of such a name is removed without
// touching what it points to; other names stay.
TEST_F(HostTest, CleanTempRemovesTheTargetsTemporariesOnly) {
  const std::string outside = dir + "/outside";
  Write(outside, "not ours");
  Write(target + ".kzrtmp.a1B2c3", "a whole key store");
  Write(target + ".kzrtmp.zzzzzz", std::string(10000, 'k'));
  ASSERT_EQ(symlink(outside.c_str(), (target + ".kzrtmp.link00").c_str()), 0);
  const std::vector<std::string> stay = {"ksf.kzrtmp", "ksfx.kzrtmp.a1B2c3", "other.kzrtmp.a1B2c3"};
  for (const std::string &n : stay) Write(dir + "/" + n, "stays");
  // An open descriptor sees the bytes of a removed temporary: zeros.
  int fd = open((target + ".kzrtmp.zzzzzz").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FaultFs fs;
  EXPECT_EQ(KzrHostCleanTemp(target.c_str()), 0);
  std::string seen(10000, 'x');
  ASSERT_EQ(pread(fd, seen.data(), seen.size(), 0), 10000);
  close(fd);
  EXPECT_EQ(seen, std::string(10000, '\0'));
  EXPECT_EQ(Read(outside), "not ours");
  std::vector<std::string> left = Others();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = stay;
  want.push_back("outside");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(Read(target), "old contents");
  int removes = 0;
  for (const FsStep &s : fs.Steps()) removes += s.op == "remove";
  EXPECT_EQ(removes, 3);
  // Nothing to do, a missing directory, or no name: 0, 0, -1.
  EXPECT_EQ(KzrHostCleanTemp(target.c_str()), 0);
  EXPECT_EQ(KzrHostCleanTemp((dir + "/missing/ksf").c_str()), 0);
  EXPECT_EQ(KzrHostCleanTemp(""), -1);
}

TEST_F(HostTest, ModeTwoWritesInPlaceAndSyncs) {
  FaultFs fs;
  void *f = KzrHostFopen(target.c_str(), 2);
  ASSERT_NE(f, nullptr);
  char buf[3];
  ASSERT_EQ(KzrHostFread(buf, 3, f), 1);
  EXPECT_EQ(std::string(buf, 3), "old");
  ASSERT_EQ(KzrHostFseek(f, 0, 0), 0);
  ASSERT_EQ(KzrHostFwrite("NEW", 3, f), 1);
  ASSERT_EQ(KzrHostFflush(f), 0);
  EXPECT_EQ(Read(target), "NEW contents");
  ASSERT_EQ(KzrHostFseek(f, 0, 2), 0);
  EXPECT_EQ(KzrHostFtell(f), 12);
  int eof = 0;
  EXPECT_EQ(KzrHostFread(buf, 1, f), 0);
  EXPECT_EQ(KzrHostFeof(f, &eof), 0);
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(KzrHostFclose(f), 0);
  int fsyncs = 0;
  for (const FsStep &s : fs.Steps()) fsyncs += s.op == "fsync";
  EXPECT_EQ(fsyncs, 2);  // the flush and the close
  EXPECT_EQ(KzrHostFeof(nullptr, &eof), -1);
  EXPECT_EQ(KzrHostFerrno(nullptr), -1);
  EXPECT_EQ(KzrHostFseek(nullptr, 0, 0), -1);
  EXPECT_EQ(KzrHostFclose(nullptr), -1);
}

TEST_F(HostTest, RemoveExistsAndReadMode) {
  EXPECT_EQ(KzrHostFexist(target.c_str()), 1);
  void *f = KzrHostFopen(target.c_str(), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KzrHostFwrite("x", 1, f), 0);  // read-only handle
  EXPECT_EQ(KzrHostFflush(f), 0);
  EXPECT_EQ(KzrHostFclose(f), 0);
  EXPECT_EQ(KzrHostFremove(target.c_str()), 0);
  EXPECT_EQ(KzrHostFexist(target.c_str()), 0);
  EXPECT_EQ(KzrHostFremove(target.c_str()), -1);
}

TEST(HostServices, EntropyLocksTimeAndLogForwarding) {
  ResetKzrCtx();
  KzrHostOptions opt = {};
  opt.seededEntropy = 1;
  opt.entropySeed = 7;
  VbrnCallbackTable t;
  KzrHostFillTable(&t, &opt);
  uint8_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(KzrHostGetEntropy(&a, 64), 1);
  KzrHostFillTable(&t, &opt);  // the same seed again
  ASSERT_EQ(KzrHostGetEntropy(&b, 64), 1);
  EXPECT_EQ(memcmp(a, b, 64), 0);
  KzrHostCleanupEntropy(a, 64);
  KzrHostCleanupEntropy(b, 64);
  opt.seededEntropy = 0;
  KzrHostFillTable(&t, &opt);
  ASSERT_EQ(KzrHostGetEntropy(&a, 64), 1);  // from /dev/random
  KzrHostCleanupEntropy(a, 64);
  EXPECT_EQ(t.rng.getRandomNum, nullptr);
  opt.withRandom = 1;
  KzrHostFillTable(&t, &opt);
  EXPECT_NE(t.rng.getRandomNum, nullptr);
  EXPECT_EQ(t.mem.alloc, nullptr);  // no memory callbacks

  void *lock = nullptr;
  ASSERT_EQ(KzrHostLockCreate(&lock), 1);
  EXPECT_EQ(KzrHostLock(lock), 0);
  EXPECT_EQ(KzrHostUnlock(lock), 0);
  KzrHostLockDestroy(lock);
  EXPECT_EQ(KzrHostLockCreate(nullptr), 0);

  time_t when = 86400 * 365;
  struct tm tmv;
  ASSERT_EQ(KzrHostGmTime(&when, &tmv), 1);
  EXPECT_EQ(tmv.tm_year, 71);

  static std::vector<std::string> forwarded;
  forwarded.clear();
  KzrHostSetLogForward([](int, const char *, const char *, int, const char *text) {
    forwarded.push_back(text);
  });
  opt.withTimeTick = 1;
  ASSERT_EQ(KzrHostRegister(&opt), 0u);
  EXPECT_NE(VbrnGetTimeTick(GetKzrCtx()), 0u);
  KzrHostSetLogForward(nullptr);
  ASSERT_EQ(forwarded.size(), 2u);  // both registrations logged
  EXPECT_NE(forwarded[0].find("VbrnRegFuncEx success"), std::string::npos);
  ResetKzrCtx();
}

// The random service draws from a per-thread page: draws do not repeat on
// one thread, across threads, or in a child after fork() or a raw clone
// (which runs no at-fork handler), where the page's bytes are wiped; draws
// larger than the page's share still work.
TEST(HostServices, RandomDrawsNeverRepeatAcrossThreadsAndForks) {
  auto draw = [](uint32_t n) {
    std::string b(n, '\0');
    EXPECT_EQ(KzrHostGetRandom(reinterpret_cast<uint8_t *>(&b[0]), n), 1);
    return b;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 600; i++) EXPECT_TRUE(seen.insert(draw(16)).second) << i;  // refills too
  std::string other;
  std::thread th([&] { other = draw(16); });
  th.join();
  EXPECT_TRUE(seen.insert(other).second);
  EXPECT_EQ(draw(5000).size(), 5000u);
  EXPECT_EQ(KzrHostGetRandom(nullptr, 16), 0);
  // A child draws what the parent draws next: never the same bytes.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw clone" : "fork");
    (void)draw(16);  // the page holds bytes the parent has not handed out
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = raw ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                          : fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      uint8_t b[64];
      const int ok = KzrHostGetRandom(b, sizeof(b));
      _exit(ok == 1 && write(fds[1], b, sizeof(b)) == ssize_t(sizeof(b)) ? 0 : 1);
    }
    close(fds[1]);
    std::string child(64, '\0');
    ssize_t got = 0;
    while (got < 64) {
      ssize_t n = read(fds[0], &child[size_t(got)], size_t(64 - got));
      if (n <= 0) break;
      got += n;
    }
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_EQ(got, 64);
    const std::string mine = draw(64);
    EXPECT_NE(mine, child);
    EXPECT_EQ(mine.find(child.substr(0, 16)), std::string::npos);
  }
}

}  // namespace
