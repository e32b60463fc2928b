// VbrnArr, the default callbacks, integrity codes, symbol lookup and change
// notifications.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kzr_notify.h"
#include "kzr_test_support.h"
#include "vbrn_arr.h"

using namespace kzrtest;

namespace {

struct Item {
  int key;
  int tag;
};

int CmpItem(const void *a, const void *b) {
  const Item *x = *static_cast<const Item *const *>(a);
  const Item *y = *static_cast<const Item *const *>(b);
  return (x->key > y->key) - (x->key < y->key);
}

int g_removed = 0;
void CountRemove(KzrCtx *ctx, void *e, uint32_t size) {
  g_removed++;
  VbrnArrStdRemoveElement(ctx, e, size);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpKzr();
    ctx = GetKzrCtx();
    g_removed = 0;
  }
  void TearDown() override { TearDownKzr(); }
  Item *New(int key, int tag = 0) {
    Item *it = static_cast<Item *>(KZR_MEM_ALLOC(ctx, sizeof(Item)));
    it->key = key;
    it->tag = tag;
    return it;
  }
  std::vector<int> Keys(VbrnArr *a) {
    std::vector<int> k;
    for (int i = 0; i < VbrnArrGetCount(a); i++) k.push_back(static_cast<Item *>(VbrnArrGetAt(a, i))->key);
    return k;
  }
  KzrCtx *ctx = nullptr;
};

TEST_F(StoreTest, ArrayGrowthAndOrder) {
  VbrnArr *a = VbrnArrInitialize(ctx, 0, sizeof(Item), 0, CmpItem, CountRemove);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 0);
  for (int i = 0; i < 17; i++) {
    EXPECT_EQ(VbrnArrAdd(ctx, a, New(100 - i)), i);
    EXPECT_EQ(a->capacity, i < 16 ? 16 : 32);
  }
  VbrnArrQuickSort(a);
  EXPECT_EQ(Keys(a).front(), 84);
  EXPECT_EQ(Keys(a).back(), 100);
  // Index -1 and index count give null.
  EXPECT_EQ(VbrnArrGetAt(a, -1), nullptr);
  EXPECT_EQ(VbrnArrGetAt(a, 17), nullptr);
  // Removing the last index calls the callback once and moves nothing.
  void *second = VbrnArrGetAt(a, 15);
  VbrnArrRemoveAt(ctx, a, 16);
  EXPECT_EQ(g_removed, 1);
  EXPECT_EQ(VbrnArrGetAt(a, 15), second);
  VbrnArrRemoveAt(ctx, a, 99);  // nothing
  EXPECT_EQ(VbrnArrGetCount(a), 16);
  VbrnArrRemoveAt(ctx, a, 0);
  EXPECT_EQ(Keys(a).front(), 85);
  EXPECT_EQ(VbrnArrFinalize(ctx, a), nullptr);
  EXPECT_EQ(g_removed, 17);
  EXPECT_EQ(VbrnArrGetCount(nullptr), 0);
}

