// The SPI slave link end to end: the test plays the board's SPI master on
// the controller model, the SMBus-slave stand-in answers from its script,
// and request and answer CRCs are judged by Python crcmod.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <hw/regbank.h>
#include <hw/spi_slave.h>

#include "crcmod_ref.h"
#include "smbus_slave.h"

#include <sim/kernel.h>

#include <linux/errno.h>
#include <linux/module.h>

namespace {

const uint64_t kCtrlBase = 0xA4100000ULL;
const uint64_t kSysctrlBase = 0xA40C0000ULL;
const unsigned kIrq = 77;
const char *const kStatus = "/sys/devices/platform/spi_slave/spi_slave_status";

std::string board(bool pins = true, bool irq = true)
{
    std::string s = "/spi_slave\n  compatible = \"spi_slave_mcu\"\n  reg = <0 0xa4100000 0 0x100>\n";
    if (irq)
        s += "  interrupts = <77>\n";
    if (pins)
        s += "  pinctrl-names = \"default\", \"sleep\"\n  pinctrl-0 = <1>\n  pinctrl-1 = <2>\n";
    return s;
}

template <typename F> F sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f != nullptr)
        __symbol_put(name);
    return f;
}

// A request message of L - 1 bytes: bytes 2 and 3 the command code, the
// words at 4 and 8 as given, the rest a pattern.
std::vector<uint8_t> message(uint16_t cmd, uint32_t w4, uint32_t w8, size_t len_minus_1 = 12)
{
    std::vector<uint8_t> m(len_minus_1);
    for (size_t i = 0; i < m.size(); i++)
        m[i] = (uint8_t)(0x30 + i);
    m[2] = (uint8_t)cmd;
    m[3] = (uint8_t)(cmd >> 8);
    memcpy(&m[4], &w4, 4);
    memcpy(&m[8], &w8, 4);
    return m;
}

// 0x20, L, the message and the CRC crcmod gives for them.
std::vector<uint8_t> request(const std::vector<uint8_t> &msg)
{
    std::vector<uint8_t> f = {0x20, (uint8_t)(msg.size() + 1)};
    f.insert(f.end(), msg.begin(), msg.end());
    std::vector<int> crc = py_crc8({f});
    f.push_back(crc.empty() ? 0 : (uint8_t)crc[0]);
    return f;
}

// The master asks for the answer: 0x21, then clocking bytes.
const std::vector<uint8_t> kAsk = {0x21, 0xFF};

smbus_slave_answer answer(std::vector<uint8_t> payload, int ret = 0)
{
    smbus_slave_answer a;
    memset(&a, 0, sizeof(a));
    a.ret = ret;
    for (unsigned i = 0; i < SMBUS_SLAVE_HEAD_SIZE; i++)
        a.head[i] = (uint8_t)(0xA0 + i);
    if (!payload.empty())
        memcpy(a.payload, payload.data(), payload.size());
    a.payload_size = (u32)payload.size();
    return a;
}

class ZarnothTest : public ::testing::Test {
protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override
    {
        sim_set_current(nullptr);
        sim_reset();
        slave.reset();
    }
    void start(const std::string &dts = board(), int load_ret = 0)
    {
        sysctrl = hw_regbank_create("sysctrl_a40c", kSysctrlBase, 0x10000);
        ASSERT_NE(nullptr, sysctrl);
        slave = std::make_unique<hw_spi_slave>(kCtrlBase, [] { sim_irq_raise(kIrq); });
        ASSERT_NE(nullptr, slave->bank());
        ASSERT_EQ(0, sim_of_load_string(dts.c_str()));
        ASSERT_EQ(0, sim_module_load("smbus_slave"));
        ASSERT_EQ(load_ret, sim_module_load("zarnoth"));
    }
    void push(const smbus_slave_answer &a) { ASSERT_EQ(0, sym<decltype(&smbus_slave_ctl_push)>("smbus_slave_ctl_push")(&a)); }
    u32 queries() { return sym<decltype(&smbus_slave_ctl_count)>("smbus_slave_ctl_count")(); }
    std::vector<uint8_t> asked(u32 i)
    {
        std::vector<uint8_t> v(SMBUS_SLAVE_REQ_RECORD);
        EXPECT_EQ(0, sym<decltype(&smbus_slave_ctl_request)>("smbus_slave_ctl_request")(i, v.data()));
        return v;
    }
    std::string status()
    {
        std::string s;
        EXPECT_EQ(0, sim_read_file(kStatus, &s));
        return s;
    }
    unsigned long long counter(const char *name)
    {
        std::string s = status();
        size_t p = s.find(name);
        return p == std::string::npos ? ~0ULL : strtoull(s.c_str() + p + strlen(name), nullptr, 0);
    }

