// Parses arbitrary text as an element's shape text: never throws, never
// reads outside the text, and an accepted text gives one dimension per
// non-empty piece between the first and the last character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shape_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<int64_t> dims{1, 2, 3};
    const bool ok = aicpu::ParseShapeText(text, dims);
    if (!ok && !dims.empty()) {
        std::abort();
    }
    if (ok) {
        size_t pieces = 0;
        if (text.size() >= 2) {
            const std::string inner = text.substr(1, text.size() - 2);
            bool inPiece = false;
            for (char c : inner) {
                if (c == ',') {
                    inPiece = false;
                } else if (!inPiece) {
                    inPiece = true;
                    ++pieces;
                }
            }
        }
        if (dims.size() != pieces) {
            std::abort();
        }
        for (int64_t d : dims) {
            if (d < INT32_MIN || d > INT32_MAX) {
                std::abort();
            }
        }
    }
    return 0;
}
