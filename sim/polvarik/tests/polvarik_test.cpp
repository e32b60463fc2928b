// The virtual-device manager's contract: functions chosen or given, their
// bounds (functions, AI cores, AI CPUs), SoC records at their offsets,
// removal, split mode, journal and injected failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/module.h>

#include "polvarik.h"

namespace {

// Loads the simulated module and checks the manager through its exported calls, which S reaches by
// symbol. The fixture gives each test the same device 0, with 32 cores, AI CPU mask 0xFF, value
// 1000 and the six values 60 to 65. A test passes a creation record and a function number, which
// is read and written back, to the create call, then checks the outcome through enquiry records,
// the function bitmap or the journal. At and Put read and write record fields by offset, so the
// width they are given must match the field.
#define S(fn) SIM_KSYM(fn)

// Copies the bytes out because an offset need not be aligned for T. Nothing checks the range, so
// off + sizeof(T) must stay within the record.
template <typename T> T At(const std::vector<u8> &rec, size_t off)
{
    T v;
    std::memcpy(&v, rec.data() + off, sizeof(v));
    return v;
}
// T sets how many bytes are written, so callers name it: the u16 AI CPU mask put as u32 fills four
// bytes.
template <typename T> void Put(std::vector<u8> &rec, size_t off, T v) { std::memcpy(rec.data() + off, &v, sizeof(v)); }

class Polvarik : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(sim_module_load("polvarik"), 0);
        const u32 six[6] = {60, 61, 62, 63, 64, 65};
        // Only device 0 is given cores and resources; Bounds relies on device 1 having none.
        ASSERT_EQ(S(vmngh_set_total_core_num)(0, 32), 0);
        ASSERT_EQ(S(polvarik_set_device_res)(0, 0xFF, 1000, six), 0);
    }
    void TearDown() override { sim_reset(); }

    // A creation record asking for the AI CPUs in `aicpu`, value 40 and the
    // six values (as three u64) given.
    static std::vector<u8> CreationRecord(u16 aicpu, u64 v40 = 0, u32 six0 = 0, const char *name = "")
    {
        std::vector<u8> rec(VMNG_CREATE_REC_LEN, 0);
        // Copies at most the field's length, so a name that fills it would carry no terminator.
        std::strncpy(reinterpret_cast<char *>(rec.data()), name, VMNG_TEMPLATE_NAME_LEN);
        Put<u64>(rec, VMNG_SOC_V40, v40);
        Put<u32>(rec, VMNG_SOC_AICPU, aicpu);
        // Only the first of the six values is asked for; the other five stay zero and take nothing
        // from the device.
        Put<u32>(rec, VMNG_SOC_SIX, six0);
        return rec;
    }
    // On entry *vfid is 0 to have a function chosen, or else the number wanted; on success it
    // holds the function made. The record is dropped on return, so tests that read what was
    // written back into it make the call themselves.
    int Create(u32 dev, u32 dtype, u32 *vfid, u16 aicpu = 0)
    {
        std::vector<u8> rec = CreationRecord(aicpu);
        return S(vmngh_create_container_vdev)(dev, dtype, vfid, rec.data());
    }
};

TEST_F(Polvarik, ChosenAndGivenFunctions)
{
    u32 vfid = 0;
    ASSERT_EQ(Create(0, 0, &vfid), 0);
    EXPECT_EQ(vfid, 1u);
    vfid = 5;
    ASSERT_EQ(Create(0, 1, &vfid), 0);
    EXPECT_EQ(vfid, 5u);
    vfid = 0;
    ASSERT_EQ(Create(0, 0, &vfid), 0);
    EXPECT_EQ(vfid, 2u) << "the lowest free function is chosen";
    vfid = 5;
    EXPECT_EQ(Create(0, 0, &vfid), -EBUSY);
    // Function n is bit n - 1: functions 1, 2 and 5 give 0x01 + 0x02 + 0x10 = 0x13.
    EXPECT_EQ(S(polvarik_vf_bitmap)(0), 0x13u);
    EXPECT_EQ(S(polvarik_vf_core_num)(0, 5), 2u);
    // Removal frees the function for the next choice.
    EXPECT_EQ(S(vmngh_destory_container_vdev)(0, 1), 0);
    // The number is in range but no longer names a function, hence ENODEV and not EINVAL.
    EXPECT_EQ(S(vmngh_destory_container_vdev)(0, 1), -ENODEV);
    vfid = 0;
    ASSERT_EQ(Create(0, 0, &vfid), 0);
    EXPECT_EQ(vfid, 1u);
}

