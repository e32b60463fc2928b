// The formatted-input engine of the scanf_s family.
//
// One source, built twice: without SEC_INPUT_WIDE it is the narrow engine
// (byte format and input; SecInputS, SecClearDestBuf), with SEC_INPUT_WIDE the
// wide engine (4-byte wide characters; SecInputSW, SecClearDestBufW). Only
// those two entries leave this file; everything else has internal linkage so
// both builds can live in one library.
#include "sec_input.h"

#include "helvast.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#ifdef SEC_INPUT_WIDE
// Both builds compile the same function bodies; these two names keep their exported symbols apart
// when the objects are linked into one library.
#define SEC_INPUT_ENTRY SecInputSW
#define SEC_CLEAR_ENTRY SecClearDestBufW
#else
#define SEC_INPUT_ENTRY SecInputS
#define SEC_CLEAR_ENTRY SecClearDestBuf
#endif

namespace {

#ifdef SEC_INPUT_WIDE
using SecChar = wchar_t;
// Cursor and count move in steps of this many bytes. In the wide build a tail shorter than 4 bytes
// cannot form a character, so it reads as end of input.
constexpr size_t kUnit = 4;  // bytes per input unit
// A refill starts with at most 3 bytes left of a partial unit, then reads 1024 and adds one zero
// byte: 3 + 1024 + 1 = 1028, which fits in 1030.
constexpr size_t kBufferSize = SEC_INPUT_BUFFER_SIZE_W;
constexpr size_t kMarkLen = 2;
#else
using SecChar = char;
constexpr size_t kUnit = 1;
// The tightest case is the first load: 3 bytes read to look for a mark that turn out to be text,
// 1024 bytes of read-ahead and the zero byte fill exactly 1028. Raising the chunk or the mark
// length means raising this too.
constexpr size_t kBufferSize = SEC_INPUT_BUFFER_SIZE;
constexpr size_t kMarkLen = 3;
#endif
static_assert(sizeof(SecChar) == kUnit, "the wide build reads 4-byte wide characters");

// Has to stay outside the range of real characters: narrow input is 0 to 255, so -1 cannot be
// confused with a byte. Code that tests for white space, digits or set members relies on it being
// negative.
constexpr int kEof = -1;
constexpr size_t kFloatStackLen = 350;
constexpr size_t kFloatHeapLimit = 214748360;  // bytes
constexpr uint64_t kMaxNarrowCapacity = 0x7FFFFFFFu;
// In characters, not bytes: 0x1FFFFFFF wide characters take 0x7FFFFFFC bytes, so both limits keep
// a destination below 2 GiB.
constexpr uint64_t kMaxWideCapacity = 0x1FFFFFFFu;

// Format characters as non-negative values where the build allows it.
inline int FormatChar(SecChar c)
{
#ifdef SEC_INPUT_WIDE
    return static_cast<int>(c);
#else
    // Plain char may be signed. Without the cast a format byte such as 0xE9 would be negative and
    // would not compare equal to the 233 that ReadUnit returns for the same input byte.
    return static_cast<unsigned char>(c);
#endif
}

// White space as the platform classifies it, in the calling thread's locale.
// The narrow build on glibc reads the classification table isspace reads,
// taken once per scan, instead of calling isspace for every character.
class SpaceClass {
public:
#if !defined(SEC_INPUT_WIDE) && defined(__GLIBC__)
    SpaceClass() : table_(*__ctype_b_loc()) {}
    bool operator()(int ch) const
    {
        // The range check also rejects kEof, so loops that skip white space stop at the end of
        // input instead of spinning there or indexing the table with -1.
        return ch >= 0 && ch <= UCHAR_MAX && (table_[ch] & static_cast<unsigned short>(_ISspace)) != 0;
    }

private:
    // Borrowed from the C library and not freed here. Run builds one object per scan, so a scan
    // keeps using the table that was current when it started.
    const unsigned short *table_;
#else
    bool operator()(int ch) const
    {
#ifdef SEC_INPUT_WIDE
        return ch >= 0 && std::iswspace(static_cast<wint_t>(ch)) != 0;
#else
        return ch >= 0 && ch <= UCHAR_MAX && std::isspace(ch) != 0;
#endif
    }
#endif
};

// Decimal and hexadecimal digits are the same in every locale: 0-9, a-f
// and A-F. Wide values beyond them never match.
inline bool SecIsDigit(int ch)
{
    return ch >= '0' && ch <= '9';
}

// Setting bit 0x20 folds A-F onto a-f, so one range test covers both cases. A negative ch stays
// negative and fails both tests.
inline bool SecIsXDigit(int ch)
{
    return SecIsDigit(ch) || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f');
}

// ---------------------------------------------------------------------------
// Input sources: a string, a seekable stream read through a read-ahead buffer,
// or a stream read character by character.

inline int ReadUnit(const char *p)
{
#ifdef SEC_INPUT_WIDE
    uint32_t u;
    // The cursor is a char pointer with no promise of 4-byte alignment, so the unit is copied out
    // rather than read through a cast pointer.
    std::memcpy(&u, p, sizeof(u));
    return static_cast<int>(u);
#else
    return static_cast<unsigned char>(*p);
#endif
}

inline int StreamGet(FILE *stream)
{
#ifdef SEC_INPUT_WIDE
    wint_t wc = std::fgetwc(stream);
    return wc == WEOF ? kEof : static_cast<int>(wc);
#else
    // The result is passed on unchanged, which works because EOF has the same value as kEof, -1.
    return std::fgetc(stream);
#endif
}

inline void StreamUnget(int ch, FILE *stream)
{
#ifdef SEC_INPUT_WIDE
    (void)std::ungetwc(static_cast<wint_t>(ch), stream);
#else
    (void)std::ungetc(ch, stream);
#endif
}

// The narrow build looks for the three-byte UTF-8 mark, the wide build for the two-byte UTF-16
// marks in either byte order. A stream shorter than the mark gives a smaller n and is not a match.
bool IsByteOrderMark(const char *p, size_t n)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
#ifdef SEC_INPUT_WIDE
    return n == 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF));
#else
    return n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
#endif
}

// The caller must have checked that at least one whole unit is left, since the count is unsigned
// and would wrap.
int TakeBuffered(SecInputSource *src)
{
    int ch = ReadUnit(src->cursor);
    src->cursor += kUnit;
    src->count -= kUnit;
#ifdef SEC_INPUT_WIDE
    // A unit with all bits set would equal kEof once converted, so it is reported as the end of
    // input and left out of consumed.
    if (static_cast<uint32_t>(ch) == 0xFFFFFFFFu) {
        return kEof;
    }
#endif
    // Counts only characters handed out, not bytes read ahead; SecCloseSource uses it to find the
    // stream position the scan really reached.
    src->consumed += kUnit;
    return ch;
}

