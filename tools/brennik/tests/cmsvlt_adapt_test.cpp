// Platform and crypto adaptation, the component's log lines, algorithm
// parameter checks and name handling.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmsvlt.h"
#include "ring_log.h"

namespace {

// Calls the adaptation layer directly: memory, strings, files, log lines, digests, RSA
// verification, algorithm parameters and X.509 names. The AdaptTest cases log under a temporary
// root of their own, named in TORVEL_ROOT, and read the result back through ReadLog. LogPath looks
// the variable up on each call and needs it set, so the plain TEST cases at the end, which have no
// such root, stay away from both helpers. Oid and MakeName build the inputs for those last cases
// from the component's own OID table.
std::string LogPath()
{
    return std::string(getenv("TORVEL_ROOT")) + "/var/log/quesmir/upgrade_crl.log";
}

std::string ReadLog()
{
    std::ifstream in(LogPath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test logs under a root of its own: CTest runs them in parallel.
class AdaptTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/cmsvlt_adapt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Must come before MkdirLogPath, so that the log directory is made under the temporary
        // root.
        setenv("TORVEL_ROOT", root.c_str(), 1);
        ASSERT_EQ(MkdirLogPath(), 0);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(AdaptTest, MemoryAndStrings)
{
    void *p = nullptr;
    // A zero size is refused and logged, and it has a code of its own, different from the one for
    // a null output pointer below.
    EXPECT_EQ(CmsvltMalloc(&p, 0), 0x88000001u);
    EXPECT_NE(ReadLog().find("MAJOR root"), std::string::npos);
    EXPECT_NE(ReadLog().find("CHECK_TOOL: input size is 0.\n\n"), std::string::npos);
    EXPECT_EQ(CmsvltMalloc(nullptr, 1), 0x88100001u);
    ASSERT_EQ(CmsvltMallocWith0(&p, 16), 0u);
    EXPECT_EQ(((uint8_t *)p)[15], 0);
    CmsvltFree(p);
    struct {
        const char *a;
        const char *b;
        int result;
    } cmp[] = {{"abc", "abc", 0}, {"abc", "abcd", -1}, {"abcd", "abc", -1}, {"abc", nullptr, -1}};
    // The result is folded to 0 or -1 because the test relies on equality alone, not on the sign.
    // A prefix differs in both directions, and so does a null string.
    for (auto &c : cmp) {
        EXPECT_EQ(CmsvltStrCmp(c.a, c.b) == 0 ? 0 : -1, c.result) << c.a;
    }
    EXPECT_EQ(CmsvltStrlen(nullptr), 0u);
    // Just the low byte of the character counts: 0x162 is cut to 0x62, which is 'b'.
    EXPECT_EQ(CmsvltStrChr("abc", 0x162), CmsvltStrChr("abc", 'b'));
    EXPECT_EQ(CmsvltMemCmp(nullptr, "a", 1), -1);
}

TEST_F(AdaptTest, Files)
{
    EXPECT_EQ(CmsvltFileOpen("/nonexistent/file", "wb"), nullptr);
    // The failed open is also logged, as the directory of the path can't be resolved.
    EXPECT_NE(ReadLog().find("realpath fail"), std::string::npos);
    std::string path = std::string(getenv("TORVEL_ROOT")) + "/sized";
    std::ofstream(path) << "0123456789";
    FILE *fp = CmsvltFileOpen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, 3, SEEK_SET), 0);
    EXPECT_EQ(CmsvltFileGetSize(fp), 10u);
    EXPECT_EQ(ftell(fp), 3);  // the read position is left alone
    char buf[4];
    // Four of the seven bytes after position 3 are left to read, so the full count comes back.
    EXPECT_EQ(CmsvltFileRead(buf, 4, fp), 4u);
    EXPECT_EQ(CmsvltFileClose(fp), 0);
    EXPECT_EQ(CmsvltFileGetSize(nullptr), 0u);
    EXPECT_EQ(CmsvltFileClose(nullptr), -1);
}

TEST_F(AdaptTest, LogLines)
{
    // The callback writes levels 0 and 1 and drops level 2 as well as a null component name. A
    // null format gives an empty message. CmsvltLogPrint does write level 2, so the filter belongs
    // to the callback. The code is printed as unsigned decimal: 0x88200309 becomes 2283799305.
    CmsvltLogCallback(0, "cmsvlt", 12, "Fn", 0x88200309, "value %d", 7);
    CmsvltLogCallback(1, "cmsvlt", 13, "Fn", 1, nullptr);
    CmsvltLogCallback(2, "cmsvlt", 14, "Fn", 2, "dropped");
    CmsvltLogCallback(0, nullptr, 15, "Fn", 3, "dropped");
    CmsvltLogPrint(2, "cmsvlt", 16, "Fn", 4, "suggested");
    std::string log = ReadLog();
    EXPECT_NE(log.find("CRL MAJOR root "), std::string::npos);
    EXPECT_NE(log.find(" 127.0.0.1 CHECK_TOOL: [cmsvlt][Fn:12]: errcode=2283799305, message:value 7\n\n"),
              std::string::npos);
    EXPECT_NE(log.find("[cmsvlt][Fn:13]: errcode=1, message:\n\n"), std::string::npos);
    EXPECT_EQ(log.find("dropped"), std::string::npos);
    EXPECT_NE(log.find("CRL SUGGESTION root "), std::string::npos);
    EXPECT_NE(log.find("[cmsvlt][Fn:16]: errcode=4, message:suggested"), std::string::npos);
    // A long message is cut, not lost.
    unlink(LogPath().c_str());
    std::string big(3000, 'm');
    CmsvltLogCallback(0, "cmsvlt", 17, "Fn", 5, "%s", big.c_str());
    log = ReadLog();
    EXPECT_NE(log.find("[cmsvlt][Fn:17]: errcode=5, message:mmmm"), std::string::npos);
    // The log was removed before this call, so its size is that of one entry: prefix and cut
    // message together take at most 1024 characters.
    EXPECT_LT(log.size(), 1025u);
}

// Signs with a fresh key until a signature starts with a zero octet, then
// hands it over without that octet, as some producers do.
TEST_F(AdaptTest, ShortSignatureIsPaddedToTheModulus)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> sig(256);
    std::string msg;
    size_t sigLen = 0;
    // A signature starts with a zero octet at least once in 256 tries on average, so 5000 tries
    // all miss with a chance of about 3 in a billion or less.
    for (int i = 0; i < 5000; i++) {
        // PKCS #1 v1.5 signatures are deterministic: the same message would give the same octets
        // every time, so each round needs a new one.
        msg = "message " + std::to_string(i);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        // EVP_DigestSign reads the buffer capacity from sigLen and then stores the actual length
        // there, so it is set again for each round.
        sigLen = sig.size();
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
        ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sigLen, (const uint8_t *)msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(md);
        if (sig[0] == 0) break;
    }
    ASSERT_EQ(sig[0], 0);
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    // OpenSSL allocates the number because the pointer is null on entry, so both must be freed at
    // the end.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
    CmsvltBigInt mod{};
    CmsvltBigInt exp{};
    mod.len = (uint32_t)BN_bn2bin(n, mod.data);
    exp.len = (uint32_t)BN_bn2bin(e, exp.data);
    CmsvltVerifyInfo info{&mod, &exp, AOID_SHA256, AOID_RSA, 0, -1, -1};
    // The first case passes 255 octets, the second the full 256, and both must verify. The third
    // changes the message, so the padding must not make a wrong signature pass.
    struct {
        size_t skip;
        std::string content;
        int32_t result;
    } cases[] = {{1, msg, 1}, {0, msg, 1}, {1, msg + "x", 0}};
    for (auto &c : cases) {
        CmsvltCryptoVerifyCtx *v = nullptr;
        ASSERT_EQ(CmsvltCryptoVerifyCreateCtx(&v), 0u);
        ASSERT_EQ(CmsvltCryptoVerifyInit(v, &info), 0u);
        ASSERT_EQ(CmsvltCryptoVerifyUpdate(v, (const uint8_t *)c.content.data(), (uint32_t)c.content.size()), 0u);
        int32_t r = -1;
        // A signature that doesn't match is not an error: the call returns 0 and the verdict goes
        // to r. Starting r at -1 shows whether it was written.
        EXPECT_EQ(CmsvltCryptoVerifyFinal(v, sig.data() + c.skip, (uint32_t)(sigLen - c.skip), &r), 0u);
        EXPECT_EQ(r, c.result) << c.skip;
        CmsvltCryptoVerifyDestroyCtx(v);
    }
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
}

