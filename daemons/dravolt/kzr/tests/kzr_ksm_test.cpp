// The in-memory key-store model: master-key order, searches, insertion,
// merges, comparisons and filters; the configuration rules; short codes and
// support checks; the root-key record and the root master key.
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "cac_adapter.h"
#include "kzr_ksf.h"
#include "kzr_ksf_fixture.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace kzrtest {
namespace {

class KsmTest : public KsfTest {
 protected:
  // A record with the given fields and a hash made from hashSeed.
  KzrMemMk *Rec(uint32_t domain, uint32_t keyId, uint8_t status, uint8_t hashSeed,
                uint16_t keyType = 3) {
    KzrMemMk *m = static_cast<KzrMemMk *>(KZR_MEM_ALLOC(ctx, sizeof(KzrMemMk)));
    memset(m, 0, sizeof(*m));
    m->info.domainId = domain;
    m->info.keyId = keyId;
    m->info.keyType = keyType;
    m->info.status = status;
    m->keyLen = 16;
    memset(m->key, hashSeed, 16);
    memset(m->hash, hashSeed, KZR_MK_HASH_LEN);
    return m;
  }
  KzrKsfMem *Empty() {
    KzrKsfMem *m = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
    memset(m, 0, sizeof(*m));
    images_.push_back(m);
    return m;
  }
  // Adds the record; on failure frees it and returns the code.
  uint64_t Add(KzrKsfMem *img, KzrMemMk *m) {
    uint64_t r = AddMkToArray(ctx, img, m, 0);
    if (r != 0) KZR_MEM_CLEAR_FREE(ctx, m, sizeof(*m));
    return r;
  }
  std::vector<uint32_t> Ids(const VbrnArr *arr) {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < VbrnArrGetCount(arr); i++) {
      const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(arr, i));
      out.push_back(m->info.domainId * 100 + m->info.keyId);
    }
    return out;
  }
};

// ---- order, insertion, searches ------------------------------------------------------

TEST_F(KsmTest, OrderPutsTheActiveKeyFirstWithinDomainAndType) {
  KzrKsfMem *img = Empty();
  ASSERT_EQ(Add(img, Rec(1, 5, 2, 1)), 0u);
  ASSERT_EQ(Add(img, Rec(1, 6, 1, 2)), 0u);
  ASSERT_EQ(Add(img, Rec(0, 9, 0, 3)), 0u);
  ASSERT_EQ(Add(img, Rec(1, 7, 1, 4)), 0u);  // after the existing active key
  EXPECT_EQ(Ids(img->mkArr), (std::vector<uint32_t>{9, 106, 107, 105}));
  std::vector<uint32_t> before = Ids(img->mkArr);
  EXPECT_EQ(Add(img, Rec(1, 6, 1, 9)), uint64_t{KZR_ERR_MK_EXISTS_INS});
  EXPECT_EQ(Ids(img->mkArr), before);
  // The key material is masked once it is in the array: the stored bytes
  // differ from the key (judged on all 16 bytes; one byte of a random mask
  // is zero one time in 256) and unmask back to it.
  const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(img->mkArr, 0));
  uint8_t plain[16];
  memset(plain, 3, sizeof(plain));
  EXPECT_NE(memcmp(m->key, plain, sizeof(plain)), 0) << "the key is stored masked";
  uint8_t unmasked[16];
  memcpy(unmasked, m->key, sizeof(unmasked));
  ASSERT_EQ(UnprotectDataSameBuf(ctx, unmasked, sizeof(unmasked)), 0u);
  EXPECT_EQ(memcmp(unmasked, plain, sizeof(plain)), 0) << "the mask gives the key back";
}

TEST_F(KsmTest, CountLimitIsTheConfiguredMaximum) {
  KzrKsfMem *img = Empty();
  CfgSetMkMaxCount(ctx, 3);
  for (uint32_t i = 1; i <= 3; i++) ASSERT_EQ(Add(img, Rec(0, i, 1, static_cast<uint8_t>(i))), 0u);
  EXPECT_EQ(Add(img, Rec(0, 4, 1, 4)), uint64_t{KZR_ERR_KEY_COUNT});
  EXPECT_TRUE(Logged("mkCount(3) + orselKeyCount(0) + addCount(1) cannot over 3"));
}

