// One AES encryption round on a 16-byte state: S XOR K, then SubBytes,
// ShiftRows and MixColumns (the order of an AddRoundKey-first round pair).
// The hardware form uses the x86 AES instructions or the ARMv8 crypto
// extension when the CPU has them; the portable form computes the same bytes
// with tables.
#ifndef TOLVANE_RANDOM_AES_ROUND_H
#define TOLVANE_RANDOM_AES_ROUND_H

#include <cstdint>

namespace aicpu {
namespace random {

// 16 bytes; byte b is AES state row b % 4, column b / 4.
struct Block128 {
    uint8_t bytes[16];
};

// Two 64-bit words as 16 bytes, w0 little-endian first.
Block128 BlockFromWords(uint64_t w0, uint64_t w1);
uint16_t BlockWord16(const Block128 &b, int j);

Block128 AesRoundPortable(const Block128 &s, const Block128 &k);
// ShiftRows(SubBytes(S XOR K)) with no MixColumns: with a final XOR this is
// the last round of a full cipher (used to check the round against the
// standard's test vectors).
Block128 AesLastRoundPortable(const Block128 &s, const Block128 &k);

bool AesHardwareAvailable();
// Only valid when AesHardwareAvailable().
Block128 AesRoundHardware(const Block128 &s, const Block128 &k);
Block128 AesLastRoundHardware(const Block128 &s, const Block128 &k);

// The form the kernels use: hardware when available, portable otherwise.
// TOLVANE_AES_PORTABLE=1 in the environment forces the portable form.
using AesRoundFn = Block128 (*)(const Block128 &, const Block128 &);
AesRoundFn SelectedAesRound();

} // namespace random
} // namespace aicpu

#endif // TOLVANE_RANDOM_AES_ROUND_H
