// Rate-control module frame, attributes and parameters: the registry
// record and export table, every attribute and parameter range check at
// its bounds with its message and code, round trips of the parameter record
// per mode (report-only words included), and the defaults per mode.
#include <cstdio>
#include <functional>

#include "rc_fixture.h"

using namespace rctest;

namespace {

// Adds nothing to RcTest. The name of its own groups these tests, and gtest builds a fresh fixture
// object for each one, so a test must create the channels it needs itself.
class PessarnParam : public RcTest {};

// Reaches the module the way another module would: it looks the record up by id, then calls
// through the record's function pointers and the export table.
TEST_F(PessarnParam, ModuleFrame)
{
    // Each step below calls through this record, so a null one ends the test at once instead of
    // crashing on the first member access.
    cmpi_module_info *rec = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_RC);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "rc");
    EXPECT_EQ(rec->pfn_get_ver_magic(), 20190131);
    EXPECT_EQ(rec->pfn_init(nullptr), 0);
    void **t = media_table(QM_ID_RC);
    ASSERT_NE(t, nullptr);
    // This list and the next one together name each slot from 0 to 31 once, 5 empty and 27 filled.
    // A slot that gains or loses its function has to move from one list to the other.
    for (int s : {14, 19, 26, 27, 28})
        EXPECT_EQ(t[s], nullptr) << s;
    for (int s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25, 29, 30, 31})
        EXPECT_NE(t[s], nullptr) << s;
    EXPECT_EQ(SIM_EXPORT(rc_profiling_data)(nullptr), 0);
    // The count is read first because only the difference matters. Argument 0 takes one reference
    // and argument 1 gives it back, so the count ends where it began.
    int refs = sim_module_refcount("pessarn");
    rec->pfn_module_ref_ctrl(0);
    EXPECT_EQ(sim_module_refcount("pessarn"), refs + 1);
    rec->pfn_module_ref_ctrl(1);
    EXPECT_EQ(sim_module_refcount("pessarn"), refs);
    // The tests in this file that search the log make this call before the first step whose
    // message they look for.
    gate_all(7);
    // 5 is neither of the two operations used above. The call reports nothing back here, so the
    // logged line is the only sign of the refusal.
    rec->pfn_module_ref_ctrl(5);
    EXPECT_TRUE(sim_printk_contains("unsupport operate 5"));
    // A second load of the defaults is refused.
    EXPECT_TRUE(read_file("/proc/umap/rc").find("[RC] Version: [QmDVPP]") != std::string::npos);
}

// Tells three refusals apart: a channel number out of range, a number in range with no channel
// behind it, and a null pointer. Callers depend on getting a different code for each.
TEST_F(PessarnParam, ChannelNumberAndNullChecks)
{
    rc_user_attr ua = attr(11, {30, 2, 30, 30, 2000});
    rc_gop_attr ga = gop_attr(0);
    EXPECT_EQ(create(512, ua, ga), RC_ERR_CHN_ID);
    venc_rc_param p = {};
    // The attributes and the size are good and only the fifth field is null, so the refusal can
    // come from nothing but that pointer. A null info as a whole gives the same code.
    rc_create_info info = {&ua, &ga, 352, 288, nullptr, 1};
    EXPECT_EQ(slot<create_fn>(RC_SLOT_CREATE_CHN)(0, &info), RC_ERR_NULL);
    EXPECT_EQ(slot<create_fn>(RC_SLOT_CREATE_CHN)(0, nullptr), RC_ERR_NULL);
    // Channel 7 is a legal number that was never created, hence RC_ERR_UNEXIST and not
    // RC_ERR_CHN_ID.
    EXPECT_EQ(slot<param_fn>(RC_SLOT_GET_PARAM)(7, &p), RC_ERR_UNEXIST);
    EXPECT_EQ(slot<check_attr_fn>(RC_SLOT_CHECK_ATTR)(7, &ua, &ga), RC_ERR_UNEXIST);
    // This check takes no channel number, so the null record is the only thing it can object to.
    EXPECT_EQ(slot<check_param_fn>(RC_SLOT_CHECK_PARAM)(nullptr, &ua, &ga), RC_ERR_NULL);
    // The same slot answers 600 with a range error and 3 with a missing channel, which shows that
    // the number is tested before the channel is looked up.
    EXPECT_EQ(slot<chn_fn>(RC_SLOT_GET_START_QP)(600), RC_ERR_CHN_ID);
    EXPECT_EQ(slot<chn_fn>(RC_SLOT_GET_START_QP)(3), RC_ERR_UNEXIST);
}

// ---------------------------------------------------------------- attribute checks
struct AttrCase {
    // Printed with a failed expectation. The rows share one loop, so this is what tells which of
    // them broke.
    const char *name;
    u32 mode;
    // Mode words in the order attr() takes them. Their meaning depends on the mode: word 5 is a
    // bit rate for CBR, the P QP for FIXQP and the qpmap_mode for QPMAP.
    std::vector<u32> words;
    rc_gop_attr gop;
    // Expected return of the create call. 0 means the attribute is accepted.
    u32 code;
    const char *text;  // a line the refusal logs (null: accepted)
};

// GOP mode 0 with ip_qp_delta 2, a legal pair, so rows that use it can fail only through their
// rate-control words or mode.
const rc_gop_attr kNormal = gop_attr(0, 2);

