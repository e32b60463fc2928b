// The master-key export file: exports of both versions read by the
// independent reader (tests/mkf_reader.py) and imported back, the reader's
// own files imported, the header and record checks, a wrong password, a
// byte flipped anywhere, failed exports that leave nothing behind, and the
// import that replaces the live store's master keys.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kzr_ksf_fixture.h"
#include "kzr_ksfsafe.h"
#include "kzr_mkf.h"

namespace kzrtest {
namespace {

// The tests pass this hex text to the reader script as its password argument, while SetUp decodes
// it into pwd_ for the component, so both sides work with the same bytes.
const char kPwdHex[] = "70617373776f72642d6f662d746865746573742d31";  // 21 bytes
// Default iteration count of Export. Tests that export hundreds of keys, or import once per byte
// of a file, pass 1 instead.
constexpr uint32_t kIter = 10;

// The text has to match the reader's output character for character, because whole lines are
// compared as strings. Year 2024, month 5, day 6, 07:08:09 and weekday 1 give
// 2024-05-06T07:08:09/1.
std::string DateText(const VbrnDateTime &d) {
  char b[40];
  snprintf(b, sizeof(b), "%04u-%02u-%02uT%02u:%02u:%02u/%u", d.year, d.month, d.day, d.hour,
           d.minute, d.second, d.weekday);
  return b;
}

// The reader's line of every key: information, hash and plain key.
std::vector<std::string> MkfLines(KzrCtx *ctx, const KzrKsfMem *image) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < VbrnArrGetCount(image->mkArr); i++) {
    const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
    uint8_t plain[KZR_MK_KEY_MAX];
    // In and out value: the room in plain on the way in, the length of the plain key afterwards.
    // Only that many bytes go into the line.
    uint32_t len = sizeof(plain);
    EXPECT_EQ(UnprotectData(ctx, m->key, m->keyLen, plain, &len), 0u);
    char head[80];
    // Five unsigned numbers of at most ten digits, each with a space behind it, take 55
    // characters, so the buffer of 80 cannot cut them.
    snprintf(head, sizeof(head), "%u %u %u %u %u ", m->info.domainId, m->info.keyId,
             m->info.keyType, m->info.status, m->info.reserved);
    out.push_back(head + DateText(m->info.createTime) + " " + DateText(m->info.expireTime) + " " +
                  ToHex(m->hash, 8) + " " + ToHex(plain, len));
    // Clears only the stack copy. The returned lines still carry each key in hex, so they are for
    // comparing and must not be logged through the component.
    memset(plain, 0, sizeof(plain));
  }
  return out;
}

// A key list in sorted order: the store keeps its keys in an order of its
// own (domain, key type, status), a file in the order it was written.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Splits at newlines. A final newline adds no empty element and a last line without one is still
// taken, so "a\nb\n" and "a\nb" both give two lines; an empty text gives none, and a blank line in
// the middle stays as an empty element.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Overwrites four bytes in place, highest first: 353 is 0x161 and becomes 00 00 01 61. The caller
// must keep off + 4 within the buffer, as nothing is checked here.
void SetBe32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void SetBe16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

