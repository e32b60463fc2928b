// AES round, portable, x86 AES-instruction and ARMv8 crypto-extension forms.
#include "aes_round.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Computes a single AES round with the key XORed in first, in one portable form and one hardware
// form per platform. The preprocessor picks one of three blocks that define the same hardware
// functions, so the selection code at the end compiles everywhere. Both portable rounds share one
// table-driven step and differ only in the column mixing. The selector caches its choice, and the
// forms must agree byte for byte because callers can get either one.
#define TOLVANE_AES_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define TOLVANE_AES_ARM 1
#endif

namespace aicpu {
namespace random {
namespace {

// The SubBytes table. It is indexed by a full byte, so its 256 entries cover every possible index
// without a range check.
constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Doubles x in the AES field. The shift runs in int, and the cast drops bit 8: 0x80 becomes 0x100
// ^ 0x1b and then 0x1b, while 0x57 has a clear top bit and becomes 0xae.
uint8_t Xtime(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0x00));
}

// SubBytes and ShiftRows of S XOR K: output (row r, column c) takes input
// (row r, column c + r).
Block128 SubShift(const Block128 &s, const Block128 &k)
{
    Block128 out;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // For c = 3, r = 2 this is (5 % 4) * 4 + 2 = 6, so output byte 14 takes input byte 6.
            // The key is read at the same index because it is added before the rows shift.
            const int src = ((c + r) % 4) * 4 + r;
            out.bytes[c * 4 + r] = kSbox[s.bytes[src] ^ k.bytes[src]];
        }
    }
    return out;
}

} // namespace

// Extracts bytes by shifting, so the result does not depend on the host's byte order: a w0 of
// 0x0102030405060708 puts 0x08 in byte 0 and 0x01 in byte 7.
Block128 BlockFromWords(uint64_t w0, uint64_t w1)
{
    Block128 b;
    for (int i = 0; i < 8; ++i) {
        b.bytes[i] = static_cast<uint8_t>(w0 >> (8 * i));
        b.bytes[8 + i] = static_cast<uint8_t>(w1 >> (8 * i));
    }
    return b;
}

// Reads little-endian 16-bit lane j, which must be 0 to 7. With bytes 4 and 5 equal to 0x34 and
// 0x12, lane 2 is 0x1234.
uint16_t BlockWord16(const Block128 &b, int j)
{
    return static_cast<uint16_t>(b.bytes[2 * j] | (b.bytes[2 * j + 1] << 8));
}

Block128 AesLastRoundPortable(const Block128 &s, const Block128 &k)
{
    return SubShift(s, k);
}

// Mixes each column of the SubShift result. Writing to a separate block keeps a0 to a3 unchanged
// while all four outputs are formed.
Block128 AesRoundPortable(const Block128 &s, const Block128 &k)
{
    const Block128 t = SubShift(s, k);
    Block128 out;
    for (int c = 0; c < 4; ++c) {
        const uint8_t a0 = t.bytes[c * 4];
        const uint8_t a1 = t.bytes[c * 4 + 1];
        const uint8_t a2 = t.bytes[c * 4 + 2];
        const uint8_t a3 = t.bytes[c * 4 + 3];
        const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // Expands to 2*a0 ^ 3*a1 ^ a2 ^ a3, the MixColumns row, with one Xtime call per output
        // byte. If the four bytes are equal, all and the Xtime term are 0 and the column stays
        // unchanged.
        out.bytes[c * 4] = static_cast<uint8_t>(a0 ^ all ^ Xtime(a0 ^ a1));
        out.bytes[c * 4 + 1] = static_cast<uint8_t>(a1 ^ all ^ Xtime(a1 ^ a2));
        out.bytes[c * 4 + 2] = static_cast<uint8_t>(a2 ^ all ^ Xtime(a2 ^ a3));
        out.bytes[c * 4 + 3] = static_cast<uint8_t>(a3 ^ all ^ Xtime(a3 ^ a0));
    }
    return out;
}

#ifdef TOLVANE_AES_X86

// Must be true before a hardware round is called: the target attributes let those functions use
// the instructions even when the rest of the build does not assume them.
bool AesHardwareAvailable()
{
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}

// The instruction applies SubBytes, ShiftRows, MixColumns and then XORs its
// key operand; XOR-ing K first and passing a zero key gives the round above.
__attribute__((target("aes,sse2"))) Block128 AesRoundHardware(const Block128 &s, const Block128 &k)
{
    // Block128 is a plain byte array with no 16-byte alignment, hence the unaligned loads and
    // store.
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.bytes));
    const __m128i kv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(k.bytes));
    const __m128i r = _mm_aesenc_si128(_mm_xor_si128(sv, kv), _mm_setzero_si128());
    Block128 out;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out.bytes), r);
    return out;
}

__attribute__((target("aes,sse2"))) Block128 AesLastRoundHardware(const Block128 &s, const Block128 &k)
{
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.bytes));
    const __m128i kv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(k.bytes));
    // The variant without MixColumns; the zero key again cancels the instruction's trailing XOR,
    // so a final key is left to the caller.
    const __m128i r = _mm_aesenclast_si128(_mm_xor_si128(sv, kv), _mm_setzero_si128());
    Block128 out;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out.bytes), r);
    return out;
}

#elif defined(TOLVANE_AES_ARM)

// Asks the kernel through the auxiliary vector whether the CPU has the AES instructions.
bool AesHardwareAvailable()
{
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
}

// AESE XORs its key operand first, then applies SubBytes and ShiftRows; AESMC
// is MixColumns: together they are the round above, key addition first.
__attribute__((target("+crypto"))) Block128 AesRoundHardware(const Block128 &s, const Block128 &k)
{
    const uint8x16_t r = vaesmcq_u8(vaeseq_u8(vld1q_u8(s.bytes), vld1q_u8(k.bytes)));
    Block128 out;
    vst1q_u8(out.bytes, r);
    return out;
}

__attribute__((target("+crypto"))) Block128 AesLastRoundHardware(const Block128 &s, const Block128 &k)
{
    // Leaving out the AESMC step is what makes this the last round.
    const uint8x16_t r = vaeseq_u8(vld1q_u8(s.bytes), vld1q_u8(k.bytes));
    Block128 out;
    vst1q_u8(out.bytes, r);
    return out;
}

#else

bool AesHardwareAvailable()
{
    return false;
}

// Forwards to the portable form, so the hardware names exist on other platforms and still give the
// right bytes.
Block128 AesRoundHardware(const Block128 &s, const Block128 &k)
{
    return AesRoundPortable(s, k);
}

Block128 AesLastRoundHardware(const Block128 &s, const Block128 &k)
{
    return AesLastRoundPortable(s, k);
}

#endif

AesRoundFn SelectedAesRound()
{
    // Initialised once, on the first call and thread-safe by the language rules. Changing the
    // environment variable after that has no effect.
    static const AesRoundFn selected = [] {
        const char *force = std::getenv("TOLVANE_AES_PORTABLE");
        // Only the exact text "1" forces the portable form; an unset variable or another value
        // leaves the choice to the CPU check.
        const bool portable = force != nullptr && std::strcmp(force, "1") == 0;
        return (!portable && AesHardwareAvailable()) ? &AesRoundHardware : &AesRoundPortable;
    }();
    return selected;
}

} // namespace random
} // namespace aicpu
