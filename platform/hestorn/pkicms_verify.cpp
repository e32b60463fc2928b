// Signed firmware image check against the chip's eFuses, and the module's
// load, which reads the anti-rollback counters once.
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/semaphore.h>
#include <linux/string.h>

#include "gastwyn.h"
#include "yarlow.h"
#include "pkicms_internal.h"

#define IMG_PREAMBLE 0x55AA55AAU
#define IMG_HEAD_MAGIC 0x33CC33CCU
// Byte offsets from the start of the image. The root modulus at 0x58 fills 512 bytes, so the
// exponent starts at 0x258 and ends at 0x458, where the code offset word begins.
#define IMG_OFF_CODE_HASH 0x2CU
#define IMG_OFF_CERT_OFF 0x4CU
#define IMG_OFF_SIGN_ALG 0x50U
#define IMG_OFF_ROOT_LEN 0x54U
#define IMG_OFF_ROOT_N 0x58U
#define IMG_OFF_ROOT_E 0x258U
#define IMG_OFF_CODE_OFF 0x458U
#define IMG_OFF_CODE_LEN 0x45CU
#define IMG_OFF_SIGN_OFF 0x460U
#define IMG_OFF_MAGIC 0x4B8U
// The blocks sit at these fixed positions. The longest certificate, with a 512-byte sub-key, takes
// 24 + 2 * 512 + 512 = 1560 bytes and ends at 0xB18, below the code signature at 0xE00.
#define IMG_CERT 0x500U
#define IMG_CODE_SIGN 0xE00U
#define IMG_CODE 0x2000U
#define IMG_ROOT_KEY_LEN 512U
#define IMG_CERT_SIG_LEN 512U
#define VER_MAGIC 0x3A3AAA33U
#define VER_TAG_LEN 16U
// Magic word, 16-byte tag, then the nv_cnt word at byte 20: 4 + 16 + 4 = 24 bytes.
#define VER_RECORD_LEN 24U
#define NVCNT_MAX 31U
// Marks a counter that was not read, as distinct from 0, which is a valid counter with no bit set.
#define NVCNT_INVALID 0xFFFFFFFFU
#define NVCNT_WAIT_JIFFIES 1250

// Distance between the register windows of the two devices: device 1 reads EF_SEC_ENABLE at
// 0x8126E080 + 0x8000000000 = 0x808126E080.
#define EF_DEV_STRIDE (1ULL << 39)
#define EF_SEC_ENABLE 0x8126E080ULL
#define EF_ROOT_HASH 0x8127E228ULL
#define EF_CATEGORY 0x8127E248ULL
#define EF_REVOKE 0x8127E21CULL
#define BOOT_CFG_BASE 0x8000E000ULL
#define BOOT_CFG_SIZE 4096U
#define BOOT_CFG_REG 0x8CU

// Being 0, this is the state a cleared pkicms_efuse_info starts in, so a check that ends early
// leaves no match behind.
#define EF_HASH_MISMATCH 0U
#define EF_HASH_MATCH 1U
#define EF_BLANK 2U

// What one soc_verify call learns from the chip. With compare_state EF_BLANK the other fields stay
// 0 and hold no fuse values.
struct pkicms_efuse_info {
    u32 compare_state;
    u32 category;
    u32 revoke_mask;
    u32 nvcnt;
};

// One counter per device id, written only while the module loads, so soc_verify reads it without a
// lock.
static u32 g_nvcnt_value[2];
static struct semaphore g_nvcnt_sema;

static const struct {
    u32 id;
    const char *tag;
} g_img_id_tag_map_soc[] = {
    {0, "tschfw"},
    {1, "tolvane"},
    {2, "prvnplusfw"},
};

