// The test's model of the QoS driver node: a sequenced-packet endpoint at
// "/dev/qos" under the root, one connection per descriptor, every ioctl
// recorded with its descriptor and answered with the configured result.
#ifndef WENDRAK_QOS_MODEL_H
#define WENDRAK_QOS_MODEL_H

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

class QosModel {
public:
    explicit QosModel(const std::string &root) : path_(root + "/dev/qos")
    {
        mkdir((root + "/dev").c_str(), 0755);
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 8);
        thread_ = std::thread([this] { Loop(); });
    }
    ~QosModel()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    void SetErrno(int e) { errno_ = e; }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(mu_);
        calls_.clear();
    }

private:
    void Loop()
    {
        std::vector<int> conns;
        int next = 0;
        std::vector<int> ids;
        while (!stop_) {
            std::vector<pollfd> p{{fd_, POLLIN, 0}};
            for (int c : conns) {
                p.push_back({c, POLLIN, 0});
            }
            if (poll(p.data(), p.size(), 50) <= 0) {
                continue;
            }
            if (p[0].revents & POLLIN) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns.push_back(c);
                    ids.push_back(++next);
                }
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP))) {
                    continue;
                }
                unsigned char buf[64];
                ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    close(p[i].fd);
                    conns[i - 1] = -1;
                    continue;
                }
                uint32_t head[3];
                std::memcpy(head, buf, 12);
                uint32_t rec[2] = {0, 0};
                if (n >= 20) {
                    std::memcpy(rec, buf + 12, 8);
                }
                char line[128];
                std::snprintf(line, sizeof(line), "fd%d cmd=0x%x dev=%u vf=%u", ids[i - 1], head[1], rec[0], rec[1]);
                {
                    std::lock_guard<std::mutex> l(mu_);
                    calls_.push_back(line);
                }
                int32_t rsp[3] = {errno_ != 0 ? -1 : 0, errno_, static_cast<int32_t>(head[0] >> 16)};
                send(p[i].fd, rsp, sizeof(rsp), MSG_NOSIGNAL);
            }
            for (size_t i = conns.size(); i-- > 0;) {
                if (conns[i] < 0) {
                    conns.erase(conns.begin() + static_cast<long>(i));
                    ids.erase(ids.begin() + static_cast<long>(i));
                }
            }
        }
        for (int c : conns) {
            close(c);
        }
    }
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> errno_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> calls_;
};

#endif
