// Test-fixture helper for what the openssl command line cannot do:
//   sigvalue <cms.der> <out.bin>             signature value of the first signer
//   attach <cms.der> <token.der> <out.der>   add a time-stamp token as unsigned attribute
//   mkimage <out> <code_len> <cms_area> <cms.der> <ini> <crl> <nvcnt|-> [crl_len_override]
//                                            lay out a signed image
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static std::vector<uint8_t> ReadAll(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static void WriteAll(const char *path, const uint8_t *data, size_t len)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr || fwrite(data, 1, len, f) != len || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        exit(2);
    }
}

static CMS_ContentInfo *LoadCms(const char *path)
{
    std::vector<uint8_t> der = ReadAll(path);
    const unsigned char *p = der.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, (long)der.size());
    if (cms == nullptr) {
        fprintf(stderr, "not a CMS structure: %s\n", path);
        exit(2);
    }
    return cms;
}

static CMS_SignerInfo *FirstSigner(CMS_ContentInfo *cms)
{
    STACK_OF(CMS_SignerInfo) *sis = CMS_get0_SignerInfos(cms);
    if (sis == nullptr || sk_CMS_SignerInfo_num(sis) < 1) {
        fprintf(stderr, "no signer\n");
        exit(2);
    }
    return sk_CMS_SignerInfo_value(sis, 0);
}

static void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "sigvalue" && argc == 4) {
        CMS_ContentInfo *cms = LoadCms(argv[2]);
        ASN1_OCTET_STRING *sig = CMS_SignerInfo_get0_signature(FirstSigner(cms));
        WriteAll(argv[3], ASN1_STRING_get0_data(sig), (size_t)ASN1_STRING_length(sig));
        CMS_ContentInfo_free(cms);
        return 0;
    }
    if (cmd == "attach" && argc == 5) {
        CMS_ContentInfo *cms = LoadCms(argv[2]);
        std::vector<uint8_t> tok = ReadAll(argv[3]);
        if (CMS_unsigned_add1_attr_by_NID(FirstSigner(cms), NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                          tok.data(), (int)tok.size()) != 1) {
            fprintf(stderr, "cannot add the token\n");
            return 2;
        }
        unsigned char *out = nullptr;
        int n = i2d_CMS_ContentInfo(cms, &out);
        if (n <= 0) {
            return 2;
        }
        WriteAll(argv[4], out, (size_t)n);
        OPENSSL_free(out);
        CMS_ContentInfo_free(cms);
        return 0;
    }
    if (cmd == "mkimage" && (argc == 9 || argc == 10)) {
        uint32_t codeLen = (uint32_t)strtoul(argv[3], nullptr, 0);
        uint32_t area = (uint32_t)strtoul(argv[4], nullptr, 0);
        std::vector<uint8_t> cms = ReadAll(argv[5]);
        std::vector<uint8_t> ini = ReadAll(argv[6]);
        std::vector<uint8_t> crl = ReadAll(argv[7]);
        if (cms.size() + 16 > area || ini.size() + 16 > 0x800) {
            fprintf(stderr, "block too large for its area\n");
            return 2;
        }
        uint32_t t = 0x2000 + codeLen + (32 - codeLen % 16);
        std::vector<uint8_t> img(t + area + 0x800 + 16 + crl.size(), 0);
        Put32(img, 0x045C, codeLen);
        const uint64_t flag = 0xABCD1234AA55AA55ULL;
        for (int i = 0; i < 8; i++) img[0x04E0 + i] = (uint8_t)(flag >> (8 * i));
        if (strcmp(argv[8], "-") != 0) {
            Put32(img, 0x0B18, 0x5A5AA5A5U);
            Put32(img, 0x0B1C, (uint32_t)strtoul(argv[8], nullptr, 0));
        }
        for (uint32_t i = 0; i < codeLen; i++) img[0x2000 + i] = (uint8_t)(i * 7 + 3);
        Put32(img, t + 12, (uint32_t)cms.size());
        memcpy(&img[t + 16], cms.data(), cms.size());
        Put32(img, t + area + 12, (uint32_t)ini.size());
        memcpy(&img[t + area + 16], ini.data(), ini.size());
        uint32_t crlLen = (argc == 10) ? (uint32_t)strtoul(argv[9], nullptr, 0) : (uint32_t)crl.size();
        Put32(img, t + area + 0x800 + 12, crlLen);
        memcpy(&img[t + area + 0x800 + 16], crl.data(), crl.size());
        WriteAll(argv[2], img.data(), img.size());
        return 0;
    }
    fprintf(stderr, "usage: fixture_helper sigvalue|attach|mkimage ...\n");
    return 2;
}
