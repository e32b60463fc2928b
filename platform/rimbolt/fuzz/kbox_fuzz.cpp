// Fuzzes the crash box over arbitrary area contents and ioctl records.
//
// Input: a mode byte, then the bytes laid over the area from its start (the
// management header, reset records and the data ring's first bytes).
//   bit 0  the header's magic is forced valid, so the header check proper
//          runs instead of a reinitialisation
//   bit 1  the magic is forced to the no-space mark (the image is saved)
//   bit 2  the last 4136 bytes also form an export request sent through the
//          device (name and area type kept valid when bit 3 is set)
//   bit 4  a record is opened and written after the load
// Every path must either refuse or stay inside the area; the image and the
// exported text go to a temporary TORVEL_ROOT.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <hw/kbox.h>
#include <sim/kernel.h>

#include <linux/module.h>

#include "rimbolt.h"

namespace {

constexpr size_t kArea = 0x200000;
std::string g_root;

template <typename F> F sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f)
        __symbol_put(name);
    return f;
}

const char *const kNode = "/kbox@40000000\n  compatible = \"os_kbox\"\n  reg = <0 0x40000000 0 0x200000>\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/rimbolt_fuzz.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    g_root = d;
    setenv("TORVEL_ROOT", d, 1);
    std::filesystem::create_directories(g_root + "/var/log/kbox");
    // The layer's and the models' own state comes to life before the exit
    // handler below is registered, so it is still there when that runs.
    sim_reset();
    hw_regbank_destroy(hw_kbox_area_create(HW_KBOX_BASE, kArea));
    atexit([] {
        std::thread([] { sim_reset(); }).join();
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    sim_reset();
    hw_regbank *bank = hw_kbox_area_create(HW_KBOX_BASE, kArea);
    if (!bank || sim_of_load_string(kNode) != 0)
        abort();
    uint8_t *area = hw_regbank_storage(bank);
    memcpy(area, data, size < kArea ? size : kArea);
    auto *m = reinterpret_cast<kbox_manage_area *>(area);
    if (mode & 1)
        m->magic = KBOX_MAGIC;
    else if (mode & 2)
        m->magic = KBOX_NOSPACE_MAGIC;
    if (sim_module_load("rimbolt") != 0)
        abort();
    if (!sim_path_exists("/dev/kbox"))
        abort();  // every header must end in a usable area
    if (mode & 16) {
        int s = sym<decltype(&kbox_log_open)>("kbox_log_open")(0x1234);
        if (s >= 0) {
            std::string rec(size % 5000, 'r');
            sym<decltype(&kbox_log_write)>("kbox_log_write")(s, rec.data(), (u32)rec.size());
            sym<decltype(&kbox_log_close)>("kbox_log_close")(s);
        }
    }
    int err = 0;
    struct file *f = sim_open("/dev/kbox", O_RDWR, &err);
    if (!f)
        abort();
    auto *req = new kbox_export_req();
    if ((mode & 4) && size >= sizeof(*req))
        memcpy(req, data + size - sizeof(*req), sizeof(*req));
    if (mode & 8)
        strcpy(req->name, "hmem");
    // Directories stay inside the temporary root (and mostly absent): no
    // relative path and no dot components.
    if (req->dir[0] != '\0')
        req->dir[0] = '/';
    for (char &c : req->dir)
        if (c == '.')
            c = '_';
    sim_user_map(req, sizeof(*req));
    sim_ioctl(f, KBOX_IOCTL_EXPORT, (unsigned long)req);
    auto *q = new kbox_query_req();
    strcpy(q->name, "hmem");
    q->num = 32;
    sim_user_map(q, sizeof(*q));
    sim_ioctl(f, KBOX_IOCTL_QUERY, (unsigned long)q);
    // The export of every record over what the header now says.
    memset(req, 0, sizeof(*req));
    strcpy(req->name, "hmem");
    sim_ioctl(f, KBOX_IOCTL_EXPORT, (unsigned long)req);
    sim_user_unmap_all();
    sim_close(f);
    delete req;
    delete q;
    sim_printk_clear();
    return 0;
}