// Refills the read-ahead buffer (allocating it at the first use) and takes
// the next character from it.
int LoadBuffered(SecInputSource *src)
{
    // A null base means that nothing has been read yet. The start position has to be taken before
    // the first fread, because SecCloseSource seeks relative to it.
    if (src->base == nullptr) {
        long pos = std::ftell(src->stream);
        if (pos < 0) {
            // No position to return to (a pipe, a terminal): read one by one.
            src->mode = SEC_INPUT_CHARWISE;
            return StreamGet(src->stream);
        }
        src->startPos = pos;
        char *buf = static_cast<char *>(std::malloc(kBufferSize));
        if (buf == nullptr) {
            return kEof;
        }
        src->base = buf;
        src->cursor = buf;
        src->count = 0;
        // A mark is looked for only at the very start of the stream, so a later call that resumes
        // in the middle of a file does not drop text that happens to look like one.
        if (pos == 0) {
            size_t n = std::fread(buf, 1, kMarkLen, src->stream);
            if (IsByteOrderMark(buf, n)) {
                // The mark is dropped but counted, so that repositioning at
                // the end of the call lands after it.
                src->consumed += n;
                n = 0;
            }
            // Bytes that were not a mark stay at the front of the buffer as ordinary input, and
            // the fread below appends to them.
            src->count = n;
        }
    }
    char *buf = const_cast<char *>(src->base);
    // Bytes not yet taken (a partial wide unit, or the first bytes that were
    // not a mark) move to the front.
    if (src->count > 0 && src->cursor != buf) {
        std::memmove(buf, src->cursor, src->count);
    }
    // Reads behind the bytes kept at the front. At the end of the stream n is 0 and the test on
    // count below turns that into kEof.
    size_t n = std::fread(buf + src->count, 1, SEC_INPUT_READ_CHUNK, src->stream);
    src->count += n;
    src->cursor = buf;
    src->mode |= SEC_INPUT_LOADED;
    buf[src->count] = '\0';
    if (src->count < kUnit) {
        return kEof;
    }
    return TakeBuffered(src);
}

// The counter goes up even when the result is kEof, and SecUnGetChar lowers it for kEof too. Every
// read that is undone must therefore go through it, or the count that %n stores drifts.
int SecGetChar(SecInputSource *src, uint32_t *counter)
{
    ++*counter;
    if ((src->mode & SEC_INPUT_STRING) != 0) {
        if (src->count < kUnit) {
            return kEof;
        }
        int ch = ReadUnit(src->cursor);
        src->cursor += kUnit;
        src->count -= kUnit;
        return ch;
    }
    if ((src->mode & SEC_INPUT_CHARWISE) != 0) {
        return StreamGet(src->stream);
    }
    // The buffer is refilled only when less than one unit is left, which is why LoadBuffered has
    // so little to move to the front.
    if ((src->mode & SEC_INPUT_BUFFERED) != 0) {
        if (src->base != nullptr && src->count >= kUnit) {
            return TakeBuffered(src);
        }
        return LoadBuffered(src);
    }
    return kEof;
}

// Steps the source back by one character. For strings and buffered streams the cursor just moves
// back and ch is not written; for a charwise stream ch itself is pushed back, and the C library
// promises room for only one such character.
void SecUnGetChar(int ch, SecInputSource *src, uint32_t *counter)
{
    --*counter;
    // Nothing was taken from the source at the end of input, so only the counter is undone.
    if (ch == kEof) {
        return;
    }
    if ((src->mode & SEC_INPUT_STRING) != 0) {
        if (src->cursor > src->base) {
            src->cursor -= kUnit;
            src->count += kUnit;
        }
    } else if ((src->mode & SEC_INPUT_CHARWISE) != 0) {
        StreamUnget(ch, src->stream);
    } else if ((src->mode & SEC_INPUT_BUFFERED) != 0 && (src->mode & SEC_INPUT_LOADED) != 0) {
        // One step back is possible even right after a refill, because LoadBuffered takes a
        // character at once and so leaves the cursor one unit past the base.
        if (src->cursor > src->base) {
            src->cursor -= kUnit;
            src->count += kUnit;
            // Keeps consumed in step with the cursor. For "12 x" read with %d, three characters
            // are taken and the space is put back, so consumed ends at 2 and the stream is left
            // before the space.
            if (src->consumed >= kUnit) {
                src->consumed -= kUnit;
            }
        }
    }
}

// Leaves a buffered stream just after what the scan consumed and frees the
// read-ahead buffer.
void SecCloseSource(SecInputSource *src)
{
    // Strings and charwise streams own no buffer. This also covers a stream that LoadBuffered
    // switched to charwise, and one that was never read.
    if ((src->mode & SEC_INPUT_BUFFERED) == 0 || src->base == nullptr) {
        return;
    }
    char *buf = const_cast<char *>(src->base);
    // All input was taken and the stream already stands at its end, so no seek is needed; a seek
    // would also clear the end-of-file flag.
    if (src->count == 0 && std::feof(src->stream) != 0) {
        buf[0] = '\0';
    } else {
        // The read-ahead has moved the stream too far, so it goes back to the start and forward by
        // what was consumed. With a start at 0, a 3-byte mark and 12 characters taken, it ends at
        // 15 although up to 1027 bytes were read.
        if (std::fseek(src->stream, src->startPos, SEEK_SET) != 0 ||
            (src->consumed != 0 && std::fseek(src->stream, static_cast<long>(src->consumed), SEEK_CUR) != 0)) {
            src->startPos = 0;
        }
    }
    std::free(buf);
    src->base = nullptr;
    src->cursor = nullptr;
    src->count = 0;
}

// ---------------------------------------------------------------------------
// Per-directive state.

struct SecScanSpec {
    int ch = 0;
    uint32_t charCount = 0;  // survives the per-directive reset
    void *argPtr = nullptr;
    // Room in the destination, in characters of its own width. ScanString takes one off for the
    // terminator except for %c, so it can be 0 for a valid capacity of 1.
    uint64_t arrayWidth = 0;
    uint64_t number64 = 0;
    uint64_t number = 0;
    // Size class: below 0 is one byte, 0 two bytes, 1 four bytes, 2 and above eight bytes. For
    // floats 1 or less means float, 2 double and 3 long double.
    int numberSize = 1;
    // Must be 0 or 1, as it indexes the adder and finish tables. It decides whether number64 or
    // number holds the value.
    int isInt64 = 0;
    int negative = 0;
    int overflow = 0;
    int digitsSeen = 0;
    int width = 0;
    int widthSet = 0;
    int convChr = 0;
    int oriConvChr = 0;
    // Above 0 for a wide destination, below 0 for a narrow one, 0 while the format has not said;
    // Run then decides from the case of the conversion letter.
    signed char isWCharOrLong = 0;
    unsigned char suppress = 0;

    void Reset()
    {
        // The last character read must survive as well as the count: at the end of Run a kEof left
        // there decides whether the call reports the end of input.
        uint32_t keep = charCount;
        int keepCh = ch;
        *this = SecScanSpec();
        charCount = keep;
        ch = keepCh;
    }
};

// Reads the flags, width and modifiers of a directive. On return *fmt points
// at the conversion character. False when the width is above the limit.
bool SecDecodeScanFlag(const SecChar **fmt, SecScanSpec *spec)
{
    const SecChar *p = *fmt;
    for (;; ++p) {
        int c = FormatChar(*p);
        if (c >= '0' && c <= '9') {
            // Tested before the multiplication so the int cannot overflow: 21474836 followed by a
            // 9 becomes 214748369, and one more digit is refused.
            if (spec->width > SEC_INPUT_WIDTH_STEP_LIMIT) {
                *fmt = p;
                return false;
            }
            spec->width = spec->width * 10 + (c - '0');
            spec->widthSet = 1;
            continue;
        }
        switch (c) {
            case '*':
                spec->suppress = 1;
                continue;
            case 'F':
            case 'N':
                continue;
            case 'h':
                // Each h takes one step down from the default 1: %hd gives 0 and stores two bytes,
                // %hhd gives -1 and stores one.
                --spec->numberSize;
                spec->isWCharOrLong = -1;
                continue;
            case 'l':
                // Both letters are taken together. Handled one at a time, ll would also set the
                // wide mark that a single l sets.
                if (FormatChar(p[1]) == 'l') {
                    ++p;
                    spec->numberSize = 3;
                    spec->isInt64 = 1;
                } else {
                    spec->numberSize = 2;
                    spec->isInt64 = 1;
                    spec->isWCharOrLong = 1;
                }
                continue;
            case 'L':
            case 'j':
            case 'q':
            case 't':
            case 'z':
                spec->numberSize = 3;
                spec->isInt64 = 1;
                continue;
            case 'w':
                spec->isWCharOrLong = 1;
                continue;
            case 'I': {
                int n1 = FormatChar(p[1]);
                // The second character is tested first, so p[2] is not read when the format ends
                // right after the I.
                if (n1 == '6' && FormatChar(p[2]) == '4') {
                    spec->isInt64 = 1;
                    p += 2;
                    continue;
                }
                if (n1 == '3' && FormatChar(p[2]) == '2') {
                    p += 2;
                    continue;
                }
                spec->isInt64 = 1;
                if (n1 == 'd' || n1 == 'i' || n1 == 'o' || n1 == 'x' || n1 == 'X') {
                    continue;
                }
                // A lone I is itself the conversion, read as i.
                *fmt = p;
                spec->oriConvChr = 'I';
                spec->convChr = 'i';
                return true;
            }
            default:
                break;
        }
        break;
    }
    *fmt = p;
    spec->oriConvChr = FormatChar(*p);
    // Bit 0x20 folds upper case to lower case, and also turns '[' (0x5B) into '{' (0x7B). From
    // here on a convChr of '{' means a set, and oriConvChr tells it from a '{' written in the
    // format.
    spec->convChr = spec->oriConvChr | 0x20;
    return true;
}

