// Fuzzes the write handler of the media log gate's proc entry "logmpp".
//
// Input: a position byte (0 to 255), a count byte (the bytes of the write
// are the rest of the input, of which the first `count` are written, or all
// of them when the count byte is 0), then the bytes. A write returns its
// count clamped to 32 or an error, and the entry still reads back after it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <linux/module.h>

namespace {

bool load()
{
    sim_reset();
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire"}) {
        if (sim_module_load(m) != 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    loff_t pos = data[0];
    size_t count = data[1];
    const uint8_t *bytes = data + 2;
    size_t len = size - 2;
    if (count == 0 || count > len)
        count = len;
    if (count == 0)
        return 0;
    struct file *f = sim_open("/proc/umap/logmpp", O_WRONLY);
    if (!f)
        abort();
    if (pos)
        sim_lseek(f, pos, SEEK_SET);
    ssize_t r = sim_write(f, bytes, count);
    sim_close(f);
    // Refused, or the clamped count.
    if (r >= 0 && r != (ssize_t)(count < 32 ? count : 32))
        abort();
    std::string shown;
    if (sim_read_file("/proc/umap/logmpp", &shown) != 0)
        abort();
    sim_printk_clear();
    return 0;
}
