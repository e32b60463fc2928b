// Channel scheduler frame and registration: lifecycle callbacks, the proc
// listing against a Python-formatted golden, core and channel registration
// edge cases, the look-ups, and the schedule table's queues against a
// reference model over random sequences.
#include <cstdio>
#include <deque>
#include <random>

#include "zl_fixture.h"

using namespace zltest;

namespace {

std::string run_golden(const std::string &spec)
{
    std::string cmd = std::string("/usr/bin/python3 ") + CHNL_PROC_GOLDEN + " '" + spec + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class ChnlReg : public ZelbrinTest {};

TEST_F(ChnlReg, LifecycleCallbacks)
{
    cmpi_module_info *rec = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_CHNL);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "chnl");
    EXPECT_EQ(rec->pfn_get_ver_magic(), 20190131);
    EXPECT_EQ(rec->pfn_init(nullptr), 0) << "started again";
    EXPECT_TRUE(logged("chnl has been started. "));
    Engine *e = add_engine(0x20, 0, 1);
    int st = 0;
    rec->pfn_query_state(&st);
    EXPECT_EQ(st, 34) << "scheduling is on";
    rec->pfn_notify(17);
    rec->pfn_query_state(&st);
    EXPECT_EQ(st, 17) << "stopped and every core idle";
    EXPECT_EQ(e->ctx->sched_on, 0u);
    EXPECT_EQ((u32)rec->pfn_init(nullptr), CHNL_ERR_NOT_PERM);
    EXPECT_TRUE(logged("chnl is been stopping now. "));
    rec->pfn_exit();
    EXPECT_EQ(rec->pfn_init(nullptr), 0);
    rec->pfn_exit();
    sim_printk_clear();
    rec->pfn_exit();
    EXPECT_TRUE(logged("chnl has been stopped"));

    int refs = sim_module_refcount("zelbrin");
    rec->pfn_module_ref_ctrl(1);
    EXPECT_EQ(sim_module_refcount("zelbrin"), refs) << "no reference held";
    rec->pfn_module_ref_ctrl(0);
    EXPECT_EQ(sim_module_refcount("zelbrin"), refs + 1);
    rec->pfn_module_ref_ctrl(1);
    EXPECT_EQ(sim_module_refcount("zelbrin"), refs);
    rec->pfn_module_ref_ctrl(5);
    EXPECT_TRUE(logged("unsupport operate 5"));
}

TEST_F(ChnlReg, ProcListingMatchesItsGolden)
{
    EXPECT_EQ(proc(), run_golden("[]"));
    Engine *j = add_engine(0x20, 0, 2);
    Engine *v = add_engine(0x100, 0, 3, 513, false);
    g_allow_unlocked = true;
    EXPECT_EQ(CH(CHNL_ENABLE_VPU, chnl_enable_vpu)(v->ctx, 1), 0);
    g_allow_unlocked = false;
    EXPECT_EQ(CH(CHNL_SWITCH_VPU, chnl_switch_vpu)(0, 8, 0, 2), 0u);
    EXPECT_EQ(CH(CHNL_VPU_CALC_INIT, chnl_vpu_calc_init)(8, 0, 3, 1), 0);
    std::string spec =
        "[{\"dev\":0,\"idx\":0,\"vpu_num\":2,\"listed\":true,\"rows\":["
        "[0,\"JPEGD_0\",0,1,1,0,0,0,0,0,0,0,0,0,0,0],[1,\"JPEGD_1\",0,1,1,0,0,0,0,0,0,0,0,0,0,0]]},"
        "{\"dev\":0,\"idx\":1,\"vpu_num\":3,\"listed\":true,\"rows\":["
        "[0,\"VPC_0\",0,0,1,3,0,0,0,0,0,0,0,0,0,0],[1,\"VPC_1\",0,1,1,0,0,0,0,0,0,0,0,0,0,0],"
        "[2,\"VPC_2\",0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}]";
    EXPECT_EQ(proc(), run_golden(spec));

    // A core set registered again with another core count keeps its
    // reservation record, which then no longer matches: only the
    // scheduler line is listed.
    remove_engine(j);
    add_engine(0x20, 0, 1);
    spec = "[{\"dev\":0,\"idx\":0,\"vpu_num\":1,\"listed\":false,\"rows\":[]},"
           "{\"dev\":0,\"idx\":1,\"vpu_num\":3,\"listed\":true,\"rows\":["
           "[0,\"VPC_0\",0,0,1,3,0,0,0,0,0,0,0,0,0,0],[1,\"VPC_1\",0,1,1,0,0,0,0,0,0,0,0,0,0,0],"
           "[2,\"VPC_2\",0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}]";
    EXPECT_EQ(proc(), run_golden(spec));
}