// The memcpy allows any alignment of p; the word is taken in the byte order of the CPU.
static u32 rd32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Maps the register for a single read. Return 0 means that the read took place; a value of 0 is
// only logged, because callers give it a meaning: a clear EF_SEC_ENABLE is a blank chip, a clear
// EF_REVOKE revokes nothing.
int pkicms_read_efuse_reg(u32 dev_id, u64 phys, u32 *val)
{
    void __iomem *va = ioremap(phys + dev_id * EF_DEV_STRIDE, sizeof(u32));

    if (va == NULL) {
        pk_err("dev(%u) efuse_vir_addr memory req fail", dev_id);
        return -EINVAL;
    }
    *val = readl(va);
    iounmap(va);
    if (*val == 0)
        pk_warn("dev(%u) efuse may not loaded", dev_id);
    return 0;
}

// Ties the header's length and hash to the code bytes. No key is involved, so this also runs for a
// chip with blank fuses. It relies on the caller's lower bound for len, since len - IMG_CODE would
// wrap below 0x2000.
static int pre_package_check(const u8 *img, u32 len)
{
    u8 digest[PKICMS_SHA256_LEN];
    u32 dlen = 0;
    u32 code_len = rd32(img + IMG_OFF_CODE_LEN);
    int ret;

    if (rd32(img) != IMG_PREAMBLE) {
        pk_err("pre package check fail, preamble: 0x%08x err", rd32(img));
        return -EINVAL;
    }
    if (rd32(img + IMG_OFF_MAGIC) != IMG_HEAD_MAGIC) {
        pk_err("pre package check fail, magic: 0x%08x err", rd32(img + IMG_OFF_MAGIC));
        return -EINVAL;
    }
    // The code starts with its version record: a shorter code cannot hold it.
    if (code_len < VER_RECORD_LEN || code_len > PKICMS_IMAGE_MAX || code_len != len - IMG_CODE) {
        pk_err("pre package check fail, code len: %u, size: %u, err", code_len, len);
        return -EINVAL;
    }
    ret = pkicms_sha256_string(img + IMG_CODE, code_len, digest, &dlen);
    if (ret != 0 || dlen > PKICMS_SHA256_LEN) {
        pk_err("pre package check fail, hash cal err: %d", ret != 0 ? ret : -EINVAL);
        return -EINVAL;
    }
    if (memcmp(digest, img + IMG_OFF_CODE_HASH, PKICMS_SHA256_LEN) != 0) {
        pk_err("pre package check fail, hash check err: %d", -EINVAL);
        return -EINVAL;
    }
    return 0;
}

