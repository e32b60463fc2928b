/*
 * Starts one application record's program. StartProcess checks the record, builds a ChildPlan in
 * the parent, forks through ForkChild and fills in the record's pid. After fork the child reads
 * only that plan, so whatever needs allocation or a user lookup has to be in it beforehand. Set-up
 * errors found on either side end up in one text, which the child writes to the error pipe. A
 * child whose identity cannot be set exits at once, while most other set-up failures are reported
 * and the program still runs. The two hooks are the only state kept between starts.
 */
#include "process_start.h"

#include "cgroup_mgr.h"
#include "core_affinity.h"
#include "drassil/iam.h"
#include "felkirn_log.h"
#include "helvast.h"
#include "integrity_protect.h"
#include "process_state.h"
#include "sched_policy.h"
#include "sharepool.h"
#include "sys_env.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace Felkirn {

// Matched as substrings, so an argument such as a>b is refused and the one-character entries also
// catch their doubled forms. The extern declaration in the header gives this const array external
// linkage, which it would not have by itself.
const char *const kIllegalArgStrs[12] = {"|", ";", ">", "<", ">>", "`", "||", "&&", "&", "(", ")", "$"};

namespace {

constexpr int kMaxCheckGroups = 128;
// Exit code by which the child reports an exec that failed with EIO. ClassifyExit in
// process_state.cpp compares with a constant of its own, so the two values must stay equal.
constexpr int kExitEio = 125;

// Atomic, as hooks may be set on one thread while another starts a program. PreparePlan loads the
// exec hook once per start, so a later change does not reach a child already planned.
std::atomic<ChildExecHook> g_execHook{nullptr};
std::atomic<ChildStartedHook> g_startedHook{nullptr};

void NotifyStarted(pid_t pid, const std::string &name)
{
    if (ChildStartedHook hook = g_startedHook.load()) {
        hook(pid, name);
    }
}

// Base records have no separate owner here: their callers pass the application name as owner.
bool UsesSharepool(const App::AppInfo &app, const std::string &owner)
{
    return owner == "orlimant" || app.appName_ == "orlimant" || app.appName_ == "EM";
}

// A user record from the system's user database, with the storage it
// points into; both are cleared with memset_s when it goes.
class UserRecord {
public:
    explicit UserRecord(uint32_t uid) : buf_(BufSize())
    {
        // getpwuid_r returns 0 with a null result when the uid has no entry, so both outcomes are
        // tested. A buffer that is too small also ends as not found.
        struct passwd *res = nullptr;
        if (getpwuid_r(static_cast<uid_t>(uid), &pw_, buf_.data(), buf_.size(), &res) != 0 || res == nullptr) {
            found_ = false;
        }
    }
    ~UserRecord() { Clear(); }
    UserRecord(const UserRecord &) = delete;
    UserRecord &operator=(const UserRecord &) = delete;

    bool Found() const { return found_; }
    // The strings in the record point into buf_, so they are valid only until Clear or the end of
    // this object.
    const struct passwd &Pw() const { return pw_; }
    // 0 or the error of memset_s.
    int Clear()
    {
        // Both areas are cleared even if the first call fails; the first error is the one
        // returned. A second Clear, from the destructor, only clears zeros again.
        int r1 = memset_s(&pw_, sizeof(pw_), 0, sizeof(pw_));
        int r2 = buf_.empty() ? 0 : memset_s(buf_.data(), buf_.size(), 0, buf_.size());
        return r1 != 0 ? r1 : r2;
    }

private:
    static size_t BufSize()
    {
        // sysconf gives only a suggested size and may return -1 for no limit, hence the margin and
        // the fallback: a reported 1024 becomes 4096, and -1 becomes 16384.
        long n = sysconf(_SC_GETPW_R_SIZE_MAX);
        return n > 0 ? static_cast<size_t>(n) * 4 : 16384;
    }
    struct passwd pw_ = {};
    std::vector<char> buf_;
    bool found_ = true;
};

// The environment the child executes with: felkirn's own, then the
// set-up's variables in their order, as setenv with overwrite would leave
// it.
class EnvBuilder {
public:
    EnvBuilder()
    {
        // Indexes the inherited entries by name. The first of two entries with one name is kept
        // and the later one dropped, so the child never sees a duplicate. An entry without '=' is
        // kept under its whole text.
        for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string entry = *e;
            size_t eq = entry.find('=');
            std::string key = entry.substr(0, eq);
            if (index_.emplace(key, entries_.size()).second) {
                entries_.push_back(entry);
            }
        }
    }
    // False with errno's value for a name setenv refuses.
    bool Set(const std::string &key, const std::string &value, int &err)
    {
        if (key.empty() || key.find('=') != std::string::npos) {
            err = EINVAL;
            return false;
        }
        auto it = index_.find(key);
        if (it == index_.end()) {
            index_.emplace(key, entries_.size());
            entries_.push_back(key + "=" + value);
        } else {
            entries_[it->second] = key + "=" + value;
        }
        return true;
    }
    // Moves the entries out and leaves index_ pointing at positions that no longer exist, so it
    // must be the last call on the builder.
    std::vector<std::string> Take() { return std::move(entries_); }

private:
    std::vector<std::string> entries_;
    std::map<std::string, size_t> index_;
};