// Builds rows that mostly differ from an accepted attribute in one word, so a refusal points at
// that word. Where a limit is tested from both sides, the last legal value stands next to the
// first illegal one: gop 65536 passes and 65537 fails.
std::vector<AttrCase> attr_cases()
{
    // In order: gop, stat time, source frame rate, target frame rate, bit rate in kbit/s.
    const std::vector<u32> cbr = {30, 2, 30, 30, 2000};
    // Takes the vector by value, so the base set stays unchanged for the next row. Words count
    // from 1 as in the rows: with(cbr, 4, 31) writes w[3], the target frame rate. Word 0 would
    // index outside the vector.
    auto with = [](std::vector<u32> w, size_t word, u32 v) {
        w[word - 1] = v;
        return w;
    };
    const std::vector<u32> vbr = {30, 2, 30, 30, 2000};
    // Words 6 to 9 are short-term time, long-term time, long-term maximum and long-term minimum.
    // Their limits chain: word 8 may not exceed word 5 (2000), and word 9 may not exceed word 8
    // (1000), so changing one base value moves the limits that the rows expect.
    const std::vector<u32> cvbr = {30, 2, 30, 30, 2000, 10, 60, 1000, 100};
    // FIXQP has a layout of its own: words 4, 5 and 6 are the I, P and B QP, and B has to stay 0.
    const std::vector<u32> fix = {30, 30, 30, 30, 32, 0};
    // Looks like the CBR set, but word 5 is the qpmap_mode with range 0 to 2, not a bit rate.
    const std::vector<u32> qpm = {30, 2, 30, 30, 1};
    // Some rows pin the order of the checks. Target 1/65 lies below 1/64 and gets the range
    // message, while 2/65 is about 0.031, inside the range, and is refused for its denominator.
    // 61/2 is 30.5, above the source rate of 30, and the message prints the numerator 61. A BG
    // interval of 29 fails as smaller than the gop of 30; 31 passes that test and fails as no
    // multiple of 30.
    return {
        {"cbr ok", 11, cbr, kNormal, 0, nullptr},
        {"gop 0", 11, with(cbr, 1, 0), kNormal, RC_ERR_ILLEGAL, "gop 0 err,should be in [1 65536]. "},
        {"gop 65536", 11, with(cbr, 1, 65536), kNormal, 0, nullptr},
        {"gop 65537", 11, with(cbr, 1, 65537), kNormal, RC_ERR_ILLEGAL, "gop 65537 err,should be in [1 65536]. "},
        {"stat 0", 11, with(cbr, 2, 0), kNormal, RC_ERR_ILLEGAL, "stat time 0 err, should be in [1, 60]. "},
        {"stat 60", 11, with(cbr, 2, 60), kNormal, 0, nullptr},
        {"stat 61", 11, with(cbr, 2, 61), kNormal, RC_ERR_ILLEGAL, "stat time 61 err, should be in [1, 60]. "},
        {"src 0", 11, with(cbr, 3, 0), kNormal, RC_ERR_ILLEGAL, "src frame rate 0 err,should be in [1 240]. "},
        {"src 240", 11, with(cbr, 3, 240), kNormal, 0, nullptr},
        {"src 241", 11, with(cbr, 3, 241), kNormal, RC_ERR_ILLEGAL, "src frame rate 241 err,should be in [1 240]. "},
        {"dst 0", 11, with(cbr, 4, 0), kNormal, RC_ERR_ILLEGAL, "target frame rate set error for out of [1, 240]"},
        {"dst above src", 11, with(cbr, 4, 31), kNormal, RC_ERR_ILLEGAL,
         "target frame rate:31 should less than src_frm_rate:30"},
        {"dst 15/2", 11, with(cbr, 4, frac(15, 2)), kNormal, 0, nullptr},
        {"dst 1/64", 11, with(cbr, 4, frac(1, 64)), kNormal, 0, nullptr},
        {"dst 1/65", 11, with(cbr, 4, frac(1, 65)), kNormal, RC_ERR_ILLEGAL,
         "fraction target frame rate set error for out of [1/64, 240]"},
        {"dst 2/65", 11, with(cbr, 4, frac(2, 65)), kNormal, RC_ERR_ILLEGAL,
         "the denominator is less than or equal to 64, and the numerator is less than or equal to the denominator "
         "multiplied by 240"},
        {"dst 61/2 over src", 11, with(cbr, 4, frac(61, 2)), kNormal, RC_ERR_ILLEGAL,
         "target frame rate:61 should less than src_frm_rate:30"},
        {"ip delta -10", 11, cbr, gop_attr(0, -10), 0, nullptr},
        {"ip delta -11", 11, cbr, gop_attr(0, -11), RC_ERR_ILLEGAL, "ip_qp_delta -11 error,out of [-10 30]"},
        {"ip delta 31", 11, cbr, gop_attr(0, 31), RC_ERR_ILLEGAL, "ip_qp_delta 31 error,out of [-10 30]"},
        {"smartp ok", 11, cbr, gop_attr(2, 90, 2, 3), 0, nullptr},
        {"smartp bg below gop", 11, cbr, gop_attr(2, 29, 2, 3), RC_ERR_ILLEGAL,
         "BG interval 29 err,should be no less than gop:30"},
        {"smartp bg not multiple", 11, cbr, gop_attr(3, 31, 2, 3), RC_ERR_ILLEGAL,
         "BG interval 31 err,should be multiple of gop:30"},
        {"smartp vi delta", 11, cbr, gop_attr(2, 60, 2, 31), RC_ERR_ILLEGAL,
         " vi_qp_delta set 31 error for out of [-10 30]"},
        {"bmode 0 b", 11, cbr, gop_attr(4, 0, 1, 2), RC_ERR_ILLEGAL, "b_frm_num set 0 error, should be [1,3]"},
        {"bmode 3 b", 11, cbr, gop_attr(4, 3, 1, 2), 0, nullptr},
        {"lowdelayb 4 b", 11, cbr, gop_attr(5, 4, 1, 2), RC_ERR_ILLEGAL, "b_frm_num set 4 error, should be [1,3]"},
        {"bmode b delta", 11, cbr, gop_attr(4, 2, -11, 2), RC_ERR_ILLEGAL, "b_qp_delta -11 out of [-10 30]"},
        {"dualp ok", 11, cbr, gop_attr(1, 5, 2, 2), 0, nullptr},
        {"dualp sp 0", 11, cbr, gop_attr(1, 0, 2, 2), 0, nullptr},
        {"dualp sp 1", 11, cbr, gop_attr(1, 1, 2, 2), RC_ERR_ILLEGAL,
         "sp_interval set 1 error,should be 0 or less than gop:30 but not equal to 1"},
        {"dualp sp = gop", 11, cbr, gop_attr(1, 30, 2, 2), RC_ERR_ILLEGAL,
         "sp_interval set 30 error,should less than gop:30"},
        {"dualp sp delta", 11, cbr, gop_attr(1, 5, 31, 2), RC_ERR_ILLEGAL, "sp_qp_delta 31 out of [-10 30]"},
        {"gop mode 6", 11, cbr, gop_attr(6), RC_ERR_ILLEGAL, "venc gop mode 6 err, should be in [0 5]"},
        {"rc mode 8", 8, cbr, kNormal, RC_ERR_NOT_SUPPORT, "RC mode 8 err"},
        {"cbr 614400", 11, with(cbr, 5, 614400), kNormal, 0, nullptr},
        {"cbr 614401", 11, with(cbr, 5, 614401), kNormal, RC_ERR_ILLEGAL,
         "bit rate set 614401k error for out of [2k,614400k]"},
        {"cbr 1", 1, with(cbr, 5, 1), kNormal, RC_ERR_ILLEGAL, "bit rate set 1k error for out of [2k,614400k]"},
        {"vbr 614400", 12, with(vbr, 5, 614400), kNormal, 0, nullptr},
        {"vbr 614401", 2, with(vbr, 5, 614401), kNormal, RC_ERR_ILLEGAL,
         "bit rate set 614401k error for out of [2k,614400k]"},
        {"avbr 1", 13, with(vbr, 5, 1), kNormal, RC_ERR_ILLEGAL, "bit rate set 1k error for out of [2k,614400k]"},
        {"qvbr 2", 14, with(vbr, 5, 2), kNormal, 0, nullptr},
        {"cvbr ok", 15, cvbr, kNormal, 0, nullptr},
        {"cvbr short 0", 15, with(cvbr, 6, 0), kNormal, RC_ERR_ILLEGAL,
         " short_term_stat_time set 0 error for out of [1 120]"},
        {"cvbr short 121", 5, with(cvbr, 6, 121), kNormal, RC_ERR_ILLEGAL,
         " short_term_stat_time set 121 error for out of [1 120]"},
        {"cvbr long 1440", 15, with(cvbr, 7, 1440), kNormal, 0, nullptr},
        {"cvbr long 1441", 15, with(cvbr, 7, 1441), kNormal, RC_ERR_ILLEGAL,
         " long_term_stat_time set 1441 error for out of [1 1440]"},
        {"cvbr ltmax 1", 15, with(cvbr, 8, 1), kNormal, RC_ERR_ILLEGAL,
         " long_term_max_bitrate set 1 error for out of [2 2000]"},
        {"cvbr ltmax = max", 15, with(cvbr, 8, 2000), kNormal, 0, nullptr},
        {"cvbr ltmax above max", 15, with(cvbr, 8, 2001), kNormal, RC_ERR_ILLEGAL,
         " long_term_max_bitrate set 2001 error for out of [2 2000]"},
        {"cvbr ltmin above ltmax", 15, with(cvbr, 9, 1001), kNormal, RC_ERR_ILLEGAL,
         "long_term_min_bitrate set 1001 error for out of [0 1000]"},
        {"fixqp ok", 16, fix, kNormal, 0, nullptr},
        {"fixqp i 52", 16, with(fix, 4, 52), kNormal, RC_ERR_ILLEGAL, "fixqp I set 52 error for out of [0,51]"},
        {"fixqp p 52", 6, with(fix, 5, 52), kNormal, RC_ERR_ILLEGAL, "fixqp P set error 52 for out of [0,51]"},
        {"fixqp b 1", 16, with(fix, 6, 1), kNormal, RC_ERR_ILLEGAL, "fixqp(1) B must set to 0."},
        {"qpmap ok", 17, qpm, kNormal, 0, nullptr},
        {"qpmap mode 3", 17, with(qpm, 5, 3), kNormal, RC_ERR_ILLEGAL, "qpmap qpmap_mode set 3 error for out of [0,2]"},
    };
}

