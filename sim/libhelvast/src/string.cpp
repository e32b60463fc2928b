// Bounds-checked string copy and concatenation.
#include "helvast.h"

#include <cstdint>
#include <cstring>

namespace {

// Checks the destination; 0 when usable, else the code to return.
errno_t CheckDest(const char *dest, size_t destMax)
{
    // The capacity is judged before the pointer, so a null destination with capacity 0 yields
    // ERANGE, not EINVAL.
    if (destMax == 0 || destMax > HELVAST_STRING_MAX_LEN) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    return EOK;
}

bool Overlaps(const char *a, size_t aLen, const char *b, size_t bLen)
{
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    return (pa < pb + bLen) && (pb < pa + aLen);
}

// Copies n characters of src to dest and terminates; dest has room for n + 1.
errno_t CopyTerminated(char *dest, size_t destMax, const char *src, size_t n)
{
    // Tests the whole capacity, not just the n + 1 bytes written, so a source lying in the unused
    // tail of dest is refused too. Callers must already have made sure that n is below destMax.
    if (Overlaps(dest, destMax, src, n + 1)) {
        dest[0] = '\0';
        return EOVERLAP_AND_RESET;
    }
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return EOK;
}

} // namespace

extern "C" errno_t strcpy_s(char *strDest, size_t destMax, const char *strSrc)
{
    errno_t ret = CheckDest(strDest, destMax);
    if (ret != EOK) {
        return ret;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    // Has to precede CopyTerminated, where identical pointers count as an overlap and would clear
    // the string.
    if (strDest == strSrc) {
        return EOK;
    }
    // Reads at most destMax characters of the source. With capacity 8, "abcdefg" gives 7 and fits,
    // while "abcdefgh" gives 8 and leaves no room for the terminator.
    size_t len = strnlen(strSrc, destMax);
    if (len == destMax) {
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    return CopyTerminated(strDest, destMax, strSrc, len);
}

extern "C" errno_t strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count)
{
    errno_t ret = CheckDest(strDest, destMax);
    if (ret != EOK) {
        return ret;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    if (count > HELVAST_STRING_MAX_LEN) {
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    // A count below destMax keeps len below destMax, so a long source is cut rather than refused:
    // count 3 and capacity 8 turn "abcdefghij" into "abc".
    size_t len = strnlen(strSrc, count < destMax ? count : destMax);
    if (len == destMax) {
        // Neither count nor the source's end came before the capacity.
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    // Copying onto itself moves nothing but still has to cut the string at len.
    if (strDest == strSrc) {
        strDest[len] = '\0';
        return EOK;
    }
    return CopyTerminated(strDest, destMax, strSrc, len);
}

extern "C" errno_t strcat_s(char *strDest, size_t destMax, const char *strSrc)
{
    // An accepted destMax never exceeds this count, so only the room left in the destination
    // bounds the append.
    return strncat_s(strDest, destMax, strSrc, HELVAST_STRING_MAX_LEN);
}

extern "C" errno_t strncat_s(char *strDest, size_t destMax, const char *strSrc, size_t count)
{
    errno_t ret = CheckDest(strDest, destMax);
    if (ret != EOK) {
        return ret;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    if (count > HELVAST_STRING_MAX_LEN) {
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    size_t destLen = strnlen(strDest, destMax);
    if (destLen == destMax) {
        // The destination was not terminated within its capacity.
        strDest[0] = '\0';
        return EINVAL_AND_RESET;
    }
    size_t room = destMax - destLen;  // includes the terminator
    // With "abcde" in 8 bytes, room is 3: a count of 2 appends two characters and the terminator,
    // while three or more available characters reach room and fail.
    size_t srcLen = strnlen(strSrc, count < room ? count : room);
    if (srcLen == room) {
        strDest[0] = '\0';
        return ERANGE_AND_RESET;
    }
    // The existing text belongs to the tested range, so appending a string to itself is refused
    // and clears it.
    if (Overlaps(strDest, destMax, strSrc, srcLen + 1)) {
        strDest[0] = '\0';
        return EOVERLAP_AND_RESET;
    }
    std::memcpy(strDest + destLen, strSrc, srcLen);
    strDest[destLen + srcLen] = '\0';
    return EOK;
}
