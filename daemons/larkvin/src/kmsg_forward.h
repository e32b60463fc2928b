// Kernel log forwarding: parsing one "/dev/kmsg" record and handing it to
// the log client as a record of the kernel module.
#ifndef KMSG_FORWARD_H
#define KMSG_FORWARD_H

#include <cstddef>
#include <cstdint>

constexpr int kKernelModuleId = 23;
constexpr size_t kKmsgLine = 1024;

struct KmsgRecord {
    uint16_t priority;     // as read, before & 7
    uint64_t micros;
    char text[kKmsgLine];  // the forwarded text: "[%lu.%06lu] " and the unescaped message
};

// Parses one terminated record; false when it is dropped (numbers that
// overflow, an empty forwarded text).
bool ParseKmsgRecord(const char *record, size_t len, KmsgRecord *out);
// Unescapes "\xHH" sequences in place (at most 1025 input characters).
void UnescapeKmsgText(char *text);
// Hands a parsed record to the log client by its level.
void ForwardKmsgRecord(const KmsgRecord *rec);
// The whole program.
int LarkvinMain(int argc, char **argv);

#endif