// Fixture with one password for both directions: Export and Import take pwd_ as it is at the
// moment of the call, so a test gets a wrong password by changing pwd_ between the two. Only tests
// that call StartLive have a live store with files behind it; the others work on separate images.
class MkfTest : public KsfTest {
 protected:
  void SetUp() override {
    KsfTest::SetUp();
    pwd_ = FromHex(kPwdHex);
    NoteSecret(pwd_.data(), pwd_.size());
    // Begins with an empty record, so that Logged and the event count speak only of what the test
    // itself does.
    KzrHostRecordClear();
  }
  void TearDown() override {
    ctx->ksfMem = FreeKsfSnapshot(ctx, ctx->ksfMem);
    ctx->ksfImage = nullptr;
    // sys.ksfName holds raw pointers into names_. They are dropped here, while the fixture and its
    // strings still exist.
    ctx->sys = {};
    ctx->state = 0;
    ctx->isEnclave = 0;
    KsfTest::TearDown();
  }
  uint64_t Export(const KzrKsfMem *m, uint16_t version, const std::string &path,
                  uint32_t iter = kIter) {
    // A null store becomes a null key array, which lets the failed-export test cover the "no
    // store" case through the same helper.
    return MkfExportMks(ctx, m == nullptr ? nullptr : m->mkArr, version, path.c_str(),
                        pwd_.data(), static_cast<uint32_t>(pwd_.size()), iter);
  }
  // Imports path into a new empty image (freed by the fixture).
  uint64_t Import(const std::string &path, KzrKsfMem **out) {
    KzrKsfMem *m = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
    // A zeroed image has no key array, so a test can ask for its key count even when the import
    // stopped before reading a key.
    memset(m, 0, sizeof(*m));
    // Registered before the import runs, so the fixture also frees the image of a failed import. A
    // second call with the same out variable replaces the pointer but loses nothing.
    images_.push_back(m);
    *out = m;
    return MkfImportMks(ctx, path.c_str(), pwd_.data(), static_cast<uint32_t>(pwd_.size()), m);
  }
  // Loads the script from disk for each call and returns what it printed. Callers recognise a
  // failed run by the text ERROR, so a test should check for that before it uses the output as key
  // lines.
  std::string Reader(const std::vector<std::string> &args) {
    std::vector<uint8_t> script = ReadFileBytes(KZR_MKF_READER);
    return RunPython(std::string(script.begin(), script.end()), args);
  }
  // A running store in a master and a backup file.
  void StartLive() {
    // The paths are stored in the fixture first because the context keeps only their c_str
    // pointers; changing names_ afterwards would leave those pointers dangling.
    names_ = {Path("ks"), Path("ks.bak")};
    ctx->sys.ksfName[0] = names_[0].c_str();
    ctx->sys.ksfName[1] = names_[1].c_str();
    ctx->state = KZR_STATE_RUNNING;
    // After this read the store has keys and both files exist, which the tests rely on when they
    // take their first copies. A failing ASSERT leaves only this helper, not the test that called
    // it.
    ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  }
  // No captured line of the component holds any of the secrets, raw or in
  // hex (either case).
  void ExpectNoSecretLogged(const std::vector<std::vector<uint8_t>> &secrets) {
    // Looks through the lines of both log tags for each secret as a whole; parts of a secret are
    // not searched here. The secrets must not be empty, since an empty string is found in every
    // line.
    std::vector<std::string> texts = LoggedTexts();
    std::vector<std::string> cac = LoggedTexts("VBRN_VLT_CAC");
    texts.insert(texts.end(), cac.begin(), cac.end());
    for (const std::vector<uint8_t> &s : secrets) {
      std::string hex = ToHex(s.data(), s.size());
      std::string upper = hex;
      for (char &c : upper) c = static_cast<char>(toupper(c));
      std::string raw(s.begin(), s.end());
      for (const std::string &t : texts) {
        EXPECT_EQ(t.find(hex), std::string::npos) << t;
        EXPECT_EQ(t.find(upper), std::string::npos) << t;
        EXPECT_EQ(t.find(raw), std::string::npos) << t;
      }
    }
  }
  std::vector<std::vector<uint8_t>> PlainKeys(const KzrKsfMem *m) {
    std::vector<std::vector<uint8_t>> out;
    for (int32_t i = 0; i < VbrnArrGetCount(m->mkArr); i++) {
      const KzrMemMk *k = static_cast<const KzrMemMk *>(VbrnArrGetAt(m->mkArr, i));
      std::vector<uint8_t> plain(KZR_MK_KEY_MAX);
      uint32_t len = static_cast<uint32_t>(plain.size());
      EXPECT_EQ(UnprotectData(ctx, k->key, k->keyLen, plain.data(), &len), 0u);
      // Cut to the real key length. With the unused rest of the buffer still attached, the log
      // search would look for a longer string and miss a leaked key.
      plain.resize(len);
      out.push_back(plain);
    }
    return out;
  }

