// Writes the seed corpora of the dump-parser fuzz targets from the byte-exact
// dump builders of the tests: exception areas with events and per-core
// areas, application processor areas, kernel logs of both layouts, chip
// diagnostics for the dump entries; character and list logs for the
// loop-buffer parser. Each seed is the target's selector byte followed by
// the dump as that target lays it out.
//   halvrin_dump_seeds <dump corpus dir> <loop-buffer corpus dir>
#include "bbox_dump_builders.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

using namespace dumpbuild;

namespace {

bool Save(const std::string &dir, const std::string &name, uint8_t selector, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    f.put(static_cast<char>(selector));
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

// The kernel-log entry takes its management block from the input's start
// and its log area from the rest.
std::vector<uint8_t> KlogInput(const Image &im)
{
    std::vector<uint8_t> in(0x70 + (im.size() - 0x3000));
    std::memcpy(in.data(), im.data() + 0x1000, 0x70);
    std::memcpy(in.data() + 0x70, im.data() + 0x3000, im.size() - 0x3000);
    return in;
}

std::string Text(size_t n, char base)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += static_cast<char>(base + i % 26);
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <dump corpus dir> <loop-buffer corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dump = argv[1], loop = argv[2];
    mkdir(dump.c_str(), 0755);
    mkdir(loop.c_str(), 0755);
    bool ok = true;

    // Exception areas (selector 0): events across the wrap, the AP area and
    // per-core areas with data behind them.
    Rdr r;
    r.eventNum = 60;
    r.eventNext = 7;
    for (uint32_t k = 0; k < 50; k++) {
        r.events.push_back({1, 0, 0x100 + k, 0x24, 2, 0, "ts" + std::to_string(k)});
    }
    r.areas.push_back({0x40000000, 0x828, 2, {}});
    ok &= Save(dump, "rdr_events", 0, BuildRdr(r).b);
    Rdr cores;
    cores.areaNum = 4;
    cores.areas.push_back({0x40000000, 0x828, 2, {}});
    cores.areas.push_back({0x40000828, 0x400, 3,
                           BuildCoreHead(0x56312E32, {{1, 2, ExceptId(3), 0, Bytes("core three data")},
                                                      {3, 4, ExceptId(3, 2), 0, Bytes("second block")}}).b});
    cores.areas.push_back({0x40000C28, 0x400, 4,
                           BuildCoreHead(0x56312E31, {{5, 6, ExceptId(4), 1, Bytes("version 1.1")}}).b});
    cores.areas.push_back({0x40001028, 0x400, 5, BuildCoreHead(0xBABA0514, {{7, 8, ExceptId(5), 0, Bytes("one")}}).b});
    ok &= Save(dump, "rdr_cores", 0, BuildRdr(cores).b);

    // The AP area (selector 1) with events and blocks.
    Ap a;
    a.eventNum = 3;
    a.events = {{0, 0x10, 1, 2, "apts0"}, {0, 0x11, 1, 2, "apts1"}, {0, 0x12, 1, 2, "apts2"}};
    a.blocksPerDevice = 2;
    a.blocks = {{"regs", 0x100, 0x10000000}, {"stack", 0x200, 0x10000100}};
    ok &= Save(dump, "ap_area", 1, BuildAp(a).b);

    // Chip diagnostics (selector 3).
    Image chip(0x200);
    chip.U32(0, 0x63686970).Text(0x10, "chip dfx record");
    ok &= Save(dump, "chip_dfx", 3, chip.b);

    // Kernel logs (selector 4; 0x10 lays the legacy magic, 0x30 the ring's).
    std::vector<KlogRecord> recs;
    for (int i = 0; i < 20; i++) {
        recs.push_back({static_cast<uint64_t>(i) * 1000000, "kernel line " + std::to_string(i)});
    }
    ok &= Save(dump, "klog_legacy", 4, KlogInput(BuildLegacyKlog(recs, 0x800)));
    Ring ring;
    for (uint32_t k = 0; k < 6; k++) {
        ring.records.push_back({k, {2, k, k, k * 1000, "ring record " + std::to_string(k), k * 48}});
    }
    ring.head = 5;
    ok &= Save(dump, "klog_ring", 4, KlogInput(BuildRing(ring)));

    // Loop buffers: the low-power and security-module character logs
    // (selectors 1 and 2, padded by bit 0x80), wrapped and not; the tee
    // list log (selector 0).
    std::string d = Text(0x100, 'A');
    ok &= Save(loop, "lpm_plain", 0x81, BuildCharLoop(0x10, 0x40, 0x20000, d).b);
    ok &= Save(loop, "lpm_wrapped", 0x81, BuildCharLoop(0x40, 0x20, 0x20000, d).b);
    ok &= Save(loop, "hsm_plain", 0x82, BuildCharLoop(0, 0x80, 0x20000, d, 2).b);
    ok &= Save(loop, "lpm_bad_length", 1, BuildCharLoop(0x10, 0x40, 0x180, d).b);
    auto list = ListRecords({{0x5A5A, "first\n", 6, 0x40},
                             {0x1234, "wrong magic\n", 12, 0x40},
                             {0x5A5A, "second, cut by its length", 6, 0x40},
                             {0x5A5A, "third\n", 6, 0x40}});
    ok &= Save(loop, "tee_list", 0x80,
               BuildTeeLog(static_cast<uint32_t>(list.size()), 0, static_cast<uint32_t>(list.size()), list).b);
    ok &= Save(loop, "tee_wrapped", 0x80,
               BuildTeeLog(0x80, 1, static_cast<uint32_t>(list.size()), list).b);
    // The variants: wrapped (3), without a write position (4), with an item
    // behind the log (5), a list log with its own step (6).
    Image w;
    w.U32(0, 0x80).U32(4, 0x40).U32(8, 0x110).U32(12, 1).Text(0x10, d);
    ok &= Save(loop, "variant_wrapped", 3, w.b);
    ok &= Save(loop, "variant_no_write", 4, w.b);
    ok &= Save(loop, "variant_after", 5, w.b);
    Image stepped(0x900);
    stepped.U32(0, 0).U32(0x40, 0x100).U32(0x80, 0x800);
    for (size_t k = 0; k < 4; k++) {
        size_t at = 0x100 + 0x40 * k;
        stepped.U16(at, 0x5A5A).U16(at + 2, 6).U16(at + 4, 0x38).Text(at + 8, "rec" + std::to_string(k) + "\n");
    }
    ok &= Save(loop, "variant_stepped_list", 6, stepped.b);
    return ok ? 0 : 1;
}
