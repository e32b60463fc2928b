// A test's stand-in for the log daemon: binds the log client's sockets under
// TORVEL_ROOT and keeps every line that arrives, so process tests can assert
// the lines a daemon wrote. Include in the test source that needs it.
#ifndef DAEMON_TEST_DLOG_SINK_H
#define DAEMON_TEST_DLOG_SINK_H

#include <atomic>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proc_helpers.h"

namespace dtest {

struct LogLine {
    bool runLog;       // sent with the run-log flag
    std::string text;  // the line as formatted by the client
};

class DlogSink {
public:
    explicit DlogSink(const std::string &root)
    {
        std::string dir = root + "/usr/slog";
        mkdir((root + "/usr").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        for (const char *name : {"slog", "slog_app"}) {
            int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::string p = dir + "/" + name;
            unlink(p.c_str());
            snprintf(a.sun_path, sizeof(a.sun_path), "%s", p.c_str());
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
                timeval tv{0, 100000};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                fds_.push_back(fd);
                paths_.push_back(p);
            } else if (fd >= 0) {
                close(fd);
            }
        }
        settled_.assign(fds_.size(), 0);
        for (size_t i = 0; i < fds_.size(); i++) {
            readers_.emplace_back([this, i] { Read(i); });
        }
    }
    ~DlogSink()
    {
        stop_ = true;
        for (auto &t : readers_) {
            t.join();
        }
        for (int fd : fds_) {
            close(fd);
        }
        for (auto &p : paths_) {
            unlink(p.c_str());
        }
    }
    std::vector<LogLine> Lines()
    {
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }
    // Drops every line sent before the call, also those still on their way
    // (a process the test has just reaped may have lines not read yet,
    // which would otherwise arrive after the clear).
    void Clear()
    {
        (void)Settle();
        std::lock_guard<std::mutex> l(mu_);
        lines_.clear();
    }
    // Whether a line containing part has arrived.
    bool Has(const std::string &part)
    {
        for (const LogLine &l : Lines()) {
            if (l.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t Count(const std::string &part)
    {
        size_t n = 0;
        for (const LogLine &l : Lines()) {
            n += l.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool WaitHas(const std::string &part, int ms = kWaitMs)
    {
        return WaitFor([&] { return Has(part); }, ms);
    }
    // Waits until every line sent before the call has been read: a marker
    // sent to each socket comes back through it after them (datagrams of
    // one socket keep their order). Once the writers have ended, what the
    // sink holds then is all they wrote, so a test can check that a line
    // did not come.
    bool Settle(int ms = kWaitMs)
    {
        std::vector<unsigned> want;
        {
            std::lock_guard<std::mutex> l(mu_);
            want = settled_;
        }
        for (size_t i = 0; i < paths_.size(); i++) {
            int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return false;
            }
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof(a.sun_path), "%s", paths_[i].c_str());
            std::string marker(32, '\0');
            marker += kSettleMarker;
            bool sent = sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
                        static_cast<ssize_t>(marker.size());
            close(fd);
            if (!sent) {
                return false;
            }
            want[i]++;
        }
        return WaitFor(
            [&] {
                std::lock_guard<std::mutex> l(mu_);
                for (size_t i = 0; i < want.size(); i++) {
                    if (settled_[i] < want[i]) {
                        return false;
                    }
                }
                return true;
            },
            ms);
    }
    std::string All()
    {
        std::string s;
        for (const LogLine &l : Lines()) {
            s += (l.runLog ? "[run] " : "") + l.text + "\n";
        }
        return s;
    }

private:
    static constexpr const char *kSettleMarker = "\x01dlog sink settles";
    void Read(size_t index)
    {
        char buf[2048];
        while (!stop_) {
            ssize_t n = recv(fds_[index], buf, sizeof(buf), 0);
            if (n <= 32) {
                continue;
            }
            std::string text(buf + 32, static_cast<size_t>(n) - 32);
            std::lock_guard<std::mutex> l(mu_);
            if (text == kSettleMarker) {
                settled_[index]++;
                continue;
            }
            lines_.push_back({buf[6] == 2, std::move(text)});
        }
    }
    std::vector<int> fds_;
    std::vector<std::string> paths_;
    std::vector<std::thread> readers_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<LogLine> lines_;
    std::vector<unsigned> settled_;  // markers read back, per socket
};

} // namespace dtest

#endif
