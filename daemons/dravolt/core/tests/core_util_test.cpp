// Channel crypto, files and the secure erase, and the platform callbacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core_fixture.h"
#include "kzr_host.h"
#include "proxy_callback.h"
#include "proxy_crypto.h"
#include "proxy_file.h"
#include "proxy_log.h"

namespace coretest {
namespace {

// AESGCM returns the cipher text with its 16-byte tag appended, the same layout that Encrypt
// writes, so a test can compare the two hex strings whole. No additional data is passed, hence
// None.
const char kAesGcmPy[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
op, key, iv, data = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
if op == 'enc':
    print(AESGCM(key).encrypt(iv, data, None).hex())
else:
    print(AESGCM(key).decrypt(iv, data, None).hex())
)";

// Reproducible test data. Seed 7 gives 7, 38, 69 and so on, cut to eight bits. Because 31 is odd,
// the sequence repeats only after 256 bytes, so a shifted or swapped block inside that span shows
// up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// The record borrows the vector's storage, so the vector must outlive it and must not be resized
// while it is in use. For an output record the vector's size is the capacity offered to the
// callee, which then overwrites length with the number of bytes produced.
ProxyBytes Rec(Bytes &b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

class CryptoTest : public CoreTest {};

// Key and IV are fixed, so GCM is deterministic and the output can be compared byte for byte with
// an independent implementation. Checking both directions matters: a mistake made alike in Encrypt
// and Decrypt would survive a plain round trip.
TEST_F(CryptoTest, AesGcmEqualsPythonForEveryKeyLength) {
  for (uint32_t alg = 0; alg < 3; alg++) {
    Bytes key = Pattern(GetAesAlgKeyLen(alg), static_cast<uint8_t>(alg + 1));
    Bytes iv = Pattern(16, 0x40);
    // The lengths cover less than one AES block, exactly one, two blocks plus a byte, and a long
    // text ending in a partial block (1000 = 62 * 16 + 8).
    for (size_t len : {1u, 16u, 33u, 1000u}) {
      Bytes plain = Pattern(len, 7);
      // Exactly enough room for text and tag, so this also shows that Encrypt asks for no spare
      // bytes.
      Bytes out(len + 16);
      ProxyBytes in = Rec(plain), o = Rec(out), k = Rec(key), v = Rec(iv);
      ASSERT_EQ(Encrypt(alg, &in, &o, &k, &v), 0);
      ASSERT_EQ(o.length, len + 16);
      EXPECT_EQ(Hex(out), Python(kAesGcmPy, {"enc", Hex(key), Hex(iv), Hex(plain)}))
          << "alg " << alg << " len " << len;
      // Python's cipher text decrypts here.
      Bytes theirs = Unhex(Python(kAesGcmPy, {"enc", Hex(key), Hex(iv), Hex(plain)}));
      Bytes back(len);
      ProxyBytes t = Rec(theirs), b = Rec(back);
      ASSERT_EQ(Decrypt(alg, &t, &b, &k, &v), 0);
      EXPECT_EQ(b.length, len);
      EXPECT_EQ(back, plain);
    }
  }
}

// The cipher text is made with the first 12 bytes of the IV, while Decrypt is handed all 16. The
// attempt with the full IV fails its tag check, and the retry with the shorter IV recovers the
// text.
TEST_F(CryptoTest, TwelveByteIvCipherTextDecryptsOnTheRetry) {
  Bytes key = Pattern(32, 3), iv = Pattern(16, 9), plain = Pattern(40, 1);
  Bytes iv12(iv.begin(), iv.begin() + 12);
  Bytes old = Unhex(Python(kAesGcmPy, {"enc", Hex(key), Hex(iv12), Hex(plain)}));
  Bytes back(40);
  ProxyBytes in = Rec(old), o = Rec(back), k = Rec(key), v = Rec(iv);
  ASSERT_EQ(Decrypt(2, &in, &o, &k, &v), 0);
  EXPECT_EQ(back, plain);
  // A zero result alone would not tell which attempt succeeded, so the warning in the log is the
  // evidence that the fallback ran.
  bool retried = false;
  for (const std::string &l : RunLines()) {
    retried |= l.find("[WARN] [DRAVOLT] [Decryption failed. Try an earlier version format.]") !=
               std::string::npos;
  }
  EXPECT_TRUE(retried);
  // A changed byte fails both attempts.
  old[5] ^= 1;
  // The record still offers 40 bytes of capacity from the successful call, so the refusal comes
  // from the tag and not from the buffer size.
  EXPECT_EQ(Decrypt(2, &in, &o, &k, &v), 97);
  // The buffer held the correct plain text from the earlier call, so zeros here prove that the
  // failing call wiped it.
  EXPECT_EQ(back, Bytes(40, 0)) << "the refused plain text is cleared";
}

TEST_F(CryptoTest, LengthsAndParameters) {
  Bytes key = Pattern(16, 1), iv = Pattern(16, 2), one = {0x5A}, out(64);
  ProxyBytes k = Rec(key), v = Rec(iv), o = Rec(out), p = Rec(one);
  ASSERT_EQ(Encrypt(0, &p, &o, &k, &v), 0);
  // Encrypt lowered o.length from the capacity of 64 to the real size, one byte of text plus the
  // 16-byte tag, and that length cuts out the cipher text.
  Bytes ct(out.begin(), out.begin() + o.length);
  ASSERT_EQ(ct.size(), 17u);
  Bytes plain(8);
  ProxyBytes c = Rec(ct), pl = Rec(plain);
  ASSERT_EQ(Decrypt(0, &c, &pl, &k, &v), 0);
  EXPECT_EQ(pl.length, 1u);
  EXPECT_EQ(plain[0], 0x5A);
  // Sixteen bytes are a tag with no text in front of it. Decrypt treats that as a bad parameter
  // (111), matching Encrypt, which refuses empty plain text below.
  ProxyBytes c16 = {ct.data(), 16};
  EXPECT_EQ(Decrypt(0, &c16, &pl, &k, &v), 111);
  ProxyBytes none = {nullptr, 0};
  EXPECT_EQ(Encrypt(0, &none, &o, &k, &v), 111);
  EXPECT_EQ(Decrypt(0, &c, &pl, &none, &v), 111);
  // An algorithm number outside the table has its own code, 153, which keeps it apart from the 111
  // of a bad length or pointer.
  EXPECT_EQ(Encrypt(3, &p, &o, &k, &v), 153);
  ProxyBytes shortKey = {key.data(), 8};
  EXPECT_EQ(Encrypt(2, &p, &o, &shortKey, &v), 111) << "a key shorter than the cipher's";
  // One byte of text needs 17 bytes of output, so a capacity of 16 is one short.
  ProxyBytes smallOut = {out.data(), 16};
  EXPECT_EQ(Encrypt(0, &p, &smallOut, &k, &v), 111);
  // The UnAlloc variants start from an empty record and allocate the output themselves. The buffer
  // then belongs to the caller, who releases it with SecureFreeBytes.
  ProxyBytes alloc = {nullptr, 0};
  ASSERT_EQ(EncryptWithUnAllocOutData(0, &p, &alloc, &k, &v), 0);
  EXPECT_EQ(alloc.length, 17u);
  ProxyBytes dec = {nullptr, 0};
  ASSERT_EQ(DecryptWithUnAllocOutData(0, &alloc, &dec, &k, &v), 0);
  EXPECT_EQ(dec.length, 1u);
  SecureFreeBytes(&alloc);
  SecureFreeBytes(&dec);
  // SecureFreeBytes has reset dec to null and zero, so it can be passed again as an unallocated
  // output, and the tag-only input is the reason for the refusal.
  EXPECT_EQ(DecryptWithUnAllocOutData(0, &c16, &dec, &k, &v), 111);
  // The tables.
  EXPECT_EQ(GetAesAlgKeyLen(1), 24u);
  EXPECT_EQ(GetAesAlgKeyLen(3), 0u);
  EXPECT_EQ(GetHmacBufLen(2), 64u);
  EXPECT_EQ(GetHmacBufLen(9), 0u);
  EXPECT_EQ(GetDigestByAlgId(1), EVP_sha384());
  // The lookups differ for numbers they do not list: the digest lookup answers 7 with SHA-512,
  // while the length tables give 0 and the cipher lookup gives null. A caller cannot detect a bad
  // digest number by testing for null.
  EXPECT_EQ(GetDigestByAlgId(7), EVP_sha512());
  EXPECT_EQ(CipherAlgToOpensslAlg(5), nullptr);
}

// Guards the appends to g_entropyCalls, since the entropy source runs on whichever thread draws
// random bytes.
std::mutex g_entropyMutex;
std::vector<uint32_t> g_entropyCalls;
// Notes the requested length and passes the call on to the host source. The buffer is therefore a
// host buffer, which is why the test installs this function together with KzrHostCleanupEntropy.
int CountingEntropy(uint8_t **buf, uint32_t len) {
  std::lock_guard<std::mutex> g(g_entropyMutex);
  g_entropyCalls.push_back(len);
  return KzrHostGetEntropy(buf, len);
}

// A draw reseeds when the counter value it reads is a multiple of 0x800000, zero included, and
// then adds one. From 0 the first draw reseeds and the second does not. From 0x7FFFFF the next
// draw does not, and the one after it reads 0x800000, reseeds and leaves 0x800001.
TEST_F(CryptoTest, ReseedAtTheFirstDrawAndEvery0x800000th) {
  g_entropyCalls.clear();
  ProxySetEntropySource(CountingEntropy, KzrHostCleanupEntropy);
  // Earlier tests may have moved the counter, so it is put back to zero to make the next draw
  // count as the first.
  ProxySetRandomCounter(0);
  uint8_t buf[32];
  ASSERT_EQ(GetRandomNum(buf, sizeof(buf)), 0);
  EXPECT_EQ(g_entropyCalls, std::vector<uint32_t>{64});
  ASSERT_EQ(GetRandomNum(buf, sizeof(buf)), 0);
  EXPECT_EQ(g_entropyCalls.size(), 1u);
  // Jumps to one step before the boundary instead of making some eight million draws.
  ProxySetRandomCounter(0x7FFFFF);
  ASSERT_EQ(GetRandomNum(buf, sizeof(buf)), 0);
  EXPECT_EQ(g_entropyCalls.size(), 1u);
  ASSERT_EQ(GetRandomNum(buf, sizeof(buf)), 0);  // the value read is 0x800000
  EXPECT_EQ(g_entropyCalls, (std::vector<uint32_t>{64, 64}));
  EXPECT_EQ(ProxyGetRandomCounter(), 0x800001u);
  EXPECT_EQ(GetRandomNum(nullptr, 4), 111);
  EXPECT_EQ(GetRandomNum(buf, 0), 111);
  ProxyBytes r = {nullptr, 0};
  ASSERT_EQ(GenRandomBytes(&r, 48), 0);
  EXPECT_EQ(r.length, 48u);
  SecureFreeBytes(&r);
  // Takes the counting source out again, so that draws made by later tests no longer pass through
  // it.
  ProxySetEntropySource(nullptr, nullptr);
}

// ---- files -------------------------------------------------------------------

class FileTest : public CoreTest {
 protected:
  // Plain concatenation with the fixture's root directory, so rel has to begin with a slash.
  std::string P(const std::string &rel) { return root->path() + rel; }
};

// A true result means the path is refused, not merely that it is a link: a missing file is refused
// for USE but accepted for CREATE. The first two checks therefore have to run before psk is
// written.
TEST_F(FileTest, SymlinkChecks) {
  std::string home = P("/home/KtoLumUser");
  std::string psk = home + "/psk.ksf";
  EXPECT_FALSE(IsPathSymlink(psk.c_str(), PROXY_LINK_CREATE));
  EXPECT_TRUE(IsPathSymlink(psk.c_str(), PROXY_LINK_USE));
  WriteBytes(psk, {1});
  EXPECT_FALSE(IsPathSymlink(psk.c_str(), PROXY_LINK_USE));
  // A link as the file, and as an ancestor.
  std::filesystem::create_directories(P("/real/dir"));
  ASSERT_EQ(symlink(psk.c_str(), (home + "/link.ksf").c_str()), 0);
  ASSERT_EQ(symlink(P("/real").c_str(), P("/alias").c_str()), 0);
  // The table crosses the place of the link (last component or ancestor) with the mode. Missing
  // directories are accepted for CREATE because no link was found on the way, and a relative name
  // is accepted there too.
  struct {
    std::string path;
    uint32_t mode;
    bool refused;
  } cases[] = {
      {home + "/link.ksf", PROXY_LINK_USE, true},
      {home + "/link.ksf", PROXY_LINK_CREATE, true},
      {P("/alias/dir/x.ksf"), PROXY_LINK_CREATE, true},
      {P("/alias/dir/x.ksf"), PROXY_LINK_USE, true},
      {P("/real/dir/x.ksf"), PROXY_LINK_CREATE, false},
      {P("/none/deeper/x.ksf"), PROXY_LINK_CREATE, false},
      {P("/none/deeper/x.ksf"), PROXY_LINK_USE, true},
      {"relative/name", PROXY_LINK_CREATE, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(IsPathSymlink(c.path.c_str(), c.mode) != 0, c.refused) << c.path << " " << c.mode;
  }
  EXPECT_NE(CheckPathLen(nullptr), 0);
  EXPECT_NE(CheckPathLen(""), 0);
  // The limit is inclusive: 4096 characters pass and 4097 do not.
  EXPECT_NE(CheckPathLen(std::string(4097, 'a').c_str()), 0);
  EXPECT_EQ(CheckPathLen(std::string(4096, 'a').c_str()), 0);
  EXPECT_TRUE(IsPathValid(home.c_str(), PROXY_PATH_DIR, PROXY_LINK_USE));
  EXPECT_FALSE(IsPathValid(psk.c_str(), PROXY_PATH_DIR, PROXY_LINK_USE));
  EXPECT_TRUE(IsPathValid(psk.c_str(), PROXY_PATH_FILE, PROXY_LINK_USE));
  // A trailing slash names a directory, so the path is refused as a file even for a directory that
  // exists.
  EXPECT_FALSE(IsPathValid((home + "/").c_str(), PROXY_PATH_FILE, PROXY_LINK_USE));
  // With CREATE the file may still be missing, so a new name in an existing directory is valid.
  EXPECT_TRUE(IsPathValid((home + "/new").c_str(), PROXY_PATH_FILE, PROXY_LINK_CREATE));
}

TEST_F(FileTest, CreatedFilesAreOwnerOnlyAndModesAreChecked) {
  std::string f = P("/home/KtoLumUser/made");
  // With an empty mask the process takes no permission bits away, so a mode of 0600 must come from
  // CreateFile itself.
  umask(0);
  int fd = -1;
  FILE *fp = CreateFile(f.c_str(), &fd);
  ASSERT_NE(fp, nullptr);
  EXPECT_GE(fd, 0);
  // CloseFile takes the address of the pointer and clears it, so a closed stream cannot be used
  // again through the same variable.
  CloseFile(&fp);
  EXPECT_EQ(fp, nullptr);
  umask(022);
  EXPECT_EQ(ModeOf(f), 0600u);
  // The parent directory does not exist, and CreateFile does not make it. The null descriptor
  // pointer shows that this output is optional.
  EXPECT_EQ(CreateFile(P("/alias-none/x").c_str(), nullptr), nullptr);
  ASSERT_EQ(symlink(P("/home").c_str(), P("/homelink").c_str()), 0);
  // The target directory is real and writable, so the link among the ancestors is what causes the
  // refusal.
  EXPECT_EQ(CreateFile(P("/homelink/KtoLumUser/y").c_str(), nullptr), nullptr);
  // These modes can create a file, so each uses a new name and the resulting permissions are
  // checked as well.
  for (const char *mode : {"w", "wb", "a", "w+", "wb+", "a+"}) {
    std::string g = P(std::string("/home/KtoLumUser/m_") + mode);
    FILE *h = FopenWrapper(g.c_str(), mode);
    ASSERT_NE(h, nullptr) << mode;
    fclose(h);
    EXPECT_EQ(ModeOf(g), 0600u) << mode;
  }
  for (const char *mode : {"r", "rb", "r+", "rb+"}) {
    FILE *h = FopenWrapper(f.c_str(), mode);
    ASSERT_NE(h, nullptr) << mode;
    fclose(h);
  }
  // Modes outside the table are refused, never opened read-only.
  for (const char *mode : {"x", "rw", "re", "b"}) {
    // The file exists, so the mode string alone causes the refusal. The fopen of glibc would
    // accept "rw" and "re" as read modes, so the wrapper has to check against its own table before
    // opening.
    EXPECT_EQ(FopenWrapper(f.c_str(), mode), nullptr) << mode;
  }
  EXPECT_EQ(FopenWrapper(f.c_str(), ""), nullptr);
  std::string link = P("/home/KtoLumUser/flink");
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  EXPECT_EQ(FopenWrapper(link.c_str(), "r"), nullptr);
  EXPECT_EQ(FopenWrapper(link.c_str(), "w"), nullptr);
  // A plain chmod follows links and would change the target, so the wrapper refuses a link with
  // code 11.
  EXPECT_EQ(ChmodFile(link.c_str(), 0644), 11);
  ASSERT_EQ(ChmodFile(f.c_str(), 0640), 0);
  EXPECT_EQ(ModeOf(f), 0640u);
  FILE *held = nullptr;
  EXPECT_TRUE(GetRealPathAndFopen(f.c_str(), "r", &held));
  // The output variable must be null on entry. Overwriting a stream that is still open would leak
  // it, so the second call fails and held keeps the first stream, which is closed below.
  EXPECT_FALSE(GetRealPathAndFopen(f.c_str(), "r", &held)) << "the FILE variable is taken";
  fclose(held);
}

TEST_F(FileTest, BytesSizesAndCopies) {
  ProxyBytes b = {nullptr, 0};
  ASSERT_TRUE(MallocBytes(&b, 8));
  uint8_t *held = b.data;
  // A record that already owns a buffer is refused and left as it was. Replacing the pointer would
  // lose the first allocation.
  EXPECT_FALSE(MallocBytes(&b, 8));
  EXPECT_EQ(b.data, held);
  EXPECT_EQ(b.length, 8u);
  SecureFreeBytes(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0u);
  EXPECT_FALSE(MallocBytes(&b, 0));
  EXPECT_FALSE(MallocBytes(nullptr, 4));
  std::string src = P("/home/KtoLumUser/src"), dst = P("/home/KtoLumUser/dst");
  WriteBytes(src, Pattern(5000, 1));
  EXPECT_EQ(CheckFileSize(src.c_str(), 5000), 0);
  // The size limit is inclusive. A file over it gives 111, while a file that cannot be found gives
  // 15.
  EXPECT_EQ(CheckFileSize(src.c_str(), 4999), 111);
  EXPECT_EQ(CheckFileSize(P("/none").c_str(), 10), 15);
  ASSERT_EQ(CopyFile(src.c_str(), dst.c_str(), 0600, 10000), 0);
  EXPECT_EQ(ReadBytes(dst), Pattern(5000, 1));
  EXPECT_EQ(ModeOf(dst), 0600u);
  EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 0600, 100), 111);
  WriteBytes(src, {});
  // An empty source is refused with the same code as one over the limit.
  EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 0600, 100), 111);
}

