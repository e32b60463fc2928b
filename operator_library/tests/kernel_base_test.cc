// Launch-block parse of the base-interface kernels, driven as the scheduler
// drives it: through an exported entry found with dlsym in the loaded test
// copy of the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

// The library must keep calling its own definition of this name.
extern "C" int TolvaneProbeIdentity()
{
    // The library's own definition returns 1, so the result tells which of the two a call has
    // reached.
    return 2;
}

namespace {

using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;
using tolvane_testing::ShapeAndTypeRecord;
using tolvane_testing::ShapeAndTypeRecords;
using tolvane_testing::U32Record;

using EntryFn = uint32_t (*)(void *);
using ReportFn = const char *(*)();
using ResetFn = void (*)();
using SizeFn = uint64_t (*)(uint32_t);
using IntFn = int (*)();

// The loaded library and the exported functions the tests call. The pointers stay null when
// loading fails, which is why tests assert on them before a call.
struct Probe {
    void *handle = nullptr;
    EntryFn entry = nullptr;
    ReportFn report = nullptr;
    ResetFn reset = nullptr;
    SizeFn dataTypeSize = nullptr;
    IntFn callIdentity = nullptr;
};

const Probe &GetProbe()
{
    // Loaded once and shared by all tests of this program; the handle is never closed, so the
    // pointers stay valid. State inside the library therefore lasts from one test to the next.
    static Probe p = [] {
        Probe r;
        // RTLD_NOW resolves all function references at once, so an unresolved one fails here and
        // not in the middle of a launch. RTLD_LOCAL keeps the library's symbols out of the lookup
        // of libraries loaded later.
        r.handle = dlopen(TOLVANE_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (r.handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return r;
        }
        r.entry = reinterpret_cast<EntryFn>(dlsym(r.handle, "TolvaneProbeKernel"));
        r.report = reinterpret_cast<ReportFn>(dlsym(r.handle, "TolvaneProbeReport"));
        r.reset = reinterpret_cast<ResetFn>(dlsym(r.handle, "TolvaneProbeReset"));
        r.dataTypeSize = reinterpret_cast<SizeFn>(dlsym(r.handle, "TolvaneProbeDataTypeSize"));
        r.callIdentity = reinterpret_cast<IntFn>(dlsym(r.handle, "TolvaneProbeCallIdentity"));
        return r;
    }();
    return p;
}

std::string TwoInputs()
{
    // Dims of 9 appear in no shape record of the cases, so a 9 in the report means that the
    // description's shape was kept.
    return NodeDefWire().Op("Probe").Input(0, {9}).Input(3, {9, 9}).Output(0, {1}).str();
}

// One launch block with the status, the kernel's report and the log line it must lead to. A
// failure before ParseKernelParam leaves the report empty, while a failure in it or after it still
// has one.
struct BlockCase {
    const char *name;
    std::function<void(LaunchBlock &)> setup;
    uint32_t status;
    // Substrings of what ParseKernelParam saw; nullptr: it must not run.
    std::vector<const char *> report;
    // Substring of a line that must be logged; nullptr: none in particular.
    const char *logged;
};

const std::vector<BlockCase> &BlockCases()
{
    // The accepted length runs from 20, the size of the head, to 10240, both included. Length 20
    // passes that check but then fails, as 4 more bytes are needed for the description length; 24
    // is the shortest block that works.
    static const std::vector<BlockCase> cases = {
        {"Length19", [](LaunchBlock &b) { b.NodeDef("").Length(19); }, 1, {},
         "Kernel:TolvaneProbeKernel param length=19 not in [20, 10240]."},
        {"Length20NeedsNodeDefLen", [](LaunchBlock &b) { b.WithoutNodeDefLen().Length(20); }, 1, {},
         "extend param is not enough for [nodeDefLen] addr, needLen=4, extendParamLen=0."},
        {"Length24EmptyDescription", [](LaunchBlock &b) { b.NodeDef(""); }, 0,
         {"io=0;unknown=0;op=;inrec=0;outrec=0;compute"}, nullptr},
        {"Length10240", [](LaunchBlock &b) { b.NodeDef("").Length(10240); }, 0, {"io=0;"}, nullptr},
        {"Length10241", [](LaunchBlock &b) { b.NodeDef("").Length(10241); }, 1, {},
         "param length=10241 not in [20, 10240]."},
        {"LengthBelowHeadWrapsAndFails", [](LaunchBlock &b) { b.NodeDef("").Length(0); }, 1, {},
         "param length=0 not in [20, 10240]."},
        {"IoAddrNum1024",
         [](LaunchBlock &b) {
             // The largest accepted count: 20 + 1024 * 8 + 4 = 8216 bytes, still below 10240. The
             // report prints addresses in decimal, so 0x1000 and 0x1001 show as 4096 and 4097. The
             // next case claims 1025 addresses in a block that has none, and must be refused for
             // the count, not for the missing bytes.
             std::vector<uint64_t> addrs(1024);
             for (size_t i = 0; i < addrs.size(); ++i) {
                 addrs[i] = 0x1000 + i;
             }
             b.IoAddrs(addrs).NodeDef("");
         },
         0, {"io=1024:4096:4097:"}, nullptr},
        {"IoAddrNum1025BeforeLengthCheck", [](LaunchBlock &b) { b.NodeDef("").IoAddrNum(1025); }, 1, {},
         "param ioAddrNum=1025 is over 1024."},
        {"IoAddrsKeptInOrder", [](LaunchBlock &b) { b.IoAddrs({7, 5, 0xFFFFFFFFFFFFFFFFull}).NodeDef(""); }, 0,
         {"io=3:7:5:18446744073709551615;"}, nullptr},
        {"BlockTooShortForIoAddrs", [](LaunchBlock &b) { b.IoAddrs({1}).IoAddrNum(3).NodeDef(""); }, 1, {},
         "extend param is not enough for io addr, ioAddrNum=3, extendParamLen=12."},
        {"NodeDefLenPastTheBlock", [](LaunchBlock &b) { b.NodeDef("").NodeDefLen(10); }, 1, {},
         "extend param is not enough for customizeAttr addr, nodeDefLen=10, extendParamLen=0."},
        {"UnparsableDescriptionShownAsHex", [](LaunchBlock &b) { b.NodeDef(std::string("\xff\x01", 2)); }, 1, {},
         "parse TolvaneProbeKernel KernelBase proto failed, nodeDef=ff01 (2 bytes)."},
        {"BytesAfterTheDescriptionIgnored",
         [](LaunchBlock &b) { b.NodeDef(NodeDefWire().Op("Tail").str()).Trailer("\xff\xff\xff"); }, 0,
         {"op=Tail;"}, nullptr},
        {"ExtInfoLength7WithNullAddress", [](LaunchBlock &b) { b.NodeDef("").ExtInfoLength(7).ExtInfoAddr(0); }, 0,
         {"unknown=0"}, nullptr},
        {"ExtInfoLength8WithNullAddress", [](LaunchBlock &b) { b.NodeDef("").ExtInfoLength(8).ExtInfoAddr(0); }, 1,
         {}, "extInfo is nullptr, extInfoLength=8, extInfoAddr=(nil), offset=0."},
        {"ShapeTypeMarksUnknownWhateverItsValue",
         [](LaunchBlock &b) { b.NodeDef("").AddExt(0, U32Record(0xDEADBEEF)); }, 0, {"unknown=1"}, nullptr},
        {"ShapeTypeLength0", [](LaunchBlock &b) { b.NodeDef("").AddExt(0, ""); }, 1, {},
         "parse ext shape type failed as infoLen must be 4 but 0."},
        {"ShapeTypeLength8", [](LaunchBlock &b) { b.NodeDef("").AddExt(0, std::string(8, '\0')); }, 1, {},
         "parse ext shape type failed as infoLen must be 4 but 8."},
        {"TwoInputRecordsAccepted",
         [](LaunchBlock &b) { b.NodeDef(TwoInputs()).AddExt(1, ShapeAndTypeRecords({{1}, {2}})); }, 0,
         {"unknown=0", "in0=[9];in1=[9,9]", "inrec=2"}, nullptr},
        {"OneInputRecordForTwoInputsFails",
         [](LaunchBlock &b) { b.NodeDef(TwoInputs()).AddExt(1, ShapeAndTypeRecord({1})); }, 1, {},
         "parse ext input shape failed as infoLen must be input_num[2]*sizeof(ShapeAndType)[68], but 68."},
        {"OutputRecordCountChecked",
         [](LaunchBlock &b) { b.NodeDef(TwoInputs()).AddExt(2, ShapeAndTypeRecords({{1}, {2}})); }, 1, {},
         "parse ext output shape failed as infoLen must be output_num[1]*sizeof(ShapeAndType)[68], but 136."},
        {"UnknownShapeRewritesInputsAndOutputs",
         [](LaunchBlock &b) {
             // Shape records take effect because the type 0 entry is there; its value does not
             // matter. The number of records must equal the number of tensors, here two inputs and
             // one output. A dim of -1 is passed on as it is.
             ExtInfoBuilder e;
             e.Add(0, U32Record(1))
                 .Add(1, ShapeAndTypeRecords({{4, 5}, {6}}))
                 .Add(2, ShapeAndTypeRecords({{-1, 3}}));
             b.NodeDef(TwoInputs()).Ext(e);
         },
         0, {"unknown=1", "in0=[4,5];in1=[6];out0=[-1,3]"}, "Unknown shape op: TolvaneProbeKernel"},
        {"SecondInputEntryReplacesTheFirst",
         [](LaunchBlock &b) {
             // The mark comes last here and the shapes are still applied, so this path rewrites
             // them after the whole walk, unlike ParseExtMsg. Of the two type 1 entries the later
             // one wins, and the record count stays 2.
             ExtInfoBuilder e;
             e.Add(1, ShapeAndTypeRecords({{1}, {1}})).Add(1, ShapeAndTypeRecords({{2, 2}, {3}})).Add(0, U32Record(0));
             b.NodeDef(TwoInputs()).Ext(e);
         },
         0, {"in0=[2,2];in1=[3]", "inrec=2"}, nullptr},
        {"RankEightWithoutEndMarker",
         [](LaunchBlock &b) {
             // A record is 68 bytes: a 4-byte type and 8 dims of 8 bytes. A shape of rank 8 fills
             // every slot and leaves no room for an end marker, so the reader has to stop after
             // the eighth slot by itself.
             ExtInfoBuilder e;
             e.Add(0, U32Record(0)).Add(1, ShapeAndTypeRecord({1, 2, 3, 4, 5, 6, 7, 8}));
             b.NodeDef(NodeDefWire().Input(0, {}).str()).Ext(e);
         },
         0, {"in0=[1,2,3,4,5,6,7,8]"}, nullptr},
        {"EndMarkerInSlotZeroIsAScalar",
         [](LaunchBlock &b) {
             // With the end marker in the first slot the rank is 0, and the description's [5,5] is
             // replaced by a scalar.
             ExtInfoBuilder e;
             e.Add(0, U32Record(0)).Add(1, ShapeAndTypeRecord({}));
             b.NodeDef(NodeDefWire().Input(0, {5, 5}).str()).Ext(e);
         },
         0, {"in0=[]"}, nullptr},
        {"ShapesNotRewrittenWithoutUnknownShape",
         [](LaunchBlock &b) { b.NodeDef(TwoInputs()).AddExt(1, ShapeAndTypeRecords({{4}, {4}})); }, 0,
         {"in0=[9];in1=[9,9]"}, nullptr},
        {"OtherTypesSkipped",
         [](LaunchBlock &b) {
             // The type 0 entry is put at the end so that unknown=1 proves the walk got past all
             // the others, including one without payload and one of odd length.
             ExtInfoBuilder e;
             e.Add(3, "").Add(5, std::string(17, '\x01')).Add(6, std::string(8, '\0')).Add(8, std::string(17, '\0'))
                 .Add(11, std::string(16, '\0')).Add(99, "xyz").Add(0, U32Record(0));
             b.NodeDef("").Ext(e);
         },
         0, {"unknown=1"}, "Kernel:TolvaneProbeKernel ignore infoType=5, infoLen=17."},
        {"WalkEndsWhenTheNextHeadWouldCross",
         [](LaunchBlock &b) {
             // The type 0 entry takes 12 bytes and 7 remain, one less than a head. The walk ends
             // there without an error.
             ExtInfoBuilder e;
             e.Add(0, U32Record(0)).AddBytes(std::string(7, '\x02'));
             b.NodeDef("").Ext(e);
         },
         0, {"unknown=1"}, nullptr},
        {"RecordRunningPastTheEndIsNotRead",
         [](LaunchBlock &b) {
             // The head claims 100 bytes of payload, but with its 4 real ones the information is
             // only 12 bytes long. The launch is refused although the type 0 payload itself is
             // present.
             ExtInfoBuilder e;
             e.AddRaw(0, 100, U32Record(0));
             b.NodeDef("").Ext(e);
         },
         1, {}, "extInfo record overruns extInfoLength=12, infoType=0, infoLen=100, offset=0."},
        {"HugeInfoLenDoesNotWrap",
         [](LaunchBlock &b) {
             // The second head is at offset 12. 12 + 8 + 0xFFFFFFF4 is 0x100000008, which cut to
             // 32 bits is 8: below the total of 28, so it would look as if the record fitted and
             // would lead the walk backwards. The length has to be compared without such a wrap.
             ExtInfoBuilder e;
             e.Add(0, U32Record(0)).AddRaw(3, 0xFFFFFFF4u, "").AddBytes(std::string(8, '\0'));
             b.NodeDef("").Ext(e);
         },
         1, {}, "infoLen=4294967284, offset=12."},
        {"ParseKernelParamStatusPasses",
         [](LaunchBlock &b) { b.NodeDef(NodeDefWire().AttrInt("parse_ret", 7).str()); }, 7, {"unknown=0"},
         "Kernel:TolvaneProbeKernel ParseParam failed, ret=7."},
        {"DoComputeStatusPasses", [](LaunchBlock &b) { b.NodeDef(NodeDefWire().AttrInt("compute_ret", 5).str()); },
         5, {"compute"}, nullptr},
        {"ExceptionBecomesStatusOne", [](LaunchBlock &b) { b.NodeDef(NodeDefWire().AttrBool("throw", true).str()); },
         1, {"compute"}, "Kernel:TolvaneProbeKernel failed with exception: probe asked to throw."},
    };
    // The last rows steer the probe kernel through attributes in its description: parse_ret and
    // compute_ret choose the status of a stage, throw makes it raise an exception. Chosen statuses
    // pass through unchanged, while an exception becomes status 1 and does not leave the entry.
    return cases;
}

// The parameter is an index into BlockCases, so each row is a test of its own.
class LaunchBlockParse : public ::testing::TestWithParam<size_t> {};

TEST_P(LaunchBlockParse, StatusReportAndLog)
{
    const BlockCase &c = BlockCases()[GetParam()];
    const Probe &p = GetProbe();
    ASSERT_NE(p.entry, nullptr);
    LaunchBlock block;
    c.setup(block);
    LogCapture cap(1);
    // The probe keeps its report between launches. Without the reset, a launch that stops before
    // ParseKernelParam would show the report of the previous case.
    p.reset();
    uint32_t status = p.entry(block.Build());
    // Copied at once into a string, since the characters belong to the library.
    std::string report = p.report();

    EXPECT_EQ(status, c.status) << cap.Dump();
    // An empty list is a statement of its own: the loop below would check nothing, so the empty
    // report has to be tested here.
    if (c.report.empty()) {
        EXPECT_EQ(report, "") << "ParseKernelParam must not run";
    }
    for (const char *part : c.report) {
        EXPECT_NE(report.find(part), std::string::npos) << "report: " << report << "\nexpected: " << part;
    }
    if (c.logged != nullptr) {
        EXPECT_TRUE(cap.Has(c.logged)) << "expected line: " << c.logged << "\n" << cap.Dump();
    }
    // A launch that succeeds may log at lower levels, as OtherTypesSkipped does, but must leave no
    // line at level 3.
    if (c.status == 0) {
        EXPECT_EQ(cap.Count("", 3), 0u) << cap.Dump();
    }
}

// The table is reached through a function with a static local, so it is built on first use and
// does not depend on the order in which globals are initialised.
INSTANTIATE_TEST_SUITE_P(Edges, LaunchBlockParse, ::testing::Range<size_t>(0, BlockCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             // googletest accepts only letters, digits and underscores here and
                             // needs the names to be unique, so this holds for the name of any new
                             // row.
                             return std::string(BlockCases()[info.param].name);
                         });

TEST(LaunchBlockEntry, NullBlockFails)
{
    const Probe &p = GetProbe();
    ASSERT_NE(p.entry, nullptr);
    LogCapture cap(1);
    EXPECT_EQ(p.entry(nullptr), 1u);
    // Two lines are expected: the parse reports the null block, then its caller reports the status
    // it got back.
    EXPECT_TRUE(cap.Has("Kernel:TolvaneProbeKernel ParseParam param is null.", 3)) << cap.Dump();
    EXPECT_TRUE(cap.Has("Kernel:TolvaneProbeKernel ParseParam failed, ret=1.", 3)) << cap.Dump();
}

TEST(LaunchBlockEntry, KernelWritesOutputShapeIntoTheCallersRecord)
{
    const Probe &p = GetProbe();
    ExtInfoBuilder e;
    // The caller's record has three dims while out_dims asks the kernel for two. Reading back
    // exactly {4, 5} shows that the end marker was written over the old third dim.
    e.Add(0, U32Record(0)).Add(2, ShapeAndTypeRecord({1, 1, 1}));
    std::string nd = NodeDefWire().Output(0, {1, 1, 1}).AttrListInt("out_dims", {4, 5}).str();
    LaunchBlock block;
    block.NodeDef(nd).Ext(e);
    ASSERT_EQ(p.entry(block.Build()), 0u);
    // The output records start after the type-0 entry (8 + 4) and its head.
    EXPECT_EQ(block.DimsAt(12 + 8), (std::vector<int64_t>{4, 5}));
}

// A type code and its size in bytes; 0 stands for a type that is not supported.
struct SizeCase {
    uint32_t code;
    uint64_t size;
};

TEST(GetDataTypeSize, TableOfTheBaseInterfacePath)
{
    const Probe &p = GetProbe();
    ASSERT_NE(p.dataTypeSize, nullptr);
    // Besides the supported codes the rows take 5 and 13 from the gaps next to them, 28, and the
    // largest 32-bit value, which must give 0 like any other unknown code.
    const SizeCase cases[] = {{0, 4}, {1, 2}, {2, 1},  {3, 4},  {4, 1},  {5, 0},  {6, 2},  {7, 2},
                              {8, 4}, {9, 8}, {10, 8}, {11, 8}, {12, 1}, {13, 0}, {28, 0}, {0xFFFFFFFF, 0}};
    for (const SizeCase &c : cases) {
        // A new capture for each code, so that the message of an earlier unsupported one is not
        // found again.
        LogCapture cap(0);
        EXPECT_EQ(p.dataTypeSize(c.code), c.size) << "code " << c.code;
        // The message and the size 0 go together in both directions: a supported type must not log
        // it.
        EXPECT_EQ(cap.Has("don't support input tensor types", 3), c.size == 0) << "code " << c.code;
    }
}

TEST(LibraryBinding, OwnEntriesAreNotInterposedByTheProgram)
{
    const Probe &p = GetProbe();
    ASSERT_NE(p.callIdentity, nullptr);
    // Checked first, to be sure that a second definition of the name really exists in the program.
    // In ELF a definition in the program can take the place of one in a shared library, so the 1
    // below shows that the library's call was bound to its own.
    EXPECT_EQ(TolvaneProbeIdentity(), 2);
    EXPECT_EQ(p.callIdentity(), 1);
}

TEST(LibraryLoad, RegistrationsOfKernelUnitsRanAtLoad)
{
    const Probe &p = GetProbe();
    // Asks the library which types are registered. Nothing in this test launches a kernel or
    // registers one, so the name must have been entered while dlopen ran the library's static
    // initialisers.
    auto types = reinterpret_cast<const char *(*)()>(dlsym(p.handle, "TolvaneProbeRegisteredTypes"));
    ASSERT_NE(types, nullptr);
    EXPECT_NE(std::string(types()).find("TolvaneProbeRegistered"), std::string::npos) << types();
}

TEST(LibraryBinding, CppSymbolsAreHidden)
{
    const Probe &p = GetProbe();
    // Needed before the lookups: with glibc a null handle makes dlsym search the program's global
    // symbols, and the null results below would then say nothing about the library.
    ASSERT_NE(p.handle, nullptr);
    // The mangled names of aicpu::KernelBase::Compute(void *) and GetTid(), followed by a protobuf
    // descriptor table. Were they exported, they could clash with the same names in another
    // library of the process.
    EXPECT_EQ(dlsym(p.handle, "_ZN5aicpu10KernelBase7ComputeEPv"), nullptr);
    EXPECT_EQ(dlsym(p.handle, "_Z6GetTidv"), nullptr);
    EXPECT_EQ(dlsym(p.handle, "descriptor_table_cpu_5fnode_5fdef_2eproto"), nullptr);
}

} // namespace
