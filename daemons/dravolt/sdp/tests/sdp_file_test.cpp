// Encrypted files and the file HMAC through the component's file callbacks
// (kzr_host): round trips of files of 0, 4096, 4097 bytes and 1 MiB with the
// codec both ways, the records, the refusals of the reader, the destination
// a failure leaves (none) and the time-stamp callback (every byte of an
// encrypted file changed in turn: sdp_tamper_test).
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sdp_fixture.h"

namespace sdptest {
namespace {

Bytes ReadAll(const std::string &path) { return kzrtest::ReadFileBytes(path); }
void WriteAll(const std::string &path, const Bytes &b) { kzrtest::WriteFileBytes(path, b); }
bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One record of an encrypted file. On disk it is a 4-byte tag and a 4-byte value length, both
// big-endian, followed by the value.
struct Rec {
  uint32_t tag;
  Bytes value;
};

// Splits a file into its records without judging them. It stops quietly at an incomplete record,
// so the tests look at the number of records and at the last tag.
std::vector<Rec> Records(const Bytes &f) {
  std::vector<Rec> out;
  for (size_t pos = 0; pos + 8 <= f.size();) {
    const uint32_t tag = Be32(f, pos), len = Be32(f, pos + 4);
    if (pos + 8 + len > f.size()) break;
    out.push_back({tag, Bytes(f.begin() + long(pos) + 8, f.begin() + long(pos + 8 + len))});
    pos += 8 + len;
  }
  return out;
}

// Shared by ReportTimes and ApplyTimes but not raised by FailTimes, so an unchanged count shows
// that no stamp was applied.
int g_timeCalls = 0;
// Reports success with two fixed stamps. The second is 29 February of a leap year, a day that a
// wrong calendar check would refuse.
int ReportTimes(const char *, VbrnDateTime *a, VbrnDateTime *b) {
  g_timeCalls++;
  *a = {2023, 2, 28, 10, 11, 12, 2};
  *b = {2024, 2, 29, 23, 59, 60, 4};
  return 1;
}
// Writes a year before it reports failure; the test then shows that this half-filled result does
// not reach the file header.
int FailTimes(const char *, VbrnDateTime *a, VbrnDateTime *) {
  a->year = 1999;
  return 0;
}
// Keeps what decryption handed to ApplyTimes, so a test can compare it with the stamps ReportTimes
// gave.
VbrnDateTime g_applied[2];
int ApplyTimes(const char *, VbrnDateTime *a, VbrnDateTime *b) {
  g_timeCalls++;
  g_applied[0] = *a;
  g_applied[1] = *b;
  return 1;
}

// Each test runs once per mode against a freshly started component, with its files under the root
// directory of the fixture.
class FileTest : public SdpTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    SdpTest::SetUp();
    Start(GetParam());
    Configure({3077, 2, 32});
    src_ = Path("plain.bin");
    enc_ = Path("enc.bin");
    dec_ = Path("dec.bin");
    // The counter is global and would otherwise carry over from the test before.
    g_timeCalls = 0;
  }
  std::string Path(const std::string &n) const { return root->path() + "/" + n; }
  std::string src_, enc_, dec_;
};

