// Device information, basic and resource queries, process and group
// queries, the share flag, the chip map, random numbers and the IPC-notify
// commands, asked the way host tools ask them.
#include "devquery_fixture.h"

#include <future>

#include <sim/random.h>

#include "golden/devquery_devinfo_golden.h"

using namespace devquery_test;

namespace {

// Sends raw query records to two simulated devices through slot(), which takes a command number,
// and io(), which takes a full command word, then checks the return code, the record bytes, the
// messages the device was sent and the log ring. Info seeds the ready information of device 1
// before the device comes up, so the tests can follow those values into the records. Standalone
// loads one module and adds devices by hand for the chip map and random numbers. Ipc installs its
// own operations under the write side of the operations lock and clears them at teardown. Handlers
// and pid callbacks registered by a test live outside it, so the test unregisters them before it
// ends.
constexpr unsigned kDevinfo = DEVDRV_MANAGER_CMD(0x14);
constexpr unsigned kH2dDevinfo = DEVDRV_MANAGER_CMD(0x96);

class Info : public QueryFixture {
protected:
    // Properties the information queries return as they stand, in the
    // ready information of device 1 before it comes up.
    void prepare(int i) override
    {
        // Only device 1 is seeded; device 0 keeps the values of the fixture.
        if (i != 1)
            return;
        // Each seed is a pattern that is easy to recognise. Ready offsets 0x80, 0x28, 0x08, 0x98
        // and 0x90 come back at record offsets 52, 352, 320, 368 and 344.
        uint32_t w = 0x80808080;
        hw_accel_ready_set(acc[1], 0x80, &w, 4);
        uint64_t q = 0x4242424243434343ULL;
        hw_accel_ready_set(acc[1], 0x28, &q, 8);
        uint64_t freq = 1000000000ULL;
        hw_accel_ready_set(acc[1], 0x08, &freq, 8);
        uint32_t w152 = 0x15215215;
        hw_accel_ready_set(acc[1], 0x98, &w152, 4);
        uint32_t vec = 7;
        hw_accel_ready_set(acc[1], 0x90, &vec, 4);
    }
};

// The fields of a 424-byte information record, read from the ready
// information the device sent (offsets of its table), and the bytes the
// handler must leave as the caller sent them.
struct devinfo_field {
    // An entry is a plain copy of width bytes: {320, 8, 0x08} means record bytes 320 to 327 equal
    // ready bytes 8 to 15. Fields that are widened or fixed by the handler are checked one by one
    // in the test instead.
    size_t rec_off, width, ri_off;
};
const devinfo_field kCommonFields[] = {
    {8, 4, 0x54},  {12, 4, 0x58},  {16, 4, 0x5c}, {20, 4, 0x60},  {24, 4, 0x64},  {44, 4, 0x78},
    {48, 4, 0x74}, {52, 4, 0x80},  {320, 8, 0x08}, {352, 8, 0x28},
};

// The range is half-open, so from 56 to 316 checks bytes 56 to 315. A failed assertion leaves only
// this helper, at the first wrong byte; the calling test goes on.
void expect_kept(const std::vector<uint8_t> &rec, size_t from, size_t to, uint8_t fill)
{
    for (size_t i = from; i < to; i++)
        ASSERT_EQ(fill, rec[i]) << "byte " << i;
}

TEST_F(Info, DevinfoRecordFollowsTheReadyInformation)
{
    std::vector<uint8_t> ri = ready_info(1);

    // The 0xAB fill makes a byte the handler did not write recognisable later. The id goes in at
    // offset 4 after the fill.
    std::vector<uint8_t> rec(DEVDRV_USER_DEVINFO_LEN, 0xAB);
    put32(rec, 4, 1);
    ASSERT_EQ(0, slot(0x14, rec));
    for (const auto &f : kCommonFields)
        EXPECT_EQ(0, std::memcmp(rec.data() + f.rec_off, ri.data() + f.ri_off, f.width)) << f.rec_off;
    EXPECT_EQ(ri[0xd4], rec[0]);
    EXPECT_EQ(1u, get32(rec, 4)) << "the caller's id stays";
    // The order of the words changes on the way: ready 0x7c goes to record 40, while 0x74 and 0x78
    // go to 48 and 44, so a block copy of this stretch would fail.
    EXPECT_EQ(get32(ri, 0x68), get32(rec, 28)) << "ts_cpu_core_num";
    EXPECT_EQ(get32(ri, 0x6c), get32(rec, 32));
    EXPECT_EQ(get32(ri, 0x70), get32(rec, 36));
    EXPECT_EQ(get32(ri, 0x7c), get32(rec, 40));
    EXPECT_EQ(1u, get32(rec, 316)) << "TS number";
    EXPECT_EQ(7u, get32(rec, 344)) << "vector cores of the physical function";
    EXPECT_EQ(0x15215215u, get32(rec, 368));
    // A single ready byte fills a whole 32-bit word. Comparing all four bytes also proves the
    // upper three were zeroed and do not still hold 0xAB.
    EXPECT_EQ(ri[0xc8], get32(rec, 372));
    EXPECT_EQ(get32(ri, 0xd0), get32(rec, 376));
    // Two ready bytes, low byte first: 0x34 at 0x104 and 0x12 at 0x105 would read 0x1234.
    EXPECT_EQ((uint32_t)(ri[0x104] | ri[0x105] << 8), get32(rec, 380));
    EXPECT_EQ(ri[0xcb], get32(rec, 384));
    // What the command does not fill is as the caller sent it.
    expect_kept(rec, 1, 4, 0xAB);
    // These ranges and the fields compared above cover all 424 bytes without a gap, so a field
    // added to the record must be taken out of one of them.
    expect_kept(rec, 56, 316, 0xAB);
    expect_kept(rec, 328, 344, 0xAB);
    expect_kept(rec, 348, 352, 0xAB);
    expect_kept(rec, 360, 368, 0xAB);
    expect_kept(rec, 388, 424, 0xAB);
}

// Both records against the layout Python's struct makes of the same ready
// information (golden/devquery_devinfo_golden.py).
TEST_F(Info, RecordsEqualTheStructLayoutOfTheReadyInformation)
{
    std::vector<uint8_t> ri = ready_info(1);
    // The golden records were derived from this exact input. Checking it first makes a change in
    // the fixture's ready information fail here, rather than as a puzzling difference in a record
    // byte.
    ASSERT_EQ(0, std::memcmp(ri.data(), kGoldenReadyInfo, sizeof(kGoldenReadyInfo))) << "the script's ready information";
    std::vector<uint8_t> rec(DEVDRV_USER_DEVINFO_LEN, 0xAB);
    put32(rec, 4, 1);
    ASSERT_EQ(0, io(kDevinfo, rec));
    for (size_t i = 0; i < rec.size(); i++)
        ASSERT_EQ(kGoldenDevinfo[i], rec[i]) << "0x4D14 byte " << i;
    std::vector<uint8_t> h2d(DEVDRV_USER_DEVINFO_LEN, 0xAB);
    put32(h2d, 4, 1);
    ASSERT_EQ(0, io(kH2dDevinfo, h2d));
    for (size_t i = 0; i < h2d.size(); i++)
        if (i < 328 || i >= 336) {
            ASSERT_EQ(kGoldenH2dDevinfo[i], h2d[i]) << "0x4D96 byte " << i;
        }
}

TEST_F(Info, H2dDevinfoCarriesTheLiveValuesAndSurvivesASilentDevice)
{
    std::vector<uint8_t> rec(DEVDRV_USER_DEVINFO_LEN, 0xCD);
    put32(rec, 4, 0);
    ASSERT_EQ(0, io(kH2dDevinfo, rec));
    // The count can only be tested for being non-zero. The three live values after it are the
    // fixture's for device 0.
    EXPECT_NE(0u, get64(rec, 328)) << "cycle count";
    EXPECT_EQ(0x1111222233334444ULL, get64(rec, 336));
    EXPECT_EQ(0x99aabbccddeeff00ULL, get64(rec, 360));
    EXPECT_EQ(0x55667788u, get32(rec, 368)) << "the live word replaced the ready word";
    // Bytes 372 to 387, which command 0x14 fills, stay as sent here: the two commands share a
    // layout but not the set of fields they write.
    expect_kept(rec, 372, 424, 0xCD);
    // The device's values change: the next query has them.
    hw_accel_set_live_info(acc[1], 0x0102030405060708ULL, 0x0A0B0C0D, 0x1112131415161718ULL);
    std::vector<uint8_t> other(DEVDRV_USER_DEVINFO_LEN, 0xCD);
    put32(other, 4, 1);
    ASSERT_EQ(0, io(kH2dDevinfo, other));
    // The three arguments of the live-information call appear at record offsets 336, 368 and 360,
    // in that order.
    EXPECT_EQ(0x0102030405060708ULL, get64(other, 336));
    EXPECT_EQ(0x1112131415161718ULL, get64(other, 360));
    EXPECT_EQ(0x0A0B0C0Du, get32(other, 368));

    // Message 9 of device 0 now reports a failure, yet the command must still return 0. The query
    // of device 0 at the top of this test has to come first, because the value expected at 336 is
    // the one it obtained.
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_RESULT_LEFT, 9, 0);
    std::vector<uint8_t> again(DEVDRV_USER_DEVINFO_LEN, 0xCD);
    put32(again, 4, 0);
    ASSERT_EQ(0, io(kH2dDevinfo, again));
    // This is -2 as a signed 64-bit number, put in place of the value that could not be fetched.
    // Offset 336 holds the earlier value, which cannot come from this buffer because it was filled
    // with 0xCD.
    EXPECT_EQ(0xFFFFFFFFFFFFFFFEULL, get64(again, 360));
    EXPECT_EQ(0x1111222233334444ULL, get64(again, 336)) << "the record's previous value";
    EXPECT_TRUE(gornesh_test::ring_contains("device info get failed. dev_id(0)"));
}