    hw_regbank *sysctrl = nullptr;
    std::unique_ptr<hw_spi_slave> slave;
};

// The answer frame expected for a payload: P + 13, head, payload, the CRC
// crcmod gives for the first P + 13 bytes, 0.
std::vector<uint8_t> expected_frame(const smbus_slave_answer &a)
{
    std::vector<uint8_t> f = {(uint8_t)(a.payload_size + 13)};
    std::vector<uint8_t> head(a.head, a.head + SMBUS_SLAVE_HEAD_SIZE);
    memcpy(&head[4], &a.payload_size, 4);
    f.insert(f.end(), head.begin(), head.end());
    f.insert(f.end(), a.payload, a.payload + a.payload_size);
    std::vector<int> crc = py_crc8({f});
    f.push_back(crc.empty() ? 0 : (uint8_t)crc[0]);
    f.push_back(0);
    return f;
}

TEST_F(ZarnothTest, ProbeProgramsTheController)
{
    start();
    EXPECT_EQ(1u, hw_regbank_peek32(sysctrl, 0x2008));
    EXPECT_EQ(7u, (slave->reg(0x00) >> 16) & 0x1F);
    EXPECT_EQ(99u, slave->reg(0x18));
    EXPECT_EQ(1u, slave->reg(0x1C));
    EXPECT_EQ(0x18u, slave->reg(0x2C));
    EXPECT_EQ(1u, slave->reg(0x08));
    EXPECT_EQ("default", sim_pinctrl_state("spi_slave"));
    EXPECT_TRUE(sim_path_exists("/dev/spi_slave_prod"));
    EXPECT_EQ("platform:qlom_spi_slave", sim_module_info("zarnoth", "alias"));
    EXPECT_EQ("Rx request counter: 0\nTx response counter: 0\nRx error counter: 0\nRx error cmd: 0x0\n"
              "Rx byte counter: 0\nTx byte counter: 0\n",
              status());

    struct file *f = sim_open("/dev/spi_slave_prod", O_RDWR);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, sim_close(f));

    // Unload disables the controller and releases both mappings.
    ASSERT_EQ(0, sim_module_unload("zarnoth"));
    EXPECT_EQ(0u, slave->reg(0x08));
    EXPECT_EQ(0, hw_regbank_map_count(slave->bank()));
    EXPECT_EQ(0, hw_regbank_map_count(sysctrl));
    EXPECT_FALSE(sim_path_exists("/dev/spi_slave_prod"));
    EXPECT_FALSE(sim_path_exists(kStatus));
}

TEST_F(ZarnothTest, ProbeFailuresLeaveNothingBehind)
{
    struct tcase {
        const char *what;
        std::string dts;
        int pin_err;
        const char *line;
    };
    const tcase cases[] = {
        {"no interrupt", board(true, false), 0, "Get irq failed."},
        {"pin state not selectable", board(), -EIO, "Select state failed. (ret=-5)"},
        {"pins without a default state",
         "/spi_slave\n  compatible = \"spi_slave_mcu\"\n  reg = <0 0xa4100000 0 0x100>\n  interrupts = <77>\n"
         "  pinctrl-names = \"sleep\"\n",
         0, "Get pin default failed."},
    };
    for (const tcase &c : cases) {
        sim_reset();
        slave.reset();
        if (c.pin_err != 0)
            sim_pinctrl_fail_select(c.pin_err);
        // The driver loads; the device stays unbound.
        start(c.dts);
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.what;
        EXPECT_FALSE(sim_path_exists("/dev/spi_slave_prod")) << c.what;
        EXPECT_FALSE(sim_path_exists(kStatus)) << c.what;
        EXPECT_EQ(0, hw_regbank_map_count(slave->bank())) << c.what;
        EXPECT_EQ(0, hw_regbank_map_count(sysctrl)) << c.what;
        EXPECT_EQ(-ENOENT, sim_irq_raise(kIrq)) << c.what;  // no handler left
    }
}

