// Asymmetric key sets: their limits, order, searches, copies and merges,
// the extended section of the key-store file in every version and
// protection, the reader's checks on damaged sections, and the move of
// master keys into the trusted application on import.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ksf.h"
#include "kzr_ksf_fixture.h"
#include "kzr_rk.h"
#include "kzr_tee.h"
#include "hwkeymgr/hwkeymgr.h"

namespace kzrtest {
namespace {

constexpr uint32_t kBase = KSF_FLAG_LEN + KSF_RK_LEN;  // first record, no hardware section

KzrOrselMkInfo Info(uint32_t domain, uint32_t keyId, uint16_t keyType = 4, uint8_t status = 1) {
  KzrOrselMkInfo i = {};
  i.domainId = domain;
  i.keyId = keyId;
  i.reserved = static_cast<uint16_t>(0x0102 + keyId);
  i.keyType = keyType;
  i.status = status;
  i.keyFrom = 0;
  i.createTime = {2024, 5, 6, 7, 8, 9, 1};
  i.expireTime = {2034, 5, 6, 7, 8, 9, 6};
  return i;
}

std::vector<uint8_t> Bytes(uint32_t len, uint32_t seed) {
  std::vector<uint8_t> b(len);
  for (uint32_t i = 0; i < len; i++) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 3);
  return b;
}

// One asymmetric key as a line: information, hashes, public key and the
// plain private key (or, with blobs, the blob as held).
std::vector<std::string> AsymList(KzrCtx *ctx, const KzrKsfMem *image, bool blobs = false) {
  std::vector<std::string> out;
  int32_t ns = VbrnArrGetCount(image->asymSets);
  for (int32_t s = 0; s < ns; s++) {
    const OrselKsfMem *set = static_cast<const OrselKsfMem *>(VbrnArrGetAt(image->asymSets, s));
    int32_t n = VbrnArrGetCount(set->keys);
    for (int32_t i = 0; i < n; i++) {
      const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
      std::vector<uint8_t> pri(k->pair.pri.len);
      uint32_t len = k->pair.pri.len;
      if (blobs) {
        if (len != 0) memcpy(pri.data(), k->pair.pri.data, len);
      } else if (len != 0) {
        EXPECT_EQ(UnprotectData(ctx, k->pair.pri.data, k->pair.pri.len, pri.data(), &len), 0u);
      }
      char head[96];
      snprintf(head, sizeof(head), "%u %u %u %u %u %u %u %u ", set->tag, k->info.domainId,
               k->info.keyId, k->info.reserved, k->info.keyType, k->info.status,
               k->info.createTime.year, k->info.expireTime.second);
      out.push_back(head + ToHex(k->pair.pub.hash, 8) + " " +
                    ToHex(k->pair.pub.data, k->pair.pub.len) + " " +
                    ToHex(k->pair.pri.hash, 8) + " " + ToHex(pri.data(), len) + " subs" +
                    std::to_string(VbrnArrGetCount(k->subs)));
    }
  }
  return out;
}

class OrselTest : public KsfTest {
 protected:
  // Adds a plain key pair to image's asymmetric set.
  uint64_t AddPlain(KzrKsfMem *image, const KzrOrselMkInfo &info, uint32_t pubLen,
                    uint32_t priLen, uint32_t seed) {
    std::vector<uint8_t> pub = Bytes(pubLen, seed), pri = Bytes(priLen, seed + 1000);
    KzrConstBuff p = {pub.data(), pubLen}, q = {pri.data(), priLen};
    return CreateMemAysmFromPlainKey(ctx, &info, &p, &q, image);
  }
  // A new empty store of version with its asymmetric set (in enclave mode
  // the set's protect key is made under the store's own root key).
  KzrKsfMem *NewStoreWithSet(uint16_t version, OrselKsfMem **set) {
    KzrKsfMem *m = NewStore(version, 0);
    *set = nullptr;
    if (m == nullptr) return nullptr;
    ctx->ksfImage = &m->img;
    EXPECT_EQ(KsmGetAsymKsfMem(ctx, m, set), 0u);
    ctx->ksfImage = nullptr;
    return m;
  }
  // A store of version with n master keys and k asymmetric keys over two
  // domains (2 and 3), one with sub-records, one public-only.
  KzrKsfMem *NewAsymStore(uint16_t version, uint32_t n, uint32_t k) {
    KzrKsfMem *m = NewStore(version, n);
    if (m == nullptr) return nullptr;
    for (uint32_t i = 0; i < k; i++) {
      uint32_t pri = i == 1 ? 0 : 32 + (i % 5) * 41;
      EXPECT_EQ(AddPlain(m, Info(2 + i % 2, i + 1), 65 + i % 3, pri, i), 0u) << i;
    }
    OrselKsfMem *set = KzrGetOrselKsfMemByTag(m, KZR_ORSEL_ASYM_TAG);
    if (k != 0 && set != nullptr) {
      KzrSubTlv sub = {};
      uint8_t v[3] = {1, 2, 3};
      sub.tag = 9;
      sub.alg = 77;
      sub.value = v;
      sub.valueLen = 3;
      MemOrselKey *first = static_cast<MemOrselKey *>(VbrnArrGetAt(set->keys, 0));
      first->subs = KzrNewSubArr(ctx);
      EXPECT_EQ(KzrAddSubTlv(ctx, first->subs, &sub), 0u);
      set->hdrExt = KzrNewSubArr(ctx);
      EXPECT_EQ(KzrAddSubTlv(ctx, set->hdrExt, &sub), 0u);
      sub.tag = 10;
      set->ftrExt = KzrNewSubArr(ctx);
      EXPECT_EQ(KzrAddSubTlv(ctx, set->ftrExt, &sub), 0u);
    }
    return m;
  }
};

// ---- the in-memory model -------------------------------------------------------------

TEST_F(OrselTest, SetLimits) {
  KzrKsfMem *m = NewStore(2, 0);
  OrselKsfMem *s = nullptr;
  for (uint8_t tag = 1; tag <= 10; tag++) {
    ASSERT_EQ(KzrCreateOrselKsfMemByTag(ctx, m, tag, &s), 0u) << int(tag);
  }
  EXPECT_EQ(KzrCreateOrselKsfMemByTag(ctx, m, 11, &s), uint64_t{KZR_ERR_EXT_KSF_MANY});
  // Ten sets that hold keys are written and read back.
  ASSERT_EQ(AddPlain(m, Info(2, 1), 65, 32, 1), 0u);
  const MemOrselKey *k4 = static_cast<const MemOrselKey *>(
      VbrnArrGetAt(KzrGetOrselKsfMemByTag(m, 4)->keys, 0));
  for (uint8_t tag = 1; tag <= 10; tag++) {
    if (tag == 4) continue;
    MemOrselKey *c = nullptr;
    ASSERT_EQ(CloneMemOrselKey(ctx, 0, k4, &c), 0u);
    ASSERT_EQ(AddOrselKeyToArray(ctx, m, KzrGetOrselKsfMemByTag(m, tag), c, 1), 0u);
  }
  ASSERT_EQ(Write(m, Path("ten")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("ten"), &back), 0u);
  EXPECT_EQ(VbrnArrGetCount(back->asymSets), 10);
  EXPECT_EQ(AsymList(ctx, back), AsymList(ctx, m));
  KzrKsfMem *m2 = NewStore(2, 0);
  ASSERT_EQ(KzrCreateOrselKsfMemByTag(ctx, m2, 4, &s), 0u);
  EXPECT_EQ(KzrCreateOrselKsfMemByTag(ctx, m2, 4, &s), uint64_t{KZR_ERR_EXT_KSF_EXISTS});
  EXPECT_EQ(KzrGetOrselKsfMemByTag(m2, 4), s);
  EXPECT_EQ(KzrGetOrselKsfMemByTag(m2, 5), nullptr);
  EXPECT_EQ(GetHashCtxNum(m2), 1u);  // a set without keys needs no second digest
}

TEST_F(OrselTest, MasterAndAsymmetricKeysShareTheLimit) {
  CfgSetMkMaxCount(ctx, 10);
  KzrKsfMem *m = NewStore(2, 6);
  for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(AddPlain(m, Info(2, i + 1), 65, 32, i), 0u);
  ctx->ksfMem = m;
  EXPECT_EQ(KsmGetKeyCount(ctx, m), 10u);
  EXPECT_EQ(AddPlain(m, Info(2, 9), 65, 32, 9), uint64_t{KZR_ERR_KEY_COUNT});
  bool logged = false;
  for (const std::string &t : LoggedTexts()) {
    logged |= t.find("mkCount(6) + orselKeyCount(4) + addCount(1) cannot over 10") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
  KzrDomainCfg d = {};
  d.domainId = 0;
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  EXPECT_EQ(CreateMkItemEx(ctx, m, &d, &kt, nullptr, 0, 99, 1, nullptr),
            uint64_t{KZR_ERR_KEY_COUNT});
  ctx->ksfMem = nullptr;
}

TEST_F(OrselTest, AddRefusals) {
  KzrKsfMem *m = NewStore(2, 0);
  ASSERT_EQ(AddPlain(m, Info(2, 1), 65, 32, 1), 0u);
  struct Case {
    const char *name;
    KzrOrselMkInfo info;
    uint32_t pubLen, priLen, seed;
    uint64_t want;
  } cases[] = {
      {"same id", Info(2, 1), 65, 32, 7, KZR_ERR_ORSEL_EXISTS},
      {"same public key, other id", Info(2, 2), 65, 40, 1, KZR_ERR_ORSEL_EXISTS},
      {"same public key, other domain", Info(3, 2), 65, 40, 1, 0},
      {"public key of 513", Info(2, 3), 513, 32, 3, KZR_ERR_PARAM},
      {"private key of 1033", Info(2, 3), 65, 1033, 3, KZR_ERR_PARAM},
      {"largest pair", Info(2, 3), 512, 1032, 3, 0},
  };
  for (const Case &c : cases) {
    size_t before = AsymList(ctx, m).size();
    EXPECT_EQ(AddPlain(m, c.info, c.pubLen, c.priLen, c.seed), c.want) << c.name;
    EXPECT_EQ(AsymList(ctx, m).size(), before + (c.want == 0 ? 1 : 0)) << c.name;
  }
  KzrOrselMkInfo bad = Info(2, 5);
  bad.createTime.month = 13;
  EXPECT_EQ(AddPlain(m, bad, 65, 32, 5), uint64_t{KZR_ERR_PARAM});
}

TEST_F(OrselTest, OrderSearchesAndRanges) {
  KzrKsfMem *m = NewStore(2, 0);
  // Same domain, type and status keep their insertion order; domains sort.
  const uint32_t ids[][2] = {{3, 7}, {2, 5}, {3, 3}, {2, 1}, {3, 9}};
  for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(AddPlain(m, Info(ids[i][0], ids[i][1]), 65, 32, i), 0u);
  OrselKsfMem *s = KzrGetOrselKsfMemByTag(m, 4);
  std::vector<uint32_t> order;
  for (int32_t i = 0; i < VbrnArrGetCount(s->keys); i++) {
    order.push_back(static_cast<MemOrselKey *>(VbrnArrGetAt(s->keys, i))->info.keyId);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{5, 1, 7, 3, 9}));
  uint32_t lo = 111, hi = 222;
  EXPECT_EQ(ExtMemGetOrselKeyMinMax(ctx, s->keys, 3, &lo, &hi), 0u);
  EXPECT_EQ(lo, 3u);
  EXPECT_EQ(hi, 9u);
  lo = 111, hi = 222;
  EXPECT_EQ(ExtMemGetOrselKeyMinMax(ctx, s->keys, 4, &lo, &hi), uint64_t{KZR_ERR_ORSEL_NOT_FOUND});
  EXPECT_EQ(lo, 111u);
  EXPECT_EQ(hi, 222u);
  uint32_t at = 0;
  ASSERT_NE(SearchAsymByKeyId(s->keys, 3, 3, &at), nullptr);
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(SearchAsymByKeyId(s->keys, 2, 3, nullptr), nullptr);
  MemOrselKey *found = nullptr;
  const MemOrselKey *k3 = static_cast<MemOrselKey *>(VbrnArrGetAt(s->keys, 3));
  KzrConstBuff ph = {k3->pair.pub.hash, 8};
  EXPECT_EQ(PriGetMemAsymByHash(ctx, s, 3, &ph, nullptr, &found, nullptr), 0u);
  EXPECT_EQ(found, k3);
  EXPECT_EQ(PriGetMemAsymByHash(ctx, s, 2, &ph, nullptr, &found, nullptr),
            uint64_t{KZR_ERR_ORSEL_NOT_FOUND});
  ctx->ksfMem = m;
  EXPECT_EQ(MemGetOrselCountByDomainAndTag(ctx, 3, 4), 3u);
  EXPECT_EQ(MemGetOrselCountByDomainAndTag(ctx, 3, 5), 0u);
  ctx->ksfMem = nullptr;
}

TEST_F(OrselTest, ConfigurationChecks) {
  struct {
    uint32_t keyLen;
    uint64_t want;
  } lens[] = {{512, 0}, {1, 0}, {0, KZR_ERR_PARAM}, {513, KZR_ERR_PARAM}};
  for (const auto &c : lens) {
    KzrKeyTypeCfg kt = {4, c.keyLen, 10, {}};
    EXPECT_EQ(CheckOrselKeyLen(ctx, &kt), c.want) << c.keyLen;
  }
  VbrnArr *types = VbrnArrInitialize(ctx, 0, sizeof(KzrKeyTypeCfg), 0, nullptr, VbrnArrStdRemoveElement);
  EXPECT_EQ(ExtMemCheckKeyTypeOverFlow(ctx, types, 4), 0u);
  KzrKeyTypeCfg *sym = static_cast<KzrKeyTypeCfg *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKeyTypeCfg)));
  *sym = {3, 32, 10, {}};
  VbrnArrAdd(ctx, types, sym);
  EXPECT_EQ(ExtMemCheckKeyTypeOverFlow(ctx, types, 2), 0u);
  EXPECT_EQ(ExtMemCheckKeyTypeOverFlow(ctx, types, 7), uint64_t{KZR_ERR_KEYTYPE_COUNT});
  sym->keyType = 6;
  EXPECT_EQ(ExtMemCheckKeyTypeOverFlow(ctx, types, 2), uint64_t{KZR_ERR_KEYTYPE_COUNT});
  VbrnArrFinalize(ctx, types);
  // A domain comes back over its asymmetric keys only with their origin.
  KzrKsfMem *m = NewStore(2, 0);
  ASSERT_EQ(AddPlain(m, Info(2, 1), 65, 32, 1), 0u);
  ctx->ksfMem = m;
  KzrDomainCfg d = {};
  d.domainId = 2;
  EXPECT_EQ(CheckResidualOrselKeyInDomain(ctx, &d), 0u);
  d.domainKeyFrom = 1;
  EXPECT_EQ(CheckResidualOrselKeyInDomain(ctx, &d), uint64_t{KZR_ERR_KEY_ORIGIN});
  d.domainId = 3;
  EXPECT_EQ(CheckResidualOrselKeyInDomain(ctx, &d), 0u);
  ctx->ksfMem = nullptr;
}

