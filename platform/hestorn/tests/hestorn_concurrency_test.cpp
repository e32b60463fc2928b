// soc_verify from several threads at once, on good and broken images.
#include "hestorn_fixture.h"

#include <atomic>
#include <thread>

namespace {

using namespace hestorn_test;

class HestornConcurrencyTest : public HestornFixture {};

TEST_F(HestornConcurrencyTest, ConcurrentChecksKeepTheirOwnState)
{
    std::vector<u8> good = build_image(ImageSpec());
    std::vector<u8> bad = good;
    // Damages the code signature only, so the bad image passes the header and certificate checks
    // and fails in the last RSA verification.
    bad[0xE00 + 1] ^= 0x10;
    auto v = sym<decltype(&soc_verify)>("soc_verify");
    std::atomic<int> wrong{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++) {
        th.emplace_back([&, i] {
            for (int r = 0; r < 3; r++) {
                // Neighbouring threads start on opposite images: thread 0 checks good, bad, good
                // while thread 1 checks bad, good, bad.
                const std::vector<u8> &img = (i + r) % 2 ? bad : good;
                int want = (i + r) % 2 ? -1 : 0;
                if (v(0, 1, img.data(), (u32)img.size()) != want)
                    wrong++;
            }
        });
    }
    for (auto &t : th)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