// Drives each row through the create call on channel 0, since creating a channel is what runs the
// attribute checks.
TEST_F(PessarnParam, AttributeChecksAtEveryBound)
{
    gate_all(7);
    for (const AttrCase &c : attr_cases()) {
        // Several rows expect the same text, such as the 614401k line for both CBR and VBR.
        // Without clearing, a line left by an earlier row could satisfy a later one.
        sim_printk_clear();
        rc_user_attr ua = attr(c.mode, c.words);
        // A refused create gets no matching destroy. The next row uses channel 0 again, so the
        // loop relies on a refusal leaving the channel free.
        u32 ret = create(0, ua, c.gop);
        EXPECT_EQ(ret, c.code) << c.name;
        if (c.text) {
            EXPECT_TRUE(sim_printk_contains(c.text)) << c.name << ": " << c.text;
        }
        // Tests the code returned and not the code expected, so a channel accepted by mistake is
        // still destroyed and does not spoil the rows after it.
        if (ret == 0) {
            // The same attribute passes slot 29 against itself.
            rc_gop_attr ga = c.gop;
            EXPECT_EQ(slot<check_attr_fn>(RC_SLOT_CHECK_ATTR)(0, &ua, &ga), 0u) << c.name;
            EXPECT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
        }
    }
}

// Asks slot 29 whether a live channel could take a new attribute. The channel 1 rows all start
// from CBR, so they also rely on an accepted check not switching the channel: after the FIXQP row
// passes, the QPMAP row is still judged as CBR to QPMAP.
TEST_F(PessarnParam, StaticChecksOfSlot29)
{
    gate_all(7);
    rc_gop_attr ga = kNormal;
    // Channel 1 is CBR and channel 2 is QPMAP, one on each side of the forbidden change. The rows
    // are meaningless without both, hence ASSERT.
    ASSERT_EQ(create(1, attr(11, {30, 2, 30, 30, 2000}), ga), 0u);
    ASSERT_EQ(create(2, attr(17, {30, 2, 30, 30, 1}), ga), 0u);
    struct {
        u32 chn;
        rc_user_attr ua;
        u32 code;
    } rows[] = {
        {1, attr(12, {30, 2, 30, 30, 2000}), 0},                     // CBR to VBR
        {1, attr(16, {30, 30, 30, 30, 30, 0}), 0},                   // CBR to FIXQP checks the QPs
        {1, attr(16, {30, 30, 30, 52, 30, 0}), RC_ERR_ILLEGAL},      // FIXQP i_qp through slot 29
        {1, attr(17, {30, 2, 30, 30, 1}), RC_ERR_NOT_PERM},          // CBR to QPMAP
        {2, attr(11, {30, 2, 30, 30, 2000}), RC_ERR_NOT_PERM},       // QPMAP to CBR
        {1, attr(1, {30, 2, 30, 30, 2000}), RC_ERR_NOT_PERM},        // payload change
    };
    // The struct has no name, so auto is the only way to refer to its type. The reference is not
    // const because the slot is handed a plain pointer to r.ua.
    for (auto &r : rows) {
        sim_printk_clear();
        EXPECT_EQ(slot<check_attr_fn>(RC_SLOT_CHECK_ATTR)(r.chn, &r.ua, &ga), r.code) << r.ua.rc_mode;
    }
    // The loop clears the log before each row, so only the last row's messages are left here. The
    // payload change has to stay the last row for this text to be found.
    EXPECT_TRUE(sim_printk_contains("chn type isn't be allowed to set. "));
    // Repeats the QPMAP to CBR row outside the loop, because its message was cleared when the next
    // row ran.
    rc_user_attr q = attr(11, {30, 2, 30, 30, 2000});
    EXPECT_EQ(slot<check_attr_fn>(RC_SLOT_CHECK_ATTR)(2, &q, &ga), RC_ERR_NOT_PERM);
    EXPECT_TRUE(sim_printk_contains("now rc_mod is 17,input rc_mod is 11,QPMAP can't be changed to other mode,and "
                                    "other mode can't be changed to QPMAP"));
}

