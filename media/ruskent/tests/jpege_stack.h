// The JPEG encoder's stack for programs that run without a test of the
// framework (fuzz targets, benchmarks) and for the test fixture: the media
// stack with the media common module over a one-chip description, the
// media SMMU, the channel scheduler, JPEG encoder core models whose
// windows the description names, the video encoder's JPEG road
// (mtest_venc) and the JPEG encoder module; a user process to act as, and
// pictures placed in its memory.
#ifndef MEDIA_RUSKENT_TESTS_JPEGE_STACK_H
#define MEDIA_RUSKENT_TESTS_JPEGE_STACK_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <hw/jpege_core.h>
#include <hw/media_desc.h>
#include <sim/user_fixed.h>

#include "engine_fixture.h"
#include "mtest_sysdeps.h"
#include "mtest_venc.h"
#include "ruskent.h"
#include "ulvaris.h"

namespace jpegetest {

// A picture of one of the encoder's formats with tight rows, and its
// planes split out for comparison.
struct Picture {
    u32 fmt = 1;
    u32 w = 0, h = 0;
    std::vector<uint8_t> raw;  // plane 0 then plane 1 (formats 1, 2)
    std::vector<uint8_t> y, cb, cr;  // planar, chroma at its sampled size
    u32 cw = 0, ch = 0;
};

// Places a picture into `buf` of the process's memory (rows on 16 bytes;
// at least picture_bytes(p)) and fills its descriptor.
inline u32 picture_stride(const Picture &p) { return ((p.fmt >= 7 ? p.cw * 4 : p.w) + 15) & ~15u; }
inline size_t picture_bytes(const Picture &p)
{
    size_t rows = p.h + (p.fmt >= 7 ? 0 : p.ch);
    return (size_t)picture_stride(p) * rows + 64;
}
inline jpege_frame_info place_picture(const Picture &p, uint8_t *buf)
{
    jpege_frame_info d{};
    d.width = p.w;
    d.height = p.h;
    d.pixel_format = p.fmt;
    bool packed = p.fmt >= 7;
    u32 row = packed ? p.cw * 4 : p.w;
    u32 stride = picture_stride(p);
    u32 crow = p.cw * 2;
    size_t y_bytes = (size_t)stride * p.h;
    for (u32 r = 0; r < p.h; r++)
        memcpy(buf + (size_t)r * stride, p.raw.data() + (size_t)r * row, row);
    if (!packed)
        for (u32 r = 0; r < p.ch; r++)
            memcpy(buf + y_bytes + (size_t)r * stride, p.raw.data() + (size_t)p.w * p.h + (size_t)r * crow, crow);
    d.addr[0] = (u64)(uintptr_t)buf;
    d.addr[1] = packed ? 0 : (u64)(uintptr_t)(buf + y_bytes);
    d.stride[0] = stride;
    d.stride[1] = packed ? 0 : stride;
    d.virt_addr0 = d.addr[0];
    d.pts = 1234;
    return d;
}

// A two-plane 4:2:0 picture (format 1 or 2) of smooth gradients with a
// little texture, made here (no outside program).
inline Picture synthetic_picture(u32 fmt, u32 w, u32 h)
{
    Picture p;
    p.fmt = fmt;
    p.w = w;
    p.h = h;
    p.cw = (w + 1) / 2;
    p.ch = (h + 1) / 2;
    p.raw.assign((size_t)w * h + (size_t)p.cw * 2 * p.ch, 0);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++)
            p.raw[(size_t)y * w + x] = (uint8_t)(16 + (x * 219 / (w ? w : 1) + ((x ^ y) & 15)) % 220);
    uint8_t *c = p.raw.data() + (size_t)w * h;
    for (u32 y = 0; y < p.ch; y++)
        for (u32 x = 0; x < p.cw; x++) {
            c[((size_t)y * p.cw + x) * 2] = (uint8_t)(64 + y * 128 / (p.ch ? p.ch : 1));
            c[((size_t)y * p.cw + x) * 2 + 1] = (uint8_t)(192 - x * 128 / (p.cw ? p.cw : 1));
        }
    return p;
}

namespace stack {

template <typename T>
T *sym(const char *name)
{
    T *p = (T *)__symbol_get(name);
    if (p)
        __symbol_put(name);
    return p;
}
// A module's export by its declaration's name.
#define JPEGE_STACK_SYM(fn) (::jpegetest::stack::sym<decltype(fn)>(#fn))

// The modules below the channel scheduler, in load order.
inline std::vector<const char *> base_modules()
{
    return {"mtest_sysdeps", "dfm", "dfm_hwirq", "umbrast", "quintrel", "dulvarn", "hobrane", "norvick", "tenmire",
            "ulvaris", "mtest_media"};
}

// Everything of one load: the description (whose register banks live as
// long as the modules), the core model, the user process.
struct Stack {
    std::unique_ptr<hw_media_desc> desc;
    hw_engine_model *model = nullptr;
    mediatest::SmmuPort smmu;
    std::unique_ptr<mediatest::UserProcess> proc;
    void **table = nullptr;  // the JPEG encoder's export table
    std::vector<const char *> loaded;  // in load order
    std::vector<std::pair<unsigned long, void *>> fixed;  // the process's fixed mappings

