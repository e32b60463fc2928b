// The client's datagrams to the log daemon's socket and its level gate on
// the daemon's shared-memory block (in the test's own namespaces).
#include "isolate.h"
#include "proc_helpers.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

// Plays the log daemon's part: it binds the sockets and creates the level block the client looks
// for, then checks what arrives and what the gate answers. The client caches its root directory on
// first use, so the sockets are found only if that root matches isolate::Root(). The transport
// tests log without capture, so lines reach Deliver, and the first one unlinks its sockets so that
// the next finds no listener.
static isolate::Setup g_isolation;

namespace {

int BindAt(const std::string &path)
{
    mkdir((isolate::Root() + "/usr").c_str(), 0755);
    mkdir((isolate::Root() + "/usr/slog").c_str(), 0755);
    // bind fails when the path already exists, for example as a leftover socket.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // A datagram that never comes fails the test after two seconds instead of blocking it.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// The cast on the top byte keeps a value of 0x80 or more from being shifted into an int's sign
// bit.
uint32_t U32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

TEST(Transport, DatagramsCarryTheBinaryHead)
{
    int sys = BindAt(isolate::Root() + "/usr/slog/slog");
    int app = BindAt(isolate::Root() + "/usr/slog/slog_app");
    struct Case {
        int attrType;
        int module;
        int level;
        int fd;
        uint8_t kind, type, marker;
    } cases[] = {{1, 36, DLOG_ERROR, sys, 1, 0, 0},
                 {1, 36 | DLOG_RUN_LOG_FLAG, DLOG_INFO, sys, 1, 2, 0},
                 {1, 36, DLOG_EVENT, sys, 1, 0, 16},
                 {0, 36, DLOG_WARN, app, 0, 0, 0}};
    for (const Case &c : cases) {
        LogAttr a;
        std::memset(&a, 0, sizeof(a));
        a.type = c.attrType;
        a.pid = 4321;
        a.deviceId = 2;
        ASSERT_EQ(DlogSetAttr(a), 0);
        // The writers do not consult the gate, so the DLOG_INFO case is sent whatever the level
        // table says.
        DlogRecord(c.module, c.level, "value %d", 7);
        unsigned char buf[2048];
        ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 32);
        EXPECT_EQ(U32(buf), 0x1A1C0u);
        EXPECT_EQ(buf[5], c.kind);
        EXPECT_EQ(buf[6], c.type);
        EXPECT_EQ(buf[7], c.marker);
        EXPECT_EQ(U32(buf + 8), 4321u);
        EXPECT_EQ(buf[16], 2);
        std::string text(reinterpret_cast<char *>(buf) + 32, static_cast<size_t>(n) - 32);
        EXPECT_NE(text.find(" value 7"), std::string::npos);
        // The datagram carries the text without its terminator.
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
    // Long lines are cut to one datagram.
    std::string big(3000, 'b');
    // The last case left the attribute type at 0, so this goes to the app socket. The body has
    // 1056 - 32 = 1024 bytes of room including a terminator, so at most 1055 bytes are sent.
    DlogRecord(36, DLOG_WARN, "%s", big.c_str());
    unsigned char buf[4096];
    ssize_t n = recv(app, buf, sizeof(buf), 0);
    EXPECT_LE(n, 1056);
    close(sys);
    close(app);
    unlink((isolate::Root() + "/usr/slog/slog").c_str());
    unlink((isolate::Root() + "/usr/slog/slog_app").c_str());
}

TEST(Transport, NoDaemonFallsBackToStandardError)
{
    testing::internal::CaptureStderr();
    DlogRecord(36, DLOG_ERROR, "nobody listens %d", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ERROR] 36: nobody listens 1\n");
}

TEST(Gate, SharedMemoryBlockDecidesWhileItExists)
{
    mestivo::ResetLevels();
    // This call also looks for the block and finds none, so the one created next goes unnoticed
    // until the one-second lookup interval ends; hence the wait below.
    EXPECT_EQ(CheckLogLevel(36, DLOG_INFO), 0);  // the table: error
    int id = shmget(0x474F4C46, 4096, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    char *p = static_cast<char *>(shmat(id, nullptr, 0));
    // 78 bytes are two global bytes plus one for each of 76 modules. Each module byte holds the
    // debug level in its high half and the run level in its low half, stored one higher than the
    // client's: 2 is read as 1, info. Module 100 has no byte of its own and takes the global one.
    std::memset(p + 3072, 0x22, 78);  // every module at info, run type at info
    p[3072] = 0x24;                   // global info, events off
    p[3072 + 2 + 36] = 0x12;          // module 36 at debug
    p[3072 + 78] = '\0';
    struct Case {
        int module, level, want;
    } cases[] = {{36, DLOG_DEBUG, 1}, {37, DLOG_DEBUG, 0}, {37, DLOG_INFO, 1},
                 {100, DLOG_INFO, 1}, {37 | DLOG_RUN_LOG_FLAG, DLOG_INFO, 1}, {36, DLOG_EVENT, 0}};
    // The block is looked up again within a second.
    ASSERT_TRUE(dtest::WaitFor([] { return CheckLogLevel(36, DLOG_DEBUG) == 1; }));
    for (const Case &c : cases) {
        EXPECT_EQ(CheckLogLevel(c.module, c.level), c.want) << c.module << " " << c.level;
    }
    // High half 5 is read as 4, which even DLOG_ERROR does not reach. The client reads the same
    // shared pages, so no new lookup is needed.
    p[3072 + 2 + 37] = 0x52;  // module 37 off: seen at once, same block
    EXPECT_EQ(CheckLogLevel(37, DLOG_ERROR), 0);
    shmdt(p);
    // The client's own mapping survives the removal, but the key no longer finds the block, so the
    // next lookup drops it.
    shmctl(id, IPC_RMID, nullptr);
    // Back to the table once the block is looked up again.
    EXPECT_TRUE(dtest::WaitFor([] { return CheckLogLevel(36, DLOG_DEBUG) == 0; }));
    EXPECT_EQ(dlog_setlevel(36, DLOG_DEBUG, 1), 0);
    EXPECT_EQ(CheckLogLevel(36, DLOG_DEBUG), 1);
    mestivo::ResetLevels();
}

} // namespace
