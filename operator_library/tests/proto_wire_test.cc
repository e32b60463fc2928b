// Wire format of the operator description schema: the byte examples the
// producer relies on, and an independent encoding by protoc of the same
// messages from text form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "cpu_attr.pb.h"
#include "cpu_node_def.pb.h"
#include "cpu_tensor.pb.h"
#include "cpu_tensor_shape.pb.h"

namespace {

std::string Hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

std::string Unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size() + 1;) {
        while (i < hex.size() && hex[i] == ' ') {
            ++i;
        }
        if (i >= hex.size()) {
            break;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct WireCase {
    const char *name;
    std::function<std::string()> serialize;  // builds a message, returns its bytes
    const char *messageType;                 // for protoc --encode
    const char *text;                        // the same message in text form
    const char *hex;                         // expected bytes
};

std::string SerializeShape(std::initializer_list<int64_t> dims, int32_t format, bool unknownRank)
{
    aicpuops::TensorShape s;
    for (int64_t d : dims) {
        s.add_dim()->set_size(d);
    }
    s.set_data_format(format);
    s.set_unknown_rank(unknownRank);
    return s.SerializeAsString();
}

const std::vector<WireCase> &WireCases()
{
    static const std::vector<WireCase> cases = {
        {"ShapeTwoDims", [] { return SerializeShape({2, 3}, 0, false); }, "aicpuops.TensorShape",
         "dim { size: 2 } dim { size: 3 }", "12 02 08 02 12 02 08 03"},
        {"ShapeWithFormat", [] { return SerializeShape({2, 3}, 1, false); }, "aicpuops.TensorShape",
         "dim { size: 2 } dim { size: 3 } data_format: 1", "12 02 08 02 12 02 08 03 20 01"},
        {"ShapeUnknownRank", [] { return SerializeShape({2, 3}, 1, true); }, "aicpuops.TensorShape",
         "dim { size: 2 } dim { size: 3 } unknown_rank: true data_format: 1",
         "12 02 08 02 12 02 08 03 18 01 20 01"},
        {"DimMinusOne",
         [] {
             aicpuops::TensorShape_Dim d;
             d.set_size(-1);
             return d.SerializeAsString();
         },
         "aicpuops.TensorShape.Dim", "size: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
        {"AttrInt",
         [] {
             aicpuops::AttrValue a;
             a.set_i(5);
             return a.SerializeAsString();
         },
         "aicpuops.AttrValue", "i: 5", "18 05"},
        {"AttrListInt",
         [] {
             aicpuops::AttrValue a;
             a.mutable_array()->add_i(1);
             a.mutable_array()->add_i(2);
             return a.SerializeAsString();
         },
         "aicpuops.AttrValue", "array { i: 1 i: 2 }", "0A 04 1A 02 01 02"},
        {"AttrEmpty", [] { return aicpuops::AttrValue().SerializeAsString(); }, "aicpuops.AttrValue", "", ""},
        {"NodeDefBlockNum",
         [] {
             aicpuops::NodeDef n;
             (*n.mutable_attrs())["block_num"].set_i(4);
             return n.SerializeAsString();
         },
         "aicpuops.NodeDef", "attrs { key: \"block_num\" value { i: 4 } }",
         "1A 0F 0A 09 62 6C 6F 63 6B 5F 6E 75 6D 12 02 18 04"},
        {"NodeDefEmpty", [] { return aicpuops::NodeDef().SerializeAsString(); }, "aicpuops.NodeDef", "", ""},
        {"TensorZeroFields",
         [] {
             aicpuops::Tensor t;
             t.set_tensor_type(0);
             t.set_data_ptr(0);
             t.set_data_size(0);
             t.set_name("");
             t.set_mem_device("");
             return t.SerializeAsString();
         },
         "aicpuops.Tensor", "", ""},
        {"TensorNegativeType",
         [] {
             aicpuops::Tensor t;
             t.set_tensor_type(-2);
             t.set_data_size(300);
             return t.SerializeAsString();
         },
         "aicpuops.Tensor", "tensor_type: -2 data_size: 300",
         "10 FE FF FF FF FF FF FF FF FF 01 30 AC 02"},
        {"ListListInt",
         [] {
             aicpuops::AttrValue a;
             auto *l = a.mutable_list_list_int();
             l->add_list_list_i()->add_list_i(7);
             auto *second = l->add_list_list_i();
             second->add_list_i(1);
             second->add_list_i(2);
             return a.SerializeAsString();
         },
         "aicpuops.AttrValue", "list_list_int { list_list_i { list_i: 7 } list_list_i { list_i: 1 list_i: 2 } }",
         "4A 0B 0A 03 0A 01 07 0A 04 0A 02 01 02"},
        {"NodeDefFieldOrder",
         [] {
             aicpuops::NodeDef n;
             (*n.mutable_dym_inputs())["x"].set_num(2);
             n.add_outputs()->set_tensor_type(3);
             n.add_inputs()->set_tensor_type(1);
             n.set_op("Add");
             return n.SerializeAsString();
         },
         "aicpuops.NodeDef",
         "op: \"Add\" inputs { tensor_type: 1 } outputs { tensor_type: 3 } dym_inputs { key: \"x\" value { num: 2 } }",
         "12 03 41 64 64 22 02 10 01 2A 02 10 03 32 07 0A 01 78 12 02 10 02"},
    };
    return cases;
}

class WireFormat : public ::testing::TestWithParam<size_t> {};

TEST_P(WireFormat, MatchesTheByteExample)
{
    const WireCase &c = WireCases()[GetParam()];
    EXPECT_EQ(Hex(c.serialize()), c.hex) << c.name;
}

// protoc encodes the text form with the schema files: an encoding that does
// not go through our generated classes at all.
TEST_P(WireFormat, MatchesProtocEncode)
{
    const WireCase &c = WireCases()[GetParam()];
    char dir[] = "/tmp/tolvane_proto_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/in.txt";
    std::string out = std::string(dir) + "/out.bin";
    {
        std::ofstream f(in);
        f << c.text;
    }
    std::string cmd = std::string(TOLVANE_PROTOC) + " -I" + TOLVANE_PROTO_DIR + " --encode=" + c.messageType +
                      " cpu_node_def.proto < " + in + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::string encoded((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    EXPECT_EQ(Hex(encoded), c.hex) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Schema, WireFormat, ::testing::Range<size_t>(0, WireCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(WireCases()[info.param].name);
                         });

TEST(WireParse, UnpackedAndPackedIntegerListsParseAlike)
{
    aicpuops::AttrValue_ArrayValue unpacked;
    aicpuops::AttrValue_ArrayValue packed;
    ASSERT_TRUE(unpacked.ParseFromString(Unhex("18 01 18 02")));
    ASSERT_TRUE(packed.ParseFromString(Unhex("1A 02 01 02")));
    ASSERT_EQ(unpacked.i_size(), 2);
    EXPECT_EQ(unpacked.i(0), 1);
    EXPECT_EQ(unpacked.i(1), 2);
    EXPECT_EQ(Hex(unpacked.SerializeAsString()), Hex(packed.SerializeAsString()));
    EXPECT_EQ(Hex(unpacked.SerializeAsString()), "1A 02 01 02");
}

TEST(WireParse, ZeroBytesAreAnEmptyNodeDef)
{
    aicpuops::NodeDef n;
    ASSERT_TRUE(n.ParseFromString(std::string()));
    EXPECT_EQ(n.op(), "");
    EXPECT_EQ(n.inputs_size(), 0);
    EXPECT_EQ(n.outputs_size(), 0);
    EXPECT_TRUE(n.attrs().empty());
    EXPECT_TRUE(n.dym_inputs().empty());
    EXPECT_TRUE(n.dym_outputs().empty());
}

TEST(WireParse, OneofKeepsOnlyTheLastMember)
{
    aicpuops::AttrValue a;
    EXPECT_EQ(a.value_case(), 0);
    a.set_i(3);
    a.set_s("x");
    EXPECT_EQ(a.value_case(), aicpuops::AttrValue::kS);
    EXPECT_EQ(static_cast<int>(a.value_case()), 2);
    EXPECT_EQ(a.i(), 0);
    a.mutable_tensor()->set_tensor_type(3);
    a.mutable_shape()->add_dim()->set_size(4);
    EXPECT_EQ(a.value_case(), aicpuops::AttrValue::kShape);
    EXPECT_FALSE(a.has_tensor());
    EXPECT_EQ(a.tensor().tensor_type(), 0);
}

TEST(WireParse, UndeclaredFieldsSurviveARoundTrip)
{
    // Field 1 (unassigned in NodeDef) as a varint, then op "A", then field 99.
    const std::string bytes = Unhex("08 07 12 01 41 98 06 05");
    aicpuops::NodeDef n;
    ASSERT_TRUE(n.ParseFromString(bytes));
    EXPECT_EQ(n.op(), "A");
    EXPECT_EQ(Hex(n.SerializeAsString()), "12 01 41 08 07 98 06 05");
}

TEST(WireParse, StringFieldsMustBeUtf8ButBytesNeedNot)
{
    aicpuops::NodeDef bad;
    EXPECT_FALSE(bad.ParseFromString(Unhex("12 02 C3 28")));  // op holds invalid UTF-8
    aicpuops::NodeDef ok;
    // attrs { key: "k" value { s: C3 28 } }
    ASSERT_TRUE(ok.ParseFromString(Unhex("1A 09 0A 01 6B 12 04 12 02 C3 28")));
    EXPECT_EQ(ok.attrs().at("k").s(), std::string("\xC3\x28"));
}

TEST(WireParse, RepeatedMapKeyKeepsTheLastValue)
{
    // Two entries for "a": i 1, then i 2.
    const std::string bytes = Unhex("1A 07 0A 01 61 12 02 18 01 1A 07 0A 01 61 12 02 18 02");
    aicpuops::NodeDef n;
    ASSERT_TRUE(n.ParseFromString(bytes));
    ASSERT_EQ(n.attrs().size(), 1u);
    EXPECT_EQ(n.attrs().at("a").i(), 2);
}

TEST(WireParse, TruncatedDataFailsToParse)
{
    aicpuops::NodeDef n;
    EXPECT_FALSE(n.ParseFromString(Unhex("12 05 41")));
    EXPECT_FALSE(n.ParseFromString(Unhex("FF")));
}

TEST(WireParse, DeterministicMapOrderIsByKey)
{
    aicpuops::NodeDef n;
    (*n.mutable_attrs())["b"].set_i(2);
    (*n.mutable_attrs())["a"].set_i(1);
    std::string out;
    {
        google::protobuf::io::StringOutputStream s(&out);
        google::protobuf::io::CodedOutputStream cos(&s);
        cos.SetSerializationDeterministic(true);
        ASSERT_TRUE(n.SerializeToCodedStream(&cos));
    }
    EXPECT_EQ(Hex(out), "1A 07 0A 01 61 12 02 18 01 1A 07 0A 01 62 12 02 18 02");
}

} // namespace
