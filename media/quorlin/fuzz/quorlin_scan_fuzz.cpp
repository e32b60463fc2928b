// Fuzzes the device manager's sensor scans of the fault records: the
// input records occurrences (core, kind, error word) and counts down, then
// runs the three scans with any private word (device and node) over an
// event record that already holds any number of events. The module is
// loaded where the picture processor belongs to the other processor
// complex, so no hardware is touched.
//
// Every scan answers 0 or -22; a refused scan leaves the record as it was;
// an accepted one only appends (the events already there are kept, a scan
// that adds never takes the count past 16) and each event it adds names a
// pending kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/acpi.h>
#include <linux/module.h>

#include "cadwenor.h"
#include "quorlin.h"
#include "quorlin_fuzz_stack.h"

namespace {

decltype(&vpc_ras_falut_event_scan) g_scan[3];
decltype(&vpc_record_ras_fault) g_record;
decltype(&vpc_decrease_vpu_ras_status_count) g_decrease;

bool load()
{
    if (!quorlin_fuzz_load_stack())
        return false;
    g_scan[0] = quorlin_fuzz_sym<decltype(&vpc_ras_falut_event_scan)>("vpc_ras_falut_event_scan");
    g_scan[1] = quorlin_fuzz_sym<decltype(&vpc_ras_falut_crc_event_scan)>("vpc_ras_falut_crc_event_scan");
    g_scan[2] = quorlin_fuzz_sym<decltype(&vpc_readback_fault_event_scan)>("vpc_readback_fault_event_scan");
    g_record = quorlin_fuzz_sym<decltype(&vpc_record_ras_fault)>("vpc_record_ras_fault");
    g_decrease = quorlin_fuzz_sym<decltype(&vpc_decrease_vpu_ras_status_count)>("vpc_decrease_vpu_ras_status_count");
    return g_scan[0] && g_scan[1] && g_scan[2] && g_record && g_decrease;
}

u32 take32(const uint8_t *&d, size_t &n)
{
    u32 v = 0;
    for (int i = 0; i < 4 && n; i++, n--)
        v |= (u32)*d++ << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

// Input: up to 8 operations of 6 bytes (op, core, kind, error word) and
// then scans of 10 bytes (sensor, event count, private word).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The layer keeps every log line; a long run would otherwise grow
    // without bound on the refusals' messages.
    sim_printk_clear();
    u32 ops = data[0] % 9;
    data++;
    size--;
    for (u32 i = 0; i < ops && size >= 6; i++) {
        u8 op = data[0], core = data[1];
        data += 2;
        size -= 2;
        u32 word = take32(data, size);
        // Indexes past the tables are allowed on purpose: they must be ignored.
        if (op & 1)
            g_record(core % 30, (op >> 1) % 8, word);
        else
            g_decrease(core % 30, (op >> 1) % 8);
    }
    while (size >= 10) {
        u8 which = data[0] % 3, count = data[1];
        data += 2;
        size -= 2;
        u64 lo = take32(data, size), hi = take32(data, size);
        u64 priv = hi << 32 | lo;
        // Keep the device and node small half the time so scans are accepted.
        if (which & 1)
            priv &= 0x00000001000000FFull;
        static dms_sensor_event_data rec, before;
        memset(&rec, 0x5C, sizeof(rec));
        rec.event_count = count;
        before = rec;
        int r = g_scan[which](priv, &rec);
        if (r != 0 && r != -22)
            abort();
        if (r != 0) {
            if (memcmp(&rec, &before, sizeof(rec)) != 0)
                abort();  // a refusal changes nothing
            continue;
        }
        if (rec.event_count == before.event_count) {
            // Nothing added (the extension sensor never adds, whatever count
            // the record came with): the record is as it was.
            if (memcmp(&rec, &before, sizeof(rec)) != 0)
                abort();
            continue;
        }
        if (rec.event_count < before.event_count || rec.event_count > DMS_MAX_EVENT_NUM)
            abort();
        // Events already there are kept; what follows the new ones is untouched.
        size_t first = offsetof(dms_sensor_event_data, sensor_data);
        size_t kept = first + sizeof(dms_sensor_event_entry) * before.event_count;
        size_t end = first + sizeof(dms_sensor_event_entry) * rec.event_count;
        if (memcmp((const u8 *)&rec + 1, (const u8 *)&before + 1, kept - 1) != 0 ||
            memcmp((const u8 *)&rec + end, (const u8 *)&before + end, sizeof(rec) - end) != 0)
            abort();
        for (u32 e = before.event_count; e < rec.event_count; e++)
            if (rec.sensor_data[e].data_size != DMS_EVENT_DATA_LEN ||
                memchr(rec.sensor_data[e].event_data, 0, DMS_EVENT_DATA_LEN) == nullptr)
                abort();
    }
    return 0;
}