TEST_F(AdaptTest, Digests)
{
    struct {
        uint32_t aoid;
        uint32_t code;
        uint32_t len;
    } cases[] = {{AOID_SHA256, 0, 32}, {AOID_SHA384, 0, 48}, {AOID_SHA512, 0, 64}, {AOID_RSA, 0x88000000, 0}};
    // AOID_RSA is no digest, so init refuses it and the remaining steps are skipped.
    for (auto &c : cases) {
        CmsvltMdCtx *md = nullptr;
        ASSERT_EQ(CmsvltMdCreateCtx(&md), 0u);
        EXPECT_EQ(CmsvltMdInit(md, c.aoid), c.code);
        if (c.code == 0) {
            EXPECT_EQ(CmsvltMdUpdate(md, (const uint8_t *)"abc", 3), 0u);
            EXPECT_EQ(CmsvltMdUpdate(md, nullptr, 3), 0xFFFFFFFFu);
            uint8_t out[64];
            uint32_t len = 0;
            uint32_t small = 32;
            // A capacity of 32 is refused even for SHA-256, whose digest would fit. The refusal
            // must leave the context usable, because the next call finishes the same digest.
            EXPECT_EQ(CmsvltMdFinal(md, out, &len, &small), 0x88100001u);  // the buffer must hold 64 octets
            uint32_t cap = 64;
            EXPECT_EQ(CmsvltMdFinal(md, out, &len, &cap), 0u);
            EXPECT_EQ(len, c.len);
        }
        CmsvltMdDestoryCtx(md);
    }
}

