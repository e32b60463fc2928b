// Stream intake and the stream rings end to end: real H.264 and H.265
// clips sent one access unit per command come back from the firmware
// model identical and in order; the reads' pieces, wrapping pictures, end
// of stream, full rings in the three wait modes, stop and signals while
// waiting, the event interface's first end of stream, and the output
// picture checks.
#include <linux/ktime.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "clip_units.h"
#include "vdec_fixture.h"

#include "marlusk.h"

#include <sim/user_fixed.h>

namespace {

using mediatest::UserProcess;
using vdectest::h264_attr;
using vdectest::h265_attr;
using vdectest::VdecTest;

// Going through s32 sign-extends the code, so one with its top bit set matches the negative long a
// refused command returns. A direct cast from u32 would stay positive in a 64-bit long and never
// compare equal.
constexpr long E(u32 code) { return (long)(s32)code; }

#ifndef ISTROVA_CLIP_SCRIPT
// Used only when the build passes no path, so it resolves against the directory the test runs in.
#define ISTROVA_CLIP_SCRIPT "make_clips.py"
#endif

// The access units of a clip the script makes.
std::vector<std::vector<uint8_t>> make_clip(const char *codec)
{
    // The test counts on exactly 60 units: it asserts that number, then looks for the end of
    // stream at index 60.
    return cliptest::clip_units(ISTROVA_CLIP_SCRIPT, codec, 60);
}

// Lets a test stand in for the firmware worker. With the worker paused, read() is what takes
// pieces from the ring, and each record has to go back through release() in the order it was read.
// With the worker running, tests look at its results with take_units() instead.
class VdecSendTest : public VdecTest {
protected:
    // The read and release callbacks the firmware is given, called the
    // way it calls them.
    struct Piece {
        int r;
        // This field, pts and last are copies taken out of rec. Changing them has no effect on a
        // release, which hands over rec alone.
        u32 len;
        bool last;
        u64 pts;
        // The raw record, kept whole because release() passes it back. A test that wants a bad
        // release edits these bytes.
        std::vector<uint8_t> rec;
    };
    static Piece read(u32 chn)
    {
        Piece p;
        // Filled with a non-zero pattern so that an untouched byte shows. The check that an empty
        // read zeroes the record would prove nothing on a buffer that began as zeros.
        p.rec.assign(VDEC_STREAM_READ_LEN, 0xEE);
        p.r = SIM_EXPORT(vdec_read_stream)((s32)chn, p.rec.data());
        memcpy(&p.len, &p.rec[VFMW_READ_LEN_OFF], 4);
        memcpy(&p.pts, &p.rec[VFMW_READ_PTS_OFF], 8);
        // Byte 0 must be exactly 1 to mark the final piece of an entry, so a leftover 0xEE counts
        // as not last.
        p.last = p.rec[0] == 1;
        return p;
    }
    static int release(u32 chn, Piece &p) { return SIM_EXPORT(vdec_release_stream)((s32)chn, p.rec.data()); }
    // Points at the bytes where the record says they lie and copies nothing. Look at them before
    // releasing the piece, since a later send may reuse that room.
    static const uint8_t *piece_bytes(const Piece &p)
    {
        u64 kva;
        memcpy(&kva, &p.rec[VFMW_READ_KVA_OFF], 8);
        return (const uint8_t *)(uintptr_t)kva;
    }
    // A started channel whose firmware worker stays paused (the test
    // reads), or pulls by itself.
    s32 open_channel(User &u, u32 chn, const vdec_chn_attr &a, bool paused)
    {
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
        // macros. The tests go on with the returned id even after a failure here.
        EXPECT_EQ(u.create(chn, a), 0);
        s32 id = fw_chan(chn);
        EXPECT_GE(id, 0);
        // The pause has to sit between create and start: the firmware id is looked up once the
        // channel exists, and a worker still running after the start could take pieces before the
        // test reads them.
        if (paused)
            SIM_EXPORT(tarnwyn_pause)(id, true);
        EXPECT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        return id;
    }
};

// Sends each clip through a running worker and compares what the model collected with what was
// sent. The pts climbs by 40 from 1000, so unit 2 must come back with 1080, and a lost or swapped
// unit shows up by its number as well as its bytes.
TEST_F(VdecSendTest, ClipsComeBackIdenticalAndInOrder)
{
    if (!mediatest::have_tool("ffmpeg") || !mediatest::have_tool("/usr/bin/python3"))
        GTEST_SKIP() << "no ffmpeg";
    struct Clip {
        const char *codec;
        vdec_chn_attr attr;
        u32 chn;
    } clips[] = {{"h264", h264_attr(320, 240), 0}, {"h265", h265_attr(320, 240), 1}};
    for (Clip &c : clips) {
        SCOPED_TRACE(c.codec);
        std::vector<std::vector<uint8_t>> units = make_clip(c.codec);
        ASSERT_EQ(units.size(), 60u);
        size_t total = 0;
        for (auto &x : units)
            total += x.size();
        User u;
        uint8_t *buf = u.p.alloc(total);
        c.attr.stream_buf_size = 64 * 1024;  // smaller than the clip: the ring wraps
        s32 id = open_channel(u, c.chn, c.attr, false);
        size_t off = 0;
        for (size_t i = 0; i < units.size(); i++) {
            // Units are packed one after another and none is overwritten, so a unit's bytes in the
            // caller's memory stay intact after its send.
            memcpy(buf + off, units[i].data(), units[i].size());
            ASSERT_EQ(u.send(buf + off, (u32)units[i].size(), 1000 + i * 40), 0) << i;
            off += units[i].size();
        }
        ASSERT_EQ(u.send(nullptr, 0, 99, -1, 1), 0) << "end of stream";
        // The worker runs by itself, so the units and counters are complete only once it has
        // settled.
        ASSERT_TRUE(fw_settled(id));
        std::vector<Unit> got = take_units(id);
        // 60 pictures and the empty end of stream.
        ASSERT_EQ(got.size(), 61u);
        for (size_t i = 0; i < units.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].pts, 1000 + i * 40);
            EXPECT_FALSE(got[i].eos);
            // Compared inside EXPECT_TRUE so that a mismatch does not print both byte vectors.
            EXPECT_TRUE(got[i].data == units[i]);
        }
        EXPECT_TRUE(got[60].eos);
        struct tarnwyn_counts n = fw_counts(id);
        EXPECT_EQ(n.reads, n.releases) << "each piece released";
        EXPECT_EQ(n.read_errors + n.release_errors + n.dma_errors, 0u);
        EXPECT_EQ(n.out_bufs_taken, 61u) << "one out buffer per picture and the empty end";
        // Starts at 1 so that the 0 expected below has to be written by the control call.
        u32 held = 1;
        auto ctl = media_slot(QM_ID_VFMW, VFMW_SLOT_CONTROL, static_cast<int (*)(s32, u32, void *)>(nullptr));
        ASSERT_EQ(ctl(id, VFMW_CID_GET_CHAN_STATE, &held), 0);
        EXPECT_EQ(held, 0u);
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    }
}