// With the message "setenv failed, errno=" and error 22 this adds "setenv failed, errno=22;". The
// semicolon separates the errors collected in one text.
void AppendErrno(std::string &text, const std::string &msg, int e) { text += msg + std::to_string(e) + ";"; }

// Everything the child needs, built before fork: the child only reads it
// and makes async-signal-safe calls.
struct ChildPlan {
    // Only a general start applies nice; a base start leaves the inherited value alone.
    bool general = true;
    std::string appName;
    std::string execPath;
    bool rtSet = false;
    uint32_t schedType = kSchedPolicyKeep;
    uint32_t rtPrio = 0;
    int32_t nice = 0;
    std::vector<std::string> tasksFiles;
    // Any text here makes ChildIdentity fail, so the program is not started with a group list that
    // could not be worked out.
    std::string identityErr;  // set when the user could not be looked up
    std::vector<gid_t> groups;
    uint32_t gid = 0;
    uint32_t uid = 0;
    // Environment errors are found in the parent but reported by the child. Two texts keep them in
    // the order of the set-up, on either side of IAMInitProc's own error.
    std::string envErrBeforeIam;
    std::string envErrAfterIam;
    AppConfig iam = {};
    bool bindCores = false;
    AffinityPlan affinity;
    std::vector<std::string> argStrs;
    // Points into argStrs, as envp points into envStrs and iam into appName and execPath. Once
    // these are filled, the plan must not be copied or moved and those strings must not change, or
    // the pointers would lead elsewhere.
    std::vector<char *> argv;
    std::vector<std::string> envStrs;
    std::vector<char *> envp;
    CheckedProgram prog;
    int errFd = -1;
    ChildExecHook hook = nullptr;
};

void PrepareGroups(uint32_t uid, ChildPlan &plan)
{
    UserRecord user(uid);
    if (!user.Found()) {
        plan.identityErr = "getpwuid is null;";
        return;
    }
    // Sized from the user's real group count, so a user in many groups
    // gets all of them rather than keeping felkirn's groups.
    int n = 0;
    // With no room given, getgrouplist fails but stores the needed count in n. The second call
    // fills the list; should the membership have grown in between, it fails and got carries the
    // new count into the message.
    getgrouplist(user.Pw().pw_name, user.Pw().pw_gid, nullptr, &n);
    std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 1));
    int got = static_cast<int>(groups.size());
    if (getgrouplist(user.Pw().pw_name, user.Pw().pw_gid, groups.data(), &got) < 0) {
        plan.identityErr = "SetGroups getgrouplist failed, ngroups=" + std::to_string(got) + ";";
    } else {
        groups.resize(static_cast<size_t>(got));
        plan.groups = std::move(groups);
    }
    // Must come after the last use of user.Pw(). A failed clear is added to identityErr and
    // therefore stops the start as well.
    int r = user.Clear();
    if (r != 0) {
        plan.identityErr += "SetGroups memset_s failed error=" + std::to_string(r) + ";";
    }
}

void SetAppEnvs(const App::AppInfo &app, EnvBuilder &env, std::string &err, bool withOwner)
{
    // The first refused name ends the loop, so later variables and OWNER_NAME are not set. The
    // error is only recorded; the program still starts with what was set so far.
    for (const auto &[key, value] : app.envs_) {
        int e = 0;
        if (!env.Set(key, value, e)) {
            AppendErrno(err, "setenv failed, errno=", e);
            return;
        }
    }
    int e = 0;
    if (withOwner && !env.Set("OWNER_NAME", app.ownerName_, e)) {
        AppendErrno(err, "setenv failed, errno=", e);
    }
}

