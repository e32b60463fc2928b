// Node description handles: parse, serialize, tensors and attributes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "aicpu/cpu_kernel_utils.h"
#include "cpu_node_def.pb.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::CpuKernelUtils;
using tolvane_testing::LogCapture;

TEST(NodeDef, IndexChecksOfInputsAndOutputs)
{
    auto node = CpuKernelUtils::CreateNodeDef();
    ASSERT_NE(node, nullptr);
    LogCapture cap;
    EXPECT_EQ(node->MutableInputs(0), nullptr);
    EXPECT_TRUE(cap.Has("Index[0] should be less than input tensors size[0] and noe less than 0.", 3));
    auto in = node->AddInputs();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(node->InputsSize(), 1);
    EXPECT_EQ(in->GetDataType(), 0);
    EXPECT_EQ(node->MutableInputs(-1), nullptr);
    EXPECT_EQ(node->MutableInputs(1), nullptr);
    EXPECT_NE(node->MutableInputs(0), nullptr);
    EXPECT_EQ(node->MutableOutputs(0), nullptr);
    EXPECT_TRUE(cap.Has("Index[-1] should be less than input tensors size[1]", 3));
    EXPECT_TRUE(cap.Has("Index[0] should be less than output tensors size[0] and noe less than 0.", 3));
    // Two handles over one element see each other's writes.
    node->MutableInputs(0)->SetDataType(aicpu::DT_UINT8);
    EXPECT_EQ(in->GetDataType(), aicpu::DT_UINT8);
}

TEST(NodeDef, AddAttrsCopiesAndNeverReplaces)
{
    auto node = CpuKernelUtils::CreateNodeDef();
    auto first = CpuKernelUtils::CreateAttrValue();
    first->SetInt(1);
    auto second = CpuKernelUtils::CreateAttrValue();
    second->SetInt(2);
    LogCapture cap;
    EXPECT_TRUE(node->AddAttrs("block_num", first.get()));
    EXPECT_FALSE(node->AddAttrs("block_num", second.get()));
    EXPECT_TRUE(cap.Has("Nodedef insert attr block_num to nodeDef failed.", 3));
    EXPECT_FALSE(node->AddAttrs("x", nullptr));
    EXPECT_TRUE(cap.Has("Attr is null.", 3));
    first->SetInt(9);
    auto attrs = node->Attrs();
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs.at("block_num")->GetInt(), 1);
}

TEST(NodeDef, WritesThroughAttrHandlesReachSerialization)
{
    auto node = CpuKernelUtils::CreateNodeDef();
    EXPECT_TRUE(node->Attrs().empty());
    auto a = CpuKernelUtils::CreateAttrValue();
    a->SetInt(4);
    node->AddAttrs("block_num", a.get());
    node->Attrs().at("block_num")->SetInt(5);
    std::string bytes;
    ASSERT_TRUE(node->SerializeToString(bytes));
    aicpuops::NodeDef check;
    ASSERT_TRUE(check.ParseFromString(bytes));
    EXPECT_EQ(check.attrs().at("block_num").i(), 5);
}

TEST(NodeDef, ParseOfNothingAndOfGarbage)
{
    auto node = CpuKernelUtils::CreateNodeDef();
    node->SetOpType("Old");
    EXPECT_TRUE(node->ParseFromString(""));
    EXPECT_EQ(node->GetOpType(), "");
    EXPECT_EQ(node->InputsSize(), 0);
    EXPECT_EQ(node->OutputsSize(), 0);
    LogCapture cap;
    EXPECT_FALSE(node->ParseFromString("\xff"));
    EXPECT_TRUE(cap.Has("ParseFromString failed", 3));
}

std::string DecodeRaw(const std::string &bytes)
{
    char dir[] = "/tmp/tolvane_nd_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return "mkdtemp failed";
    }
    std::string in = std::string(dir) + "/in.bin";
    std::string out = std::string(dir) + "/out.txt";
    {
        std::ofstream f(in, std::ios::binary);
        f << bytes;
    }
    std::string cmd = std::string(TOLVANE_PROTOC) + " --decode_raw < " + in + " > " + out;
    int rc = std::system(cmd.c_str());
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return rc == 0 ? text : "protoc failed";
}

// The handles build a description that protoc reads field by field as the
// schema numbers them, and that parses back to the same description.
TEST(NodeDef, RoundTripCrossCheckedWithProtocDecodeRaw)
{
    auto node = CpuKernelUtils::CreateNodeDef();
    node->SetOpType("Add");
    auto in = node->AddInputs();
    in->SetDataType(aicpu::DT_INT32);
    in->GetTensorShape()->SetDimSizes({2, -1});
    auto out = node->AddOutputs();
    out->SetDataSize(8);
    auto attr = CpuKernelUtils::CreateAttrValue();
    attr->SetListInt({1, 2});
    node->AddAttrs("axes", attr.get());

    std::string bytes;
    ASSERT_TRUE(node->SerializeToString(bytes));
    const std::string expected =
        "2: \"Add\"\n"
        "3 {\n  1: \"axes\"\n  2 {\n    1 {\n      3: \"\\001\\002\"\n    }\n  }\n}\n"
        "4 {\n  1 {\n    2 {\n      1: 2\n    }\n    2 {\n      1: 18446744073709551615\n    }\n  }\n  2: 3\n}\n"
        "5 {\n  6: 8\n}\n";
    EXPECT_EQ(DecodeRaw(bytes), expected);

    auto back = CpuKernelUtils::CreateNodeDef();
    ASSERT_TRUE(back->ParseFromString(bytes));
    EXPECT_EQ(back->GetOpType(), "Add");
    EXPECT_EQ(back->MutableInputs(0)->GetTensorShape()->GetDimSizes(), (std::vector<int64_t>{2, -1}));
    EXPECT_EQ(back->MutableOutputs(0)->GetDataSize(), 8u);
    EXPECT_EQ(back->Attrs().at("axes")->GetListInt(), (std::vector<int64_t>{1, 2}));
    std::string again;
    ASSERT_TRUE(back->SerializeToString(again));
    EXPECT_EQ(again, bytes);
}

} // namespace