// An id missing from the table gives an empty OID instead of a null dereference.
CmsvltAsnOcts Oid(uint32_t aoid)
{
    const CmsvltAsnOcts *o = CmsvltFindOid(aoid);
    return o ? *o : CmsvltAsnOcts{};
}

TEST(CmsvltAlgo, PssParameterChecks)
{
    // An empty SEQUENCE stands in as raw parameters. What matters is that they are present: the
    // values to compare are set in the pss fields. The array is static so that the lambda can use
    // it without a capture and the pointer stays valid.
    static const uint8_t params[] = {0x30, 0x00};
    auto pss = [](uint32_t hash, uint32_t mgfHash, int32_t salt, int32_t trailer, bool withParams) {
        CmsvltX509AlgId a{};
        a.algorithm = Oid(AOID_RSASSAPSS);
        if (withParams) {
            a.rawParameters = {2, 0, 1, 16, params};
        }
        a.pss.hashAlgorithm.algorithm = Oid(hash);
        a.pss.maskGenAlgorithm.parameters.algorithm = Oid(mgfHash);
        a.pss.saltLength = salt;
        a.pss.trailerField = trailer;
        return a;
    };
    CmsvltX509AlgId rsaKey{};
    rsaKey.algorithm = Oid(AOID_RSA);
    CmsvltX509AlgId unknown{};
    unknown.algorithm = Oid(AOID_AT_COMMONNAME);
    // When the key has parameters, the signature must use the same digest, the same mask digest
    // and the same trailer, and its salt must be at least as long: 64 passes against 32, but 20
    // fails.
    struct {
        CmsvltX509AlgId key;
        CmsvltX509AlgId sig;
        uint32_t code;
    } cases[] = {
        {pss(AOID_SHA256, AOID_SHA256, 32, 1, true), pss(AOID_SHA256, AOID_SHA256, 32, 1, false), 0},
        {pss(AOID_SHA256, AOID_SHA256, 32, 1, true), pss(AOID_SHA256, AOID_SHA256, 64, 1, false), 0},
        {pss(AOID_SHA256, AOID_SHA256, 32, 1, true), pss(AOID_SHA256, AOID_SHA256, 20, 1, false), 0x88200314},
        {pss(AOID_SHA256, AOID_SHA256, 32, 1, true), pss(AOID_SHA384, AOID_SHA256, 32, 1, false), 0x88200314},
        {pss(AOID_SHA256, AOID_SHA256, 32, 1, true), pss(AOID_SHA256, AOID_SHA512, 32, 1, false), 0x88200314},
        {pss(AOID_SHA256, AOID_SHA256, 32, 1, true), pss(AOID_SHA256, AOID_SHA256, 32, 2, false), 0x88200314},
        // A key without parameters accepts any PSS signature; an RSA key PSS and PKCS #1 v1.5.
        {pss(AOID_SHA256, AOID_SHA256, 32, 1, false), pss(AOID_SHA512, AOID_SHA512, 0, 0, false), 0},
        {rsaKey, pss(AOID_SHA256, AOID_SHA256, 32, 1, false), 0},
        {unknown, rsaKey, 0x88200310},
    };
    for (auto &c : cases) {
        EXPECT_EQ(CmsvltCheckAlgoPara(&c.key, &c.sig), c.code);
    }
    CmsvltVerifyInfo info{};
    CmsvltX509AlgId defaults = pss(AOID_SHA256, AOID_SHA256, 0, 0, false);
    ASSERT_EQ(CmsvltVerifyInfoInit(AOID_RSASSAPSS, &defaults, &info), 0u);
    // Zero salt and trailer values count as absent and are replaced by the standard defaults, 20
    // and 1.
    EXPECT_EQ(info.pssSaltLen, 20);
    EXPECT_EQ(info.pssTrailer, 1);
    EXPECT_EQ(info.pssDigest, (uint32_t)AOID_SHA256);
    // info still holds the salt length 20 from the call before, so this also shows that a non-PSS
    // algorithm resets it to -1.
    ASSERT_EQ(CmsvltVerifyInfoInit(AOID_RSA, &rsaKey, &info), 0u);
    EXPECT_EQ(info.pssSaltLen, -1);
}

