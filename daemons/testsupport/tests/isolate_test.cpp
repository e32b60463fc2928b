// The test root's removal: a tree holding what tests leave behind (links
// out of it, special files, directories without permissions, a file system
// still mounted) goes whole without a link being followed, and a program
// that sets up its root and ends normally leaves nothing in /tmp, while a
// child it forked ending first leaves the root in place.
#include "isolate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool Exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void Put(const std::string &p, const std::string &text)
{
    std::ofstream(p) << text;
}

std::string TempDir(const char *tag)
{
    std::string t = std::string("/tmp/isolate_test_") + tag + "_XXXXXX";
    const char *d = mkdtemp(t.data());
    return d != nullptr ? d : "";
}

// Each row adds one kind of entry below the tree; every row is also part
// of the last, combined tree.
struct Entry {
    const char *name;
    void (*make)(const std::string &top, const std::string &outside);
};

const Entry kEntries[] = {
    {"nested files", [](const std::string &top, const std::string &) {
         mkdir((top + "/a").c_str(), 0755);
         mkdir((top + "/a/b").c_str(), 0755);
         Put(top + "/a/b/f", "x");
         Put(top + "/g", "y");
     }},
    {"links out of the tree", [](const std::string &top, const std::string &outside) {
         symlink(outside.c_str(), (top + "/dirlink").c_str());
         symlink((outside + "/kept").c_str(), (top + "/filelink").c_str());
         symlink("/nonexistent/target", (top + "/dangling").c_str());
     }},
    {"a FIFO and a socket", [](const std::string &top, const std::string &) {
         mkfifo((top + "/fifo").c_str(), 0600);
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof(a.sun_path), "%s/sock", top.c_str());
         bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
         close(fd);
     }},
    {"directories without permissions", [](const std::string &top, const std::string &) {
         mkdir((top + "/closed").c_str(), 0755);
         mkdir((top + "/closed/inner").c_str(), 0755);
         Put(top + "/closed/inner/f", "z");
         chmod((top + "/closed/inner").c_str(), 0);
         chmod((top + "/closed").c_str(), 0500);
     }},
};

TEST(IsolateRemoveTree, EveryEntryGoesAndNoLinkIsFollowed)
{
    const std::string outside = TempDir("outside");
    ASSERT_FALSE(outside.empty());
    Put(outside + "/kept", "keep me");
    const size_t rows = sizeof(kEntries) / sizeof(kEntries[0]);
    for (size_t row = 0; row <= rows; ++row) {
        SCOPED_TRACE(row < rows ? kEntries[row].name : "all together");
        const std::string top = TempDir("tree");
        ASSERT_FALSE(top.empty());
        for (size_t i = 0; i < rows; ++i) {
            if (i == row || row == rows) {
                kEntries[i].make(top, outside);
            }
        }
        isolate::RemoveTree(top);
        EXPECT_FALSE(Exists(top));
        EXPECT_TRUE(Exists(outside + "/kept"));
    }
    // A link given as the tree is removed itself, not what it names.
    const std::string link = outside + ".link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    isolate::RemoveTree(link);
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(Exists(outside + "/kept"));
    isolate::RemoveTree(outside);
    EXPECT_FALSE(Exists(outside));
}

// A child sets up its root as a test program does, leaves in it what an
// interrupted test leaves (a closed directory, a mounted file system where
// its namespaces allow one), forks a grandchild that ends first, and ends
// normally. Its report: the root, then "kept" when the root outlived the
// grandchild.
TEST(IsolateSetup, ANormalEndRemovesTheRootAndAForkedChildsEndDoesNot)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        isolate::Setup setup;
        const std::string root = isolate::Root();
        mkdir((root + "/closed").c_str(), 0755);
        Put(root + "/closed/f", "x");
        chmod((root + "/closed").c_str(), 0);
        if (isolate::Namespaced()) {
            mkdir((root + "/mnt").c_str(), 0755);
            if (mount("tmpfs", (root + "/mnt").c_str(), "tmpfs", 0, "size=1m") == 0) {
                Put(root + "/mnt/f", "y");
            }
        }
        pid_t g = fork();
        if (g == 0) {
            std::exit(0);
        }
        int st = 0;
        waitpid(g, &st, 0);
        std::string report = root + "\n" + (Exists(root + "/closed") ? "kept" : "gone") + "\n";
        if (write(p[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
            _exit(2);
        }
        close(p[1]);
        std::exit(0);
    }
    close(p[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) > 0;) {
        report.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    size_t nl = report.find('\n');
    ASSERT_NE(nl, std::string::npos) << report;
    const std::string root = report.substr(0, nl);
    EXPECT_EQ(root.rfind("/tmp/logd_test_", 0), 0u) << root;
    EXPECT_EQ(report.substr(nl + 1), "kept\n");
    EXPECT_FALSE(Exists(root)) << root;
}

}  // namespace
