// Fuzzes the JPEG decoder's fault handling on a chip whose decoder faults
// also come from the other processor: fault notices as inter-core packets
// of any content through the media common module's receive (the notified
// cores are read, recorded and power-cycled on the core model, the reply
// sent or dropped), outcome records of slot 13 for any type and core, and
// the device manager's sensor scans of every core.
//
// Input: operations, each an op byte followed by its bytes:
//   op % 3 == 0: a device byte, then 16 bytes of the packet's payload (the
//                source field is made 14 unless bit 7 of the op is set);
//   op % 3 == 1: a type byte and a core byte (slot 13);
//   op % 3 == 2: a core byte (the device manager's scan of that core's
//                sensor, or of a node that does not exist).
// A scan must answer 0 or -22 with at most the core's two events and
// nothing past them; the stack stays sound for the next input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <hw/chipregs.h>
#include <hw/jpegd_core.h>
#include <hw/media_desc.h>

#include "engine_fixture.h"
#include "kaspind.h"
#include "kaspind_fault.h"
#include "mtest_sysdeps.h"
#include "ulvaris.h"
#include "vestrom.h"

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <linux/acpi.h>
#include <linux/module.h>

// After the stack: it brings the kernel's min and max.
#include "cadwenor_ctl.h"

int kfi_send(u32 dev, u32 chan, const void *packet);

namespace {

constexpr uint64_t kDec = 0x7C000000, kTop = 0x7C100000, kCvdr = 0x7C200000;
constexpr uint32_t kSid = 0x10;
constexpr unsigned kIrqBase = 600, kCores = 2;

hw_media_desc *g_desc;
hw_jpegd *g_model;
mediatest::SmmuPort g_smmu;
decltype(&kfi_send) g_send;
void **g_table;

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
    fprintf(stderr, "jpegd fault fuzz: %s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

bool load()
{
    sim_reset();
    // Work items sleep between recovery tries: the clock is the host's.
    sim_time_set_mode(SIM_TIME_REAL);
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(SYS_CHIP_NAME_MODEL_C, 1));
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
    d.disp(0, 0, 0, 0);
    d.aa(0, 0, 0, 0);
    hw_engine_core_desc cd[kCores] = {{kIrqBase, 0, 500}, {kIrqBase + 1, 0, 500}};
    hw_jpegd_config cfg{};
    cfg.name = "jpegd";
    cfg.dec_phys = kDec;
    cfg.top_phys = kTop;
    cfg.cvdr_phys = kCvdr;
    cfg.cores = kCores;
    cfg.core = cd;
    cfg.env = mediatest::engine_env();
    g_model = hw_jpegd_create(cfg);
    if (!g_model)
        return fail("no core model");
    for (unsigned i = 0; i < kCores; i++) {
        hw_media_desc::core_ids ids;
        ids.idx_in_subsys = i;
        ids.idx_in_sche = i;
        ids.idx_in_port = i;
        ids.irq = kIrqBase + i;
        d.core_windows(hw_media_desc::JPEGD, 0, 0, ids,
                       {{hw_jpegd_dec_base(g_model, i), HW_JPEGD_DEC_SIZE},
                        {hw_jpegd_top_base(g_model, i), HW_JPEGD_TOP_SIZE},
                        {hw_jpegd_cvdr_base(g_model, i), HW_JPEGD_CVDR_SIZE}});
    }
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "umbrast", "quintrel", "dulvarn", "hobrane", "norvick",
                          "tenmire", "ulvaris", "kaspind_fault_icm", "cadwenor"})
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
    if (sim_module_load("kaspind") != 0 || sim_module_load("zelbrin") != 0)
        return fail("media common module or scheduler");
    for (unsigned i = 0; i < kCores; i++)
        hw_jpegd_set_dma(g_model, i, mediatest::smmu_dma, &g_smmu, kSid);
    if (sim_module_load("vestrom") != 0)
        return fail("vestrom");
    g_table = (void **)table_of(QM_ID_JPEGD);
    g_send = sym<decltype(kfi_send)>("kfi_send");
    return g_table && g_send ? true : fail("no export table or receive stand-in");
}

void unload()
{
    sim_run_pending();
    for (const char *m : {"vestrom", "zelbrin", "kaspind", "cadwenor", "kaspind_fault_icm", "ulvaris", "tenmire",
                          "norvick", "hobrane", "dulvarn", "quintrel", "umbrast", "dfm_hwirq", "dfm", "mtest_sysdeps"})
        sim_module_unload(m);
    hw_jpegd_destroy(g_model);
    g_model = nullptr;
    delete g_desc;
    g_desc = nullptr;
    acpi_disabled = 0;
    sim_reset();
}

void notice(const uint8_t *p, size_t n, bool any_source)
{
    u8 packet[DVPP_ICM_PACKET_SIZE] = {};
    u32 dev = n > 0 ? p[0] & 1 : 0;
    if (n > 1)
        memcpy(packet + DVPP_ICM_PAYLOAD_OFFSET, p + 1, n - 1 < 16 ? n - 1 : 16);
    if (!any_source) {
        u16 src = DVPP_FAULT_SRC_JPEGD;
        memcpy(packet + DVPP_ICM_PAYLOAD_OFFSET + 4, &src, 2);
    }
    sim_printk_clear();
    (void)g_send(dev, DVPP_ICM_CHAN_CHIP56, packet);
    sim_run_pending();
    // Device 0's packets of the decoder's source reach its fault manager.
    if (!any_source && dev == 0 && !sim_printk_contains("device_id:0, jpegd error core bit map is"))
        abort();
}

void record(const uint8_t *p, size_t n)
{
    u32 type = n > 0 ? p[0] % 8 : 0;
    u32 core = n > 1 ? (p[1] & 0x80 ? 0xFFFFFF00u | p[1] : p[1] % 120) : 0;
    ((decltype(&jpegd_update_ras_err_record))g_table[JPEGD_UPDATE_RAS_ERR_RECORD])(type, core);
}

void scan(const uint8_t *p, size_t n)
{
    u32 core = n > 0 ? p[0] % (kCores + 1) : 0;
    dms_sensor_event_data d;
    memset(&d, 0xA5, sizeof(d));
    std::string node = "JPEGD_" + std::to_string(core);
    int r = cadwenor_test::scan(node.c_str(), 0xC0, &d);
    if (core >= kCores)
        return;  // no such node
    if (r != 0 && r != -22)
        abort();
    // The device manager hands the sensor a cleared buffer: at most the two
    // events of a core, nothing written past them.
    if (d.event_count > 2)
        abort();
    for (u32 i = d.event_count; i < DMS_MAX_EVENT_NUM; i++)
        if (d.sensor_data[i].event_id != 0 || d.sensor_data[i].event_data[0] != 0)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        size_t len = op % 3 == 0 ? 17 : op % 3 == 1 ? 2 : 1;
        size_t n = size - i < len ? size - i : len;
        switch (op % 3) {
        case 0: notice(data + i, n, op & 0x80); break;
        case 1: record(data + i, n); break;
        default: scan(data + i, n); break;
        }
        i += n;
    }
    return 0;
}
