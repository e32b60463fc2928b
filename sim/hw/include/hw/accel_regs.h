#pragma once
// Register map of the accelerator endpoint (hw/accel.h), shared by the
// model and the host link. The endpoint is a PCI function (hw/pci.h) whose
// firmware plays the device-side device manager. The host reaches it only through its
// BARs, its MSI-X vectors and its DMA engine; the test drives the device's
// side through the functions below (messages it sends, the answers it gives,
// the faults it shows, the patterns in its memory).
//
// BAR 0 (64 KiB, registers; all little-endian 32-bit unless noted)
//   0x000  MAGIC            0x41434345
//   0x004  FW_VERSION
//   0x008  LAYOUT_VERSION   64-bit, the shared-window layout version
//   0x010  CHIP_TYPE        devdrv_pci_ids.h chip type
//   0x014  PFVF_TYPE        0 physical function, 1 virtual function
//   0x018  BOOT_TYPE        environment boot type
//   0x01c  BOOT_STATUS      0 off, 1 booting, 2 booted (lazy: turns 2 once
//                           the boot time has passed on the device's clock)
//   0x020  HOST_PHY_FLAG
//   0x024  HEALTH           device health status
//   0x028  HEARTBEAT        counts milliseconds of the device's clock
//                           (stops with the heartbeat fault)
//   0x030  CYCLES           64-bit cycle counter at OSC_FREQ on the clock
//   0x038  OSC_FREQ         64-bit, Hz
//   0x040  NUM_DEVS         device ids on this function (1, or 2 for a pair)
//   0x044  SRIOV            1: the function supports SR-IOV
//   0x048  MDEV_VM          1: booted for a virtual machine as a mediated device
//   0x04c  NUM_QUEUES       queue slots after the common slot
//   0x050  P2P_CAP          64-bit peer-to-peer capability
//   0x100  HOST_CLIENTS     host writes: bit n set = a client of type n is
//                           registered (bit 5 lets the firmware send ready)
//   0x104  POWER            host writes: 0 D0, 3 D3hot (messages are not
//                           answered in D3)
//   0x108  BBOX_DMA         64-bit, host writes: bus address of the reserved
//                           black-box buffer
//   0x110  BBOX_SIZE        host writes: its size
//   0x114  RESET            host writes 1: hot reset (state cleared, boots again)
//   0x118  BBOX_DONE        device: bytes of its black-box area DMAed last
//
// Host-to-device slots: slot n (0 the common channel, 1..NUM_QUEUES the
// queues) at ACCEL_CHAN_BASE + n * ACCEL_CHAN_STRIDE:
//   +0x00 REQ_LEN  +0x04 SEQ  +0x08 DOORBELL (write 1 after REQ, REQ_LEN,
//   ANS_ROOM and SEQ)  +0x0c ANS_ROOM  +0x10 ANS_LEN  +0x14 ANS_SEQ (the SEQ
//   the answer belongs to)  +0x18 STATUS (ACCEL_CHAN_*)  +0x1c CLIENT (client
//   type on the common slot, channel type on a queue)  +0x20 OPEN (queue
//   opened by the host)  +0x100 REQ (1024 bytes)  +0x500 ANS (1024 bytes).
//   The answer is signalled by MSI-X vector ACCEL_VEC_ANSWER.
// Device-to-host slot at ACCEL_D2H_BASE:
//   +0x00 LEN  +0x04 SEQ  +0x08 STATUS (1 posted)  +0x0c CHAN (slot the
//   message belongs to)  +0x10 CLIENT  +0x14 ACK (host writes SEQ when it
//   answered)  +0x18 ANS_LEN (host)  +0x1c RESULT (host handler's result,
//   signed)  +0x20 ROOM (device: answer room)  +0x100 DATA (1024 bytes,
//   answered in place). Posted with MSI-X vector ACCEL_VEC_D2H; the next
//   queued message is posted once the host acknowledged.
// DMA engine at ACCEL_DMA_BASE:
//   +0x00 DEV_ADDR (64-bit)  +0x08 HOST_ADDR (64-bit bus address)
//   +0x10 SIZE  +0x14 DIR (0 host to device, 1 device to host)
//   +0x18 DOORBELL  +0x1c STATUS (ACCEL_DMA_*)  +0x20 ERROR (negative errno)
//   Completion raises MSI-X vector ACCEL_VEC_DMA.
//
// BAR 2 (4 KiB): the shared-memory window: magic 0x5A5A5A5A at 0, three
// offsets the host writes at 4, 8, 12, layout version (64-bit) at 16, the
// status block at 72: startup status u16, health u16, error count u32,
// 32 error codes, 17 u16 health codes at 136, event count s32 at 172,
// 128 event records of 8 bytes at 176.
//
// BAR 4 (16 MiB): device memory, at device address ACCEL_DEVMEM_BASE, with
// the regions that the link's address types name (ACCEL_REGION_*), the
// dump and register windows, the task-scheduler log and the per-type
// device logs; the rest is free memory for DMA.
#include <stdint.h>