// Checks three paths for each case: library to library, library to the separate codec, and codec
// to library. The last two catch a format error that writer and reader of the library share.
TEST_P(FileTest, RoundTripsBothWays) {
  struct Case {
    uint32_t version, alg, hmac;
    size_t size;
  };
  // The sizes sit around the 4096-byte block: nothing, one full block, one block and a byte, and
  // 256 blocks. Both file versions appear, with and without an HMAC.
  const Case cases[] = {{2, 9, 0, 0},     {2, 7, 2052, 4096},     {2, 11, 0, 4097},
                        {2, 10, 2055, 1 << 20}, {1, 5, 2053, 4097}, {1, 8, 0, 0},
                        {1, 7, 0, 4096},  {2, 5, 0, 0}};
  // Two commands are collected per case and run in one go, so the answers for case n are got[2n]
  // for decryption and got[2n + 1] for encryption.
  std::vector<std::string> cmds;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.alg) + " " + std::to_string(c.size));
    // The seed depends only on n, so the second loop can produce the same bytes again instead of
    // keeping them.
    const Bytes plain = RandomBytes(c.size, 600 + n);
    const std::string s = Path("p" + std::to_string(n)), e = Path("e" + std::to_string(n)),
                      d = Path("d" + std::to_string(n));
    WriteAll(s, plain);
    ASSERT_EQ(c.version == 1 ? SdpFileEncrypt(domain_, c.alg, c.hmac, s.c_str(), e.c_str(), nullptr)
                             : SdpFileEncryptEx(domain_, c.alg, c.hmac, s.c_str(), e.c_str(), nullptr),
              0u);
    // The expected order is file header (tag 1), cipher header (tag 2), body records (tag 3) and,
    // if there is one, the tag or HMAC record (tag 4).
    const std::vector<Rec> recs = Records(ReadAll(e));
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[0].tag, 1u);
    EXPECT_EQ(recs[0].value.size(), 84u);
    // In the file header the version is the big-endian word at offset 32 and the plain block size
    // the one at 36.
    EXPECT_EQ(Be32(recs[0].value, 32), c.version);
    EXPECT_EQ(Be32(recs[0].value, 36), 4096u);
    EXPECT_EQ(recs[1].tag, 2u);
    // GCM ends with a tag-4 record even when no HMAC is asked for; without either the last record
    // must be a body record.
    const bool mac = CheckIsGcmAlgId(c.alg) || c.hmac != 0;
    EXPECT_EQ(recs.back().tag, mac ? 4u : 3u);
    if (c.size == 0) {
      // The header records, one 16-byte body record for CBC, the tag or HMAC.
      EXPECT_EQ(recs.size(), 2u + (CheckIsCbcAlgId(c.alg) ? 1 : 0) + (mac ? 1 : 0));
    }
    if (c.size == 4096 && c.version == 1) {
      // The cipher block size of a version-1 file is the upper bound of the one-shot format for
      // 4096 plain bytes, 4096 + 208, not the length really used.
      EXPECT_EQ(Be32(recs[0].value, 40), 4304u);
    }
    ASSERT_EQ(SdpFileDecryptEx(domain_, e.c_str(), d.c_str(), nullptr), 0u);
    EXPECT_EQ(ReadAll(d), plain);
    cmds.push_back("decrypt-file " + std::to_string(domain_) + " " + e + " " + d + ".py");
    cmds.push_back("encrypt-file " + std::to_string(c.version) + " " + std::to_string(domain_) +
                   " " + std::to_string(c.alg) + " " + std::to_string(c.hmac) + " " + s + " " + e +
                   ".py");
    n++;
  }
  std::vector<std::string> got = Codec(cmds);
  n = 0;
  for (const Case &c : cases) {
    const Bytes plain = RandomBytes(c.size, 600 + n);
    EXPECT_EQ(got[2 * n], "OK");
    EXPECT_EQ(got[2 * n + 1], "OK");
    EXPECT_EQ(ReadAll(Path("d" + std::to_string(n)) + ".py"), plain);
    // The suffix .py marks files the codec wrote, .lib those the library decrypted from them, so
    // no result can overwrite the one it is compared with.
    const std::string e = Path("e" + std::to_string(n)) + ".py", d = Path("d" + std::to_string(n)) + ".lib";
    ASSERT_EQ(SdpFileDecryptEx(domain_, e.c_str(), d.c_str(), nullptr), 0u) << n;
    EXPECT_EQ(ReadAll(d), plain);
    n++;
  }
}

