#pragma once
// The accelerator endpoint model: see hw/accel_regs.h for what the host
// sees. The test drives the device's side through the functions below.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <hw/accel_regs.h>

struct hw_pci_dev;
struct hw_accel;

struct hw_accel_config {
    const char *name;
    uint16_t device;          // PCI device id (a PF id of devdrv_pci_ids.h)
    uint32_t chip_type;
    uint32_t fw_version;
    uint32_t num_devs;        // 1, or 2: two device ids on this function
    uint16_t total_vfs;       // SR-IOV VFs the function offers (0: none)
    uint32_t boot_type;
    uint32_t host_phy_flag;
    uint32_t mdev_vm;
    uint64_t osc_freq_hz;     // cycle counter frequency
    uint64_t boot_ns;         // boot time after creation and after a hot reset
    uint64_t p2p_capability;
    // The device's clock in nanoseconds (the kernel layer's, in tests);
    // null: the machine's monotonic clock.
    uint64_t (*clock_ns)(void);
    uint32_t pfvf_type;       // 0 a physical function, 1 a virtual one
};

// Faults the firmware can show. Message faults apply to one host-to-device
// message id, or to every id with HW_ACCEL_ANY_ID.
enum hw_accel_fault {
    HW_ACCEL_FAULT_NO_ANSWER,      // the request is never answered
    HW_ACCEL_FAULT_LATE_ANSWER,    // answered at the slot's next doorbell, before that request
    HW_ACCEL_FAULT_WRONG_MARK,     // the mark is neither kept nor replaced as the layout says
    HW_ACCEL_FAULT_RESULT_LEFT,    // result left at 26
    HW_ACCEL_FAULT_ANSWER_LENGTH,  // answer length = arg
    HW_ACCEL_FAULT_LENGTH_PAST_SLOT,  // the answer length register names more than the slot holds
    HW_ACCEL_FAULT_BUSY,           // message 26 answers busy arg times
    HW_ACCEL_FAULT_SHM_MAGIC,      // wrong magic in the shared window
    HW_ACCEL_FAULT_SHM_VERSION,    // wrong layout version in the shared window
    HW_ACCEL_FAULT_READY_NEVER,
    HW_ACCEL_FAULT_READY_TWICE,
    HW_ACCEL_FAULT_READY_EARLY,    // ready sent at boot, before any client registered
    HW_ACCEL_FAULT_READY_33_CORES,
    HW_ACCEL_FAULT_DMA_ERROR,      // the engine reports an error (arg: the errno, default -EIO)
    HW_ACCEL_FAULT_DMA_NEVER_DONE, // the engine never completes
    HW_ACCEL_FAULT_HEARTBEAT_STOP,
    HW_ACCEL_FAULT_COUNT
};
static const unsigned HW_ACCEL_ANY_ID = ~0u;

// What became of a device-to-host message.
struct hw_accel_d2h_record {
    uint32_t seq;
    uint32_t msg_id;
    bool answered;
    bool ok;            // the firmware's check of the answer passed
    int32_t result;     // the host's result register
    uint32_t answer_len;
    std::vector<uint8_t> answer;
};

// A request the firmware took (the test looks at what the host sent).
struct hw_accel_h2d_record {
    unsigned slot;
    uint32_t msg_id;
    uint32_t len;
    std::vector<uint8_t> request;
};

// Creates the function (not yet enumerated: hand hw_accel_pci() to
// sim_pci_add). Null for a bad configuration.
struct hw_accel *hw_accel_create(const struct hw_accel_config *cfg);
void hw_accel_destroy(struct hw_accel *acc);
struct hw_pci_dev *hw_accel_pci(struct hw_accel *acc);

// The ready information the firmware sends with message 1 (0x108 bytes,
// offsets from the start of the information), filled with defaults that
// point at the device's windows; the test changes fields before ready.
void hw_accel_ready_set(struct hw_accel *acc, unsigned offset, const void *bytes, size_t len);
void hw_accel_ready_get(struct hw_accel *acc, void *out, size_t len);
// Whether (and how often) the firmware sent ready since the last reset.
unsigned hw_accel_ready_count(struct hw_accel *acc);

// Device messages: builds a device-manager message with the id, the
// family's mark (0xA5A5 for 23 and 32) and the payload at 20 (or at 12 for
// the raw form), queues it for the common slot (client type 5) and posts it
// when the slot is free. The message's sequence number.
uint32_t hw_accel_send(struct hw_accel *acc, uint32_t msg_id, const void *payload, size_t len);
// A raw message for any slot: `len` bytes, up to ACCEL_SLOT_BYTES (more
// is the "length past its slot" fault: the length register says so).
uint32_t hw_accel_send_raw(struct hw_accel *acc, unsigned chan, unsigned client, const void *msg, size_t len,
                           uint32_t len_field);
// The record of a sent message (answered false while the host has not
// acknowledged it).
bool hw_accel_d2h_get(struct hw_accel *acc, uint32_t seq, struct hw_accel_d2h_record *out);
// Messages queued but not yet acknowledged.
size_t hw_accel_d2h_pending(struct hw_accel *acc);
// Raises the device-to-host vector n times with no new message.
void hw_accel_storm(struct hw_accel *acc, unsigned n);

// Host-to-device requests the firmware took, oldest first.
std::vector<struct hw_accel_h2d_record> hw_accel_requests(struct hw_accel *acc);
// Patches the answer the firmware gives to message `msg_id`: `len` bytes
// at `offset` of the answer, after the firmware filled it.
void hw_accel_answer_patch(struct hw_accel *acc, uint32_t msg_id, unsigned offset, const void *bytes, size_t len);
// Drops every patch of message `msg_id`.
void hw_accel_answer_unpatch(struct hw_accel *acc, uint32_t msg_id);
// The time messages (17, 18) reassembled: the payload bytes from 12 of
// each chunk in chunk-word order, per message id.
std::vector<uint8_t> hw_accel_time_payload(struct hw_accel *acc, uint32_t msg_id);

void hw_accel_set_fault(struct hw_accel *acc, enum hw_accel_fault fault, unsigned msg_id, int64_t arg);
void hw_accel_clear_faults(struct hw_accel *acc);

// Device state.
void hw_accel_set_health(struct hw_accel *acc, uint32_t health);
void hw_accel_set_error_codes(struct hw_accel *acc, uint32_t count, const uint32_t *codes, size_t n);
void hw_accel_set_events(struct hw_accel *acc, int32_t count);
// Raw bytes into the shared window's status block, `offset` bytes from its
// start (what does not fit in the window is left out).
void hw_accel_status_write(struct hw_accel *acc, unsigned offset, const void *bytes, size_t len);
uint32_t hw_accel_power(struct hw_accel *acc);
uint64_t hw_accel_cycles(struct hw_accel *acc);
// Device memory (BAR 4 storage) for patterns; offsets from ACCEL_DEVMEM_BASE.
uint8_t *hw_accel_devmem(struct hw_accel *acc);
void hw_accel_fill_pattern(struct hw_accel *acc, uint64_t offset, size_t len, uint32_t seed);
// DMAs the device's black-box area (a pattern of `seed`) into the host's
// reserved buffer: bytes written, or a negative errno.
int hw_accel_bbox_dump(struct hw_accel *acc, uint32_t seed);
// Hot reset from the device's side (as the RESET register does): state
// cleared, booting again.
void hw_accel_hot_reset(struct hw_accel *acc);
unsigned hw_accel_reset_count(struct hw_accel *acc);
// Transfers the host started on the DMA engine since creation.
uint64_t hw_accel_dma_count(struct hw_accel *acc);
