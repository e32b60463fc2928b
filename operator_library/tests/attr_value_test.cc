// Attribute handles over the one-of of aicpuops::AttrValue.
#include <gtest/gtest.h>

#include <functional>

#include "aicpu/attr_value_impl.h"
#include "aicpu/cpu_kernel_utils.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::AttrValue;
using aicpu::CpuKernelUtils;
using tolvane_testing::LogCapture;
using Case = aicpuops::AttrValue::ValueCase;

// One row of the table: steps changes a fresh attribute, check reads it through a const reference,
// and finalCase is the member of the one-of that must be set after both.
struct AttrCase {
    const char *name;
    std::function<void(AttrValue &)> steps;
    std::function<void(const AttrValue &)> check;
    Case finalCase;
};

using I64s = std::vector<int64_t>;

const std::vector<AttrCase> &AttrCases()
{
    static const std::vector<AttrCase> cases = {
        {"IntOfAFloatIsZero", [](AttrValue &a) { a.SetFloat(2.5f); },
         [](const AttrValue &a) {
             // Reading the wrong member gives that member's default. The float is neither
             // converted to 2 nor dropped, as finalCase confirms.
             EXPECT_EQ(a.GetInt(), 0);
             EXPECT_EQ(a.GetFloat(), 2.5f);
         },
         Case::kF},
        {"EmptyReadsAsZeros", [](AttrValue &) {},
         [](const AttrValue &a) {
             // With nothing set, each getter gives its zero value, and reading does not select a
             // member.
             EXPECT_EQ(a.GetString(), "");
             EXPECT_EQ(a.GetDataType(), 0);
             EXPECT_FALSE(a.GetBool());
             EXPECT_EQ(a.ListIntSize(), 0);
         },
         Case::VALUE_NOT_SET},
        {"ListReadsOfListListIntChangeNothing", [](AttrValue &a) { a.SetListListInt({{1}}); },
         [](const AttrValue &a) {
             // The flat list and the list of lists are different members, so {{1}} does not show
             // up as a list of ints.
             EXPECT_TRUE(a.GetListInt().empty());
             EXPECT_EQ(a.ListIntSize(), 0);
         },
         Case::kListListInt},
        {"SetIntSwitchesFromString",
         [](AttrValue &a) {
             // The one-of holds a single member, so setting the int discards "abc".
             a.SetString("abc");
             a.SetInt(5);
         },
         [](const AttrValue &a) {
             EXPECT_EQ(a.GetInt(), 5);
             EXPECT_EQ(a.GetString(), "");
         },
         Case::kI},
        {"SetListIntAppends",
         [](AttrValue &a) {
             // SetListInt adds to a list that is already there: {7} followed by {1, 2} reads as
             // {7, 1, 2}. A caller that wants to replace the list can't rely on it.
             a.SetListInt({7});
             a.SetListInt({1, 2});
         },
         [](const AttrValue &a) { EXPECT_EQ(a.GetListInt(), (I64s{7, 1, 2})); }, Case::kArray},
        {"SetListIntOnAnIntStartsEmpty",
         [](AttrValue &a) {
             // Changing from int to array creates a new array, so the 5 leaves nothing in the
             // list.
             a.SetInt(5);
             a.SetListInt({1, 2});
         },
         [](const AttrValue &a) { EXPECT_EQ(a.GetListInt(), (I64s{1, 2})); }, Case::kArray},
        {"ListsOfOneArrayAreIndependent",
         [](AttrValue &a) {
             // The lists of strings and ints are separate fields of one array message. Adding to
             // one keeps the other, unlike a change of the one-of member.
             a.SetListString({"x", "y"});
             a.AddListInt(3);
         },
         [](const AttrValue &a) {
             EXPECT_EQ(a.ListStringSize(), 2);
             EXPECT_EQ(a.ListIntSize(), 1);
             EXPECT_EQ(a.GetListString(), (std::vector<std::string>{"x", "y"}));
         },
         Case::kArray},
        {"EmptyListTurnsAnIntIntoAList",
         [](AttrValue &a) {
             // Even an empty list selects the array, so the 9 is lost although no element was
             // written.
             a.SetInt(9);
             a.SetListInt({});
         },
         [](const AttrValue &a) {
             EXPECT_EQ(a.GetInt(), 0);
             EXPECT_EQ(a.ListIntSize(), 0);
         },
         Case::kArray},
        {"SetListListIntReplaces",
         [](AttrValue &a) {
             // Unlike SetListInt, this setter replaces: after {{1, 2}, {3}} and {{4}} only {{4}}
             // is left.
             a.SetListListInt({{1, 2}, {3}});
             a.SetListListInt({{4}});
         },
         [](const AttrValue &a) { EXPECT_EQ(a.GetListListInt(), (std::vector<I64s>{{4}})); }, Case::kListListInt},
        {"EmptyListListInt", [](AttrValue &a) { a.SetListListInt({}); },
         [](const AttrValue &a) { EXPECT_TRUE(a.GetListListInt().empty()); }, Case::kListListInt},
        {"Bools",
         [](AttrValue &a) {
             a.SetBool(true);
         },
         [](const AttrValue &a) {
             EXPECT_TRUE(a.GetBool());
             // A bool has its own member and does not read as the int 1.
             EXPECT_EQ(a.GetInt(), 0);
         },
         Case::kB},
        {"ListBool", [](AttrValue &a) { a.SetListBool({true, false, true}); },
         [](const AttrValue &a) {
             EXPECT_EQ(a.GetListBool(), (std::vector<bool>{true, false, true}));
             EXPECT_EQ(a.ListBoolSize(), 3);
         },
         Case::kArray},
        {"DataType", [](AttrValue &a) { a.SetDataType(static_cast<aicpu::DataType>(27)); },
         [](const AttrValue &a) {
             EXPECT_EQ(a.GetDataType(), 27);
             // A single type and a list of types are separate members, so the list stays empty.
             EXPECT_TRUE(a.GetListDataType().empty());
         },
         Case::kType},
        {"ListFloatAndDataType",
         [](AttrValue &a) {
             // Set and Add both append, and each element type keeps its own order, whichever way
             // its entries came in.
             a.SetListFloat({0.5f});
             a.AddListFloat(1.5f);
             a.AddListDataType(aicpu::DT_INT32);
             a.SetListDataType({aicpu::DT_BOOL});
         },
         [](const AttrValue &a) {
             EXPECT_EQ(a.GetListFloat(), (std::vector<float>{0.5f, 1.5f}));
             EXPECT_EQ(a.ListFloatSize(), 2);
             EXPECT_EQ(a.GetListDataType(), (std::vector<aicpu::DataType>{aicpu::DT_INT32, aicpu::DT_BOOL}));
             EXPECT_EQ(a.ListDataTypeSize(), 2);
         },
         Case::kArray},
        {"GetTensorShapeTurnsAnIntIntoAShape",
         [](AttrValue &a) {
             a.SetInt(4);
             // On a non-const attribute this getter writes: it selects the shape member and so
             // drops the 4. The new shape has no dimensions.
             auto s = a.GetTensorShape();
             // A failed ASSERT in a lambda only leaves the lambda; check still runs afterwards.
             ASSERT_NE(s, nullptr);
             EXPECT_EQ(s->GetDims(), 0);
         },
         [](const AttrValue &a) { EXPECT_EQ(a.GetInt(), 0); }, Case::kShape},
        {"GetListTensorShapeOfNothingIsAnEmptyList",
         [](AttrValue &a) { EXPECT_TRUE(a.GetListTensorShape().empty()); },
         [](const AttrValue &a) { EXPECT_EQ(a.ListTensorShapeSize(), 0); }, Case::kArray},
        {"NullShapeLeavesAnInt",
         [](AttrValue &a) {
             a.SetInt(3);
             // Null is refused before the one-of is touched, so the 3 survives.
             EXPECT_FALSE(a.SetTensorShape(nullptr));
         },
         [](const AttrValue &a) { EXPECT_EQ(a.GetInt(), 3); }, Case::kI},
        {"SetListTensorShapeWithANullEntry",
         [](AttrValue &a) {
             auto s1 = CpuKernelUtils::CreateTensorShape();
             auto s2 = CpuKernelUtils::CreateTensorShape();
             s1->SetDimSizes({1});
             s2->SetDimSizes({2, 2});
             // The result counts the shapes copied, not the entries added. The null still takes up
             // an empty slot, so 2 is returned while the list grows to 3 and s2 keeps index 2.
             EXPECT_EQ(a.SetListTensorShape({s1.get(), nullptr, s2.get()}), 2u);
         },
         [](const AttrValue &a) { EXPECT_EQ(a.ListTensorShapeSize(), 3); }, Case::kArray},
        {"SetListTensorShapeEmpty", [](AttrValue &a) { EXPECT_EQ(a.SetListTensorShape({}), 0u); },
         [](const AttrValue &a) { EXPECT_EQ(a.ListTensorShapeSize(), 0); }, Case::kArray},
        {"ShapeWrittenThroughAHandleIsSeenAndReplaced",
         [](AttrValue &a) {
             // The handle points into the attribute's own message. SetTensorShape copies into that
             // same message, so the older handle s reads {9} afterwards.
             auto s = a.GetTensorShape();
             s->SetDimSizes({5, 6});
             EXPECT_EQ(a.GetTensorShape()->GetDimSizes(), (I64s{5, 6}));
             auto other = CpuKernelUtils::CreateTensorShape();
             other->SetDimSizes({9});
             EXPECT_TRUE(a.SetTensorShape(other.get()));
             EXPECT_EQ(s->GetDimSizes(), (I64s{9}));
         },
         [](const AttrValue &) {}, Case::kShape},
        {"TensorsAndListsOfTensors",
         [](AttrValue &a) {
             auto t = CpuKernelUtils::CreateTensor();
             t->SetDataType(aicpu::DT_INT8);
             EXPECT_TRUE(a.SetTensor(t.get()));
             EXPECT_EQ(a.GetTensor()->GetDataType(), aicpu::DT_INT8);
             // Moves the one-of from the single tensor to the array. As with shapes, the null adds
             // an entry but is not counted: 1 is returned and two entries exist.
             EXPECT_EQ(a.SetListTensor({t.get(), nullptr}), 1u);
             // The new entry is the third, after the copy of t and the empty slot, so its type
             // shows up at index 2.
             auto added = a.AddListTensor();
             ASSERT_NE(added, nullptr);
             added->SetDataType(aicpu::DT_DOUBLE);
             auto all = a.GetListTensor();
             ASSERT_EQ(all.size(), 3u);
             EXPECT_EQ(all[0].GetDataType(), aicpu::DT_INT8);
             EXPECT_EQ(all[2].GetDataType(), aicpu::DT_DOUBLE);
         },
         [](const AttrValue &a) { EXPECT_EQ(a.ListTensorSize(), 3); }, Case::kArray},
        {"AddListTensorShapeAppendsAnEmptyShape",
         [](AttrValue &a) {
             // The returned handle writes straight into the new list entry, so {3} is kept after
             // the temporary handle is gone.
             a.AddListTensorShape()->SetDimSizes({3});
             a.AddListTensorShape();
             auto all = a.GetListTensorShape();
             ASSERT_EQ(all.size(), 2u);
             EXPECT_EQ(all[0].GetDimSizes(), (I64s{3}));
             EXPECT_EQ(all[1].GetDims(), 0);
         },
         [](const AttrValue &a) { EXPECT_EQ(a.ListTensorShapeSize(), 2); }, Case::kArray},
    };
    return cases;
}