TEST_F(KsmTest, Searches) {
  KzrKsfMem *img = Empty();
  ASSERT_EQ(Add(img, Rec(0, 1, 1, 0x11)), 0u);
  ASSERT_EQ(Add(img, Rec(0, 4, 2, 0x22)), 0u);
  ASSERT_EQ(Add(img, Rec(3, 2, 1, 0x22)), 0u);
  ctx->ksfMem = img;
  uint8_t h[9];
  memset(h, 0x22, sizeof(h));
  EXPECT_EQ(SearchMkArrayByHash(img->mkArr, h, 7), -1);
  EXPECT_EQ(SearchMkArrayByHash(img->mkArr, h, 8), 2);  // the last match
  EXPECT_EQ(SearchMkByDomainIdKeyHash(ctx, img, 0, h, 8), 1);
  EXPECT_EQ(SearchMkByDomainIdKeyHash(ctx, img, 0, h, 7), -1);
  EXPECT_EQ(SearchActiveMkIndexByDomain(img->mkArr, 3), 2);
  EXPECT_EQ(SearchActiveMkIndexByDomain(img->mkArr, 5), -1);
  uint32_t lo = 0, hi = 0;
  ASSERT_EQ(PriGetEndMkId(ctx, img, 0, &lo, &hi), 0u);
  EXPECT_EQ(lo, 1u);
  EXPECT_EQ(hi, 4u);
  EXPECT_EQ(PriGetEndMkId(ctx, img, 7, &lo, &hi), uint64_t{KZR_ERR_MK_NOT_FOUND});
  KzrMemMk *got = nullptr;
  EXPECT_EQ(PriGetMemMkByDomainIdKeyId(ctx, img, 3, 2, &got, nullptr), 0u);
  EXPECT_EQ(PriGetMemMkByDomainIdKeyId(ctx, img, 3, 1, &got, nullptr),
            uint64_t{KZR_ERR_MK_NOT_FOUND});
  EXPECT_EQ(GetSearchedMk(ctx, -1, &got), uint64_t{KZR_ERR_MK_NOT_FOUND});
  uint32_t types[] = {1, 3, 7};
  KzrTypeList tl = {3, types};
  EXPECT_EQ(TypeInSpecifiedTypes(3, &tl), 1);
  EXPECT_EQ(TypeInSpecifiedTypes(4, &tl), -1);
  ctx->ksfMem = nullptr;
}

// The fallback by hash stays inside the requested domain.
TEST_F(KsmTest, KeyByIdAndHash) {
  KzrKsfMem *img = Empty();
  ASSERT_EQ(Add(img, Rec(0, 1, 1, 0x11)), 0u);
  ASSERT_EQ(Add(img, Rec(0, 7, 0, 0x33)), 0u);  // renumbered by an import
  ASSERT_EQ(Add(img, Rec(5, 1, 1, 0x44)), 0u);
  ctx->ksfMem = img;
  uint8_t h33[8], h44[8], h11[8];
  memset(h33, 0x33, 8);
  memset(h44, 0x44, 8);
  memset(h11, 0x11, 8);
  struct {
    KzrMkQuery q;
    uint64_t code;
    uint32_t keyId;
  } cases[] = {
      {{0, 1, nullptr, 0}, 0, 1},                        // by id
      {{0, 2, nullptr, 0}, KZR_ERR_MK_NOT_FOUND, 0},     // missing, no hash
      {{0, 1, h11, 8}, 0, 1},                            // id and hash agree
      {{0, 3, h33, 8}, 0, 7},                            // renumbered key found by hash
      {{0, 1, h44, 8}, KZR_ERR_MK_NOT_FOUND, 0},         // hash of another domain's key
      {{0, 9, h44, 8}, KZR_ERR_MK_NOT_FOUND, 0},
  };
  for (const auto &c : cases) {
    KzrMemMk *got = nullptr;
    EXPECT_EQ(GetMkByKeyIdAndHash(ctx, &c.q, &got), c.code) << c.q.keyId;
    if (c.code == 0) {
      EXPECT_EQ(got->info.keyId, c.keyId);
    }
  }
  ctx->ksfMem = nullptr;
}

// ---- merges, comparisons, filters, snapshots ---------------------------------------------

TEST_F(KsmTest, IncrementalImportSkipsKnownKeysAndRenumbers) {
  KzrKsfMem *target = Empty(), *src = Empty();
  ASSERT_EQ(Add(target, Rec(0, 1, 1, 0x11)), 0u);
  ASSERT_EQ(Add(target, Rec(0, 4, 2, 0x12)), 0u);
  ASSERT_EQ(Add(target, Rec(2, 3, 1, 0x13)), 0u);
  ASSERT_EQ(Add(src, Rec(0, 1, 1, 0x11)), 0u);  // same hash, same domain: skipped
  ASSERT_EQ(Add(src, Rec(2, 1, 1, 0x11)), 0u);  // same hash, other domain: imported as 2/4
  ASSERT_EQ(Add(src, Rec(6, 1, 1, 0x15)), 0u);  // new domain: id 1
  ASSERT_EQ(AddMkToKsmByIncremental(ctx, target, src->mkArr, src), 0u);
  EXPECT_EQ(Ids(target->mkArr), (std::vector<uint32_t>{1, 4, 204, 203, 601}));
  EXPECT_TRUE(Logged("The mk already exsit in domainId:0, keyId:1"));
  // Imported keys are inactive.
  EXPECT_EQ(static_cast<const KzrMemMk *>(VbrnArrGetAt(target->mkArr, 2))->info.status, 0u);
  CfgSetMkMaxCount(ctx, 5);
  KzrKsfMem *more = Empty();
  ASSERT_EQ(Add(more, Rec(9, 1, 1, 0x77)), 0u);
  EXPECT_EQ(AddMkToKsmByIncremental(ctx, target, more->mkArr, more), uint64_t{KZR_ERR_IMPORT_COUNT});
}

