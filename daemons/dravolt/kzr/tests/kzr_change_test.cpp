// Changes of the live key store over a started component with a master and
// a backup file: each change reaches both files and the next start, a
// refused or failed change leaves the live store, its update number and the
// files as they were; the edge cases of creation, registration, removal,
// status, activation, root-key update, mask renewal, generation, export
// and import.
#include <string.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hwkeymgr/hwkeymgr.h"
#include "kzr_change.h"
#include "kzr_ksf_fixture.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_notify.h"
#include "kzr_rk.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

using Keys = std::vector<std::string>;

// Helpers fall in two groups. AddDomain, Put and SetStatusInPlace edit only the memory behind ctx,
// while Flush, Restart and Fresh go through the files. A test that compares files or restarts
// after Put has to call Flush first, or the edits are lost.
class ChangeTest : public StartedTest {
 protected:
  // Overrides the fixture's start so that Fresh and Restart follow the mode in hardware_. In
  // hardware mode the callbacks are registered before VbrnInitializeHw, which needs them during
  // the start.
  uint64_t Start() override {
    if (!hardware_) return StartedTest::Start();
    hwk::Reset();
    VbrnHardwareCallbacks hw = hwk::Callbacks();
    VbrnSetHardwareCallbacks(ctx, &hw);
    static const uint32_t kParam[10] = {};
    const char *names[3] = {a_.c_str(), b_.c_str(), nullptr};
    uint64_t ret = VbrnInitializeHw(1, names, 0, kParam, 4, nullptr);
    // Drops what the start itself recorded, so Notified and NotifiedCode report only what the test
    // causes.
    KzrHostRecordClear();
    return ret;
  }
  // A start over new files, in hardware mode when asked.
  void Fresh(bool hardware) {
    // Set before Start, which reads it to choose the mode.
    hardware_ = hardware;
    // The component is shut down before its files are deleted, so the start below finds neither
    // file and builds a new store.
    VbrnFinalizeEx();
    remove(a_.c_str());
    remove(b_.c_str());
    // A failed ASSERT in a helper ends only that helper, not the test that called it.
    ASSERT_EQ(Start(), 0u);
  }
  // A new start from the files: the keys it loads.
  Keys Restart() {
    // Finalizing drops the live store, so the returned keys can come only from the files. Pointers
    // taken from ctx->ksfMem earlier must not be used afterwards. The mode stays as it was,
    // because hardware_ is kept.
    VbrnFinalizeEx();
    EXPECT_EQ(Start(), 0u);
    return Live();
  }
  // One text line per key, beginning with the domain id and a space. Stores are compared through
  // these lists, and the order counts unless a test sorts them.
  Keys Live() { return KeyList(ctx, ctx->ksfMem); }
  uint32_t UpdateNum() { return ctx->ksfMem->updateNum; }
  // The keys a single key-store file holds (read into a fresh image).
  Keys FileKeys(const std::string &path, uint16_t *version = nullptr) {
    KzrKsfMem *copy = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
    // FreeKsfSnapshot below also runs after a failed read, so the image must not hold
    // uninitialized pointers.
    memset(copy, 0, sizeof(*copy));
    Keys out;
    if (ReadKsf(ctx, path.c_str(), "test", copy) == 0) {
      out = KeyList(ctx, copy);
      if (version != nullptr) *version = copy->rk.version;
    } else {
      // A marker instead of an empty list, so that an unreadable file can't compare equal to a
      // store without keys. The version is left untouched in this case.
      out.push_back("unreadable");
    }
    FreeKsfSnapshot(ctx, copy);
    return out;
  }
  // A domain of the configuration with key type 3 of 32 bytes.
  void AddDomain(uint32_t id, uint8_t keyFrom, uint8_t domainType = 0, uint16_t keyType = 3) {
    KzrDomainCfg d = {};
    d.domainId = id;
    d.domainKeyFrom = keyFrom;
    d.domainType = domainType;
    ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u);
    // Key type 0 means a domain without any key type, which the refusal tests need or fill in
    // themselves.
    if (keyType == 0) return;
    KzrKeyTypeCfg kt = {keyType, 32, 180, {}};
    ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, id, &kt), 0u);
  }
  // Puts a key of 32 bytes straight into the live store (no write).
  void Put(uint32_t domain, uint32_t keyId, uint8_t status, uint16_t type = 3) {
    // This domain record is local and isn't added to the configuration. A test that goes on to
    // create keys in the domain needs AddDomain as well.
    KzrDomainCfg d = {};
    d.domainId = domain;
    KzrKeyTypeCfg kt = {type, 32, 180, {}};
    uint8_t key[32];
    // The bytes depend on domain and id, so keys of one domain differ unless their ids are a
    // multiple of 256 apart. Domain 5, id 1 starts at 5 * 7 + 1 = 36, id 2 at 37. Import tells
    // known keys from new ones, so equal bytes would spoil those tests.
    for (uint32_t i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(domain * 7 + keyId + i);
    ASSERT_EQ(CreateMkItemEx(ctx, ctx->ksfMem, &d, &kt, key, 32, keyId, 0, nullptr), 0u);
    SetStatusInPlace(domain, keyId, status);
  }
  // Changes the status without a file write or a new update number. It bypasses the checks of
  // MemSetMkStatus, which lets a test build states such as two active keys of one type.
  void SetStatusInPlace(uint32_t domain, uint32_t keyId, uint8_t status) {
    KzrMemMk *m = nullptr;
    ASSERT_EQ(PriGetMemMkByDomainIdKeyId(ctx, ctx->ksfMem, domain, keyId, &m, nullptr), 0u);
    m->info.status = status;
    // The array is ordered by status among other things, so it must be sorted again after the
    // edit, or lookups that rely on the order could pick the wrong key.
    VbrnArrQuickSort(ctx->ksfMem->mkArr);
  }
  // "id:status" of a domain's keys by id.
  std::string States(uint32_t domain) {
    // Collected and sorted here because the store's own order isn't by id. Each pair ends with a
    // space, so expected strings do too, and a domain without keys gives an empty string.
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (int32_t i = 0; i < VbrnArrGetCount(ctx->ksfMem->mkArr); i++) {
      const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(ctx->ksfMem->mkArr, i));
      if (m->info.domainId == domain) v.push_back({m->info.keyId, m->info.status});
    }
    std::sort(v.begin(), v.end());
    std::string s;
    for (auto &p : v) s += std::to_string(p.first) + ":" + std::to_string(p.second) + " ";
    return s;
  }
  // The change kinds of the type-3 notifications sent since the last clear.
  std::vector<std::string> Notified() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < KzrHostNotifyCount(); i++) {
      KzrHostNotifyEntry e;
      if (KzrHostNotifyGet(i, &e) != 0 || e.code != KZR_NOTIFY_MK_CHANGED) continue;
      KzrMkNotifyBody b;
      // Copied out of the byte buffer rather than cast, since the buffer need not be aligned for
      // the struct.
      memcpy(&b, e.data, sizeof(b));
      out.push_back(std::to_string(b.info.domainId) + "/" + std::to_string(b.info.keyId) + " kind " +
                    std::to_string(b.kind));
    }
    return out;
  }
  bool NotifiedCode(uint32_t code) {
    for (uint32_t i = 0; i < KzrHostNotifyCount(); i++) {
      KzrHostNotifyEntry e;
      if (KzrHostNotifyGet(i, &e) == 0 && e.code == code) return true;
    }
    return false;
  }
  // Commits the in-place edits of the live store to the files.
  void Flush() { ASSERT_EQ(MemReGenerateKsf(ctx), 0u); }

  // Lives as long as one test, as each test gets a new fixture object. A test that wants hardware
  // mode calls Fresh(true).
  bool hardware_ = false;
};