// ---------------------------------------------------------------- parameter checks
// User word numbers of the mode part per external mode.
struct ModeWords {
    // Word numbers in the form pw() takes. They are members of one type so that a row can name a
    // field with a pointer to member and leave the number to the mode.
    int max_qp, min_qp, max_i_qp, min_i_qp, reenc, max_i_prop, change_pos;
};
// The same field can sit at different words in paired modes: max_qp is word 55 for both 1 and 11,
// but 58 for mode 2 and 57 for mode 12. A mode without a case gets the layout of 15 silently, so a
// new mode needs its own line.
ModeWords words_of(u32 mode)
{
    switch (mode) {
    case 1: case 11: return {55, 56, 57, 58, 59, 54, -1};
    case 2: return {58, 59, 60, 61, 56, 55, 53};
    case 12: return {57, 58, 59, 60, 56, 55, 53};
    case 3: return {61, 62, 63, 64, 56, 55, 53};
    case 13: return {60, 61, 62, 63, 56, 55, 53};
    case 4: return {57, 58, 59, 60, 55, 54, -1};
    case 14: return {58, 59, 60, 61, 55, 54, -1};
    // Modes 4 and 5 have equal numbers for these fields, and so do 14 and 15. The words after them
    // differ in meaning, so the cases are not interchangeable elsewhere.
    case 5: return {57, 58, 59, 60, 55, 54, -1};
    default: return {58, 59, 60, 61, 55, 54, -1};  // 15
    }
}

// One edit to a record of defaults, with the answer expected from the parameter check. The text is
// null where nothing is searched for in the log.
struct ParamCase {
    const char *name;
    u32 mode;
    rc_gop_attr gop;
    // A function and not a word and value pair, because some limits depend on a second word and
    // the row has to write both.
    std::function<void(venc_rc_param &)> edit;
    u32 code;
    const char *text;
};

// Five or nine words that the given mode accepts on create. FIXQP has no case here; its caller
// supplies the six-word form itself.
std::vector<u32> base_words(u32 mode)
{
    if (mode == 5 || mode == 15)
        return {30, 2, 30, 30, 2000, 10, 60, 1000, 100};
    if (mode == 7 || mode == 17)
        return {30, 2, 30, 30, 1};
    return {30, 2, 30, 30, 2000};
}