void SetSharepoolVars(const App::AppInfo &app, const std::string &owner, const std::vector<SharepoolGroupsInfo> &groups,
                      EnvBuilder &env, std::string &err)
{
    if (!UsesSharepool(app, owner)) {
        return;
    }
    // SharepoolEnvVars appends its own errors to the same text, ahead of any error from setting
    // the variables it returns.
    for (const auto &[key, value] : SharepoolEnvVars(GetSharepoolCfg(), app.appName_, groups, err)) {
        int e = 0;
        if (!env.Set(key, value, e)) {
            err += "app=" + app.appName_ + " set " + key + " failed errno=" + std::to_string(e) + ";";
            return;
        }
    }
}

void SetAsanEnv(const App::AppInfo &app, EnvBuilder &env, std::string &err)
{
    // Looks at the record's own variables, not at an inherited LD_PRELOAD. The whole value is
    // replaced: "libasan.so.6:x.so" becomes the fixed pair and x.so is dropped. It has to run
    // after SetAppEnvs, which would otherwise put the record's value back.
    auto it = app.envs_.find("LD_PRELOAD");
    int e = 0;
    if (it != app.envs_.end() && it->second.find("libasan.so") != std::string::npos &&
        !env.Set("LD_PRELOAD", "libasan.so.4:libdrassil.so.1", e)) {
        AppendErrno(err, "SetAppAsanEnv preload failed errno=", e);
    }
}

void SetNamed(EnvBuilder &env, const std::string &key, const std::string &value, const std::string &msg,
              std::string &err)
{
    int e = 0;
    if (!env.Set(key, value, e)) {
        AppendErrno(err, msg, e);
    }
}

// HOME, PROC_PLANE and the sharepool variables are set before the record's own, so an entry of
// envs_ with the same name overrides them. OWNER_NAME, GRP_HB and the preload value come later and
// win over envs_.
void PrepareGeneralEnv(const App::GeneralAppInfo &app, EnvBuilder &env, ChildPlan &plan)
{
    std::string &pre = plan.envErrBeforeIam;
    SetSharepoolVars(app, app.ownerName_, app.sharepoolGroups_, env, pre);
    SetNamed(env, "PROC_PLANE", app.ownerName_ == "orlimant" ? "PLANE_DATA" : "PLANE_MANAGE",
             "SetPlaneEnv PROC_PLANE failed errno=", pre);
    SetNamed(env, "HOME", app.homeEnv_, "SetHomeEnvVariableOfSpecificUser failed homeEnvValue=" + app.homeEnv_ +
             ", errno=", pre);
    SetAppEnvs(app, env, pre, true);
    std::string &post = plan.envErrAfterIam;
    if (app.heartBeatSwitch_) {
        SetNamed(env, "GRP_HB", "1", "SetHeartBeatSwitchEnv  failed errno=", post);
    }
    SetAsanEnv(app, env, post);
}

// Unlike in the general start, HOME is set after the record's variables, so homeEnv_ wins over a
// HOME in envs_.
void PrepareBaseEnv(const App::BaseAppInfo &app, EnvBuilder &env, ChildPlan &plan)
{
    std::string &pre = plan.envErrBeforeIam;
    SetSharepoolVars(app, app.appName_, {}, env, pre);
    SetAppEnvs(app, env, pre, false);
    std::string &post = plan.envErrAfterIam;
    SetNamed(env, "HOME", app.homeEnv_, "SetHomeEnvVariableOfSpecificUser failed homeEnvValue=" + app.homeEnv_ +
             ", errno=", post);
    SetAsanEnv(app, env, post);
    // Reads the outcome of the previous run, as left by ClassifyExit or CheckState.
    // reportStateType_ must therefore not be reset between the abnormal exit and this start, or
    // the program is told "0".
    SetNamed(env, "IS_RESTART", app.reportStateType_ == TERMINATED_ABNORMAL_EXIT ? "1" : "0",
             "Set restart env failed, errno=", post);
    if (!app.startupEntryPath_.empty()) {
        SetNamed(env, "STARTUP_ENTRY_PATH", app.startupEntryPath_, "Set startup entry path env failed, errno=",
                 post);
    }
}

