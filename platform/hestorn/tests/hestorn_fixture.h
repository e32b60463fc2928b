/*
 * Builds signed firmware images and a simulated machine on which soc_verify accepts them. One set
 * of RSA keys is created on first use and shared by the whole test program; build_image signs a
 * certificate with the root key and the code with a sub-key, and the fixture fuses the hash of
 * that same root key. The defaults of ImageSpec and the values set in SetUp belong together, so
 * changing one side alone makes good images fail. The openssl helpers exchange data through fixed
 * file names in the key directory and must not run in parallel. The models are set up before the
 * module under test is loaded, because its load reads the boot configuration and the counters.
 */
#pragma once
// Shared fixture of the image check tests: keys and signatures made with
// the openssl command line at test time, signed images built from them, and
// the eFuse, boot configuration and counter models.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <algorithm>
#include <vector>

#include "fendrell_ctl.h"

#include <hw/efuse.h>
#include <hw/sysctrl.h>
#include <sim/kernel.h>

#include "gastwyn.h"
#include "hestorn.h"
#include "yarlow.h"

namespace hestorn_test {

using fendrell_test::sym;
using fendrell_test::TempRoot;

// Returns the status of std::system, 0 when the command succeeded; its output is discarded.
inline int run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<u8> read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string &p, const std::vector<u8> &d)
{
    std::ofstream f(p, std::ios::binary);
    f.write((const char *)d.data(), (std::streamsize)d.size());
}
inline std::string capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}
// Converts two digits at a time; an odd last digit is dropped, so "abc" gives the single byte
// 0xab.
inline std::vector<u8> unhex(const std::string &h)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((u8)std::stoi(h.substr(i, 2), nullptr, 16));
    return v;
}

// An RSA key pair as two files for the openssl commands, plus the modulus as the bytes that go
// into an image.
struct Key {
    std::string pem;
    std::string pub;
    std::vector<u8> n;  // big-endian, key-length bytes
};