static int efuse_hash_check(u32 dev_id, const u8 *key, struct pkicms_efuse_info *info)
{
    u8 fused[PKICMS_SHA256_LEN];
    u8 rev[PKICMS_SHA256_LEN];
    u8 digest[PKICMS_SHA256_LEN];
    u32 dlen = 0;
    u32 i;
    int ret;
    bool zero = true;

    for (i = 0; i < 8; i++) {
        u32 w = 0;
        ret = pkicms_read_efuse_reg(dev_id, EF_ROOT_HASH + 4 * i, &w);
        if (ret != 0) {
            pk_err("Ef hash check fail, read err. (dev=%u; ret=%d)", dev_id, ret);
            return ret;
        }
        memcpy(fused + 4 * i, &w, 4);
    }
    // The fuses hold the digest in reverse byte order, so all 32 bytes are turned round: rev[0] is
    // fused[31], which comes from the word at 0x8127E228 + 28 = 0x8127E244.
    for (i = 0; i < PKICMS_SHA256_LEN; i++) {
        zero = zero && fused[i] == 0;
        rev[i] = fused[PKICMS_SHA256_LEN - 1 - i];
    }
    if (zero) {
        pk_err("Ef read hash check fail, rotpk all zero. (dev=%u)", dev_id);
        return -EINVAL;
    }
    ret = pkicms_sha256_string(key, 2 * IMG_ROOT_KEY_LEN, digest, &dlen);
    if (ret != 0) {
        pk_err("Ef hash check fail, hash cal err. (dev=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    if (memcmp(digest, rev, PKICMS_SHA256_LEN) != 0) {
        info->compare_state = EF_HASH_MISMATCH;
        pk_err("Ef read hash check abnormal, hash array not match. (dev=%u)", dev_id);
        return -EINVAL;
    }
    info->compare_state = EF_HASH_MATCH;
    pk_info("Ef read hash check succ. (dev=%u)", dev_id);
    return 0;
}

// The enable word decides first: a blank chip returns 0 before the hash, category, revocation mask
// or counter is looked at. An unreadable counter therefore stops only chips that have the check
// enabled.
static int efuse_read_and_hash_check(u32 dev_id, const u8 *key, struct pkicms_efuse_info *info)
{
    u32 enable = 0;
    int ret = pkicms_read_efuse_reg(dev_id, EF_SEC_ENABLE, &enable);

    if (ret != 0) {
        pk_err("Ef read hash check fail, ns forbid err. (dev=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    if (enable == 0) {
        info->compare_state = EF_BLANK;
        pk_info("Ef read hash check succ, ns forbid blank. (dev=%u)", dev_id);
        return 0;
    }
    ret = efuse_hash_check(dev_id, key, info);
    if (ret != 0) {
        pk_err("Ef read hash check fail, hash check err. (dev=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    ret = pkicms_read_efuse_reg(dev_id, EF_CATEGORY, &info->category);
    if (ret != 0) {
        pk_err("Ef read hash check fail, ef category err. (dev=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    ret = pkicms_read_efuse_reg(dev_id, EF_REVOKE, &info->revoke_mask);
    if (ret != 0) {
        pk_err("Ef read hash check fail, ef sub key m1 err. (dev=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    // The index is 0 or 1, because soc_verify refuses larger device ids.
    info->nvcnt = READ_ONCE(g_nvcnt_value[dev_id]);
    if (info->nvcnt == NVCNT_INVALID) {
        pk_err("Nvcnt value is invalid. (dev_id=%u)", dev_id);
        return -EINVAL;
    }
    return 0;
}

static int get_efuse_info(u32 dev_id, const u8 *img, struct pkicms_efuse_info *info)
{
    u8 *key;
    int ret;

    memset(info, 0, sizeof(*info));
    key = (u8 *)ka_kzalloc(2 * IMG_ROOT_KEY_LEN, GFP_KERNEL, PKICMS_MEM_TAG);
    if (key == NULL) {
        pk_err("cpy pub key len: %u, err: %d", IMG_ROOT_KEY_LEN, -ENOMEM);
        pk_err("dev(%u) get ef info fail, cpy pub key err: %d", dev_id, -ENOMEM);
        return -1;
    }
    // The fused hash covers the modulus followed by the exponent, 512 bytes each, so the order of
    // the two copies matters.
    memcpy(key, img + IMG_OFF_ROOT_N, IMG_ROOT_KEY_LEN);
    memcpy(key + IMG_ROOT_KEY_LEN, img + IMG_OFF_ROOT_E, IMG_ROOT_KEY_LEN);
    ret = efuse_read_and_hash_check(dev_id, key, info);
    ka_kfree(key, PKICMS_MEM_TAG);
    if (ret != 0) {
        pk_err("dev(%u) get ef info fail, hash check err: %d", dev_id, ret);
        return -1;
    }
    return 0;
}

// 65537 is 0x010001, so a big-endian exponent field holding it ends in 01 00 01. rsa_verify_soc is
// given a modulus but no exponent, which is why the exponent is checked separately.
static bool e_is_65537(const u8 *end3) { return end3[0] == 0x01 && end3[1] == 0x00 && end3[2] == 0x01; }

// The padding scheme of an algorithm word: 0 PKCS #1 v1.5 or 1 PSS, and PSS
// whenever the setting requires it.
static int sign_alg_check(u32 alg, u32 sign)
{
    // Bits 16 to 21 hold the scheme. For 0x08010000 the shift gives 0x0801 and the mask leaves 1,
    // which is PSS.
    u32 pad = (alg >> 16) & 0x3F;

    if (pad > 1 || (sign == 1 && pad != 1)) {
        pk_err("The sign and sign_alg do not match. (sign_alg=%u; sign=%u)", alg, sign);
        return -EINVAL;
    }
    return 0;
}

// The checks read each block at its IMG_ constant and not at the offset in the header, so a header
// naming another position has to be refused.
static int head_offset_check(const u8 *img)
{
    int ret = 0;

    if (rd32(img + IMG_OFF_CODE_OFF) != IMG_CODE) {
        pk_err("Img head offset is invalid. (offset=0x%x)", rd32(img + IMG_OFF_CODE_OFF));
        ret = -EINVAL;
    } else if (rd32(img + IMG_OFF_CERT_OFF) != IMG_CERT) {
        pk_err("Subkey cert offset is invalid. (offset=0x%x)", rd32(img + IMG_OFF_CERT_OFF));
        ret = -EINVAL;
    } else if (rd32(img + IMG_OFF_SIGN_OFF) != IMG_CODE_SIGN) {
        pk_err("Code sign offset is invalid. (offset=0x%x)", rd32(img + IMG_OFF_SIGN_OFF));
        ret = -EINVAL;
    }
    if (ret != 0)
        pk_err("head info check fail, offset check err: %d", ret);
    return ret;
}

static int head_info_check(const u8 *img, const struct pkicms_efuse_info *info, u32 sign)
{
    u32 alg = rd32(img + IMG_OFF_SIGN_ALG);

    if ((alg & 0xFFFF) != 0) {
        pk_err("Head info check fail, hash not support. (sign_alg=0x%x)", alg);
        return -EINVAL;
    }
    if (sign_alg_check(alg, sign) != 0)
        return -EINVAL;
    if (rd32(img + IMG_OFF_ROOT_LEN) != IMG_ROOT_KEY_LEN) {
        pk_err("head info check fail, rot_pub_len: %u, expect: %u", rd32(img + IMG_OFF_ROOT_LEN), IMG_ROOT_KEY_LEN);
        return -EINVAL;
    }
    // A blank chip has already left soc_verify at this point, so the only state that may go on is
    // a match.
    if (info->compare_state != EF_HASH_MATCH) {
        pk_err("head info check fail, ef hash check err");
        return -EINVAL;
    }
    return 0;
}

// Verifies the certificate with the root key. The signed part is 24 leading bytes plus modulus and
// exponent, 24 + 2 * 256 = 536 bytes for a 2048-bit sub-key, and the signature follows directly.
// The caller must have limited key_len to 256 or 512, because it sets both ranges.
static int sub_key_cert_auth(const u8 *img, u32 key_len)
{
    const u8 *cert = img + IMG_CERT;
    u32 result = 0;
    int ret = rsa_verify_soc(cert + 24 + 2 * key_len, IMG_CERT_SIG_LEN, cert, 24 + 2 * key_len, img + IMG_OFF_ROOT_N,
                             IMG_ROOT_KEY_LEN, &result, rd32(cert + 4));
    if (ret != 0 || result != 1) {
        pk_err("sub key cert auth fail, rsa_verify_err: %d, result: %d", ret, (int)result);
        return -EINVAL;
    }
    return 0;
}

// Middle link of the chain: the fused hash vouches for the root key, the root key signs the
// certificate, and the sub-key in the certificate signs the code. The caller may use key_len only
// after a return of 0.
static int image_secure_auth_header(const u8 *img, const struct pkicms_efuse_info *info, u32 sign, u32 *key_len)
{
    const u8 *cert = img + IMG_CERT;
    u32 sig_len = rd32(cert + 20);
    u32 klen = rd32(cert + 16);
    const u8 *sub_e;
    u32 category;
    u32 id;
    int ret = sign_alg_check(rd32(cert + 4), sign);

    if (ret != 0)
        goto out;
    // Both lengths are settled before the RSA step, since klen decides where the signed part ends
    // and the signature begins.
    if (sig_len != IMG_CERT_SIG_LEN) {
        pk_err("sub key cert auth fail, sig n size err, now: %u, expect: %u", sig_len, IMG_CERT_SIG_LEN);
        ret = -EINVAL;
    } else if (klen != 256 && klen != 512) {
        pk_err("Image sec auth header fail, key len error. (sub_key_len=%u)", klen);
        ret = -EINVAL;
    } else if (!e_is_65537(img + IMG_OFF_ROOT_E + IMG_ROOT_KEY_LEN - 3)) {
        const u8 *e = img + IMG_OFF_ROOT_E + IMG_ROOT_KEY_LEN - 3;
        pk_err("sub key cert auth fail, now get image e 0x[%02x][%02x][%02x] is invalid", e[0], e[1], e[2]);
        ret = -EINVAL;
    } else {
        ret = sub_key_cert_auth(img, klen);
    }
    if (ret != 0) {
        pk_err("image sec auth header fail, sub key cert auth err: %d", ret);
        goto out;
    }
    // From here on the fields come from a certificate whose signature has passed. The exponent
    // ends at cert + 24 + 2 * klen, so this points at its last three bytes.
    sub_e = cert + 24 + 2 * klen - 3;
    category = rd32(cert + 8);
    // The mask has 32 bits, so ids share them modulo 32: id 33 tests bit 1 and is refused by mask
    // 0x2, just as id 1 is.
    id = rd32(cert + 12);
    if (!e_is_65537(sub_e)) {
        pk_err("image sec auth header fail, now get sub e 0x[%02x][%02x][%02x] is invalid", sub_e[0], sub_e[1],
               sub_e[2]);
        ret = -EINVAL;
    } else if (category != info->category) {
        pk_err("image sec auth header fail, image_category: %u, ef: %u", category, info->category);
        ret = -EINVAL;
    } else if (info->revoke_mask & (1U << (id % 32))) {
        pk_err("Sub yek ID check fail");
        ret = -EINVAL;
    }
    *key_len = klen;
out:
    if (ret != 0)
        pk_err("image sec auth fail, auth header err: %d", ret);
    return ret;
}

// Each step prepares the next: head_info_check confirms the root key before
// image_secure_auth_header verifies the certificate with it, and that call yields the key_len
// needed to verify the code.
static int image_secure_auth(const u8 *img, const struct pkicms_efuse_info *info, u32 sign)
{
    u8 sig[PKICMS_KEY_MAX];
    u32 key_len = 0;
    u32 result = 0;
    int ret = head_offset_check(img);

    if (ret == 0) {
        ret = head_info_check(img, info, sign);
        if (ret != 0)
            pk_err("image sec auth fail, head check err: %d", ret);
    }
    if (ret == 0)
        ret = image_secure_auth_header(img, info, sign, &key_len);
    if (ret != 0)
        return -1;
    memset(sig, 0, sizeof(sig));
    memcpy(sig, img + IMG_CODE_SIGN, key_len);
    // Success takes both ret 0 and result 1. The header's algorithm word selects the scheme for
    // the code, while the certificate carries its own word at byte 4.
    ret = rsa_verify_soc(sig, key_len, img + IMG_CODE, rd32(img + IMG_OFF_CODE_LEN), img + IMG_CERT + 24, key_len,
                         &result, rd32(img + IMG_OFF_SIGN_ALG));
    if (ret != 0 || result != 1) {
        pk_err("image sec auth fail, verify err: %d, result: %d", ret, (int)result);
        return -1;
    }
    return 0;
}

static int pkicms_check_img_tag(u32 img_id, const u8 *ver)
{
    const char *tag = (const char *)ver + 4;
    size_t i;

    for (i = 0; i < ARRAY_SIZE(g_img_id_tag_map_soc); i++) {
        size_t n;
        if (g_img_id_tag_map_soc[i].id != img_id)
            continue;
        // Compared within the 16 bytes of the tag field, end included.
        n = strlen(g_img_id_tag_map_soc[i].tag) + 1;
        // With the terminator "tolvane" is compared over 8 bytes, so a tag "tolvane2" fails on the
        // eighth. Bytes after the terminator are not looked at.
        if (n > VER_TAG_LEN || memcmp(tag, g_img_id_tag_map_soc[i].tag, n) != 0) {
            pk_err("image tag and id[%d] not match.", (int)img_id);
            return -ENOENT;
        }
        return 0;
    }
    pk_err("image id[%d] not found.", (int)img_id);
    return -EINVAL;
}

// ver must point at 24 readable bytes, which pre_package_check ensures with its lower bound on the
// code length.
static int pkicms_ver_check(u32 img_id, const u8 *ver, u32 ef_nvcnt)
{
    u32 nv_cnt = rd32(ver + 20);
    int ret;

    if (rd32(ver) != VER_MAGIC) {
        pk_err("check fail, ver magic err, (magic = 0x%08x)", rd32(ver));
        return -EINVAL;
    }
    ret = pkicms_check_img_tag(img_id, ver);
    if (ret != 0) {
        pk_err("pkicms_check_img_tag fail, ret=%d.", ret);
        return ret;
    }
    if (nv_cnt > NVCNT_MAX) {
        pk_err("nv_cnt(%d) fail", (int)nv_cnt);
        return -EINVAL;
    }
    // A counter of 0 sets no lower bound. Without this test fls(0) - 1 would be -1, which as a u32
    // is above every nv_cnt and would refuse every image.
    if (ef_nvcnt != 0) {
        // The image's count must lie above the highest fused bit. For 0x7, fls gives 3 and pos is
        // 2, so nv_cnt 2 is refused and 3 passes.
        int pos = fls(ef_nvcnt) - 1;
        if ((u32)pos >= nv_cnt) {
            pk_err("nv_cnt(%d) <= efuse_bit_pos(%d)", (int)nv_cnt, pos);
            return -EINVAL;
        }
    }
    return 0;
}

// Returns 0 or -1, with the cause only in the log. Results are kept in the call's own info and
// sign, so checks running at the same time do not mix.
int soc_verify(u32 dev_id, u32 img_id, const u8 *image, u32 len)
{
    struct pkicms_efuse_info info;
    u32 sign = 1;
    int ret;

    if (image == NULL || dev_id > 1 || len < PKICMS_IMAGE_MIN || len > PKICMS_IMAGE_MAX) {
        pk_err("Parameter check error. (dev_id=%d; image_head_base is null %d; len=%u)", (int)dev_id, image == NULL,
               len);
        return -1;
    }
    ret = pre_package_check(image, len);
    if (ret != 0) {
        pk_err("Soc verify fail, pre pak check error. (dev_id=%u; ret=%d)", dev_id, ret);
        return -1;
    }
    ret = get_efuse_info(dev_id, image, &info);
    if (ret != 0) {
        pk_err("Soc verify fail, get ef info error. (dev_id=%u; ret=%d)", dev_id, ret);
        return -1;
    }
    // A blank chip passes on the pre-package check alone; signatures, category, tag and counter
    // are not examined.
    if (info.compare_state == EF_BLANK) {
        pk_info("Soc verify check ok, ef compare position is blank, verify pass. (dev_id=%u)", dev_id);
        return 0;
    }
    ret = devdrv_config_get_pss_cfg(0, &sign);
    if (ret != 0) {
        pk_err("Failed to invoke the devdrv_config_get_pss_cfg. (dev_id=%d; ret=%d)", (int)dev_id, ret);
        return -1;
    }
    ret = image_secure_auth(image, &info, sign);
    if (ret != 0) {
        pk_err("Soc verify fail, image sec auth error. (dev_id=%u; ret=%d)", dev_id, ret);
        return -1;
    }
    // Comes last, so that the tag and nv_cnt are taken from code whose signature has passed.
    ret = pkicms_ver_check(img_id, image + IMG_CODE, info.nvcnt);
    if (ret != 0) {
        pk_err("Soc verify fail, image check error. (dev_id=%u; ret=%d)", dev_id, ret);
        return -1;
    }
    pk_info("Soc verify success. (dev_id=%u)", dev_id);
    return 0;
}
EXPORT_SYMBOL(soc_verify);

// Returns how many devices have a counter to read: 2 when bit 5 (0x20) is set, otherwise 1. A
// failed mapping also gives 1, and device 1 then keeps NVCNT_INVALID.
static u32 soc_verify_get_boot_cfg(void)
{
    void __iomem *base = ioremap(BOOT_CFG_BASE, BOOT_CFG_SIZE);
    u32 v;

    if (base == NULL) {
        pk_err("Remap page for boot cfg register failed.");
        return 1;
    }
    v = readl((u8 __iomem *)base + BOOT_CFG_REG);
    iounmap(base);
    return (v & 0x20) ? 2 : 1;
}

// Reading in a separate thread lets soc_verify_init put a time limit on its wait for the counters.
static int soc_verify_get_nvcnt_thread(void *data)
{
    u32 devs = soc_verify_get_boot_cfg();
    u32 d;

    (void)data;
    pk_info("Get nvcnt thread in");
    for (d = 0; d < 2; d++)
        WRITE_ONCE(g_nvcnt_value[d], NVCNT_INVALID);
    for (d = 0; d < devs; d++) {
        u32 v = 0;
        int ret = soc_get_nvcnt(d, &v, sizeof(v));
        if (ret != 0) {
            pk_warn("Do not get valid nvcnt. (dev_id=%u; ret=%d)", d, ret);
            // A failed read does not fail the load. It leaves the marker that makes
            // efuse_read_and_hash_check refuse images for this device while the check is enabled.
            v = NVCNT_INVALID;
        }
        WRITE_ONCE(g_nvcnt_value[d], v);
        pk_info("Get nvcnt success. (dev_id=%u; nvcnt=0x%x)", d, v);
    }
    // Raised after the last counter is stored, so a loader that gets the semaphore finds final
    // values.
    up(&g_nvcnt_sema);
    // Stay until the loader stops the thread, so that the load never
    // returns (and the module never goes) while the thread still runs.
    while (!kthread_should_stop()) {
        // The state is set before the stop flag is tested again. If kthread_stop comes in between,
        // its wake-up makes the thread runnable and schedule() returns; in the reverse order the
        // wake-up could be lost and the thread would sleep on.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

static int soc_verify_init(void)
{
    struct task_struct *t;
    int ret;

    // Left at their static 0, the entries would read as a valid counter that accepts any nv_cnt up
    // to 31.
    WRITE_ONCE(g_nvcnt_value[0], NVCNT_INVALID);
    WRITE_ONCE(g_nvcnt_value[1], NVCNT_INVALID);
    // Starts at 0, so down_timeout blocks until the thread calls up.
    sema_init(&g_nvcnt_sema, 0);
    t = kthread_create(soc_verify_get_nvcnt_thread, NULL, "soc_verify_kthread");
    if (IS_ERR_OR_NULL(t)) {
        pk_err("Create thread for get nvcnt failed.");
        return -1;
    }
    // The extra reference keeps the task structure valid for kthread_stop until put_task_struct
    // drops it.
    get_task_struct(t);
    wake_up_process(t);
    // On a timeout the error returned here stays the result of the load, even if the reader
    // finishes afterwards.
    ret = down_timeout(&g_nvcnt_sema, NVCNT_WAIT_JIFFIES);
    if (ret != 0)
        pk_err("Get nvcnt timeout");
    // The reader finishes its call before the load goes on, either way.
    kthread_stop(t);
    put_task_struct(t);
    return ret;
}

static int __init pkicms_dev_init(void)
{
    int ret;

    pk_debug("pkicms module loaded...");
    ret = soc_verify_init();
    if (ret != 0) {
        pk_err("Soc verify init failed. (ret=%d)", ret);
        // A module init function reports failure as a negative errno, so a positive result is
        // turned into -EINVAL.
        return ret < 0 ? ret : -EINVAL;
    }
    pk_info("Soc verify init success");
    return 0;
}

// There is nothing to undo: the thread ended before the load returned, and each register mapping
// lasted for one read.
static void __exit pkicms_dev_exit(void) { pk_debug("%s: pkicms module unload...", __func__); }

module_init(pkicms_dev_init);
module_exit(pkicms_dev_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("firmware image signature check");
