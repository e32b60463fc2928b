// A test root with the daemon's launcher, the tester installed as
// "/usr/bin/jorvask" and the page-scan model's memory and layout.
#ifndef JORVASK_TESTER_FIXTURE_H
#define JORVASK_TESTER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scan_pages/scan_pages_ctl.h"

class TesterFixture : public ::testing::Test {
public:
    static constexpr uint64_t kBase = 0x100000000ULL;
    static constexpr uint64_t kSize = 16ULL << 20;
    static constexpr uint8_t kFill = 0xA5;

    std::string root;
    std::string out;  // standard output of the last run
    std::string err;  // standard error of the last run
    scan_pages::Layout layout;
    std::unique_ptr<scan_pages::Memory> memory;

    void SetUp() override;
    void TearDown() override;
    // Installs a tester build as the root's /usr/bin/jorvask.
    void InstallTester(const char *build);
    // Writes the layout (free blocks given as {offset from base, units}).
    void Machine(const std::vector<scan_pages::FreeBlock> &blocks);
    std::string Tester() const { return root + "/usr/bin/jorvask"; }
    std::string ErrorAddr() const { return root + "/usr/bin/error_addr"; }
    // Runs argv (argv[0] the program) with the root set; exit status or -1.
    int Exec(const std::vector<std::string> &argv);
    // The tester started by the launcher (through /bin/sh with via_shell).
    int Run(const std::vector<std::string> &args, bool via_shell = false);
    // Starts the tester through the launcher without waiting; its output
    // goes to files of its own under the root (read with Wait(pid, true)).
    pid_t Start(const std::vector<std::string> &args);
    int Wait(pid_t pid, bool started);
    std::string Slurp(const std::string &path) const;
    static bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
    static size_t Count(const std::string &text, const std::string &part);
};

#endif