TEST_F(Polvarik, Bounds)
{
    // With 20 cores, sixteen one-core functions leave four spare, so the refusal of a seventeenth
    // can only come from the function limit.
    ASSERT_EQ(S(vmngh_set_total_core_num)(0, 20), 0);
    // Sixteen one-core functions fill the device's functions, not its cores.
    for (u32 i = 1; i <= VMNG_MAX_VF; i++) {
        u32 vfid = 0;
        ASSERT_EQ(Create(0, 0, &vfid), 0);
        EXPECT_EQ(vfid, i);
    }
    u32 vfid = 0;
    EXPECT_EQ(Create(0, 0, &vfid), -EBUSY);
    // Frees a function number as well as a core, so that the next refusal can only be about cores.
    EXPECT_EQ(S(vmngh_destory_container_vdev)(0, 3), 0);
    vfid = 0;
    // 15 cores used of 20: 8 more do not fit, 4 do.
    EXPECT_EQ(Create(0, 3, &vfid), -EBUSY);
    EXPECT_EQ(Create(0, 2, &vfid), 0);
    EXPECT_EQ(vfid, 3u);

    // A device never told its cores has none to give.
    vfid = 0;
    EXPECT_EQ(Create(1, 0, &vfid), -EBUSY);

    struct Case {
        const char *what;
        u32 dev, dtype, vfid;
        bool record;
    } cases[] = {
        {"device out of range", VMNG_MAX_DEV, 0, 0, true},
        {"template type 5", 0, 5, 0, true},
        {"vfid 17", 0, 0, 17, true},
        {"no record", 0, 0, 0, false},
    };
    // All sixteen functions of device 0 are taken again here, so a valid request would get EBUSY;
    // EINVAL shows that the arguments are checked first.
    for (const Case &c : cases) {
        std::vector<u8> rec = CreationRecord(0);
        u32 v = c.vfid;
        EXPECT_EQ(S(vmngh_create_container_vdev)(c.dev, c.dtype, &v, c.record ? rec.data() : nullptr), -EINVAL)
            << c.what;
    }
    EXPECT_EQ(S(vmngh_create_container_vdev)(0, 0, nullptr, CreationRecord(0).data()), -EINVAL);
    // Function 0 is the physical function, which cannot be removed.
    EXPECT_EQ(S(vmngh_destory_container_vdev)(0, 0), -EINVAL);
    EXPECT_EQ(S(vmngh_destory_container_vdev)(0, 17), -EINVAL);
    EXPECT_EQ(S(vmngh_destory_container_vdev)(64, 1), -EINVAL);
}

TEST_F(Polvarik, AiCpusAreOwnedOnce)
{
    u32 a = 0, b = 0, c = 0;
    ASSERT_EQ(Create(0, 0, &a, 0x03), 0);
    EXPECT_EQ(Create(0, 0, &b, 0x06), -EBUSY) << "bit 1 belongs to the first function";
    EXPECT_EQ(Create(0, 0, &b, 0x100), -EBUSY) << "the device has AI CPUs 0-7 only";
    // Takes bits 2 and 3, which also shows that the refused 0x06 did not keep bit 2.
    EXPECT_EQ(Create(0, 0, &c, 0x0C), 0);
}

TEST_F(Polvarik, SocRecords)
{
    std::vector<u8> create = CreationRecord(0x03, 300, 20, "tmpl-a");
    Put<u32>(create, VMNG_SOC_V460, 0x1234);
    Put<u64>(create, VMNG_SOC_V472 + 8, 0xABCDEF0123ull);
    u32 vfid = 0;
    ASSERT_EQ(S(vmngh_create_container_vdev)(0, 2, &vfid, create.data()), 0);
    EXPECT_EQ(At<u32>(create, VMNG_SOC_V456), 4u) << "an empty value at 456 is filled with the AI core count";
    std::vector<u8> other = CreationRecord(0x10, 100, 5);
    // Type 0 has one core, so 77 survives only if a value already set is left alone.
    Put<u32>(other, VMNG_SOC_V456, 77);
    u32 vf2 = 0;
    ASSERT_EQ(S(vmngh_create_container_vdev)(0, 0, &vf2, other.data()), 0);
    EXPECT_EQ(At<u32>(other, VMNG_SOC_V456), 77u);
    EXPECT_STREQ(reinterpret_cast<const char *>(other.data()), "vir01") << "an unnamed function gets its template's";

    // Filled with 0xEE so that a byte the enquiry does not write shows up, as in the check of the
    // last byte.
    std::vector<u8> rec(VMNG_SOC_RES_LEN, 0xEE);
    ASSERT_EQ(S(vmngh_enquire_soc_resource)(0, vfid, rec.data()), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(rec.data()), "tmpl-a");
    EXPECT_EQ(At<u64>(rec, VMNG_SOC_V40), 300u);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_V456), 4u);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_V460), 0x1234u);
    EXPECT_EQ(At<u64>(rec, VMNG_SOC_V472 + 8), 0xABCDEF0123ull);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_AICPU), 0x03u);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_SIX), 20u);
    // Free: totals less what both functions own; totals as set.
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_FREE_V40), 600u);
    // 0xFF without 0x03 and 0x10 leaves 0xEC; likewise 1000 - 300 - 100 = 600 above and 60 - 20 -
    // 5 = 35 below.
    EXPECT_EQ(At<u16>(rec, VMNG_SOC_FREE_AICPU), 0xECu);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_FREE_SIX), 35u);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_FREE_SIX + 20), 65u);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_TOTAL_V40), 1000u);
    EXPECT_EQ(At<u16>(rec, VMNG_SOC_TOTAL_AICPU), 0xFFu);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_TOTAL_SIX + 4), 61u);
    EXPECT_EQ(At<u8>(rec, VMNG_SOC_RES_LEN - 1), 0) << "the rest of the record is cleared";

    // The physical function is the whole device.
    ASSERT_EQ(S(vmngh_enquire_soc_resource)(0, 0, rec.data()), 0);
    // Two functions still hold 400 of the 1000, yet function 0 reports the full totals and not
    // what is free.
    EXPECT_EQ(At<u64>(rec, VMNG_SOC_V40), 1000u);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_AICPU), 0xFFu);
    EXPECT_EQ(At<u32>(rec, VMNG_SOC_AICORE), 32u);

    EXPECT_EQ(S(vmngh_enquire_soc_resource)(0, 9, rec.data()), -ENODEV);
    EXPECT_EQ(S(vmngh_enquire_soc_resource)(0, 17, rec.data()), -EINVAL);
    EXPECT_EQ(S(vmngh_enquire_soc_resource)(64, 0, rec.data()), -EINVAL);
    EXPECT_EQ(S(vmngh_enquire_soc_resource)(0, 0, nullptr), -EINVAL);
}