// ---------------------------------------------------------------------------
// Number conversion: digit adders with overflow detection, finishing by sign
// and size class, and the store.

inline int DigitValue(int ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    // 'a' is 97, so 97 - 87 = 10. The caller has already checked that the character is a digit of
    // the base.
    return (ch | 0x20) - 87;
}

void SecDecodeNumberHex(SecScanSpec *spec)
{
    // Above this value the top four bits are in use and multiplying by 16 would push some of them
    // out. The flag stays set for the rest of the field, and the finish step then ignores the
    // wrapped value.
    if (spec->number > 0x0FFFFFFFFFFFFFFFull) {
        spec->overflow = 1;
    }
    spec->number = spec->number * 16 + static_cast<uint64_t>(DigitValue(spec->ch));
}

void SecDecodeNumber64Hex(SecScanSpec *spec)
{
    if (spec->number64 > 0x0FFFFFFFFFFFFFFFull) {
        spec->overflow = 1;
    }
    spec->number64 = spec->number64 * 16 + static_cast<uint64_t>(DigitValue(spec->ch));
}

void SecDecodeNumberOctal(SecScanSpec *spec)
{
    // The same test for three bits: a value with any of its top three bits set cannot take another
    // octal digit.
    if (spec->number > 0x1FFFFFFFFFFFFFFFull) {
        spec->overflow = 1;
    }
    spec->number = spec->number * 8 + static_cast<uint64_t>(spec->ch - '0');
}

void SecDecodeNumber64Octal(SecScanSpec *spec)
{
    if (spec->number64 > 0x1FFFFFFFFFFFFFFFull) {
        spec->overflow = 1;
    }
    spec->number64 = spec->number64 * 8 + static_cast<uint64_t>(spec->ch - '0');
}

inline bool DecimalOverflows(uint64_t value, int digit)
{
    // 0x1999999999999999 is the largest value that can be multiplied by 10, giving
    // 18446744073709551610. A last digit of 5 then reaches the 64-bit maximum and 6 overflows,
    // which the second half of the test detects.
    return value > 0x1999999999999999ull || (value * 10 == 0xFFFFFFFFFFFFFFFAull && digit > 5);
}

void SecDecodeNumberDecimal(SecScanSpec *spec)
{
    int digit = spec->ch - '0';
    if (DecimalOverflows(spec->number, digit)) {
        spec->overflow = 1;
    }
    spec->number = spec->number * 10 + static_cast<uint64_t>(digit);
}

void SecDecodeNumber64Decimal(SecScanSpec *spec)
{
    int digit = spec->ch - '0';
    if (DecimalOverflows(spec->number64, digit)) {
        spec->overflow = 1;
    }
    spec->number64 = spec->number64 * 10 + static_cast<uint64_t>(digit);
}

using SecDecodeNumber = void (*)(SecScanSpec *);
// Pairs by base (hexadecimal, octal, decimal), indexed by the 64-bit flag.
const SecDecodeNumber secDecodeNumberHex[2] = {SecDecodeNumberHex, SecDecodeNumber64Hex};
const SecDecodeNumber secDecodeNumberOctal[2] = {SecDecodeNumberOctal, SecDecodeNumber64Octal};
const SecDecodeNumber secDecodeNumberDecimal[2] = {SecDecodeNumberDecimal, SecDecodeNumber64Decimal};

constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr uint64_t kAllOnes = 0xFFFFFFFFFFFFFFFFull;

inline bool IsSignedConversion(const SecScanSpec *spec)
{
    return spec->oriConvChr == 'I' || spec->convChr == 'd' || spec->convChr == 'i';
}

// Digits are gathered in 64 bits even for small destinations, and StoreBySize later cuts the
// result to size. A value that fits 64 bits but not the destination is thus truncated, not
// clamped: 70000 read with %hd stores 70000 - 65536 = 4464.
void SecFinishNumber(SecScanSpec *spec)
{
    uint64_t v = spec->number;
    bool isSigned = IsSignedConversion(spec);
    if (spec->numberSize >= 1) {
        // Four-byte destinations; the store keeps the low 32 bits.
        if (spec->negative) {
            if (isSigned) {
                // The low 32 bits of the negated value are kept; a magnitude above 2^63 gives 0.
                v = (v <= kSignBit && !spec->overflow) ? static_cast<uint32_t>(0u - v) : 0;
            } else {
                // An unsigned field accepts a minus sign and wraps: "-1" gives 4294967295 and
                // "-4294967296" gives 0. Any larger magnitude gives all ones.
                v = (v <= 0x100000000ull && !spec->overflow) ? static_cast<uint32_t>(0u - v) : 0xFFFFFFFFull;
            }
        } else {
            if (isSigned) {
                // From 2^63 upwards the result is all ones, which a 32-bit int reads as -1.
                // "4294967295" read with %d is below that limit and also stores -1, by truncation.
                v = (v >= kSignBit || spec->overflow) ? kAllOnes : v;
            } else {
                v = spec->overflow ? 0xFFFFFFFFull : v;
            }
        }
    } else {
        // Two- and one-byte destinations.
        if (spec->negative) {
            if (isSigned) {
                v = spec->overflow ? 0 : (v > kSignBit ? kSignBit : 0u - v);
            } else {
                v = spec->overflow ? kAllOnes : 0u - v;
            }
        } else {
            if (isSigned) {
                // The limit is a 64-bit one, so after the cut to two or one bytes its low bits are
                // all ones and a signed destination reads -1.
                v = spec->overflow ? kAllOnes : (v >= kSignBit ? kSignBit - 1 : v);
            } else {
                v = spec->overflow ? kAllOnes : v;
            }
        }
    }
    spec->number = v;
}

// Here the destination is as wide as the arithmetic, so signed values clamp to the true limits:
// "9223372036854775808" gives 2^63 - 1, and any magnitude above 2^63 with a minus sign gives
// -2^63. Unsigned values wrap when negative and become all ones on overflow.
void SecFinishNumber64(SecScanSpec *spec)
{
    uint64_t v = spec->number64;
    if (IsSignedConversion(spec)) {
        if (spec->negative) {
            v = (v > kSignBit || spec->overflow) ? kSignBit : 0u - v;
        } else {
            v = (v >= kSignBit || spec->overflow) ? kSignBit - 1 : v;
        }
    } else {
        if (spec->negative) {
            v = spec->overflow ? kAllOnes : 0u - v;
        } else {
            v = spec->overflow ? kAllOnes : v;
        }
    }
    spec->number64 = v;
}

