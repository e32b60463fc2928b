// The channel layer's services: task statistics (stage counters, stage
// times, windows over 1000 tasks, the ring of 50 slow tasks), the proc
// entry's sections against a golden formatted by Python and its writes,
// the diagnostics dump, and the hardware module's fault records shown.
#include <unistd.h>

#include <algorithm>

#include "vpc_services_fixture.h"
// After the test framework's headers.
#include "kaspind_perf.h"
#include "kaspind_prof.h"
#include "vpc_rate.h"

namespace {

using mediatest::UserProcess;
using vpctest::Rec;
using vpctest::VpcTest;

// The sections' formats, as Python prints them from the records given as
// JSON on standard input.
const char *kGolden = R"PY(
import json, sys
d = json.load(sys.stdin)
o = []
p = o.append
names = ["RESIZE", "CROP", "CROP_RESIZE", "CROP_RESIZE_PASTE", "CVT_COLOR", "CVT_COLOR_YUV420", "CVT_COLOR_V2",
         "MAKE_BORDER", "PYR_DOWN", "MULTI_PYR_DOWN", "CALC_HIST", "EQUALIZE_HIST", "CROP_RESIZE_BORDER",
         "B_CROP_RESIZE_PASTE", "B_CROP_RESIZE_BORDER", "ROUND_VIEW", "ROUND_VIEW_2", "CROP_RESIZE_RESIZE_PASTE", "REMAP"]
def fname(c, f):
    n = c % 513
    if n == 512: return "STL"
    if n >= 256: return "VDEC_VPC"
    return names[f] if f < 19 else "UNKNOWN"
def st(s): return "STAT_OK" if s == 1 else "STAT_FAIL" if s == 2 else "UNKNOWN"
chs = d["chns"]
p("\n VPC PROC\n\n")
p("----- MODULE PARAM " + "-" * 101 + "\n")
p("%15s%15s%15s%15s%15s\n" % ("VpcMaxChnNum", "MaxPicWidth", "MaxPicHeight", "MinPicWidth", "MinPicHeight"))
p("%15u%15u%15u%15u%15u\n" % (d["devs"] * 513, 8192, 8192, 10, 6))
p("\n----- CHN PIC ATTR & PARAMS " + "-" * 91 + "\n")
p("%4s%15s%10s%10s%15s%15s%10s%10s%15s%15s\n" % ("ID", "input_fmt", "input_w", "input_h", "input_stride", "output_fmt",
  "output_w", "output_h", "output_stride", "task_id"))
for c in chs:
    p("%4u%15u%10u%10u%15u%15u%10u%10u%15u%15u\n" % (c["id"], c["in"][0], c["in"][1], c["in"][2], c["in"][3],
      c["out"][0], c["out"][1], c["out"][2], c["out"][3], c["task_id"]))
p("\n----- CHN FUNC ATTR & PARAMS " + "-" * 88 + "\n")
p("%4s%20s%8s%15s%20s%20s\n" % ("ID", "Func_type", "count", "int_status", "vpc_mem/byte", "general_mem/byte"))
for c in chs:
    mem = c["qlen"] * 16 + c["qlen"] * (8 + d["task_size"]) + 192
    p("%4u%20s%8u%15s%20u%20u\n" % (c["id"], fname(c["id"], c["func"]), c["count"], st(c["int_status"]), mem, 4194304))
p("\n----- CHN QUEUE STATUS " + "-" * 91 + "\n")
p("%4s%15s%15s%15s\n" % ("ID", "free_queue", "working_queue", "event_queue"))
for c in chs:
    p("%4u%15d%15d%15d\n" % (c["id"], c["qlen"], 0, 0))
p("\n----- Detail Vpc Cost Time " + "-" * 86 + "\n")
p("%4s%15s%15s%15s%15s%15s%15s%15s%20s%15s\n" % ("ID", "MaxEvent(us)", "MinEvent(us)", "AveEvent(us)", "MaxTask(us)",
  "MinTask(us)", "AveTask(us)", "AveIntTime(us)", "SendFrameRate(fps)", "Ioctl(us)"))
for c in chs:
    p(("%4u" + "%15u" * 7 + "%20u%15u\n") % tuple([c["id"]] + c["times"]))
p("\n----- Abnormal Tasks (threshold = %u us, max %u us, min %u us)" % (d["threshold"], 10000000, 1) + "-" * 39 + "\n")
p("%4s%6s%6s%6s%6s%21s%6s%12s%15s%9s%9s%9s%9s%9s%9s%9s\n" % ("ID", "in_w", "in_h", "out_h", "out_w", "func_type",
  "count", "int_status", "TotalTime(us)", "AddTask", "GetTask", "HwBusy", "recvInt", "GetRes", "DoneEvt", "HwCycle"))
for a in d["abnormal"]:
    p("%4u%6u%6u%6u%6u%21s%6u%12s%15u%9u%9u%9u%9u%9u%9u%9u\n" % (a["chn"], a["in_w"], a["in_h"], a["out_h"],
      a["out_w"], fname(a["chn"], a["func"]), a["count"], st(a["int_status"]), *a["times"]))
p("\n----- Detail Vpc Task Cnt Info " + "-" * 86 + "\n")
p("%4s%15s%15s%15s%15s%15s%15s%15s%15s%15s%20s%15s\n" % ("ID", "UserChnId", "add_task_cnt", "get_task_cnt",
  "query_task_cnt", "config_reg_cnt", "recv_nor_cnt", "recv_err_cnt", "lost_int_cnt", "retry_cnt", "put_evt_que_cnt",
  "get_result_cnt"))
for c in chs:
    p(("%4d%15u" + "%15u" * 8 + "%20u%15u\n") % tuple([c["id"], c["user"]] + c["cnt"]))
p("\n----- Detail Vpc Chn Id Info " + "-" * 86 + "\n")
p("%4s%15s%15s%15s%15s\n" % ("ID", "UserChnId", "VFID", "Pid", "ChnStatus"))
for c in chs:
    p("%4u%15d%15u%15d%15d\n" % (c["id"], c["user"], 0, c["pid"], 1))
p("\n----- Vpc RAS Fault Info " + "-" * 86 + "\n")
p("%10s%20s%15s%15s%20s%20s\n" % ("VPC_ID", "FaultName", "FaultStatus", "SumCnt", "CntBeforeRecover",
  "NewestTimeStamp(ms)"))
for f in d["faults"]:
    p("%10u%20s%15u%15u%20u%20u\n" % tuple(f))
if d["map"] != 2 ** 64 - 1:
    p("\n-----vpc set core enable map 0x%x " % d["map"] + "-" * 42 + "\n")
sys.stdout.write("".join(o))
)PY";

