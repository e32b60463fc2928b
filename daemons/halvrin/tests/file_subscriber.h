// A host subscribed to halvrin's file monitor, for tests.
#ifndef HALVRIN_FILE_SUBSCRIBER_H
#define HALVRIN_FILE_SUBSCRIBER_H

#include "proc_helpers.h"
#include "varnok/hdc.h"
#include "vrx_wire_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace filesub {

// A host subscribed to the file monitor (component 16): after the slot's
// reply and the handshake it collects every file the daemon sends, confirming
// each as the host tool does.
class Subscriber {
public:
    static uint32_t Code(const std::string &reply)
    {
        uint32_t v = 0;
        std::memcpy(&v, reply.data() + 8, 4);
        return v;
    }
    ~Subscriber() { Close(); }
    // Runs on the receiving thread for each file once it is in, before it is
    // confirmed (the daemon waits for that); set before Open.
    void BeforeAnswer(std::function<void(const std::string &name)> hook) { beforeAnswer_ = std::move(hook); }
    // The slot's reply code, -1 when there was none.
    int Open(const std::string &handshake)
    {
        wirepeer::Msg m;
        if (!peer_.Connect(0, 12) || peer_.SendMsg(wirepeer::Data(21, 6, "file_report")) != 0 ||
            peer_.RecvMsg(m, 20000) != 0 || m.payload.size() != 256) {
            return -1;
        }
        int code = static_cast<int>(Code(m.payload));
        if (code == 0) {
            if (peer_.SendMsg(wirepeer::Data(21, 6, handshake)) != 0) {
                return -1;
            }
            rx_ = std::thread([this] { Loop(); });
        }
        return code;
    }
    void Close()
    {
        stop_ = true;
        if (rx_.joinable()) {
            rx_.join();
        }
        peer_.Close();
    }
    std::map<std::string, std::string> Files()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return files_;
    }
    // How often a remote name arrived.
    int Arrivals(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(order_.begin(), order_.end(), name));
    }
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    // When each arrival of a remote name came.
    std::vector<std::chrono::steady_clock::time_point> Times(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (size_t i = 0; i < order_.size(); ++i) {
            if (order_[i] == name) {
                out.push_back(times_[i]);
            }
        }
        return out;
    }
    bool Has(const std::string &name, int ms = 30000)
    {
        return dtest::WaitFor([&] { return Arrivals(name) > 0; }, ms);
    }
    std::string Got(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return files_.count(name) != 0 ? files_[name] : "<missing>";
    }
    bool closed() const { return closed_; }

private:
    void Loop()
    {
        while (!stop_) {
            wirepeer::Msg m;
            int r = peer_.RecvMsg(m, 100);
            if (r == HDC_ERR_NO_DATA) {
                continue;
            }
            if (r != 0) {
                closed_ = true;
                return;
            }
            if (m.status != 6 || m.payload.empty() || m.payload.back() != '\0') {
                continue;
            }
            std::string name = m.payload.substr(0, m.payload.size() - 1);
            std::string content;
            for (;;) {
                wirepeer::Msg s;
                if (peer_.RecvMsg(s, 20000) != 0) {
                    closed_ = true;
                    return;
                }
                content += s.payload;
                if (s.offset + s.slice >= s.total) {
                    break;
                }
            }
            if (beforeAnswer_) {
                beforeAnswer_(name);
            }
            peer_.SendMsg(wirepeer::Ctrl(21, 6));
            std::lock_guard<std::mutex> lock(mutex_);
            files_[name] = content;
            order_.push_back(name);
            times_.push_back(std::chrono::steady_clock::now());
        }
    }
    wirepeer::Peer peer_;
    std::function<void(const std::string &)> beforeAnswer_;
    std::thread rx_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> order_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};


} // namespace filesub

#endif