// A 1000-byte picture and its 15-byte end code come as 985 bytes, then
// the last 30 with the entry finished; then the ring is empty. Releases
// go in read order.
TEST_F(VdecSendTest, FrameReadsInTwoPieces)
{
    User u;
    open_channel(u, 0, h264_attr(), true);
    uint8_t *b = u.p.alloc_filled(1000, 3);
    ASSERT_EQ(u.send(b, 1000, 77), 0);
    Piece a = read(0);
    ASSERT_EQ(a.r, 0);
    // The first piece stops 15 bytes short of the picture's end: 1000 - 15 = 985. Those 15 bytes
    // and the 15-byte end code form the second piece of 30.
    EXPECT_EQ(a.len, 985u);
    EXPECT_FALSE(a.last);
    EXPECT_EQ(a.pts, 77u);
    EXPECT_EQ(memcmp(piece_bytes(a), b, 985), 0);
    // Read while the first piece is still held, which gives the release checks below two
    // outstanding pieces to put in the wrong order.
    Piece c = read(0);
    ASSERT_EQ(c.r, 0);
    EXPECT_EQ(c.len, 30u);
    EXPECT_TRUE(c.last);
    EXPECT_EQ(memcmp(piece_bytes(c), b + 985, 15), 0);
    EXPECT_EQ(memcmp(piece_bytes(c) + 15, "\x00\x00\x01\x1EQVPICEND\x00\x00\x01", 15), 0);
    Piece none = read(0);
    EXPECT_EQ(none.r, E(VDEC_ERR_BUF_EMPTY));
    EXPECT_EQ(std::vector<uint8_t>(none.rec.begin(), none.rec.end()), std::vector<uint8_t>(VDEC_STREAM_READ_LEN, 0))
        << "the record is zeroed";
    // The refusal must leave both pieces as they were, because the same record is released
    // successfully after the first one.
    EXPECT_EQ(release(0, c), -1) << "out of order";
    EXPECT_EQ(release(0, a), 0);
    Piece twice = a;
    EXPECT_EQ(release(0, twice), -1) << "released already";
    EXPECT_EQ(release(0, c), 0);
    // Built from the last released record: the address moves 30 bytes on, to just after that
    // piece, and the length becomes 4096. It therefore starts where a next piece would, but
    // nothing has been read there.
    Piece more = c;
    u32 big = 4096;
    memcpy(&more.rec[VFMW_READ_LEN_OFF], &big, 4);
    u64 kva;
    memcpy(&kva, &more.rec[VFMW_READ_KVA_OFF], 8);
    kva += 30;
    memcpy(&more.rec[VFMW_READ_KVA_OFF], &kva, 8);
    EXPECT_EQ(release(0, more), -1) << "more than was read";
    vdec_chn_param p{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_PARAM, &p), 0);
    EXPECT_EQ(p.word2, 30u) << "a video channel's error threshold is not the picture's format";
    // The code depends on the id: 300 is refused as an invalid device id, while -1 and the
    // uncreated 9 count as not existing.
    EXPECT_EQ(read(300).r, E(VDEC_ERR_INVALID_DEVID));
    EXPECT_EQ(read((u32)-1).r, E(VDEC_ERR_UNEXIST));
    EXPECT_EQ(read(9).r, E(VDEC_ERR_UNEXIST)) << "not created";
}

