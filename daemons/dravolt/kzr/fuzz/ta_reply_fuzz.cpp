// Fuzz target over the component's handling of trusted-application replies:
// the TA stand-in answers a command with fuzzer bytes, a fuzzer result and
// fuzzer output lengths, and the client must copy nothing past its buffers
// and report only what fits.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "cac_asym.h"
#include "cac_asym_funs.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_tee.h"
#include "zephane/zephane.h"

namespace {

const char kTaPath[] = "/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec";

void OpenSession() {
  KzrCtx *ctx = GetKzrCtx();
  if (ctx->teeOpen == 1) return;
  const char *r = getenv("TORVEL_ROOT");
  if (r == nullptr) {
    setenv("TORVEL_ROOT", "/tmp", 0);
    r = getenv("TORVEL_ROOT");
  }
  std::string root = r;
  mkdir((root + "/var").c_str(), 0700);
  std::ofstream(root + kTaPath) << "ta\n";
  ctx->isEnclave = 1;
  ctx->algCfg.symAlg = 9;
  KzrCaTeeParam p = {zph::kKmTaUuid, kTaPath};
  if (KzrCaInitTee(ctx, &p) != 0) abort();
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  OpenSession();
  KzrCtx *ctx = GetKzrCtx();
  uint8_t which = data[0] % 11;
  uint32_t result;
  memcpy(&result, data + 1, 4);
  if (data[5] & 1) result = 0;  // mostly successful replies
  std::vector<uint8_t> answer(data + 6, data + size);
  static const uint32_t kCmds[] = {2, 3, 4, 5, 15, 16, 11, 19, 20, 21, 22};
  uint32_t cmd = kCmds[which];
  zph::ResetControls();
  zph::SetAnswer(cmd, answer, result);
  SrkPrimitive prim;
  memset(&prim, 0, sizeof(prim));
  prim.materialLen = 32;
  VbrnBuff rk = {reinterpret_cast<uint8_t *>(&prim), sizeof(prim)};
  uint8_t blobIn[68] = {9};
  VbrnBuff blob = {blobIn, sizeof(blobIn)};
  switch (cmd) {
    case 2: {
      std::vector<uint8_t> key(20), hash(10);
      CacRkParam rp = {prim.material, 952};
      rp.rk = reinterpret_cast<uint8_t *>(&prim);
      CacMkParam mk = {0, 9, key.data(), 20, hash.data(), 10};
      if (KzrCaEnvCreateMk(ctx, 32, &rp, &mk) == 0) Check(mk.keyLen <= 20 && mk.hashLen <= 10);
      break;
    }
    case 3: {
      std::vector<uint8_t> out(24);
      uint32_t len = 24;
      if (KzrCaEnvUnprotectData(ctx, reinterpret_cast<uint8_t *>(&prim), blobIn, sizeof(blobIn),
                                out.data(), &len) == 0) {
        Check(len <= 24);
      } else {
        Check(len == 24);
      }
      break;
    }
    case 4: {
      std::vector<uint8_t> wk(16);
      VbrnBuff out = {wk.data(), 16};
      KzrCaEnvExpRec req = {9, 0xC04, 1, nullptr, 0, 0};
      if (KzrCaEnvExpWk(ctx, &req, reinterpret_cast<uint8_t *>(&prim), &blob, &out) == 0) {
        Check(out.len <= 16);
      }
      break;
    }
    case 5: {
      std::vector<uint8_t> mac(100);
      uint32_t macLen = 100;
      CacEnvHmacParam hp;
      memset(&hp, 0, sizeof(hp));
      hp.rk = {reinterpret_cast<uint8_t *>(&prim), 952};
      hp.op.alg = 0x804;
      if (KzrCaEnvHmac(ctx, &hp, blobIn, 8, mac.data(), &macLen) == 0) Check(macLen <= 64);
      break;
    }
    case 15: {
      uint8_t batch[4 + 4 + 68] = {1, 0, 0, 0, 68};
      VbrnBuff b = {batch, sizeof(batch)};
      std::vector<uint8_t> hashes(8);
      VbrnBuff out = {hashes.data(), 8};
      if (CacBatchGetMkHash(ctx, reinterpret_cast<uint8_t *>(&prim), &b, 0, &out) == 0) {
        Check(out.len <= 8);
      }
      break;
    }
    case 16: {
      uint8_t table[5];
      uint32_t len = 5;
      if (CacEnvGetSupportDHAlg(ctx, table, &len) == 0) {
        Check(len <= 5);
        for (uint32_t alg = 6146; alg <= 6150; alg++) CacEnvCheckSupportDHAlg(ctx, alg, table, len);
      }
      break;
    }
    case 11: {
      uint8_t peer[65] = {0, 0, 0, 32}, pub[40], share[50];
      uint32_t pubLen = sizeof(pub), shareLen = sizeof(share);
      if (KzrCaEnvACreateDHShareKey(ctx, 6147, reinterpret_cast<uint8_t *>(&prim), peer,
                                    sizeof(peer), pub, &pubLen, share, &shareLen) == 0) {
        Check(pubLen <= sizeof(pub) && shareLen <= sizeof(share));
      }
      break;
    }
    case 19: {
      // Both outputs: an 8-byte hash, then the key, each within its buffer.
      uint8_t ph[8], pub[80], rh[8], pri[90];
      VbrnBuff a = {ph, 8}, b = {pub, 80}, c = {rh, 8}, d = {pri, 90};
      KzrCaAsymReq req = {5127, 3, 0, reinterpret_cast<uint8_t *>(&prim), {nullptr, 0}};
      if (KzrCaEnvCreateAsymKey(ctx, &req, nullptr, &a, &b, &c, &d) == 0) {
        Check(a.len == 8 && c.len == 8 && b.len <= 80 && d.len <= 90);
      }
      break;
    }
    case 20: {
      static bool bound = false;
      if (!bound) CacAsymSymbolSupport(GetAsymFuns());
      bound = true;
      uint8_t sig[40];
      VbrnBuff s = {sig, sizeof(sig)};
      VbrnBuff d = {blobIn, 8};
      KzrCaAsymReq req = {5127, (data[5] & 2) ? 3u : 0u, 0, reinterpret_cast<uint8_t *>(&prim),
                          {nullptr, 0}};
      if (KzrCaEnvSign(ctx, &req, &blob, &d, &s) == 0) Check(s.len <= sizeof(sig));
      break;
    }
    case 21: {
      uint8_t plain[30];
      VbrnBuff p = {plain, sizeof(plain)};
      VbrnBuff c = {blobIn, sizeof(blobIn)};
      KzrCaAsymReq req = {4097, 0, 0, reinterpret_cast<uint8_t *>(&prim), {nullptr, 0}};
      if (KzrCaEnvAsymDecrypt(ctx, &req, &blob, &c, &p) == 0) Check(p.len <= sizeof(plain));
      break;
    }
    case 22: {
      uint8_t pubOut[80], priOut[40];
      KzrAsymImport out = {};
      out.pub = {pubOut, sizeof(pubOut)};
      out.pri = {priOut, sizeof(priOut)};
      VbrnBuff pub = {blobIn, sizeof(blobIn)};
      KzrAsymImport before = out;
      KzrCaAsymReq req = {5127, 3, 0, reinterpret_cast<uint8_t *>(&prim), {nullptr, 0}};
      if (KzrCaEnvExportAsymPriKey(ctx, &req, &pub, &blob, &out) == 0) {
        Check(out.pub.len == sizeof(blobIn) && out.pri.len <= sizeof(priOut) && out.plain == 0);
      } else {
        Check(out.pub.len == before.pub.len && out.pri.len == before.pri.len && out.plain == 0);
      }
      break;
    }
    default:
      break;
  }
  (void)rk;
  return 0;
}
