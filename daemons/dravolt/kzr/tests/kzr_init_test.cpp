// Initialisation and finalisation of the component: the refusals of the
// public and the internal record, the names of one file, a second start
// while running, a failed start followed by a good one, reset and the role
// change, and many start/stop cycles in software and enclave mode without a
// block left allocated.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kzr_ksf_fixture.h"
#include "kzr_ksm.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

// The tests share five names in the test's own root: names_[0] to names_[2] are master, backup and
// third backup, names_[3] and names_[4] the extended files. Record and EnclaveRecord build a valid
// start record that a test then changes, so a refusal can be put down to that change.
class InitTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    // The derivation cost is not what these tests look at.
    ctx->defaultRkCfg.rmkIter = 1000;
    for (const char *n : {"ks", "ks.bak", "ks.bak3", "ks.ext", "ks.ext.bak"}) {
      names_.push_back(root->path() + "/" + n);
    }
    // Taken only after the last push_back: a growing vector moves its strings, and a pointer into
    // a moved short string would dangle.
    for (int i = 0; i < 3; i++) files_[i] = names_[i].c_str();
  }
  void TearDown() override {
    // Finalisation still uses ctx, so it comes before the base fixture is torn down. It also runs
    // after tests that finalised the component themselves or never started it.
    FinalizeKzr(ctx, 1, 1, 0);
    TeeTest::TearDown();
  }
  // A public record of the software master with the two files.
  KzrInitParam Record() {
    KzrInitParam p;
    memset(&p, 0, sizeof(p));
    p.role = 1;
    // The record only points at files_, so it is usable while the fixture lives, and a later
    // change to files_ shows through it.
    p.ksfNames = files_;
    return p;
  }
  KzrInitParam EnclaveRecord() {
    KzrInitParam p = Record();
    p.teeFlag = 1;
    p.blockLen = 24;
    p.teeParam = KmTaParam();
    return p;
  }
  bool Exists(int i) const { return access(names_[i].c_str(), F_OK) == 0; }
  std::vector<std::string> names_;
  const char *files_[3] = {};
};