// Pictures whose bytes wrap around the ring end come up to the end, then
// from the start; the model reassembles them.
TEST_F(VdecSendTest, WrappingPictures)
{
    User u;
    vdec_chn_attr a = h264_attr(128, 128);  // a 16384-byte ring
    s32 id = open_channel(u, 0, a, true);
    uint8_t *b = u.p.alloc_filled(5000, 9);
    // The test's own count of the write position, used to prove that a picture really crossed the
    // ring end.
    u32 offset = 0;
    bool wrapped = false;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(u.send(b, 5000, (u64)i), 0);
        std::vector<uint8_t> got;
        std::vector<Piece> pieces;
        // Reads until the last piece, since a picture that wraps may come in more pieces than one
        // that does not.
        do {
            pieces.push_back(read(0));
            ASSERT_EQ(pieces.back().r, 0);
            got.insert(got.end(), piece_bytes(pieces.back()), piece_bytes(pieces.back()) + pieces.back().len);
        } while (!pieces.back().last);
        ASSERT_EQ(got.size(), 5015u);
        EXPECT_EQ(memcmp(got.data(), b, 5000), 0);
        // Each picture takes 5000 + 15 bytes. The first three end at 15045, so the fourth would
        // reach 20060, past 16384, and continues at 3676.
        wrapped |= offset + 5015 > 16384;
        offset = (offset + 5015) % 16384;
        // Released oldest first and only after the bytes were compared. Without this the ring
        // would fill, as six pictures need 30090 bytes.
        for (Piece &p : pieces)
            ASSERT_EQ(release(0, p), 0);
    }
    EXPECT_TRUE(wrapped);
    // By the count above the next write starts at 13706, so the picture with pts 100 crosses the
    // ring end while the model itself is reading.
    SIM_EXPORT(tarnwyn_pause)(id, false);
    ASSERT_EQ(u.send(b, 5000, 100), 0);
    ASSERT_EQ(u.send(b, 5000, 101), 0);
    ASSERT_TRUE(fw_settled(id));
    std::vector<Unit> units = take_units(id);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_TRUE(units[1].data == std::vector<uint8_t>(b, b + 5000));
}

