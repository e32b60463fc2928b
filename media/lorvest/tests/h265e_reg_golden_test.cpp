// Whole register images against an independent transcription of their field
// tables (h265e_reg_golden.py): IDR and P pictures for chip types 0 and 2
// and the address-window types 0, 1, 5 and 6, built in sequence over the
// images the channel creation leaves, and one picture of every optional
// field over images full of old values. A difference names the first field
// it lies in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h265e_preset.h"
#include "h265e_reg.h"
#include "vedu_hal.h"

namespace {

// A small JSON writer for the transcription's input.
struct Json {
    std::string s;
    // True while the next item needs no comma before it: at the start, just after an opening
    // bracket and just after a key.
    bool first = true;
    void sep()
    {
        if (!first)
            s += ",";
        first = false;
    }
    // Sets first again so that the value after the colon gets no comma. For example,
    // key("a").num(1).key("b").num(2) inside braces gives "a":1,"b":2.
    Json &key(const char *k)
    {
        sep();
        s += "\"";
        s += k;
        s += "\":";
        first = true;
        return *this;
    }
    // For fields that can be negative, such as the QP and deblocking offsets; through unum, -2
    // would come out as a huge positive number.
    Json &num(long long v)
    {
        sep();
        s += std::to_string(v);
        return *this;
    }
    Json &unum(unsigned long long v)
    {
        sep();
        s += std::to_string(v);
        return *this;
    }
    Json &null()
    {
        sep();
        s += "null";
        return *this;
    }
    // Nothing is escaped here or in key, so the text must hold no quotes, backslashes or control
    // characters.
    Json &str(const char *v)
    {
        sep();
        s += "\"";
        s += v;
        s += "\"";
        return *this;
    }
    Json &open(char c)
    {
        sep();
        s += c;
        first = true;
        return *this;
    }
    // Clears first so that a sibling after the bracket gets its comma. No stack of open brackets
    // is kept, so the caller has to pass the matching character.
    Json &close(char c)
    {
        s += c;
        first = false;
        return *this;
    }
    // Elements are widened to 64 bits, so one template serves both the 32-bit fields and the
    // physical addresses. It is meant for unsigned arrays.
    template <typename T> Json &arr(const T *v, size_t n)
    {
        open('[');
        for (size_t i = 0; i < n; i++)
            unum((unsigned long long)v[i]);
        return close(']');
    }
};

void put_frm(Json &j, const char *k, const h265e_dpb_frm *f)
{
    j.key(k);
    // A missing reference becomes a JSON null, which keeps it distinct from a frame whose fields
    // are all zero.
    if (!f) {
        j.null();
        return;
    }
    j.open('{');
    j.key("poc").unum(f->poc).key("ref_num").unum(f->ref_num);
    j.key("ref").open('[');
    // Writes the whole slot array, whatever ref_num says; the valid entry tells the slots apart.
    // The order of the four values is part of the format the script reads.
    for (const h265e_dpb_ref_slot &r : f->ref) {
        const u32 v[4] = {r.valid, r.long_term, r.selector, r.poc};
        j.arr(v, 4);
    }
    j.close(']');
    j.key("luma").unum(f->luma_addr).key("chroma").unum(f->chroma_addr).key("tmv").unum(f->tmv_addr);
    j.key("pme").unum(f->pme_addr).key("pme_info").unum(f->pme_info_addr);
    j.key("luma_stride").unum(f->luma_stride).key("chroma_stride").unum(f->chroma_stride);
    j.close('}');
}

// The frame's inputs; `levels` and `groups` say which preset each tile
// points at (the transcription takes it from its own preset table).
void put_frame(Json &j, const h265e_reg_input &in, const u32 *levels, const u32 *groups)
{
    j.open('{');
    j.key("chn_id").unum(in.chn_id).key("tile_num").unum(in.tile_num);
    // The per-tile arrays of the input are written with three entries even for a one-tile picture,
    // while the "tiles" list further down has tile_num entries.
    j.key("tile_widths").arr(in.tiles.width, 3);
    j.key("pic_kind").unum(in.pic_kind).key("refresh_pending").unum(in.refresh_pending);
    j.key("gop_mode").unum(in.gop_mode).key("scene_mode").unum(in.scene_mode);
    const h265e_src_frame *s = in.src;
    j.key("src").open('{');
    j.key("width").unum(s->width).key("height").unum(s->height).key("pixel_format").unum(s->pixel_format);
    j.key("compress_mode").unum(s->compress_mode).key("dynamic_range").unum(s->dynamic_range);
    j.key("stride").arr(s->stride, 2).key("phys").arr(s->phys, 2).key("user_virt0").unum(s->user_virt0);
    j.key("ext_phys").arr(s->ext_phys, 2).key("ext_stride").arr(s->ext_stride, 2).key("pts").unum(s->pts);
    j.close('}');
    j.key("tiles").open('[');
    for (u32 t = 0; t < in.tile_num; t++) {
        const h265e_tile_frm_cfg &c = in.tile[t];
        j.open('{');
        j.key("slice_type").unum(c.slice_type).key("sao_luma").unum(c.sao_luma).key("sao_chroma").unum(c.sao_chroma);
        j.key("cb").num(c.cb_qp_offset).key("cr").num(c.cr_qp_offset);
        j.key("frm_flag_a").unum(c.frm_flag_a).key("frm_flag_b").unum(c.frm_flag_b);
        // An array of two arrays: each arr call opens its own bracket, and the separator logic
        // puts the comma between them.
        j.key("block").open('[').arr(c.block[0], H265E_SLICE_BLOCK_WORDS).arr(c.block[1], H265E_SLICE_BLOCK_WORDS);
        j.close(']');
        j.key("ir_start").unum(c.ir_start).key("ir_len").unum(c.ir_len).key("refresh_active").unum(c.refresh_active);
        j.key("pb_mode").unum(c.pb_mode).key("target_bits_row").unum(c.target_bits_row);
        j.key("hier_qp_en").unum(c.hier_qp_en).key("md_flag").unum(c.md_flag);
        // The preset goes out as its two indices, because md_preset holds a pointer of this
        // process that means nothing to the script.
        j.key("level").unum(levels[t]).key("group").unum(groups[t]);
        j.close('}');
    }
    j.close(']');
    put_frm(j, "rec", in.rec);
    put_frm(j, "ref0", in.ref0);
    put_frm(j, "ref1", in.ref1);
    j.key("poc").unum(in.poc).key("poc_after_copy").unum(in.poc_after_copy);
    j.key("split_enable").unum(in.split_enable).key("split_mode").unum(in.split_mode);
    j.key("split_size").unum(in.split_size);
    j.key("dblk_disable").unum(in.dblk_disable).key("dblk_tc").num(in.dblk_tc).key("dblk_beta").num(in.dblk_beta);
    j.key("entropy").unum(in.entropy);
    j.key("pu").open('{');
    j.key("s1").unum(in.pu.s1).key("s2").unum(in.pu.s2).key("s3").unum(in.pu.s3);
    j.key("max_merge_cand").unum(in.pu.max_merge_cand).key("inter_tdepth").unum(in.pu.inter_tdepth);
    j.close('}');
    j.key("pcm_en").unum(in.pcm_en).key("lp_inter1").unum(in.lp_inter1).key("lp_inter2").unum(in.lp_inter2);
    j.key("grey_latched").unum(in.grey_latched);
    j.key("ring_data_phys").arr(in.ring_data_phys, 3).key("ring_wr_head").arr(in.ring_wr_head, 3);
    j.key("ring_buf_len").arr(in.ring_buf_len, 3).key("ring_rec_phys").arr(in.ring_rec_phys, 3);
    j.key("qpmap").unum(in.qpmap_addr).key("skipw").unum(in.skipw_addr).key("skipw_valid").unum(in.skipw_valid);
    j.key("addr_window").unum(in.addr_window);
    j.key("pskip").unum(in.pskip).key("prev_pskip").unum(in.prev_pskip).key("bg_decision").unum(in.bg_decision);
    j.key("bg_skip").unum(in.bg_skip).key("osd_flag").unum(in.osd_flag);
    j.key("cons_intra").unum(in.cons_intra).key("intra_smoothing").unum(in.intra_smoothing);
    j.key("pred_mode").unum(in.pred_mode).key("skip_bias_en").unum(in.skip_bias_en);
    j.key("skip_coef_fg").unum(in.skip_coef_fg).key("skip_coef_bg").unum(in.skip_coef_bg);
    j.key("ir_on").arr(in.ir_on, 3).key("ir_pos").arr(in.ir_pos, 3).key("ir_unit").arr(in.ir_unit, 3);
    j.key("sse");
    if (in.sse) {
        j.open('[');
        // A non-null sse must point at eight regions; the disabled ones are written too.
        for (u32 i = 0; i < 8; i++) {
            const h265e_sse_win &r = in.sse[i];
            j.open('{').key("enable").unum(r.enable).key("x").unum(r.x).key("y").unum(r.y);
            j.key("w").unum(r.w).key("h").unum(r.h).close('}');
        }
        j.close(']');
    } else {
        j.null();
    }
    j.key("cu_pred");
    // The costs count only when the callback that applies them is set as well. Without it the
    // script gets null and expects no cost update.
    if (in.cu_pred && in.update_prediction)
        j.arr(in.cu_pred, 9);
    else
        j.null();
    j.key("flags").open('{');
    const h265e_reg_flags none = {};
    // A picture without flags is written as one with no update due. The reference may bind to the
    // local none, which lives to the end of this function.
    const h265e_reg_flags &fl = in.flags ? *in.flags : none;
    j.key("lp_changed").unum(fl.lp_changed).key("skip_coef_apply").unum(fl.skip_coef_apply);
    j.key("sse_changed").unum(fl.sse_changed);
    j.close('}');
    j.close('}');
}

// The script's output, parsed. Images and direct registers are keyed by frame and tile, and the
// field list serves only to name a difference.
struct Golden {
    std::map<std::pair<u32, u32>, std::string> images;  // (frame, tile) -> hex
    std::map<std::pair<u32, u32>, std::vector<u32>> direct;
    std::vector<std::pair<std::pair<u32, u32>, std::string>> fields;  // (offset, length), name

