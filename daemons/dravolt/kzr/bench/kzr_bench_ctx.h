// The default context of the benchmarks that build key records directly:
// host callbacks with their random source, crypto adapter, locks, mask and
// the AES-256-GCM configuration.
#ifndef KZR_BENCH_CTX_H
#define KZR_BENCH_CTX_H

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "kzr_host.h"
#include "kzr_ksf.h"
#include "kzr_rk.h"

inline KzrCtx *BenchRecordCtx() {
  KzrHostOptions opt = {};
  opt.withRandom = 1;
  KzrHostRegister(&opt);
  KzrCtx *c = GetKzrCtx();
  CacAdaptNewCtx(c);
  VbrnInitializeLock(c);
  InitMaskCode(c);
  KzrCfgInitParam p = {};
  p.alg.symAlg = CAC_ALG_AES256_GCM;
  CfgDataInitEx(c, &p);
  return c;
}

#endif  // KZR_BENCH_CTX_H
