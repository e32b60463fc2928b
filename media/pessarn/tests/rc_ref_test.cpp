// Frame-by-frame equality of the rate control with the independent
// reference model rc_ref.py: the same JSON trace (channel creation,
// parameter changes, frames with their readback and results, IDR requests,
// attribute changes, stream copy and super-frame settings) runs through the
// module's slots and through the model, and both print one line per frame.
// Seeded random traces cover every mode, both payloads and every GOP mode;
// named traces cover the documented edge cases.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "rc_fixture.h"

using namespace rctest;

namespace {

// One event in two forms: the json text for the model and the plain fields for the module. Both
// must describe the same thing, so a field changed after the text was built needs the text built
// again, or the two sides run different traces.
struct Ev {
    std::string json;  // the event as the model reads it
    // What the harness does with it.
    enum Kind { CREATE, PARAM, IDR, COPY, SF, ATTR, FRAME } kind;
    u32 mode = 0, w = 352, h = 288, force = 0, instant = 0, on = 0;
    std::vector<u32> words;
    rc_gop_attr gop = {};
    // Pairs of word index and new value, applied on top of the channel's current parameters.
    std::vector<std::pair<u32, u32>> pwords;
    u32 sf_mode = 0, sf_thr[3] = {}, sf_prio = 1;
    // Frame.
    u32 seq = 0, bytes = 0, ov = 0, buf = 1 << 20, lost = 0, es = 0xFF, req = 0xFF, qp = 0, extra = 0;
    // Counters that run_frame places in the readback words; tex[0], dsum and dcnt reach the module
    // for H.265 channels and are not written for the others.
    u32 stat[4] = {}, tex[4] = {}, qpsum = 0, dsum = 0, dcnt = 0;
    // When set, the four values of own_v go to the module behind a flag word and to the model as
    // "own" inside fparam.
    bool own = false;
    u32 own_v[4] = {};
};

std::string jlist(const std::vector<u32> &v)
{
    std::string s = "[";
    for (size_t k = 0; k < v.size(); k++)
        s += (k ? "," : "") + std::to_string(v[k]);
    return s + "]";
}

Ev ev_create(u32 mode, std::vector<u32> words, rc_gop_attr g, u32 w = 352, u32 h = 288)
{
    Ev e;
    e.kind = Ev::CREATE;
    e.mode = mode;
    e.words = words;
    e.gop = g;
    e.w = w;
    e.h = h;
    e.json = "{\"ev\":\"create\",\"mode\":" + std::to_string(mode) + ",\"words\":" + jlist(words) + ",\"gop\":[" +
             std::to_string(g.gop_mode) + "," + std::to_string(g.w[0]) + "," + std::to_string(g.w[1]) + "," +
             std::to_string(g.w[2]) + "],\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + "}";
    return e;
}
// Takes the create event and edits it, since both carry the same attributes; the differences are
// the kind, the event name and the added force member.
Ev ev_attr(u32 mode, std::vector<u32> words, rc_gop_attr g, u32 w = 352, u32 h = 288, u32 force = 0)
{
    Ev e = ev_create(mode, words, g, w, h);
    e.kind = Ev::ATTR;
    e.force = force;
    // The event name is the first place where "create" occurs in the text, so find hits it and not
    // a later member.
    e.json.replace(e.json.find("create"), 6, "attr");
    // Inserting at size - 1 puts the member before the closing brace of the object.
    e.json.insert(e.json.size() - 1, ",\"force\":" + std::to_string(force));
    return e;
}
Ev ev_param(std::vector<std::pair<u32, u32>> pw)
{
    Ev e;
    e.kind = Ev::PARAM;
    e.pwords = pw;
    e.json = "{\"ev\":\"param\",\"words\":[";
    for (size_t k = 0; k < pw.size(); k++)
        e.json += std::string(k ? "," : "") + "[" + std::to_string(pw[k].first) + "," + std::to_string(pw[k].second) + "]";
    e.json += "]}";
    return e;
}
Ev ev_idr(u32 instant)
{
    Ev e;
    e.kind = Ev::IDR;
    e.instant = instant;
    e.json = "{\"ev\":\"idr\",\"instant\":" + std::to_string(instant) + "}";
    return e;
}
Ev ev_copy(u32 on)
{
    Ev e;
    e.kind = Ev::COPY;
    e.on = on;
    e.json = "{\"ev\":\"copy\",\"on\":" + std::to_string(on) + "}";
    return e;
}
Ev ev_sf(u32 mode, u32 i, u32 p, u32 b, u32 prio)
{
    Ev e;
    e.kind = Ev::SF;
    e.sf_mode = mode;
    e.sf_thr[0] = i;
    e.sf_thr[1] = p;
    e.sf_thr[2] = b;
    e.sf_prio = prio;
    e.json = "{\"ev\":\"sf\",\"mode\":" + std::to_string(mode) + ",\"thr\":" + jlist({i, p, b}) +
             ",\"prio\":" + std::to_string(prio) + "}";
    return e;
}
// Turns the event into a frame and rebuilds its text from the fields. Call it last, after the
// fields have their final values: setting lost or bytes afterwards changes what the module gets
// but not what the model reads.
void frame_json(Ev &e)
{
    e.kind = Ev::FRAME;
    std::ostringstream o;
    o << "{\"ev\":\"frame\",\"seq\":" << e.seq << ",\"bytes\":" << e.bytes << ",\"ov\":" << e.ov << ",\"buf\":" << e.buf
      << ",\"lost\":" << e.lost << ",\"es\":" << e.es << ",\"req\":" << e.req << ",\"extra\":" << e.extra
      << ",\"stat\":" << jlist({e.stat[0], e.stat[1], e.stat[2], e.stat[3]})
      << ",\"tex\":" << jlist({e.tex[0], e.tex[1], e.tex[2], e.tex[3]}) << ",\"qpsum\":" << e.qpsum
      << ",\"dsum\":" << e.dsum << ",\"dcnt\":" << e.dcnt << ",\"fparam\":{\"qp\":" << e.qp;
    if (e.own)
        o << ",\"own\":" << jlist({e.own_v[0], e.own_v[1], e.own_v[2], e.own_v[3]});
    // The first brace closes fparam, the second the event; "own" therefore has to be written
    // before this point.
    o << "}}";
    e.json = o.str();
}