// Each test gets a fresh open of the device in f_ and one page of process memory in id_. The JSON
// helpers below read the statistics through the module's own getters and hand them to kGolden, so
// comparing with proc_text() checks layout, order and units; the values themselves need their own
// expectations, as in the scripted run.
class VpcServices : public vpctest::VpcServicesBase {
protected:
    // Set in the constructor, so it is in place before any SetUp runs. The fault loops over chips_
    // * per_chip_ and the core-switch test, which uses cores 0 to 2, depend on it.
    VpcServices() { per_chip_ = 3; }
    void SetUp() override
    {
        VpcServicesBase::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this test
        // the next line would use proc_, which the base leaves null when its own set-up failed.
        if (HasFatalFailure())
            return;
        f_ = proc_->open("/dev/vpc");
        ASSERT_NE(f_, nullptr);
        // Lives in the process's memory because the task record carries its address. It is reused
        // by all crops of a test, so an id must be read before the next submit.
        id_ = (u32 *)proc_->alloc(4096);
    }
    // A yuv400 crop of a w x h picture to its top-left (cw x ch), run to
    // its result.
    u32 crop(u32 w, u32 h, u32 cw, u32 ch)
    {
        // Both buffers are new on each call and are released at tear-down, so repeated crops never
        // share picture memory.
        auto in = pool((size_t)w * h), out = pool((size_t)cw * ch);
        // The pattern wraps modulo 256 (i = 37 gives 259, stored as 3). The output bytes are not
        // compared here; callers judge the return code and the statistics.
        for (size_t i = 0; i < (size_t)w * h; i++)
            in.first[i] = (uint8_t)(i * 7);
        Rec r = crop_record(in.second, w, h, out.second, cw, ch, id_);
        u32 rc = io(*proc_, f_, VPC_IOC_CROP, r.bytes.data(), r.bytes.size());
        // A failed submit returns its own code and fetches nothing, since *id_ is worth reading
        // only after a submit that succeeded. A caller therefore sees one code, from whichever of
        // the two steps failed.
        if (rc != 0)
            return rc;
        vpc_get_result_attr a = {-1, *id_};
        return io(*proc_, f_, VPC_IOC_GET_RESULT, &a, sizeof(a));
    }
    // Passes on the byte count taken or the negative refusal. With pos a test can start the write
    // at an offset, which the limit checks need.
    ssize_t proc_write(const std::string &s, loff_t pos = 0) { return sim_write_file("/proc/umap/vpc", s, pos); }
    // The golden text for the channels given (each as a JSON object).
    std::string golden(const std::vector<std::string> &chns, std::vector<std::string> faults = {})
    {
        // An empty list means the records as they are now, not "expect none". A test that wants
        // fixed values passes its own rows, as the fault-record test does.
        if (faults.empty())
            faults = faults_json();
        // Callers compare this with proc_text() inside one EXPECT_EQ, whose arguments C++ may
        // evaluate in either order. Nothing may update the statistics in between, so tasks must
        // have finished first.
        std::string abnormal = abnormal_json();
        // The compiled size of vpc_task goes in because the memory column depends on it: a queue
        // length of 8 and a task size of S give 8 * 16 + 8 * (8 + S) + 192 = 384 + 8S bytes. A
        // core map of 2^64 - 1 makes the script leave out the last section.
        std::string j = "{\"devs\": 1, \"task_size\": " + std::to_string(sizeof(struct vpc_task)) +
                        ", \"threshold\": " + std::to_string(SIM_EXPORT(vpc_get_abnormal_task_threshold)()) +
                        ", \"map\": " + std::to_string(SIM_EXPORT(vpc_proc_core_map)()) + ", \"chns\": [";
        for (size_t i = 0; i < chns.size(); i++)
            j += (i ? ", " : "") + chns[i];
        j += "], \"faults\": [";
        for (size_t i = 0; i < faults.size(); i++)
            j += (i ? ", " : "") + faults[i];
        j += "], \"abnormal\": " + abnormal + "}";
        // The JSON goes to the script on standard input. A script error is not fatal here: it is
        // reported with the script's error text and the JSON, and the comparison that follows then
        // fails too.
        mediatest::ToolResult t = mediatest::run_tool({"/usr/bin/python3", "-c", kGolden}, j);
        EXPECT_EQ(t.status, 0) << t.err << j;
        return t.out;
    }
    // A channel's record for the golden, from what the statistics hold.
    std::string chn_json(u32 chn, u32 user, u32 pid, u32 qlen)
    {
        // user, pid and qlen come from the caller, because vpc_chn_stat is not where the tests
        // take them from; they use the channel listing and the number 100 + chn.
        vpc_chn_stat s{};
        SIM_EXPORT(vpc_stat_read)(chn, &s);
        std::string cnt;
        // Stage order is column order. The script's row takes exactly ten counters after the two
        // ids, and another number would make Python's formatting raise an error, so a new stage
        // needs a change in kGolden as well.
        for (u32 k = 0; k < VPC_CNT_STAGES; k++)
            cnt += (k ? ", " : "") + std::to_string(SIM_EXPORT(vpc_get_task_count_record)(chn, k));
        char b[1024];
        // The nine times follow the columns of the cost-time section: event max, min and average,
        // task max, min and average, then interrupt average, frame rate and ioctl average. The
        // casts make each argument match %llu whatever the field's width.
        snprintf(b, sizeof(b),
                 "{\"id\": %u, \"user\": %u, \"pid\": %u, \"qlen\": %u, \"in\": [%llu, %llu, %llu, %llu], \"out\": "
                 "[%llu, %llu, %llu, %llu], \"task_id\": %llu, \"func\": %llu, \"count\": %llu, \"int_status\": %llu, "
                 "\"times\": [%llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu, %llu], \"cnt\": [%s]}",
                 chn, user, pid, qlen, (unsigned long long)s.src.format, (unsigned long long)s.src.width,
                 (unsigned long long)s.src.height, (unsigned long long)s.src.width_stride,
                 (unsigned long long)s.dst.format, (unsigned long long)s.dst.width, (unsigned long long)s.dst.height,
                 (unsigned long long)s.dst.width_stride, (unsigned long long)s.task_id,
                 (unsigned long long)s.func_type, (unsigned long long)s.count, (unsigned long long)s.int_status,
                 (unsigned long long)s.event.max, (unsigned long long)s.event.min, (unsigned long long)s.event.avg,
                 (unsigned long long)s.total.max, (unsigned long long)s.total.min, (unsigned long long)s.total.avg,
                 (unsigned long long)s.w_int.avg, (unsigned long long)s.frame_rate, (unsigned long long)s.ioctl_avg,
                 cnt.c_str());
        return b;
    }
    // The hardware module's fault records with occurrences, as the golden
    // takes them.
    static std::vector<std::string> faults_json()
    {
        // Rows come out by core and then by kind, whatever the order in which the faults happened.
        // The proc text is expected in the same order.
        std::vector<std::string> v;
        for (u32 core = 0; core < VPC_MAX_CORE; core++)
            for (u32 kind = 0; kind < VPC_RAS_KINDS; kind++) {
                vpc_ras_fault_info f{};
                // Kinds that never occurred are skipped, so a module without faults gives an empty
                // list and the section shows its headings alone.
                if (SIM_EXPORT(vpc_get_ras_fault_info)(core, kind, &f) != 0 || f.occur_count == 0)
                    continue;
                v.push_back("[" + std::to_string(core) + ", \"" + f.name + "\", " + std::to_string(f.status) + ", " +
                            std::to_string(f.occur_count) + ", " + std::to_string(f.occur_count_before_recover) +
                            ", " + std::to_string(f.timestamp_ms) + "]");
            }
        return v;
    }
    static std::string abnormal_json()
    {
        // Entries keep their slot order, not their age: once the ring has wrapped, slot 0 holds a
        // newer task than slot 1. Slots past n are not read.
        std::vector<vpc_abnormal_task> ring(VPC_ABNORMAL_TASKS);
        u32 n = SIM_EXPORT(vpc_abnormal_tasks_copy)(ring.data(), VPC_ABNORMAL_TASKS);
        std::string j = "[";
        for (u32 i = 0; i < n; i++) {
            const vpc_abnormal_task &a = ring[i];
            char b[512];
            // Height comes before width for the output, as in the proc columns. The eight times
            // start with the total and end with hw_cycle, which is printed with %u as a 32-bit
            // value.
            snprintf(b, sizeof(b),
                     "%s{\"chn\": %u, \"in_w\": %llu, \"in_h\": %llu, \"out_h\": %llu, \"out_w\": %llu, \"func\": %u, "
                     "\"count\": %u, \"int_status\": %u, \"times\": [%llu, %llu, %llu, %llu, %llu, %llu, %llu, %u]}",
                     i ? ", " : "", a.chn, (unsigned long long)a.src.width, (unsigned long long)a.src.height,
                     (unsigned long long)a.dst.height, (unsigned long long)a.dst.width, a.func_type, a.count,
                     a.int_status, (unsigned long long)a.total, (unsigned long long)a.add_task,
                     (unsigned long long)a.get_task, (unsigned long long)a.hw_busy, (unsigned long long)a.recv_int,
                     (unsigned long long)a.get_result, (unsigned long long)a.done_event, a.hw_cycle);
            j += b;
        }
        return j + "]";
    }
    u32 counter(u32 chn, u32 stage) { return (u32)SIM_EXPORT(vpc_get_task_count_record)(chn, stage); }