// An end of stream without bytes: its out buffer, a picture end code with
// the send's pts and a stream end code with pts -2, committed together.
TEST_F(VdecSendTest, EndOfStreamWithoutBytes)
{
    User u;
    open_channel(u, 0, h265_attr(), true);
    ASSERT_EQ(u.send(nullptr, 0, 55, 0, 1), 0);
    Piece pic = read(0);
    ASSERT_EQ(pic.r, 0);
    // The H.265 end code is 16 bytes, one more than the H.264 one.
    EXPECT_EQ(pic.len, 16u);
    EXPECT_TRUE(pic.last);
    EXPECT_EQ(pic.pts, 55u);
    u32 eos_word;
    // Reads a word from the out buffer's part of the record, which travels with the picture's
    // piece.
    memcpy(&eos_word, &pic.rec[VFMW_READ_OUTBUF_OFF + 56], 4);
    EXPECT_EQ(eos_word, 1u) << "an end of stream without stream";
    Piece stm = read(0);
    ASSERT_EQ(stm.r, 0);
    EXPECT_EQ(stm.len, 16u);
    EXPECT_TRUE(stm.last);
    EXPECT_EQ(stm.pts, VDEC_PTS_EOS);
    EXPECT_EQ(memcmp(piece_bytes(stm), "\x00\x00\x01\x62\x01QVPICEND\x00\x00\x01", 16), 0);
    EXPECT_EQ(read(0).r, E(VDEC_ERR_BUF_EMPTY));
}