// Writes the trace as one JSON array to a temporary file, runs the model on it and returns its
// output. An empty string stands for a failure to create or write the file or to start the model,
// and compare rejects it.
std::string run_model(const std::vector<Ev> &trace)
{
    // mkstemp writes the generated name into this array, so it has to be a writable buffer and not
    // a pointer to a literal.
    char path[] = "/tmp/rc_trace_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    std::string js = "[";
    for (size_t k = 0; k < trace.size(); k++)
        js += (k ? ",\n" : "") + trace[k].json;
    js += "]\n";
    if (write(fd, js.data(), js.size()) != (ssize_t)js.size()) {
        close(fd);
        return "";
    }
    // Closed before the model starts, which opens the file by its path.
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + RC_REF_PY + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    // RC_REF_KEEP names a file that keeps the last trace for a rerun of
    // the model by hand.
    if (const char *keep = getenv("RC_REF_KEEP"))
        rename(path, keep);
    else
        unlink(path);
    return out;
}

class PessarnRef : public RcTest {
protected:
    // Plays a whole trace on one channel, from its CREATE event to the destroy at the end, and
    // returns one line per FRAME event. Other events print nothing. As no channel is left behind,
    // it can be called again with a longer trace, which EdgeCases does.
    std::string run_module(const std::vector<Ev> &trace)
    {
        std::string out;
        const u32 chn = 7;
        // These follow the channel through the trace. prev is the type of the last encoded frame
        // and is handed to the next start call.
        u32 payload = 265, prev = RC_FRAME_NONE, w = 352, h = 288;
        for (const Ev &e : trace) {
            switch (e.kind) {
            case Ev::CREATE:
                EXPECT_EQ(create(chn, attr(e.mode, e.words), e.gop, e.w, e.h), 0u);
                // Modes above 10 are the H.265 ones. The payload is set here and not on ATTR, so
                // an attribute change within a trace must stay on the same side of 10.
                payload = e.mode > 10 ? 265 : 96;
                w = e.w;
                h = e.h;
                break;
            case Ev::PARAM: {
                venc_rc_param p = {};
                // The current parameters are read first, so the words that the event does not list
                // go back with the values they had.
                EXPECT_EQ(slot<param_fn>(RC_SLOT_GET_PARAM)(chn, &p), 0u);
                for (auto [wd, v] : e.pwords)
                    *pw(p, wd) = v;
                EXPECT_EQ(slot<param_fn>(RC_SLOT_SET_PARAM)(chn, &p), 0u);
                break;
            }
            case Ev::IDR:
                EXPECT_EQ(slot<idr_fn>(RC_SLOT_REQUEST_IDR)(chn, e.instant), 0u);
                break;
            case Ev::COPY:
                EXPECT_EQ(slot<copy_fn>(RC_SLOT_SET_STREAM_COPY)(chn, e.on), 0u);
                break;
            case Ev::SF:
                SIM_EXPORT(rc_test_set_super_frame)(chn, e.sf_mode, e.sf_thr[0], e.sf_thr[1], e.sf_thr[2], e.sf_prio);
                break;
            case Ev::ATTR: {
                rc_attr_record r = {};
                r.width = e.w;
                r.height = e.h;
                r.rc_attr = attr(e.mode, e.words);
                r.gop_attr = e.gop;
                // The set call stands between the allocation and the release of the statistics
                // buffer; keep the three in this order.
                EXPECT_EQ(slot<alloc_fn>(RC_SLOT_ALLOC_STAT_FIFO_BUF)(chn, &r), 0u);
                EXPECT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(chn, &r, e.force), 0u);
                EXPECT_EQ(slot<chn_fn>(RC_SLOT_FREE_STAT_FIFO_BUF)(chn), 0u);
                // The following frames must report the new picture size, since run_frame puts w
                // and h into the picture words.
                w = e.w;
                h = e.h;
                break;
            }
            case Ev::FRAME:
                out += run_frame(chn, e, payload, w, h, prev) + "\n";
                break;
            }
        }
        // The EXPECT checks above do not stop the function, so the channel is destroyed even after
        // a failed step and the next trace can create it again.
        EXPECT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(chn), 0u);
        return out;
    }

    // Takes one frame through the slots in order: start, decide, configure, read back, end. Each
    // step works on what the ones before it left in the channel, and the returned line must match
    // the model's text character for character.
    std::string run_frame(u32 chn, const Ev &e, u32 payload, u32 w, u32 h, u32 &prev)
    {
        char line[512];
        std::vector<u32> pic(128, 0);
        // Words 0 and 1 carry the picture size and word 58 the sequence number, from which skipped
        // or repeated input can be told.
        pic[0] = w;
        pic[1] = h;
        pic[58] = e.seq;
        rc_frame_start_in in = {pic.data(), nullptr, prev};
        rc_frame_start_out so = {};
        EXPECT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(chn, &in, &so), 0u);
        // A skipped frame ends after the start call: nothing is configured, read or ended. prev
        // keeps its value, so the next frame still sees the type of the last encoded one.
        if (so.frame_type == RC_FRAME_SKIP) {
            struct rc_test_view v = view(chn);
            snprintf(line, sizeof(line), "skip frc=%u enc=%u level=%llu", v.frc_acc, v.enc_cnt,
                     (unsigned long long)v.level);
            return line;
        }
        prev = so.frame_type;
        std::vector<u32> fp(32, 0);
        fp[3] = e.qp;
        if (e.own) {
            // Word 17 switches on the frame's own values, which take words 18 to 21.
            fp[17] = 1;
            for (int k = 0; k < 4; k++)
                fp[18 + k] = e.own_v[k];
        }
        rc_frame_decide_in din = {0, fp.data(), so.frame_type, 0, 0};
        rc_frame_decide_out dout = {};
        EXPECT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(chn, &din, &dout), 0u);
        u32 regs[RC_REG_IMAGE_WORDS] = {};
        u32 req = e.req;
        EXPECT_EQ(slot<cfg_fn>(RC_SLOT_CONFIG_HW)(chn, regs, &req), 0u);
        std::vector<u32> rb(RC_READBACK_WORDS, 0);
        bool h265 = payload == 265;
        // The byte count and the first two statistics sit at different readback words for the two
        // payloads; the words written after the branch are shared by both.
        rb[h265 ? 3568 : 3588] = e.bytes;
        if (h265) {
            rb[3571] = e.stat[0];
            rb[3570] = e.stat[1];
            rb[3777] = e.tex[0];
            rb[4017] = e.dcnt;
            rb[4018] = e.dsum;
        } else {
            rb[3584] = e.stat[0];
            rb[3585] = e.stat[1];
        }
        rb[3184] = e.stat[2];
        rb[3185] = e.stat[3];
        rb[3769] = e.tex[1];
        rb[3761] = e.tex[2];
        rb[3770] = e.tex[3];
        rb[3787] = e.qpsum;
        std::vector<u32> frec(16, 0), srec(RC_STAT_REC_WORDS, 0);
        rc_read_req rq = {};
        rq.frame_rec = frec.data();
        rq.stat_rec = srec.data();
        EXPECT_EQ(slot<read_fn>(RC_SLOT_READ_HW)(chn, rb.data(), &rq, 3), 0u);
        rc_frame_result res = {};
        res.encode_state = (u8)e.es;
        res.lost_int = e.lost;
        res.overflow = e.ov;
        res.buf_size = e.buf;
        rc_frame_end_out eo = {};
        eo.extra_frame = e.extra;
        u32 r = slot<end_fn>(RC_SLOT_END_ONE_FRAME)(chn, &res, &eo);
        // A return of -1 is printed as verdict -1, so a refused frame can't be mistaken for one
        // whose verdict field was left at zero.
        int verdict = r == (u32)-1 ? -1 : (int)eo.verdict;
        // Taken after the end call, so the line shows the state that the frame left behind, while
        // the register values were filled by the configure call before it.
        struct rc_test_view v = view(chn);
        snprintf(line, sizeof(line),
                 "type=%u tgt=%u sqp=%u max=%u min=%u idr=%u pb=%u v=%d ng=%u acc=%u lvl=%llu frc=%u enc=%u st=%u "
                 "idx=%u bg=%u ratio=%u,%u,%u,%u,%u,%u,%u,%u regs=%x,%x,%x,%x,%x,%x,%x,%x,%x,%x",
                 so.frame_type, v.target, v.start_qp, v.max_qp, v.min_qp, dout.idr_req, dout.pb_mode, verdict,
                 eo.new_gop, v.acc, (unsigned long long)v.level, v.frc_acc, v.enc_cnt, v.frame_state, v.frame_index,
                 v.bg_cnt, v.ratios[2], v.ratios[5], v.ratios[4], v.ratios[0], v.ratios[1], v.ip_ratio, v.cvbr_ratio,
                 v.target_percent, regs[15], regs[17], regs[19], regs[20], regs[22], regs[23], regs[24], regs[25],
                 regs[26], regs[27]);
        return line;
    }

    // Runs a trace through both and reports the first line that differs.
    void compare(const std::string &name, const std::vector<Ev> &trace)
    {
        std::string mine = run_module(trace);
        std::string ref = run_model(trace);
        ASSERT_FALSE(ref.empty()) << name << ": the model printed nothing";
        std::istringstream a(mine), b(ref);
        std::string la, lb;
        int n = 0;
        while (true) {
            bool ga = (bool)std::getline(a, la), gb = (bool)std::getline(b, lb);
            // The loop runs until both outputs are used up. If one ends early after its last
            // newline, getline leaves its string empty and the missing line fails the comparison
            // below.
            if (!ga && !gb)
                break;
            // Saved before the assertion, because a failed ASSERT leaves the function at once. The
            // file lands next to the kept trace under the same name with ".mine" added.
            if (la != lb && getenv("RC_REF_KEEP")) {
                std::ofstream(std::string(getenv("RC_REF_KEEP")) + ".mine") << mine;
            }
            // A fatal failure returns from compare but not from its caller, which is why the
            // callers check HasFatalFailure. The number counts output lines from 0, skipped and
            // repeated frames included.
            ASSERT_EQ(la, lb) << name << ": frame " << n;
            n++;
        }
    }
};

