// Fuzzes the configuration store over flash images: the head and content
// blocks of both copies come from the input (check codes and valid flags
// made right on request, so the item parsing behind them is reached), then
// the items are read, one is written and one cleared through the exports.
#include <openssl/sha.h>

#include "yarlow_fuzz_fixture.h"

using namespace yarlow_fuzz;

namespace {

void seal(u8 *blk)
{
    u32 flag = UC_VALID_FLAG;
    SHA256(blk, UC_CHECK_OFF, blk + UC_CHECK_OFF);
    memcpy(blk + UC_VALID_OFF, &flag, sizeof(flag));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static u8 head[UC_BLOCK_SIZE];
    static u8 content[UC_BLOCK_SIZE];
    if (size < 3)
        return 0;
    u8 mode = data[0];
    size_t split = 3 + (size_t)data[1] * (size - 3) / 255;
    const u8 *a = data + 3;
    size_t alen = split - 3;
    const u8 *b = data + split;
    size_t blen = size - split;

    FILE *img = fresh_image();
    if (img == nullptr)
        return 0;
    memset(head, 0xFF, sizeof(head));
    memset(content, 0xFF, sizeof(content));
    // The input lands on the head count and heads, and on the content start.
    memcpy(head + UC_HEAD_LEN_OFF, a, alen < UC_CHECK_OFF - UC_HEAD_LEN_OFF ? alen : UC_CHECK_OFF - UC_HEAD_LEN_OFF);
    memcpy(content, b, blen < UC_CHECK_OFF ? blen : UC_CHECK_OFF);
    if (mode & 1) {
        seal(head);
        seal(content);
    }
    const u32 blocks[2][2] = {{UC_MAIN_HEAD_BLK, UC_CONTENT_FIRST}, {UC_BK_HEAD_BLK, UC_CONTENT_FIRST + UC_MIRROR_DELTA}};
    for (int copy = 0; copy < 2; copy++) {
        if (copy == 1 && !(mode & 2))
            break;
        if (copy == 1 && (mode & 4))
            head[UC_HEADS_OFF + data[2]] ^= 0x10;  // a damaged twin
        fseek(img, block_offset(blocks[copy][0]), SEEK_SET);
        fwrite(head, 1, sizeof(head), img);
        fseek(img, block_offset(blocks[copy][1]), SEEK_SET);
        fwrite(content, 1, sizeof(content), img);
    }
    fclose(img);

    if (start()) {
        auto get = sym<decltype(&hal_kernel_get_user_config)>("hal_kernel_get_user_config");
        auto set = sym<decltype(&hal_kernel_set_user_config)>("hal_kernel_set_user_config");
        auto core = sym<decltype(&devdrv_get_user_config_core)>("devdrv_get_user_config_core");
        auto clear = sym<decltype(&devdrv_config_clear_user_item)>("devdrv_config_clear_user_item");
        static u8 buf[USER_CFG_ITEM_MAX_BYTES];
        u32 len = 0;
        // Names of the dynamic items the heads may hold, and one made up.
        char name[USER_CFG_NAME_LEN + 1];
        memset(name, 0, sizeof(name));
        if (alen >= 4 + USER_CFG_NAME_LEN)
            memcpy(name, a + 4, USER_CFG_NAME_LEN);
        if (get != nullptr) {
            get(0, name, buf, sizeof(buf), &len);
            get(0, "fuzz_item", buf, sizeof(buf), &len);
        }
        if (core != nullptr) {
            for (u32 i = 0; i < USER_CFG_FIXED_ITEMS; i++) {
                u32 sz = sizeof(buf);
                core(0, i, buf, &sz);
            }
        }
        if (set != nullptr && (mode & 8)) {
            u8 v[40];
            memset(v, mode, sizeof(v));
            set(0, "fuzz_item", v, 1 + (u32)(data[2] % sizeof(v)));
            if (name[0] != 0)
                set(0, name, v, 1 + (u32)(data[2] % sizeof(v)));
        }
        if (clear != nullptr && (mode & 16))
            clear(0, (u32)data[2] % 8);
    }
    sim_reset();
    return 0;
}
