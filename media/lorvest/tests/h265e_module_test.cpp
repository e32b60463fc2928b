// The H.265 encoder's module frame: it loads only after the encoder unit's
// registry record, a failure at each load step leaves nothing behind, and
// the module parameters follow their checks by chip type (a field a set
// cannot store is refused, an out-of-range device or VF is refused).
#include <string>

#include "media_fixture.h"
#include "mtest_media.h"

#include "lorvest.h"
#include "ulvaris.h"

namespace {

bool logged(const std::string &text)
{
    for (const sim_log_line &l : sim_printk_lines())
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

constexpr u32 kVpuSlot = 0;

class H265eTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        if (HasFatalFailure())
            return;
        gate_all(7);
        // The encoder unit's record (module 25).
        ASSERT_EQ(SIM_EXPORT(mtest_register)(kVpuSlot, QM_ID_VEDU, "vpu", 0), 0);
        if (load_) {
            ASSERT_EQ(sim_module_load("lorvest"), 0);
            loaded_.push_back("lorvest");
        }
    }
    static void **table() { return media_table(QM_ID_H265E); }
    static u32 get(u32 d, u32 v, h265e_mod_param *p)
    {
        return ((decltype(&h265e_get_mod_param))table()[H265E_GET_MOD_PARAM])(d, v, p);
    }
    static u32 set(u32 d, u32 v, const h265e_mod_param *p)
    {
        return ((decltype(&h265e_set_mod_param))table()[H265E_SET_MOD_PARAM])(d, v, p);
    }
    static u32 reset(u32 d, u32 v) { return ((decltype(&h265e_reset_mod_param))table()[H265E_RESET_MOD_PARAM])(d, v); }
    static constexpr h265e_mod_param kDefault = {1, 1, 0, 2, 1, 1024};
    // One set from the defaults: its result, its line, and what a get
    // reads afterwards (the record when it succeeded, else the defaults).
    struct Row {
        h265e_mod_param in;
        u32 want;
        const char *line;
    };
    void check_rows(const Row *rows, size_t n, u32 d, u32 v)
    {
        for (const Row *r = rows; r != rows + n; r++) {
            SCOPED_TRACE(r->line ? r->line : "stored");
            ASSERT_EQ(reset(d, v), 0u);
            sim_printk_clear();
            EXPECT_EQ(set(d, v, &r->in), r->want);
            if (r->line) {
                EXPECT_TRUE(logged(r->line));
            }
            h265e_mod_param out{};
            ASSERT_EQ(get(d, v, &out), 0u);
            EXPECT_TRUE(same(out, r->want == 0 ? r->in : kDefault));
        }
    }
    static bool same(const h265e_mod_param &a, const h265e_mod_param &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

    bool load_ = true;
};

TEST_F(H265eTest, RecordSlotsAndDefaults)
{
    cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_H265E);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "h265e");
    EXPECT_EQ(m->pfn_get_ver_magic(), 20190131);
    EXPECT_EQ(m->pfn_full_init, nullptr);
    EXPECT_EQ(m->pfn_query_state, nullptr);
    EXPECT_TRUE(sim_path_exists("/proc/umap/h265e"));
    EXPECT_TRUE(logged("load h265e.ko OK!"));
    for (u32 d = 0; d < 2; d++)
        for (u32 v = 0; v < 9; v++) {
            h265e_mod_param p{};
            ASSERT_EQ(get(d, v, &p), 0u);
            EXPECT_TRUE(same(p, kDefault)) << d << "/" << v;
        }
    EXPECT_EQ(get(0, 0, nullptr), H265E_ERR_NULL_PTR);
    EXPECT_EQ(set(0, 0, nullptr), H265E_ERR_NULL_PTR);
    m->pfn_module_ref_ctrl(0);
    EXPECT_NE(sim_module_unload("lorvest"), 0);
    m->pfn_module_ref_ctrl(1);
    sim_printk_clear();
    m->pfn_module_ref_ctrl(5);
    EXPECT_TRUE(logged("unsupport operate 5"));
    std::string proc = read_file("/proc/umap/h265e");
    EXPECT_NE(proc.find("OnePack"), std::string::npos);
}

// Out-of-range ids are refused with the bounds line instead of working on
// the first record.
TEST_F(H265eTest, OutOfRangeIdsAreRefused)
{
    h265e_mod_param p = kDefault;
    p.one_stream_buf = 0;
    struct Ids {
        u32 d, v;
    };
    for (Ids i : {Ids{2, 0}, Ids{0, 9}, Ids{7, 12}}) {
        SCOPED_TRACE(std::to_string(i.d) + "/" + std::to_string(i.v));
        sim_printk_clear();
        h265e_mod_param out{};
        EXPECT_EQ(get(i.d, i.v, &out), H265E_ERR_ILLEGAL_PARAM);
        EXPECT_TRUE(logged("param is illegal, device_id:" + std::to_string(i.d) + " should be [0, 2), and vf_id:" +
                           std::to_string(i.v) + " should be [0, 9)."));
        EXPECT_EQ(set(i.d, i.v, &p), H265E_ERR_ILLEGAL_PARAM);
        EXPECT_EQ(reset(i.d, i.v), H265E_ERR_ILLEGAL_PARAM);
    }
    h265e_mod_param out{};
    ASSERT_EQ(get(0, 0, &out), 0u);
    EXPECT_TRUE(same(out, kDefault));
}