using SecFinish = void (*)(SecScanSpec *);
const SecFinish secFinishNumber[2] = {SecFinishNumber, SecFinishNumber64};

// The copy avoids any demand on the type or alignment of dest. The size class must match the
// object the caller passed, as nothing here can check it. Also used for %n.
void StoreBySize(void *dest, int numberSize, uint64_t v)
{
    if (numberSize >= 2) {
        std::memcpy(dest, &v, sizeof(v));
    } else if (numberSize == 1) {
        auto x = static_cast<uint32_t>(v);
        std::memcpy(dest, &x, sizeof(x));
    } else if (numberSize == 0) {
        auto x = static_cast<uint16_t>(v);
        std::memcpy(dest, &x, sizeof(x));
    } else {
        auto x = static_cast<uint8_t>(v);
        std::memcpy(dest, &x, sizeof(x));
    }
}

void SecAssignNumber(const SecScanSpec *spec)
{
    // The 64-bit flag wins over the size class: %I64d leaves numberSize at 1 yet stores eight
    // bytes.
    if (spec->isInt64) {
        std::memcpy(spec->argPtr, &spec->number64, sizeof(spec->number64));
    } else {
        StoreBySize(spec->argPtr, spec->numberSize, spec->number);
    }
}

// ---------------------------------------------------------------------------
// Float text: a stack area that moves to the heap when it fills.

struct SecFloatSpec {
    SecChar buffer[kFloatStackLen];
    // Points at the stack area or at the heap block. After an Append that succeeded,
    // floatStrUsedLen is below floatStrTotalLen, so a terminator still fits.
    SecChar *floatStr = buffer;
    SecChar *allocatedFloatStr = nullptr;
    size_t floatStrTotalLen = kFloatStackLen;
    size_t floatStrUsedLen = 0;
    size_t stackHighWater = 0;  // characters of the stack area ever written

    SecFloatSpec() = default;

    // Makes room after a character was appended; false when the text would
    // exceed the limit or no memory is left.
    bool Extend()
    {
        if (floatStrUsedLen < floatStrTotalLen) {
            return true;
        }
#ifdef SEC_INPUT_WIDE
        // The new block would take (total * 2 + 1) * 4 bytes, which is total * 8 + 4. A size equal
        // to the limit is already refused here.
        if (floatStrTotalLen * 8 + 4 >= kFloatHeapLimit) {
            return false;
        }
#endif
        // Grows from 350 characters to 701, then 1403 and so on, which keeps the number of copies
        // small for long text.
        size_t newLen = floatStrTotalLen * 2 + 1;
        if (newLen * sizeof(SecChar) > kFloatHeapLimit) {
            return false;
        }
        auto *block = static_cast<SecChar *>(std::malloc(newLen * sizeof(SecChar)));
        if (block == nullptr) {
            return false;
        }
        // The old text is copied first, then wiped, and only then is an old heap block freed, so
        // no number text is left behind in released memory. On the first move allocatedFloatStr is
        // null and the free does nothing.
        std::memcpy(block, floatStr, floatStrUsedLen * sizeof(SecChar));
        (void)memset_s(floatStr, floatStrTotalLen * sizeof(SecChar), 0, floatStrTotalLen * sizeof(SecChar));
        if (floatStr == buffer) {
            stackHighWater = 0;  // just cleared in full
        }
        std::free(allocatedFloatStr);
        allocatedFloatStr = block;
        floatStr = block;
        floatStrTotalLen = newLen;
        return true;
    }

    bool Append(int ch)
    {
        // Writes before checking for room, which is why Extend runs after each character. After a
        // failure the area is full, and nothing may be appended or terminated.
        floatStr[floatStrUsedLen++] = static_cast<SecChar>(ch);
        // Reaches 351 when the 350th character fills the stack area; Clear therefore caps it at
        // the size of the area.
        if (floatStr == buffer && floatStrUsedLen + 1 > stackHighWater) {
            stackHighWater = floatStrUsedLen + 1;  // the terminator too
        }
        return Extend();
    }

    // Clears the text (both areas) and frees the heap block; false when a
    // clearing call failed.
    bool Clear()
    {
        // Only the part of the stack area that held text needs clearing.
        size_t used = stackHighWater < kFloatStackLen ? stackHighWater : kFloatStackLen;
        bool ok = used == 0 || memset_s(buffer, sizeof(buffer), 0, used * sizeof(SecChar)) == EOK;
        stackHighWater = 0;
        if (allocatedFloatStr != nullptr) {
            size_t bytes = floatStrTotalLen * sizeof(SecChar);
            // The clearing call stands on the left so that the heap block is wiped even when
            // clearing the stack area has failed.
            ok = memset_s(allocatedFloatStr, bytes, 0, bytes) == EOK && ok;
            std::free(allocatedFloatStr);
            allocatedFloatStr = nullptr;
        }
        floatStr = buffer;
        floatStrTotalLen = kFloatStackLen;
        floatStrUsedLen = 0;
        return ok;
    }
};

// ---------------------------------------------------------------------------
// The engine proper.

#ifdef SEC_INPUT_WIDE
constexpr size_t kSetTableBytes = 8192;  // members 0 to 0xFFFF
constexpr int kSetMax = 0xFFFF;
#else
constexpr size_t kSetTableBytes = 32;
constexpr int kSetMax = 0xFF;
#endif

// State of one scan. Run walks the format and passes each directive to a Scan method, which reads
// through Get, Take, Unget and GiveBack and reports through assigned_, processed_ and the Fail
// methods. Any error ends the loop in Run, so a Scan method may return in the middle of a field.
class Scanner {
public:
    // The list is copied so that the caller's own stays where it was; the destructor ends the
    // copy.
    Scanner(SecInputSource *src, va_list *argList) : src_(src) { va_copy(args_, *argList); }
    ~Scanner()
    {
        va_end(args_);
#ifdef SEC_INPUT_WIDE
        std::free(setTable_);
#endif
    }
    // A copy would end the same argument list twice, and in the wide build free the same set table
    // twice.
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    int Run(const SecChar *format);

private:
    // A string input is read here, inline; streams go through SecGetChar.
    int Get()
    {
        // Has to behave as the string branch of SecGetChar does, count at the end of input
        // included, because Unget and the in-place scanners rely on the same bookkeeping.
        if ((src_->mode & SEC_INPUT_STRING) != 0) {
            ++spec_.charCount;
            if (src_->count < kUnit) {
                spec_.ch = kEof;
                return kEof;
            }
            spec_.ch = ReadUnit(src_->cursor);
            src_->cursor += kUnit;
            src_->count -= kUnit;
            return spec_.ch;
        }
        spec_.ch = SecGetChar(src_, &spec_.charCount);
        return spec_.ch;
    }
    void Unget(int ch)
    {
        if ((src_->mode & SEC_INPUT_STRING) != 0) {
            --spec_.charCount;
            if (ch != kEof && src_->cursor > src_->base) {
                src_->cursor -= kUnit;
                src_->count += kUnit;
            }
            return;
        }
        SecUnGetChar(ch, src_, &spec_.charCount);
    }

    // Without a width a field is unlimited. With one, callers test this before each Take, so the
    // width does not go below zero.
    bool WidthLeft() const { return !spec_.widthSet || spec_.width > 0; }
    // Reads one character of a field, lowering the width.
    int Take()
    {
        int ch = Get();
        if (spec_.widthSet) {
            --spec_.width;
        }
        return ch;
    }
    // Puts back a character that turned out not to belong to the field.
    void GiveBack(int ch)
    {
        Unget(ch);
        // The width must be given back as well, because a float field goes on to its next part:
        // with %4lf and "12e5" the 'e' is refused once as a digit and once as a point before it is
        // taken as the exponent mark.
        if (spec_.widthSet) {
            ++spec_.width;
        }
    }

