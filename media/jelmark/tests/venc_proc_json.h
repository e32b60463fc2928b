// The proc entry "venc" as Python's `%` formatting writes it
// (`venc_proc_golden.py`), from the state a test gives as JSON: what the
// test did on each channel and the figures of timing and pace the records
// hold. Included after the road fixture.
#ifndef MEDIA_JELMARK_TESTS_VENC_PROC_JSON_H
#define MEDIA_JELMARK_TESTS_VENC_PROC_JSON_H

#include <string>
#include <vector>

#include "venc_internal.h"
#include "venc_vf.h"

namespace venctest {

inline std::string proc_golden(const std::string &json)
{
    mediatest::ToolResult t = mediatest::run_tool({"/usr/bin/python3", VENC_PROC_GOLDEN}, json);
    EXPECT_EQ(t.status, 0) << t.err << json;
    return t.out;
}
inline std::string proc_list(const std::vector<unsigned long long> &v)
{
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}
// What the test did on a channel: the golden's values where the test
// knows them.
struct ProcDid {
    s32 chn, user;
    u32 w, h;
    u32 frames;  // sent, coded, fetched and given back
    u32 packs;
    u64 last_addr, first_pts, last_pts;
    u32 pid;
    u32 type = 96;   // payload
    u32 pixfmt = 2;  // of the last picture
    u32 copy[2] = {0, 0};  // the stream copy set: copy_en, interval
    u32 extra_gets = 0;    // gets besides one per frame: each look for a stream copy, whether one came or not
};
// The channel's JSON: known values from `d`; figures of timing and of
// the scheduler's pace from the records.
inline std::string proc_chn_json(const ProcDid &d)
{
    const venc_chn_ctx *x = SIM_EXPORT(venc_chn_record)(d.chn);
    const venc_key_point_rec *kp = SIM_EXPORT(venc_key_point_record)(d.chn);
    const venc_task_cost_time &t = SIM_EXPORT(venc_get_task_cost_time)()[d.chn];
    if (!x || !kp)
        return "{}";
    std::vector<unsigned long long> avg, mn, mx;
    for (u32 k = 1; k < VENC_KEY_POINTS; k++) {
        avg.push_back(kp->avg[k]);
        mn.push_back(kp->min[k]);
        mx.push_back(kp->max[k]);
    }
    char b[4096];
    snprintf(b, sizeof(b),
             "{\"id\": %d, \"w\": %u, \"h\": %u, \"type\": %u, \"by_frame\": 1, \"seq\": %u, \"left_bytes\": 0, "
             "\"left_frm\": 0, \"cur_packs\": 0, \"gop\": 0, \"prio\": 0, \"started\": %u, \"src_fr\": -1, "
             "\"dst_fr\": -1, \"timeref\": %u, \"pixfmt\": %u, \"pic_addr\": %llu, \"wakeup\": 1, \"recv\": 1, "
             "\"snap\": 0, \"recv_left\": 0, \"enc_left\": 0, \"frc_drop\": 0, \"send\": %s, \"pic_free\": 6, "
             "\"pic_busy\": 0, \"info\": %s, \"stream\": %s, \"pts\": [%llu, %llu], \"event\": %s, \"task\": %s, "
             "\"kp\": {\"avg\": %s, \"min\": %s, \"max\": %s}, \"mpi\": [0, 0, 0, 0], \"user\": %d, \"vf\": 0, "
             "\"pid\": %u, \"copy\": [%u, %u]}",
             d.chn, d.w, d.h, d.type, x->stream_seq, x->started, x->last_time_ref, d.pixfmt, (unsigned long long)d.last_addr,
             proc_list({d.frames, 0, d.frames, 0, 0, 0, d.frames, 0}).c_str(),
             proc_list({x->cnt.inq, x->cnt.inq_ok, d.frames, d.frames, d.frames, d.frames, 0, 0}).c_str(),
             proc_list({x->frames.free_cnt, 0, 0, d.packs, d.packs, d.frames + d.extra_gets, x->frame_interval_us,
                        x->frame_rate})
                 .c_str(),
             (unsigned long long)d.first_pts, (unsigned long long)d.last_pts,
             proc_list({x->ev_lat.max, x->ev_lat.min, x->ev_lat.avg}).c_str(), proc_list({t.max, t.min, t.avg}).c_str(),
             proc_list(avg).c_str(), proc_list(mn).c_str(), proc_list(mx).c_str(), d.user, d.pid, d.copy[0], d.copy[1]);
    return b;
}
inline std::string proc_state_json(const std::vector<std::string> &chns)
{
    std::string j = "{\"what\": \"proc\", \"devs\": 1, \"mod_param\": [[";
    for (u32 v = 0; v < VENC_VF_NUM; v++) {
        const venc_mod_param_pair *p = SIM_EXPORT(venc_mod_param_with_vf)(0, v);
        j += (v ? ", [" : "[") + std::to_string(p->venc_buffer_cache) + ", " +
             std::to_string(p->frame_buf_recycle) + "]";
    }
    j += "]], \"threshold\": " + std::to_string(SIM_EXPORT(venc_get_abnormal_task_threshold)()) +
         ", \"map\": " + std::to_string(SIM_EXPORT(venc_proc_core_map)()) + ", \"faults\": [], \"abnormal\": [";
    const venc_abnormal_task *a = SIM_EXPORT(venc_get_abnormal_task)();
    bool first = true;
    for (u32 i = 0; i < VENC_ABNORMAL_TASKS; i++) {
        if (a[i].w[0] == 0xFFFFFFFFu)
            continue;
        std::vector<unsigned long long> w(a[i].w, a[i].w + 16);
        j += (first ? "" : ", ") + proc_list(w);
        first = false;
    }
    j += "], \"chns\": [";
    for (size_t i = 0; i < chns.size(); i++)
        j += (i ? ", " : "") + chns[i];
    return j + "]}";
}

}  // namespace venctest

#endif