TEST_F(StoreTest, OrderedInsertKeepsEqualsInInsertionOrder) {
  VbrnArr *a = VbrnArrInitialize(ctx, 4, sizeof(Item), 2, CmpItem, VbrnArrStdRemoveElement);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 4);
  const int keys[] = {5, 1, 5, 9, 5, 3};
  for (int i = 0; i < 6; i++) ASSERT_GE(VbrnArrAddOrderly(ctx, a, New(keys[i], i)), 0);
  EXPECT_EQ(Keys(a), (std::vector<int>{1, 3, 5, 5, 5, 9}));
  std::vector<int> tags;
  for (int i = 2; i < 5; i++) tags.push_back(static_cast<Item *>(VbrnArrGetAt(a, i))->tag);
  EXPECT_EQ(tags, (std::vector<int>{0, 2, 4}));
  Item key = {9, 0};
  EXPECT_EQ(VbrnArrBinarySearchAt(a, &key), 5);
  key.key = 4;
  EXPECT_EQ(VbrnArrBinarySearch(a, &key), nullptr);
  EXPECT_EQ(VbrnArrBinarySearchAt(a, &key), -1);
  key.key = 5;
  EXPECT_EQ(static_cast<Item *>(VbrnArrBinarySearch(a, &key))->key, 5);

  // Not-repeat: an equal element gives 57 and changes nothing.
  Item *dup = New(3);
  EXPECT_EQ(VbrnArrAddOrderlyNotRepeat(ctx, a, dup), 57u);
  EXPECT_EQ(VbrnArrGetCount(a), 6);
  KZR_MEM_FREE(ctx, dup);
  EXPECT_EQ(VbrnArrAddOrderlyNotRepeat(ctx, a, New(4)), 0u);
  Item c = {0, 77};
  EXPECT_EQ(VbrnArrCloneAddOrderly(ctx, a, &c, sizeof(c)), 0);
  EXPECT_NE(VbrnArrGetAt(a, 0), &c);
  EXPECT_EQ(VbrnArrAddOrderly(ctx, a, nullptr), -1);
  EXPECT_EQ(VbrnArrAddOrderly(ctx, nullptr, &c), -1);
  EXPECT_EQ(VbrnArrInsertAt(ctx, a, 99, &c), 0u);
  VbrnArrFinalize(ctx, a);

  VbrnArr *plain = VbrnArrInitialize(ctx, 0, sizeof(Item), 0, nullptr, nullptr);
  EXPECT_EQ(VbrnArrAddOrderly(ctx, plain, &c), -1);  // no comparator
  VbrnArrFinalize(ctx, plain);
}

// Allocation that fails once the budget is spent.
int g_budget = 0;
void *BudgetMalloc(size_t n) { return g_budget-- > 0 ? malloc(n) : nullptr; }

TEST_F(StoreTest, ArrayGrowthFailureLeavesItUnchanged) {
  ctx->cb.mem.alloc = BudgetMalloc;
  g_budget = 1;
  EXPECT_EQ(VbrnArrInitialize(ctx, 8, 4, 0, CmpItem, nullptr), nullptr);  // header only
  g_budget = 2;
  VbrnArr *a = VbrnArrInitialize(ctx, 0, sizeof(Item), 1, CmpItem, nullptr);
  Item x = {1, 0}, y = {2, 0};
  ASSERT_EQ(VbrnArrAdd(ctx, a, &x), 0);
  EXPECT_EQ(VbrnArrAdd(ctx, a, &y), -1);
  EXPECT_EQ(VbrnArrGetCount(a), 1);
  EXPECT_EQ(VbrnArrGetAt(a, 0), &x);
  g_budget = 1;
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(VbrnArrCloneAddOrderly(ctx, a, data, 4), -1);  // the clone is released
  EXPECT_EQ(VbrnArrAddOrderlyNotRepeat(ctx, a, &y), 55u);
  ctx->cb.mem.alloc = KzrDefaultMalloc;
  VbrnArrFinalize(ctx, a);
}