    void Fail() { ++errorCount_; }
    void FailFormat()
    {
        ++errorCount_;
        formatError_ = 1;
    }
    void FailNullArg()
    {
        ++errorCount_;
        nullArg_ = 1;
    }

    void ScanInteger();
    void ScanFloat();
    void ScanString(const SecChar **fmt);
#ifndef SEC_INPUT_WIDE
    void ScanStringInPlace(int conv);
#endif
    bool ParseSet(const SecChar **fmt);
    bool InSet(int ch) const;
    void AddToSet(int ch);
    bool StoreStringChar(int ch, uint64_t *stored);
    void WriteTerminatorAtStart();
    bool CollectFloatText();
#ifndef SEC_INPUT_WIDE
    bool CollectFloatTextInPlace();
#endif
    bool ConvertFloat();

    SecInputSource *src_;
    va_list args_;
    SecScanSpec spec_;
    SecFloatSpec floatSpec_;
    // Conversions stored for the caller. processed_ also counts suppressed ones and %n, so that
    // reaching the end of input after them gives 0 and not SEC_INPUT_END.
    int assigned_ = 0;
    int processed_ = 0;
    int errorCount_ = 0;
    int formatError_ = 0;
    int nullArg_ = 0;
#ifdef SEC_INPUT_WIDE
    unsigned char *setTable_ = nullptr;
#else
    unsigned char setTable_[kSetTableBytes] = {};
#endif
    bool setInvert_ = false;
};

// Reads an optional sign, an optional base prefix and digits, then finishes the sign and limits
// and stores. The argument is taken only after a match, and not at all for a suppressed field, so
// the argument list stays in step with the format.
void Scanner::ScanInteger()
{
    int base = 10;
    if (spec_.convChr == 'o') {
        base = 8;
    } else if (spec_.convChr == 'x' || spec_.convChr == 'p') {
        base = 16;
    }
    if (spec_.convChr == 'p') {
        spec_.isInt64 = 1;
    }
    // Run read this character with Get to detect the end of input, outside the width. It is put
    // back so that the field reads it again with the width counting.
    Unget(spec_.ch);

    bool have = false;
    auto next = [&]() -> bool {
        if (!WidthLeft()) {
            return false;
        }
        Take();
        return true;
    };
    have = next();
    if (have && (spec_.ch == '+' || spec_.ch == '-')) {
        spec_.negative = spec_.ch == '-';
        have = next();
    }
    if (have && (spec_.convChr == 'i' || spec_.convChr == 'x') && spec_.ch == '0') {
        // For "0x1f" with %i the zero sets digitsSeen, the 'x' clears it and selects base 16, then
        // 1 and f give 31. A bare "0" keeps the mark and converts to 0, while "0x" with no digit
        // after it fails.
        spec_.digitsSeen = 1;  // the zero is a digit unless a prefix follows
        have = next();
        if (have && (spec_.ch == 'x' || spec_.ch == 'X')) {
            base = 16;
            spec_.digitsSeen = 0;
            have = next();
        } else if (spec_.convChr == 'i') {
            // With %i a leading zero selects octal: "017" gives 15, and "08" gives 0 and leaves
            // the 8 in the input.
            base = 8;
        }
    }
    int which = spec_.isInt64 ? 1 : 0;
    SecDecodeNumber add = base == 16 ? secDecodeNumberHex[which]
                        : base == 8  ? secDecodeNumberOctal[which]
                                     : secDecodeNumberDecimal[which];
    while (have) {
        int ch = spec_.ch;
        bool isDigit = base == 16 ? SecIsXDigit(ch) : (SecIsDigit(ch) && (base == 10 || ch <= '7'));
        if (!isDigit) {
            // The plain Unget is enough here, since the field is over and its width is not looked
            // at again.
            Unget(ch);
            break;
        }
        add(&spec_);
        spec_.digitsSeen = 1;
        have = next();
    }
    secFinishNumber[which](&spec_);

    if (!spec_.digitsSeen) {
        Fail();
        return;
    }
    if (spec_.suppress) {
        ++processed_;
        return;
    }
    // Every pointer is read as void *, and the conversion letter and modifiers alone decide how
    // many bytes are written to it.
    spec_.argPtr = va_arg(args_, void *);
    if (spec_.argPtr == nullptr) {
        FailNullArg();
        return;
    }
    SecAssignNumber(&spec_);
    ++assigned_;
    ++processed_;
}

// Gathers sign, digits, point, digits and exponent as text for the strto functions. Only decimal
// notation is taken, so "inf" and "nan" yield no digits and fail, and "0x1" stops after the zero.
// A plus sign is read but not kept, and 'E' is kept as 'e'.
bool Scanner::CollectFloatText()
{
    bool ok = true;
    auto sign = [&]() {
        if (!WidthLeft()) {
            return;
        }
        int ch = Take();
        if (ch == '-') {
            ok = floatSpec_.Append(ch) && ok;
        } else if (ch != '+') {
            GiveBack(ch);
        }
    };
    auto digits = [&]() {
        while (ok && WidthLeft()) {
            int ch = Take();
            if (!SecIsDigit(ch)) {
                GiveBack(ch);
                return;
            }
            spec_.digitsSeen = 1;
            ok = floatSpec_.Append(ch);
        }
    };
    sign();
    digits();
    if (ok && WidthLeft()) {
        int ch = Take();
        if (ch == '.') {
            ok = floatSpec_.Append(ch);
            digits();
        } else {
            GiveBack(ch);
        }
    }
    // An exponent mark counts only after a digit. One without digits behind it is still taken from
    // the input: "1e" leaves the text "1e", which converts to 1.
    if (ok && spec_.digitsSeen && WidthLeft()) {
        int ch = Take();
        if (ch == 'e' || ch == 'E') {
            ok = floatSpec_.Append('e');
            if (ok) {
                sign();
            }
            digits();
        } else {
            GiveBack(ch);
        }
    }
    // After a failed Append the area may be exactly full, and a terminator would land one past its
    // end.
    if (floatSpec_.floatStrUsedLen < floatSpec_.floatStrTotalLen) {
        floatSpec_.floatStr[floatSpec_.floatStrUsedLen] = 0;
    }
    return ok;
}

bool Scanner::ConvertFloat()
{
#ifdef SEC_INPUT_WIDE
    // Four bytes for each character and for the terminator. The text holds only digits, signs, a
    // point and 'e', so the multibyte form fits easily.
    size_t bytes = floatSpec_.floatStrUsedLen * 4 + 4;
    char *text = static_cast<char *>(std::malloc(bytes));
    if (text == nullptr) {
        return false;
    }
    if (std::wcstombs(text, floatSpec_.floatStr, bytes) == static_cast<size_t>(-1)) {
        std::free(text);
        return false;
    }
#else
    const char *text = floatSpec_.floatStr;
#endif
    char *end = nullptr;
    bool ok = true;
    if (spec_.numberSize >= 3) {
        long double v = std::strtold(text, &end);
        // strtold leaves end at the start when it could convert nothing; the destination is then
        // left untouched.
        ok = end != text;
        if (ok) {
            *static_cast<long double *>(spec_.argPtr) = v;
        }
    } else if (spec_.numberSize == 2) {
        double v = std::strtod(text, &end);
        ok = end != text;
        if (ok) {
            std::memcpy(spec_.argPtr, &v, sizeof(v));
        }
    } else {
        // Single precision is converted directly so the value is rounded once.
        float v = std::strtof(text, &end);
        ok = end != text;
        if (ok) {
            std::memcpy(spec_.argPtr, &v, sizeof(v));
        }
    }
#ifdef SEC_INPUT_WIDE
    std::free(text);
#endif
    return ok;
}

