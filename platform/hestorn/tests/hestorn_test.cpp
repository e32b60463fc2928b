// Image signature check, RSA primitives and the file digest service.
#include "hestorn_fixture.h"
#include "sim_wait.h"

#include <functional>
#include <thread>

namespace {

using namespace hestorn_test;

class HestornTest : public HestornFixture {};

TEST_F(HestornTest, ValidImagesPassAndOpensslAgrees)
{
    // require is the PSS setting of the device and want the result of soc_verify. The refused row
    // is a matter of that setting alone: its signature is valid.
    struct {
        const char *what;
        const Key *sub;
        bool pss;
        u32 require;
        int want;
    } cases[] = {
        {"PSS, 2048-bit sub-key", &Keys::get().sub2048, true, 1, 0},
        {"PSS, 4096-bit sub-key", &Keys::get().sub4096, true, 1, 0},
        {"PKCS #1 v1.5 while PSS is required", &Keys::get().sub2048, false, 1, -1},
        {"PKCS #1 v1.5 allowed", &Keys::get().sub4096, false, 0, 0},
        {"PSS also when not required", &Keys::get().sub2048, true, 0, 0},
    };
    for (const auto &c : cases) {
        require_pss(c.require);
        ImageSpec s;
        s.sub = c.sub;
        s.pss = c.pss;
        std::vector<u8> img = build_image(s);
        EXPECT_EQ(c.want, verify(img)) << c.what;
        u32 klen = (u32)c.sub->n.size();
        std::vector<u8> code(img.begin() + 0x2000, img.end());
        std::vector<u8> sig(img.begin() + 0xE00, img.begin() + 0xE00 + klen);
        // Expected to hold in every row, the refused one included, which shows that the signatures
        // themselves are well made.
        EXPECT_TRUE(openssl_verifies(*c.sub, code, sig, c.pss)) << c.what;
    }
}

TEST_F(HestornTest, BrokenImagesAreRefused)
{
    const std::vector<u8> good = build_image(ImageSpec());
    // The unedited image has to pass first, or the refusals below would prove nothing about the
    // edits.
    ASSERT_EQ(0, verify(good));
    // Both helpers return an edit that captures its arguments by value, because it runs after the
    // helper has returned.
    auto flip = [](size_t off) { return [off](std::vector<u8> &i) { i[off] ^= 0x01; }; };
    auto word = [](size_t off, u32 v) { return [off, v](std::vector<u8> &i) { put32(i, off, v); }; };
    // Each row breaks one thing. Code length 100 disagrees with the 24 + 5000 = 5024 bytes
    // present; sub-key length 384 is neither 256 nor 512; the flipped root exponent byte also
    // changes the key hash compared with the fuses; salt 20 in the word contradicts a signature
    // made with salt 32.
    struct {
        const char *what;
        std::function<void(std::vector<u8> &)> edit;
    } cases[] = {
        {"preamble", word(0, 0x55AA55AB)},
        {"header magic", word(0x4B8, 0)},
        {"code length", word(0x45C, 100)},
        {"code hash", flip(0x2C)},
        {"code changed", flip(0x2000 + 30)},
        {"certificate offset", word(0x4C, 0x600)},
        {"code offset", word(0x458, 0x2100)},
        {"code signature offset", word(0x460, 0xF00)},
        {"hash algorithm", word(0x50, alg_word(true, 32) | 1)},
        {"padding scheme 2", word(0x50, (2U << 16) | (32U << 22))},
        {"root key length", word(0x54, 256)},
        {"root key not the fused one", flip(0x58 + 7)},
        {"root exponent", flip(0x455)},
        {"certificate signature", flip(0x500 + 24 + 2 * 256 + 100)},
        {"certificate body", flip(0x500 + 30)},
        {"certificate signature length", word(0x500 + 20, 256)},
        {"sub-key length", word(0x500 + 16, 384)},
        {"code signature", flip(0xE00 + 10)},
        {"salt length in the word", word(0x50, alg_word(true, 20))},
    };
    for (const auto &c : cases) {
        // A fresh copy for each row, so that edits do not add up.
        std::vector<u8> img = good;
        c.edit(img);
        EXPECT_EQ(-1, verify(img)) << c.what;
    }
    // Code length 0 agrees with the image size, 0x2000 - 0x2000, so comparing the two lengths
    // alone would not refuse this image.
    std::vector<u8> exact(good.begin(), good.begin() + 0x2000);
    put32(exact, 0x45C, 0);
    EXPECT_EQ(-1, verify(exact)) << "image of exactly 0x2000 bytes";
    EXPECT_EQ(-1, verify(std::vector<u8>(0x1FFF, 0))) << "too short";
    EXPECT_EQ(-1, sym<decltype(&soc_verify)>("soc_verify")(0, 1, nullptr, 0x3000));
    EXPECT_EQ(-1, verify(good, 1, 2)) << "device 2";
}

TEST_F(HestornTest, ShortCodeIsRefusedBeforeItsVersionRecordIsRead)
{
    std::vector<u8> good = build_image(ImageSpec());
    // 23 is the longest length still refused, one below the 24 bytes of the version record.
    for (u32 len : {1u, 10u, 23u}) {
        // A well-formed header over a code too short for its version record.
        std::vector<u8> img(good.begin(), good.begin() + 0x2000 + len);
        put32(img, 0x45C, len);
        // The hash is made to fit the shortened code, which leaves the length as the only fault.
        std::vector<u8> h = sha256(std::vector<u8>(img.begin() + 0x2000, img.end()));
        memcpy(img.data() + 0x2C, h.data(), 32);
        // With the check disabled a well-formed image would be accepted, so a refusal here has to
        // come from pre_package_check.
        hw_efuse_set_enable(ef, 0);
        EXPECT_EQ(-1, verify(img)) << len;
        EXPECT_TRUE(sim_printk_contains("pre package check fail, code len")) << len;
    }
}

TEST_F(HestornTest, CategoryRevocationTagsAndCounters)
{
    // Sub-key 33 maps to bit 33 % 32 = 1, so mask 0x2 revokes it and mask 0x8, which is bit 3,
    // does not. Counter 0x7 has bit 2 as its highest, so nv_cnt 2 fails and 3 passes; 32 is above
    // the limit of 31 whatever the fuses hold.
    struct {
        const char *what;
        ImageSpec spec;
        u32 img_id;
        u32 revoke;
        int want;
    } cases[] = {
        {"category differs", [] { ImageSpec s; s.category = 8; return s; }(), 1, 0, -1},
        {"sub-key 33 against bit 1", [] { ImageSpec s; s.sub_id = 33; return s; }(), 1, 0x2, -1},
        {"sub-key 33, bit 1 clear", [] { ImageSpec s; s.sub_id = 33; return s; }(), 1, 0x8, 0},
        {"tag of another id", [] { ImageSpec s; s.tag = "tschfw"; return s; }(), 1, 0, -1},
        {"matching tag id 0", [] { ImageSpec s; s.tag = "tschfw"; return s; }(), 0, 0, 0},
        {"unknown image id", ImageSpec(), 3, 0, -1},
        {"tag with a longer tail", [] { ImageSpec s; s.tag = "tolvane2"; return s; }(), 1, 0, -1},
        {"nv_cnt 2 against fused 0x7", [] { ImageSpec s; s.nv_cnt = 2; return s; }(), 1, 0, -1},
        {"nv_cnt 3 against fused 0x7", [] { ImageSpec s; s.nv_cnt = 3; return s; }(), 1, 0, 0},
        {"nv_cnt 32", [] { ImageSpec s; s.nv_cnt = 32; return s; }(), 1, 0, -1},
    };
    for (const auto &c : cases) {
        // The mask is read from the fuses during each check, so it can change between rows without
        // reloading the module.
        hw_efuse_set_revoke(ef, c.revoke);
        EXPECT_EQ(c.want, verify(build_image(c.spec), c.img_id)) << c.what;
    }
    // soc_verify returns -1 for every refusal; only the log shows that the tag, the image id and
    // the counter were the causes.
    EXPECT_TRUE(sim_printk_contains("image tag and id[1] not match."));
    EXPECT_TRUE(sim_printk_contains("image id[3] not found."));
    EXPECT_TRUE(sim_printk_contains("nv_cnt(2) <= efuse_bit_pos(2)"));
}

TEST_F(HestornTest, BlankEfuseAcceptsWellFormedImagesUnchecked)
{
    // The image is wrong in three ways for an enabled chip: nv_cnt is not above bit 2, the
    // category is not 7, and the code signature is damaged below.
    ImageSpec s;
    s.nv_cnt = 0;
    s.category = 99;
    std::vector<u8> img = build_image(s);
    img[0xE00 + 3] ^= 0xFF;
    EXPECT_EQ(-1, verify(img));
    hw_efuse_set_enable(ef, 0);
    EXPECT_EQ(0, verify(img));
    EXPECT_TRUE(sim_printk_contains("ef compare position is blank, verify pass. (dev_id=0)"));
    // A payload byte, so the code no longer matches the hash in the header, which is compared
    // before the fuses are read.
    img[0x2000 + 40] ^= 1;
    EXPECT_EQ(-1, verify(img)) << "the code hash is still checked";
    // A root-key hash of all zeros is refused while the check is enabled.
    hw_efuse_set_enable(ef, 1);
    u8 zero[32] = {0};
    hw_efuse_fuse_root_hash(ef, zero);
    EXPECT_EQ(-1, verify(build_image(ImageSpec())));
    EXPECT_TRUE(sim_printk_contains("rotpk all zero"));
}

TEST_F(HestornTest, DeviceOneUsesItsOwnWindowAndCounter)
{
    // SetUp prepares device 0 only, so device 1 needs its own hash, enable word and category.
    hw_efuse ef1 = hw_efuse_create(1);
    std::vector<u8> h = root_key_hash();
    hw_efuse_fuse_root_hash(ef1, h.data());
    hw_efuse_set_enable(ef1, 1);
    hw_efuse_set_category(ef1, 7);
    ImageSpec s;
    s.nv_cnt = 0;
    // The same image gives opposite results: counter 0 on device 1 sets no lower bound, while 0x7
    // on device 0 asks for at least 3.
    EXPECT_EQ(0, verify(build_image(s), 1, 1)) << "device 1 counter 0 accepts nv_cnt 0";
    EXPECT_EQ(-1, verify(build_image(s), 1, 0)) << "device 0 counter 0x7";
}

class HestornLoadTest : public HestornFixture {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which reads the flag to decide whether to load the
        // module.
        load_hestorn = false;
        HestornFixture::SetUp();
    }
};

