// A fixed-size text that a forked child can build without allocating or
// taking a lock: the child of a multi-threaded process may only make
// async-signal-safe calls until it executes its program.
#ifndef FELKIRN_CHILD_TEXT_H
#define FELKIRN_CHILD_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Felkirn {

class ChildText {
public:
    // One pipe record must stay within the pipe's atomic write size.
    static constexpr size_t kCapacity = 4000;

    void Append(const char *s)
    {
        while (s != nullptr && *s != '\0' && len_ < kCapacity) {
            buf_[len_++] = *s++;
        }
        buf_[len_] = '\0';
    }
    void Append(const char *s, size_t n)
    {
        for (size_t i = 0; i < n && len_ < kCapacity; ++i) {
            buf_[len_++] = s[i];
        }
        buf_[len_] = '\0';
    }
    void AppendInt(long long v)
    {
        if (v < 0) {
            Append("-");
            // Negating the smallest value would overflow; its magnitude fits
            // the unsigned type.
            AppendUInt(static_cast<unsigned long long>(-(v + 1)) + 1u);
            return;
        }
        AppendUInt(static_cast<unsigned long long>(v));
    }
    void AppendUInt(unsigned long long v)
    {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && len_ < kCapacity) {
            buf_[len_++] = digits[--n];
        }
        buf_[len_] = '\0';
    }
    // msg, the decimal error number and ";": the form of every set-up
    // failure.
    void AppendErrno(const char *msg, int e)
    {
        Append(msg);
        AppendInt(e);
        Append(";");
    }
    void Clear()
    {
        len_ = 0;
        buf_[0] = '\0';
    }
    const char *Data() const { return buf_; }
    size_t Size() const { return len_; }
    bool Empty() const { return len_ == 0; }
    std::string Str() const { return std::string(buf_, len_); }

private:
    char buf_[kCapacity + 1] = {};
    size_t len_ = 0;
};

} // namespace Felkirn

#endif