void PreparePlan(const App::AppInfo &app, ChildPlan &plan)
{
    SystemEnv &sys = SystemEnv::GetInstance();
    plan.appName = app.appName_;
    plan.execPath = app.execPath_;
    plan.rtSet = app.isRtSet_;
    plan.schedType = app.schedPolicy_;
    plan.rtPrio = static_cast<uint32_t>(app.rtPrio_);
    // In quick start the child joins no control groups here and, further down, is not bound to
    // cores either.
    if (!sys.QuickStart()) {
        CgroupTaskInfo task;
        task.appName = app.appName_;
        task.cpuGroup = app.resGroupName_;
        task.cpusetGroup = app.cpuset_;
        task.blkioGroup = app.blkioGroupName_;
        task.extraGroups = app.cgroupPath_;
        plan.tasksFiles = CgroupMgr::GetInstance().TasksFiles(task);
    }
    PrepareGroups(app.uid_, plan);
    plan.gid = app.gid_;
    plan.uid = app.uid_;
    // Core binding is also left out when the record asks for a delayed one.
    plan.bindCores = !sys.QuickStart() && !app.isDelayCoreAffinity_;
    if (plan.bindCores) {
        plan.affinity = CoreAffinityMgr::GetInstance().PrepareCoreAffinity(app.coreAffinity_);
    }
    plan.argStrs.push_back(app.execPath_);
    plan.argStrs.insert(plan.argStrs.end(), app.arguments_.begin(), app.arguments_.end());
    // Pointers are taken only after all arguments are in place, because a growing vector moves its
    // strings and short ones hold their characters inside the object. For path /bin/a and argument
    // -v, argv is "/bin/a", "-v", null.
    for (std::string &a : plan.argStrs) {
        plan.argv.push_back(a.data());
    }
    plan.argv.push_back(nullptr);
    plan.iam.name = plan.appName.c_str();
    plan.iam.path = plan.execPath.c_str();
    IAMPrepare();
    plan.errFd = sys.ChildErrWriteFd();
    plan.hook = g_execHook.load();
}

// Called after the last Set, since it takes the entries out of the builder. The pointers are
// collected from their final place in the plan, and the closing null ends envp as exec requires.
void FinishEnv(EnvBuilder &env, ChildPlan &plan)
{
    plan.envStrs = env.Take();
    for (std::string &e : plan.envStrs) {
        plan.envp.push_back(e.data());
    }
    plan.envp.push_back(nullptr);
}

void AppendText(ChildText &text, const std::string &s) { text.Append(s.data(), s.size()); }

// The order is groups, gid, uid: once setuid has given up root, the process may no longer change
// its groups or gid. Each failure returns false and RunChild exits, so no program runs with part
// of felkirn's identity.
bool ChildIdentity(const ChildPlan &plan, ChildText &text)
{
    if (!plan.identityErr.empty()) {
        AppendText(text, plan.identityErr);
        return false;
    }
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0) {
        text.AppendErrno("SetGroups setgroups failed, errno=", errno);
        return false;
    }
    if (setgid(static_cast<gid_t>(plan.gid)) != 0) {
        // Saved first, so that nothing done while building the text can change the number
        // reported.
        int e = errno;
        text.Append("SetAppGid=");
        text.AppendUInt(plan.gid);
        text.AppendErrno(" failed error=", e);
        return false;
    }
    if (setuid(static_cast<uid_t>(plan.uid)) != 0) {
        int e = errno;
        text.Append("SetAppUid=");
        text.AppendUInt(plan.uid);
        text.AppendErrno(",failed error=", e);
        return false;
    }
    return true;
}

// Raises the real-time priority limit to 99, the highest such priority on Linux. It runs before
// the identity change because raising a hard limit needs privilege, and the limit stays with the
// process afterwards. Failure is reported but does not stop the start.
void ChildRtLimit(ChildText &text)
{
    struct rlimit cur;
    if (getrlimit(RLIMIT_RTPRIO, &cur) != 0) {
        text.AppendErrno("getrlimit failed,errno=", errno);
        return;
    }
    struct rlimit lim = {99, 99};
    if (prlimit(0, RLIMIT_RTPRIO, &lim, nullptr) != 0) {
        text.AppendErrno("prlimit failed,errno=", errno);
    }
}

// The child between fork and exec. Only async-signal-safe calls: the
// parent may have had other threads holding locks at fork.
// Every signal back to SIG_DFL (sigaction is async-signal-safe; the
// signals that cannot be changed just refuse).
void ResetSignalDispositions()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &dfl, nullptr);
        }
    }
}

