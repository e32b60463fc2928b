// Device-shared memory of a test process: pages mapped into the process at
// fixed addresses inside device d's share-pool window, where the user-memory
// check of the media common module accepts them. The test sees each buffer
// at its host pointer, the process and the engines at its user address.
#ifndef MEDIA_TESTSUPPORT_SHARE_POOL_H
#define MEDIA_TESTSUPPORT_SHARE_POOL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sim/user_fixed.h>

#include "engine_fixture.h"

namespace mediatest {

class SharePool {
public:
    // The window of device `dev` in a 64-bit process (16 GiB per device,
    // 16 TiB below the top of the user address space); buffers start 4 GiB
    // into it, above what the modules allocate there themselves.
    explicit SharePool(unsigned dev = 0)
        : base_((1ull << 47) - (1ull << 44) + (uint64_t)dev * (1ull << 34) + (1ull << 32))
    {
    }
    SharePool(const SharePool &) = delete;
    SharePool &operator=(const SharePool &) = delete;
    ~SharePool() { release(); }

    struct Buf {
        uint8_t *host = nullptr;
        uint64_t uva = 0;
    };
    // `len` zeroed bytes mapped into `p` (uva 0 when the map failed); a
    // hole of one page follows each buffer.
    Buf map(UserProcess &p, size_t len)
    {
        size_t size = (len + 4095) & ~(size_t)4095;
        if (size == 0)
            size = 4096;
        mem_.emplace_back((uint8_t *)aligned_alloc(4096, size), &free);
        memset(mem_.back().get(), 0, size);
        uint64_t uva = base_ + next_;
        next_ += size + 4096;
        p.enter();
        if (sim_user_map_fixed(uva, mem_.back().get(), size) != 0)
            return {};
        mapped_.push_back({&p, uva});
        return {mem_.back().get(), uva};
    }
    // Unmaps every buffer from its process and frees the memory; call it
    // before the processes go.
    void release()
    {
        for (const auto &m : mapped_) {
            m.first->enter();
            sim_user_unmap_fixed(m.second);
        }
        mapped_.clear();
        mem_.clear();
    }

private:
    uint64_t base_;
    uint64_t next_ = 0;
    std::vector<std::unique_ptr<uint8_t, decltype(&free)>> mem_;
    std::vector<std::pair<UserProcess *, uint64_t>> mapped_;
};

}  // namespace mediatest

#endif