class ChnlRegNoDevice : public ZelbrinTest {
protected:
    ChnlRegNoDevice() { device_num_ = 0; }
};

TEST_F(ChnlRegNoDevice, ProcListsNoScheduler)
{
    EXPECT_EQ(proc(), run_golden("[]"));
    Engine *e = add_engine(0x20, 0, 1);
    EXPECT_EQ(e->ctx, nullptr) << "no device to register on";
    EXPECT_EQ(proc(), run_golden("[]"));
}

TEST_F(ChnlReg, CoreRegistrationRefusals)
{
    auto regvpu = CH(CHNL_REGISTER_VPU, chnl_register_vpu);
    EXPECT_EQ(regvpu(nullptr), nullptr);
    EXPECT_TRUE(logged("NULL pointer for input"));
    chnl_vpu_node nodes[17] = {};
    for (auto &n : nodes)
        n.ops = engine_ops(0);
    struct Case {
        u32 style, num;
        s32 max;
        const char *text;
    } cases[] = {
        {0x20, 0, 256, "vpu_num 0 in vpu information error!(0,16]"},
        {0x20, 17, 256, "vpu_num 17 in vpu information error!(0,16]"},
        {0x20, 1, 0, "chnl_ctx is nullptr or max_chnl_num <= 0 "},
    };
    for (const Case &c : cases) {
        sim_printk_clear();
        chnl_vpu_info info{c.style, c.num, c.max, nodes, 0, 500};
        EXPECT_EQ(regvpu(&info), nullptr) << c.text;
        EXPECT_TRUE(logged(c.text)) << c.text;
    }
    // Each mandatory operation in turn.
    for (int op = 0; op < 9; op++) {
        chnl_vpu_node n = {};
        n.ops = engine_ops(0);
        void (**slots[9])() = {
            reinterpret_cast<void (**)()>(&n.ops.clear_err_int), reinterpret_cast<void (**)()>(&n.ops.clear_int),
            reinterpret_cast<void (**)()>(&n.ops.read_int), reinterpret_cast<void (**)()>(&n.ops.reset),
            reinterpret_cast<void (**)()>(&n.ops.set_int_mask), reinterpret_cast<void (**)()>(&n.ops.set_time_out),
            reinterpret_cast<void (**)()>(&n.ops.set_vpu_func), reinterpret_cast<void (**)()>(&n.ops.get_is_int_ok),
            reinterpret_cast<void (**)()>(&n.ops.get_time_out)};
        *slots[op] = nullptr;
        chnl_vpu_info info{0x20, 1, 256, &n, 0, 500};
        EXPECT_EQ(regvpu(&info), nullptr) << op;
    }
    // The same style twice; a seventh style.
    EXPECT_NE(add_engine(0x20, 0, 1)->ctx, nullptr);
    sim_printk_clear();
    EXPECT_EQ(add_engine(0x20, 0, 1)->ctx, nullptr);
    EXPECT_TRUE(logged("g_chnl_ctx[0][0].chnl_style = 32, info->chnl_style = 32"));
    EXPECT_TRUE(logged("this vpu has already been registed!"));
    for (u32 style : {0x5u, 0x50u, 0x100u, 0x200u, 0x1u})
        EXPECT_NE(add_engine(style, 0, 1)->ctx, nullptr) << style;
    EXPECT_EQ(add_engine(0x2u, 0, 1)->ctx, nullptr);
    EXPECT_TRUE(logged("there's no chnl_ctx available!"));
}