  std::vector<uint8_t> pwd_;
  std::vector<std::string> names_;
};

// ---- exports read by the independent reader, and imported back ---------------------------

TEST_F(MkfTest, ExportsOfBothVersionsReadIndependentlyAndImportToTheSameKeys) {
  KzrKsfMem *m = NewStore(2, 5);
  const std::vector<std::string> want = MkfLines(ctx, m);
  ASSERT_EQ(want.size(), 5u);
  std::vector<uint8_t> files[2];
  for (uint16_t version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string path = Path("export" + std::to_string(version));
    ASSERT_EQ(Export(m, version, path), 0u);
    files[version - 1] = ReadFileBytes(path);
    // Compared without sorting: the export writes the keys in the order of the store's array, and
    // the import of such a file ends in that same order.
    EXPECT_EQ(Lines(Reader({"read", path, "--password", kPwdHex})), want);
    KzrKsfMem *back = nullptr;
    ASSERT_EQ(Import(path, &back), 0u);
    EXPECT_EQ(MkfLines(ctx, back), want);
    EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
  }
  // The header is stored big-endian in both versions; only the version-2
  // records are big-endian too.
  for (const std::vector<uint8_t> &f : files) {
    // Five records of 192 bytes are 960 bytes between the data offset and the trailing HMAC. The
    // size is asserted because the checks below index into the file.
    ASSERT_EQ(f.size(), MKF_DATA_OFFSET + 5 * 192 + MKF_HMAC_LEN);
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + MKF_FLAG_LEN, KzrGetMkfFlag()));
    // The header follows the 32 flag bytes. In a four-byte big-endian field the low byte is the
    // last one, hence the + 3; a little-endian header would show the value at + 0.
    EXPECT_EQ(f[32 + 4 + 3], MKF_CIPHER_ALG);
    EXPECT_EQ(f[32 + 84 + 2] * 256 + f[32 + 84 + 3], 192);
    EXPECT_EQ(f[32 + 88 + 3], 5);
  }
  // The version is a two-byte field at the start of the header, so its low byte is at 32 + 1.
  EXPECT_EQ(files[0][33], 1);
  EXPECT_EQ(files[1][33], 2);
  ExpectNoSecretLogged(PlainKeys(m));
  ExpectNoSecretLogged({pwd_});
}

TEST_F(MkfTest, FilesOfTheIndependentWriterImport) {
  for (const char *version : {"1", "2"}) {
    SCOPED_TRACE(version);
    const std::string path = Path(std::string("py") + version);
    // The writer prints the lines of the keys it made in the form MkfLines uses, so its output
    // serves as the expected result.
    std::string out = Reader({"write", path, "--password", kPwdHex, "--keys", "7", "--seed", "5",
                              "--iter", "20", "--version", version});
    ASSERT_NE(out, "ERROR");
    KzrKsfMem *back = nullptr;
    ASSERT_EQ(Import(path, &back), 0u);
    EXPECT_EQ(Sorted(MkfLines(ctx, back)), Sorted(Lines(out)));
  }
}

