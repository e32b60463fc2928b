// The tool end to end: commands 0 to 4 on images and revocation lists made by
// the openssl command line, run as a separate process under a temporary root.
#include <gtest/gtest.h>

#include "proc_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs the tool as a child process on fixture files and checks three things: its exit status, its
// terminal output and its operation log. ToolTest owns a temporary root that holds pss.cfg, the
// log and the files a test writes. RunTable drives most cases: it sets the configuration, clears
// the log, runs the tool and looks for a text in the log. Exit statuses from 0 to 6 carry a
// command's verdict, whose meaning depends on the command, and 255 stands for a refusal or an
// error whose code goes to the log.
std::string Fx(const std::string &name) { return std::string(FIXTURE_DIR) + "/" + name; }

std::string Slurp(const std::string &p)
{
    // A file that can't be opened reads as an empty string, so a search in a log that was never
    // written simply finds nothing.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The members are public because RunTable, a free function, uses them.
class ToolTest : public ::testing::Test {
public:
    std::string root;
    std::string output;  // terminal output of the last run

    void SetUp() override
    {
        char tmpl[] = "/tmp/brennik_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Just etc is made here. The log directory is left to the tool, and the log checks depend
        // on the tool creating it.
        ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // nullptr removes /etc/pss.cfg.
    void PssCfg(const char *content)
    {
        std::string p = root + "/etc/pss.cfg";
        // Removing the old file first means no setting of an earlier case survives, whether or not
        // a new one is written.
        unlink(p.c_str());
        if (content != nullptr) {
            std::ofstream(p) << content;
        }
    }
    std::string Log() const { return Slurp(root + "/var/log/quesmir/upgrade_crl.log"); }
    void ClearLog() const { unlink((root + "/var/log/quesmir/upgrade_crl.log").c_str()); }
    std::string Tmp(const char *name) const { return root + "/" + name; }

    // Each run overwrites output, so check it before the next call. The log is not cleared here
    // and can still hold lines of earlier runs.
    int Run(const std::vector<std::string> &args, const char *tool = BRENNIK_TEST_TOOL, uid_t uid = 0)
    {
        std::string outFile = root + "/terminal.txt";
        int status = dtest::RunTool(tool, "brennik", args, root, outFile, uid);
        output = Slurp(outFile);
        return status;
    }
};

struct RunCase {
    const char *name;
    std::vector<std::string> args;
    const char *pss;  // content of /etc/pss.cfg, nullptr for none
    int status;
    const char *logged;  // a text the operation log must hold, or nullptr
};

void RunTable(ToolTest *t, const std::vector<RunCase> &cases)
{
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        t->PssCfg(c.pss);
        // Without this a text logged by an earlier case could satisfy the search below.
        t->ClearLog();
        EXPECT_EQ(t->Run(c.args), c.status) << t->output << t->Log();
        if (c.logged != nullptr) {
            EXPECT_NE(t->Log().find(c.logged), std::string::npos) << t->Log();
        }
    }
}

TEST_F(ToolTest, EntryChecks)
{
    EXPECT_EQ(Run({}), 255);
    EXPECT_NE(output.find("input parameter number is illegal!"), std::string::npos);
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(output.find("Usage:\tbrennik [OPTIONS] [CMD]"), std::string::npos);
    EXPECT_NE(output.find("see '/var/log/quesmir/upgrade_crl.log' for detail operation log."), std::string::npos);
    // The logged argc includes the program name, so command 2 with two further arguments shows
    // argc=4.
    RunTable(this, {
        {"wrong argument count", {"2", Fx("pkcs.crl.pem"), "x"}, "pkcs=on", 255,
         "parameter num not right. (op_type=2; argc=4)"},
        {"unknown command", {"9", "a", "b"}, "pkcs=on", 255, "input parameter is not valid. (op_type=9)"},
        // Not a number: refused rather than read as command 0.
        {"non-numeric command", {"zero", Fx("img_pkcs.bin"), "/tmp/never"}, "pkcs=on", 255,
         "input parameter is not valid. (op_type=\"zero\")"},
        {"trailing garbage", {"0x", Fx("img_pkcs.bin"), "/tmp/never"}, "pkcs=on", 255, nullptr},
    });
    // The refused commands named this path as their output, so its absence shows that nothing was
    // extracted before the refusal.
    EXPECT_EQ(access("/tmp/never", F_OK), -1);
}

TEST_F(ToolTest, NonRootIsRefusedBeforeAnything)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    // Even --help is refused, which shows that the user check comes before the arguments are
    // looked at.
    EXPECT_EQ(Run({"--help"}, BRENNIK_TEST_TOOL, 65534), 255);
    EXPECT_NE(output.find("Only root has the authentication to execute this tool."), std::string::npos);
    EXPECT_EQ(output.find("Usage:"), std::string::npos);
}

