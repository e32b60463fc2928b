// A 1 GiB file with three written ranges and holes between them, and the
// byte it holds at every offset, for the tests of copies and sends.
#ifndef HALVRIN_TESTS_SPARSE_FILE_H
#define HALVRIN_TESTS_SPARSE_FILE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "log_common.h"

struct SparseFile {
    static constexpr off_t kSize = off_t{1} << 30;
    struct Range {
        off_t at;
        size_t len;
    };
    static constexpr Range kRanges[] = {{0, 64u << 10}, {off_t{512} << 20, 1u << 20}, {kSize - 100, 100}};
    static char Byte(off_t at) { return static_cast<char>((at * 7 + (at >> 16)) | 1); }
    // The byte the file holds at offset at.
    static char At(off_t at)
    {
        for (const Range &r : kRanges) {
            if (at >= r.at && at < r.at + static_cast<off_t>(r.len)) {
                return Byte(at);
            }
        }
        return 0;
    }
    // True when the n bytes at p are those of the file at offset at.
    static bool Holds(off_t at, const char *p, size_t n)
    {
        static const char zeros[64 << 10] = {};
        off_t end = at + static_cast<off_t>(n);
        bool touchesData = std::any_of(std::begin(kRanges), std::end(kRanges), [&](const Range &r) {
            return r.at < end && at < r.at + static_cast<off_t>(r.len);
        });
        if (!touchesData) {
            for (size_t done = 0; done < n; done += sizeof(zeros)) {
                if (std::memcmp(p + done, zeros, std::min(sizeof(zeros), n - done)) != 0) {
                    return false;
                }
            }
            return true;
        }
        for (size_t i = 0; i < n; ++i) {
            if (p[i] != At(at + static_cast<off_t>(i))) {
                return false;
            }
        }
        return true;
    }
    static void Make(const std::string &path)
    {
        CreateLogDirRecursive(path.substr(0, path.rfind('/')).c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kSize), 0);
        for (const Range &r : kRanges) {
            std::string bytes(r.len, '\0');
            for (size_t i = 0; i < r.len; ++i) {
                bytes[i] = Byte(r.at + static_cast<off_t>(i));
            }
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), r.at), static_cast<ssize_t>(bytes.size()));
        }
        close(fd);
    }
};

#endif
