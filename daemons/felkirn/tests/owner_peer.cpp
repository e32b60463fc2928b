// An owner process for the tests: listens under its name on a pipe server
// and writes one line per request it receives to a file:
//   len=<bytes> type=<request type> size=<dataSize> body=<hex of the data>
// and "closed" when the process manager's pipe ends. Writes "<file>.ready"
// once it listens.
#include "trelmo/trelmo.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string g_out;

void Append(const std::string &line)
{
    int fd = open(g_out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string l = line + "\n";
        (void)!write(fd, l.data(), l.size());
        close(fd);
    }
}

void OnRequest(int fd, TrelmoRequest *req)
{
    if (req == nullptr) {
        Append("closed");
        TrelmoClosePipe(fd);
        return;
    }
    uint32_t type = 0;
    uint64_t size = 0;
    std::string hex;
    if (req->len >= 16) {
        std::memcpy(&type, req->data, 4);
        std::memcpy(&size, req->data + 8, 8);
        static const char kHex[] = "0123456789abcdef";
        for (uint64_t i = 0; i < size && 16 + i < req->len; ++i) {
            hex += kHex[req->data[16 + i] >> 4];
            hex += kHex[req->data[16 + i] & 0xF];
        }
    }
    Append("len=" + std::to_string(req->len) + " type=" + std::to_string(type) + " size=" + std::to_string(size) +
           " body=" + hex);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    g_out = argv[2];
    TrelmoServerAttr attr{nullptr, OnRequest, 1000, 1, 0};
    if (TrelmoCreateServer(argv[1], &attr) < 0) {
        return 1;
    }
    int fd = open((g_out + ".ready").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    close(fd);
    for (;;) {
        pause();
    }
}
