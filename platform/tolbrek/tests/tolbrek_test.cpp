// The board-controller link end to end: the "spi_smbus" node opened by the
// management service, requests and answers through the i2c-dev records on
// the controller model of the SPI bus, CRCs judged by Python crcmod, the
// recovery paths and the sysfs counters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <hw/board_mcu.h>
#include <hw/spi.h>
#include <hw/sysctrl.h>

#include "crcmod_ref.h"
#include "fendrell_ctl.h"
#include "i2c_ref.h"

#include <sim/kernel.h>

#include <linux/errno.h>

namespace {

using fendrell_test::TempRoot;

// Bus 1 and address 0 match the bus and controller model created in SetUp and the spi1.0 in the
// status path. The 2000000 is the clock the frame test expects to see on the bus.
const char *const kBoard =
    "/board\n  compatible = \"quillomar,qm7260p-evb\"\n  qlom,boardid = <0 9 0 1>\n"
    "/user_cfg\n  compatible = \"qlom-user-cfg\"\n  ctrl_cpu_num = <3>\n  data_cpu_num = <4>\n  aicpu_num = <5>\n"
    "/spi@a4000000\n  compatible = \"sim,spi-controller\"\n  bus-num = <1>\n"
    "/spi@a4000000/mcu@0\n  compatible = \"spi_mcu\"\n  reg = <0>\n  spi-max-frequency = <2000000>\n";
const char *const kStatus = "/sys/devices/spi1/spi1.0/spi_smbus_status";

// Bytes rising by 7 modulo 256, so neighbours differ and a shifted or repeated byte shows up:
// seq(4, 1) is 1, 8, 15, 22.
std::vector<uint8_t> seq(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

// Every test starts with a freshly reset simulator, the modules loaded and the node open as the
// management service. The helpers go through the ioctl, and the tests compare their results with
// the bus log, the controller model and the status file.
class TolbrekTest : public ::testing::Test {
protected:
    // SetUp loads whatever this returns, so a derived fixture can run the same start-up on another
    // board description.
    virtual const char *board() const { return kBoard; }
    void SetUp() override
    {
        sim_reset();
        ref = i2c_ref();
        sysctrl = hw_sysctrl_create(0);
        ASSERT_NE(nullptr, sysctrl);
        bus = hw_spi_bus_create(1);
        ASSERT_NE(nullptr, bus);
        mcu = new hw_board_mcu(1, 0);
        // The bus, the controller model and the board description are in place before the modules
        // load, so the link's device is there to bind when tolbrek comes up last.
        ASSERT_EQ(0, sim_of_load_string(board()));
        ASSERT_EQ(0, sim_module_load("sarnvik"));
        ASSERT_EQ(0, sim_module_load("fendrell"));
        ASSERT_EQ(0, sim_module_load("yarlow"));
        ASSERT_EQ(0, sim_module_load("tolbrek"));
        sim_task_desc q;
        q.comm = "quastel";
        q.exe = "/var/quastel";
        q.uid = 1101;
        // No capabilities: the open below has to succeed without any privilege of the task.
        q.cap_effective[0] = 0;
        q.cap_effective[1] = 0;
        quastel = sim_task_create(q);
        sim_set_current(quastel);
        int err = 0;
        f = sim_open("/dev/spi_smbus", O_RDWR, &err);
        ASSERT_NE(nullptr, f) << err;
        // Drops whatever loading and opening put on the bus, so a test's transfer counts start at
        // 0.
        hw_spi_log_clear(bus, 0);
    }
    void TearDown() override
    {
        // f is null when SetUp stopped early, since TearDown still runs then, or when the test
        // closed the node itself.
        if (f != nullptr)
            sim_close(f);
        sim_user_unmap_all();
        sim_set_current(nullptr);
        delete mcu;
        sim_reset();
    }

    // Maps the record and the block just for the call, so the driver sees them as user memory for
    // no longer than that. A null block goes into the record as it is and is not mapped.
    long smbus(uint8_t rw, uint8_t command, void *block)
    {
        uint8_t rec[16];
        i2c_ref_smbus(rec, rw, command, 8, block);
        sim_user_map(rec, sizeof(rec));
        if (block != nullptr)
            sim_user_map(block, 34);
        long r = sim_ioctl(f, ref.i2c_smbus, (unsigned long)rec);
        sim_user_unmap(rec);
        if (block != nullptr)
            sim_user_unmap(block);
        return r;
    }
    long send(uint8_t command, const std::vector<uint8_t> &data)
    {
        uint8_t block[34] = {0};
        // The length byte keeps the full size even when the data does not fit, so an oversized
        // request reaches the driver's own check. With 40 bytes block[0] is 40, but 33 are copied,
        // which is all the block holds after its length byte.
        block[0] = (uint8_t)data.size();
        if (!data.empty())
            memcpy(block + 1, data.data(), data.size() < 33 ? data.size() : 33);
        return smbus(0, command, block);
    }
    long query(uint8_t command, uint8_t *len)
    {
        uint8_t block[34];
        // The fill makes the zero check below meaningful: after a successful query bytes 1 to 33
        // are 0 only if the driver wrote them. After a failed one *len is whatever block[0] holds,
        // so callers do not rely on it.
        memset(block, 0xEE, sizeof(block));
        long r = smbus(1, command, block);
        *len = block[0];
        if (r == 0) {
            for (int i = 1; i < 34; i++) {
                EXPECT_EQ(0, block[i]) << i;
            }
        }
        return r;
    }
    // One I2C_RDWR of `count` messages, the first {flags, len} into a
    // buffer of exactly buf_len mapped bytes.
    long rdwr(uint16_t flags, uint16_t len, uint32_t count, std::vector<uint8_t> *out, size_t buf_len)
    {
        // Sized before data() is taken, so the pointer stored in the messages stays valid through
        // the call. Bytes still 0xEE afterwards show what the driver left alone.
        out->assign(buf_len, 0xEE);
        // Room for two messages, so count may be at most 2. Both point at the same buffer.
        uint8_t msgs[2][16];
        i2c_ref_msg(msgs[0], 0x30, flags, len, out->data());
        i2c_ref_msg(msgs[1], 0x30, flags, len, out->data());
        uint8_t rec[16];
        i2c_ref_rdwr(rec, msgs, count);
        sim_user_map(rec, sizeof(rec));
        sim_user_map(msgs, sizeof(msgs));
        if (buf_len > 0)
            sim_user_map(out->data(), buf_len);
        long r = sim_ioctl(f, ref.i2c_rdwr, (unsigned long)rec);
        sim_user_unmap(rec);
        sim_user_unmap(msgs);
        if (buf_len > 0)
            sim_user_unmap(out->data());
        return r;
    }
    std::string status()
    {
        std::string s;
        EXPECT_EQ(0, sim_read_file(kStatus, &s));
        return s;
    }
    // name includes the colon and the space, as the number is parsed right behind it. Base 0
    // accepts the decimal counters and the 0x form of the command fields alike. A missing name
    // gives ~0, which none of the expected values equals.
    unsigned long long counter(const char *name)
    {
        std::string s = status();
        size_t p = s.find(name);
        if (p == std::string::npos)
            return ~0ULL;
        return strtoull(s.c_str() + p + strlen(name), nullptr, 0);
    }

    TempRoot root;
    i2c_ref_layout ref;
    hw_regbank *sysctrl = nullptr;
    hw_spi_bus *bus = nullptr;
    hw_board_mcu *mcu = nullptr;
    struct task_struct *quastel = nullptr;
    struct file *f = nullptr;
};

// Pins the layout of a 64-bit system with literal numbers. In the SMBus record, two single bytes,
// padding and a 4-byte size put the pointer at 8 and the end at 16. The 16-byte arrays of the
// helpers depend on these sizes.
TEST_F(TolbrekTest, LayerRecordsMatchTheSystemHeaders)
{
    EXPECT_EQ(0x0720u, ref.i2c_smbus);
    EXPECT_EQ(0x0707u, ref.i2c_rdwr);
    EXPECT_EQ(16u, ref.smbus_size);
    EXPECT_EQ(8u, ref.smbus_data_off);
    EXPECT_EQ(34u, ref.smbus_block_size);
    EXPECT_EQ(16u, ref.msg_size);
    EXPECT_EQ(8u, ref.msg_buf_off);
    EXPECT_EQ(16u, ref.rdwr_size);
    EXPECT_EQ(8u, ref.rdwr_nmsgs_off);
}

TEST_F(TolbrekTest, RequestFramesCarryTheCrcOfCrcmod)
{
    // 32 data bytes: 1 + 1 + 32 + 1 + 2 bytes on the wire.
    for (size_t n : {0u, 1u, 5u, 32u}) {
        hw_spi_log_clear(bus, 0);
        std::vector<uint8_t> data = seq(n, (uint8_t)(0x11 * n + 3));
        ASSERT_EQ(0, send(0x5C, data)) << n;
        std::vector<uint8_t> wire = hw_spi_tx_log(bus, 0);
        ASSERT_EQ(n + 5, wire.size());
        EXPECT_EQ(n + 5, hw_spi_transfer_count(bus, 0));  // one transfer per byte
        EXPECT_EQ(2000000u, hw_spi_last_speed(bus, 0));
        EXPECT_EQ(0x5C, wire[0]);
        EXPECT_EQ(n, wire[1]);
        EXPECT_EQ(data, std::vector<uint8_t>(wire.begin() + 2, wire.begin() + 2 + n));
        // The CRC covers command, length and data, that is wire bytes 0 to n + 1; it then sits at
        // n + 2, ahead of the two end bytes.
        std::vector<int> crc = py_crc8({std::vector<uint8_t>(wire.begin(), wire.begin() + 2 + n)});
        ASSERT_EQ(1u, crc.size());
        EXPECT_EQ(crc[0], wire[n + 2]);
        EXPECT_EQ(0xA5, wire[n + 3]);
        EXPECT_EQ(0x5A, wire[n + 4]);
    }
    EXPECT_EQ(4u, mcu->requests().size());
    EXPECT_EQ(0u, mcu->frame_errors());
    EXPECT_EQ(4u, counter("Tx request counter: "));
    // A frame is 5 bytes longer than its data, so lengths 0, 1, 5 and 32 give 5 + 6 + 10 + 37 =
    // 58.
    EXPECT_EQ(5u + 6 + 10 + 37, counter("Tx byte counter: "));

    // 33 bytes are refused before anything is sent.
    hw_spi_log_clear(bus, 0);
    EXPECT_EQ(-EINVAL, send(0x5C, seq(33, 1)));
    EXPECT_EQ(0u, hw_spi_transfer_count(bus, 0));
    EXPECT_EQ(1u, counter("Tx error counter: "));
}

TEST_F(TolbrekTest, QueryAndReadAnAnswer)
{
    std::vector<uint8_t> head = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> payload = seq(20, 0x40);
    mcu->queue_answer(head, payload);
    std::vector<uint8_t> req = {0x01, 0x00, 0x34, 0x12, 0x00};
    ASSERT_EQ(0, send(0x20, req));

    hw_spi_log_clear(bus, 0);
    uint8_t n = 0;
    ASSERT_EQ(0, query(0x20, &n));
    // 20 payload bytes plus 12 header bytes and the CRC make 33, the largest answer allowed.
    EXPECT_EQ(33, n);
    std::vector<uint8_t> q = hw_spi_tx_log(bus, 0);
    ASSERT_EQ(3u, q.size());  // command, its CRC, one byte clocked in
    EXPECT_EQ(0x20, q[0]);
    EXPECT_EQ(py_crc8({{0x20}}), std::vector<int>{q[1]});

    std::vector<uint8_t> out;
    ASSERT_EQ(0, rdwr(1, n, 1, &out, n));
    std::vector<uint8_t> frame = hw_board_mcu::frame_of(head, payload);
    // Header and payload reach the caller, the CRC does not.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.end() - 1), std::vector<uint8_t>(out.begin(), out.end() - 1));
    EXPECT_EQ(0xEE, out.back());
    // The answer's CRC also covers the length byte N, which was clocked in by the query and is not
    // part of the frame, so it is put in front here.
    std::vector<uint8_t> covered = {n};
    covered.insert(covered.end(), frame.begin(), frame.end() - 1);
    EXPECT_EQ(py_crc8({covered}), std::vector<int>{frame.back()});
    EXPECT_EQ(0u, mcu->queued());

    EXPECT_EQ(1u, counter("Rx response counter: "));
    EXPECT_EQ(0u, counter("Rx error counter: "));
    // The length byte read by the query counts as received too, hence the 1.
    EXPECT_EQ(1u + 33, counter("Rx byte counter: "));
}

TEST_F(TolbrekTest, CrcmodCrc8IsTheLinkCrc)
{
    // 0xF4 is the well-known check value of this CRC over the digits 1 to 9. It ties the Python
    // reference and the controller model to the same algorithm, so they cannot agree on a wrong
    // one.
    std::vector<uint8_t> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(std::vector<int>{0xF4}, py_crc8({check}));
    EXPECT_EQ(0xF4, hw_board_mcu::crc8(check.data(), check.size()));
}

TEST_F(TolbrekTest, AnswerLengthReads)
{
    struct tcase {
        const char *what;
        // Length bytes the model gives before the real one. 0 stands for not ready; 12 and 34 lie
        // just outside the valid 13 to 33.
        std::vector<uint8_t> first;
        long ret;
        uint8_t n;
    };
    const tcase cases[] = {
        {"ready at once", {}, 0, 13},
        {"late by one read", {0}, 0, 13},
        {"12 then 34", {12, 34}, -ETIMEDOUT, 0},
        {"not ready twice", {0, 0}, -ETIMEDOUT, 0},
    };
    for (const tcase &c : cases) {
        hw_board_mcu_fault fault;
        fault.lengths_first = c.first;
        mcu->queue_answer({9, 9}, {}, fault);
        ASSERT_EQ(0, send(0x21, {0, 0, 0x01, 0x02})) << c.what;
        size_t before = hw_spi_transfer_count(bus, 0);
        uint8_t n = 0;
        EXPECT_EQ(c.ret, query(0x21, &n)) << c.what;
        // The query's command and CRC are transfers as well; taking off those 2 leaves the bytes
        // clocked in. For one early 0 that is 2 reads: the 0, then 13.
        size_t reads = hw_spi_transfer_count(bus, 0) - before - 2;
        if (c.ret == 0) {
            EXPECT_EQ(c.n, n) << c.what;
            EXPECT_EQ(c.first.size() + 1, reads) << c.what;
            std::vector<uint8_t> out;
            EXPECT_EQ(0, rdwr(1, n, 1, &out, n)) << c.what;
        } else {
            // Two length reads, then the 65-byte reset drains what the
            // controller still held.
            EXPECT_EQ(2u + 65, reads) << c.what;
            EXPECT_TRUE(sim_printk_contains("Read response msg length from MCU timeout.")) << c.what;
        }
        // The queue is empty either way: a good answer was read out, and a late one was drained by
        // the reset. Otherwise the next case would meet a stale answer.
        EXPECT_EQ(0u, mcu->queued()) << c.what;
    }
    // Length queries change no counter.
    EXPECT_EQ(0u, counter("Rx error counter: "));
    EXPECT_EQ(2u, counter("Rx response counter: "));
}

TEST_F(TolbrekTest, BadAnswersAreRefusedAfterAReset)
{
    struct tcase {
        const char *what;
        bool bad_byte9;
        bool bad_crc;
    };
    const tcase cases[] = {{"byte 9 + 13 differs from N", true, false}, {"CRC mismatch", false, true}};
    // Kept across the cases, because the driver is not reloaded between them and its counters go
    // on adding up.
    unsigned errors = 0;
    for (const tcase &c : cases) {
        hw_board_mcu_fault fault;
        fault.bad_byte9 = c.bad_byte9;
        fault.bad_crc = c.bad_crc;
        mcu->queue_answer({1}, seq(4, 1), fault);
        // Data bytes 2 and 3 hold the command code, low byte first: 0xCD, 0xAB is the 0xABCD
        // expected in the error field below.
        ASSERT_EQ(0, send(0x22, {0, 0, 0xCD, 0xAB}));
        uint8_t n = 0;
        ASSERT_EQ(0, query(0x22, &n)) << c.what;
        // 4 payload bytes + 13. The query succeeds in both cases, as the faults show up in the
        // answer itself.
        ASSERT_EQ(17, n);
        size_t before = hw_spi_transfer_count(bus, 0);
        std::vector<uint8_t> out;
        EXPECT_EQ(-EPROTO, rdwr(1, n, 1, &out, n)) << c.what;
        // The whole answer is read before it is judged, 17 transfers here, and the 65-byte reset
        // follows.
        EXPECT_EQ((size_t)n + 65, hw_spi_transfer_count(bus, 0) - before) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(n, 0xEE), out) << c.what;  // nothing copied out
        errors++;
        EXPECT_EQ(errors, counter("Rx error counter: "));
        EXPECT_EQ(0xABCDu, counter("Rx error cmd: "));
    }
    EXPECT_EQ(0u, counter("Rx response counter: "));
    EXPECT_TRUE(sim_printk_contains("Read response msg length check failed."));
    EXPECT_TRUE(sim_printk_contains("Read response msg check crc failed."));
}

TEST_F(TolbrekTest, ReadRecordsAreChecked)
{
    struct tcase {
        const char *what;
        uint16_t flags;
        uint16_t len;
        uint32_t count;
        long ret;
    };
    // A wrong message count gives -EINVAL, while a wrong flag or length in the message gives
    // -EFAULT. Lengths 12 and 34 are the first values outside the range on either side.
    const tcase cases[] = {
        {"write flag", 0, 13, 1, -EFAULT},
        {"read with another flag", 1 | 0x4000, 13, 1, -EFAULT},
        {"two messages", 1, 13, 2, -EINVAL},
        {"no message", 1, 13, 0, -EINVAL},
        {"length 12", 1, 12, 1, -EFAULT},
        {"length 34", 1, 34, 1, -EFAULT},
    };
    unsigned errors = 0;
    for (const tcase &c : cases) {
        hw_spi_log_clear(bus, 0);
        std::vector<uint8_t> out;
        // 40 mapped bytes cover even the length of 34, so a refusal comes from the record check
        // and not from an unmapped buffer.
        EXPECT_EQ(c.ret, rdwr(c.flags, c.len, c.count, &out, 40)) << c.what;
        EXPECT_EQ(0u, hw_spi_transfer_count(bus, 0)) << c.what;
        EXPECT_EQ(++errors, counter("Rx error counter: ")) << c.what;
    }
    EXPECT_TRUE(sim_printk_contains("Not support !I2C_M_RD."));
    EXPECT_TRUE(sim_printk_contains("Read len more than 1 byte. (ret=-22)"));
    EXPECT_TRUE(sim_printk_contains("Length of msg out of range. (len=34)"));
}

TEST_F(TolbrekTest, AnswerIntoABufferOfExactlyNBytes)
{
    // The caller's buffer ends right after N bytes: nothing past it is read
    // or written.
    mcu->queue_answer({}, seq(2, 9));
    ASSERT_EQ(0, send(0x23, {0, 0, 1, 0}));
    uint8_t n = 0;
    ASSERT_EQ(0, query(0x23, &n));
    // 2 payload bytes + 13.
    ASSERT_EQ(15, n);
    std::vector<uint8_t> out;
    EXPECT_EQ(0, rdwr(1, n, 1, &out, n));
    std::vector<uint8_t> frame = hw_board_mcu::frame_of({}, seq(2, 9));
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.end() - 1), std::vector<uint8_t>(out.begin(), out.end() - 1));

    // A buffer shorter than the message length is refused.
    mcu->queue_answer({}, seq(2, 9));
    ASSERT_EQ(0, send(0x23, {0, 0, 1, 0}));
    ASSERT_EQ(0, query(0x23, &n));
    // The message says 15 bytes but 14 are mapped. The valid length passes the record check, so
    // the error comes from the buffer.
    EXPECT_EQ(-EFAULT, rdwr(1, n, 1, &out, n - 1));
}