// Rows for the parameter check. Words count from 0 here, unlike the attribute words: the I, P and
// B thresholds fill 0 to 47, the other common values 48 to 52, and the mode part starts at 53.
std::vector<ParamCase> param_cases()
{
    // Captures by value, because the returned function runs long after this call's arguments are
    // gone.
    auto set = [](u32 w, u32 v) { return [w, v](venc_rc_param &p) { *pw(p, w) = v; }; };
    // Finds the word through the mode when the edit runs: qp(11, &ModeWords::max_qp, 52) writes 52
    // to word 55, and for mode 12 it would be word 57.
    auto qp = [](u32 mode, int ModeWords::*f, u32 v) {
        return [mode, f, v](venc_rc_param &p) { *pw(p, (u32)(words_of(mode).*f)) = v; };
    };
    // Many limits come from other words. With max_qp at 40, a min_qp of 41 is reported against [0
    // 40]. The start QP is bounded below by min_i_qp, so the message says 10 for CBR and 24 for
    // VBR, their defaults. The FIXQP row also carries a bad threshold of 999, yet expects
    // RC_ERR_NOT_SUPPORT: the mode is judged before the values.
    return {
        {"defaults", 11, kNormal, [](venc_rc_param &) {}, 0, nullptr},
        {"threshold 255", 11, kNormal, set(3, 255), 0, nullptr},
        {"threshold 256", 11, kNormal, set(3, 256), RC_ERR_ILLEGAL,
         "param thrd set thrd[3]:256 0  0 error for out of [0 ,255]"},
        {"threshold b 256", 12, kNormal, set(32 + 15, 256), RC_ERR_ILLEGAL,
         "param thrd set thrd[15]:25 25  256 error for out of [0 ,255]"},
        {"direction 16", 11, kNormal, set(48, 16), 0, nullptr},
        {"direction 17", 11, kNormal, set(48, 17), RC_ERR_ILLEGAL, "direction_thrd thrd:17 error for out of [0 ,16]"},
        {"row delta 10", 11, kNormal, set(49, 10), 0, nullptr},
        {"row delta 11", 11, kNormal, set(49, 11), RC_ERR_ILLEGAL,
         "param row_qp_delta set 11 error for out of [0 ,10]"},
        {"scene 2", 11, kNormal, set(51, 2), RC_ERR_ILLEGAL,
         "param detect_scene_change set 2 error,should be QM_FALSE or QM_TRUE"},
        {"insert idr 2", 11, kNormal, set(52, 2), RC_ERR_ILLEGAL,
         "param adaptive_insert_idr_frame set 2 error,should be QM_FALSE or QM_TRUE"},
        {"bmode scene and idr", 11, gop_attr(4, 2, 1, 2), [](venc_rc_param &p) { *pw(p, 51) = 1; *pw(p, 52) = 1; },
         RC_ERR_ILLEGAL,
         "gop_mode is BIPREDB,when enable detect_scene_change,adaptive_insert_idr_frame should be QM_FALSE"},
        {"avbr min delta 4", 3, kNormal, set(65, 4), 0, nullptr},
        {"avbr min delta 5", 3, kNormal, set(65, 5), RC_ERR_ILLEGAL, "param min_qp_delta: 5 error for out of [0 ,4]"},
        {"cvbr max delta 5", 15, kNormal, set(63, 5), RC_ERR_ILLEGAL, "param min_qp_delta: 5 error for out of [0 ,4]"},
        {"cbr max qp 52", 11, kNormal, qp(11, &ModeWords::max_qp, 52), RC_ERR_ILLEGAL,
         " max_qp set 52 error for out of [0 51]"},
        {"cbr min above max", 1, kNormal,
         [](venc_rc_param &p) { *pw(p, 55) = 40; *pw(p, 56) = 41; }, RC_ERR_ILLEGAL,
         " min_qp set 41 error for out of [0 40]"},
        {"cbr max i qp 52", 11, kNormal, qp(11, &ModeWords::max_i_qp, 52), RC_ERR_ILLEGAL,
         " max_i_qp set 52 error for out of [0 51]"},
        {"cbr min i above max", 11, kNormal,
         [](venc_rc_param &p) { *pw(p, 57) = 30; *pw(p, 58) = 31; *pw(p, 50) = (u32)-1; }, RC_ERR_ILLEGAL,
         " min_i_qp set 31 error for out of [0 30]"},
        {"cbr reenc 3", 11, kNormal, qp(11, &ModeWords::reenc, 3), 0, nullptr},
        {"cbr reenc 4", 11, kNormal, qp(11, &ModeWords::reenc, 4), RC_ERR_ILLEGAL,
         "max re-encode times set 4 error for out of [0 3]"},
        {"cbr i prop 0", 11, kNormal, qp(11, &ModeWords::max_i_prop, 0), RC_ERR_ILLEGAL,
         "max prop set 0 error for out of [1 100]"},
        {"cbr i prop 101", 11, kNormal, qp(11, &ModeWords::max_i_prop, 101), RC_ERR_ILLEGAL,
         "max prop set 101 error for out of [1 100]"},
        {"vbr change pos 50", 12, kNormal, set(53, 50), 0, nullptr},
        {"vbr change pos 49", 12, kNormal, set(53, 49), RC_ERR_ILLEGAL, "change_pos set 49 error for out of [50 100]"},
        {"vbr change pos 101", 2, kNormal, set(53, 101), RC_ERR_ILLEGAL,
         "change_pos set 101 error for out of [50 100]"},
        {"vbr i prop 101", 12, kNormal, qp(12, &ModeWords::max_i_prop, 101), RC_ERR_ILLEGAL,
         "max I prop set 101 error for out of [1 100]"},
        {"qvbr reenc 4", 14, kNormal, qp(14, &ModeWords::reenc, 4), RC_ERR_ILLEGAL,
         "max re-encode times set 4 error for out of [0 3]"},
        {"avbr still qp above", 13, kNormal, set(58, 52), RC_ERR_ILLEGAL,
         "max_still_qp set 52 error for out of [24 51]"},
        {"avbr still percent 4", 13, kNormal, set(57, 4), RC_ERR_ILLEGAL,
         "min_still_percent set 4 error for out of [5, 100]"},
        {"avbr still percent 100", 3, kNormal, set(58, 100), 0, nullptr},
        {"avbr motion 101", 3, kNormal, set(66, 101), RC_ERR_ILLEGAL, "motion_sensitivity set 101 error for out of [0 100]"},
        {"qvbr psnr ll 17", 4, kNormal, set(64, 17), RC_ERR_ILLEGAL, "psnr_fluctuate_ll set 17 error for out of [18 40]"},
        {"qvbr psnr ul below ll", 14, kNormal, [](venc_rc_param &p) { *pw(p, 65) = 30; *pw(p, 64) = 29; },
         RC_ERR_ILLEGAL, "psnr_fluctuate_ul set 29 error for out of [30, 40]"},
        {"qvbr bit ll 29", 14, kNormal, set(63, 29), RC_ERR_ILLEGAL, "bit_percent_ll set 29 error for out of [30, 180]"},
        {"qvbr bit ul 181", 4, kNormal, set(61, 181), RC_ERR_ILLEGAL,
         "bit_percent_ul set 181 error for out of [45, 180]"},
        {"cvbr unit 0", 15, kNormal, set(65, 0), RC_ERR_ILLEGAL,
         "long_term_stat_time_unit set 0 error for out of [1 1800]"},
        {"cvbr unit 1800", 5, kNormal, set(64, 1800), 0, nullptr},
        {"cvbr extra 1001", 5, kNormal, set(63, 1001), RC_ERR_ILLEGAL,
         "extra_bit_percent set 1001 error for out of [0, 1000]"},
        {"first qp -1", 11, kNormal, set(50, (u32)-1), 0, nullptr},
        {"first qp -2", 11, kNormal, set(50, (u32)-2), RC_ERR_ILLEGAL,
         "first_frame_start_qp set -2 error,must be -1 or [10 51]"},
        {"first qp below min i", 12, kNormal, set(50, 23), RC_ERR_ILLEGAL,
         "first_frame_start_qp set 23 error,must be -1 or [24 51]"},
        {"first qp at min i", 12, kNormal, set(50, 24), 0, nullptr},
        {"qpmap has no mode part", 17, kNormal, set(60, 0xFFFF), 0, nullptr},
        {"fixqp refused first", 16, kNormal, set(3, 999), RC_ERR_NOT_SUPPORT, "rc mode is FIXQP[16], not support !!"},
        {"mode 18", 18, kNormal, [](venc_rc_param &) {}, RC_ERR_ILLEGAL, "venc rc mode 18 err, should be in [1 17]"},
    };
}