TEST_F(ToolTest, SignatureSchemeConfiguration)
{
    std::string crl = Fx("pkcs.crl.pem");
    // The key must start its line and touch the equals sign, and the value ends at a second equals
    // sign, so "pkcs=on=more" reads as "on". An unusable file is an error with status 255. A
    // missing file is a valid "off", and the 6 in the last case is the verdict on the list.
    RunTable(this, {
        {"on", {"2", crl}, "pkcs=on\n", 0, "The pss.cfg does exist. (content=\"on\")"},
        {"second equals sign", {"2", crl}, "other=1\npkcs=on=more\n", 0, nullptr},
        {"indented key does not match", {"2", crl}, "  pkcs=on\n", 255, "Failed to search pss configuration."},
        {"blanks around the sign", {"2", crl}, "pkcs = on\n", 255, nullptr},
        {"no value", {"2", crl}, "pkcs=\n", 255, nullptr},
        {"other value", {"2", crl}, "pkcs=maybe\n", 255, "The configuration in pss.cfg is invalid."},
        {"no pkcs line", {"2", crl}, "foo=bar\n", 255, nullptr},
        // Absent file: "off", sign type 1, whose root does not anchor this list.
        {"absent", {"2", crl}, nullptr, 6, "The pss.cfg doesn't exist. (content=\"off\")"},
    });
}

TEST_F(ToolTest, CheckRevocationList)
{
    std::string garbage = Tmp("garbage.crl");
    std::ofstream(garbage) << std::string(600, 'g');
    std::string empty = Tmp("empty.crl");
    std::ofstream(empty).close();
    std::string exact = Tmp("exact.crl");
    {
        std::string body = Slurp(Fx("pkcs.crl.pem"));
        // Newlines pad the list to the exact size, so the size decides the outcome and not damaged
        // content. The fixture must be smaller than this, or resize would cut it.
        body.resize(0x200000, '\n');
        std::ofstream(exact) << body;
    }
    std::string over = Tmp("over.crl");
    {
        std::string body = Slurp(Fx("pkcs.crl.pem"));
        body.resize(0x200001, '\n');
        std::ofstream(over) << body;
    }
    // Only "on" gets a second try with the other sign type. That is why the list of the second
    // root passes under both settings, and why a corrupt list ends with 3 under "on" but with 6
    // under "off". For the empty list, the low byte of 0x88000104 is 4, which command 1 uses as a
    // verdict; the expected 255 keeps the two apart.
    RunTable(this, {
        {"valid on", {"2", Fx("pkcs.crl.pem")}, "pkcs=on", 0, "torvel crl tool operation. (result=0x0)"},
        {"valid DER on", {"2", Fx("pkcs.crl.der")}, "pkcs=on", 0, nullptr},
        {"second root off", {"2", Fx("pss.crl.pem")}, "pkcs=off", 0, nullptr},
        {"second root on retries", {"2", Fx("pss.crl.pem")}, "pkcs=on", 0,
         "Unable to cmp_crl_validity check, try change sign_type check again. (sign_type=0)"},
        {"corrupt on", {"2", garbage}, "pkcs=on", 3, "both crl error!"},
        {"corrupt off", {"2", garbage}, "pkcs=off", 6, nullptr},
        // The second pass fails with a code: one failure status, the code in the log.
        {"empty on", {"2", empty}, "pkcs=on", 255, "(result=0x88000104)"},
        {"empty off", {"2", empty}, "pkcs=off", 6, nullptr},
        // 0x200000 bytes load; the verifier then refuses inputs above 2,000,000 bytes.
        {"exactly 2 MiB", {"2", exact}, "pkcs=on", 3, "both crl error!"},
        {"one byte more", {"2", over}, "pkcs=on", 255, "file_size out of range. (size=0x200001)"},
        {"not chained to the root", {"2", Fx("pkcs.crl_partial.pem")}, "pkcs=off", 6, nullptr},
    });
}

