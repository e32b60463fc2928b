// Readers of the files the tool takes from outside: the firmware's
// version.info and signed user-certificate files.
#include <openssl/evp.h>
#include <string.h>

#include "helvast.h"
#include "quesmir.h"

namespace {
const size_t kCertHeaderSize = 0x2000;
const size_t kCertCodeLenOffset = 0x045C;
const size_t kCertMaxSize = 0x100000;
const uint32_t kCertMinCode = 256;
const size_t kInfoLineMax = 1024;
} // namespace

void Say(const char *text) { printf("%s\n", text); }

int SearchVersionInfoField(FILE *f, const char *field, char *value, size_t cap)
{
    if (f == nullptr || field == nullptr || value == nullptr || cap == 0) {
        return -1;
    }
    memset(value, 0, cap);
    char line[kInfoLineMax] = {0};
    int ret = -1;
    bool found = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        const char *at = strstr(line, field);
        if (at == nullptr) {
            continue;
        }
        found = true;
        if (strnlen(at, kInfoLineMax) >= kInfoLineMax || strlen(at) >= cap) {
            Say("The field content is too long.");
            break;
        }
        const char *eq = strchr(at + strlen(field), '=');
        if (eq == nullptr || eq[1] == '\0' || eq[1] == '\n' || (eq[1] == '\r' && eq[2] == '\n')) {
            printf("Do not find field: %s\n", field);
            break;
        }
        if (strcpy_s(value, cap, eq + 1) != EOK) {
            QSM_UPGRADE_MINOR("Strcpy failed.\n\n");
            break;
        }
        ret = 0;
        break;
    }
    if (!found) {
        printf("Do not find field: %s\n", field);
    }
    if (ret != 0) {
        memset(value, 0, cap);
        printf("Failed to search for field(%s) in the version.info file.\n", field);
        QSM_UPGRADE_MINOR("failed to search for field(%s) in the version.info file.\n", field);
    }
    return ret;
}

int GetCertPublicData(const unsigned char *data, size_t size, const unsigned char **code, uint32_t *code_len)
{
    if (data == nullptr || code == nullptr || code_len == nullptr) {
        return 1;
    }
    if (size <= kCertHeaderSize || size > kCertMaxSize) {
        printf("File size[0x%x] not valid.\n", (unsigned)size);
        printf("Get pub data from file failed, ret=%d.\n", 1);
        return 1;
    }
    uint32_t len = (uint32_t)data[kCertCodeLenOffset] | ((uint32_t)data[kCertCodeLenOffset + 1] << 8) |
                   ((uint32_t)data[kCertCodeLenOffset + 2] << 16) | ((uint32_t)data[kCertCodeLenOffset + 3] << 24);
    if (len <= kCertMinCode || len > size || (uint64_t)len + kCertHeaderSize > size) {
        printf("Code size[0x%x] not valid.\n", len);
        printf("Get pub data from file failed, ret=%d.\n", 1);
        return 1;
    }
    *code = data + kCertHeaderSize;
    *code_len = len;
    return 0;
}

int HashPublicData(const unsigned char *data, size_t len, unsigned char digest[32])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        Say("Ctx new failed.");
        printf("Calculate pub data hash failed, ret=%d.\n", 1);
        return 1;
    }
    int ret = 1;
    unsigned int out_len = 0;
    (void)EVP_MD_CTX_reset(ctx);
    const EVP_MD *md = EVP_sha256();
    if (md == nullptr) {
        Say("Select sha256 failed.");
    } else if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        Say("Digest init failed.");
    } else if (EVP_DigestUpdate(ctx, data, len) != 1) {
        Say("Digest update failed.");
    } else if (EVP_DigestFinal(ctx, digest, &out_len) != 1 || out_len != 32) {
        Say("Digest final failed.");
    } else {
        ret = 0;
    }
    EVP_MD_CTX_free(ctx);
    if (ret != 0) {
        printf("Calculate pub data hash failed, ret=%d.\n", ret);
    }
    return ret;
}
