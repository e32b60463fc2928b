// libFuzzer target: the link's receive and answer paths over any mailbox
// contents. The link is built into this program (not loaded) over one
// endpoint; each input is a run of records, each either a device message
// (slot, client type, length field, bytes) or a host request whose answer
// the firmware shapes (answer length, length past the slot, room).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/errno.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "devdrv_interface.h"

extern "C" int __torvel_module_init_fn(void);

namespace {

int fuzz_rx(u32 devid, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    (void)devid;
    u8 *m = (u8 *)data;
    if (!data || !real_out_len || in_len < 8)
        return -EINVAL;
    // Answers with a length the message asks for (its byte 12), which may
    // exceed the room: the link must refuse it.
    u32 want = in_len > 13 ? (u32)m[12] * 8 : in_len;
    if (want <= out_len)
        memset(m + (in_len < want ? in_len : want), 0, want > in_len ? want - in_len : 0);
    *real_out_len = want;
    return m[13] == 0xee ? -EIO : 0;
}
const struct devdrv_common_msg_client g_client = {DEVDRV_COMMON_MSG_DEVMNG, fuzz_rx, nullptr};

struct Env {
    hw_accel *acc = nullptr;
    void *queue = nullptr;
    Env()
    {
        sim_reset();
        __torvel_module_init_fn();
        hw_accel_config c{};
        c.name = "fuzz";
        c.device = DEVDRV_PCI_DEVICE_PF_A;
        c.chip_type = DEVDRV_CHIP_TYPE_A;
        c.num_devs = 1;
        c.osc_freq_hz = 1000000;
        acc = hw_accel_create(&c);
        sim_pci_add(hw_accel_pci(acc));
        devdrv_register_common_msg_client(&g_client);
        struct devdrv_non_trans_msg_chan_info info = {};
        info.msg_type = 4;
        info.rx_msg_process = [](void *, void *d, u32 in, u32 out, u32 *real) { return fuzz_rx(0, d, in, out, real); };
        queue = devdrv_pcimsg_alloc_non_trans_queue(0, &info);
        sim_run_pending();
    }
};

Env *g_env;

}  // namespace

// The link and its endpoint are set up once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    g_env = new Env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Env &env = *g_env;
    // The model's records of earlier inputs' messages are not looked at:
    // dropped, so a long run stays bounded.
    hw_accel_clear_records(env.acc);
    size_t pos = 0;
    while (pos + 8 <= size) {
        uint8_t kind = data[pos];
        uint8_t slot = data[pos + 1];
        uint8_t client = data[pos + 2];
        uint16_t len;
        std::memcpy(&len, data + pos + 3, 2);
        uint16_t field;
        std::memcpy(&field, data + pos + 5, 2);
        uint8_t flags = data[pos + 7];
        pos += 8;
        size_t n = len % (ACCEL_SLOT_BYTES + 1);
        if (n > size - pos)
            n = size - pos;
        std::vector<uint8_t> bytes(data + pos, data + pos + n);
        pos += n;
        if (kind & 1) {
            uint32_t len_field = (flags & 1) ? field : (uint32_t)bytes.size();
            hw_accel_send_raw(env.acc, slot % 7, client % 10, bytes.data(), bytes.size(), len_field);
            sim_run_pending();
        } else {
            hw_accel_clear_faults(env.acc);
            uint32_t id = bytes.size() >= 8 ? bytes[4] : 0;
            if (flags & 2)
                hw_accel_set_fault(env.acc, HW_ACCEL_FAULT_ANSWER_LENGTH, id, field);
            if (flags & 4)
                hw_accel_set_fault(env.acc, HW_ACCEL_FAULT_LENGTH_PAST_SLOT, id, 0);
            uint32_t room = 1 + (uint32_t)(field % (ACCEL_SLOT_BYTES + 16));
            uint32_t in = bytes.size() < ACCEL_MSG_HEADER ? ACCEL_MSG_HEADER : (uint32_t)bytes.size();
            std::vector<uint8_t> buf(in > room ? in : room, 0);
            std::copy(bytes.begin(), bytes.end(), buf.begin());
            uint32_t out = 0;
            if (flags & 8)
                devdrv_sync_msg_send(env.queue, buf.data(), in, room, &out);
            else
                devdrv_common_msg_send(0, buf.data(), in, room, &out, DEVDRV_COMMON_MSG_DEVMNG);
        }
    }
    return 0;
}
