#pragma once
// A test module playing the media common module's black-box report: it
// records every report (exception code, core id) for the test to read.
#include <linux/types.h>

#define MTEST_BBOX_MAX 64

void dvpp_report_black_box(u64 code, u32 vpu_id);
// Reports recorded so far (at most MTEST_BBOX_MAX kept); copies up to max.
u32 mtest_bbox_reports(u64 *codes, u32 *vpu_ids, u32 max);
void mtest_bbox_clear(void);
