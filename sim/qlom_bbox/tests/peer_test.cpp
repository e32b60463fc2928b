// The peer's view of the daemon's opens: a daemon that hung up (killed, its
// descriptors closed by the kernel) no longer counts as having the nodes
// open, from the moment it is gone.
#include "qlom_bbox/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class PeerOpens : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qlom_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override
    {
        peer_.reset();
        rmdir((root_ + "/dev").c_str());
        rmdir(root_.c_str());
    }
    // What the daemon's open of a node does: a connection to its socket.
    int Open(unsigned node)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s/dev/qlom_bbox%u", root_.c_str(), node);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << a.sun_path;
        return fd;
    }
    std::string root_;
    std::unique_ptr<qlom::Peer> peer_;
};

TEST_F(PeerOpens, AHungUpDaemonNoLongerHoldsTheNodes)
{
    peer_ = std::make_unique<qlom::Peer>(root_, 0);
    EXPECT_FALSE(peer_->WaitOpened(0)) << "no daemon yet";
    // Each round a daemon opens both nodes and goes; the peer's thread may
    // or may not have read the hang-up when the test asks.
    for (int round = 0; round < 50; round++) {
        int fds[2] = {Open(0), Open(1)};
        ASSERT_TRUE(peer_->WaitOpened(60000)) << round;
        close(fds[0]);
        close(fds[1]);
        EXPECT_FALSE(peer_->WaitOpened(0)) << "round " << round << ": both nodes gone";
        EXPECT_EQ(peer_->Connect(true, false, 0), -1) << "round " << round << ": no session asked of a gone daemon";
    }
    // One node held, the other gone: not open.
    int kept = Open(0);
    int gone = Open(1);
    ASSERT_TRUE(peer_->WaitOpened(60000));
    close(gone);
    EXPECT_FALSE(peer_->WaitOpened(0));
    close(kept);
    EXPECT_EQ(peer_->Opens(), 102);
}

} // namespace