TEST_F(HestornLoadTest, UnreadableCounterRefusesEveryCheckedImage)
{
    // Set before the load, because the module reads the counters at that time and keeps the
    // result.
    sym<decltype(&gastwyn_set_fail)>("gastwyn_set_fail")(0, -EIO);
    // The load succeeds although a counter could not be read; the effect shows only when an image
    // is checked.
    ASSERT_EQ(0, sim_module_load("hestorn"));
    EXPECT_TRUE(sim_printk_contains("Do not get valid nvcnt. (dev_id=0; ret=-5)"));
    std::vector<u8> img = build_image(ImageSpec());
    EXPECT_EQ(-1, verify(img));
    EXPECT_TRUE(sim_printk_contains("Nvcnt value is invalid. (dev_id=0)"));
    // With the check disabled the function returns before it looks at the counter, so the same
    // image passes.
    hw_efuse_set_enable(ef, 0);
    EXPECT_EQ(0, verify(img));
}

TEST_F(HestornLoadTest, OneDeviceBoardReadsOneCounter)
{
    // Bit 5 clear means one device, so the reader thread makes a single counter call.
    hw_sysctrl_set_boot_cfg(sysctrl, 0);
    ASSERT_EQ(0, sim_module_load("hestorn"));
    EXPECT_EQ(1u, sym<decltype(&gastwyn_calls)>("gastwyn_calls")());
}

