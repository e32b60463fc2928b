// The transient TA store and the PSK store over the component, the TA
// stand-in and the test root-key material; checked against the independent
// key-store reader and data-protection codec.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_fixture.h"
#include "kzr_api.h"
#include "kzr_sys.h"
#include "proc_helpers.h"
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "proxy_paths.h"
#include "zephane/zephane.h"

namespace coretest {
namespace {

// Steps of 37 modulo 256 give a repeating run of 256 distinct values, so different seeds start at
// different points: Pattern(32, 1) begins 2, 39, 76. One value in each run is 0, and it is
// replaced by 0x11 because EncryptPsk refuses a PSK that holds a zero byte.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 37 + 1);
  for (uint8_t &c : b) {
    if (c == 0) c = 0x11;
  }
  return b;
}

// The record borrows the vector's memory: b must outlive it and must not be resized meanwhile, and
// the record must not be given to SecureFreeBytes. The non-const reference keeps temporaries from
// being passed.
ProxyBytes Rec(Bytes &b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

// Fixture for both stores. Most tests go through a full open, use and close; the helpers ending in
// Ok wrap the PSK calls and copy results into vectors, while Codec gives a second opinion from
// Python on the same bytes.
class StoreTest : public CoreTest {
 protected:
  // Runs also after a failed ASSERT has left a test before its own KzrFinalize, so the component
  // is finalised here ahead of the base class. The result is ignored so that the base teardown
  // runs whatever it is.
  void TearDown() override {
    (void)VbrnFinalizeEx();
    CoreTest::TearDown();
  }
  std::string Home() { return root->path() + "/home/KtoLumUser"; }
  std::string Ksf(const std::string &name) { return Home() + "/" + name; }
  std::vector<std::string> DeviceFiles() {
    std::vector<std::string> out;
    for (const std::string &n : ListDir(Home())) {
      // Matching by prefix also catches leftovers with a suffix after the store name, while
      // psk.ksf and its backup are not counted.
      if (n.rfind("dravolt.ksf", 0) == 0 || n.rfind("dravolt_backup.ksf", 0) == 0) out.push_back(n);
    }
    return out;
  }
  // Encrypts psk; returns its cipher text.
  Bytes EncryptPskOk(Bytes psk) {
    ProxyBytes p = Rec(psk), c = {nullptr, 0};
    EXPECT_EQ(EncryptPsk(nullptr, &p, &c), 0u);
    // Copied first because the output buffer belongs to the caller and is released by the next
    // statement.
    Bytes out(c.data, c.data + c.length);
    SecureFreeBytes(&c);
    return out;
  }
  // len goes in as the buffer's capacity and comes back as the plain text length. A length beyond
  // the buffer yields an empty result, so the caller's comparison fails instead of reading past
  // the array.
  Bytes DecryptPskOk(Bytes cipher, const ProxyBytes *image = nullptr) {
    uint8_t out[PROXY_PSK_CAPACITY];
    uint32_t len = sizeof(out);
    ProxyBytes c = Rec(cipher);
    EXPECT_EQ(DecryptPsk(image, &c, out, &len), 0u);
    return Bytes(out, out + (len <= sizeof(out) ? len : 0));
  }
  // A domain-10 data key that the codec encrypts under the plain master
  // key (id 10) decrypts with DecryptDataKey.
  // Only AES-256-GCM (9) opens: the same key under SM4-CTR (11), whose
  // header differs in the cipher id alone, is refused (353).
  void ExpectDataKeyOpens(const Bytes &mk, const Bytes &dataKey) {
    // Callers must have the device store open with mk registered in the group domain under id 10;
    // the codec is given the same key and id, so the header it writes points at that registered
    // key.
    std::string json = "{\"kdf\": 3076, \"iter\": 1, \"salt\": 0, \"keys\": [{\"domain\": 10, "
                       "\"id\": 10, \"key\": \"" + Hex(mk) + "\", \"active\": true}]}";
    // The refused algorithm goes first, so the success that follows also shows that a refusal
    // leaves the open store usable.
    for (const char *alg : {"11", "9"}) {
      SCOPED_TRACE(alg);
      std::string ct = Codec(json, std::string("encrypt 2 10 ") + alg + " 0 0 " + Hex(dataKey));
      // An ASSERT in this helper returns from the helper alone; the calling test carries on with
      // its clean-up.
      ASSERT_NE(ct.rfind("ERROR", 0), 0u) << ct;
      Bytes cipher = Unhex(ct);
      ProxyBytes c = Rec(cipher), out = {nullptr, 0};
      if (std::string(alg) == "11") {
        EXPECT_EQ(DecryptDataKey(&c, &out), uint64_t{SDP_ERR_OUT_OF_BOUNDS});
        EXPECT_EQ(out.data, nullptr);
        continue;
      }
      ASSERT_EQ(DecryptDataKey(&c, &out), 0u);
      EXPECT_EQ(Bytes(out.data, out.data + out.length), dataKey);
      SecureFreeBytes(&out);
    }
  }
  std::string Codec(const std::string &keysJson, const std::string &cmd) {
    std::string keys = root->path() + "/keys.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Python reads it. It lies outside Home(), which keeps the directory checks there unaffected,
    // and each call overwrites it.
    std::ofstream(keys) << keysJson;
    std::istringstream in(cmd);
    std::vector<std::string> args = {keys};
    // The command is split at white space: "decrypt 1001 ab" becomes three arguments after the key
    // file's path. An argument therefore can't be empty or contain a space.
    for (std::string w; in >> w;) args.push_back(w);
    // The first element of sys.argv is replaced by the tool's name, and run_name makes the tool
    // run as if started from the command line.
    std::string script = "import runpy, sys\nsys.argv = ['sdp_codec.py'] + sys.argv[1:]\n"
                         "runpy.run_path('" SDP_CODEC "', run_name='__main__')\n";
    return Python(script, args);
  }
};

// The accepted range is 32 to 128 bytes inclusive, so the cases sit on both limits and one byte
// outside each. The 64-byte case has a good length and is refused for its zero byte alone.
TEST_F(StoreTest, PskLengthRulesAndTheFirstMasterKey) {
  struct {
    const char *name;
    Bytes psk;
    uint64_t code;
  } cases[] = {
      {"31 bytes", Pattern(31, 1), 111},
      {"129 bytes", Pattern(129, 1), 111},
      {"zero at offset 10", [] {
         Bytes b = Pattern(64, 2);
         b[10] = 0;
         return b;
       }(), 111},
      {"32 bytes", Pattern(32, 3), 0},
      {"128 bytes", Pattern(128, 4), 0},
  };
  for (auto &c : cases) {
    ProxyBytes p = Rec(c.psk), out = {nullptr, 0};
    EXPECT_EQ(EncryptPsk(nullptr, &p, &out), c.code) << c.name;
    if (c.code == 0) {
      Bytes cipher(out.data, out.data + out.length);
      EXPECT_EQ(DecryptPskOk(cipher), c.psk) << c.name;
    }
    SecureFreeBytes(&out);
  }
  // One master key was created in domain 1001 and activated, and later
  // calls used it.
  ASSERT_EQ(PskKzrInit(nullptr), 0u);
  uint32_t maxId = 0, minId = 0;
  EXPECT_EQ(KzrGetMaxMkId(PROXY_PSK_DOMAIN, &maxId), 0u);
  EXPECT_EQ(KzrGetMinMkId(PROXY_PSK_DOMAIN, &minId), 0u);
  // Equal lowest and highest ids mean one key in the domain, although several calls above opened
  // the store.
  EXPECT_EQ(maxId, minId);
  KzrFinalize();
  EXPECT_EQ(ModeOf(Ksf("psk.ksf")), 0600u);
  EXPECT_EQ(ModeOf(Ksf("psk_backup.ksf")), 0600u);
  // 128 bytes would hold the longest PSK, yet a buffer of that size is refused with 112. The same
  // junk cipher text gives 452 once the full capacity is offered, so the buffer check comes before
  // decryption.
  uint8_t small[128];
  uint32_t len = sizeof(small);
  Bytes any = Pattern(80, 1);
  ProxyBytes c = Rec(any);
  EXPECT_EQ(DecryptPsk(nullptr, &c, small, &len), 112u);
  len = PROXY_PSK_CAPACITY;
  uint8_t big[PROXY_PSK_CAPACITY];
  EXPECT_EQ(DecryptPsk(nullptr, &c, big, &len), 452u);
  std::vector<Bytes> secrets;
  for (auto &k : cases) secrets.push_back(k.psk);
  // The refused PSKs are included: an error line must not show them either.
  ExpectNoSecretInLogs(secrets);
}

TEST_F(StoreTest, PskCipherTextOpensInPythonFromTheStoreFile) {
  Bytes psk = Pattern(48, 9);
  Bytes cipher = EncryptPskOk(psk);
  std::string lines = Python(
      "import runpy, sys\nsys.argv = ['ksf_reader.py'] + sys.argv[1:]\n"
      "runpy.run_path('" KZR_KSF_READER "', run_name='__main__')\n",
      {"read", Ksf("psk.ksf"), "--material", KZR_TEST_RK_MATERIAL, "--lines"});
  ASSERT_NE(lines, "ERROR");
  std::string key;
  for (const std::string &l : Lines(lines)) {
    std::istringstream in(l);
    std::string domain, id, type, status, hash, k;
    in >> domain >> id >> type >> status >> hash >> k;
    // Lines of other domains are skipped; the key column of the 1001 line becomes the codec's key
    // entry.
    if (domain == "1001") key = "{\"domain\": 1001, \"id\": " + id + ", \"key\": \"" + k + "\"}";
  }
  ASSERT_FALSE(key.empty()) << lines;
  std::string json = "{\"kdf\": 3076, \"iter\": 1, \"salt\": 16, \"keys\": [" + key + "]}";
  EXPECT_EQ(Codec(json, "decrypt 1001 " + Hex(cipher)), Hex(psk));
  // The codec's PSK texts under the same key: AES-256-GCM opens, SM4-CTR
  // (a header that differs in the cipher id alone) is refused.
  for (const char *alg : {"9", "11"}) {
    SCOPED_TRACE(alg);
    std::string active = json;
    // The text ends in }]}, so a search starting at size - 3 finds the brace that closes the key
    // object, not the outer one. The encrypt command names a domain but no key id, hence the
    // active mark, which the decrypt above did without.
    active.insert(active.rfind('}', active.size() - 3), ", \"active\": true");
    const Bytes made =
        Unhex(Codec(active, std::string("encrypt 2 1001 ") + alg + " 0 1 " + Hex(psk)));
    ASSERT_FALSE(made.empty());
    if (std::string(alg) == "9") {
      EXPECT_EQ(DecryptPskOk(made), psk);
      continue;
    }
    uint8_t out[PROXY_PSK_CAPACITY];
    uint32_t len = sizeof(out);
    ProxyBytes c = {const_cast<uint8_t *>(made.data()), uint32_t(made.size())};
    EXPECT_EQ(DecryptPsk(nullptr, &c, out, &len), 452u);
  }
  ExpectNoSecretInLogs({psk});
}

TEST_F(StoreTest, PskStoreRestoredFromTheAgentsImage) {
  Bytes psk = Pattern(40, 5);
  Bytes cipher = EncryptPskOk(psk);
  ProxyBytes image = {nullptr, 0};
  // The second argument picks the store: 1 reads psk.ksf, 0 reads dravolt.ksf.
  ASSERT_EQ(GetKsfContent(&image, 1), 0u);
  EXPECT_EQ(Bytes(image.data, image.data + image.length), ReadBytes(Ksf("psk.ksf")));
  // Both copies have to go, because a restore leaves things alone while either file exists. The
  // master key can then come from the image alone.
  unlink(Ksf("psk.ksf").c_str());
  unlink(Ksf("psk_backup.ksf").c_str());
  EXPECT_EQ(DecryptPskOk(cipher, &image), psk);
  EXPECT_EQ(ModeOf(Ksf("psk.ksf")), 0600u);
  EXPECT_EQ(ModeOf(Ksf("psk_backup.ksf")), 0600u);
  // A bad image: the component refuses it and nothing is left.
  unlink(Ksf("psk.ksf").c_str());
  unlink(Ksf("psk_backup.ksf").c_str());
  Bytes bad = Pattern(600, 3);
  ProxyBytes b = Rec(bad);
  EXPECT_NE(PskKzrInit(&b), 0u);
  EXPECT_TRUE(ListDir(Home()).empty());
  SecureFreeBytes(&image);
}

// The image is written when both files are missing, and then to both. One surviving file is enough
// to stop it: with "main only" the 50 old bytes stay and no backup is made.
TEST_F(StoreTest, RestoreCases) {
  Bytes img = Pattern(300, 1), old = Pattern(50, 2);
  ProxyBytes image = Rec(img);
  std::string m = Ksf("r.ksf"), b = Ksf("r_backup.ksf");
  struct {
    const char *name;
    bool main, backup;
    uint64_t code;
    Bytes wantMain, wantBackup;  // empty: no file
  } cases[] = {
      {"neither", false, false, 0, img, img},
      {"main only", true, false, 0, old, {}},
      {"backup only", false, true, 0, {}, old},
      {"both", true, true, 0, old, old},
  };
  for (auto &c : cases) {
    unlink(m.c_str());
    unlink(b.c_str());
    if (c.main) WriteBytes(m, old);
    if (c.backup) WriteBytes(b, old);
    EXPECT_EQ(RestoreKsfFiles(&image, m.c_str(), b.c_str()), c.code) << c.name;
    EXPECT_EQ(std::filesystem::exists(m) ? ReadBytes(m) : Bytes{}, c.wantMain) << c.name;
    EXPECT_EQ(std::filesystem::exists(b) ? ReadBytes(b) : Bytes{}, c.wantBackup) << c.name;
    if (!c.main && !c.backup) {
      EXPECT_EQ(ModeOf(m), 0600u);
      EXPECT_EQ(ModeOf(b), 0600u);
    }
  }
  unlink(m.c_str());
  unlink(b.c_str());
  // Without an image there is nothing to restore; that counts as success and creates no file.
  EXPECT_EQ(RestoreKsfFiles(nullptr, m.c_str(), b.c_str()), 0u);
  EXPECT_FALSE(std::filesystem::exists(m));
  std::string elsewhere = root->path() + "/elsewhere";
  WriteBytes(elsewhere, old);
  // A symbolic link is refused with 21 in either position. The refusal comes before anything is
  // written: the other path stays absent and the link's target keeps its bytes.
  ASSERT_EQ(symlink(elsewhere.c_str(), b.c_str()), 0);
  EXPECT_EQ(RestoreKsfFiles(&image, m.c_str(), b.c_str()), 21u);
  EXPECT_EQ(RestoreKsfFiles(&image, b.c_str(), m.c_str()), 21u);
  EXPECT_FALSE(std::filesystem::exists(m));
  EXPECT_EQ(ReadBytes(elsewhere), old);
}

// A process killed while restoring leaves each file absent or whole.
TEST_F(StoreTest, KillMidRestore) {
  // A large image stretches each write, which makes it likelier that the kill lands inside one.
  Bytes img = Pattern(1500000, 7);
  std::string m = Ksf("k.ksf"), b = Ksf("k_backup.ksf");
  for (int round = 0; round < 12; round++) {
    unlink(m.c_str());
    unlink(b.c_str());
    pid_t pid = dtest::Child([&] {
      ProxyBytes image = Rec(img);
      for (;;) {
        unlink(m.c_str());
        unlink(b.c_str());
        if (RestoreKsfFiles(&image, m.c_str(), b.c_str()) != 0) return 1;
      }
    });
    // The delay grows from 2 ms in round 0 to 35 ms in round 11, so kills fall at different points
    // of the child's loop.
    usleep(static_cast<useconds_t>(2000 + round * 3000));
    dtest::Stop(pid, SIGKILL);
    // Each file is judged alone: one present and the other absent is a permitted outcome.
    for (const std::string &p : {m, b}) {
      if (std::filesystem::exists(p)) {
        EXPECT_EQ(ReadBytes(p), img) << p << " round " << round;
      }
    }
    (void)SecureEraseKsfFile(m.c_str(), b.c_str());
    // The whole directory is checked, so a partly written file under another name would fail the
    // test too.
    EXPECT_TRUE(ListDir(Home()).empty()) << "round " << round;
  }
}

// Missing, empty and oversized files share code 15. The limit is inclusive: 0x200000 bytes (2 MiB)
// are returned, one byte more is refused.
TEST_F(StoreTest, KsfContentSizes) {
  ProxyBytes out = {nullptr, 0};
  EXPECT_EQ(GetKsfContent(&out, 0), 15u) << "missing";
  WriteBytes(Ksf("dravolt.ksf"), {});
  EXPECT_EQ(GetKsfContent(&out, 0), 15u);
  WriteBytes(Ksf("dravolt.ksf"), Bytes(0x200001, 1));
  EXPECT_EQ(GetKsfContent(&out, 0), 15u);
  WriteBytes(Ksf("dravolt.ksf"), Bytes(0x200000, 2));
  ASSERT_EQ(GetKsfContent(&out, 0), 0u);
  EXPECT_EQ(out.length, 0x200000u);
  SecureFreeBytes(&out);
  unlink(Ksf("dravolt.ksf").c_str());
  // A link gets 21, a code of its own, and is not followed.
  ASSERT_EQ(symlink("/etc/hostname", Ksf("dravolt.ksf").c_str()), 0);
  EXPECT_EQ(GetKsfContent(&out, 0), 21u);
  unlink(Ksf("dravolt.ksf").c_str());
}

// A domain-10 data key encrypted in Python under the plain master key opens
// after the wrapped master key is registered; the wrap is refused on another
// device and with any byte changed.
TEST_F(StoreTest, WrappedMasterKeyRegistration) {
  Bytes mk = Pattern(32, 21), dataKey = Pattern(32, 40);
  ASSERT_EQ(DeviceKzrInit(nullptr), 0u);
  Bytes wrapped, protect;
  ASSERT_TRUE(zph::WrapMkForRegistration(mk.data(), mk.size(), &wrapped, &protect));
  // 52 is a 4-byte length, a 16-byte IV and the 32-byte key; 36 is a 4-byte length and a 32-byte
  // HMAC.
  ASSERT_EQ(wrapped.size(), 52u);
  ASSERT_EQ(protect.size(), 36u);
  ProxyBytes w = Rec(wrapped), p = Rec(protect);
  // The same records are accepted in the group domain right after, so this refusal is due to the
  // domain alone.
  EXPECT_EQ(RegisterMkCipherText(&w, &p, PROXY_PSK_DOMAIN, 10), 1u);
  ASSERT_EQ(RegisterMkCipherText(&w, &p, PROXY_GROUP_DOMAIN, 10), 0u);
  ExpectDataKeyOpens(mk, dataKey);
  KzrFinalize();
  EXPECT_EQ(EraseDeviceKsf(), 0);
  EXPECT_TRUE(DeviceFiles().empty());
  // Every changed byte is refused.
  for (size_t i = 0; i < wrapped.size() + protect.size(); i++) {
    // A fresh store each time means id 10 is free, so a refusal can't come from an id already in
    // use.
    ASSERT_EQ(DeviceKzrInit(nullptr), 0u);
    Bytes w2 = wrapped, p2 = protect;
    if (i < w2.size()) {
      w2[i] ^= 0x01;
    } else {
      p2[i - w2.size()] ^= 0x80;
    }
    ProxyBytes wr = Rec(w2), pr = Rec(p2);
    EXPECT_NE(RegisterMkCipherText(&wr, &pr, PROXY_GROUP_DOMAIN, 10), 0u) << "byte " << i;
    KzrFinalize();
    EXPECT_EQ(EraseDeviceKsf(), 0);
  }
  // Another device.
  ASSERT_TRUE(zph::KmSwapDeviceSecret());
  ASSERT_EQ(DeviceKzrInit(nullptr), 0u);
  // These are the unchanged records that registered above; the device secret is the one thing that
  // differs.
  EXPECT_NE(RegisterMkCipherText(&w, &p, PROXY_GROUP_DOMAIN, 10), 0u);
  KzrFinalize();
  EXPECT_EQ(EraseDeviceKsf(), 0);
  EXPECT_TRUE(DeviceFiles().empty());
  ExpectNoSecretInLogs({mk, dataKey});
}

// The wrap as the stand-in's README describes it, made in Python from the
// device secret file alone, registers and serves the same data key.
const char kWrapPy[] = R"(
import hashlib, hmac, os, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
secret = open(sys.argv[1], 'rb').read()
key = bytes.fromhex(sys.argv[2])
enc = hmac.new(secret, b'group-key enc', hashlib.sha256).digest()
mac = hmac.new(secret, b'group-key mac', hashlib.sha256).digest()
iv = os.urandom(16)
c = Cipher(algorithms.AES(enc), modes.CTR(iv)).encryptor()
wrapped = struct.pack('<I', len(key)) + iv + c.update(key) + c.finalize()
protect = struct.pack('<I', 32) + hmac.new(mac, wrapped, hashlib.sha256).digest()
print(wrapped.hex(), protect.hex())
)";

TEST_F(StoreTest, WrapMadeInPythonFromTheSecretFile) {
  Bytes mk = Pattern(32, 61), dataKey = Pattern(32, 62);
  ASSERT_EQ(DeviceKzrInit(nullptr), 0u);  // the TA makes its device secret
  // Must follow DeviceKzrInit, since the script reads the secret file which that call brings into
  // being.
  std::string out = Python(kWrapPy, {zph::KmSecretPath(), Hex(mk)});
  ASSERT_NE(out, "ERROR");
  std::istringstream in(out);
  std::string wHex, pHex;
  in >> wHex >> pHex;
  Bytes wrapped = Unhex(wHex), protect = Unhex(pHex);
  ProxyBytes w = Rec(wrapped), p = Rec(protect);
  ASSERT_EQ(RegisterMkCipherText(&w, &p, PROXY_GROUP_DOMAIN, 10), 0u);
  ExpectDataKeyOpens(mk, dataKey);
  KzrFinalize();
  EXPECT_EQ(EraseDeviceKsf(), 0);
  ExpectNoSecretInLogs({mk, dataKey});
}

// ASSERT stops at the first bad cycle, so the number printed is the cycle that left something
// behind.
TEST_F(StoreTest, ThousandTaCycles) {
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(DeviceKzrInit(nullptr), 0u) << i;
    KzrFinalize();
    ASSERT_EQ(EraseDeviceKsf(), 0) << i;
    ASSERT_TRUE(DeviceFiles().empty()) << i;
  }
}