// Each case edits a fresh valid record and compares the code of PrepareInitializeKzr. The block
// limits are tried one below the border: 23, 35 and 75 are refused, while 24 is accepted here and
// 36 and 76 are accepted in later tests.
TEST_F(InitTest, PublicRecordRefusals) {
  static const uint32_t kAlg[10] = {};
  KzrHwInitParam hw = {0, kAlg, 4};
  const char *badSym = "AES-999";
  struct Case {
    const char *name;
    // The lambdas must capture nothing to convert to a plain function pointer, so the hardware
    // parameters and the bad name reach them as arguments.
    void (*edit)(KzrInitParam *p, const KzrHwInitParam *hw, const char *bad);
    uint32_t option;
    uint64_t ret;
  };
  // A refused case should be valid but for one thing, otherwise another check may answer first.
  // The enclave with a hardware root key therefore also sets blockLen 24 and a usable hwParam, and
  // the level 2 name cases set blockLen 76.
  const Case cases[] = {
      {"software", [](KzrInitParam *, const KzrHwInitParam *, const char *) {}, 0, 0},
      {"hardware flag 2", [](KzrInitParam *p, const KzrHwInitParam *, const char *) { p->hwFlag = 2; },
       0, KZR_ERR_PARAM},
      {"hardware without parameters",
       [](KzrInitParam *p, const KzrHwInitParam *, const char *) { p->hwFlag = 1; }, 0,
       KZR_ERR_PARAM},
      {"hardware", [](KzrInitParam *p, const KzrHwInitParam *h, const char *) {
         p->hwFlag = 1;
         p->hwParam = h;
       }, 0, 0},
      {"trusted execution flag 2",
       [](KzrInitParam *p, const KzrHwInitParam *, const char *) { p->teeFlag = 2; }, 0,
       KZR_ERR_PARAM},
      {"extension level 3",
       [](KzrInitParam *p, const KzrHwInitParam *, const char *) { p->extLevel = 3; }, 0,
       KZR_ERR_PARAM},
      {"enclave with a hardware root key",
       [](KzrInitParam *p, const KzrHwInitParam *h, const char *) {
         p->teeFlag = 1;
         p->blockLen = 24;
         p->hwFlag = 1;
         p->hwParam = h;
       }, 0, KZR_ERR_TEE_AND_HW},
      {"enclave block of 23", [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->teeFlag = 1;
         p->blockLen = 23;
       }, 0, KZR_ERR_TA_BAD_PARAMS},
      {"enclave block of 24", [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->teeFlag = 1;
         p->blockLen = 24;
       }, 0, 0},
      {"enclave without files", [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->teeFlag = 1;
         p->blockLen = 24;
         p->ksfMode = 1;
       }, 0, KZR_ERR_NO_KSF_FILES},
      {"level 1 block of 35", [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->extLevel = 1;
         p->blockLen = 35;
       }, 0, KZR_ERR_PARAM},
      {"level 1 storage-root-key flag 2", [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->extLevel = 1;
         p->blockLen = 36;
         p->userSrk = 2;
       }, 0, KZR_ERR_PARAM},
      {"level 1 user key where forbidden",
       [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->extLevel = 1;
         p->blockLen = 36;
         p->userSrk = 1;
       }, 1, KZR_ERR_NOT_SUPPORTED_MODE},
      {"level 2 block of 75", [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->extLevel = 2;
         p->blockLen = 75;
       }, 0, KZR_ERR_PARAM},
      {"level 2 unknown symmetric name", [](KzrInitParam *p, const KzrHwInitParam *, const char *b) {
         p->extLevel = 2;
         p->blockLen = 76;
         p->symName = b;
       }, 0, KZR_ERR_PARAM},
      {"level 2 digest name used as HMAC name",
       [](KzrInitParam *p, const KzrHwInitParam *, const char *) {
         p->extLevel = 2;
         p->blockLen = 76;
         p->hmacName = "VBRN_HASH_SHA256";
       }, 0, KZR_ERR_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KzrInitParam in = Record();
    c.edit(&in, &hw, badSym);
    KzrSysInitParam out;
    EXPECT_EQ(PrepareInitializeKzr(ctx, &in, &out, c.option), c.ret);
  }
  KzrSysInitParam out;
  EXPECT_EQ(PrepareInitializeKzr(ctx, nullptr, &out, 0), uint64_t{KZR_ERR_PARAM});
}

// Converts an enclave record with level 2 extensions and then a software record into the same out,
// so the second half also shows that enclave, teeParam and extNames are written afresh and not
// left from the first call.
TEST_F(InitTest, PublicRecordConversion) {
  KzrInitParam in = EnclaveRecord();
  const char *ext[2] = {names_[3].c_str(), nullptr};
  in.extLevel = 2;
  in.blockLen = 76;
  in.userSrk = 1;
  in.extNames = ext;
  in.hashName = "VBRN_HASH_SM3";
  KzrBackupOptions opt = {1, 1};
  in.options = &opt;
  KzrSysInitParam out;
  ASSERT_EQ(PrepareInitializeKzr(ctx, &in, &out, 0), 0u);
  EXPECT_EQ(out.enclave, 1u);
  EXPECT_EQ(out.hwFlag, 0u);
  EXPECT_EQ(out.userSrk, 1u);
  // The converted record points into the caller's record here and at the caller's array below, so
  // both have to outlive out.
  EXPECT_EQ(out.teeParam, &reinterpret_cast<const KzrInitParam *>(&in)->teeParam);
  EXPECT_EQ(out.extNames, ext);
  EXPECT_EQ(out.thirdBackup, 1u);
  EXPECT_EQ(out.deleteOnFail, 1u);
  EXPECT_EQ(out.algByNameSet, 1u);
  // Names not given take the proxy's algorithms.
  EXPECT_EQ(out.algByName[0], 9u);
  EXPECT_EQ(out.algByName[1], 0xC04u);
  EXPECT_EQ(out.algByName[2], 0x804u);
  // Only the digest was named in the record, and index 3 is its place; InitialisationRefusals puts
  // SHA-384 at the same index of algConfig.
  EXPECT_EQ(out.algByName[3], uint32_t{CAC_ALG_SM3});
  // Software mode: no parameters of the trusted application; without files
  // the hardware flag is cleared.
  in = Record();
  // hwFlag 1 with a null hwParam is refused, so the parameters are given even though the mode
  // without files makes the flag 0 in the result.
  KzrHwInitParam hw = {1, &opt, 8};
  in.hwFlag = 1;
  in.hwParam = &hw;
  in.ksfMode = 1;
  ASSERT_EQ(PrepareInitializeKzr(ctx, &in, &out, 0), 0u);
  EXPECT_EQ(out.enclave, 0u);
  EXPECT_EQ(out.teeParam, nullptr);
  EXPECT_EQ(out.hwFlag, 0u);
  EXPECT_EQ(out.softLevelRk, 0u);
  EXPECT_EQ(out.extNames, nullptr);
}

// Refusals of the internal record and of the names: none touches a file.
TEST_F(InitTest, InitialisationRefusals) {
  WriteFileBytes(names_[4], {1, 2, 3});  // an existing file under two names
  // Leads to the same file as names_[4] through a different string, so comparing the text of the
  // two names would not find them equal.
  const std::string dotted = root->path() + "/./ks.ext.bak";
  struct Case {
    const char *name;
    const char *files[3];
    const char *ext[2];
    uint32_t role, third, ksfMode, deleteOnFail, hashAlg;
    uint64_t ret;
    const char *log;
    // State after the refusal: 0 where the record itself is refused, KZR_STATE_FAILED from the
    // equal names on, where the names are compared.
    uint32_t state;
  };
  const char *a = names_[0].c_str(), *b = names_[1].c_str(), *c3 = names_[2].c_str();
  const char *e = names_[3].c_str(), *linked = names_[4].c_str(), *d = dotted.c_str();
  // The first group fails on a flag, a role, a missing name or an algorithm, the second on names
  // that lead to one file. Equal names are caught although no such file exists; for the two
  // spellings the file was made above.
  const Case cases[] = {
      {"no backup name", {a, nullptr, nullptr}, {}, 1, 0, 0, 0, 0, KZR_ERR_PARAM,
       "The 2 KSF names must be all-provided.", 0},
      {"third on without its name", {a, b, nullptr}, {}, 1, 1, 0, 0, 0, KZR_ERR_PARAM,
       "The thrid KSF enable flag not set properly", 0},
      {"third flag 2", {a, b, c3}, {}, 1, 2, 0, 0, 0, KZR_ERR_PARAM, "The thrid KSF", 0},
      {"role 2", {a, b, nullptr}, {}, 2, 0, 0, 0, 0, KZR_ERR_ROLE_TYPE,
       "Role type is wrong, pls reset the role type", 0},
      {"key-store mode 2", {a, b, nullptr}, {}, 1, 0, 2, 0, 0, KZR_ERR_PARAM,
       "NokeyStore mode inputs is not right.", 0},
      {"no files as master", {a, b, nullptr}, {}, 1, 0, 1, 0, 0, KZR_ERR_PARAM,
       "NokeyStore mode not support Role master.", 0},
      {"delete flag 2", {a, b, nullptr}, {}, 1, 0, 0, 2, 0, KZR_ERR_PARAM,
       "Delete Ksf when startup cfg not set properly.", 0},
      {"SHA-384 with files", {a, b, nullptr}, {}, 1, 0, 0, 0, CAC_ALG_SHA384, KZR_ERR_PARAM,
       "CheckSupportConfigAlg failed.", 0},
      {"equal names", {a, a, nullptr}, {}, 1, 0, 0, 0, 0, KZR_ERR_PARAM, "keystore path is same.",
       KZR_STATE_FAILED},
      {"third equal to the backup", {a, b, b}, {}, 1, 1, 0, 0, 0, KZR_ERR_PARAM,
       "keystore path is same.", KZR_STATE_FAILED},
      {"one file by two spellings", {linked, d, nullptr}, {}, 1, 0, 0, 0, 0, KZR_ERR_PARAM,
       "keystore path is same.", KZR_STATE_FAILED},
      {"extended names equal", {a, b, nullptr}, {e, e}, 1, 0, 0, 0, 0, KZR_ERR_PARAM,
       "ext ksf path is same.", KZR_STATE_FAILED},
      {"extended name equal to the backup", {a, b, nullptr}, {b, nullptr}, 1, 0, 0, 0, 0,
       KZR_ERR_PARAM, "extFile is same back.", KZR_STATE_FAILED},
      {"extended name is the master", {a, b, nullptr}, {e, a}, 1, 0, 0, 0, 0, KZR_ERR_PARAM,
       "extFile is same master.", KZR_STATE_FAILED},
      {"extended name is the third", {a, b, c3}, {c3, nullptr}, 1, 1, 0, 0, 0, KZR_ERR_PARAM,
       "extFile is same ThirdBackup.", KZR_STATE_FAILED},
      {"extended name is the backup by another spelling", {a, linked, nullptr}, {d, nullptr}, 1, 0,
       0, 0, 0, KZR_ERR_PARAM, "extFile is same back.", KZR_STATE_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same text, so the recorded messages are emptied first; otherwise
    // one from an earlier case could satisfy Logged.
    KzrHostRecordClear();
    KzrSysInitParam p = {};
    p.role = c.role;
    p.ksfNames = c.files;
    p.extNames = c.ext;
    p.thirdBackup = c.third;
    p.ksfMode = static_cast<uint8_t>(c.ksfMode);
    p.deleteOnFail = c.deleteOnFail;
    // The digest goes to index 3 and everything else stays 0. The copy takes sizeof(p.algConfig)
    // bytes, so alg must not be smaller than that field.
    uint32_t alg[10] = {0, 0, 0, c.hashAlg};
    memcpy(p.algConfig, alg, sizeof(p.algConfig));
    EXPECT_EQ(InitializeKzr(ctx, &p), c.ret);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(ctx->state, c.state);
    EXPECT_EQ(ctx->sys.ksfName[0], nullptr);
    EXPECT_EQ(ctx->extKsfName[0], nullptr);
    // names_[4] is left out because this test created it itself; the other four must still be
    // absent.
    for (int i = 0; i < 4; i++) EXPECT_FALSE(Exists(i)) << i;
    // Every refused start leaves the locks as a new start needs them.
    ASSERT_EQ(VbrnInitializeLock(ctx), 0);
  }
}

// Starts with all five files, tries a good and a bad second start, and compares the image's
// address and a lock pointer to show that neither was replaced. The restart at the end must load
// the keys from the files, since newly made keys would not match the list.
TEST_F(InitTest, RunningComponentIsLeftUntouchedBySecondStart) {
  const char *ext[2] = {names_[3].c_str(), names_[4].c_str()};
  KzrInitParam in = Record();
  in.extLevel = 1;
  in.blockLen = 36;
  in.extNames = ext;
  KzrBackupOptions opt = {1, 1};
  in.options = &opt;
  files_[2] = names_[2].c_str();
  ASSERT_EQ(VbrnInitializeKzr(&in), 0u);
  EXPECT_EQ(ctx->state, uint32_t{KZR_STATE_RUNNING});
  EXPECT_STREQ(ctx->sys.ksfName[0], names_[0].c_str());
  // ksfBackupName holds the third file, names_[2], not the backup in names_[1].
  EXPECT_STREQ(ctx->sys.ksfBackupName, names_[2].c_str());
  EXPECT_STREQ(ctx->extKsfName[1], names_[4].c_str());
  EXPECT_EQ(ctx->deleteKsfOnInitFailed, 1u);
  EXPECT_EQ(ctx->sys.role, 1u);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(Exists(i)) << i;
  KzrKsfMem *live = ctx->ksfMem;
  std::vector<std::string> keys = KeyList(ctx, live);
  EXPECT_FALSE(keys.empty());
  void *lock0 = ctx->threadLocks[0];
  EXPECT_EQ(VbrnInitializeKzr(&in), uint64_t{KZR_ERR_RUNNING});
  EXPECT_TRUE(Logged("VBRN initialized already."));
  // A refused record leaves the locks of the running component too.
  KzrInitParam bad = in;
  bad.role = 2;
  // The answer is the role error and not KZR_ERR_RUNNING: the role is judged before the running
  // state.
  EXPECT_EQ(VbrnInitializeKzr(&bad), uint64_t{KZR_ERR_ROLE_TYPE});
  EXPECT_EQ(ctx->state, uint32_t{KZR_STATE_RUNNING});
  EXPECT_EQ(ctx->ksfMem, live);
  EXPECT_EQ(ctx->threadLocks[0], lock0);
  EXPECT_EQ(ctx->lockInited, 1u);
  // Finalised and started again, the same keys load.
  ASSERT_EQ(KzrFinalizeEx(ctx), 0u);
  EXPECT_EQ(ctx->state, 0u);
  EXPECT_EQ(ctx->ksfMem, nullptr);
  EXPECT_EQ(ctx->sys.ksfName[0], nullptr);
  ASSERT_EQ(VbrnInitializeKzr(&in), 0u);
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
}

// Both copies hold 300 equal bytes that form no store, so there is no valid copy to fall back on.
// The failed start releases image, configuration, names and locks by itself, and the next start
// has to set the locks up again.
TEST_F(InitTest, FailedStartLeavesStateOneAndTheNextStartSucceeds) {
  // Both copies damaged: the start fails and finalises itself.
  WriteFileBytes(names_[0], std::vector<uint8_t>(300, 7));
  WriteFileBytes(names_[1], std::vector<uint8_t>(300, 7));
  KzrInitParam in = Record();
  EXPECT_EQ(VbrnInitializeKzr(&in), uint64_t{KZR_ERR_NO_KSF_COPY});
  EXPECT_EQ(ctx->state, uint32_t{KZR_STATE_FAILED});
  EXPECT_TRUE(Logged("KzrInitializeEx failed 287, Finalize ret 0."));
  EXPECT_EQ(ctx->ksfMem, nullptr);
  EXPECT_EQ(ctx->cfg, nullptr);
  EXPECT_EQ(ctx->sys.ksfName[0], nullptr);
  EXPECT_EQ(ctx->lockInited, 0u);
  // With the damaged files in place the next start would fail in the same way; with none it makes
  // a new store.
  remove(names_[0].c_str());
  remove(names_[1].c_str());
  ASSERT_EQ(VbrnInitializeKzr(&in), 0u);
  EXPECT_EQ(ctx->state, uint32_t{KZR_STATE_RUNNING});
  EXPECT_TRUE(Exists(0) && Exists(1));
}

// The start without files uses role 0, since InitialisationRefusals has the master refused in this
// mode. Changing the running component to role 1 is refused too, as is the unknown role 2, while
// setting the present role again succeeds. After finalisation even that gives KZR_ERR_NOT_USABLE.
TEST_F(InitTest, AgentWithoutFilesAndRoleChange) {
  KzrInitParam in = Record();
  in.role = 0;
  in.ksfMode = 1;
  ASSERT_EQ(VbrnInitializeKzr(&in), 0u);
  EXPECT_EQ(ctx->state, uint32_t{KZR_STATE_RUNNING});
  EXPECT_FALSE(Exists(0) || Exists(1));
  EXPECT_EQ(KzrSetRoleType(ctx, 1), uint64_t{KZR_ERR_ROLE_TYPE});
  EXPECT_EQ(KzrSetRoleType(ctx, 2), uint64_t{KZR_ERR_ROLE_TYPE});
  EXPECT_EQ(KzrSetRoleType(ctx, 0), 0u);
  EXPECT_TRUE(Logged("VBRN role is set to the 0"));
  ASSERT_EQ(VbrnFinalizeEx(), 0u);
  EXPECT_EQ(ctx->lockInited, 0u);
  EXPECT_EQ(KzrSetRoleType(ctx, 0), uint64_t{KZR_ERR_NOT_USABLE});
  EXPECT_STREQ(VbrnGetVersion(), "KZR 24.0.0");
}

// A reset before any start must fail. The later one is made with a third backup, and equal key
// lists around it mean that it kept the stored keys instead of making new ones.
TEST_F(InitTest, ResetKeepsTheStoreAndNeedsARunningComponent) {
  EXPECT_EQ(KzrResetEx(ctx, 0, nullptr, 0, 0, 0, nullptr), uint64_t{KZR_ERR_NOT_RUNNING});
  const uint32_t opts[2] = {1, 0};
  files_[2] = names_[2].c_str();
  ASSERT_EQ(VbrnInitializeEx(1, files_, nullptr, opts), 0u);
  std::vector<std::string> keys = KeyList(ctx, ctx->ksfMem);
  ASSERT_EQ(VbrnResetEx(), 0u);
  EXPECT_TRUE(Logged("KzrResetEx success 0 kzr mode = 0"));
  EXPECT_EQ(ctx->state, uint32_t{KZR_STATE_RUNNING});
  EXPECT_EQ(ctx->sys.enableThirdBackup, 1u);
  EXPECT_STREQ(ctx->sys.ksfBackupName, names_[2].c_str());
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
}

// Start and stop many times with the key-searching allocator behind the
// component: after each stop no block of the component is left.
void CycleLeavesNothing(KzrCtx *ctx, const KzrInitParam &in) {
  // The crypto adapter is taken down before the allocator changes and made anew at the end under
  // the default callbacks, so that nothing it allocated through one set is released through the
  // other.
  CacCryptoUnInit(ctx);
  ScanAllocReset();
  VbrnMemCallbacks scan = ScanAllocCallbacks();
  ASSERT_EQ(VbrnSetMemCallbacks(ctx, &scan), 0u);
  // The first round creates the store and the other 999 load it, so both ways through the start
  // are covered. Live blocks are counted in each round, so a leak is reported with the first round
  // that shows it.
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(VbrnInitializeKzr(&in), 0u) << i;
    ASSERT_EQ(VbrnFinalizeEx(), 0u) << i;
    ASSERT_EQ(ScanAllocLive(), 0u) << i;
  }
  EXPECT_EQ(ScanAllocHits(), 0u);
  VbrnMemCallbacks dflt = {KzrDefaultMalloc, KzrDefaultFree, KzrDefaultMemCmp};
  ASSERT_EQ(VbrnSetMemCallbacks(ctx, &dflt), 0u);
  ASSERT_EQ(CacAdaptNewCtx(ctx), 0u);
}

TEST_F(InitTest, SoftwareStartStopCyclesLeaveNothingAllocated) {
  ctx->defaultRkCfg.rmkIter = 1;  // each start derives the root master key twice
  CycleLeavesNothing(ctx, Record());
}

TEST_F(InitTest, EnclaveStartStopCyclesLeaveNothingAllocated) {
  CycleLeavesNothing(ctx, EnclaveRecord());
}

}  // namespace
}  // namespace kzrtest