    struct file *f_ = nullptr;
    u32 *id_ = nullptr;
};

// ---------------------------------------------------------------- statistics
// A task record with stamps 1 µs apart and a total of `total` µs.
struct FakeTask {
    // The parentheses zero the whole record, so whatever a test does not set reads as 0.
    std::unique_ptr<vpc_task> t{new vpc_task()};
    explicit FakeTask(u32 step_us = 1)
    {
        // Stamps are in nanoseconds: with a step of 1 they run from 1000000000 to 1000006000,
        // which the statistics report as 1 µs for a stage.
        for (u32 k = 0; k < 7; k++)
            t->stamp[k] = 1000000000ull + 1000ull * step_us * k;
    }
};

TEST_F(VpcServices, TheThousandAndFirstTaskRestartsTheWindows)
{
    const u32 chn = 7;
    // No channel 7 is created: the test starts the channel's statistics by hand and feeds the
    // recording functions directly, so the numbers do not depend on the scheduler or on time.
    SIM_EXPORT(vpc_init_task_count_record)(chn);
    auto record = SIM_EXPORT(vpc_record_task_time);
    FakeTask f;
    f.t->ioctl_cost = 2;
    u64 sum = 0;
    for (u32 i = 0; i < 1000; i++) {
        // 37 and 900 have no common factor, so the first 900 steps hit each value from 100 to 999
        // once. The smallest comes at i = 0 and the largest at i = 827 (827 * 37 = 30599,
        // remainder 899), so a maximum taken from the first or last task would be caught. All
        // values stay below the slow-task threshold.
        u64 total = 100 + (i * 37) % 900;
        sum += total;
        record(chn, f.t.get(), total);
    }
    vpc_chn_stat s{};
    SIM_EXPORT(vpc_stat_read)(chn, &s);
    EXPECT_EQ(s.total_cnt, 1000u);
    EXPECT_EQ(s.total.sum, sum);
    // Both sides are integer averages, rounded down.
    EXPECT_EQ(s.total.avg, sum / 1000);
    EXPECT_EQ(s.total.max, 999u);
    EXPECT_EQ(s.total.min, 100u);
    EXPECT_EQ(s.w_add.avg, 1u) << "stamps 1 µs apart";
    EXPECT_EQ(s.ioctl_avg, 2u);
    // Task 1001 must start a new window. Were it added to the old one, the count would be 1001 and
    // the minimum would still be 100.
    record(chn, f.t.get(), 4321);
    SIM_EXPORT(vpc_stat_read)(chn, &s);
    EXPECT_EQ(s.total_cnt, 1u);
    EXPECT_EQ(s.total.max, 4321u);
    EXPECT_EQ(s.total.min, 4321u);
    EXPECT_EQ(s.total.avg, 4321u);
    EXPECT_EQ(s.total.sum, 4321u);
    // The event-submit window restarts the same way; a value past the
    // limit is dropped.
    auto event = SIM_EXPORT(vpc_record_event_time);
    // The values cycle through 10 to 14. The time comes first and the channel second here, the
    // reverse of the task recorder.
    for (u32 i = 0; i < 1000; i++)
        event(10 + i % 5, chn);
    event(3000000001ull, chn);
    SIM_EXPORT(vpc_stat_read)(chn, &s);
    // Still 1000 shows that the oversized value was not counted; had it been, it would have
    // restarted the window and left a count of 1.
    EXPECT_EQ(s.event_cnt, 1000u);
    EXPECT_EQ(s.event.max, 14u);
    EXPECT_EQ(s.event.min, 10u);
    event(77, chn);
    SIM_EXPORT(vpc_stat_read)(chn, &s);
    EXPECT_EQ(s.event_cnt, 1u);
    EXPECT_EQ(s.event.max, 77u);
    EXPECT_EQ(s.event.min, 77u);
}