TEST_F(OrselTest, ClonesAndMerges) {
  KzrKsfMem *src = NewAsymStore(2, 2, 5);
  OrselKsfMem *other = nullptr;
  ASSERT_EQ(KzrCreateOrselKsfMemByTag(ctx, src, 6, &other), 0u);
  struct Case {
    uint32_t withAsym, withOthers;
    std::vector<uint8_t> tags;
  } cases[] = {{0, 0, {}}, {1, 0, {4}}, {0, 1, {6}}, {1, 1, {4, 6}}};
  for (const Case &c : cases) {
    KzrKsfMem *dst = NewStore(2, 0);
    ASSERT_EQ(CloneExtKsfMem(ctx, c.withAsym, c.withOthers, src, dst, nullptr, 0), 0u);
    ASSERT_NE(dst->asymSets, nullptr);  // created even when nothing is chosen
    std::vector<uint8_t> tags;
    for (int32_t i = 0; i < VbrnArrGetCount(dst->asymSets); i++) {
      tags.push_back(static_cast<OrselKsfMem *>(VbrnArrGetAt(dst->asymSets, i))->tag);
    }
    EXPECT_EQ(tags, c.tags) << c.withAsym << c.withOthers;
  }
  // The snapshot clone keeps every key with its sub-records.
  KzrKsfMem *copy = nullptr;
  ASSERT_EQ(CloneKsfMem(ctx, src, &copy), 0u);
  images_.push_back(copy);
  EXPECT_EQ(AsymList(ctx, copy), AsymList(ctx, src));
  // Only the keys of the changed domains.
  KzrDomainEntry e = {3, {}};
  KzrDomainFilter f = {0, 0, 1, &e};
  KzrKsfMem *only = NewStore(2, 0);
  ASSERT_EQ(CloneExtKsfMem(ctx, 1, 0, src, only, &f, KZR_CLONE_ONLY_CHANGED), 0u);
  for (const std::string &l : AsymList(ctx, only)) EXPECT_EQ(l.substr(0, 4), "4 3 ") << l;
  EXPECT_EQ(AsymList(ctx, only).size(), 2u);
  // A merge into a store that has sets adds the received keys to its own.
  KzrKsfMem *dst = NewStore(2, 0);
  ASSERT_EQ(AddPlain(dst, Info(7, 1), 65, 32, 500), 0u);
  ASSERT_EQ(MergeAllKsfMem(ctx, dst, nullptr, src, 0, 1), 0u);
  EXPECT_EQ(AsymList(ctx, dst).size(), 6u);
  EXPECT_EQ(VbrnArrGetCount(dst->mkArr), 2);
  // A merge into a store without sets copies them, within the limit.
  CfgSetMkMaxCount(ctx, 6);
  KzrKsfMem *full = NewStore(2, 0);
  EXPECT_EQ(MergeAllKsfMem(ctx, full, nullptr, src, 0, 1), uint64_t{KZR_ERR_KEY_COUNT});
}