TEST_F(Info, MultiplexerComparesTheFullCommand)
{
    std::vector<uint8_t> rec(DEVDRV_USER_DEVINFO_LEN, 0);
    // The first two rows keep the number of a valid command and change only other bits. A handler
    // that looked at the low byte alone would answer them with 0.
    struct Case {
        unsigned cmd;
        long want;
    } cases[] = {
        {kDevinfo | 0xC0000000u, -EINVAL},           // direction bits
        {kDevinfo | (424u << 16), -EINVAL},          // size bits
        {DEVDRV_MANAGER_CMD(0xC5), -EINVAL},         // slot 197
        {DEVDRV_MANAGER_CMD(0xC5) | 0x100000, -EINVAL},
    };
    // The log is emptied first so that the count below covers these refusals alone.
    GSYM(tamsolt_clear)();
    for (const auto &c : cases)
        EXPECT_EQ(c.want, io(c.cmd, rec)) << std::hex << c.cmd;
    EXPECT_EQ(0u, GSYM(tamsolt_line_count)()) << "silent";
    put32(rec, 4, 64);
    EXPECT_EQ(-ENODEV, io(kDevinfo, rec));
    put32(rec, 4, 5);
    EXPECT_EQ(-ENODEV, io(kDevinfo, rec)) << "no such device: the translation's answer";
}