TEST_F(VpcServices, TheFiftyFirstSlowTaskOverwritesTheFirstSlot)
{
    const u32 chn = 9;
    SIM_EXPORT(vpc_init_task_count_record)(chn);
    auto record = SIM_EXPORT(vpc_record_task_time);
    FakeTask f;
    record(chn, f.t.get(), 50000);  // at the threshold: not slow
    // Shows that the comparison with the threshold is strict: 50000 leaves the ring untouched, so
    // the loop below starts at slot 0.
    EXPECT_EQ(SIM_EXPORT(vpc_get_abnormal_task_record_index)(), 0u);
    // Totals run from 60000 to 60050. The first 50 fill slots 0 to 49, and k = 50 lands in slot 50
    // % 50 = 0.
    for (u32 k = 0; k < 51; k++)
        record(chn, f.t.get(), 60000 + k);
    EXPECT_EQ(SIM_EXPORT(vpc_get_is_full_record)(), 1u);
    // The index is the next slot to write, so after 51 tasks it is 1. The full flag is what tells
    // a wrapped ring from one holding a single entry.
    EXPECT_EQ(SIM_EXPORT(vpc_get_abnormal_task_record_index)(), 1u);
    std::vector<vpc_abnormal_task> ring(VPC_ABNORMAL_TASKS);
    ASSERT_EQ(SIM_EXPORT(vpc_abnormal_tasks_copy)(ring.data(), VPC_ABNORMAL_TASKS), VPC_ABNORMAL_TASKS);
    EXPECT_EQ(ring[0].total, 60050u) << "the 51st slow task";
    // Slot 1 still holds k = 1, so the wrap replaced one entry and did not clear the ring.
    EXPECT_EQ(ring[1].total, 60001u);
    EXPECT_EQ(ring[49].total, 60049u);
    EXPECT_EQ(ring[0].chn, chn);
    // Proc shows all 50 once the ring wrapped; "time" empties it.
    std::string t = proc_text();
    // The section is cut from its title up to the blank line before the next title. That leaves
    // one title line, one heading line and 50 rows: 52 line ends.
    size_t a = t.find("----- Abnormal Tasks"), b = t.find("\n----- Detail Vpc Task Cnt Info");
    ASSERT_NE(a, std::string::npos);
    std::string sec = t.substr(a, b - a);
    EXPECT_EQ(std::count(sec.begin(), sec.end(), '\n'), 52) << sec;
    EXPECT_EQ(proc_write("time=70000\n"), 11);
    EXPECT_EQ(SIM_EXPORT(vpc_get_abnormal_task_threshold)(), 70000u);
    // Setting a threshold drops the entries recorded under the old one, together with the full
    // flag.
    EXPECT_EQ(SIM_EXPORT(vpc_get_is_full_record)(), 0u);
    EXPECT_EQ(SIM_EXPORT(vpc_abnormal_tasks_copy)(ring.data(), VPC_ABNORMAL_TASKS), 0u);
}

