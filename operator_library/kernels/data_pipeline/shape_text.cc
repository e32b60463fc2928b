// Parsing of element shape texts; never throws, never reads outside the text.
#include "shape_text.h"

#include <cerrno>
#include <cstdlib>

namespace aicpu {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One piece: optional blanks, an optional sign, at least one digit,
// optional blanks, nothing else.
bool ParsePiece(const std::string &piece, int64_t &value)
{
    size_t begin = 0;
    size_t end = piece.size();
    while (begin < end && IsBlank(piece[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(piece[end - 1])) {
        --end;
    }
    size_t digits = begin;
    if (digits < end && (piece[digits] == '-' || piece[digits] == '+')) {
        ++digits;
    }
    if (digits == end) {
        return false;
    }
    for (size_t i = digits; i < end; ++i) {
        if (piece[i] < '0' || piece[i] > '9') {
            return false;
        }
    }
    const std::string number = piece.substr(begin, end - begin);
    errno = 0;
    const long long parsed = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    value = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint64_t>(parsed)));
    return true;
}

} // namespace

bool ParseShapeText(const std::string &text, std::vector<int64_t> &dims)
{
    dims.clear();
    const std::string shape = text.empty() ? std::string("[]") : text;
    if (shape.size() < 2) {
        return false;
    }
    const std::string inner = shape.substr(1, shape.size() - 2);
    size_t pos = 0;
    while (pos < inner.size()) {
        if (inner[pos] == ',') {
            ++pos;
            continue;
        }
        size_t next = inner.find(',', pos);
        if (next == std::string::npos) {
            next = inner.size();
        }
        int64_t value = 0;
        if (!ParsePiece(inner.substr(pos, next - pos), value)) {
            dims.clear();
            return false;
        }
        dims.push_back(value);
        pos = next;
    }
    return true;
}

} // namespace aicpu
