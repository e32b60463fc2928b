// The encoder's parameter sets against an independent writer (h265_ref.py)
// and against what ffmpeg's header tracer reads from them, element by
// element, for the picture sizes and options channels use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "h265e_param_set.h"
#include "h265e_slice_hdr.h"

// Checks the encoder's parameter sets and IDR slice header bits as text against what a Python
// script writes for the same settings. Each configuration row holds key=value words that go two
// ways: Fill turns them into the encoder's inputs, and the script receives them unchanged. The
// resulting bytes must match as hex. If ffmpeg is present, they are also written to a temporary
// file and traced, and the row's expected elements are looked up in that trace. The slice test
// needs no row: it varies only the QP and compares strings of 0 and 1.
int qm_chk_log_level(int, int) { return 1; }

namespace {

using mediatest::run_tool;

// A key in args has to be known both to Fill and to the script. The want values are compared with
// the trace only, so they go unchecked on a machine without ffmpeg.
struct Config {
    const char *name;
    std::vector<std::string> args;           // key=value, as h265_ref.py takes them
    std::map<std::string, long> want;       // traced elements (the first of each name)
};

// Builds the channel inputs from the same key=value words the reference takes.
void Fill(const std::vector<std::string> &args, h265e_ps_input *in, h265e_vui *vui)
{
    memset(in, 0, sizeof *in);
    memset(vui, 0, sizeof *vui);
    // These defaults must agree with the script's own, because a word left out of args is left out
    // for both sides: the qcif row passes just w and h.
    in->width = 1920, in->height = 1080, in->ref_num = 1, in->bit_depth_sel = 1, in->colour_gamut = 1;
    in->chroma_qp_switch = 1, in->tile_num = 1, in->vui = vui;
    vui->video_format = 5;
    for (const std::string &kv : args) {
        size_t eq = kv.find('=');
        std::string k = kv.substr(0, eq);
        // Base 0 accepts decimal and 0x values; a leading 0 would be read as octal, so 010 gives
        // 8.
        long v = std::stol(kv.substr(eq + 1), nullptr, 0);
        std::map<std::string, std::function<void(long)>> set = {
            {"w", [&](long x) { in->width = (u32)x; }},
            {"h", [&](long x) { in->height = (u32)x; }},
            {"profile", [&](long x) { in->profile = (u32)x; }},
            {"ref", [&](long x) { in->ref_num = (u32)x; }},
            {"depth", [&](long x) { in->bit_depth_sel = (u32)x; }},
            {"range", [&](long x) { in->dynamic_range = (u32)x; }},
            {"gamut", [&](long x) { in->colour_gamut = (u32)x; }},
            {"gop", [&](long x) { in->gop_mode = (u32)x; }},
            {"tiles", [&](long x) { in->tile_num = (u32)x; }},
            {"tw0", [&](long x) { in->tile_width[0] = (u32)x; }},
            {"tw1", [&](long x) { in->tile_width[1] = (u32)x; }},
            {"copy", [&](long x) { in->stream_copy = (u32)x; }},
            {"timing", [&](long x) { vui->timing_info_present_flag = (u32)x; }},
            {"tick", [&](long x) { vui->num_units_in_tick = (u32)x; }},
            {"scale", [&](long x) { vui->time_scale = (u32)x; }},
            {"signal", [&](long x) { vui->video_signal_type_present_flag = (u8)x; }},
            {"restrict", [&](long x) { vui->bitstream_restriction_flag = (u8)x; }},
        };
        // Looked up before the call because operator[] would insert an empty function for an
        // unknown key, and calling that throws. A fatal assertion returns without a value, so Fill
        // has to be void.
        ASSERT_TRUE(set.count(k)) << k;
        set[k](v);
    }
}

// Two upper-case digits per byte with no separator; the result is compared character for character
// with the script's output.
std::string Hex(const u8 *p, u32 n)
{
    std::string s;
    char t[4];
    for (u32 i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

const std::vector<Config> &Configs()
{
    // Expected values follow from the sizes. Width 1918 is coded as 1920 and height 1080 as 1088;
    // the window offsets count 2 luma samples, giving (1920 - 1918) / 2 = 1 and (1088 - 1080) / 2
    // = 4. Tile columns count 64-sample blocks minus one: 1920 / 64 - 1 = 29 and 1280 / 64 - 1 =
    // 19.
    static const std::vector<Config> c = {
        {"qcif", {"w=176", "h=144"},
         {{"general_level_idc", 30}, {"pic_width_in_luma_samples", 176}, {"pic_height_in_luma_samples", 144},
          {"conformance_window_flag", 0}, {"log2_max_pic_order_cnt_lsb_minus4", 12},
          {"sps_max_dec_pic_buffering_minus1[0]", 1}, {"vui_parameters_present_flag", 0}}},
        {"720p", {"w=1280", "h=720", "ref=2"},
         {{"general_level_idc", 93}, {"pic_width_in_luma_samples", 1280}, {"conformance_window_flag", 0},
          {"vps_max_dec_pic_buffering_minus1[0]", 2}, {"sps_max_dec_pic_buffering_minus1[0]", 2}}},
        {"1918", {"w=1918", "h=1080"},
         {{"general_level_idc", 123}, {"pic_width_in_luma_samples", 1920}, {"pic_height_in_luma_samples", 1088},
          {"conformance_window_flag", 1}, {"conf_win_left_offset", 0}, {"conf_win_right_offset", 1},
          {"conf_win_top_offset", 0}, {"conf_win_bottom_offset", 4}}},
        {"1080p timing and PQ",
         {"timing=1", "tick=1", "scale=30", "signal=1", "gamut=2", "range=2", "restrict=1"},
         {{"general_level_idc", 123}, {"pic_height_in_luma_samples", 1088}, {"conf_win_bottom_offset", 4},
          {"vps_timing_info_present_flag", 1}, {"vps_num_units_in_tick", 1}, {"vps_time_scale", 30},
          {"vui_parameters_present_flag", 1}, {"colour_description_present_flag", 1}, {"colour_primaries", 9},
          {"transfer_characteristics", 16}, {"matrix_coefficients", 9}, {"vui_timing_info_present_flag", 1},
          {"vui_time_scale", 30}, {"bitstream_restriction_flag", 1}, {"log2_max_mv_length_horizontal", 9},
          {"log2_max_mv_length_vertical", 8}}},
        {"2160p two tiles", {"w=3840", "h=2160", "tiles=2", "tw0=1920", "tw1=1920"},
         {{"general_level_idc", 153}, {"pic_height_in_luma_samples", 2160}, {"conformance_window_flag", 0},
          {"tiles_enabled_flag", 1}, {"num_tile_columns_minus1", 1}, {"uniform_spacing_flag", 0},
          {"column_width_minus1[0]", 29}}},
        {"2160p three tiles Main 10", {"w=3840", "h=2160", "tiles=3", "tw0=1280", "tw1=1280", "profile=1", "depth=2"},
         {{"general_profile_idc", 2}, {"bit_depth_luma_minus8", 2}, {"num_tile_columns_minus1", 2},
          {"column_width_minus1[0]", 19}, {"column_width_minus1[1]", 19}}},
        {"stream copy", {"w=1280", "h=720", "copy=2"},
         {{"num_short_term_ref_pic_sets", 2}, {"num_negative_pics", 1}, {"delta_poc_s0_minus1[0]", 0},
          {"used_by_curr_pic_s0_flag[0]", 1}}},
        {"BipredB", {"w=1280", "h=720", "gop=4"},
         {{"sps_max_num_reorder_pics[0]", 1}, {"lists_modification_present_flag", 1}}},
    };
    return c;
}

TEST(ParamSetsRef, EqualTheIndependentWriterAndTheTracer)
{
    ASSERT_EQ(run_tool({"/usr/bin/python3", H265_REF_PY, "selftest"}).status, 0);
    // ffmpeg is optional: without it the byte comparison still runs for every row.
    bool have_ffmpeg = mediatest::have_tool("ffmpeg");
    for (const Config &c : Configs()) {
        SCOPED_TRACE(c.name);
        h265e_ps_input in;
        h265e_vui vui;
        Fill(c.args, &in, &vui);
        h265e_header_cache cache;
        ASSERT_EQ(h265e_init_param_set(&in, &cache), 0);
        const u32 lens[3] = {cache.vps_len, cache.sps_len, cache.pps_len};
        std::string ours;
        // The three sets lie back to back in cache.data. The offset must advance by lens[i] before
        // i is incremented, or it would move by the next set's length.
        for (u32 i = 0, off = 0; i < 3; off += lens[i], i++)
            ours += Hex(cache.data + off, lens[i]) + "\n";
        std::vector<std::string> argv = {"/usr/bin/python3", H265_REF_PY, "ps"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        mediatest::ToolResult ref = run_tool(argv);
        ASSERT_EQ(ref.status, 0) << ref.err;
        EXPECT_EQ(ours, ref.out);
        if (!have_ffmpeg)
            continue;
        std::string path = mediatest::temp_file(cache.data, cache.header_len, ".hevc");
        ASSERT_FALSE(path.empty());
        mediatest::ToolResult tr = run_tool({"/usr/bin/python3", H265_REF_PY, "trace", path});
        // Removed before the assertions below, since a failing one returns early and would leave
        // the file behind.
        unlink(path.c_str());
        std::map<std::string, long> seen;
        std::istringstream lines(tr.out);
        for (std::string l; std::getline(lines, l);) {
            size_t eq = l.find('=');
            // Keeps the first value of a repeated name, so general_level_idc comes from the VPS,
            // which precedes the SPS.
            if (eq != std::string::npos && !seen.count(l.substr(0, eq)))
                seen[l.substr(0, eq)] = std::stol(l.substr(eq + 1));
        }
        ASSERT_TRUE(seen.count("pps_extension_present_flag")) << "the tracer read all three sets\n" << tr.out;
        for (const auto &[name, value] : c.want) {
            // Checked first because seen[name] would create a missing element as 0, and a wanted 0
            // would then pass.
            ASSERT_TRUE(seen.count(name)) << name;
            EXPECT_EQ(seen[name], value) << name;
        }
    }
}

TEST(SliceHeaderRef, IdrStringsEqualTheIndependentWriter)
{
    // The delta is taken from 26, so these values cover negative, zero and positive deltas: 0
    // gives -26, 26 gives 0 and 51 gives 25.
    for (int qp : {0, 22, 26, 32, 37, 51}) {
        h265e_slice_hdr h = {};
        h265e_slice_ps_flags f = {};
        f.sao = 1, f.cabac_init_present = 1, f.deblocking_override_enabled = 1, f.loop_filter_across_slices = 1;
        h.slice_type = 2, h.slice_sao_luma_flag = 1, h.slice_sao_chroma_flag = 1, h.slice_qp_delta = qp - 26;
        h.deblocking_filter_override_flag = 1, h.slice_loop_filter_across_slices_enabled_flag = 1;
        uint32_t block[H265E_SLICE_BLOCK_WORDS];
        h265e_encode_slice_block(&h, &f, 0, block);
        std::string ours;
        // The first string sits in word 0, top bit first, with its length in word 9; it can't
        // exceed 32 bits.
        for (uint32_t i = 0; i < block[9]; i++)
            ours += (block[0] >> (31 - i)) & 1 ? '1' : '0';
        ours += ' ';
        // The second string starts at word 1 with its length in word 10. Bit 33, for example, is
        // read from word 2 at shift 30.
        for (uint32_t i = 0; i < block[10]; i++)
            ours += (block[1 + i / 32] >> (31 - i % 32)) & 1 ? '1' : '0';
        mediatest::ToolResult ref = run_tool({"/usr/bin/python3", H265_REF_PY, "idr", std::to_string(qp)});
        ASSERT_EQ(ref.status, 0) << ref.err;
        EXPECT_EQ(ours + "\n", ref.out) << "QP " << qp;
    }
}

}  // namespace