enum {
    ACCEL_BAR0_SIZE = 0x10000,
    ACCEL_BAR2_SIZE = 0x1000,
    ACCEL_BAR4_SIZE = 0x1000000,

    ACCEL_MAGIC = 0x41434345,

    ACCEL_REG_MAGIC = 0x000,
    ACCEL_REG_FW_VERSION = 0x004,
    ACCEL_REG_LAYOUT_VERSION = 0x008,
    ACCEL_REG_CHIP_TYPE = 0x010,
    ACCEL_REG_PFVF_TYPE = 0x014,
    ACCEL_REG_BOOT_TYPE = 0x018,
    ACCEL_REG_BOOT_STATUS = 0x01c,
    ACCEL_REG_HOST_PHY_FLAG = 0x020,
    ACCEL_REG_HEALTH = 0x024,
    ACCEL_REG_HEARTBEAT = 0x028,
    ACCEL_REG_CYCLES = 0x030,
    ACCEL_REG_OSC_FREQ = 0x038,
    ACCEL_REG_NUM_DEVS = 0x040,
    ACCEL_REG_SRIOV = 0x044,
    ACCEL_REG_MDEV_VM = 0x048,
    ACCEL_REG_NUM_QUEUES = 0x04c,
    ACCEL_REG_P2P_CAP = 0x050,
    ACCEL_REG_HOST_CLIENTS = 0x100,
    ACCEL_REG_POWER = 0x104,
    ACCEL_REG_BBOX_DMA = 0x108,
    ACCEL_REG_BBOX_SIZE = 0x110,
    ACCEL_REG_RESET = 0x114,
    ACCEL_REG_BBOX_DONE = 0x118,

    ACCEL_BOOT_OFF = 0,
    ACCEL_BOOT_BOOTING = 1,
    ACCEL_BOOT_DONE = 2,

    ACCEL_CHAN_BASE = 0x1000,
    ACCEL_CHAN_STRIDE = 0x1000,
    ACCEL_NUM_QUEUES = 4,
    ACCEL_SLOT_BYTES = 1024,
    ACCEL_CHAN_REQ_LEN = 0x00,
    ACCEL_CHAN_SEQ = 0x04,
    ACCEL_CHAN_DOORBELL = 0x08,
    ACCEL_CHAN_ANS_ROOM = 0x0c,
    ACCEL_CHAN_ANS_LEN = 0x10,
    ACCEL_CHAN_ANS_SEQ = 0x14,
    ACCEL_CHAN_STATUS = 0x18,
    ACCEL_CHAN_CLIENT = 0x1c,
    ACCEL_CHAN_OPEN = 0x20,
    ACCEL_CHAN_REQ = 0x100,
    ACCEL_CHAN_ANS = 0x500,

    ACCEL_CHAN_IDLE = 0,
    ACCEL_CHAN_BUSY = 1,
    ACCEL_CHAN_ANSWERED = 2,
    ACCEL_CHAN_REFUSED = 3,  // request length past the slot

    ACCEL_D2H_BASE = 0x8000,
    ACCEL_D2H_LEN = 0x00,
    ACCEL_D2H_SEQ = 0x04,
    ACCEL_D2H_STATUS = 0x08,
    ACCEL_D2H_CHAN = 0x0c,
    ACCEL_D2H_CLIENT = 0x10,
    ACCEL_D2H_ACK = 0x14,
    ACCEL_D2H_ANS_LEN = 0x18,
    ACCEL_D2H_RESULT = 0x1c,
    ACCEL_D2H_ROOM = 0x20,
    ACCEL_D2H_DATA = 0x100,