#ifndef SEC_INPUT_WIDE
// CollectFloatText for a string input, read in place into a local area and
// then stored as the character loop stores it. False, with nothing read,
// when the text would not fit the stack area: the character loop then takes
// it (and moves it to the heap).
bool Scanner::CollectFloatTextInPlace()
{
    // Works on copies of the cursor, width and last character. Nothing in src_ or spec_ changes
    // before the text is complete, so returning false lets CollectFloatText start again from the
    // same place.
    const auto *p = reinterpret_cast<const unsigned char *>(src_->cursor);
    const size_t avail = src_->count;
    const bool widthSet = spec_.widthSet != 0;
    int left = spec_.width;
    int last = spec_.ch;
    size_t pos = 0;
    char text[kFloatStackLen];
    size_t len = 0;
    int digitsSeen = 0;
    auto widthLeft = [&] { return !widthSet || left > 0; };
    auto take = [&]() -> int {
        if (widthSet) {
            --left;
        }
        last = pos < avail ? p[pos++] : kEof;
        return last;
    };
    auto giveBack = [&](int ch) {
        if (ch != kEof) {
            --pos;
        }
        if (widthSet) {
            ++left;
        }
    };
    auto append = [&](int ch) {
        // Keeps one place for the terminator: up to 349 characters are taken here, and the 350th
        // sends the field to the character loop.
        if (len + 1 >= kFloatStackLen) {
            return false;
        }
        text[len++] = static_cast<char>(ch);
        return true;
    };
    auto sign = [&] {
        if (!widthLeft()) {
            return true;
        }
        int ch = take();
        if (ch == '-') {
            return append(ch);
        }
        if (ch != '+') {
            giveBack(ch);
        }
        return true;
    };
    auto digits = [&] {
        while (widthLeft()) {
            int ch = take();
            if (!SecIsDigit(ch)) {
                giveBack(ch);
                return true;
            }
            digitsSeen = 1;
            if (!append(ch)) {
                return false;
            }
        }
        return true;
    };
    if (!sign() || !digits()) {
        return false;
    }
    if (widthLeft()) {
        int ch = take();
        if (ch == '.') {
            if (!append(ch) || !digits()) {
                return false;
            }
        } else {
            giveBack(ch);
        }
    }
    if (digitsSeen && widthLeft()) {
        int ch = take();
        if (ch == 'e' || ch == 'E') {
            if (!append('e') || !sign() || !digits()) {
                return false;
            }
        } else {
            giveBack(ch);
        }
    }
    src_->cursor += pos;
    src_->count -= pos;
    spec_.charCount += static_cast<uint32_t>(pos);
    // The last character read, even if it was given back, as the loop leaves it. For "42" read to
    // its end this is kEof, which Run tests when it picks its result.
    spec_.ch = last;
    spec_.width = left;
    spec_.digitsSeen = digitsSeen;
    text[len] = '\0';
    // The caller has made sure that floatStr is the stack area, and len + 1 is at most 350, so the
    // copy fits.
    std::memcpy(floatSpec_.floatStr, text, len + 1);
    floatSpec_.floatStrUsedLen = len;
    if (len != 0 && len + 1 > floatSpec_.stackHighWater) {
        floatSpec_.stackHighWater = len + 1;
    }
    return true;
}
#endif

// Collects the text, in place where possible, and converts it only when there is an argument to
// store to. A suppressed field is read and checked for digits but not converted.
void Scanner::ScanFloat()
{
    Unget(spec_.ch);
    // Only the length starts over. A heap block from an earlier float stays in use for later ones,
    // and then the in-place path is skipped.
    floatSpec_.floatStrUsedLen = 0;
#ifndef SEC_INPUT_WIDE
    const bool inPlace = (src_->mode & SEC_INPUT_STRING) != 0 && floatSpec_.floatStr == floatSpec_.buffer &&
                         CollectFloatTextInPlace();
#else
    const bool inPlace = false;
#endif
    if (!inPlace && !CollectFloatText()) {
        Fail();
        return;
    }
    if (!spec_.digitsSeen) {
        Fail();
        return;
    }
    if (spec_.suppress) {
        ++processed_;
        return;
    }
    spec_.argPtr = va_arg(args_, void *);
    if (spec_.argPtr == nullptr) {
        FailNullArg();
        return;
    }
    if (!ConvertFloat()) {
        Fail();
        return;
    }
    ++assigned_;
    ++processed_;
}

void Scanner::AddToSet(int ch)
{
    if (ch < 0 || ch > kSetMax) {
        return;  // never a member
    }
    // One bit per character: ch / 8 picks the byte and ch % 8 the bit, so 'a' (97) is bit 1 of
    // byte 12.
    setTable_[static_cast<unsigned>(ch) >> 3] |= static_cast<unsigned char>(1u << (static_cast<unsigned>(ch) & 7u));
}

bool Scanner::InSet(int ch) const
{
    if (ch < 0 || ch > kSetMax) {
        return false;  // end of input, and wide characters beyond the table, inverted or not
    }
    bool member = (setTable_[static_cast<unsigned>(ch) >> 3] & (1u << (static_cast<unsigned>(ch) & 7u))) != 0;
    // The inequality flips the answer for an inverted set without building a second table.
    return member != setInvert_;
}

// Reads a %[ set; *fmt points at the '[' and is left at the closing ']'.
bool Scanner::ParseSet(const SecChar **fmt)
{
    std::memset(setTable_, 0, kSetTableBytes);
    const SecChar *p = *fmt + 1;
    setInvert_ = false;
    if (FormatChar(*p) == '^') {
        setInvert_ = true;
        ++p;
    }
    int prev = -1;
    bool lastWasRange = false;
    // A ']' right after the '[' or the '^' is a member, not the end of the set, so "[]x]" holds
    // ']' and 'x'.
    if (FormatChar(*p) == ']') {
        AddToSet(']');
        prev = ']';
        ++p;
    }
    while (*p != 0 && FormatChar(*p) != ']') {
        int c = FormatChar(*p);
        // A '-' makes a range only between two characters and not right after another range. In
        // "a-c-e" the second '-' is a member, so the set is a, b, c, '-' and e; a '-' at the start
        // or the end is a member too.
        if (c == '-' && prev >= 0 && !lastWasRange && p[1] != 0 && FormatChar(p[1]) != ']') {
            int b = FormatChar(p[1]);
            if (b > prev) {
                // Stops the loop at the end of the table. Without it a wide range up to a high
                // character would run on through values that AddToSet drops.
                int last = b > kSetMax ? kSetMax : b;
                for (int m = prev; m <= last; ++m) {
                    AddToSet(m);
                }
            } else if (b == prev) {
                AddToSet(b);
            } else {
                // A range written backwards is not a range: "z-a" holds just z, '-' and a.
                AddToSet('-');
                AddToSet(b);
            }
            prev = b;
            lastWasRange = true;
            p += 2;
            continue;
        }
        AddToSet(c);
        prev = c;
        lastWasRange = false;
        ++p;
    }
    *fmt = p;
    // False when the format ended before a ']', which ends the scan as a failure.
    return *p != 0;
}

void Scanner::WriteTerminatorAtStart()
{
    // Needs room for one character, which holds because ScanString rejects a capacity of 0 before
    // anything is written.
    if (spec_.isWCharOrLong > 0) {
        wchar_t zero = 0;
        std::memcpy(spec_.argPtr, &zero, sizeof(zero));
    } else {
        *static_cast<char *>(spec_.argPtr) = '\0';
    }
}