class AttrValueOps : public ::testing::TestWithParam<size_t> {};

TEST_P(AttrValueOps, Behave)
{
    const AttrCase &c = AttrCases()[GetParam()];
    LogCapture cap;
    auto attr = CpuKernelUtils::CreateAttrValue();
    ASSERT_NE(attr, nullptr);
    c.steps(*attr);
    c.check(*attr);
    // The one-of is compared after check has run, so a const getter that changed the member would
    // be caught here as well.
    EXPECT_EQ(CpuKernelUtils::GetImpl(attr.get())->GetProto()->value_case(), c.finalCase);
}

INSTANTIATE_TEST_SUITE_P(Table, AttrValueOps, ::testing::Range<size_t>(0, AttrCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(AttrCases()[info.param].name);
                         });

// The second argument of Has is the log level. A null entry in a list of shapes is logged at level
// 3, one in a list of tensors at level 2.
TEST(AttrValueFailures, LoggedTexts)
{
    LogCapture cap(0);
    auto a = CpuKernelUtils::CreateAttrValue();
    EXPECT_FALSE(a->SetTensorShape(nullptr));
    EXPECT_FALSE(a->SetTensor(nullptr));
    auto s = CpuKernelUtils::CreateTensorShape();
    a->SetListTensorShape({nullptr});
    a->SetListTensor({nullptr});
    EXPECT_EQ(CpuKernelUtils::CreateAttrValue(nullptr), nullptr);
    EXPECT_TRUE(cap.Has("Shape is null", 3));
    EXPECT_TRUE(cap.Has("Tensor is null", 3));
    EXPECT_TRUE(cap.Has("Shape[0] is null or protobuf add shape ret null.", 3));
    EXPECT_TRUE(cap.Has("Tensor[0] is null or protobuf add tensor ret null.", 2));
    EXPECT_TRUE(cap.Has("Impl is null.", 3));
}