// Damages a good file in one place at a time and expects a particular error and no output file.
TEST_P(FileTest, RefusalsLeaveNoDestination) {
  const Bytes plain = RandomBytes(5000, 7);
  WriteAll(src_, plain);
  ASSERT_EQ(SdpFileEncryptEx(domain_, 7, 2052, src_.c_str(), enc_.c_str(), nullptr), 0u);
  const Bytes good = ReadAll(enc_);
  const std::vector<Rec> recs = Records(good);
  // Inverse of Records. Because the lengths are written anew, a changed record list still parses,
  // and the refusal comes from the change itself and not from a broken frame.
  auto rebuild = [](const std::vector<Rec> &rs) {
    Bytes f;
    for (const Rec &r : rs) {
      for (int i = 0; i < 4; i++) f.push_back(uint8_t(r.tag >> (24 - 8 * i)));
      const uint32_t l = uint32_t(r.value.size());
      for (int i = 0; i < 4; i++) f.push_back(uint8_t(l >> (24 - 8 * i)));
      f.insert(f.end(), r.value.begin(), r.value.end());
    }
    return f;
  };
  std::vector<Rec> block = recs, tag5 = recs, noMac = recs, first3 = recs;
  // The block size 4096 is stored as 00 00 10 00 at offsets 36 to 39; setting the third byte to
  // 0x20 makes it 0x2000.
  block[0].value[38] = 0x20;  // plain block 8192
  // Index 3 lies behind the two headers and the first body record, so the unknown tag turns up in
  // the middle of the body.
  tag5.insert(tag5.begin() + 3, Rec{5, Bytes(4, 0)});
  noMac.pop_back();
  first3[0].tag = 3;
  Bytes flag = good;
  // Offset 8 is the first byte of the file header's value, right behind the 8-byte record head.
  flag[8] ^= 1;
  Bytes v3 = good;
  // The version word starts at offset 32 of the value, so its lowest byte is at 8 + 35 in the
  // file.
  v3[8 + 35] = 3;
  struct Case {
    const char *name;
    Bytes file;
    uint64_t ret;
  };
  // The cut at 95 follows from the layout: the first record ends at 8 + 84 = 92, which leaves 3 of
  // the 8 bytes of the next record head.
  const Case cases[] = {{"plain block 8192", rebuild(block), KZR_ERR_NOT_MKF},
                        {"a record of tag 5", rebuild(tag5), KZR_ERR_NOT_MKF},
                        {"no HMAC record", rebuild(noMac), KZR_ERR_PARAM},
                        {"first record not the file header", rebuild(first3), KZR_ERR_NOT_MKF},
                        {"format flag", flag, KZR_ERR_NOT_MKF},
                        {"file version 3", v3, SDP_ERR_VERSION},
                        {"cut in a cipher record", Bytes(good.begin(), good.begin() + 300), KZR_ERR_KSF_SHORT_READ},
                        {"cut in a record head", Bytes(good.begin(), good.begin() + 95), KZR_ERR_KSF_SHORT_READ}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Path("bad.bin");
    WriteAll(in, c.file);
    // An output from an earlier step would make the check for a missing destination fail for the
    // wrong reason.
    unlink(dec_.c_str());
    EXPECT_EQ(SdpFileDecryptEx(domain_, in.c_str(), dec_.c_str(), nullptr), c.ret);
    EXPECT_FALSE(Exists(dec_));
  }
  // GCM without its tag record fails in the final step.
  ASSERT_EQ(SdpFileEncryptEx(domain_, 9, 0, src_.c_str(), enc_.c_str(), nullptr), 0u);
  std::vector<Rec> gcm = Records(ReadAll(enc_));
  gcm.pop_back();
  WriteAll(Path("bad.bin"), rebuild(gcm));
  // Any error will do here; what counts is that output already decrypted does not survive a
  // missing tag.
  EXPECT_NE(SdpFileDecryptEx(domain_, Path("bad.bin").c_str(), dec_.c_str(), nullptr), 0u);
  EXPECT_FALSE(Exists(dec_));
  // A failed encryption removes its destination whatever the step: here
  // the key lookup after the file header was written.
  EXPECT_EQ(SdpFileEncryptEx(777, 7, 0, src_.c_str(), Path("e2.bin").c_str(), nullptr),
            uint64_t{KZR_ERR_MK_NOT_FOUND});
  EXPECT_FALSE(Exists(Path("e2.bin")));
  EXPECT_EQ(SdpFileEncryptEx(domain_, 7, 0, Path("missing").c_str(), Path("e3.bin").c_str(), nullptr),
            uint64_t{KZR_ERR_FILE_READ});
  EXPECT_FALSE(Exists(Path("e3.bin")));
  EXPECT_EQ(SdpFileEncryptEx(domain_, 7, 0, "", Path("e3.bin").c_str(), nullptr), uint64_t{KZR_ERR_PARAM});
  // A version-1 file goes through the version-2 entry; the version-1 entry
  // refuses a version-2 file.
  ASSERT_EQ(SdpFileEncrypt(domain_, 10, 2054, src_.c_str(), enc_.c_str(), nullptr), 0u);
  ASSERT_EQ(SdpFileDecryptEx(domain_, enc_.c_str(), dec_.c_str(), nullptr), 0u);
  EXPECT_EQ(ReadAll(dec_), plain);
  uint8_t hdr[112];
  ASSERT_EQ(SdpGetBodCipherHeaderByCipherFile(enc_.c_str(), hdr), 0u);
  // The header is returned in network order with the version as its first word, so the 1 stands in
  // the fourth byte.
  EXPECT_EQ(hdr[3], 1);
  KzrMkInfo info;
  ASSERT_EQ(SdpGetMkDetailByCipherFile(enc_.c_str(), &info), 0u);
  EXPECT_EQ(info.keyId, keyId_);
  ASSERT_EQ(SdpFileEncryptEx(domain_, 10, 2054, src_.c_str(), enc_.c_str(), nullptr), 0u);
  EXPECT_EQ(SdpFileDecrypt(domain_, enc_.c_str(), dec_.c_str(), nullptr), uint64_t{SDP_ERR_VERSION});
}