TEST_F(HestornLoadTest, TimedOutLoadWaitsForTheReader)
{
    // Holds the reader inside its counter call, so the semaphore is not raised within the time
    // limit.
    sym<decltype(&gastwyn_hold)>("gastwyn_hold")();
    // Starts at 1 to mean that the load has not returned yet.
    std::atomic<int> rc{1};
    sim_time_hold(false);
    // The load runs in a thread of its own, since it blocks until the reader is released further
    // down.
    std::thread loader([&] { rc = sim_module_load("hestorn"); });
    // The load gives up after 1250 jiffies, then waits for the held read.
    for (simtest::deadline d; d.running() && !sim_printk_contains("Get nvcnt timeout");)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(sim_printk_contains("Get nvcnt timeout"));
    // After the timeout the loader sits in kthread_stop, which returns only when the reader thread
    // has ended.
    EXPECT_EQ(1, rc.load()) << "still waiting for the reader";
    // Must come before the join: while the reader is held, the load cannot return.
    sym<decltype(&gastwyn_release)>("gastwyn_release")();
    loader.join();
    sim_time_hold(true);
    // The timeout stays the result of the load although the reader finished its call afterwards.
    EXPECT_NE(0, rc.load());
    EXPECT_FALSE(sim_module_loaded("hestorn"));
    EXPECT_EQ(0u, sym<decltype(&gastwyn_waiting)>("gastwyn_waiting")());
}