// A set stores the two fields it can; a field it cannot store is refused
// when it differs; an equal record succeeds at once; reset writes the
// defaults again.
TEST_F(H265eTest, SetChecksOnChipType0)
{
    const Row rows[] = {
        {{0, 1, 0, 2, 1, 1024}, 0, nullptr},
        {{2, 1, 0, 2, 1, 1024}, H265E_ERR_ILLEGAL_PARAM, "h265e_one_stream_buf(2) is illegal, should be [0, 1]"},
        {{1, 1, 0, 4, 1, 1024}, H265E_ERR_ILLEGAL_PARAM, "h265e_vb_source(4) is illegal, should be 3 or 2"},
        {{1, 1, 0, 3, 1, 1024}, H265E_ERR_NOT_SUPPORT, "vb_source is not supported, it should be 2!"},
        {{1, 0, 0, 2, 1, 1024}, H265E_ERR_NOT_SUPPORT, "viza_buf_mode is not supported, it should be 1!"},
        {{1, 1, 2, 2, 1, 1024}, H265E_ERR_NOT_SUPPORT, "power_save_en is not supported, it should be 0!"},
        {{1, 1, 0, 2, 0, 1024}, H265E_ERR_NOT_SUPPORT, "qp_hstgrm_en is not supported, it should be 1!"},
        {{1, 1, 0, 2, 1, 512}, H265E_ERR_NOT_SUPPORT, "user_data_max_len is not supported, it should be 1024!"},
    };
    check_rows(rows, sizeof(rows) / sizeof(rows[0]), 1, 3);
    h265e_mod_param p = kDefault;
    EXPECT_EQ(set(1, 3, &p), 0u);
    h265e_mod_param other{};
    ASSERT_EQ(get(0, 0, &other), 0u);
    EXPECT_TRUE(same(other, kDefault));
}

// Chip type 5 checks the ranges of every field before refusing a change.
class H265eChip5 : public H265eTest {
protected:
    H265eChip5() { chip_info_ = hw_chip_info_word(SYS_CHIP_NAME_MODEL_C, 1); }
};
TEST_F(H265eChip5, SetChecksOnChipType5)
{
    const Row rows[] = {
        {{0, 1, 0, 2, 1, 1024}, 0, nullptr},
        {{1, 2, 0, 2, 1, 1024}, H265E_ERR_ILLEGAL_PARAM, "h265e_viza_buf_mode(2) is illegal, should be [0, 1]"},
        {{1, 1, 3, 2, 1, 1024}, H265E_ERR_ILLEGAL_PARAM, "h265e_power_save_en(3) is illegal, should be [0, 2]"},
        {{1, 1, 0, 2, 2, 1024}, H265E_ERR_ILLEGAL_PARAM, "h265e_qp_hstgrm_en(2) is illegal, should be [0, 1]"},
        {{1, 1, 0, 3, 1, 1024}, H265E_ERR_NOT_SUPPORT, "vb_source is not supported, it should be 2!"},
        {{1, 0, 0, 2, 1, 1024}, H265E_ERR_NOT_SUPPORT, "viza_buf_mode is not supported, it should be 1!"},
        {{1, 1, 1, 2, 1, 1024}, H265E_ERR_NOT_SUPPORT, "power_save_en is not supported, it should be 0!"},
    };
    check_rows(rows, sizeof(rows) / sizeof(rows[0]), 0, 0);
}

class H265eLoadTest : public H265eTest {
protected:
    H265eLoadTest() { load_ = false; }
};

// Without the encoder unit's record the load fails before anything is
// made; a failure at each later step leaves nothing behind.
TEST_F(H265eLoadTest, LoadNeedsTheEncoderUnitAndUndoesEachStep)
{
    SIM_EXPORT(mtest_unregister)(kVpuSlot);
    sim_printk_clear();
    EXPECT_NE(sim_module_load("lorvest"), 0);
    EXPECT_TRUE(logged("vedu can not load so that h265e can not load!"));
    EXPECT_FALSE(sim_path_exists("/proc/umap/h265e"));
    ASSERT_EQ(SIM_EXPORT(mtest_register)(kVpuSlot, QM_ID_VEDU, "vpu", 0), 0);
    struct Step {
        unsigned step;
        const char *line;
    };
    for (Step s : {Step{3, ""}, Step{4, "Rgs module fail."}, Step{5, "h265e_chan_ctx_sema_init fail ret:-1"}}) {
        SCOPED_TRACE(s.step);
        sim_printk_clear();
        EXPECT_NE(sim_module_load("lorvest", ("fail_step=" + std::to_string(s.step)).c_str()), 0);
        if (s.line[0]) {
            EXPECT_TRUE(logged(s.line));
        }
        EXPECT_FALSE(sim_path_exists("/proc/umap/h265e"));
        EXPECT_EQ(table(), nullptr);
    }
    ASSERT_EQ(sim_module_load("lorvest"), 0);
    EXPECT_NE(table(), nullptr);
    ASSERT_EQ(sim_module_unload("lorvest"), 0);
    EXPECT_TRUE(logged("unload h265e.ko OK!"));
    EXPECT_EQ(table(), nullptr);
}

}  // namespace
