#include "kzr_sync_link.h"

#include "kzr_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kzrtest {

uint32_t SyncSockSend(void *param, const uint8_t *buf, uint32_t len) {
  SyncEnd *end = static_cast<SyncEnd *>(param);
  uint32_t done = 0;
  while (done < len) {
    ssize_t n = send(end->fd, buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<uint32_t>(n);
  }
  return 1;
}

uint32_t SyncSockRecv(void *param, uint8_t *buf, uint32_t len) {
  SyncEnd *end = static_cast<SyncEnd *>(param);
  uint32_t done = 0;
  while (done < len) {
    struct pollfd p = {end->fd, POLLIN, 0};
    int r = poll(&p, 1, end->timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    ssize_t n = recv(end->fd, buf + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<uint32_t>(n);
  }
  return 1;
}

uint32_t MemSend(void *param, const uint8_t *buf, uint32_t len) {
  MemStream *s = static_cast<MemStream *>(param);
  if (++s->calls == s->failCall) return 0;
  s->data.insert(s->data.end(), buf, buf + len);
  return 1;
}

uint32_t MemRecv(void *param, uint8_t *buf, uint32_t len) {
  MemStream *s = static_cast<MemStream *>(param);
  if (++s->calls == s->failCall) return 0;
  if (s->data.size() - s->pos < len) return 0;
  memcpy(buf, s->data.data() + s->pos, len);
  s->pos += len;
  return 1;
}

namespace {

bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Forwards both directions until both have ended, applying the plan to one.
[[noreturn]] void RunRelay(int masterFd, int agentFd, const RelayPlan &plan) {
  // A side that has gone makes its writes fail; the other direction goes on.
  signal(SIGPIPE, SIG_IGN);
  int capture = -1;
  if (!plan.capture.empty()) {
    capture = open(plan.capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  int from[2] = {masterFd, agentFd};
  int to[2] = {agentFd, masterFd};
  bool open_[2] = {true, true};
  int64_t passed[2] = {0, 0};
  bool stalled = false;
  int planned = plan.toMaster ? 1 : 0;
  uint8_t buf[4096];
  while (open_[0] || open_[1]) {
    struct pollfd p[2];
    int n = 0;
    int which[2];
    for (int d = 0; d < 2; d++) {
      if (!open_[d]) continue;
      p[n] = {from[d], POLLIN, 0};
      which[n++] = d;
    }
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      int d = which[i];
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = read(from[d], buf, sizeof(buf));
      if (r <= 0) {
        open_[d] = false;
        shutdown(to[d], SHUT_WR);
        continue;
      }
      size_t len = static_cast<size_t>(r);
      if (d == planned) {
        int64_t start = passed[d];
        if (plan.flipAt >= start && plan.flipAt < start + r) buf[plan.flipAt - start] ^= 0x01;
        if (plan.cutAt >= 0 && plan.cutAt < start + r) {
          (void)WriteAll(to[d], buf, static_cast<size_t>(plan.cutAt - start));
          if (capture >= 0 && d == 0) (void)WriteAll(capture, buf, static_cast<size_t>(plan.cutAt - start));
          shutdown(masterFd, SHUT_RDWR);
          shutdown(agentFd, SHUT_RDWR);
          _exit(0);
        }
        if (stalled) continue;
        if (plan.stallAt >= 0 && plan.stallAt < start + r) {
          len = static_cast<size_t>(plan.stallAt - start);
          stalled = true;
        }
      }
      passed[d] += r;
      if (capture >= 0 && d == 0) (void)WriteAll(capture, buf, len);
      if (!WriteAll(to[d], buf, len)) open_[d] = false;
    }
  }
  _exit(0);
}

}  // namespace

SyncLink::SyncLink(const RelayPlan &plan) {
  int m[2], a[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m) != 0) abort();
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0) abort();
  relay_ = fork();
  if (relay_ == 0) {
    close(m[0]);
    close(a[1]);
    RunRelay(m[1], a[0], plan);
  }
  close(m[1]);
  close(a[0]);
  master.fd = m[0];
  agent.fd = a[1];
}

SyncLink::~SyncLink() {
  CloseMaster();
  if (agent.fd >= 0) close(agent.fd);
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  if (relay_ > 0) {
    kill(relay_, SIGKILL);
    waitpid(relay_, nullptr, 0);
  }
  if (resultFd_ >= 0) close(resultFd_);
}

void SyncLink::CloseMaster() {
  if (master.fd >= 0) close(master.fd);
  master.fd = -1;
}

void SyncLink::ForkAgent(
    const std::function<uint64_t(SyncEnd *agent, std::vector<uint8_t> *out)> &fn) {
  int pipeFd[2];
  if (pipe2(pipeFd, O_CLOEXEC) != 0) abort();
  child_ = fork();
  if (child_ == 0) {
    close(pipeFd[0]);
    close(master.fd);
    std::vector<uint8_t> out;
    uint64_t code = fn(&agent, &out);
    // The agent's session stays open until the master ends it, as a real
    // link does: the agent's side of the stream ends here, and what the
    // master still sends is taken and dropped. Closing at once would let
    // the relay go and fail the master's next send, before the master had
    // read what the agent sent last (a refusal, say).
    shutdown(agent.fd, SHUT_WR);
    uint8_t sink[4096];
    for (;;) {
      ssize_t r = read(agent.fd, sink, sizeof(sink));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
    }
    close(agent.fd);
    uint32_t len = static_cast<uint32_t>(out.size());
    bool ok = WriteAll(pipeFd[1], reinterpret_cast<const uint8_t *>(&code), sizeof(code)) &&
              WriteAll(pipeFd[1], reinterpret_cast<const uint8_t *>(&len), sizeof(len)) &&
              WriteAll(pipeFd[1], out.data(), out.size());
    _exit(ok ? 0 : 3);
  }
  close(pipeFd[1]);
  resultFd_ = pipeFd[0];
  close(agent.fd);
  agent.fd = -1;
}

ChildResult SyncLink::Join() {
  ChildResult res;
  CloseMaster();
  if (resultFd_ >= 0) {
    uint32_t len = 0;
    if (ReadAll(resultFd_, reinterpret_cast<uint8_t *>(&res.code), sizeof(res.code)) &&
        ReadAll(resultFd_, reinterpret_cast<uint8_t *>(&len), sizeof(len)) && len <= (1u << 20)) {
      res.out.resize(len);
      res.exited = ReadAll(resultFd_, res.out.data(), len);
    }
    close(resultFd_);
    resultFd_ = -1;
  }
  if (child_ > 0) {
    int status = 0;
    waitpid(child_, &status, 0);
    res.exited = res.exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child_ = -1;
  }
  if (relay_ > 0) {
    waitpid(relay_, nullptr, 0);
    relay_ = -1;
  }
  return res;
}

SyncBytes WireHeader(uint16_t type, uint16_t version, uint32_t length, uint32_t counter) {
  SyncBytes out = {uint8_t(type >> 8), uint8_t(type), uint8_t(version >> 8), uint8_t(version)};
  out = Cat(out, WireU32(length));
  return Cat(out, WireU32(counter));
}

SyncBytes WireU32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

SyncBytes Cat(SyncBytes a, const SyncBytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool LoggedText(const std::string &needle) {
  for (const std::string &t : LoggedTexts()) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

void ForkScriptedPeer(SyncLink *link, const SyncBytes &script) {
  link->ForkAgent([script](SyncEnd *end, SyncBytes *out) -> uint64_t {
    if (!script.empty() && SyncSockSend(end, script.data(), static_cast<uint32_t>(script.size())) == 0) {
      return 1;
    }
    // The other side sees the stream end after the script.
    shutdown(end->fd, SHUT_WR);
    uint8_t b;
    while (SyncSockRecv(end, &b, 1) != 0) out->push_back(b);
    return 0;
  });
}

}  // namespace kzrtest