TEST_F(TolbrekTest, SmbusRecordsAndCommandsAreChecked)
{
    uint8_t block[34] = {0};
    EXPECT_EQ(-EINVAL, smbus(2, 0x20, block));
    EXPECT_TRUE(sim_printk_contains("Mode out of range. (mode=2)"));
    EXPECT_EQ(-EINVAL, smbus(0, 0x20, nullptr));
    EXPECT_TRUE(sim_printk_contains("Data is NULL."));
    EXPECT_EQ(-ENOMEM, sim_ioctl(f, ref.i2c_smbus, 0));
    // A request code other than I2C_SMBUS and I2C_RDWR.
    EXPECT_EQ(-ENOTTY, sim_ioctl(f, 0x0703, (unsigned long)block));
    // An argument the process has not mapped.
    EXPECT_EQ(-EFAULT, sim_ioctl(f, ref.i2c_smbus, (unsigned long)block));
    // A block pointer the process has not mapped.
    uint8_t rec[16];
    // Built by hand because smbus() would map the block as well; here the record is readable and
    // its pointer is not.
    i2c_ref_smbus(rec, 0, 0x20, 0, block);
    sim_user_map(rec, sizeof(rec));
    EXPECT_EQ(-EFAULT, sim_ioctl(f, ref.i2c_smbus, (unsigned long)rec));
    sim_user_unmap(rec);
    EXPECT_EQ(0u, hw_spi_transfer_count(bus, 0));
}