    std::string field_at(u32 off) const
    {
        std::string name = "(no step writes it)";
        // The loop does not stop at the first hit, so where ranges overlap the last one listed
        // gives the name. A range is half open: offset 0x404 with length 2 covers 0x404 and 0x405.
        for (const auto &f : fields)
            if (off >= f.first.first && off < f.first.first + f.first.second)
                name = f.second;
        return name;
    }
};

Golden run_golden(const std::string &json)
{
    Golden g;
    // A writable array, since mkstemp replaces the six X characters in place with the name it
    // created.
    char path[] = "/tmp/h265reg_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return g;
    // The whole input has to be in the file, and the descriptor closed, before the script starts.
    // A short write fails the test here instead of showing up later as a parse error.
    EXPECT_EQ(write(fd, json.data(), json.size()), (ssize_t)json.size());
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + H265E_REG_PY + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    if (p) {
        char buf[65536];
        // Reads until end of file, so the script cannot block on a full pipe before pclose waits
        // for it.
        for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
            out.append(buf, n);
        // pclose waits for the script and returns its status, so a script that exits with an error
        // fails the test even if it printed something.
        EXPECT_EQ(pclose(p), 0) << cmd;
    }
    // The file can go only now: the script reads it by name and has ended once pclose returns.
    unlink(path);
    std::istringstream is(out);
    for (std::string line; std::getline(is, line);) {
        // A fresh stream for each line, so the hex mode set for a "direct" line does not leak into
        // the decimal numbers of the next one. Lines of an unknown kind are skipped.
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "image") {
            u32 f, t;
            std::string hex;
            ls >> f >> t >> hex;
            g.images[{f, t}] = hex;
        } else if (kind == "direct") {
            u32 f, t;
            ls >> f >> t;
            // The order is that of the comparisons in the tests: 0x0018, 0x003C, 0x004C, 0x0050.
            std::vector<u32> v(4);
            for (u32 &x : v)
                ls >> std::hex >> x;
            g.direct[{f, t}] = v;
        } else if (kind == "field") {
            u32 off, len;
            ls >> off >> len;
            std::string name;
            // A field name may contain spaces, so it takes the rest of the line and only the
            // leading blanks are cut.
            std::getline(ls, name);
            g.fields.push_back({{off, len}, name.substr(name.find_first_not_of(' '))});
        }
    }
    return g;
}

