// What the media common module's tests share: the media stack loaded with
// a media description (a device-tree or ACPI fixture), the module loaded
// over it, typed slots of module id 68 and of the system module.
#ifndef MEDIA_KASPIND_TESTS_KASPIND_FIXTURE_H
#define MEDIA_KASPIND_TESTS_KASPIND_FIXTURE_H

#include <memory>
#include <string>

#include "media_fixture.h"
#include "kaspind_internal.h"
#include "mtest_media.h"
#include "mtest_sysdeps.h"
#include "mtest_vclock.h"

#include <hw/media_desc.h>
#include <linux/acpi.h>

// The system module's chip-type seam.
void ulvaris_test_set_chip_type(u32 chip_type);

namespace kaspindtest {

// A slot of the module's table typed as the declaration `fn`.
#define COMM(slot, fn) (media_slot(QM_ID_DVPP_COMM, slot, (decltype(&fn))nullptr))
#define TM(sym) SIM_EXPORT(sym)

// The smallest description: one chip, nothing else.
inline const char *kOneChipDts = R"(
/dvpp
    compatible = "qmdvpp,qlom-dvpp"
    chip-num = <1>
)";

class KaspindTest : public mediatest::MediaTest {
protected:
    KaspindTest()
    {
        load_on_setup_ = false;
        // The CPU information the system module reads, the fault
        // management the safety faults register with on chip types 2 and 3
        // and the fault record collector the safety blocks subscribe to on
        // the other chip types.
        pre_modules_ = {"mtest_sysdeps", "dfm", "dfm_hwirq", "umbrast"};
    }
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        acpi_disabled = acpi_ ? 0 : 1;
        if (!description_.empty()) {
            ASSERT_EQ(sim_of_load_string(description_.c_str()), 0);
        }
        if (!load_kaspind_)
            return;
        load_stack();
        gate_all(7);
        if (with_vclock_)
            load_module("mtest_vclock");
        ASSERT_EQ(load_module("kaspind", kaspind_params_), 0);
    }
    void TearDown() override
    {
        mediatest::MediaTest::TearDown();
        acpi_disabled = 0;
    }
    // Loads a module and records it for the unload at the end.
    int load_module(const char *name, const std::string &params = "")
    {
        int ret = sim_module_load(name, params.c_str());
        if (ret == 0)
            loaded_.push_back(name);
        return ret;
    }
    int unload_module(const char *name)
    {
        tables_.clear();
        int ret = sim_module_unload(name);
        if (ret == 0)
            for (auto it = loaded_.begin(); it != loaded_.end(); ++it)
                if (*it == name) {
                    loaded_.erase(it);
                    break;
                }
        return ret;
    }
    // Loads the stack, then the description, then the module: the
    // module's load result.
    int start(const std::string &text, const std::string &params = "")
    {
        load_stack();
        if (::testing::Test::HasFatalFailure())
            return -1;
        gate_all(7);
        if (chip_type_ != ~0u)
            set_chip_type(chip_type_);
        EXPECT_EQ(sim_of_load_string(text.c_str()), 0);
        if (with_vclock_)
            load_module("mtest_vclock");
        return load_module("kaspind", params);
    }
    // A fresh description, living until the next one or the fixture's end
    // (after the module that maps its windows is unloaded).
    hw_media_desc &new_desc()
    {
        desc_.reset();
        desc_ = std::make_unique<hw_media_desc>();
        return *desc_;
    }
    static void set_chip_type(u32 chip_type) { TM(ulvaris_test_set_chip_type)(chip_type); }
    // The blocks the safety faults watch on chip types 2 to 6: a dispatch
    // and an AA block of chip 0's subsystem 0 and, unless the description
    // has its own, an SMMU (the safety blocks need one of each kind the
    // chip type enables).
    static void safety_blocks(hw_media_desc &d, bool with_smmu)
    {
        d.disp(0, 0, 0, 0);
        d.aa(0, 0, 0, 0);
        if (with_smmu) {
            d.iommu();
            d.smmu(0, 0, 0, 0x10);
        }
    }
    // The smallest description the module loads from on `chip_type`: one
    // chip and, on chip types 2 to 6, the blocks its safety faults watch.
    std::string smallest_text(u32 chip_type)
    {
        if (chip_type < 2 || chip_type > 6)
            return kOneChipDts;
        hw_media_desc &d = new_desc();
        d.media(1);
        d.chip(0);
        d.subsys(0, 0);
        d.subctl(0, 0);
        safety_blocks(d, true);
        return d.text();
    }
    static struct dvpp_device_info *device_info() { return SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_DVPP_COMM) ? ((struct dvpp_device_info * (*)(void)) media_table(QM_ID_DVPP_COMM)[DVPP_COMM_GET_DEVICE_INFO])() : nullptr; }

    std::unique_ptr<hw_media_desc> desc_;
    std::string description_ = kOneChipDts;
    bool acpi_ = false;
    bool load_kaspind_ = true;
    bool with_vclock_ = false;
    u32 chip_type_ = ~0u;  // the chip type set before the module loads (~0: the system module's own)
    std::string kaspind_params_;
};

}  // namespace kaspindtest

#endif