// The stamps go from the callback into the file header on encryption and from there to the
// callback on decryption.
TEST_P(FileTest, TimeStampsOfTheSource) {
  WriteAll(src_, RandomBytes(100, 8));
  ASSERT_EQ(SdpFileEncryptEx(domain_, 9, 0, src_.c_str(), enc_.c_str(), ReportTimes), 0u);
  EXPECT_EQ(g_timeCalls, 1);
  Bytes fh = Records(ReadAll(enc_))[0].value;
  // The year of the first stamp is a 16-bit value at offset 52: 0x07E7 is 7 * 256 + 231 = 2023.
  EXPECT_EQ(fh[52], 0x07);
  EXPECT_EQ(fh[53], 0xE7);  // 2023, big-endian
  ASSERT_EQ(SdpFileDecryptEx(domain_, enc_.c_str(), dec_.c_str(), ApplyTimes), 0u);
  EXPECT_EQ(g_timeCalls, 2);
  EXPECT_EQ(g_applied[1].day, 29);
  // A callback that reports failure: years 0, nothing applied.
  ASSERT_EQ(SdpFileEncryptEx(domain_, 9, 0, src_.c_str(), enc_.c_str(), FailTimes), 0u);
  fh = Records(ReadAll(enc_))[0].value;
  EXPECT_EQ(fh[52], 0);
  EXPECT_EQ(fh[53], 0);
  ASSERT_EQ(SdpFileDecryptEx(domain_, enc_.c_str(), dec_.c_str(), ApplyTimes), 0u);
  // Still 2 from the first round: FailTimes does not count, and with years of 0 ApplyTimes was not
  // called.
  EXPECT_EQ(g_timeCalls, 2);
}