// ---- the extended section --------------------------------------------------------------

struct SectionCase {
  uint32_t version;  // (all fields u32: no padding in the printed parameter)
  uint32_t sym;
  uint32_t hash;
};

class OrselSection : public OrselTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(OrselSection, RoundTrip) {
  Configure(GetParam().sym, GetParam().hash);
  for (uint32_t k : {0u, 1u, 7u}) {
    KzrKsfMem *m = NewAsymStore(static_cast<uint16_t>(GetParam().version), 3, k);
    ASSERT_NE(m, nullptr);
    std::string p = Path("sec_" + std::to_string(k));
    ASSERT_EQ(Write(m, p), 0u) << k;
    std::vector<uint8_t> b = ReadFileBytes(p);
    EXPECT_EQ(b[KSF_FLAG_LEN + 172], k == 0 ? 0u : 1u);
    KzrKsfMem *back = nullptr;
    uint32_t verified = 0;
    KzrKsfMem *own = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
    memset(own, 0, sizeof(*own));
    images_.push_back(own);
    back = own;
    ASSERT_EQ(KsfReadFile(ctx, p.c_str(), "test", back, nullptr, &verified), 0u) << k;
    EXPECT_EQ(verified, k == 0 ? 0u : 1u);
    EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
    EXPECT_EQ(AsymList(ctx, back), AsymList(ctx, m)) << k;
    if (k != 0) {
      const OrselKsfMem *s = KzrGetOrselKsfMemByTag(back, 4);
      EXPECT_EQ(VbrnArrGetCount(s->hdrExt), 1);
      EXPECT_EQ(VbrnArrGetCount(s->ftrExt), 1);
      // The store written back from what was read reads the same again.
      ASSERT_EQ(Write(back, p + "_again"), 0u);
      KzrKsfMem *again = nullptr;
      ASSERT_EQ(Read(p + "_again", &again), 0u);
      EXPECT_EQ(AsymList(ctx, again), AsymList(ctx, m));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OrselSection,
    ::testing::Values(SectionCase{2, 5, CAC_ALG_SHA256}, SectionCase{2, 7, CAC_ALG_SHA256},
                      SectionCase{2, 8, CAC_ALG_SHA256}, SectionCase{2, 9, CAC_ALG_SHA256},
                      SectionCase{2, 10, CAC_ALG_SHA256}, SectionCase{2, 11, CAC_ALG_SHA256},
                      SectionCase{2, 9, CAC_ALG_SM3}, SectionCase{1, 7, CAC_ALG_SHA256}),
    [](const ::testing::TestParamInfo<SectionCase> &i) {
      return "v" + std::to_string(i.param.version) + "_sym" + std::to_string(i.param.sym) +
             (i.param.hash == CAC_ALG_SM3 ? "_sm3" : "_sha256");
    });

// Offset of the version-3 trailer of a store with an extended section: the
// section starts with the file flag again, 128 bytes after the trailer's
// start; 0 when there is none.
size_t FindTrailer(const std::vector<uint8_t> &b) {
  for (size_t at = b.size() - KSF_FLAG_LEN; at > KSF_FLAG_LEN + 128; at--) {
    if (memcmp(b.data() + at, KsfGetksfFlag(), KSF_FLAG_LEN) == 0) return at - 128;
  }
  return 0;
}

// The independent reader's lines: master keys, then one line per
// asymmetric key.
std::string PyLines(KzrCtx *ctx, const KzrKsfMem *m) {
  std::string out;
  for (const std::string &l : KeyList(ctx, m)) out += (out.empty() ? "" : "\n") + l;
  int32_t ns = VbrnArrGetCount(m->asymSets);
  for (int32_t s = 0; s < ns; s++) {
    const OrselKsfMem *set = static_cast<const OrselKsfMem *>(VbrnArrGetAt(m->asymSets, s));
    for (int32_t i = 0; i < VbrnArrGetCount(set->keys); i++) {
      const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
      std::vector<uint8_t> pri(k->pair.pri.len);
      uint32_t len = k->pair.pri.len;
      if (len != 0) {
        EXPECT_EQ(UnprotectData(ctx, k->pair.pri.data, len, pri.data(), &len), 0u);
      }
      uint8_t zero[8] = {};
      char head[64];
      snprintf(head, sizeof(head), "asym %u %u %u %u %u ", set->tag, k->info.domainId,
               k->info.keyId, k->info.keyType, k->info.status);
      out += (out.empty() ? "" : "\n") + std::string(head) + ToHex(k->pair.pub.hash, 8) + " " +
             ToHex(k->pair.pub.data, k->pair.pub.len) + " " +
             ToHex(len != 0 ? k->pair.pri.hash : zero, 8) + " " + ToHex(pri.data(), len);
    }
  }
  return out;
}

TEST_F(OrselTest, IndependentReaderVerifiesSections) {
  struct Case {
    uint16_t version;
    uint32_t sym, hash, keys, asym;
  } cases[] = {
      {2, 5, CAC_ALG_SHA256, 1, 3},  {2, 7, CAC_ALG_SHA256, 0, 1},  {2, 8, CAC_ALG_SHA256, 2, 4},
      {2, 9, CAC_ALG_SHA256, 3, 5},  {2, 10, CAC_ALG_SHA256, 1, 2}, {2, 11, CAC_ALG_SHA256, 2, 3},
      {2, 9, CAC_ALG_SM3, 2, 3},     {2, 7, CAC_ALG_SM3, 0, 0},     {1, 7, CAC_ALG_SHA256, 2, 3},
      {2, 9, CAC_ALG_SHA256, 4000, 96},
  };
  for (const Case &c : cases) {
    Configure(c.sym, c.hash);
    KzrKsfMem *m = NewAsymStore(c.version, c.keys, c.asym);
    std::string p = Path("pysec");
    ASSERT_EQ(Write(m, p), 0u);
    std::string py = RunKsfReader({"read", p, "--material", KZR_TEST_RK_MATERIAL, "--lines"});
    std::string lib = PyLines(ctx, m);
    EXPECT_TRUE(py == lib) << c.version << " " << c.sym << " " << c.asym << ": "
                           << py.substr(0, 300) << " / " << lib.substr(0, 300);
  }
  // Version 3: the section's hash over the whole file is checked too.
  EnableHardware(28, true);
  KzrKsfMem *m = NewAsymStore(3, 2, 2);
  ASSERT_EQ(Write(m, Path("pyv3")), 0u);
  std::string json = RunKsfReader({"read", Path("pyv3"), "--material", KZR_TEST_RK_MATERIAL});
  EXPECT_NE(json.find("\"sets\": [{"), std::string::npos) << json;
  std::vector<uint8_t> b = ReadFileBytes(Path("pyv3"));
  b[b.size() - 40] ^= 1;
  WriteFileBytes(Path("pyv3bad"), b);
  EXPECT_EQ(RunKsfReader({"read", Path("pyv3bad"), "--material", KZR_TEST_RK_MATERIAL}), "ERROR");
}

// Version-3 stores under the hardware key manager stand-in, read whole by
// the independent reader with the stand-in's root key: every master key
// (under the storage root key, or under the hardware root key itself), the
// trailer's digest and file HMAC, and the extended section's keys, hash and
// HMAC. A changed byte of the trailer or of the section is reported.
TEST_F(OrselTest, IndependentReaderOpensHardwareStores) {
  struct Case {
    uint32_t overhead;
    bool softLevel;
    uint32_t keys, asym;
  } cases[] = {
      {0, false, 3, 0},  {0, true, 3, 0},  {28, false, 2, 0}, {28, true, 4, 0},
      {200, false, 3, 0}, {200, true, 2, 0}, {0, false, 2, 3}, {0, true, 1, 2},
      {28, false, 2, 4}, {28, true, 3, 3}, {200, false, 1, 3}, {200, true, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.overhead) + (c.softLevel ? " soft" : " hard") + " " +
                 std::to_string(c.asym));
    EnableHardware(c.overhead, c.softLevel);
    KzrKsfMem *m = NewAsymStore(3, c.keys, c.asym);
    ASSERT_NE(m, nullptr);
    const std::string p = Path("pyhw");
    ASSERT_EQ(Write(m, p), 0u);
    uint8_t hwkey[32];
    ASSERT_TRUE(hwk::TestRootKeyOf(m->img.hardRk.persistent, m->img.hardRk.persistentLen, hwkey));
    NoteSecret(hwkey, sizeof(hwkey));
    WriteFileBytes(Path("hw.key"), std::vector<uint8_t>(hwkey, hwkey + 32));
    memset(hwkey, 0, sizeof(hwkey));
    const std::vector<std::string> args = {"read", p, "--material", KZR_TEST_RK_MATERIAL,
                                           "--hwkey", Path("hw.key"), "--lines"};
    std::string py = RunKsfReader(args), lib = PyLines(ctx, m);
    EXPECT_TRUE(py == lib) << py.substr(0, 300) << " / " << lib.substr(0, 300);
    const std::vector<uint8_t> good = ReadFileBytes(p);
    // The trailer: 128 bytes behind the footer, the section after it.
    size_t trailer = good.size() - 128;
    if (c.asym != 0) {
      std::string json = RunKsfReader({"read", p, "--material", KZR_TEST_RK_MATERIAL});
      ASSERT_NE(json, "ERROR");
      trailer = FindTrailer(good);
      ASSERT_NE(trailer, 0u);
    }
    std::vector<size_t> spoil = {trailer + 3, trailer + 64 + 5};
    if (c.asym != 0) {
      spoil.push_back(good.size() - 10);  // the section's HMAC
      spoil.push_back(good.size() - 90);  // its last key record
    }
    for (size_t at : spoil) {
      SCOPED_TRACE(at);
      std::vector<uint8_t> b = good;
      b[at] ^= 0x10;
      WriteFileBytes(Path("pyhwbad"), b);
      std::vector<std::string> bad = args;
      bad[1] = Path("pyhwbad");
      EXPECT_EQ(RunKsfReader(bad), "ERROR");
    }
    for (KzrKsfMem *i : images_) FreeKsfSnapshot(ctx, i);
    images_.clear();
    KzrHardRkUninit(ctx);
  }
}

TEST_F(OrselTest, Version3SectionsReload) {
  for (const char *mode : {"hh0", "hh28", "hs200", "hs0"}) {
    EnableHardware(static_cast<uint32_t>(atoi(mode + 2)), mode[1] == 's');
    KzrKsfMem *m = NewAsymStore(3, 2, 4);
    ASSERT_NE(m, nullptr);
    std::string p = Path(std::string("v3_") + mode);
    ASSERT_EQ(Write(m, p), 0u) << mode;
    KzrKsfMem *back = nullptr;
    ASSERT_EQ(Read(p, &back), 0u) << mode;
    EXPECT_EQ(AsymList(ctx, back), AsymList(ctx, m)) << mode;
    // The section's HMAC comes from the hardware root key: its last byte
    // changed is an HMAC mismatch, a byte of its hash a hash mismatch.
    std::vector<uint8_t> b = ReadFileBytes(p);
    for (size_t fromEnd : {1u, 40u}) {
      std::vector<uint8_t> c = b;
      c[c.size() - fromEnd] ^= 1;
      WriteFileBytes(p + "_bad", c);
      EXPECT_EQ(Read(p + "_bad", &back), fromEnd == 1 ? uint64_t{KZR_ERR_HMAC_MISMATCH}
                                                      : uint64_t{KZR_ERR_DIGEST_MISMATCH})
          << mode << fromEnd;
    }
    for (KzrKsfMem *i : images_) FreeKsfSnapshot(ctx, i);
    images_.clear();
    KzrHardRkUninit(ctx);
  }
}

TEST_F(OrselTest, EnclaveVersion3SectionKeepsTheBlobs) {
  EnableEnclave();
  KzrKsfMem *m = NewStore(3, 2);
  ASSERT_NE(m, nullptr);
  ctx->ksfImage = &m->img;
  OrselKsfMem *set = nullptr;
  ASSERT_EQ(KsmGetAsymKsfMem(ctx, m, &set), 0u);
  for (uint32_t i = 0; i < 3; i++) {
    std::vector<uint8_t> pri = Bytes(48, i), blob(48 + 200);
    VbrnBuff rk = {reinterpret_cast<uint8_t *>(m->img.primitive), sizeof(SrkPrimitive)};
    VbrnBuff protect = {set->key, set->keyLen}, data = {pri.data(), 48}, out = {blob.data(), uint32_t(blob.size())};
    ASSERT_EQ(CacEnvEncryptAsymKey(ctx, CfgGetSymAlg(ctx), &rk, &protect, &data, &out), 0u);
    MemOrselKey *k = static_cast<MemOrselKey *>(KZR_MEM_ALLOC(ctx, sizeof(MemOrselKey)));
    memset(k, 0, sizeof(*k));
    k->info = Info(2, i + 1);
    std::vector<uint8_t> pub = Bytes(65, i + 50);
    k->pair.pub.data = static_cast<uint8_t *>(VbrnBuffClone(ctx, pub.data(), 65, "", 0));
    k->pair.pub.len = 65;
    k->pair.pub.hash[0] = static_cast<uint8_t>(i + 1);
    k->pair.pri.data = static_cast<uint8_t *>(VbrnBuffClone(ctx, blob.data(), out.len, "", 0));
    k->pair.pri.len = out.len;
    ASSERT_EQ(AddOrselKeyToArray(ctx, m, set, k, 1), 0u);
  }
  ctx->ksfImage = nullptr;
  ASSERT_EQ(Write(m, Path("tee_sec")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("tee_sec"), &back), 0u);
  EXPECT_EQ(AsymList(ctx, back, true), AsymList(ctx, m, true));
  const OrselKsfMem *bs = KzrGetOrselKsfMemByTag(back, 4);
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bs->key, bs->key + bs->keyLen),
            std::vector<uint8_t>(set->key, set->key + set->keyLen));
}

