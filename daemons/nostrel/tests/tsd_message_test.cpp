// The tsd message layer: wire bytes cross-checked with protoc on the same
// schema, the enum table, unknown and unpacked fields, UTF-8 checks.
#include "tsd_message.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string TempFile(const std::string &bytes)
{
    char path[] = "/tmp/tsd_msg_XXXXXX";
    int fd = mkstemp(path);
    (void)!write(fd, bytes.data(), bytes.size());
    close(fd);
    return path;
}

// Runs protoc with stdin from a file; its stdout.
std::string Protoc(const std::string &args, const std::string &input)
{
    std::string in = TempFile(input);
    std::string out = in + ".out";
    std::string cmd = std::string(TSD_PROTOC) + " -I " + TSD_PROTO_DIR + " " + args + " < " + in + " > " + out;
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(in.c_str());
    unlink(out.c_str());
    return ss.str();
}

std::string Encode(const std::string &type, const std::string &text)
{
    return Protoc("--encode=tsd." + type + " tsd_message.proto", text);
}

std::string DecodeRaw(const std::string &bytes) { return Protoc("--decode_raw", bytes); }

std::string Hex(const std::string &b)
{
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof(buf), "%02X ", c);
        s += buf;
    }
    return s;
}

TEST(TsdMessage, BytesMatchProtocForTheSameContent)
{
    struct Case {
        const char *what;
        std::function<void(tsd::HDCMessage &)> fill;
        const char *text;  // the same content in protoc's text format
        const char *bytes; // expected bytes, hex, or empty to take protoc's only
    };
    const Case cases[] = {
        {"all defaults", [](tsd::HDCMessage &) {}, "", ""},
        {"empty init_req", [](tsd::HDCMessage &m) { m.mutable_init_req(); }, "init_req {}", "1A 00 "},
        {"type 25 open enum", [](tsd::HDCMessage &m) { m.set_type(static_cast<tsd::HDCMessage_MsgType>(25)); },
         "type: 25", "10 19 "},
        {"negative vf_id as ten bytes",
         [](tsd::HDCMessage &m) { m.set_vf_id(-1); }, "vf_id: -1",
         "A0 02 FF FF FF FF FF FF FF FF FF 01 "},
        {"packed sub_proc_type_list",
         [](tsd::HDCMessage &m) {
             m.add_sub_proc_type_list(1);
             m.add_sub_proc_type_list(300);
         },
         "sub_proc_type_list: [1, 300]", "AA 03 03 01 AC 02 "},
        {"nested feature list and fields in number order",
         [](tsd::HDCMessage &m) {
             m.set_wait_flag(true);
             m.set_graph_id(7);
             auto *f = m.mutable_version_info()->add_feature_list();
             f->set_msg_type(tsd::HDCMessage::TSD_CHECK_PACKAGE);
             f->add_feature("x");
             m.mutable_init_req()->set_pid(-2);
             m.set_pid_of_qos(-3);
             m.set_remove_file_path("/a");
         },
         "graph_id: 7 wait_flag: true version_info { feature_list { msg_type: TSD_CHECK_PACKAGE feature: \"x\" } } "
         "init_req { pid: -2 } pid_of_qos: -3 remove_file_path: \"/a\"",
         ""},
    };
    for (const Case &c : cases) {
        tsd::HDCMessage m;
        c.fill(m);
        std::string mine = m.SerializeAsString();
        EXPECT_EQ(Hex(mine), Hex(Encode("HDCMessage", c.text))) << c.what;
        if (c.bytes[0] != '\0') {
            EXPECT_EQ(Hex(mine), c.bytes) << c.what;
        }
        EXPECT_EQ(DecodeRaw(mine), DecodeRaw(Encode("HDCMessage", c.text))) << c.what;
        tsd::HDCMessage back;
        ASSERT_TRUE(back.ParseFromString(mine)) << c.what;
        EXPECT_EQ(back.SerializeAsString(), mine) << c.what;
    }
    tsd::HDCMessage empty;
    ASSERT_TRUE(empty.ParseFromString(std::string("\x1A\x00", 2)));
    EXPECT_TRUE(empty.has_init_req());
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_FALSE(empty.has_init_req());
    EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

TEST(TsdMessage, DescriptorIsTheSchemaFile)
{
    const google::protobuf::FileDescriptor *file = tsd::HDCMessage::descriptor()->file();
    EXPECT_EQ(file->name(), "tsd_message.proto");
    EXPECT_EQ(file->package(), "tsd");
    EXPECT_EQ(file->message_type_count(), 20);
    EXPECT_EQ(file->dependency_count(), 0);
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // The registered descriptor is the one protoc builds from the schema
    // (its json names aside, which the generated registration leaves out).
    std::string set = Protoc("--descriptor_set_out=/dev/stdout tsd_message.proto", "");
    google::protobuf::FileDescriptorSet fromProtoc;
    ASSERT_TRUE(fromProtoc.ParseFromString(set));
    ASSERT_EQ(fromProtoc.file_size(), 1);
    google::protobuf::FileDescriptorProto expected = fromProtoc.file(0);
    for (auto &msg : *expected.mutable_message_type()) {
        std::function<void(google::protobuf::DescriptorProto &)> strip = [&](google::protobuf::DescriptorProto &d) {
            for (auto &f : *d.mutable_field()) {
                f.clear_json_name();
            }
            for (auto &n : *d.mutable_nested_type()) {
                strip(n);
            }
        };
        strip(msg);
    }
    EXPECT_EQ(proto.SerializeAsString().size(), expected.SerializeAsString().size());
    EXPECT_EQ(proto.SerializeAsString().size(), 4765u);
    int types = 0;
    std::function<void(const google::protobuf::Descriptor *)> count = [&](const google::protobuf::Descriptor *d) {
        ++types;
        for (int i = 0; i < d->nested_type_count(); ++i) {
            count(d->nested_type(i));
        }
    };
    for (int i = 0; i < file->message_type_count(); ++i) {
        count(file->message_type(i));
    }
    EXPECT_EQ(types, 22);
    EXPECT_EQ(tsd::HDCMessage::MsgType_MIN, 0);
    EXPECT_EQ(tsd::HDCMessage::MsgType_MAX, 66);
    EXPECT_EQ(tsd::HDCMessage::MsgType_ARRAYSIZE, 67);
    EXPECT_EQ(tsd::HDCMessage_MsgType_descriptor()->value_count(), 65);
}

TEST(TsdMessage, MsgTypeIsValidTable)
{
    for (int v = -2; v <= 68; ++v) {
        bool expected = (v >= 0 && v <= 66 && v != 4 && v != 25);
        EXPECT_EQ(tsd::HDCMessage_MsgType_IsValid(v), expected) << v;
    }
}

TEST(TsdMessage, UnknownFieldsAreKeptAndWrittenAfterKnownOnes)
{
    // StartResultMsg with field 1 (undeclared) before result = 2.
    const std::string in("\x08\x05\x10\x07", 4);
    tsd::StartResultMsg m;
    ASSERT_TRUE(m.ParseFromString(in));
    EXPECT_EQ(m.result(), 7u);
    EXPECT_EQ(Hex(m.SerializeAsString()), "10 07 08 05 ");
    // A known field with an unexpected wire type is kept as unknown too.
    tsd::InitMsg w;
    ASSERT_TRUE(w.ParseFromString(std::string("\x0D\x01\x02\x03\x04", 5)));
    EXPECT_EQ(w.pid(), 0);
    EXPECT_EQ(Hex(w.SerializeAsString()), "0D 01 02 03 04 ");
}

TEST(TsdMessage, RepeatedScalarsAcceptUnpackedAndWritePacked)
{
    // sub_proc_type_list unpacked: tag 424 (field 53, varint) per element.
    const std::string unpacked("\xA8\x03\x01\xA8\x03\xAC\x02", 7);
    tsd::HDCMessage m;
    ASSERT_TRUE(m.ParseFromString(unpacked));
    ASSERT_EQ(m.sub_proc_type_list_size(), 2);
    EXPECT_EQ(m.sub_proc_type_list(1), 300u);
    EXPECT_EQ(Hex(m.SerializeAsString()), "AA 03 03 01 AC 02 ");
    tsd::RecvAddressMsg r;
    ASSERT_TRUE(r.ParseFromString(std::string("\x08\x05\x08\x06", 4)));
    EXPECT_EQ(Hex(r.SerializeAsString()), "0A 02 05 06 ");
}

struct LogCatcher {
    static std::string &Text()
    {
        static std::string t;
        return t;
    }
    static void Handler(google::protobuf::LogLevel, const char *, int, const std::string &msg) { Text() += msg + "\n"; }
};

TEST(TsdMessage, InvalidUtf8FailsStringFieldsNamingThemButNotBytes)
{
    google::protobuf::LogHandler *old = google::protobuf::SetLogHandler(&LogCatcher::Handler);
    LogCatcher::Text().clear();
    // remove_file_path (field 45, length-delimited) holding 0xC3 0x28.
    tsd::HDCMessage m;
    EXPECT_FALSE(m.ParseFromString(std::string("\xEA\x02\x02\xC3\x28", 5)));
    EXPECT_NE(LogCatcher::Text().find("tsd.HDCMessage.remove_file_path"), std::string::npos) << LogCatcher::Text();
    tsd::DataMsg d;
    EXPECT_TRUE(d.ParseFromString(std::string("\x2A\x02\xC3\x28", 4)));
    EXPECT_EQ(d.data_str(), std::string("\xC3\x28", 2));
    // Writing invalid UTF-8 is logged and the bytes are written all the same.
    LogCatcher::Text().clear();
    tsd::ErrInfo e;
    e.set_message(std::string("\xC3\x28", 2));
    EXPECT_EQ(Hex(e.SerializeAsString()), "0A 02 C3 28 ");
    EXPECT_NE(LogCatcher::Text().find("tsd.ErrInfo.message"), std::string::npos) << LogCatcher::Text();
    google::protobuf::SetLogHandler(old);
}

TEST(TsdMessage, MalformedInputFails)
{
    const std::string cases[] = {
        std::string("\x08", 1),               // truncated varint
        std::string("\x1A\x05\x08", 3),       // length past the end
        std::string("\x00", 1),               // tag 0
        std::string("\x1A\x02\x08\xFF", 4),   // sub-message with truncated varint
    };
    for (const std::string &c : cases) {
        tsd::HDCMessage m;
        EXPECT_FALSE(m.ParseFromString(c)) << Hex(c);
    }
}

TEST(TsdMessage, MergeFollowsProto3)
{
    tsd::HDCMessage a, b;
    a.set_graph_id(1);
    a.add_sub_proc_type_list(1);
    a.mutable_init_req()->set_pid(5);
    b.set_device_id(3);
    b.add_sub_proc_type_list(2);
    b.mutable_init_req();
    a.MergeFrom(b);
    EXPECT_EQ(a.graph_id(), 1u);
    EXPECT_EQ(a.device_id(), 3u);
    EXPECT_EQ(a.sub_proc_type_list_size(), 2);
    EXPECT_EQ(a.init_req().pid(), 5);
}

} // namespace