TEST_F(MkfTest, AWrongPasswordFailsAtTheHeaderBeforeAnyRecord) {
  const std::string path = Path("py");
  ASSERT_NE(Reader({"write", path, "--password", kPwdHex, "--keys", "3"}), "ERROR");
  // Records that do not decrypt: with the right password the import reaches
  // them and fails there, with a wrong one it stops at the header.
  std::vector<uint8_t> b = ReadFileBytes(path);
  // Damages each record byte but neither the header nor the trailing HMAC, so the right password
  // still passes the header. The sum on the left of the comparison avoids an unsigned subtraction
  // that would wrap for a short file.
  for (size_t i = MKF_DATA_OFFSET; i + MKF_HMAC_LEN < b.size(); i++) b[i] ^= 0xA5;
  WriteFileBytes(path, b);
  KzrKsfMem *back = nullptr;
  EXPECT_NE(Import(path, &back), 0u);
  // Shows that the damaged records do produce one of these messages. Without this, their absence
  // after the wrong password below would prove nothing.
  EXPECT_TRUE(Logged("CacDecrypt fail") || Logged("authenticated fail")) << "records were read";
  // Removes the messages of the first import, which would otherwise make the EXPECT_FALSE checks
  // fail.
  KzrHostRecordClear();
  // One changed bit in the last byte; the length stays the same, so only the password's content
  // can cause the refusal.
  pwd_.back() ^= 1;
  EXPECT_EQ(Import(path, &back), uint64_t{KZR_ERR_HMAC});
  EXPECT_TRUE(Logged("The file is tampered."));
  EXPECT_FALSE(Logged("CacDecrypt fail"));
  EXPECT_FALSE(Logged("authenticated fail"));
  EXPECT_EQ(VbrnArrGetCount(back->mkArr), 0);
  EXPECT_EQ(Reader({"read", path, "--password", ToHex(pwd_.data(), pwd_.size())}), "ERROR");
}

// ---- header and record checks -------------------------------------------------------------

TEST_F(MkfTest, HeadersOutsideTheFormatAreRefusedBeforeAnyKeyIsDerived) {
  KzrKsfMem *m = NewStore(2, 2);
  const std::string path = Path("good");
  ASSERT_EQ(Export(m, 2, path), 0u);
  const std::vector<uint8_t> good = ReadFileBytes(path);
  constexpr size_t kH = MKF_FLAG_LEN;
  struct Case {
    const char *name;
    size_t offset;  // within the header; SIZE_MAX: the file is cut to `value` bytes
    uint32_t value;
    int width;  // 2 or 4
    uint64_t want;
  };
  // The good file has two records, 384 bytes, so counts of 3 and 1 each disagree with its size by
  // one record. A file cut within the header ends the read early and gives the short-read code;
  // one that still has its full header is refused by the format checks.
  const Case cases[] = {
      {"record length 175", 84, 175, 4, KZR_ERR_NOT_MKF},
      {"record length 353", 84, 353, 4, KZR_ERR_NOT_MKF},
      {"version 0", 0, 0, 2, KZR_ERR_NOT_MKF},
      {"version 3", 0, 3, 2, KZR_ERR_NOT_MKF},
      {"first iteration count 0", 8, 0, 4, KZR_ERR_NOT_MKF},
      {"second iteration count 0", 64, 0, 4, KZR_ERR_NOT_MKF},
      {"first iteration count above the limit", 8, MKF_ITER_MAX + 1, 4, KZR_ERR_NOT_MKF},
      {"second iteration count above the limit", 64, 0xFFFFFFFFu, 4, KZR_ERR_NOT_MKF},
      {"count above the key limit", 88, KZR_MK_MAX_COUNT + 1, 4, KZR_ERR_NOT_MKF},
      {"count one above the file", 88, 3, 4, KZR_ERR_NOT_MKF},
      {"count one below the file", 88, 1, 4, KZR_ERR_NOT_MKF},
      {"file cut inside the records", SIZE_MAX, MKF_DATA_OFFSET + 100, 0, KZR_ERR_NOT_MKF},
      {"file cut before the trailing HMAC", SIZE_MAX, MKF_DATA_OFFSET + 2 * 192, 0,
       KZR_ERR_NOT_MKF},
      {"file cut inside the header", SIZE_MAX, 100, 0, KZR_ERR_KSF_SHORT_READ},
      {"empty file", SIZE_MAX, 0, 0, KZR_ERR_KSF_SHORT_READ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    if (c.offset == SIZE_MAX) {
      b.resize(c.value);
    } else if (c.width == 2) {
      SetBe16(b, kH + c.offset, static_cast<uint16_t>(c.value));
    } else {
      SetBe32(b, kH + c.offset, c.value);
    }
    WriteFileBytes(Path("bad"), b);
    KzrHostRecordClear();
    KzrKsfMem *back = nullptr;
    EXPECT_EQ(Import(Path("bad"), &back), c.want);
    // Each changed header would fail its HMAC as well. The absence of that message shows that the
    // format check came first, before an iteration count from the file was put to use.
    EXPECT_FALSE(Logged("The file is tampered."));
    EXPECT_EQ(VbrnArrGetCount(back->mkArr), 0);
  }
  std::vector<uint8_t> b = good;
  // Changes a byte of the flag ahead of the header, which has a message of its own.
  b[5] ^= 1;
  WriteFileBytes(Path("bad"), b);
  KzrKsfMem *back = nullptr;
  EXPECT_EQ(Import(Path("bad"), &back), uint64_t{KZR_ERR_NOT_MKF});
  EXPECT_TRUE(Logged("The file is not MK file."));
  EXPECT_EQ(Import(Path("missing"), &back), uint64_t{KZR_ERR_FILE_READ});
}

TEST_F(MkfTest, RecordKeyLengthsOutsideTheRecordAreRefused) {
  // Files whose HMACs check but whose first record names a key length the
  // record cannot hold (0, 129), or one the key store does not take (113).
  struct Case {
    const char *keyLen;
    uint64_t want;
  };
  // 4294967295 is the largest 32-bit value: it would be -1 in a signed comparison and would wrap
  // when added to an offset. 113 does fit in the record, so it passes the format check and gets
  // the key store's code instead.
  const Case cases[] = {{"0", KZR_ERR_NOT_MKF},
                        {"129", KZR_ERR_NOT_MKF},
                        {"4294967295", KZR_ERR_NOT_MKF},
                        {"113", KZR_ERR_KEY_LEN_CFG}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyLen);
    const std::string path = Path("len");
    ASSERT_NE(Reader({"write", path, "--password", kPwdHex, "--keys", "3", "--bad-key-len",
                      c.keyLen}),
              "ERROR");
    KzrKsfMem *back = nullptr;
    EXPECT_EQ(Import(path, &back), c.want);
    // Only the first of three records is bad, yet no key may remain in the image.
    EXPECT_EQ(VbrnArrGetCount(back->mkArr), 0);
  }
}

