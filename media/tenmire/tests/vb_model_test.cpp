// Random operations on pools, blocks, user counts, empty-pool buffers and
// memory contexts, checked after each step against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "media_fixture.h"
#include "vb.h"

namespace {

#define TM(fn) SIM_EXPORT(fn)

// One block as the test expects it. user_held means the block's buffer is with the user, which
// happens only in empty pools. It is independent of cnt, so a block can be user-held and counted
// at the same time.
struct ModelBlk {
    u64 phys = 0;
    u64 buf_handle = 0;
    bool user_held = false;
    int cnt[VB_UID_MAX] = {};
    int total() const
    {
        int t = 0;
        for (int c : cnt)
            t += c;
        return t;
    }
};

// A block handle: pool id in bits 16-27 and a value of the id in the
// other bits (bits 0-15, then 28-31): the pool's first value plus the
// block index. Each pool of an id starts where the one before it ended,
// one value after its last block.
vb_blk_handle handle_of(u32 id, u32 first, u32 idx)
{
    // With id 3, first 0x12340 and idx 5, v is 0x12345. Its top bits give 1 << 28, the id gives 3
    // << 16, and the handle is 0x10032345.
    u32 v = first + idx;
    return ((v >> 16) << 28) | (id << 16) | (v & 0xFFFF);
}

// Each block index sits in exactly one of the two lists. free_list is a queue: blocks are taken
// from the front and returned at the back, and that order is what lets the test predict the exact
// handle of the next take. Blocks of a new empty pool start on busy_list, because their buffers
// are still with the user.
struct ModelPool {
    bool empty = false;
    u32 first = 0;  // handle value of block 0
    u32 blk_cnt = 0;
    u64 blk_size = 0;
    u64 base = 0;
    std::vector<ModelBlk> blks;
    std::list<u32> free_list, busy_list;
};

// The record's owner is file_store in the test, not this struct, so an entry can be dropped from
// files while the record lives on until the end.
struct ModelFile {
    media_mem_file *file;
    std::map<u64, std::pair<void *, u64>> bufs;  // shared address -> kernel address, length
    u64 total = 0;
};

class VbModelTest : public mediatest::MediaTest {
protected:
// decltype(&fn) takes only the pointer type from the declaration in vb.h. The null pointer carries
// that type to media_slot, so each call through the table is checked against the declared
// signature.
#define VB(s, fn) (media_slot(QM_ID_VB, s, static_cast<decltype(&fn)>(nullptr)))