// Offsets of the section of a version-2 store with no master key and one
// set of keys, as laid out by the writer.
struct Layout {
  size_t flag = kBase;
  size_t header = kBase + 32;
  size_t set = kBase + 32 + 45;
};

TEST_F(OrselTest, SectionReaderChecks) {
  // Under GCM a changed cipher text fails its tag, whatever the byte.
  Configure(CAC_ALG_AES256_GCM, CAC_ALG_SHA256);
  KzrKsfMem *m = NewStore(2, 0);
  ASSERT_EQ(AddPlain(m, Info(2, 1), 65, 32, 1), 0u);
  ASSERT_EQ(AddPlain(m, Info(2, 2), 65, 0, 2), 0u);
  ASSERT_EQ(Write(m, Path("chk")), 0u);
  const std::vector<uint8_t> b = ReadFileBytes(Path("chk"));
  Layout l;
  // Set: tag, keyNum, protect tag, protect key LV at set + 6.
  uint32_t pkLen = (uint32_t{b[l.set + 6]} << 24) | (uint32_t{b[l.set + 7]} << 16) |
                   (uint32_t{b[l.set + 8]} << 8) | b[l.set + 9];
  size_t ivAt = l.set + 10 + pkLen + 4;
  auto put32 = [](std::vector<uint8_t> &c, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) c[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> change;
    uint64_t want;
  } cases[] = {
      {"section missing", [&](std::vector<uint8_t> &c) { c.resize(l.flag); }, KZR_ERR_KSF_FORMAT},
      {"flag", [&](std::vector<uint8_t> &c) { c[l.flag + 31] ^= 1; }, KZR_ERR_KSF_FORMAT},
      {"header tag", [&](std::vector<uint8_t> &c) { c[l.header] = 2; }, KZR_ERR_EXT_HEAD_TAG},
      {"11 sets", [&](std::vector<uint8_t> &c) { put32(c, l.header + 1, 11); }, KZR_ERR_EXT_KSF_MANY},
      {"reserved header byte", [&](std::vector<uint8_t> &c) { c[l.header + 20] ^= 1; },
       KZR_ERR_DIGEST_MISMATCH},
      {"keyNum above the limit", [&](std::vector<uint8_t> &c) { put32(c, l.set + 1, 4097); },
       KZR_ERR_KEY_COUNT},
      {"protect key of 513", [&](std::vector<uint8_t> &c) { put32(c, l.set + 6, 513); },
       KZR_ERR_KSF_FORMAT},
      {"empty protect key", [&](std::vector<uint8_t> &c) {
         put32(c, l.set + 6, 0);
         c.erase(c.begin() + long(l.set + 10), c.begin() + long(l.set + 10 + pkLen));
       }, KZR_ERR_NO_KSF_COPY},
      {"empty set IV", [&](std::vector<uint8_t> &c) {
         uint32_t n = (uint32_t{c[ivAt + 2]} << 8) | c[ivAt + 3];
         put32(c, ivAt, 0);
         c.erase(c.begin() + long(ivAt + 4), c.begin() + long(ivAt + 4 + n));
       }, KZR_ERR_NO_KSF_COPY},
      {"protect key cipher", [&](std::vector<uint8_t> &c) { c[l.set + 12] ^= 1; }, KZR_ERR_KSF_FORMAT},
      {"section hash", [&](std::vector<uint8_t> &c) { c[c.size() - 40] ^= 1; },
       KZR_ERR_DIGEST_MISMATCH},
      {"section HMAC", [&](std::vector<uint8_t> &c) { c[c.size() - 1] ^= 1; },
       KZR_ERR_HMAC_MISMATCH},
      {"hash LV of 65", [&](std::vector<uint8_t> &c) { put32(c, c.size() - 72, 65); }, KZR_ERR_LV_LEN},
      {"base record", [&](std::vector<uint8_t> &c) { c[KSF_FLAG_LEN + 100] ^= 1; },
       KZR_ERR_DIGEST_MISMATCH},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> x = b;
    c.change(x);
    WriteFileBytes(Path("chk_bad"), x);
    KzrKsfMem *back = nullptr;
    EXPECT_EQ(Read(Path("chk_bad"), &back), c.want) << c.name;
  }
}

