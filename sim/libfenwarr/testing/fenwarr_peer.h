// The test's owner service: listens at the owner-service client's endpoint
// under the root, keeps each request (one line per application, as sent)
// and answers with a configured result (or not at all while silent).
#ifndef FENWARR_PEER_H
#define FENWARR_PEER_H

#include <atomic>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

class FenwarrPeer {
public:
    struct Request {
        std::string head;               // "RequestApps <count> <timeout>"
        std::vector<std::string> apps;  // "<type> <mode> <name> <operation> <argCount>..."
    };
    explicit FenwarrPeer(const std::string &root) : path_(root + "/var/run/fenwarr/owner.sock")
    {
        for (const char *d : {"/var", "/var/run", "/var/run/fenwarr"}) {
            mkdir((root + d).c_str(), 0755);
        }
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0) {
            std::perror("fenwarr peer");
        }
        thread_ = std::thread([this] { Loop(); });
    }
    ~FenwarrPeer()
    {
        stop_ = true;
        thread_.join();
        for (int c : held_) {
            close(c);
        }
        close(fd_);
        unlink(path_.c_str());
    }
    void SetResult(int r) { result_ = r; }
    void SetSilent(bool s) { silent_ = s; }
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }
    // Every application line of every request, in order.
    std::vector<std::string> Apps()
    {
        std::vector<std::string> all;
        for (const Request &r : Requests()) {
            all.insert(all.end(), r.apps.begin(), r.apps.end());
        }
        return all;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(mu_);
        requests_.clear();
    }

private:
    void Loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            std::string buf(65536, '\0');
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n > 0) {
                std::istringstream in(buf.substr(0, static_cast<size_t>(n)));
                Request r;
                std::getline(in, r.head);
                for (std::string line; std::getline(in, line);) {
                    r.apps.push_back(line);
                }
                {
                    std::lock_guard<std::mutex> l(mu_);
                    requests_.push_back(r);
                }
                std::string answer = std::to_string(result_.load()) + "\n7 a b\n";
                if (silent_) {
                    held_.push_back(c);  // kept open, never answered
                    continue;
                }
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> result_{0};
    std::atomic<bool> silent_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<int> held_;
};

#endif