// 32-bit draws (the engine's result type is wider on some targets).
struct Rng {
    // The standard fixes the output of mt19937 for a given seed, so a failing trace can be
    // produced again. An added or removed draw shifts the values after it and gives a different
    // trace.
    std::mt19937 g;
    u32 operator()() { return (u32)g(); }
};

struct ModeSpec {
    u32 mode;
    std::vector<u32> words;
};

// Picks attribute words for a mode with the payload offset already removed (1 to 7). Word 0 is the
// GOP length, words 2 and 3 the source and target frame rate, and word 4 the bit rate for modes 1
// to 5.
std::vector<u32> words_for(u32 inner_mode_ext, Rng &rng)
{
    u32 br = 200 + rng() % 3000;
    u32 fr = 25 + rng() % 6;
    switch (inner_mode_ext) {
    case 1: case 2: case 3: case 4: return {30, 1 + rng() % 4, fr, fr - rng() % 3, br};
    // The last two words derive from the rate so that they stay below it: the smallest rate, 200,
    // gives 101 and 25.
    case 5: return {30, 1 + rng() % 4, fr, fr, br, 1 + rng() % 5, 1 + rng() % 10, br / 2 + 1, br / 8};
    case 6: return {30, fr, fr, 20 + rng() % 20, 20 + rng() % 25, 0};
    default: return {30, 2, fr, fr, rng() % 3};
    }
}

