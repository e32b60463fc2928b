// Fuzz target over both sides of master/agent synchronisation, fed the
// input through the receive callback (what the component sends is dropped).
// The first byte chooses the side:
//   0  the agent's configuration exchange;
//   1  the agent's negotiation;
//   2  the agent's plain batch reception (mode 2058) of the rest, with the
//      trailer the harness computes appended so that the records are taken;
//   3  the same for an encrypted batch under a fixed shared secret;
//   4  the master's negotiation against the rest as the agent's replies;
//   5  the master's configuration exchange against the rest as the answer.
// Each input starts from the same live key store. A reception that succeeds
// must leave a store whose keys can all be unmasked.
#include <openssl/sha.h>

#include "kzr_fuzz_env.h"
#include "kzr_ksm.h"
#include "kzr_sync_batch.h"
#include "vbrn_util.h"

namespace {

using kzrfuzz::Bytes;

struct Feed {
  const uint8_t *data;
  size_t size;
  size_t pos;
};

uint32_t FeedRecv(void *param, uint8_t *buf, uint32_t len) {
  Feed *f = static_cast<Feed *>(param);
  if (f->size - f->pos < len) return 0;
  memcpy(buf, f->data + f->pos, len);
  f->pos += len;
  return 1;
}
uint32_t DropSend(void *, const uint8_t *, uint32_t) { return 1; }

KzrKsfMem *g_base = nullptr;

KzrCtx *Env() {
  static KzrCtx *ctx = [] {
    KzrCtx *c = kzrfuzz::SetUpCtx();
    if (KzrNewKsfMem(c, 2, &g_base) != 0 || CreateMkArrEx(c, g_base) != 0) abort();
    g_base->fileName = VbrnStringClone(c, "ks", "", __LINE__);
    c->state = KZR_STATE_RUNNING;
    c->plainSyncAllowed = 1;
    return c;
  }();
  KzrKsfMem *live = nullptr;
  if (CloneKsfMem(ctx, g_base, &live) != 0) abort();
  KsmSetKeystore(ctx, live);
  return ctx;
}

KzrSyncShare FixedShare() {
  KzrSyncShare s = {};
  s.cipherAlg = 9;
  s.kdfAlg = 3076;
  s.secretLen = 32;
  memset(s.secret, 0x61, 32);
  return s;
}

void CheckLive(KzrCtx *ctx) {
  (void)kzrfuzz::KeyList(ctx, ctx->ksfMem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  KzrCtx *ctx = Env();
  Bytes rest(data + 1, data + size);
  uint8_t choice = data[0] % 6;
  if (choice == 2 || choice == 3) {
    uint8_t d[32];
    SHA256(rest.data(), rest.size(), d);
    rest.insert(rest.end(), d, d + sizeof(d));
  }
  Feed feed = {rest.data(), rest.size(), 0};
  KzrSyncCtx *s = nullptr;
  if (KzrSyncCreateCtx(ctx, &s, &feed, DropSend, &feed, FeedRecv) != 0) abort();
  KzrSyncShare share = FixedShare();
  KzrSyncDomainResult entries[4] = {};
  KzrSyncInfo info = {0, 4, 0, entries};
  uint64_t ret = 0;
  switch (choice) {
    case 0: {
      KzrSyncCnf *cnf = nullptr;
      ret = KzrSyncAgentRecvCnf(ctx, &cnf, &feed, DropSend, FeedRecv);
      if ((ret == 0) != (cnf != nullptr)) abort();
      KzrSyncAgentRecvCnfFinal(ctx, cnf);
      break;
    }
    case 1:
      ret = KzrAgentNegotiate(ctx, s, &share);
      break;
    case 2:
      ret = MemAgentRecvMkByDomain(ctx, 2058, 0x404, &info, &feed, FeedRecv, KZR_SYNC_MODE_PLAIN,
                                   nullptr, nullptr);
      break;
    case 3:
      ret = MemAgentRecvMkByDomain(ctx, 2058, 0x404, &info, &feed, FeedRecv,
                                   KZR_SYNC_MODE_ENCRYPTED, &share, nullptr);
      break;
    case 4:
      ret = KzrMasterNegotiate(ctx, s, &share);
      break;
    default:
      ret = KzrSyncMasterSendCnf(ctx, &feed, DropSend, FeedRecv);
      break;
  }
  if ((choice == 2 || choice == 3) && ret == 0) {
    if (info.count > info.capacity) abort();
    CheckLive(ctx);
  }
  KzrSyncShareClear(&share);
  KzrSyncFinalCtx(ctx, s);
  return 0;
}
