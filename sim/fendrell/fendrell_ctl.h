#pragma once
// Test side of the flash stand-in: its exports reached by name, a temporary
// TORVEL_ROOT for the image files, and the image bytes read straight from
// the file. Include after gtest.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <linux/module.h>

#include "fendrell.h"

namespace fendrell_test {

template <typename F> F sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f != nullptr)
        __symbol_put(name);  // the test holds the module loaded itself
    return f;
}

// Points TORVEL_ROOT at a fresh temporary directory for the life of the object.
class TempRoot {
public:
    TempRoot()
    {
        char tmpl[] = "/tmp/fendrell_root.XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir_ = d != nullptr ? d : "";
        setenv("TORVEL_ROOT", dir_.c_str(), 1);
    }
    ~TempRoot()
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

inline int inject(const fendrell_fault &f) { return sym<decltype(&fendrell_inject)>("fendrell_inject")(&f); }
inline int fail(int op, int dev, u32 after, u32 count, int err)
{
    fendrell_fault f{};
    f.kind = FENDRELL_FAIL;
    f.op = op;
    f.dev = dev;
    f.after = after;
    f.count = count;
    f.err = err;
    return inject(f);
}
inline int tear(int dev, u32 after, u32 keep, int err)
{
    fendrell_fault f{};
    f.kind = FENDRELL_TEAR;
    f.op = FENDRELL_WRITE;
    f.dev = dev;
    f.after = after;
    f.count = 1;
    f.err = err;
    f.keep = keep;
    return inject(f);
}
inline int lie(int dev, u32 after, u32 pos, u8 mask)
{
    fendrell_fault f{};
    f.kind = FENDRELL_LIE;
    f.op = FENDRELL_WRITE;
    f.dev = dev;
    f.after = after;
    f.count = 1;
    f.pos = pos;
    f.mask = mask;
    return inject(f);
}
inline void clear_faults() { sym<decltype(&fendrell_clear_faults)>("fendrell_clear_faults")(); }
inline int flip(u32 dev, u32 offset, u8 mask) { return sym<decltype(&fendrell_flip)>("fendrell_flip")(dev, offset, mask); }

inline std::vector<fendrell_log_rec> log()
{
    auto count = sym<decltype(&fendrell_log_count)>("fendrell_log_count");
    auto get = sym<decltype(&fendrell_log_get)>("fendrell_log_get");
    std::vector<fendrell_log_rec> v;
    u32 n = count();
    for (u32 i = 0; i < n; i++) {
        fendrell_log_rec r{};
        if (get(i, &r) == 0)
            v.push_back(r);
    }
    return v;
}
inline void log_clear() { sym<decltype(&fendrell_log_clear)>("fendrell_log_clear")(); }

inline std::string image_path(u32 dev)
{
    char buf[512];
    if (sym<decltype(&fendrell_image_path)>("fendrell_image_path")(dev, buf, sizeof(buf)) != 0)
        return "";
    return buf;
}

// Bytes [off, off + len) of the device's image file, read as a file.
inline std::vector<u8> image_bytes(u32 dev, u32 off, u32 len)
{
    std::vector<u8> v(len);
    FILE *f = std::fopen(image_path(dev).c_str(), "rb");
    if (f == nullptr)
        return {};
    if (std::fseek(f, (long)off, SEEK_SET) != 0 || std::fread(v.data(), 1, len, f) != len)
        v.clear();
    std::fclose(f);
    return v;
}

}  // namespace fendrell_test
