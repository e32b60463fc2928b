// Descriptor pairs passed between a sending and a receiving thread through
// a PNG channel, beside a POSIX message queue carrying the same 72-byte
// records between two threads in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <hw/media_desc.h>

#include <sim/kernel.h>

#include "pngd_stack.h"

#include <linux/fs.h>

#include "galvren.h"

namespace {

pngdstack::Stack g_stack;
struct file *g_file;
bool g_loaded;

// Loads the stack and creates channel 0 once for the process; later runs reuse both. The flag is
// set only after the last step, so a failed attempt is not taken for a loaded stack.
bool ensure_loaded()
{
    if (g_loaded)
        return true;
    if (!pngdstack::load(&g_stack, 4 * 4096, true))
        return false;
    sim_set_current(g_stack.task);
    int err = 0;
    g_file = sim_open("/dev/pngd", O_RDWR, &err);
    if (!g_file)
        return false;
    uint8_t *rec = g_stack.user;
    pngd_create_rec c{};
    c.chn = 0;
    memcpy(rec, &c, sizeof(c));
    if (sim_ioctl(g_file, PNGD_IOC_CREATE_CHN, (unsigned long)rec) != 0)
        return false;
    g_loaded = true;
    return true;
}

void BM_PngdChannelPairs(benchmark::State &state)
{
    if (!ensure_loaded()) {
        state.SkipWithError("stack not loaded");
        return;
    }
    uint8_t *u = g_stack.user;
    // The three records share the first page at 256-byte spacing, while stream and picture have a
    // page each. Sender and receiver thus never write the same bytes.
    uint8_t *send_rec = u, *get_rec = u + 256, *dst = u + 512, *stream = u + 4096, *pic = u + 8192;
    std::atomic<bool> stop{false};
    std::atomic<long> errors{0};
    std::thread receiver([&] {
        sim_set_current(g_stack.task);
        pngd_get_rec g{};
        // A finite wait lets the receiver return to the loop and see `stop` when nothing more is
        // sent.
        g.milli_sec = 20;
        g.pic_addr = (u64)(uintptr_t)dst;
        g.stream_addr = (u64)(uintptr_t)(dst + 64);
        memcpy(get_rec, &g, sizeof(g));
        while (!stop.load(std::memory_order_relaxed)) {
            long r = sim_ioctl(g_file, PNGD_IOC_GET_IMAGE, (unsigned long)get_rec);
            // An empty queue is a normal answer here. The cast through s32 sign-extends the code,
            // so that it compares equal to a negative long result.
            if (r != 0 && r != (long)(s32)PNGD_ERR_BUF_EMPTY)
                errors++;
        }
    });
    sim_set_current(g_stack.task);
    pngd_send_rec s{};
    s.milli_sec = -1;
    s.stream.addr = (u64)(uintptr_t)stream;
    s.stream.len = 1000;
    s.pic.addr = (u64)(uintptr_t)pic;
    s.pic.size = 4096;
    memcpy(send_rec, &s, sizeof(s));
    for (auto _ : state)
        if (sim_ioctl(g_file, PNGD_IOC_SEND_STREAM, (unsigned long)send_rec) != 0)
            errors++;
    stop = true;
    // The join must precede the drain below, which reuses get_rec and dst from this thread.
    receiver.join();
    // What is still queued goes before the next run.
    pngd_get_rec g{};
    g.pic_addr = (u64)(uintptr_t)dst;
    g.stream_addr = (u64)(uintptr_t)(dst + 64);
    memcpy(get_rec, &g, sizeof(g));
    while (sim_ioctl(g_file, PNGD_IOC_GET_IMAGE, (unsigned long)get_rec) == 0)
        ;
    if (errors)
        state.SkipWithError("a command failed");
    // One item is one accepted send; the drain after the loop is not timed.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PngdChannelPairs)->UseRealTime();

void BM_PosixQueuePairs(benchmark::State &state)
{
    // The process id keeps parallel runs apart, and the unlink below removes a leftover queue of
    // the same name, whose old attributes mq_open would otherwise keep.
    std::string name = "/pngd_bench_" + std::to_string(getpid());
    struct mq_attr attr{};
    // The queue is opened in blocking mode, so once ten messages wait, mq_send blocks until the
    // receiver takes one.
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 72;
    mq_unlink(name.c_str());
    mqd_t q = mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attr);
    if (q == (mqd_t)-1) {
        state.SkipWithError("no message queue");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        char buf[72];
        while (!stop.load(std::memory_order_relaxed)) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            ts.tv_nsec += 20000000;
            // The deadline is absolute and tv_nsec must stay below one second. For example,
            // 990000000 + 20000000 becomes one more second and 10000000 ns.
            if (ts.tv_nsec >= 1000000000) {
                ts.tv_sec++;
                ts.tv_nsec -= 1000000000;
            }
            (void)mq_timedreceive(q, buf, sizeof(buf), nullptr, &ts);
        }
    });
    char rec[72] = {1, 2, 3};
    for (auto _ : state)
        (void)mq_send(q, rec, sizeof(rec), 0);
    // The receiver notices this after its current wait of at most about 20 ms. Messages still
    // queued vanish with the queue once it is closed and unlinked.
    stop = true;
    receiver.join();
    mq_close(q);
    mq_unlink(name.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PosixQueuePairs)->UseRealTime();

}  // namespace
