// The device kernel's log buffer as it arrives with a dump: the legacy
// record layout or the Linux 5.10 ring (descriptor, info and text-data
// rings), one "kernel.log" line per message; anything that cannot be
// decoded is kept whole as "kernel_log.bin".
#include "bbox_parse.h"

namespace {

constexpr uint32_t kLineMax = 1024;
constexpr uint64_t kLegacyMagicAt = 0x1020;
constexpr uint64_t kRingMagicAt = 0x1060;
constexpr uint64_t kRecHead = 16;
constexpr uint64_t kDescSize = 24;
constexpr uint64_t kInfoSize = 88;
constexpr uint32_t kRingBitsMax = 32;

enum DescState { kReserved = 0, kCommitted = 1, kFinalized = 2, kReusable = 3 };

struct Ring {
    const uint8_t *desc;
    const uint8_t *info;
    const uint8_t *text;
    uint64_t count;
    uint64_t textSize;
};

DescState StateOf(const Ring &r, uint64_t idx) { return static_cast<DescState>(BboxLe(r.desc + kDescSize * idx, 8) >> 62); }

// The text of one finalized record; false when the record has no usable
// text block (it is skipped).
bool RecordText(const Ring &r, uint64_t idx, uint16_t textLen, const char **text)
{
    const uint8_t *d = r.desc + kDescSize * idx;
    uint64_t begin = BboxLe(d + 8, 8);
    uint64_t next = BboxLe(d + 16, 8);
    if ((begin & 1) != 0 && (next & 1) != 0) {
        *text = "";
        return begin == 3 && next == 3 && textLen == 0;
    }
    uint64_t start = 0;
    uint64_t len = 0;
    if (begin / r.textSize == next / r.textSize && begin < next) {
        start = begin % r.textSize;
        len = next - begin;
    } else if (next / r.textSize == begin / r.textSize + 1) {
        len = next % r.textSize;
    } else {
        return false;
    }
    if (len < 8 || len - 8 < textLen) {
        return false;
    }
    *text = reinterpret_cast<const char *>(r.text + start + 8);
    return true;
}

} // namespace

int BboxSaveKlogLine(const char *text, uint32_t textLen, uint64_t usec, const char *logPath)
{
    if (logPath == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return -1;
    }
    char line[kLineMax];
    int n = snprintf(line, sizeof(line), "[%5llu.%06llu] ", static_cast<unsigned long long>(usec / 1000000),
                     static_cast<unsigned long long>(usec % 1000000));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(line) - 1) {
        BBOX_ERR("snprintf_s failed.");
        return -1;
    }
    // At most 1022 bytes of line before its line feed.
    size_t room = kLineMax - 2 - static_cast<size_t>(n);
    size_t t = strnlen(text, textLen < room ? textLen : room);
    memcpy(line + n, text, t);
    size_t total = static_cast<size_t>(n) + t;
    line[total++] = '\n';
    int w = BboxSaveLogFile(logPath, "kernel.log", line, static_cast<uint32_t>(total), 1);
    if (w < 0 || (w > 0 && static_cast<size_t>(w) != total)) {
        return -1;
    }
    return static_cast<int>(total);
}

int BboxParseKlog(const uint8_t *buffer, uint32_t length, const char *logPath)
{
    if (buffer == nullptr || logPath == nullptr || length < kBboxKlogArea) {
        return -1;
    }
    uint64_t l = length - kBboxKlogArea;
    if (l == 0) {
        BBOX_ERR("Invalid parameter [length](%llu).", static_cast<unsigned long long>(l));
        return -1;
    }
    uint64_t start = BboxLe(buffer + 0x1000, 8);
    uint64_t end = BboxLe(buffer + 0x1008, 8);
    uint64_t size = BboxLe(buffer + 0x1018, 8);
    if (size < kRecHead || size > l || start > l || end > l || start == end) {
        BBOX_WARN("invalid param, log_start[0x%llx], log_end[0x%llx], buf_size[0x%llx], length[0x%llx]",
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(l));
        BBOX_WARN("check klog msg failed.");
        return -1;
    }
    const uint8_t *log = buffer + kBboxKlogArea;
    if (BboxLe(log + 8, 2) == 0) {
        BBOX_ERR("bad message length at offset 0.");
        return -1;
    }
    uint64_t pos = start;
    uint64_t consumed = 0;
    for (;;) {
        if (consumed > size - kRecHead || pos > size - kRecHead) {
            return 0;
        }
        uint64_t recLen = BboxLe(log + pos + 8, 2);
        uint64_t textLen = BboxLe(log + pos + 10, 2);
        if (recLen > size - consumed || recLen > size - pos) {
            return 0;
        }
        if (recLen != 0) {
            if (textLen + kRecHead > recLen) {
                BBOX_ERR("invalid param, msg length[%u], text length[%u].", static_cast<unsigned>(recLen),
                         static_cast<unsigned>(textLen));
                BBOX_ERR("msg dump failed. ret [%d]", -1);
                return -1;
            }
            const char *text = reinterpret_cast<const char *>(log + pos + kRecHead);
            if (textLen != 0 && text[0] != '\0' &&
                BboxSaveKlogLine(text, static_cast<uint32_t>(textLen), BboxLe(log + pos, 8) / 1000, logPath) < 0) {
                BBOX_ERR("msg dump failed. ret [%d]", -1);
                return -1;
            }
            consumed += recLen;
        }
        uint64_t next = (recLen == 0 || pos + recLen > size - kRecHead) ? 0 : pos + recLen;
        if (next == end) {
            return 0;
        }
        // A zero record at the start would send the walk round forever.
        if (next == start || next > size || (recLen == 0 && pos == 0)) {
            BBOX_ERR("get bad klog next head [%llu]", static_cast<unsigned long long>(next));
            return -1;
        }
        pos = next;
    }
}

