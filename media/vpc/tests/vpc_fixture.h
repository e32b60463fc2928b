// The channel layer over the picture processor's hardware module and its
// core model: the media stack, the hardware module, then "vpc"; user
// processes talk to "/dev/vpc" with records built byte by byte.
#ifndef MEDIA_VPC_TESTS_VPC_FIXTURE_H
#define MEDIA_VPC_TESTS_VPC_FIXTURE_H

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sim/user_fixed.h>

#include "quorlin_fixture.h"
#include "vpc.h"

namespace vpctest {

// A task record of a command (its encoded size): bytes in the process.
struct Rec {
    std::vector<uint8_t> bytes;
    explicit Rec(size_t n) : bytes(n, 0) {}
    template <typename T>
    void put(size_t off, T v) { memcpy(&bytes[off], &v, sizeof(T)); }
};

// A 32-byte picture descriptor in the process's memory, its strides the
// picture's sizes: its user address.
inline uint64_t put_desc(mediatest::UserProcess &p, uint64_t addr, u32 size, u32 w, u32 h, u32 fmt)
{
    Rec r(32);
    r.put<u64>(0, addr);
    r.put<u32>(8, size);
    r.put<u32>(12, w);
    r.put<u32>(16, h);
    r.put<u32>(20, w);
    r.put<u32>(24, h);
    r.put<u32>(28, fmt);
    uint8_t *d = p.alloc(32);
    memcpy(d, r.bytes.data(), 32);
    return (uint64_t)(uintptr_t)d;
}

// Pictures of a process in device 0's share-pool window, where the
// user-memory check accepts them: the test's memory mapped at fixed
// addresses from `base` up, a hole between buffers.
class SharePool {
public:
    explicit SharePool(uint64_t base) : base_(base) {}
    // `len` zeroed bytes mapped into `p`: their address (0 when the map
    // failed), the test sees them at *host.
    uint64_t map(mediatest::UserProcess &p, size_t len, uint8_t **host)
    {
        size_t size = (len + 4095) & ~(size_t)4095;
        mem_.emplace_back((uint8_t *)aligned_alloc(4096, size), &free);
        memset(mem_.back().get(), 0, size);
        uint64_t uva = base_ + next_;
        next_ += size + 4096;
        p.enter();
        if (sim_user_map_fixed(uva, mem_.back().get(), size) != 0)
            return 0;
        mapped_.push_back(uva);
        *host = mem_.back().get();
        return uva;
    }
    // Unmaps everything from `p` and frees the memory.
    void release(mediatest::UserProcess &p)
    {
        p.enter();
        for (uint64_t a : mapped_)
            sim_user_unmap_fixed(a);
        mapped_.clear();
        mem_.clear();
    }

private:
    uint64_t base_;
    uint64_t next_ = 0;
    std::vector<std::unique_ptr<uint8_t, decltype(&free)>> mem_;
    std::vector<uint64_t> mapped_;
};

class VpcTest : public quorlintest::QuorlinTest {
protected:
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        load("marlusk");
        if (load_vpc_)
            load("vpc");
    }
    // The record-module callbacks of "vpc" as the registry calls them.
    static cmpi_module_info *vpc_record() { return SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VPC); }

    // An ioctl whose record of `size` bytes lies in the process's memory.
    long raw_ioctl(mediatest::UserProcess &p, struct file *f, unsigned int cmd, const void *rec, size_t size)
    {
        uint8_t *&buf = scratch_[&p];
        if (!buf)
            buf = p.alloc(16384);
        p.enter();
        if (rec)
            memcpy(buf, rec, size);
        return sim_ioctl(f, cmd, (unsigned long)buf);
    }
    u32 io(mediatest::UserProcess &p, struct file *f, unsigned int cmd, const void *rec = nullptr, size_t size = 0)
    {
        return (u32)raw_ioctl(p, f, cmd, rec, size);
    }
    static vpc_chn_attr attr(u32 chn, u32 mode = 0, u32 qlen = 0)
    {
        vpc_chn_attr a = {};
        a.chn_id = chn;
        a.user_chn_id = chn + 100;
        a.chn_mode = mode;
        a.queue_len = qlen;
        return a;
    }
    u32 create(mediatest::UserProcess &p, struct file *f, u32 chn, u32 mode = 0, u32 qlen = 0)
    {
        vpc_chn_attr a = attr(chn, mode, qlen);
        return io(p, f, VPC_IOC_CREATE_CHN, &a, sizeof(a));
    }
    // The listing's line of channel `chn` as its numbers, empty when the
    // channel is neither reserved nor created.
    std::vector<u32> listing(u32 chn)
    {
        std::string text = read_file("/proc/umap/vpc");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            std::vector<u32> v;
            char *s = line.data();
            char *e = nullptr;
            while (*s) {
                unsigned long x = strtoul(s, &e, 10);
                if (e == s)
                    break;
                v.push_back((u32)x);
                s = e;
            }
            if (v.size() == 8 && v[1] == chn)
                return v;
        }
        return {};
    }

    bool load_vpc_ = true;
    std::map<mediatest::UserProcess *, uint8_t *> scratch_;
};

}  // namespace vpctest

#endif