// ---------------------------------------------------------------- proc show
TEST_F(VpcServices, WithNoChannelEverySectionEqualsTheGolden)
{
    // Titles and headings must appear even with no rows to show under them.
    EXPECT_EQ(proc_text(), golden({}));
}

TEST_F(VpcServices, AScriptedRunIsCountedAndShownSectionBySection)
{
    ASSERT_EQ(create(*proc_, f_, 0, 0, 8), 0u);
    ASSERT_EQ(crop(64, 32, 32, 16), 0u) << log_text();
    ASSERT_EQ(crop(64, 32, 32, 16), 0u) << log_text();
    // A task that times out twice: retried once, then failed.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 2);
    // The faults were set on all cores because the test does not choose which core runs a task.
    // Two per core make both the first try and the retry fail even if both land on the same core.
    EXPECT_EQ(crop(64, 32, 32, 16), VPC_ERR_EXEC);
    // Clears the faults left on cores that did not run the task; a later crop would otherwise trip
    // over them.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NONE, 0);
    // A task ending on a bus error.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_BUS_ERROR, 1);
    // The code is kept and checked further down, so that the injected faults are cleared first and
    // the log is attached to the failure message.
    u32 err = crop(64, 32, 32, 16);
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NONE, 0);
    // A different output height from the earlier crops, 8 instead of 16, so the checks below can
    // tell the last task's picture from an older one.
    ASSERT_EQ(crop(64, 32, 32, 8), 0u) << log_text();
    // The log is captured here, after the last crop, and accompanies any failure below.
    SCOPED_TRACE(log_text());
    EXPECT_NE(err, 0u) << "the bus error fails its task";
    // Five tasks queued; the one that timed out was taken, configured and
    // queried twice; three normal interrupts, one error, two time-outs, one
    // retry (a bus error is not retried); five completions and results.
    const u32 want[VPC_CNT_STAGES] = {5, 6, 6, 6, 3, 1, 2, 1, 5, 5};
    // The figures balance: five tasks plus one retry make six hardware runs, and these end as
    // three normal interrupts, one error and two time-outs.
    for (u32 k = 0; k < VPC_CNT_STAGES; k++)
        EXPECT_EQ(counter(0, k), want[k]) << "stage " << k;
    std::vector<u32> l = listing(0);
    // Fatal because elements 3 (the pid) and 5 (the queue length) are used below.
    ASSERT_EQ(l.size(), 8u);
    vpc_chn_stat s{};
    SIM_EXPORT(vpc_stat_read)(0, &s);
    EXPECT_EQ(s.src.width, 64u);
    EXPECT_EQ(s.dst.height, 8u) << "the last task's";
    // Function 1 is CROP in the golden's name table. The status of 1 below prints as STAT_OK: it
    // belongs to the last task, so the two earlier failures must not stick.
    EXPECT_EQ(s.func_type, 1u);
    EXPECT_EQ(s.int_status, 1u);
    // The two failed tasks are counted in the window as well as the three good ones.
    EXPECT_EQ(s.total_cnt, 5u);
    EXPECT_LE(s.total.min, s.total.avg);
    EXPECT_LE(s.total.avg, s.total.max);
    EXPECT_EQ(proc_text(), golden({chn_json(0, 100, l[3], l[5])}));
}

