// libFuzzer target over Decrypt: the first byte picks the algorithm id
// (0..3) and the IV length (12 or 16), the next bytes are the key and IV,
// the rest the cipher text.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "proxy_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + 32 + 16) return 0;
  uint32_t alg = data[0] & 3;
  uint32_t ivLen = (data[0] & 4) != 0 ? 12 : 16;
  std::vector<uint8_t> key(data + 1, data + 33), iv(data + 33, data + 49);
  std::vector<uint8_t> in(data + 49, data + size);
  std::vector<uint8_t> out(in.size() + 1);
  ProxyBytes k = {key.data(), static_cast<uint32_t>(key.size())};
  ProxyBytes v = {iv.data(), ivLen};
  ProxyBytes i = {in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size())};
  ProxyBytes o = {out.data(), static_cast<uint32_t>(out.size())};
  int r = Decrypt(alg, &i, &o, &k, &v);
  if (r == 0 && o.length + 16 != in.size()) __builtin_trap();
  ProxyBytes alloc = {nullptr, 0};
  if (DecryptWithUnAllocOutData(alg, &i, &alloc, &k, &v) == 0) SecureFreeBytes(&alloc);
  return 0;
}
