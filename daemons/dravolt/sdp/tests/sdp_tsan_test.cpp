// Eight threads run one-shot, streamed and file-HMAC operations on the one
// context while another thread creates, activates and removes keys of
// another domain (every change swaps the live image).
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdp_fixture.h"

namespace sdptest {
namespace {

// Sets key changes against crypto operations so that a thread checker can see a race between them.
// The fixture puts the service in software mode with a fixed configuration. The readers share one
// file and one HMAC attribute, both made before any thread starts and only read afterwards, and
// each ReaderRound call works in buffers of its own. The test's threads write no common data but
// atomics: the readers count themselves out, and that count ends the changer.
class SdpTsanTest : public SdpTest {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    Start(Mode::kSoftware);
    Configure({3076, 2, 32});
  }
};

// One round of a reader: every operation must succeed on the stable domain.
bool ReaderRound(uint32_t domain, const std::string &file, const uint8_t *attr, uint32_t attrLen,
                 uint32_t seed) {
  // The seed sets the length, from 100 to 149 bytes: thread 3 in round 7 has seed 307 and gets 107
  // bytes.
  const Bytes plain = RandomBytes(100 + seed % 50, seed);
  Bytes ct(plain.size() + 300), back(plain.size() + 16);
  // Each length goes in as the buffer's capacity and comes back as the bytes written, so the
  // decryption can take cl as its input size.
  uint32_t cl = uint32_t(ct.size()), bl = uint32_t(back.size());
  if (SdpEncryptWithHmacV3(domain, seed % 2 == 0 ? 9 : 7, 2052, plain.data(),
                           uint32_t(plain.size()), ct.data(), &cl) != 0 ||
      SdpDecryptEx(domain, ct.data(), cl, back.data(), &bl) != 0 || bl != plain.size() ||
      memcmp(back.data(), plain.data(), bl) != 0) {
    return false;
  }
  void *h = nullptr;
  uint8_t hdr[220], out[200], last[32], mac[64];
  uint32_t hl = sizeof(hdr), ol = sizeof(out), ll = sizeof(last), ml = sizeof(mac);
  SdpEncryptInitParam p = {domain, 10, 2053};
  SdpBuff b = {hdr, &hl};
  if (SdpEncryptInitV3(&p, &h, &b) != 0 ||
      SdpEncryptUpdateEx(&h, plain.data(), uint32_t(plain.size()), out, &ol) != 0 ||
      SdpEncryptFinalEx(&h, last, &ll, mac, &ml) != 0) {
    return false;
  }
  // The ciphertext is what update and final wrote, joined in that order; ol and ll now hold the
  // written lengths.
  Bytes body(out, out + ol);
  body.insert(body.end(), last, last + ll);
  uint8_t pl[220];
  uint32_t pn = sizeof(pl), fl = sizeof(last);
  if (SdpDecryptInitEx(domain, &h, hdr, hl) != 0 ||
      SdpDecryptUpdateEx(&h, body.data(), uint32_t(body.size()), pl, &pn) != 0 ||
      SdpDecryptFinalEx(&h, mac, ml, last, &fl) != 0 || pn + fl != plain.size()) {
    return false;
  }
  uint8_t fmac[64];
  uint32_t fml = sizeof(fmac);
  SdpConstBuff a = {attr, attrLen};
  return SdpFileHmacV3(domain, file.c_str(), &a, fmac, &fml) == 0 &&
         SdpVerifyFileHmacEx(domain, file.c_str(), attr, attrLen, fmac, fml) == 0;
}

TEST_F(SdpTsanTest, OperationsRunWhileKeysChange) {
  const std::string file = root->path() + "/data.bin";
  kzrtest::WriteFileBytes(file, RandomBytes(10000, 1));
  uint8_t attr[100];
  uint32_t attrLen = sizeof(attr);
  ASSERT_EQ(SdpGetHmacAlgAttrV3(domain_, 2054, attr, &attrLen), 0u);
  std::atomic<int> readersLeft{8};
  std::atomic<int> failures{0};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    // Domain 0 holds generated keys: create, activate, remove the previous.
    uint32_t previous = 0;
    while (readersLeft.load() > 0) {
      uint32_t id = 0;
      if (KzrCreateMkEx(0, &id) != 0 || KzrActivateMk(0, id) != 0) {
        failures++;
        break;
      }
      // The new key is already active here, so the key being removed is never the active one. Zero
      // means that no earlier key exists yet.
      if (previous != 0 && KzrRmvMk(0, previous) != 0) {
        failures++;
        break;
      }
      previous = id;
      changes++;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 12; i++) {
        if (!ReaderRound(domain_, file, attr, attrLen, uint32_t(t * 100 + i))) failures++;
      }
      // Counted down even after failed rounds; otherwise the changer would loop on and its join
      // would never return.
      readersLeft--;
    });
  }
  for (std::thread &r : readers) r.join();
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  // With no completed change the readers would have met a fixed key set and the run would prove
  // nothing.
  EXPECT_GT(changes.load(), 0);
}

}  // namespace
}  // namespace sdptest
