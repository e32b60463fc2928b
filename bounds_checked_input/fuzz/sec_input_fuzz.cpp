// libFuzzer target over (format, input) pairs for both builds of the engine,
// through the string and the stream functions.
//
// Layout of one fuzz input: a control byte, then the format up to the first
// zero byte, then the input. The control byte picks narrow or wide, string or
// stream, and the capacity given to every string destination. The harness
// walks the format the way the engine does, so that every destination the
// engine takes is a real buffer and every capacity a real capacity: a
// string destination is a heap block of exactly its declared capacity (in
// characters of its width), so a store one past it is seen by
// AddressSanitizer.
#include "helvast.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxArgs = 8;
constexpr size_t kDestBytes = 4096;
constexpr unsigned kCaps[] = {1, 2, 3, 7, 64, 1024, 0, 1024};

// Numeric destinations get a slot wide enough for any number type; string
// destinations (kind 's' narrow, 'S' wide characters) a block of exactly
// their capacity.
struct Dests {
    alignas(16) unsigned char b[kMaxArgs][kDestBytes];
    std::unique_ptr<unsigned char[]> str[kMaxArgs];

    void *For(int i, char kind, unsigned cap)
    {
        if (kind == 'p') {
            return b[i];
        }
        size_t unit = kind == 'S' ? sizeof(wchar_t) : 1;
        str[i].reset(new unsigned char[cap * unit]);
        return str[i].get();
    }
};

template <typename Ch>
int Low(Ch c)
{
    return static_cast<int>(c);
}
template <>
int Low<char>(char c)
{
    return static_cast<unsigned char>(c);
}

// One letter per directive that takes arguments: p pointer, s narrow and S
// wide characters with a capacity. A destination is wide after l or w (the
// last of h, l and w counts) or, without them, for C and S. False when the
// format takes more than kMaxArgs destinations.
template <typename Ch>
bool ArgKinds(const Ch *f, std::string *kinds)
{
    while (*f != 0) {
        if (Low(*f) != '%') {
            ++f;
            continue;
        }
        ++f;
        bool suppress = false;
        int wideMark = 0;  // -1 after h, 1 after l or w
        for (;; ++f) {
            int c = Low(*f);
            if (c == 'h') {
                wideMark = -1;
                continue;
            }
            if (c == 'l') {
                if (Low(f[1]) == 'l') {
                    ++f;  // ll is a number size, not a wide mark
                } else {
                    wideMark = 1;
                }
                continue;
            }
            if (c == 'w') {
                wideMark = 1;
                continue;
            }
            if ((c >= '0' && c <= '9') || c == 'F' || c == 'N' || c == 'L' || c == 'j' || c == 'q' || c == 't' ||
                c == 'z') {
                continue;
            }
            if (c == '*') {
                suppress = true;
                continue;
            }
            if (c == 'I') {
                int n1 = Low(f[1]);
                if ((n1 == '6' && Low(f[2]) == '4') || (n1 == '3' && Low(f[2]) == '2')) {
                    f += 2;
                    continue;
                }
                if (n1 == 'd' || n1 == 'i' || n1 == 'o' || n1 == 'x' || n1 == 'X') {
                    continue;
                }
            }
            break;
        }
        int orig = Low(*f);
        if (orig == 0 || orig == '{') {
            break;
        }
        int conv = orig == 'I' ? 'i' : (orig | 0x20);
        char kind = 0;
        if (conv == 'c' || conv == 's' || conv == '{') {
            bool wideDest = wideMark != 0 ? wideMark > 0 : (orig == 'C' || orig == 'S');
            kind = wideDest ? 'S' : 's';
        } else if (conv == 'd' || conv == 'i' || conv == 'o' || conv == 'u' || conv == 'x' || conv == 'p' ||
                   conv == 'e' || conv == 'f' || conv == 'g' || conv == 'n') {
            kind = 'p';
        }
        if (conv == '{') {
            const Ch *q = f + 1;
            if (Low(*q) == '^') {
                ++q;
            }
            if (Low(*q) == ']') {
                ++q;
            }
            while (*q != 0 && Low(*q) != ']') {
                ++q;
            }
            if (*q == 0) {
                if (!suppress) {
                    kinds->push_back(kind);
                }
                break;
            }
            f = q;
        }
        if (kind != 0 && !suppress) {
            kinds->push_back(kind);
            if (kinds->size() > static_cast<size_t>(kMaxArgs)) {
                return false;
            }
        }
        ++f;
    }
    return true;
}

template <int I = 0, typename Fn, typename... A>
int Call(Fn &&call, const std::string &kinds, Dests &d, unsigned cap, A... a)
{
    if constexpr (I >= kMaxArgs) {
        return call(a...);
    } else {
        if (static_cast<size_t>(I) >= kinds.size()) {
            return call(a...);
        }
        void *p = d.For(I, kinds[I], cap);
        if (kinds[I] != 'p') {
            return Call<I + 1>(call, kinds, d, cap, a..., p, cap);
        }
        return Call<I + 1>(call, kinds, d, cap, a..., p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    uint8_t control = data[0];
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t restLen = size - 1;
    const void *zero = std::memchr(rest, 0, restLen);
    size_t fmtLen = zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - rest) : restLen;
    std::string format(rest, fmtLen);
    std::string input = fmtLen < restLen ? std::string(rest + fmtLen + 1, restLen - fmtLen - 1) : std::string();
    unsigned cap = kCaps[(control >> 2) & 7];
    bool wide = (control & 1) != 0;
    bool stream = (control & 2) != 0;

    auto dests = std::make_unique<Dests>();
    std::string kinds;
    if (!wide) {
        if (!ArgKinds(format.c_str(), &kinds)) {
            return 0;
        }
        std::string text(input.c_str());  // the string functions stop at a zero byte
        if (stream) {
            FILE *f = fmemopen(input.empty() ? nullptr : input.data(), input.size(), "r");
            if (f == nullptr) {
                return 0;
            }
            Call([&](auto... a) { return fscanf_s(f, format.c_str(), a...); }, kinds, *dests, cap);
            std::fclose(f);
        } else {
            Call([&](auto... a) { return sscanf_s(text.c_str(), format.c_str(), a...); }, kinds, *dests, cap);
        }
        return 0;
    }

    // Wide: bytes above 0x7F become characters well beyond one byte, some of
    // them beyond the set table.
    auto widen = [](const std::string &s) {
        std::wstring w;
        for (unsigned char c : s) {
            if (c == 0) {
                break;
            }
            w.push_back(c < 0x80 ? static_cast<wchar_t>(c) : static_cast<wchar_t>(c * 0x201));
        }
        return w;
    };
    std::wstring wformat = widen(format);
    if (!ArgKinds(wformat.c_str(), &kinds)) {
        return 0;
    }
    if (stream) {
        FILE *f = fmemopen(input.empty() ? nullptr : input.data(), input.size(), "r");
        if (f == nullptr) {
            return 0;
        }
        Call([&](auto... a) { return fwscanf_s(f, wformat.c_str(), a...); }, kinds, *dests, cap);
        std::fclose(f);
    } else {
        std::wstring winput = widen(input);
        Call([&](auto... a) { return swscanf_s(winput.c_str(), wformat.c_str(), a...); }, kinds, *dests, cap);
    }
    return 0;
}