// ---- creation ------------------------------------------------------------------------

TEST_F(ChangeTest, CreationTakesTheNextIdAndReachesEveryCopy) {
  AddDomain(5, 0);
  // Key 1 of domain 0 exists from the start and is active. With 2 to 7 added, the largest id is 7.
  for (uint32_t id = 2; id <= 7; id++) Put(0, id, 0);
  Flush();
  uint32_t before = UpdateNum();
  // The key ids go in as 0 and are filled in by a successful call.
  KzrMkBatchEntry e[2] = {{0, 0, {}}, {5, 0, {}}};
  KzrMkBatch batch = {2, e};
  ASSERT_EQ(MemBatchCreateMkEx(ctx, &batch, 1), 0u);
  EXPECT_EQ(e[0].keyId, 8u);  // largest id 7
  EXPECT_EQ(e[1].keyId, 1u);  // empty domain
  // Two keys in two domains, but one batch is one write, so the number rises by one and not by
  // two.
  EXPECT_EQ(UpdateNum(), before + 1);
  EXPECT_EQ(States(0), "1:1 2:0 3:0 4:0 5:0 6:0 7:0 8:2 ");
  EXPECT_EQ(States(5), "1:2 ");
  // Nothing was cleared since the start, so this also shows that Put and Flush send no key-change
  // notification.
  EXPECT_EQ(Notified(), (std::vector<std::string>{"0/8 kind 3", "5/1 kind 3"}));
  // Taken before the restart, which replaces the live store. Both files and the reloaded store are
  // compared with this one list.
  Keys live = Live();
  EXPECT_EQ(FileKeys(a_), live);
  EXPECT_EQ(FileKeys(b_), live);
  EXPECT_EQ(Restart(), live);
}

TEST_F(ChangeTest, CreationRefusalsChangeNothing) {
  AddDomain(6, 0, 0, 0);  // no key type
  AddDomain(7, 0, 0, 0);
  KzrKeyTypeCfg asym = {4, 256, 180, {}};
  ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, 7, &asym), 0u);
  AddDomain(8, 0);
  // The largest possible id is taken, so the next one would wrap to 0. Creation must refuse this
  // instead of wrapping.
  Put(8, UINT32_MAX, 0);
  Flush();
  struct Case {
    uint32_t domain;
    uint64_t ret;
  };
  // Domain 1 takes registered keys only, 6 has no key type, 7 has just the asymmetric type, 8 has
  // no id left and 99 isn't configured.
  const Case cases[] = {
      {99, KZR_ERR_DOMAIN_NOT_FOUND},   {1, KZR_ERR_DOMAIN_REGISTERED},
      {6, KZR_ERR_KEYTYPE_NOT_FOUND},   {7, KZR_ERR_KEYTYPE_KIND},
      {8, KZR_ERR_KEY_ID_OVERFLOW},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain);
    Keys live = Live();
    uint32_t before = UpdateNum();
    // The first entry would succeed alone and the second is the bad one. The batch must be all or
    // nothing, so not even the first entry may receive an id.
    KzrMkBatchEntry e[2] = {{0, 0, {}}, {c.domain, 0, {}}};
    KzrMkBatch batch = {2, e};
    KzrHostRecordClear();
    EXPECT_EQ(MemBatchCreateMkEx(ctx, &batch, 0), c.ret);
    EXPECT_EQ(e[0].keyId, 0u);
    EXPECT_EQ(Live(), live);
    EXPECT_EQ(UpdateNum(), before);
    EXPECT_EQ(FileKeys(a_), live);
    EXPECT_TRUE(Notified().empty());
  }
  // The key limit.
  ctx->mkMaxCount = static_cast<uint32_t>(MemGetMkCount(ctx));
  KzrMkBatchEntry one = {0, 0, {}};
  KzrMkBatch batch = {1, &one};
  EXPECT_EQ(MemBatchCreateMkEx(ctx, &batch, 0), uint64_t{KZR_ERR_KEY_COUNT});
  ctx->mkMaxCount = KZR_MK_MAX_COUNT;
}