TEST_F(StoreTest, StandardRemoveClearsElements) {
  ctx->cb.mem = ScanAllocCallbacks();
  ScanAllocReset();
  const uint8_t key[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ScanAllocRegister(key, sizeof(key));
  VbrnArr *a = VbrnArrInitialize(ctx, 0, sizeof(key), 0, [](const void *x, const void *y) {
    return memcmp(*static_cast<void *const *>(x), *static_cast<void *const *>(y), 16);
  }, VbrnArrStdRemoveElement);
  ASSERT_EQ(VbrnArrCloneAddOrderly(ctx, a, key, sizeof(key)), 0);
  ASSERT_EQ(VbrnArrCloneAddOrderly(ctx, a, key, sizeof(key)), 1);
  VbrnArrRemoveAt(ctx, a, 0);
  VbrnArrFinalize(ctx, a);
  EXPECT_EQ(ScanAllocHits(), 0u);
  ctx->cb.mem = {KzrDefaultMalloc, KzrDefaultFree, KzrDefaultMemCmp};
}

TEST_F(StoreTest, DefaultCipherSerialiser) {
  VbrnCipherConf conf;
  memset(&conf, 0xAA, sizeof(conf));
  ASSERT_EQ(KzrDefaultGetCipherConf(&conf), 0u);
  EXPECT_EQ(conf.materialLen, 32u);
  EXPECT_EQ(conf.version, 0u);
  EXPECT_EQ(conf.saltLen, 0u);
  uint32_t clen = 0;
  ASSERT_EQ(KzrDefaultGetSrkCipherLen(999, &clen), 0u);
  EXPECT_EQ(clen, 40u);

  SrkPrimitive rec;
  memset(&rec, 0, sizeof(rec));
  rec.version = 0x01020304;
  rec.materialLen = 32;
  for (int i = 0; i < 32; i++) rec.material[i] = static_cast<uint8_t>(i + 1);
  uint8_t buf[40];
  VbrnBuff out = {buf, 40};
  ASSERT_EQ(KzrDefaultGenCipher(&rec, &out), 0u);
  EXPECT_EQ(out.len, 40u);  // the length stays the caller's
  EXPECT_EQ(ToHex(buf, 8), "0102030400000020");
  VbrnBuff small = {buf, 39};
  EXPECT_EQ(KzrDefaultGenCipher(&rec, &small), 152u);
  rec.materialLen = 257;
  EXPECT_EQ(KzrDefaultGenCipher(&rec, &out), 151u);  // never read past the record

  SrkPrimitive parsed;
  memset(&parsed, 0, sizeof(parsed));
  VbrnBuff in = {buf, 40};
  ASSERT_EQ(KzrDefaultParseCipher(&in, &parsed), 0u);
  EXPECT_EQ(parsed.version, 0x01020304u);
  EXPECT_EQ(parsed.materialLen, 32u);
  EXPECT_EQ(memcmp(parsed.material, rec.material, 32), 0);

  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t result;
  };
  std::vector<uint8_t> big = {0, 0, 0, 0, 0, 0, 1, 1};  // materialLen 257
  big.resize(8 + 257);
  const Case cases[] = {{{1, 2, 3}, 153},
                        {{0, 0, 0, 1, 0, 0, 0}, 153},
                        {big, 151},
                        {{0, 0, 0, 1, 0, 0, 0, 4, 1, 2, 3}, 151},
                        {{0, 0, 0, 1, 0, 0, 0, 0}, 0}};
  for (const Case &c : cases) {
    std::vector<uint8_t> b = c.bytes;
    VbrnBuff vb = {b.data(), static_cast<uint32_t>(b.size())};
    EXPECT_EQ(KzrDefaultParseCipher(&vb, &parsed), c.result) << b.size();
  }
}

std::string Sha256Sum(const std::string &data) {
  char path[] = "/tmp/kzr_sha_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string cmd = std::string("sha256sum ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  char line[128] = {0};
  EXPECT_NE(fgets(line, sizeof(line), p), nullptr);
  pclose(p);
  unlink(path);
  return std::string(line, 64);
}

