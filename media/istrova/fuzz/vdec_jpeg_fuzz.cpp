// Fuzzes the JPEG side of the decoder with any file as a picture:
//  - through the loaded JPEG decoder's export table, on a decode context
//    taken with slot 2: the picture-info parse (slot 1), the full parse in
//    both modes (slot 0) and the EOI search (slot 11), with the packet and
//    its eight trailing bytes placed in a ring of exactly that size, split
//    at any point, so that any read beyond them leaves the allocation;
//  - through "/dev/vdec": the same bytes sent on a payload-26 channel as a
//    picture whose eight spare bytes end its device-shared memory, with any
//    orientation, output format and an output buffer of the size the
//    picture needs or one byte short, then fetched with get image (and
//    turned frames given back), or ended by a reset or a destroy while it
//    may still be in flight.
// Answers must be the documented ones. After each input nothing of the
// picture is left: no kernel mapping of the process's memory, no
// before-rotate buffer, no frame to fetch.
//
// Input: byte 0 the ring split (scaled to the packet; its low three bits
// 6 and 7 end the picture by a reset or a destroy), byte 1 the output
// format selector (low nibble), the orientation and a one-byte-short
// output (high nibble), then the file.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <hw/chipregs.h>
#include <hw/jpegd_core.h>
#include <hw/media_desc.h>

#include "engine_fixture.h"
#include "istrova.h"
#include "jpegd_ctx.h"
#include "jpegd_model.h"
#include "fuzz/jpeg_fuzz_input.h"
#include "mtest_sysdeps.h"
#include "ulvaris.h"
#include "vestrom.h"

#include <sim/fuzz.h>
#include <sim/kernel.h>
#include <sim/user_fixed.h>

#include <linux/acpi.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/share_pool.h>

