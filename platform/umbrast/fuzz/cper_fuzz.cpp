// Fuzzes the fault record collector over generic error data entries of
// any length and content. Consumers are registered for every node type,
// so each section that parses reaches a callback, which reads every byte
// the record vouches for (a record pointing past the entry is caught).
//
// Input: a mode byte, then the section (or, in raw mode, the whole entry).
//   bits 0-2  section type: the six known GUIDs, an unknown one, or 7 for
//             a raw entry whose head comes from the input too
//   bit 3     revision 0x300 (72-byte head) instead of 0x201
//   bit 4     the head's length field declares fewer bytes than follow
//             (raw mode: the length field is made to fit the input)
//   bit 5     processor sections: the section's own length field is made
//             to match, so the error and context entries are walked
//   bit 6     the first 80 bytes also go to the memory report chain
//   bit 7     the section is built well-formed from fields taken from the
//             input, then cut to a length the input chooses (the module
//             carries no coverage counters, so the deep paths are reached
//             by construction rather than by feedback)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cper_builder.h"

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <acpi/ghes.h>
#include <linux/module.h>

#include "umbrast.h"

namespace {

volatile uint32_t g_sink;

// Little-endian field i of the input's field bytes (zero past the end).
struct fields {
    const uint8_t *p;
    size_t n;
    uint64_t get(size_t off, unsigned width) const
    {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; i++)
            v |= (uint64_t)(off + i < n ? p[off + i] : 0) << (8 * i);
        return v;
    }
};

// A well-formed section of the kind with its fields from the input.
std::vector<uint8_t> template_section(unsigned kind, const fields &f)
{
    switch (kind) {
    case CPER_MEM: return cper_mem(f.get(0, 1), (uint16_t)f.get(1, 1), (uint16_t)f.get(2, 1), (uint16_t)f.get(3, 1));
    case CPER_OEM2:
    case CPER_OEM2_TS: return cper_oem2((uint32_t)f.get(0, 1), (uint8_t)f.get(1, 1), f.get(2, 1) % 8, (uint8_t)f.get(3, 1));
    case CPER_PCIE_LOCAL: return cper_pcie_local(f.get(0, 1), (uint8_t)f.get(1, 1), f.get(2, 1) % 8);
    case CPER_COMMON:
        return cper_common((uint8_t)f.get(0, 1), (uint8_t)f.get(1, 1), (uint8_t)f.get(2, 1), (uint8_t)f.get(3, 1),
                           (uint32_t)f.get(4, 2));
    case CPER_ARM: {
        std::vector<cper_arm_err> errs(f.get(0, 1) % 4);
        for (size_t i = 0; i < errs.size(); i++)
            errs[i] = {(uint16_t)f.get(8 + 8 * i, 1), (uint8_t)(f.get(9 + 8 * i, 1) % 3), (uint16_t)f.get(10 + 8 * i, 2),
                       f.get(12 + 8 * i, 4) << 20 | f.get(9 + 8 * i, 1)};
        std::vector<uint32_t> ctx(f.get(1, 1) % 3);
        for (size_t i = 0; i < ctx.size(); i++)
            ctx[i] = (uint32_t)(f.get(40 + 2 * i, 2) % 512);
        return cper_arm((uint32_t)f.get(2, 1), f.get(3, 1) << 21, errs, ctx, f.get(4, 1) % 32,
                        (int)f.get(5, 1) - 128);
    }
    default: return std::vector<uint8_t>(f.n % 64, 0);
    }
}

void touch_record(struct fpdc_fault_record *r)
{
    uint32_t sum = r->node_type + r->chip_id + (uint32_t)r->sub_id;
    if (r->sec_type != nullptr)
        for (int i = 0; i < 16; i++)
            sum += r->sec_type[i];
    const uint8_t *p = (const uint8_t *)r->raw_data;
    if (p == nullptr && r->raw_len != 0)
        abort();
    for (uint32_t i = 0; i < r->raw_len; i++)
        sum += p[i];
    if (r->node_type < FPDC_NODE_TYPE_USER_MIN || r->node_type >= FPDC_NODE_TYPE_MAX)
        abort();  // only registered node types may be called
    g_sink = sum;
}

bool load()
{
    sim_reset();
    sim_ghes_report_chain_set(SIM_GHES_REPORT_PRESENT);
    int ret = sim_module_load("umbrast");
    if (ret != 0) {
        fprintf(stderr, "loading umbrast failed (%d)\n", ret);
        for (const sim_log_line &l : sim_printk_lines())
            fprintf(stderr, "  %s\n", l.text.c_str());
        return false;
    }
    auto reg = reinterpret_cast<decltype(&fpdc_register_fault_notifier)>(__symbol_get("fpdc_register_fault_notifier"));
    if (reg == nullptr)
        return false;
    for (u32 n = FPDC_NODE_TYPE_USER_MIN; n < FPDC_NODE_TYPE_MAX; n++)
        if (reg(n, touch_record) != 0)
            return false;
    __symbol_put("fpdc_register_fault_notifier");
    return sim_ghes_report_chain_count() == 1;
}

}  // namespace

// Before the first input, so the module's own allocations are not taken
// for an input's leaks.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    unsigned kind = mode & 7;
    uint16_t rev = (mode & 8) ? 0x0300 : 0x0201;
    std::vector<uint8_t> body(data + 1, data + size);
    std::vector<uint8_t> entry;
    if (kind == 7) {
        entry = body;
        if ((mode & 16) && entry.size() >= ACPI_HEST_GEN_DATA_HEAD_LEN) {
            auto *gd = reinterpret_cast<acpi_hest_generic_data *>(entry.data());
            size_t h = (gd->revision >> 8) >= 3 ? ACPI_HEST_GEN_DATA_V300_HEAD_LEN : ACPI_HEST_GEN_DATA_HEAD_LEN;
            if (entry.size() >= h)
                gd->error_data_length = (u32)(entry.size() - h);
        }
    } else {
        if (mode & 128) {
            // The last byte chooses how much of the built section is kept.
            fields f{body.data(), body.size()};
            std::vector<uint8_t> sec = template_section(kind, f);
            if (!body.empty() && body.back() < 0xC0)
                sec.resize(sec.size() * body.back() / 0xC0);
            body = sec;
        }
        if ((mode & 32) && kind == CPER_ARM && body.size() >= 12)
            cper_put(body, 8, body.size(), 4);
        entry = cper_entry((cper_kind)kind, body, rev);
        if ((mode & 16) && !body.empty()) {
            // A declared length short of what follows: the parser must keep
            // to the declared bytes.
            u32 declared = (u32)(body.size() - 1 - body[0] % body.size());
            cper_put(entry, 24, declared, 4);
        }
    }
    // Entries whose head does not fit or that claim more than they carry
    // never reach the chain; everything else must be refused or parsed.
    sim_ghes_deliver(1, entry.data(), entry.size());
    if (mode & 64) {
        // The report chain always hands a whole memory error section.
        std::vector<uint8_t> mem(body);
        mem.resize(80, 0);
        sim_ghes_report_mem(2, mem.data(), mem.size());
    }
    static unsigned n;
    if (++n % 256 == 0)
        sim_printk_clear();
    return 0;
}
