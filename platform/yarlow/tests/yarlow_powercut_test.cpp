// Power cuts during every flash write of the item operations: the write is
// torn, every later one fails, the module comes up again as after a reboot,
// and every item must read as its old value, its new value, or as absent
// when the operation cleared it; nothing else.
#include "yarlow_fixture.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

namespace {

using namespace yarlow_test;

class PowerCutTest;

// What an item may read as after a cut: one of these (nullopt: -ENOENT),
// the value after the operation last.
struct allowed {
    std::vector<std::optional<std::vector<u8>>> values;
};

struct sweep_case {
    const char *name;
    std::function<void(PowerCutTest &)> preset;
    std::function<int(PowerCutTest &)> op;
    std::map<std::string, allowed> items;  // every item, with what it may read as
};

class PowerCutTest : public YarlowFixture {
public:
    int set(const char *name, const std::vector<u8> &d) { return kset(0, name, d); }
    int clear(const char *name) { return clear_as(quastel, name) == 0 ? 0 : -1; }

    std::vector<u8> read_image()
    {
        std::ifstream f(image_path(0), std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // A reboot: the flash stand-in and the module load again from the image.
    void reboot(const std::vector<u8> *image = nullptr)
    {
        clear_faults();
        ASSERT_EQ(0, sim_module_unload("yarlow"));
        if (image != nullptr) {
            std::string path = image_path(0);
            ASSERT_EQ(0, sim_module_unload("fendrell"));
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write((const char *)image->data(), (std::streamsize)image->size());
            f.close();
            ASSERT_TRUE(f.good());
        } else {
            ASSERT_EQ(0, sim_module_unload("fendrell"));
        }
        ASSERT_EQ(0, sim_module_load("fendrell"));
        ASSERT_EQ(0, sim_module_load("yarlow"));
    }
    size_t writes_logged()
    {
        size_t n = 0;
        for (const auto &r : log())
            if (r.op == FENDRELL_WRITE)
                n++;
        return n;
    }
    // Every item reads as one of its allowed values (only the last one:
    // `settled`), twice alike.
    void check_items(const sweep_case &c, const std::string &where, bool settled = false)
    {
        for (const auto &it : c.items) {
            std::vector<u8> out;
            int r = kget(0, it.first.c_str(), &out, USER_CFG_ITEM_MAX_BYTES);
            std::optional<std::vector<u8>> got;
            if (r == 0) {
                got = out;
            } else {
                EXPECT_EQ(-ENOENT, r) << it.first << " " << where;
            }
            bool ok = settled && it.second.values.back() == got;
            for (const auto &v : it.second.values)
                ok = ok || (!settled && v == got);
            EXPECT_TRUE(ok) << it.first << " reads as " << (got ? std::to_string(got->size()) + " bytes" : "absent")
                            << ", none of its old or new values; " << where;
            std::vector<u8> again;
            int r2 = kget(0, it.first.c_str(), &again, USER_CFG_ITEM_MAX_BYTES);
            EXPECT_EQ(r, r2) << it.first << " " << where;
            if (r == 0 && r2 == 0) {
                EXPECT_EQ(out, again) << it.first << " " << where;
            }
        }
    }
};

std::optional<std::vector<u8>> val(size_t n, u8 seed) { return bytes(n, seed); }
const std::optional<std::vector<u8>> kAbsent;

// Three items sharing the first content block; the one operated on is "a".
void small_store(PowerCutTest &t)
{
    ASSERT_EQ(0, t.set("a", bytes(100, 1)));
    ASSERT_EQ(0, t.set("b", bytes(200, 2)));
    ASSERT_EQ(0, t.set("c", bytes(60, 3)));
}
// Every content block in use with no room left but what a rebuild packs.
void full_store(PowerCutTest &t)
{
    ASSERT_EQ(0, t.set("a", bytes(100, 1)));
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(0, t.set(("big" + std::to_string(i)).c_str(), bytes(32768, (u8)i))) << i;
    ASSERT_EQ(0, t.set("big3", bytes(10, 3)));
}
std::map<std::string, allowed> small_items(allowed a)
{
    return {{"a", a}, {"b", {{val(200, 2)}}}, {"c", {{val(60, 3)}}}};
}
std::map<std::string, allowed> full_items(allowed a)
{
    std::map<std::string, allowed> m{{"a", a}};
    for (int i = 0; i < 30; i++)
        m["big" + std::to_string(i)] = {{i == 3 ? val(10, 3) : val(32768, (u8)i)}};
    return m;
}

const sweep_case kCases[] = {
    {"add", small_store, [](PowerCutTest &t) { return t.set("n", bytes(80, 7)); },
     [] {
         auto m = small_items({{val(100, 1)}});
         m["n"] = {{kAbsent, val(80, 7)}};
         return m;
     }()},
    {"same_size_update", small_store, [](PowerCutTest &t) { return t.set("a", bytes(100, 9)); },
     small_items({{val(100, 1), val(100, 9)}})},
    {"shrink", small_store, [](PowerCutTest &t) { return t.set("a", bytes(40, 9)); },
     small_items({{val(100, 1), val(40, 9)}})},
    {"grow", small_store, [](PowerCutTest &t) { return t.set("a", bytes(300, 9)); },
     small_items({{val(100, 1), val(300, 9)}})},
    {"grow_with_rebuild", full_store, [](PowerCutTest &t) { return t.set("a", bytes(32768, 9)); },
     full_items({{val(100, 1), val(32768, 9)}})},
    {"clear", small_store, [](PowerCutTest &t) { return t.clear("a"); }, small_items({{val(100, 1), kAbsent}})},
};

class PowerCutSweep : public PowerCutTest, public ::testing::WithParamInterface<sweep_case> {};

TEST_P(PowerCutSweep, EveryWriteCutLeavesOldOrNewValues)
{
    const sweep_case &c = GetParam();
    c.preset(*this);
    if (HasFatalFailure())
        return;
    const std::vector<u8> preset = read_image();
    ASSERT_FALSE(preset.empty());

    // The operation without a cut: how many writes it makes, and its result.
    log_clear();
    ASSERT_EQ(0, c.op(*this));
    const size_t n = writes_logged();
    ASSERT_GT(n, 0u);

    for (size_t k = 0; k < n; k++) {
        for (u32 keep : {0u, UC_BLOCK_SIZE / 2, UC_BLOCK_SIZE - 1}) {
            const std::string where = std::string(c.name) + ": write " + std::to_string(k + 1) + " of " +
                                      std::to_string(n) + " torn after " + std::to_string(keep) + " bytes";
            reboot(&preset);
            if (HasFatalFailure())
                return;
            ASSERT_EQ(0, tear(0, (u32)k, keep, -EIO)) << where;
            ASSERT_EQ(0, fail(FENDRELL_WRITE, 0, (u32)k + 1, 1000000, -EIO)) << where;
            EXPECT_NE(0, c.op(*this)) << "a cut operation reports its failure; " << where;
            reboot();
            if (HasFatalFailure())
                return;
            check_items(c, where);
            // The store is usable again: done once more, the operation
            // leaves every item at its new value.
            c.op(*this);
            check_items(c, where + ", then done again", true);
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Operations, PowerCutSweep, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The main copies (head and content blocks 0 to 31) erased while the module
// is unloaded: the first get of every item after the reload reads it from
// the backup copies.
TEST_F(PowerCutTest, LostMainCopiesAreReadFromTheBackupAtTheFirstGet)
{
    small_store(*this);
    ASSERT_EQ(0, set("d", bytes(32768, 4)));  // in a second content block
    std::vector<u8> img = read_image();
    ASSERT_GE(img.size(), (size_t)(UC_FLASH_BLOCK_BASE + 32) << 16);
    std::fill(img.begin() + ((size_t)UC_FLASH_BLOCK_BASE << 16), img.begin() + ((size_t)(UC_FLASH_BLOCK_BASE + 32) << 16),
              0xFF);
    reboot(&img);
    const std::pair<const char *, std::vector<u8>> items[] = {
        {"a", bytes(100, 1)}, {"b", bytes(200, 2)}, {"c", bytes(60, 3)}, {"d", bytes(32768, 4)}};
    // Each item is the first get of its own reload.
    for (const auto &it : items) {
        reboot(&img);
        std::vector<u8> out;
        ASSERT_EQ(0, kget(0, it.first, &out, USER_CFG_ITEM_MAX_BYTES)) << it.first;
        EXPECT_EQ(it.second, out) << it.first;
    }
    // And all of them after one reload.
    reboot(&img);
    for (const auto &it : items) {
        std::vector<u8> out;
        ASSERT_EQ(0, kget(0, it.first, &out, USER_CFG_ITEM_MAX_BYTES)) << it.first;
        EXPECT_EQ(it.second, out) << it.first;
    }
}

}  // namespace