TEST_F(OrselTest, EveryFlippedSectionByteIsRefusedOrHarmless) {
  KzrKsfMem *m = NewStore(2, 1);
  ASSERT_EQ(AddPlain(m, Info(2, 1), 33, 24, 1), 0u);
  ASSERT_EQ(Write(m, Path("flip")), 0u);
  const std::vector<uint8_t> b = ReadFileBytes(Path("flip"));
  const std::vector<std::string> want = AsymList(ctx, m);
  for (size_t at = kBase + KSF_MK_LEN; at < b.size(); at++) {
    std::vector<uint8_t> c = b;
    c[at] ^= 0x10;
    WriteFileBytes(Path("flip_bad"), c);
    KzrKsfMem *back = nullptr;
    uint64_t ret = Read(Path("flip_bad"), &back);
    if (ret == 0) {
      EXPECT_EQ(AsymList(ctx, back), want) << at;
    }
  }
}

TEST_F(OrselTest, TwoWritesShareNoIv) {
  KzrKsfMem *m = NewStore(2, 0);
  OrselKsfMem *empty = nullptr;
  ASSERT_EQ(KzrCreateOrselKsfMemByTag(ctx, m, 3, &empty), 0u);  // neither written nor counted
  ASSERT_EQ(AddPlain(m, Info(2, 1), 65, 64, 1), 0u);
  ASSERT_EQ(Write(m, Path("iv1")), 0u);
  ASSERT_EQ(Write(m, Path("iv2")), 0u);
  std::vector<uint8_t> a = ReadFileBytes(Path("iv1")), c = ReadFileBytes(Path("iv2"));
  ASSERT_EQ(a.size(), c.size());
  Layout l;
  EXPECT_EQ(a[l.header + 4], 1u);
  EXPECT_EQ(a[l.set], 4u);
  // The set's protect-key cipher text and everything after differ.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + long(l.set + 10), a.begin() + long(l.set + 26)),
            std::vector<uint8_t>(c.begin() + long(l.set + 10), c.begin() + long(l.set + 26)));
  KzrKsfMem *x = nullptr, *y = nullptr;
  ASSERT_EQ(Read(Path("iv1"), &x), 0u);
  ASSERT_EQ(Read(Path("iv2"), &y), 0u);
  EXPECT_EQ(AsymList(ctx, x), AsymList(ctx, y));
}

