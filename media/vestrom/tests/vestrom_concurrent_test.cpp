// The JPEG decoder module under concurrent use, in real time: two
// processes decode pictures on the two cores at once through the slots
// while other threads take and release contexts and feed and scan the
// fault records; then a core is recovered (power-cycled) while the other
// decodes.
#include <atomic>
#include <thread>

#include "vestrom_fixture.h"

namespace {

using namespace vestromtest;

// Runs the shared fixture with real_time_ set in the constructor, so the flag is in place before
// the fixture's set-up runs. The test drives the cores from its own threads through the slots, not
// through the channel scheduler.
class VestromConcurrentTest : public VestromTest {
protected:
    VestromConcurrentTest() { real_time_ = true; }
};

TEST_F(VestromConcurrentTest, PicturesContextsRecordsAndRecoveryTogether)
{
    bytes file = corpus_file("s2x1_64x48.jpg");
    ASSERT_FALSE(file.empty());
    auto chnl = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<decltype(&chnl_get_ctx_by_type)>(nullptr))(
        JPEGD_CALC_TYPE, 0);
    ASSERT_NE(chnl, nullptr);
    auto disable = media_slot(QM_ID_CHNL, CHNL_DISABLE_VPU, static_cast<decltype(&chnl_disable_vpu)>(nullptr));
    auto enable = media_slot(QM_ID_CHNL, CHNL_ENABLE_VPU, static_cast<decltype(&chnl_enable_vpu)>(nullptr));
    auto bind_fn = media_slot(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_BIND, static_cast<decltype(&dvpp_smmu_bind)>(nullptr));
    auto unbind_fn = media_slot(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND, static_cast<decltype(&dvpp_smmu_unbind)>(nullptr));
    auto get = slot<decltype(jpegd_get_handle)>(JPEGD_GET_HANDLE);
    auto rel = slot<decltype(jpegd_release_handle)>(JPEGD_RELEASE_HANDLE);
    auto parse = slot<decltype(jpegd_dec_parse)>(JPEGD_DEC_PARSE);
    auto start = slot<decltype(jpegd_start_one_frame)>(JPEGD_START_ONE_FRAME);
    auto wregs = slot<decltype(jpegd_write_regs)>(JPEGD_WRITE_REGS);
    auto rregs = slot<decltype(jpegd_read_regs)>(JPEGD_READ_REGS);
    auto rec = slot<decltype(jpegd_update_ras_err_record)>(JPEGD_UPDATE_RAS_ERR_RECORD);
    // Both cores leave scheduling before they are powered: a scheduler pass with nothing to run
    // would clock an idle core off under a decoder thread.
    for (unsigned core = 0; core < 2; core++) {
        ASSERT_EQ(disable(chnl, core), 0);
        ASSERT_EQ(SIM_EXPORT(jpegd_hal_power_ctrl)(core, 1), 0);
    }

    constexpr int kPictures = 6;
    u64 bases[2] = {dec_base(0), dec_base(1)};
    std::atomic<int> finished{0}, bad{0};
    auto decoder = [&](unsigned core) {
        UserProcess p("jpegd_user");
        u64 base = bases[core];
        uint8_t *stream = p.alloc(file.size() + 8);
        memcpy(stream, file.data(), file.size());
        // Two bytes a pixel: 6144 bytes, 3072 for luma and as many for chroma.
        uint8_t *out = p.alloc(64 * 48 * 2);
        p.enter();
        dvpp_smmu_bind_info bind{};
        // A failed bind adds one to bad although six pictures are skipped; finished falls short as
        // well.
        if (bind_fn(&bind, 0, nullptr) != 0) {
            bad++;
            return;
        }
        for (int i = 0; i < kPictures; i++) {
            jpegd_dec_ctx *c = nullptr;
            // The other decoder and the churn thread draw on the same contexts of VF 0, so null
            // here means try again, not failure.
            while (!(c = get(0, 0)))
                std::this_thread::yield();
            fill(c, bind, stream, file.size(), out, 1);
            int step = 0;
            // ++step is never zero, so it only counts the stages passed: 3 means the registers
            // were written but no completion came, 5 that the read-back worked but finished was
            // not 1.
            bool ok = parse(c) == 0 && ++step && start(c, 1) == 0 && ++step && wregs(c, base) == 0 && ++step &&
                      start_and_wait(core) && ++step && rregs(c, base) == 0 && ++step && c->status.finished == 1;
            if (!ok)
                ADD_FAILURE() << "core " << core << " picture " << i << " failed after step " << step << " status " << c->status.finished << c->status.decode_error
                              << c->status.overtime << c->status.overstream << c->status.cvdr_axi_rd_resp_err
                              << c->status.cvdr_axi_wr_resp_err;
            // Released after a failure too, or the context would be lost to the other threads.
            rel(c, 0);
            (ok ? finished : bad)++;
        }
        unbind_fn(&bind, nullptr);
    };
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            jpegd_dec_ctx *c = get(0, 0);
            if (c)
                rel(c, 0);
        }
    });
    // The errors are recorded for core 5, which decodes nothing here, while the scan reads core 1.
    // The event data is emptied each pass because a scan refuses a full buffer.
    std::thread records([&] {
        dms_sensor_event_data d{};
        while (!stop) {
            rec(JPEGD_INT_BUS_ERR, 5);
            rec(JPEGD_INT_FINISH, 5);
            d = {};
            (void)SIM_EXPORT(jpegd_ras_falut_event_scan)(1, &d);
        }
    });
    {
        std::thread a(decoder, 0), b(decoder, 1);
        a.join();
        b.join();
    }
    EXPECT_EQ(finished.load(), 2 * kPictures);
    EXPECT_EQ(bad.load(), 0);
    // Core 0 power-cycled while core 1 decodes.
    finished = 0;
    // Only finished restarts from 0; bad runs on over both phases. The churn and records threads
    // are still at work.
    std::thread b(decoder, 1);
    // Core 0 has no decoder now, so its power may go; core 1 must still finish its six pictures.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(SIM_EXPORT(jpegd_ras_fault_recovery)(0), 0);
    b.join();
    stop = true;
    churn.join();
    records.join();
    EXPECT_EQ(finished.load(), kPictures);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_power_state)(0), 1u);
    // The cores return to the scheduler only once every thread has been joined.
    for (unsigned core = 0; core < 2; core++)
        EXPECT_EQ(enable(chnl, core), 0);
}

}  // namespace
