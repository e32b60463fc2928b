// The key store's file set: which copy start-up loads over missing, damaged
// and stale copies and how the others are repaired, the write to every copy
// with a failure injected at each file step (the set stays readable and
// holds the old or the new store), the roll-back after a failed master
// write, root-key updates through the set, the check and rewrite of the
// copies, the erase and the file queries; the temporaries a killed writer
// left, removed at start-up and in the erase.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "kzr_ksf_fixture.h"
#include "kzr_ksfsafe.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

// kStoreExt: a store with an asymmetric key, so with a verified extended part.
enum class Copy { kMissing, kEmpty, kDamaged, kStore, kStoreExt };

struct CopySpec {
  Copy kind;
  uint32_t update;  // update number of a store copy
};

constexpr CopySpec kNone = {Copy::kMissing, 0};
constexpr CopySpec kEmpty = {Copy::kEmpty, 0};
constexpr CopySpec kBad = {Copy::kDamaged, 5};
constexpr CopySpec U(uint32_t n) { return {Copy::kStore, n}; }
constexpr CopySpec UX(uint32_t n) { return {Copy::kStoreExt, n}; }

class KsfSafeTest : public KsfTest {
 protected:
  void SetUp() override {
    KsfTest::SetUp();
    names_ = {Path("ks"), Path("ks.bak"), Path("ks.bak3"), Path("ks.ext"), Path("ks.ext.bak")};
    InitSys();
    KzrHostRecordClear();
  }
  void TearDown() override {
    InstallNone();
    PriKzrSysUninit(ctx);
    KsfTest::TearDown();
  }
  // The system record as initialisation fills it: the file names, the
  // third backup, extended copies (0 to 2) and delete-on-failure, state 2.
  void InitSys() {
    PriKzrSysUninit(ctx);
    const char *files[3] = {names_[0].c_str(), names_[1].c_str(), names_[2].c_str()};
    const char *ext[2] = {ext_ > 0 ? names_[3].c_str() : nullptr,
                          ext_ > 1 ? names_[4].c_str() : nullptr};
    KzrSysInitParam p = {};
    p.role = 1;
    p.ksfNames = files;
    p.thirdBackup = third_ ? 1 : 0;
    p.deleteOnFail = delete_;
    p.extNames = ext;
    ASSERT_EQ(PriKzrSysInit(ctx, KZR_STATE_RUNNING, &p), 0u);
  }
  void InstallNone() {
    ctx->ksfMem = FreeKsfSnapshot(ctx, ctx->ksfMem);
    ctx->ksfImage = nullptr;
  }
  void EnableThird() {
    third_ = true;
    InitSys();
  }
  void EnableExt(uint32_t copies = 2) {
    ext_ = copies;
    InitSys();
  }
  void DeleteOnFailure(uint32_t on) {
    delete_ = on;
    InitSys();
  }
  // Puts copy i in the state of spec; a store copy holds `keys` keys.
  void Place(uint32_t i, CopySpec spec, uint32_t keys) {
    const std::string &p = names_[i];
    remove(p.c_str());
    if (spec.kind == Copy::kMissing) return;
    if (spec.kind == Copy::kEmpty) {
      WriteFileBytes(p, {});
      return;
    }
    KzrKsfMem *m = NewStore(2, keys);
    m->updateNum = spec.update;
    if (spec.kind == Copy::kStoreExt) {
      ASSERT_EQ(AddAsymKey(m, 2, 50 + i), 0u);
    }
    ASSERT_EQ(Write(m, p), 0u);
    if (spec.kind == Copy::kDamaged) {
      std::vector<uint8_t> b = ReadFileBytes(p);
      b[KSF_FLAG_LEN + 40] ^= 0x5a;  // a root-key material byte
      WriteFileBytes(p, b);
    }
  }
  bool HasNotify(uint32_t code, const char *name = nullptr) {
    for (uint32_t i = 0; i < KzrHostNotifyCount(); i++) {
      KzrHostNotifyEntry e;
      if (KzrHostNotifyGet(i, &e) != 0 || e.code != code) continue;
      if (name == nullptr) return true;
      const char *got = nullptr;
      memcpy(&got, e.data, sizeof(got));
      if (got != nullptr && strcmp(got, name) == 0) return true;
    }
    return false;
  }
  // Loads the set afresh, as a new start would; the code of the load.
  uint64_t Reload() {
    InstallNone();
    return ReadKsfSafety(ctx, 1);
  }
  std::vector<std::string> names_;
  bool third_ = false;
  uint32_t ext_ = 0;
  uint32_t delete_ = 0;
};

// ---- start-up selection and repair ------------------------------------------------------

struct SelectCase {
  const char *name;
  CopySpec master, backup, third;
  bool thirdOn;
  int want;  // copy expected to be loaded (by its key count), -1: none
};