TEST_F(OrselTest, RepeatedIdsInAFileAreRefused) {
  // Stores that hold a repeated id (put there around the insertion checks)
  // are written, and their files refused on reading.
  KzrKsfMem *m = NewStore(2, 2);
  KzrMemMk *dup = static_cast<KzrMemMk *>(
      VbrnBuffClone(ctx, VbrnArrGetAt(m->mkArr, 0), sizeof(KzrMemMk), "", 0));
  dup->hash[0] ^= 1;
  ASSERT_GE(VbrnArrAddOrderly(ctx, m->mkArr, dup), 0);
  ASSERT_EQ(Write(m, Path("dupmk")), 0u);
  KzrKsfMem *back = nullptr;
  EXPECT_EQ(Read(Path("dupmk"), &back), uint64_t{KZR_ERR_KSF_MK_READ});

  KzrKsfMem *a = NewStore(2, 0);
  ASSERT_EQ(AddPlain(a, Info(2, 1), 65, 32, 1), 0u);
  OrselKsfMem *s = KzrGetOrselKsfMemByTag(a, 4);
  MemOrselKey *c = nullptr;
  ASSERT_EQ(CloneMemOrselKey(ctx, 0, static_cast<MemOrselKey *>(VbrnArrGetAt(s->keys, 0)), &c), 0u);
  c->info.keyId = 2;  // same public key, other id
  ASSERT_GE(VbrnArrAddOrderly(ctx, s->keys, c), 0);
  ASSERT_EQ(Write(a, Path("dupasym")), 0u);
  EXPECT_EQ(Read(Path("dupasym"), &back), uint64_t{KZR_ERR_KSF_MK_READ});
}

TEST_F(OrselTest, LargestStoreReadsBack) {
  // 4096 keys: master keys and asymmetric keys together.
  KzrKsfMem *m = NewStore(2, 4000);
  ASSERT_NE(m, nullptr);
  for (uint32_t i = 0; i < 96; i++) ASSERT_EQ(AddPlain(m, Info(2, i + 1), 33, 24, i), 0u);
  ASSERT_EQ(Write(m, Path("big")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("big"), &back), 0u);
  EXPECT_EQ(KsmGetKeyCount(ctx, back), 4096u);
  EXPECT_EQ(AsymList(ctx, back), AsymList(ctx, m));
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
}

TEST_F(OrselTest, NoPlainKeyInFreedMemory) {
  // The images hold the fixture's configuration: all of it is made again
  // under the scanning allocator.
  CfgFreeKzrCfg(ctx);
  VbrnMemCallbacks saved = ctx->cb.mem;
  ctx->cb.mem = ScanAllocCallbacks();
  ScanAllocReset();
  Configure(CAC_ALG_AES256_GCM, CAC_ALG_SHA256);
  std::vector<uint8_t> pri = Bytes(40, 77), pub = Bytes(65, 76);
  ScanAllocRegister(pri.data(), pri.size());
  KzrKsfMem *m = nullptr;
  ASSERT_EQ(KzrNewKsfMem(ctx, 2, &m), 0u);
  KzrConstBuff p = {pub.data(), 65}, q = {pri.data(), 40};
  KzrOrselMkInfo info = Info(2, 1);
  ASSERT_EQ(CreateMemAysmFromPlainKey(ctx, &info, &p, &q, m), 0u);
  ASSERT_EQ(Write(m, Path("scan")), 0u);
  KzrKsfMem *back = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  memset(back, 0, sizeof(*back));
  ASSERT_EQ(KsfReadFile(ctx, Path("scan").c_str(), "t", back, nullptr, nullptr), 0u);
  KzrKsfMem *copy = nullptr, *dst = nullptr;
  ASSERT_EQ(CloneKsfMem(ctx, back, &copy), 0u);
  ASSERT_EQ(KzrNewKsfMem(ctx, 2, &dst), 0u);
  ASSERT_EQ(MergeAllKsfMem(ctx, dst, nullptr, copy, 0, 1), 0u);
  EXPECT_EQ(AsymList(ctx, dst), AsymList(ctx, m));
  for (KzrKsfMem *i : {m, back, copy, dst}) FreeKsfSnapshot(ctx, i);
  CfgFreeKzrCfg(ctx);
  EXPECT_EQ(ScanAllocHits(), 0u);
  EXPECT_EQ(ScanAllocLive(), 0u);
  ctx->cb.mem = saved;
  Configure(CAC_ALG_AES256_CBC, CAC_ALG_SHA256);
}

// ---- master keys moved into the trusted application on import -------------------------

TEST_F(OrselTest, ImportIntoTheEnclaveWrapsUnderTheTargetRootKey) {
  // Source: a software (version 2) store; its keys are masked plain keys.
  KzrKsfMem *soft = NewStore(2, 2);
  std::vector<std::string> plain = KeyList(ctx, soft);
  EnableEnclave();
  KzrKsfMem *target = NewStore(3, 0);
  KzrKsfMem *other = NewStore(3, 1);  // a version-3 store under another root key
  ASSERT_NE(target, nullptr);
  ASSERT_NE(other, nullptr);
  auto exportPlain = [&](const KzrMemMk *mk, const SrkPrimitive *prim) {
    uint8_t out[KZR_MK_KEY_MAX];
    uint32_t len = sizeof(out);
    EXPECT_EQ(KzrCaEnvUnprotectData(ctx, reinterpret_cast<const uint8_t *>(prim), mk->key,
                                    mk->keyLen, out, &len),
              0u);
    return ToHex(out, len);
  };
  for (int32_t i = 0; i < 2; i++) {
    KzrMemMk *c = static_cast<KzrMemMk *>(
        VbrnBuffClone(ctx, VbrnArrGetAt(soft->mkArr, i), sizeof(KzrMemMk), "", 0));
    ASSERT_EQ(AddMkRecordToKsm(ctx, target, c, soft), 0u);
    std::string line = plain[size_t(i)];
    EXPECT_EQ(exportPlain(c, target->img.primitive), line.substr(line.rfind(' ') + 1));
  }
  const KzrMemMk *o = static_cast<const KzrMemMk *>(VbrnArrGetAt(other->mkArr, 0));
  std::string want = exportPlain(o, other->img.primitive);
  KzrMemMk *c = static_cast<KzrMemMk *>(VbrnBuffClone(ctx, o, sizeof(KzrMemMk), "", 0));
  c->info.keyId = 50;
  ASSERT_EQ(AddMkRecordToKsm(ctx, target, c, other), 0u);
  EXPECT_EQ(exportPlain(c, target->img.primitive), want);
  EXPECT_EQ(VbrnArrGetCount(target->mkArr), 3);
}