// ---- primitives --------------------------------------------------------------------
TEST_F(HestornTest, Sha256OfAbc)
{
    u8 d[32];
    u32 len = 0;
    ASSERT_EQ(0, sym<decltype(&pkicms_sha256_string)>("pkicms_sha256_string")((const u8 *)"abc", 3, d, &len));
    EXPECT_EQ(32u, len);
    // Compared with a fixed digest and not with the openssl helper that other tests use.
    EXPECT_EQ(unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), std::vector<u8>(d, d + 32));
}

// Builds a k-byte block: lead_zeros zero bytes, 01, ff bytes of 0xFF, 00, the 19-byte prefix and
// the 32-byte hash. Together that is lead_zeros + ff + 53 bytes, which must not exceed k, because
// k - em.size() is unsigned.
std::vector<u8> pkcs1_block(size_t k, size_t ff, const std::vector<u8> &hash, size_t lead_zeros)
{
    static const u8 di[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<u8> em(lead_zeros, 0);
    em.push_back(0x01);
    em.insert(em.end(), ff, 0xFF);
    em.push_back(0x00);
    em.insert(em.end(), di, di + 19);
    em.insert(em.end(), hash.begin(), hash.end());
    // Fills up on the left with zeros when the parts are shorter than k.
    std::vector<u8> full(k - em.size(), 0);
    full.insert(full.end(), em.begin(), em.end());
    return full;
}

TEST_F(HestornTest, RsaVerifyRefusesMalformedEncodings)
{
    // Argument order: signature and its length, data and its length, modulus and its length, the
    // result word, then the algorithm word.
    auto rv = sym<decltype(&rsa_verify_soc)>("rsa_verify_soc");
    const Key &key = Keys::get().sub2048;
    const size_t k = key.n.size();
    std::vector<u8> data = {'h', 'e', 'l', 'l', 'o'};
    std::vector<u8> h = sha256(data);
    u32 result = 7;
    // 51 is prefix plus hash, 19 + 32. With k = 256 the well-formed row has 256 - 3 - 51 = 202
    // bytes of 0xFF and 1 + 202 + 53 = 256 in all; the second row needs 195 leading zeros for its
    // eight 0xFF bytes.
    struct {
        const char *what;
        std::vector<u8> em;
        int want;
    } cases[] = {
        {"well formed", pkcs1_block(k, k - 3 - 51, h, 1), 0},
        {"eight 0xFF bytes only", pkcs1_block(k, 8, h, k - 3 - 51 - 8 + 1), -1},
        {"shifted right by a zero byte", pkcs1_block(k, k - 4 - 51, h, 2), -1},
        {"wrong digest", pkcs1_block(k, k - 3 - 51, sha256({'x'}), 1), -1},
    };
    for (const auto &c : cases) {
        // Every block starts with a zero byte and is therefore below the modulus, as the raw RSA
        // operation requires.
        std::vector<u8> sig = raw_sign(key, c.em);
        ASSERT_EQ(k, sig.size()) << c.what;
        // 7 is neither of the two expected values, so the check on result also shows that the
        // function wrote it.
        result = 7;
        EXPECT_EQ(c.want, rv(sig.data(), (u32)k, data.data(), (u32)data.size(), key.n.data(), (u32)k, &result, 0))
            << c.what;
        EXPECT_EQ(c.want == 0 ? 1u : 0u, result) << c.what;
        EXPECT_EQ(c.want == 0, openssl_verifies(key, data, sig, false)) << c.what;
    }
    // s >= n is no signature, in either scheme (s = n would give m = 0, and
    // s = n + valid would give the valid block again).
    std::vector<u8> n = key.n;
    for (u32 alg : {0u, alg_word(true, 32)}) {
        EXPECT_EQ(-1, rv(n.data(), (u32)k, data.data(), (u32)data.size(), key.n.data(), (u32)k, &result, alg));
        // All 0xFF is the largest k-byte number and so lies above any modulus of that length.
        std::vector<u8> ff(k, 0xFF);
        EXPECT_EQ(-1, rv(ff.data(), (u32)k, data.data(), (u32)data.size(), key.n.data(), (u32)k, &result, alg));
    }
}

TEST_F(HestornTest, RsaPssChecks)
{
    auto rv = sym<decltype(&rsa_verify_soc)>("rsa_verify_soc");
    const Key &key = Keys::get().sub4096;
    const u32 k = (u32)key.n.size();
    std::vector<u8> data(1000, 0x5A);
    u32 result = 0;
    std::vector<u8> sig32 = sign(key, data, true, 32);
    EXPECT_EQ(0, rv(sig32.data(), k, data.data(), (u32)data.size(), key.n.data(), k, &result, alg_word(true, 32)));
    EXPECT_EQ(1u, result);
    // The signature was made with salt 32, so a word that states 20 has to be refused, and result
    // has to drop from 1 back to 0.
    EXPECT_EQ(-1, rv(sig32.data(), k, data.data(), (u32)data.size(), key.n.data(), k, &result, alg_word(true, 20)));
    EXPECT_EQ(0u, result);
    // Salt 0 is accepted when the word says 0: the expected length comes from the algorithm word
    // and is not fixed at 32.
    std::vector<u8> sig0 = sign(key, data, true, 0);
    EXPECT_EQ(0, rv(sig0.data(), k, data.data(), (u32)data.size(), key.n.data(), k, &result, alg_word(true, 0)));
    // Recover EM with the public operation, damage it, re-sign raw.
    const std::string &d = Keys::get().dir;
    write_file(d + "/s.bin", sig32);
    run("openssl pkeyutl -verifyrecover -pubin -inkey " + key.pub + " -pkeyopt rsa_padding_mode:none -in " + d +
        "/s.bin -out " + d + "/em.out");
    std::vector<u8> em = read_file(d + "/em.out");
    ASSERT_EQ(k, em.size());
    std::vector<u8> bad = em;
    // A PSS block ends in the trailer byte 0xBC; any other value there is an encoding error.
    bad[k - 1] = 0xBD;
    std::vector<u8> s1 = raw_sign(key, bad);
    EXPECT_EQ(-1, rv(s1.data(), k, data.data(), (u32)data.size(), key.n.data(), k, &result, alg_word(true, 32)));
    EXPECT_TRUE(sim_printk_contains("rsa pss verify flag error! "));
    bad = em;
    // The data block is masked by XOR with a mask derived from the hash field, so a bit flipped at
    // byte 5 comes out at byte 5 after unmasking. With k = 512 and salt 32 the data block has 512
    // - 32 - 1 = 479 bytes, of which the first 446 must be zero.
    bad[5] ^= 0x01;  // a non-zero byte in DB's zero run
    std::vector<u8> s2 = raw_sign(key, bad);
    EXPECT_EQ(-1, rv(s2.data(), k, data.data(), (u32)data.size(), key.n.data(), k, &result, alg_word(true, 32)));
    EXPECT_FALSE(openssl_verifies(key, data, s2, true));
}

// ---- file digest ----------------------------------------------------------------
class HestornFileTest : public HestornFixture {
protected:
    // Fetches the module's file operations and runs one digest over len bytes from off; with_ops
    // false passes a null table.
    int digest(const char *name, u64 off, u64 len, std::vector<u8> *out, bool with_ops = true)
    {
        pkicms_file_ops ops{};
        EXPECT_EQ(0, sym<decltype(&set_local_file_operations)>("set_local_file_operations")(&ops));
        // Cleared before each call, so a digest left by an earlier one cannot pass for a new
        // result.
        out->assign(32, 0);
        return sym<decltype(&pkicms_calc_digest)>("pkicms_calc_digest")(name, off, len, out->data(), 32,
                                                                        with_ops ? &ops : nullptr);
    }
    std::string sha256sum(const std::string &path, u64 off, u64 len)
    {
        // tail counts bytes from 1, so offset 777 becomes +778. head then limits the range to len
        // bytes.
        std::string out = capture("tail -c +" + std::to_string(off + 1) + " " + path + " | head -c " +
                                  std::to_string(len) + " | sha256sum");
        // sha256sum prints 64 hex digits followed by a file name; only the digits are kept.
        return out.substr(0, 64);
    }
    static std::string hex(const std::vector<u8> &v)
    {
        std::string s;
        char b[3];
        for (u8 c : v) {
            snprintf(b, sizeof(b), "%02x", c);
            s += b;
        }
        return s;
    }
};

TEST_F(HestornFileTest, DigestOfRangesEqualsSha256sum)
{
    // 9 MiB plus 12345 bytes = 9449529, so the file does not end on a MiB boundary.
    const u64 size = (9ULL << 20) + 12345;
    std::vector<u8> data(size);
    // The bytes vary with their position, so a range read from a wrong offset gives another
    // digest.
    for (u64 i = 0; i < size; i++)
        data[i] = (u8)((i * 2654435761ULL) >> 13);
    std::string path = root.dir() + "/pkg.bin";
    write_file(path, data);
    // Whole file, all but the first byte, 4 MiB from offset 4 MiB, a short range at an odd offset,
    // and the last byte alone.
    struct {
        u64 off, len;
    } cases[] = {{0, size}, {1, size - 1}, {4ULL << 20, 4ULL << 20}, {777, 100}, {size - 1, 1}};
    std::vector<u8> out;
    for (const auto &c : cases) {
        // The module is given "/pkg.bin" for the file that the test wrote below root.dir().
        ASSERT_EQ(0, digest("/pkg.bin", c.off, c.len, &out)) << c.off << "+" << c.len;
        EXPECT_EQ(sha256sum(path, c.off, c.len), hex(out)) << c.off << "+" << c.len;
    }
    // The second row asks for size bytes from offset 10, which is 10 more than the file holds: a
    // range cut short is an error, not a shorter digest.
    struct {
        const char *what;
        const char *name;
        u64 off, len;
        bool ops;
        int want;
    } bad[] = {
        {"length 0", "/pkg.bin", 0, 0, true, -EIO},
        {"file ends inside the range", "/pkg.bin", 10, size, true, -EIO},
        {"offset past the end", "/pkg.bin", size + 1, 10, true, -EIO},
        {"no such file", "/none.bin", 0, 10, true, -EIO},
        {"no operations", "/pkg.bin", 0, 10, false, -EINVAL},
    };
    for (const auto &b : bad)
        EXPECT_EQ(b.want, digest(b.name, b.off, b.len, &out, b.ops)) << b.what;
    std::string longname(300, 'a');
    // A name of 300 characters fails with -ENOMEM, unlike a missing file, which gives -EIO.
    EXPECT_EQ(-ENOMEM, digest(longname.c_str(), 0, 1, &out));
}

TEST_F(HestornFileTest, LocalOperations)
{
    write_file(root.dir() + "/f.bin", std::vector<u8>(100, 7));
    pkicms_file_ops ops{};
    ASSERT_EQ(0, sym<decltype(&set_local_file_operations)>("set_local_file_operations")(&ops));
    EXPECT_EQ(-EINVAL, sym<decltype(&set_local_file_operations)>("set_local_file_operations")(nullptr));
    struct file *fp = ops.open("/f.bin");
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(-EOPNOTSUPP, ops.seek(fp, 0, SEEK_CUR));
    // The file has 100 bytes, so a target of 101 lies past the end and is refused.
    EXPECT_EQ(-EINVAL, ops.seek(fp, 101, SEEK_SET));
    EXPECT_EQ(90, ops.seek(fp, 90, SEEK_SET));
    EXPECT_EQ(90, ops.cur_offset(fp));
    u8 buf[20];
    u32 got = 0;
    // 10 bytes are left after offset 90. read returns 0 for such a short read and puts the real
    // count in got.
    EXPECT_EQ(0, ops.read(fp, buf, 20, &got)) << "short read at the end";
    EXPECT_EQ(10u, got);
    // The comma expression first seeks back to 0, so all 20 bytes are there and read returns 1.
    EXPECT_EQ(1, (ops.seek(fp, 0, SEEK_SET), ops.read(fp, buf, 20, &got)));
    ops.release(fp);
    EXPECT_EQ(0, ops.cur_offset(nullptr));
    EXPECT_EQ(nullptr, ops.open("/missing"));
}

TEST_F(HestornFileTest, SecurityCheckFlag)
{
    auto flag = sym<decltype(&pkicms_get_sec_check_enable_flag)>("pkicms_get_sec_check_enable_flag");
    // Starts as neither 0 nor 1, which shows that the call writes the flag.
    u32 f = 9;
    EXPECT_EQ(0, flag(&f));
    EXPECT_EQ(1u, f);
    hw_efuse_set_enable(ef, 0);
    EXPECT_EQ(0, flag(&f));
    EXPECT_EQ(0u, f);
    // Takes the register bank away, so the enable word can no longer be read.
    hw_regbank_destroy(ef.ctl);
    f = 0;
    EXPECT_EQ(-EIO, flag(&f)) << "unreadable";
    // f was 0 before the call: on a read error the flag is set to 1, so a caller that ignores the
    // error still sees the check as enabled.
    EXPECT_EQ(1u, f);
}

}  // namespace
