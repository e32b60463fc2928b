// The file monitors' event thread "EventProcess": three locked lists of
// events (one-shot, periodic, delayed one-shot) whose due callbacks run every
// pass. Delays and periods are counted in passes, not in wall-clock time.
#include "file_monitor.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kEventTypes = 3;

struct EventList {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    EventNode *head = nullptr;
};

EventList g_lists[kEventTypes];
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_passes{0};
pthread_t g_thread{};
bool g_running = false;
pthread_mutex_t g_wakeMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wakeCond;
bool g_condReady = false;
// Set once a stop freed the lists: handles the monitors still hold are gone
// with them, and deleting one at release is not a failure.
std::atomic<bool> g_released{false};

void RunList(uint32_t type)
{
    EventList &l = g_lists[type];
    (void)pthread_mutex_lock(&l.mutex);
    for (EventNode *n = l.head; n != nullptr; n = n->next) {
        n->elapsed += kEventPassStep;
        if (n->elapsed >= n->period) {
            n->callback(n->arg);
            n->elapsed = 0;
        }
    }
    if (type != kEventPeriodic) {
        EventNode **link = &l.head;
        while (*link != nullptr) {
            EventNode *n = *link;
            if (n->elapsed == 0) {
                *link = n->next;
                delete n;
            } else {
                link = &n->next;
            }
        }
    }
    (void)pthread_mutex_unlock(&l.mutex);
}

void *EventProcess(void *)
{
    if (LogOsSetThreadName("EventProcess") != 0) {
        SELF_LOG_WARN("can not set thread_name(EventProcess) but continue.\n");
    }
    while (!g_stop.load()) {
        for (uint32_t t = 0; t < kEventTypes; ++t) {
            RunList(t);
        }
        g_passes.fetch_add(1);
        (void)pthread_mutex_lock(&g_wakeMutex);
        if (!g_stop.load()) {
            LogCondTimedWait(&g_wakeCond, &g_wakeMutex, Delays().eventPassMs);
        }
        (void)pthread_mutex_unlock(&g_wakeMutex);
    }
    return nullptr;
}

void FreeList(EventList &l)
{
    (void)pthread_mutex_lock(&l.mutex);
    while (l.head != nullptr) {
        EventNode *n = l.head;
        l.head = n->next;
        delete n;
    }
    (void)pthread_mutex_unlock(&l.mutex);
}

} // namespace

int EventThreadStart()
{
    if (!g_condReady) {
        if (LogCondInitMonotonic(&g_wakeCond) != 0) {
            SELF_LOG_ERROR("create task failed, strerr=%s.\n", strerror(errno));
            return -1;
        }
        g_condReady = true;
    }
    g_stop.store(false);
    g_released.store(false);
    g_passes.store(0);
    int r = pthread_create(&g_thread, nullptr, EventProcess, nullptr);
    if (r != 0) {
        SELF_LOG_ERROR("create task failed, strerr=%s.\n", strerror(r));
        return -1;
    }
    g_running = true;
    return 0;
}

void EventThreadStop()
{
    g_stop.store(true);
    if (g_running) {
        (void)pthread_mutex_lock(&g_wakeMutex);
        (void)pthread_cond_signal(&g_wakeCond);
        (void)pthread_mutex_unlock(&g_wakeMutex);
        (void)pthread_join(g_thread, nullptr);
        g_running = false;
    }
    for (EventList &l : g_lists) {
        FreeList(l);
    }
    g_released.store(true);
    SELF_LOG_INFO("event thread exit.\n");
}

EventHandle EventAdd(EventCallback callback, uint64_t arg, const EventAttr *attr)
{
    if (callback == nullptr || attr == nullptr) {
        SELF_LOG_ERROR("input is null\n");
        return nullptr;
    }
    if (attr->type >= kEventTypes) {
        SELF_LOG_ERROR("invalid input, type = %d.\n", static_cast<int>(attr->type));
        return nullptr;
    }
    EventNode *n = new (std::nothrow) EventNode{callback, arg, attr->period, 0, nullptr};
    if (n == nullptr) {
        SELF_LOG_ERROR("malloc failed, strerror = %s.\n", strerror(ENOMEM));
        return nullptr;
    }
    EventList &l = g_lists[attr->type];
    (void)pthread_mutex_lock(&l.mutex);
    EventNode **link = &l.head;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = n;
    (void)pthread_mutex_unlock(&l.mutex);
    return n;
}

int EventDelete(EventHandle handle)
{
    if (handle == nullptr) {
        SELF_LOG_ERROR("input is invalid, handle is null.\n");
        return -1;
    }
    for (EventList &l : g_lists) {
        (void)pthread_mutex_lock(&l.mutex);
        for (EventNode **link = &l.head; *link != nullptr; link = &(*link)->next) {
            if (*link == handle) {
                *link = handle->next;
                delete handle;
                (void)pthread_mutex_unlock(&l.mutex);
                return 0;
            }
        }
        (void)pthread_mutex_unlock(&l.mutex);
    }
    if (g_released.load()) {
        return 0;  // freed with the lists by the stop
    }
    SELF_LOG_WARN("can not find handle to delete.\n");
    return -1;
}

uint64_t EventPassCount()
{
    return g_passes.load();
}

void DeleteMonitorEvent(EventHandle *handle, const char *what)
{
    if (*handle == nullptr) {
        return;
    }
    int r = EventDelete(*handle);
    if (r != 0) {
        SELF_LOG_ERROR("%s, ret = %d.\n", what, r);
    }
    *handle = nullptr;
}
