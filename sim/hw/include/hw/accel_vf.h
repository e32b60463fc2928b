#pragma once
// The guest peer of an accelerator virtual function: the VF's driver inside
// a virtual machine, as the host's message device sees it. The VF's BAR 0
// holds the message window: 95 channel pairs of ACCEL_VF_PAIR_BYTES, each
// two areas of ACCEL_VF_AREA_BYTES. On the host, the area at 0 of pair i is
// receive channel i (the guest writes requests there) and the area at
// ACCEL_VF_AREA_BYTES its transmit channel; the guest sees the halves
// swapped. Every area starts with a 24-byte descriptor (u32 status,
// in_data_len, out_data_len, real_out_len, opcode_a, opcode_b) and its
// payload. Word accesses are atomic on both sides.
//
// After the window, at ACCEL_VF_DOORBELL, the guest's doorbell register:
// the guest writes a doorbell number, the VF raises its host interrupt
// (MSI-X vector 0) and queues the number, which the host reads (and takes)
// from ACCEL_VF_DB_POP (0xffffffff when none is queued).
//
// Vectors injected into the guest (hw_accel_vf_inject) name the host's
// transmit channel: vector 1 the admin channel 0, vector c + 1 channel c.
// Guest requests on channel c ring doorbell c + 1 (admin: 1).
#include <cstddef>
#include <cstdint>

struct hw_pci_dev;
struct hw_accel_vf;

enum {
    ACCEL_VF_PAIRS = 95,
    ACCEL_VF_PAIR_BYTES = 0x42000,
    ACCEL_VF_AREA_BYTES = 0x21000,
    ACCEL_VF_DESC_BYTES = 24,
    ACCEL_VF_MAX_LEN = 0x20FE7,
    ACCEL_VF_DOORBELL = ACCEL_VF_PAIRS * ACCEL_VF_PAIR_BYTES,
    ACCEL_VF_DB_POP = ACCEL_VF_DOORBELL + 4,
    ACCEL_VF_BAR_SIZE = 0x2000000,

    ACCEL_VF_DESC_STATUS = 0,
    ACCEL_VF_DESC_IN_LEN = 4,
    ACCEL_VF_DESC_OUT_LEN = 8,
    ACCEL_VF_DESC_REAL_OUT = 12,
    ACCEL_VF_DESC_OPCODE_A = 16,
    ACCEL_VF_DESC_OPCODE_B = 20,

    ACCEL_VF_ST_WRITING = 0,
    ACCEL_VF_ST_POSTED = 0x112,
    ACCEL_VF_ST_PROCESSING = 0x667,
    ACCEL_VF_ST_DONE = 0x556,
    ACCEL_VF_ST_NO_PROC = 0x223,
    ACCEL_VF_ST_FAILED = 0x334,
    ACCEL_VF_ST_OVERFLOW = 0x445,

    ACCEL_VF_ANNOUNCE_OK = 0x15864,
    ACCEL_VF_IOCTL_MSG_BYTES = 1176,
    ACCEL_VF_CTRL_MSG_BYTES = 1032,
};

// The guest's procedure for a host request: answers in place (at most
// out_len bytes) and sets *real_out_len. 0, -ENOSYS (no procedure) or
// another negative errno (the procedure failed).
typedef int (*hw_accel_vf_handler)(void *ctx, unsigned chan, uint32_t opcode_a, uint32_t opcode_b, uint8_t *payload,
                                   uint32_t in_len, uint32_t out_len, uint32_t *real_out_len);

enum hw_accel_vf_fault {
    HW_ACCEL_VF_FAULT_GROW_LEN,     // the request's lengths grow past the bounds after the doorbell
    HW_ACCEL_VF_FAULT_REPEAT_DB,    // each doorbell is rung twice
    HW_ACCEL_VF_FAULT_NO_ANSWER,    // host requests are left posted
    HW_ACCEL_VF_FAULT_LATE_ANSWER,  // answered only when the host uses the channel again
    HW_ACCEL_VF_FAULT_COUNT
};

// Attaches the guest peer to a VF model (one of hw_pci_vf of an endpoint
// with SR-IOV): the VF's BAR 0 becomes the message window.
struct hw_accel_vf *hw_accel_vf_attach(struct hw_pci_dev *vf);
void hw_accel_vf_detach(struct hw_accel_vf *guest);
struct hw_pci_dev *hw_accel_vf_pci(struct hw_accel_vf *guest);

void hw_accel_vf_set_handler(struct hw_accel_vf *guest, hw_accel_vf_handler fn, void *ctx);
// The word the guest answers an announcement (admin opcode_b 0) with at
// byte 8 of its 12-byte answer; ACCEL_VF_ANNOUNCE_OK unless set.
void hw_accel_vf_set_announce_word(struct hw_accel_vf *guest, uint32_t word);
void hw_accel_vf_set_fault(struct hw_accel_vf *guest, enum hw_accel_vf_fault fault, bool on);

// The guest's interrupt: handles the host's request on the vector's
// channel. 0, or -EINVAL for a vector naming no channel.
int hw_accel_vf_inject(struct hw_accel_vf *guest, unsigned vector);
// Vectors injected so far (all, or of one vector).
unsigned hw_accel_vf_injected(struct hw_accel_vf *guest, int vector);

// The guest sends: writes the request into its transmit area of channel
// `chan`, posts it (status 0x112) and rings the channel's doorbell.
// 0, -EINVAL (channel, lengths), -EBUSY (the area is still posted).
int hw_accel_vf_post(struct hw_accel_vf *guest, unsigned chan, uint32_t opcode_a, uint32_t opcode_b,
                     const void *data, uint32_t in_len, uint32_t out_len);
// Waits up to timeout_ms (machine time) for the host's final status and
// copies the answer (at most `room` bytes): the final status, or
// -ETIMEDOUT, -EMSGSIZE (real_out_len past the room or the area).
int hw_accel_vf_wait(struct hw_accel_vf *guest, unsigned chan, void *out, uint32_t room, uint32_t *real_out_len,
                     unsigned timeout_ms);
// Rings doorbell `db` n times without a request.
void hw_accel_vf_doorbell_storm(struct hw_accel_vf *guest, unsigned db, unsigned n);
