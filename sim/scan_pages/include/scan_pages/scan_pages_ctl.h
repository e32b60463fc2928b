// Test-control side of the page-scan model.
#ifndef SCAN_PAGES_CTL_H
#define SCAN_PAGES_CTL_H

#include <stdint.h>

#include <string>
#include <vector>

namespace scan_pages {

struct FreeBlock {
    uint64_t start;
    uint32_t units;  // of 2 MiB
    bool hugetlb;
};

struct Zone {
    std::string name;
    std::vector<FreeBlock> blocks;
};

struct Failure {
    uint64_t window;
    std::string error;  // "EAGAIN", "ENOMEM", "EBUSY", "EINVAL", "EHWPOISON"
};

struct Poison {
    uint64_t address;
    int code;
};

struct Layout {
    uint64_t base = 0;
    uint64_t size = 0;
    std::vector<Zone> zones;
    std::vector<Failure> failures;
    std::vector<Poison> poisons;
};

// Physical memory for a layout: a memfd of layout.size bytes owned by the
// calling process, filled with the given byte.
class Memory {
public:
    explicit Memory(uint64_t size, uint8_t fill);
    ~Memory();
    Memory(const Memory &) = delete;
    Memory &operator=(const Memory &) = delete;
    int fd() const { return fd_; }
    // The path other processes open it by.
    std::string Path() const;
    std::vector<uint8_t> Read(uint64_t offset, uint64_t len) const;

private:
    int fd_ = -1;
};

// Writes the layout file and the zones' free-block files under root.
bool Install(const std::string &root, const Layout &layout, const Memory &memory);

// The physical address the model answers for a value cut into a request.
uint64_t Translate(const Layout &layout, uint64_t value);

} // namespace scan_pages

#endif