TEST_F(Info, SingleSlotQueries)
{
    // Slot 7: status from the TS state and the device's fault word.
    std::vector<uint8_t> st(4, 0);
    // The one word carries the device id in and the status out, so the id has to be written again
    // before the next call.
    put32(st, 0, 1);
    ASSERT_EQ(0, slot(7, st));
    EXPECT_EQ(1u, get32(st, 0)) << "working";
    put32(st, 0, 64);
    EXPECT_EQ(-EINVAL, slot(7, st));

    // Slot 133: {0, 1}.
    std::vector<uint8_t> com(8, 0xFF);
    ASSERT_EQ(0, slot(133, com));
    EXPECT_EQ(0u, get32(com, 0));
    EXPECT_EQ(1u, get32(com, 4));

    // Slot 153: the probed devices, then 0xFFFFFFFF.
    std::vector<uint8_t> pl(DEVDRV_USER_DEVINFO_LEN, 0xEE);
    ASSERT_EQ(0, slot(153, pl));
    // The word at 56 is the number of devices, the ids follow from 60, and the entry after the
    // last id is 0xFFFFFFFF.
    EXPECT_EQ(2u, get32(pl, 56));
    EXPECT_EQ(0u, get32(pl, 60));
    EXPECT_EQ(1u, get32(pl, 64));
    EXPECT_EQ(0xFFFFFFFFu, get32(pl, 68));
    // The buffer was sent filled with 0xEE, so a zero here shows the handler writes outside its
    // list too, unlike command 0x14, which leaves such bytes alone.
    EXPECT_EQ(0u, pl[0]) << "the rest is zero";

    // Slots 17 and 18: the cores each kind has, and how many are in use.
    std::vector<uint8_t> spec(24, 0x5A);
    put32(spec, 0, 1);
    ASSERT_EQ(0, slot(17, spec));
    EXPECT_EQ(9u, get32(spec, 4)) << "AI cores of device 1";
    EXPECT_EQ(0x5A5Au, (uint32_t)(spec[22] | spec[23] << 8)) << "bytes 22 and 23 kept";
    std::vector<uint8_t> inuse(20, 0);
    put32(inuse, 0, 1);
    ASSERT_EQ(0, slot(18, inuse));
    EXPECT_EQ(9u, get32(inuse, 4)) << "in-use AI cores the device reported";
    // The low byte is still 17; one changed bit above it is enough for a refusal.
    EXPECT_EQ(-EINVAL, io(DEVDRV_MANAGER_CMD(0x11) | 0x1000, spec));

    // Slot 1: the PCI location bytes; byte 7 kept.
    std::vector<uint8_t> pci(8, 0x77);
    put32(pci, 0, 0);
    ASSERT_EQ(0, slot(1, pci));
    EXPECT_EQ(0x77, pci[7]);
}

TEST_F(Info, StartupStatusAndCachedDmpStarted)
{
    std::vector<uint8_t> rec(12, 0xFF);
    put32(rec, 0, 0);
    ASSERT_EQ(0, slot(163, rec));
    EXPECT_EQ(1u, get32(rec, 8)) << "dmp_started from the device";
    // Counts message 20 sent to device 0 after the first query. The second query must leave that
    // number unchanged, which proves it did not ask the device again.
    size_t asked = requests(0, 20).size();
    ASSERT_EQ(0, slot(163, rec));
    EXPECT_EQ(asked, requests(0, 20).size()) << "cached once non-zero";

    // Without the mark both outputs are 0; a version mismatch copies nothing.
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_SHM_MAGIC, HW_ACCEL_ANY_ID, 0);
    // Device 1 has not been queried in this test, so no earlier non-zero answer can hide the
    // missing mark.
    std::vector<uint8_t> nomagic(12, 0xFF);
    put32(nomagic, 0, 1);
    ASSERT_EQ(0, slot(163, nomagic));
    EXPECT_EQ(0u, get32(nomagic, 4));
    EXPECT_EQ(0u, get32(nomagic, 8));
    // The first fault is removed before the next is set, so the refusal below is due to the
    // version alone.
    hw_accel_clear_faults(acc[1]);
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_SHM_VERSION, HW_ACCEL_ANY_ID, 0);
    std::vector<uint8_t> badver(12, 0xFF);
    put32(badver, 0, 1);
    EXPECT_EQ(-EINVAL, slot(163, badver));
    EXPECT_EQ(0xFFFFFFFFu, get32(badver, 4)) << "nothing copied back";
}

TEST_F(Info, TsNumberNormalisedOrRefused)
{
    std::vector<uint8_t> rec(DEVDRV_USER_DEVINFO_LEN, 0);
    put32(rec, 4, 0);
    ASSERT_EQ(0, slot(0x14, rec));
    EXPECT_EQ(1u, get32(rec, 316)) << "a stored 0 or 1 reads 1";
}

// ---- basic queries and resources ---------------------------------------------------

std::atomic<int> g_pid_count{100};
// Pids for the first positions. Positions past its end get 1000 + i, so a test that fills the list
// must empty it again for those that count on the generated pids.
std::vector<u32> g_pid_list;
// Writes no more than cnt pids but returns the full number it has: with 100 pids and room for 64
// it writes 1000 to 1063 and returns 100. The caller has to cap the result itself.
int fake_pids(u32 docker_id, u32 devid, u32 fid, u32 *pids, u32 cnt)
{
    (void)docker_id;
    (void)devid;
    (void)fid;
    int n = g_pid_count.load();
    for (int i = 0; i < n && (u32)i < cnt; i++)
        pids[i] = i < (int)g_pid_list.size() ? g_pid_list[i] : 1000 + i;
    return n;
}