    // `len` bytes of the process's memory at `uva` with a mapping of its
    // own (what the kernel can share in); null when it cannot be mapped.
    void *map_fixed(unsigned long uva, size_t len)
    {
        void *mem = aligned_alloc(4096, len);
        memset(mem, 0, len);
        proc->enter();
        if (sim_user_map_fixed(uva, mem, len) != 0) {
            free(mem);
            return nullptr;
        }
        fixed.emplace_back(uva, mem);
        return mem;
    }

    template <typename F>
    F *slot(int s, F *)
    {
        return reinterpret_cast<F *>(table[s]);
    }
};
#define JPEGE_STACK_SLOT(st, n, fn) (st).slot((n), static_cast<decltype(&fn)>(nullptr))

inline bool fail(const char *what)
{
    fprintf(stderr, "jpege stack: %s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

// The media SMMU's stream id and core 0's interrupt line.
constexpr uint32_t kSid = 0x10;
constexpr unsigned kIrqBase = 600;

// Builds `cores` core models of chip `chip` at `phys` (core i's line
// irq + i, numbered from first_id) and describes their windows.
inline hw_engine_model *add_cores(hw_media_desc &d, uint64_t phys, unsigned cores, unsigned irq,
                                  uint32_t smmu_flag = 0, uint32_t chip = 0, uint32_t first_id = 0)
{
    std::vector<hw_engine_core_desc> cd(cores);
    for (unsigned i = 0; i < cores; i++)
        cd[i] = {irq + i, 0, 500};
    std::string name = "jpege" + std::to_string(chip);
    hw_engine_model *m = hw_jpege_create(name.c_str(), phys, cores, first_id, cd.data(), mediatest::engine_env());
    if (!m)
        return nullptr;
    for (unsigned i = 0; i < cores; i++) {
        hw_media_desc::core_ids ids;
        ids.smmuflag = smmu_flag;
        ids.idx_in_subsys = i;
        ids.idx_in_sche = i;
        ids.irq = irq + i;
        uint64_t b = phys + (uint64_t)i * HW_JPEGE_STRIDE;
        d.core_windows(hw_media_desc::JPEGE, chip, 0, ids,
                       {{b + HW_JPEGE_ENC, HW_JPEGE_ENC_SIZE}, {b + HW_JPEGE_TOP, HW_JPEGE_TOP_SIZE},
                        {b + HW_JPEGE_CVDR, HW_JPEGE_CVDR_SIZE}});
    }
    return m;
}

// Loads everything after a reset with `cores` cores (virtual time unless
// `real_time`; the device manager's stand-in when `with_dms`); false with a
// line on stderr.
inline bool load(Stack &s, unsigned cores, bool real_time = false, bool with_dms = false)
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));
    if (real_time)
        sim_time_set_mode(SIM_TIME_REAL);
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    s.desc = std::make_unique<hw_media_desc>();
    hw_media_desc &d = *s.desc;
    d.iommu();
    d.media(1);
    d.chip(0);
    d.subsys(0, 0);
    d.subctl(0, 0);
    d.sche(0, 0, 0);
    d.smmu(0, 0, 0, kSid);
    s.model = add_cores(d, 0x7C000000ULL, cores, kIrqBase);
    if (!s.model)
        return fail("no core model");
    auto load_one = [&s](const char *m) {
        if (sim_module_load(m) != 0)
            return fail(m);
        s.loaded.push_back(m);
        return true;
    };
    for (const char *m : base_modules())
        if (!load_one(m))
            return false;
    sym<decltype(mtest_devinfo_set)>("mtest_devinfo_set")(0, 4, 0, 1, 4, 0xF0);
    auto table_of = sym<void *(u32)>("cmpi_get_module_func_by_id");
    auto set_num = (int (*)(u32))((void **)table_of(QM_ID_SYS))[SYS_SET_DEVICE_NUM];
    if (!set_num || set_num(1) != 0)
        return fail("device number not set");
    if (sim_of_load_string(d.text().c_str()) != 0)
        return fail("description refused");
    s.smmu.path = "/iommu";
    if (!load_one("kaspind") || !load_one("zelbrin"))
        return false;
    for (unsigned i = 0; i < cores; i++)
        hw_jpege_set_dma(s.model, i, mediatest::smmu_dma, &s.smmu);
    if (!load_one("mtest_venc") || (with_dms && !load_one("cadwenor")) || !load_one("ruskent"))
        return false;
    s.table = (void **)table_of(JPEGE_MOD_ID);
    if (!s.table)
        return fail("no export table");
    s.proc = std::make_unique<mediatest::UserProcess>("jpege_user");
    return true;
}

// Destroys every channel as the process, unloads the modules in reverse,
// then the model and the description go before the reset.
inline void unload(Stack &s)
{
    if (s.proc) {
        s.proc->enter();
        auto destroy = sym<decltype(mtest_venc_destroy)>("mtest_venc_destroy");
        for (s32 chn = 0; destroy && chn < (s32)JPEGE_MAX_CHN; chn++)
            destroy(chn);
        for (auto &m : s.fixed) {
            sim_user_unmap_fixed(m.first);
            free(m.second);
        }
        s.fixed.clear();
    }
    s.proc.reset();
    for (auto it = s.loaded.rbegin(); it != s.loaded.rend(); ++it)
        sim_module_unload(*it);
    s.loaded.clear();
    s.table = nullptr;
    hw_jpege_destroy(s.model);
    s.model = nullptr;
    s.desc.reset();
    acpi_disabled = 0;
    sim_reset();
}

}  // namespace stack
}  // namespace jpegetest

#endif