// Records every write, sync and removal of the erase with the inode.
struct EraseRecord {
  char kind;  // 'w', 's', 'u'
  ino_t ino;
  off_t off;
  size_t len;
  uint8_t first;
};
std::vector<EraseRecord> g_erase;
ino_t InodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}
// Records the call and then performs it, so the file really changes and the erase sees genuine
// results. Reading the first byte requires a write of at least one byte.
ssize_t RecPwrite(int fd, const void *buf, size_t n, off_t off) {
  g_erase.push_back({'w', InodeOf(fd), off, n, *static_cast<const uint8_t *>(buf)});
  return pwrite(fd, buf, n, off);
}
int RecFsync(int fd) {
  g_erase.push_back({'s', InodeOf(fd), 0, 0, 0});
  return fsync(fd);
}
int RecUnlink(const char *path) {
  struct stat st;
  // The inode is looked up before the removal, because afterwards the path no longer leads to it.
  g_erase.push_back({'u', stat(path, &st) == 0 ? st.st_ino : 0, 0, 0, 0});
  return unlink(path);
}
const ProxyEraseOps kRecOps = {RecPwrite, RecFsync, RecUnlink};

// Each pass must write the file front to back in blocks of 4096 bytes and then sync. After seven
// passes the file is unlinked. Comparing inodes shows that the old data was overwritten and not a
// fresh copy written beside it.
TEST_F(FileTest, EraseOverwritesTheWholeFileInPlaceSevenTimes) {
  // 5000 bytes end in a partial block, 3 MiB is exactly 768 blocks, and an empty file has no
  // blocks but is still synced and removed.
  for (size_t size : {size_t{5000}, size_t{3} << 20, size_t{0}}) {
    std::string f = P("/home/KtoLumUser/dravolt.ksf");
    WriteBytes(f, Bytes(size, 0x3C));
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    g_erase.clear();
    ProxySetEraseOps(&kRecOps);
    ASSERT_EQ(SecureEraseFile(f.c_str(), PROXY_KSF_MAX_SIZE), 0) << size;
    ProxySetEraseOps(nullptr);
    EXPECT_FALSE(std::filesystem::exists(f));
    size_t blocks = (size + 4095) / 4096;
    // One sync per pass and one final removal: 5000 bytes make 2 blocks, so 7 * 3 + 1 = 22
    // records. The empty file gives 7 * 1 + 1 = 8.
    ASSERT_EQ(g_erase.size(), 7 * (blocks + 1) + 1) << size;
    size_t at = 0;
    for (int pass = 0; pass < 7; pass++) {
      size_t written = 0;
      for (size_t i = 0; i < blocks; i++, at++) {
        const EraseRecord &r = g_erase[at];
        EXPECT_EQ(r.kind, 'w');
        EXPECT_EQ(r.ino, st.st_ino) << "the same file, in place";
        EXPECT_EQ(static_cast<size_t>(r.off), written);
        EXPECT_EQ(r.len, std::min<size_t>(4096, size - written));
        // The first two passes have the fixed fillings 0x00 and 0xFF. The contents of the other
        // five are not checked.
        if (pass < 2) {
          EXPECT_EQ(r.first, pass == 0 ? 0x00 : 0xFF);
        }
        written += r.len;
      }
      EXPECT_EQ(written, size);
      // Without a sync after each pass the kernel could merge the writes in its page cache, and
      // only the last pattern might reach the disk.
      EXPECT_EQ(g_erase[at].kind, 's') << "pass " << pass << " is synced";
      EXPECT_EQ(g_erase[at].ino, st.st_ino);
      at++;
    }
    EXPECT_EQ(g_erase[at].kind, 'u');
    EXPECT_EQ(g_erase[at].ino, st.st_ino);
    if (size == 5000) {
      // The second write of the first pass covers the remaining 5000 - 4096 = 904 bytes, so the
      // file is not extended to a full block.
      EXPECT_EQ(g_erase[1].len, 904u);
    }
  }
  EXPECT_EQ(SecureEraseFile(nullptr, 0), 111);
  EXPECT_EQ(SecureEraseFile(P("/none").c_str(), 0), 11);
}

