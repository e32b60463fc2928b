// Fuzz target over the asymmetric adapter's parsers of bytes from outside:
// LV key buffers, public-key encodings, the library's SM2 cipher texts and
// the trusted application's signatures and point layouts. The first byte
// picks the parser, the rest is its input. Besides the sanitizers' checks,
// every accepted input must give an output that stays inside its buffer and
// agrees with the input.
#include <openssl/ecdsa.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cac_asym.h"
#include "cac_asym_funs.h"
#include "kzr_ctx.h"

namespace {

KzrCtx *Ctx() {
  static KzrCtx *ctx = [] {
    CacAsymSymbolSupport(GetAsymFuns());
    return GetKzrCtx();
  }();
  return ctx;
}

void Check(bool ok) {
  if (!ok) abort();
}

uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  KzrCtx *ctx = Ctx();
  uint8_t which = data[0];
  std::vector<uint8_t> in(data + 1, data + size);  // exact-size copy: over-reads show
  CacConstBuf buf = {in.empty() ? nullptr : in.data(), uint32_t(in.size())};
  switch (which % 6) {
    case 0: {  // LV lists of one to three items
      CacConstBuf parts[3];
      uint32_t count = 1u + (which / 6u) % 3u;
      if (CacUtilExtractConstBuf(ctx, &buf, parts, count) != 0) return 0;
      for (uint32_t i = 0; i < count; ++i) {
        Check(parts[i].data >= buf.data + 4 &&
              parts[i].data + parts[i].len <= buf.data + buf.len &&
              Be32(parts[i].data - 4) == parts[i].len);
      }
      return 0;
    }
    case 1: {  // public-key encodings of every key spec
      if (buf.data == nullptr) return 0;
      uint32_t spec = (which / 6u) % 8u;
      std::vector<uint8_t> out(600);
      VbrnBuff ob = {out.data(), uint32_t(out.size())};
      if (CacAsymPubD2i(ctx, spec, &buf, &ob) != 0) return 0;
      Check(ob.len <= out.size());
      // A decoded point or raw key encodes again to what was decoded.
      if (CacIsRsaKeySpec(spec)) return 0;
      std::vector<uint8_t> enc(600);
      VbrnBuff eb = {enc.data(), uint32_t(enc.size())};
      CacConstBuf pub = {out.data(), ob.len};
      Check(CacAsymPubI2d(ctx, spec, &pub, &eb) == 0);
      if (spec == CAC_KEYSPEC_ED25519 || in[0] == 0x04) {
        Check(eb.len == in.size() && memcmp(enc.data(), in.data(), eb.len) == 0);
      }
      return 0;
    }
    case 2: {  // SM2 cipher texts
      std::vector<uint8_t> out(2048);
      VbrnBuff ob = {out.data(), uint32_t(out.size())};
      if (buf.data == nullptr || CacConvertReeCipher2Tee(ctx, &buf, &ob) != 0) return 0;
      Check(ob.len >= 65 && ob.len <= out.size() && out[0] == 0x04 && ob.len - 65 < in.size());
      return 0;
    }
    case 3: {  // trusted-application signatures
      static const uint32_t kSizes[] = {32, 48, 66};
      uint32_t coord = kSizes[(which / 6u) % 3u];
      VbrnBuff der = {nullptr, 0};
      if (buf.data == nullptr || CacConvertTeeSign2Ree(ctx, &buf, coord, &der) != 0) return 0;
      Check(in.size() == 2u * coord);
      const unsigned char *p = der.data;
      ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(der.len));
      Check(sig != nullptr);
      std::vector<uint8_t> rs(2 * coord);
      Check(BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), int(coord)) == int(coord) &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + coord, int(coord)) == int(coord));
      Check(rs == in);
      ECDSA_SIG_free(sig);
      CacOpensslFree(ctx, der.data);
      return 0;
    }
    case 4: {  // key-agreement public layouts
      if (buf.data == nullptr) return 0;
      uint8_t xb[100], yb[100];
      VbrnBuff x = {xb, 100}, y = {yb, 100};
      if (GetXYBuffFromPubKey(ctx, buf.data, buf.len, &x, &y) != 0) return 0;
      Check(uint64_t(x.len) + y.len + 4u == buf.len && y.len != 0);
      Check(memcmp(xb, buf.data + 4, x.len) == 0 && memcmp(yb, buf.data + 4 + x.len, y.len) == 0);
      std::vector<uint8_t> oct(201);
      VbrnBuff ob = {oct.data(), 201};
      if (ConvertBuffToOctString(ctx, buf.data, buf.len, &ob) == 0) {
        Check(ob.len == 1u + x.len + y.len && oct[0] == 0x04);
      }
      return 0;
    }
    default: {  // private key buffers through a signature
      uint32_t spec = (which / 6u) % 8u;
      uint32_t cap = 0;
      CacGetAsymSignLen(spec, &cap);
      std::vector<uint8_t> sig(cap);
      VbrnBuff sb = {sig.data(), cap};
      static const uint8_t kMsg[16] = {1};
      CacConstBuf msg = {kMsg, sizeof(kMsg)};
      if (CacAsymSign(ctx, spec, CacGetDefaultSignAlg(spec), &buf, &msg, &sb) == 0) {
        Check(sb.len <= cap);
      }
      return 0;
    }
  }
}