// The update list is the first argument and the list on the device the second, so swapping them
// turns status 1 into 2.
TEST_F(ToolTest, CompareRevocationLists)
{
    std::string garbage = Tmp("garbage.crl");
    std::ofstream(garbage) << std::string(600, 'g');
    std::string oldList = Fx("pkcs.crl.pem"), newList = Fx("pkcs.crl_new.pem");
    // Some statuses cover more than one outcome. 3 means mixed lists or, under "on", two corrupt
    // ones. 5 means a corrupt device list, but also two valid lists under different roots. The log
    // text tells the last two apart, so those cases check it.
    RunTable(this, {
        {"same", {"1", oldList, oldList}, "pkcs=on", 0, nullptr},
        {"update newer", {"1", newList, oldList}, "pkcs=on", 1, nullptr},
        {"device newer", {"1", oldList, newList}, "pkcs=on", 2, nullptr},
        {"mixed", {"1", Fx("pkcs.crl_mixed_a.pem"), Fx("pkcs.crl_mixed_b.pem")}, "pkcs=on", 3, nullptr},
        {"pss newer off", {"1", Fx("pss.crl_new.pem"), Fx("pss.crl.pem")}, "pkcs=off", 1, nullptr},
        {"update corrupt off", {"1", garbage, Fx("pss.crl.pem")}, nullptr, 4,
         "device crl is valid , update crl has destroyed!"},
        {"device corrupt on", {"1", oldList, garbage}, "pkcs=on", 5,
         "device crl has destroyed, update crl is valid!"},
        {"update under the second root", {"1", Fx("pss.crl.pem"), oldList}, "pkcs=on", 5,
         "local crl and update crl are both valid!"},
        {"both corrupt on", {"1", garbage, garbage}, "pkcs=on", 3, nullptr},
        {"both corrupt off", {"1", garbage, garbage}, "pkcs=off", 6, nullptr},
        {"missing file", {"1", Tmp("none"), oldList}, "pkcs=off", 6, "open crl file failed."},
    });
}

