#include "scan_pages/scan_pages_ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "layout.h"
#include "scan_pages/scan_pages.h"

namespace scan_pages {

Memory::Memory(uint64_t size, uint8_t fill)
{
    fd_ = memfd_create("scan_pages_memory", 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return;
    }
    std::vector<uint8_t> chunk(1 << 20, fill);
    for (uint64_t at = 0; at < size; at += chunk.size()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
        if (pwrite(fd_, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            return;
        }
    }
}

Memory::~Memory()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string Memory::Path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_); }

std::vector<uint8_t> Memory::Read(uint64_t offset, uint64_t len) const
{
    std::vector<uint8_t> out(static_cast<size_t>(len));
    ssize_t n = pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

namespace {
bool MakeDirs(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string Hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}
} // namespace

bool Install(const std::string &root, const Layout &layout, const Memory &memory)
{
    std::ostringstream text;
    text << "memory " << memory.Path() << "\nbase " << Hex(layout.base) << "\nsize " << Hex(layout.size) << "\n";
    for (const Failure &f : layout.failures) text << "fail " << Hex(f.window) << " " << f.error << "\n";
    for (const Poison &p : layout.poisons) text << "poison " << Hex(p.address) << " " << p.code << "\n";
    if (!MakeDirs(root + "/etc/scan_pages") || !MakeDirs(root + "/proc") || !MakeDirs(root + "/dev")) {
        return false;
    }
    std::ofstream(root + "/etc/scan_pages/layout") << text.str();
    // The driver files exist as names; the model answers their calls.
    std::ofstream(root + SCAN_PAGES_TRANS_PATH).flush();
    std::ofstream(root + SCAN_PAGES_DEV_PATH).flush();
    std::string zones = root + SCAN_PAGES_ZONES_PATH;
    if (!MakeDirs(zones)) {
        return false;
    }
    for (const Zone &z : layout.zones) {
        std::string dir = zones + "/" + z.name;
        if (!MakeDirs(dir)) {
            return false;
        }
        for (const char *kind : {"buddy", "hugetlb"}) {
            std::vector<uint64_t> entries;
            for (const FreeBlock &b : z.blocks) {
                if (b.hugetlb == (kind[0] == 'h')) {
                    entries.push_back((b.start & ~0xFFFULL) | (b.units & 0xFFFU));
                }
            }
            std::ofstream f(dir + "/" + kind, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(entries.data()),
                    static_cast<std::streamsize>(entries.size() * sizeof(uint64_t)));
        }
    }
    return true;
}

uint64_t Translate(const Layout &layout, uint64_t value)
{
    uint8_t req[24];
    CutRequest(value & ((1ULL << 38) - 1), req);
    return layout.base + RequestValue(req);
}

} // namespace scan_pages