[[noreturn]] void RunChild(const ChildPlan &plan)
{
    // Each program runs in a process group of its own, so what it forks
    // can be ended with it (the parent sets the same, whichever runs first).
    setpgid(0, 0);
    ChildText text;
    int32_t pid = static_cast<int32_t>(getpid());
    if (plan.rtSet) {
        ChildRtLimit(text);
    }
    SetSchedPolicy(pid, plan.schedType, plan.rtPrio, text);
    if (plan.general && plan.nice != 0) {
        // nice adds to the inherited value, so 5 on top of 0 gives 5. Its result is dropped
        // because -1 can be a valid new value as well as an error.
        int ignored = nice(plan.nice);
        (void)ignored;
    }
    // Done while the child still has felkirn's rights to write these files, and before core
    // binding, because entering a cpuset can replace the CPU mask.
    for (const std::string &f : plan.tasksFiles) {
        CgroupMgr::WritePidToTasks(pid, f.c_str(), text);
    }
    // This early exit sends what has been collected so far; the environment errors kept in the
    // plan are not part of that record.
    if (!ChildIdentity(plan, text)) {
        SendChildErrInfo(plan.errFd, plan.appName.c_str(), pid, text);
        _exit(1);
    }
    AppendText(text, plan.envErrBeforeIam);
    if (IAMInitProc(&plan.iam) < 0) {
        text.AppendErrno("IAMInitProc failed, errno=", errno);
    }
    AppendText(text, plan.envErrAfterIam);
    if (plan.bindCores) {
        CoreAffinityMgr::ApplyCoreAffinity(pid, plan.affinity, text);
    }
    // Sent before exec, as a successful exec never returns here. Nothing is written when no step
    // complained.
    SendChildErrInfo(plan.errFd, plan.appName.c_str(), pid, text);

    // The program gets no descriptor of felkirn's beyond stdio and starts
    // with every signal at its default action and none blocked: an
    // ignored disposition (felkirn ignores SIGPIPE) would survive exec.
#ifdef SYS_close_range
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    // Dispositions are reset before the mask is lifted, so a signal that arrived while blocked
    // meets its default action and not a handler inherited from felkirn.
    ResetSignalDispositions();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.hook != nullptr) {
        plan.hook(plan.execPath.c_str(), plan.argv.data(), plan.envp.data());
    } else {
        ExecCheckedProgram(plan.prog, plan.execPath, plan.argv.data(), plan.envp.data());
    }
    // Reached only when the exec call came back, which means it failed.
    int e = errno;
    // The set-up errors were already sent, so the text starts afresh and the second record carries
    // the exec failure alone. The error pipe is still open, because close_range only marked the
    // descriptors to be closed by a successful exec.
    text.Clear();
    text.Append("execv failed, execPath_=");
    AppendText(text, plan.execPath);
    text.AppendErrno(", errno=", e);
    SendChildErrInfo(plan.errFd, plan.appName.c_str(), pid, text);
    _exit(e == EIO ? kExitEio : 1);
}

// Picks one permission class, owner first, and tests that class alone. For an owner with mode 0655
// the start is refused although the group has x. The bit for others is not consulted, so a user
// who is neither owner nor in the file's group is refused whatever the mode.
bool CheckExecPermission(const App::AppInfo &app, const std::string &path, const struct stat &st)
{
    const char *name = app.appName_.c_str();
    // Root needs at least one x bit of any class, as the kernel demands too: 0010 passes, 0644
    // does not.
    if (app.uid_ == 0) {
        if ((st.st_mode & 0111) == 0) {
            FelkirnLog(LOG_LVL_ERR,
                       "FELKIRN : Start App=%s failed, cfg uid is root, but binPath=%s uid=%u not have x permission !!",
                       name, path.c_str(), static_cast<unsigned>(st.st_uid));
            return false;
        }
        return true;
    }
    if (app.uid_ == st.st_uid) {
        if ((st.st_mode & 0100) == 0) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Start App=%s failed, cfg uid=%u, but binPath=%s uid=%u not have x permission !!",
                       name, app.uid_, path.c_str(), app.uid_);
            return false;
        }
        return true;
    }
    if (!IsUserInGroup(app.uid_, st.st_gid)) {
        FelkirnLog(LOG_LVL_ERR,
                   "FELKIRN : Start App=%s failed, cfg uid=%u, but binPath=%s uid=%u, gid=%u not have x permission !!",
                   name, app.uid_, path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
        return false;
    }
    if ((st.st_mode & 0010) == 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Start App=%s failed, cfg uid=%u, but binPath=%s gid=%u not have x permission !!",
                   name, app.uid_, path.c_str(), static_cast<unsigned>(st.st_gid));
        return false;
    }
    return true;
}