TEST_F(Polvarik, NamesStayInTheirField)
{
    std::vector<u8> rec = CreationRecord(0);
    // Fills the whole name field and leaves no terminator; the enquiry must give back one
    // character less so that its last byte can end the string.
    std::memset(rec.data(), 'x', VMNG_TEMPLATE_NAME_LEN);
    u32 vfid = 0;
    ASSERT_EQ(S(vmngh_create_container_vdev)(0, 0, &vfid, rec.data()), 0);
    std::vector<u8> soc(VMNG_SOC_RES_LEN, 0);
    ASSERT_EQ(S(vmngh_enquire_soc_resource)(0, vfid, soc.data()), 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(soc.data())), VMNG_TEMPLATE_NAME_LEN - 1u);
}

TEST_F(Polvarik, SplitModeTotalsJournalAndFailures)
{
    EXPECT_EQ(S(vmng_get_device_split_mode)(0), 0u);
    S(polvarik_set_split_mode)(0, VMNG_SPLIT_VM);
    EXPECT_EQ(S(vmng_get_device_split_mode)(0), 1u);
    EXPECT_EQ(S(vmng_get_device_split_mode)(1000), 0u);
    EXPECT_EQ(S(polvarik_total_core_num)(0), 32u);
    EXPECT_EQ(S(vmngh_set_total_core_num)(64, 1), -EINVAL);

    S(polvarik_journal_clear)();
    // The last argument limits the failure to one call: the next create succeeds.
    S(polvarik_fail)(POLVARIK_CREATE, -ENOMEM, 1);
    u32 vfid = 0;
    EXPECT_EQ(Create(0, 0, &vfid), -ENOMEM);
    EXPECT_EQ(S(polvarik_vf_bitmap)(0), 0u) << "an injected failure changes nothing";
    EXPECT_EQ(Create(0, 1, &vfid), 0);
    S(polvarik_fail)(POLVARIK_DESTROY, -EIO, 1);
    EXPECT_EQ(S(vmngh_destory_container_vdev)(0, vfid), -EIO);
    EXPECT_EQ(S(polvarik_vf_bitmap)(0), 1u);

    // fid is the number asked for, not the one chosen: the second create records 0 although it
    // made function 1. For a create, value is the template type.
    struct polvarik_journal_rec want[] = {
        {POLVARIK_CREATE, 0, 0, 0, -ENOMEM},
        {POLVARIK_CREATE, 0, 0, 1, 0},
        {POLVARIK_DESTROY, 0, 1, 0, -EIO},
    };
    ASSERT_EQ(S(polvarik_journal_count)(), 3u);
    for (u32 i = 0; i < 3; i++) {
        struct polvarik_journal_rec r;
        ASSERT_EQ(S(polvarik_journal_get)(i, &r), 0);
        EXPECT_EQ(r.call, want[i].call) << i;
        EXPECT_EQ(r.fid, want[i].fid) << i;
        EXPECT_EQ(r.value, want[i].value) << i;
        EXPECT_EQ(r.result, want[i].result) << i;
    }
    struct polvarik_journal_rec r;
    EXPECT_EQ(S(polvarik_journal_get)(3, &r), -ENOENT);
}

}  // namespace
