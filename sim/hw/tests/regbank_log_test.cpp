// The register bank's access log kept for runs of byte accesses: a bank fed
// bulk reads, writes and fills must log what a twin bank fed the same
// accesses one byte at a time logs, entry for entry, with the same count of
// dropped entries, across ring wrap-arounds, a run longer than the ring,
// limits set smaller and larger in between, and clears.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <hw/regbank.h>

namespace {

// 512 bytes. Random runs start at any offset in the bank and last up to 400 bytes, so many reach
// past its end, and the twins must agree on those accesses too.
constexpr size_t kBankBytes = 0x200;

// The bank under test and its reference. bulk gets the run calls, bytes gets the same runs as
// one-byte accesses, and both get word accesses, limits and clears alike. Their bases lie 0x100000
// apart, so the two 0x200-byte ranges do not overlap.
struct Twin {
    hw_regbank *bulk = nullptr;
    hw_regbank *bytes = nullptr;

    Twin()
    {
        bulk = hw_regbank_create("log-bulk", 0x7100000, kBankBytes);
        bytes = hw_regbank_create("log-bytes", 0x7200000, kBankBytes);
    }
    ~Twin()
    {
        hw_regbank_destroy(bulk);
        hw_regbank_destroy(bytes);
    }
    template <typename F> void both(F f)
    {
        f(bulk);
        f(bytes);
    }
};

// Renders the four compared fields as text, so a mismatch prints as something readable: {true, 0,
// 0x11, 4} becomes "w @0 =17 /4".
std::string describe(const hw_access &a)
{
    return std::string(a.write ? "w" : "r") + " @" + std::to_string(a.offset) + " =" + std::to_string(a.value) +
           " /" + std::to_string(a.width);
}

// The two logs, entry for entry.
void expect_same_logs(Twin &t, const std::string &step)
{
    // Counts are compared first, so the loop's index is good for both logs. A failing ASSERT
    // leaves this helper alone, which is why the caller tests HasFatalFailure() afterwards.
    ASSERT_EQ(hw_regbank_log_count(t.bytes), hw_regbank_log_count(t.bulk)) << step;
    ASSERT_EQ(hw_regbank_log_dropped(t.bytes), hw_regbank_log_dropped(t.bulk)) << step;
    for (size_t i = 0; i < hw_regbank_log_count(t.bytes); i++)
        ASSERT_EQ(describe(hw_regbank_log_entry(t.bytes, i)), describe(hw_regbank_log_entry(t.bulk, i)))
            << step << ", entry " << i;
}

enum class op { write_run, read_run, fill_run, word_write, word_read, set_limit, clear };

TEST(RegbankLogTest, RunsLogAsTheirByteAccesses)
{
    Twin t;
    ASSERT_NE(nullptr, t.bulk);
    ASSERT_NE(nullptr, t.bytes);
    // The fixed seed makes a failing step number repeat from run to run on the same standard
    // library. Steps and data are drawn from this one generator, so an added or removed pick
    // shifts what follows it.
    std::mt19937 rng(71);
    auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };

    // A fixed opening that hits the cases by name, then random steps.
    struct step {
        op what;
        // n is the byte count of a run, the width of a word access, or the new log limit; clear
        // uses neither field.
        size_t offset, n;
    };
    // The first four steps already wrap the ring: under a limit of 40, 25 byte writes, one word
    // write and 30 byte reads make 56 entries, so 16 drop out. The last step reads 0x40 bytes from
    // 0x1f0 and so goes 0x30 past the bank's end.
    std::vector<step> steps = {
        {op::set_limit, 0, 40},   {op::write_run, 3, 25},   {op::word_write, 8, 4},  {op::read_run, 0, 30},
        {op::fill_run, 100, 7},   {op::write_run, 0, 100},  {op::word_read, 16, 8},  {op::set_limit, 0, 5},
        {op::read_run, 2, 3},     {op::set_limit, 0, 64},   {op::write_run, 10, 9},  {op::clear, 0, 0},
        {op::word_write, 4, 2},   {op::write_run, 0, 0x1ff}, {op::set_limit, 0, 1},  {op::fill_run, 7, 3},
        {op::word_read, 0, 4},    {op::set_limit, 0, 4096}, {op::read_run, 0x1f0, 0x40},
    };
    for (int i = 0; i < 3000; i++) {
        switch (pick(0, 19)) {
        case 0: steps.push_back({op::set_limit, 0, pick(1, 300)}); break;
        case 1: steps.push_back({op::clear, 0, 0}); break;
        // Stopping 8 short of the end keeps the widest word inside the bank. Offsets are not
        // aligned.
        case 2: case 3: case 4: steps.push_back({op::word_write, pick(0, kBankBytes - 8), pick(0, 3) == 0 ? 8u : 4u}); break;
        case 5: case 6: steps.push_back({op::word_read, pick(0, kBankBytes - 8), pick(0, 1) ? 2u : 4u}); break;
        // A length of 0 is in range here and in the runs below, so an empty bulk run must log
        // nothing, as its twin makes no access.
        case 7: case 8: steps.push_back({op::fill_run, pick(0, kBankBytes - 1), pick(0, 60)}); break;
        case 9: case 10: case 11: case 12: steps.push_back({op::read_run, pick(0, kBankBytes - 1), pick(0, 400)}); break;
        default: steps.push_back({op::write_run, pick(0, kBankBytes - 1), pick(0, 400)}); break;
        }
    }