// A full ring against a paused model: no wait fails at once, a timed wait
// after its time, a blocking wait returns when the model reads; stop and
// a signal release a blocked sender.
TEST_F(VdecSendTest, FullRingInTheThreeWaitModes)
{
    User u;
    vdec_chn_attr a = h264_attr(128, 128);
    s32 id = open_channel(u, 0, a, true);
    uint8_t *b = u.p.alloc_filled(4000, 1);
    int sent = 0;
    // Any failure ends the loop. The next send confirms that the reason is a full ring.
    for (; sent < 10; sent++)
        if (u.send(b, 4000, (u64)sent, 0) != 0)
            break;
    // Four pictures with their end codes take 4 * 4015 = 16060 bytes, which leaves 324, far too
    // few for a fifth.
    EXPECT_EQ(sent, 4) << "a 16384-byte ring takes four such pictures and their room";
    EXPECT_EQ(u.send(b, 4000, 9, 0), E(VDEC_ERR_BUF_FULL));
    u64 t0 = ktime_get_ns();
    EXPECT_EQ(u.send(b, 4000, 9, 200), E(VDEC_ERR_BUF_FULL));
    EXPECT_GE(ktime_get_ns() - t0, 200 * NSEC_PER_MSEC);
    // Blocking: the model's reads make room.
    long r = 1;
    // r starts at 1, which is neither success nor an error code, so reading 1 later means the send
    // has not returned.
    simtest::held_thread sender([&] { r = u.send(b, 4000, 10, -1); });
    {
        simtest::clock_released cr;
        u64 t1 = ktime_get_ns();
        ASSERT_TRUE(simtest::wait_until([&] { return ktime_get_ns() > t1 + 300 * NSEC_PER_MSEC; }, "time passes"));
        EXPECT_EQ(r, 1) << "still waiting";
        // The worker now drains the ring, and that is what lets the blocked send finish.
        SIM_EXPORT(tarnwyn_pause)(id, false);
    }
    sender.join();
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(fw_settled(id));
    // The four pictures from the loop and the blocked one. The two sends refused as full left
    // nothing behind.
    EXPECT_EQ(take_units(id).size(), 5u);
    // Stop releases a blocked sender.
    SIM_EXPORT(tarnwyn_pause)(id, true);
    // Fills the ring again so that the next blocking send has to wait.
    while (u.send(b, 4000, 20, 0) == 0) {
    }
    sender.start([&] { r = u.send(b, 4000, 21, -1); });
    {
        simtest::clock_released cr;
        u64 t1 = ktime_get_ns();
        ASSERT_TRUE(simtest::wait_until([&] { return ktime_get_ns() > t1 + 300 * NSEC_PER_MSEC; }, "time passes"));
    }
    // The stop must go through while the send is still waiting, and the waiting send then reports
    // that it is not permitted.
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    sender.join();
    EXPECT_EQ(r, E(VDEC_ERR_NOT_PERM));
    // A signal ends a blocked send with -512.
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    // Blocks on the pictures queued before the stop: the worker is still paused, and stopping and
    // starting again has not emptied the ring.
    sender.start([&] { r = u.send(b, 4000, 22, -1); });
    {
        simtest::clock_released cr;
        u64 t1 = ktime_get_ns();
        ASSERT_TRUE(simtest::wait_until([&] { return ktime_get_ns() > t1 + 300 * NSEC_PER_MSEC; }, "time passes"));
        sim_signal_task(u.p.task(), SIGINT);
    }
    sender.join();
    // A signal left pending could cut short a later wait of the same task.
    sim_signal_clear(u.p.task());
    EXPECT_EQ(r, VDEC_ERR_RESTART);
}