TEST_F(MkfTest, EveryFlippedByteIsRefusedAndLeavesTheStoreUnchanged) {
  StartLive();
  const std::vector<std::string> live = KeyList(ctx, ctx->ksfMem);
  const std::vector<uint8_t> master = ReadFileBytes(names_[0]);
  const uint32_t update = ctx->ksfMem->updateNum;
  KzrKsfMem *m = NewStore(2, 2);
  const std::string path = Path("good");
  // One iteration, because the loop below runs a full import for every byte of this file.
  ASSERT_EQ(Export(m, 2, path, 1), 0u);
  const std::vector<uint8_t> good = ReadFileBytes(path);
  for (size_t i = 0; i < good.size(); i++) {
    std::vector<uint8_t> b = good;
    b[i] ^= 0xFF;
    WriteFileBytes(Path("bad"), b);
    uint64_t ret = MemImportMkFileEx(ctx, Path("bad").c_str(), pwd_.data(),
                                     static_cast<uint32_t>(pwd_.size()), 1);
    // The expected code depends on where the byte lies. A header byte is caught either by a range
    // check or by the header HMAC: the count's low byte turns from 2 into 253 and no longer fits
    // the file, while a field without a range is left to the HMAC. A record byte may fail in
    // decryption or later, so there only success is excluded.
    if (i < MKF_FLAG_LEN) {
      EXPECT_EQ(ret, uint64_t{KZR_ERR_NOT_MKF}) << "byte " << i;
    } else if (i < MKF_DATA_OFFSET) {
      EXPECT_TRUE(ret == KZR_ERR_NOT_MKF || ret == KZR_ERR_HMAC) << "byte " << i << ": " << ret;
    } else if (i >= good.size() - MKF_HMAC_LEN) {
      EXPECT_EQ(ret, uint64_t{KZR_ERR_HMAC_MISMATCH}) << "byte " << i;
    } else {
      EXPECT_NE(ret, 0u) << "byte " << i;
    }
    ASSERT_NE(ctx->ksfMem, nullptr);
    // An unchanged update number together with the same key list shows that the live store was
    // neither replaced nor written again.
    EXPECT_EQ(ctx->ksfMem->updateNum, update) << "byte " << i;
    EXPECT_EQ(KeyList(ctx, ctx->ksfMem), live) << "byte " << i;
  }
  EXPECT_EQ(ReadFileBytes(names_[0]), master);
  // The backup is compared with the bytes of the master file, as both hold the same content after
  // StartLive.
  EXPECT_EQ(ReadFileBytes(names_[1]), master);
  // The failure lines name lengths, ids and codes only.
  ExpectNoSecretLogged(PlainKeys(m));
  ExpectNoSecretLogged({pwd_});
}

