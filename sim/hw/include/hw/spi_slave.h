#pragma once
// The SoC's SPI controller in slave mode, as registers: an external master
// (played by the test) clocks bytes into the receive FIFO; the driver reads
// them from the data register and writes the bytes to send back there.
//
// Registers: 0x00 control word 0 (bits 16-20 frame size), 0x08 enable,
// 0x18 transmit and 0x1C receive FIFO thresholds, 0x24 receive FIFO level,
// 0x28 status (bit 3: receive FIFO not empty), 0x2C interrupt mask,
// 0x30 interrupt status (bit 4: receive FIFO at or above threshold + 1,
// bit 3: receive overflow; both as masked), 0x34-0x48 six clear registers
// (read: the bits they clear, then cleared; 0x38 clears the overflow, 0x48
// every clearable bit), 0x60 data.
//
// The interrupt is raised (through the raise callback, e.g. the kernel
// layer's sim_irq_raise) while the controller is enabled and an unmasked
// status bit is set: after bytes arrive, and again as long as the driver's
// handler leaves enough bytes behind and takes some each time.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <hw/regbank.h>

#define HW_SPI_SLAVE_CTRL0 0x00U
#define HW_SPI_SLAVE_ENABLE 0x08U
#define HW_SPI_SLAVE_TXFTL 0x18U
#define HW_SPI_SLAVE_RXFTL 0x1CU
#define HW_SPI_SLAVE_RXFLR 0x24U
#define HW_SPI_SLAVE_STATUS 0x28U
#define HW_SPI_SLAVE_IMR 0x2CU
#define HW_SPI_SLAVE_ISR 0x30U
#define HW_SPI_SLAVE_CLR_FIRST 0x34U
#define HW_SPI_SLAVE_RXOICR 0x38U
#define HW_SPI_SLAVE_ICR 0x48U
#define HW_SPI_SLAVE_DATA 0x60U
#define HW_SPI_SLAVE_SIZE 0x100U
#define HW_SPI_SLAVE_FIFO_DEPTH 256U
#define HW_SPI_SLAVE_SR_RFNE 0x08U
#define HW_SPI_SLAVE_IRQ_RXF 0x10U
#define HW_SPI_SLAVE_IRQ_RXO 0x08U

class hw_spi_slave {
public:
    hw_spi_slave(uint64_t phys, std::function<void()> raise) : raise_(std::move(raise))
    {
        bank_ = hw_regbank_create("spi_slave", phys, HW_SPI_SLAVE_SIZE);
        if (bank_ != nullptr)
            hw_regbank_set_hooks(bank_, rd, wr, this);
    }
    hw_spi_slave(const hw_spi_slave &) = delete;
    hw_spi_slave &operator=(const hw_spi_slave &) = delete;
    struct hw_regbank *bank() { return bank_; }

    // The master clocks `bytes` in; the interrupt follows when due.
    void feed(const std::vector<uint8_t> &bytes)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            for (uint8_t b : bytes) {
                if (rx_.size() >= HW_SPI_SLAVE_FIFO_DEPTH)
                    overflow_ = true;
                else
                    rx_.push_back(b);
            }
        }
        deliver();
    }
    // Bytes the driver wrote to the data register so far.
    std::vector<uint8_t> sent()
    {
        std::lock_guard<std::mutex> g(lock_);
        return tx_;
    }
    void clear_sent()
    {
        std::lock_guard<std::mutex> g(lock_);
        tx_.clear();
    }
    size_t rx_level()
    {
        std::lock_guard<std::mutex> g(lock_);
        return rx_.size();
    }
    unsigned interrupts()
    {
        std::lock_guard<std::mutex> g(lock_);
        return raised_;
    }
    uint32_t reg(uint32_t off) { return hw_regbank_peek32(bank_, off); }

private:
    // Unmasked status bits.
    uint32_t isr_locked()
    {
        uint32_t raw = 0;
        if (rx_.size() > hw_regbank_peek32(bank_, HW_SPI_SLAVE_RXFTL))
            raw |= HW_SPI_SLAVE_IRQ_RXF;
        if (overflow_)
            raw |= HW_SPI_SLAVE_IRQ_RXO;
        return raw & hw_regbank_peek32(bank_, HW_SPI_SLAVE_IMR);
    }
    bool due_locked() { return (hw_regbank_peek32(bank_, HW_SPI_SLAVE_ENABLE) & 1) != 0 && isr_locked() != 0; }

    void deliver()
    {
        for (;;) {
            size_t before;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (!due_locked() || !raise_)
                    return;
                before = rx_.size();
                raised_++;
            }
            raise_();
            std::lock_guard<std::mutex> g(lock_);
            // A handler that takes nothing would be raised for ever: a level
            // line stays asserted, and here the test sees the stuck FIFO.
            if (rx_.size() >= before)
                return;
        }
    }

    static uint64_t rd(struct hw_regbank *bank, uint64_t off, unsigned, void *ctx)
    {
        hw_spi_slave *m = (hw_spi_slave *)ctx;
        std::lock_guard<std::mutex> g(m->lock_);
        switch (off) {
        case HW_SPI_SLAVE_RXFLR:
            return m->rx_.size();
        case HW_SPI_SLAVE_STATUS:
            return m->rx_.empty() ? 0 : HW_SPI_SLAVE_SR_RFNE;
        case HW_SPI_SLAVE_ISR:
            return m->isr_locked();
        case HW_SPI_SLAVE_DATA: {
            if (m->rx_.empty())
                return 0;
            uint8_t v = m->rx_.front();
            m->rx_.pop_front();
            return v;
        }
        default:
            break;
        }
        if (off >= HW_SPI_SLAVE_CLR_FIRST && off <= HW_SPI_SLAVE_ICR && (off & 3) == 0) {
            uint32_t v = 0;
            if ((off == HW_SPI_SLAVE_RXOICR || off == HW_SPI_SLAVE_ICR) && m->overflow_) {
                v = 1;
                m->overflow_ = false;
            }
            return v;
        }
        return hw_regbank_peek32(bank, off);
    }

    static void wr(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned, void *ctx)
    {
        hw_spi_slave *m = (hw_spi_slave *)ctx;
        std::lock_guard<std::mutex> g(m->lock_);
        if (off == HW_SPI_SLAVE_DATA) {
            m->tx_.push_back((uint8_t)value);
            return;
        }
        if (off == HW_SPI_SLAVE_ENABLE && (value & 1) == 0) {
            // Disabling the controller empties its FIFOs.
            m->rx_.clear();
            m->overflow_ = false;
        }
        hw_regbank_poke32(bank, off, (uint32_t)value);
    }

    struct hw_regbank *bank_;
    std::function<void()> raise_;
    std::mutex lock_;
    std::deque<uint8_t> rx_;
    std::vector<uint8_t> tx_;
    bool overflow_ = false;
    unsigned raised_ = 0;
};
