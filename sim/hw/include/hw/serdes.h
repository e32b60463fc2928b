#pragma once
// SerDes macros with 32-bit registers (macros 9 to 13) of one or two dies:
// each macro's 256 KiB register window and the macros' control windows,
// with a model of each lane's eye-scan handshakes:
//   lane register 0x4008 bit 11   receiver powered (set at creation)
//   lane register 0x4094 bit 30   adaptation state valid (set at creation)
//   control word (0x37FA4 - 0x38 x lane) bit 4   adaptation stop request,
//     acknowledged in the control status word (0x37FD8 - 0x38 x lane) bit 0
//   lane 0x4124 bit 13 eye-monitor power-up, ready in lane 0x4120 bit 3
//   lane 0x4234 bit 3 scan start, ready in bit 5; bit 11 runs the scan and
//     clears itself when done
//   lane 0x42D0 bits 9-17 and 0-8   the scan's low and high edges, 9-bit
//     two's complement
//   lane 0x4284 bits 8-15   the DFE tap, sign and magnitude
// A scan in mode m (lane 0x4234 bits 25-27, 1 to 5) with offset B (lane
// 0x424C bits 0-8, 9-bit two's complement) answers the lane's edges of that
// mode as (low + 2B, high - B), so that both the offset and the mode used
// show in the result. Ready bits appear after `delay` polls; a handshake
// with a time-out injected never completes.
#include <cstdint>

#include <hw/regbank.h>

#define HW_SERDES_MACROS 14U
#define HW_SERDES_LANES 8U
#define HW_SERDES_DIE_STRIDE (1ULL << 39)

enum hw_serdes_handshake {
    HW_SERDES_STOP_ACK = 1,
    HW_SERDES_EM_READY = 2,
    HW_SERDES_SCAN_READY = 4,
    HW_SERDES_SCAN_DONE = 8,
};

struct hw_serdes;
// The windows of `dies` dies (1 or 2); null when a window's place is taken.
struct hw_serdes *hw_serdes_create(unsigned dies);
void hw_serdes_destroy(struct hw_serdes *s);
// The register window of a macro 9 to 13 of a die.
struct hw_regbank *hw_serdes_window(struct hw_serdes *s, unsigned die, unsigned macro);
void hw_serdes_set_edges(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane, unsigned mode, int low,
                         int high);
// The raw 8-bit sign-and-magnitude tap of lane 0x4284 bits 8-15.
void hw_serdes_set_tap(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane, uint8_t raw);
void hw_serdes_set_rx_power(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane, bool on);
// Polls before each ready bit shows (default 2).
void hw_serdes_set_delay(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane, unsigned polls);
// Handshakes (hw_serdes_handshake bits) that never complete.
void hw_serdes_set_timeouts(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane, unsigned mask);
// Scans run on the lane (bit 11 set in modes 1 to 5), and the offset B of
// the last one.
unsigned hw_serdes_scans(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane);
int hw_serdes_last_offset(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane);
// Whether the lane's adaptation is stopped (stop request set) right now.
bool hw_serdes_adapt_stopped(struct hw_serdes *s, unsigned die, unsigned macro, unsigned lane);