TEST_F(ChnlReg, ChannelRegistrationEdgeCases)
{
    Engine *e = add_engine(0x20, 0, 1, 4);
    std::vector<Chan *> cs;
    for (s32 id = 0; id < 4; id++) {
        cs.push_back(add_chan(id, 5));
        EXPECT_EQ(reg(cs.back()), 0u) << id;
    }
    EXPECT_EQ(reg(cs[1]), CHNL_ERR_EXIST) << "same type and id";
    EXPECT_TRUE(logged("register channel 1 failed for the chnl already exist"));
    Chan *more = add_chan(7, 5);  // 2 x max - 1 passes the range check
    EXPECT_EQ(reg(more), CHNL_ERR_NO_SLOT) << "max + 1";
    EXPECT_EQ(unreg(cs[3]), 0u);
    EXPECT_EQ(cs[3]->released, 1);
    EXPECT_EQ(reg(more), 0u);
    Chan *out = add_chan(8, 5);
    EXPECT_EQ(reg(out), CHNL_ERR_ARG) << "2 x max";
    Chan *neg = add_chan(-1, 5);
    EXPECT_EQ(reg(neg), CHNL_ERR_ARG);
    Chan *notype = add_chan(9, 8);
    EXPECT_EQ(reg(notype), CHNL_ERR_ARG);
    EXPECT_TRUE(logged("register channel failed, internal chnl type(8)!"));
    Chan *bad = add_chan(5, 5);
    chnl_reg_info r = reg_info(bad);
    r.write_regs = nullptr;
    EXPECT_EQ(CH(CHNL_REGISTER, chnl_register)(5, &r), CHNL_ERR_ARG);
    EXPECT_EQ(CH(CHNL_REGISTER, chnl_register)(5, nullptr), CHNL_ERR_ARG);
    EXPECT_EQ(unreg(bad), CHNL_ERR_UNREG) << "never registered";
    chnl_unreg_info u{8, nullptr, 0};
    EXPECT_EQ(CH(CHNL_UNREGISTER, chnl_unregister)(1, &u), CHNL_ERR_UNREG);
    EXPECT_EQ(e->ctx->tsk_tbl.free_q.count, 0);

    // Channel ids from 1026 on are refused although the range check of a
    // large table passes them.
    Engine *v = add_engine(0x100, 0, 1, 600);
    ASSERT_NE(v->ctx, nullptr);
    Chan *big = add_chan(1026, 8);
    sim_printk_clear();
    EXPECT_EQ(reg(big), (u32)-1);
    EXPECT_TRUE(logged("chnl_id(1026) is bigger than max chn num(1026)!"));
    Chan *last = add_chan(1025, 8);
    EXPECT_EQ(reg(last), 0u);
}

TEST_F(ChnlReg, EnableDisableAndSwitch)
{
    Engine *e = add_engine(0x20, 0, 2, 16, false);
    auto en = CH(CHNL_ENABLE_VPU, chnl_enable_vpu);
    auto dis = CH(CHNL_DISABLE_VPU, chnl_disable_vpu);
    g_allow_unlocked = true;
    EXPECT_EQ(en(nullptr, 0), -1);
    EXPECT_EQ(en(e->ctx, 9), -1);
    EXPECT_EQ(dis(e->ctx, 1), 0);
    EXPECT_TRUE(logged("vpu:1 hasn't been enabled "));
    EXPECT_EQ(en(e->ctx, 1), 0);
    EXPECT_EQ(en(e->ctx, 1), 0);
    EXPECT_TRUE(logged("vpu:1 has been enabled "));
    g_allow_unlocked = false;
    EXPECT_EQ(sim_irq_raise(e->nodes[1].irq), 1) << "the line is attached";
    EXPECT_EQ(dis(e->ctx, 1), 0);
    EXPECT_EQ(sim_irq_raise(e->nodes[1].irq), -ENOENT) << "and released";

    auto sw = CH(CHNL_SWITCH_VPU, chnl_switch_vpu);
    EXPECT_EQ(sw(0, 5, 0, 1), 0u);
    EXPECT_EQ(e->ctx->vpus[1].sw, 0u);
    EXPECT_EQ(sw(0, 5, 1, 2), CHNL_ERR_ARG) << "index past the cores";
    EXPECT_EQ(sw(0, 4, 1, 0), CHNL_ERR_ARG) << "no context";
    EXPECT_EQ(sw(0, 2, 0, 6), CHNL_ERR_ARG);
    // Type 2 remembers the switch for a later encoder-unit registration.
    EXPECT_EQ(sw(0, 2, 0, 5), CHNL_ERR_ARG) << "no context serves type 2 yet";
    Engine *venc = add_engine(0x5, 0, 6);
    ASSERT_NE(venc->ctx, nullptr);
    EXPECT_EQ(venc->ctx->vpus[5].sw, 0u);
    EXPECT_EQ(venc->ctx->vpus[4].sw, 1u);
    EXPECT_EQ(sw(0, 2, 1, 5), 0u);
    EXPECT_EQ(venc->ctx->vpus[5].sw, 1u);
}