TEST_F(Info, ResourceOwnersAndAccountingPids)
{
    // As used here, the record has the device at 0, the owner type at 4, the process at 8, the
    // resource at 12, the buffer length in bytes at 20 and the output from 24.
    std::vector<uint8_t> r(sizeof(devdrv_resource_info), 0);
    put32(r, 4, 3);
    EXPECT_EQ(-EINVAL, slot(175, r)) << "owner type 3";
    GSYM(tamsolt_clear)();
    put32(r, 4, 0);
    put32(r, 12, 8);
    EXPECT_EQ(-EOPNOTSUPP, slot(175, r));
    EXPECT_EQ(0u, GSYM(tamsolt_line_count)()) << "not supported is silent";

    // Device resource 5 is the device's answer (message 19): the memory of
    // the device processes serving host process 77.
    hw_accel_proc dp{};
    dp.pid = 900;
    dp.host_pid = 77;
    dp.cp_type = 5;
    dp.memory = 0x1000;
    hw_accel_proc_bind(acc[0], &dp);
    settle();
    put32(r, 8, 77);
    put32(r, 12, 5);
    ASSERT_EQ(0, slot(175, r));
    EXPECT_EQ(0x1000u, get64(r, 24));

    // Owner type 2, resource 8: the device-memory module's list.
    ASSERT_EQ(-EINVAL, GSYM(devdrv_manager_get_process_pids_register)(nullptr));
    ASSERT_EQ(0, GSYM(devdrv_manager_get_process_pids_register)(fake_pids));
    std::vector<uint8_t> p(sizeof(devdrv_resource_info), 0);
    put32(p, 4, 2);
    put32(p, 12, 8);
    // 1000 bytes would hold 250 pids and the callback reports 100, but the answer stops at 64
    // entries. The length becomes 64 * 4 = 256 and the last pid, 1063, is at 24 + 63 * 4 = 276.
    put32(p, 20, 1000);
    g_pid_count = 100;
    ASSERT_EQ(0, slot(175, p));
    EXPECT_EQ(256u, get32(p, 20)) << "64 entries";
    EXPECT_EQ(1000u + 63, get32(p, 24 + 63 * 4));

    // Resource 9: the process's memory, buf_len 256 becomes 8.
    put32(p, 12, 9);
    put32(p, 8, 77);
    put32(p, 20, 256);
    ASSERT_EQ(0, slot(175, p));
    EXPECT_EQ(8u, get32(p, 20));
    EXPECT_EQ(0x1000u, get64(p, 24));
    put32(p, 12, 7);
    EXPECT_EQ(-EINVAL, slot(175, p));
    GSYM(devdrv_manager_get_process_pids_unregister)();
}

TEST_F(Info, ContainerSeesPidsOfItsViewAndExitedOnesAsMinusOne)
{
    make_container(1);
    struct task_struct *live = task(true);
    struct task_struct *caller = task(true);
    ASSERT_EQ(0, GSYM(devdrv_manager_get_process_pids_register)(fake_pids));
    // One pid belongs to a task made here and the other to none. Both must be reported: the
    // missing one keeps its place as -1, so the length stays 2 * 4 = 8 bytes.
    g_pid_list = {(u32)live->pid, 999999u};
    g_pid_count = 2;
    act_as(caller);
    std::vector<uint8_t> p(sizeof(devdrv_resource_info), 0);
    put32(p, 0, 0);  // the container's device 0 is device 1
    put32(p, 4, 2);
    put32(p, 12, 8);
    put32(p, 20, 256);
    ASSERT_EQ(0, slot(175, p));
    EXPECT_EQ(8u, get32(p, 20));
    EXPECT_EQ((u32)live->pid, get32(p, 24));
    EXPECT_EQ(0xFFFFFFFFu, get32(p, 28)) << "exited";
    act_as(nullptr);
    GSYM(devdrv_manager_get_process_pids_unregister)();
    g_pid_list.clear();
}

TEST_F(Info, SmallQueriesAndRegistration)
{
    std::vector<uint8_t> u(4, 0xFF);
    ASSERT_EQ(0, slot(3, u));
    EXPECT_EQ(1u, get32(u, 0));
    ASSERT_EQ(0, slot(108, u));
    EXPECT_EQ(0u, get32(u, 0));
    ASSERT_EQ(0, slot(154, u));

    auto h1 = [](u32, void *, u32) { return 1; };
    auto h2 = [](u32, void *, u32) { return 2; };
    EXPECT_EQ(0, GSYM(dms_register_set_dev_info_handler)(1, h1));
    // A second registration for index 1 is accepted and replaces the first. The handlers return
    // different values, so the result of slot 185 tells which one ran.
    EXPECT_EQ(0, GSYM(dms_register_set_dev_info_handler)(1, h2));
    // The index is refused although the handler is valid; on the next line the index is valid and
    // the missing handler is refused.
    EXPECT_EQ(-EINVAL, GSYM(dms_register_set_dev_info_handler)(2, h1));
    EXPECT_EQ(-EINVAL, GSYM(dms_register_set_dev_info_handler)(0, nullptr));
    // Slot 185 as root on the host reaches the second handler.
    std::vector<uint8_t> v(20, 0);
    put32(v, 0, 0xFFFFFFFF);
    put32(v, 4, 1);
    put32(v, 8, 8);
    EXPECT_EQ(2, slot(185, v));
    put32(v, 8, 9);
    EXPECT_EQ(-EINVAL, slot(185, v)) << "buffer size";
    EXPECT_EQ(0, GSYM(dms_unregister_set_dev_info_handler)(1));
    // The size goes back to 8, so the refusal that follows comes from the missing handler and not
    // from the buffer size.
    put32(v, 8, 8);
    EXPECT_EQ(-EOPNOTSUPP, slot(185, v));

    // devdrv_get_core_inuse with function 17; the record's word 0 kept.
    u32 words[5] = {0xAAAA, 0, 0, 0, 0};
    // Function 17 is refused; function 0 of the same device then fills the words from index 1 on.
    EXPECT_EQ(-EINVAL, GSYM(devdrv_get_core_inuse)(0, 17, words));
    EXPECT_EQ(0, GSYM(devdrv_get_core_inuse)(0, 0, words));
    EXPECT_EQ(0xAAAAu, words[0]);
    EXPECT_EQ(8u, words[1]);

    // The "devdrv_resources" store.
    const std::string attr = "/sys/class/torvel_intf/pellary_manager/devdrv_manager/devdrv_resources";
    // The store returns the number of characters written even when it rejects them, so the log
    // line is the only sign of the refusal.
    EXPECT_EQ(2, sim_write_file(attr.c_str(), "70"));
    EXPECT_TRUE(gornesh_test::ring_contains("input devid(70) is too big"));
    EXPECT_EQ(3, sim_write_file(attr.c_str(), "abc"));
    EXPECT_TRUE(gornesh_test::ring_contains("unable to transform input string into devid, input string: abc"));
}

