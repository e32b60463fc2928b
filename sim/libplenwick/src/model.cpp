/*
 * Holds the device model as text on disk between calls and as a Model in memory during one.
 * WithModel joins the parts: under the lock it reads the text, parses it, runs the callback and
 * replaces the state with the formatted result. ParseModel and FormatModel must change together,
 * because what one call formats the next call parses, and a refused line makes that call fail with
 * PLENWICK_ERR_MODEL. Comment lines are not kept in the Model, so the state has none after the
 * first call.
 */
#include "model.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plenwick/dsmi.h"

namespace plenwick {

// The pointer leads into the devices vector and holds only until a device is added.
Device *Model::Find(int id)
{
    for (Device &d : devices) {
        if (d.id == id) {
            return &d;
        }
    }
    return nullptr;
}

// The cast is sound because the other overload changes nothing in the model.
const Device *Model::Find(int id) const { return const_cast<Model *>(this)->Find(id); }

namespace {

// Base 0 lets the text choose its notation: "0x1f" gives 31 and "010" gives 8. Trailing characters
// and values outside long are refused, and out is set only on success.
bool ToInt(const std::string &s, long *out)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// Reads "1:50" as state 1 and schedule 50. Both must lie in 0 to 255 because
// dsmi_upgrade_get_state hands them out as unsigned char.
bool ToAnswer(const std::string &s, StateAnswer *a)
{
    size_t colon = s.find(':');
    long st = 0;
    long sc = 0;
    if (colon == std::string::npos || !ToInt(s.substr(0, colon), &st) || !ToInt(s.substr(colon + 1), &sc) ||
        st < 0 || st > 255 || sc < 0 || sc > 255) {
        return false;
    }
    a->state = static_cast<int>(st);
    a->schedule = static_cast<int>(sc);
    return true;
}

// The device a line names; lines may name a device before its "device" line.
Device *DeviceOf(Model *m, long id)
{
    Device *d = m->Find(static_cast<int>(id));
    if (d == nullptr) {
        Device nd;
        nd.id = static_cast<int>(id);
        // Adding may move the vector, so the address is taken after it and Device pointers from
        // before no longer hold.
        m->devices.push_back(nd);
        d = &m->devices.back();
    }
    return d;
}

bool ParseLine(const std::string &line, Model *m)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string word;
    while (in >> word) {
        w.push_back(word);
    }
    if (w.empty() || w[0][0] == '#') {
        return true;
    }
    long a = 0;
    long b = 0;
    const std::string &kind = w[0];
    if (kind == "journal") {
        // The text is cut from the raw line, not joined from the words, so blanks inside an entry
        // survive the rewrite. The 7 is the length of "journal".
        size_t pos = line.find("journal") + 7;
        while (pos < line.size() && line[pos] == ' ') {
            pos++;
        }
        m->journal.push_back(line.substr(pos));
        return true;
    }
    if (kind == "container") {
        if (w.size() != 2 || !ToInt(w[1], &a)) {
            return false;
        }
        m->container = static_cast<unsigned>(a);
        return true;
    }
    if (kind == "fail") {
        Failure f;
        if (w.size() < 4 || w.size() > 5 || !ToInt(w[3], &b)) {
            return false;
        }
        f.call = w[1];
        if (w[2] == "*") {
            f.any_device = true;
        } else if (ToInt(w[2], &a)) {
            f.dev = static_cast<int>(a);
        } else {
            return false;
        }
        f.result = static_cast<int>(b);
        // Without the fifth word, times keeps its default of -1 and the failure has no limit.
        if (w.size() == 5) {
            if (!ToInt(w[4], &a) || a < 0) {
                return false;
            }
            f.times = static_cast<int>(a);
        }
        m->failures.push_back(f);
        return true;
    }
    if (kind == "calls") {
        // The device may be negative, since calls without a device are stored under -1, but the
        // count may not.
        if (w.size() != 4 || !ToInt(w[2], &a) || !ToInt(w[3], &b) || b < 0) {
            return false;
        }
        m->calls[{w[1], static_cast<int>(a)}] = static_cast<unsigned>(b);
        return true;
    }
    // The remaining kinds all carry a device id as their second word.
    if (w.size() < 2 || !ToInt(w[1], &a)) {
        return false;
    }
    if (kind == "device") {
        Device *d = DeviceOf(m, a);
        // Options come in pairs: "device 0 boot 1 version 2.0" has them at words 2 and 4. The loop
        // stops before a word without a partner, and the even-count check after it refuses such a
        // line.
        for (size_t i = 2; i + 1 < w.size(); i += 2) {
            if (w[i] == "boot" && ToInt(w[i + 1], &b) && b >= 0) {
                d->boot = static_cast<unsigned>(b);
            } else if (w[i] == "version" && w[i + 1].size() < PLENWICK_VERSION_MAX) {
                d->version = w[i + 1];
            } else {
                return false;
            }
        }
        return w.size() % 2 == 0;
    }
    if (kind == "config") {
        if (w.size() != 4) {
            return false;
        }
        std::vector<unsigned char> bytes;
        // Decoded only to check it; the model keeps the hex text, and the bytes are made again
        // when the item is read.
        if (!HexDecode(w[3], &bytes)) {
            return false;
        }
        m->config[{static_cast<int>(a), w[2]}] = w[3];
        return true;
    }
    Device *d = DeviceOf(m, a);
    if (kind == "component") {
        if (w.size() != 4 || !ToInt(w[2], &b) || w[3].size() >= PLENWICK_VERSION_MAX) {
            return false;
        }
        // Appended without looking for the same id, so the order of the lines is the order of the
        // component list.
        d->components.emplace_back(static_cast<int>(b), w[3]);
        return true;
    }
    if (kind == "start") {
        for (size_t i = 2; i < w.size(); i++) {
            if (!ToInt(w[i], &b)) {
                return false;
            }
            // Results are added to the queue, so several start lines for one device act as one
            // long line.
            d->starts.push_back(static_cast<int>(b));
        }
        return true;
    }
    if (kind == "state") {
        for (size_t i = 2; i < w.size(); i++) {
            StateAnswer s;
            if (!ToAnswer(w[i], &s)) {
                return false;
            }
            d->states.push_back(s);
        }
        return true;
    }
    if (kind == "current") {
        return w.size() == 3 && ToAnswer(w[2], &d->current);
    }
    return false;
}

} // namespace