// ---- failed and refused exports -------------------------------------------------------------

TEST_F(MkfTest, RefusedExportsAndImportsTouchNoFile) {
  KzrKsfMem *m = NewStore(2, 2);
  const std::string path = Path("out");
  struct Case {
    const char *name;
    uint16_t version;
    uint32_t iter;
    uint32_t pwdLen;
    uint64_t want;
  };
  const uint32_t n = static_cast<uint32_t>(pwd_.size());
  const Case cases[] = {
      {"version 0", 0, kIter, n, KZR_ERR_PARAM},
      {"version 3", 3, kIter, n, KZR_ERR_PARAM},
      {"iteration count 0", 2, 0, n, KZR_ERR_PARAM},
      {"iteration count above the limit", 2, MKF_ITER_MAX + 1, n, KZR_ERR_PARAM},
      {"empty password", 2, kIter, 0, KZR_ERR_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MkfExportMks(ctx, m->mkArr, c.version, path.c_str(), pwd_.data(), c.pwdLen, c.iter),
              c.want);
    // Checked after each case, so a file created by one refused call cannot be blamed on a later
    // one.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
  ASSERT_EQ(Export(m, 2, path), 0u);
  const std::vector<uint8_t> exported = ReadFileBytes(path);
  // Set only after a successful export, so the import calls below have a valid file and can fail
  // for no reason but the mode.
  ctx->isEnclave = 1;
  EXPECT_EQ(Export(m, 2, Path("enclave")), uint64_t{KZR_ERR_NOT_SUPPORTED_MODE});
  KzrKsfMem *back = nullptr;
  EXPECT_EQ(Import(path, &back), uint64_t{KZR_ERR_NOT_SUPPORTED_MODE});
  EXPECT_EQ(MemImportMkFileEx(ctx, path.c_str(), pwd_.data(), n, 1),
            uint64_t{KZR_ERR_NOT_SUPPORTED_MODE});
  ctx->isEnclave = 0;
  EXPECT_NE(access(Path("enclave").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFileBytes(path), exported);
}

TEST_F(MkfTest, AFailedExportLeavesNoPartialFile) {
  KzrKsfMem *m = NewStore(2, 3);
  KzrKsfMem *empty = NewStore(2, 0);
  const std::string fresh = Path("fresh"), kept = Path("kept");
  ASSERT_EQ(Export(m, 2, kept), 0u);
  const std::vector<uint8_t> before = ReadFileBytes(kept);
  struct Case {
    const char *name;
    // Names the file operation whose nth call fails; kCount stands for no injected fault, used
    // where the store itself is the reason for the failure.
    FsOp op;
    int nth;
    const KzrKsfMem *store;
    uint64_t want;
  };
  // Writes: the flag, the header, three records, the trailing HMAC.
  const Case cases[] = {
      {"empty store", FsOp::kCount, 0, empty, KZR_ERR_MK_NOT_FOUND},
      {"no store", FsOp::kCount, 0, nullptr, KZR_ERR_MK_NOT_FOUND},
      {"open", FsOp::kOpen, 1, m, KZR_ERR_FILE_READ},
      {"flag", FsOp::kWrite, 1, m, KZR_ERR_FILE_WRITE},
      {"header", FsOp::kWrite, 2, m, KZR_ERR_FILE_WRITE},
      {"second record", FsOp::kWrite, 4, m, KZR_ERR_FILE_WRITE},
      {"trailing HMAC", FsOp::kWrite, 6, m, KZR_ERR_FILE_WRITE},
      {"flush", FsOp::kFlush, 1, m, KZR_ERR_FILE_FLUSH},
      {"sync", FsOp::kFsync, 1, m, KZR_ERR_FILE_FLUSH},
      {"rename", FsOp::kRename, 1, m, KZR_ERR_FILE_WRITE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault is tried on a path with no file and on one with an earlier export. The first must
    // stay absent and the second must keep its old bytes, so the target may be touched only by the
    // final rename.
    for (const std::string &path : {fresh, kept}) {
      // A new object for every export, so the count to the nth call starts over. With three
      // records the writes are numbered 1 to 6, which makes the second record write 4.
      FaultFs fs;
      if (c.op != FsOp::kCount) fs.FailAt(c.op, c.nth);
      EXPECT_EQ(Export(c.store, 2, path), c.want) << path;
    }
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFileBytes(kept), before);
  }
}

// ---- the import that replaces the live store's master keys ----------------------------------

TEST_F(MkfTest, ImportReplacesEveryMasterKeyAndWritesTheStore) {
  StartLive();
  ASSERT_GT(VbrnArrGetCount(ctx->ksfMem->mkArr), 0);
  // Kept from before the import, since the checks below expect each number to rise by exactly one.
  const uint32_t update = ctx->ksfMem->updateNum, share = ctx->ksfMem->shareUpdateNum;
  const std::string path = Path("py");
  std::string out = Reader({"write", path, "--password", kPwdHex, "--keys", "4"});
  ASSERT_NE(out, "ERROR");
  ASSERT_EQ(MemImportMkFileEx(ctx, path.c_str(), pwd_.data(), static_cast<uint32_t>(pwd_.size()),
                              1),
            0u);
  // The keys of the live store's own domains are gone; only the file's are
  // left, the store is written and its update numbers raised once.
  EXPECT_EQ(Sorted(MkfLines(ctx, ctx->ksfMem)), Sorted(Lines(out)));
  EXPECT_EQ(ctx->ksfMem->updateNum, update + 1);
  EXPECT_EQ(ctx->ksfMem->shareUpdateNum, share + 1);
  EXPECT_TRUE(Logged("Import MK  succeed."));
  // The live store exports what it imported.
  const std::string again = Path("again");
  ASSERT_EQ(MemExportMkFileEx(ctx, 1, again.c_str(), pwd_.data(),
                              static_cast<uint32_t>(pwd_.size()), kIter),
            0u);
  EXPECT_EQ(Sorted(Lines(Reader({"read", again, "--password", kPwdHex}))), Sorted(Lines(out)));
  const std::vector<std::string> keys = KeyList(ctx, ctx->ksfMem);
  EXPECT_EQ(ReadFileBytes(names_[1]), ReadFileBytes(names_[0]));
  // Drops the store from memory and reads it back, so the next comparison tests the written files
  // and not the keys still held by the import.
  ctx->ksfMem = FreeKsfSnapshot(ctx, ctx->ksfMem);
  ctx->ksfImage = nullptr;
  ASSERT_EQ(ReadKsfSafety(ctx, 1), 0u);
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), keys);
  // An agent's import leaves the share update number.
  ASSERT_EQ(MemImportMkFileEx(ctx, path.c_str(), pwd_.data(), static_cast<uint32_t>(pwd_.size()),
                              0),
            0u);
  // Still the one step of the first import. The store was reloaded in between, so the number was
  // also kept in the files.
  EXPECT_EQ(ctx->ksfMem->shareUpdateNum, share + 1);
}

