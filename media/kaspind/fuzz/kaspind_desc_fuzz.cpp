// Fuzzes the parse of the media hardware description: each input is turned
// into a generated device-tree or ACPI description (the first byte picks
// which), the media common module is loaded over it and unloaded again.
// A load either succeeds or fails with an error line; afterwards no window
// of the description stays mapped.
//
// Input: a mode byte (bit 0: ACPI), then operations of three bytes each
// (operation, two arguments), continued by a generator seeded from the
// input up to 48 operations, so that short inputs make whole descriptions.
// The operations add nodes in the order given: chips,
// subsystems, controllers, schedulers, SMMUs, cores of every kind, error
// nodes, STARS windows, dispatch and AA blocks, fast boot, self-test
// memory, core numbers for use, and raw nodes of random properties.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>
#include <hw/media_desc.h>

#include <linux/acpi.h>

#include "tenmire.h"

namespace {

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));
    for (const char *m : {"mtest_sysdeps", "quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris"})
        if (sim_module_load(m) != 0)
            return false;
    // Error lines only: every refusal must say why.
    return sim_write_file("/proc/umap/logmpp", "all=3\n") > 0;
}

std::string raw_value(uint8_t a, uint8_t b)
{
    switch (a % 4) {
    case 0:
        return "<" + std::to_string(b) + ">";
    case 1:
        return "<" + std::to_string(b) + " " + std::to_string(a) + " 0 " + std::to_string(b * 16) + ">";
    case 2:
        return "\"x" + std::to_string(b) + "\"";
    default:
        return "";
    }
}

void build_dts(hw_media_desc &d, const uint8_t *p, size_t n)
{
    static const char *props[] = {"chip-id", "subsys-id", "smmuflag", "index-in-subsys", "index-in-schedule",
                                  "index-in-port", "connect-scheduler-id", "reg", "interrupts", "scheduler-id",
                                  "smmu_id", "aa_id", "dispatch_id", "cmd_size", "interval"};
    static const char *compat[] = {"qmdvpp,dvpp,vpc", "qmdvpp,dvpp,scheduler", "qmdvpp,dvpp,controler",
                                   "qmdvpp,dvpp,jpeg,jpegd", "qmdvpp,stars,busy-cnt", "x,unknown"};
    if (n == 0)
        return;
    d.iommu();
    d.media(p[0] % 4);
    for (size_t i = 1; i + 2 < n; i += 3) {
        uint8_t op = p[i], a = p[i + 1], b = p[i + 2];
        uint32_t chip = a % 3, sys = b % 2;
        hw_media_desc::core_ids ids{(uint32_t)(b % 2), (uint32_t)(a % 5), (uint32_t)(b % 3), 0, (uint32_t)(a % 2),
                                    (uint32_t)(b % 7 ? 100 + b : 0)};
        switch (op % 16) {
        case 0:
            d.chip(chip);
            break;
        case 1:
            d.subsys(chip, sys);
            break;
        case 2:
            d.subctl(chip, sys, (b % 4) == 3 ? -1 : b % 3);
            break;
        case 3:
            d.sche(chip, sys, a % 2);
            break;
        case 4:
            d.smmu(chip, sys, a % 3, 0x10 + b);
            break;
        case 5:
        case 6:
            d.core((hw_media_desc::core_kind)(op % 6), chip, sys, ids);
            break;
        case 7:
            d.err_node(b & 1, chip, sys, a % 5, b % 3 ? 200 + a : 0);
            break;
        case 8:
            d.stars(chip, a % 6);
            break;
        case 9:
            d.disp(chip, sys, a, b % 4);
            break;
        case 10:
            d.aa(chip, sys, a, b % 4);
            break;
        case 11:
            d.fastboot();
            break;
        case 12:
            d.stl(0x1000u * a, 0x1000u * (b + 1), {"cmd_size = <" + std::to_string(a) + ">", "nsc_cmd_size = <1>"});
            break;
        case 13:
            d.corenum({"vpc_num_for_use = <" + std::to_string(a % 9) + ">", "vdec_num_for_use = <1>",
                       "venc_num_for_use = <" + std::to_string(b % 3) + ">"});
            break;
        default: {
            std::string path = "/dvpp_chip" + std::to_string(chip) + "/sys" + std::to_string(sys) + "/raw" +
                               std::to_string(i);
            d.node(path, {"compatible = \"" + std::string(compat[a % 6]) + "\"",
                          std::string(props[b % 15]) + " = " + raw_value(a, b),
                          std::string(props[a % 15]) + " = " + raw_value(b, a)});
            break;
        }
        }
    }
}