TEST_F(KsmTest, CompareArrays) {
  KzrKsfMem *live = Empty(), *other = Empty(), *none = Empty(), *none2 = Empty();
  none->mkArr = KzrNewMkArr(ctx, 1);
  none2->mkArr = KzrNewMkArr(ctx, 1);
  ASSERT_EQ(Add(live, Rec(0, 1, 1, 0x11)), 0u);
  ASSERT_EQ(Add(live, Rec(1, 1, 1, 0x21)), 0u);
  ASSERT_EQ(Add(other, Rec(0, 1, 1, 0x11)), 0u);
  EXPECT_EQ(CompareMkArray(ctx, none->mkArr, none2->mkArr, 0), 1u);
  EXPECT_EQ(CompareMkArray(ctx, live->mkArr, none2->mkArr, 0), 0u);
  // The extra key of domain 1 makes the live array differ even for domain 0.
  EXPECT_EQ(CompareMkArray(ctx, live->mkArr, other->mkArr, 0), 0u);
  EXPECT_EQ(CompareMkArray(ctx, other->mkArr, other->mkArr, KZR_ALL_DOMAINS), 1u);
  EXPECT_EQ(CompareMkArrayWithStatus(ctx, live->mkArr, other->mkArr, 0), 0u);
  EXPECT_EQ(CompareMkArrayWithStatus(ctx, live->mkArr, other->mkArr, 1), 1u);
  EXPECT_EQ(CompareMkArrayWithStatus(ctx, other->mkArr, live->mkArr, 1), 0u);
}

TEST_F(KsmTest, DomainListsAndFilters) {
  const uint32_t all[] = {KZR_ALL_DOMAINS}, allAnd1[] = {KZR_ALL_DOMAINS, 1}, one[] = {1};
  struct {
    KzrDomainList list;
    uint32_t in0, batch0;
  } lists[] = {
      {{1, all}, 1, 2},
      {{2, allAnd1}, 0, 1},
      {{1, one}, 0, 1},
      {{0, nullptr}, 0, 1},
  };
  for (const auto &l : lists) {
    EXPECT_EQ(CheckDomainInArray(0, &l.list), l.in0) << l.list.count;
    EXPECT_EQ(KzrCompareBatchDomain(0, &l.list), l.batch0) << l.list.count;
  }
  KzrKsfMem *img = Empty();
  ASSERT_EQ(Add(img, Rec(0, 1, 1, 1)), 0u);
  ASSERT_EQ(Add(img, Rec(1, 1, 1, 2)), 0u);
  ASSERT_EQ(Add(img, Rec(4, 1, 1, 3)), 0u);
  VbrnArr *f = nullptr;
  ASSERT_EQ(FilterByDomain(ctx, img->mkArr, &lists[0].list, &f), 0u);
  EXPECT_EQ(VbrnArrGetCount(f), 3);
  VbrnArrFinalize(ctx, f);
  ASSERT_EQ(FilterByDomain(ctx, img->mkArr, &lists[1].list, &f), 0u);
  EXPECT_EQ(Ids(f), (std::vector<uint32_t>{101}));
  VbrnArrFinalize(ctx, f);
  // Domain 4 is not configured: type 0 unless type 1 is asked for.
  KzrDomainCfg local = {};
  local.domainId = 1;
  local.domainType = 1;
  CfgRmvDomainEx(ctx, 1);
  ASSERT_EQ(CfgAddDomainEx(ctx, &local), 0u);
  ASSERT_EQ(FilterByDomainType(ctx, img->mkArr, 1, 0, &f), 0u);
  EXPECT_EQ(Ids(f), (std::vector<uint32_t>{1, 401}));
  VbrnArrFinalize(ctx, f);
  ASSERT_EQ(FilterByDomainType(ctx, img->mkArr, 1, 1, &f), 0u);
  EXPECT_EQ(Ids(f), (std::vector<uint32_t>{101}));
  VbrnArrFinalize(ctx, f);
  EXPECT_EQ(FilterByDomainType(ctx, img->mkArr, 0, 0, &f), uint64_t{KZR_ERR_DOMAIN_TYPE});
  EXPECT_EQ(CheckDomainIsNotLocalDomain(ctx, 1), uint64_t{KZR_ERR_DOMAIN_TYPE});
  EXPECT_EQ(CheckDomainExitsAndNotLocalDomain(ctx, 7), uint64_t{KZR_ERR_DOMAIN_NOT_FOUND});
  EXPECT_EQ(CheckDomainExitsAndNotLocalDomain(ctx, 1024), uint64_t{KZR_ERR_DOMAIN_RANGE});
  EXPECT_EQ(CheckDomainExitsAndNotLocalDomain(ctx, KZR_ALL_DOMAINS), 0u);
  uint32_t d = 99;
  EXPECT_EQ(CheckMkArrayContainUniqueDomain(ctx, img, &d), uint64_t{KZR_ERR_MULTI_DOMAIN});
}