TEST_F(VpcServices, ADestroyedChannelLeavesEverySection)
{
    ASSERT_EQ(create(*proc_, f_, 3, 0, 4), 0u);
    ASSERT_EQ(crop(64, 32, 32, 16), 0u) << log_text();
    std::vector<u32> l = listing(3);
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(proc_text(), golden({chn_json(3, 103, l[3], l[5])}));
    // The file stays open, so the channel must leave the text through the destroy call itself and
    // not through a close.
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u) << log_text();
    EXPECT_EQ(proc_text(), golden({}));
}

TEST_F(VpcServices, FaultRecordsOfTheHardwareModuleAreListed)
{
    // Faults are recorded directly, without hardware, and with core 2 first, so the expected
    // listing with core 0 first also proves the sorting by core.
    SIM_EXPORT(vpc_record_ras_fault)(2, VPC_RAS_CRC, 0x2000);
    SIM_EXPORT(vpc_record_ras_fault)(2, VPC_RAS_CRC, 0x2000);
    SIM_EXPORT(vpc_record_ras_fault)(0, VPC_RAS_FUNC, 0x100);
    vpc_ras_fault_info a{}, b{};
    ASSERT_EQ(SIM_EXPORT(vpc_get_ras_fault_info)(0, VPC_RAS_FUNC, &a), 0);
    ASSERT_EQ(SIM_EXPORT(vpc_get_ras_fault_info)(2, VPC_RAS_CRC, &b), 0);
    // Name, status and counts are written out by hand to check them independently of the getter.
    // The timestamp is read back because it cannot be known beforehand.
    std::string fa = "[0, \"Function Error in VPC\", 5, 1, 1, " + std::to_string(a.timestamp_ms) + "]";
    std::string fb = "[2, \"CRC Error in VPC\", 5, 2, 2, " + std::to_string(b.timestamp_ms) + "]";
    EXPECT_EQ(proc_text(), golden({}, {fa, fb}));
}