// Every refusal comes before the fork, so a failed check leaves no process behind. With prog
// given, the result of the integrity check is kept there for ExecCheckedProgram to use in the
// child; a null prog only asks for the verdict.
bool CheckBeforeStart(const App::AppInfo &app, CheckedProgram *prog)
{
    for (const std::string &arg : app.arguments_) {
        for (const char *bad : kIllegalArgStrs) {
            if (arg.find(bad) != std::string::npos) {
                FelkirnLog(LOG_LVL_ERR, "FELKIRN : CheckChildProParas App=%s arguments include illegal str",
                           app.appName_.c_str());
                return false;
            }
        }
    }
    if (access(app.execPath_.c_str(), F_OK) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Start App=%s failed, binPath=%s is not existed !!!", app.appName_.c_str(),
                   app.execPath_.c_str());
        return false;
    }
    // The permission check works on the resolved path, while the integrity check gets the path as
    // the record has it.
    std::string canonical;
    if (!StandardizationPath(app.execPath_, canonical)) {
        return false;
    }
    struct stat st;
    if (stat(canonical.c_str(), &st) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Start App=%s failed, stat binPath=%s failed, error=%d", app.appName_.c_str(),
                   canonical.c_str(), errno);
        return false;
    }
    if (!CheckExecPermission(app, canonical, st)) {
        return false;
    }
    CheckedProgram unused;
    if (!IntegrityProtect::GetInstance().CheckAppIntegrity(app.execPath_, prog != nullptr ? *prog : unused)) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : IntegrityProtect app=%s or sha256sum has been modified",
                   app.execPath_.c_str());
        return false;
    }
    // Quick start skips the control CPU check for records that have a startup priority, -1
    // standing for none in this test.
    if (app.startupPriority_ != -1 && SystemEnv::GetInstance().QuickStart()) {
        return true;
    }
    return CoreAffinityMgr::GetInstance().CheckIsCtrlCpu(app.appName_, app.coreAffinity_);
}

// Forks with a prepared plan; the child's pid, or -1 (errno set). The
// child waits until the started hook (the daemon's child record) has seen
// it: a felkirn killed in between must not leave a program running that no
// record names. Should the parent die first, the child ends unstarted.
pid_t ForkChild(const ChildPlan &plan)
{
    // Close-on-exec keeps the gate out of programs started at the same time by other threads; a
    // copy of the write end held there would hide the parent's death from this child. If the pipe
    // cannot be made, the child runs without waiting.
    int gate[2] = {-1, -1};
    bool gated = pipe2(gate, O_CLOEXEC) == 0;
    pid_t pid = fork();
    if (pid == 0) {
        if (gated) {
            // The child must drop its own write end first, or the read below would never see end
            // of file when the parent dies.
            close(gate[1]);
            char go = 0;
            ssize_t n;
            do {
                n = read(gate[0], &go, 1);
            } while (n < 0 && errno == EINTR);
            // One byte means go. End of file, n = 0, means the parent is gone, and the child
            // leaves without running the program.
            if (n != 1) {
                _exit(1);
            }
            close(gate[0]);
        }
        RunChild(plan);
    }
    // Keeps fork's error for the callers' log lines, since the calls that follow may change errno.
    int saved = errno;
    if (gated) {
        close(gate[0]);
    }
    if (pid > 0) {
        // The group exists before the parent can signal it; EACCES once the
        // child has executed and already made it itself.
        setpgid(pid, pid);
        // The started hook has returned before the byte is written, so the program cannot run
        // before it is recorded. A slow hook delays the program by as much.
        NotifyStarted(pid, plan.appName);
        if (gated) {
            char go = 1;
            ssize_t ignored = write(gate[1], &go, 1);
            (void)ignored;
        }
    }
    if (gated) {
        close(gate[1]);
    }
    errno = saved;
    return pid;
}

} // namespace

