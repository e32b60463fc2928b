// Time synchronisation over the model devices: the wall-time message and
// the time-zone file every 6000 ms of virtual time, the chunk words, bad
// or missing zone files, clock steps, refused chunks, stopped heartbeats
// and the reboot's wait.
#include "devmng_device_fixture.h"

#include <linux/notifier.h>
#include <linux/reboot.h>

#include <ravelund.h>

using namespace devmng_test;

namespace {

// The host must have this file, because its bytes serve as the zone file that the devices are
// sent.
const char kZoneFile[] = "/usr/share/zoneinfo/Europe/Berlin";

// A file that cannot be opened yields an empty vector, not an error, so the caller has to check
// for emptiness.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Moves virtual time on one period at a time and compares what each model device received: message
// 17 carries the wall time, message 18 the zone file in chunks. The recorded requests add up over
// a test, so the tests compare counts taken before and after a step.
class TimeSync : public DeviceFixture {
protected:
    // The zone is read before the devices start. If it is missing, the fatal assertion returns at
    // once and gtest skips the test body.
    void SetUp() override
    {
        zone_ = file_bytes(kZoneFile);
        ASSERT_FALSE(zone_.empty()) << kZoneFile;
        DeviceFixture::SetUp();
        // Before the first pass, 6000 ms after the devices came up.
        set_zone(zone_);
    }
    // Truncation drops the old contents, so a shorter file keeps no tail and an empty vector
    // leaves a file of length 0. The stream closes on return, which puts the bytes in place before
    // the next pass reads them.
    void set_zone(const std::vector<uint8_t> &bytes)
    {
        std::ofstream f(root_ / "etc/localtime", std::ios::binary | std::ios::trunc);
        f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    }
    // Advancing the clock makes the period due, and running the pending work lets the sends finish
    // before the caller counts them.
    void pass() { sim_time_advance_ms(6000); sim_run_pending(); }
    // The chunk words of the time-zone messages device i got.
    std::vector<uint16_t> chunk_words(int i)
    {
        std::vector<uint16_t> w;
        for (auto &r : requests(i, 18)) {
            uint16_t v;
            // In a request of message 18, the chunk word takes bytes 10 and 11, where a wall-time
            // request has its preset result.
            std::memcpy(&v, r.request.data() + 10, 2);
            w.push_back(v);
        }
        return w;
    }
    // Reads the second payload word, at byte 16, of the newest wall-time message: 1 for a jump, 0
    // for a regular period. With no message it returns 0xFFFFFFFF, which matches neither.
    uint32_t last_jump(int i)
    {
        auto r = requests(i, 17);
        return r.empty() ? 0xFFFFFFFF : rd32(r.back().request.data() + 12 + 4);
    }
    std::vector<uint8_t> zone_;
};

TEST_F(TimeSync, WallTimeAndTheZoneFileEvery6000Ms)
{
    EXPECT_TRUE(requests(0, 17).empty());
    pass();
    for (int i = 0; i < kDevs; i++) {
        auto wall = requests(i, 17);
        ASSERT_EQ(1u, wall.size()) << i;
        const uint8_t *m = wall[0].request.data();
        EXPECT_EQ(26u, m[10]) << "result preset";
        EXPECT_EQ((uint32_t)i, rd32(m + 12)) << "device id";
        EXPECT_EQ(1u, rd32(m + 16)) << "the first message jumps";
        int64_t sec;
        std::memcpy(&sec, m + 20, 8);
        EXPECT_GT(sec, 0);
        EXPECT_EQ(zone_, hw_accel_time_payload(acc[i], 18)) << "the device's reassembly is the file";
        // Chunks hold up to 500 bytes, and adding 499 rounds the division up, so 501 bytes make
        // two chunks.
        EXPECT_EQ((zone_.size() + 499) / 500, requests(i, 18).size());
    }
    size_t chunks = requests(0, 18).size();
    pass();
    EXPECT_EQ(2u, requests(0, 17).size());
    EXPECT_EQ(0u, last_jump(0)) << "a regular period";
    EXPECT_EQ(chunks, requests(0, 18).size()) << "an unchanged file is not sent again";

    // The wall clock moves by 60 seconds on top of the period's 6, and later back by 30. Either
    // direction must set the jump word again after the regular period cleared it.
    sim_time_shift_real(60ll * 1000000000);
    pass();
    EXPECT_EQ(1u, last_jump(0)) << "a step forward";
    sim_time_shift_real(-30ll * 1000000000);
    pass();
    EXPECT_EQ(1u, last_jump(0)) << "a step back";

    std::vector<uint8_t> changed = zone_;
    // The flipped byte leaves the length as it was, so the driver has to notice the change by
    // content.
    changed[changed.size() / 2] ^= 0xFF;
    set_zone(changed);
    pass();
    EXPECT_EQ(changed, hw_accel_time_payload(acc[0], 18));
}

TEST_F(TimeSync, ChunkWordsCarryTheLengthAndTheEnds)
{
    // The top bit marks the first chunk, the next bit the last, and the low 14 bits hold the
    // length of the whole file, not of the chunk. 500 is 0x1F4, and a single chunk is both first
    // and last, giving 0xC1F4. 501 is 0x1F5 and splits into 0x81F5 and 0x41F5.
    struct Case {
        size_t len;
        std::vector<uint16_t> words;
    } cases[] = {{500, {0xC1F4}}, {501, {0x81F5, 0x41F5}}, {1, {0xC001}}};
    for (const auto &c : cases) {
        std::vector<uint8_t> f(c.len, 0x5A);
        set_zone(f);
        size_t before = requests(1, 18).size();
        GSYM(gdev_time_update)(1);
        pass();
        std::vector<uint16_t> w = chunk_words(1);
        // Drops the words of earlier rows, leaving those of this file.
        w.erase(w.begin(), w.begin() + (long)before);
        EXPECT_EQ(c.words, w) << c.len;
        EXPECT_EQ(f, hw_accel_time_payload(acc[1], 18)) << c.len;
    }
}

TEST_F(TimeSync, BadOrMissingZoneFilesStillSendTheWallTime)
{
    pass();
    // 16384 is the first length that does not fit in the 14 length bits of a chunk word, and it is
    // refused with the same line as an empty file.
    struct Case {
        const char *name;
        long len;  // -1: no file
        const char *line;
    } cases[] = {{"16384 bytes", 16384, "Kernel_read error."},
                 {"empty", 0, "Kernel_read error."},
                 {"missing", -1, "Filp_open error. (dev_id=0; path=/etc/localtime)"}};
    for (const auto &c : cases) {
        if (c.len < 0)
            std::filesystem::remove(root_ / "etc/localtime");
        else
            set_zone(std::vector<uint8_t>((size_t)c.len, 1));
        GSYM(gdev_time_update)(0);
        // Both counts are taken just before the pass, which must add one wall-time message and no
        // chunk.
        size_t walls = requests(0, 17).size(), chunks = requests(0, 18).size();
        pass();
        EXPECT_EQ(walls + 1, requests(0, 17).size()) << c.name;
        EXPECT_EQ(chunks, requests(0, 18).size()) << c.name;
        EXPECT_TRUE(gornesh_test::ring_contains(c.line)) << c.name;
    }
}

TEST_F(TimeSync, ARefusedChunkSendsTheWholeFileAgain)
{
    pass();
    std::vector<uint8_t> changed = zone_;
    changed[0] ^= 1;
    set_zone(changed);
    // The device leaves the result word unanswered for message 18, which the driver reports as
    // -14, that is -EFAULT.
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_RESULT_LEFT, 18, 0);
    size_t before = requests(0, 18).size();
    pass();
    EXPECT_EQ(before + 1, requests(0, 18).size()) << "stopped at the refused chunk";
    EXPECT_TRUE(gornesh_test::ring_contains("Send timezone to device unsuccessful. (dev_id=0; ret=-14)"));
    hw_accel_clear_faults(acc[0]);
    pass();
    EXPECT_EQ(changed, hw_accel_time_payload(acc[0], 18));
    // The file has not changed since the refusal, yet the next pass starts again from the first
    // chunk. The refused chunk is therefore counted once on top of the full set.
    EXPECT_EQ(before + 1 + (changed.size() + 499) / 500, requests(0, 18).size());
}