// Stores one field character; false when the destination has no room for it.
bool Scanner::StoreStringChar(int ch, uint64_t *stored)
{
    if (spec_.isWCharOrLong > 0) {
        // Room is checked before any further byte is read, so when this returns false the caller
        // has just one character to put back.
        if (*stored >= spec_.arrayWidth) {
            return false;
        }
        wchar_t wc = 0;
#ifdef SEC_INPUT_WIDE
        wc = static_cast<wchar_t>(ch);
#else
        char mb[8];
        mb[0] = static_cast<char>(ch);
        int n = 1;
        // In a locale with one byte per character this is 1, and a byte the locale rejects becomes
        // '?' without reading on.
        int maxLen = static_cast<int>(MB_CUR_MAX) < 6 ? static_cast<int>(MB_CUR_MAX) : 6;
        (void)std::mbtowc(nullptr, nullptr, 0);
        if (ch < 0x80) {
            if (std::mbtowc(&wc, mb, 1) < 0) {
                wc = L'?';
            }
        } else {
            // A lead byte: take further bytes until the locale accepts the sequence.
            while (std::mbtowc(&wc, mb, static_cast<size_t>(n)) < 0) {
                (void)std::mbtowc(nullptr, nullptr, 0);
                if (n >= maxLen) {
                    wc = L'?';
                    break;
                }
                // Uses Get and not Take, so the width counts a multibyte character once, and its
                // later bytes are not tested against the set. In a UTF-8 locale, 0xC3 is refused
                // alone, 0xA9 is added and the pair gives one character.
                int more = Get();
                if (more == kEof) {
                    Unget(more);
                    wc = L'?';
                    break;
                }
                mb[n++] = static_cast<char>(more);
            }
        }
#endif
        std::memcpy(static_cast<wchar_t *>(spec_.argPtr) + *stored, &wc, sizeof(wc));
        ++*stored;
        return true;
    }
#ifdef SEC_INPUT_WIDE
    char mb[MB_LEN_MAX];
    (void)std::wctomb(nullptr, 0);
    int n = std::wctomb(mb, static_cast<wchar_t>(ch));
    if (n < 1 || n > static_cast<int>(sizeof(mb))) {
        return true;  // no multibyte form: skipped
    }
    // The whole sequence has to fit, so the destination does not receive part of a multibyte
    // character.
    if (*stored + static_cast<uint64_t>(n) > spec_.arrayWidth) {
        return false;
    }
    std::memcpy(static_cast<char *>(spec_.argPtr) + *stored, mb, static_cast<size_t>(n));
    *stored += static_cast<uint64_t>(n);
    return true;
#else
    if (*stored >= spec_.arrayWidth) {
        return false;
    }
    static_cast<char *>(spec_.argPtr)[*stored] = static_cast<char>(ch);
    ++*stored;
    return true;
#endif
}

// Takes the pointer and then the capacity, in that order, and checks both before any of the field
// is read. A suppressed directive takes neither.
void Scanner::ScanString(const SecChar **fmt)
{
    int conv = spec_.convChr;
    bool wideDest = spec_.isWCharOrLong > 0;
    Unget(spec_.ch);
    if (!spec_.suppress) {
        spec_.argPtr = va_arg(args_, void *);
        if (spec_.argPtr == nullptr) {
            FailNullArg();
            return;
        }
        spec_.arrayWidth = va_arg(args_, helvast_scanf_cap_t);
        if (spec_.arrayWidth == 0 || (!wideDest && spec_.arrayWidth > kMaxNarrowCapacity) ||
            (wideDest && spec_.arrayWidth > kMaxWideCapacity)) {
            Fail();
            return;
        }
        if (conv != 'c') {
            // With a capacity of 4, "abc" fits and "abcd" does not: the call then leaves an empty
            // string and fails. %c adds no terminator and may use all 4.
            --spec_.arrayWidth;  // room for the terminator
        }
    }
    if (conv == '{') {
#ifdef SEC_INPUT_WIDE
        if (setTable_ == nullptr) {
            setTable_ = static_cast<unsigned char *>(std::malloc(kSetTableBytes));
            if (setTable_ == nullptr) {
                Fail();
                return;
            }
        }
#endif
        if (!ParseSet(fmt)) {
            // Also empties the destination when the set is malformed, so the caller does not find
            // old contents there.
            if (!spec_.suppress) {
                WriteTerminatorAtStart();
            }
            Fail();
            return;
        }
    }
    // A plain %c is one character; a width makes it that many, white space included.
    if (conv == 'c' && !spec_.widthSet) {
        spec_.width = 1;
        spec_.widthSet = 1;
    }

#ifndef SEC_INPUT_WIDE
    // Only a narrow destination can take the bytes as they are. A wide one needs StoreStringChar
    // to convert them.
    if ((src_->mode & SEC_INPUT_STRING) != 0 && !wideDest && conv != 'c') {
        ScanStringInPlace(conv);
        return;
    }
#endif
    uint64_t fieldLen = 0;
    uint64_t stored = 0;
    while (WidthLeft()) {
        int ch = Take();
        bool belongs;
        if (conv == 'c') {
            belongs = ch != kEof;
        } else if (conv == 's') {
            belongs = ch != kEof && ch != ' ' && ch != '\t' && ch != '\n' && ch != '\v' && ch != '\f' && ch != '\r';
        } else {
            belongs = InSet(ch);
        }
        if (!belongs) {
            Unget(ch);
            break;
        }
        ++fieldLen;
        if (spec_.suppress) {
            continue;
        }
        if (!StoreStringChar(ch, &stored)) {
            // The field does not fit: leave an empty string rather than a cut one.
            Unget(ch);
            WriteTerminatorAtStart();
            Fail();
            return;
        }
    }
    if (fieldLen == 0) {
        Fail();
        return;
    }
    if (!spec_.suppress) {
        if (conv != 'c') {
            if (wideDest) {
                wchar_t zero = 0;
                std::memcpy(static_cast<wchar_t *>(spec_.argPtr) + stored, &zero, sizeof(zero));
            } else {
                static_cast<char *>(spec_.argPtr)[stored] = '\0';
            }
        }
        ++assigned_;
    }
    ++processed_;
}

#ifndef SEC_INPUT_WIDE
// A %s or %[ field of a string input into a char destination, measured and
// copied in place. The outcome is that of the character loop of ScanString:
// the same characters stored (a field that does not fit stores what fits,
// then its first byte becomes the terminator), the same position, count and
// last character read.
void Scanner::ScanStringInPlace(int conv)
{
    const auto *p = reinterpret_cast<const unsigned char *>(src_->cursor);
    const size_t avail = src_->count;
    // When the width equals what is left, the loop would stop on the width without reading the end
    // of input. So "abc" with %3s leaves 'c' as the last character, and with %4s it leaves kEof.
    const bool widthLimits = spec_.widthSet && static_cast<size_t>(spec_.width) <= avail;
    const size_t limit = widthLimits ? static_cast<size_t>(spec_.width) : avail;
    size_t n = 0;
    if (conv == 's') {
        while (n < limit && p[n] != ' ' && p[n] != '\t' && p[n] != '\n' && p[n] != '\v' && p[n] != '\f' &&
               p[n] != '\r') {
            ++n;
        }
    } else {
        while (n < limit && InSet(p[n])) {
            ++n;
        }
    }
    auto consume = [this](size_t count) {
        src_->cursor += count;
        src_->count -= count;
        spec_.charCount += static_cast<uint32_t>(count);
    };
    if (!spec_.suppress && n > spec_.arrayWidth) {
        // The loop stores what fits, reads the next character of the field
        // and puts it back.
        const auto fit = static_cast<size_t>(spec_.arrayWidth);
        std::memcpy(spec_.argPtr, p, fit);
        consume(fit);
        // In range, because n is greater than fit, so p[fit] is still a character of the field.
        spec_.ch = p[fit];
        WriteTerminatorAtStart();
        Fail();
        return;
    }
    // The last character the loop reads: the one that ends the field (put
    // back), the field's last when the width ends it, or the end of input.
    if (n < limit) {
        spec_.ch = p[n];
    } else if (widthLimits) {
        // Run refuses a width of 0, so n is at least 1 here and n - 1 is a valid index.
        spec_.ch = p[n - 1];
    } else {
        spec_.ch = kEof;
    }
    consume(n);
    if (spec_.widthSet) {
        spec_.width -= static_cast<int>(n);
    }
    if (n == 0) {
        Fail();
        return;
    }
    if (!spec_.suppress) {
        std::memcpy(spec_.argPtr, p, n);
        // n is at most the capacity less one at this point, so the terminator stays inside the
        // destination.
        static_cast<char *>(spec_.argPtr)[n] = '\0';
        ++assigned_;
    }
    ++processed_;
}
#endif

