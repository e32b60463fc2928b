// Fuzz target over every reader of stored data-protection bytes. At start-up
// the library makes products under one master key of a live image kept in
// memory. The first byte of an input chooses the reader, the second whether
// it gets the rest of the input as its bytes or one of the start-up products
// with the input's patches (triples of big-endian u16 offset and xor byte):
//   0 one-shot decryption (products: v2 GCM, v3 CBC with HMAC, v1 CBC with HMAC)
//   1 HMAC text verification (v1, v2)
//   2 a stream over a streamed header (v1, v2 with HMAC; the body is the
//     product's own)
//   3 file decryption (v2 GCM, v1 CBC with HMAC)
//   4 protected-password verification (v1, v2)
//   5 digest verification, one-shot and streamed
//   6 the extension walk and the salt joins of every header kind
// A decryption of a product that still names a GCM cipher or its HMAC
// check must give the original plain text when it succeeds (a header is not
// authenticated by the format, so one changed to a CBC text without HMAC
// opens to whatever its cipher bytes give); a failed one-shot decryption
// must leave no plain text in the output buffer.
#include <algorithm>

#include "kzr_fuzz_env.h"
#include "kzr_ksm.h"
#include "kzr_mkf.h"
#include "kzr_sys.h"
#include "sdp_internal.h"