bool ParseModel(const std::string &text, Model *model, int *bad_line)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        if (!ParseLine(line, model)) {
            if (bad_line != nullptr) {
                *bad_line = n;
            }
            return false;
        }
    }
    return true;
}

// The order of devices, components, failures and journal entries is kept, because list order and
// the choice of the first matching failure depend on it.
std::string FormatModel(const Model &m)
{
    std::ostringstream out;
    for (const Device &d : m.devices) {
        out << "device " << d.id << " boot " << d.boot << " version " << d.version << "\n";
        for (const auto &c : d.components) {
            out << "component " << d.id << " " << c.first << " " << c.second << "\n";
        }
        if (!d.starts.empty()) {
            out << "start " << d.id;
            for (int r : d.starts) {
                out << " " << r;
            }
            out << "\n";
        }
        if (!d.states.empty()) {
            out << "state " << d.id;
            for (const StateAnswer &s : d.states) {
                out << " " << s.state << ":" << s.schedule;
            }
            out << "\n";
        }
        // Written for each device, so the last scripted answer is still known to the next process
        // once the queue is empty.
        out << "current " << d.id << " " << d.current.state << ":" << d.current.schedule << "\n";
    }
    for (const Failure &f : m.failures) {
        out << "fail " << f.call << " ";
        if (f.any_device) {
            out << "*";
        } else {
            out << f.dev;
        }
        out << " " << f.result;
        // An unlimited failure is written without a count, because the parser refuses a negative
        // one and restores -1 when the word is absent.
        if (f.times >= 0) {
            out << " " << f.times;
        }
        out << "\n";
    }
    out << "container " << m.container << "\n";
    for (const auto &c : m.calls) {
        out << "calls " << c.first.first << " " << c.first.second << " " << c.second << "\n";
    }
    for (const auto &c : m.config) {
        out << "config " << c.first.first << " " << c.first.second << " " << c.second << "\n";
    }
    for (const std::string &j : m.journal) {
        out << "journal " << j << "\n";
    }
    return out.str();
}