// A write that fails leaves the live store and the files of the old state.
TEST_F(ChangeTest, FailedWriteLeavesTheLiveStore) {
  Keys live = Live();
  uint32_t before = UpdateNum();
  {
    // The fault lasts only to the end of this block, so the restart below works on the normal file
    // system.
    FaultFs fs;
    fs.FailAt(FsOp::kRename, 1);
    KzrMkBatchEntry e = {0, 0, {}};
    KzrMkBatch batch = {1, &e};
    EXPECT_NE(MemBatchCreateMkEx(ctx, &batch, 0), 0u);
    // The id is handed out only after the write succeeded, so a caller can't take a failed entry
    // for a created key.
    EXPECT_EQ(e.keyId, 0u);
  }
  EXPECT_EQ(Live(), live);
  EXPECT_EQ(UpdateNum(), before);
  EXPECT_TRUE(Notified().empty());
  EXPECT_EQ(Restart(), live);
}

// ---- registration ---------------------------------------------------------------------

TEST_F(ChangeTest, Registration) {
  std::vector<uint8_t> k(32, 0x5a);
  KzrKeyDesc key = {k.data(), 32};
  // Unlike creation, the caller chooses the key id and supplies the key. The new key gets status
  // 2, to be activated, just as created keys do.
  ASSERT_EQ(MemRegisterMkEx(ctx, 1, 40, 0, nullptr, &key, 0), 0u);
  EXPECT_EQ(States(1), "40:2 ");
  EXPECT_EQ(Notified(), (std::vector<std::string>{"1/40 kind 3"}));
  uint8_t out[64];
  // Holds the buffer size on the way in and the key length, here 32, on the way out.
  uint32_t len = sizeof(out);
  ASSERT_EQ(MemGetMkDetail(ctx, 1, 40, nullptr, out, &len, 0), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), k);
  Keys live = Live();
  EXPECT_EQ(FileKeys(b_), live);

  AddDomain(9, 1, 0, 0);
  // As long as the longest case below, so every length in the table stays within the buffer.
  std::vector<uint8_t> big(233, 1);
  struct Case {
    const char *name;
    uint32_t domain, keyId, len;
    uint64_t ret;
  };
  // An unknown domain is reported here as a missing key type, while creation reports it as a
  // missing domain. Callers that look at the code must expect the difference.
  const Case cases[] = {
      {"233 bytes", 1, 41, 233, KZR_ERR_KEY_LEN_CFG},
      {"0 bytes", 1, 41, 0, KZR_ERR_KEY_LEN_CFG},
      {"key id exists", 1, 40, 32, KZR_ERR_MK_EXISTS_REG},
      {"generated domain", 0, 41, 32, KZR_ERR_DOMAIN_INNER},
      {"no key type 3", 9, 1, 32, KZR_ERR_KEYTYPE_NOT_FOUND},
      {"unknown domain", 77, 1, 32, KZR_ERR_KEYTYPE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t before = UpdateNum();
    KzrKeyDesc d = {big.data(), c.len};
    KzrHostRecordClear();
    EXPECT_EQ(MemRegisterMkEx(ctx, c.domain, c.keyId, 0, nullptr, &d, 0), c.ret);
    EXPECT_EQ(Live(), live);
    EXPECT_EQ(UpdateNum(), before);
    EXPECT_TRUE(Notified().empty());
  }
  ctx->mkMaxCount = static_cast<uint32_t>(MemGetMkCount(ctx));
  EXPECT_EQ(MemRegisterMkEx(ctx, 1, 41, 0, nullptr, &key, 0), uint64_t{KZR_ERR_KEY_COUNT});
  ctx->mkMaxCount = KZR_MK_MAX_COUNT;
  // The list dates from before the refused calls, so an equal result shows that none of them
  // reached the files.
  EXPECT_EQ(Restart(), live);
}

// ---- removal ----------------------------------------------------------------------------

