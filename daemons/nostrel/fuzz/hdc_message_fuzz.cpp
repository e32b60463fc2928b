// HDCMessage parse and re-serialize: whatever parses must write bytes that
// parse again to the same message, and writing is stable from then on.
#include "tsd_message.pb.h"

#include <cstdint>
#include <cstdlib>
#include <google/protobuf/stubs/logging.h>

namespace {
void Quiet(google::protobuf::LogLevel, const char *, int, const std::string &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (google::protobuf::SetLogHandler(&Quiet), true);
    (void)once;
    tsd::HDCMessage m;
    if (!m.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    std::string first = m.SerializeAsString();
    tsd::HDCMessage again;
    if (!again.ParseFromString(first)) {
        std::abort();
    }
    if (again.SerializeAsString() != first) {
        std::abort();
    }
    return 0;
}