TEST_F(KsmTest, SnapshotsCopyAndLeaveOutDomains) {
  KzrKsfMem *img = Empty();
  img->mkArr = KzrNewMkArr(ctx, 1);
  KzrKsfMem *clone = nullptr;
  ASSERT_EQ(CloneKsfMem(ctx, img, &clone), 0u);
  ASSERT_NE(clone->mkArr, nullptr);  // an empty array, not none
  EXPECT_EQ(VbrnArrGetCount(clone->mkArr), 0);
  FreeKsfSnapshot(ctx, clone);
  ASSERT_EQ(Add(img, Rec(0, 1, 1, 1)), 0u);
  ASSERT_EQ(Add(img, Rec(2, 1, 1, 2)), 0u);
  KzrDomainEntry leaveOut[] = {{2, {}}};
  KzrDomainFilter f = {0, 0, 1, leaveOut};
  ASSERT_EQ(CloneKsfMemWithoutDomain(ctx, 1, 1, img, &clone, &f), 0u);
  EXPECT_EQ(Ids(clone->mkArr), (std::vector<uint32_t>{1}));
  EXPECT_EQ(KzrCompareChangedDomain(2, &f), 0u);
  EXPECT_EQ(KzrCompareChangedDomain(3, &f), 1u);
  FreeKsfSnapshot(ctx, clone);
  EXPECT_EQ(FreeKsfSnapshot(ctx, nullptr), nullptr);
  void *blocks[3] = {};
  EXPECT_EQ(AllocMultiBlock(ctx, blocks, 16, 3), 1u);
  for (void *b : blocks) KZR_MEM_FREE(ctx, b);
  EXPECT_EQ(AllocMultiBlock(ctx, blocks, 16, 0), 1u);
}

// ---- creating keys ------------------------------------------------------------------------

TEST_F(KsmTest, MakeMkChecksLengthAndLifetime) {
  KzrDomainCfg d = {};
  struct {
    uint32_t keyLen, lifeDays, activate;
    uint64_t code;
    uint8_t status;
  } cases[] = {
      {112, 180, 1, 0, 1}, {1, 1, 0, 0, 2}, {113, 180, 1, KZR_ERR_KEY_LEN_CFG, 0},
      {0, 180, 1, KZR_ERR_KEY_LEN_CFG, 0}, {32, 0, 1, KZR_ERR_PARAM, 0},
  };
  for (const auto &c : cases) {
    KzrKeyTypeCfg kt = {3, c.keyLen, c.lifeDays, {}};
    KzrMemMk mk = {};
    EXPECT_EQ(MakeMkEx(ctx, &mk, &d, &kt, nullptr, 0, 1, c.activate), c.code) << c.keyLen;
    if (c.code == 0) {
      EXPECT_EQ(mk.keyLen, c.keyLen);
      EXPECT_EQ(mk.info.status, c.status);
      uint8_t digest[32];
      unsigned int dl = 0;
      EVP_Digest(mk.key, mk.keyLen, digest, &dl, EVP_sha256(), nullptr);
      EXPECT_EQ(memcmp(mk.hash, digest, 8), 0);
    }
  }
}

TEST_F(KsmTest, InitialKeysOfANewStore) {
  KzrKsfMem *img = Empty();
  KzrKeyTypeCfg second = {2, 16, 30, {}};
  ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, 0, &second), 0u);
  KzrHostRecordClear();
  ASSERT_EQ(CreateMkArrEx(ctx, img), 0u);
  // Domain 0 (generated keys) gets one key per type, id = position + 1;
  // domain 1 registers its keys and gets none.
  EXPECT_EQ(Ids(img->mkArr), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(KzrHostNotifyCount(), 2u);
  CfgFreeKzrCfg(ctx);
  EXPECT_EQ(CreateMkArrEx(ctx, img), uint64_t{KZR_ERR_CFG_MEM_MISSING});
}

// ---- configuration ---------------------------------------------------------------------------

TEST_F(KsmTest, DefaultConfiguration) {
  EXPECT_EQ(CfgGetDomainCount(ctx), 2u);
  KzrDomainCfg d = {};
  ASSERT_EQ(CfgGetDomain(ctx, 0, &d), 0u);
  EXPECT_EQ(d.domainId, 0u);
  EXPECT_EQ(d.domainKeyFrom, 0u);
  EXPECT_STREQ(d.description, "Generate MK by KZR");
  ASSERT_EQ(CfgGetDomain(ctx, 1, &d), 0u);
  EXPECT_STREQ(d.description, "Register MK by APP");
  EXPECT_EQ(CfgGetDomain(ctx, 2, &d), uint64_t{KZR_ERR_PARAM});
  uint16_t kt = 0;
  ASSERT_EQ(CfgGetDomainKeyType(ctx, 1, &kt), 0u);
  EXPECT_EQ(kt, 3u);
  EXPECT_EQ(CfgGetGraceDaysAfterKeyExpired(ctx), 60u);
  KzrCfgInitParam zero = {};
  ASSERT_EQ(CfgDataInitEx(ctx, &zero), 0u);
  EXPECT_EQ(CfgGetSymAlg(ctx), 7u);
  EXPECT_EQ(CfgGetKdfAlg(ctx), 0xC04u);
  EXPECT_EQ(CfgGetHmacAlg(ctx), 0x804u);
  EXPECT_EQ(CfgGetHashAlg(ctx), 0x404u);
  EXPECT_EQ(CfgGetWorkkeyIter(ctx), 1u);
  EXPECT_EQ(CfgGetSaltLen(ctx), 0u);
  KzrRootKeyCfg rk = {};
  ASSERT_EQ(CfgGetRootKeyCfg(ctx, &rk), 0u);
  EXPECT_EQ(rk.validity, 3650u);
  EXPECT_EQ(rk.rmkIter, 10000u);
}

