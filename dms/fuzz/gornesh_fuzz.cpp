// Fuzzes the host device manager's inputs from outside, through the paths
// a host tool or an administrator reaches:
//   mode 0  an ioctl on "/dev/pellary_manager": command byte and record
//           from the input, the record in the process's memory (or a null
//           or unmapped argument)
//   mode 1  the event-configuration parser over any bytes
//   mode 2  a write to the log-level proc file at a position from the input
//   mode 3  a write to one of the "dms" sysfs stores
//   mode 4  the cpuset path of a container process, read when a device is
//           added to its namespace
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include <sim/kernel.h>
#include <sim/cgroup.h>
#include <sim/ksym.h>

#include <linux/module.h>

#include "dms_event_config.h"
#include "yorbane.h"

namespace {

const char *const kModules[] = {
    "tamsolt",  "brackwen", "grottel",      "wexlan",  "yorbane",
    "lindrove", "ravelund", "polvarik",     "plimsor", "skelvin",
    "crellin",  "corvesh",  "sarnvik_host", "delmire", "gornesh"};
const char *const kStores[] = {"mask_list", "event_list", "channel_flux", "convergent_diagrams", "sensor_trace"};

bool g_ready;
struct file *g_node;
unsigned char g_record[4096];
struct mnt_namespace *g_ns;
struct task_struct *g_container;

bool setup()
{
    static std::string root = "/tmp/gornesh_fuzz_" + std::to_string(getpid());
    std::string cmd = "mkdir -p " + root;
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "gornesh_fuzz: no file-system root\n");
        return false;
    }
    setenv("TORVEL_ROOT", root.c_str(), 1);
    sim_reset();
    for (const char *m : kModules)
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "gornesh_fuzz: loading %s failed\n", m);
            for (const auto &l : sim_printk_lines())
                fprintf(stderr, "  %s\n", l.text.c_str());
            return false;
        }
    int err = 0;
    g_node = sim_open("/dev/pellary_manager", O_RDWR, &err);
    if (!g_node) {
        fprintf(stderr, "gornesh_fuzz: opening the node failed (%d)\n", err);
        return false;
    }
    sim_user_map(g_record, sizeof(g_record));
    g_ns = sim_mnt_ns_create();
    sim_task_desc d;
    d.mnt_ns = g_ns;
    d.uid = 1000;
    d.cap_effective[0] = d.cap_effective[1] = 0;
    g_container = sim_task_create(d);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ready = setup();
    // Unload before the leak check at exit, on a thread of its own.
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready || size < 2)
        return 0;
    uint8_t mode = data[0] % 5;
    const uint8_t *p = data + 2;
    size_t n = size - 2;
    switch (mode) {
    case 0: {
        size_t len = n < sizeof(g_record) ? n : sizeof(g_record);
        memcpy(g_record, p, len);
        memset(g_record + len, 0, sizeof(g_record) - len);
        unsigned long arg = (unsigned long)g_record;
        if (data[1] & 0x80)
            arg = (data[1] & 0x40) ? 0 : 0x1000;  // null, or memory nobody mapped
        unsigned int cmd = 0x4D00 | (data[1] & 0x40 ? data[1] : (unsigned)(n ? p[0] : data[1]));
        // Slot 33 waits for the next black-box record, which may never come.
        if ((cmd & 0xFF) == 0x21)
            break;
        sim_ioctl(g_node, cmd, arg);
        break;
    }
    case 1: {
        std::string buf((const char *)p, n);
        buf.push_back('\n');
        SIM_KSYM(get_eventinfo_from_buf)(buf.data(), buf.size());
        break;
    }
    case 2:
        sim_write_file("/proc/torvel_drv/log_level", std::string((const char *)p, n), data[1] % 4);
        break;
    case 3: {
        std::string path = std::string("/sys/class/torvel_intf/pellary_manager/dms/") + kStores[data[1] % 5];
        sim_write_file(path.c_str(), std::string((const char *)p, n > 64 ? 64 : n));
        std::string out;
        sim_read_file(path.c_str(), &out);
        break;
    }
    case 4: {
        std::string path((const char *)p, n > 200 ? 200 : n);
        path.erase(std::find(path.begin(), path.end(), '\0'), path.end());
        sim_task_set_cgroup_path(g_container, path.c_str());
        sim_set_current(g_container);
        const uda_dev_type type = {0, 0, 0, 0};
        SIM_KSYM(yorbane_notify)(data[1], &type, UDA_ADD);
        sim_set_current(nullptr);
        break;
    }
    }
    return 0;
}