int BboxParseRbLog(const uint8_t *buffer, uint32_t length, const char *logPath)
{
    if (buffer == nullptr || logPath == nullptr || length < kBboxKlogArea) {
        return -1;
    }
    uint64_t l = length - kBboxKlogArea;
    uint32_t bits = static_cast<uint32_t>(BboxLe(buffer + 0x1000, 4));
    uint32_t textBits = static_cast<uint32_t>(BboxLe(buffer + 0x1028, 4));
    uint64_t need = UINT64_MAX;
    if (bits < kRingBitsMax && textBits < kRingBitsMax) {
        need = (1ULL << textBits) + (1ULL << bits) * (kInfoSize + kDescSize);
    }
    if (need > l) {
        BBOX_WARN("Invalid param, msg length[%u], text length[%u].", static_cast<unsigned>(l),
                  static_cast<unsigned>(need));
        return -1;
    }
    const uint8_t *area = buffer + kBboxKlogArea;
    Ring r{area, area + (1ULL << bits) * kDescSize, area + (1ULL << bits) * (kDescSize + kInfoSize), 1ULL << bits,
           1ULL << textBits};
    uint64_t head = BboxLe(buffer + 0x1018, 8);
    uint64_t tail = BboxLe(buffer + 0x1020, 8);
    // The oldest committed or finalized record from the tail on; at most one
    // turn of the ring is looked at.
    bool found = false;
    uint64_t id = tail;
    for (uint64_t k = 0; k <= r.count; k++, id++) {
        DescState s = StateOf(r, id % r.count);
        if (s == kCommitted || s == kFinalized) {
            found = true;
            break;
        }
        if (id == head) {
            break;
        }
    }
    if (!found) {
        BBOX_WARN("Prink in using, kernel log incorrect, try export again.");
        return 0;
    }
    uint64_t seq = BboxLe(r.info + kInfoSize * (id % r.count), 8);
    uint64_t written = 0;
    while (written < need) {
        uint64_t idx = seq % r.count;
        DescState s = StateOf(r, idx);
        const uint8_t *info = r.info + kInfoSize * idx;
        if (s == kReserved || s == kCommitted || BboxLe(info, 8) != seq) {
            break;
        }
        if (s == kFinalized) {
            uint16_t textLen = static_cast<uint16_t>(BboxLe(info + 16, 2));
            const char *text = nullptr;
            if (RecordText(r, idx, textLen, &text) && textLen != 0 && text[0] != '\0') {
                // A line holds at most 1024 bytes of text.
                uint32_t n = textLen < kLineMax ? textLen : kLineMax;
                int w = BboxSaveKlogLine(text, n, BboxLe(info + 8, 8) / 1000, logPath);
                if (w > 0) {
                    written += static_cast<uint64_t>(w);
                }
            }
        }
        seq++;
    }
    return 0;
}

int BboxParseKernelLog(const uint8_t *buffer, uint32_t length, const char *logPath)
{
    if (!BboxHaveBufferAndPath(buffer, logPath)) {
        return -1;
    }
    if (length <= kBboxKlogArea) {
        BBOX_ERR("Invalid parameter [len](%u).", length);
        return -1;
    }
    int r = -1;
    if (BboxLe(buffer + kLegacyMagicAt, 8) == kBboxKlogMagic) {
        r = BboxParseKlog(buffer, length, logPath);
    } else if (BboxLe(buffer + kRingMagicAt, 8) == kBboxKlogMagic) {
        r = BboxParseRbLog(buffer, length, logPath);
    }
    if (r != 0) {
        BBOX_WARN("failed to parse klog struct, the klog message may not save completely.");
        if (BboxSaveLogFile(logPath, "kernel_log.bin", buffer, length, 0) < 0) {
            BBOX_ERR("failed to save klog info into file %s", "kernel_log.bin");
        }
    }
    return 0;
}