TEST_F(KsmTest, DomainAndKeyTypeRules) {
  KzrDomainCfg d5 = {};
  d5.domainId = 5;
  ASSERT_EQ(CfgAddDomainEx(ctx, &d5), 0u);
  EXPECT_EQ(CfgAddDomainEx(ctx, &d5), uint64_t{KZR_ERR_DOMAIN_EXISTS});
  ctx->state = 2;
  KzrKeyTypeCfg sym = {3, 32, 180, {}}, asym = {4, 0, 180, {}}, asym6 = {6, 0, 180, {}};
  const struct {
    uint32_t domain;
    KzrKeyTypeCfg kt;
    uint64_t code;
  } steps[] = {
      {0, asym, KZR_ERR_ASYM_IN_DOMAIN01},
      {5, sym, 0},
      {5, sym, KZR_ERR_KEYTYPE_EXISTS},
      {5, asym, KZR_ERR_DOMAIN_CLASS},  // the domain's first type is symmetric
      {7, sym, KZR_ERR_DOMAIN_NOT_FOUND},
  };
  for (const auto &s : steps) {
    EXPECT_EQ(CfgAddDomainKeyTypeEx(ctx, s.domain, &s.kt), s.code) << s.domain << " " << s.kt.keyType;
  }
  KzrDomainCfg d6 = {};
  d6.domainId = 6;
  ASSERT_EQ(CfgAddDomainEx(ctx, &d6), 0u);
  ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, 6, &asym6), 0u);
  EXPECT_EQ(CfgAddDomainKeyTypeEx(ctx, 6, &sym), uint64_t{KZR_ERR_DOMAIN_CLASS});
  // 16 key types at most (types outside the class table are refused first,
  // so the limit is reached with symmetric types only through the array).
  EXPECT_EQ(CfgRmvDomainKeyTypeEx(ctx, 5, 9), uint64_t{KZR_ERR_KEYTYPE_NOT_FOUND});
  EXPECT_EQ(CfgRmvDomainKeyTypeEx(ctx, 5, 3), 0u);
  EXPECT_EQ(CfgRmvDomainKeyTypeEx(ctx, 8, 3), uint64_t{KZR_ERR_DOMAIN_NOT_FOUND});
  EXPECT_EQ(CfgRmvDomainEx(ctx, 5), 0u);
  EXPECT_EQ(CfgRmvDomainEx(ctx, 5), uint64_t{KZR_ERR_DOMAIN_NOT_FOUND});
  uint16_t cls = 0;
  EXPECT_EQ(KzrGetKeyClass(5, &cls), uint64_t{KZR_ERR_PARAM});
  ctx->state = 0;
}

TEST_F(KsmTest, DomainCountLimit) {
  KzrDomainCfg d = {};
  for (uint32_t id = 2; id < 1024; id++) {
    d.domainId = id + 10;
    ASSERT_EQ(CfgAddDomainEx(ctx, &d), 0u) << id;
  }
  d.domainId = 5000;
  EXPECT_EQ(CfgAddDomainEx(ctx, &d), uint64_t{KZR_ERR_DOMAIN_RANGE});
}

TEST_F(KsmTest, DomainComesBackOnlyWithTheSameKeyOrigin) {
  KzrKsfMem *img = Empty();
  KzrMemMk *m = Rec(1, 1, 1, 0x31);
  m->info.reserved = 1;  // registered by the application
  ASSERT_EQ(Add(img, m), 0u);
  ctx->ksfMem = img;
  ASSERT_EQ(CfgRmvDomainEx(ctx, 1), 0u);
  KzrDomainCfg d1 = {};
  d1.domainId = 1;
  d1.domainKeyFrom = 0;
  EXPECT_EQ(CfgAddDomainEx(ctx, &d1), uint64_t{KZR_ERR_KEY_ORIGIN});
  d1.domainKeyFrom = 1;
  EXPECT_EQ(CfgAddDomainEx(ctx, &d1), 0u);
  // A domain without key types takes its class from the keys present.
  KzrDomainCfg d9 = {};
  d9.domainId = 9;
  ASSERT_EQ(CfgAddDomainEx(ctx, &d9), 0u);
  EXPECT_EQ(CfgCheckDomainHaveOtherKey(ctx, 9, 4), 0u);
  ASSERT_EQ(Add(img, Rec(9, 1, 1, 0x32)), 0u);
  EXPECT_EQ(CfgCheckDomainHaveOtherKey(ctx, 9, 4), uint64_t{KZR_ERR_DOMAIN_CLASS});
  ctx->ksfMem = nullptr;
}

// ---- short codes and support checks ---------------------------------------------------------

