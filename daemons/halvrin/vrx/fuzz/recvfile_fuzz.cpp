// RecvFile's handling of arbitrary slices: each message is a u16 length and
// that many bytes; the file written must equal the accepted slices in order.
#include "mestivo/dlog.h"
#include "vrx/msg_proto.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Cuts the input into length-prefixed messages, passes them in turn to ApplyFileSlice with one
// descriptor and a running byte count, and mirrors each accepted slice in a string. Afterwards the
// count and the file's bytes must both match that string, or the run aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = [] {
        dlog_setlevel(-1, DLOG_NULL, 0);
        return memfd_create("recvfile_fuzz", 0);
    }();
    // The descriptor outlives the call, so the previous input's bytes and offset are cleared
    // first.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        return 0;
    }
    uint64_t written = 0;
    std::string expect;
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint16_t len;
        std::memcpy(&len, data + pos, 2);
        pos += 2;
        // A length past the end is cut: 16 with 3 bytes left gives n = 3.
        size_t n = len < size - pos ? len : size - pos;
        void *msg = std::malloc(n < sizeof(Vrx::MsgProto) ? sizeof(Vrx::MsgProto) : n);
        std::memcpy(msg, data + pos, n);
        pos += n;
        int result = 0;
        int state = Vrx::ApplyFileSlice(static_cast<Vrx::MsgProto *>(msg), static_cast<uint32_t>(n), fd, written,
                                        &result);
        // A positive state still counts its slice before ending the loop; a negative one adds
        // nothing.
        if (state >= 0) {
            const auto *m = static_cast<const Vrx::MsgProto *>(msg);
            expect.append(m->data, m->sliceLen);
        }
        std::free(msg);
        if (state != 0) {
            break;
        }
    }
    if (written != expect.size()) {
        std::abort();
    }
    std::string got(expect.size(), '\0');
    if (!expect.empty() && pread(fd, got.data(), got.size(), 0) != static_cast<ssize_t>(got.size())) {
        std::abort();
    }
    if (got != expect) {
        std::abort();
    }
    return 0;
}
