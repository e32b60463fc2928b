// Fuzzes the item ioctl record of "/dev/user_config" (and the other two
// commands' arguments) as the management service and as another process:
// the 56-byte record, the buffer it points at (mapped or not, of the size
// the input gives) and the command number all come from the input.
#include "yarlow_fuzz_fixture.h"

using namespace yarlow_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static u8 buf[USER_CFG_ITEM_MAX_BYTES + 64];
    if (size < 2 + sizeof(struct user_cfg_para))
        return 0;
    u8 mode = data[0];
    u8 which = data[1];
    struct user_cfg_para p;
    memcpy(&p, data + 2, sizeof(p));
    const u8 *rest = data + 2 + sizeof(p);
    size_t rest_len = size - 2 - sizeof(p);
    size_t buf_len = rest_len;
    if (mode & 1)
        buf_len = p.buf_size <= USER_CFG_ITEM_MAX_BYTES ? p.buf_size : USER_CFG_ITEM_MAX_BYTES;
    if (buf_len > sizeof(buf))
        buf_len = sizeof(buf);
    memset(buf, 0, sizeof(buf));
    memcpy(buf, rest, rest_len < buf_len ? rest_len : buf_len);
    p.buf = (mode & 2) ? (u64)(uintptr_t)buf : p.buf;

    FILE *img = fresh_image();
    if (img != nullptr)
        fclose(img);
    if (start()) {
        sim_task_desc d;
        d.comm = "quastel";
        d.exe = (mode & 4) ? "/var/quastel" : "/usr/bin/tool";
        d.uid = (mode & 8) ? 1101 : 1000;
        d.cap_effective[0] = (mode & 16) ? 0xFFFFFFFFu : 0;
        d.cap_effective[1] = 0;
        struct task_struct *task = sim_task_create(d);
        int err = 0;
        struct file *f = sim_open("/dev/user_config", O_RDWR, &err);
        if (f != nullptr) {
            sim_set_current(task);
            sim_user_map(&p, sizeof(p));
            if ((mode & 2) && buf_len > 0)
                sim_user_map(buf, buf_len);
            static const unsigned cmds[] = {USER_CFG_IOC_ITEM, USER_CFG_IOC_BOOT_CFG, USER_CFG_IOC_DTS_CPU, 0};
            unsigned cmd = cmds[which % 4];
            if (cmd == 0)
                memcpy(&cmd, data + 2, sizeof(cmd));
            sim_ioctl(f, cmd, (unsigned long)&p);
            // A second request on what the first left behind.
            if (mode & 32)
                sim_ioctl(f, USER_CFG_IOC_ITEM, (unsigned long)&p);
            sim_user_unmap_all();
            sim_set_current(nullptr);
            sim_close(f);
        }
    }
    sim_reset();
    return 0;
}
