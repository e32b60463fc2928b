#ifndef SCAN_PAGES_LAYOUT_H
#define SCAN_PAGES_LAYOUT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace scan_pages {

// What the model reads back from the layout file.
struct ModelLayout {
    std::string memory;
    uint64_t base = 0;
    uint64_t size = 0;
    struct WindowFailure {
        uint64_t window;
        int error;
    };
    std::vector<WindowFailure> failures;
    struct PoisonPage {
        uint64_t page;  // 4 KiB aligned physical address
        int code;
    };
    std::vector<PoisonPage> poisons;
};

bool ParseLayout(const std::string &text, ModelLayout *out);
int ErrnoByName(const std::string &name);  // 0 when unknown
std::string RootDir();                      // TORVEL_ROOT without a trailing "/"
uint64_t RequestValue(const uint8_t request[24]);
void CutRequest(uint64_t value, uint8_t request[24]);

} // namespace scan_pages

#endif