    // An ASSERT that fails here returns from this helper only. The loop in the test stops because
    // its condition asks HasFatalFailure.
    void check_pool(u32 id, const ModelPool &m)
    {
        vb_pool_status st{};
        ASSERT_EQ(VB(VB_INQUIRE_POOL, vb_inquire_pool)(id, &st), 0);
        EXPECT_EQ(st.blk_cnt, m.blk_cnt);
        EXPECT_EQ(st.free_cnt, (u32)m.free_list.size());
        u32 held = 0;
        for (const ModelBlk &b : m.blks)
            held += m.empty && b.user_held;
        EXPECT_EQ(st.user_held_cnt, held);
        for (u32 i = 0; i < m.blk_cnt; i++) {
            // The handle is computed from the model instead of being kept from a take, so blocks
            // on the free list are queried too and must report zero counts.
            vb_blk_handle h = handle_of(id, m.first, i);
            const ModelBlk &b = m.blks[i];
            EXPECT_EQ(VB(VB_INQUIRE_TOTAL_USER_CNT, vb_inquire_total_user_cnt)(h), b.total()) << id << "/" << i;
            // Distinct users, not the sum of counts: with cnt[3] = 2 and cnt[4] = 1 the total is 3
            // and the users are 2.
            int users = 0;
            for (int c : b.cnt)
                users += c != 0;
            EXPECT_EQ(VB(VB_INQUIRE_USER_CNT, vb_inquire_user_cnt)(h), users);
            // While the user has the buffer, the model keeps the last address, or 0 before the
            // first attach, and the address is left out of the comparison.
            if (!m.empty || !b.user_held) {
                EXPECT_EQ(VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(h), b.phys);
            }
        }
    }
};

TEST_F(VbModelTest, ThousandsOfRandomOperationsMatchTheModel)
{
    // The fixed seed gives the same sequence on each run, so a failing step number can be
    // reproduced. pick needs n above zero, which is why each branch first checks that its
    // container is not empty.
    std::mt19937 rng(20190131);
    auto pick = [&](u32 n) { return (u32)(rng() % n); };
    std::map<u32, ModelPool> pools;
    std::vector<ModelFile> files;
    long live_start = sim_live_allocations();
    u64 next_user_buf = 0x100000;
    std::vector<media_mem_file *> file_store;
    // Entries survive the destroy of a pool. If id 0 had a pool of 4 blocks, the next pool on id 0
    // starts at value 5, and a 3-block pool there moves the entry on to 9.
    std::map<u32, u32> next_of;  // the first handle value of the next pool of an id
    auto first_value = [&](u32 id, u32 blk_cnt) {
        u32 v = next_of[id];
        next_of[id] = v + blk_cnt + 1;
        return v;
    };

    for (int step = 0; step < 8000 && !HasFatalFailure(); step++) {
        SCOPED_TRACE(step);
        // When 12 pools exist, ops 0 and 1 fail their own condition and fall through to the branch
        // for op <= 5, so they take a block instead. Other ops whose condition fails change
        // nothing, and the step only repeats the checks.
        u32 op = pick(15);
        if (op == 0 && pools.size() < 12) {  // kernel pool
            u32 cnt = 1 + pick(8);
            u64 size = 1 + pick(5000);
            u32 id;
            ASSERT_EQ(VB(VB_CREATE_POOL, vb_create_pool)(&id, cnt, size, "m", "b", 1, nullptr, 0), 0);
            ASSERT_EQ(pools.count(id), 0u);
            ModelPool m;
            m.blk_cnt = cnt;
            // Block sizes are rounded up to a multiple of 256: 1 becomes 256, 256 stays, 5000
            // becomes 5120.
            m.blk_size = (size + 255) & ~255ull;
            vb_pool_info pi{};
            pi.pool_id = id;
            ASSERT_EQ(VB(VB_GET_POOL_INFO, vb_get_pool_info)(&pi), 0);
            ASSERT_EQ(pi.blk_size, m.blk_size);
            // The base address cannot be predicted, so it is read from the module, and the block
            // addresses are derived from it.
            m.base = pi.base;
            m.blks.resize(cnt);
            for (u32 i = 0; i < cnt; i++) {
                m.blks[i].phys = m.base + i * m.blk_size;
                m.free_list.push_back(i);
            }
            // Ids are the lowest free ones.
            u32 expect = 0;
            while (pools.count(expect))
                expect++;
            EXPECT_EQ(id, expect);
            // first_value advances the id's counter, so it must run once for each pool created and
            // not for a refused one.
            m.first = first_value(id, cnt);
            pools[id] = m;
        } else if (op == 1 && pools.size() < 12) {  // empty pool
            vb_pool_request req{};
            req.blk_cnt = 1 + pick(6);
            req.blk_size = 4096;
            ASSERT_EQ(VB(VB_CREATE_EMPTY_POOL, vb_create_empty_pool)(&req), 0);
            ModelPool m;
            m.empty = true;
            m.blk_cnt = req.blk_cnt;
            m.blks.resize(req.blk_cnt);
            for (u32 i = 0; i < req.blk_cnt; i++) {
                m.blks[i].user_held = true;
                m.busy_list.push_back(i);
            }
            m.first = first_value(req.pool_id, req.blk_cnt);
            pools[req.pool_id] = m;
        } else if (op == 2 && !pools.empty()) {  // destroy
            auto it = std::next(pools.begin(), pick((u32)pools.size()));
            u32 id = it->first;
            // A counted block is in use, and so is a block of an empty
            // pool whose buffer is in the pool and not on its free list.
            bool busy = false;
            // Blocks on the free list have no counts, so scanning busy_list is enough. A user-held
            // block without counts does not keep the pool.
            for (u32 i : it->second.busy_list)
                busy |= it->second.blks[i].total() > 0 || (it->second.empty && !it->second.blks[i].user_held);
            int r = it->second.empty ? VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&id)
                                     : VB(VB_DESTROY_POOL, vb_destroy_pool)(id);
            if (busy) {
                EXPECT_EQ((u32)r, VB_ERR_NOT_PERM);
                // The refused pool stays in the model, so the next step that reaches check_pool
                // shows whether the refusal left it unchanged.
                continue;
            }
            EXPECT_EQ(r, 0);
            pools.erase(it);
            // id was copied before the erase, since the iterator may no longer be read here.
            EXPECT_EQ(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(id), 0);
        } else if (op <= 5 && !pools.empty()) {  // take a block
            auto it = std::next(pools.begin(), pick((u32)pools.size()));
            ModelPool &m = it->second;
            u32 uid = pick(VB_UID_MAX);
            vb_blk_handle h = VB(VB_GET_BLK_BY_POOL_ID, vb_get_blk_by_pool_id)(it->first, uid);
            if (m.free_list.empty()) {
                EXPECT_EQ(h, VB_INVALID_HANDLE);
                continue;
            }
            u32 idx = m.free_list.front();
            // The whole handle is compared, which checks the pool id, the start value for this use
            // of the id, and the queue order of the free list.
            ASSERT_EQ(h, handle_of(it->first, m.first, idx));
            m.free_list.pop_front();
            m.busy_list.push_back(idx);
            m.blks[idx].cnt[uid]++;
        } else if (op <= 8 && !pools.empty()) {  // add, sub or put a held block
            auto it = std::next(pools.begin(), pick((u32)pools.size()));
            ModelPool &m = it->second;
            std::vector<u32> held;
            // Blocks that are busy only because the user holds their buffer are skipped; op 14 is
            // the branch that adds counts to those.
            for (u32 i : m.busy_list)
                if (m.blks[i].total() > 0)
                    held.push_back(i);
            if (held.empty())
                continue;
            u32 idx = held[pick((u32)held.size())];
            ModelBlk &b = m.blks[idx];
            u32 uid = pick(VB_UID_MAX);
            if (op == 6) {
                ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(it->first, b.phys, uid), 0);
                b.cnt[uid]++;
            } else if (op == 7) {
                int r = VB(VB_USER_SUB, vb_user_sub)(it->first, b.phys, uid);
                // The count belongs to one uid. Taking from a uid with no count is refused even
                // though other uids still count the block.
                if (b.cnt[uid] == 0) {
                    EXPECT_EQ((u32)r, VB_ERR_ILLEGAL_PARAM);
                    continue;
                }
                b.cnt[uid]--;
                if (b.total() > 0) {
                    EXPECT_EQ(r, 0);
                } else if (m.empty && uid == VB_UID_USER) {
                    // The return value 1 marks that the last count was dropped by the user's own
                    // uid. The buffer then goes to the user, and the block stays on busy_list.
                    EXPECT_EQ(r, 1);
                    b.user_held = true;
                } else if (b.user_held) {
                    EXPECT_EQ(r, 0);  // the buffer stays with the user
                } else {
                    EXPECT_EQ(r, 0);
                    m.busy_list.remove(idx);
                    m.free_list.push_back(idx);
                }
            } else {
                ASSERT_EQ(VB(VB_PUT_BLK, vb_put_blk)(it->first, b.phys), 0);
                // A put clears the counts of all uids in one call, unlike vb_user_sub, which takes
                // one count from one uid.
                memset(b.cnt, 0, sizeof(b.cnt));
                if (!b.user_held) {
                    m.busy_list.remove(idx);
                    m.free_list.push_back(idx);
                }
            }
        } else if (op == 9 && !pools.empty()) {  // attach a user buffer
            auto it = std::next(pools.begin(), pick((u32)pools.size()));
            ModelPool &m = it->second;
            vb_pool_buf buf{};
            buf.pool_id = it->first;
            buf.phys = next_user_buf;
            // Derived from the address, so each attached buffer has its own value: 0x100000 gives
            // 0x100 and 0x101000 gives 0x101. The detach branch can then tell whether it got the
            // right buffer.
            buf.buf_handle = next_user_buf >> 12;
            int r = VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf);
            if (!m.empty) {
                EXPECT_EQ((u32)r, VB_ERR_NOT_PERM);
                continue;
            }
            // The buffer goes to the first busy block that the user holds and nobody counts. A
            // counted one is passed over, because its old buffer is still in use.
            auto held = std::find_if(m.busy_list.begin(), m.busy_list.end(),
                                     [&](u32 i) { return m.blks[i].user_held && m.blks[i].total() == 0; });
            if (held == m.busy_list.end()) {
                EXPECT_EQ((u32)r, VB_ERR_UNEXIST);
                continue;
            }
            ASSERT_EQ(r, 0);
            // Advanced only after success, so no address is attached twice.
            next_user_buf += 0x1000;
            ModelBlk &b = m.blks[*held];
            b.phys = buf.phys;
            b.buf_handle = buf.buf_handle;
            b.user_held = false;
            m.free_list.push_back(*held);
            // Erased last, because the lines above still read the block index through held.
            m.busy_list.erase(held);
        } else if (op == 10 && !pools.empty()) {  // detach a user buffer
            auto it = std::next(pools.begin(), pick((u32)pools.size()));
            ModelPool &m = it->second;
            if (!m.empty)
                continue;
            vb_pool_buf buf{};
            buf.pool_id = it->first;
            int r = VB(VB_GET_POOL_BUF, vb_get_pool_buf)(&buf);
            if (m.free_list.empty()) {
                EXPECT_EQ((u32)r, VB_ERR_ILLEGAL_PARAM);
                continue;
            }
            ASSERT_EQ(r, 0);
            u32 idx = m.free_list.front();
            EXPECT_EQ(buf.phys, m.blks[idx].phys);
            EXPECT_EQ(buf.buf_handle, m.blks[idx].buf_handle);
            m.blks[idx].user_held = true;
            m.free_list.pop_front();
            m.busy_list.push_back(idx);
        } else if (op == 11 && files.size() < 4) {  // a memory context
            auto *f = new media_mem_file{};
            file_store.push_back(f);
            ASSERT_EQ(TM(media_mem_file_init)(f, (u32)TM(osal_get_current_tgid)(), (u32)files.size(), 5), 0);
            files.push_back({f, {}, 0});
        } else if (op == 12 && !files.empty()) {  // allocate, write, read back
            ModelFile &mf = files[pick((u32)files.size())];
            u64 len = 4096ull * (1 + pick(3));
            u64 uva = 0;
            void *kva = nullptr;
            ASSERT_EQ(TM(media_mem_malloc_)(mf.file, "m", "b", len, 0, &uva, &kva, 0, "model"), 0);
            u32 stamp = (u32)step;
            // The stamp goes through the process's address into the last four bytes and is read
            // back through the kernel address. This shows that both reach the same memory up to
            // the end of the length.
            ASSERT_EQ(sim_user_write((void *)(uva + len - 4), &stamp, 4), 4u);
            EXPECT_EQ(memcmp((char *)kva + len - 4, &stamp, 4), 0);
            mf.bufs[uva] = {kva, len};
            mf.total += len;
        } else if (op == 13 && !files.empty()) {  // free one, or end the context
            u32 fi = pick((u32)files.size());
            ModelFile &mf = files[fi];
            if (mf.bufs.empty()) {
                TM(media_mem_file_uninit)(mf.file);
                // mf refers to an element of files and must not be used after this erase; the
                // continue leaves the step at once. The record itself stays in file_store.
                files.erase(files.begin() + fi);
                continue;
            }
            auto b = mf.bufs.begin();
            TM(media_mem_free_)(mf.file, b->second.second, b->first, b->second.first, "model");
            mf.total -= b->second.second;
            mf.bufs.erase(b);
        } else if (op == 14 && !pools.empty()) {  // an engine counts a buffer of an empty pool
            auto it = std::next(pools.begin(), pick((u32)pools.size()));
            ModelPool &m = it->second;
            if (!m.empty)
                continue;
            u32 idx = pick(m.blk_cnt);
            ModelBlk &b = m.blks[idx];
            if (!b.phys)
                continue;  // no buffer was ever attached
            u32 uid = pick(VB_UID_MAX);
            int r = VB(VB_USER_ADD, vb_user_add)(it->first, b.phys, uid);
            bool on_free = std::find(m.free_list.begin(), m.free_list.end(), idx) != m.free_list.end();
            if (on_free) {
                EXPECT_EQ((u32)r, VB_ERR_ILLEGAL_PARAM) << "a free block is not counted";
                continue;
            }
            ASSERT_EQ(r, 0);
            // user_held is left as it was, so a detached buffer can now be both user-held and
            // counted. The destroy, sub, put and attach branches each have a case for that state.
            b.cnt[uid]++;
        }
        for (auto &[id, m] : pools)
            check_pool(id, m);
        for (ModelFile &mf : files)
            EXPECT_EQ(mf.file->total, mf.total);
    }

    // Everything given back: the counts first, then the pools.
    for (auto &[id, m] : pools) {
        for (ModelBlk &b : m.blks) {
            // In the model, a busy block that the user does not hold has a count. Once the counted
            // blocks are put, nothing is in use and each destroy must succeed, for empty pools
            // too.
            if (b.total() > 0) {
                EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, b.phys), 0);
            }
        }
        EXPECT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0) << id;
    }
    for (ModelFile &mf : files) {
        for (auto &[uva, b] : mf.bufs)
            TM(media_mem_free_)(mf.file, b.second, uva, b.first, "model");
        TM(media_mem_file_uninit)(mf.file);
    }
    for (auto *f : file_store)
        delete f;
    // Compared only after pools and contexts are gone, against the number taken before the first
    // step, so anything the operations left allocated shows up here.
    EXPECT_EQ(sim_live_allocations(), live_start);
    unload_stack();
    sim_reset();  // a share alias still alive here would be reported
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

}  // namespace