// The first word that differs, with the field it lies in.
void expect_image(const Golden &g, u32 frame, u32 tile, const u8 *img)
{
    auto it = g.images.find({frame, tile});
    ASSERT_NE(it, g.images.end()) << "no expected image for frame " << frame << " tile " << tile;
    const std::string &hex = it->second;
    // Two hex digits per image byte. The substr calls below depend on this length.
    ASSERT_EQ(hex.size(), 2u * H265E_IMAGE_BYTES);
    for (u32 off = 0; off < H265E_IMAGE_BYTES; off += 4) {
        u32 want = 0, got = 0;
        for (u32 b = 0; b < 4; b++) {
            // Both words are put together with the lowest address in the lowest bits, so bytes 78
            // 56 34 12 print as 0x12345678 on a host of either byte order.
            want |= (u32)std::stoul(hex.substr(2 * (off + b), 2), nullptr, 16) << (8 * b);
            got |= (u32)img[off + b] << (8 * b);
        }
        if (want != got) {
            // Narrows the word to its first differing byte, since one word can hold several
            // fields. If want ^ got is 0x00FF0000, at ends at off + 2. The loop ends because the
            // words are known to differ.
            u32 at = off;
            while (((want ^ got) >> (8 * (at - off)) & 0xFF) == 0)
                at++;
            char msg[160];
            snprintf(msg, sizeof(msg), "frame %u tile %u word 0x%03X: 0x%08X, expected 0x%08X", frame, tile, off,
                     got, want);
            ADD_FAILURE() << msg << " -- first field: " << g.field_at(at);
            // Stops at the first difference, so a shifted field gives one message for the image
            // instead of hundreds.
            return;
        }
    }
}

