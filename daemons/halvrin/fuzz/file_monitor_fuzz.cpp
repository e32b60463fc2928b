// The file monitors' handling of outside bytes: the inotify event walk over
// one read of at most 2048 bytes, and the host's handshake check.
#include "file_monitor.h"

#include <cstdlib>
#include <memory>
#include <cstring>
#include <sys/inotify.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The read lands in a buffer of its own size, so any access past it is
    // caught.
    size_t len = size < kInotifyReadMax ? size : kInotifyReadMax;
    std::unique_ptr<char[]> buf(new char[len == 0 ? 1 : len]);
    std::memcpy(buf.get(), data, len);
    size_t consumed = 0;
    WalkInotifyEvents(buf.get(), len, [&](const NotifyEntry &e) {
        consumed += sizeof(struct inotify_event) + e.name.size();
        if (consumed > len) {
            std::abort();
        }
    });
    std::string id;
    if (CheckDeviceOsId(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size), &id) &&
        (id.size() > kDeviceOsIdMax || id.find('/') != std::string::npos || id.rfind(kDeviceOsPrefix, 0) != 0)) {
        std::abort();
    }
    return 0;
}
