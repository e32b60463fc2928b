// Reference decisions: reference frame counts, plain IPPP and the two-layer
// structure picture by picture, refresh, the restore after a failed start
// and the class predicted for the next picture.
#include <gtest/gtest.h>

#include <vector>

#include "h265e_ref.h"

int qm_chk_log_level(int, int);

namespace {

TEST(RefStructure, ReferenceFrameCounts)
{
    // Rows that differ in one input show its effect. In GOP mode 0 with base 1 and pred 1, enhance
    // 1 wants one frame and enhance 2 wants two; in mode 1 with base 1, enhance 3 and pred 1, sp 5
    // lowers the count from three to two.
    struct Case {
        u32 base, enhance, pred, gop, sp, want;
    } cases[] = {
        {1, 0, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1}, {1, 2, 1, 0, 0, 2}, {2, 0, 1, 0, 0, 2}, {1, 0, 0, 0, 0, 2},
        {0, 5, 1, 1, 0, 2}, {1, 2, 1, 1, 0, 2}, {1, 3, 1, 1, 0, 3}, {2, 1, 1, 1, 0, 2}, {2, 2, 1, 1, 0, 3},
        {1, 3, 1, 1, 5, 2}, {1, 1, 0, 1, 5, 2}, {1, 2, 0, 1, 5, 3}, {0, 3, 0, 1, 5, 2},
        {1, 1, 1, 2, 0, 2}, {1, 2, 1, 3, 0, 3}, {2, 0, 1, 2, 0, 2}, {2, 1, 1, 3, 0, 3}, {3, 0, 1, 2, 0, 3},
        {2, 3, 1, 4, 0, 2}, {2, 4, 1, 4, 0, 3}, {3, 0, 1, 4, 0, 3}, {1, 0, 1, 5, 0, 3},
    };
    for (const Case &c : cases) {
        h265e_ref_param p = {c.base, c.enhance, c.pred};
        EXPECT_EQ(h265e_get_ref_frm_num(&p, c.gop, c.sp), c.want)
            << "base " << c.base << " enhance " << c.enhance << " pred " << c.pred << " gop " << c.gop << " sp "
            << c.sp;
    }
}

struct Want {
    std::vector<u32> neg;       // negative POCs (all used)
    std::vector<u32> lt;        // long-term POCs
    std::vector<u32> lt_used;
    std::vector<u32> unmark;
    u32 cls, ext;
};

void Expect(const h265e_slice_hdr &h, const h265e_ref_state &s, const Want &w)
{
    // The sizes are asserted before each loop so that an index cannot run past the expected
    // values. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(h.num_negative_pics, w.neg.size());
    for (size_t i = 0; i < w.neg.size(); i++) {
        EXPECT_EQ(h.negative_poc[i], w.neg[i]);
        EXPECT_EQ(h.used_s0[i], 1u);
    }
    ASSERT_EQ(h.num_long_term_pics, w.lt.size());
    for (size_t i = 0; i < w.lt.size(); i++) {
        EXPECT_EQ(h.long_term_poc[i], w.lt[i]);
        EXPECT_EQ(h.used_lt[i], w.lt_used[i]);
    }
    EXPECT_EQ(h.num_positive_pics, 0u);
    ASSERT_EQ(h.unmark_cnt, w.unmark.size());
    for (size_t i = 0; i < w.unmark.size(); i++)
        EXPECT_EQ(h.unmark_poc[i], w.unmark[i]);
    EXPECT_EQ(s.pic_class, w.cls);
    EXPECT_EQ(h.extension_byte, w.ext);
}

// A channel's reference state from its parameters, and an empty header.
struct Refs {
    Refs(u32 base, u32 enhance, u32 pred)
    {
        h265e_ref_param p = {base, enhance, pred};
        h265e_ref_init(&s, &p);
    }
    // The state carries over from call to call, so a test has to step its pictures in order.
    int step(u32 poc, u32 gop = 0, u32 refresh = 0, u32 after_copy = 0)
    {
        h265e_ref_input in = {poc, gop, refresh, after_copy};
        return h265e_set_slice_header_ref_param(&s, &in, &h);
    }
    h265e_ref_state s;
    h265e_slice_hdr h = {};
};

TEST(RefStructure, PlainIpppAndAfterAStreamCopy)
{
    Refs r(1, 0, 1);
    h265e_ref_state &s = r.s;
    h265e_slice_hdr &h = r.h;
    ASSERT_EQ(r.step(10), 0);
    Expect(h, s, {{9}, {}, {}, {9}, 2, 2});
    EXPECT_EQ(h.num_pic_total_curr, 1u);
    EXPECT_EQ(h.l0_count, 1u);
    // The same POC 10 with after_copy set refers to 8 instead of 9, one picture further back, and
    // unmarks 8 too.
    ASSERT_EQ(r.step(10, 0, 0, 1), 0);
    Expect(h, s, {{8}, {}, {}, {8}, 2, 2});
    EXPECT_EQ(h265e_get_slice_type(&s, 0), 0u);
    EXPECT_EQ(h265e_get_slice_type(&s, 5), 2u);
}

TEST(RefStructure, TwoLayersPictureByPicture)
{
    Refs r(2, 2, 1);
    // Rows are POC 1 to 7. Picture 2 refers to 1, lists long-term 0 as unused and unmarks both 1
    // and itself, so picture 3 goes back to 0. Picture 6 unmarks 0 and becomes the long-term
    // picture of picture 7.
    const Want want[] = {
        {{}, {0}, {1}, {}, 4, 0},
        {{1}, {0}, {0}, {1, 2}, 5, 2 | 8},
        {{}, {0}, {1}, {}, 3, 0},
        {{3}, {0}, {0}, {3}, 4, 2},
        {{4}, {0}, {0}, {4, 5}, 5, 2 | 8},
        {{}, {0}, {1}, {0}, 2, 4},
        {{}, {6}, {1}, {}, 4, 0},  // the next group starts at 6
    };
    // The prediction differs from the class finally set at pictures 2 and 5, where 4 is predicted
    // and 5 is decided.
    const u32 predicted[] = {4, 4, 3, 4, 4, 2, 4};
    for (u32 poc = 1; poc <= 7; poc++) {
        SCOPED_TRACE(poc);
        // Asked before the step, because the step moves the counters that the prediction reads.
        EXPECT_EQ(h265e_get_slice_type(&r.s, poc), predicted[poc - 1]);
        ASSERT_EQ(r.step(poc), 0);
        Expect(r.h, r.s, want[poc - 1]);
    }
}

TEST(RefStructure, RefreshStartsAGroupAtTheLongTermPicture)
{
    Refs r(2, 2, 1);
    // The counters are put in the middle of a group by hand; the refresh has to bring both back to
    // 0.
    r.s.b = 1, r.s.e = 1;
    ASSERT_EQ(r.step(7, 0, 1), 0);
    Expect(r.h, r.s, {{}, {2}, {1}, {2}, 2, 4});
    EXPECT_EQ(r.s.b, 0u);
    EXPECT_EQ(r.s.e, 0u);
}

TEST(RefStructure, AFailedStartRestoresCountersAndUnmarkList)
{
    Refs r(2, 2, 1);
    h265e_ref_state &s = r.s;
    h265e_slice_hdr &h = r.h;
    r.step(1);
    r.step(2);
    // Copies by value, taken before picture 3 changes the state and empties the unmark list.
    h265e_slice_hdr after_two = h;
    h265e_ref_state s_two = s;
    r.step(3);
    // Despite their names, these two calls put back the values from before the last step: the
    // counters, and the unmark list of picture 2 with its two entries.
    h265e_backup_ref(&s);
    h265e_backup_unmark_info(&h);
    EXPECT_EQ(s.b, s_two.b);
    EXPECT_EQ(s.e, s_two.e);
    ASSERT_EQ(h.unmark_cnt, after_two.unmark_cnt);
    for (u32 i = 0; i < h.unmark_cnt; i++)
        EXPECT_EQ(h.unmark_poc[i], after_two.unmark_poc[i]);
    // The retried picture takes the same decision.
    r.step(3);
    Expect(h, s, {{}, {0}, {1}, {}, 3, 0});
}

TEST(RefStructure, OtherGopModesKeepTheReferenceFields)
{
    Refs r(1, 0, 1);
    r.step(5);
    // GOP mode 1 returns -1 and leaves the references, unmark list and class of picture 5 in
    // place, but the extension byte drops to 0.
    EXPECT_EQ(r.step(6, 1), -1);
    Expect(r.h, r.s, {{4}, {}, {}, {4}, 2, 0});
}

}  // namespace