TEST_F(FileTest, KsfEraseTakesBothCopiesAndTemporaries) {
  std::string home = P("/home/KtoLumUser");
  // Neither file exists yet, and having nothing to erase counts as success.
  EXPECT_EQ(SecureEraseKsfFile((home + "/a.ksf").c_str(), (home + "/b.ksf").c_str()), 0);
  WriteBytes(home + "/a.ksf", Pattern(100, 1));
  WriteBytes(home + "/b.ksf", Pattern(100, 2));
  WriteBytes(home + "/a.ksf.kzrtmp.Ab12Cd", Pattern(50, 3));
  WriteBytes(home + "/b.ksf.kzrtmp.XYZ123", Pattern(50, 4));
  WriteBytes(home + "/other.ksf", Pattern(10, 5));
  // The link carries the name of a temporary but points to an unrelated file. The link has to go
  // while its target keeps its contents, so the erase must not write through it.
  ASSERT_EQ(symlink((home + "/other.ksf").c_str(), (home + "/b.ksf.kzrtmp.link00").c_str()), 0);
  EXPECT_EQ(SecureEraseKsfFile((home + "/a.ksf").c_str(), (home + "/b.ksf").c_str()), 0);
  EXPECT_EQ(ListDir(home), std::vector<std::string>{"other.ksf"});
  EXPECT_EQ(ReadBytes(home + "/other.ksf"), Pattern(10, 5)) << "a linked file is not erased";
  // Only the backup left (no main file).
  WriteBytes(home + "/b.ksf", Pattern(100, 2));
  EXPECT_EQ(SecureEraseKsfFile((home + "/a.ksf").c_str(), (home + "/b.ksf").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(home + "/b.ksf"));
}

// ---- callbacks ---------------------------------------------------------------

TEST_F(CoreTest, CallbackSlots) {
  VbrnCallbackTable t;
  ProxyFillCallbackTable(&t);
  // These three slots are left null, while the log, file, lock and entropy slots used below are
  // filled.
  EXPECT_EQ(t.mem.alloc, nullptr);
  EXPECT_EQ(t.rng.getRandomNum, nullptr);
  EXPECT_EQ(t.hw.encrypt, nullptr);
  EXPECT_EQ(t.basic.writeLog, KzrLogFunc);
  ASSERT_NE(t.file.open, nullptr);
  std::string home = root->path() + "/home/KtoLumUser";
  std::string f = home + "/slot.ksf";
  // Mode 3 lies outside the range 0 to 2. The refusal has to come before any file is created,
  // which the existence check below confirms.
  EXPECT_EQ(t.file.open(f.c_str(), 3), nullptr);
  EXPECT_EQ(t.file.open("", 1), nullptr);
  EXPECT_FALSE(std::filesystem::exists(f));
  umask(0);
  void *fp = t.file.open(f.c_str(), VBRN_FOPEN_WRITE);
  ASSERT_NE(fp, nullptr);
  uint8_t data[5] = {1, 2, 3, 4, 5};
  // Write and read return the number of whole items, not bytes: 1 stands for all five bytes.
  EXPECT_EQ(t.file.write(data, sizeof(data), fp), 1);
  EXPECT_EQ(t.file.flush(fp), 0);
  EXPECT_EQ(t.file.close(fp), 0);
  umask(022);
  EXPECT_EQ(ModeOf(f), 0600u);
  fp = t.file.open(f.c_str(), VBRN_FOPEN_READ);
  ASSERT_NE(fp, nullptr);
  uint8_t back[5];
  EXPECT_EQ(t.file.read(back, sizeof(back), fp), 1);
  // A stream reports its end only after a read has run past it, so this failing read must come
  // before the eof check.
  EXPECT_EQ(t.file.read(back, 1, fp), 0);
  int eof = 0;
  EXPECT_EQ(t.file.eof(fp, &eof), 0);
  EXPECT_EQ(eof, 1);
  // The end flag is delivered through the pointer and the return value is only a status, so a null
  // pointer gives -1.
  EXPECT_EQ(t.file.eof(fp, nullptr), -1);
  EXPECT_EQ(t.file.eof(nullptr, &eof), -1);
  EXPECT_EQ(t.file.close(fp), 0);
  EXPECT_EQ(t.file.error(nullptr), -1);
  std::string link = home + "/slot_link.ksf";
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  // The write mode would truncate the target if the link were followed. The contents check after
  // the loop shows that none of the modes touched it.
  for (uint32_t mode = 0; mode <= 2; mode++) {
    EXPECT_EQ(t.file.open(link.c_str(), mode), nullptr) << mode;
  }
  EXPECT_EQ(ReadBytes(f), Bytes(data, data + 5));
  uint8_t *e = nullptr;
  // For getEntropy, as for the lock's create slot below, zero means failure and nonzero success,
  // the reverse of the file slots and of lock and unlock.
  EXPECT_EQ(t.rng.getEntropy(&e, 0), 0);
  ASSERT_NE(t.rng.getEntropy(&e, 64), 0);
  ASSERT_NE(e, nullptr);
  t.rng.cleanupEntropy(e, 64);
  void *lock = nullptr;
  ASSERT_NE(t.threadLock.create(&lock), 0);
  EXPECT_EQ(t.threadLock.lock(lock), 0);
  EXPECT_EQ(t.threadLock.unlock(lock), 0);
  t.threadLock.destroy(lock);
  EXPECT_EQ(RegFunCallback(), 0u);
}

}  // namespace
}  // namespace coretest