TEST_F(KsfSafeTest, StartUpLoadsTheBestCopyAndRepairsTheOthers) {
  const SelectCase cases[] = {
      {"equal numbers keep the master", U(5), U(5), kNone, false, 0},
      {"damaged master", kBad, U(5), kNone, false, 1},
      {"missing master", kNone, U(5), kNone, false, 1},
      {"empty master", kEmpty, U(5), kNone, false, 1},
      {"stale master", U(5), U(6), kNone, false, 1},
      {"stale backup", U(7), U(6), kNone, false, 0},
      {"damaged backup", U(5), kBad, kNone, false, 0},
      {"third backup newest", kBad, U(5), U(7), true, 2},
      {"third backup stale", U(7), kBad, U(6), true, 0},
      {"only the third reads", kBad, kNone, U(3), true, 2},
      {"third ignored when off", U(4), kNone, U(9), false, 0},
      {"nothing reads", kBad, kBad, kNone, false, -1},
      {"equal numbers, verified extended backup wins", U(5), UX(5), kNone, false, 1},
      {"equal numbers, both extended: the later wins", UX(5), UX(5), kNone, false, 1},
      {"equal numbers, extended master over plain backup", UX(5), U(5), kNone, false, 0},
      {"greater number beats a verified extended part", U(6), UX(5), kNone, false, 0},
      {"verified extended third backup wins the tie", U(5), U(5), UX(5), true, 2},
  };
  for (const SelectCase &c : cases) {
    SCOPED_TRACE(c.name);
    third_ = c.thirdOn;
    InitSys();
    Place(0, c.master, 1);
    Place(1, c.backup, 2);
    Place(2, c.third, 3);
    std::vector<uint8_t> third = ReadFileBytes(names_[2]);
    KzrHostRecordClear();
    uint64_t ret = Reload();
    if (c.want < 0) {
      EXPECT_EQ(ret, uint64_t{KZR_ERR_NO_KSF_COPY});
      EXPECT_TRUE(HasNotify(5));
      EXPECT_EQ(ctx->ksfMem, nullptr);
      continue;
    }
    ASSERT_EQ(ret, 0u);
    ASSERT_NE(ctx->ksfMem, nullptr);
    EXPECT_EQ(VbrnArrGetCount(ctx->ksfMem->mkArr), c.want + 1);
    EXPECT_STREQ(ctx->ksfMem->fileName, names_[c.want].c_str());
    const std::vector<uint8_t> chosen = ReadFileBytes(names_[c.want]);
    EXPECT_EQ(ReadFileBytes(names_[0]), chosen);
    EXPECT_EQ(ReadFileBytes(names_[1]), chosen);
    EXPECT_EQ(ReadFileBytes(names_[2]), c.thirdOn ? chosen : third);
  }
}

// Copies holding the same bytes (the normal case) load as one copy read by
// itself does, and the rule of the choice still names the copy loaded: the
// master, or on a verified extended part the last of them.
TEST_F(KsfSafeTest, CopiesWithTheSameBytesLoadAsTheCopyAlone) {
  struct Case {
    const char *name;
    CopySpec store;
    bool thirdOn;
    int chosen;
  };
  const Case cases[] = {
      {"plain store, two copies", U(5), false, 0},
      {"plain store, three copies", U(5), true, 0},
      {"extended store, two copies", UX(5), false, 1},
      {"extended store, three copies", UX(5), true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    third_ = c.thirdOn;
    InitSys();
    Place(0, c.store, 4);
    const std::vector<uint8_t> bytes = ReadFileBytes(names_[0]);
    WriteFileBytes(names_[1], bytes);
    if (c.thirdOn) WriteFileBytes(names_[2], bytes);
    KzrKsfMem *alone = nullptr;
    ASSERT_EQ(Read(names_[0], &alone), 0u);
    ASSERT_EQ(Reload(), 0u);
    ASSERT_NE(ctx->ksfMem, nullptr);
    EXPECT_STREQ(ctx->ksfMem->fileName, names_[c.chosen].c_str());
    EXPECT_EQ(ctx->ksfMem->updateNum, 5u);
    EXPECT_EQ(memcmp(ctx->ksfMem->fileDigest, alone->fileDigest, sizeof(alone->fileDigest)), 0);
    int32_t n = VbrnArrGetCount(alone->mkArr);
    ASSERT_EQ(VbrnArrGetCount(ctx->ksfMem->mkArr), n);
    for (int32_t i = 0; i < n; i++) {
      const KzrMemMk *a = static_cast<const KzrMemMk *>(VbrnArrGetAt(alone->mkArr, i));
      const KzrMemMk *b = static_cast<const KzrMemMk *>(VbrnArrGetAt(ctx->ksfMem->mkArr, i));
      EXPECT_EQ(memcmp(&a->info, &b->info, sizeof(a->info)), 0) << i;
      EXPECT_EQ(memcmp(a->hash, b->hash, sizeof(a->hash)), 0) << i;
      EXPECT_EQ(a->keyLen, b->keyLen) << i;
    }
    // Nothing needed repair.
    EXPECT_EQ(ReadFileBytes(names_[1]), bytes);
  }
}

TEST_F(KsfSafeTest, StartUpWithoutCopiesCreatesAStoreInEveryCopy) {
  EnableThird();
  Place(0, kNone, 0);
  Place(1, kEmpty, 0);
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  EXPECT_TRUE(HasNotify(13));
  EXPECT_TRUE(HasNotify(10));
  EXPECT_TRUE(HasNotify(14, names_[2].c_str()));
  ASSERT_NE(ctx->ksfMem, nullptr);
  EXPECT_EQ(ctx->ksfMem->updateNum, 1u);
  EXPECT_EQ(ctx->ksfMem->shareUpdateNum, 1u);
  const std::vector<uint8_t> master = ReadFileBytes(names_[0]);
  ASSERT_FALSE(master.empty());
  EXPECT_EQ(ReadFileBytes(names_[1]), master);
  EXPECT_EQ(ReadFileBytes(names_[2]), master);
  // The next start loads what was created.
  std::vector<std::string> keys = KeyList(ctx, ctx->ksfMem);
  ASSERT_EQ(Reload(), 0u);
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
}

TEST_F(KsfSafeTest, UnreadableCopiesAreErasedOnlyWhenConfigured) {
  for (uint32_t del : {0u, 1u}) {
    SCOPED_TRACE(del);
    DeleteOnFailure(del);
    Place(0, kBad, 1);
    Place(1, kBad, 1);
    EXPECT_EQ(Reload(), uint64_t{KZR_ERR_NO_KSF_COPY});
    EXPECT_EQ(access(names_[0].c_str(), F_OK) == 0, del == 0);
    EXPECT_EQ(access(names_[1].c_str(), F_OK) == 0, del == 0);
  }
}

// ---- the write to every copy ------------------------------------------------------------

TEST_F(KsfSafeTest, WriteReachesEveryCopyWithTheMasterCommittedFirst) {
  EnableThird();
  EnableExt();
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  KzrKsfMem *live = ctx->ksfMem;
  uint32_t update = live->updateNum, share = live->shareUpdateNum;
  FaultFs fs;
  ASSERT_EQ(WriteKsfSafety(ctx, 1, nullptr, live, "test"), 0u);
  EXPECT_EQ(live->updateNum, update + 1);
  EXPECT_EQ(live->shareUpdateNum, share + 1);
  const std::vector<uint8_t> master = ReadFileBytes(names_[0]);
  for (const std::string &n : names_) EXPECT_EQ(ReadFileBytes(n), master) << n;
  // The master's replace and its directory sync come before any copy is
  // opened; every copy is its own replace.
  std::vector<FsStep> steps = fs.Steps();
  size_t masterRename = steps.size(), firstCopyOpen = steps.size();
  int renames = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    if (steps[i].op == "rename") renames++;
    if (steps[i].op == "rename" && steps[i].path == names_[0] && masterRename == steps.size()) {
      masterRename = i;
    }
    for (size_t k = 1; k < names_.size(); k++) {
      if (steps[i].op == "open" && steps[i].path.rfind(names_[k] + ".", 0) == 0 &&
          firstCopyOpen == steps.size()) {
        firstCopyOpen = i;
      }
    }
  }
  ASSERT_LT(masterRename, steps.size());
  ASSERT_LT(firstCopyOpen, steps.size());
  EXPECT_LT(masterRename, firstCopyOpen);
  bool synced = false;
  for (size_t i = masterRename; i < firstCopyOpen; i++) synced |= steps[i].op == "dirfsync";
  EXPECT_TRUE(synced);
  EXPECT_EQ(renames, 5);
}