TEST_F(MkfTest, ImportKeepsTheAsymmetricKeysAndCountsThemAgainstTheLimit) {
  StartLive();
  KzrOrselMkInfo info = {};
  info.domainId = 20;
  info.keyId = 1;
  info.keyType = 4;
  info.createTime = {2024, 5, 6, 7, 8, 9, 1};
  info.expireTime = {2034, 5, 6, 7, 8, 9, 6};
  // Made-up bytes, not a matching key pair. The test needs only an entry that counts as an
  // asymmetric key.
  uint8_t pub[33] = {2, 1, 2, 3}, pri[32] = {7, 7, 7};
  KzrConstBuff p = {pub, sizeof(pub)}, q = {pri, sizeof(pri)};
  ASSERT_EQ(CreateMemAysmFromPlainKey(ctx, &info, &p, &q, ctx->ksfMem), 0u);
  const std::string path = Path("py");
  ASSERT_NE(Reader({"write", path, "--password", kPwdHex, "--keys", "4"}), "ERROR");
  const uint32_t n = static_cast<uint32_t>(pwd_.size());
  // With room for only the four file keys the asymmetric key makes five.
  ctx->mkMaxCount = 4;
  const std::vector<std::string> before = KeyList(ctx, ctx->ksfMem);
  EXPECT_EQ(MemImportMkFileEx(ctx, path.c_str(), pwd_.data(), n, 1), uint64_t{KZR_ERR_KEY_COUNT});
  // The limit has to be checked before the old master keys are given up; a refusal after that
  // would leave the live store changed.
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), before);
  // The same file is accepted once the limit is raised, so the count was the only reason for the
  // refusal.
  ctx->mkMaxCount = KZR_MK_MAX_COUNT;
  ASSERT_EQ(MemImportMkFileEx(ctx, path.c_str(), pwd_.data(), n, 1), 0u);
  EXPECT_EQ(VbrnArrGetCount(ctx->ksfMem->mkArr), 4);
  EXPECT_EQ(KsmGetAsymOrselKeyCount(ctx->ksfMem), 1u);
}