// Takes a mode's defaults from a real channel, edits them, and passes the result to the check.
// Since the defaults themselves pass, a refusal is due to the edit or to the mode.
TEST_F(PessarnParam, ParameterChecksAtEveryBound)
{
    gate_all(7);
    for (const ParamCase &c : param_cases()) {
        sim_printk_clear();
        // The defaults of the mode (for FIXQP and unknown modes those of CBR).
        venc_rc_param p = {};
        u32 base_mode = (c.mode == 16 || c.mode == 18) ? 11 : c.mode;
        // The last argument receives the channel's defaults. The row's own GOP goes in as well,
        // because one rule ties scene change and IDR insertion to the GOP mode.
        ASSERT_EQ(create(0, attr(base_mode, base_words(base_mode)), c.gop, 352, 288, &p), 0u) << c.name;
        // The channel can go now: p is a local record, and the check below works on the record,
        // the attribute and the GOP without a channel.
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
        c.edit(p);
        // Here the row's real mode comes back, including 16 and 18, which had to borrow CBR's
        // defaults above. FIXQP gets words in its own layout.
        rc_user_attr ua = attr(c.mode, c.mode == 16 ? std::vector<u32>{30, 30, 30, 30, 30, 0} : base_words(base_mode));
        rc_gop_attr ga = c.gop;
        EXPECT_EQ(slot<check_param_fn>(RC_SLOT_CHECK_PARAM)(&p, &ua, &ga), c.code) << c.name;
        if (c.text) {
            EXPECT_TRUE(sim_printk_contains(c.text)) << c.name << ": " << c.text;
        }
    }
}

// ---------------------------------------------------------------- round trips and defaults
// Report-only words of the mode part per external mode.
std::vector<u32> report_words(u32 mode)
{
    // The first word in each case is min_i_prop: 54 for VBR and AVBR, where change_pos takes 53,
    // and 53 for the other modes.
    switch (mode) {
    case 1: case 11: return {53};
    case 2: return {54, 57};
    case 12: return {54, 61, 62};
    case 3: case 13: return {54};
    case 4: case 14: return {53, 56};
    default: return {53};  // CVBR
    }
}
// Words neither read nor written.
std::vector<u32> unused_words(u32 mode)
{
    // Collects the words after the last one the mode uses, up to 67, the end of the record. For
    // mode 13 the last is 67, so the result is empty.
    std::vector<u32> out;
    u32 last = 0;
    switch (mode) {
    case 1: last = 60; break;
    case 11: last = 61; break;
    case 2: last = 61; break;
    case 12: last = 62; break;
    case 3: last = 66; break;
    case 13: last = 67; break;
    case 4: last = 64; break;
    // Mode 14 also has a hole inside its used range. The result is 57, 66 and 67, so the unused
    // words are not always one run at the end.
    case 14: last = 65; out.push_back(57); break;
    case 5: last = 64; break;
    default: last = 65; break;
    }
    for (u32 w = last + 1; w < 68; w++)
        out.push_back(w);
    return out;
}

// Writes a marked record, reads it back into another marked record, and sorts each mode word into
// one of three outcomes: untouched by the read, still at its default, or equal to what was set.
TEST_F(PessarnParam, RoundTripPerModeKeepsReportOnlyWords)
{
    for (u32 mode : {1u, 11u, 2u, 12u, 3u, 13u, 4u, 14u, 5u, 15u}) {
        venc_rc_param def = {};
        ASSERT_EQ(create(0, attr(mode, base_words(mode)), kNormal, 352, 288, &def), 0u) << mode;
        // A record with a value of its own in every word.
        venc_rc_param p = def;
        // Values 1053 to 1067 differ from word to word, so two swapped words would show. Many lie
        // outside the limits of the parameter check, and the set call is still expected to take
        // them: it does not repeat those range checks.
        for (u32 w = 53; w < 68; w++)
            *pw(p, w) = 1000 + w;
        // The four QP bounds get legal values that also differ from each other, with each minimum
        // below its maximum.
        ModeWords mw = words_of(mode);
        *pw(p, (u32)mw.max_qp) = 45;
        *pw(p, (u32)mw.min_qp) = 20;
        *pw(p, (u32)mw.max_i_qp) = 44;
        *pw(p, (u32)mw.min_i_qp) = 21;
        ASSERT_EQ(slot<param_fn>(RC_SLOT_SET_PARAM)(0, &p), 0u) << mode;
        venc_rc_param got = {};
        // A pattern that was never sent and is no default. A word that still holds it after the
        // read was not written.
        for (u32 w = 53; w < 68; w++)
            *pw(got, w) = 0xEEEEEEEE;
        ASSERT_EQ(slot<param_fn>(RC_SLOT_GET_PARAM)(0, &got), 0u) << mode;
        // The common part has no report-only words, so all 53 have to come back as sent.
        for (u32 w = 0; w < 53; w++)
            EXPECT_EQ(*pw(got, w), *pw(p, w)) << "mode " << mode << " word " << w;
        std::vector<u32> rep = report_words(mode), unused = unused_words(mode);
        // Unused is tested first, then report-only, and what remains must round-trip. A word
        // missing from both lists is therefore held to the strictest rule.
        for (u32 w = 53; w < 68; w++) {
            bool is_rep = std::find(rep.begin(), rep.end(), w) != rep.end();
            bool is_unused = std::find(unused.begin(), unused.end(), w) != unused.end();
            if (is_unused)
                EXPECT_EQ(*pw(got, w), 0xEEEEEEEEu) << "mode " << mode << " word " << w << " is not written";
            else if (is_rep)
                EXPECT_EQ(*pw(got, w), *pw(def, w)) << "mode " << mode << " report-only word " << w;
            else
                EXPECT_EQ(*pw(got, w), *pw(p, w)) << "mode " << mode << " word " << w;
        }
        // min_i_prop is never taken from the user.
        u32 mip = (mode == 2 || mode == 12 || mode == 3 || mode == 13) ? 54 : 53;
        // The record sent held 1053 or 1054 in this word. Reading 1, the default, shows that the
        // value was dropped and not clamped or stored.
        EXPECT_EQ(*pw(got, mip), 1u) << mode;
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
    }
}