// An implementation built without a deleter borrows its message; one given a deleter owns it and
// frees it with the last handle.
TEST(AttrValueOwnership, BorrowedMessageIsNotFreedOwnedOnceFreed)
{
    aicpuops::AttrValue borrowed;
    {
        auto a = CpuKernelUtils::CreateAttrValue(new aicpu::AttrValueImpl(&borrowed));
        a->SetInt(4);
    }
    // The handle wrote into the borrowed message itself, which still holds the value after the
    // handle is gone.
    EXPECT_EQ(borrowed.i(), 4);
    // Declared outside the block because the deleter holds a reference to it and runs when the
    // block ends.
    int freed = 0;
    {
        auto *msg = new aicpuops::AttrValue();
        auto a = CpuKernelUtils::CreateAttrValue(new aicpu::AttrValueImpl(msg, [&freed](aicpuops::AttrValue *p) {
            ++freed;
            delete p;
        }));
        // Copying a handle shares the implementation. Resetting the first handle therefore frees
        // nothing, and the message lives until copy goes out of scope.
        AttrValue copy = *a;
        a.reset();
        copy.SetString("kept");
        EXPECT_EQ(copy.GetString(), "kept");
        EXPECT_EQ(freed, 0);
    }
    EXPECT_EQ(freed, 1);
}

} // namespace
