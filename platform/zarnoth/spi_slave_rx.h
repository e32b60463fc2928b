#pragma once
// Receive side of the SPI slave link, without registers: the state machine
// that assembles a request byte by byte, checks it, asks the SMBus-slave
// service and frames its answer. The interrupt handler and the fuzz program
// share it.
#include <linux/types.h>

#define SPI_SLAVE_REQ_START 0x20
#define SPI_SLAVE_RSP_START 0x21
#define SPI_SLAVE_REQ_MIN_LEN 13U
#define SPI_SLAVE_REQ_MAX_LEN 33U
#define SPI_SLAVE_REQ_BUF 36U
#define SPI_SLAVE_ANS_BUF 32U
#define SPI_SLAVE_ANS_HEAD 12U
#define SPI_SLAVE_ANS_LEN_OFF 4U
#define SPI_SLAVE_FRAME_AREA 35U
// The answer buffer holds the head and at most this much payload.
#define SPI_SLAVE_PAYLOAD_MAX (SPI_SLAVE_ANS_BUF - SPI_SLAVE_ANS_HEAD)
#define SPI_SLAVE_WORD_MAX 0xFFFFFFU

enum spi_slave_rx_state {
    SPI_SLAVE_IDLE = 0,
    SPI_SLAVE_LENGTH = 1,
    SPI_SLAVE_MESSAGE = 2,
    SPI_SLAVE_CRC = 3,
    SPI_SLAVE_ANSWER_READY = 4,
};

typedef int (*spi_slave_query_fn)(const u8 *req, u8 *ans, u32 flag);

struct spi_slave_rx {
    u32 state;
    u32 index;
    u8 req[SPI_SLAVE_REQ_BUF];
    u8 frame[SPI_SLAVE_FRAME_AREA];
    u32 frame_len;
    u64 rx_request;
    u64 rx_error;
    u16 rx_error_cmd;
    u64 rx_byte;
    spi_slave_query_fn query;
};

// What one byte did.
enum spi_slave_rx_result {
    SPI_SLAVE_RX_OK = 0,          // stored, ignored or dropped quietly
    SPI_SLAVE_RX_SEND,            // the answer frame is to be sent now
    SPI_SLAVE_RX_BAD_LEN,         // length byte outside 13 to 33 (value)
    SPI_SLAVE_RX_BAD_CRC,         // CRC mismatch (calc, got)
    SPI_SLAVE_RX_BAD_WORD,        // a word at message offset 4 or 8 above 0xFFFFFF
    SPI_SLAVE_RX_QUERY_FAILED,    // the service failed (value: its code)
    SPI_SLAVE_RX_ANSWER_TOO_LONG, // the service's payload does not fit (value: head + payload)
};
struct spi_slave_rx_event {
    int result;
    int err;     // the request's error code for the failures of a checked request
    u32 value;
    u8 calc;
    u8 got;
    u16 cmd;     // command code of the request
};

// Builds the CRC table once; the driver calls it at load.
void spi_slave_crc_init(void);
u8 spi_slave_crc(const u8 *data, size_t len);
void spi_slave_rx_init(struct spi_slave_rx *rx, spi_slave_query_fn query);
// Feeds one received byte; *ev tells what happened.
void spi_slave_rx_feed(struct spi_slave_rx *rx, u8 byte, struct spi_slave_rx_event *ev);
// Forgets the answer (after it was sent or dropped).
void spi_slave_rx_clear_frame(struct spi_slave_rx *rx);