// Owns everything that in points at. Once picture() has run, a copy or move would leave in
// pointing into the old object, so a Picture has to stay where it is.
struct Picture {
    h265e_src_frame src = {};
    h265e_tile_frm_cfg tile[3] = {};
    h265e_dpb_frm rec = {}, ref0 = {}, ref1 = {};
    h265e_reg_flags flags = {};
    h265e_reg_input in = {};
    u32 level[3] = {}, group[3] = {};
};

// A 1280 x 720 NV12 picture: IDR (kind 4) or P (kind 1) on one reference.
void picture(Picture &p, const h265e_md_preset *presets, u32 kind, u32 chip, u32 window, u32 poc)
{
    h265e_src_frame &s = p.src;
    s.width = 1280, s.height = 720, s.pixel_format = 1;
    s.stride[0] = s.stride[1] = 1280;
    // The chroma plane follows the luma directly: 1280 * 720 is 0xE1000, which puts it at
    // 0x8A1315000.
    s.phys[0] = 0x8A1234000ull, s.phys[1] = s.phys[0] + 1280 * 720;
    s.user_virt0 = 0x7F1234560000ull + poc * 0x1000;
    s.pts = 0x1122334455ull + poc * 40000;
    h265e_dpb_frm &rec = p.rec;
    rec.poc = poc;
    rec.ref_num = kind == 4 ? 0 : 1;
    // For the IDR at POC 0, poc - 1 wraps to 0xFFFFFFFF, but the slot is marked not valid.
    rec.ref[0] = {kind == 4 ? 0u : 1u, 0, 1, poc - 1};
    // Each POC gets its own 2 MiB: luma at 0, chroma at 0x100000, then the three side buffers from
    // 0x180000 on, 64 KiB apart.
    rec.luma_addr = 0x900000000ull + poc * 0x200000, rec.chroma_addr = rec.luma_addr + 0x100000;
    rec.tmv_addr = rec.luma_addr + 0x180000, rec.pme_addr = rec.tmv_addr + 0x10000;
    rec.pme_info_addr = rec.pme_addr + 0x10000;
    rec.luma_stride = rec.chroma_stride = 1280;
    h265e_dpb_frm &r0 = p.ref0;
    r0.poc = poc - 1, r0.ref_num = poc > 1 ? 1 : 0, r0.ref[0] = {1, 0, 1, poc - 2};
    // The same formula as for rec, one POC earlier, so the reference of picture 2 has the
    // addresses that picture 1 was reconstructed at.
    r0.luma_addr = 0x900000000ull + (poc - 1) * 0x200000, r0.chroma_addr = r0.luma_addr + 0x100000;
    r0.tmv_addr = r0.luma_addr + 0x180000, r0.pme_addr = r0.tmv_addr + 0x10000;
    r0.pme_info_addr = r0.pme_addr + 0x10000;
    r0.luma_stride = r0.chroma_stride = 1280;
    h265e_tile_frm_cfg &t = p.tile[0];
    t.chn_id = 3;
    t.slice_type = kind == 4 ? 0 : 1;
    t.sao_luma = 1, t.sao_chroma = kind == 4;
    t.cb_qp_offset = -2, t.cr_qp_offset = 3;
    t.frm_flag_a = 1, t.frm_flag_b = 1;
    // Each word of the two blocks gets a value of its own, and the POC shifts it from frame to
    // frame, so a swapped word, a swapped block or a stale value shows.
    for (u32 b = 0; b < 2; b++)
        for (u32 i = 0; i < H265E_SLICE_BLOCK_WORDS; i++)
            t.block[b][i] = 0x01020304u * (i + 1) + b * 0x1111 + poc;
    // Set after the fill, which would otherwise overwrite them. The two blocks differ here too.
    t.block[0][9] = 18, t.block[0][10] = 37;
    t.block[1][9] = 12, t.block[1][10] = 29;
    p.level[0] = kind == 4 ? 4 : 2;
    p.group[0] = kind == 4 ? 0 : 1;
    // A host pointer into the caller's preset vector, which therefore must not be resized or freed
    // before the update has run. For a P picture the index is 2 * H265E_PRESET_GROUPS + 1.
    t.md_preset = (u64)(uintptr_t)&presets[p.level[0] * H265E_PRESET_GROUPS + p.group[0]];
    t.target_bits_row = 0x12345 + poc;
    h265e_reg_input &in = p.in;
    in.chn_id = 3;
    in.tile_num = 1;
    h265e_drv_tile_cal(&in.tiles, 1280, 1);
    in.pic_kind = kind;
    in.chip_type = chip;
    in.addr_window = window;
    in.src = &p.src;
    in.tile = p.tile;
    in.rec = &p.rec;
    // ref0 stays filled for an IDR as well, but in does not point at it.
    in.ref0 = kind == 4 ? nullptr : &p.ref0;
    in.poc = poc;
    in.split_enable = 0, in.split_mode = 1, in.split_size = 1;
    in.dblk_tc = -2, in.dblk_beta = 3;
    in.entropy = 1;
    in.pu = {1, 1, 1, 5, 1};
    in.lp_inter1 = 1, in.lp_inter2 = 1;
    // The ring's data near the top of the first 32 GiB, its control block
    // low in memory where every window reaches it.
    in.ring_data_phys[0] = 0x880000000ull, in.ring_wr_head[0] = 0x1C40, in.ring_buf_len[0] = 0x200000;
    in.ring_rec_phys[0] = 0x1F0200000ull;
    in.qpmap_addr = 0, in.skipw_addr = 0;
    // Points at the picture's own flags because the register update clears them there.
    in.flags = &p.flags;
}