TEST_F(Info, AdministratorOnlyVirtualDeviceCommands)
{
    make_container(1);
    // These handlers return 0, so a caller that passes the permission check gets 0 and a refusal
    // can only come from that check.
    ASSERT_EQ(0, GSYM(dms_register_set_dev_info_handler)(0, [](u32, void *, u32) { return 0; }));
    ASSERT_EQ(0, GSYM(dms_register_get_svm_dev_info_handler)(0, [](u32, void *, u32 *) { return 0; }));
    struct Caller {
        const char *what;
        bool container;
        uid_t uid;
        bool sys_admin;
        bool allowed;
    } callers[] = {
        {"root on the host", false, 0, true, true},
        {"non-root", false, 1000, true, false},
        {"root in a container", true, 0, true, false},
        {"root without CAP_SYS_ADMIN", false, 0, false, false},
    };
    for (const auto &c : callers) {
        SCOPED_TRACE(c.what);
        act_as(task(c.container, c.uid, c.sys_admin));
        // Cleared for each caller, or the line logged for the non-root caller would still be found
        // for the two after it.
        GSYM(tamsolt_clear)();
        EXPECT_EQ(c.allowed ? 0 : -EACCES, GSYM(devdrv_manager_check_permission)());
        // Only the non-root caller is told why.
        EXPECT_EQ(c.uid != 0, gornesh_test::ring_contains("Only the root user can invoke the function."));
        std::vector<uint8_t> mode(4, 0);
        for (unsigned nr : {185u, 188u, 190u, 191u}) {
            std::vector<uint8_t> v(20, 0);
            put32(v, 4, 0);
            put32(v, 8, 8);
            // Slots 190 and 191 get a 4-byte record, 185 and 188 the 20-byte one. The check itself
            // gives -EACCES, but through the commands the caller sees -EOPNOTSUPP.
            long ret = slot(nr, nr >= 190 ? mode : v);
            if (c.allowed)
                EXPECT_EQ(0, ret) << nr;
            else
                EXPECT_EQ(-EOPNOTSUPP, ret) << nr;
        }
        act_as(nullptr);
    }
    EXPECT_EQ(0, GSYM(devdrv_manager_check_permission)());
    GSYM(dms_unregister_set_dev_info_handler)(0);
    GSYM(dms_unregister_get_svm_dev_info_handler)(0);
}

// ---- process and group queries ----------------------------------------------------------

TEST_F(Info, DevicePidAndGroupQueries)
{
    std::vector<uint8_t> q(20, 0);
    put32(q, 4, 1);
    put32(q, 12, (u32)current->pid);
    put32(q, 16, 1);
    EXPECT_NE(0, slot(182, q)) << "the device has no such process";
    // The device binds a process for the caller: its pid is the answer.
    hw_accel_proc dp{};
    dp.pid = 0x4242;
    dp.host_pid = (u32)current->tgid;
    dp.cp_type = 1;
    hw_accel_proc_bind(acc[1], &dp);
    settle();
    // The caller's pid is written again after the failed query. On success this word holds the
    // thread group id and word 0 the pid found on the device.
    put32(q, 12, (u32)current->pid);
    ASSERT_EQ(0, slot(182, q));
    EXPECT_EQ((u32)current->tgid, get32(q, 12));
    auto sent = requests(1, 21);
    // Two messages: the query that found no process also reached the device, so the successful one
    // is at index 1.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(1u, get32(sent[1].request, 24));
    EXPECT_EQ(get32(q, 0), 0x4242u) << "the device's answer";

    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_ANSWER_LENGTH, 21, 20);
    EXPECT_EQ(-EINVAL, slot(182, q)) << "a 20-byte answer";
    hw_accel_clear_faults(acc[1]);

    // Slot 139: the head points at the block and the output.
    std::vector<uint8_t> block(16, 0);
    put32(block, 0, 1);
    std::vector<uint8_t> out(492, 0xEE);
    // The head carries the addresses of both buffers, so they are mapped as user memory in their
    // own right and stay mapped until the last call that uses them.
    sim_user_map(block.data(), block.size());
    sim_user_map(out.data(), out.size());
    std::vector<uint8_t> head(72, 0);
    put64(head, 8, (uint64_t)(uintptr_t)block.data());
    put32(head, 16, 16);
    put64(head, 24, (uint64_t)(uintptr_t)out.data());
    // One byte more than the 492-byte answer. The limit is applied only after the device has been
    // asked, which is why the request count still rises by one.
    put32(head, 32, 493);
    size_t asked = requests(1, 15).size();
    EXPECT_EQ(-EINVAL, slot(139, head));
    EXPECT_EQ(asked + 1, requests(1, 15).size()) << "refused after asking";
    put32(head, 32, 492);
    ASSERT_EQ(0, slot(139, head));
    EXPECT_EQ(1u, get32(out, 0));
    EXPECT_EQ(16u, get32(out, 60));
    // One byte less than the 16-byte block, with the output length valid again, so this refusal
    // concerns the input alone.
    put32(head, 16, 15);
    EXPECT_EQ(-EINVAL, slot(139, head));
    sim_user_unmap(block.data());
    sim_user_unmap(out.data());
}

