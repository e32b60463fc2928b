// The deployment's root-key material: 32 bytes that enter the password of
// every software key store's root master key. The build holds it as two
// random-looking shares (KZR_RK_MATERIAL_INC, made by rkmat.cmake from the
// file the KZR_ROOT_KEY_MATERIAL setting names) and assembles it only into
// the caller's buffer. Without the setting nothing is compiled in and the
// function answers 0, so software key stores are refused.
//
// The definition is weak unless KZR_RK_MATERIAL_STRONG is set, so that a
// program (a test) can link its own material in place of the deployment's.
#include <stdint.h>
#include <string.h>

#include "kzr_ksf.h"

#ifdef KZR_RK_MATERIAL_INC
#include KZR_RK_MATERIAL_INC
#endif

#ifdef KZR_RK_MATERIAL_STRONG
#define KZR_RK_MATERIAL_LINKAGE
#else
#define KZR_RK_MATERIAL_LINKAGE __attribute__((weak))
#endif

extern "C" KZR_RK_MATERIAL_LINKAGE uint32_t KzrGetRootKeyMaterial(uint8_t out[KZR_RK_MATERIAL_LEN]) {
#ifdef KZR_RK_MATERIAL_INC
  // Read through volatile pointers so that the compiler does not fold the
  // two shares into the plain value.
  const volatile uint8_t *a = kKzrRkShareA;
  const volatile uint8_t *b = kKzrRkShareB;
  for (uint32_t i = 0; i < KZR_RK_MATERIAL_LEN; i++) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  return 1;
#else
  memset(out, 0, KZR_RK_MATERIAL_LEN);
  return 0;
#endif
}
