// Sixteen host agents at once against three proxies: work-key deliveries,
// challenges on devices 1 and 2, and agents vanishing in the middle of an
// exchange; and one agent silent at its challenge while another is served.
// Run under ThreadSanitizer with the sanitized proxy.
#include "road_fixture.h"

#include <set>

static isolate::Setup g_isolation;

namespace {

using road::Field;
using road::Road;

TEST_F(Road, SixteenAgentsAtOnce)
{
    RegisterAll();
    struct Job {
        std::vector<std::string> cmd;
        const char *field;
        const char *want;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 8; ++i) {
        jobs.push_back({{"workkey", "--dev", "0", "--peers", "1,2"}, "wkCode", "0"});
    }
    for (int i = 0; i < 5; ++i) {
        jobs.push_back({{"challenge", "--dev", i % 2 == 0 ? "1" : "2"}, "type", "42"});
    }
    for (int i = 0; i < 3; ++i) {
        jobs.push_back({{"workkey", "--dev", "0", "--peers", "1,2", "--vanish-at-challenge"}, "challengeType", "41"});
    }
    std::vector<pid_t> kids;
    for (const Job &j : jobs) {
        kids.push_back(dtest::Child([this, &j] { return Field(Agent(j.cmd), j.field) == j.want ? 0 : 1; }));
    }
    for (size_t i = 0; i < kids.size(); ++i) {
        EXPECT_EQ(dtest::Reap(kids[i]), 0) << i;
    }
    for (int k = 0; k < kDevices; ++k) {
        EXPECT_TRUE(Alive(k)) << k;
    }
    // Served as before once the crowd has gone; over several exchanges no
    // IV of the channel comes twice (requests' and responses' together).
    std::set<std::string> ivs;
    const int exchanges = 5;
    for (int i = 0; i < exchanges; ++i) {
        std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
        EXPECT_EQ(Field(r, "wkCode"), "0") << r;
        ivs.insert(Field(r, "requestIv"));
        ivs.insert(Field(r, "responseIv"));
    }
    EXPECT_EQ(ivs.size(), 2u * exchanges);
    EXPECT_TRUE(StoreGone());
}

// No lock is held while the proxy waits on an agent: with an exchange
// timeout far beyond the test's deadline, an agent holding its challenge
// does not delay another agent's whole exchange on the same proxy; released
// afterwards, it is served too.
TEST_F(Road, SilentAgentHoldsNoOtherExchange)
{
    RegisterAll();
    RestartDevice(0, 3600000);
    road::HeldAgent held(this, {"workkey", "--dev", "0", "--peers", "1,2"});
    std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_EQ(held.Release(), "0");
    EXPECT_TRUE(StoreGone());
}

} // namespace