TEST_F(StoreTest, DigestCodesAgainstSha256sum) {
  std::string a = "key-store header", b(300, 'z');
  uint8_t empty[1] = {0};
  const VbrnBuff items[] = {{empty, 0}, {reinterpret_cast<uint8_t *>(a.data()), uint32_t(a.size())},
                            {nullptr, 5}, {reinterpret_cast<uint8_t *>(b.data()), uint32_t(b.size())}};
  uint8_t d[64];
  VbrnBuff out = {d, sizeof(d)};
  ASSERT_EQ(VbrnCreateHashCode(ctx, 0x404, items, 4, &out), 1u);
  EXPECT_EQ(out.len, 32u);
  EXPECT_EQ(ToHex(d, 32), Sha256Sum(a + b));  // empty items are skipped
  EXPECT_EQ(VbrnCheckIntegrity(ctx, 0x404, items, 4, d, 32), 0u);
  uint8_t bad[32];
  memcpy(bad, d, 32);
  bad[31] ^= 1;
  EXPECT_EQ(VbrnCheckIntegrity(ctx, 0x404, items, 4, bad, 32), 103u);
  EXPECT_EQ(VbrnCheckIntegrity(ctx, 0x404, items, 4, d, 31), 103u);  // lengths differ
  EXPECT_EQ(VbrnCheckIntegrity(ctx, 0x804, items, 4, d, 32), 102u);  // not a digest id
  VbrnBuff shortOut = {d, 31};
  EXPECT_EQ(VbrnCreateHashCode(ctx, 0x404, items, 4, &shortOut), 0u);  // refused, not overrun
  VbrnBuff big = {d, 64};
  ASSERT_EQ(VbrnCreateHashCode(ctx, 0x406, items, 4, &big), 1u);
  EXPECT_EQ(big.len, 64u);
}

TEST_F(StoreTest, HmacCodesAgainstPythonHmac) {
  FILE *p = popen("/usr/bin/python3 -c 'import hmac;print(hmac.new(b\"0123456789abcdef\", "
                  "b\"record-body\", \"sha256\").hexdigest())'",
                  "r");
  char line[80] = {0};
  ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
  pclose(p);
  std::string want(line, 64);
  uint8_t k[] = "0123456789abcdef";
  uint8_t p1[] = "record-", p2[] = "body";
  const VbrnBuff items[] = {{p1, 7}, {p2, 0}, {p2, 4}};
  VbrnBuff key = {k, 16};
  uint8_t mac[64];
  VbrnBuff out = {mac, 64};
  ASSERT_EQ(VbrnCreateHmacCode(ctx, 0x804, items, 3, &key, &out), 0u);
  EXPECT_EQ(out.len, 32u);
  EXPECT_EQ(ToHex(mac, 32), want);

  // Checks: an expected value longer than the HMAC compares the HMAC's length.
  uint8_t longer[40];
  memcpy(longer, mac, 32);
  memset(longer + 32, 0xEE, 8);
  VbrnBuff exp = {longer, 40};
  EXPECT_EQ(VbrnCheckHmacCode(ctx, 0x804, items, 3, &key, &exp), 0u);
  longer[3] ^= 0x10;
  EXPECT_EQ(VbrnCheckHmacCode(ctx, 0x804, items, 3, &key, &exp), 106u);
  VbrnBuff none = {nullptr, 32};
  EXPECT_EQ(VbrnCheckHmacCode(ctx, 0x804, items, 3, &key, &none), 151u);
  EXPECT_EQ(VbrnCheckHmacCode(ctx, 0x804, items, 0, &key, &exp), 151u);
  EXPECT_EQ(VbrnCheckHmacCode(ctx, 0x804, items, 3, nullptr, &exp), 151u);
  VbrnBuff shortExp = {mac, 31};
  EXPECT_EQ(VbrnCheckHmacCode(ctx, 0x804, items, 3, &key, &shortExp), 101u);  // cannot hold the HMAC
  EXPECT_EQ(VbrnCreateHmacCode(ctx, 0x404, items, 3, &key, &out), 101u);
}

TEST_F(StoreTest, SymbolLookup) {
  EXPECT_NE(VbrnGetDlsym(nullptr, "EVP_sha256"), nullptr);
  EXPECT_EQ(VbrnGetDlsym(nullptr, "NoSuchSymbolAnywhere_kzr"), nullptr);
  EXPECT_EQ(VbrnGetDlsym(nullptr, nullptr), nullptr);
}

