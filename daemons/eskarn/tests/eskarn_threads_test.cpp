// The eight event threads and the answer thread in one process over the
// device model: many events of many devices, read and handled side by side,
// each answered exactly once (ThreadSanitizer checks the hand-over).
#include "isolate.h"
#include "pellary_model.h"
#include "resmgr_threads.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace {

isolate::Setup g_setup;

// What the hooks record; static, since the detached threads outlive the test.
std::mutex mu;
std::vector<std::string> commands;
std::vector<Fenwarr::AppInfo> requested;

TEST(EskarnThreads, EveryEventAnsweredOnce)
{
    pellary::Model model(isolate::Root());

    eskarn::Hooks hooks = eskarn::SystemHooks();
    hooks.shell = [](const char *c) {
        std::lock_guard<std::mutex> l(mu);
        commands.push_back(c);
        return 0;
    };
    hooks.requestApps = [](const std::vector<Fenwarr::AppInfo> &apps) {
        std::lock_guard<std::mutex> l(mu);
        requested.insert(requested.end(), apps.begin(), apps.end());
    };
    eskarn::InitResMgr(hooks, isolate::Root());
    ASSERT_EQ(eskarn::eskarn_event_process_thread(eskarn::CreateThread), 0);
    ASSERT_TRUE(model.WaitFor([&] { return model.Registered().size() == 8; }));

    // 400 events over 16 devices and two virtual functions with statuses 0
    // to 3; a status 3 event of a virtual function other than 0 is not
    // answered, every other one is answered exactly once.
    size_t expected = 0;
    std::map<std::pair<uint32_t, uint32_t>, int> perDevice;
    for (uint32_t i = 0; i < 400; ++i) {
        pellary::Event e;
        e.devId = i % 16;
        e.vfid = (i / 16) % 2;
        e.status = (i / 32) % 4;
        e.memSize = i;
        model.Queue(e);
        if (!(e.status == 3 && e.vfid != 0)) {
            ++expected;
            ++perDevice[{e.devId, e.vfid}];
        }
    }
    ASSERT_TRUE(model.WaitFor([&] { return model.Answers().size() >= expected; }, 60000))
        << model.Answers().size() << " of " << expected;
    std::vector<pellary::Answer> answers = model.Answers();
    EXPECT_EQ(answers.size(), expected);
    std::map<std::pair<uint32_t, uint32_t>, int> answered;
    for (const pellary::Answer &a : answers) {
        EXPECT_TRUE(a.registered);
        ++answered[{a.event.devId, a.event.vfid}];
    }
    EXPECT_EQ(answered, perDevice);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(requested.size() % 4, 0u);
}

} // namespace