TEST_F(ZarnothTest, DeviceWithoutPinControlProbes)
{
    start(board(false));
    EXPECT_EQ("", sim_pinctrl_state("spi_slave"));
    EXPECT_TRUE(sim_path_exists("/dev/spi_slave_prod"));
}

TEST_F(ZarnothTest, OneRequestOneAnswer)
{
    start();
    smbus_slave_answer a = answer({1, 2, 3, 4, 5});
    push(a);
    std::vector<uint8_t> msg = message(0x1234, 7, 0xFFFFFF);
    slave->feed(request(msg));
    EXPECT_EQ(1u, queries());
    std::vector<uint8_t> got = asked(0);
    EXPECT_EQ(msg, std::vector<uint8_t>(got.begin(), got.begin() + 12));
    EXPECT_TRUE(slave->sent().empty());
    slave->feed(kAsk);
    std::vector<uint8_t> frame = expected_frame(a);
    ASSERT_EQ(5u + 15, frame.size());
    EXPECT_EQ(frame, slave->sent());
    EXPECT_EQ(1u, queries());
    EXPECT_EQ("Rx request counter: 1\nTx response counter: 1\nRx error counter: 0\nRx error cmd: 0x0\n"
              "Rx byte counter: 13\nTx byte counter: 20\n",
              status());
}

TEST_F(ZarnothTest, LongestRequestAndLargestAnswer)
{
    start();
    std::vector<uint8_t> payload(20);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i * 13);
    smbus_slave_answer a = answer(payload);
    push(a);
    slave->feed(request(message(0x0102, 0, 0, 32)));
    slave->feed(kAsk);
    std::vector<uint8_t> frame = expected_frame(a);
    EXPECT_EQ(35u, frame.size());
    EXPECT_EQ(frame, slave->sent());
    EXPECT_EQ(33u, counter("Rx byte counter: "));
}

TEST_F(ZarnothTest, BadLengthsReturnToIdle)
{
    start();
    unsigned errors = 0;
    for (uint8_t len : {12, 34, 0, 0xFF}) {
        slave->feed({0x20, len});
        EXPECT_EQ(++errors, counter("Rx error counter: ")) << (int)len;
    }
    EXPECT_TRUE(sim_printk_contains("Recive invalid request message length. (msg_byte=0xc)"));
    // The next 0x20 starts a new request.
    push(answer({}));
    slave->feed(request(message(0x55AA, 0, 0)));
    slave->feed(kAsk);
    EXPECT_EQ(15u, slave->sent().size());
    EXPECT_EQ(1u, counter("Tx response counter: "));
}

