#pragma once
// Shared set-up of the user configuration fuzz programs: a board with the
// system-control window, the flash stand-in over an image file under
// TORVEL_ROOT, and the modules in the system's order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <hw/sysctrl.h>
#include <sim/kernel.h>

#include <linux/module.h>

#include "user_cfg_internal.h"
#include "yarlow.h"

namespace yarlow_fuzz {

const char *const kDts =
    "/board\n  compatible = \"quillomar,qm7260p-evb\"\n  qlom,boardid = <0 9 0 1>\n"
    "/user_cfg\n  compatible = \"qlom-user-cfg\"\n  ctrl_cpu_num = <3>\n  data_cpu_num = <4>\n  aicpu_num = <5>\n";
const unsigned kFlashSize = 0x1000000;

inline std::string image_path()
{
    const char *root = getenv("TORVEL_ROOT");
    return std::string(root != nullptr ? root : "/tmp") + "/var/fendrell/flash0.img";
}

// A sparse image of the flash size (reads as zeros: no valid block).
inline FILE *fresh_image()
{
    const char *root = getenv("TORVEL_ROOT");
    std::string base = root != nullptr ? root : "/tmp";
    mkdir((base + "/var").c_str(), 0755);
    mkdir((base + "/var/fendrell").c_str(), 0755);
    FILE *f = fopen(image_path().c_str(), "w+b");
    if (f != nullptr && ftruncate(fileno(f), kFlashSize) != 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

inline u32 block_offset(u32 blk) { return (blk + UC_FLASH_BLOCK_BASE) << 16; }

// Loads the stack; a step that fails stops the program, as a target that
// reaches nothing must not pass.
inline void require(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "%s failed\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    abort();
}

inline bool start()
{
    sim_reset();
    sim_set_online_cpus(8);
    struct hw_regbank *sysctrl = hw_sysctrl_create(0);
    if (sysctrl == nullptr)
        return false;
    hw_sysctrl_set_board_id(sysctrl, 0x12345678);
    if (sim_of_load_string(kDts) != 0)
        return false;
    require(sim_module_load("sarnvik") == 0, "loading sarnvik");
    require(sim_module_load("fendrell") == 0, "loading fendrell");
    require(sim_module_load("yarlow") == 0, "loading yarlow");
    return true;
}

template <typename F> F sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f != nullptr)
        __symbol_put(name);
    return f;
}

}  // namespace yarlow_fuzz