namespace {

constexpr uint64_t kDec = 0x7C000000, kTop = 0x7C100000, kCvdr = 0x7C200000;
constexpr uint32_t kSid = 0x10;
constexpr unsigned kIrqBase = 600, kCores = 2;
// Device-shared memory of the process: the window of device 0, above what
// the modules allocate there themselves.
constexpr uint64_t kShared = (1ull << 47) - (1ull << 44) + (1ull << 32);
constexpr u32 kChn = 0;

hw_media_desc *g_desc;
hw_jpegd *g_model;
mediatest::SmmuPort g_smmu;
struct task_struct *g_task;
struct file *g_file;
uint8_t *g_user;  // a page of the process's memory: the records
void **g_table;
int g_pid;
int g_k2u_chn;  // the channel's own kernel memory mapped into the process
u64 g_inputs;

template <typename T>
T *sym(const char *name)
{
    T *p = (T *)__symbol_get(name);
    if (p)
        __symbol_put(name);
    return p;
}

bool fail(const char *what)
{
    fprintf(stderr, "jpeg fuzz: %s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

long ioctl(unsigned cmd, const void *rec, size_t len)
{
    sim_set_current(g_task);
    memset(g_user, 0, 1024);
    if (rec)
        memcpy(g_user, rec, len);
    return sim_ioctl(g_file, cmd, (unsigned long)g_user);
}

bool open_channel()
{
    vdec_create_rec r{};
    r.chn = kChn;
    r.attr.type = PT_JPEG;
    r.attr.stream_input_mode = 1;
    r.attr.pic_width = 4096;
    r.attr.pic_height = 4096;
    r.attr.stream_buf_size = 57600;
    r.attr.ref_frame_num = 4;
    if (ioctl(VDEC_IOC_CREATE_CHN, &r, sizeof(r)) != 0)
        return false;
    return ioctl(VDEC_IOC_START_CHN, nullptr, 0) == 0;
}

bool load()
{
    sim_reset();
    // Pictures finish on the core model's thread: the clock is the host's.
    sim_time_set_mode(SIM_TIME_REAL);
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    g_desc = new hw_media_desc;
    hw_media_desc &d = *g_desc;
    d.iommu();
    d.media(1);
    d.chip(0);
    d.subsys(0, 0);
    d.subctl(0, 0);
    d.sche(0, 0, 0);
    d.smmu(0, 0, 0, kSid);
    g_model = mediatest::place_jpegd(d, {kDec, kTop, kCvdr, kCores, kIrqBase});
    if (!g_model)
        return fail("no core model");
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "svmattr", "cadwenor", "vdevmgr", "yorbane",
                          "quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris"})
        if (sim_module_load(m) != 0)
            return fail(m);
    sym<decltype(mtest_devinfo_set)>("mtest_devinfo_set")(0, 4, 0, 1, 4, 0xF0);
    auto table_of = sym<void *(u32)>("cmpi_get_module_func_by_id");
    auto set_num = (int (*)(u32))((void **)table_of(QM_ID_SYS))[SYS_SET_DEVICE_NUM];
    if (!set_num || set_num(1) != 0)
        return fail("device number not set");
    if (sim_of_load_string(d.text().c_str()) != 0)
        return fail("description refused");
    g_smmu.path = "/iommu";
    for (const char *m : {"kaspind", "zelbrin", "marlusk", "tarnwyn"})
        if (sim_module_load(m) != 0)
            return fail(m);
    for (unsigned i = 0; i < kCores; i++)
        hw_jpegd_set_dma(g_model, i, mediatest::smmu_dma, &g_smmu, kSid);
    for (const char *m : {"vestrom", "kaspind_vf_engines_tmod", "istrova"})
        if (sim_module_load(m) != 0)
            return fail(m);
    g_table = (void **)table_of(QM_ID_JPEGD);
    if (!g_table)
        return fail("no export table");
    sim_task_desc td;
    td.comm = "jpeg_fuzz";
    g_task = sim_task_create(td);
    if (!g_task)
        return fail("no process");
    sim_set_current(g_task);
    g_pid = g_task->tgid;
    g_user = (uint8_t *)aligned_alloc(4096, 4096);
    memset(g_user, 0, 4096);
    sim_user_map(g_user, 4096);
    int err = 0;
    g_file = sim_open("/dev/vdec", O_RDWR, &err);
    if (!g_file || !open_channel())
        return fail("no JPEG channel on /dev/vdec");
    g_k2u_chn = sim_sp_k2u_count(g_pid);
    return true;
}

void unload()
{
    if (g_file) {
        sim_set_current(g_task);
        sim_close(g_file);
    }
    g_file = nullptr;
    // The modules go before the core model their registers live in.
    sim_run_pending();
    for (const char *m : {"istrova", "kaspind_vf_engines_tmod", "vestrom", "tarnwyn", "marlusk", "zelbrin", "kaspind"})
        sim_module_unload(m);
    hw_jpegd_destroy(g_model);
    g_model = nullptr;
    sim_reset();
    delete g_desc;
    g_desc = nullptr;
    free(g_user);
    g_user = nullptr;
    acpi_disabled = 0;
}

// Waits, with a generous real-time deadline, for what the JPEG thread
// finishes after a picture's frame is out.
template <class Pred>
bool settles(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

[[noreturn]] void die(const char *what, long v = 0)
{
    fprintf(stderr, "jpeg fuzz: %s (%ld, 0x%lx)\n", what, v, (unsigned long)v);
    abort();
}

// The export table's slots on a decode context of its own, over a ring of
// exactly the packet and its trailer.
void through_slots(const uint8_t *file, size_t n, uint8_t split_sel, u32 out_format)
{
    auto get = (decltype(&jpegd_get_handle))g_table[JPEGD_GET_HANDLE];
    auto rel = (decltype(&jpegd_release_handle))g_table[JPEGD_RELEASE_HANDLE];
    auto parse = (decltype(&jpegd_dec_parse))g_table[JPEGD_DEC_PARSE];
    auto frame = (decltype(&jpegd_dec_frame))g_table[JPEGD_DEC_FRAME];
    auto eoi = (decltype(&jpegd_check_eoi))g_table[JPEGD_CHECK_EOI];
    if (!get || !rel || !parse || !frame || !eoi)
        die("a slot of the export table is missing");
    // Channel 1 of device 0 names the pool; the channel itself need not
    // exist. The vdec channel's pictures may hold the other contexts.
    struct jpegd_dec_ctx *h = get(1, 0);
    if (!h)
        return;
    jpegfuzz::Ring ring(file, n, split_sel);
    ring.point(h, out_format);
    s32 r = parse(h);
    if (r != 0 && r != -1 && r != -2)
        die("slot 1 answered", r);
    for (u32 mode = 0; mode < 2; mode++) {
        r = frame(h, mode);
        if (r != 0 && r != -1 && r != -2)
            die("slot 0 answered", r);
    }
    h->vir_addr = 0;
    h->vpu_config.ring_start = h->vpu_config.ring_end = 0;
    rel(h, 1);
    std::vector<uint8_t> lin = ring.linear();
    u32 e = eoi(lin.data(), (u32)lin.size());
    if (!jpegfuzz::eoi_answer_ok(lin, e))
        die("slot 11 answered", e);
}

// Output bytes a picture of w x h needs in format f.
size_t need(u32 w, u32 h, u32 f)
{
    size_t W = (w + 63) / 64 * 64, H = (h + 15) / 16 * 16;
    switch (f) {
    case 0: return W * H;
    case 3: case 4: case 1000: case 1001: return W * H * 2;
    case 5: case 6: return W * H * 3;
    default: return W * H * 3 / 2;
    }
}

// A range of pages mapped into the process in its device-shared window.
struct Shared {
    uint64_t uva = 0;
    uint8_t *host = nullptr;
    size_t size = 0;
    Shared(uint64_t at, size_t len) : size((len + 4095) & ~(size_t)4095)
    {
        host = (uint8_t *)aligned_alloc(4096, size);
        memset(host, 0, size);
        sim_set_current(g_task);
        if (sim_user_map_fixed(at, host, size) == 0)
            uva = at;
    }
    ~Shared()
    {
        sim_set_current(g_task);
        if (uva)
            sim_user_unmap_fixed(uva);
        free(host);
    }
};

// What ends the picture: get image, or a reset or a destroy while it may
// still be in flight.
enum ending { BY_GET, BY_RESET, BY_DESTROY };

void stop_and(unsigned cmd)
{
    sim_set_current(g_task);
    (void)sim_ioctl(g_file, VDEC_IOC_STOP_CHN, 0);
    long r = sim_ioctl(g_file, cmd, 0);
    if (r != 0)
        die(cmd == VDEC_IOC_RESET_CHN ? "reset refused" : "destroy refused", r);
    if (cmd == VDEC_IOC_DESTROY_CHN) {
        if (!open_channel())
            die("the channel is not created again");
    } else {
        (void)sim_ioctl(g_file, VDEC_IOC_START_CHN, 0);
    }
}

void through_vdec(const uint8_t *file, size_t n, u32 out_format, u32 orientation, bool short_out, ending end)
{
    // The picture's width and height from its frame header, when it has
    // one that is easy to find; else a small size.
    u32 w = 64, h = 48;
    for (size_t i = 0; i + 8 < n; i++)
        if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) {
            h = (u32)file[i + 5] << 8 | file[i + 6];
            w = (u32)file[i + 7] << 8 | file[i + 8];
            break;
        }
    if (w < 1 || h < 1 || w > 4096 || h > 4096)
        w = 64, h = 48;
    // The packet ends its memory: the 8 spare bytes are the last ones.
    Shared s(kShared, n + 8);
    if (!s.uva)
        die("no device-shared memory");
    size_t at = s.size - 8 - n;
    memcpy(s.host + at, file, n);
    size_t out_len = need(w, h, out_format ? out_format : 1);
    if (short_out && out_len > 1)
        out_len--;
    Shared o(kShared + s.size + 4096, out_len);
    if (!o.uva)
        die("no output memory");
    vdec_send_rec r{};
    r.milli_sec = -1;
    r.stream.len = (u32)n;
    r.stream.pts = ++g_inputs;
    r.stream.end_of_frame = 1;
    r.stream.addr = s.uva + at;
    r.out.width = w;
    r.out.height = h;
    r.out.width_stride = (w + 63) / 64 * 64;
    r.out.height_stride = (h + 15) / 16 * 16;
    r.out.pixel_format = out_format;
    r.out.buffer_addr = o.uva;
    r.out.buffer_size = (u32)out_len;
    r.orientation = orientation;
    long sr = ioctl(VDEC_IOC_SEND_STREAM, &r, sizeof(r));
    if (sr == 0 && end != BY_GET) {
        stop_and(end == BY_RESET ? VDEC_IOC_RESET_CHN : VDEC_IOC_DESTROY_CHN);
    } else if (sr == 0) {
        vdec_get_image_rec g{};
        g.milli_sec = 30000;
        g.pic_info_addr = (u64)(uintptr_t)(g_user + 1024);
        g.frame_info_addr = (u64)(uintptr_t)(g_user + 1024 + 352);
        g.ext_info_addr = (u64)(uintptr_t)(g_user + 1024 + 392);
        sim_set_current(g_task);
        memset(g_user + 1024, 0, 488);
        memcpy(g_user, &g, sizeof(g));
        long gr = sim_ioctl(g_file, VDEC_IOC_GET_IMAGE, (unsigned long)g_user);
        if (gr != 0)
            die("no frame for a picture sent", gr);
        u32 result;
        u64 pts, inner;
        memcpy(&result, g_user + 1024 + 256, 4);
        memcpy(&pts, g_user + 1024 + 240, 8);
        memcpy(&inner, g_user + 1024 + 192, 8);
        if (result != 0 && result != 1 && result != 4 && result != 5)
            die("frame result", result);
        if (pts != g_inputs)
            die("frame of another picture", (long)pts);
        if (inner) {
            uint8_t rec[352];
            memcpy(rec, g_user + 1024, 352);
            if (ioctl(VDEC_IOC_RELEASE_INNER_IMAGE, rec, sizeof(rec)) != 0)
                die("the turned frame's buffer not taken back");
        }
    } else if (((u32)sr & 0xFFFF0000u) != 0xA0050000u) {
        die("send answered", sr);
    }
    // Nothing of the picture stays mapped once the JPEG thread is done.
    if (!settles([] { return sim_sp_u2k_count(g_pid) == 0; }))
        die("the picture is still mapped", sim_sp_u2k_count(g_pid));
    if (!settles([] { return sim_sp_k2u_count(g_pid) == g_k2u_chn; }))
        die("a before-rotate buffer is still mapped", sim_sp_k2u_count(g_pid) - g_k2u_chn);
}

void expect_no_frame()
{
    vdec_get_image_rec g{};
    g.milli_sec = 0;
    g.pic_info_addr = (u64)(uintptr_t)(g_user + 1024);
    g.frame_info_addr = (u64)(uintptr_t)(g_user + 1024 + 352);
    g.ext_info_addr = (u64)(uintptr_t)(g_user + 1024 + 392);
    long r = ioctl(VDEC_IOC_GET_IMAGE, &g, sizeof(g));
    if (r != (long)(s32)VDEC_ERR_BUF_EMPTY)
        die("a frame is left", r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    jpegfuzz::Input in;
    if (!jpegfuzz::split_input(data, size, &in) || in.len < 1 || !g_file)
        return 0;
    static const u32 formats[] = {1, 2, 0, 3, 4, 5, 6, 1000, 1001, 10000, 7, 1, 2, 1, 2, 1};
    const uint8_t *file = in.file;
    size_t n = in.len;
    u32 fmt = formats[in.selector & 15];
    through_slots(file, n, in.split, fmt);
    u32 orientation = 1 + (in.selector >> 4) % 8;
    bool short_out = (in.selector >> 4) >= 8;
    ending end = (in.split & 7) == 6 ? BY_RESET : (in.split & 7) == 7 ? BY_DESTROY : BY_GET;
    through_vdec(file, n, fmt, orientation, short_out, end);
    expect_no_frame();
    return 0;
}