// Steps through the limits of a 16384-byte ring. The end codes take 90 bytes, so more than 16294
// is refused outright; the 32-byte reserve lowers what can really be stored to 16262. Each size is
// tried one byte over its limit or exactly on it.
TEST_F(VdecSendTest, SendRefusals)
{
    User u;
    vdec_chn_attr a = h264_attr(128, 128);
    open_channel(u, 0, a, true);
    uint8_t *b = u.p.alloc(16384);
    EXPECT_EQ(u.send(b, 16384 - 89, 1), E(VDEC_ERR_ILLEGAL_PARAM)) << "larger than the ring less the end codes";
    // 16263 bytes pass the first limit but miss the second by one. With an endless wait the send
    // must be refused, as no amount of reading would ever make enough room.
    EXPECT_EQ(u.send(b, 16384 - 90 - 31, 1, -1), E(VDEC_ERR_ILLEGAL_PARAM)) << "never fits beside the reserve: no wait";
    EXPECT_EQ(u.send(b, 0, 1), E(VDEC_ERR_ILLEGAL_PARAM)) << "empty without end of stream";
    EXPECT_EQ(u.send(b, 10, 1, -2), E(VDEC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(u.send(b, 10, 1, 0, 2), E(VDEC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(u.send((const uint8_t *)0x1000, 10, 1), E(VDEC_ERR_BADADDR_USER)) << "not the caller's memory";
    EXPECT_EQ(u.send(b + 16380, 100, 1), E(VDEC_ERR_BADADDR_USER)) << "runs past the buffer";
    vdec_send_rec s{};
    s.milli_sec = 0;
    s.stream.len = 10;
    s.stream.addr = (u64)(uintptr_t)b;
    // The stream fields are filled in as for an ordinary send, so the null pointer error comes
    // from this flag.
    s.out_pic_info_null = 1;
    EXPECT_EQ(u.ioctl(VDEC_IOC_SEND_STREAM, &s), E(VDEC_ERR_NULL_PTR));
    ASSERT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.send(b, 10, 1), E(VDEC_ERR_NOT_PERM)) << "stopped";
    // 16294 bytes would not fit beside the reserve, yet the answer is the stopped state, so that
    // is checked before the fit.
    EXPECT_EQ(u.send(b, 16384 - 90, 1), E(VDEC_ERR_NOT_PERM));
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    // Sent without waiting, so it also shows that the refused sends above left the ring empty.
    EXPECT_EQ(u.send(b, 16384 - 90 - 32, 1, 0), 0) << "exactly the ring less the end codes and the reserve";
}

// The output picture of a send that displays.
TEST_F(VdecSendTest, OutputPictureChecks)
{
    User u;
    open_channel(u, 0, h264_attr(1920, 1080), true);
    uint8_t *b = u.p.alloc(64);
    struct Row {
        const char *what;
        vdec_out_pic_info o;
        // True when the send must fail with the illegal parameter code; false only rules that code
        // out.
        bool refused;
    };
    auto pic = [](u32 w, u32 h, u32 ws, u32 hs, u32 f, u32 size) {
        vdec_out_pic_info o{};
        o.width = w;
        o.height = h;
        o.width_stride = ws;
        o.height_stride = hs;
        o.pixel_format = f;
        o.buffer_size = size;
        return o;
    };
    // Format 1 needs width * height * 3 / 2 bytes, 1920 * 1080 * 3 / 2 = 3110400, and format 12
    // twice that. A stride of 0 is worked out from the size, and a given stride replaces it: 2048
    // * 1080 * 3 / 2 = 3317760. Rows about something other than the size pass a generous buffer
    // size, so a short buffer cannot be what refuses them.
    const Row rows[] = {
        {"3110400 needed, one byte less", pic(1920, 1080, 0, 0, 1, 3110399), true},
        {"3110400 given", pic(1920, 1080, 0, 0, 1, 3110400), false},
        {"odd height stride", pic(1920, 1080, 1920, 1081, 1, 1 << 23), true},
        {"one stride given, the other from the size", pic(1920, 1080, 2048, 0, 1, 2048 * 1080 * 3 / 2 - 1), true},
        {"one stride given, enough", pic(1920, 1080, 2048, 0, 1, 2048 * 1080 * 3 / 2), false},
        {"stride not aligned", pic(1920, 1080, 1921, 0, 1, 1 << 23), true},
        {"stride too large", pic(1920, 1080, 16400, 0, 1, 1u << 31), true},
        {"no size: strides still checked", pic(0, 0, 1921, 0, 1, 0), true},
        {"no size: sizes not compared", pic(0, 0, 0, 0, 1, 0), false},
        {"odd width", pic(1919, 1080, 0, 0, 1, 1 << 23), true},
        {"too wide", pic(4098, 1080, 0, 0, 1, 1u << 31), true},
        {"format 3", pic(1920, 1080, 0, 0, 3, 1u << 31), true},
        {"format 12", pic(1920, 1080, 0, 0, 12, 1920 * 1080 * 3), false},
        {"format 12 short", pic(1920, 1080, 0, 0, 12, 1920 * 1080 * 3 - 1), true},
        {"format 69 off chip type 4", pic(1920, 1080, 0, 0, 69, 1u << 31), true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vdec_send_rec s{};
        s.milli_sec = 0;
        s.stream.len = 10;
        s.stream.display = 1;
        s.stream.addr = (u64)(uintptr_t)b;
        s.out = r.o;
        // The same 64-byte buffer serves as stream and output. Only the size claimed in the row is
        // compared, and the paused worker never decodes into it.
        s.out.buffer_addr = (u64)(uintptr_t)b;
        long got = u.ioctl(VDEC_IOC_SEND_STREAM, &s);
        if (r.refused)
            EXPECT_EQ(got, E(VDEC_ERR_ILLEGAL_PARAM));
        else
            EXPECT_NE(got, E(VDEC_ERR_ILLEGAL_PARAM));
    }
}

// An event-mode channel whose first send is an end of stream: event 66 and
// nothing in the rings.
TEST_F(VdecSendTest, FirstEndOfStreamOfAnEventModeChannel)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    s32 id = fw_chan(0);
    SIM_EXPORT(tarnwyn_pause)(id, true);
    vdec_tandra_param t{0, 0, 0xABCDEF};
    // Set between create and start, so the channel is in event mode before its first send. The
    // third value, 0xABCDEF, must come back as the first eight bytes of the event's message.
    ASSERT_EQ(u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t), 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_EQ(u.send(nullptr, 0, 5, 0, 1), 0);
    int pid = u.p.task()->tgid;
    ASSERT_EQ(SIM_EXPORT(marlusk_test_count)(pid), 1);
    uint8_t ev[DVPP_SCHED_EVENT_SIZE];
    uint8_t msg[64];
    u32 dev = 9;
    // Returns the message length, 40 bytes, so the word read at offset 36 is its last.
    ASSERT_EQ(SIM_EXPORT(marlusk_test_take)(pid, ev, &dev, msg, sizeof(msg)), 40);
    u32 id_word, sub;
    memcpy(&id_word, ev + DVPP_EVENT_ID_OFF, 4);
    memcpy(&sub, ev + DVPP_EVENT_SUBID_OFF, 4);
    EXPECT_EQ(id_word, 1u);
    EXPECT_EQ(sub, 66u);
    u64 ud;
    memcpy(&ud, msg, 8);
    EXPECT_EQ(ud, 0xABCDEFu);
    u32 usr;
    memcpy(&usr, msg + 36, 4);
    EXPECT_EQ(usr, 7u);
    EXPECT_EQ(read(0).r, E(VDEC_ERR_BUF_EMPTY)) << "nothing entered the rings";
}

// A 32-bit caller's send: the upper half of the stream address is junk and
// is cleared before the send uses it.
TEST_F(VdecSendTest, CompatSendWidensTheStreamAddress)
{
    User u;
    s32 id = open_channel(u, 0, h264_attr(), false);
    void *mem = aligned_alloc(4096, 4096);
    for (int i = 0; i < 4096; i++)
        ((uint8_t *)mem)[i] = (uint8_t)(i * 7);
    u.p.enter();
    // Has to lie below 4 GB so that the lower half of the address alone still names the buffer.
    const unsigned long low = 0x30000000ul;
    ASSERT_EQ(sim_user_map_fixed(low, mem, 4096), 0);
    vdec_send_rec s{};
    s.milli_sec = -1;
    s.stream.len = 3000;
    s.stream.pts = 42;
    s.stream.addr = 0xDEADBEEF00000000ull | low;
    uint8_t *rec = u.p.alloc(4096);
    memcpy(rec, &s, sizeof(s));
    // Calls the 32-bit entry point directly, so the record must already lie in the caller's
    // memory; hence the copy into rec.
    EXPECT_EQ(u.f->f_op->compat_ioctl(u.f, VDEC_IOC_SEND_STREAM, (unsigned long)rec), 0);
    ASSERT_TRUE(fw_settled(id));
    std::vector<Unit> units = take_units(id);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].data == std::vector<uint8_t>((uint8_t *)mem, (uint8_t *)mem + 3000));
    memcpy(rec, &s, sizeof(s));
    EXPECT_EQ(u.ioctl(VDEC_IOC_SEND_STREAM, &s), E(VDEC_ERR_BADADDR_USER)) << "a 64-bit caller's address as it is";
    // The channel goes before the mapping and its memory, so nothing can still refer to them when
    // they are freed.
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    // The mapping was made inside this process, so it is entered again to remove it.
    u.p.enter();
    sim_user_unmap_fixed(low);
    free(mem);
}

}  // namespace
