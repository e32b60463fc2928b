// Fuzzes the SPI slave receive stream: bytes as they come out of the FIFO,
// with a service answering from the input (payload lengths included, so
// too long answers come up), checked against a plain bitwise CRC-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "spi_slave_rx.h"

namespace {

uint8_t ref_crc8(const uint8_t *p, size_t n)
{
    uint8_t crc = 0;
    while (n-- > 0) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

// The service's answer: a fail flag and 32 bytes from the input.
uint8_t g_answer[1 + SPI_SLAVE_ANS_BUF];

int fuzz_query(const uint8_t *req, uint8_t *ans, uint32_t flag)
{
    check(req != NULL && ans != NULL && flag == 0);
    if (g_answer[0] & 1)
        return -5;
    memcpy(ans, g_answer + 1, SPI_SLAVE_ANS_BUF);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        spi_slave_crc_init();
        ready = true;
    }
    if (size < 1 + sizeof(g_answer))
        return 0;
    // mode | answer | stream
    uint8_t mode = data[0];
    memcpy(g_answer, data + 1, sizeof(g_answer));
    if (mode & 4) {
        // Mostly plausible payload lengths.
        uint32_t p = g_answer[1 + SPI_SLAVE_ANS_LEN_OFF] % 24;
        memcpy(g_answer + 1 + SPI_SLAVE_ANS_LEN_OFF, &p, 4);
    }
    const uint8_t *s = data + 1 + sizeof(g_answer);
    size_t n = size - 1 - sizeof(g_answer);

    static struct spi_slave_rx rx;
    spi_slave_rx_init(&rx, fuzz_query);
    for (size_t i = 0; i < n; i++) {
        uint8_t b = s[i];
        // Let requests pass their CRC often enough to reach the service.
        if ((mode & 2) && rx.state == SPI_SLAVE_CRC)
            b = ref_crc8(rx.req, (size_t)rx.req[1] + 1);
        u64 errors = rx.rx_error;
        u64 bytes = rx.rx_byte;
        struct spi_slave_rx_event ev;
        spi_slave_rx_feed(&rx, b, &ev);
        check(rx.state <= SPI_SLAVE_ANSWER_READY);
        check(rx.index <= SPI_SLAVE_REQ_MAX_LEN + 1);
        check(rx.rx_error >= errors && rx.rx_byte >= bytes);
        if (rx.state == SPI_SLAVE_ANSWER_READY) {
            check(rx.frame_len >= SPI_SLAVE_ANS_HEAD + 3 && rx.frame_len <= SPI_SLAVE_FRAME_AREA);
            check(rx.frame[0] == rx.frame_len - 2);
            check(rx.frame[rx.frame_len - 2] == ref_crc8(rx.frame, rx.frame_len - 2));
            check(rx.frame[rx.frame_len - 1] == 0);
        }
        if (ev.result == SPI_SLAVE_RX_SEND) {
            check(b == SPI_SLAVE_RSP_START && rx.frame_len > 0);
            spi_slave_rx_clear_frame(&rx);
        }
        if (ev.result == SPI_SLAVE_RX_ANSWER_TOO_LONG)
            check(rx.frame_len == 0 && rx.rx_error == errors + 1);
    }
    return 0;
}