TEST_F(KsmTest, ShortCodes) {
  const struct {
    uint8_t code;
    uint32_t hash, hmac, kdf;
  } table[] = {
      {0, 0x404, 0x804, 0xC04}, {1, 0x404, 0x804, 0xC04}, {2, 0x405, 0x805, 0xC05},
      {3, 0x406, 0x806, 0xC06}, {4, 0x407, 0x807, 0xC07},
  };
  for (const auto &t : table) {
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(CvtShortCodeToHashAlg(t.code, &a), 0u);
    EXPECT_EQ(CvtShortCodeToHmacAlg(t.code, &b), 0u);
    EXPECT_EQ(CvtShortCodeToKdfAlg(t.code, &c), 0u);
    EXPECT_EQ(a, t.hash);
    EXPECT_EQ(b, t.hmac);
    EXPECT_EQ(c, t.kdf);
    if (t.code != 0) {
      EXPECT_EQ(CvtHashAlgToShortCode(t.hash), t.code);
      EXPECT_EQ(CvtHmacAlgToShortCode(t.hmac), t.code);
      EXPECT_EQ(CvtKdfAlgToShortCode(t.kdf), t.code);
    }
  }
  uint32_t untouched = 77;
  EXPECT_EQ(CvtShortCodeToHashAlg(5, &untouched), uint64_t{KZR_ERR_ALG_CODE});
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(CvtHashAlgToShortCode(0), 1u);
  KzrKsfRk rk = {};
  rk.kdfCode = 7;
  EXPECT_EQ(KzrCheckInternalDegistAlgIsSupport(ctx, &rk), uint64_t{KZR_ERR_ALG_CODE});
  EXPECT_TRUE(Logged("Kdf Alg 7 is not support"));
  uint32_t same = 1;
  EXPECT_EQ(KzrCheckHashAlgoId(ctx, 4, &same), 0u);
  EXPECT_EQ(same, 0u);
  EXPECT_EQ(KzrCheckHashAlgoId(ctx, 9, &same), uint64_t{KZR_ERR_ALG_CODE});
}

