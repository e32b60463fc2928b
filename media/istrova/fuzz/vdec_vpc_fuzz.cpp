// Fuzzes what the picture processor hands the decoder back: completions
// of the decoder's post-processing tasks with any contents (status word,
// source and destination descriptors, any other bytes), for any channel
// index, with or without a record or task, beside new pictures, get image,
// refused and failed task additions, the channel timer's sweep and resets,
// on a live channel that runs its own VPC channel.
//
// The picture processor is played here: module 7's add-task, queue-full,
// get-free and put-free slots serve one channel's 40 task records, and a
// task the decoder adds waits until the input completes it. Every record
// must come back to the free list exactly once per task (a second give-back
// or a foreign record aborts); after each input every waiting task is
// completed as it was queued, the channel is reset, and the frame store
// must show all 40 nodes free, no node on any other queue, no reference,
// no block counted.
//
// Input: records of 8 bytes: op, then seven argument bytes.
// The stack first: the standard library its test support pulls in comes
// before the kernel layer's macros.
#include "vdec_stack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hw/media_desc.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <linux/fs.h>

#include "dvpp_pic_info.h"
#include "istrova.h"
#include "tarnwyn.h"
#include "vdec_fuzz_channel.h"

namespace {

// The picture processor's export slots the decoder calls.
constexpr u32 kSlotAdd = 1, kSlotFull = 3, kSlotGetFree = 4, kSlotPutFree = 5;
constexpr u32 kErrParam = 0xA0078003u, kErrNullPtr = 0xA0078006u;
constexpr int kRecords = 40;
constexpr size_t kRecordLen = 64;

using namespace vdecfuzz;
vpc_qfbc_callback g_callback;  // the decoder's, as its tasks name it

// The task records of the played picture processor.
enum RecState { kFree, kTaken, kQueued };
struct Record {
    alignas(8) uint8_t bytes[kRecordLen];
    RecState state = kFree;
    uint8_t task[VPC_QFBC_TASK_SIZE];
};
Record g_rec[kRecords];
std::vector<int> g_queued;  // queued records, oldest first
u32 g_add_answer;           // what the next additions answer
int g_add_answers_left;

int record_of(const void *p)
{
    for (int i = 0; i < kRecords; i++)
        if (p == g_rec[i].bytes)
            return i;
    return -1;
}

[[noreturn]] void fault(const char *what, int rec)
{
    fprintf(stderr, "%s (record %d)\n", what, rec);
    abort();
}

s32 vpc_full(u32)
{
    for (const Record &r : g_rec)
        if (r.state == kFree)
            return 0;
    return 1;
}

void *vpc_get_free(u32)
{
    for (Record &r : g_rec)
        if (r.state == kFree) {
            r.state = kTaken;
            return r.bytes;
        }
    return nullptr;
}

s32 vpc_put_free(u32, void *p)
{
    int i = record_of(p);
    if (i < 0)
        fault("a record that is not the picture processor's came back", i);
    if (g_rec[i].state == kFree)
        fault("a record came back twice", i);
    if (g_rec[i].state == kQueued)
        fault("a queued task's record came back before its completion", i);
    g_rec[i].state = kFree;
    return 0;
}

s32 vpc_add(void *p, const void *task)
{
    int i = record_of(p);
    if (i < 0 || g_rec[i].state != kTaken)
        fault("a task added with a record not taken from the free list", i);
    if (!task)
        fault("a task added without its contents", i);
    if (g_add_answers_left > 0) {
        g_add_answers_left--;
        if (g_add_answer != 0)
            return (s32)g_add_answer;
    }
    memcpy(g_rec[i].task, task, VPC_QFBC_TASK_SIZE);
    u64 cb;
    memcpy(&cb, g_rec[i].task + VPC_QFBC_CALLBACK, 8);
    if (!cb)
        fault("a task without its completion callback", i);
    g_callback = (vpc_qfbc_callback)(uintptr_t)cb;
    g_rec[i].state = kQueued;
    g_queued.push_back(i);
    return 0;
}

bool load()
{
    for (Record &r : g_rec)
        r.state = kFree;
    g_queued.clear();
    g_callback = nullptr;
    g_add_answers_left = 0;
    g_task = vdecstack::load(&g_desc, "vdec_vpc_fuzz");
    if (!g_task)
        return false;
    // The channel layer's task slots give way to this program's, which
    // plays the picture processor's side of the tasks; its channel slots
    // stay.
    auto table_of = vdecstack::sym<void *(u32)>("cmpi_get_module_func_by_id");
    void **t = table_of ? (void **)table_of(QM_ID_VPC) : nullptr;
    if (!t) {
        fprintf(stderr, "no module 7\n");
        return false;
    }
    t[kSlotAdd] = (void *)vpc_add;
    t[kSlotFull] = (void *)vpc_full;
    t[kSlotGetFree] = (void *)vpc_get_free;
    t[kSlotPutFree] = (void *)vpc_put_free;
    return open_device();
}

void unload() { close_device(); }

// A picture the firmware decoded into a block it was lent: the request
// (with the out buffer the picture goes to), then its image record at
// event 5. The decoder queues its task at once.
void new_picture(const uint8_t *a)
{
    check(((vfmw_is_frame_available_fn)g_fi.is_frame_available)(g_fw));
    struct vfmw_frame_req req;
    memset(&req, 0, sizeof(req));
    req.ref_num = 4;
    struct vdec_out_buf ob;
    memset(&ob, 0, sizeof(ob));
    static const u32 formats[] = {1, 2, 12, 13, 69, 70, 0, 1000};
    ob.pixel_format = formats[a[1] % 8];
    ob.display = (a[2] & 3) != 0;
    ob.buffer_addr = 0x40000000ull + (u64)a[3] * 0x100000ull;
    ob.buffer_size = (a[2] & 4) ? u32of(a + 4) : 320 * 240 * 3;
    ob.pts = a[7];
    memcpy(req.out_buf, &ob, sizeof(ob) < sizeof(req.out_buf) ? sizeof(ob) : sizeof(req.out_buf));
    int r = ((vfmw_alloc_frame_fn)g_fi.alloc_frame)(g_fw, &req, 320, 240, 8);
    check(r);
    if (r != 0)
        return;
    struct vfmw_image img;
    memset(&img, 0, sizeof(img));
    img.luma_addr = req.pic_addr;
    img.chroma_addr = req.pic_addr + 320 * 240;
    img.decoded_width = img.width = 320;
    img.decoded_height = img.height = 240;
    img.luma_stride = img.chroma_stride = 320;
    img.luma_bit_depth = img.chroma_bit_depth = 8;
    img.pts = a[7];
    if (g_queue(g_fw, &img) == 0)
        check(g_raise(g_fw, 5, nullptr, 0));
}

// Completes queued task `k` with `task` through the decoder's callback for
// channel `chn`; `with_record` and `with_task` leave either out. A call
// the callback refuses (no record, no task, no such channel) gives nothing
// back, and the played processor takes its record back itself.
void complete(size_t k, uint8_t *task, u32 chn, bool with_record, bool with_task)
{
    int i = g_queued[k];
    g_queued.erase(g_queued.begin() + (long)k);
    g_rec[i].state = kTaken;  // in the callback's hands
    g_callback(VPC_QFBC_CALLER_VDEC, 0, chn, with_record ? g_rec[i].bytes : nullptr, with_task ? task : nullptr);
    bool refused = !with_record || !with_task || chn >= VDEC_MAX_CHN_NUM;
    if (refused) {
        // The task still waits: the processor completes it properly later.
        if (g_rec[i].state == kFree)
            fault("a refused completion gave its record back", i);
        g_rec[i].state = kQueued;
        g_queued.insert(g_queued.begin() + (long)k, i);
    } else if (g_rec[i].state != kFree) {
        fault("a completion kept its record", i);
    }
}

// Every waiting task completes as it was queued.
void complete_all()
{
    while (!g_queued.empty()) {
        int i = g_queued.front();
        u32 st = 1;
        memcpy(g_rec[i].task + VPC_QFBC_STATUS, &st, 4);
        complete(0, g_rec[i].task, 0, true, true);
    }
}

// Get image without waiting into the process's buffers: its answer.
long get_image()
{
    vdec_get_image_rec g{};
    g.milli_sec = 0;
    g.pic_info_addr = (u64)(uintptr_t)(g_user + 4096);
    g.frame_info_addr = (u64)(uintptr_t)(g_user + 4096 + 352);
    g.ext_info_addr = (u64)(uintptr_t)(g_user + 4096 + 392);
    return ioctl(VDEC_IOC_GET_IMAGE, &g, sizeof(g));
}

// The frame store row of channel 0 in the decoder's listing: free, vfmw,
// vgs, vgs working, busy, user nodes, references, availability, blocks,
// their limit, post-processing blocks.
std::vector<long> frame_store()
{
    std::string s;
    if (sim_read_file("/proc/umap/vdec", &s) != 0)
        return {};
    size_t pos = s.find("VpcWorkingNode");
    if (pos == std::string::npos || (pos = s.find('\n', pos)) == std::string::npos)
        return {};
    for (pos++; pos < s.size() && s[pos] != '\n';) {
        long v[11];
        unsigned id;
        if (sscanf(s.c_str() + pos, "%u %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &id, &v[0], &v[1], &v[2], &v[3],
                   &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) == 12 &&
            id == 0)
            return std::vector<long>(v, v + 11);
        size_t end = s.find('\n', pos);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return {};
}

// Every task completed, stop and reset: every frame and record is back.
void reset_channel()
{
    complete_all();
    sim_set_current(g_task);
    sim_ioctl(g_file, VDEC_IOC_STOP_CHN, 0);
    check(sim_ioctl(g_file, VDEC_IOC_RESET_CHN, 0));
    complete_all();  // a task the reset's own pass queued
    std::vector<long> f = frame_store();
    bool clean = f.size() == 11 && f[0] == 40 && f[1] == 0 && f[2] == 0 && f[3] == 0 && f[4] == 0 && f[5] == 0 &&
                 f[6] == 0 && f[8] == 0 && f[10] == 0;
    if (!clean) {
        fprintf(stderr, "frame store after the reset:");
        for (long x : f)
            fprintf(stderr, " %ld", x);
        fprintf(stderr, "\n");
        abort();
    }
    for (int i = 0; i < kRecords; i++)
        if (g_rec[i].state != kFree)
            fault("a record not back after the reset", i);
    sim_ioctl(g_file, VDEC_IOC_START_CHN, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ensure_channel())
        abort();
    // The pools for 320x240 (a request records the size, a get image makes
    // them): the input's pictures are lent blocks from the start.
    struct vfmw_frame_req req0;
    memset(&req0, 0, sizeof(req0));
    req0.ref_num = 4;
    check(((vfmw_alloc_frame_fn)g_fi.alloc_frame)(g_fw, &req0, 320, 240, 8));
    check(get_image());
    // Two pictures wait for their completions from the start.
    static const uint8_t first[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    new_picture(first);
    new_picture(first);
    for (size_t at = 0; at + 8 <= size && at < 8 * 128; at += 8) {
        const uint8_t *a = data + at;
        switch (a[0] % 8) {
        case 0:
            new_picture(a);
            break;
        case 1: {
            // Two bytes of a queued task's contents rewritten.
            if (g_queued.empty())
                break;
            uint8_t *t = g_rec[g_queued[a[1] % g_queued.size()]].task;
            t[((u32)a[2] | (u32)a[3] << 8) % VPC_QFBC_TASK_SIZE] = a[4];
            t[((u32)a[5] | (u32)a[6] << 8) % VPC_QFBC_TASK_SIZE] = a[7];
            break;
        }
        case 2:
        case 3: {
            // A completion of a queued task: its status word, for a
            // channel, with or without record or task.
            if (g_queued.empty() || !g_callback)
                break;
            size_t k = a[1] % g_queued.size();
            uint8_t task[VPC_QFBC_TASK_SIZE];
            memcpy(task, g_rec[g_queued[k]].task, sizeof(task));
            static const u32 statuses[] = {1, 1, 2, 0, 3, 0xFFFFFFFFu, 1, 1};
            u32 st = (a[2] & 0x80) ? u32of(a + 3) : statuses[a[2] % 8];
            memcpy(task + VPC_QFBC_STATUS, &st, 4);
            u32 chn = 0;
            if ((a[7] & 0x30) == 0x10)
                chn = a[6];
            else if ((a[7] & 0x30) == 0x20)
                chn = 0x100u * a[6] + a[5];
            complete(k, task, chn, (a[7] & 15) != 1, (a[7] & 15) != 2);
            break;
        }
        case 4:
            check(get_image());
            break;
        case 5: {
            // What the next additions answer: taken, refused, or not queued.
            static const u32 answers[] = {0, kErrParam, kErrNullPtr, 0xA0078001u, (u32)-1};
            g_add_answer = answers[a[1] % 5];
            g_add_answers_left = a[2] % 4;
            break;
        }
        case 6:
            // The channel timer's sweep submits what waits.
            sim_time_advance_ms(1 + a[1] % 8);
            break;
        default:
            if (a[1] % 4 == 0)
                reset_channel();
            break;
        }
    }
    reset_channel();
    g_add_answers_left = 0;
    return 0;
}