struct Sequence {
    const char *name;
    u32 chip, window;
};

class H265RegGolden : public ::testing::TestWithParam<Sequence> {};

// IDR, P, P over the images the creation leaves (with the low-power
// fields of scene 0 and power saving 1).
TEST_P(H265RegGolden, IdrAndPImagesEqualTheTables)
{
    const Sequence &q = GetParam();
    std::vector<h265e_md_preset> presets(H265E_PRESETS);
    h265e_face_cfg fc;
    h265e_drv_init_face_cfg(&fc);
    // The preset table has to be filled before picture() takes addresses into it and before any
    // update reads it.
    ASSERT_EQ(h265e_drv_update_face_cfg_reg(presets.data(), &fc), 0);
    h265e_drv_init_face_cfg_reg_v3(presets.data());
    h265e_low_power_cfg lp;
    h265e_drv_init_low_power(&lp, 0, 1);
    std::vector<std::vector<u8>> img(3, std::vector<u8>(H265E_IMAGE_BYTES));
    u8 *const images[3] = {img[0].data(), img[1].data(), img[2].data()};
    // Gives all three images their starting contents, which the script reproduces for
    // "start":"init" with the same scene and power values.
    h265e_drv_init_reg_cfg_param(images, &lp);

    const u32 kinds[] = {4, 1, 1};
    // Sized once and never grown, since growing the vector would move the pictures and break the
    // pointers inside them.
    std::vector<Picture> pics(3);
    Json j;
    j.open('{').key("chip_type").unum(q.chip).key("start").str("init");
    j.key("lp").open('{').key("scene").unum(0).key("power").unum(1).close('}');
    j.key("frames").open('[');
    // All three frames are described to the script before any update runs, because an update
    // clears flags that the description has to contain.
    for (u32 n = 0; n < 3; n++) {
        Picture &p = pics[n];
        picture(p, presets.data(), kinds[n], q.chip, q.window, n);
        p.in.lp = &lp;
        // The skip coefficients go in with the first frame only.
        p.flags.skip_coef_apply = n == 0;
        p.in.skip_coef_fg = 5, p.in.skip_coef_bg = 11;
        p.flags.lp_changed = n == 0;
        put_frame(j, p.in, p.level, p.group);
    }
    j.close(']').close('}');
    Golden g = run_golden(j.s);
    // Without this check a script that printed nothing would give only a string of missing-image
    // failures.
    ASSERT_FALSE(g.images.empty());
    for (u32 n = 0; n < 3; n++) {
        SCOPED_TRACE(q.name);
        Picture &p = pics[n];
        // The same images go through all three frames, so a field that a P picture leaves alone
        // must still hold what an earlier frame or the creation wrote. The order has to match the
        // JSON.
        h265e_drv_update_reg_cfg_param(images, &p.in);
        expect_image(g, n, 0, images[0]);
        // Starts from a known mixed pattern, so that bits the function must keep can be told from
        // bits it writes as zero.
        h265e_direct_regs r = {0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u};
        h265e_drv_direct_regs(&p.in, 0, &r);
        const std::vector<u32> want = g.direct[{n, 0}];
        // The [] lookup above makes an empty vector for a missing key, and this turns that into a
        // clean failure before the indexing.
        ASSERT_EQ(want.size(), 4u);
        EXPECT_EQ(r.r018, want[0]) << "0x0018 frame " << n;
        EXPECT_EQ(r.r03c, want[1]) << "0x003C frame " << n;
        EXPECT_EQ(r.r04c, want[2]) << "0x004C frame " << n;
        EXPECT_EQ(r.r050, want[3]) << "0x0050 frame " << n;
    }
    // A one-tile channel leaves tiles 1 and 2 as the creation left them.
    EXPECT_EQ(img[1], img[2]);
}