// ---------------------------------------------------------------- proc write
TEST_F(VpcServices, WritesAreCheckedAndAcceptedOnesTakeEffect)
{
    // Asks for the core's state through the query slot, so the effect of a switch is checked apart
    // from the map that proc remembers.
    auto enabled = [&](u32 core) { return QSLOT(VPC_GET_CORE_ENABLE, vpc_get_core_enable)(core); };
    struct {
        // Rows run in order on the same module, so a refused row must leave the threshold of the
        // row before it. The 25 in the later rows comes from "  time = 2 5", where even the blank
        // between the digits is dropped.
        const char *text;
        u64 threshold;   // afterwards
        const char *line;  // logged (null: nothing checked)
    } cases[] = {
        {"time=0\n", 50000, "time threshold 0 (us) should be in [1, 10000000] "},
        {"time=10000001\n", 50000, "time threshold 10000001 (us) should be in [1, 10000000] "},
        {"time=123456789\n", 50000, "the lenght of time threshold 9 cannot be larger than 8 "},
        {"time=12a\n", 50000, "time value is unknown. Please input num 0 - 9 "},
        {"time=10000000\n", 10000000, nullptr},
        {"time=100", 100, nullptr},  // no newline: the last digit stays
        {"  time = 2 5\n", 25, nullptr},
        {"stl_interval=50\n", 25, nullptr},
        {"stl_interval=5x\n", 25, "vpc_proc_write_stl_interval failed! ret=-1"},
        {"colour=1\n", 25, "cmd error, please"},
        {"time\n", 25, "cmd error, please"},
        {"VPC_SWITCH=123456789\n", 25, "the lenght of core switch bitmap 9 cannot be larger than 8"},
        {"VPC_SWITCH=0x8\n", 25, "core switch bitmap 0x8 should not be bigger than limit num 3"},
        {"VPC_SWITCH=0\n", 25, "core switch bitmap should not be 0"},
        {"VPC_SWITCH=zz\n", 25, "core switch bitmap is unknown. Please input num"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // Without this a message logged by an earlier row could satisfy the search below.
        sim_printk_clear();
        std::string s = k.text;
        // A refused value still reports all its bytes as written, so a refusal shows up in the log
        // and in the unchanged settings, not in the return value.
        EXPECT_EQ(proc_write(s), (ssize_t)s.size()) << "every handled write takes its bytes";
        EXPECT_EQ(SIM_EXPORT(vpc_get_abnormal_task_threshold)(), k.threshold);
        if (k.line) {
            EXPECT_NE(log_text().find(k.line), std::string::npos) << log_text();
        }
        // All ones means that no map was ever set. None of the rows may change it, including the
        // four refused VPC_SWITCH values.
        EXPECT_EQ(SIM_EXPORT(vpc_proc_core_map)(), ~0ull);
    }
    for (u32 c = 0; c < 3; c++)
        EXPECT_EQ(enabled(c), 1u);
    // Three allowed cores, none NSC: 0x5 switches core 1 off.
    EXPECT_EQ(proc_write("VPC_SWITCH=0x5\n"), 15);
    // 0x5 is binary 101: bits 0 and 2 keep their cores on, and the clear bit 1 switches core 1
    // off. With three cores the largest mask is 0x7, which is why 0x8 was refused above.
    EXPECT_EQ(SIM_EXPORT(vpc_proc_core_map)(), 5u);
    EXPECT_EQ(enabled(0), 1u);
    EXPECT_EQ(enabled(1), 0u);
    EXPECT_EQ(enabled(2), 1u);
    EXPECT_NE(proc_text().find("\n-----vpc set core enable map 0x5 ---"), std::string::npos);
    // A map without the 0x prefix is accepted too, and setting bit 1 again brings core 1 back.
    EXPECT_EQ(proc_write("VPC_SWITCH=7\n"), 13);
    EXPECT_EQ(enabled(1), 1u);
    // Sizes and positions outside the entry's limits.
    EXPECT_EQ(proc_write(std::string(129, 'a')), -1);
    // 128 bytes is the largest write accepted, even when it holds nothing but blanks.
    EXPECT_EQ(proc_write(std::string(128, ' ')), 128);
    EXPECT_EQ(proc_write("time=5\n", 128), -1);
    // Length and start position are limited separately: these 7 bytes starting at 127 end at 134
    // and are still taken.
    EXPECT_EQ(proc_write("time=5\n", 127), 7);
}

TEST_F(VpcServices, OnlyTheOwnerOfTheEntryMayWriteIt)
{
    // The entry is the owner's (root) to write, others may read it.
    sim_task_desc d;
    d.comm = "vpc_other";
    d.uid = 1000;
    d.gid = 1000;
    // A non-root user that kept its capabilities could pass the file mode check through them, so
    // both words are cleared.
    d.cap_effective[0] = d.cap_effective[1] = 0;
    struct task_struct *t = sim_task_create(d);
    ASSERT_NE(t, nullptr);
    sim_set_current(t);
    EXPECT_EQ(sim_write_file("/proc/umap/vpc", "VPC_SWITCH=0x1\n"), -EACCES);
    // The task must stop being the current one before it is destroyed, or the current pointer
    // would refer to a dead task.
    sim_set_current(nullptr);
    sim_task_destroy(t);
    EXPECT_EQ(SIM_EXPORT(vpc_proc_core_map)(), ~0ull);
    // A map of 0x1 would have switched core 1 off, so this shows that the refused write had no
    // effect on the hardware side.
    EXPECT_EQ(QSLOT(VPC_GET_CORE_ENABLE, vpc_get_core_enable)(1), 1u);
}

// ---------------------------------------------------------------- diagnostics dump
TEST_F(VpcServices, TheDiagnosticsDumpListsCreatedChannels)
{
    ASSERT_EQ(create(*proc_, f_, 1, 0, 6), 0u);
    ASSERT_EQ(crop(64, 32, 32, 16), 0u) << log_text();
    std::vector<u32> l = listing(1);
    ASSERT_EQ(l.size(), 8u);
    auto dump = SIM_EXPORT(vpc_bbox_dump_dfx_ret);
    std::vector<char> buf(4096, 0);
    // The offset is both input and output: the text is placed at byte 10, and the offset then
    // moves on by its length, so several modules can append to one buffer.
    u32 off = 10;
    ASSERT_EQ(dump(buf.data(), (u32)buf.size(), &off), 0);
    char want[512];
    snprintf(want, sizeof(want),
             "==========vpc info===========\nchn 1, que_len %u, pid %u, vf_id 0, vmalloc %u, kmalloc 0 , last func type "
             "1 input format 0, size 64 * 32, output format 0, size 32 * 16\n",
             l[5], l[3], (u32)SIM_EXPORT(vpc_queue_mem_bytes)(l[5]));
    EXPECT_EQ(std::string(buf.data() + 10), want);
    // The terminating zero is not counted, so a following dump would continue directly after the
    // text.
    EXPECT_EQ(off, 10 + strlen(want));
    // Refusals: no buffer, an offset past the size, text that does not fit.
    u32 o = 0;
    EXPECT_EQ(dump(nullptr, 10, &o), -1);
    o = 11;
    EXPECT_EQ(dump(buf.data(), 10, &o), -1);
    o = 0;
    // The expected text runs to well over 40 characters, so this must be refused even though the
    // offset itself is valid.
    EXPECT_EQ(dump(buf.data(), 40, &o), -1);
}

// ---------------------------------------------------------------- usage rates
class VpcRates : public VpcServices {
protected:
    // Runs after the parent's constructor and replaces its 3. With a single core the rate of the
    // VF is that core's rate, which keeps the arithmetic in the test simple.
    VpcRates() { per_chip_ = 1; }
    // The VPC's rate of device 0, VF 0 as the device manager reads it.
    u32 vf_rate()
    {
        u32 r[DVPP_UTIL_NUM] = {};
        EXPECT_EQ(SIM_EXPORT(dvpp_get_dvpp_utilization)(0, 0, r), 0u);
        return r[1];
    }
    // Core `core`'s own rate as the performance listing of the system
    // module's proc entry shows it (-1 when it lists no such core).
    int core_rate(u32 core)
    {
        std::string text;
        EXPECT_EQ(sim_read_file("/proc/umap/sys", &text), 0);
        char key[32];
        snprintf(key, sizeof(key), "VpcCore %3u", core);
        // The number is padded to three places, so core 0 is looked up as "VpcCore" followed by
        // three blanks and a 0. atoi then skips the blanks after the key and reads the rate.
        size_t at = text.find(key);
        if (at == std::string::npos)
            return -1;
        return atoi(text.c_str() + at + strlen(key));
    }
};

TEST_F(VpcRates, TheTimerAveragesTheCoresBusyTimeAndStopsWithTheModule)
{
    ASSERT_EQ(create(*proc_, f_, 0, 0, 0), 0u);
    // The scheduler measures a core's rate on the wall clock: each period
    // below moves it by `wall` and the virtual clock by one timer period,
    // so the timer reads once. The wall clock is pinned, so the host's own
    // time (long on a loaded machine) does not lengthen a period.
    sim_time_pin_real(true);
    auto period = [&](uint64_t wall_ms) {
        // The wall clock moves first, so the timer that fires during the virtual advance already
        // sees the new time. Milliseconds become nanoseconds: 9800 gives 9800000000.
        sim_time_shift_real((s64)wall_ms * 1000000);
        sim_time_advance_ms(1000);
    };
    // Idle: the first period starts the core's count, the next reads 0.
    period(1000);
    period(1000);
    EXPECT_EQ(vf_rate(), 0u);
    // A task of 3.96e9 cycles keeps the core busy 4.95 s at 800 MHz
    // (ending between two timer periods): half of a 9.8 s period, and more
    // than all of a 4.9 s one (read as 100).
    struct {
        uint64_t wall_ms;
        u32 rate;
    } cases[] = {{9800, 50}, {4900, 100}};
    // The count still fits in 32 bits, whose limit is 4294967295. At 4.95 s busy the two periods
    // work out as 50.5 %, reported as 50, and 101 %, capped at 100.
    hw_vpc_set_cycles(vpcs_[0], 0, 3960000000u);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.rate);
        // The crop has finished before the period is closed, so its busy time is charged to that
        // period.
        ASSERT_EQ(crop(64, 32, 32, 16), 0u) << log_text();
        period(k.wall_ms);
        EXPECT_EQ(vf_rate(), k.rate);
    }
    // With no device the timer has no cores to rate and stops: a later
    // task is not rated (the last rate stays).
    auto set_num = media_slot(QM_ID_SYS, 63, static_cast<int (*)(u32)>(nullptr));
    ASSERT_NE(set_num, nullptr);
    // The count is 0 for a single period, long enough for the timer to fire once and find no
    // device. Setting it back to 1 must not start the timer again.
    set_num(0);
    period(1000);
    set_num(1);
    ASSERT_EQ(crop(64, 32, 32, 16), 0u) << log_text();
    period(9800);
    // The same task and period gave 50 earlier, so an unchanged 100 can only be the old rate left
    // in place.
    EXPECT_EQ(vf_rate(), 100u) << "the timer stopped";
    // More than 0 rules out both the -1 of an unlisted core and the 0 that a stopped module
    // reports below.
    EXPECT_GT(core_rate(0), 0) << log_text();
    hw_vpc_set_cycles(vpcs_[0], 0, 0);
    // Stopped by the registry: both queries answer 0 and the timer stays off.
    vpc_record()->pfn_exit();
    // Several periods, so that a timer still running would have the chance to bring a rate back
    // after the first 0.
    for (int k = 0; k < 3; k++) {
        period(1000);
        EXPECT_EQ(vf_rate(), 0u);
        EXPECT_EQ(core_rate(0), 0);
    }
}

