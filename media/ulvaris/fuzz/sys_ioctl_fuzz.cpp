// Fuzzes the system device's ioctls: arbitrary command words and records
// through "/dev/sys", with a registered sender (module 30, 1 x 4 channels)
// and receiver (module 40, 2 x 8 channels) so that bind ends can be valid.
//
// Input: a selector byte (below 28: that command of the table; else the next
// four bytes are the raw command word), a flags byte (bit 0: the 32-bit
// compatibility path), then the record (zero-padded to the command's size).
// Every answer is 0 or one of the codes the device gives; the records a
// read command returns stay inside their size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/module.h>

#include "ulvaris.h"

namespace {

struct file *g_file;

int recv_cb(u32, u32, u32, u32, void *) { return 0; }
void reset_cb(u32, u32, void *) {}
int fast_boot(void) { return 1; }

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris"}) {
        if (sim_module_load(m) != 0)
            return false;
    }
    auto table_of = (void *(*)(u32))__symbol_get("cmpi_get_module_func_by_id");
    if (!table_of)
        return false;
    void **t = (void **)table_of(QM_ID_SYS);
    __symbol_put("cmpi_get_module_func_by_id");
    if (!t)
        return false;
    sys_bind_sender_info s{30, 1, 4, nullptr};
    sys_bind_receiver_info r{40, 2, 8, recv_cb, reset_cb, 0};
    if (((u32(*)(const sys_bind_sender_info *))t[SYS_BIND_REGISTER_SENDER])(&s) != 0)
        return false;
    if (((u32(*)(const sys_bind_receiver_info *))t[SYS_BIND_REGISTER_RECEIVER])(&r) != 0)
        return false;
    ((void (*)(void *))t[SYS_REGIST_DVPP_FAST_BOOT])((void *)fast_boot);
    g_file = sim_open("/dev/sys", O_RDWR);
    return g_file != nullptr;
}

// The last close stops the stack, so the modules unload cleanly.
void unload()
{
    if (g_file)
        sim_close(g_file);
    g_file = nullptr;
    sim_reset();
}

const unsigned int kCommands[] = {
    SYS_IOC_NOP,           SYS_IOC_NOP_UNCOUNTED,    SYS_IOC_SET_CONF,         SYS_IOC_GET_CONF,
    SYS_IOC_SYNC_PTS,      SYS_IOC_SYNC_PTS_KEEP,    SYS_IOC_GET_PTS,          SYS_IOC_DUMP,
    SYS_IOC_BIND,          SYS_IOC_UNBIND,           SYS_IOC_GET_BIND_BY_DEST, SYS_IOC_GET_BIND_BY_SRC,
    SYS_IOC_GET_CUSTOM_CODE, SYS_IOC_GET_ZERO,       SYS_IOC_REFUSED_19,       SYS_IOC_REFUSED_20,
    SYS_IOC_REFUSED_21,    SYS_IOC_SET_TIME_ZONE,    SYS_IOC_GET_TIME_ZONE,    SYS_IOC_SET_GPS,
    SYS_IOC_GET_GPS,       SYS_IOC_WRAP_BUF_LINE,    SYS_IOC_SET_RAW_COMPRESS, SYS_IOC_GET_RAW_COMPRESS,
    SYS_IOC_SET_CSC,       SYS_IOC_GET_CSC,          SYS_IOC_FULL_INIT,        SYS_IOC_GET_CHIP_TYPE,
};

bool known_answer(long r)
{
    static const u32 codes[] = {0,
                                (u32)-1,
                                (u32)-EFAULT,
                                (u32)-ENOMEM,
                                SYS_ERR_ILLEGAL_PARAM,
                                SYS_ERR_NULL_PTR,
                                SYS_ERR_NOT_SUPPORT,
                                SYS_ERR_NOT_PERM,
                                SYS_ERR_NOMEM,
                                SYS_ERR_INIT_FAILED,
                                SYS_ERR_INTERRUPTED};
    for (u32 c : codes)
        if ((u32)r == c)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned int cmd;
    size_t at = 2;
    if (data[0] < sizeof(kCommands) / sizeof(kCommands[0])) {
        cmd = kCommands[data[0]];
    } else {
        if (size < 6)
            return 0;
        memcpy(&cmd, data + 2, 4);
        at = 6;
    }
    bool compat = data[1] & 1;
    size_t len = _IOC_SIZE(cmd);
    // The record with a guard after it: a read command writes its size only.
    std::vector<uint8_t> rec(len + 64, 0xA5);
    size_t n = size - at < len ? size - at : len;
    memcpy(rec.data(), data + at, n);
    memset(rec.data() + n, 0, len - n);
    sim_user_map(rec.data(), rec.size());
    long r = compat && g_file->f_op->compat_ioctl
                 ? g_file->f_op->compat_ioctl(g_file, cmd, (unsigned long)rec.data())
                 : sim_ioctl(g_file, cmd, (unsigned long)rec.data());
    sim_user_unmap(rec.data());
    if (!known_answer(r))
        abort();
    for (size_t i = len; i < rec.size(); i++)
        if (rec[i] != 0xA5)
            abort();
    // Bindings the input made go again, so runs stay independent.
    struct file *f = g_file;
    if (cmd == SYS_IOC_BIND) {
        sim_close(f);
        g_file = sim_open("/dev/sys", O_RDWR);
        if (!g_file)
            abort();
    }
    return 0;
}