rc_gop_attr gop_for(u32 gm, Rng &rng)
{
    // The cast comes before the subtraction, so a draw of 0 gives -1 as a signed value; the range
    // is -1 to 3.
    s32 d = (s32)(rng() % 5) - 1;
    switch (gm) {
    case 0: return gop_attr(0, d);
    case 1: return gop_attr(1, 5 + rng() % 5, 2, d);
    // The interval is 60 or 90, both multiples of the GOP length 30 that words_for gives modes 1
    // to 5.
    case 2: case 3: return gop_attr(gm, 60 + 30 * (rng() % 2), d, 2);
    default: return gop_attr(gm, 1 + rng() % 3, 2, d);
    }
}

// Builds a trace that depends on its arguments alone. It has at least `frames` frame events:
// control events come on top, and so does the repeat after a lost interrupt.
std::vector<Ev> random_trace(u32 mode, u32 gm, u32 seed, int frames)
{
    Rng rng{std::mt19937(seed)};
    std::vector<Ev> t;
    // Folds modes 11 to 17 onto 1 to 7, so both payloads share the same word layouts.
    u32 ext = mode > 10 ? mode - 10 : mode;
    std::vector<u32> words = words_for(ext, rng);
    rc_gop_attr g = gop_for(gm, rng);
    t.push_back(ev_create(mode, words, g));
    if (ext <= 5 && rng() % 2) {
        // A first-frame QP and a row delta of its own.
        t.push_back(ev_param({{50, 30 + rng() % 10}, {49, rng() % 4}}));
    }
    // Starts even and normally grows by 2 per frame, so a step of 2 means no gap.
    u32 seq = 2 * (rng() % 1000);
    u32 payload = mode > 10 ? 265 : 96;
    (void)payload;
    for (int k = 0; k < frames; k++) {
        // One draw out of 1000 picks the control event before the frame: 1.5 % IDR, then 0.5 %
        // attribute change and 0.3 % stream copy. Modes 6 and 7 take no attribute change, so 15 to
        // 19 fall through to stream copy there.
        u32 r = rng() % 1000;
        if (r < 15) {
            t.push_back(ev_idr(rng() % 2));
        } else if (r < 20 && ext <= 5) {
            std::vector<u32> nw = words;
            // The rate is scaled by 50 to 149 % plus 2: 1000 with a draw of 0 becomes 502. With an
            // interval of 90 the GOP length stays, as 60 does not divide 90, and the event repeats
            // the attributes unchanged.
            if (rng() % 2)
                nw[ext == 6 ? 3 : 4] = nw[4] * (50 + rng() % 100) / 100 + 2;  // rate
            else if (!((gm == 2 || gm == 3) && g.w[0] % 60 != 0))
                nw[0] = 30 + 30 * (rng() % 2);  // gop, a divisor of the BG interval
            // A lowered rate could fall under word 8, so that word is cut back to the new rate.
            if (ext == 5)
                nw[8] = nw[8] < nw[4] ? nw[8] : nw[4];
            // Changes add up: the next attribute event starts from these words and not from the
            // first ones.
            words = nw;
            t.push_back(ev_attr(mode, words, g));
        } else if (r < 23) {
            t.push_back(ev_copy(rng() % 2));
        }
        Ev e;
        // 3 % of the frames jump ahead by 4 to 9, odd steps included, 0.3 % go back by 2 to 6, and
        // the rest advance by 2.
        u32 j = rng() % 1000;
        if (j < 30)
            seq += 2 * (2 + rng() % 3) + (rng() % 2);
        else if (j < 33)
            seq -= 2 * (1 + rng() % 3);
        else
            seq += 2;
        e.seq = seq;
        // One frame in twenty is very large, 40000 bytes and up; the others stay between 300 and
        // 12299.
        u32 size = rng() % 100;
        e.bytes = size < 5 ? 40000 + rng() % 200000 : 300 + rng() % 12000;
        // About 3 % of the frames report an overflow of 100 to 249 with a small buffer. Some of
        // the rest get a value under 100 and keep the default buffer.
        if (rng() % 100 < 3) {
            e.ov = 100 + rng() % 150;
            e.buf = 2000 + rng() % 100000;
        } else if (rng() % 100 < 2) {
            e.ov = rng() % 100;
        }
        e.lost = rng() % 100 < 2;
        if (rng() % 200 < 2)
            e.es = rng() % 16;
        e.stat[0] = rng() % 5000;
        e.stat[1] = rng() % 5000;
        e.stat[2] = rng() % 100000;
        e.stat[3] = rng() % 40000;
        if (rng() % 100 < 4) {
            for (u32 &x : e.tex)
                x = 2000 + rng() % 20000;
        } else {
            for (u32 &x : e.tex)
                x = rng() % 50;
        }
        e.qpsum = (20 + rng() % 25) * 1584;
        e.dsum = rng() % 30000;
        e.dcnt = 1 + rng() % 5000;
        e.qp = rng() % 52;
        e.extra = rng() % 100 < 1;
        if (rng() % 200 < 1)
            e.req = rng() % 52;
        frame_json(e);
        t.push_back(e);
        // A lost interrupt is followed by the same frame again.
        if (t.back().lost) {
            // Copied before push_back, which may move the vector's storage and leave the reference
            // from back() dangling. The text is rebuilt because the copy still says lost.
            Ev again = t.back();
            again.lost = 0;
            frame_json(again);
            t.push_back(again);
        }
    }
    return t;
}