TEST_F(VpcServices, TheProfilingRecordTakesTheLiveChannels)
{
    ASSERT_EQ(create(*proc_, f_, 4, 0, 0), 0u);
    ASSERT_EQ(crop(64, 32, 32, 16), 0u) << log_text();
    // Zeroed on allocation, so a field that the call fails to fill reads as 0 and does not match
    // by chance.
    std::unique_ptr<dvpp_vpc_profiling> p(new dvpp_vpc_profiling());
    ASSERT_EQ(SIM_EXPORT(vpc_get_profiling_data)(p.get()), 0);
    vpc_chn_stat s{};
    SIM_EXPORT(vpc_stat_read)(4, &s);
    EXPECT_EQ(p->state[4], 1u);
    // A neighbouring channel that was never created must stay at 0, which catches an index that is
    // off by one.
    EXPECT_EQ(p->state[3], 0u);
    EXPECT_EQ(p->in_width[4], 64u);
    EXPECT_EQ(p->in_height[4], 32u);
    EXPECT_EQ(p->out_width[4], 32u);
    EXPECT_EQ(p->out_height[4], 16u);
    EXPECT_EQ(p->func_type[4], 1u);
    EXPECT_EQ(p->in_fmt[4], 0u);
    EXPECT_EQ(p->max_task[4], s.total.max);
    EXPECT_EQ(p->ave_task[4], s.total.avg);
    EXPECT_EQ(p->time[2][2][4], s.w_int.avg);
    EXPECT_EQ(p->hw_cycle[4], (u32)s.hw_cycle);
    // Needed beside the comparison above, which would also hold if both sides were 0.
    EXPECT_NE(p->hw_cycle[4], 0u) << "the core's cycle count of the task";
}

}  // namespace
