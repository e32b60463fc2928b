// The channel layer's services under test: the stack with "vpc" loaded, a
// user process whose pictures live in device 0's share-pool window (where
// the user-memory check accepts them), crop task records, the proc text.
#ifndef MEDIA_VPC_TESTS_VPC_SERVICES_FIXTURE_H
#define MEDIA_VPC_TESTS_VPC_SERVICES_FIXTURE_H

#include <memory>
#include <utility>
#include <vector>

#include <sim/user_fixed.h>

#include "vpc_fixture.h"
// After the test framework's headers.
#include "vpc_proc.h"
#include "vpc_stat.h"

namespace vpctest {

class VpcServicesBase : public VpcTest {
protected:
    void SetUp() override
    {
        VpcTest::SetUp();
        if (HasFatalFailure())
            return;
        proc_ = std::make_unique<mediatest::UserProcess>("vpc_user");
    }
    void TearDown() override
    {
        if (proc_) {
            proc_->enter();
            for (uint64_t uva : pool_uva_)
                sim_user_unmap_fixed(uva);
        }
        for (auto &m : also_mapped_) {
            m.first->enter();
            sim_user_unmap_fixed(m.second);
        }
        also_mapped_.clear();
        proc_.reset();
        pool_mem_.clear();
        VpcTest::TearDown();
    }
    // `len` bytes of the process's media memory: the test's view and the
    // process's address (also mapped at that address in `also`, a process
    // that outlives the test's tear-down).
    std::pair<uint8_t *, uint64_t> pool(size_t len, mediatest::UserProcess *also = nullptr)
    {
        size_t size = (len + 4095) & ~(size_t)4095;
        pool_mem_.emplace_back((uint8_t *)aligned_alloc(4096, size), &free);
        memset(pool_mem_.back().get(), 0, size);
        uint64_t uva = kPool + pool_next_;
        pool_next_ += size + 4096;
        proc_->enter();
        EXPECT_EQ(sim_user_map_fixed(uva, pool_mem_.back().get(), size), 0);
        pool_uva_.push_back(uva);
        if (also) {
            also->enter();
            EXPECT_EQ(sim_user_map_fixed(uva, pool_mem_.back().get(), size), 0);
            also_mapped_.push_back({also, uva});
        }
        return {pool_mem_.back().get(), uva};
    }
    // A yuv400 picture descriptor in the process's memory.
    uint64_t desc(uint64_t addr, u32 w, u32 h, mediatest::UserProcess *in = nullptr)
    {
        uint8_t *d = (in ? in : proc_.get())->alloc(32);
        Rec r(32);
        r.put<u64>(0, addr);
        r.put<u32>(8, w * h);
        r.put<u32>(12, w);
        r.put<u32>(16, h);
        r.put<u32>(20, w);
        r.put<u32>(24, h);
        r.put<u32>(28, 0);
        memcpy(d, r.bytes.data(), 32);
        return (uint64_t)(uintptr_t)d;
    }
    // The record of a crop of the top-left cw x ch of a w x h picture,
    // waiting without limit; its task id goes to `id`.
    Rec crop_record(uint64_t in, u32 w, u32 h, uint64_t out, u32 cw, u32 ch, u32 *id,
                    mediatest::UserProcess *by = nullptr)
    {
        Rec r(VPC_TASK_RECORD_SIZE);
        r.put<u32>(0x0, 1);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)id);
        r.put<s32>(0x10, -1);
        r.put<u32>(0x14, 1);
        r.put<u64>(0x18, desc(in, w, h, by));
        r.put<u64>(0x20, desc(out, cw, ch, by));
        r.put<u32>(0x828, cw);
        r.put<u32>(0x82C, ch);
        r.put<u16>(0x1820, (u16)cw);
        r.put<u16>(0x1822, (u16)ch);
        return r;
    }
    // What the proc entry shows from its first section on.
    std::string proc_text()
    {
        std::string t = read_file("/proc/umap/vpc");
        size_t at = t.find("\n VPC PROC\n\n");
        return at == std::string::npos ? t : t.substr(at);
    }

    static constexpr uint64_t kPool = (1ull << 47) - (1ull << 44);
    uint64_t pool_next_ = 1ull << 32;
    std::vector<std::unique_ptr<uint8_t, decltype(&free)>> pool_mem_;
    std::vector<uint64_t> pool_uva_;
    std::vector<std::pair<mediatest::UserProcess *, uint64_t>> also_mapped_;
    std::unique_ptr<mediatest::UserProcess> proc_;
};

}  // namespace vpctest

#endif