// One program run per external mode, so that the traces run in parallel.
class PessarnRefRandom : public PessarnRef, public ::testing::WithParamInterface<u32> {};

// Runs one trace for each of the six GOP modes, 0 to 5, on the mode this instance was given, and
// stops at the first that differs.
TEST_P(PessarnRefRandom, EveryGopMode)
{
    u32 mode = GetParam();
    for (u32 gm = 0; gm < 6; gm++) {
        // The GOP mode stays below 16, so each pair of modes has a seed of its own: mode 1 with
        // GOP mode 0 gets 17, mode 17 with GOP mode 5 gets 278.
        std::vector<Ev> t = random_trace(mode, gm, mode * 16 + gm + 1, 220);
        compare("mode " + std::to_string(mode) + " gop mode " + std::to_string(gm), t);
        if (HasFatalFailure())
            return;
        prev_type_ = RC_FRAME_NONE;
    }
}

// Each of the seven rate control modes is listed for both payloads; 8 to 10 belong to neither
// group.
INSTANTIATE_TEST_SUITE_P(Modes, PessarnRefRandom, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 11u, 12u, 13u, 14u,
                                                                     15u, 16u, 17u));

// A plain frame of `bytes` at sequence number seq.
Ev fr(u32 seq, u32 bytes)
{
    Ev e;
    e.seq = seq;
    e.bytes = bytes;
    e.qpsum = 30 * 1584;
    frame_json(e);
    return e;
}