// ---- share flag ------------------------------------------------------------------------

TEST_F(Info, ShareFlagTable)
{
    // The rows build on each other: flag 1 set by the first row is what the refused rows for
    // device 1 read back, until the last row clears it. Opcode 1 sets the flag and opcode 0 reads
    // it.
    struct Case {
        u32 dev, opcode, flag;
        long want;
        u32 read_after;  // flag read back for `dev` afterwards
    } cases[] = {
        {1, 1, 1, 0, 1},
        {1, 1, 2, -EFAULT, 1},
        {64, 0, 0, -ENODEV, 0},
        {1, 2, 0, -EINVAL, 1},
        {1, 1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> r(12, 0);
        put32(r, 0, c.dev);
        put32(r, 4, c.opcode);
        put32(r, 8, c.flag);
        EXPECT_EQ(c.want, slot(205, r)) << c.dev << " " << c.opcode << " " << c.flag;
        // Device 64 was itself refused with -ENODEV, so there is no flag to read back.
        if (c.dev < 64) {
            std::vector<uint8_t> rd(12, 0);
            put32(rd, 0, c.dev);
            ASSERT_EQ(0, slot(205, rd));
            EXPECT_EQ(c.read_after, get32(rd, 8));
        }
    }
    // A refusal of the unified-device module keeps the previous flag; a
    // new instance clears it.
    ASSERT_EQ(0, GSYM(gq_set_share)(0, 1));
    EXPECT_NE(0, GSYM(gq_set_share)(0, 2));
    EXPECT_EQ(1u, GSYM(gq_get_share)(0));
    ASSERT_EQ(0, remove(0));
    ASSERT_EQ(0, add(0));
    settle();
    EXPECT_EQ(0u, GSYM(gq_get_share)(0));
}

// ---- chip map ----------------------------------------------------------------------------

class Standalone : public gornesh_test::Fixture {
protected:
    void SetUp() override
    {
        Fixture::SetUp();
        ASSERT_EQ(0, load("gornesh_devprobe"));
    }
    void devices(u32 n)
    {
        for (u32 i = 0; i < n; i++)
            GSYM(yorbane_dev_add)(i);
    }
};

TEST_F(Standalone, DevicesPairIntoChips)
{
    // Chip number is device id divided by two: devices 0 to 5 make chips 0, 1 and 2.
    devices(6);
    u32 count = 0;
    ASSERT_EQ(0, GSYM(gq_chip_count)(&count));
    EXPECT_EQ(3u, count);
    // Element 0 is the count and the chip ids follow, so 17 elements hold the count and up to 16
    // chips; the third chip, id 2, is at index 3.
    u32 list[17] = {};
    ASSERT_EQ(0, GSYM(gq_chip_list)(list));
    EXPECT_EQ(3u, list[0]);
    EXPECT_EQ(2u, list[3]);
    // The first element is the chip asked for, the second receives the number of its devices, and
    // their ids follow: chip 2 gives 2, 4, 5.
    u32 devs[2 + 64] = {2};
    ASSERT_EQ(0, GSYM(gq_device_from_chip)(devs));
    EXPECT_EQ(2u, devs[1]);
    EXPECT_EQ(4u, devs[2]);
    EXPECT_EQ(5u, devs[3]);
    u32 chip[2] = {3, 0};
    ASSERT_EQ(0, GSYM(gq_chip_from_device)(chip));
    EXPECT_EQ(1u, chip[1]);

    GSYM(tamsolt_clear)();
    // Chip 3 is a possible number that six devices do not reach, so it fails without a log line.
    // Chip 16 is beyond the limit of 16 chips and is logged.
    u32 c3[66] = {3};
    EXPECT_EQ(-EINVAL, GSYM(gq_device_from_chip)(c3));
    EXPECT_EQ(0u, GSYM(tamsolt_line_count)()) << "no such chip is silent";
    u32 c16[66] = {16};
    EXPECT_EQ(-EINVAL, GSYM(gq_device_from_chip)(c16));
    EXPECT_TRUE(gornesh_test::ring_contains("Chip id[16] invalid."));
    u32 d64[2] = {64, 0};
    EXPECT_EQ(-EINVAL, GSYM(gq_chip_from_device)(d64));

    // The seventh device has no partner yet but still opens chip 3.
    GSYM(yorbane_dev_add)(6);
    ASSERT_EQ(0, GSYM(gq_chip_count)(&count));
    EXPECT_EQ(4u, count) << "seven devices";
    for (u32 i = 7; i < 33; i++)
        GSYM(yorbane_dev_add)(i);
    EXPECT_EQ(-EINVAL, GSYM(gq_chip_count)(&count)) << "33 devices need a 17th chip";
}

// ---- random numbers and the hardware-exception hook ------------------------------------

TEST_F(Standalone, RandomNumbers)
{
    auto rnd = GSYM(devdrv_get_random);
    char buf[64] = {};
    EXPECT_EQ(-EINVAL, rnd(buf, 0));
    EXPECT_EQ(0u, sim_random_reads()) << "refused before the device is opened";
    EXPECT_EQ(-EINVAL, rnd(nullptr, 8));

    // A read that returns -EAGAIN, the -11 in the log, is tried again, and the call still
    // succeeds.
    sim_random_set_mode(SIM_RANDOM_EAGAIN, 3);
    ASSERT_EQ(0, rnd(buf, sizeof(buf)));
    EXPECT_TRUE(gornesh_test::ring_contains("kernel read continue, ret(-11)."));

    GSYM(tamsolt_clear)();
    sim_random_set_mode(SIM_RANDOM_SLOW, 150);
    ASSERT_EQ(0, rnd(buf, 8));
    // Goes through the ring line by line and counts the timing messages: a slow fill must log
    // exactly one. The ring was cleared before the call, so earlier fills do not count.
    EXPECT_EQ(1u, [] {
        u32 n = 0;
        for (u32 i = 0; i < GSYM(tamsolt_line_count)(); i++) {
            tamsolt_line l{};
            if (GSYM(tamsolt_line_get)(i, &l) == 0 && strstr(l.text, "spend time :"))
                n++;
        }
        return n;
    }());

    // A read that gives nothing ends the fill.
    sim_random_set_mode(SIM_RANDOM_EMPTY, 1);
    EXPECT_EQ(-EINVAL, rnd(buf, sizeof(buf)));
    EXPECT_TRUE(gornesh_test::ring_contains("kernel read failed, ret(0)."));

    // A caller being killed stops the retries.
    sim_task_desc d;
    struct task_struct *t = sim_task_create(d);
    sim_set_current(t);
    // The signal is pending before the read starts. With a million interrupted reads prepared, the
    // call can end early only by noticing the kill.
    sim_signal_task(t, SIGKILL);
    sim_random_set_mode(SIM_RANDOM_RESTARTSYS, 1000000);
    EXPECT_EQ(-EINVAL, rnd(buf, sizeof(buf)));
    // The task stops being the current one before it is destroyed, so that nothing goes on running
    // as a freed task.
    sim_set_current(nullptr);
    sim_task_destroy(t);
    sim_random_set_mode(SIM_RANDOM_FAST, 0);
}

TEST_F(Info, HardwareExceptionHookChecksItsInput)
{
    struct Case {
        int dev;
        u32 cause;
        int drop_ops;
        // Each of the first three rows has one bad argument, so each check is proved alone; the
        // last row must stay silent.
        bool logged;
    } cases[] = {{-1, 0, 0, true}, {0, 1, 0, true}, {0, 0, 1, true}, {0, 0, 0, false}};
    for (const auto &c : cases) {
        GSYM(tamsolt_clear)();
        GSYM(gq_hw_exception)(c.dev, c.cause, c.drop_ops);
        EXPECT_EQ(c.logged, gornesh_test::ring_contains("invalid input argument.")) << c.dev << c.cause << c.drop_ops;
    }
}

// ---- IPC notify ---------------------------------------------------------------------------

std::atomic<int> g_ipc_calls{0};
// Starts at a value other than 0, so a 0 seen later was written by the operation after it looked
// at the name.
u8 g_seen_byte96 = 0xFF;
// Used for create and open. It notes byte 96 of the parameter block, which the command must have
// zeroed before the call.
int ipc_user(struct devdrv_manager_context *, void __user *, void *para)
{
    g_seen_byte96 = ((u8 *)para)[96];
    g_ipc_calls++;
    return 0;
}
// Used for the other commands. It changes byte 0 of the kernel's copy, which shows whether a
// command copies the block back to the caller.
int ipc_kernel(struct devdrv_manager_context *, void *para)
{
    ((u8 *)para)[0] = 0x43;
    g_ipc_calls++;
    return 0;
}
std::atomic<int> g_recycles{0};
int ipc_release(struct devdrv_manager_context *) { return ++g_recycles, 0; }

class Ipc : public QueryFixture {
protected:
    // The operations are swapped under the write side because the commands use them under the read
    // side. With all false the record operation is left null, which makes the set incomplete.
    void install(bool all)
    {
        auto *ops = GSYM(devdrv_manager_get_drv_ops)();
        GSYM(devdrv_manager_ops_sem_down_write)();
        ops->ipc_notify_create = ipc_user;
        ops->ipc_notify_open = ipc_user;
        ops->ipc_notify_close = ipc_kernel;
        ops->ipc_notify_destroy = ipc_kernel;
        ops->ipc_notify_set_pid = ipc_kernel;
        ops->ipc_notify_record = all ? ipc_kernel : nullptr;
        ops->ipc_notify_release = ipc_release;
        GSYM(devdrv_manager_ops_sem_up_write)();
    }
    void TearDown() override
    {
        // The operations point into this test, so they are cleared before the base fixture tears
        // down the rest.
        auto *ops = GSYM(devdrv_manager_get_drv_ops)();
        if (ops) {
            GSYM(devdrv_manager_ops_sem_down_write)();
            *ops = devdrv_host_drv_ops{};
            GSYM(devdrv_manager_ops_sem_up_write)();
        }
        QueryFixture::TearDown();
    }
};

TEST_F(Ipc, CommandsReachTheInstalledOperations)
{
    std::vector<uint8_t> r(DEVDRV_IPC_NOTIFY_PARA_LEN, 'x');
    install(false);
    // Command 0x41 is refused although its own operation is installed: one missing operation
    // disables the whole set.
    EXPECT_EQ(-EINVAL, slot(0x41, r)) << "five operations only";
    EXPECT_TRUE(gornesh_test::ring_contains("ipc notify function not init"));
    install(true);
    ASSERT_EQ(0, slot(0x41, r));
    EXPECT_EQ(0, g_seen_byte96) << "the name is terminated";
    ASSERT_EQ(0, slot(0x43, r));
    EXPECT_EQ(0x43, r[0]) << "copied back";
    std::vector<uint8_t> r2(DEVDRV_IPC_NOTIFY_PARA_LEN, 'y');
    // The operation wrote 0x43 into the kernel's copy here as well, but the caller's byte is still
    // 'y'.
    ASSERT_EQ(0, slot(0x6D, r2));
    EXPECT_EQ('y', r2[0]) << "not copied back";

    // A command whose low byte is 0x41 but whose other bits differ: -EFAULT,
    // and the read side is released (a filler's write side gets in).
    EXPECT_EQ(-EFAULT, io(DEVDRV_MANAGER_CMD(0x41) | 0x10000, r));
    // Taking the write side would block for as long as the failed command still held the read
    // side. It runs in another thread so that the wait can have a time limit.
    auto writer = std::async(std::launch::async, [] {
        GSYM(devdrv_manager_ops_sem_down_write)();
        GSYM(devdrv_manager_ops_sem_up_write)();
    });
    ASSERT_EQ(std::future_status::ready, writer.wait_for(std::chrono::seconds(20)));
}

TEST_F(Ipc, ReleaseRecyclesOnceWhenObjectsAreLeft)
{
    install(true);
    struct file *f = sim_open("/dev/pellary_manager", O_RDWR);
    ASSERT_NE(nullptr, f);
    auto *ctx = (devdrv_manager_context *)f->private_data;
    // The count is set directly, as if one object had been created and not destroyed, so that the
    // close has something to recycle.
    ctx->ipc_notify_info->create_num = 1;
    // The counter is shared by the whole program, so the test compares with its value before the
    // close and not with zero.
    int before = g_recycles;
    sim_close(f);
    EXPECT_EQ(before + 1, g_recycles.load());
    struct file *g = sim_open("/dev/pellary_manager", O_RDWR);
    sim_close(g);
    EXPECT_EQ(before + 1, g_recycles.load()) << "nothing left, no recycle";
}

}  // namespace