void build_acpi(hw_media_desc &d, const uint8_t *p, size_t n)
{
    static const char *kinds[] = {"vpc", "vdec", "venc", "jpegd", "jpege", "vpc-err", "smmu", "dispatch", "aa",
                                  "scheduler", "vpcx", "gpu"};
    d.iommu();
    for (size_t i = 0; i + 2 < n; i += 3) {
        uint8_t op = p[i], a = p[i + 1], b = p[i + 2];
        uint32_t chip = a % 2, sys = b % 2;
        hw_media_desc::core_ids ids{0, (uint32_t)(a % 4), (uint32_t)(b % 3), 0, (uint32_t)(a % 2),
                                    (uint32_t)(b % 5 ? 100 + b : 0)};
        switch (op % 8) {
        case 0:
            d.acpi_chip_info(a % 4);
            break;
        case 1:
            d.acpi_subctrl(chip, sys, b % 3);
            break;
        case 2:
            d.acpi_sche(chip, sys, a % 2, b & 1 ? "sche" : "scheduler");
            break;
        case 3:
        case 4:
            d.acpi_core(kinds[b % 5], chip, sys, ids);
            break;
        case 5:
            d.acpi("vpc-err", {hw_media_desc::ids(chip, sys), "index-in-subsys = <" + std::to_string(a % 4) + ">",
                               "interrupts = <" + std::to_string(60 + b) + ">"});
            break;
        case 6:
            d.acpi("smmu", {hw_media_desc::ids(chip, sys), "index-in-subsys = <0>",
                            "smmu_id = <" + std::to_string(a % 3) + ">",
                            "reg = " + hw_media_desc::reg(d.window(0x10000), 0x10000)});
            break;
        default:
            d.acpi(kinds[(a + b) % 12], {b & 1 ? hw_media_desc::ids(chip, sys) : "chip_id = <1>"});
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

// Each input starts from a fresh kernel: a description's devices cannot
// be taken away while the stack's own devices stay.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 600)
        return 0;
    if (!load())
        abort();
    bool acpi = data[0] & 1;
    acpi_disabled = acpi ? 0 : 1;
    std::vector<uint8_t> ops(data + 1, data + size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; i++)
        x = (x ^ data[i]) * 0x100000001B3ull;
    while (ops.size() < 1 + 48 * 3) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ops.push_back((uint8_t)(x >> 24));
    }
    auto d = std::make_unique<hw_media_desc>();
    if (acpi)
        build_acpi(*d, ops.data(), ops.size());
    else
        build_dts(*d, ops.data(), ops.size());
    if (sim_of_load_string(d->text().c_str()) != 0)
        abort();
    sim_printk_clear();
    int ret = sim_module_load("kaspind");
    if (ret != 0 && !sim_printk_contains("[Sys]"))
        abort();  // refused without a line
    if (ret == 0 && sim_module_unload("kaspind") != 0)
        abort();
    for (auto *s : d->smmus())
        if (hw_regbank_map_count(s->bank) != 0)
            abort();
    for (auto *c : d->subctrls())
        if (hw_regbank_map_count(c->bank) != 0)
            abort();
    d.reset();
    acpi_disabled = 0;
    return 0;
}