TEST_F(TolbrekTest, BusFailuresCountWithTheLastCommand)
{
    ASSERT_EQ(0, send(0x30, {0, 0, 0x78, 0x56}));
    // The third byte of the next request fails on the bus.
    hw_spi_fail(bus, 0, 2, 1, -EIO);
    // The bus error -EIO reaches the caller as -EINVAL, the -22 of the log text below.
    EXPECT_EQ(-EINVAL, send(0x30, {0, 0, 0x11, 0x22}));
    EXPECT_TRUE(sim_printk_contains("Write smbus reg failed. (j=0; ret=-22)"));
    EXPECT_EQ(1u, counter("Tx error counter: "));
    // The code of the earlier request that went out, 0x5678, and not the 0x2211 of the one that
    // failed: the remembered command changes when a request is sent successfully.
    EXPECT_EQ(0x5678u, counter("Tx error cmd: "));
    // A failing length read.
    hw_spi_fail(bus, 0, 2, 1, -EIO);
    uint8_t n;
    // After command and CRC the third transfer is the length read, so that is the one that fails.
    EXPECT_EQ(-EFAULT, query(0x30, &n));
    // A failing answer byte.
    hw_spi_fail(bus, 0, 3, 1, -EIO);
    std::vector<uint8_t> out;
    EXPECT_EQ(-EINVAL, rdwr(1, 13, 1, &out, 13));
    // Still 1 after two failures on the receive side: the failed length read is not counted, the
    // failed answer byte is.
    EXPECT_EQ(1u, counter("Rx error counter: "));
    EXPECT_EQ(0x5678u, counter("Rx error cmd: "));
}