TEST_F(KsmTest, ConfiguredAlgorithmsSupport) {
  const struct {
    KzrAlgConfig alg;
    uint32_t ksfMode;
    uint32_t ok;
  } cases[] = {
      {{7, 0xC04, 0x804, 0x404, 100000, 16}, 0, 1},
      {{7, 0xC04, 0x804, 0x404, 100001, 16}, 0, 0},
      {{7, 0xC04, 0x804, 0x404, 0, 32}, 0, 1},
      {{7, 0xC04, 0x804, 0x404, 1, 0}, 0, 1},
      {{7, 0xC04, 0x804, 0x404, 1, 8}, 0, 0},
      {{7, 0xC04, 0x804, 0x404, 1, 48}, 0, 0},
      {{7, 0xC04, 0x804, 0x405, 1, 16}, 0, 0},  // SHA-384 does not fit the fields
      {{7, 0xC04, 0x806, 0x404, 1, 16}, 0, 0},
      {{7, 0xC05, 0x804, 0x404, 1, 16}, 0, 1},  // PBKDF2 over SHA-384 has no field limit
      {{7, 0xC07, 0x807, 0x407, 1, 16}, 0, 1},
      {{12345, 0xC04, 0x804, 0x404, 1, 16}, 0, 0},
  };
  for (const auto &c : cases) {
    ctx->ksfMode = c.ksfMode;
    EXPECT_EQ(CheckSupportConfigAlg(ctx, &c.alg), c.ok)
        << c.alg.symAlg << " " << c.alg.hashAlg << " " << c.alg.hmacAlg << " " << c.alg.saltLen;
  }
  ctx->ksfMode = 0;
  uint32_t len = 0;
  EXPECT_EQ(KzrGetRMKeyByteLen(8, &len), 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(KzrGetRMKeyByteLen(7, &len), 0u);
  EXPECT_EQ(len, 32u);
}

TEST_F(KsmTest, NewStoreVersion) {
  const struct {
    uint32_t mode, hw, enclave, version;
  } cases[] = {{0, 0, 0, 2}, {0, 1, 0, 3}, {0, 0, 1, 3}, {1, 1, 0, 2}};
  for (const auto &c : cases) {
    ctx->ksfMode = c.mode;
    ctx->haveHw = c.hw;
    ctx->isEnclave = c.enclave;
    EXPECT_EQ(GenNewKsfVersion(ctx), c.version);
  }
  ctx->ksfMode = ctx->haveHw = ctx->isEnclave = 0;
}

TEST_F(KsmTest, UserDefinedSrkRecordLimit) {
  const struct {
    uint32_t alg, cipherLen;
    uint64_t code;
    uint32_t stored;
  } cases[] = {
      {9, 112, 0, 128}, {9, 113, KZR_ERR_BUFF_SMALL, 0}, {9, 144, KZR_ERR_BUFF_SMALL, 0},
      {7, 128, 0, 128}, {7, 129, KZR_ERR_BUFF_SMALL, 0},
  };
  for (const auto &c : cases) {
    KzrMemMk mk = {};
    memcpy(mk.key, &c.alg, 4);
    mk.keyLen = KZR_TEEMK_HEAD + c.cipherLen;
    uint8_t rec[256] = {};
    uint32_t recLen = 0;
    EXPECT_EQ(MakeV3UserDefineSrkKsfMk(ctx, rec, &mk, &recLen), c.code) << c.alg << " " << c.cipherLen;
    if (c.code == 0) {
      EXPECT_EQ(recLen, 256u);
      EXPECT_EQ(uint32_t{rec[91]} | uint32_t{rec[90]} << 8, c.stored);
    }
  }
}

// ---- root key ----------------------------------------------------------------------------------

TEST_F(KsmTest, RootKeyCreation) {
  KzrKsfRk rk;
  const uint8_t entropy[] = {1, 2, 3};
  VbrnBuff e = {const_cast<uint8_t *>(entropy), 3};
  ASSERT_EQ(KzrCreateRootKey(&e, 2, ctx, &rk, nullptr), 0u);
  EXPECT_EQ(rk.version, 2u);
  EXPECT_EQ(rk.rmkIter, 1000u);
  EXPECT_NE(memcmp(rk.material1, rk.material2, 32), 0);
  int32_t days = 0;
  ASSERT_EQ(VbrnDateTimeDiffDay(&rk.createTime, &rk.expireTime, &days), 1u);
  EXPECT_EQ(days, 3650);
  // In memory-only mode: no materials, no salt.
  ctx->ksfMode = 1;
  ASSERT_EQ(KzrCreateRootKey(nullptr, 2, ctx, &rk, nullptr), 0u);
  uint8_t zero[32] = {};
  EXPECT_EQ(memcmp(rk.material1, zero, 32), 0);
  EXPECT_EQ(memcmp(rk.salt, zero, 32), 0);
  ctx->ksfMode = 0;
  CfgFreeKzrCfg(ctx);
  EXPECT_EQ(KzrCreateRootKey(nullptr, 2, ctx, &rk, nullptr), uint64_t{KZR_ERR_CFG_MEM_MISSING});
  EXPECT_EQ(KzrCreateRootKey(nullptr, 2, ctx, nullptr, nullptr), uint64_t{KZR_ERR_PARAM});
}

// Materials are digests of 0x01 or 0x02, then R1 || R2 and the entropy.
TEST_F(KsmTest, MaterialsFromTheSeededRandom) {
  ctx->cb.rng.getRandomNum = SeededRandom;
  SeededRandomReset(5);
  KzrKsfRk rk;
  const uint8_t entropy[] = {9, 9};
  VbrnBuff e = {const_cast<uint8_t *>(entropy), 2};
  ASSERT_EQ(KzrCreateRootKey(&e, 2, ctx, &rk, nullptr), 0u);
  SeededRandomReset(5);
  uint8_t salt[32], r[64];
  SeededRandom(salt, 32);
  SeededRandom(r, 64);
  EXPECT_EQ(memcmp(rk.salt, salt, 32), 0);
  for (uint8_t n : {1, 2}) {
    std::vector<uint8_t> in = {n};
    in.insert(in.end(), r, r + 64);
    in.insert(in.end(), entropy, entropy + 2);
    uint8_t d[32];
    unsigned int dl = 0;
    EVP_Digest(in.data(), in.size(), d, &dl, EVP_sha256(), nullptr);
    EXPECT_EQ(memcmp(n == 1 ? rk.material1 : rk.material2, d, 32), 0) << int{n};
  }
}

TEST_F(KsmTest, RootKeyRecordChecks) {
  KzrKsfRk rk;
  ASSERT_EQ(KzrCreateRootKey(nullptr, 2, ctx, &rk, nullptr), 0u);
  rk.hashCode = 1;
  KzrKsfRk net = rk;
  CvtByteOrderForKsfRk(&net, VBRN_HOST_TO_NET, 2);
  unsigned int dl = 0;
  EVP_Digest(&net, 192, rk.hash, &dl, EVP_sha256(), nullptr);
  EXPECT_EQ(KzrCheckRk(ctx, &rk, 2), 0u);
  const struct {
    const char *name;
    void (*apply)(KzrKsfRk &);
    uint16_t version;
    uint64_t code;
  } cases[] = {
      {"version 4", [](KzrKsfRk &) {}, 4, KZR_ERR_KSF_VERSION},
      {"mkNum 4097", [](KzrKsfRk &r) { r.mkNum = 4097; }, 2, KZR_ERR_KEY_COUNT},
      {"mkNum 4096 changes the hash", [](KzrKsfRk &r) { r.mkNum = 4096; }, 2,
       KZR_ERR_DIGEST_MISMATCH},
      {"hash code 6", [](KzrKsfRk &r) { r.hashCode = 6; }, 2, KZR_ERR_ALG_CODE},
      {"iteration count", [](KzrKsfRk &r) { r.rmkIter++; }, 2, KZR_ERR_DIGEST_MISMATCH},
  };
  for (const auto &c : cases) {
    KzrKsfRk r = rk;
    c.apply(r);
    EXPECT_EQ(KzrCheckRk(ctx, &r, c.version), c.code) << c.name;
  }
  // Every byte of 0..191 is covered.
  for (size_t i = 0; i < 192; i++) {
    KzrKsfRk r = rk;
    reinterpret_cast<uint8_t *>(&r)[i] ^= 0x01;
    uint64_t got = KzrCheckRk(ctx, &r, 2);
    EXPECT_NE(got, 0u) << i;
  }
}

TEST_F(KsmTest, RecordBufferLengths) {
  KzrKsfRk rk;
  ASSERT_EQ(KzrCreateRootKey(nullptr, 3, ctx, &rk, nullptr), 0u);
  const struct {
    uint16_t version;
    uint32_t recLen;
    uint64_t code;
    uint32_t got;
  } cases[] = {
      {3, 255, KZR_ERR_V3_MK_LEN, 0}, {3, 32769, KZR_ERR_V3_MK_LEN, 0}, {3, 256, 0, 256},
      {3, 32768, 0, 32768},           {2, 999, 0, 256},                 {4, 256, KZR_ERR_KSF_MK_VERSION, 0},
  };
  for (const auto &c : cases) {
    rk.version = c.version;
    rk.mkRecordLen = c.recLen;
    VbrnBuff rec = {}, rmk = {};
    EXPECT_EQ(AllocMkRecordAndDeriveRmk(ctx, &rk, &rec, &rmk), c.code) << c.version << " " << c.recLen;
    EXPECT_EQ(rec.len, c.got);
    EXPECT_EQ(rmk.len, c.code == 0 ? KZR_RMK_LEN : 0u);
    KZR_MEM_CLEAR_FREE(ctx, rec.data, rec.len);
    KZR_MEM_CLEAR_FREE(ctx, rmk.data, rmk.len);
  }
}

// The root master key is PBKDF2 over m1 ^ m2 ^ material with the record's salt
// and iteration count; the test's material is the file the build made.
TEST_F(KsmTest, RootMasterKeyDerivation) {
  KzrKsfRk rk;
  ASSERT_EQ(KzrCreateRootKey(nullptr, 2, ctx, &rk, nullptr), 0u);
  rk.kdfCode = 1;
  uint8_t out[64];
  VbrnBuff rmk = {out, sizeof(out)};
  ASSERT_EQ(KzrMakeRmk(ctx, &rk, &rmk), 1u);
  std::vector<uint8_t> material = ReadFileBytes(KZR_TEST_RK_MATERIAL);
  ASSERT_EQ(material.size(), 32u);
  uint8_t p[32], want[64];
  for (int i = 0; i < 32; i++) p[i] = rk.material1[i] ^ rk.material2[i] ^ material[i];
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(p), 32, rk.salt, 32,
                    static_cast<int>(rk.rmkIter), EVP_sha256(), 64, want);
  EXPECT_EQ(memcmp(out, want, 64), 0);
  rk.kdfCode = 9;
  EXPECT_EQ(KzrMakeRmk(ctx, &rk, &rmk), 0u);
  EXPECT_TRUE(Logged("Invalid kdf Alg 9"));
  rmk.len = 0;
  EXPECT_EQ(KzrMakeRmk(ctx, &rk, &rmk), 0u);
}