// Keys made once per test program.
class Keys {
public:
    // The local static is built on the first call and destroyed at program exit, which removes the
    // key directory.
    static Keys &get()
    {
        static Keys k;
        return k;
    }
    std::string dir;
    Key root, sub2048, sub4096;

private:
    Keys()
    {
        char tmpl[] = "/tmp/hestorn_keys.XXXXXX";
        dir = mkdtemp(tmpl);
        root = make("root", 4096);
        sub2048 = make("sub2048", 2048);
        sub4096 = make("sub4096", 4096);
    }
    ~Keys()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Works on the dir member, because the constructor is still running: a helper that calls
    // Keys::get() would enter the initialisation of the static again.
    Key make(const std::string &name, int bits)
    {
        Key k;
        k.pem = dir + "/" + name + ".pem";
        k.pub = dir + "/" + name + ".pub";
        run("openssl genrsa -out " + k.pem + " " + std::to_string(bits));
        run("openssl rsa -in " + k.pem + " -pubout -out " + k.pub);
        std::string m = capture("openssl rsa -in " + k.pem + " -noout -modulus");
        // openssl prints "Modulus=" and the hex digits on one line; the part after the equals sign
        // is kept and the line end removed before unhex.
        size_t eq = m.find('=');
        std::string hex = m.substr(eq + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
            hex.pop_back();
        k.n = unhex(hex);
        return k;
    }
};

// Signs data with key (PSS salt 32 when pss) through the openssl command line.
inline std::vector<u8> sign(const Key &key, const std::vector<u8> &data, bool pss, int salt = 32)
{
    // Each call overwrites in.bin and sig.bin, so one signature must be read back before the next
    // is made.
    const std::string &d = Keys::get().dir;
    write_file(d + "/in.bin", data);
    std::string opts = pss ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + std::to_string(salt) : "";
    run("openssl dgst -sha256 -sign " + key.pem + opts + " -out " + d + "/sig.bin " + d + "/in.bin");
    return read_file(d + "/sig.bin");
}
// openssl's own verdict on a signature.
inline bool openssl_verifies(const Key &key, const std::vector<u8> &data, const std::vector<u8> &sig, bool pss,
                             int salt = 32)
{
    const std::string &d = Keys::get().dir;
    write_file(d + "/vin.bin", data);
    write_file(d + "/vsig.bin", sig);
    std::string opts = pss ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + std::to_string(salt) : "";
    // openssl exits with 0 only for a signature that verifies, so the status serves as the
    // verdict.
    return run("openssl dgst -sha256 -verify " + key.pub + opts + " -signature " + d + "/vsig.bin " + d +
               "/vin.bin") == 0;
}
// Raw RSA of a full-length block with the private key (no padding: the
// private-key operation of a raw decryption).
inline std::vector<u8> raw_sign(const Key &key, const std::vector<u8> &em)
{
    const std::string &d = Keys::get().dir;
    write_file(d + "/em.bin", em);
    run("openssl pkeyutl -decrypt -inkey " + key.pem + " -pkeyopt rsa_padding_mode:none -in " + d + "/em.bin -out " + d +
        "/raw.bin");
    return read_file(d + "/raw.bin");
}
// Hashes with openssl and not with pkicms_sha256_string, so the expected values do not depend on
// the module under test.
inline std::vector<u8> sha256(const std::vector<u8> &data)
{
    const std::string &d = Keys::get().dir;
    write_file(d + "/h.bin", data);
    run("openssl dgst -sha256 -binary -out " + d + "/h.out " + d + "/h.bin");
    return read_file(d + "/h.out");
}

// Counterpart of rd32 in the module: same CPU byte order, any alignment. The caller must make sure
// that off + 4 lies within the vector.
inline void put32(std::vector<u8> &b, size_t off, u32 v) { memcpy(b.data() + off, &v, 4); }

// The defaults describe an image that the fixture's device 0 accepts: category 7 equals the fused
// one, "tolvane" is the tag of image id 1, and nv_cnt 5 lies above bit 2, the highest in counter
// 0x7.
struct ImageSpec {
    // Null selects the 2048-bit sub-key.
    const Key *sub = nullptr;
    bool pss = true;      // code signature and certificate scheme
    // Changes the algorithm words only. build_image signs with salt 32 in any case, so another
    // value makes word and signature disagree.
    u32 salt_word = 32;   // salt length in the algorithm words
    u32 category = 7;
    u32 sub_id = 3;
    const char *tag = "tolvane";
    u32 nv_cnt = 5;
    size_t payload = 5000;
};

// alg_word(true, 32) is 0x00010000 | 0x08000000 = 0x08010000. Without PSS the word is 0 and the
// salt is ignored.
inline u32 alg_word(bool pss, u32 salt) { return pss ? (1U << 16) | (salt << 22) : 0; }

inline std::vector<u8> build_image(const ImageSpec &s)
{
    const Key &root = Keys::get().root;
    const Key &sub = s.sub ? *s.sub : Keys::get().sub2048;
    u32 klen = (u32)sub.n.size();
    std::vector<u8> code(24 + s.payload);
    put32(code, 0, 0x3A3AAA33);
    // The tag field is 16 bytes, zero-padded (the vector starts zeroed).
    const size_t tag_len = strnlen(s.tag, 16);
    std::copy(s.tag, s.tag + tag_len, code.begin() + 4);
    put32(code, 20, s.nv_cnt);
    for (size_t i = 24; i < code.size(); i++)
        code[i] = (u8)(i * 13);
    std::vector<u8> img(0x2000 + code.size(), 0);
    put32(img, 0, 0x55AA55AA);
    // Taken once the version record and payload are complete; a later change to code would no
    // longer match the header.
    std::vector<u8> h = sha256(code);
    memcpy(img.data() + 0x2C, h.data(), 32);
    put32(img, 0x4C, 0x500);
    put32(img, 0x50, alg_word(s.pss, s.salt_word));
    put32(img, 0x54, 512);
    memcpy(img.data() + 0x58, root.n.data(), 512);
    // Last three bytes of the root exponent field, which runs from 0x258 to 0x457; the bytes
    // before them stay 0.
    img[0x455] = 0x01;
    img[0x456] = 0x00;
    img[0x457] = 0x01;
    put32(img, 0x458, 0x2000);
    put32(img, 0x45C, (u32)code.size());
    put32(img, 0x460, 0xE00);
    put32(img, 0x4B8, 0x33CC33CC);
    // Sub-key certificate.
    size_t c = 0x500;
    put32(img, c + 4, alg_word(s.pss, s.salt_word));
    put32(img, c + 8, s.category);
    put32(img, c + 12, s.sub_id);
    put32(img, c + 16, klen);
    put32(img, c + 20, 512);
    memcpy(img.data() + c + 24, sub.n.data(), klen);
    img[c + 24 + 2 * klen - 3] = 0x01;
    img[c + 24 + 2 * klen - 2] = 0x00;
    img[c + 24 + 2 * klen - 1] = 0x01;
    // Copied out after all fields are set, since the signature covers them. With a 256-byte
    // sub-key that is 536 bytes, and the signature lands at 0x500 + 536 = 0x718.
    std::vector<u8> cert(img.begin() + c, img.begin() + c + 24 + 2 * klen);
    std::vector<u8> cs = sign(root, cert, s.pss);
    memcpy(img.data() + c + 24 + 2 * klen, cs.data(), cs.size());
    std::vector<u8> sig = sign(sub, code, s.pss);
    memcpy(img.data() + 0xE00, sig.data(), sig.size());
    memcpy(img.data() + 0x2000, code.data(), code.size());
    return img;
}

// Hash of the root key as the eFuses hold it.
inline std::vector<u8> root_key_hash()
{
    // Same 1024 bytes as efuse_hash_check hashes: modulus, then the exponent field ending in 01 00
    // 01 at bytes 1021 to 1023.
    std::vector<u8> key(1024, 0);
    memcpy(key.data(), Keys::get().root.n.data(), 512);
    key[1021] = 0x01;
    key[1022] = 0x00;
    key[1023] = 0x01;
    return sha256(key);
}

class HestornFixture : public ::testing::Test {
protected:
    // Makes the keys before the first test of a suite; later suites find them ready.
    static void SetUpTestSuite() { Keys::get(); }
    void SetUp() override
    {
        sim_reset();
        sysctrl = hw_sysctrl_create(0);
        hw_sysctrl_set_board_id(sysctrl, 0x1);
        // Bit 5 set makes the module read the counters of both devices.
        hw_sysctrl_set_boot_cfg(sysctrl, 0x20);
        ef = hw_efuse_create(0);
        std::vector<u8> h = root_key_hash();
        hw_efuse_fuse_root_hash(ef, h.data());
        hw_efuse_set_enable(ef, 1);
        hw_efuse_set_category(ef, 7);
        hw_efuse_set_revoke(ef, 0);
        ASSERT_EQ(0, sim_module_load("sarnvik"));
        ASSERT_EQ(0, sim_module_load("fendrell"));
        ASSERT_EQ(0, sim_module_load("yarlow"));
        // Counter 0x7 lets device 0 accept nv_cnt 3 and above, while counter 0 on device 1 accepts
        // 0 as well.
        ASSERT_EQ(0, sim_module_load("gastwyn", "nvcnt0=0x7 nvcnt1=0"));
        if (load_hestorn) {
            ASSERT_EQ(0, sim_module_load("hestorn"));
        }
    }
    void TearDown() override { sim_reset(); }
    int verify(const std::vector<u8> &img, u32 img_id = 1, u32 dev = 0)
    {
        return sym<decltype(&soc_verify)>("soc_verify")(dev, img_id, img.data(), (u32)img.size());
    }
    // ASSERT_EQ returns from this helper only; the calling test goes on after a failure here.
    void require_pss(u32 v) { ASSERT_EQ(0, sym<decltype(&devdrv_config_set_pss_cfg)>("devdrv_config_set_pss_cfg")(0, v)); }

    TempRoot root;
    // A derived fixture clears this before calling SetUp when it has to change the models ahead of
    // the module's load.
    bool load_hestorn = true;
    hw_regbank *sysctrl = nullptr;
    hw_efuse ef{};
};

}  // namespace hestorn_test