    std::vector<uint8_t> src(kBankBytes * 2), got(kBankBytes * 2), got_bytes(kBankBytes * 2);
    for (size_t k = 0; k < steps.size(); k++) {
        const step &s = steps[k];
        for (auto &b : src)
            b = (uint8_t)pick(0, 255);
        uint64_t word = ((uint64_t)pick(0, 0xffffffff) << 32) | pick(0, 0xffffffff);
        switch (s.what) {
        case op::write_run:
            hw_regbank_access_write_bytes(t.bulk, s.offset, src.data(), s.n);
            for (size_t i = 0; i < s.n; i++)
                hw_regbank_access_write(t.bytes, s.offset + i, src[i], 1);
            break;
        case op::fill_run:
            hw_regbank_access_fill_bytes(t.bulk, s.offset, src[0], s.n);
            for (size_t i = 0; i < s.n; i++)
                hw_regbank_access_write(t.bytes, s.offset + i, src[0], 1);
            break;
        case op::read_run:
            hw_regbank_access_read_bytes(t.bulk, s.offset, got.data(), s.n);
            for (size_t i = 0; i < s.n; i++)
                got_bytes[i] = (uint8_t)hw_regbank_access_read(t.bytes, s.offset + i, 1);
            // got keeps leftovers of longer earlier reads, hence the comparison of the first n
            // bytes alone. It also shows that the two banks hold the same contents after the
            // writes so far.
            ASSERT_EQ(std::vector<uint8_t>(got_bytes.begin(), got_bytes.begin() + (long)s.n),
                      std::vector<uint8_t>(got.begin(), got.begin() + (long)s.n))
                << "step " << k;
            break;
        case op::word_write:
            t.both([&](hw_regbank *b) { hw_regbank_access_write(b, s.offset, word, (unsigned)s.n); });
            break;
        case op::word_read:
            t.both([&](hw_regbank *b) { hw_regbank_access_read(b, s.offset, (unsigned)s.n); });
            break;
        case op::set_limit:
            t.both([&](hw_regbank *b) { hw_regbank_log_set_limit(b, s.n); });
            break;
        case op::clear:
            t.both([&](hw_regbank *b) { hw_regbank_log_clear(b); });
            break;
        }
        // Checked after each step, so the message names the first step at which the logs part.
        expect_same_logs(t, "step " + std::to_string(k));
        if (HasFatalFailure())
            return;
    }
}