// The revocation list comes before the image. An image whose layout doesn't fit gives 255 under
// "on", after the other sign type was tried, and 6 under "off".
TEST_F(ToolTest, VerifyImageAgainstRevocationList)
{
    // The expected texts hold error codes in decimal, signed in one message and unsigned in the
    // other: -2011167991 is 0x88200309 and 2283798530 is 0x88200002.
    RunTable(this, {
        {"pkcs image on", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs.bin")}, "pkcs=on", 0, nullptr},
        {"pss image off", {"3", Fx("pss.crl.pem"), Fx("img_pss.bin")}, "pkcs=off", 0, nullptr},
        {"pss image absent cfg", {"3", Fx("pss.crl.pem"), Fx("img_pss.bin")}, nullptr, 0, nullptr},
        // Signed for the 0x4000 area and the second root while pss.cfg says "on".
        {"pss image on", {"3", Fx("pss.crl.pem"), Fx("img_pss.bin")}, "pkcs=on", 0,
         "change sign type retry. after change."},
        {"pkcs image off", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs.bin")}, "pkcs=off", 6, nullptr},
        {"altered INI", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs_altered.bin")}, "pkcs=on", 255,
         "image cms data verify failed. (ret=-2011167991)"},
        {"revoked signer", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs_revoked.bin")}, "pkcs=on", 255,
         "errcode=2283798530"},
        {"list without the root CRL", {"3", Fx("pkcs.crl_partial.pem"), Fx("img_pkcs.bin")}, "pkcs=on", 255,
         nullptr},
        {"CRL block past the end, on", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs_crl_over.bin")}, "pkcs=on", 255,
         "total image size is too large."},
        {"CRL block past the end, off", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs_crl_over.bin")}, "pkcs=off", 6,
         nullptr},
        {"CRL length huge", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs_crl_huge.bin")}, "pkcs=on", 255, nullptr},
        {"pss CRL past the end, off", {"3", Fx("pss.crl.pem"), Fx("img_pss_crl_over.bin")}, "pkcs=off", 6,
         "size not valid."},
        // After the switch to the larger area the payload must still end in the file.
        {"pss CRL past the end, on", {"3", Fx("pss.crl.pem"), Fx("img_pss_crl_over.bin")}, "pkcs=on", 255,
         "total image size is too large."},
        {"truncated image", {"3", Fx("pkcs.crl.pem"), Fx("img_pkcs_truncated.bin")}, "pkcs=on", 255, nullptr},
        {"image below 8 KiB", {"3", Fx("pkcs.crl.pem"), Fx("img_short.bin")}, "pkcs=on", 255,
         "imagefile_size out of range. (size=0x1fff)"},
        {"header only", {"3", Fx("pkcs.crl.pem"), Fx("img_header_only.bin")}, "pkcs=on", 255, nullptr},
    });
}

TEST_F(ToolTest, ExtractRevocationList)
{
    std::string out = Tmp("out.crl");
    PssCfg("pkcs=on");
    // The output does not exist yet: it is created with its own mode.
    ASSERT_EQ(Run({"0", Fx("img_pkcs.bin"), out}), 0) << Log();
    EXPECT_EQ(Slurp(out), Slurp(Fx("pkcs.crl.pem")));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An existing file is truncated and rewritten.
    std::ofstream(out) << std::string(100000, 'z');
    // The configuration still says "on", so this also extracts from an image built for the other
    // sign type. The old content is long so that a missing truncation would leave a tail of z
    // characters behind a shorter list.
    ASSERT_EQ(Run({"0", Fx("img_pss.bin"), out}), 0);
    EXPECT_EQ(Slurp(out), Slurp(Fx("pss.crl.pem")));
    // Never through a symbolic link.
    std::string target = Tmp("target");
    std::ofstream(target) << "keep";
    std::string link = Tmp("link.crl");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The link is refused when the output is opened, and the file it points to must keep its
    // content.
    EXPECT_EQ(Run({"0", Fx("img_pkcs.bin"), link}), 255);
    EXPECT_EQ(Slurp(target), "keep");
    EXPECT_NE(Log().find("fopen failed. (out_path="), std::string::npos);
    // Without the trailer flag.
    std::string plain = Tmp("plain.bin");
    {
        std::string img = Slurp(Fx("img_pkcs.bin"));
        // Clears the lowest byte of the first marker word, 0x55, which is enough to make the image
        // count as one without a list.
        img[0x4E0] = 0;
        std::ofstream(plain, std::ios::binary) << img;
    }
    // The two log checks that follow must see this run alone.
    ClearLog();
    // The code 0x88100001 has 1 as its low byte, yet the status must be 255 and the full code must
    // be in the log.
    EXPECT_EQ(Run({"0", plain, Tmp("x.crl")}), 255);
    EXPECT_NE(Log().find("parse image file, image file do not have crl file."), std::string::npos);
    EXPECT_NE(Log().find("(result=0x88100001)"), std::string::npos);
    EXPECT_EQ(Run({"0", Fx("img_pkcs_crl_over.bin"), Tmp("y.crl")}), 255);
    // The image has to be parsed before the output is opened, or a bad image would leave an empty
    // file behind.
    EXPECT_EQ(access(Tmp("y.crl").c_str(), F_OK), -1);
}

// Command 4 takes a selector, an image and an output path. No pss.cfg is written here, so reading
// the counter must work without one. Every failure gives status 2 and no output file.
TEST_F(ToolTest, AntiRollbackCounter)
{
    std::string out = Tmp("nvcnt");
    std::string tiny = Tmp("tiny.bin");
    std::ofstream(tiny) << std::string(16, 'x');
    struct {
        std::vector<std::string> args;
        int status;
        const char *content;
    } cases[] = {
        {{"4", "0", Fx("img_pkcs.bin"), out}, 0, "IMAGE_NVCNT=7\n"},
        {{"4", "1", Fx("img_pss.bin"), out}, 0, "IMAGE_NVCNT=9\n"},
        {{"4", "2", Fx("img_pkcs.bin"), out}, 2, nullptr},
        {{"4", "zero", Fx("img_pkcs.bin"), out}, 2, nullptr},
        {{"4", "0", Fx("img_pkcs_nonvcnt.bin"), out}, 2, nullptr},
        {{"4", "0", tiny, out}, 2, nullptr},
        {{"4", "0", Tmp("absent.bin"), out}, 2, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        // A file left by an earlier case would defeat the check that a failing run creates none.
        unlink(out.c_str());
        ClearLog();
        EXPECT_EQ(Run(c.args), c.status) << Log();
        if (c.content != nullptr) {
            EXPECT_EQ(Slurp(out), c.content);
        } else {
            EXPECT_EQ(access(out.c_str(), F_OK), -1);
        }
    }
    ClearLog();
    EXPECT_EQ(Run({"4", "0", tiny, out}), 2);
    std::string log = Log();
    size_t first = log.find("get_image_nvcnt failed.");
    // Stops here when the first message is missing, as the next search starts from its position.
    ASSERT_NE(first, std::string::npos);
    // One run must log the failure twice, so the search resumes one character after the first
    // match.
    EXPECT_NE(log.find("get_image_nvcnt failed.", first + 1), std::string::npos);
    EXPECT_NE(log.find("CmsvltFileRead failed. (read_count=0)"), std::string::npos);
    ClearLog();
    EXPECT_EQ(Run({"4", "0", Fx("img_pkcs_nonvcnt.bin"), out}), 2);
    EXPECT_NE(Log().find("image flag not valid, image nvcnt not exist. (flag=0x0)"), std::string::npos);
}

// Uses a second binary that has no root certificates. It must answer 255 and not a verdict on the
// list, under "on" as well as without a pss.cfg. The regular tool gives 0 for the same commands 3
// and 2.
TEST_F(ToolTest, BuildWithoutRootsRefusesToVerify)
{
    PssCfg("pkcs=on");
    EXPECT_EQ(Run({"3", Fx("pkcs.crl.pem"), Fx("img_pkcs.bin")}, BRENNIK_NOROOTS_TOOL), 255);
    // This message is expected on the terminal, not in the operation log.
    EXPECT_NE(output.find("no root certificate"), std::string::npos);
    EXPECT_EQ(Run({"2", Fx("pkcs.crl.pem")}, BRENNIK_NOROOTS_TOOL), 255);
    PssCfg(nullptr);
    EXPECT_EQ(Run({"1", Fx("pkcs.crl.pem"), Fx("pkcs.crl.pem")}, BRENNIK_NOROOTS_TOOL), 255);
    // Commands that do not verify still work.
    EXPECT_EQ(Run({"4", "0", Fx("img_pkcs.bin"), Tmp("n")}, BRENNIK_NOROOTS_TOOL), 0);
}

}  // namespace
