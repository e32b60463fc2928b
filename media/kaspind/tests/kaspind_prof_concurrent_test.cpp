// Concurrent profiling: utilisation reports of one device and VF, decoder
// profile requests and dumps of one record, callback changes and core
// bitmap updates from several threads at once. Each decoder line must come
// from one fill of the record (the test module stamps every fill with its
// own number), and the race detector must see every shared record and
// accumulator under its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kaspind.h"
#include "kaspind_prof.h"
#include "kaspind_prof_tmod.h"
#include "media_fixture.h"

namespace {

#define K(sym) SIM_EXPORT(sym)

constexpr int kRounds = 150;

int one_row(dvpp_prof_util_result *res, u32, u32, u32)
{
    res->row_num = 1;
    res->rows[0].engine_id = 3;
    return 0;
}

class ProfConcurrentTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        gate_all(3);
        for (const char *m : {"kaspind_prof_tmod", "kaspind_prof_engines_tmod"}) {
            ASSERT_EQ(sim_module_load(m), 0) << m;
            loaded_.push_back(m);
        }
        K(kaspind_prof_tmod_reset)();
        K(prof_eng_reset)();
        ASSERT_EQ(K(kaspind_prof_tmod_start)(), 0);
    }
    void TearDown() override
    {
        K(prof_eng_register)((1u << ENG_NUM) - 1, false);
        K(kaspind_prof_tmod_stop)();
        mediatest::MediaTest::TearDown();
        EXPECT_EQ(simtest::g_bugs, 0);
    }
};

// The decoder lines of a report whose stamped columns disagree.
std::vector<std::string> mixed_lines(const std::string &text)
{
    std::vector<std::string> bad;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '-' || line.rfind("TimeStamp", 0) == 0)
            continue;
        std::istringstream f(line);
        std::vector<std::string> t;
        for (std::string w; f >> w;)
            t.push_back(w);
        // Pid, BitRate, RefNum, MemoryUse and AveIoctl carry the fill's number.
        if (t.size() < 12 || t[1] != t[8] || t[1] != t[9] || t[1] != t[11] || t[1] != t.back())
            bad.push_back(line);
    }
    return bad;
}

TEST_F(ProfConcurrentTest, RequestsCallbackChangesAndDumpsTogether)
{
    dvpp_vdec_profiling *src = K(prof_eng_vdec)();
    for (u32 c : {0u, 3u, 17u, 255u})
        src->state[c] = DVPP_PROF_CHN_CREATED;
    K(prof_eng_stamp)(true);
    K(prof_eng_register)((1u << ENG_VFMW) | (1u << ENG_VDEC), true);
    K(update_prof_core_bitmap)(0, 0, 0, 0b11);
    K(update_prof_core_bitmap)(2, 0, 0, 0b1);

    std::atomic<int> failures{0};
    std::atomic<int> lines{0};
    std::vector<std::thread> threads;
    auto vdec = K(dvpp_vdec_profile_func);
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&] {
            std::vector<char> buf(1 << 16);
            for (int i = 0; i < kRounds; i++) {
                dvpp_profile_req req{};
                req.flags = i == 0 ? DVPP_PROF_FLAG_FIRST : 0;
                req.buf = buf.data();
                req.buf_len = (u32)buf.size();
                dvpp_profile_record rec;
                memcpy(rec.data, &req, sizeof(req));
                int n = vdec(rec);
                if (n <= 0) {
                    failures++;
                    continue;
                }
                std::string text(buf.data(), (size_t)n);
                auto bad = mixed_lines(text);
                failures += (int)bad.size();
                for (char ch : text)
                    lines += ch == '\n';
            }
        });
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            std::vector<char> buf(4096);
            for (int i = 0; i < kRounds; i++) {
                dvpp_profile_req req{};
                req.flags = i == 0 && t == 0 ? DVPP_PROF_FLAG_FIRST : 0;
                req.buf = buf.data();
                req.buf_len = (u32)buf.size();
                K(kaspind_prof_tmod_task_cnt)(4, 0, (u32)(i * 7));
                if (K(dvpp_profile_func)(&req) < 0)
                    failures++;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; i++) {
            if (i % 2)
                K(dvpp_comm_register_profiling)(3, one_row);
            else
                K(dvpp_comm_unregister_profiling)(3);
            K(update_prof_core_bitmap)(1, 0, 0, (u32)i & 0x7);
            K(prof_eng_register)(1u << ENG_VPC, i % 2 == 0);
        }
    });
    threads.emplace_back([&] {
        std::vector<char> buf(4096);
        for (int i = 0; i < kRounds / 3; i++)
            if (K(kaspind_prof_tmod_dump)(QM_ID_VDEC, buf.data(), buf.size()) != 0)
                failures++;
    });
    sim_time_hold(false);
    for (auto &th : threads)
        th.join();
    sim_time_hold(true);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(lines.load(), 2 * kRounds * 4) << "every request printed the four channels";
}

}  // namespace
