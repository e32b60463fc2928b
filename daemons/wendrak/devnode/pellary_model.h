/*
 * A test's model of the kernel device manager's node ("/dev/pellary_manager"
 * or "/dev/npu_device_cust" under the root), served on the device-model seam
 * (dev_node.h): each connection is one descriptor of the program.
 *
 * Registration (0x5A00 / 0x5A01 with a 260-byte record) is kept per
 * descriptor. An event read (0x4601, a 56-byte record) blocks until the test
 * queues an event, either for any reader or for one descriptor. Answers
 * (0x4602) are recorded with their descriptor; a test may hold them (the
 * answering thread then blocks in its ioctl) and release them later.
 * Failure injection: refused registrations, failing event reads (some or
 * for good), descriptors dropped by the driver.
 */
#ifndef PELLARY_MODEL_H
#define PELLARY_MODEL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellary {

constexpr uint32_t kRegister = 0x5A00;
constexpr uint32_t kUnregister = 0x5A01;
constexpr uint32_t kGetEvent = 0x4601;
constexpr uint32_t kAnswer = 0x4602;
constexpr size_t kEventSize = 56;
constexpr size_t kRegisterSize = 260;

// The event record as the driver lays it out (little-endian).
struct Event {
    uint32_t devId = 0;
    uint32_t vfid = 0;
    uint32_t status = 0;
    uint32_t fd = 0;
    uint64_t aicpuBitmap = 0;
    uint64_t datacpuBitmap = 0;
    uint64_t reserved = 0;
    uint64_t memnode = 0;
    uint64_t memSize = 0;
};
static_assert(sizeof(Event) == kEventSize, "event record is 56 bytes");

// One answer as received: the connection it came on (1 for the first
// connection made), whether that connection was registered, the record.
struct Answer {
    int conn = 0;
    bool registered = false;
    Event event;
};

// One event handed to a reader.
struct Delivery {
    int conn = 0;
    Event event;
};

class Model {
public:
    // Serves fixedPath (such as "/dev/pellary_manager") below root.
    Model(const std::string &root, const std::string &fixedPath = "/dev/pellary_manager");
    ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    // Queues an event for the next reader, or for connection conn only.
    void Queue(const Event &e, int conn = 0);
    // Registration records received, by connection, in arrival order:
    // the client name and whether the rest of the record was zero.
    struct Registration {
        int conn = 0;
        uint32_t cmd = 0;
        std::string name;
        bool zeroFilled = false;
        size_t size = 0;
    };
    std::vector<Registration> Registrations();
    // Connections registered now.
    std::vector<int> Registered();
    // Connections with an event read waiting now.
    std::vector<int> Waiting();
    std::vector<Answer> Answers();
    std::vector<Delivery> Deliveries();
    // Open connections (registered or not), and connections closed by the client.
    int Open();
    int Closed();

    // The next count registrations fail with errno err.
    void FailRegistrations(int count, int err);
    // The next count event reads (of connection conn, or any when 0) fail
    // with errno err; count -1 fails them for good.
    void FailReads(int count, int err, int conn = 0);
    // Event reads made so far that were failed.
    int FailedReads();
    // While held, answers are recorded but not replied to.
    void HoldAnswers(bool hold);
    // The driver drops connection conn: its waiting read and later calls fail.
    void Drop(int conn);

    // Bounded wait for a condition on the model's state.
    bool WaitFor(const std::function<bool()> &pred, int ms = 60000);

private:
    struct Conn;
    void Loop();
    void Serve(Conn &c);
    void Reply(int fd, uint32_t tag, int32_t result, int32_t err, const void *data, size_t len);
    void Deliver();

    std::string path_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    bool stop_ = false;
    std::thread thread_;
    std::mutex mu_;
    std::map<int, Conn *> conns_;
    int nextId_ = 0;
    int closed_ = 0;
    std::deque<Event> anyQueue_;
    std::map<int, std::deque<Event>> connQueue_;
    std::vector<Registration> registrations_;
    std::vector<Answer> answers_;
    std::vector<Delivery> deliveries_;
    int failRegCount_ = 0;
    int failRegErrno_ = 0;
    int failReadCount_ = 0;
    int failReadErrno_ = 0;
    int failReadConn_ = 0;
    int failedReads_ = 0;
    bool hold_ = false;
    std::vector<std::pair<int, uint32_t>> heldReplies_;  // connection, tag
};

} // namespace pellary

#endif
