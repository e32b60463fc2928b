// Parsers of the tester's outside text: numbers, CPU lists, row and address
// lists, error_addr lines.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "jorvask.h"

namespace {

// "0x" and hexadecimal digits, the whole text.
bool ReadHex(const char *text, size_t len, uint64_t *value)
{
    // At least one digit and at most 16 must follow "0x". Sixteen digits fill 64 bits exactly, so
    // the shift below cannot lose any.
    if (len < 3 || text[0] != '0' || text[1] != 'x' || len > 2 + 16) {
        return false;
    }
    uint64_t v = 0;
    for (size_t i = 2; i < len; i++) {
        char c = text[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) {
            return false;
        }
        v = (v << 4) | (uint64_t)d;
    }
    *value = v;
    return true;
}

size_t CountChar(const std::string &s, char c)
{
    size_t n = 0;
    for (char x : s) {
        n += (x == c);
    }
    return n;
}

} // namespace

// Takes decimal text only and leaves *value alone on failure. The '-' check is needed because
// strtoul accepts a sign and wraps "-1" to the largest value.
int ParseWholeNumber(const char *text, unsigned long *value)
{
    if (text == nullptr || text[0] == '\0' || strchr(text, '-') != nullptr) {
        return -1;
    }
    char *end = nullptr;
    // strtoul reports overflow through errno but does not clear it on success, so an old error
    // would otherwise be taken for a new one.
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        return -1;
    }
    *value = v;
    return 0;
}

// Adds the CPUs of a list to *set: "0-2,5" adds 0, 1, 2 and 5. The result is gathered in parsed
// first, so a bad item leaves *set unchanged.
int ParseCpuList(const char *text, long online, cpu_set_t *set)
{
    if (text == nullptr || text[0] == '\0' || set == nullptr) {
        return -1;
    }
    // Rejects blanks and '+', which strtoul would let through.
    for (const char *p = text; *p != '\0'; p++) {
        if (!(*p >= '0' && *p <= '9') && *p != '-' && *p != ',') {
            return -1;
        }
    }
    cpu_set_t parsed;
    CPU_ZERO(&parsed);
    std::string list = text;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        unsigned long lo = 0;
        unsigned long hi = 0;
        if (dash == std::string::npos) {
            // An empty item, as in "1,,2", fails here because ParseWholeNumber refuses empty text.
            if (ParseWholeNumber(item.c_str(), &lo) != 0) {
                return -1;
            }
            // The split is at the first dash, so "1-2-3" leaves "2-3" as the upper end, which
            // ParseWholeNumber refuses for its dash.
            hi = lo;
        } else if (ParseWholeNumber(item.substr(0, dash).c_str(), &lo) != 0 ||
                   ParseWholeNumber(item.substr(dash + 1).c_str(), &hi) != 0 || lo > hi) {
            return -1;
        }
        if (hi >= (unsigned long)online) {
            return -1;
        }
        // The second condition keeps CPU_SET inside the fixed-size set when more than CPU_SETSIZE
        // CPUs are online.
        for (unsigned long c = lo; c <= hi && c < CPU_SETSIZE; c++) {
            CPU_SET(c, &parsed);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    CPU_OR(set, set, &parsed);
    return 0;
}

// Returns 0 for acceptable text, 1 when it is too long and 2 for a foreign character. Only length
// and characters are judged; whether the items form addresses is left to ParseAddressItems.
int CheckAddressArg(const char *text)
{
    if (strlen(text) > JVK_ADDR_ARG_MAX) {
        return 1;
    }
    for (const char *p = text; *p != '\0'; p++) {
        char c = *p;
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                  c == 'X' || c == ',' || c == '-';
        if (!ok) {
            return 2;
        }
    }
    return 0;
}

// Gives one entry per comma-separated item, in order. Items that cannot be read stay in the result
// as kSkip, so callers have to check kind before using a or b. An empty list gives no entries.
std::vector<AddressItem> ParseAddressItems(const std::string &list)
{
    std::vector<AddressItem> items;
    if (list.empty()) {
        return items;
    }
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        AddressItem it = {AddressItem::kSkip, 0, 0};
        size_t dashes = CountChar(item, '-');
        if (dashes >= 2) {
            printf("Invalid address format \"%s\": more than one '-', skipping\n", item.c_str());
        } else if (dashes == 1) {
            size_t dash = item.find('-');
            // Both ends must parse before the kind changes; if only the first does, a is filled in
            // but the item remains kSkip.
            if (ReadHex(item.c_str(), dash, &it.a) && ReadHex(item.c_str() + dash + 1, item.size() - dash - 1, &it.b)) {
                it.kind = AddressItem::kRange;
            }
        } else if (ReadHex(item.c_str(), item.size(), &it.a)) {
            it.kind = AddressItem::kSingle;
        } else {
            printf("Invalid address: \"%s\", skipping\n", item.c_str());
        }
        items.push_back(it);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return items;
}

// Returns 1 for "free", 0 for a range and -1 for anything else; *range is written only for 0. The
// first address must be below the last, so "0x10-0x10" is refused.
int ParseErrorAddrLine(const char *line, TestRange *range)
{
    std::string text = line;
    // fgets keeps the line end, which would break both the comparison with "free" and the hex
    // parsing.
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) {
        text.resize(end);
    }
    if (text == "free") {
        return 1;
    }
    size_t dashes = CountChar(text, '-');
    if (dashes == 0) {
        printf("Invalid address format \"%s\": no '-', skipping\n", text.c_str());
        return -1;
    }
    if (dashes > 1) {
        printf("Invalid address format \"%s\": more than one '-', skipping\n", text.c_str());
        return -1;
    }
    size_t dash = text.find('-');
    uint64_t a = 0;
    uint64_t b = 0;
    if (!ReadHex(text.c_str(), dash, &a) || !ReadHex(text.c_str() + dash + 1, text.size() - dash - 1, &b) || a >= b) {
        return -1;
    }
    range->first = a;
    range->last = b;
    return 0;
}

// Collects ranges until the file ends, the limit is reached or a "free" line appears. Ranges read
// before "free" stay in the vector, and bad lines are passed over.
void ReadErrorAddrStream(FILE *f, std::vector<TestRange> *ranges, bool *free_flag)
{
    // The longest valid line is two 18-character addresses and a dash, 37 characters; with "\r\n"
    // it needs all 40 bytes including the terminator.
    char line[40];
    while (ranges->size() < JVK_MAX_RANGES && fgets(line, sizeof(line), f) != nullptr) {
        TestRange r = {0, 0};
        int kind = ParseErrorAddrLine(line, &r);
        if (kind == 1) {
            *free_flag = true;
            return;
        }
        if (kind == 0) {
            ranges->push_back(r);
        }
    }
}
