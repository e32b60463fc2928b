// Concurrency: threads with sessions of their own on the TA stand-in, and
// the loaded root-key array shared under the context's lock.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hwkeymgr/hwkeymgr.h"
#include "kzr_tee_fixture.h"
#include "vbrn_arr.h"
#include "zephane/zephane.h"

using namespace kzrtest;

namespace {

void Item(Bytes *msg, uint8_t tag, const void *v, uint32_t len) {
  msg->push_back(tag);
  const uint8_t *l = reinterpret_cast<const uint8_t *>(&len);
  msg->insert(msg->end(), l, l + 4);
  const uint8_t *p = static_cast<const uint8_t *>(v);
  if (len != 0) msg->insert(msg->end(), p, p + len);
}

TEEC_Result Invoke(TEEC_Session *s, uint32_t cmd, uint32_t types, TEEC_Parameter *params) {
  TEEC_Operation op = {};
  op.started = 1;
  op.paramTypes = types;
  memcpy(op.params, params, sizeof(op.params));
  TEEC_Result r = TEEC_InvokeCommand(s, cmd, &op, nullptr);
  memcpy(params, op.params, sizeof(op.params));
  return r;
}

// One thread: its own context and session; a root key, master keys, and
// each key back in plain matching its hash.
bool SessionWorker(int rounds) {
  TEEC_Context c;
  TEEC_Session s;
  if (TEEC_InitializeContext(nullptr, &c) != TEEC_SUCCESS) return false;
  KzrTeeSetTaPath(&c, kKmTaPath);
  TEEC_Operation op = {};
  op.started = 1;
  bool ok = TEEC_OpenSession(&c, &s, &zph::kKmTaUuid, TEEC_LOGIN_IDENTIFY, nullptr, &op,
                             nullptr) == TEEC_SUCCESS;
  SrkPrimitive prim = DefaultPrimitive();
  TEEC_Parameter p[4] = {};
  p[0].tmpref = {&prim, sizeof(prim)};
  ok = ok && Invoke(&s, 1, TEEC_PARAM_TYPES(7, 0, 0, 0), p) == TEEC_SUCCESS;
  for (int i = 0; ok && i < rounds; i++) {
    uint32_t alg = 9, keyLen = 32, mode = 4, flag = 0;
    Bytes msg;
    Item(&msg, 6, &alg, 4);
    Item(&msg, 3, &keyLen, 4);
    Item(&msg, 2, &prim, sizeof(prim));
    uint8_t blob[164], hash[32], plain[64];
    p[0].tmpref = {msg.data(), msg.size()};
    p[1].tmpref = {blob, sizeof(blob)};
    p[2].tmpref = {hash, sizeof(hash)};
    ok = Invoke(&s, 2, TEEC_PARAM_TYPES(5, 6, 6, 0), p) == TEEC_SUCCESS;
    size_t blobLen = p[1].tmpref.size;
    msg.clear();
    Item(&msg, 6, &alg, 4);
    Item(&msg, 8, &mode, 4);
    Item(&msg, 2, &prim, sizeof(prim));
    Item(&msg, 7, nullptr, 0);
    Item(&msg, 3, blob, uint32_t(blobLen));
    Item(&msg, 12, &flag, 4);
    Item(&msg, 13, nullptr, 0);
    Item(&msg, 17, nullptr, 0);
    p[0].tmpref = {msg.data(), msg.size()};
    p[1].tmpref = {plain, sizeof(plain)};
    p[2].tmpref = {nullptr, 0};
    ok = ok && Invoke(&s, 3, TEEC_PARAM_TYPES(5, 6, 0, 0), p) == TEEC_SUCCESS;
    uint8_t d[32];
    SHA256(plain, p[1].tmpref.size, d);
    ok = ok && p[1].tmpref.size == 32 && memcmp(d, hash, 32) == 0;
  }
  TEEC_CloseSession(&s);
  TEEC_FinalizeContext(&c);
  return ok;
}

TEST_F(TeeTest, ThreadsWithOwnSessions) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] { good += SessionWorker(10) ? 1 : 0; });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(good.load(), 4);
}

// Threads load, share and drop one hardware root key under the context's
// lock; the entry's user count ends where it began.
TEST_F(TeeTest, RootKeyArrayUnderTheContextLock) {
  hwk::Reset();
  VbrnHardwareCallbacks hw = hwk::Callbacks();
  VbrnSetHardwareCallbacks(ctx, &hw);
  ctx->haveHw = 1;
  KzrHardRkInitParam param = {};
  ASSERT_EQ(KzrHardRkInit(ctx, &param), 0u);
  KsfHardRk rec = {};
  ASSERT_EQ(KzrHardRkNew(ctx, &rec, nullptr), 0u);
  Bytes srk(128);
  ASSERT_EQ(GetAllKey(ctx, &rec, srk.data()), 0u);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        KsfHardRk mine = {};
        uint8_t key[128];
        VbrnThreadLockById(ctx, 0);
        bool ok = KzrHardRkCloneMember(ctx, &rec, &mine) == 0 &&
                  GetAllKey(ctx, &mine, key) == 0 && memcmp(key, srk.data(), 128) == 0;
        VbrnThreadUnlockById(ctx, 0);
        VbrnThreadLockById(ctx, 0);
        KzrKsfHardRkUnloadFree(ctx, &mine);
        VbrnThreadUnlockById(ctx, 0);
        if (!ok) bad++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  HardRkMem *e = FindHardRkMem(ctx, &rec, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->userCount, 1u);
  KzrKsfHardRkRmvFree(ctx, &rec);
  EXPECT_EQ(KzrHardRkUninit(ctx), 0u);
  hwk::Reset();
}

}  // namespace