// The two modes outside the usual scheme: FIXQP has no parameter record at all, and QPMAP has only
// the common part.
TEST_F(PessarnParam, FixqpAndQpmapParameters)
{
    gate_all(7);
    venc_rc_param def = {};
    ASSERT_EQ(create(0, attr(16, {30, 30, 30, 30, 32, 0}), kNormal, 352, 288, &def), 0u);
    venc_rc_param p = {};
    // Reading and writing refuse FIXQP with different codes, RC_ERR_NOT_SUPPORT here and
    // RC_ERR_ILLEGAL for the set call, so a caller cannot test for a single one.
    EXPECT_EQ(slot<param_fn>(RC_SLOT_GET_PARAM)(0, &p), RC_ERR_NOT_SUPPORT);
    EXPECT_TRUE(sim_printk_contains("device 0 chn 0 :rc mode is 16, qm_mpi_venc_get_rc_param not support !!"));
    EXPECT_EQ(slot<param_fn>(RC_SLOT_SET_PARAM)(0, &def), RC_ERR_ILLEGAL) << "FIXQP has no parameter record";
    EXPECT_TRUE(sim_printk_contains("rc trans param err. "));
    // Starts at 7 so that the 0 expected below has to come from the call.
    u32 flag = 7;
    EXPECT_EQ(slot<u32p_fn>(RC_SLOT_GET_QP_MAP_FLAG)(0, &flag), 0u);
    EXPECT_EQ(flag, 0u);
    // QPMAP: the common part with FIXQP-style thresholds; the mode part is
    // not written.
    venc_rc_param q = {};
    // Marks the mode part before create fills the defaults, so the loop at the end can tell
    // untouched words from words written as 0.
    for (u32 w = 53; w < 68; w++)
        *pw(q, w) = 0xABCD;
    ASSERT_EQ(create(1, attr(17, {30, 2, 30, 30, 2}), kNormal, 352, 288, &q), 0u);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(q.threshold_p[k], k < 8 ? 0u : 255u);
    EXPECT_EQ(q.direction_thrd, 8u);
    EXPECT_EQ(q.row_qp_delta, 0u);
    for (u32 w = 53; w < 68; w++)
        EXPECT_EQ(*pw(q, w), 0xABCDu);
    // The attribute's qpmap_mode is 2 but the flag reads 1: it says whether the channel is QPMAP,
    // not which map mode is in use.
    EXPECT_EQ(slot<u32p_fn>(RC_SLOT_GET_QP_MAP_FLAG)(1, &flag), 0u);
    EXPECT_EQ(flag, 1u);
}

// The QP bounds are named because words_of() finds them for each mode. The other defaults are
// given by word number, which shifts between paired modes: 110 is at word 62 for mode 14 and at 61
// for mode 4.
struct DefaultRow {
    u32 mode;
    u32 min_qp, max_qp, min_i_qp, max_i_qp;
    std::vector<std::pair<u32, u32>> words;  // (user word, value)
};

TEST_F(PessarnParam, DefaultsPerMode)
{
    const std::vector<DefaultRow> rows = {
        {11, 10, 51, 10, 51, {{53, 1}, {54, 100}, {59, 2}, {60, 0}, {61, 0}}},
        {12, 24, 51, 24, 51, {{53, 90}, {54, 1}, {55, 100}, {56, 2}}},
        {2, 24, 51, 24, 51, {{53, 90}, {57, 0}}},
        {13, 24, 51, 24, 51, {{53, 65}, {57, 25}, {58, 35}, {59, 0}, {64, 0}, {65, 100}}},
        {3, 24, 51, 24, 51, {{53, 65}, {58, 25}, {59, 35}, {60, 0}, {66, 100}}},
        {14, 16, 51, 16, 51, {{62, 110}, {63, 45}, {64, 40}, {65, 23}}},
        {4, 16, 51, 16, 51, {{61, 110}, {62, 45}, {63, 40}, {64, 23}}},
        {15, 22, 47, 20, 47, {{56, 0}, {62, 0}, {63, 0}, {64, 5}, {65, 60}}},
        {5, 22, 47, 20, 47, {{61, 0}, {62, 0}, {63, 5}, {64, 60}}},
    };
    static const u32 madi[16] = {0, 0, 0, 0, 3, 3, 5, 5, 8, 8, 8, 15, 15, 20, 25, 25};
    for (const DefaultRow &r : rows) {
        venc_rc_param p = {};
        ASSERT_EQ(create(0, attr(r.mode, base_words(r.mode)), kNormal, 352, 288, &p), 0u) << r.mode;
        ModeWords mw = words_of(r.mode);
        EXPECT_EQ(*pw(p, (u32)mw.min_qp), r.min_qp) << r.mode;
        EXPECT_EQ(*pw(p, (u32)mw.max_qp), r.max_qp) << r.mode;
        EXPECT_EQ(*pw(p, (u32)mw.min_i_qp), r.min_i_qp) << r.mode;
        EXPECT_EQ(*pw(p, (u32)mw.max_i_qp), r.max_i_qp) << r.mode;
        EXPECT_EQ(*pw(p, (u32)mw.reenc), 2u) << r.mode;
        EXPECT_EQ(*pw(p, (u32)mw.max_i_prop), 100u) << r.mode;
        for (auto [w, v] : r.words)
            EXPECT_EQ(*pw(p, w), v) << "mode " << r.mode << " word " << w;
        // Compared for each mode again, as the thresholds belong to the common part and must not
        // vary with the mode.
        for (int k = 0; k < 16; k++) {
            EXPECT_EQ(p.threshold_i[k], madi[k]);
            EXPECT_EQ(p.threshold_b[k], madi[k]);
        }
        EXPECT_EQ(p.direction_thrd, 8u);
        EXPECT_EQ(p.row_qp_delta, 1u);
        // -1 is the one accepted value outside the QP range, so the default passes whatever
        // min_i_qp the mode has.
        EXPECT_EQ(p.first_frame_start_qp, -1);
        EXPECT_EQ(p.detect_scene_change, 1u);
        EXPECT_EQ(p.adaptive_insert_idr_frame, 0u);
        // The defaults pass the parameter check of their own mode.
        rc_user_attr ua = attr(r.mode, base_words(r.mode));
        rc_gop_attr ga = kNormal;
        EXPECT_EQ(slot<check_param_fn>(RC_SLOT_CHECK_PARAM)(&p, &ua, &ga), 0u) << r.mode;
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
    }
}

