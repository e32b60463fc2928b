// The AES round composed into full AES-128 reproduces the FIPS-197 example
// and `openssl enc -aes-128-ecb` (aes_vectors.txt, make_dropout_goldens.py);
// the hardware and portable rounds agree on arbitrary states.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aes_round.h"

namespace {

using aicpu::random::Block128;

Block128 FromHex(const std::string &hex)
{
    Block128 b{};
    for (int i = 0; i < 16; ++i) {
        b.bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return b;
}

std::string ToHex(const Block128 &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b.bytes) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// AES-128 key schedule; SubWord through the last round with a zero state
// would be circular, so the S-box comes from the portable last round of a
// zero key: SubBytes(x) at byte 0 is AesLastRound({x,...}, 0) byte 0.
uint8_t Sub(uint8_t x)
{
    Block128 s{};
    s.bytes[0] = x;
    return aicpu::random::AesLastRoundPortable(s, Block128{}).bytes[0];
}

std::vector<Block128> ExpandKey(const Block128 &key)
{
    std::vector<Block128> rk(11);
    rk[0] = key;
    uint8_t rcon = 1;
    for (int r = 1; r <= 10; ++r) {
        const Block128 &p = rk[r - 1];
        uint8_t t[4] = {Sub(p.bytes[13]), Sub(p.bytes[14]), Sub(p.bytes[15]), Sub(p.bytes[12])};
        t[0] ^= rcon;
        rcon = static_cast<uint8_t>((rcon << 1) ^ ((rcon & 0x80) ? 0x1b : 0));
        for (int w = 0; w < 4; ++w) {
            for (int b = 0; b < 4; ++b) {
                const uint8_t prev = w == 0 ? t[b] : rk[r].bytes[4 * (w - 1) + b];
                rk[r].bytes[4 * w + b] = p.bytes[4 * w + b] ^ prev;
            }
        }
    }
    return rk;
}

// Round r (0..8) XORs round key r then SubBytes/ShiftRows/MixColumns; the
// last does SubBytes/ShiftRows after key 9 and XORs key 10.
template <typename Round, typename Last>
Block128 Encrypt(const Block128 &key, const Block128 &pt, Round round, Last last)
{
    const auto rk = ExpandKey(key);
    Block128 s = pt;
    for (int r = 0; r < 9; ++r) {
        s = round(s, rk[r]);
    }
    s = last(s, rk[9]);
    for (int i = 0; i < 16; ++i) {
        s.bytes[i] ^= rk[10].bytes[i];
    }
    return s;
}

struct Vector {
    std::string key, pt, ct;
};

std::vector<Vector> Vectors()
{
    // FIPS-197 appendix C.1, then the openssl encryptions.
    std::vector<Vector> v = {{"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
                              "69c4e0d86a7b0430d8cdb78070b4c55a"}};
    std::ifstream f(AES_VECTORS);
    Vector x;
    while (f >> x.key >> x.pt >> x.ct) {
        v.push_back(x);
    }
    return v;
}

TEST(AesRound, FullCipherMatchesStandardAndOpenssl)
{
    const auto vectors = Vectors();
    ASSERT_GE(vectors.size(), 7u);
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.key);
        EXPECT_EQ(ToHex(Encrypt(FromHex(v.key), FromHex(v.pt), aicpu::random::AesRoundPortable,
                                aicpu::random::AesLastRoundPortable)),
                  v.ct);
        if (aicpu::random::AesHardwareAvailable()) {
            EXPECT_EQ(ToHex(Encrypt(FromHex(v.key), FromHex(v.pt), aicpu::random::AesRoundHardware,
                                    aicpu::random::AesLastRoundHardware)),
                      v.ct);
        }
    }
}

TEST(AesRound, HardwareAndPortableAgree)
{
    if (!aicpu::random::AesHardwareAvailable()) {
        GTEST_SKIP() << "no AES instructions on this CPU";
    }
    std::mt19937 gen(77);
    for (int n = 0; n < 2000; ++n) {
        Block128 s;
        Block128 k;
        for (int i = 0; i < 16; ++i) {
            s.bytes[i] = static_cast<uint8_t>(gen());
            k.bytes[i] = static_cast<uint8_t>(gen());
        }
        ASSERT_EQ(ToHex(aicpu::random::AesRoundHardware(s, k)), ToHex(aicpu::random::AesRoundPortable(s, k)));
        ASSERT_EQ(ToHex(aicpu::random::AesLastRoundHardware(s, k)),
                  ToHex(aicpu::random::AesLastRoundPortable(s, k)));
    }
}

TEST(AesRound, BlockByteOrder)
{
    const Block128 b = aicpu::random::BlockFromWords(0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL);
    EXPECT_EQ(ToHex(b), "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(aicpu::random::BlockWord16(b, 0), 0x0201);
    EXPECT_EQ(aicpu::random::BlockWord16(b, 7), 0x100F);
}

} // namespace
