// Fuzzes the image signature check over images from the input. The stack
// is loaded once; for each image the eFuses can be made to hold the hash of
// the root key the image carries, so the certificate, the signatures, the
// lengths and offsets behind the root-key check are reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/sha.h>

#include <hw/efuse.h>
#include <hw/sysctrl.h>
#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <linux/module.h>

#include "hestorn.h"

namespace {

const size_t kKeyOff = 0x58;     // root modulus, then the exponent, 1024 bytes
const size_t kKeyLen = 0x400;

struct hw_efuse g_ef;
int (*g_verify)(u32, u32, const u8 *, u32);

bool load()
{
    sim_reset();
    struct hw_regbank *sysctrl = hw_sysctrl_create(0);
    if (sysctrl == nullptr)
        return false;
    hw_sysctrl_set_board_id(sysctrl, 0x1);
    hw_sysctrl_set_boot_cfg(sysctrl, 0x20);
    g_ef = hw_efuse_create(0);
    hw_efuse_set_enable(g_ef, 1);
    hw_efuse_set_category(g_ef, 7);
    hw_efuse_set_revoke(g_ef, 0);
    const char *const mods[][2] = {{"sarnvik", ""}, {"fendrell", ""}, {"yarlow", ""},
                                   {"gastwyn", "nvcnt0=0x7 nvcnt1=0"}, {"hestorn", ""}};
    for (const auto &m : mods) {
        int ret = sim_module_load(m[0], m[1]);
        if (ret != 0) {
            fprintf(stderr, "loading %s failed (%d)\n", m[0], ret);
            for (const sim_log_line &l : sim_printk_lines())
                fprintf(stderr, "  %s\n", l.text.c_str());
            return false;
        }
    }
    g_verify = reinterpret_cast<int (*)(u32, u32, const u8 *, u32)>(__symbol_get("soc_verify"));
    return g_verify != nullptr;
}

}  // namespace

// Before the first input, so the stack's own allocations are not taken for
// an input's leaks.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    u8 mode = data[0];
    std::vector<u8> img(data + 1, data + size);
    if (img.size() < PKICMS_IMAGE_MIN + 64)
        img.resize(PKICMS_IMAGE_MIN + 64 + (mode & 0x70) * 8, 0);
    if (mode & 1) {
        // The layout words of a well-formed image (magic words, where the
        // certificate, code and signature sit, key lengths and exponents),
        // so the checks behind them see fuzzed keys, signatures and code.
        bool pss = (mode & 0x80) != 0;
        u32 alg = pss ? (1U << 16) | (32U << 22) : 0;
        u32 klen = (mode & 0x40) ? 512 : 256;
        u32 code_len = (u32)(img.size() - 0x2000);
        const struct {
            size_t off;
            u32 v;
        } words[] = {{0, 0x55AA55AA}, {0x4C, 0x500}, {0x50, alg}, {0x54, 512}, {0x458, 0x2000},
                     {0x45C, code_len}, {0x460, 0xE00}, {0x4B8, 0x33CC33CC}, {0x504, alg},
                     {0x508, 7}, {0x510, klen}, {0x514, 512}, {0x2000, 0x3A3AAA33}};
        for (const auto &w : words)
            memcpy(img.data() + w.off, &w.v, 4);
        const u8 e[3] = {0x01, 0x00, 0x01};
        memcpy(img.data() + 0x455, e, 3);
        memcpy(img.data() + 0x500 + 24 + 2 * klen - 3, e, 3);
    }
    u8 digest[32];
    if (mode & 2)
        SHA256(img.data() + kKeyOff, kKeyLen, digest);
    else
        memset(digest, 0x5A, sizeof(digest));
    hw_efuse_fuse_root_hash(g_ef, digest);
    g_verify((mode & 4) ? 1 : 0, (mode >> 3) & 1, img.data(), (u32)img.size());
    return 0;
}
