// The decoder's proc text "vdec" against goldens printed from its formats
// with Python's % formatting (vdec_proc_golden.py): no channel; video and
// JPEG channels created, fed, resetting and being destroyed; the send
// modes and the first read's free ring space; the colour names of a
// decoded HLG clip.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <map>
#include <sstream>
#include <vector>

#include "vdec_image_fixture.h"
#include "vdec_vf_fixture.h"

namespace {

using vdecvf::E;
using vdecvf::VdecVfTest;

// The text split into cells: section title -> tables, a table being the
// header labels and the rows by channel id.
struct ProcText {
    struct Table {
        std::vector<std::string> labels;
        std::map<unsigned, std::vector<std::string>> rows;
    };
    std::map<std::string, std::vector<Table>> sections;
    std::string raw;

    static std::vector<std::string> words(const std::string &l)
    {
        std::istringstream in(l);
        std::vector<std::string> w;
        for (std::string s; in >> s;)
            w.push_back(s);
        return w;
    }
    explicit ProcText(const std::string &text) : raw(text)
    {
        std::istringstream in(text);
        std::string sec;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("-----", 0) == 0) {
                size_t a = l.find_first_not_of("- ");
                size_t b = l.find_last_not_of("-");
                sec = l.substr(a, b + 1 - a);
                while (!sec.empty() && sec.back() == ' ')
                    sec.pop_back();
                continue;
            }
            std::vector<std::string> w = words(l);
            // "FRAME/  BLOCK" is one column.
            for (size_t k = 0; k + 1 < w.size(); k++)
                if (w[k].size() > 1 && w[k].back() == '/') {
                    w[k] += w[k + 1];
                    w.erase(w.begin() + (long)k + 1);
                }
            if (sec.empty() || w.empty())
                continue;
            if (w[0] == "ID") {
                sections[sec].push_back({w, {}});
            } else if (!sections[sec].empty() && isdigit((unsigned char)w[0][0])) {
                sections[sec].back().rows[(unsigned)std::stoul(w[0])] = w;
            }
        }
    }
    // The cell of channel `id` under `label` in a section; "" when absent.
    std::string cell(const std::string &sec, unsigned id, const std::string &label) const
    {
        auto s = sections.find(sec);
        if (s == sections.end())
            return "";
        for (const Table &t : s->second)
            for (size_t k = 0; k < t.labels.size(); k++)
                if (t.labels[k] == label) {
                    auto r = t.rows.find(id);
                    return r != t.rows.end() && k < r->second.size() ? r->second[k] : "";
                }
        return "";
    }
    long num(const std::string &sec, unsigned id, const std::string &label) const
    {
        std::string c = cell(sec, id, label);
        return c.empty() ? -99999 : std::stol(c);
    }
};

// The golden for a state written as JSON.
std::string golden_text(const std::string &json)
{
    return mediatest::python_on_file(ISTROVA_PROC_GOLDEN, json, ".json");
}

// The module parameters as the decoder's registry init sets them.
std::string mod_json_text()
{
    return "\"mod\": {\"vb_source\": 2, \"viza_buf_mode\": 0, \"parallel_mode\": 0, \"max_pic_width\": 4096, "
           "\"max_pic_height\": 4096, \"max_slice_num\": 600, \"vdh_msg_num\": 1, \"vdh_bin_size\": 2048, "
           "\"vdh_ext_mem_level\": 1, \"max_jpegd_width\": 8192, \"max_jpegd_height\": 8192, "
           "\"support_progressive\": 0, \"dynamic_allocate\": 0, \"cap_strategy\": 0}";
}

class VdecProcTest : public VdecVfTest {
protected:
    static std::string read_proc()
    {
        std::string s;
        EXPECT_EQ(sim_read_file("/proc/umap/vdec", &s), 0);
        return s;
    }
    static std::string golden(const std::string &json) { return golden_text(json); }
    static std::string mod_json() { return mod_json_text(); }
    static long mem_line(const std::string &text)
    {
        size_t p = text.find("[VDEC] Memory Usage: ");
        return p == std::string::npos ? -1 : std::stol(text.substr(p + 21));
    }
    static std::string kv(const char *k, long v) { return std::string("\"") + k + "\": " + std::to_string(v); }