TEST_F(TimeSync, AStoppedHeartbeatSendsNothingAndHoldsTheRebootToItsLimit)
{
    pass();
    GSYM(ravelund_set_heartbeat)(1, 0);
    size_t walls = requests(1, 17).size(), walls0 = requests(0, 17).size();
    pass();
    EXPECT_EQ(walls, requests(1, 17).size());
    EXPECT_EQ(walls0 + 1, requests(0, 17).size()) << "device 0 goes on";
    // Device 1's zone pass never ends: the reboot waits its 6 seconds,
    // says so and lets the chain go on.
    EXPECT_EQ(NOTIFY_DONE, sim_reboot_notify(SYS_RESTART));
    EXPECT_TRUE(gornesh_test::ring_contains("wait localtime sync over 6 seconds."));
    // When the wait runs out, device 0 gets no reboot notice, message 27, although its heartbeat
    // never stopped.
    EXPECT_TRUE(requests(0, 27).empty());
}

TEST_F(TimeSync, RebootStopsThePassesAndNoticesTheDevices)
{
    pass();
    // Half a period on: the next pass falls inside the reboot's wait.
    sim_time_advance_ms(3000);
    // The outcome differs from the timed-out wait: NOTIFY_OK here, with one notice for each
    // device, against NOTIFY_DONE there.
    EXPECT_EQ(NOTIFY_OK, sim_reboot_notify(SYS_RESTART));
    for (int i = 0; i < kDevs; i++)
        EXPECT_EQ(1u, requests(i, 27).size()) << i;
    size_t chunks = requests(0, 18).size();
    // Neither this call nor a further period may bring out another chunk once the reboot has been
    // announced.
    GSYM(gdev_time_update)(0);
    pass();
    EXPECT_EQ(chunks, requests(0, 18).size()) << "stopped for the reboot";
}

TEST_F(TimeSync, TeardownStopsTheTask)
{
    pass();
    ASSERT_EQ(0, remove(1));
    // Counted after the removal, so that a message sent while the device was going down does not
    // matter.
    size_t walls = requests(1, 17).size();
    pass();
    EXPECT_EQ(walls, requests(1, 17).size());
}

// Device 1 is a virtual function: its physical function keeps its time.
class TimeSyncVf : public TimeSync {
protected:
    // Only device 1 is changed. Device 0 stays as it was and shows in the same run that the passes
    // do take place.
    void configure(int i, hw_accel_config &c) override
    {
        if (i == 1)
            c.pfvf_type = 1;
    }
};

TEST_F(TimeSyncVf, AVirtualFunctionGetsNoTimeMessages)
{
    pass();
    pass();
    EXPECT_TRUE(requests(1, 17).empty());
    EXPECT_TRUE(requests(1, 18).empty());
    EXPECT_EQ(2u, requests(0, 17).size());
    EXPECT_FALSE(requests(0, 18).empty());
    ASSERT_EQ(0, remove(1)) << "stopping its absent task does nothing";
    pass();
    // Removing device 1 must not disturb the task of device 0, which goes on to its third message.
    EXPECT_EQ(3u, requests(0, 17).size());
}

}  // namespace
