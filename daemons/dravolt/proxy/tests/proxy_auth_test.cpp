// The negotiation checks and the token and key-block derivation of client
// authentication, called directly: the accepted ranges at their edges, the
// refused parameters, and the derivation against Python's hashlib.
#include "isolate.h"
#include "proc_helpers.h"
#include "proxy_exchange.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

static isolate::Setup g_isolation;

namespace {

NegotInfo Negot(uint32_t iter, uint32_t derive, uint32_t enc, uint32_t hmac)
{
    NegotInfo n{};
    n.deriveKeyIterNum = iter;
    n.deriveHmacAlgId = derive;
    n.encAlgId = enc;
    n.hmacAlgId = hmac;
    return n;
}

TEST(Negotiation, AcceptedRangesAndRefusals)
{
    struct {
        NegotInfo n;
        int want;
    } cases[] = {
        {Negot(9999, 0, 0, 0), 168},     {Negot(10000, 0, 0, 0), 0},      {Negot(10000000, 2, 2, 2), 0},
        {Negot(10000001, 0, 0, 0), 168}, {Negot(0, 0, 0, 0), 168},        {Negot(10000, 3, 0, 0), 166},
        {Negot(10000, 0, 0, 3), 166},    {Negot(10000, 0, 3, 0), 153},    {Negot(10000, 0xFFFFFFFF, 0, 0), 166},
        {Negot(9999, 3, 3, 0), 166},     {Negot(9999, 0, 3, 0), 168},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CheckNegotInfo(&c.n), c.want)
            << c.n.deriveKeyIterNum << " " << c.n.deriveHmacAlgId << " " << c.n.encAlgId << " " << c.n.hmacAlgId;
    }
    EXPECT_EQ(CheckNegotInfo(nullptr), 111);
}

std::string Hex(const ProxyBytes &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < b.length; ++i) {
        s += d[b.data[i] >> 4];
        s += d[b.data[i] & 15];
    }
    return s;
}

TEST(Negotiation, TokensAndKeyBlockEqualHashlib)
{
    std::vector<uint8_t> cr(16), sr(17);
    for (size_t i = 0; i < cr.size(); ++i) {
        cr[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (size_t i = 0; i < sr.size(); ++i) {
        sr[i] = static_cast<uint8_t>(0xF0 - i * 3);
    }
    // The PSK counts up to its first zero byte.
    const char psk[] = "group-psk-0123456789abcdef-0123\0ignored";
    const char *names[] = {"sha256", "sha384", "sha512"};
    for (uint32_t derive = 0; derive < 3; ++derive) {
        for (uint32_t alg = 0; alg < 3; ++alg) {
            NegotInfo n = Negot(10000, derive, alg, (derive + alg) % 3);
            TokenKeyParam p{{cr.data(), 16}, {sr.data(), 17}, &n, psk};
            ProxyBytes ct{nullptr, 0}, st{nullptr, 0}, kb{nullptr, 0};
            ASSERT_EQ(CalcAuthData(&p, &ct, &st, &kb), 0);
            ProxyBytes crb{cr.data(), 16}, srb{sr.data(), 17};
            std::string script =
                "import hashlib,hmac\n"
                "cr=bytes.fromhex('" + Hex(crb) + "');sr=bytes.fromhex('" + Hex(srb) + "')\n"
                "salt=bytes(a^b for a,b in zip(cr,sr[:16]))\n"
                "s=hashlib.pbkdf2_hmac('" + names[derive] + "',b'group-psk-0123456789abcdef-0123',salt,10000,32)\n"
                "h='" + names[(derive + alg) % 3] + "'\n"
                "print(hmac.new(s,cr,h).hexdigest(),hmac.new(s,sr,h).hexdigest(),"
                "hashlib.pbkdf2_hmac('" + names[derive] + "',s,salt,10000," + std::to_string(16 + 8 * alg + 16) +
                ").hex())\n";
            std::string out = isolate::Root() + "/hashlib.out";
            ASSERT_EQ(dtest::RunTool("/usr/bin/python3", "python3", {"-c", script}, isolate::Root(), out), 0);
            EXPECT_EQ(dtest::ReadText(out), Hex(ct) + " " + Hex(st) + " " + Hex(kb) + "\n")
                << derive << " " << alg;
            FreeBytes(&ct);
            FreeBytes(&st);
            FreeBytes(&kb);
        }
    }
}

TEST(Negotiation, DerivationRefusesBadParameters)
{
    std::vector<uint8_t> r16(16, 1), r15(15, 2);
    NegotInfo ok = Negot(10000, 0, 0, 0), enc3 = Negot(10000, 0, 3, 0), hmac3 = Negot(10000, 0, 0, 3);
    struct {
        const char *name;
        TokenKeyParam p;
    } cases[] = {
        {"client random of 15 bytes", {{r15.data(), 15}, {r16.data(), 16}, &ok, "psk"}},
        {"server random of 15 bytes", {{r16.data(), 16}, {r15.data(), 15}, &ok, "psk"}},
        {"no client random", {{nullptr, 16}, {r16.data(), 16}, &ok, "psk"}},
        {"cipher 3", {{r16.data(), 16}, {r16.data(), 16}, &enc3, "psk"}},
        {"token digest 3", {{r16.data(), 16}, {r16.data(), 16}, &hmac3, "psk"}},
        {"no PSK", {{r16.data(), 16}, {r16.data(), 16}, &ok, nullptr}},
    };
    for (const auto &c : cases) {
        uint8_t a[64], b[64], k[64];
        ProxyBytes ct{a, sizeof(a)}, st{b, sizeof(b)}, kb{k, sizeof(k)};
        EXPECT_EQ(GenTokenAndKey(&c.p, &ct, &st, &kb), 111) << c.name;
    }
    TokenKeyParam p{{r16.data(), 16}, {r16.data(), 16}, &ok, "psk"};
    uint8_t a[64], b[64];
    ProxyBytes ct{a, sizeof(a)}, st{b, sizeof(b)};
    EXPECT_EQ(GenTokenAndKey(&p, &ct, &st, nullptr), 111);
}

} // namespace