TEST_F(ChangeTest, RemoveOneKey) {
  Put(0, 2, 0);
  Put(0, 3, 2);
  Flush();
  KzrMkInfo info = {};
  // Only the active key is protected. Keys with status 0 and 2 can both be removed, as the calls
  // below show.
  EXPECT_EQ(MemRmvMk(ctx, 0, 1, 0, &info), uint64_t{KZR_ERR_MK_ACTIVE_REMOVE});
  EXPECT_EQ(MemRmvMk(ctx, 0, 9, 0, &info), uint64_t{KZR_ERR_MK_NOT_FOUND});
  uint32_t before = UpdateNum();
  ASSERT_EQ(MemRmvMk(ctx, 0, 3, 0, &info), 0u);  // to be activated: removable
  // The info describes the key as it was before removal, including its status.
  EXPECT_EQ(info.keyId, 3u);
  EXPECT_EQ(info.status, 2u);
  ASSERT_EQ(MemRmvMk(ctx, 0, 2, 0, &info), 0u);
  // Each single removal is a write of its own, so two removals count twice.
  EXPECT_EQ(UpdateNum(), before + 2);
  EXPECT_EQ(States(0), "1:1 ");
  EXPECT_TRUE(Logged("Del MK(DomainId=0, KeyId=2, KeyType=3)."));
  Keys live = Live();
  EXPECT_EQ(Restart(), live);
}