namespace {

// A container that sees device 1 as its device 0 asks every query: logical
// id 0 answers with device 1's data, logical id 1 (device 0 on the host)
// and physical id 0 are refused.
TEST_F(Info, ContainerCallerSeesOnlyItsOwnDevice)
{
    make_container(1);
    act_as(task(true));
    struct Case {
        const char *what;
        unsigned cmd;
        size_t len;
        size_t id_off;
        bool logical;         // the record's id is translated
        // Offset 0 serves as "not checked" because no row needs to compare the first word.
        size_t check_off;     // where device 1's data shows (0: not checked)
        uint32_t check_value;
    } cases[] = {
        {"device information", DEVDRV_MANAGER_CMD(0x14), 424, 4, true, 376, 0xd1e00001u},
        {"h2d information", DEVDRV_MANAGER_CMD(0x96), 424, 4, true, 36, 9},
        {"core counts by kind", DEVDRV_MANAGER_CMD(0x11), 24, 0, true, 4, 9},
        {"cores in use", DEVDRV_MANAGER_CMD(0x12), 20, 0, true, 0, 0},
        {"status", DEVDRV_MANAGER_CMD(7), 4, 0, true, 0, 0},
        {"startup status", DEVDRV_MANAGER_CMD(163), 12, 0, true, 0, 0},
        {"host flag", DEVDRV_MANAGER_CMD(59), 8, 0, true, 4, 0x5A6B7C8Du},
        {"PCI location", DEVDRV_MANAGER_CMD(1), 8, 0, true, 0, 0},
        {"PCIe identity", DEVDRV_MANAGER_CMD(0x15), 32, 28, true, 0, 0},
        {"P2P capability", DEVDRV_MANAGER_CMD(143), 16, 0, true, 0, 0},
        {"boot status", DEVDRV_MANAGER_CMD(52), 8, 0, false, 0, 0},
        {"share flag", DEVDRV_MANAGER_CMD(205), 12, 0, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> mine(c.len, 0);
        // The container's device is 0 as a logical id but 1 as a physical id, so each command gets
        // the number its own rule expects. The second request swaps them and must fail.
        put32(mine, c.id_off, c.logical ? 0 : 1);
        ASSERT_EQ(0, io(c.cmd, mine));
        if (c.check_off) {
            EXPECT_EQ(c.check_value, get32(mine, c.check_off));
        }
        std::vector<uint8_t> other(c.len, 0);
        put32(other, c.id_off, c.logical ? 1 : 0);
        EXPECT_NE(0, io(c.cmd, other));
    }
    // Resources of its device 0 are device 1's.
    std::vector<uint8_t> r(sizeof(devdrv_resource_info), 0);
    // The words left at zero mean device 0, owner type 0 and process 0. Changing only the device
    // to 1 turns the answer into a refusal.
    put32(r, 12, 5);
    ASSERT_EQ(0, slot(175, r));
    put32(r, 0, 1);
    EXPECT_NE(0, slot(175, r));
    // Host-only queries refuse a container.
    std::vector<uint8_t> rec(424, 0);
    EXPECT_EQ(-EINVAL, slot(153, rec));
    EXPECT_EQ(-EPERM, slot(0x5F, rec));
    EXPECT_EQ(-EINVAL, slot(0x97, rec));
    act_as(nullptr);
}

}  // namespace