// Collects the named traces first and compares them at the end, so a failure carries the name of
// its case. Each trace starts with its own create event and shares nothing with the others.
TEST_F(PessarnRef, EdgeCases)
{
    struct Named {
        std::string name;
        std::vector<Ev> t;
    };
    std::vector<Named> cases;
    auto add = [&](const std::string &n, std::vector<Ev> t) { cases.push_back({n, std::move(t)}); };
    {
        // Target 15 from source 30, so about half of the input frames should print as skipped; the
        // next case uses an uneven 25 of 30.
        std::vector<Ev> t = {ev_create(11, {30, 2, 30, 15, 1000}, gop_attr(0, 2))};
        for (u32 k = 0; k < 40; k++)
            t.push_back(fr(2 * k, 4000));
        add("30/15", t);
    }
    {
        std::vector<Ev> t = {ev_create(2, {30, 2, 30, 25, 1000}, gop_attr(0, 2))};
        for (u32 k = 0; k < 40; k++)
            t.push_back(fr(2 * k, 4000));
        add("25/30", t);
    }
    {
        std::vector<Ev> t = {ev_create(11, {30, 2, 30, 30, 1000}, gop_attr(0, 2))};
        // Against the normal step of 2, 12 to 15 is a jump of 3 and 15 to 21 one of 6; 23 to 20
        // and 22 to 2 go backward, and 4 to 964 leaves a long gap.
        u32 seqs[] = {10, 12, 15, 21, 23, 20, 22, 2, 4, 964, 966};
        for (u32 s : seqs)
            t.push_back(fr(s, 5000));
        add("sequence jumps 3, 6, backward", t);
    }
    {
        std::vector<Ev> t = {ev_create(12, {30, 2, 30, 20, 1000}, gop_attr(0, 2))};
        for (u32 k = 0; k < 6; k++)
            t.push_back(fr(2 * k, 4000));
        Ev l = fr(12, 4000);
        // fr has already built the text, so it is rebuilt after setting lost. The frame with
        // number 12 then comes again, as after a real loss.
        l.lost = 1;
        frame_json(l);
        t.push_back(l);
        t.push_back(fr(12, 4000));
        t.push_back(fr(14, 4000));
        add("lost interrupt", t);
    }
    {
        std::vector<Ev> t = {ev_create(11, {30, 2, 30, 30, 4000}, gop_attr(0, 2)), fr(0, 30000), fr(2, 30000),
                             ev_sf(1, 900000, 20000, 20000, 2), fr(4, 30000), fr(6, 30000),
                             ev_sf(1, 900000, 20000, 20000, 1), fr(8, 30000)};
        add("super-frame cap", t);
    }
    {
        std::vector<Ev> t = {ev_create(11, {30, 2, 30, 30, 1000}, gop_attr(0, 2))};
        // 1000 kbit/s at 30 frames is 1000 * 1024 / 30 / 8, or about 4267 bytes per frame.
        for (u32 k = 0; k < 10; k++)
            t.push_back(fr(2 * k, 4267));
        add("frames near their target", t);
    }
    for (u32 mode : {1u, 2u, 3u, 4u, 5u, 11u, 12u, 13u, 14u, 15u}) {
        // Each frame answers its own target with target / 8 bytes: the
        // trace grows a frame at a time, the module giving the target the
        // next frame answers.
        std::vector<u32> words = {30, 2, 30, 30, 1000};
        // Modes 5 and 15 take nine words instead of five.
        if (mode % 10 == 5)
            words = {30, 2, 30, 30, 2000, 3, 5, 1000, 200};
        std::vector<Ev> t = {ev_create(mode, words, gop_attr(0, 2))};
        for (u32 k = 0; k < 16; k++) {
            t.push_back(fr(2 * k, 0));
            // The trace is replayed from its create event on every pass, with the newest frame
            // still at 0 bytes, to learn that frame's target.
            std::string out = run_module(t);
            size_t at = out.rfind("tgt=");
            ASSERT_NE(at, std::string::npos);
            // rfind finds the last line's target, and + 4 steps over "tgt=". The target is in
            // bits: 32000 becomes 4000 bytes.
            t.back().bytes = (u32)strtoul(out.c_str() + at + 4, nullptr, 10) / 8;
            frame_json(t.back());
        }
        add("frames at their target, mode " + std::to_string(mode), t);
    }
    {
        std::vector<Ev> t = {ev_create(11, {30, 2, 30, 30, 1000}, gop_attr(0, 2)), fr(0, 20000), fr(2, 3000)};
        // The same overflowing frame is sent three times under sequence number 4, so the repeats
        // bring no step in the input.
        Ev o = fr(4, 3000);
        o.ov = 200;
        o.buf = 100000;
        frame_json(o);
        t.push_back(o);
        t.push_back(o);
        t.push_back(o);
        add("200 % overflow", t);
    }
    {
        std::vector<Ev> t = {ev_create(17, {30, 2, 30, 30, 2}, gop_attr(0, 2))};
        for (u32 k = 0; k < 5; k++) {
            Ev e = fr(2 * k, 3000);
            // Gives the frames QPs of 20, 23, 26, 29 and 32, so a start QP kept from the frame
            // before would show.
            e.qp = 20 + 3 * k;
            frame_json(e);
            t.push_back(e);
        }
        add("QPMAP start QP", t);
    }
    {
        std::vector<Ev> t = {ev_create(13, {30, 2, 30, 30, 1500}, gop_attr(0, 2)), ev_param({{59, 100}})};
        for (u32 k = 0; k < 8; k++)
            t.push_back(fr(2 * k, 5000));
        add("AVBR min_still_psnr 100", t);
    }
    {
        std::vector<Ev> t = {ev_create(11, {30, 2, 30, 30, 1000}, gop_attr(0, 2))};
        for (u32 k = 0; k < 10; k++)
            t.push_back(fr(2 * k, 6000));
        // Just the rate changes, from 1000 to 3000, and the sequence runs on from 18 to 20, so a
        // difference after this point comes from the attribute change.
        t.push_back(ev_attr(11, {30, 2, 30, 30, 3000}, gop_attr(0, 2)));
        for (u32 k = 10; k < 20; k++)
            t.push_back(fr(2 * k, 6000));
        add("CBR bit-rate change", t);
    }
    {
        std::vector<Ev> t = {ev_create(15, {30, 2, 30, 30, 2000, 3, 5, 1000, 200}, gop_attr(0, 2))};
        for (u32 k = 0; k < 40; k++)
            t.push_back(fr(2 * k, 9000));
        t.push_back(ev_attr(15, {30, 2, 30, 30, 4000, 3, 5, 1000, 200}, gop_attr(0, 2)));
        for (u32 k = 40; k < 80; k++)
            t.push_back(fr(2 * k, 9000));
        add("CVBR max_bit_rate-only change", t);
    }
    {
        std::vector<Ev> t = {ev_create(12, {30, 2, 30, 30, 1000}, gop_attr(2, 60, 2, 2))};
        for (u32 k = 0; k < 40; k++)
            t.push_back(fr(2 * k, 4000));
        // The GOP length drops from 30 to 15; both divide the interval of 60.
        t.push_back(ev_attr(12, {15, 2, 30, 30, 1000}, gop_attr(2, 60, 2, 2)));
        for (u32 k = 40; k < 80; k++)
            t.push_back(fr(2 * k, 4000));
        add("GOP change in SmartP", t);
    }
    {
        // The frames after the attribute event report 640x480. The instant IDR is followed by a
        // jump from 6 to 500, so the request has to hold across a large gap.
        std::vector<Ev> t = {ev_create(11, {30, 2, 30, 30, 1000}, gop_attr(0, 2)), fr(0, 4000), fr(2, 4000),
                             ev_attr(11, {30, 2, 30, 30, 1000}, gop_attr(0, 2), 640, 480), fr(4, 4000), fr(6, 4000),
                             ev_idr(1), fr(500, 4000), fr(502, 4000)};
        add("resolution change and instant IDR", t);
    }
    for (u32 mode : {11u, 13u, 14u, 15u}) {
        // Frames that read back no bytes: every ratio over the P sum and the
        // CVBR usage before a second has passed divide by at least 1.
        std::vector<Ev> t = {ev_create(mode, {30, 2, 30, 30, 1000, 2, 2, 800, 100}, gop_attr(0, 2))};
        // Ten of the 70 frames, 3, 10 and so on up to 66, have 9000 bytes; the runs of six between
        // them read back nothing.
        for (u32 k = 0; k < 70; k++)
            t.push_back(fr(2 * k, k % 7 == 3 ? 9000 : 0));
        add("empty frames, mode " + std::to_string(mode), t);
    }
    for (const Named &c : cases) {
        compare(c.name, c.t);
        if (HasFatalFailure())
            return;
        prev_type_ = RC_FRAME_NONE;
    }
}

}  // namespace
