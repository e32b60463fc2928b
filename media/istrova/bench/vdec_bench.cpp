// Benchmarks of the decoder's intake, in real time: frame-mode sends of
// synthetic access units with the firmware model pulling them, beside a
// plain memcpy of the same units into a ring of the same size (the peer);
// and the channel state query beside a command that does nothing but pass
// the gate.
#include <benchmark/benchmark.h>

// The stack next: the standard library its test support pulls in comes
// before the kernel layer's macros.
#include "vdec_stack.h"

#include <cstdint>
#include <cstring>
#include <vector>


#include <linux/fs.h>

#include "istrova.h"

namespace {

constexpr u32 kRing = 1 << 20;
constexpr int kUnits = 64;

struct Env {
    hw_media_desc *desc = nullptr;
    struct task_struct *task = nullptr;
    struct file *f = nullptr;
    uint8_t *user = nullptr;  // the units, then one page of records
    std::vector<u32> lens;
    std::vector<u32> offs;
    size_t total = 0;
    bool ok = false;
};

Env &env()
{
    static Env e;
    static bool done = false;
    if (done)
        return e;
    done = true;
    sim_time_set_mode(SIM_TIME_REAL);
    e.task = vdecstack::load(&e.desc, "vdec_bench");
    if (!e.task)
        return e;
    for (int i = 0; i < kUnits; i++) {
        e.offs.push_back((u32)e.total);
        e.lens.push_back(2000 + (u32)(i * 7919) % 14000);
        e.total += e.lens.back();
    }
    size_t size = (e.total + 4096 + 4095) & ~(size_t)4095;
    e.user = (uint8_t *)aligned_alloc(4096, size);
    for (size_t i = 0; i < size; i++)
        e.user[i] = (uint8_t)(i * 131 + (i >> 7));
    sim_set_current(e.task);
    sim_user_map(e.user, size);
    int err = 0;
    e.f = sim_open("/dev/vdec", O_RDWR, &err);
    if (!e.f)
        return e;
    vdec_create_rec r{};
    r.attr.type = PT_H264;
    r.attr.stream_input_mode = 1;
    r.attr.pic_width = 1280;
    r.attr.pic_height = 720;
    r.attr.stream_buf_size = kRing - 212;  // a ring of exactly kRing bytes
    r.attr.ref_frame_num = 4;
    r.attr.temporal_mvp_enable = 1;
    r.attr.tmv_buf_size = 4096;
    uint8_t *rec = e.user + size - 4096;
    memcpy(rec, &r, sizeof(r));
    e.ok = sim_ioctl(e.f, VDEC_IOC_CREATE_CHN, (unsigned long)rec) == 0 &&
           sim_ioctl(e.f, VDEC_IOC_START_CHN, 0) == 0;
    return e;
}

void BM_FrameModeSends(benchmark::State &st)
{
    Env &e = env();
    if (!e.ok) {
        st.SkipWithError("no decoder channel");
        return;
    }
    sim_set_current(e.task);
    uint8_t *rec = e.user + ((e.total + 4096 + 4095) & ~(size_t)4095) - 4096;
    int i = 0;
    size_t bytes = 0;
    for (auto _ : st) {
        vdec_send_rec s{};
        s.milli_sec = -1;
        s.stream.len = e.lens[i];
        s.stream.pts = (u64)i;
        s.stream.end_of_frame = 1;
        s.stream.addr = (u64)(uintptr_t)(e.user + e.offs[i]);
        memcpy(rec, &s, sizeof(s));
        if (sim_ioctl(e.f, VDEC_IOC_SEND_STREAM, (unsigned long)rec) != 0) {
            st.SkipWithError("send refused");
            break;
        }
        bytes += e.lens[i];
        i = (i + 1) % kUnits;
    }
    st.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_FrameModeSends)->UseRealTime();

// The peer: the same units copied into a ring of the same size.
void BM_MemcpyIntoRing(benchmark::State &st)
{
    Env &e = env();
    if (!e.ok) {
        st.SkipWithError("no decoder channel");
        return;
    }
    std::vector<uint8_t> ring(kRing);
    u32 head = 0;
    int i = 0;
    size_t bytes = 0;
    for (auto _ : st) {
        u32 n = e.lens[i];
        u32 first = n < kRing - head ? n : kRing - head;
        memcpy(ring.data() + head, e.user + e.offs[i], first);
        memcpy(ring.data(), e.user + e.offs[i] + first, n - first);
        head = (head + n) % kRing;
        benchmark::DoNotOptimize(ring.data());
        bytes += n;
        i = (i + 1) % kUnits;
    }
    st.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_MemcpyIntoRing)->UseRealTime();

// One command on the channel's file, again and again.
void run_command(benchmark::State &st, unsigned cmd)
{
    Env &e = env();
    if (!e.ok) {
        st.SkipWithError("no decoder channel");
        return;
    }
    sim_set_current(e.task);
    uint8_t *rec = e.user + ((e.total + 4096 + 4095) & ~(size_t)4095) - 4096;
    for (auto _ : st)
        benchmark::DoNotOptimize(sim_ioctl(e.f, cmd, (unsigned long)rec));
}
void BM_StateQuery(benchmark::State &st) { run_command(st, VDEC_IOC_GET_CHN_STATE); }
BENCHMARK(BM_StateQuery);
// A command that does nothing but pass the gate.
void BM_NothingIoctl(benchmark::State &st) { run_command(st, VDEC_IOC_GET_DISPLAY_MODE); }
BENCHMARK(BM_NothingIoctl);

}  // namespace
