// Fuzz target over the parser of serialised primitive records, whose input
// comes from key-store files. A parsed record must serialise back to the
// bytes it came from.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kzr_default.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);  // exact-size copy: over-reads show
  VbrnBuff buf = {in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size())};
  SrkPrimitive rec;
  memset(&rec, 0, sizeof(rec));
  if (KzrDefaultParseCipher(&buf, &rec) != 0) {
    return 0;
  }
  if (rec.materialLen > SRK_PRIMITIVE_MATERIAL_MAX || size < 8u + rec.materialLen) {
    abort();
  }
  std::vector<uint8_t> out(8 + rec.materialLen);
  VbrnBuff ob = {out.data(), static_cast<uint32_t>(out.size())};
  if (KzrDefaultGenCipher(&rec, &ob) != 0 || memcmp(out.data(), data, out.size()) != 0) {
    abort();
  }
  return 0;
}