    // A channel's JSON: what the test did to it, and the identity and size
    // cells (memory, pools, unique id, block sizes) taken from the text.
    std::string chn_json(const ProcText &t, unsigned idx, const vdec_chn_attr &a, bool video, int last_ms, u32 state,
                         u32 sends, u32 send_len, u32 vf, u32 pid, u32 usr_chn)
    {
        const std::string c2 = "CHN COMM ATTR & PARAMS", c5 = "CHN STATE", c7 = "Detail FrameStore STATE";
        u32 ring_len = video ? ((a.stream_buf_size + 212u + 4095u) & ~4095u) : 8192u;
        std::ostringstream j;
        j << "{" << kv("idx", idx) << ", " << kv("type", a.type) << ", " << kv("video", video) << ", "
          << kv("max_w", a.pic_width) << ", " << kv("max_h", a.pic_height) << ", "
          << kv("input_mode", a.stream_input_mode) << ", " << kv("last_ms", last_ms) << ", "
          << kv("stream_buf_size", a.stream_buf_size) << ", " << kv("frame_buf_size", a.frame_buf_size) << ", "
          << kv("frame_buf_cnt", a.frame_buf_cnt) << ", " << kv("tmv_buf_size", a.tmv_buf_size) << ", "
          << kv("mem_total", t.num(c2, idx, "VdecMemCnt")) << ", " << kv("pic_pool", t.num(c2, idx, "PicPoolId"))
          << ", " << kv("pmv_pool", t.num(c2, idx, "TmvPoolId")) << ", " << kv("started", 1) << ", "
          << kv("vfmw_id", video ? fw_chan(idx) : 0) << ", " << kv("ref_num", a.ref_frame_num) << ", "
          << kv("tmvp", a.temporal_mvp_enable) << ", " << kv("unique_id", t.num(c5, idx, "UniqueId")) << ", "
          << kv("state", state) << ", " << kv("create_times", 1) << ", "
          << "\"ring\": {" << kv("len", ring_len) << ", " << kv("reserve", 32) << ", " << kv("rd_head", 0) << ", "
          << kv("rd_tail", 0) << ", " << kv("wr_head", 0) << ", " << kv("wr_tail", 0) << "}, "
          << "\"pts\": {" << kv("len", 70400) << ", " << kv("reserve", 352) << ", " << kv("rd_head", 0) << ", "
          << kv("rd_tail", 0) << ", " << kv("wr_head", 0) << ", " << kv("wr_tail", 0) << "}, "
          << kv("snd_num", sends) << ", " << kv("snd_len", send_len) << ", "
          << kv("free_nodes", t.num(c7, idx, "FreeNode")) << ", " << kv("avalible", t.num(c7, idx, "IsAvalible"))
          << ", " << kv("vb_cnt", t.num(c7, idx, "VbCnt")) << ", " << kv("max_vb", t.num(c7, idx, "MaxVbCnt"))
          << ", " << kv("pic_size", t.num(c7, idx, "PicSize")) << ", " << kv("pmv_size", t.num(c7, idx, "TmvSize"))
          << ", " << kv("mem_flag", t.num(c7, idx, "AllocFrameBuffFlag")) << ", " << kv("disp_num", 2) << ", "
          << kv("display_mode", 1) << ", " << kv("err_thr", 30) << ", " << kv("compress", 3) << ", "
          << kv("video_format", 1) << ", " << kv("max_vps", a.type == PT_H265 ? 2 : 0) << ", " << kv("max_sps", 2)
          << ", " << kv("max_pps", 2) << ", " << kv("max_slice", 16) << ", " << kv("pixel_format", 2) << ", "
          << kv("alpha", 255) << ", " << kv("fm_get_try", t.num("Detail Stream STATE", idx, "FmGetTry")) << ", "
          << kv("range", 0) << ", " << kv("gamut", 0) << ", "
          << kv("usr_chn", usr_chn) << ", " << kv("vf", vf) << ", " << kv("pid", pid) << "}";
        return j.str();
    }
    // The text of one section (title line to the next title).
    static std::string section(const std::string &text, const std::string &title)
    {
        size_t a = text.find("----- " + title + " ");
        if (a == std::string::npos)
            return "";
        size_t b = text.find("\n-----", a);
        return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
    }
    std::string state_json(const std::string &text, const std::vector<std::string> &chns)
    {
        std::ostringstream j;
        j << "{" << kv("mem", mem_line(text)) << ", " << kv("dev_num", (long)*SIM_EXPORT(g_device_num))
          << ", " << mod_json() << ", \"chns\": [";
        for (size_t i = 0; i < chns.size(); i++)
            j << (i ? ", " : "") << chns[i];
        j << "]}";
        return j.str();
    }
};

