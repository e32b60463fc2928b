// Request assembly and answer framing of the SPI slave link.
#include <linux/crc8.h>
#include <linux/errno.h>
#include <linux/string.h>

#include "spi_slave_rx.h"

#define SPI_SLAVE_CRC_POLY 0x07

DECLARE_CRC8_TABLE(g_spi_slave_crc_table);

void spi_slave_crc_init(void) { crc8_populate_msb(g_spi_slave_crc_table, SPI_SLAVE_CRC_POLY); }

u8 spi_slave_crc(const u8 *data, size_t len) { return crc8(g_spi_slave_crc_table, data, len, 0); }

void spi_slave_rx_init(struct spi_slave_rx *rx, spi_slave_query_fn query)
{
    memset(rx, 0, sizeof(*rx));
    rx->query = query;
}

void spi_slave_rx_clear_frame(struct spi_slave_rx *rx)
{
    memset(rx->frame, 0, sizeof(rx->frame));
    rx->frame_len = 0;
}

static u32 spi_slave_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// The CRC byte of a complete request: check it, ask the service and frame
// the answer. 0, or the request's error with *ev filled.
static int spi_slave_handle_req(struct spi_slave_rx *rx, u8 crc_byte, struct spi_slave_rx_event *ev)
{
    u32 len = rx->req[1];
    const u8 *msg = rx->req + 2;
    u8 ans[SPI_SLAVE_ANS_BUF];
    u32 payload;
    u32 body;
    int ret;

    ev->calc = spi_slave_crc(rx->req, len + 1);
    ev->got = crc_byte;
    if (ev->calc != crc_byte) {
        ev->result = SPI_SLAVE_RX_BAD_CRC;
        return -EPROTO;
    }
    if (spi_slave_le32(msg + 4) > SPI_SLAVE_WORD_MAX || spi_slave_le32(msg + 8) > SPI_SLAVE_WORD_MAX) {
        ev->result = SPI_SLAVE_RX_BAD_WORD;
        return -EINVAL;
    }
    if (rx->query == NULL) {
        ev->result = SPI_SLAVE_RX_QUERY_FAILED;
        ev->value = (u32)-ENODEV;
        return -ENODEV;
    }
    memset(ans, 0, sizeof(ans));
    ret = rx->query(msg, ans, 0);
    if (ret != 0) {
        ev->result = SPI_SLAVE_RX_QUERY_FAILED;
        ev->value = (u32)ret;
        return ret;
    }
    // The payload length comes from the service: refuse what the answer
    // buffer cannot hold before anything is copied from it.
    payload = spi_slave_le32(ans + SPI_SLAVE_ANS_LEN_OFF);
    if (payload > SPI_SLAVE_PAYLOAD_MAX) {
        ev->result = SPI_SLAVE_RX_ANSWER_TOO_LONG;
        ev->value = payload > 0xFFFF ? 0xFFFFFFFFU : SPI_SLAVE_ANS_HEAD + payload;
        return -EINVAL;
    }
    body = SPI_SLAVE_ANS_HEAD + payload;
    rx->frame[0] = (u8)(body + 1);
    memcpy(rx->frame + 1, ans, body);
    rx->frame[body + 1] = spi_slave_crc(rx->frame, body + 1);
    rx->frame[body + 2] = 0;
    rx->frame_len = body + 3;
    rx->rx_byte += len;
    return 0;
}

void spi_slave_rx_feed(struct spi_slave_rx *rx, u8 byte, struct spi_slave_rx_event *ev)
{
    int ret;

    memset(ev, 0, sizeof(*ev));
    switch (rx->state) {
    case SPI_SLAVE_IDLE:
        if (byte != SPI_SLAVE_REQ_START)
            return;
        rx->req[0] = byte;
        rx->index = 1;
        rx->rx_request++;
        rx->state = SPI_SLAVE_LENGTH;
        return;
    case SPI_SLAVE_LENGTH:
        if (byte < SPI_SLAVE_REQ_MIN_LEN || byte > SPI_SLAVE_REQ_MAX_LEN) {
            rx->rx_error++;
            rx->state = SPI_SLAVE_IDLE;
            ev->result = SPI_SLAVE_RX_BAD_LEN;
            ev->value = byte;
            return;
        }
        rx->req[1] = byte;
        rx->index = 2;
        rx->state = SPI_SLAVE_MESSAGE;
        return;
    case SPI_SLAVE_MESSAGE:
        if (rx->index < (u32)rx->req[1] + 1)
            rx->req[rx->index++] = byte;
        if (rx->index >= (u32)rx->req[1] + 1)
            rx->state = SPI_SLAVE_CRC;
        return;
    case SPI_SLAVE_CRC:
        ret = spi_slave_handle_req(rx, byte, ev);
        ev->cmd = (u16)(rx->req[4] | rx->req[5] << 8);
        if (ret != 0) {
            ev->err = ret;
            rx->rx_error++;
            rx->rx_error_cmd = ev->cmd;
            rx->state = SPI_SLAVE_IDLE;
            spi_slave_rx_clear_frame(rx);
            return;
        }
        rx->state = SPI_SLAVE_ANSWER_READY;
        return;
    case SPI_SLAVE_ANSWER_READY:
        rx->state = SPI_SLAVE_IDLE;
        if (byte == SPI_SLAVE_RSP_START)
            ev->result = SPI_SLAVE_RX_SEND;
        else
            spi_slave_rx_clear_frame(rx);
        return;
    default:
        rx->state = SPI_SLAVE_IDLE;
        return;
    }
}