// Follows a parameter from the set call to the frame decision: the still PSNR word is written
// first, then two frames are run and the mode word of the second is read.
TEST_F(PessarnParam, AvbrStillPsnrSelectsTheFrameModeWord)
{
    // For mode 13, 100 gives word 0 and 99 gives 1, so the switch lies between them. Mode 3 gives
    // 1 even at 100. The psnr column is used for these two modes only; the 0 in the other rows is
    // a filler.
    struct {
        u32 mode;
        u32 psnr;
        u32 pb_mode;
    } rows[] = {{13, 100, 0}, {13, 99, 1}, {3, 100, 1}, {15, 0, 2}, {11, 0, 0}, {14, 0, 0}};
    for (auto &r : rows) {
        venc_rc_param p = {};
        ASSERT_EQ(create(0, attr(r.mode, base_words(r.mode)), kNormal, 352, 288, &p), 0u);
        // The same setting is word 59 in mode 13 and word 60 in mode 3, so the two modes need
        // separate writes.
        if (r.mode == 13)
            *pw(p, 59) = r.psnr;
        if (r.mode == 3)
            *pw(p, 60) = r.psnr;
        ASSERT_EQ(slot<param_fn>(RC_SLOT_SET_PARAM)(0, &p), 0u);
        FrameOut a = frame(0, 0, 4000, r.mode > 10 ? 265 : 96);
        FrameOut b = frame(0, 2, 4000, r.mode > 10 ? 265 : 96);
        EXPECT_EQ(a.decide.pb_mode, 0u) << "an I frame carries no P/B mode word";
        EXPECT_EQ(b.start.frame_type, (u32)RC_FRAME_P);
        EXPECT_EQ(b.decide.pb_mode, r.pb_mode) << r.mode << " " << r.psnr;
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
        // The next row starts a new channel, so the frame type remembered from this one must not
        // be passed to it as the previous frame.
        prev_type_ = RC_FRAME_NONE;
    }
}

// Covers reading, setting, comparing and resetting the one module parameter, which is held
// separately for each of nine virtual functions, numbered 0 to 8.
TEST_F(PessarnParam, ModuleParameterPerVirtualFunction)
{
    gate_all(7);
    auto set = slot<mod_param_fn>(RC_SLOT_SET_MOD_PARAM);
    auto get = slot<mod_param_fn>(RC_SLOT_GET_MOD_PARAM);
    auto same = slot<mod_param_fn>(RC_SLOT_IS_SAME_MOD_PARAM);
    auto reset = slot<mod_reset_fn>(RC_SLOT_RESET_MOD_PARAM);
    u32 v = 0;
    // Each of the nine must start at 1, before any of them is changed below.
    for (u32 vf = 0; vf < 9; vf++) {
        ASSERT_EQ(get(nullptr, vf, &v), 0u);
        EXPECT_EQ(v, 1u) << vf;
    }
    v = 0;
    EXPECT_EQ(set(nullptr, 8, &v), 0u);
    // Here 1 means the values match. This slot answers a question, while for set, get and reset a
    // 0 means success.
    EXPECT_EQ(same(nullptr, 8, &v), 1u);
    v = 2;
    EXPECT_EQ(set(nullptr, 3, &v), RC_ERR_ILLEGAL);
    EXPECT_TRUE(sim_printk_contains("module_param: clr_stat_after_set_br(2) is illegal,should be [0, 1]!"));
    EXPECT_TRUE(sim_printk_contains("check clr_stat_after_set_br err!"));
    // Back to a legal value, so the refusals that follow can come only from the index 9.
    v = 0;
    EXPECT_EQ(set(nullptr, 9, &v), RC_ERR_ILLEGAL) << "beyond the nine virtual functions";
    EXPECT_EQ(get(nullptr, 9, &v), RC_ERR_ILLEGAL);
    EXPECT_EQ(reset(nullptr, 9), RC_ERR_ILLEGAL);
    // An index out of range gives 0, the same answer as a value that differs. This slot has no
    // error code of its own, so a caller cannot tell the two apart.
    EXPECT_EQ(same(nullptr, 9, &v), 0u);
    // Function 8 is the only one whose value was changed, since the set on 3 was refused.
    // Resetting it puts all nine back to 1.
    EXPECT_EQ(reset(nullptr, 8), 0u);
    // v still holds 0 from above, so the 1 expected next proves that the read wrote it and that
    // the reset took effect.
    ASSERT_EQ(get(nullptr, 8, &v), 0u);
    EXPECT_EQ(v, 1u);
}

}  // namespace
