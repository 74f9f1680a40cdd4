#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "korva/os/os_process.h"
#include "korva/os/os_socket.h"
#include "korva/os/os_system.h"
#include "korva/os/os_time_zone.h"

// The XSI strerror_r, which g++'s default GNU mode hides behind the GNU one.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t n);

namespace korva::os {

// Not a guarded static, whose first use under way at a fork would leave the guard held for
// ever in the child.
std::size_t PageBytes() {
    static std::atomic<std::size_t> page{0};
    std::size_t bytes = page.load(std::memory_order_relaxed);
    if (bytes == 0) {
        bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        page.store(bytes, std::memory_order_relaxed);
    }
    return bytes;
}

bool PageProtect(void* start, std::int64_t n, int mode) {
    const std::uintptr_t page = PageBytes();
    auto first = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
    auto end = reinterpret_cast<std::uintptr_t>(start) + static_cast<std::uintptr_t>(n);
    int prot = mode == 1 ? PROT_READ | PROT_WRITE : mode == 2 ? PROT_READ : PROT_NONE;
    return mprotect(reinterpret_cast<void*>(first), end - first, prot) == 0;
}

bool ProcessWorkingSet(std::uint64_t* bytes) {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return false;
    unsigned long long size = 0, resident = 0;
    bool ok = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
    std::fclose(f);
    if (ok) *bytes = resident * PageBytes();
    return ok;
}

static std::int64_t ClockMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static std::int64_t SystemMonotonicMs() { return ClockMs(CLOCK_MONOTONIC); }
static std::int64_t SystemRealtimeMs() { return ClockMs(CLOCK_REALTIME); }
static std::atomic<ClockFn> monotonicClock{&SystemMonotonicMs};
static std::atomic<ClockFn> realtimeClock{&SystemRealtimeMs};

std::int64_t MonotonicMs() { return monotonicClock.load()(); }
std::int64_t RealtimeMs() { return realtimeClock.load()(); }

ClockFn SetMonotonicClock(ClockFn fn) {
    return monotonicClock.exchange(fn ? fn : &SystemMonotonicMs);
}
ClockFn SetRealtimeClock(ClockFn fn) { return realtimeClock.exchange(fn ? fn : &SystemRealtimeMs); }

// The local fields in the zone the library reads itself, as every local time it gives.
static int SystemSetLocalTime(const LocalTime& lt) {
    timespec ts{static_cast<time_t>(zone::UtcOf(lt)), static_cast<long>(lt.millisecond) * 1000000L};
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

static std::atomic<SetLocalTimeFn> setLocalTime{&SystemSetLocalTime};

int SetLocalTime(const LocalTime& t) { return setLocalTime.load()(t); }

SetLocalTimeFn SetLocalTimeHook(SetLocalTimeFn fn) {
    return setLocalTime.exchange(fn ? fn : &SystemSetLocalTime);
}

bool HostName(std::string& out) {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    out.assign(name);
    return true;
}

int GetWorkingDirectory(std::string& out) {
    for (std::size_t size = 256;; size *= 2) {
        std::string buf(size, '\0');
        if (getcwd(buf.data(), size)) {
            out.assign(buf.c_str());
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
}

int SetWorkingDirectory(const std::string& path) { return chdir(path.c_str()) == 0 ? 0 : errno; }

// Through the library's resolver, which in a forked child waits on no lock a parent held.
bool FirstLocalIPv4(std::uint32_t* addr) {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    return ResolveIPv4(name, addr) == 0;
}

int LastError() { return errno; }
void SetLastError(int e) { errno = e; }

int ErrorText(int e, std::string& out) {
    char buf[256] = {};
    // The XSI form tells an unknown number apart from a known one.
    int rc = __xpg_strerror_r(e, buf, sizeof buf);
    if (rc != 0) return rc > 0 ? rc : errno;
    out.assign(buf);
    return 0;
}

std::size_t CriticalSectionSize() { return sizeof(pthread_mutex_t); }

void CriticalSectionInit(void* storage) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(static_cast<pthread_mutex_t*>(storage), &a);
    pthread_mutexattr_destroy(&a);
}

void CriticalSectionEnter(void* s) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(s)); }
bool CriticalSectionTryEnter(void* s) {
    return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(s)) == 0;
}
void CriticalSectionLeave(void* s) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(s)); }
void CriticalSectionDestroy(void* s) { pthread_mutex_destroy(static_cast<pthread_mutex_t*>(s)); }

namespace {
// The holder's depth is counted, so that closing can give back exactly the holds it has.
struct SystemMutex {
    pthread_mutex_t m;
    std::atomic<pthread_t> owner{};
    int depth = 0;  // changed only by the holder
};
}  // namespace

std::uint64_t MutexCreate() {
    auto* sm = new (std::nothrow) SystemMutex;
    if (!sm) return 0;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&sm->m, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
        delete sm;
        errno = rc;
        return 0;
    }
    return reinterpret_cast<std::uint64_t>(sm);
}

int MutexLock(std::uint64_t h) {
    auto* sm = reinterpret_cast<SystemMutex*>(h);
    if (!sm) return EINVAL;
    int rc = pthread_mutex_lock(&sm->m);
    if (rc == EOWNERDEAD) {
        // The previous owner ended while holding it: its holds die with it.
        pthread_mutex_consistent(&sm->m);
        sm->owner = pthread_self();
        sm->depth = 1;
        return 0x80;
    }
    if (rc == 0) {
        sm->owner = pthread_self();
        sm->depth++;
    }
    return rc;
}

int MutexUnlock(std::uint64_t h) {
    auto* sm = reinterpret_cast<SystemMutex*>(h);
    if (!sm || !pthread_equal(sm->owner.load(), pthread_self()) || sm->depth == 0) return 0;
    if (--sm->depth == 0) sm->owner = pthread_t{};
    pthread_mutex_unlock(&sm->m);
    return 1;
}

void MutexClose(std::uint64_t h) {
    auto* sm = reinterpret_cast<SystemMutex*>(h);
    if (!sm) return;
    // Wait for any other holder, then give back every hold of this thread.
    MutexLock(h);
    for (int holds = sm->depth; holds > 0; holds--) MutexUnlock(h);
    pthread_mutex_destroy(&sm->m);
    delete sm;
}

static void SleepNanoseconds(std::int64_t ns) {
    if (ns <= 0) {
        sched_yield();
        return;
    }
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec += static_cast<long>(ns % 1000000000);
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    // An absolute deadline, so that a signal's interruption resumes without drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void SleepMilliseconds(std::int64_t ms) {
    SleepNanoseconds(ms > INT64_MAX / 1000000 ? INT64_MAX : ms * 1000000);
}
void SleepMicroseconds(std::int64_t us) {
    SleepNanoseconds(us > INT64_MAX / 1000 ? INT64_MAX : us * 1000);
}
void YieldThread() { sched_yield(); }

void KeepStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open gives the lowest free number: this one, as the lower ones are open.
        int made = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (made >= 0 && made != fd) close(made);
    }
}

}  // namespace korva::os
