// Verification of detached signatures, revocation-list bundles and the
// context operations against a PKI made by the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmsvlt.h"

namespace {

std::string Fx(const std::string &name) { return std::string(FIXTURE_DIR) + "/" + name; }

// A fixture that cannot be opened is recorded as a failure, but the test goes on with an empty
// vector, so later errors in the same test may only follow from that.
std::vector<uint8_t> Read(const std::string &name)
{
    std::ifstream in(Fx(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns one verifier context for the length of a scope, so it is freed even when an ASSERT leaves
// the test early. Do not copy it, since both copies would free the same context. The size of 72 is
// checked exactly: ParameterAndStateChecks shows 71 and 73 refused.
struct Ctx {
    CmsvltVrfCtx *ctx = nullptr;
    Ctx()
    {
        CmsvltVrfCtxParam p{};
        p.size = 72;
        EXPECT_EQ(CmsvltVerifyCreateCtx(&ctx, &p), 0u);
    }
    ~Ctx() { CmsvltVrfCtxFree(ctx); }
};

// The two fields keep apart a run that could not be completed and a completed run with a negative
// answer. Altered content gives code 0 with verdict 0, while a revoked signer gives a nonzero code
// and no verdict to rely on.
struct Outcome {
    uint32_t code;   // first failing step's code, 0 when every step passed
    int32_t verdict; // Final's verdict
};

// The road the tool takes: root, revocation list, Begin, Update, Final.
Outcome VerifyDetached(const std::string &root, const std::string &crl, const std::string &sig,
                       const std::string &content)
{
    // A new context for each call keeps certificates, CRLs and pending signatures of one case out
    // of the next.
    Ctx c;
    std::vector<uint8_t> r = Read(root), l = Read(crl), s = Read(sig), d = Read(content);
    // The root and the CRLs go in before the signature, so they are there when the signature is
    // judged. Each step runs only if the one before returned 0, so ret keeps the first failure.
    uint32_t ret = CmsvltVerifyAddCert(c.ctx, r.data(), (uint32_t)r.size());
    if (ret == 0) ret = CmsvltVerifyAddCrl(c.ctx, l.data(), (uint32_t)l.size());
    if (ret == 0) ret = CmsvltVerifyDetachSignatureBegin(c.ctx, s.data(), (uint32_t)s.size());
    if (ret == 0) ret = CmsvltVerifyDetachSignatureUpdate(c.ctx, d.data(), (uint32_t)d.size());
    int32_t verdict = -1;
    if (ret == 0) ret = CmsvltVerifyDetachSignatureFinal(c.ctx, &verdict);
    return {ret, verdict};
}

// hier is the prefix of the fixture names, which HierFile joins to the other names. The verdict
// counts only in rows whose code is 0; the -1 elsewhere is a filler that is not compared.
struct SigCase {
    const char *hier;
    const char *sig;
    const char *content;
    const char *crl;
    uint32_t code;
    int32_t verdict;
    bool opensslJudges;  // openssl cms -verify applies the same rule to this case
};

// Rows are grouped by the rule they exercise, and a pair differing only in hier runs the same rule
// for both signature schemes. A row may set opensslJudges only if its list is crl.pem, because the
// openssl run takes its CRLs from fixed files and does not look at the crl column.
const SigCase kSigCases[] = {
    {"pkcs", "sig_valid.der", "ini.txt", "crl.pem", 0, 1, true},
    {"pss", "sig_valid.der", "ini.txt", "crl.pem", 0, 1, true},
    {"pkcs", "sig_valid.pem", "ini.txt", "crl.pem", 0, 1, false},
    {"pkcs", "sig_valid.der", "ini.txt", "crl.der", 0, 1, false},
    {"pss", "sig_valid.der", "ini.txt", "crl.der", 0, 1, false},
    {"pkcs", "sig_noattr.der", "ini.txt", "crl.pem", 0, 1, true},
    {"pss", "sig_noattr.der", "ini.txt", "crl.pem", 0, 1, true},
    {"pkcs", "sig_noattr.der", "ini_altered.txt", "crl.pem", 0, 0, true},
    // The content differs from what was signed.
    {"pkcs", "sig_valid.der", "ini_altered.txt", "crl.pem", 0, 0, true},
    {"pss", "sig_valid.der", "ini_altered.txt", "crl.pem", 0, 0, true},
    // Signed with another key than the embedded signer certificate's.
    {"pkcs", "sig_wrongkey.der", "ini.txt", "crl.pem", 0x88200309, -1, true},
    {"pss", "sig_wrongkey.der", "ini.txt", "crl.pem", 0x88200309, -1, true},
    {"pkcs", "sig_revoked.der", "ini.txt", "crl.pem", 0x88200002, -1, true},
    {"pss", "sig_revoked.der", "ini.txt", "crl.pem", 0x88200002, -1, true},
    {"pkcs", "sig_expired.der", "ini.txt", "crl.pem", 0x88200014, -1, true},
    {"pss", "sig_expired.der", "ini.txt", "crl.pem", 0x88200014, -1, true},
    {"pkcs", "sig_untrusted.der", "ini.txt", "crl.pem", 0x88200301, -1, true},
    // An unknown critical extension makes the signer certificate undecodable.
    {"pkcs", "sig_critunk.der", "ini.txt", "crl.pem", 0x88200308, -1, true},
    {"pss", "sig_critunk.der", "ini.txt", "crl.pem", 0x88200308, -1, true},
    // Policies of this verifier that openssl does not share: a v3 signer and a time stamp.
    {"pkcs", "sig_v1.der", "ini.txt", "crl.pem", 0x88200308, -1, false},
    {"pkcs", "sig_nots.der", "ini.txt", "crl.pem", 0x88100001, -1, false},
    {"pss", "sig_nots.der", "ini.txt", "crl.pem", 0x88100001, -1, false},
    {"pkcs", "sig_badimprint.der", "ini.txt", "crl.pem", 0x88200402, -1, false},
    // Only the first key purpose counts: time stamping before code signing.
    {"pkcs", "sig_tsfirst.der", "ini.txt", "crl.pem", 0x88200007, -1, false},
    // Without the root's CRL the intermediate is not covered.
    {"pkcs", "sig_valid.der", "ini.txt", "crl_partial.pem", 0x88200012, -1, false},
    // Revocation dates after the time stamp: the leaf stands, the time-stamping
    // certificate falls at once, a superseded CA only from its date on.
    {"pkcs", "sig_valid.der", "ini.txt", "crl_future_signer.pem", 0, 1, false},
    {"pkcs", "sig_valid.der", "ini.txt", "crl_future_tsa.pem", 0x88200002, -1, false},
    {"pkcs", "sig_valid.der", "ini.txt", "crl_int_superseded_future.pem", 0, 1, false},
    {"pkcs", "sig_valid.der", "ini.txt", "crl_int_superseded_past.pem", 0x88200002, -1, false},
    // A revocation-list file without any CRL.
    {"pkcs", "sig_valid.der", "ini.txt", "certonly.pem", 0x88200102, -1, false},
    // Revocation lists of the other hierarchy govern none of these certificates.
    {"pss", "sig_valid.der", "ini.txt", "../pkcs.crl.pem", 0x88200012, -1, false},
};

std::string HierFile(const SigCase &c, const char *name)
{
    std::string n = name;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (n.rfind("../", 0) == 0) {
        return n.substr(3);
    }
    if (n == "ini.txt" || n == "ini_altered.txt") {
        return n;
    }
    return std::string(c.hier) + "." + n;
}

TEST(CmsvltDetachedVerify, EveryCaseGivesItsCode)
{
    for (const SigCase &c : kSigCases) {
        SCOPED_TRACE(std::string(c.hier) + " " + c.sig + " " + c.content + " " + c.crl);
        std::string root = std::string(c.hier) + ".root.der";
        // A ../ row is judged under the pss root whatever its hier says, so a new row of this kind
        // has to belong to pss.
        if (std::string(c.crl).rfind("../", 0) == 0) {
            root = "pss.root.der";
        }
        Outcome o = VerifyDetached(root, HierFile(c, c.crl), HierFile(c, c.sig), HierFile(c, c.content));
        // The code is printed again in hex because gtest shows it in decimal, while the table and
        // the library write it in hex.
        EXPECT_EQ(o.code, c.code) << std::hex << o.code;
        if (c.code == 0) {
            EXPECT_EQ(o.verdict, c.verdict);
        }
    }
}

TEST(CmsvltDetachedVerify, OpensslAgreesWhereItJudges)
{
    for (const SigCase &c : kSigCases) {
        if (!c.opensslJudges) {
            continue;
        }
        SCOPED_TRACE(std::string(c.hier) + " " + c.sig + " " + c.content);
        Outcome o = VerifyDetached(std::string(c.hier) + ".root.der", HierFile(c, c.crl), HierFile(c, c.sig),
                                   HierFile(c, c.content));
        // Both parts are needed: for altered content this verifier returns code 0 with verdict 0,
        // while openssl reports a failure through its exit status.
        bool ours = o.code == 0 && o.verdict == 1;
        std::string h = c.hier;
        // The process id keeps test processes that run at the same time from overwriting each
        // other's bundle.
        std::string bundle = "/tmp/cmsvlt_ca_" + h + "_" + std::to_string(getpid()) + ".pem";
        // With -crl_check_all openssl wants a CRL for each level of the chain, so the root and
        // both CRLs are joined into one PEM file for -CAfile. -binary stops it from converting
        // line ends before hashing. OPENSSL_CLI must be a string literal, as it is joined to its
        // neighbours at compile time.
        std::string cmd = "cat " + Fx(h + ".root.pem") + " " + Fx(h + ".crl_root.pem") + " " +
                          Fx(h + ".crl_int.pem") + " > " + bundle + " && " OPENSSL_CLI " cms -verify -binary -inform " +
                          (std::string(c.sig).find(".pem") != std::string::npos ? "PEM" : "DER") + " -in " +
                          Fx(HierFile(c, c.sig)) + " -content " + Fx(HierFile(c, c.content)) + " -CAfile " + bundle +
                          " -crl_check_all -purpose any -out /dev/null >/dev/null 2>&1";
        int rc = system(cmd.c_str());
        std::remove(bundle.c_str());
        // Only accepted or refused is compared, since openssl's exit status has no counterpart to
        // the single codes.
        EXPECT_EQ(ours, rc == 0) << "openssl status " << rc;
    }
}

TEST(CmsvltDetachedVerify, ChunkedUpdatesMatchOneUpdate)
{
    Ctx c;
    std::vector<uint8_t> r = Read("pkcs.root.der"), l = Read("pkcs.crl.pem"), s = Read("pkcs.sig_valid.der"),
                         d = Read("ini.txt");
    ASSERT_EQ(CmsvltVerifyAddCert(c.ctx, r.data(), (uint32_t)r.size()), 0u);
    ASSERT_EQ(CmsvltVerifyAddCrl(c.ctx, l.data(), (uint32_t)l.size()), 0u);
    ASSERT_EQ(CmsvltVerifyDetachSignatureBegin(c.ctx, s.data(), (uint32_t)s.size()), 0u);
    // Five octets is far less than a hash block, so the digest has to carry partial blocks from
    // call to call. The last chunk takes what remains: 12 octets would go in as 5, 5 and 2.
    for (size_t i = 0; i < d.size(); i += 5) {
        ASSERT_EQ(CmsvltVerifyDetachSignatureUpdate(c.ctx, d.data() + i, (uint32_t)std::min<size_t>(5, d.size() - i)), 0u);
    }
    int32_t verdict = 0;
    ASSERT_EQ(CmsvltVerifyDetachSignatureFinal(c.ctx, &verdict), 0u);
    EXPECT_EQ(verdict, 1);
    // Final consumed the pending items.
    EXPECT_EQ(CmsvltVerifyDetachSignatureFinal(c.ctx, &verdict), 0x88200307u);
    // Update is refused like the second Final, with the code that a Final without any Begin gives
    // in ParameterAndStateChecks. A new signature therefore needs a new Begin.
    EXPECT_EQ(CmsvltVerifyDetachSignatureUpdate(c.ctx, d.data(), 1), 0x88200307u);
}

TEST(CmsvltDetachedVerify, QuickResetsSignatureCertificatesAndKeepsRoots)
{
    Ctx c;
    std::vector<uint8_t> r = Read("pkcs.root.der"), l = Read("pkcs.crl.pem");
    ASSERT_EQ(CmsvltVerifyAddCert(c.ctx, r.data(), (uint32_t)r.size()), 0u);
    ASSERT_EQ(CmsvltVerifyAddCrl(c.ctx, l.data(), (uint32_t)l.size()), 0u);
    int32_t verdict = 0;
    // The content file comes first and the signature file second. Begin, Update and Final are not
    // called here; the one call does the whole run.
    ASSERT_EQ(CmsvltVerifyDetachSignatureQuick(c.ctx, Fx("ini.txt").c_str(), Fx("pkcs.sig_valid.der").c_str(), &verdict),
              0u);
    EXPECT_EQ(verdict, 1);
    CmsvltList *certs = nullptr;
    CmsvltList *crls = nullptr;
    ASSERT_EQ(CmsvltGetCertAndCrlList(c.ctx, &certs, &crls), 0u);
    // The certificate that came in with the CRL file is gone too, not just those of the signature.
    // ResetCertKeepsRootsOnly shows that the same two inputs leave two entries before a reset.
    EXPECT_EQ(certs->count, 1u);  // only the root
    EXPECT_EQ(crls->count, 2u);   // the CRLs added by the caller stay
    // A second quick run works from the same roots.
    ASSERT_EQ(CmsvltVerifyDetachSignatureQuick(c.ctx, Fx("ini_altered.txt").c_str(),
                                               Fx("pkcs.sig_valid.der").c_str(), &verdict),
              0u);
    // Verdict 0 with code 0 shows that the chain and the CRLs still held in the second run and
    // only the content failed to match. The variable was 1 before, so the call must have written
    // it.
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(CmsvltVerifyDetachSignatureQuick(c.ctx, Fx("missing").c_str(), Fx("pkcs.sig_valid.der").c_str(), &verdict),
              0x88000101u);
}

TEST(CmsvltContext, ParameterAndStateChecks)
{
    CmsvltVrfCtx *ctx = nullptr;
    CmsvltVrfCtxParam p{};
    // The sizes on both sides of 72 show that the check is for equality and not for a minimum.
    for (uint64_t size : {71u, 73u, 0u}) {
        p.size = size;
        EXPECT_EQ(CmsvltVerifyCreateCtx(&ctx, &p), 0x88100002u) << size;
    }
    EXPECT_EQ(CmsvltVerifyCreateCtx(nullptr, &p), 0x88100001u);
    EXPECT_EQ(CmsvltVrfCtxFree(nullptr), 0x88100001u);
    EXPECT_STREQ(CmsvltGetVersion(), "Signature Verify VLT Library 21.0.1");

    Ctx c;
    uint8_t byte = 0;
    // A null context and null data give different codes, 0x88100000 and 0x88100001. The length of
    // 0 is refused with the code for null data.
    EXPECT_EQ(CmsvltVerifyAddCert(nullptr, &byte, 1), 0x88100000u);
    EXPECT_EQ(CmsvltVerifyAddCert(c.ctx, nullptr, 1), 0x88100001u);
    EXPECT_EQ(CmsvltVerifyAddCert(c.ctx, &byte, 0), 0x88100001u);
    // One octet above the limit of 2000000. The same buffer serves the next call, which passes the
    // smaller length, so the two calls differ only in the length.
    std::vector<uint8_t> big(2000001, 0x30);
    EXPECT_EQ(CmsvltVerifyDetachSignatureBegin(c.ctx, big.data(), (uint32_t)big.size()), 0x88000205u);
    // Exactly the limit passes the length check and fails at decoding.
    EXPECT_EQ(CmsvltVerifyDetachSignatureBegin(c.ctx, big.data(), 2000000), 0x88200308u);
    EXPECT_EQ(CmsvltSetSignatureUsageType(c.ctx, 3), 0x88100001u);
    EXPECT_EQ(CmsvltSetSignatureUsageType(c.ctx, 2), 0u);
    // Stamp check: a context record that is not one.
    CmsvltVrfCtx fake{};
    // A zeroed record is refused as no context at all, while the real one below gets as far as the
    // check for a pending signature and fails with 0x88200307.
    EXPECT_EQ(CmsvltVerifyDetachSignatureFinal(&fake, nullptr), 0x88100002u);
    int32_t v = 0;
    EXPECT_EQ(CmsvltVerifyDetachSignatureFinal(c.ctx, &v), 0x88200307u);
}

TEST(CmsvltContext, CertificateInputs)
{
    Ctx c;
    std::vector<uint8_t> der = Read("pkcs.root.der");
    std::vector<uint8_t> pem = Read("pkcs.root.pem");
    EXPECT_EQ(CmsvltVerifyAddCert(c.ctx, pem.data(), (uint32_t)pem.size()), 0u);
    // The same certificate again is no error and no second entry.
    EXPECT_EQ(CmsvltVerifyAddCert(c.ctx, der.data(), (uint32_t)der.size()), 0u);
    // The list belongs to the context, so it is read here and not freed. Null for the second
    // output is accepted when only the certificates are wanted.
    CmsvltList *certs = nullptr;
    ASSERT_EQ(CmsvltGetCertAndCrlList(c.ctx, &certs, nullptr), 0u);
    EXPECT_EQ(certs->count, 1u);
    // A CRL-only input holds no certificate.
    std::vector<uint8_t> crl = Read("pkcs.crl_int.der");
    // This case is reported as 0xFFFFFFFF and not with one of the 0x88 codes, so callers should
    // test for nonzero.
    EXPECT_EQ(CmsvltVerifyAddCert(c.ctx, crl.data(), (uint32_t)crl.size()), 0xFFFFFFFFu);
    // Short input.
    EXPECT_EQ(CmsvltVerifyAddCert(c.ctx, der.data(), 37), 0x88200305u);
    // A context owns at most 16 decoded inputs.
    Ctx d;
    uint32_t last = 0;
    // The same certificate is added each time. Duplicates make no new list entry, but each input
    // still takes one of the 16 places, so the 17th call fails.
    for (int i = 0; i < 17; i++) {
        last = CmsvltVerifyAddCert(d.ctx, der.data(), (uint32_t)der.size());
        if (i < 16) {
            EXPECT_EQ(last, 0u) << i;
        }
    }
    EXPECT_EQ(last, 0x88000501u);
    // Uses c again because d has no place left.
    EXPECT_EQ(CmsvltVerifyAddCertFile(c.ctx, Fx("pkcs.int.pem").c_str()), 0u);
    EXPECT_EQ(CmsvltVerifyAddCertFile(c.ctx, Fx("nope").c_str()), 0x88000101u);
}

TEST(CmsvltContext, ResetCertKeepsRootsOnly)
{
    Ctx c;
    std::vector<uint8_t> root = Read("pkcs.root.der"), crl = Read("pkcs.crl.pem");
    ASSERT_EQ(CmsvltVerifyAddCert(c.ctx, root.data(), (uint32_t)root.size()), 0u);
    ASSERT_EQ(CmsvltVerifyAddCrl(c.ctx, crl.data(), (uint32_t)crl.size()), 0u);
    CmsvltList *certs = nullptr;
    CmsvltList *crls = nullptr;
    ASSERT_EQ(CmsvltGetCertAndCrlList(c.ctx, &certs, &crls), 0u);
    // The root plus the one certificate that the CRL file carries. The pointers are fetched once
    // and read again after each reset, so they refer to the context's live lists and not to a
    // snapshot.
    EXPECT_EQ(certs->count, 2u);
    EXPECT_EQ(CmsvltResetCert(c.ctx, 0), 0u);
    EXPECT_EQ(certs->count, 1u);
    EXPECT_EQ(CmsvltResetCrl(c.ctx), 0u);
    EXPECT_EQ(crls->count, 0u);
    // A second argument of 1 drops the roots as well, where 0 kept them.
    EXPECT_EQ(CmsvltResetCert(c.ctx, 1), 0u);
    EXPECT_EQ(certs->count, 0u);
}

// ---- revocation-list bundles -------------------------------------------------

struct Bundles {
    Ctx a, b;
    CmsvltCrlBundle *ba = nullptr, *bb = nullptr;
    uint32_t codeA = 0, codeB = 0;
    std::vector<uint8_t> da, db;
    Bundles(const std::string &root, const std::string &fileA, const std::string &fileB)
    {
        std::vector<uint8_t> r = Read(root);
        EXPECT_EQ(CmsvltVerifyAddCert(a.ctx, r.data(), (uint32_t)r.size()), 0u);
        EXPECT_EQ(CmsvltVerifyAddCert(b.ctx, r.data(), (uint32_t)r.size()), 0u);
        da = Read(fileA);
        db = Read(fileB);
        codeA = CmsvltDecodeCrl(a.ctx, da.data(), (uint32_t)da.size(), &ba);
        codeB = CmsvltDecodeCrl(b.ctx, db.data(), (uint32_t)db.size(), &bb);
    }
    // This body runs before the members a and b are destroyed, so each bundle is released while
    // the context that decoded it still exists. A failed decode leaves the pointer null, and it is
    // skipped.
    ~Bundles()
    {
        if (ba) CmsvltCrlFree(a.ctx, ba);
        if (bb) CmsvltCrlFree(b.ctx, bb);
    }
};

// result is 0 for equal bundles, 1 if a is newer, 2 if b is newer and 3 if neither can be called
// newer. The refused pairs also report 3, so the code has to be read first.
struct CompareCase {
    const char *a;
    const char *b;
    uint32_t code;
    int32_t result;
};

TEST(CmsvltCrlCompare, OutcomesOfBundlePairs)
{
    const CompareCase cases[] = {
        {"pkcs.crl.pem", "pkcs.crl.pem", 0, 0},
        {"pkcs.crl.pem", "pkcs.crl.der", 0, 0},
        {"pkcs.crl_new.pem", "pkcs.crl.pem", 0, 1},
        {"pkcs.crl.pem", "pkcs.crl_new.pem", 0, 2},
        // One list newer, the other older: not comparable.
        {"pkcs.crl_mixed_a.pem", "pkcs.crl_mixed_b.pem", 0, 3},
        // Same times, one CRL more: the larger bundle is newer.
        {"pkcs.crl.pem", "pkcs.crl_rootonly.pem", 0, 1},
        // The newer bundle lacks an issuer of the older one.
        {"pkcs.crl_rootonly.pem", "pkcs.crl_new.pem", 0, 2},
        {"pkcs.crl_new.pem", "pkcs.crl_rootonly.pem", 0, 1},
        {"pkcs.crl.pem", "pkcs.crl_rootonly_new.pem", 0x88200110, 3},
        // A CRL that does not chain to the root.
        {"pkcs.crl_partial.pem", "pkcs.crl.pem", 0x88200106, 3},
        {"pkcs.crl_foreign.pem", "pkcs.crl_foreign.pem", 0x88200106, 3},
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Bundles b("pkcs.root.der", c.a, c.b);
        ASSERT_EQ(b.codeA, 0u);
        ASSERT_EQ(b.codeB, 0u);
        int32_t r = -1;
        // Only the context of a is passed, so its root judges both bundles, including the one
        // decoded in b.
        EXPECT_EQ(CmsvltCrlCompare(b.a.ctx, b.ba, b.bb, &r), c.code);
        EXPECT_EQ(r, c.result);
    }
    Bundles p("pss.root.der", "pss.crl_new.pem", "pss.crl.pem");
    int32_t r = -1;
    ASSERT_EQ(CmsvltCrlCompare(p.a.ctx, p.ba, p.bb, &r), 0u);
    EXPECT_EQ(r, 1);
    // Judged under the wrong root nothing is authored.
    Bundles w("pss.root.der", "pkcs.crl.pem", "pkcs.crl.pem");
    // Decoding under the wrong root succeeds, because the chain to the root is judged only by the
    // compare.
    ASSERT_EQ(w.codeA, 0u);
    EXPECT_EQ(CmsvltCrlCompare(w.a.ctx, w.ba, w.ba, &r), 0x88200106u);
}

TEST(CmsvltCrlCompare, DecodeRefusals)
{
    Ctx c;
    std::vector<uint8_t> r = Read("pkcs.root.der");
    ASSERT_EQ(CmsvltVerifyAddCert(c.ctx, r.data(), (uint32_t)r.size()), 0u);
    CmsvltCrlBundle *b = nullptr;
    std::vector<uint8_t> certOnly = Read("pkcs.certonly.pem");
    EXPECT_EQ(CmsvltDecodeCrl(c.ctx, certOnly.data(), (uint32_t)certOnly.size(), &b), 0x88200102u);
    // CRLs without any certificate in the input.
    std::vector<uint8_t> crlOnly = Read("pkcs.crl_int.der");
    // The same code as for an input without CRLs: a bundle needs both CRLs and at least one
    // certificate.
    EXPECT_EQ(CmsvltDecodeCrl(c.ctx, crlOnly.data(), (uint32_t)crlOnly.size(), &b), 0x88200102u);
    EXPECT_EQ(CmsvltDecodeCrl(c.ctx, crlOnly.data(), (uint32_t)crlOnly.size(), nullptr), 0x88100001u);
    EXPECT_EQ(CmsvltDecodeCrlFile(c.ctx, Fx("pkcs.crl.pem").c_str(), &b), 0u);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->count, 2u);
    int32_t res = -1;
    EXPECT_EQ(CmsvltCrlCompare(c.ctx, b, nullptr, &res), 0x88100001u);
    // This record has its stamp set but holds no entries. It gets 0x88200105, the code that
    // CmsvltCheckCrlUpdateList returns for an empty list.
    CmsvltCrlBundle empty{};
    empty.stamp = 208;
    EXPECT_EQ(CmsvltCrlCompare(c.ctx, b, &empty, &res), 0x88200105u);
    // The bundle goes back through the context that decoded it. The refused calls above left
    // nothing to release.
    EXPECT_EQ(CmsvltCrlFree(c.ctx, b), 0u);
}

TEST(CmsvltCrlInput, DerStreamSlackAndPemBlocks)
{
    Ctx c;
    std::vector<uint8_t> crls = Read("pkcs.crl_root.der");
    std::vector<uint8_t> second = Read("pkcs.crl_int.der");
    // Two DER CRLs directly after one another form the stream; the decoder has to find the second
    // by the length of the first.
    crls.insert(crls.end(), second.begin(), second.end());
    // Up to 32 octets of zero padding after the last CRL are tolerated. With 33 the whole input is
    // refused and the list comes back empty, although two good CRLs precede the padding.
    struct {
        size_t zeros;
        uint32_t code;
        uint32_t crlCount;
    } cases[] = {{0, 0, 2}, {32, 0, 2}, {33, 0x88200102, 0}};
    for (auto &k : cases) {
        std::vector<uint8_t> in = crls;
        in.insert(in.end(), k.zeros, 0);
        CmsvltList certList{};
        CmsvltList crlList{};
        uint32_t ret = CmsvltDecodeAndCheckCrl(c.ctx, in.data(), (uint32_t)in.size(), &certList, &crlList);
        EXPECT_EQ(ret, k.code) << k.zeros;
        EXPECT_EQ(crlList.count, k.crlCount) << k.zeros;
        // The lists are local but their entries are allocated by the decoder, so the caller frees
        // each one. Entries are untyped, which is why CRLs and certificates each need their own
        // cast and free function.
        for (uint32_t i = 0; i < crlList.count; i++) CmsvltX509FreeCrl((CmsvltX509Crl *)crlList.entries[i]);
        for (uint32_t i = 0; i < certList.count; i++) CmsvltX509FreeCert((CmsvltX509Cert *)certList.entries[i]);
    }
    // PEM: a damaged certificate block is skipped, other blocks are used,
    // unknown blocks are passed over.
    std::vector<uint8_t> pem = Read("pkcs.crl.pem");
    std::string text(pem.begin(), pem.end());
    std::string damaged = text;
    // The marker line with its newline is 28 characters long, so offset 40 lies 12 characters into
    // the base64 body. The * is not in the alphabet, which spoils this one block while its markers
    // stay whole.
    size_t at = damaged.find("-----BEGIN CERTIFICATE-----\n") + 40;
    damaged[at] = '*';
    // The extra block is put in front only after the damage is done, since it would shift the
    // offset held in at.
    damaged = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + damaged;
    // A leading blank line turns the text into (undecodable) DER.
    std::string leading = "\n" + text;
    // The damaged input still succeeds with both CRLs and no certificate, so this function does
    // not insist on a certificate the way CmsvltDecodeCrl does.
    struct {
        std::string input;
        uint32_t code;
        uint32_t certs;
        uint32_t crls;
    } pems[] = {{text, 0, 1, 2}, {damaged, 0, 0, 2}, {leading, 0x88200102, 0, 0}};
    for (auto &k : pems) {
        CmsvltList certList{};
        CmsvltList crlList{};
        uint32_t ret = CmsvltDecodeAndCheckCrl(c.ctx, (const uint8_t *)k.input.data(), (uint32_t)k.input.size(),
                                               &certList, &crlList);
        EXPECT_EQ(ret, k.code);
        EXPECT_EQ(certList.count, k.certs);
        EXPECT_EQ(crlList.count, k.crls);
        for (uint32_t i = 0; i < crlList.count; i++) CmsvltX509FreeCrl((CmsvltX509Crl *)crlList.entries[i]);
        for (uint32_t i = 0; i < certList.count; i++) CmsvltX509FreeCert((CmsvltX509Cert *)certList.entries[i]);
    }
    // A signature in PEM without its END marker.
    std::string cms = "-----BEGIN CMS-----\nMIIB\n" + std::string(40, 'A');
    CmsvltPkcs7Content *sd = nullptr;
    EXPECT_EQ(CmsvltDecodeSignature(c.ctx, (const uint8_t *)cms.data(), (uint32_t)cms.size(), &sd), 0x88200308u);
}

TEST(CmsvltCrlUpdateList, BuildAndMerge)
{
    Ctx c;
    std::vector<uint8_t> r = Read("pkcs.root.der");
    ASSERT_EQ(CmsvltVerifyAddCert(c.ctx, r.data(), (uint32_t)r.size()), 0u);
    std::vector<uint8_t> oldList = Read("pkcs.crl.pem"), newList = Read("pkcs.crl_new.pem");
    // The last two values choose whether CRLs and certificates are taken. Asking for certificates
    // without CRLs is refused.
    CmsvltDecodeCrlParam bad{oldList.data(), (uint32_t)oldList.size(), 0, 1};
    CmsvltCrlUpdateList *a = nullptr;
    EXPECT_EQ(CmsvltDecodeCrlToList(c.ctx, &bad, &a), 0x88100001u);
    CmsvltDecodeCrlParam onlyCrls{oldList.data(), (uint32_t)oldList.size(), 1, 0};
    ASSERT_EQ(CmsvltDecodeCrlToList(c.ctx, &onlyCrls, &a), 0u);
    EXPECT_EQ(a->count, 2u);
    EXPECT_EQ(a->certCount, 0u);
    CmsvltCrlUpdateList *b = nullptr;
    CmsvltDecodeCrlParam withCerts{newList.data(), (uint32_t)newList.size(), 1, 1};
    ASSERT_EQ(CmsvltDecodeCrlToList(c.ctx, &withCerts, &b), 0u);
    // count covers both kinds, two CRLs and one certificate, and certCount tells how many of them
    // are certificates. List a above has count 2 and certCount 0 because it asked for CRLs only.
    EXPECT_EQ(b->count, 3u);
    EXPECT_EQ(b->certCount, 1u);
    EXPECT_EQ(CmsvltCheckCrlUpdateList(a), 0u);
    CmsvltCrlUpdateList *merged = nullptr;
    ASSERT_EQ(CmsvltCrlUpdateListCompare(c.ctx, a, b, &merged), 0u);
    // The newer CRLs of b are kept; nothing of a replaces them.
    ASSERT_EQ(merged->count, 3u);
    for (uint32_t i = 0; i < merged->count; i++) {
        bool fromB = false;
        // der is compared with ==, so by identity and not by content: a merged entry has to share
        // the data of an entry of b, and an equal copy would not pass.
        for (uint32_t j = 0; j < b->count; j++) fromB |= merged->entries[i]->der == b->entries[j]->der;
        EXPECT_TRUE(fromB) << i;
    }
    // Each of the three lists is released by its own call, although merged shares entry data with
    // b. Freeing merged must therefore leave b usable.
    EXPECT_EQ(CmsvltCrlUpdateListFree(merged), 0u);
    EXPECT_EQ(CmsvltCrlUpdateListFree(a), 0u);
    EXPECT_EQ(CmsvltCrlUpdateListFree(b), 0u);
    CmsvltCrlUpdateList empty{};
    EXPECT_EQ(CmsvltCheckCrlUpdateList(&empty), 0x88200105u);
}

}  // namespace

namespace {

TEST(CmsvltVoucher, VerifiesAndReturnsItsContent)
{
    Ctx c;
    std::vector<uint8_t> r = Read("pkcs.root.der"), l = Read("pkcs.crl.pem");
    ASSERT_EQ(CmsvltVerifyAddCert(c.ctx, r.data(), (uint32_t)r.size()), 0u);
    ASSERT_EQ(CmsvltVerifyAddCrl(c.ctx, l.data(), (uint32_t)l.size()), 0u);
    std::vector<uint8_t> v = Read("pkcs.voucher_valid.der");
    CmsvltVoucherContent *content = nullptr;
    // The signed content travels inside the voucher, so no separate content is passed and the call
    // hands it back. On success the caller owns the object and releases it with
    // CmsvltDestoryVoucherContent.
    ASSERT_EQ(CmsvltVerifyVoucherSignatureQuick(c.ctx, v.data(), (uint32_t)v.size(), &content), 0u);
    std::vector<uint8_t> json = Read("voucher.json");
    EXPECT_EQ(std::vector<uint8_t>(content->content, content->content + content->contentLen), json);
    // The content type comes back as raw OID octets, so it is compared with the table entry by
    // length first and then by content; the ASSERT on the length keeps memcmp within bounds.
    const CmsvltAsnOcts *oid = CmsvltFindOid(AOID_CT_ANIMAJSONVOUCHER);
    ASSERT_EQ(content->contentTypeLen, oid->len);
    EXPECT_EQ(memcmp(content->contentType, oid->data, oid->len), 0);
    CmsvltDestoryVoucherContent(content);

    struct {
        const char *file;
        uint32_t code;
    } refused[] = {
        {"pkcs.voucher_data.der", 0x88200317},         // plain data content type
        {"pkcs.voucher_valid.nots.der", 0x88100001},   // no time stamp
        {"pkcs.sig_valid.der", 0x88200317},            // a detached firmware signature
    };
    for (auto &k : refused) {
        std::vector<uint8_t> d = Read(k.file);
        // The pointer still holds the object freed before the loop. Clearing it lets the check
        // below show that a refused voucher hands nothing back.
        content = nullptr;
        EXPECT_EQ(CmsvltVerifyVoucherSignatureQuick(c.ctx, d.data(), (uint32_t)d.size(), &content), k.code) << k.file;
        EXPECT_EQ(content, nullptr);
    }
    // The file form resets the signature's certificates and every CRL.
    ASSERT_EQ(CmsvltVerifyVoucherSignatureQuickFile(c.ctx, Fx("pkcs.voucher_valid.der").c_str(), &content), 0u);
    CmsvltDestoryVoucherContent(content);
    CmsvltList *certs = nullptr;
    CmsvltList *crls = nullptr;
    ASSERT_EQ(CmsvltGetCertAndCrlList(c.ctx, &certs, &crls), 0u);
    EXPECT_EQ(certs->count, 1u);
    EXPECT_EQ(crls->count, 0u);
}

}  // namespace

namespace {

TEST(CmsvltCrlDecode, FixedMaxima)
{
    // The surplus code is the one SequencesAndLists meets for an extra element: an item that does
    // not fit its fixed place is not consumed and remains when the sequence ends.
    struct {
        const char *file;
        uint32_t code;
    } cases[] = {
        {"pkcs.crl_int.der", 0},
        {"pkcs.crl_21.der", 0x88300401},      // the 21st entry overflows the list, left as surplus
        {"pkcs.crl_bignum.der", 0x88300401},  // CRL number of 5 octets
    };
    for (auto &c : cases) {
        std::vector<uint8_t> d = Read(c.file);
        CmsvltX509Crl *crl = nullptr;
        uint32_t used = 0;
        EXPECT_EQ(CmsvltX509DecodeCrl(d.data(), (uint32_t)d.size(), &crl, &used), c.code) << c.file;
        // The checks describe crl_int.der, the row that decodes; a refused CRL leaves the pointer
        // null and skips them.
        if (crl != nullptr) {
            EXPECT_EQ(used, (uint32_t)d.size());
            // The version field counts from zero, so 1 stands for a version 2 CRL, the version
            // that allows extensions such as the CRL number.
            EXPECT_EQ(crl->tbs.version, 1);
            EXPECT_EQ(crl->tbs.revoked.count, 1u);
            EXPECT_EQ(crl->tbs.revoked.e[0].reason, 1);  // keyCompromise
            EXPECT_EQ(crl->tbs.extensions.crlNumber, 1);
            CmsvltX509FreeCrl(crl);
        }
    }
}

TEST(CmsvltCrlDecode, ExpiredCrlIsDiscarded)
{
    // Both rows use the same late signature and differ only in the list, so the code can come only
    // from the CRL. An expired CRL ends in 0x88200012, which kSigCases also expects when a
    // certificate has no CRL covering it.
    struct {
        const char *crl;
        uint32_t code;
    } cases[] = {{"pkcs.crl.pem", 0}, {"pkcs.crl_short.pem", 0x88200012}};
    for (auto &c : cases) {
        Outcome o = VerifyDetached("pkcs.root.der", c.crl, "pkcs.sig_late.der", "ini.txt");
        EXPECT_EQ(o.code, c.code) << c.crl;
    }
}

}  // namespace