TEST_F(MkfTest, AFailedStoreWriteLeavesTheLiveStore) {
  StartLive();
  const std::vector<std::string> live = KeyList(ctx, ctx->ksfMem);
  const std::vector<uint8_t> master = ReadFileBytes(names_[0]);
  const std::string path = Path("py");
  ASSERT_NE(Reader({"write", path, "--password", kPwdHex, "--keys", "4"}), "ERROR");
  {
    // The fault lasts only for this block; the file comparisons after it run without it.
    FaultFs fs;
    // The import merely reads the key file, so the first rename belongs to writing the store. As
    // it fails, the imported keys must not become the live ones, in memory or in either file.
    fs.FailAt(FsOp::kRename, 1);
    EXPECT_EQ(MemImportMkFileEx(ctx, path.c_str(), pwd_.data(),
                                static_cast<uint32_t>(pwd_.size()), 1),
              uint64_t{KZR_ERR_FILE_WRITE});
  }
  EXPECT_EQ(KeyList(ctx, ctx->ksfMem), live);
  EXPECT_EQ(ReadFileBytes(names_[0]), master);
  EXPECT_EQ(ReadFileBytes(names_[1]), master);
}

TEST_F(MkfTest, LongExportsAndImportsCallTheEventHook) {
  // 801 keys pass the steps at 400 and 800 and leave one over, so a hook called once more at the
  // end would be counted as a third call.
  KzrKsfMem *m = NewStore(2, 801);
  const std::string path = Path("long");
  KzrHostRecordClear();
  ASSERT_EQ(Export(m, 2, path, 1), 0u);
  EXPECT_EQ(KzrHostDoEventsCount(), 2u);  // after keys 400 and 800
  // Sets the count back, so the 2 expected below comes from the import alone.
  KzrHostRecordClear();
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Import(path, &back), 0u);
  EXPECT_EQ(KzrHostDoEventsCount(), 2u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
}

}  // namespace
}  // namespace kzrtest