// Matches the format piece by piece until it ends, a literal differs or an error is counted, then
// closes the source and picks the result. White space in the format matches any amount of it in
// the input, even none.
int Scanner::Run(const SecChar *format)
{
    const SpaceClass isSpace;
    const SecChar *fmt = format;
    while (*fmt != 0 && errorCount_ == 0) {
        int fc = FormatChar(*fmt);
        if (isSpace(fc)) {
            int ch;
            do {
                ch = Get();
            } while (isSpace(ch));
            Unget(ch);
            while (isSpace(FormatChar(*fmt))) {
                ++fmt;
            }
            continue;
        }
        if (fc != '%') {
            int ch = Get();
            // A literal that differs ends the scan without an error, so the conversions stored
            // before it are still returned.
            if (ch == fc) {
                ++fmt;
                continue;
            }
            Unget(ch);
            break;
        }

        // A directive.
        ++fmt;
        spec_.Reset();
        if (!SecDecodeScanFlag(&fmt, &spec_)) {
            FailFormat();
            break;
        }
        // A written width of 0 could match nothing. Rejecting it here lets the Scan methods assume
        // a width of at least 1.
        if (spec_.widthSet && spec_.width == 0) {
            Fail();
            break;
        }
        if (spec_.oriConvChr == 0) {
            // The format ends inside a directive: nothing to match, and the
            // format must not be read past its end.
            FailFormat();
            break;
        }
        if (spec_.isWCharOrLong == 0) {
            spec_.isWCharOrLong = (spec_.oriConvChr == 'C' || spec_.oriConvChr == 'S') ? 1 : -1;
        }
        int conv = spec_.convChr;
        if (spec_.oriConvChr == '{') {
            break;  // a literal '{' conversion ends the scan
        }
        // Handled before any input is read, so it works at the end of the input too. For "12 x"
        // with "%d%n" it stores 2, and it does not raise the assigned count.
        if (conv == 'n') {
            if (!spec_.suppress) {
                void *p = va_arg(args_, void *);
                if (p == nullptr) {
                    FailNullArg();
                    break;
                }
                StoreBySize(p, spec_.numberSize, spec_.charCount);
            }
            ++processed_;
            ++fmt;
            continue;
        }
        int ch;
        // These two conversions may match white space, so it must not be skipped for them.
        if (conv == 'c' || conv == '{') {
            ch = Get();
        } else {
            do {
                ch = Get();
            } while (isSpace(ch));
        }
        if (ch == kEof) {
            Fail();
            break;
        }
        switch (conv) {
            case 'c':
            case 's':
            case '{':
                ScanString(&fmt);
                break;
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'p':
                ScanInteger();
                break;
            case 'e':
            case 'f':
            case 'g':
                ScanFloat();
                break;
            default:
                // "%%" comes here, after white space has been skipped, and so does any unknown
                // letter; the input must hold that same character.
                if (ch != spec_.oriConvChr) {
                    Unget(ch);
                    FailFormat();
                }
                break;
        }
        if (errorCount_ == 0) {
            // Steps over the conversion letter, or over the closing ']' where ParseSet left the
            // pointer.
            ++fmt;
        }
    }

    // Reached on every way out of the loop, so a buffered stream is repositioned and its buffer
    // freed after failures too.
    SecCloseSource(src_);
    if (!floatSpec_.Clear()) {
        assigned_ = 0;
    }
    // The end of input is looked at before the error flags: an empty input with "%d" gives
    // SEC_INPUT_END, and "5" with "%d%d" gives 1.
    if (spec_.ch == kEof) {
        return (assigned_ != 0 || processed_ != 0) ? assigned_ : SEC_INPUT_END;
    }
    if (formatError_ || nullArg_) {
        return SEC_INPUT_BAD_FORMAT;
    }
    return assigned_;
}

} // namespace

// Null pointers return before the argument list is copied. The Scanner lives for this one call,
// and its destructor releases what it holds.
extern "C" int SEC_INPUT_ENTRY(SecInputSource *source, const SecChar *format, va_list *argList)
{
    if (source == nullptr || format == nullptr || argList == nullptr) {
        return SEC_INPUT_END;
    }
    Scanner scanner(source, argList);
    return scanner.Run(format);
}

// Looks at the first directive of the format only. When it is a string, character or set
// conversion that is not suppressed, its destination may be made an empty string; other
// conversions are left alone.
extern "C" void SEC_CLEAR_ENTRY(const SecChar *buffer, const SecChar *format, va_list *argList)
{
    if (buffer == nullptr || format == nullptr || argList == nullptr) {
        return;
    }
    const SecChar *p = format;
    while (*p != 0 && FormatChar(*p) != '%') {
        ++p;
    }
    if (*p == 0) {
        return;
    }
    ++p;
    SecScanSpec spec;
    if (!SecDecodeScanFlag(&p, &spec)) {
        return;
    }
    int orig = spec.oriConvChr;
    if (spec.suppress || orig == '{') {
        return;
    }
    if (orig != 'c' && orig != 'C' && orig != 's' && orig != 'S' && orig != '[') {
        return;
    }
    if (orig == '[') {
        // Steps through the set by the same rules as ParseSet, with a leading '^' and ']' treated
        // apart, and gives up when the set is not closed.
        const SecChar *q = p + 1;
        if (FormatChar(*q) == '^') {
            ++q;
        }
        if (FormatChar(*q) == ']') {
            ++q;
        }
        while (*q != 0 && FormatChar(*q) != ']') {
            ++q;
        }
        if (*q == 0) {
            return;
        }
    }
    // %s empties its destination whatever the input holds; %c and %[ do so only when the input
    // string is empty.
    if ((orig == 's' || orig == 'S') || buffer[0] == 0) {
        if (spec.isWCharOrLong == 0) {
            spec.isWCharOrLong = (orig == 'C' || orig == 'S') ? 1 : -1;
        }
        va_list ap;
        // Reads from a copy, so the caller's list still points at the first destination
        // afterwards.
        va_copy(ap, *argList);
        void *dest = va_arg(ap, void *);
        helvast_scanf_cap_t cap = va_arg(ap, helvast_scanf_cap_t);
        va_end(ap);
        if (dest != nullptr && cap != 0) {
            // SecAddEndingZero
            if (spec.isWCharOrLong > 0) {
                wchar_t zero = 0;
                std::memcpy(dest, &zero, sizeof(zero));
            } else {
                *static_cast<char *>(dest) = '\0';
            }
        }
    }
}
