// The prefix shuffle against committed permutations (make_shuffle_goldens.py)
// for even and odd short ranges (paired draws), the 65535/65536 switch and a
// long range, including how many engine outputs each consumed. The GNU C++
// library's own std::shuffle draws its bounds by multiplication in this
// version and is deliberately not the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shuffle.h"

namespace {

TEST(ShufflePrefix, MatchesTranscription)
{
    std::ifstream f(SHUFFLE_GOLDENS);
    std::string line;
    size_t cases = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        uint32_t seed;
        uint64_t n;
        uint32_t next;
        in >> seed >> n >> next;
        std::vector<int64_t> prefix;
        int64_t v;
        while (in >> v) {
            prefix.push_back(v);
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n));
        std::vector<int64_t> out(n);
        std::iota(out.begin(), out.end(), 0);
        std::mt19937 engine(seed);
        aicpu::random::ShufflePrefix(out.data(), n, engine);
        EXPECT_EQ(std::vector<int64_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix);
        EXPECT_EQ(engine(), next) << "engine outputs consumed differ";
        std::sort(out.begin(), out.end());
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], static_cast<int64_t>(i));
        }
        ++cases;
    }
    EXPECT_EQ(cases, 30u);
}

} // namespace
