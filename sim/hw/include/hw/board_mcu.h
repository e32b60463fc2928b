#pragma once
// The board's management controller on an SPI chip select, as the SoC's
// driver sees it byte by byte.
//
// Each transfer moves one byte each way. While the controller has bytes
// queued for the master it sends them and takes what comes in as clocking
// only; otherwise it parses what the master writes (0x00 between frames is
// idle clocking) as frames:
//   request       command, length L (0 to 32), L data bytes, CRC-8, 0xA5, 0x5A
//   length query  command, CRC-8 of the command
// (CRC-8: polynomial 0x07, MSB first, initial 0; a request's CRC continues
// the command's CRC over the length and data bytes). Both start alike: two
// bytes whose second is the command's CRC are a query when an answer is
// pending or that CRC is above 32 (no request length), else the start of a
// request.
//
// Bytes the master reads come from the controller's transmit queue, 0x00
// when it is empty. A good request takes the next scripted answer
// and makes it pending; a query with an answer pending queues the length N
// (13 to 33) followed by the N-byte frame: a 12-byte head whose byte 9 is
// the payload length P and bytes 10 to 12 zero, P payload bytes, and the
// CRC-8 over N and the first N - 1 frame bytes. Whatever the master leaves
// unread stays queued until it reads it (the driver's 65-byte reset drains
// it). A query without an answer queues a 0 (not ready).
//
// Faults armed for the next answer: lengths reported before the true N
// (late answers report 0, bad lengths 12 or 34), byte 9 changed (CRC kept
// consistent, so only the length check sees it), a wrong CRC.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <hw/spi.h>

struct hw_board_mcu_request {
    uint8_t command;
    std::vector<uint8_t> data;
};

struct hw_board_mcu_fault {
    std::vector<uint8_t> lengths_first;  // reported, in order, before N
    bool bad_byte9 = false;
    bool bad_crc = false;
};

class hw_board_mcu {
public:
    static uint8_t crc8(const uint8_t *p, size_t n, uint8_t crc = 0)
    {
        while (n-- > 0) {
            crc ^= *p++;
            for (int i = 0; i < 8; i++)
                crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }

    // Serves chip select `cs` of the bus model numbered bus_num (which must exist).
    hw_board_mcu(unsigned bus_num, unsigned cs) : bus_num_(bus_num), bus_(hw_spi_bus_find(bus_num)), cs_(cs)
    {
        if (bus_ != nullptr)
            hw_spi_set_handler(bus_, cs, xfer, this);
    }
    ~hw_board_mcu()
    {
        // The bus may have been destroyed first (a layer reset).
        if (bus_ != nullptr && hw_spi_bus_find(bus_num_) == bus_)
            detach();
    }
    hw_board_mcu(const hw_board_mcu &) = delete;
    hw_board_mcu &operator=(const hw_board_mcu &) = delete;
    // Takes the model off the bus (before the bus is destroyed).
    void detach()
    {
        if (bus_ != nullptr)
            hw_spi_set_handler(bus_, cs_, nullptr, nullptr);
        bus_ = nullptr;
    }

    // The answer to the next good request: head bytes 1 to 8 and the payload.
    void queue_answer(const std::vector<uint8_t> &head8, const std::vector<uint8_t> &payload,
                      const hw_board_mcu_fault &fault = hw_board_mcu_fault())
    {
        std::lock_guard<std::mutex> g(lock_);
        script_.push_back({head8, payload, fault});
    }
    // The frame the model sends for an answer (without the length byte).
    static std::vector<uint8_t> frame_of(const std::vector<uint8_t> &head8, const std::vector<uint8_t> &payload)
    {
        std::vector<uint8_t> f(head8);
        f.resize(8, 0);
        f.push_back((uint8_t)payload.size());
        f.insert(f.end(), 3, 0);
        f.insert(f.end(), payload.begin(), payload.end());
        uint8_t n = (uint8_t)(f.size() + 1);
        f.push_back(crc8(f.data(), f.size(), crc8(&n, 1)));
        return f;
    }

    std::vector<hw_board_mcu_request> requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    // Frames refused: bad CRC, bad end bytes, length above 32.
    unsigned frame_errors()
    {
        std::lock_guard<std::mutex> g(lock_);
        return frame_errors_;
    }
    unsigned queries()
    {
        std::lock_guard<std::mutex> g(lock_);
        return queries_;
    }
    // Bytes still queued for the master to read.
    size_t queued()
    {
        std::lock_guard<std::mutex> g(lock_);
        return out_.size();
    }
    bool answer_pending()
    {
        std::lock_guard<std::mutex> g(lock_);
        return pending_;
    }

private:
    struct scripted {
        std::vector<uint8_t> head8;
        std::vector<uint8_t> payload;
        hw_board_mcu_fault fault;
    };

    static int xfer(void *ctx, unsigned, const uint8_t *tx, uint8_t *rx, size_t len, uint32_t)
    {
        hw_board_mcu *m = (hw_board_mcu *)ctx;
        std::lock_guard<std::mutex> g(m->lock_);
        for (size_t i = 0; i < len; i++)
            rx[i] = m->clock(tx[i]);
        return 0;
    }

    // One byte each way.
    uint8_t clock(uint8_t in)
    {
        if (!out_.empty()) {
            // Talking: what the master sends meanwhile only clocks us.
            uint8_t v = out_.front();
            out_.pop_front();
            return v;
        }
        if (in_.empty() && in == 0)
            return 0;  // idle clocking; no command is 0
        in_.push_back(in);
        if (in_.size() == 2 && in_[1] == crc8(&in_[0], 1) && (pending_ || in_[1] > 32)) {
            in_.clear();
            answer_length_query();
            return 0;
        }
        if (in_.size() < 3)
            return 0;
        uint8_t l = in_[1];
        if (l > 32) {
            in_.clear();
            frame_errors_++;
            return 0;
        }
        size_t total = (size_t)l + 5;
        if (in_.size() < total)
            return 0;
        uint8_t crc = crc8(&in_[1], (size_t)l + 1, crc8(&in_[0], 1));
        if (in_[l + 2] == crc && in_[l + 3] == 0xA5 && in_[l + 4] == 0x5A) {
            requests_.push_back({in_[0], std::vector<uint8_t>(in_.begin() + 2, in_.begin() + 2 + l)});
            if (!script_.empty()) {
                answer_ = script_.front();
                script_.pop_front();
                pending_ = true;
            }
        } else {
            frame_errors_++;
        }
        in_.clear();
        return 0;
    }

    void answer_length_query()
    {
        queries_++;
        if (!pending_) {
            out_.push_back(0);
            return;
        }
        pending_ = false;
        for (uint8_t l : answer_.fault.lengths_first)
            out_.push_back(l);
        std::vector<uint8_t> f = frame_of(answer_.head8, answer_.payload);
        uint8_t n = (uint8_t)f.size();
        out_.push_back(n);
        if (answer_.fault.bad_byte9) {
            f[8] ^= 0x01;
            f.back() = crc8(f.data(), f.size() - 1, crc8(&n, 1));
        }
        if (answer_.fault.bad_crc)
            f.back() ^= 0x5A;
        out_.insert(out_.end(), f.begin(), f.end());
    }

    unsigned bus_num_;
    struct hw_spi_bus *bus_;
    unsigned cs_;
    std::mutex lock_;
    std::vector<uint8_t> in_;
    std::deque<uint8_t> out_;
    std::deque<scripted> script_;
    scripted answer_;
    bool pending_ = false;
    std::vector<hw_board_mcu_request> requests_;
    unsigned frame_errors_ = 0;
    unsigned queries_ = 0;
};