// Covers the file HMAC with a version-2 and a version-1 attribute, the match with the streamed
// HMAC, and the refusals.
TEST_P(FileTest, FileHmac) {
  const Bytes data = RandomBytes(9000, 9);
  WriteAll(src_, data);
  uint8_t attr[100];
  // Capacity on entry, attribute length on return; the later calls need the returned length, not
  // the size of the array.
  uint32_t al = sizeof(attr);
  ASSERT_EQ(SdpGetHmacAlgAttrV3(domain_, 2053, attr, &al), 0u);
  uint8_t mac[64];
  uint32_t ml = sizeof(mac);
  SdpConstBuff a = {attr, al};
  ASSERT_EQ(SdpFileHmacV3(domain_, src_.c_str(), &a, mac, &ml), 0u);
  EXPECT_EQ(ml, 48u);
  // The same as the one-shot HMAC text over the attribute.
  void *h = nullptr;
  ASSERT_EQ(SdpHmacInitEx(domain_, attr, al, &h), 0u);
  ASSERT_EQ(SdpHmacUpdateEx(&h, data.data(), uint32_t(data.size())), 0u);
  uint8_t mac2[64];
  uint32_t ml2 = sizeof(mac2);
  ASSERT_EQ(SdpHmacFinalEx(&h, mac2, &ml2), 0u);
  EXPECT_EQ(Bytes(mac, mac + ml), Bytes(mac2, mac2 + ml2));
  EXPECT_EQ(SdpVerifyFileHmacEx(domain_, src_.c_str(), attr, al, mac, ml), 0u);
  mac[3] ^= 1;
  EXPECT_EQ(SdpVerifyFileHmacEx(domain_, src_.c_str(), attr, al, mac, ml), uint64_t{KZR_ERR_HMAC_MISMATCH});
  EXPECT_EQ(SdpVerifyFileHmacEx(domain_, src_.c_str(), attr, al, mac, ml - 1), uint64_t{KZR_ERR_HMAC_MISMATCH});
  // One byte less than the 48 this HMAC needs, so the call must refuse and not cut the result
  // short.
  ml = 47;
  EXPECT_EQ(SdpFileHmacV3(domain_, src_.c_str(), &a, mac, &ml), uint64_t{KZR_ERR_PARAM});
  uint8_t v1[44];
  ASSERT_EQ(SdpGetHmacAlgAttr(domain_, 2052, v1), 0u);
  // ml still carries the 47 of the refused call and has to offer the full buffer again.
  ml = sizeof(mac);
  ASSERT_EQ(SdpFileHmac(domain_, src_.c_str(), v1, mac, &ml), 0u);
  EXPECT_EQ(SdpVerifyFileHmac(domain_, src_.c_str(), v1, mac, ml), 0u);
  // The version-1 attribute has 44 bytes; a length of 45 is refused, so the length must match
  // exactly and a longer one is not just cut.
  SdpConstBuff a1 = {v1, 45};
  EXPECT_EQ(SdpFileHmacV3(domain_, src_.c_str(), &a1, mac, &ml), uint64_t{KZR_ERR_PARAM});
  // The first big-endian word of an attribute is its version; 3 is unknown and gives the version
  // error, not a parameter error.
  uint8_t v3[70] = {0, 0, 0, 3};
  SdpConstBuff a3 = {v3, 70};
  EXPECT_EQ(SdpFileHmacV3(domain_, src_.c_str(), &a3, mac, &ml), uint64_t{SDP_ERR_VERSION});
}

// Names the runs Software and Enclave, so a failure shows at once which way of handing out keys it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Modes, FileTest, ::testing::Values(Mode::kSoftware, Mode::kEnclave),
                         [](const ::testing::TestParamInfo<Mode> &i) {
                           return i.param == Mode::kSoftware ? "Software" : "Enclave";
                         });

}  // namespace
}  // namespace sdptest