TEST_F(ZarnothTest, StreamEdges)
{
    struct tcase {
        const char *what;
        std::vector<std::vector<uint8_t>> feeds;  // one interrupt's worth each
        size_t sent;
        unsigned long long errors;
    };
    std::vector<uint8_t> good = request(message(0x0BAD, 1, 2));
    std::vector<uint8_t> noise = {0x00, 0x13, 0x21, 0xFF, 0x7E};
    std::vector<uint8_t> noisy = noise;
    noisy.insert(noisy.end(), good.begin(), good.end());
    noisy.insert(noisy.end(), kAsk.begin(), kAsk.end());
    std::vector<std::vector<uint8_t>> split;
    for (size_t i = 0; i < good.size(); i += 3)
        split.push_back(std::vector<uint8_t>(good.begin() + i, good.begin() + (i + 3 < good.size() ? i + 3 : good.size())));
    split.push_back(kAsk);
    std::vector<uint8_t> dropped = good;
    dropped.push_back(0x22);  // not the answer request: the answer is dropped
    std::vector<uint8_t> late = kAsk;
    const tcase cases[] = {
        {"bytes before 0x20 are ignored", {noisy}, 20 - 5, 0},
        {"a request split over interrupts", split, 15, 0},
        {"0x21 in idle sends nothing", {kAsk, kAsk}, 0, 0},
        {"another byte drops the answer", {dropped, late}, 0, 0},
    };
    for (const tcase &c : cases) {
        sim_reset();
        slave.reset();
        start();
        push(answer({}));
        for (const auto &f : c.feeds)
            slave->feed(f);
        EXPECT_EQ(c.sent, slave->sent().size()) << c.what;
        EXPECT_EQ(c.errors, counter("Rx error counter: ")) << c.what;
    }
}

TEST_F(ZarnothTest, RefusedRequestsCountWithTheirCommand)
{
    struct tcase {
        const char *what;
        std::vector<uint8_t> frame;
        smbus_slave_answer ans;
        bool queried;
        const char *line;
    };
    std::vector<uint8_t> bad_crc = request(message(0x4321, 0, 0));
    bad_crc.back() ^= 0x01;
    smbus_slave_answer too_long = answer(std::vector<uint8_t>(20, 0x77));
    too_long.override_len = true;
    too_long.payload_len = 21;
    smbus_slave_answer huge = answer({});
    huge.override_len = true;
    huge.payload_len = 0xFFFFFFFFu;
    const tcase cases[] = {
        {"wrong CRC", bad_crc, answer({}), false, "Check crc failed."},
        {"word at 4 above 0xFFFFFF", request(message(0x4321, 0x1000000, 0)), answer({}), false,
         "Spi slave handle req msg failed. (ret=0xffffffea; req_cmd=0x4321)"},
        {"word at 8 above 0xFFFFFF", request(message(0x4321, 0, 0xFFFFFFFF)), answer({}), false,
         "Spi slave handle req msg failed. (ret=0xffffffea; req_cmd=0x4321)"},
        {"service fails", request(message(0x4321, 0, 0)), answer({}, -EIO), true, "Query message failed. (ret=-5)"},
        {"payload above 20", request(message(0x4321, 0, 0)), too_long, true, "Memcpy failed. (wr_size=33)"},
        {"payload length far too large", request(message(0x4321, 0, 0)), huge, true, "Memcpy failed."},
    };
    for (const tcase &c : cases) {
        sim_reset();
        slave.reset();
        start();
        push(c.ans);
        slave->feed(c.frame);
        slave->feed(kAsk);
        EXPECT_TRUE(slave->sent().empty()) << c.what;
        EXPECT_EQ(c.queried ? 1u : 0u, queries()) << c.what;
        EXPECT_EQ(1u, counter("Rx error counter: ")) << c.what;
        EXPECT_EQ(0x4321u, counter("Rx error cmd: ")) << c.what;
        EXPECT_EQ(0u, counter("Rx byte counter: ")) << c.what;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.what;
    }
}

TEST_F(ZarnothTest, HandlerLeavesBytesBelowTheThresholdAlone)
{
    start();
    // One byte is below the receive threshold: no interrupt, and a stray
    // one finds no full FIFO to read.
    slave->feed({0x20});
    EXPECT_EQ(0u, slave->interrupts());
    EXPECT_EQ(1, sim_irq_raise(kIrq));
    EXPECT_EQ(1u, slave->rx_level());
    EXPECT_EQ(0u, counter("Rx request counter: "));
    // The next byte lifts the level and both are taken.
    slave->feed({13});
    EXPECT_EQ(0u, slave->rx_level());
    EXPECT_EQ(1u, counter("Rx request counter: "));
}

}  // namespace