    ACCEL_DMA_BASE = 0x9000,
    ACCEL_DMA_DEV_ADDR = 0x00,
    ACCEL_DMA_HOST_ADDR = 0x08,
    ACCEL_DMA_SIZE = 0x10,
    ACCEL_DMA_DIR = 0x14,
    ACCEL_DMA_DOORBELL = 0x18,
    ACCEL_DMA_STATUS = 0x1c,
    ACCEL_DMA_ERROR = 0x20,
    ACCEL_DMA_IDLE = 0,
    ACCEL_DMA_BUSY = 1,
    ACCEL_DMA_DONE = 2,
    ACCEL_DMA_FAILED = 3,
    ACCEL_DMA_TO_DEVICE = 0,
    ACCEL_DMA_TO_HOST = 1,

    ACCEL_VEC_D2H = 0,
    ACCEL_VEC_ANSWER = 1,
    ACCEL_VEC_DMA = 2,
    ACCEL_MSIX_VECTORS = 4,

    // Shared-memory window (BAR 2).
    ACCEL_SHM_MAGIC = 0x5A5A5A5A,
    ACCEL_SHM_STATUS = 72,
    ACCEL_SHM_ERROR_COUNT = ACCEL_SHM_STATUS + 4,
    ACCEL_SHM_ERROR_CODES = ACCEL_SHM_STATUS + 8,
    ACCEL_SHM_HEALTH_CODES = ACCEL_SHM_STATUS + 136,
    ACCEL_SHM_EVENT_COUNT = ACCEL_SHM_STATUS + 172,
    ACCEL_SHM_EVENTS = ACCEL_SHM_STATUS + 176,
};
static const uint64_t ACCEL_LAYOUT_VERSION = 0x0002000100010001ULL;
static const uint64_t ACCEL_DEVMEM_BASE = 0x100000000ULL;

// Regions of device memory (offsets in BAR 4).
enum {
    ACCEL_REGION_TYPE3 = 0x000000, ACCEL_REGION_TYPE3_SIZE = 0x10000,
    ACCEL_REGION_TYPE4 = 0x010000, ACCEL_REGION_TYPE4_SIZE = 0x20000,
    ACCEL_REGION_TYPE7 = 0x030000, ACCEL_REGION_TYPE7_SIZE = 0x10000,
    ACCEL_REGION_TYPE9 = 0x040000, ACCEL_REGION_TYPE9_SIZE = 0x10000,
    ACCEL_REGION_DUMP = 0x080000, ACCEL_REGION_DUMP_SIZE = 0x40000,
    ACCEL_REGION_REG = 0x0c0000, ACCEL_REGION_REG_SIZE = 0x10000,
    ACCEL_REGION_TSLOG = 0x0d0000, ACCEL_REGION_TSLOG_SIZE = 0x10000,
    ACCEL_REGION_DEVLOG = 0x0e0000, ACCEL_REGION_DEVLOG_SIZE = 0x8000, ACCEL_DEVLOG_TYPES = 4,
    ACCEL_REGION_FREE = 0x100000,
    ACCEL_BBOX_BYTES = 0x4000,
};

// Device-manager message header, as both sides lay it out.
enum {
    ACCEL_MSG_BYTES = 512,
    ACCEL_MSG_HEADER = 20,
    ACCEL_MSG_DEV_ID = 0,
    ACCEL_MSG_ID = 4,
    ACCEL_MSG_VALID = 8,
    ACCEL_MSG_RESULT = 10,
    ACCEL_MSG_VFID = 16,
    ACCEL_MSG_PAYLOAD = 20,
    ACCEL_MARK = 0x5A5A,
    ACCEL_MARK_ALT = 0xA5A5,
    ACCEL_RESULT_UNPROCESSED = 26,
    ACCEL_RESULT_NO_PROCESS = 3,  // no binding of that host process, function and type
    ACCEL_CLIENT_DEVMNG = 5,
    ACCEL_READY_INFO_BYTES = 0x108,
};