namespace {

using kzrfuzz::Bytes;

const uint32_t kDomain = 1;
Bytes g_plain;
std::vector<Bytes> g_cipher, g_hmac, g_bodHdr, g_bodBody, g_bodMac, g_file, g_pwd;
Bytes g_digest;
const uint8_t kPwd[] = {'s', 'e', 'c', 'r', 'e', 't', '-', 'p', 'w'};

void Init() {
  KzrCtx *ctx = kzrfuzz::SetUpCtx();
  ctx->cbRegistered = 1;
  ctx->lockInited = 1;
  ctx->algCfg = {9, 0xC04, 0x804, 0x404, 1, 16};
  KzrKsfMem *m = kzrfuzz::NewImage(ctx);
  KzrMkInfo info = {kDomain, 5, 3, 1, 0, {2024, 5, 6, 7, 8, 9, 1}, {2094, 5, 6, 7, 8, 9, 6}};
  uint8_t key[32];
  kzrfuzz::FuzzRandom(key, sizeof(key));
  if (CreateMemMkFromInfoAndPlainKey(ctx, &info, key, sizeof(key), m) != 0) abort();
  KsmSetKeystore(ctx, m);
  ctx->state = KZR_STATE_RUNNING;
  g_plain.assign(300, 0);
  kzrfuzz::FuzzRandom(g_plain.data(), 300);
  for (int kind = 0; kind < 3; kind++) {
    Bytes c(700);
    uint32_t len = uint32_t(c.size());
    uint64_t r = kind == 0   ? SdpEncryptEx(kDomain, 9, g_plain.data(), 300, c.data(), &len)
                 : kind == 1 ? SdpEncryptWithHmacV3(kDomain, 7, 0x805, g_plain.data(), 300,
                                                    c.data(), &len)
                             : SdpEncrypt(kDomain, 5, 0x804, g_plain.data(), 300, c.data(), &len);
    if (r != 0) abort();
    c.resize(len);
    g_cipher.push_back(c);
  }
  for (int v = 1; v <= 2; v++) {
    Bytes t(200);
    uint32_t len = uint32_t(t.size());
    if ((v == 1 ? SdpHmac(kDomain, 0x804, g_plain.data(), 300, t.data(), &len)
                : SdpHmacEx(kDomain, 0x807, g_plain.data(), 300, t.data(), &len)) != 0) {
      abort();
    }
    t.resize(len);
    g_hmac.push_back(t);
    Bytes hdr(220);
    void *h = nullptr;
    uint32_t hl = uint32_t(hdr.size());
    if (v == 1) {
      if (SdpEncryptInit(kDomain, 10, 0x806, &h, hdr.data()) != 0) abort();
      hdr.resize(112);
    } else {
      SdpEncryptInitParam p = {kDomain, 7, 0x804};
      SdpBuff b = {hdr.data(), &hl};
      if (SdpEncryptInitV3(&p, &h, &b) != 0) abort();
      hdr.resize(hl);
    }
    Bytes body(340);
    uint8_t mac[64];
    uint32_t bl = uint32_t(body.size()), ll = 40, ml = sizeof(mac);
    if ((v == 1 ? SdpEncryptUpdate(&h, g_plain.data(), 300, body.data(), &bl)
                : SdpEncryptUpdateEx(&h, g_plain.data(), 300, body.data(), &bl)) != 0) {
      abort();
    }
    uint8_t last[40];
    if ((v == 1 ? SdpEncryptFinal(&h, last, &ll, mac, &ml) : SdpEncryptFinalEx(&h, last, &ll, mac, &ml)) != 0) {
      abort();
    }
    body.resize(bl);
    body.insert(body.end(), last, last + ll);
    g_bodHdr.push_back(hdr);
    g_bodBody.push_back(body);
    g_bodMac.push_back(Bytes(mac, mac + ml));
    Bytes prot(v == 1 ? 72 : 92);
    if ((v == 1 ? SdpProtectPwd(0xC05, 2, kPwd, sizeof(kPwd), prot.data(), uint32_t(prot.size()))
                : SdpProtectPwdEx(0xC07, 2, kPwd, sizeof(kPwd), prot.data(), uint32_t(prot.size()))) != 0) {
      abort();
    }
    g_pwd.push_back(prot);
  }
  kzrfuzz::Files()["plain"] = g_plain;
  if (SdpFileEncryptEx(kDomain, 9, 0, "plain", "enc2", nullptr) != 0 ||
      SdpFileEncrypt(kDomain, 5, 0x804, "plain", "enc1", nullptr) != 0) {
    abort();
  }
  g_file.push_back(kzrfuzz::Files()["enc2"]);
  g_file.push_back(kzrfuzz::Files()["enc1"]);
  SdpDigestParam p = {1, {}, "VBRN_HASH_SHA384"};
  g_digest.assign(80, 0);
  uint32_t dl = 80;
  if (SdpDigest(&p, sizeof(p), g_plain.data(), 300, g_digest.data(), &dl) != 0) abort();
  g_digest.resize(dl);
}

Bytes Pick(const std::vector<Bytes> &set, const uint8_t *data, size_t size) {
  // data[1]: bit 0 patched product / raw bytes, the rest chooses the product.
  if ((data[1] & 1) == 0) return Bytes(data + 2, data + size);
  Bytes b = set[(data[1] >> 1) % set.size()];
  kzrfuzz::Patch(&b, data + 2, size - 2);
  return b;
}

uint32_t Be32(const Bytes &b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}

// The product still names an authenticated cipher text: GCM or the HMAC flag.
bool Authenticated(const Bytes &b) {
  if (b.size() < 20) return false;
  const uint32_t flag = Be32(b, 4), v = Be32(b, 0);
  const uint32_t alg = Be32(b, v == 1 ? 12 : 16);
  return CheckIsGcmAlgId(alg) || flag == 1;
}

bool HasPlain(const Bytes &out) {
  return std::search(out.begin(), out.end(), g_plain.begin(), g_plain.begin() + 32) != out.end();
}

void RunStream(const Bytes &hdr, const Bytes &body, const Bytes &mac, bool patched) {
  void *h = nullptr;
  if (SdpDecryptInitEx(kDomain, &h, hdr.data(), uint32_t(hdr.size())) != 0) {
    if (h != nullptr) abort();
    return;
  }
  Bytes out;
  uint8_t piece[200];
  for (size_t at = 0; at < body.size(); at += 100) {
    uint32_t n = uint32_t(std::min<size_t>(100, body.size() - at)), pl = sizeof(piece);
    if (SdpDecryptUpdateEx(&h, body.data() + at, n, piece, &pl) != 0) {
      if (h != nullptr) abort();
      return;
    }
    out.insert(out.end(), piece, piece + pl);
  }
  uint8_t last[40];
  uint32_t ll = sizeof(last);
  uint64_t r = SdpDecryptFinalEx(&h, mac.empty() ? last : mac.data(), uint32_t(mac.size()), last, &ll);
  if (h != nullptr) abort();
  if (r == 0) {
    out.insert(out.end(), last, last + ll);
    if (patched && out != g_plain && Authenticated(hdr)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (Init(), true);
  (void)ready;
  if (size < 2) return 0;
  KzrCtx *ctx = GetKzrCtx();
  switch (data[0] % 7) {
    case 0: {
      Bytes c = Pick(g_cipher, data, size);
      Bytes out(c.size() + 64, 0);
      uint32_t ol = uint32_t(out.size());
      uint64_t r = SdpDecryptEx(kDomain, c.empty() ? out.data() + 1 : c.data(), uint32_t(c.size()),
                                out.data(), &ol);
      if (r == 0 && Bytes(out.begin(), out.begin() + ol) != g_plain && (data[1] & 1) == 1 &&
          Authenticated(c)) {
        abort();
      }
      if (r != 0 && HasPlain(out)) abort();
      if ((data[1] & 1) == 1) {
        // Opened with the algorithms it was made with, a changed product
        // either is refused or gives the original plain text.
        static const uint32_t kMade[3][2] = {{9, 0}, {7, 0x805}, {5, 0x804}};
        const uint32_t *m = kMade[(data[1] >> 1) % 3];
        std::fill(out.begin(), out.end(), 0);
        ol = uint32_t(out.size());
        r = SdpDecryptExpectEx(kDomain, m[0], m[1], c.data(), uint32_t(c.size()), out.data(), &ol);
        if (r == 0 && Bytes(out.begin(), out.begin() + ol) != g_plain) abort();
        if (r != 0 && HasPlain(out)) abort();
      }
      break;
    }
    case 1: {
      Bytes t = Pick(g_hmac, data, size);
      (void)SdpVerifyHmacEx(kDomain, g_plain.data(), 300, t.empty() ? nullptr : t.data(),
                            uint32_t(t.size()));
      void *h = nullptr;
      if (!t.empty() && SdpHmacInitEx(kDomain, t.data(), uint32_t(t.size()), &h) == 0) {
        uint8_t mac[64];
        uint32_t ml = sizeof(mac);
        (void)SdpHmacUpdateEx(&h, g_plain.data(), 300);
        (void)SdpHmacFinalEx(&h, mac, &ml);
      }
      if (h != nullptr) abort();
      KzrMkInfo info;
      (void)SdpGetMkDetailByHmacDataEx(t.empty() ? nullptr : t.data(), uint32_t(t.size()), &info);
      break;
    }
    case 2: {
      const size_t which = (data[1] >> 1) % 2;
      Bytes hdr = Pick(g_bodHdr, data, size);
      uint32_t info[3];
      (void)SdpGetCipherInfoFromBodHeader(hdr.empty() ? nullptr : hdr.data(), uint32_t(hdr.size()), info);
      RunStream(hdr, g_bodBody[which], g_bodMac[which], (data[1] & 1) == 1);
      break;
    }
    case 3: {
      kzrfuzz::Files()["fuzz.enc"] = Pick(g_file, data, size);
      kzrfuzz::Files().erase("fuzz.dec");
      uint64_t r = SdpFileDecryptEx(kDomain, "fuzz.enc", "fuzz.dec", nullptr);
      auto it = kzrfuzz::Files().find("fuzz.dec");
      if (r != 0 && it != kzrfuzz::Files().end()) abort();
      if (r == 0 && (data[1] & 1) == 1 && it == kzrfuzz::Files().end()) abort();
      break;
    }
    case 4: {
      Bytes p = Pick(g_pwd, data, size);
      (void)SdpVerifyPwdEx(kPwd, sizeof(kPwd), p.empty() ? nullptr : p.data(), uint32_t(p.size()));
      (void)SdpVerifyPwd(kPwd, sizeof(kPwd), p.empty() ? nullptr : p.data(), uint32_t(p.size()));
      break;
    }
    case 5: {
      Bytes d = Pick({g_digest}, data, size);
      const uint8_t *dp = d.empty() ? nullptr : d.data();
      (void)SdpDigestVerify(g_plain.data(), 300, dp, uint32_t(d.size()));
      void *h = nullptr;
      if (SdpDigestVerifyInit(&h, dp, uint32_t(d.size())) == 0) {
        (void)SdpDigestVerifyUpdate(&h, g_plain.data(), 300);
        (void)SdpDigestVerifyFinal(&h);
      }
      if (h != nullptr) abort();
      break;
    }
    default: {
      Bytes area(data + 2, data + size);
      uint8_t tags[2] = {uint8_t(data[1] & 7), uint8_t((data[1] >> 3) & 7)};
      uint8_t a[64], b[64], found[2] = {};
      uint8_t *outs[2] = {a, b};
      uint32_t lens[2] = {sizeof(a), sizeof(b)};
      SdpTlvParseSpec spec = {tags, outs, lens, found, 2};
      (void)ParseSdpTlv(ctx, area.empty() ? nullptr : area.data(), uint32_t(area.size()), &spec);
      for (uint32_t kind = 0; kind <= 7; kind++) {
        uint8_t salt[32];
        uint32_t sl = sizeof(salt), total = 0;
        if (SdpGetTotalLenFromHeader(ctx, area.data(), uint32_t(area.size()), kind, &total) == 0 &&
            total <= area.size()) {
          (void)ParseSaltHeader(ctx, area.data(), total, kind, salt, &sl);
        }
      }
      break;
    }
  }
  return 0;
}
