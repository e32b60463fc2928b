#include "tester_fixture.h"

#include "proc_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

void TesterFixture::SetUp()
{
    std::string tmpl = std::string(TEST_ROOT_BASE) + "/jvkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/var " + root + "/usr/bin " + root + "/sys/fs/cgroup/cpuset").c_str()), 0);
    std::ofstream(root + "/sys/fs/cgroup/cpuset/tasks").flush();
    ASSERT_EQ(system(("cp " + std::string(HALVRIN_LAUNCHER) + " " + root + "/var/halvrin").c_str()), 0);
    InstallTester(JORVASK_MODEL);
    memory = std::make_unique<scan_pages::Memory>(kSize, kFill);
    ASSERT_GE(memory->fd(), 0);
    layout.base = kBase;
    layout.size = kSize;
}

void TesterFixture::TearDown() { ASSERT_EQ(system(("rm -rf " + root).c_str()), 0); }

void TesterFixture::InstallTester(const char *build)
{
    ASSERT_EQ(system(("cp " + std::string(build) + " " + Tester()).c_str()), 0);
}

void TesterFixture::Machine(const std::vector<scan_pages::FreeBlock> &blocks)
{
    layout.zones.clear();
    scan_pages::Zone z{"node0", {}};
    for (scan_pages::FreeBlock b : blocks) {
        b.start += kBase;
        z.blocks.push_back(b);
    }
    layout.zones.push_back(z);
    ASSERT_TRUE(scan_pages::Install(root, layout, *memory));
}

std::string TesterFixture::Slurp(const std::string &path) const
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t TesterFixture::Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

namespace {
pid_t Spawn(const std::string &root, const std::vector<std::string> &argv, const std::string &out,
            const std::string &err)
{
    // Made before the fork: the child of a threaded test must not allocate.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    dtest::EnvWith env("TORVEL_ROOT", root);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execve(args[0], args.data(), env.get());
        _exit(97);
    }
    return pid;
}
} // namespace

int TesterFixture::Wait(pid_t pid, bool started)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    out = Slurp(root + (started ? "/bg_out.txt" : "/out.txt"));
    err = Slurp(root + (started ? "/bg_err.txt" : "/err.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TesterFixture::Exec(const std::vector<std::string> &argv)
{
    return Wait(Spawn(root, argv, root + "/out.txt", root + "/err.txt"), false);
}

int TesterFixture::Run(const std::vector<std::string> &args, bool via_shell)
{
    std::vector<std::string> argv = {root + "/var/halvrin"};
    if (via_shell) argv.push_back("--sh");
    argv.push_back(Tester());
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv);
}

pid_t TesterFixture::Start(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {root + "/var/halvrin", Tester()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(root, argv, root + "/bg_out.txt", root + "/bg_err.txt");
}