// ---- root-key update written to the file, and the start-up conversion ------------------

TEST_F(OrselTest, RootKeyUpdateRewritesTheFile) {
  KzrKsfMem *m = NewAsymStore(2, 3, 3);
  std::string p = Path("live");
  m->fileName = VbrnStringClone(ctx, p.c_str(), "", 0);
  ASSERT_EQ(Write(m, p), 0u);
  const std::vector<uint8_t> before = ReadFileBytes(p);
  uint32_t update = m->updateNum;
  {
    // A write that fails (its commit here) leaves the file and the old root key.
    FaultFs fs;
    fs.FailAt(FsOp::kRename, 1);
    KzrKsfRk oldRk = m->rk;
    EXPECT_NE(KsfUpdateRootKey(ctx, nullptr, m, 2, 0), 0u);
    EXPECT_EQ(memcmp(&oldRk, &m->rk, sizeof(oldRk)), 0);
    EXPECT_EQ(m->updateNum, update);
  }
  EXPECT_EQ(ReadFileBytes(p), before);
  ASSERT_EQ(KsfUpdateRootKey(ctx, nullptr, m, 2, 0), 0u);
  EXPECT_EQ(m->updateNum, update + 1);
  std::vector<uint8_t> after = ReadFileBytes(p);
  EXPECT_NE(std::vector<uint8_t>(after.begin() + KSF_FLAG_LEN + 120, after.begin() + KSF_FLAG_LEN + 152),
            std::vector<uint8_t>(before.begin() + KSF_FLAG_LEN + 120, before.begin() + KSF_FLAG_LEN + 152));
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(p, &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  EXPECT_EQ(AsymList(ctx, back), AsymList(ctx, m));
  EXPECT_EQ(memcmp(back->fileDigest, m->fileDigest, 64), 0);
  // A memory-only store has no file to write.
  KzrKsfMem *mem = NewStore(2, 0);
  EXPECT_EQ(KsfUpdateRootKey(ctx, nullptr, mem, 2, 0), uint64_t{KZR_ERR_PARAM});
}

TEST_F(OrselTest, StartUpConvertsToVersion3UnderAHardwareRootKey) {
  uint32_t pending = 1;
  EXPECT_EQ(ConvertToV3IfHardware(ctx, &pending), uint64_t{KZR_ERR_PARAM});
  KzrKsfMem *m = NewAsymStore(2, 3, 2);
  std::string p = Path("conv");
  m->fileName = VbrnStringClone(ctx, p.c_str(), "", 0);
  ctx->ksfMem = m;
  // Without hardware and enclave nothing happens.
  EXPECT_EQ(ConvertToV3IfHardware(ctx, &pending), 0u);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(m->rk.version, 2u);
  EnableHardware(28, false);
  ASSERT_EQ(ConvertToV3IfHardware(ctx, &pending), 0u);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(m->rk.version, 3u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(p, &back), 0u);
  EXPECT_EQ(back->rk.version, 3u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  EXPECT_EQ(AsymList(ctx, back), AsymList(ctx, m));
  // A version-3 store is left as it is.
  pending = 1;
  std::vector<uint8_t> written = ReadFileBytes(p);
  EXPECT_EQ(ConvertToV3IfHardware(ctx, &pending), 0u);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(ReadFileBytes(p), written);
  ctx->ksfMem = nullptr;
}

// ---- filters, export swap and import of asymmetric keys -----------------------------------

class OrselImport : public OrselTest {
 protected:
  void SetUp() override {
    OrselTest::SetUp();
    // Domain 2 is of type 0, domain 3 of type 1 (local); both asymmetric.
    for (uint32_t d : {2u, 3u}) {
      KzrDomainCfg dc = {};
      dc.domainId = d;
      dc.domainType = static_cast<uint8_t>(d - 2);
      ASSERT_EQ(CfgAddDomainEx(ctx, &dc), 0u);
      KzrKeyTypeCfg kt = {4, 256, 180, {}};
      ASSERT_EQ(CfgAddDomainKeyTypeEx(ctx, d, &kt), 0u);
    }
  }
  std::vector<uint32_t> Ids(const VbrnArr *keys) {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < VbrnArrGetCount(keys); i++) {
      const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(keys, i));
      out.push_back(k->info.domainId * 100 + k->info.keyId);
    }
    return out;
  }
};

TEST_F(OrselImport, DomainChecks) {
  EXPECT_EQ(CheckDomainKeyType(ctx, 2, 1), 0u);
  EXPECT_EQ(CheckDomainKeyType(ctx, 2, 0), uint64_t{KZR_ERR_KEYTYPE_KIND});
  EXPECT_EQ(CheckDomainKeyType(ctx, 0, 1), uint64_t{KZR_ERR_KEYTYPE_KIND});
  EXPECT_NE(CheckDomainKeyType(ctx, 77, 1), 0u);  // the lookup's failure
  KzrDomainCfg empty = {};
  empty.domainId = 9;
  ASSERT_EQ(CfgAddDomainEx(ctx, &empty), 0u);
  EXPECT_EQ(CheckDomainKeyType(ctx, 9, 1), uint64_t{KZR_ERR_KEYTYPE_NOT_FOUND});
  KzrKsfMem *src = NewStore(2, 0), *dst = NewStore(2, 2);
  ASSERT_EQ(AddPlain(src, Info(2, 1), 65, 32, 1), 0u);
  EXPECT_EQ(CheckHasSymmKey(ctx, dst, src), 0u);
  ASSERT_EQ(AddPlain(src, Info(1, 1), 65, 32, 2), 0u);
  EXPECT_EQ(CheckHasSymmKey(ctx, dst, src), uint64_t{KZR_ERR_DOMAIN_CLASS});
}

TEST_F(OrselImport, Filters) {
  KzrKsfMem *m = NewStore(2, 2);  // master keys of domains 0 and 1
  for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(AddPlain(m, Info(2 + i % 2, i + 1), 65, 32, i), 0u);
  OrselKsfMem *set = KzrGetOrselKsfMemByTag(m, 4);
  struct Case {
    const char *name;
    uint32_t domain, type;
    uint64_t want;
    int mks;
    std::vector<uint32_t> asym;
  } cases[] = {
      {"all domains, any type", KZR_ALL_DOMAINS, 2, 0, 2, {201, 203, 302, 304}},
      {"all domains, type 1", KZR_ALL_DOMAINS, 1, 0, 0, {302, 304}},
      {"domain 2, type 0", 2, 0, 0, 0, {201, 203}},
      {"domain 2, type 1", 2, 1, KZR_ERR_DOMAIN_TYPE, 0, {}},
      {"domain without keys", 5, 2, KZR_ERR_NO_MK_TO_REMOVE, 0, {}},
  };
  for (const Case &c : cases) {
    VbrnArr *mks = nullptr, *asym = nullptr;
    EXPECT_EQ(FilterMasterKeys(ctx, m->mkArr, set, c.domain, c.type, &mks, &asym), c.want) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(VbrnArrGetCount(mks), c.mks) << c.name;
      EXPECT_EQ(Ids(asym), c.asym) << c.name;
    }
    VbrnArrFinalize(ctx, mks);
    VbrnArrFinalize(ctx, asym);
  }
  // The export swap: the listed keys replace the set's array, the old one
  // goes to the caller; an empty list releases every set.
  VbrnArr *mks = nullptr, *asym = nullptr, *old = nullptr;
  uint32_t two = 2;
  KzrDomainList list = {1, &two};
  ASSERT_EQ(FilterKeysByDomain(ctx, m->mkArr, set, &list, &mks, &asym), 0u);
  ASSERT_EQ(AddAndSwapAsymKeyWithKsfMem(ctx, m, set, asym, &old), 0u);
  EXPECT_EQ(Ids(set->keys), (std::vector<uint32_t>{201, 203}));
  EXPECT_EQ(VbrnArrGetCount(old), 4);
  // Put the owning array back before the borrowed one goes.
  VbrnArr *borrowed = set->keys;
  set->keys = old;
  VbrnArrFinalize(ctx, borrowed);
  VbrnArrFinalize(ctx, mks);
  VbrnArrFinalize(ctx, asym);
  VbrnArr *none = KzrNewOrselKeyArr(ctx, 0);
  ASSERT_EQ(AddAndSwapAsymKeyWithKsfMem(ctx, m, set, none, &old), 0u);
  EXPECT_EQ(m->asymSets, nullptr);
  VbrnArrFinalize(ctx, none);
}