// Each cycle opens the PSK store anew (reads both copies, derives the root
// master key, decrypts) and closes it. The store is made with a root-key
// derivation of one iteration: the cycles judge what opening and closing
// leave behind, and the default 10000 iterations (the other tests' stores)
// made nearly all of the time, minutes under emulation.
TEST_F(StoreTest, ThousandPskCycles) {
  // Restores the default from a destructor, so that it also happens when an ASSERT returns early;
  // otherwise later tests would create their stores with one iteration.
  struct DefaultRootKeyCfg {
    ~DefaultRootKeyCfg() {
      KzrRootKeyCfg d = {3650, 10000, {}};
      (void)KzrSetDefaultRootKeyCfg(&d);
    }
  } keep;
  KzrRootKeyCfg one = {3650, 1, {}};
  // Has to precede EncryptPskOk, which creates the store.
  ASSERT_EQ(KzrSetDefaultRootKeyCfg(&one), 0u);
  Bytes psk = Pattern(64, 3);
  Bytes cipher = EncryptPskOk(psk);
  // With the encryption above, 999 decryptions make a thousand openings.
  for (int i = 0; i < 999; i++) {
    ASSERT_EQ(DecryptPskOk(cipher), psk) << i;
  }
  ExpectNoSecretInLogs({psk});
}