// A failure at each file step of a write: the write reports it or not, and
// a new start always loads the old or the new store from a readable set.
TEST_F(KsfSafeTest, FailureAtEveryFileStepLeavesAReadableOldOrNewStore) {
  EnableThird();
  EnableExt();
  // The store before the change, kept apart from the live slot, and the
  // bytes of every copy, put back before each run.
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  KzrKsfMem *base = ctx->ksfMem;
  images_.push_back(base);
  ctx->ksfMem = nullptr;
  std::vector<std::vector<uint8_t>> files;
  for (const std::string &n : names_) files.push_back(ReadFileBytes(n));
  const std::vector<std::string> before = KeyList(ctx, base);
  std::vector<std::string> after;
  auto changed = [&]() {
    KzrKsfMem *next = nullptr;
    EXPECT_EQ(CloneKsfMem(ctx, base, &next), 0u);
    KzrDomainCfg d = {};
    KzrKeyTypeCfg kt = {3, 32, 180, {}};
    uint8_t key[32] = {7};
    EXPECT_EQ(CreateMkItemEx(ctx, next, &d, &kt, key, sizeof(key), 900, 0, nullptr), 0u);
    after = KeyList(ctx, next);
    return next;
  };
  // One write without failures counts the calls of each step.
  int calls[static_cast<int>(FsOp::kCount)] = {};
  {
    KzrKsfMem *next = changed();
    FaultFs fs;
    ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, next, "test"), 0u);
    for (int op = 0; op < static_cast<int>(FsOp::kCount); op++) calls[op] = fs.Calls(FsOp(op));
    FreeKsfSnapshot(ctx, next);
  }
  for (FsOp op : {FsOp::kOpen, FsOp::kWrite, FsOp::kFlush, FsOp::kFsync, FsOp::kRename,
                  FsOp::kClose}) {
    ASSERT_GT(calls[static_cast<int>(op)], 0);
    for (int nth = 1; nth <= calls[static_cast<int>(op)]; nth++) {
      SCOPED_TRACE(static_cast<int>(op) * 100 + nth);
      for (size_t i = 0; i < names_.size(); i++) WriteFileBytes(names_[i], files[i]);
      KzrKsfMem *next = changed();
      uint64_t ret = 0;
      {
        FaultFs fs;
        fs.FailAt(op, nth);
        ret = WriteKsfSafety(ctx, 0, nullptr, next, "test");
      }
      EXPECT_EQ(next->updateNum, ret == 0 ? base->updateNum + 1 : base->updateNum);
      FreeKsfSnapshot(ctx, next);
      ASSERT_EQ(Reload(), 0u);
      std::vector<std::string> loaded = KeyList(ctx, ctx->ksfMem);
      if (ret == 0) {
        EXPECT_EQ(loaded, after);
      } else {
        EXPECT_TRUE(loaded == before || loaded == after);
      }
      // Start-up repaired every base copy to the loaded one.
      const std::vector<uint8_t> m = ReadFileBytes(names_[0]);
      EXPECT_EQ(ReadFileBytes(names_[1]), m);
      EXPECT_EQ(ReadFileBytes(names_[2]), m);
    }
  }
}