std::string HexEncode(const unsigned char *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; i++) {
        // High half first: the byte 47 is 2 * 16 + 15 and becomes "2f".
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

// Accepts only lower-case digits, as HexEncode writes them. Empty text gives no bytes and
// succeeds; after a bad digit, out holds the bytes decoded before it.
bool HexDecode(const std::string &hex, std::vector<unsigned char> *out)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t k = 0; k < 2; k++) {
            char c = hex[i + k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0) {
                return false;
            }
            v = v * 16 + d;
        }
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

// Drops trailing slashes so the paths below can be appended: "/" becomes empty and gives
// "/etc/plenwick/model", not a path with two slashes.
static std::string Trimmed(const std::string &root)
{
    std::string r = root;
    while (!r.empty() && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

std::string ModelPath(const std::string &root) { return Trimmed(root) + "/etc/plenwick/model"; }
std::string StatePath(const std::string &root) { return Trimmed(root) + "/var/lib/plenwick/state"; }
std::string LockPath(const std::string &root) { return Trimmed(root) + "/var/lib/plenwick/state.lock"; }

std::string RootFromEnv()
{
    const char *r = std::getenv("TORVEL_ROOT");
    // An empty variable counts as unset.
    return (r != nullptr && r[0] != '\0') ? std::string(r) : std::string("/");
}

bool MakeParentDirs(const std::string &path)
{
    // The search starts at 1 to skip the leading slash. For "/a/b/state" it handles "/a" and
    // "/a/b"; the last part has no slash after it and is left to the caller.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return false;
            }
            continue;
        }
        // Another process may create the directory between the stat and this call, so EEXIST is no
        // failure.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// When the file cannot be opened, out is left unchanged. An empty file is a success with empty
// text.
bool ReadFile(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool WriteFileAtomic(const std::string &path, const std::string &text)
{
    if (!MakeParentDirs(path)) {
        return false;
    }
    // The process id keeps processes from sharing a temporary file, and the same directory keeps
    // the rename within one file system.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        // write may take only part of the text, so the loop continues from where it stopped.
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

int WithModel(const std::function<int(Model &)> &fn)
{
    const std::string root = RootFromEnv();
    const std::string lock = LockPath(root);
    if (!MakeParentDirs(lock)) {
        return PLENWICK_ERR_MODEL;
    }
    // The lock has a file of its own because the state file is replaced on each write; a lock on
    // it would stay with the old file while others open the new one.
    int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lfd < 0) {
        return PLENWICK_ERR_MODEL;
    }
    while (flock(lfd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lfd);
            return PLENWICK_ERR_MODEL;
        }
    }
    // Stays the result when neither file can be read or the text does not parse.
    int result = PLENWICK_ERR_MODEL;
    std::string text;
    Model model;
    // The model is read only if the state cannot be. A state that is readable but malformed is an
    // error and does not lead back to the model.
    if ((ReadFile(StatePath(root), &text) || ReadFile(ModelPath(root), &text)) &&
        ParseModel(text, &model, nullptr)) {
        // fn must not call a library function that comes back here: it would open the lock file
        // again and wait for the lock held by this call.
        result = fn(model);
        // Written whatever fn returned, so counts and used-up script entries of failed calls last.
        // It happens before the unlock, so the next holder reads the new state. If writing fails,
        // that replaces fn's result, even though fn may already have filled the caller's outputs.
        if (!WriteFileAtomic(StatePath(root), FormatModel(model))) {
            result = PLENWICK_ERR_MODEL;
        }
    }
    (void)flock(lfd, LOCK_UN);
    close(lfd);
    return result;
}

} // namespace plenwick