// Builds a Name of RDNs, each a list of (type, value) pairs.
CmsvltX509Name MakeName(std::initializer_list<std::initializer_list<std::pair<uint32_t, std::string>>> rdns,
                        std::vector<std::string> &keep)
{
    CmsvltX509Name n{};
    // The name points into the strings in keep, so keep must outlive it. Reserving room stops
    // push_back from moving them: a short string such as "XX" is usually stored inside the string
    // object, and its address would change. All names that share one keep may hold 64 attributes
    // together.
    keep.reserve(64);
    for (auto &rdn : rdns) {
        CmsvltX509Rdn &r = n.e[n.count++];
        for (auto &ava : rdn) {
            keep.push_back(ava.second);
            r.e[r.count].type = Oid(ava.first);
            r.e[r.count].value = {(uint32_t)keep.back().size(), 0, 0, 19, (const uint8_t *)keep.back().data()};
            r.count++;
        }
    }
    return n;
}

TEST(CmsvltName, CompareAndPrint)
{
    std::vector<std::string> keep;
    CmsvltX509Name a = MakeName({{{AOID_AT_COUNTRYNAME, "XX"}}, {{AOID_AT_COMMONNAME, "Root"}}}, keep);
    // The copy shares the value bytes with a and differs in the tag alone, so equality here shows
    // that the string type is ignored.
    CmsvltX509Name b = a;
    b.e[1].e[0].value.tag = 12;  // UTF8String instead of PrintableString
    EXPECT_EQ(CmsvltCompareX509Name(&a, &b), 0u);
    CmsvltX509Name c = MakeName({{{AOID_AT_COUNTRYNAME, "XX"}, {AOID_AT_ORGANIZATIONNAME, "O"}},
                                 {{AOID_AT_COMMONNAME, "Root"}}},
                                keep);
    EXPECT_EQ(CmsvltCompareX509Name(&a, &c), 0u);  // only the first attribute of an RDN counts
    // With one RDN less the names differ. That result is 0xFFFFFFFF, while a null argument gives
    // an error code.
    CmsvltX509Name d = MakeName({{{AOID_AT_COUNTRYNAME, "XX"}}}, keep);
    EXPECT_EQ(CmsvltCompareX509Name(&a, &d), 0xFFFFFFFFu);
    EXPECT_EQ(CmsvltCompareX509Name(&a, nullptr), 0x88100001u);

    char *text = nullptr;
    int32_t len = 0;
    ASSERT_EQ(CmsvltConvertFromX509Name(&c, &text, &len), 0u);
    EXPECT_STREQ(text, "C=XX,O=O,CN=Root");
    // The length leaves out the terminating zero. The text is allocated for the caller, who must
    // free it.
    EXPECT_EQ(len, 16);
    free(text);
    CmsvltX509Name longCn = MakeName({{{AOID_AT_COMMONNAME, std::string(200, 'n')}}}, keep);
    ASSERT_EQ(CmsvltConvertFromX509Name(&longCn, &text, &len), 0u);
    // One attribute is cut to 127 characters with its label: 3 for "CN=" and 124 of the 200
    // octets.
    EXPECT_EQ(std::string(text), "CN=" + std::string(124, 'n'));
    free(text);
    // Three 120-octet attributes: the third does not fit in 255 characters.
    CmsvltX509Name wide = MakeName({{{AOID_AT_ORGANIZATIONNAME, std::string(120, 'a')}},
                                    {{AOID_AT_ORGANIZATIONALUNITNAME, std::string(120, 'b')}},
                                    {{AOID_AT_LOCALITYNAME, std::string(120, 'c')}},
                                    {{AOID_AT_COUNTRYNAME, "XX"}}},
                                   keep);
    ASSERT_EQ(CmsvltConvertFromX509Name(&wide, &text, &len), 0u);
    // The first two attributes take 122 + 124 = 246 characters. ",L=" and its value would need 123
    // more, so that attribute is left out whole, but ",C=XX" still fits and brings the total to
    // 251.
    EXPECT_EQ(std::string(text), "O=" + std::string(120, 'a') + ",OU=" + std::string(120, 'b') + ",C=XX");
    free(text);
    CmsvltX509Name bad = MakeName({{{AOID_SHA256, "x"}}}, keep);
    // MakeName can only use ids from the table, so the type is overwritten afterwards. An unknown
    // type fails the whole conversion and is not skipped.
    bad.e[0].e[0].type.data = (const uint8_t *)"\x55\x04\x04";  // surname: not in the table
    bad.e[0].e[0].type.len = 3;
    EXPECT_EQ(CmsvltConvertFromX509Name(&bad, &text, &len), 0x88200008u);
}

}  // namespace