void SendChildErrInfo(int fd, const char *appName, int32_t pid, const ChildText &text)
{
    if (fd == -1 || text.Empty()) {
        return;
    }
    // Built completely first and sent with one write, because many children can share the pipe:
    // Linux does not interleave pipe writes of up to PIPE_BUF bytes.
    ChildText record;
    record.Append("app=");
    record.Append(appName);
    record.Append(",pid=");
    record.AppendInt(pid);
    record.Append(",");
    record.Append(text.Data(), text.Size());
    ssize_t ignored = write(fd, record.Data(), record.Size());
    (void)ignored;
}

void SetChildExecHook(ChildExecHook hook) { g_execHook.store(hook); }

void SetChildStartedHook(ChildStartedHook hook) { g_startedHook.store(hook); }

bool IsUserInGroup(uint32_t uid, uint32_t gid)
{
    UserRecord user(uid);
    if (!user.Found()) {
        return false;
    }
    // The list is limited only for this check. A user in 130 groups fails here, yet PrepareGroups
    // would still hand all 130 to the child.
    gid_t groups[kMaxCheckGroups];
    int n = kMaxCheckGroups;
    if (getgrouplist(user.Pw().pw_name, user.Pw().pw_gid, groups, &n) < 0) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (groups[i] == static_cast<gid_t>(gid)) {
            return true;
        }
    }
    return false;
}

bool CheckBeforeStart(const App::AppInfo &app) { return CheckBeforeStart(app, nullptr); }

bool StartProcess(App::GeneralAppInfo &app)
{
    ChildPlan plan;
    if (!CheckBeforeStart(app, &plan.prog)) {
        return false;
    }
    // Clears the previous run's exit before the fork. CheckState restarts a record because this
    // flag is set, and if it stayed set the new process would count as ended at the next check.
    app.hasExitStatus_ = false;
    // RestartDelayMs measures from here how long the program ran.
    app.startTime_ = SteadyNowNs();
    plan.general = true;
    plan.nice = app.nice_;
    PreparePlan(app, plan);
    EnvBuilder env;
    PrepareGeneralEnv(app, env, plan);
    FinishEnv(env, plan);
    pid_t pid = ForkChild(plan);
    if (pid < 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: Start generalApp failed. fork failed: errno=%d", errno);
        return false;
    }
    // Changed only after a successful fork; on failure the record keeps its old pid.
    app.pid_ = static_cast<int32_t>(pid);
    if (UsesSharepool(app, app.ownerName_)) {
        const SharepoolCfg &cfg = GetSharepoolCfg();
        // Done in the parent, which learns the pid only from fork.
        AddSharepoolGroup(cfg, app.appName_, pid, GetAppSharepoolGroups(cfg, app.appName_, app.sharepoolGroups_));
    }
    FelkirnLog(LOG_LVL_INFO, "%s Start generalApp success appName=%s, child_pid=%d, isDelayCoreAffinity_=%d",
               BootStrace("PM").c_str(), app.appName_.c_str(), app.pid_, app.isDelayCoreAffinity_ ? 1 : 0);
    return true;
}

bool StartProcess(App::BaseAppInfo &app)
{
    ChildPlan plan;
    if (!CheckBeforeStart(app, &plan.prog)) {
        return false;
    }
    app.hasExitStatus_ = false;
    app.startTime_ = SteadyNowNs();
    plan.general = false;
    PreparePlan(app, plan);
    EnvBuilder env;
    PrepareBaseEnv(app, env, plan);
    FinishEnv(env, plan);
    pid_t pid = ForkChild(plan);
    if (pid < 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Start baseApp %s failed errno=%d", app.appName_.c_str(), errno);
        return false;
    }
    app.pid_ = static_cast<int32_t>(pid);
    FelkirnLog(LOG_LVL_INFO, "%s Start baseApp success appName=%s, binPath=%s, pid=%d, isDelayCoreAffinity_=%d",
               BootStrace("PM").c_str(), app.appName_.c_str(), app.execPath_.c_str(), app.pid_,
               app.isDelayCoreAffinity_ ? 1 : 0);
    if (UsesSharepool(app, app.appName_)) {
        const SharepoolCfg &cfg = GetSharepoolCfg();
        AddSharepoolGroup(cfg, app.appName_, pid, GetAppSharepoolGroups(cfg, app.appName_, {}));
    }
    // Set on success only. After a failed start the record keeps the state it had, and the caller
    // decides what follows.
    app.processState_ = STARTING;
    return true;
}

} // namespace Felkirn
