// The broker's test fixture: the media stack with the media common module,
// the event scheduler, the SVM attribute service (whose regions stand for
// the device-shared memory of a process), the device manager and
// virtual-device manager stand-ins, and the broker. User processes open
// "/dev/pngd" and issue its commands with records through their own memory.
#ifndef MEDIA_GALVREN_TESTS_PNGD_FIXTURE_H
#define MEDIA_GALVREN_TESTS_PNGD_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "cadwenor.h"
#include "engine_fixture.h"
#include "galvren.h"
#include "marlusk.h"
#include "sim_wait.h"
#include "svmattr.h"

namespace pngdtest {

using mediatest::UserProcess;

// One event as the event scheduler queued it.
struct Event {
    u32 dev = 0;
    u32 pid = 0;
    u32 id = 0;
    u32 sub = 0;
    u32 msg_len = 0;
    u64 user_data = 0;
    s32 usr_chn = 0;
    bool rest_zero = true;  // every other byte of record and message is 0
};

class PngdTest : public mediatest::EngineTest {
protected:
    PngdTest()
    {
        channel_module_.clear();
        pre_modules_.insert(pre_modules_.end(), {"svmattr", "cadwenor", "vdevmgr"});
    }
    void SetUp() override
    {
        mediatest::EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        load("marlusk");
        if (log_level_ >= 0) {
            ASSERT_GT(sim_write_file("/proc/umap/logmpp", "all=" + std::to_string(log_level_) + "\n"), 0);
        }
        if (load_pngd_)
            load("galvren", pngd_params_);
    }
    void create_engine() override {}

    // A process with "/dev/pngd" open.
    struct User {
        UserProcess p;
        struct file *f = nullptr;
        explicit User(const char *comm = "pngd_user") : p(comm) { f = p.open("/dev/pngd"); }
        ~User() { SIM_EXPORT(svmattr_clear_process)(pid()); }
        u32 pid() const { return (u32)p.task()->tgid; }
        // Device-shared memory of the process.
        uint8_t *shared(size_t len)
        {
            uint8_t *b = p.alloc(len);
            EXPECT_EQ(SIM_EXPORT(svmattr_add_region)(pid(), (u64)(uintptr_t)b, (len + 4095) & ~(size_t)4095, 1), 0);
            return b;
        }
        template <typename T>
        long ioctl(unsigned cmd, T *rec)
        {
            return p.ioctl(f, cmd, rec);
        }
        long cmd(unsigned cmd, unsigned long arg = 0)
        {
            p.enter();
            return sim_ioctl(f, cmd, arg);
        }
        long create(u32 chn, s32 usr_chn = 7, u32 mode = 0)
        {
            pngd_create_rec r{};
            r.interface_mode = mode;
            r.chn = chn;
            r.usr_chn_id = usr_chn;
            for (int i = 0; i < 40; i++)
                r.attr[i] = (u8)(i + 1);
            return ioctl(PNGD_IOC_CREATE_CHN, &r);
        }
        long destroy() { return cmd(PNGD_IOC_DESTROY_CHN); }
        long send(const pngd_send_rec &s)
        {
            pngd_send_rec r = s;
            return ioctl(PNGD_IOC_SEND_STREAM, &r);
        }
        long get(s32 ms, void *pic_dst, void *stream_dst)
        {
            pngd_get_rec g{};
            g.milli_sec = ms;
            g.pic_addr = (u64)(uintptr_t)pic_dst;
            g.stream_addr = (u64)(uintptr_t)stream_dst;
            return ioctl(PNGD_IOC_GET_IMAGE, &g);
        }
        long tandra(u32 flag, u64 user_data)
        {
            pngd_tandra_rec t{};
            t.event_flag = flag;
            t.user_data = user_data;
            return ioctl(PNGD_IOC_SET_TANDRA, &t);
        }
    };

    // A send record naming `stream` (len bytes) and `pic` (size bytes),
    // its pass-through words marked by `tag`.
    static pngd_send_rec send_rec(const void *stream, u32 len, const void *pic, u32 size, u64 tag, s32 ms = -1)
    {
        pngd_send_rec s{};
        s.milli_sec = ms;
        s.stream.word0 = tag;
        s.stream.addr = (u64)(uintptr_t)stream;
        s.stream.len = len;
        s.stream.reserved = (u32)tag ^ 0x5A5A5A5Au;
        s.stream.word3 = tag * 3;
        s.stream.word4 = ~tag;
        s.pic.addr = (u64)(uintptr_t)pic;
        s.pic.size = size;
        s.pic.reserved = (u32)tag + 1;
        s.pic.word2 = tag << 8;
        s.pic.word3 = tag ^ 0xFFFF;
        return s;
    }

    // The oldest event queued for `pid`, if any.
    static bool take_event(u32 pid, Event *e)
    {
        u8 rec[DVPP_SCHED_EVENT_SIZE];
        u8 msg[64];
        u32 dev = 0;
        int n = SIM_EXPORT(marlusk_test_take)((int)pid, rec, &dev, msg, sizeof(msg));
        if (n < 0)
            return false;
        *e = Event{};
        e->dev = dev;
        memcpy(&e->pid, rec + DVPP_EVENT_PID_OFF, 4);
        memcpy(&e->id, rec + DVPP_EVENT_ID_OFF, 4);
        memcpy(&e->sub, rec + DVPP_EVENT_SUBID_OFF, 4);
        memcpy(&e->msg_len, rec + DVPP_EVENT_MSG_LEN_OFF, 4);
        memcpy(&e->user_data, msg, 8);
        memcpy(&e->usr_chn, msg + 36, 4);
        for (int i = 0; i < DVPP_SCHED_EVENT_SIZE; i++) {
            bool field = (i >= 8 && i < 12) || (i >= 20 && i < 28) || (i >= 32 && i < 36) || (i >= 40 && i < 48);
            if (!field && rec[i] != 0)
                e->rest_zero = false;
        }
        for (int i = 8; i < 36 && i < n; i++)
            if (msg[i] != 0)
                e->rest_zero = false;
        if (n != 40)
            e->rest_zero = false;
        return true;
    }
    static int event_count(u32 pid) { return SIM_EXPORT(marlusk_test_count)((int)pid); }

    static std::string proc()
    {
        std::string s;
        EXPECT_EQ(sim_read_file("/proc/umap/pngd", &s), 0);
        return s;
    }

    std::string pngd_params_;
    bool load_pngd_ = true;
    int log_level_ = -1;  // the media log level of every module, when set
};

}  // namespace pngdtest

#endif