TEST_F(ChangeTest, RemoveByCountTakesTheOldestInactiveKeys) {
  struct Case {
    const char *name;
    std::vector<std::pair<uint32_t, uint8_t>> keys;  // domain 5: id, status
    int32_t count;
    uint32_t removed;
    const char *after;
  };
  // The walk goes up from the smallest id and stops at the first key that isn't inactive. With 1:0
  // 2:1 3:0 and a count of 2 it removes key 1, stops at 2 and leaves 3, although 3 is inactive.
  // The last row has huge gaps up to the largest id, which a walk adding one to the id could not
  // cross in reasonable time.
  const Case cases[] = {
      {"two inactive before the active", {{1, 0}, {2, 0}, {3, 1}}, 2, 2, "3:1 "},
      {"an active key ends the domain", {{1, 0}, {2, 1}, {3, 0}}, 2, 1, "2:1 3:0 "},
      {"a key to be activated ends it too", {{1, 0}, {2, 2}, {3, 0}}, 2, 1, "2:2 3:0 "},
      {"the newest key stays", {{1, 0}, {2, 0}, {3, 0}}, 2, 2, "3:0 "},
      {"gaps between ids", {{1, 0}, {5, 0}, {9, 0}}, 2, 2, "9:0 "},
      {"sparse ids up to the top", {{2, 0}, {3000000000u, 0}, {4294967295u, 0}}, 2, 2,
       "4294967295:0 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Domain 5 and its keys would otherwise pile up from case to case.
    Fresh(false);
    AddDomain(5, 0);
    for (auto &k : c.keys) Put(5, k.first, k.second);
    Flush();
    uint32_t before = UpdateNum();
    KzrRmvByCountReq req = {5, c.count, 0};
    KzrRmvByCountResult res = {};
    ASSERT_EQ(MemBatchRmvMkByCount(ctx, 1, &req, &res, 0), 0u);
    EXPECT_EQ(res.count, c.removed);
    // Works because the removed keys are the first ones in each row and are reported oldest first.
    for (uint32_t i = 0; i < res.count; i++) EXPECT_EQ(res.infos[i].keyId, c.keys[i].first);
    // The result holds an array allocated by the call, which the caller has to free through ctx.
    KzrFreeRmvResults(ctx, &res, 1);
    EXPECT_EQ(States(5), c.after);
    // One write for the whole request, however many keys it removed.
    EXPECT_EQ(UpdateNum(), before + 1);
    EXPECT_EQ(FileKeys(a_), Live());
  }
}

TEST_F(ChangeTest, RemoveCountChecks) {
  AddDomain(5, 0);
  Put(5, 1, 0);
  Put(5, 2, 0);
  struct Case {
    uint32_t domain;
    int32_t count;
    uint64_t ret;
  };
  // The count must be at least 1 and below the number of keys, so one key always remains. Domain 5
  // has two keys: 1 is accepted, 2 is refused. A domain without keys is reported as not found.
  const Case cases[] = {
      {6, 1, KZR_ERR_MK_NOT_FOUND}, {5, 0, KZR_ERR_PARAM}, {5, -1, KZR_ERR_PARAM},
      {5, 2, KZR_ERR_PARAM},        {5, 1, KZR_OK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CheckRmvMkCount(ctx, c.domain, c.count), c.ret) << c.domain << " " << c.count;
  }
}

// ---- status and activation ----------------------------------------------------------------

TEST_F(ChangeTest, StatusChangeAndNoChange) {
  Put(0, 2, 0);
  Flush();
  uint32_t before = UpdateNum();
  // Starts at a value the call never returns, so the 0 below is known to have been written.
  uint32_t changed = 9;
  KzrMkInfo info = {};
  ASSERT_EQ(MemSetMkStatus(ctx, 0, 2, 0, 0, &changed, &info), 0u);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(UpdateNum(), before);  // nothing written
  ASSERT_EQ(MemSetMkStatus(ctx, 0, 2, 0, 2, &changed, &info), 0u);
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(info.status, 2u);
  EXPECT_EQ(UpdateNum(), before + 1);
  EXPECT_EQ(MemSetMkStatus(ctx, 0, 3, 0, 1, &changed, &info), uint64_t{KZR_ERR_MK_NOT_FOUND});
  EXPECT_EQ(MemSetMkStatus(ctx, 0, 2, 0, 3, &changed, &info), uint64_t{KZR_ERR_PARAM});
  // The order follows the status: the active key is still found first.
  KzrTypePref pref = {1, {3}};
  uint8_t key[64];
  uint32_t len = sizeof(key);
  KzrMkInfo act = {};
  ASSERT_EQ(MemGetActiveMk(ctx, 0, &pref, &act, key, &len, 0), 0u);
  EXPECT_EQ(act.keyId, 1u);
  EXPECT_EQ(Restart(), Live());
  // Read after the restart, so the status 2 of key 2 comes from the files.
  EXPECT_EQ(States(0), "1:1 2:2 ");
}

TEST_F(ChangeTest, ActivationDeactivatesTheOthersOfItsType) {
  Put(0, 3, 1);  // a second active key of type 3
  Put(0, 4, 0);
  Put(0, 5, 2);
  Put(0, 6, 1, 1);  // another key type stays active
  // Leaves key 3 as the only active key of type 3, so exactly one key has to be deactivated.
  SetStatusInPlace(0, 1, 0);
  Flush();
  VbrnArr *infos = KzrNewMkInfoArr(ctx);
  KzrMkBatchEntry e = {0, 5, {}};
  KzrMkBatch batch = {1, &e};
  ASSERT_EQ(MemBatchActivateMk(ctx, &batch, infos, 0), 0u);
  // Key 5 goes from 2 to 1 and key 3 from 1 to 0. Key 6 is active too but of type 1, so it isn't
  // touched.
  EXPECT_EQ(States(0), "1:0 3:0 4:0 5:1 6:1 ");
  std::vector<std::string> got;
  for (int32_t i = 0; i < VbrnArrGetCount(infos); i++) {
    const KzrMkInfo *m = static_cast<const KzrMkInfo *>(VbrnArrGetAt(infos, i));
    got.push_back(std::to_string(m->keyId) + ":" + std::to_string(m->status));
  }
  // The array lists only keys whose status changed, with the new status. Keys 1 and 4 were
  // inactive already and don't appear.
  EXPECT_EQ(got, (std::vector<std::string>{"3:0", "5:1"}));
  VbrnArrFinalize(ctx, infos);
  EXPECT_EQ(Restart(), Live());

  infos = KzrNewMkInfoArr(ctx);
  Keys live = Live();
  // Key 4 could be activated but 77 doesn't exist. The whole batch is checked before any status
  // changes, so key 4 stays inactive.
  KzrMkBatchEntry two[2] = {{0, 4, {}}, {0, 77, {}}};
  KzrMkBatch missing = {2, two};
  EXPECT_EQ(MemBatchActivateMk(ctx, &missing, infos, 0), uint64_t{KZR_ERR_MK_NOT_FOUND});
  EXPECT_EQ(Live(), live);
  VbrnArrFinalize(ctx, infos);
}

// ---- root key and mask ----------------------------------------------------------------------

TEST_F(ChangeTest, RootKeyUpdateKeepsTheKeysUnderANewRootKey) {
  Keys live = Live();
  // A copy by value, because the update replaces the record in place of the live one. The salt
  // shows which root key is in use.
  KzrKsfRk old = ctx->ksfMem->rk;
  std::vector<uint8_t> fileBefore = ReadFileBytes(a_);
  {
    FaultFs fs;
    fs.FailAt(FsOp::kRename, 1);
    EXPECT_NE(UpdateRootKey(ctx, nullptr, 0, 1), 0u);
  }
  EXPECT_EQ(memcmp(ctx->ksfMem->rk.salt, old.salt, sizeof(old.salt)), 0);
  EXPECT_EQ(ReadFileBytes(a_), fileBefore);
  EXPECT_EQ(Live(), live);
  KzrHostRecordClear();
  const uint8_t material[16] = {1, 2, 3};
  ASSERT_EQ(UpdateRootKey(ctx, material, sizeof(material), 1), 0u);
  EXPECT_TRUE(NotifiedCode(KZR_NOTIFY_RK_EXPIRE));
  EXPECT_NE(memcmp(ctx->ksfMem->rk.salt, old.salt, sizeof(old.salt)), 0);
  // The root key only protects the stored keys, so their ids, status and contents stay the same
  // under the new one.
  EXPECT_EQ(Live(), live);
  EXPECT_EQ(FileKeys(b_), live);
  EXPECT_EQ(Restart(), live);
  // In this mode there are no key-store files to rewrite, so the update is refused. The mode is
  // put back for the rest of the fixture.
  ctx->ksfMode = 1;
  EXPECT_EQ(UpdateRootKey(ctx, nullptr, 0, 1), uint64_t{KZR_ERR_NO_KSF_FILES});
  ctx->ksfMode = 0;
}

TEST_F(ChangeTest, MaskRefreshCarriesEveryKeyOverToTheNewMask) {
  Keys live = Live();
  KzrKsfRk rk = ctx->ksfMem->rk;
  // The materials are held under the current mask, so the copy has to be opened before the
  // refresh. Afterwards the protected bytes can't be compared, only the plain ones.
  ASSERT_EQ(KzrUnprotectRkMaterials(ctx, &rk), 0u);
  KzrMaskCode old = ctx->mask;
  // Kept only to compare addresses. After the refresh it must not be dereferenced.
  const KzrKsfMem *before = ctx->ksfMem;
  ASSERT_EQ(MemRefreshMkMaskEx(ctx), 0u);
  EXPECT_NE(memcmp(&old, &ctx->mask, sizeof(old)), 0);
  EXPECT_NE(ctx->ksfMem, before);  // a clone took its place
  EXPECT_EQ(Live(), live);
  KzrKsfRk now = ctx->ksfMem->rk;
  ASSERT_EQ(KzrUnprotectRkMaterials(ctx, &now), 0u);
  EXPECT_EQ(memcmp(now.material1, rk.material1, 32), 0);
  EXPECT_EQ(memcmp(now.material2, rk.material2, 32), 0);
  // A change after the refresh writes keys the next start reads.
  KzrMkBatchEntry e = {0, 0, {}};
  KzrMkBatch batch = {1, &e};
  ASSERT_EQ(MemBatchCreateMkEx(ctx, &batch, 0), 0u);
  live = Live();
  EXPECT_EQ(Restart(), live);
  // The copies hold plain root-key material and the old mask. OPENSSL_cleanse is used because a
  // plain memset before the end of a scope may be optimized away.
  OPENSSL_cleanse(&rk, sizeof(rk));
  OPENSSL_cleanse(&now, sizeof(now));
  OPENSSL_cleanse(&old, sizeof(old));
}

// A failure part way leaves the live store under the old mask.
TEST_F(ChangeTest, FailedMaskRefreshKeepsTheOldMask) {
  // Hardware mode is needed because the failure is planted in the list of loaded hardware root
  // keys.
  Fresh(true);
  ASSERT_GT(VbrnArrGetCount(ctx->hardRkArr), 0);
  Keys live = Live();
  KzrMaskCode old = ctx->mask;
  const KzrKsfMem *before = ctx->ksfMem;
  // A missing element after the loaded root keys: the walk over them fails.
  ASSERT_GE(VbrnArrAdd(ctx, ctx->hardRkArr, nullptr), 0);
  EXPECT_EQ(MemRefreshMkMaskEx(ctx), uint64_t{KZR_ERR_ARRAY});
  // Takes the planted element off by hand. The count drops first and then indexes the slot to
  // clear: with 2 elements it becomes 1 and slot 1 is cleared. This must happen before anything
  // walks the list again.
  ctx->hardRkArr->storage[--ctx->hardRkArr->count] = nullptr;
  EXPECT_EQ(memcmp(&old, &ctx->mask, sizeof(old)), 0);
  EXPECT_EQ(ctx->ksfMem, before);
  EXPECT_EQ(Live(), live);
  // The loaded root key still works: a change is written and read back.
  KzrMkBatchEntry e = {0, 0, {}};
  KzrMkBatch batch = {1, &e};
  ASSERT_EQ(MemBatchCreateMkEx(ctx, &batch, 0), 0u);
  live = Live();
  EXPECT_EQ(Restart(), live);
  // The same refresh succeeds once the list is whole, so the failed attempt left nothing behind
  // that blocks it.
  ASSERT_EQ(MemRefreshMkMaskEx(ctx), 0u);
  EXPECT_EQ(Live(), live);
  OPENSSL_cleanse(&old, sizeof(old));
}

// ---- check, generation and rewrite -----------------------------------------------------------

TEST_F(ChangeTest, CheckRepairsADamagedBackup) {
  // Three bytes can't be a key store, so the backup has to be rebuilt from the good state.
  WriteFileBytes(b_, {1, 2, 3});
  uint64_t result = 99;
  ASSERT_EQ(MemCheckKeyStore(ctx, 1, &result), 0u);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(FileKeys(b_), Live());
}

TEST_F(ChangeTest, GenerationLeavesTheLiveStore) {
  AddDomain(5, 0);
  Put(5, 1, 1);
  Put(5, 2, 0);
  Flush();
  Keys live = Live();
  uint32_t before = UpdateNum();
  uint8_t digest[64];
  // The live store remembers the digest of its own file. Writing a store to some other path must
  // not replace it.
  memcpy(digest, ctx->ksfMem->fileDigest, sizeof(digest));
  std::string all = root->path() + "/all", one = root->path() + "/one", old = root->path() + "/old";
  ASSERT_EQ(MemGenerateKsfAll(ctx, all.c_str()), 0u);
  EXPECT_EQ(FileKeys(all), live);
  ASSERT_EQ(MemGenerateKsfByDomain(ctx, 5, one.c_str()), 0u);
  Keys five;
  for (const std::string &k : live) {
    // The space after the 5 keeps domains such as 50 from matching.
    if (k.rfind("5 ", 0) == 0) five.push_back(k);
  }
  EXPECT_EQ(FileKeys(one), five);
  EXPECT_EQ(MemGenerateKsfByDomain(ctx, 6, one.c_str()), uint64_t{KZR_ERR_MK_NOT_FOUND});
  EXPECT_EQ(MemGenerateV1V2V3Ksf(ctx, 1, old.c_str()), uint64_t{KZR_ERR_KSF_V1});  // from version 2
  EXPECT_EQ(Live(), live);
  EXPECT_EQ(UpdateNum(), before);
  EXPECT_EQ(memcmp(digest, ctx->ksfMem->fileDigest, sizeof(digest)), 0);
  // In contrast to the calls above, this one writes the store's own files and so raises the update
  // number.
  ASSERT_EQ(MemReGenerateKsf(ctx), 0u);
  EXPECT_EQ(UpdateNum(), before + 1);
  EXPECT_TRUE(Logged("Regenerate Ksf Success"));
}

TEST_F(ChangeTest, VersionThreeStoreSavedAsAnOlderVersion) {
  Fresh(true);
  ASSERT_EQ(ctx->ksfMem->rk.version, 3u);
  Keys live = Live();
  struct Case {
    uint16_t version;
    uint64_t ret;
  };
  // Only versions below the store's own are possible targets, so 3 is refused for a version 3
  // store.
  for (const Case &c : {Case{1, 0}, Case{2, 0}, Case{3, KZR_ERR_KSF_V1}}) {
    SCOPED_TRACE(c.version);
    std::string out = root->path() + "/as" + std::to_string(c.version);
    ASSERT_EQ(MemGenerateV1V2V3Ksf(ctx, c.version, out.c_str()), c.ret);
    if (c.ret != 0) continue;
    uint16_t v = 0;
    EXPECT_EQ(FileKeys(out, &v), live);
    EXPECT_EQ(v, c.version);
  }
  // An export without the hardware part is a version-2 file.
  std::string v2 = root->path() + "/export";
  // The last field is 0 here, which leaves the hardware part out, and 1 in the exports of the next
  // test.
  KzrExportParam p = {KZR_ALL_DOMAINS, KZR_DOMAIN_TYPE_ANY, 0};
  ASSERT_EQ(MemExportKsf(ctx, v2.c_str(), &p), 0u);
  uint16_t v = 0;
  EXPECT_EQ(FileKeys(v2, &v), live);
  EXPECT_EQ(v, 2u);
  ASSERT_EQ(MemReGenerateKsf(ctx), 0u);
  // The older copies didn't downgrade the store itself, which is rewritten and loads again in
  // hardware mode.
  EXPECT_EQ(Restart(), live);
}

// ---- export and import -------------------------------------------------------------------------

TEST_F(ChangeTest, ExportsHoldTheChosenKeys) {
  // Put always passes domain type 0, so the exports by type below find domain 5 through this
  // configuration entry, not through its keys.
  AddDomain(5, 0, 1);  // a local domain
  Put(5, 1, 1);
  Put(5, 2, 2);
  Put(0, 2, 0);
  Flush();
  Keys live = Live();
  // Picks the live lines that begin with one of the prefixes. The empty prefix matches every line.
  auto only = [&](const std::vector<std::string> &prefixes) {
    Keys k;
    for (const std::string &l : live) {
      for (const std::string &p : prefixes) {
        if (l.rfind(p, 0) == 0) k.push_back(l);
      }
    }
    std::sort(k.begin(), k.end());
    return k;
  };
  auto sorted = [](Keys k) {
    std::sort(k.begin(), k.end());
    return k;
  };
  std::string out = root->path() + "/export";
  struct Case {
    uint32_t domainId, domainType;
    uint64_t ret;
    std::vector<std::string> prefixes;
  };
  // Domain and domain type both have to fit. Domain 5 has type 1, so asking for it with type 0 is
  // an error and not an empty file. A domain without keys is an error as well.
  const Case cases[] = {
      {KZR_ALL_DOMAINS, KZR_DOMAIN_TYPE_ANY, 0, {""}},
      {5, KZR_DOMAIN_TYPE_ANY, 0, {"5 "}},
      {KZR_ALL_DOMAINS, 1, 0, {"5 "}},
      {KZR_ALL_DOMAINS, 0, 0, {"0 "}},
      {5, 0, KZR_ERR_DOMAIN_TYPE, {}},
      {9, KZR_DOMAIN_TYPE_ANY, KZR_ERR_NO_MK_TO_REMOVE, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.domainId) + "/" + std::to_string(c.domainType));
    // A file left by the previous case could otherwise pass for the result of this one.
    remove(out.c_str());
    KzrExportParam p = {c.domainId, c.domainType, 1};
    ASSERT_EQ(MemExportKsf(ctx, out.c_str(), &p), c.ret);
    if (c.ret == 0) {
      EXPECT_EQ(sorted(FileKeys(out)), only(c.prefixes));
    }
  }
  // By keys: a renumbered key found by its hash, one key named twice.
  KzrMemMk *k2 = nullptr;
  ASSERT_EQ(PriGetMemMkByDomainIdKeyId(ctx, ctx->ksfMem, 0, 2, &k2, nullptr), 0u);
  uint8_t h2[8];
  memcpy(h2, k2->hash, 8);
  // Id 99 doesn't exist, but the hash leads to key 2, which the third entry names by id. Three
  // entries therefore give two keys, 1 and 2.
  KzrExportKeyEntry byKeys[3] = {{0, 1, nullptr, 0}, {0, 99, h2, 8}, {0, 2, nullptr, 0}};
  KzrExportByKeys bk = {byKeys, 3, 1};
  ASSERT_EQ(MemExportByKeys(ctx, out.c_str(), &bk), 0u);
  EXPECT_EQ(sorted(FileKeys(out)), only({"0 "}));
  // Key 2 of domain 5 has status 2. Naming it is refused, although the export of the whole domain
  // above includes it.
  KzrExportKeyEntry pending = {5, 2, nullptr, 0};
  KzrExportByKeys bp = {&pending, 1, 1};
  EXPECT_EQ(MemExportByKeys(ctx, out.c_str(), &bp), uint64_t{KZR_ERR_EXPORT_PENDING});
  KzrExportKeyEntry missing = {5, 7, nullptr, 0};
  KzrExportByKeys bm = {&missing, 1, 1};
  EXPECT_EQ(MemExportByKeys(ctx, out.c_str(), &bm), uint64_t{KZR_ERR_MK_NOT_FOUND});
  // By a list of domains.
  const uint32_t ids[2] = {5, 0};
  KzrDomainList list = {2, ids};
  KzrBatchExportParam be = {&list, 1};
  ASSERT_EQ(MemBatchExportKsf(ctx, out.c_str(), &be), 0u);
  EXPECT_EQ(sorted(FileKeys(out)), sorted(live));
  EXPECT_EQ(Live(), live);
}