TEST_F(TolbrekTest, StatusAttributeText)
{
    mcu->queue_answer({}, {});
    ASSERT_EQ(0, send(0x40, {0, 0, 0x02, 0x01}));
    uint8_t n = 0;
    ASSERT_EQ(0, query(0x40, &n));
    std::vector<uint8_t> out;
    ASSERT_EQ(0, rdwr(1, n, 1, &out, n));
    // 40 bytes are refused before sending, so this raises the error counter and adds nothing to
    // the byte counter; the error field shows the code 0x102 of the request before it.
    EXPECT_EQ(-EINVAL, send(0x40, seq(40, 0)));
    // Tx bytes: 9 for the request with 4 data bytes and 2 for the query, 11 in all. Rx bytes: 1
    // length byte and 13 of the answer, 14 in all.
    EXPECT_EQ("Tx request counter: 1\nRx response counter: 1\nTx error counter: 1\nTx error cmd: 0x102\n"
              "Rx error counter: 0\nRx error cmd: 0x0\nTx byte counter: 11\nRx byte counter: 14\n",
              status());
}

TEST_F(TolbrekTest, OnlyTheManagementServiceOpens)
{
    sim_task_desc d;
    d.comm = "tool";
    d.exe = "/usr/bin/tool";
    d.uid = 1000;
    struct task_struct *other = sim_task_create(d);
    d.comm = "quastel";
    d.exe = "/var/quastel";
    d.uid = 1000;  // right program, wrong user
    // Same name and program path as the task in SetUp, which opened the node with uid 1101, so the
    // refusal rests on the user id.
    struct task_struct *wrong_uid = sim_task_create(d);
    for (struct task_struct *t : {other, wrong_uid}) {
        sim_set_current(t);
        int err = 0;
        EXPECT_EQ(nullptr, sim_open("/dev/spi_smbus", O_RDWR, &err));
        EXPECT_EQ(-EPERM, err);
    }
    EXPECT_TRUE(sim_printk_contains("White list process handler failed."));
}