TEST_F(VdecProcTest, NoChannel)
{
    std::string text = read_proc();
    EXPECT_EQ(mem_line(text), 0);
    EXPECT_EQ(text, golden(state_json(text, {})));
}

// Created channels before any send: a video channel (the send mode shows
// NOBLOCK until a send, the rings are empty: BufFLen is the ring less its
// reserve) and a JPEG channel (N/A for the video columns, rows in the
// JPEG-only sections); a channel being destroyed has no row.
TEST_F(VdecProcTest, CreatedChannels)
{
    User v("proc_video");
    vdec_chn_attr va = vdectest::h264_attr(128, 128);
    ASSERT_EQ(v.create(0, va, 11), 0);
    ASSERT_EQ(v.cmd(VDEC_IOC_START_CHN), 0);
    User j("proc_jpeg");
    vdec_chn_attr ja = vdectest::h264_attr(640, 480);
    ja.type = PT_JPEG;
    ASSERT_EQ(j.create(3, ja, 12), 0);
    ASSERT_EQ(j.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_TRUE(fw_settled(fw_chan(0)));
    std::string text = read_proc();
    ProcText t(text);
    EXPECT_EQ(t.num("CHN STATE", 0, "BufFLen"), 16384 - 32) << "the first read's free ring";
    EXPECT_EQ(t.num("CHN STATE", 3, "BufFLen"), 8192 - 32);
    std::vector<std::string> chns = {
        chn_json(t, 0, va, true, 0, VDEC_CHN_STATE_CREATED, 0, 0, 0, (u32)v.p.task()->tgid, 11),
        chn_json(t, 3, ja, false, 0, VDEC_CHN_STATE_CREATED, 0, 0, 0, (u32)j.p.task()->tgid, 12)};
    EXPECT_EQ(text, golden(state_json(text, chns)));

    EXPECT_EQ(j.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(j.cmd(VDEC_IOC_DESTROY_CHN), 0);
    text = read_proc();
    ProcText t2(text);
    EXPECT_EQ(t2.cell("CHN STATE", 3, "State"), "") << "a destroyed channel has no row";
    EXPECT_EQ(text, golden(state_json(text, {chn_json(t2, 0, va, true, 0, VDEC_CHN_STATE_CREATED, 0, 0, 0,
                                                      (u32)v.p.task()->tgid, 11)})));
    EXPECT_EQ(v.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(v.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// Channels in the middle of a reset (state 3) keep their rows in every
// section, as created channels do; a channel being destroyed (state 4) has
// none: a video and a JPEG channel both resetting, then the JPEG channel
// created again beside the resetting video channel, then the video channel
// being destroyed. A reset and a destroy hold the channel's semaphore for
// as long as their state lasts, so the test marks the states itself
// between reads.
TEST_F(VdecProcTest, ResettingAndDestroyingChannels)
{
    auto mark = SIM_EXPORT(istrova_test_mark_state);
    ASSERT_NE(mark, nullptr);
    const u32 C = VDEC_CHN_STATE_CREATED, R = VDEC_CHN_STATE_RESETTING, D = VDEC_CHN_STATE_DESTROYING;
    User v("proc_rst_video");
    vdec_chn_attr va = vdectest::h265_attr(176, 144);
    ASSERT_EQ(v.create(0, va, 21), 0);
    ASSERT_EQ(v.cmd(VDEC_IOC_START_CHN), 0);
    User j("proc_rst_jpeg");
    vdec_chn_attr ja = vdectest::h264_attr(320, 240);
    ja.type = PT_JPEG;
    ASSERT_EQ(j.create(3, ja, 22), 0);
    ASSERT_EQ(j.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_TRUE(fw_settled(fw_chan(0)));
    // Whatever an assertion ends, both channels are created again before
    // they are stopped and destroyed.
    struct Unmark {
        decltype(mark) f;
        ~Unmark()
        {
            for (u32 idx : {0u, 3u})
                for (u32 from : {VDEC_CHN_STATE_RESETTING, VDEC_CHN_STATE_DESTROYING})
                    (void)f(idx, from, VDEC_CHN_STATE_CREATED);
        }
    } unmark{mark};
    ASSERT_EQ(mark(0, C, R), 0);
    ASSERT_EQ(mark(3, C, R), 0);
    EXPECT_EQ(mark(3, C, R), -1) << "only a created channel starts a reset";
    const u32 vpid = (u32)v.p.task()->tgid, jpid = (u32)j.p.task()->tgid;
    {
        std::string text = read_proc();
        ProcText t(text);
        EXPECT_EQ(t.num("CHN STATE", 0, "State"), 3);
        EXPECT_EQ(t.num("CHN STATE", 3, "State"), 3);
        EXPECT_EQ(t.cell("Detail JPEGD Task Count", 3, "SendStreamCnt"), "0") << "the JPEG-only rows stay";
        std::vector<std::string> chns = {chn_json(t, 0, va, true, 0, R, 0, 0, 0, vpid, 21),
                                         chn_json(t, 3, ja, false, 0, R, 0, 0, 0, jpid, 22)};
        EXPECT_EQ(text, golden(state_json(text, chns)));
    }
    ASSERT_EQ(mark(3, R, C), 0);
    {
        std::string text = read_proc();
        ProcText t(text);
        EXPECT_EQ(t.num("CHN STATE", 3, "State"), 1);
        std::vector<std::string> chns = {chn_json(t, 0, va, true, 0, R, 0, 0, 0, vpid, 21),
                                         chn_json(t, 3, ja, false, 0, C, 0, 0, 0, jpid, 22)};
        EXPECT_EQ(text, golden(state_json(text, chns)));
    }
    ASSERT_EQ(mark(0, R, D), 0);
    {
        std::string text = read_proc();
        ProcText t(text);
        EXPECT_EQ(t.cell("CHN STATE", 0, "State"), "") << "a channel being destroyed has no row";
        EXPECT_EQ(text, golden(state_json(text, {chn_json(t, 3, ja, false, 0, C, 0, 0, 0, jpid, 22)})));
    }
    ASSERT_EQ(mark(0, D, C), 0);
    EXPECT_EQ(v.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(v.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(j.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(j.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// The send mode column follows the time-out of the channel's latest send:
// -1 BLOCK, 0 NOBLOCK, any other TIMEOUT.
TEST_F(VdecProcTest, SendModes)
{
    User v("proc_send");
    vdec_chn_attr va = vdectest::h264_attr(128, 128);
    ASSERT_EQ(v.create(0, va, 5), 0);
    ASSERT_EQ(v.cmd(VDEC_IOC_START_CHN), 0);
    uint8_t *buf = v.p.alloc_filled(600, 7);
    const struct {
        int ms;
        const char *name;
    } cases[] = {{-1, "FRAME/BLOCK"}, {0, "FRAME/NOBLOCK"}, {20, "FRAME/TIMEOUT"}, {-1, "FRAME/BLOCK"}};
    u32 sends = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(v.send(buf, 500, sends, k.ms), 0);
        sends++;
        ASSERT_TRUE(fw_settled(fw_chan(0)));
        std::string text = read_proc();
        ProcText t(text);
        EXPECT_EQ(t.cell("CHN COMM ATTR & PARAMS", 0, "StrInputMode"), k.name);
        EXPECT_EQ(t.num("Detail Stream STATE", 0, "MpiSndNum"), (long)sends);
        EXPECT_EQ(t.num("Detail Stream STATE", 0, "MpiSndLen"), (long)(500 * sends));
        std::string want = golden(state_json(
            text, {chn_json(t, 0, va, true, k.ms, VDEC_CHN_STATE_CREATED, sends, 500 * sends, 0,
                            (u32)v.p.task()->tgid, 5)}));
        EXPECT_EQ(section(text, "CHN COMM ATTR & PARAMS"), section(want, "CHN COMM ATTR & PARAMS"));
        EXPECT_EQ(section(text, "Detail Vdec Chn Id Info"), section(want, "Detail Vdec Chn Id Info"));
    }
    EXPECT_EQ(v.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(v.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// The line of channel `id` in the first table of a section; "" when absent.
std::string row_line(const std::string &text, const std::string &title, unsigned id)
{
    size_t a = text.find("----- " + title + " ");
    if (a == std::string::npos)
        return "";
    std::istringstream in(text.substr(a));
    std::string l;
    std::getline(in, l);
    bool header = false;
    while (std::getline(in, l) && l.rfind("-----", 0) != 0) {
        std::vector<std::string> w = ProcText::words(l);
        if (w.empty())
            continue;
        if (w[0] == "ID") {
            if (header)
                return "";  // the section's second table
            header = true;
        } else if (header && w[0] == std::to_string(id)) {
            return l;
        }
    }
    return "";
}

// After a 10-bit HLG clip in BT.2020 the frame-store row names the last
// picture's dynamic range and gamut as the golden's tables do.
class VdecProcDecodeTest : public vdecimage::VdecImageTest {};

TEST_F(VdecProcDecodeTest, ColourNamesOfTheLastPicture)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h265_hlg", 8);
    ASSERT_EQ(units.size(), 8u);
    User u("proc_hlg");
    ASSERT_EQ(u.create(0, vdectest::h265_attr(320, 240)), 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    std::atomic<int> bad{0};
    ChannelThread t = sender(u, units, bad);
    u32 range = 0, gamut = 0;
    for (size_t i = 0; i < units.size();) {
        vdecimage::Pic p;
        ASSERT_EQ(get(u, p, 20000), 0) << "picture " << i;
        if (p.u32at(256) != 6u)
            continue;
        range = p.u32at(24);
        gamut = p.u32at(28);
        EXPECT_EQ(release_inner(u, p), 0);
        i++;
    }
    t.join();
    EXPECT_EQ(range, 3u);
    EXPECT_EQ(gamut, 2u);
    std::string text;
    ASSERT_EQ(sim_read_file("/proc/umap/vdec", &text), 0);
    const std::string sec = "Detail FrameStore STATE";
    std::string line = row_line(text, sec, 0);
    ASSERT_FALSE(line.empty()) << text;
    // The counters as the text has them, the colour words as the pictures
    // reported them: the golden prints the names.
    ProcText pt(text);
    std::ostringstream j;
    j << "{\"mem\": 0, \"dev_num\": 1, " << mod_json_text() << ", \"chns\": [{\"idx\": 0, \"video\": 1";
    for (const char *k : {"FmNewPic", "GetFromFm", "Discard", "NoDisp", "UsrSnd", "KerRls", "MeetEnd", "FrmInVdec",
                          "InvFrm"}) {
        static const std::map<std::string, std::string> keys = {
            {"FmNewPic", "fm_new_pic"}, {"GetFromFm", "get_from_fm"}, {"Discard", "discard"},
            {"NoDisp", "no_disp"},      {"UsrSnd", "usr_snd"},         {"KerRls", "ker_rls"},
            {"MeetEnd", "meet_end"},    {"FrmInVdec", "in_vdec"},      {"InvFrm", "inv_frm"}};
        j << ", \"" << keys.at(k) << "\": " << pt.num(sec, 0, k);
    }
    const char *ring = "{\"len\": 0, \"reserve\": 0, \"rd_head\": 0, \"rd_tail\": 0, \"wr_head\": 0, \"wr_tail\": 0}";
    j << ", \"ring\": " << ring << ", \"pts\": " << ring << ", \"range\": " << range << ", \"gamut\": " << gamut
      << "}]}";
    std::string want = row_line(golden_text(j.str()), sec, 0);
    EXPECT_EQ(line, want);
    EXPECT_NE(line.find("HLG"), std::string::npos);
    EXPECT_NE(line.find("BT2020"), std::string::npos);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

}  // namespace
