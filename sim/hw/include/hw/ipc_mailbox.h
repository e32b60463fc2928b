#pragma once
// IPC mailbox block: a register bank of up to 64 mailboxes (0x80 bytes
// each) plus the per-CPU raw interrupt status and the IPC lock. Each
// mailbox runs the hardware cycle idle -> source (a CPU claims it through
// SOURCE and reads the claim back) -> destination (the source sends; the
// destination CPUs' lines are raised) -> acknowledge (automatically when
// MODE bit 0 is set, else when the receiver writes the send register;
// the source's line is raised unless masked) -> idle (the source writes
// SOURCE back). IMASK gates the lines (1 = masked), ICLR clears raw
// status, CPUIRST shows it, the IPC lock opens with the block's unlock
// word.
//
// CPU bits with a line (hw_ipc_set_cpu_line) belong to the CPUs the driver
// runs on; every other bit is a remote processor played by the peer
// configured for the mailbox: it takes what is sent to it, acknowledges
// (at once, after a delay, or never) and may send on its own (after a
// delay, never, twice, with content of its choosing).
//
// Everything the model does on its own (raising lines, peer behaviour)
// runs on the model's thread, through the environment's callbacks, so the
// kernel layer's clock and interrupt context are the ones the driver sees.
#include <cstddef>
#include <cstdint>

#include <hw/regbank.h>

#define HW_IPC_MBOX_STRIDE 0x80U
#define HW_IPC_SOURCE 0x00U
#define HW_IPC_DSET 0x04U
#define HW_IPC_DCLEAR 0x08U
#define HW_IPC_DSTATUS 0x0CU
#define HW_IPC_MODE 0x10U
#define HW_IPC_IMASK 0x14U
#define HW_IPC_ICLR 0x18U
#define HW_IPC_SEND 0x1CU
#define HW_IPC_DATA0 0x20U
#define HW_IPC_DATA_WORDS 8U
#define HW_IPC_CPUIRST(b) (0x804U + 8U * (b))
#define HW_IPC_LOCK 0xA000U
#define HW_IPC_BLOCK_SIZE 0x10000U
#define HW_IPC_MAX_MBOX 16U

#define HW_IPC_MODE_AUTO_ACK 0x01U
#define HW_IPC_STATE_IDLE 0x10U
#define HW_IPC_STATE_SOURCE 0x20U
#define HW_IPC_STATE_DEST 0x40U
#define HW_IPC_STATE_ACK 0x80U

// How the model reaches the kernel layer.
struct hw_ipc_env {
    void *ctx;
    // Raises an interrupt line in hard-interrupt context.
    int (*raise)(void *ctx, unsigned line);
    // Blocks until pred(arg) holds or timeout_ns passes (0: no limit) on
    // the layer's clock; wake() makes waiters look again.
    void (*wait)(void *ctx, bool (*pred)(void *), void *arg, uint64_t timeout_ns);
    void (*wake)(void *ctx);
    uint64_t (*now_ns)(void *ctx);
    // Called on the model's thread when it starts and before it ends.
    void (*thread_enter)(void *ctx);
    void (*thread_exit)(void *ctx);
    // Signals an event to CPUs waiting in WFE (a release by a remote).
    void (*sev)(void *ctx);
};

struct hw_ipc_model;

// What a remote processor does with a message sent to it.
enum hw_ipc_ack_mode { HW_IPC_ACK_NOW = 0, HW_IPC_ACK_NEVER = 1 };
// Fills up to 8 answer words from the request; the number of words, or 0
// for no answer. `nth` counts the answers to this request (0, 1, ...).
typedef unsigned (*hw_ipc_reply_fn)(void *ctx, unsigned mbox, const uint32_t *req, unsigned nreq, unsigned nth,
                                    uint32_t *ans);
struct hw_ipc_peer {
    hw_ipc_ack_mode ack = HW_IPC_ACK_NOW;
    uint64_t ack_delay_ns = 0;
    int reply_mbox = -1;        // mailbox the peer answers on (-1: none)
    unsigned reply_count = 1;   // answers per request (2: twice)
    uint64_t reply_delay_ns = 0;
    hw_ipc_reply_fn reply = nullptr;  // null: echo the request
    void *reply_ctx = nullptr;
};

// A block at `phys` with `nmbox` mailboxes; the IPC lock opens with
// `unlock_word`. Null when the range is taken.
struct hw_ipc_model *hw_ipc_model_create(const char *name, uint64_t phys, unsigned nmbox, uint32_t unlock_word,
                                         const hw_ipc_env &env);
// Stops the model's thread and removes the bank.
void hw_ipc_model_destroy(struct hw_ipc_model *m);
struct hw_regbank *hw_ipc_model_bank(struct hw_ipc_model *m);

// The line a CPU bit raises (a CPU of the driver's side).
void hw_ipc_set_cpu_line(struct hw_ipc_model *m, unsigned bit, unsigned line);
// The remote processor behind a mailbox's destination (messages the driver
// sends on it) and the bit it uses as source when it sends on its own.
void hw_ipc_set_peer(struct hw_ipc_model *m, unsigned mbox, const hw_ipc_peer &peer);
// The remote processor sends on mailbox `mbox` (claiming it as source
// `src_bit`, to the CPU bit `des_bit`) after `delay_ns`; it waits for the
// mailbox to become idle first.
void hw_ipc_peer_send(struct hw_ipc_model *m, unsigned mbox, unsigned src_bit, unsigned des_bit,
                      const uint32_t *words, unsigned n, uint64_t delay_ns = 0);
// Messages remote processors took on `mbox` so far; copies the i-th.
unsigned hw_ipc_peer_received(struct hw_ipc_model *m, unsigned mbox);
unsigned hw_ipc_peer_message(struct hw_ipc_model *m, unsigned mbox, unsigned i, uint32_t words[8]);
// Acknowledgements the remote processor received for what it sent on mbox.
unsigned hw_ipc_peer_acks(struct hw_ipc_model *m, unsigned mbox);
// Waits (layer clock) until the model has nothing left to do.
void hw_ipc_model_settle(struct hw_ipc_model *m);

// Injected faults.
// The mailbox held by a remote CPU (bit `owner`) in the state (source or
// destination); with `stuck` its release does nothing.
void hw_ipc_inject_hold(struct hw_ipc_model *m, unsigned mbox, unsigned state, unsigned owner, bool stuck);
void hw_ipc_inject_lock_stuck(struct hw_ipc_model *m, bool stuck);
// Claims through SOURCE are not taken (SOURCE reads back 0).
void hw_ipc_inject_claim_fail(struct hw_ipc_model *m, unsigned mbox, bool fail);
// Raises `line` from the model's thread with no status behind it.
void hw_ipc_inject_spurious(struct hw_ipc_model *m, unsigned line, unsigned count = 1);
// Register state of a mailbox (state bits of MODE).
uint32_t hw_ipc_mbox_state(struct hw_ipc_model *m, unsigned mbox);