TEST_F(TolbrekTest, UnloadRemovesNodeAndAttribute)
{
    // Closed first so that the node is not in use at unload, and set to null so that TearDown does
    // not close it again.
    sim_close(f);
    f = nullptr;
    EXPECT_TRUE(sim_path_exists(kStatus));
    ASSERT_EQ(0, sim_module_unload("tolbrek"));
    EXPECT_FALSE(sim_path_exists(kStatus));
    EXPECT_FALSE(sim_path_exists("/dev/spi_smbus"));
    // A second load binds again.
    ASSERT_EQ(0, sim_module_load("tolbrek"));
    EXPECT_TRUE(sim_path_exists("/dev/spi_smbus"));
}

// The same controller described by its ACPI id.
class TolbrekAcpiTest : public TolbrekTest {
protected:
    const char *board() const override
    {
        // Has no compatible string or clock limit for the controller and no /user_cfg node. Bus
        // number and address stay the same, so the models made in SetUp still match.
        return "/board\n  compatible = \"quillomar,qm7260p-evb\"\n  qlom,boardid = <0 9 0 1>\n"
               "/spi@a4000000\n  compatible = \"sim,spi-controller\"\n  bus-num = <1>\n"
               "/spi@a4000000/mcu@0\n  acpi = \"SPSM0000\"\n  reg = <0>\n";
    }
};

TEST_F(TolbrekAcpiTest, BindsAndExchanges)
{
    mcu->queue_answer({}, {7});
    ASSERT_EQ(0, send(0x50, {0, 0, 1, 0}));
    uint8_t n = 0;
    ASSERT_EQ(0, query(0x50, &n));
    EXPECT_EQ(14, n);
    std::vector<uint8_t> out;
    EXPECT_EQ(0, rdwr(1, n, 1, &out, n));
    // The payload starts after the 12 header bytes: 8 of head, the payload length and three zeros.
    // N is 14, so this byte is followed by the CRC's place alone.
    EXPECT_EQ(7, out[12]);
}

}  // namespace
