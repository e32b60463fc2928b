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
// Forgets the requests taken so far and the records of the messages the
// host has acknowledged (a program that drives the device without end keeps
// them bounded); messages still queued keep theirs.
void hw_accel_clear_records(struct hw_accel *acc);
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

// ---- the firmware's device state -------------------------------------------
// What the firmware answers is derived from the state below; the test
// changes it through these device-side calls.

// Core inventories. The configured counts are the ready information's
// (AI CPUs at 0x6c, AI cores at 0x70, task schedulers at 0x68): the ready
// message's broken bitmaps and in-use counts and message 7's report words
// come from them and the broken sets, so a healthy device reports none.
enum hw_accel_core_type { HW_ACCEL_AI_CORE = 0, HW_ACCEL_AI_CPU = 1, HW_ACCEL_TS = 2, HW_ACCEL_CORE_TYPES = 3 };
void hw_accel_set_core_count(struct hw_accel *acc, enum hw_accel_core_type type, uint32_t count);
void hw_accel_set_core_broken(struct hw_accel *acc, enum hw_accel_core_type type, unsigned index, bool broken);
uint32_t hw_accel_core_inuse(struct hw_accel *acc, enum hw_accel_core_type type);
// The modelled load: how many in-use cores of the type run work. Message
// 30 answers busy * 100 / in-use (0 with no core in use).
void hw_accel_set_load(struct hw_accel *acc, enum hw_accel_core_type type, uint32_t busy_cores);

// The device's process table: bindings the host announced with message 31
// (and the device's own, below). Message 21 answers the device pid of a
// (host pid, function, type), 19 a host process's resources, 26 busy
// while the device still holds work of the exiting process.
struct hw_accel_proc {
    uint32_t pid;         // device process
    uint32_t remote_dev;  // the unified device id the binding names
    uint32_t vfid;
    uint32_t host_pid;
    uint32_t cp_type;
    bool holds_work;      // the device still runs work of the process
    uint64_t memory;      // device memory the process uses, in bytes
};
std::vector<struct hw_accel_proc> hw_accel_procs(struct hw_accel *acc);
// The device binds a process itself and tells the host (message 31, op 1);
// the sequence number of the message.
uint32_t hw_accel_proc_bind(struct hw_accel *acc, const struct hw_accel_proc *proc);
// Work and memory of the processes serving `host_pid`.
void hw_accel_proc_hold(struct hw_accel *acc, uint32_t host_pid, bool holds_work);
void hw_accel_proc_set_memory(struct hw_accel *acc, uint32_t host_pid, uint64_t bytes);

// Events: subscribed by message 22, cleaned by 24, codes masked by 25.
// Raising one sends message 23 with the 344-byte record only when the host
// subscribed and the record's event id (at 8) is not masked: its sequence
// number, or 0 when nothing was sent.
uint32_t hw_accel_raise_event(struct hw_accel *acc, const void *record, size_t len);
bool hw_accel_subscribed(struct hw_accel *acc);
// The mask the host set for an event code (0: none).
uint32_t hw_accel_event_mask(struct hw_accel *acc, uint32_t code);

// The live values message 9 reports with the device's cycle count (u64 at
// 28, u32 at 36, u64 at 44 of its answer).
void hw_accel_set_live_info(struct hw_accel *acc, uint64_t a, uint32_t b, uint64_t c);

// Task-scheduler group information that message 15 answers (16 words).
void hw_accel_set_groups(struct hw_accel *acc, const uint32_t *words, size_t n);

// Forwarded requests (message 33): a handler registered for a (main
// command, sub-command, argument text) serves the caller's input; it
// writes at most `room` answer bytes and returns the status (0 success).
// A request nobody handles answers 0xFFFE.
typedef uint32_t (*hw_accel_urd_handler)(void *ctx, const uint8_t *in, uint32_t in_len, uint32_t out_len,
                                         uint8_t *answer, uint32_t room, uint32_t *answer_len);
// `filter` null or "" is the request without argument text.
void hw_accel_urd_register(struct hw_accel *acc, uint32_t main_cmd, uint32_t sub_cmd, const char *filter,
                           hw_accel_urd_handler handler, void *ctx);

// Surprise removal as power loss: the card leaves the bus and its state
// is gone. Plugged back, it boots again and sends ready by itself once
// booted and the host registered its client.
void hw_accel_unplug(struct hw_accel *acc);
void hw_accel_plug(struct hw_accel *acc);