TEST_F(StoreTest, Notifications) {
  KzrMkInfo info = {};
  info.domainId = 10;
  info.keyId = 3;
  info.createTime = {2024, 5, 6, 7, 8, 9, 1};
  KzrNotifyMkChanged(ctx, &info, KZR_CHANGE_REMOVED);
  KzrNotifyMkChanged(ctx, nullptr, 0);
  ASSERT_EQ(KzrHostNotifyCount(), 1u);
  KzrHostNotifyEntry e;
  KzrHostNotifyGet(0, &e);
  EXPECT_EQ(e.code, 3u);
  ASSERT_EQ(e.len, 32u);
  EXPECT_EQ(memcmp(e.data, &info, 28), 0);
  uint32_t kind;
  memcpy(&kind, e.data + 28, 4);
  EXPECT_EQ(kind, 2u);

  KzrHostRecordClear();
  VbrnArr *arr = VbrnArrInitialize(ctx, 0, sizeof(KzrMkInfo), 0, nullptr, nullptr);
  KzrNotifyMkArrayChanged(ctx, arr, 1);  // empty array: nothing
  EXPECT_EQ(KzrHostNotifyCount(), 0u);
  KzrMkInfo two = info;
  two.keyId = 4;
  VbrnArrAdd(ctx, arr, &info);
  VbrnArrAdd(ctx, arr, &two);
  KzrNotifyMkArrayChanged(ctx, arr, 0);
  ASSERT_EQ(KzrHostNotifyCount(), 2u);
  KzrHostNotifyGet(1, &e);
  memcpy(&kind, e.data + 28, 4);
  EXPECT_EQ(kind, 3u);
  EXPECT_EQ(reinterpret_cast<KzrMkInfo *>(e.data)->keyId, 4u);
  VbrnArrFinalize(ctx, arr);

  KzrHostRecordClear();
  uint8_t attrs[24];
  for (int i = 0; i < 24; i++) attrs[i] = static_cast<uint8_t>(i);
  KzrNotifyRkExpire(ctx, attrs, 0);
  uint8_t asym[30];
  memset(asym, 0x5C, sizeof(asym));
  KzrNotifyAsymChanged(ctx, asym, 1);
  ASSERT_EQ(KzrHostNotifyCount(), 2u);
  KzrHostNotifyGet(0, &e);
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(e.len, 28u);
  EXPECT_EQ(memcmp(e.data, attrs, 24), 0);
  KzrHostNotifyGet(1, &e);
  EXPECT_EQ(e.code, 16u);
  EXPECT_EQ(e.len, 36u);
  memcpy(&kind, e.data + 32, 4);
  EXPECT_EQ(kind, 1u);

  // File notifications carry the addresses of the names.
  KzrHostRecordClear();
  const char *a = "/ks/a", *b = "/ks/b", *c = "/ks/c";
  ctx->sys.ksfName[0] = a;
  KzrNotifyUpdateAfterWriteFile(ctx);
  EXPECT_EQ(KzrHostNotifyCount(), 0u);  // only one name set
  ctx->sys.ksfName[1] = b;
  ctx->sys.ksfBackupName = c;
  ctx->sys.enableThirdBackup = 1;
  KzrNotifyUpdateAfterWriteFile(ctx);
  ASSERT_EQ(KzrHostNotifyCount(), 2u);
  KzrHostNotifyGet(0, &e);
  EXPECT_EQ(e.code, 10u);
  EXPECT_EQ(e.len, 16u);
  const char *names[2];
  memcpy(names, e.data, 16);
  EXPECT_EQ(names[0], a);
  EXPECT_EQ(names[1], b);
  KzrHostNotifyGet(1, &e);
  EXPECT_EQ(e.code, 14u);
  memcpy(names, e.data, 8);
  EXPECT_EQ(names[0], c);

  // Without a notify callback every sender completes.
  ctx->cb.basic.notify = nullptr;
  KzrNotifyMkChanged(ctx, &info, 0);
  KzrNotifyUpdateAfterWriteFile(ctx);
}

}  // namespace
