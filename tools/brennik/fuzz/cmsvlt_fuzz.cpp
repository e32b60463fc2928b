// libFuzzer target over the DER decoder (certificates, CRLs, signed data,
// TSTInfo) and the revocation-list file parser (PEM and DER streams).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmsvlt.h"

// Runs one input through the DER decoders and then, with a verification context, through the
// certificate and revocation-list parsers and the detached-signature calls. Decoding needs no
// context, so it comes first and still runs when the context cannot be created. Most results are
// ignored, since a rejected input is a normal outcome. Setup points TORVEL_ROOT at a fresh
// temporary directory, which the log code reads whenever it builds a path.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Keep the operation log out of the way: a link in place of the live log
    // silences it.
    char tmpl[] = "/tmp/cmsvlt_fuzz_XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl has to be a writable array.
    if (mkdtemp(tmpl) == nullptr) {
        return 0;
    }
    std::string root = tmpl;
    std::string dir = root + "/var/log/quesmir";
    // mkdir makes one level at a time, so parents come before children.
    mkdir((root + "/var").c_str(), 0755);
    mkdir((root + "/var/log").c_str(), 0755);
    mkdir(dir.c_str(), 0750);
    (void)symlink("/dev/null", (dir + "/upgrade_crl.log").c_str());
    setenv("TORVEL_ROOT", root.c_str(), 1);
    return 0;
}

static void DecodeTemplates(const uint8_t *data, uint32_t len)
{
    const CmsvltAsnTemplate *templates[] = {CmsvltGetCmsvltX509Cert(), CmsvltGetCmsvltX509Crl(),
                                            CmsvltGetCmsvltPkcs7Content(), CmsvltGetCmsvltTimestampInfo(),
                                            CmsvltGetCmsvltX509Extensions()};
    for (const CmsvltAsnTemplate *t : templates) {
        void *obj = nullptr;
        uint32_t used = 0;
        if (CmsvltAsnDecode(data, len, t, 0, &obj, &used) == 0) {
            // A decoder may stop early but not claim more than it was given: for 10 bytes, used =
            // 7 passes and used = 11 aborts.
            if (used > len) {
                abort();
            }
            free(obj);
        }
    }
    CmsvltPkcs7Content *sd = nullptr;
    uint32_t used = 0;
    if (CmsvltPkcs7DecodeSigned(data, len, &sd, &used) == 0) {
        CmsvltPkcs7FreeSigned(sd);
    }
    CmsvltX509Cert *cert = nullptr;
    if (CmsvltX509DecodeCert(data, len, &cert, &used) == 0) {
        char *text = nullptr;
        int32_t tlen = 0;
        if (CmsvltConvertFromX509Name(&cert->tbs.subject, &text, &tlen) == 0) {
            free(text);
        }
        int32_t self = 0;
        (void)CmsvltX509IsSelfSigned(cert, &self);
        CmsvltX509FreeCert(cert);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The limit is tested on the full size_t, before the cast to 32 bits could drop high bits.
    if (size == 0 || size > CMSVLT_MAX_INPUT_LEN) {
        return 0;
    }
    uint32_t len = (uint32_t)size;
    DecodeTemplates(data, len);

    CmsvltVrfCtxParam param;
    memset(&param, 0, sizeof(param));
    param.size = CMSVLT_PARAM_SIZE;
    CmsvltVrfCtx *ctx = nullptr;
    if (CmsvltVerifyCreateCtx(&ctx, &param) != 0) {
        return 0;
    }
    CmsvltList certs;
    CmsvltList crls;
    // Zeroed counts make the release loops below do nothing if decoding fails before touching the
    // lists.
    memset(&certs, 0, sizeof(certs));
    memset(&crls, 0, sizeof(crls));
    (void)CmsvltDecodeCertCrl(ctx, data, len, &certs, &crls);
    for (uint32_t i = 0; i < certs.count; i++) CmsvltX509FreeCert((CmsvltX509Cert *)certs.entries[i]);
    for (uint32_t i = 0; i < crls.count; i++) CmsvltX509FreeCrl((CmsvltX509Crl *)crls.entries[i]);
    // The revocation-list file as the tool hands it over.
    CmsvltCrlBundle *bundle = nullptr;
    if (CmsvltDecodeCrl(ctx, data, len, &bundle) == 0) {
        int32_t r = 0;
        (void)CmsvltCrlCompare(ctx, bundle, bundle, &r);
        (void)CmsvltCrlFree(ctx, bundle);
    }
    (void)CmsvltVerifyAddCrl(ctx, data, len);
    // A signature: the copy must stay alive as long as the context.
    uint8_t *sig = (uint8_t *)malloc(size);
    if (sig != nullptr) {
        memcpy(sig, data, size);
        // The same bytes serve as signature here and as signed content in the update that follows.
        if (CmsvltVerifyDetachSignatureBegin(ctx, sig, len) == 0) {
            int32_t verdict = 0;
            (void)CmsvltVerifyDetachSignatureUpdate(ctx, data, len);
            (void)CmsvltVerifyDetachSignatureFinal(ctx, &verdict);
        }
    }
    (void)CmsvltVrfCtxFree(ctx);
    // sig is null if malloc failed, which free accepts.
    free(sig);
    return 0;
}