// A cycle killed with SIGKILL while it writes, then the next cycle: no
// transient store file remains.
TEST_F(StoreTest, KilledCycleLeavesNoTransientFile) {
  for (int round = 0; round < 6; round++) {
    pid_t pid = dtest::Child([] {
      Bytes mk = Pattern(32, 1);
      // The child loops until it is killed; the return codes are reached when opening or wrapping
      // fails.
      for (uint32_t id = 1;; id++) {
        if (DeviceKzrInit(nullptr) != 0) return 1;
        Bytes w, p;
        if (!zph::WrapMkForRegistration(mk.data(), mk.size(), &w, &p)) return 2;
        ProxyBytes wr = Rec(w), pr = Rec(p);
        (void)RegisterMkCipherText(&wr, &pr, PROXY_GROUP_DOMAIN, id);
        KzrFinalize();
        (void)EraseDeviceKsf();
      }
    });
    // Delays run from 5 ms in round 0 to 40 ms in round 5.
    usleep(static_cast<useconds_t>(5000 + round * 7000));
    dtest::Stop(pid, SIGKILL);
    // Opening must succeed over whatever the killed child left, and the erase that follows must
    // clear it.
    ASSERT_EQ(DeviceKzrInit(nullptr), 0u) << "round " << round;
    KzrFinalize();
    EXPECT_EQ(EraseDeviceKsf(), 0);
    EXPECT_TRUE(DeviceFiles().empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace coretest