TEST_F(ChnlReg, LookUps)
{
    Engine *e = add_engine(0x50, 0, 1);
    auto check = CH(CHNL_CHECK_REGISTERED, chnl_check_registered);
    EXPECT_EQ(check(0x10, 0), 1u);
    EXPECT_EQ(check(0x20, 0), 0u);
    EXPECT_EQ(check(0x400, 0), 0u);
    EXPECT_TRUE(logged("chnl type(400) err"));
    auto by_type = CH(CHNL_GET_CTX_BY_TYPE, chnl_get_ctx_by_type);
    EXPECT_EQ(by_type(6, 0), e->ctx);
    EXPECT_EQ(by_type(5, 0), nullptr);
    EXPECT_EQ(by_type(10, 0), nullptr);
    auto state = CH(CHNL_GET_VPU_STATE, chnl_get_vpu_state);
    u32 busy = 7;
    EXPECT_EQ(state(0x50, &busy), 0u);
    EXPECT_EQ(busy, 0u);
    EXPECT_EQ(state(0x400, &busy), 0u);
    EXPECT_EQ(busy, 1u);
    EXPECT_TRUE(logged("chnl type err"));
    Chan *c = add_chan(3, 4);
    c->work = 1;
    c->cycles = 100000000;  // a second at 100 MHz
    ASSERT_EQ(reg(c), 0u);
    EXPECT_EQ(CH(CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once)(4, 0, 0), 0u);
    EXPECT_EQ(state(0x10, &busy), 0u);
    EXPECT_EQ(busy, 1u);
    EXPECT_EQ(state(0x20, &busy), 0u);
    EXPECT_EQ(busy, 0u);
}

// The schedule table's queues against a model: registrations enter at the
// front of their priority, unregistrations keep the others' order,
// priority changes rotate the old queue up to the channel.
TEST_F(ChnlReg, QueuesFollowTheReferenceOverRandomSequences)
{
    constexpr s32 kMax = 24;
    Engine *e = add_engine(0x100, 0, 1, kMax, false);
    ASSERT_NE(e->ctx, nullptr);
    std::mt19937 rng(34);
    std::deque<s32> ref[2];  // front = newest, back = oldest
    std::vector<Chan *> by_id(2 * kMax, nullptr);
    auto queue_ids = [&](int p) {
        const chnl_tcb_queue &q = e->ctx->tsk_tbl.prio_q[p];
        std::deque<s32> ids;
        for (s32 k = 0; k < q.count; k++) {
            s32 i = ((q.tail - 1 - k) % q.capacity + q.capacity) % q.capacity;
            ids.push_front(q.entries[i]->chn_id);
        }
        return ids;
    };
    for (int step = 0; step < 600; step++) {
        s32 id = (s32)(rng() % (2 * kMax));
        u32 op = rng() % 3;
        Chan *c = by_id[id];
        bool present = c != nullptr;
        if (op == 0) {
            u32 prio = rng() % 2;
            if (!c)
                c = add_chan(id, 8, prio);
            u32 want = present ? CHNL_ERR_EXIST
                               : (ref[0].size() + ref[1].size() >= (size_t)kMax ? CHNL_ERR_NO_SLOT : 0u);
            ASSERT_EQ(reg(c), want) << step;
            if (want == 0) {
                ref[c->prio].push_front(id);
                by_id[id] = c;
            }
        } else if (op == 1) {
            if (!c)
                continue;
            ASSERT_EQ(unreg(c), 0u) << step;
            auto &q = ref[c->prio];
            q.erase(std::find(q.begin(), q.end(), id));
            by_id[id] = nullptr;
        } else {
            u32 oldp = rng() % 2, newp = rng() % 2;
            ASSERT_EQ(CH(CHNL_SET_TASK_PRIORITY, chnl_set_task_priority)(0, id, 8, oldp, newp), 0u) << step;
            auto &q = ref[oldp];
            size_t n = q.size();
            for (size_t j = 0; j < n; j++) {
                s32 x = q.back();
                q.pop_back();
                if (x == id) {
                    ref[newp].push_front(x);
                    c->prio = newp;
                    break;
                }
                q.push_front(x);
            }
        }
        for (int p = 0; p < 2; p++)
            ASSERT_EQ(queue_ids(p), ref[p]) << "step " << step << " priority " << p;
        ASSERT_EQ(e->ctx->tsk_tbl.free_q.count, kMax - (s32)(ref[0].size() + ref[1].size()));
        ASSERT_EQ(e->ctx->tsk_tbl.prior_diff, (!ref[0].empty() && !ref[1].empty()) ? 1u : 0u);
    }
}

}  // namespace
