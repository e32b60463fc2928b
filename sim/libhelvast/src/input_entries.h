// The argument handling shared by the narrow and wide bounds-checked
// formatted-input functions: checking the buffer or stream and the format,
// setting up the input record for a string or a stream, running the engine of
// the character type and clearing the first destination after a failed scan.
// input_narrow.cpp and input_wide.cpp instantiate it for char and wchar_t.
#ifndef HELVAST_INPUT_ENTRIES_H
#define HELVAST_INPUT_ENTRIES_H

#include "helvast.h"

#include "../../../bounds_checked_input/include/sec_input.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace helvast_input {

template <typename Char>
struct InputTraits;

template <>
struct InputTraits<char> {
    static size_t Length(const char *s) { return std::strlen(s); }
    static int Scan(SecInputSource *src, const char *format, va_list *ap) { return SecInputS(src, format, ap); }
    static void Clear(const char *buffer, const char *format, va_list *ap) { SecClearDestBuf(buffer, format, ap); }
    static constexpr const char *kEmpty = "";
    static constexpr const char *kNotEmpty = " ";
};

template <>
struct InputTraits<wchar_t> {
    static size_t Length(const wchar_t *s) { return std::wcslen(s); }
    static int Scan(SecInputSource *src, const wchar_t *format, va_list *ap) { return SecInputSW(src, format, ap); }
    static void Clear(const wchar_t *buffer, const wchar_t *format, va_list *ap)
    {
        SecClearDestBufW(buffer, format, ap);
    }
    static constexpr const wchar_t *kEmpty = L"";
    static constexpr const wchar_t *kNotEmpty = L" ";
};

// Scans a string. The engine counts the input in bytes, which for the wide
// build is the character count times the width of a wide character.
template <typename Char>
int ScanString(const Char *buffer, const Char *format, va_list argList)
{
    using Traits = InputTraits<Char>;
    if (buffer == nullptr || format == nullptr) {
        return SEC_INPUT_END;
    }
    size_t len = Traits::Length(buffer);
    if (len > HELVAST_STRING_MAX_LEN) {
        return SEC_INPUT_END;
    }
    SecInputSource src{};
    src.mode = SEC_INPUT_STRING;
    src.base = reinterpret_cast<const char *>(buffer);
    src.cursor = src.base;
    src.count = len * sizeof(Char);
    va_list ap;
    va_copy(ap, argList);
    int ret = Traits::Scan(&src, format, &ap);
    if (ret < 0) {
        Traits::Clear(buffer, format, &ap);
    }
    va_end(ap);
    return ret;
}

// Scans a stream, locked for the whole call, read through the read-ahead
// buffer (SEC_INPUT_BUFFERED) or character by character (SEC_INPUT_CHARWISE).
template <typename Char>
int ScanStream(FILE *stream, uint32_t mode, const Char *format, va_list argList)
{
    using Traits = InputTraits<Char>;
    if (stream == nullptr || format == nullptr) {
        return SEC_INPUT_END;
    }
    SecInputSource src{};
    src.mode = mode;
    src.stream = stream;
    va_list ap;
    va_copy(ap, argList);
    flockfile(stream);
    int ret = Traits::Scan(&src, format, &ap);
    funlockfile(stream);
    if (ret < 0) {
        // An input that ended counts as empty for the clearing rules.
        Traits::Clear(ret == SEC_INPUT_END ? Traits::kEmpty : Traits::kNotEmpty, format, &ap);
    }
    va_end(ap);
    return ret;
}

} // namespace helvast_input

#endif // HELVAST_INPUT_ENTRIES_H
