// Test support: a temporary file-system root, log capture on its
// "/dev/log", file helpers and waiting with a bound.
#ifndef FELKIRN_TEST_ROOT_H
#define FELKIRN_TEST_ROOT_H

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace felkirn_test {

// Made before any code reads TORVEL_ROOT and removed at exit.
inline const std::string &Root()
{
    // The lambda runs once, on the first call; the language makes other threads wait for that
    // initialisation, and later calls return the same string.
    static const std::string root = [] {
        char tmpl[] = "/tmp/felkirn_test_XXXXXX";
        char *d = mkdtemp(tmpl);
        if (d == nullptr) {
            std::abort();
        }
        setenv("TORVEL_ROOT", d, 1);
        std::string r = d;
        // The exit handler needs its own copy: root finishes construction after atexit is called,
        // so it is destroyed before the handler runs, while keep, built earlier, is still alive
        // then.
        static std::string keep;
        keep = r;
        std::atexit([] {
            // FTW_DEPTH visits a directory after its contents, as remove() needs it empty;
            // FTW_PHYS keeps the walk from following symbolic links out of the tree.
            nftw(keep.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
        });
        return r;
    }();
    return root;
}

inline void MakeDirs(const std::string &path)
{
    // Makes one level per slash and the full path last: "/tmp/r/etc" gives "/tmp", "/tmp/r",
    // "/tmp/r/etc". Results are ignored because existing levels are expected to fail.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// Writes a file under the root (parent directories made).
inline std::string WriteFile(const std::string &sysPath, const std::string &content)
{
    std::string p = Root() + sysPath;
    MakeDirs(p.substr(0, p.rfind('/')));
    // The temporary stream is closed at the end of this statement, so the content can be read back
    // as soon as the function returns.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
}

inline std::string ReadFile(const std::string &path)
{
    // Takes the full path, unlike WriteFile, which adds the root itself. A file that cannot be
    // opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    // Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "", "b".
    while (std::getline(in, l)) {
        out.push_back(l);
    }
    return out;
}

template <typename Pred>
bool WaitFor(Pred pred, int ms = 60000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Receives the process manager's system-log datagrams on "<root>/dev/log".
class LogCapture {
public:
    LogCapture()
    {
        MakeDirs(Root() + "/dev");
        path_ = Root() + "/dev/log";
        // A socket file left at this path would make bind fail. This also means that a second
        // capture takes the path over from a live one, so use one at a time.
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            std::abort();
        }
        // Started after bind, so the socket is ready when the constructor returns. The thread is
        // the sole reader of fd_ and ends on the stop text, an error or an empty datagram.
        reader_ = std::thread([this] {
            char buf[8192];
            for (;;) {
                ssize_t n = recv(fd_, buf, sizeof(buf), 0);
                if (n <= 0) {
                    return;
                }
                std::string s(buf, static_cast<size_t>(n));
                std::lock_guard<std::mutex> l(mu_);
                if (s == kStop) {
                    return;
                }
                if (s == kMark) {
                    ++marks_;
                    cv_.notify_all();
                    continue;
                }
                lines_.push_back(s);
            }
        });
    }
    ~LogCapture()
    {
        // The stop text travels through the socket's path, so the path and descriptor must last
        // until the reader has been joined.
        Send(kStop);
        reader_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    // Every line logged before the call, without the syslog head.
    std::vector<std::string> Messages()
    {
        std::unique_lock<std::mutex> l(mu_);
        // Datagrams arrive in order, so once the reader has counted this mark, it has stored what
        // was queued earlier.
        int want = ++sentMarks_;
        // Released while sending: with a full queue sendto waits for the reader, and the reader
        // needs mu_ to make progress.
        l.unlock();
        Send(kMark);
        l.lock();
        // Gives up after ten seconds and returns the lines stored so far.
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return marks_ >= want; });
        std::vector<std::string> out;
        for (const std::string &s : lines_) {
            // Cuts at the first "]: ", so "<30>name[12]: ready" becomes "ready"; text without it
            // is kept whole.
            size_t p = s.find("]: ");
            out.push_back(p == std::string::npos ? s : s.substr(p + 3));
        }
        return out;
    }
    // The raw datagrams (with the syslog head).
    std::vector<std::string> Raw()
    {
        // Called for its wait alone; the result is dropped.
        Messages();
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }
    size_t Count(const std::string &needle)
    {
        // Counts messages, not occurrences: a message holding the text twice adds one.
        size_t n = 0;
        for (const std::string &m : Messages()) {
            n += m.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool Has(const std::string &needle) { return Count(needle) > 0; }
    void Clear()
    {
        // Waits for datagrams still queued, which would otherwise be stored after the clear and
        // show up in the next check.
        Messages();
        std::lock_guard<std::mutex> l(mu_);
        lines_.clear();
    }

private:
    // The leading control byte sets both texts apart from ordinary log lines; the reader compares
    // whole datagrams with them.
    static constexpr const char *kMark = "\x01mark";
    static constexpr const char *kStop = "\x01stop";
    void Send(const std::string &s)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        close(fd);
    }
    std::string path_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    // Marks seen by the reader, against those numbered by Messages() in sentMarks_; both change
    // under mu_.
    int marks_ = 0;
    int sentMarks_ = 0;
};

} // namespace felkirn_test

#endif
