// Pairs of timings taken in the same benchmark run: a reference (sendfile of
// the same bytes over an AF_UNIX stream socket) and the path measured, one
// right after the other, so both see the same load. The counters give the
// medians and the path's throughput as a share of the reference's.
#ifndef HALVRIN_BENCH_PAIRED_H
#define HALVRIN_BENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace paired {

inline double Median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds to send the files whole with sendfile over a socket pair, drained
// by a reader thread into one reused buffer.
inline double SendfileSeconds(const std::vector<std::string> &files, size_t total)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -1;
    }
    std::thread reader([&] {
        std::vector<char> buf(1 << 20);
        size_t got = 0;
        while (got < total) {
            ssize_t n = read(sv[1], buf.data(), buf.size());
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string &path : files) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        off_t size = lseek(fd, 0, SEEK_END);
        off_t off = 0;
        while (off < size) {
            if (sendfile(sv[0], fd, &off, static_cast<size_t>(size - off)) <= 0) {
                break;
            }
        }
        close(fd);
    }
    reader.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(sv[0]);
    close(sv[1]);
    return s;
}

struct Pairs {
    std::vector<double> reference, measured, share;
    void Add(double ref, double got)
    {
        reference.push_back(ref);
        measured.push_back(got);
        share.push_back(got > 0 ? ref / got : 0);
    }
    // sendfile_ms and measured_ms: medians; throughput_vs_sendfile: median of
    // the pairs' reference time over measured time (1 = as fast as sendfile).
    void Report(benchmark::State &state, size_t bytes) const
    {
        state.counters["sendfile_ms"] = Median(reference) * 1000;
        state.counters["measured_ms"] = Median(measured) * 1000;
        state.counters["throughput_vs_sendfile"] = Median(share);
        state.counters["measured_MiB_per_s"] =
            Median(measured) > 0 ? static_cast<double>(bytes) / (1 << 20) / Median(measured) : 0;
    }
};

} // namespace paired

#endif