TEST_F(KsfSafeTest, AFailedBackupCopyIsNotifiedAndTheWriteSucceeds) {
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  KzrHostRecordClear();
  {
    FaultFs fs;
    fs.FailAt(FsOp::kRename, 2);  // the backup's replace
    EXPECT_EQ(WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test"), 0u);
  }
  EXPECT_TRUE(HasNotify(12, names_[1].c_str()));
  EXPECT_TRUE(HasNotify(10));
  EXPECT_NE(ReadFileBytes(names_[1]), ReadFileBytes(names_[0]));
  uint32_t update = ctx->ksfMem->updateNum;
  ASSERT_EQ(Reload(), 0u);
  EXPECT_EQ(ctx->ksfMem->updateNum, update);
  EXPECT_EQ(ReadFileBytes(names_[1]), ReadFileBytes(names_[0]));
}

// After a failed master write the best readable copy is restored: an intact
// master newer than a stale backup stays and the backup is brought up to it.
TEST_F(KsfSafeTest, FailedMasterWriteRestoresFromTheNewestCopy) {
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  std::vector<uint8_t> stale = ReadFileBytes(names_[1]);
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test"), 0u);
  WriteFileBytes(names_[1], stale);
  const std::vector<uint8_t> master = ReadFileBytes(names_[0]);
  uint32_t update = ctx->ksfMem->updateNum;
  KzrHostRecordClear();
  {
    FaultFs fs;
    fs.FailAt(FsOp::kRename, 1);
    EXPECT_NE(WriteKsfSafety(ctx, 1, nullptr, ctx->ksfMem, "test"), 0u);
  }
  EXPECT_EQ(ctx->ksfMem->updateNum, update);
  EXPECT_TRUE(HasNotify(7));
  EXPECT_FALSE(HasNotify(10));
  EXPECT_EQ(ReadFileBytes(names_[0]), master);
  EXPECT_EQ(ReadFileBytes(names_[1]), master);
}

TEST_F(KsfSafeTest, MemoryOnlyStoreCountsWritesAndTouchesNoFile) {
  ctx->ksfMode = 1;
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  EXPECT_EQ(ctx->ksfMem->updateNum, 1u);
  EXPECT_EQ(WriteKsfSafety(ctx, 1, nullptr, ctx->ksfMem, "test"), 0u);
  EXPECT_EQ(ctx->ksfMem->updateNum, 2u);
  EXPECT_EQ(ctx->ksfMem->shareUpdateNum, 2u);
  EXPECT_NE(access(names_[0].c_str(), F_OK), 0);
  ctx->ksfMode = 0;
  EXPECT_EQ(WriteKsfSafety(ctx, 0, nullptr, nullptr, "test"), uint64_t{KZR_ERR_PARAM});
}

TEST_F(KsfSafeTest, RootKeyUpdateGoesToEveryCopyOrNone) {
  EnableThird();
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  KzrKsfMem *live = ctx->ksfMem;
  std::vector<std::string> keys = KeyList(ctx, live);
  const std::vector<uint8_t> before = ReadFileBytes(names_[0]);
  KzrKsfRk oldRk = live->rk;
  {
    FaultFs fs;
    fs.FailAt(FsOp::kRename, 1);
    EXPECT_NE(KsfUpdateRootKey(ctx, nullptr, live, 2, 0), 0u);
  }
  EXPECT_EQ(memcmp(&oldRk, &live->rk, sizeof(oldRk)), 0);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(ReadFileBytes(names_[i]), before) << i;
  ASSERT_EQ(KsfUpdateRootKey(ctx, nullptr, live, 2, 0), 0u);
  const std::vector<uint8_t> after = ReadFileBytes(names_[0]);
  EXPECT_NE(after, before);
  for (uint32_t i = 1; i < 3; i++) EXPECT_EQ(ReadFileBytes(names_[i]), after) << i;
  ASSERT_EQ(Reload(), 0u);
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
}

// The root master key a write keeps for the store's next writes: held
// masked, the one a fresh derivation gives, replaced with the root key and
// gone when the root key changes in memory only or the store is erased.
TEST_F(KsfSafeTest, TheRootMasterKeyKeptBetweenWritesIsTheStoresOwn) {
  EnableThird();
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  KzrKsfMem *live = ctx->ksfMem;
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, live, "test"), 0u);
  ASSERT_EQ(ctx->keptRmk.valid, 1u);
  KzrKsfRk plain = live->rk;
  ASSERT_EQ(KzrUnprotectRkMaterials(ctx, &plain), 0u);
  // What a derivation without the kept key gives, and what it gives with it.
  const KzrKeptRmk kept = ctx->keptRmk;
  KzrForgetRmk(ctx);
  EXPECT_EQ(ctx->keptRmk.valid, 0u);
  uint8_t derived[KZR_RMK_LEN] = {}, taken[KZR_RMK_LEN] = {};
  VbrnBuff d = {derived, sizeof(derived)}, t = {taken, sizeof(taken)};
  ASSERT_EQ(KzrMakeRmkEx(ctx, &plain, &d), 0u);
  NoteSecret(derived, sizeof(derived));
  ctx->keptRmk = kept;
  ASSERT_EQ(KzrMakeRmkEx(ctx, &plain, &t), 0u);
  EXPECT_EQ(memcmp(derived, taken, sizeof(derived)), 0);
  // Neither the key nor a material is held in the clear.
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&ctx->keptRmk);
  const std::vector<uint8_t> hold(raw, raw + sizeof(ctx->keptRmk));
  for (const auto &secret : {std::vector<uint8_t>(derived, derived + 16),
                             std::vector<uint8_t>(plain.material1, plain.material1 + 16),
                             std::vector<uint8_t>(plain.material2, plain.material2 + 16)}) {
    EXPECT_EQ(std::search(hold.begin(), hold.end(), secret.begin(), secret.end()), hold.end());
  }
  // Other derivation inputs never take the kept key.
  KzrKsfRk other = plain;
  other.salt[0] ^= 1;
  uint8_t otherKey[KZR_RMK_LEN] = {};
  VbrnBuff o = {otherKey, sizeof(otherKey)};
  ASSERT_EQ(KzrMakeRmkEx(ctx, &other, &o), 0u);
  NoteSecret(otherKey, sizeof(otherKey));
  EXPECT_NE(memcmp(derived, otherKey, sizeof(derived)), 0);
  // A new root key written to the set replaces the kept key; a change
  // after it is read back by a fresh derivation.
  std::vector<std::string> keys = KeyList(ctx, live);
  ASSERT_EQ(KsfUpdateRootKey(ctx, nullptr, live, 2, 0), 0u);
  ASSERT_EQ(ctx->keptRmk.valid, 1u);
  EXPECT_EQ(memcmp(ctx->keptRmk.salt, live->rk.salt, sizeof(live->rk.salt)), 0);
  EXPECT_NE(memcmp(ctx->keptRmk.salt, plain.salt, sizeof(plain.salt)), 0);
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, live, "test"), 0u);
  KzrForgetRmk(ctx);
  ASSERT_EQ(Reload(), 0u);
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
  live = ctx->ksfMem;
  // A root key replaced in memory only, and the erase, leave none kept.
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, live, "test"), 0u);
  ASSERT_EQ(ctx->keptRmk.valid, 1u);
  ASSERT_EQ(KsfUpdateRootKeyMem(ctx, live, 2, 0), 0u);
  EXPECT_EQ(ctx->keptRmk.valid, 0u);
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, live, "test"), 0u);
  ASSERT_EQ(ctx->keptRmk.valid, 1u);
  ASSERT_EQ(SecureEraseKeystore(ctx), 0u);
  EXPECT_EQ(ctx->keptRmk.valid, 0u);
  OPENSSL_cleanse(&plain, sizeof(plain));
}