TEST_F(KsmTest, AKeyDerivedOnceServesOnlyHeadersWithTheSameInputs) {
  // Within a reuse scope a header derives as it does without one, the same
  // inputs give the key kept, and any changed input is derived anew.
  KzrKsfRk rk;
  ASSERT_EQ(KzrCreateRootKey(nullptr, 2, ctx, &rk, nullptr), 0u);
  rk.kdfCode = 1;
  auto derive = [&](const KzrKsfRk &h) {
    std::vector<uint8_t> out(64);
    VbrnBuff rmk = {out.data(), 64};
    EXPECT_EQ(KzrMakeRmk(ctx, &h, &rmk), 1u);
    return out;
  };
  struct Case {
    const char *what;
    void (*change)(KzrKsfRk &);
  } cases[] = {
      {"the same header", [](KzrKsfRk &) {}},
      {"another salt", [](KzrKsfRk &h) { h.salt[7] ^= 1; }},
      {"another first material", [](KzrKsfRk &h) { h.material1[0] ^= 0x80; }},
      {"another second material", [](KzrKsfRk &h) { h.material2[31] ^= 2; }},
      {"another iteration count", [](KzrKsfRk &h) { h.rmkIter += 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KzrKsfRk other = rk;
    c.change(other);
    std::vector<uint8_t> plainFirst = derive(rk), plainOther = derive(other);
    KzrRmkReuseScope scope;
    EXPECT_EQ(derive(rk), plainFirst);
    EXPECT_EQ(derive(other), plainOther);
    EXPECT_EQ(derive(rk), plainFirst);
  }
}

TEST_F(KsmTest, MaterialsAreMaskedInMemory) {
  KzrKsfMem *m = nullptr;
  ASSERT_EQ(KzrNewKsfMem(ctx, 2, &m), 0u);
  images_.push_back(m);
  KzrKsfRk plain = m->rk;
  ASSERT_EQ(KzrUnprotectRkMaterials(ctx, &plain), 0u);
  EXPECT_NE(memcmp(plain.material1, m->rk.material1, 32), 0);
  KzrKsfRk again = plain;
  ASSERT_EQ(KzrProtectRkMaterials(ctx, &again), 0u);
  EXPECT_EQ(memcmp(again.material2, m->rk.material2, 32), 0);
}

}  // namespace
}  // namespace kzrtest