TEST_F(OrselImport, IncrementalAndFullReplace) {
  KzrKsfMem *src = NewStore(2, 0), *dst = NewStore(2, 0);
  ASSERT_EQ(AddPlain(src, Info(2, 3), 65, 32, 1), 0u);
  ASSERT_EQ(AddPlain(src, Info(2, 7), 65, 32, 2), 0u);
  ASSERT_EQ(AddPlain(src, Info(3, 4), 65, 32, 3), 0u);
  OrselKsfMem *from = KzrGetOrselKsfMemByTag(src, 4);
  // No target set: 2008.
  EXPECT_EQ(AddAsymKeyToKsmByIncremental(ctx, dst, from->keys, src), uint64_t{KZR_ERR_NO_ASYM_SET});
  OrselKsfMem *to = nullptr;
  ASSERT_EQ(KsmGetAsymKsfMem(ctx, dst, &to), 0u);
  ASSERT_EQ(AddPlain(dst, Info(2, 3), 65, 32, 9), 0u);  // domain 2 holds key 3 (other key)
  ASSERT_EQ(AddAsymKeyToKsmByIncremental(ctx, dst, from->keys, src), 0u);
  // Domain 2 continues after its highest id; an empty domain starts at 1;
  // the imported keys wait for activation.
  // (The waiting keys sort before the active key 3 of their domain.)
  EXPECT_EQ(Ids(to->keys), (std::vector<uint32_t>{204, 205, 203, 301}));
  for (int32_t i : {0, 1, 3}) {
    EXPECT_EQ(static_cast<MemOrselKey *>(VbrnArrGetAt(to->keys, i))->info.status, 0u);
  }
  // Importing the same keys again skips them all.
  ASSERT_EQ(AddAsymKeyToKsmByIncremental(ctx, dst, from->keys, src), 0u);
  EXPECT_EQ(VbrnArrGetCount(to->keys), 4);
  // Within the limit only.
  CfgSetMkMaxCount(ctx, 4);
  KzrKsfMem *other = NewStore(2, 0);
  ASSERT_EQ(AddPlain(other, Info(2, 1), 65, 32, 20), 0u);
  EXPECT_EQ(AddAsymKeyToKsmByIncremental(ctx, dst, KzrGetOrselKsfMemByTag(other, 4)->keys, other),
            uint64_t{KZR_ERR_IMPORT_COUNT});
  CfgSetMkMaxCount(ctx, 4096);
  // Full replace keeps ids and status.
  KzrKsfMem *fresh = NewStore(2, 0);
  ASSERT_EQ(KsmGetAsymKsfMem(ctx, fresh, &to), 0u);
  ASSERT_EQ(AddAsymKeyToKsmByFullReplace(ctx, fresh, from->keys, src), 0u);
  EXPECT_EQ(AsymList(ctx, fresh), AsymList(ctx, src));
}

TEST_F(OrselImport, EnclaveImportMovesPrivateKeysIntoTheApplication) {
  KzrKsfMem *made = NewStore(2, 0);
  ASSERT_EQ(AddPlain(made, Info(2, 1), 65, 48, 1), 0u);
  ASSERT_EQ(Write(made, Path("soft_src")), 0u);
  EnableEnclave();
  // A software store read in enclave mode keeps software (masked) keys.
  KzrKsfMem *soft = nullptr;
  ASSERT_EQ(Read(Path("soft_src"), &soft), 0u);
  EXPECT_EQ(AsymList(ctx, soft), AsymList(ctx, made));
  OrselKsfMem *to = nullptr;
  KzrKsfMem *dst = NewStoreWithSet(3, &to);
  ASSERT_NE(to, nullptr);
  OrselKsfMem *from = KzrGetOrselKsfMemByTag(soft, 4);
  ASSERT_EQ(AddAsymKeyToKsmByFullReplace(ctx, dst, from->keys, soft), 0u);
  const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(to->keys, 0));
  // A record of the application: header, then the cipher text of the
  // 48-byte key under the configured cipher (CBC pads it to 64 bytes).
  EXPECT_EQ(k->pair.pri.len, 64u + KZR_TEEMK_HEAD);
  // Re-wrapped from this store to another under a new root key, the blob
  // changes and the store stays writable and readable.
  OrselKsfMem *nt = nullptr;
  KzrKsfMem *next = NewStoreWithSet(3, &nt);
  ASSERT_NE(nt, nullptr);
  ASSERT_EQ(AddAsymKeyToKsmByFullReplace(ctx, next, to->keys, dst), 0u);
  const MemOrselKey *k2 = static_cast<const MemOrselKey *>(VbrnArrGetAt(nt->keys, 0));
  EXPECT_EQ(k2->pair.pri.len, k->pair.pri.len);
  EXPECT_NE(memcmp(k2->pair.pri.data, k->pair.pri.data, k->pair.pri.len), 0);
  // The application opens the new blob only under the new root key and
  // protect key: a further move from there succeeds, one from the old
  // store's keys does not.
  OrselKsfMem *tt = nullptr;
  KzrKsfMem *third = NewStoreWithSet(3, &tt);
  ASSERT_NE(tt, nullptr);
  EXPECT_EQ(AddAsymKeyToKsmByFullReplace(ctx, third, nt->keys, next), 0u);
  // A CBC record opened under another set's keys is refused by its padding,
  // which the wrongly decrypted bytes still pass about one time in 256: each
  // of eight copies, moved afresh from `next` (a new IV and protect key
  // each), is then moved as if it came from the old store, and at most two
  // such moves may pass (a flaw that let the wrong keys open records would
  // pass most of them).
  int refused = 0;
  for (int copy = 0; copy < 8; ++copy) {
    SCOPED_TRACE(copy);
    OrselKsfMem *ct = nullptr;
    KzrKsfMem *fresh = NewStoreWithSet(3, &ct);
    ASSERT_NE(ct, nullptr);
    ASSERT_EQ(AddAsymKeyToKsmByFullReplace(ctx, fresh, nt->keys, next), 0u);
    OrselKsfMem *wt = nullptr;
    KzrKsfMem *wrong = NewStoreWithSet(3, &wt);
    ASSERT_NE(wt, nullptr);
    refused += AddAsymKeyToKsmByFullReplace(ctx, wrong, ct->keys, dst) != 0u ? 1 : 0;
  }
  EXPECT_GE(refused, 6);
  ASSERT_EQ(Write(next, Path("tee_imp")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("tee_imp"), &back), 0u);
  EXPECT_EQ(AsymList(ctx, back, true), AsymList(ctx, next, true));
}

}  // namespace
}  // namespace kzrtest