TEST_F(KsfSafeTest, GenKsfWritesOneFileWithoutCounting) {
  KzrKsfMem *m = NewStore(2, 3);
  m->updateNum = 4;
  std::string p = Path("single");
  ASSERT_EQ(GenKsf(ctx, m, p.c_str(), "test"), 0u);
  EXPECT_EQ(m->updateNum, 4u);
  EXPECT_NE(access(names_[0].c_str(), F_OK), 0);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(p, &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  EXPECT_EQ(memcmp(back->fileDigest, m->fileDigest, 64), 0);
}

// ---- check, rewrite, erase, queries -----------------------------------------------------

TEST_F(KsfSafeTest, CheckReportsAndRewriteRepairsTheCopies) {
  EnableThird();
  EnableExt();
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  uint64_t result = 99;
  EXPECT_EQ(KsfCheckKeyStore(ctx, 0, &result, ctx->ksfMem), 0u);
  const std::vector<uint8_t> good = ReadFileBytes(names_[0]);
  std::vector<uint8_t> bad = good;
  bad[KSF_FLAG_LEN + 40] ^= 1;
  WriteFileBytes(names_[1], bad);
  WriteFileBytes(names_[3], bad);
  KzrHostRecordClear();
  EXPECT_NE(KsfCheckKeyStore(ctx, 0, &result, ctx->ksfMem), 0u);
  EXPECT_TRUE(HasNotify(12, names_[1].c_str()));
  EXPECT_TRUE(HasNotify(12, names_[3].c_str()));
  EXPECT_EQ(ReadFileBytes(names_[1]), bad);
  EXPECT_EQ(KsfCheckKeyStore(ctx, 1, &result, ctx->ksfMem), 0u);
  EXPECT_EQ(result, 0u);
  for (const std::string &n : names_) EXPECT_EQ(ReadFileBytes(n), good) << n;
  // Every copy unreadable: the live store is written again under a new root key.
  for (const std::string &n : names_) WriteFileBytes(n, bad);
  std::vector<std::string> keys = KeyList(ctx, ctx->ksfMem);
  KzrHostRecordClear();
  EXPECT_EQ(KsfCheckKeyStore(ctx, 1, &result, ctx->ksfMem), 0u);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(HasNotify(5));
  ASSERT_EQ(Reload(), 0u);
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
  ctx->state = 0;
  EXPECT_EQ(KsfCheckKeyStore(ctx, 0, &result, ctx->ksfMem), uint64_t{KZR_ERR_NOT_RUNNING});
}

TEST_F(KsfSafeTest, EraseRemovesEveryCopyIncludingTheExtendedOnes) {
  EnableThird();
  EnableExt();
  ctx->state = 0;
  EXPECT_EQ(SecureEraseKeystore(ctx), uint64_t{KZR_ERR_NOT_RUNNING});
  ctx->state = KZR_STATE_INITIALISING;
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test"), 0u);
  for (const std::string &n : names_) ASSERT_EQ(access(n.c_str(), F_OK), 0) << n;
  EXPECT_EQ(SecureEraseKeystore(ctx), 0u);
  for (const std::string &n : names_) EXPECT_NE(access(n.c_str(), F_OK), 0) << n;
}

// ---- temporaries a killed writer left ----------------------------------------------------

// Regular files of a directory, by name.
std::vector<std::string> FilesIn(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  while (d != nullptr) {
    struct dirent *e = readdir(d);
    if (e == nullptr) break;
    if (e->d_type == DT_REG) out.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A whole store under a temporary name beside every file of the set (what
// a writer killed between naming and renaming leaves), and files that only
// look alike.
class StaleTempTest : public KsfSafeTest {
 protected:
  void PlaceTemporaries() {
    const std::vector<uint8_t> store = ReadFileBytes(names_[0]);
    for (const std::string &n : names_) WriteFileBytes(n + ".kzrtmp.Ab3dE9", store);
    WriteFileBytes(names_[0] + ".kzrtmp.000001", store);
    for (const std::string &n : Unrelated()) WriteFileBytes(Path(n), {1, 2, 3});
  }
  static std::vector<std::string> Unrelated() { return {"ks.kzrtmp", "ksx.kzrtmp.Ab3dE9"}; }
  std::vector<std::string> Temporaries() {
    std::vector<std::string> out;
    for (const std::string &f : FilesIn(root->path())) {
      if (f.find(".kzrtmp.") != std::string::npos && f != "ksx.kzrtmp.Ab3dE9") out.push_back(f);
    }
    return out;
  }
  uint32_t WarningsWith(const std::string &text) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < KzrHostLogCount(); i++) {
      KzrHostLogEntry e;
      if (KzrHostLogGet(i, &e) == 0 && e.level == VBRN_LOG_WARN && strstr(e.text, text.c_str())) n++;
    }
    return n;
  }
};

TEST_F(StaleTempTest, StartUpAndEraseRemoveTheTemporariesOfEveryFile) {
  EnableThird();
  EnableExt();
  ctx->state = KZR_STATE_INITIALISING;
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test"), 0u);
  const std::vector<std::string> keys = KeyList(ctx, ctx->ksfMem);
  PlaceTemporaries();
  // Each temporary is a whole store, readable by the independent reader.
  const std::string tmp = names_[4] + ".kzrtmp.Ab3dE9";
  EXPECT_NE(RunKsfReader({"read", tmp, "--material", KZR_TEST_RK_MATERIAL, "--lines"}), "ERROR");
  ASSERT_EQ(Temporaries().size(), 6u);
  // A start removes them before it reads a copy, and loads the store.
  EXPECT_EQ(Reload(), 0u);
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  for (const std::string &n : Unrelated()) EXPECT_EQ(ReadFileBytes(Path(n)).size(), 3u) << n;
  // The erase overwrites and removes them with the copies: afterwards no
  // file of the directory reads as a store.
  PlaceTemporaries();
  EXPECT_EQ(SecureEraseKeystore(ctx), 0u);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  for (const std::string &f : FilesIn(root->path())) {
    EXPECT_EQ(RunKsfReader({"read", Path(f), "--material", KZR_TEST_RK_MATERIAL}), "ERROR") << f;
  }
}

// A host that registers no clean-up starts and changes the store as before,
// leaves the temporaries where they are and is warned once.
TEST_F(StaleTempTest, WithoutTheCleanUpTheStoreWorksWithOneWarning) {
  ASSERT_EQ(VbrnRegFuncCleanTemp(nullptr), 0u);
  EnableThird();
  EnableExt();
  ctx->state = KZR_STATE_INITIALISING;
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  PlaceTemporaries();
  KzrHostLogClear();
  ASSERT_EQ(Reload(), 0u);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test"), 0u);
  }
  EXPECT_EQ(Temporaries().size(), 6u);
  EXPECT_EQ(WarningsWith("No clean-up of stale temporaries registered"), 1u);
  EXPECT_EQ(SecureEraseKeystore(ctx), 0u);
  EXPECT_EQ(Temporaries().size(), 6u);
  ASSERT_EQ(VbrnRegFuncCleanTemp(KzrHostCleanTemp), 0u);
  EXPECT_EQ(SecureEraseKeystore(ctx), 0u);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

TEST_F(KsfSafeTest, QueriesReadTheFiles) {
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test"), 0u);
  uint32_t n = 0;
  EXPECT_EQ(GetKsfUpdateNumberFromKeystore(ctx, names_[1].c_str(), &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(GetSharedMkUpdateNumberFromKsf(ctx, names_[0].c_str(), &n), 0u);
  EXPECT_EQ(n, 1u);
  uint32_t same = 7;
  EXPECT_EQ(IsMemAndKsfCnfSame(ctx, &same), 0u);
  EXPECT_EQ(same, 1u);
  Configure(CAC_ALG_AES128_CBC, CAC_ALG_SHA256);
  EXPECT_EQ(IsMemAndKsfCnfSame(ctx, &same), 0u);
  EXPECT_EQ(same, 0u);
  EXPECT_NE(GetKsfUpdateNumberFromKeystore(ctx, Path("none").c_str(), &n), 0u);
  ctx->state = 0;
  EXPECT_EQ(GetKsfUpdateNumberFromKeystore(ctx, names_[0].c_str(), &n),
            uint64_t{KZR_ERR_NOT_RUNNING});
  EXPECT_EQ(IsMemAndKsfCnfSame(ctx, &same), uint64_t{KZR_ERR_NOT_RUNNING});
}

// ---- extended copies ---------------------------------------------------------------------

TEST_F(KsfSafeTest, SnapshotsCompareByTheSectionHashWhenBothAreExtended) {
  struct Case {
    const char *name;
    bool extA, extB, sameBase, sameSection;
    uint32_t differs;
  };
  const Case cases[] = {
      {"plain, same base", false, false, true, false, 0},
      {"plain, other base", false, false, false, true, 1},
      {"extended, same section, other base", true, true, false, true, 0},
      {"extended, other section, same base", true, true, true, false, 1},
      {"one extended", true, false, true, true, 1},
      {"other extended", false, true, true, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KzrKsfMem a = {}, b = {};
    a.rk.extFlag = c.extA ? 1 : 0;
    b.rk.extFlag = c.extB ? 1 : 0;
    memset(a.fileDigest, 1, sizeof(a.fileDigest));
    memset(b.fileDigest, c.sameBase ? 1 : 2, sizeof(b.fileDigest));
    memset(a.extDigest, 3, sizeof(a.extDigest));
    memset(b.extDigest, c.sameSection ? 3 : 4, sizeof(b.extDigest));
    // Only the first 32 bytes count.
    b.fileDigest[40] = b.extDigest[40] = 9;
    EXPECT_EQ(KsfSnapshotDiffers(ctx, &a, &b), c.differs);
  }
}

TEST_F(KsfSafeTest, ExtendedCopiesAreNeverTouchedWhenNotConfigured) {
  FaultFs fs;
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  ASSERT_EQ(WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "test"), 0u);
  uint32_t imported = 7;
  EXPECT_EQ(KzrImportExtKsf(ctx, ctx->ksfMem, &imported), 0u);
  EXPECT_EQ(imported, 7u);
  uint64_t result = 99;
  EXPECT_EQ(KsfCheckKeyStore(ctx, 1, &result, ctx->ksfMem), 0u);
  for (const FsStep &st : fs.Steps()) {
    EXPECT_EQ(st.path.find(".ext"), std::string::npos) << st.op << " " << st.path;
  }
}

// Start-up takes the key sets of a store that holds none from the first
// extended copy that reads, holds key sets and passes the checks.
TEST_F(KsfSafeTest, StartUpImportsKeySetsFromTheExtendedCopies) {
  enum Ext { kAbsent, kEmptyFile, kDamagedFile, kPlain, kWithSet, kSymmDomain };
  struct Case {
    const char *name;
    Ext master, backup;
    bool backupConfigured;
    bool storeHasSet;
    uint64_t ret;
    int from;  // copy whose set is loaded (key id 60 + index), -1 none
  };
  const Case cases[] = {
      {"master copy with a set", kWithSet, kWithSet, true, false, 0, 0},
      {"damaged master copy, good backup copy", kDamagedFile, kWithSet, true, false, 0, 1},
      {"missing master copy, good backup copy", kAbsent, kWithSet, true, false, 0, 1},
      {"master copy without sets, backup copy with", kPlain, kWithSet, true, false, 0, 1},
      {"symmetric keys in the domain: backup copy", kSymmDomain, kWithSet, true, false, 0, 1},
      {"symmetric keys in the domain, no backup copy", kSymmDomain, kAbsent, false, false,
       KZR_ERR_DOMAIN_CLASS, -1},
      {"both missing", kAbsent, kAbsent, true, false, 0, -1},
      {"both empty", kEmptyFile, kEmptyFile, true, false, 0, -1},
      {"master missing, no backup copy", kAbsent, kAbsent, false, false, 0, -1},
      {"store with a set reads nothing", kWithSet, kWithSet, true, true, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EnableExt(c.backupConfigured ? 2 : 1);
    const Ext kinds[2] = {c.master, c.backup};
    for (uint32_t i = 0; i < 2; i++) {
      const std::string &p = names_[3 + i];
      remove(p.c_str());
      if (kinds[i] == kAbsent) continue;
      if (kinds[i] == kEmptyFile) {
        WriteFileBytes(p, {});
        continue;
      }
      KzrKsfMem *m = NewStore(2, 0);
      if (kinds[i] != kPlain) {
        ASSERT_EQ(AddAsymKey(m, kinds[i] == kSymmDomain ? 0 : 2, 60 + i), 0u);
      }
      ASSERT_EQ(Write(m, p), 0u);
      if (kinds[i] == kDamagedFile) {
        std::vector<uint8_t> b = ReadFileBytes(p);
        b[KSF_FLAG_LEN + 40] ^= 0x5a;
        WriteFileBytes(p, b);
      }
    }
    KzrKsfMem *dst = NewStore(2, 2);  // symmetric keys in domains 0 and 1
    if (c.storeHasSet) {
      ASSERT_EQ(AddAsymKey(dst, 3, 99), 0u);
    }
    FaultFs fs;
    uint32_t imported = 0;
    EXPECT_EQ(KzrImportExtKsf(ctx, dst, &imported), c.ret);
    if (c.storeHasSet) {
      EXPECT_EQ(fs.Calls(FsOp::kOpen), 0);
      continue;
    }
    EXPECT_EQ(imported, c.from >= 0 ? 1u : 0u);
    OrselKsfMem *set = KzrGetOrselKsfMemByTag(dst, KZR_ORSEL_ASYM_TAG);
    if (c.from < 0) {
      EXPECT_EQ(VbrnArrGetCount(dst->asymSets), 0);
      continue;
    }
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(VbrnArrGetCount(set->keys), 1);
    const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, 0));
    EXPECT_EQ(k->info.keyId, 60u + c.from);
    EXPECT_EQ(VbrnArrGetCount(dst->mkArr), 2);
  }
}

TEST_F(KsfSafeTest, ImportedKeySetsCountAgainstTheKeyLimit) {
  EnableExt(1);
  KzrKsfMem *m = NewStore(2, 0);
  ASSERT_EQ(AddAsymKey(m, 2, 60), 0u);
  ASSERT_EQ(AddAsymKey(m, 2, 61), 0u);
  ASSERT_EQ(Write(m, names_[3]), 0u);
  KzrKsfMem *dst = NewStore(2, 3);
  ctx->mkMaxCount = 4;
  uint32_t imported = 0;
  EXPECT_EQ(KzrImportExtKsf(ctx, dst, &imported), uint64_t{KZR_ERR_KEY_COUNT});
  EXPECT_EQ(imported, 0u);
  EXPECT_EQ(VbrnArrGetCount(dst->asymSets), 0);
  ctx->mkMaxCount = 5;
  EXPECT_EQ(KzrImportExtKsf(ctx, dst, &imported), 0u);
  EXPECT_EQ(imported, 1u);
  EXPECT_EQ(KsmGetAsymOrselKeyCount(dst), 2u);
}

TEST_F(KsfSafeTest, VersionQueryOverTheStoreFiles) {
  KzrKsfMem *m = NewStore(2, 1);
  const std::string v2 = Path("v2"), v3 = Path("v3"), bad = Path("bad"), junk = Path("junk"),
                    empty = Path("empty"), none = Path("none");
  ASSERT_EQ(Write(m, v2), 0u);
  std::vector<uint8_t> b = ReadFileBytes(v2);
  b[KSF_FLAG_LEN + 1] = 3;  // only the first 34 bytes are read
  WriteFileBytes(v3, b);
  b[KSF_FLAG_LEN + 1] = 9;
  WriteFileBytes(bad, b);
  b[3] ^= 1;
  WriteFileBytes(junk, b);
  WriteFileBytes(empty, {});
  struct Case {
    const char *name;
    const char *files[3];
    uint64_t ret;
    uint16_t version;
  };
  const Case cases[] = {
      {"main only", {v2.c_str(), nullptr, nullptr}, 0, 2},
      {"main and backup agree", {v3.c_str(), v3.c_str(), nullptr}, 0, 3},
      {"all three agree", {v2.c_str(), v2.c_str(), v2.c_str()}, 0, 2},
      {"third without backup is not asked", {v2.c_str(), nullptr, v3.c_str()}, 0, 2},
      {"versions 2 and 3", {v2.c_str(), v3.c_str(), nullptr}, KZR_ERR_KSF_VERSIONS_DIFFER, 0},
      {"third differs", {v3.c_str(), v3.c_str(), v2.c_str()}, KZR_ERR_KSF_VERSIONS_DIFFER, 0},
      {"missing main", {none.c_str(), nullptr, nullptr}, KZR_ERR_PARAM, 0},
      {"empty backup", {v2.c_str(), empty.c_str(), nullptr}, KZR_ERR_PARAM, 0},
      {"not a key store", {junk.c_str(), nullptr, nullptr}, KZR_ERR_KSF_FORMAT, 0},
      {"bad version", {bad.c_str(), nullptr, nullptr}, KZR_ERR_KSF_V1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t v = 0;
    FaultFs fs;
    EXPECT_EQ(InternalGetKsfVersion(ctx, c.files, &v), c.ret);
    EXPECT_EQ(v, c.version);
    // Every file opened is closed again.
    int opens = 0, closes = 0;
    for (const FsStep &st : fs.Steps()) {
      opens += st.op == "open";
      closes += st.op == "close";
    }
    EXPECT_EQ(opens, closes);
  }
}

}  // namespace
}  // namespace kzrtest