// A run far longer than the ring keeps its last bytes, and the count of the
// rest is dropped; a limit raised afterwards keeps what was there.
TEST(RegbankLogTest, LongRunKeepsItsTail)
{
    Twin t;
    ASSERT_NE(nullptr, t.bulk);
    hw_regbank_log_set_limit(t.bulk, 16);
    std::vector<uint8_t> src(kBankBytes);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i * 3);
    // One word entry goes in first to be pushed out: 1 + 512 accesses into 16 places leave 497
    // dropped, which is kBankBytes - 16 + 1.
    hw_regbank_access_write(t.bulk, 0, 0xabcd, 4);
    hw_regbank_access_write_bytes(t.bulk, 0, src.data(), src.size());
    ASSERT_EQ(16u, hw_regbank_log_count(t.bulk));
    EXPECT_EQ(kBankBytes - 16 + 1, hw_regbank_log_dropped(t.bulk));
    hw_regbank_log_set_limit(t.bulk, 100);
    ASSERT_EQ(16u, hw_regbank_log_count(t.bulk));
    for (size_t i = 0; i < 16; i++) {
        hw_access a = hw_regbank_log_entry(t.bulk, i);
        // The first entry kept is offset 496, whose value is 1488 cut to a byte, 208.
        size_t at = kBankBytes - 16 + i;
        EXPECT_EQ(describe({true, at, src[at], 1}), describe(a)) << i;
    }
    EXPECT_EQ(0u, hw_regbank_log_entry(t.bulk, 16).width);  // past the end: an empty entry
}

// With logging off, accesses still reach the bank (or its hooks) and a
// pulled-out bank still answers all ones and drops writes; nothing is
// logged, the kept entries stay, and logging on again logs.
TEST(RegbankLogTest, LoggingOffChangesNothingButTheLog)
{
    struct Mem {
        uint8_t b[kBankBytes] = {};
    };
    for (bool hooked : {false, true}) {
        SCOPED_TRACE(hooked ? "hooked bank" : "plain bank");
        hw_regbank *b = hw_regbank_create("log-off", 0x7300000, kBankBytes);
        ASSERT_NE(nullptr, b);
        Mem mem;
        // The hooks are captureless lambdas turned into plain function pointers, so they reach mem
        // through ctx alone. mem is declared outside this block because the bank uses it until the
        // end of the pass.
        if (hooked) {
            hw_regbank_set_hooks(
                b,
                [](hw_regbank *, uint64_t off, unsigned w, void *ctx) {
                    // Zeroed first, since w bytes are copied in and a narrow read must have clear
                    // upper bytes.
                    uint64_t v = 0;
                    std::memcpy(&v, static_cast<Mem *>(ctx)->b + off, w);
                    return v;
                },
                [](hw_regbank *, uint64_t off, uint64_t v, unsigned w, void *ctx) {
                    std::memcpy(static_cast<Mem *>(ctx)->b + off, &v, w);
                },
                &mem);
        }
        hw_regbank_access_write(b, 0, 0x11, 4);
        ASSERT_EQ(1u, hw_regbank_log_count(b));
        hw_regbank_log_set_enabled(b, false);
        const uint8_t run[3] = {7, 8, 9};
        hw_regbank_access_write(b, 8, 0x12345678, 4);
        hw_regbank_access_write_bytes(b, 16, run, sizeof(run));
        hw_regbank_access_fill_bytes(b, 24, 0x5a, 2);
        uint8_t back[3] = {};
        hw_regbank_access_read_bytes(b, 16, back, sizeof(back));
        EXPECT_EQ(0x12345678u, hw_regbank_access_read(b, 8, 4));
        EXPECT_EQ(0, std::memcmp(run, back, sizeof(run)));
        EXPECT_EQ(0x5a5au, hw_regbank_access_read(b, 24, 2));
        // The writes to the pulled bank carry zeros over non-zero contents, so one that got
        // through would show in the reads after the bank is back.
        hw_regbank_set_present(b, false);
        hw_regbank_access_write(b, 8, 0, 4);
        hw_regbank_access_fill_bytes(b, 16, 0, 3);
        EXPECT_EQ(0xffffffffu, hw_regbank_access_read(b, 8, 4));
        hw_regbank_set_present(b, true);
        EXPECT_EQ(0x12345678u, hw_regbank_access_read(b, 8, 4)) << "a write to a pulled bank was dropped";
        EXPECT_EQ(7u, hw_regbank_access_read(b, 16, 1));
        EXPECT_EQ(1u, hw_regbank_log_count(b)) << "nothing logged while off";
        EXPECT_EQ(describe({true, 0, 0x11, 4}), describe(hw_regbank_log_entry(b, 0)));
        hw_regbank_log_set_enabled(b, true);
        hw_regbank_access_read(b, 8, 4);
        EXPECT_EQ(2u, hw_regbank_log_count(b));
        hw_regbank_destroy(b);
    }
}

}  // namespace