// Two chip types by four window types. The last argument makes the row's name the test name, so
// names need to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ChipAndWindow, H265RegGolden,
                         ::testing::Values(Sequence{"chip0_window0", 0, 0}, Sequence{"chip0_window1", 0, 1},
                                           Sequence{"chip0_window5", 0, 5}, Sequence{"chip0_window6", 0, 6},
                                           Sequence{"chip2_window0", 2, 0}, Sequence{"chip2_window1", 2, 1},
                                           Sequence{"chip2_window5", 2, 5}, Sequence{"chip2_window6", 2, 6}),
                         [](const ::testing::TestParamInfo<Sequence> &i) { return std::string(i.param.name); });

// One picture of every optional field over images full of old values (0xA5
// bytes), so that a field written where the tables keep it, or kept where
// they write it, shows: three tiles, two references (the second long-term),
// a refresh P frame starting its window, P/B mode 2 with hierarchical QP,
// scene mode 1, NV21 10-bit input with extension planes, SSE regions, the
// skip weights and a QP map, manual CU costs, the low-power gate.
TEST(H265RegGoldenFields, EveryOptionalFieldOverOldValues)
{
    struct Case {
        const char *name;
        u32 chip, window, kind, refresh, pb_mode, gop_mode;
    } cases[] = {
        {"chip2_refresh_p", 2, 6, 1, 1, 2, 0},
        {"chip0_refresh_p", 0, 0, 1, 1, 2, 0},
        {"chip2_b_gop4", 2, 1, 10, 0, 1, 4},
        {"chip2_vi", 2, 5, 9, 0, 0, 0},
    };
    std::vector<h265e_md_preset> presets(H265E_PRESETS);
    h265e_face_cfg fc;
    h265e_drv_init_face_cfg(&fc);
    ASSERT_EQ(h265e_drv_update_face_cfg_reg(presets.data(), &fc), 0);
    h265e_drv_init_face_cfg_reg_v3(presets.data());
    h265e_low_power_cfg lp;
    // Scene 1 and power 2 must match the "lp" object sent to the script below.
    h265e_drv_init_low_power(&lp, 1, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        // Fills a one-tile picture at POC 9 first; the lines after it override single fields, so
        // they have to come later.
        picture(p, presets.data(), c.kind, c.chip, c.window, 9);
        h265e_reg_input &in = p.in;
        in.lp = &lp;
        in.tile_num = 3;
        // The tile layout is worked out again, since picture() left it calculated for one tile.
        h265e_drv_tile_cal(&in.tiles, 1280, 3);
        in.refresh_pending = c.refresh;
        in.gop_mode = c.gop_mode;
        in.scene_mode = 1;
        p.src.pixel_format = 2, p.src.dynamic_range = 1, p.src.compress_mode = 1;
        p.src.ext_phys[0] = 0x8B0000000ull, p.src.ext_phys[1] = 0x8B0100000ull;
        p.src.ext_stride[0] = 320, p.src.ext_stride[1] = 160;
        p.rec.ref_num = 2;
        p.rec.ref[1] = {1, 1, 0, 0};
        p.ref0.ref_num = 2;
        p.ref0.ref[1] = {1, 1, 0, 0};
        // Copied after the second slot of ref0 is set, so ref1 has that slot too, but its count of
        // 1 leaves only the first one in use.
        p.ref1 = p.ref0;
        p.ref1.poc = 0, p.ref1.ref_num = 1;
        in.ref1 = &p.ref1;
        in.poc_after_copy = 1;
        in.dblk_disable = 1;
        in.pcm_en = 1;
        in.grey_latched = 1;
        in.skipw_valid = 1;
        in.qpmap_addr = 0x8C0000000ull, in.skipw_addr = 0x8C0100000ull;
        in.pskip = 1, in.prev_pskip = 0, in.bg_decision = 0, in.bg_skip = 1, in.osd_flag = 1;
        in.cons_intra = 1, in.intra_smoothing = 1;
        in.pred_mode = 1;
        // Manual costs through the encoder unit's own update; 17 is one the
        // channel layer refuses.
        const u32 costs[9] = {1, 8, 2, 0, 1, 15, 9, 17, 3};
        in.cu_pred = costs;
        in.update_prediction = [](void *img, const void *pred) {
            vedu_drv_update_prediction(img, (const vedu_pred_cfg *)pred);
        };
        in.skip_bias_en = 0;
        for (u32 t = 0; t < 3; t++) {
            // Tile 0 is the template and has already been changed by the first turn, so each field
            // that differs between tiles is assigned again below.
            p.tile[t] = p.tile[0];
            p.tile[t].pb_mode = c.pb_mode;
            // Only the last tile has hierarchical QP, so the tiles of one picture take different
            // paths.
            p.tile[t].hier_qp_en = t == 2;
            p.tile[t].md_flag = 1;
            p.tile[t].refresh_active = 1;
            // The windows start at 0, 40 and 80 with length 60, while the positions below are 0,
            // 20 and 40.
            p.tile[t].ir_start = t == 0 ? 0 : 40 * t;
            p.tile[t].ir_len = 60;
            // Gives the pairs (0, 1), (1, 2) and (2, 3), so a tile that used its neighbour's
            // preset would show.
            p.level[t] = t, p.group[t] = (t + 1) % 5;
            p.tile[t].md_preset = (u64)(uintptr_t)&presets[p.level[t] * H265E_PRESET_GROUPS + p.group[t]];
            in.ir_on[t] = 1;
            in.ir_pos[t] = t * 20;
            in.ir_unit[t] = 10;
            // Each tile gets a ring 4 MiB from the last and its own write position: 0x400, 0x800
            // and 0xC00.
            in.ring_data_phys[t] = 0x880000000ull + t * 0x400000;
            in.ring_wr_head[t] = 0x400 * (t + 1);
            in.ring_buf_len[t] = 0x100000;
            in.ring_rec_phys[t] = 0x1F0200000ull + t * 0x1000;
        }
        // Regions 0 and 3 are enabled with zeroed ones between and after them, so a region written
        // to the wrong index shows. Region 3 covers the whole picture.
        h265e_sse_win sse[8] = {};
        sse[0] = {1, 64, 128, 256, 192};
        sse[3] = {1, 0, 0, 1280, 720};
        in.sse = sse;
        // Set before put_frame, which has to record them while they are still pending.
        p.flags = {0, 1, 1};
        Json j;
        j.open('{').key("chip_type").unum(c.chip).key("start").str("a5");
        j.key("lp").open('{').key("scene").unum(1).key("power").unum(2).close('}');
        j.key("frames").open('[');
        put_frame(j, in, p.level, p.group);
        j.close(']').close('}');
        Golden g = run_golden(j.s);
        ASSERT_FALSE(g.images.empty());
        // The fill has to agree with "start":"a5" in the JSON; the script applies its tables over
        // the same old values.
        std::vector<std::vector<u8>> img(3, std::vector<u8>(H265E_IMAGE_BYTES, 0xA5));
        u8 *const images[3] = {img[0].data(), img[1].data(), img[2].data()};
        // One call handles all three tiles, and the flags stay due until the last of them has been
        // written.
        h265e_drv_update_reg_cfg_param(images, &in);
        for (u32 t = 0; t < 3; t++) {
            expect_image(g, 0, t, images[t]);
            h265e_direct_regs r = {0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u};
            h265e_drv_direct_regs(&in, t, &r);
            const std::vector<u32> want = g.direct[{0, t}];
            ASSERT_EQ(want.size(), 4u);
            EXPECT_EQ(r.r018, want[0]) << "0x0018 tile " << t;
            EXPECT_EQ(r.r03c, want[1]) << "0x003C tile " << t;
            EXPECT_EQ(r.r04c, want[2]) << "0x004C tile " << t;
            EXPECT_EQ(r.r050, want[3]) << "0x0050 tile " << t;
        }
        // Every due flag is cleared after the last tile.
        EXPECT_EQ(p.flags.lp_changed, 0u);
        EXPECT_EQ(p.flags.skip_coef_apply, 0u);
        EXPECT_EQ(p.flags.sse_changed, 0u);
    }
}

}  // namespace