TEST_F(ChangeTest, ImportReplaceAndIncremental) {
  AddDomain(5, 0);
  Put(5, 1, 1);
  Put(5, 2, 0);
  Flush();
  Keys snapshot = Live();
  std::string file = root->path() + "/snapshot", five = root->path() + "/five";
  ASSERT_EQ(MemGenerateKsfAll(ctx, file.c_str()), 0u);
  ASSERT_EQ(MemGenerateKsfByDomain(ctx, 5, five.c_str()), 0u);

  // Keys equal to the live ones: nothing is written.
  uint32_t before = UpdateNum();
  KzrImportParam same = {KZR_ALL_DOMAINS, 2, KZR_DOMAIN_TYPE_ANY, KZR_IMPORT_REPLACE};
  ASSERT_EQ(MemImportKsf(ctx, file.c_str(), &same), 0u);
  // An unchanged update number shows that an import without new content skips the write
  // completely.
  EXPECT_EQ(UpdateNum(), before);
  KzrImportParam sameOne = {5, 2, KZR_DOMAIN_TYPE_ANY, KZR_IMPORT_INCREMENTAL};
  ASSERT_EQ(MemImportKsf(ctx, file.c_str(), &sameOne), 0u);
  EXPECT_EQ(UpdateNum(), before);

  // Replace of one domain: its keys come back as they were, the others stay.
  KzrMkInfo info;
  ASSERT_EQ(MemRmvMk(ctx, 5, 2, 0, &info), 0u);
  KzrMkBatchEntry e = {0, 0, {}};
  KzrMkBatch batch = {1, &e};
  ASSERT_EQ(MemBatchCreateMkEx(ctx, &batch, 0), 0u);
  KzrImportParam one = {5, 2, KZR_DOMAIN_TYPE_ANY, KZR_IMPORT_REPLACE};
  ASSERT_EQ(MemImportKsf(ctx, file.c_str(), &one), 0u);
  EXPECT_EQ(States(5), "1:1 2:0 ");
  // Key 2 of domain 0 was created after the snapshot. It survives because the import covers only
  // domain 5.
  EXPECT_EQ(States(0), "1:1 2:2 ");

  // Replace of all domains: the store is the snapshot again.
  KzrImportParam all = {KZR_ALL_DOMAINS, 2, KZR_DOMAIN_TYPE_ANY, KZR_IMPORT_REPLACE};
  // Now domain 0 is replaced too, so its key 2, which isn't in the snapshot, disappears.
  ASSERT_EQ(MemImportKsf(ctx, file.c_str(), &all), 0u);
  EXPECT_EQ(Live(), snapshot);

  // Incremental: a removed key comes back under the next id, waiting for
  // activation; keys already present are skipped.
  ASSERT_EQ(MemRmvMk(ctx, 5, 2, 0, &info), 0u);
  Put(5, 3, 0);
  Flush();
  KzrImportParam inc = {5, 2, KZR_DOMAIN_TYPE_ANY, KZR_IMPORT_INCREMENTAL};
  ASSERT_EQ(MemImportKsf(ctx, file.c_str(), &inc), 0u);
  // Key 1 is present and skipped. The file's key 2 isn't, and gets the largest id 3 plus one, so
  // 4, even though id 2 is free.
  EXPECT_EQ(States(5), "1:1 3:0 4:0 ");
  Keys live = Live();
  EXPECT_EQ(Restart(), live);

  struct Case {
    const char *name;
    KzrImportParam p;
    uint64_t ret;
  };
  const Case refused[] = {
      {"file version differs", {KZR_ALL_DOMAINS, 1, 2, 1}, KZR_ERR_KSF_V1},
      {"version above the store's", {KZR_ALL_DOMAINS, 3, 2, 1}, KZR_ERR_KSF_V1},
      {"unknown action", {5, 2, 2, 3}, KZR_ERR_IMPORT_ACTION},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    before = UpdateNum();
    EXPECT_EQ(MemImportKsf(ctx, file.c_str(), &c.p), c.ret);
    EXPECT_EQ(Live(), live);
    EXPECT_EQ(UpdateNum(), before);
  }
  // A replace of domain 5 (three keys) by the two of a file of that domain
  // that would pass the key limit.
  KzrImportParam grow = {5, 2, KZR_DOMAIN_TYPE_ANY, KZR_IMPORT_REPLACE};
  // With N keys in the store the import would leave N - 3 + 2 = N - 1, one above the limit of N -
  // 2. The check looks at the resulting count, so even an import that shrinks the store can be
  // refused.
  ctx->mkMaxCount = static_cast<uint32_t>(MemGetMkCount(ctx)) - 2;
  EXPECT_EQ(MemImportKsf(ctx, five.c_str(), &grow), uint64_t{KZR_ERR_IMPORT_COUNT});
  EXPECT_EQ(Live(), live);
  // A damaged file is refused before anything changes.
  ctx->mkMaxCount = KZR_MK_MAX_COUNT;
  std::vector<uint8_t> bytes = ReadFileBytes(file);
  // Flips a single bit and keeps the file's length, so only a check of the contents can notice it.
  bytes[40] ^= 0x40;  // in the root-key record, under its header hash
  WriteFileBytes(file, bytes);
  EXPECT_NE(MemImportKsf(ctx, file.c_str(), &all), 0u);
  EXPECT_EQ(Live(), live);
}

}  // namespace
}  // namespace kzrtest
