/*
 * Drives serial ports through termios, poll and non-blocking reads and writes, and lists the ports
 * of the host. SerialOpen gives a non-blocking descriptor, and SerialConfigure then sets the raw
 * mode in which a read returns at once; Transfer depends on both to keep its deadline. SerialRead
 * and SerialWrite are thin fronts for that one loop. SerialPortList works apart from any open
 * port, from an environment variable or from sysfs.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "korva/os/os_file_lock.h"
#include "korva/os/os_serial.h"
#include "korva/os/os_system.h"

namespace korva::os {

namespace {

// Only exact rates are accepted, because speed_t holds the system's own codes and not a number
// that could be computed from the rate. When none matches, *speed is left unset and the callers
// stop with EINVAL.
bool RateToSpeed(std::uint32_t rate, speed_t* speed) {
    static const struct {
        std::uint32_t rate;
        speed_t speed;
    } table[] = {
        {50, B50},           {75, B75},         {110, B110},       {134, B134},
        {150, B150},         {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},       {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},       {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200},   {230400, B230400}, {460800, B460800}, {921600, B921600},
        {2000000, B2000000},
    };
    for (const auto& entry : table)
        if (entry.rate == rate) {
            *speed = entry.speed;
            return true;
        }
    return false;
}

// Deadlines in microseconds, so that a wait never ends before its time-out.
std::int64_t NowUs() {
    timespec ts{};
    // The monotonic clock does not jump when the system time is set, so a running deadline neither
    // stretches nor shrinks.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

SerialResult Fail(int* error, int e) {
    *error = e;
    return SerialResult::Failed;
}

// One loop for both directions: try the transfer, and wait for readiness only while the
// deadline allows. A raw tty read with nothing waiting gives 0, so a hang-up is known from
// poll: after one, a try that moves nothing ends the transfer.
SerialResult Transfer(bool reading, std::int32_t port, std::uint8_t* p, std::int32_t n,
                      std::int32_t timeoutMs, std::int32_t* moved, int* error) {
    *moved = 0;
    *error = 0;
    // Fixed once for the whole transfer, so bytes that trickle in do not extend it. The product is
    // formed in 64 bits, since a time-out above 2147483 ms would overflow 32 bits in microseconds.
    const std::int64_t deadline = timeoutMs < 0 ? -1 : NowUs() + std::int64_t{timeoutMs} * 1000;
    bool hungUp = false;
    // With n of 0 or less the result is Done at once, without touching the port.
    while (*moved < n) {
        std::size_t want = static_cast<std::size_t>(n - *moved);
        ssize_t r = reading ? read(port, p + *moved, want) : write(port, p + *moved, want);
        if (r > 0) {
            *moved += static_cast<std::int32_t>(r);
            // Progress leads straight to another try without a look at the clock, so even a
            // time-out of 0 takes the bytes that are already there.
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) return Fail(error, errno);
        // Reached only when a try after the hang-up moved nothing, so bytes received before it
        // have been handed over first.
        if (hungUp) return Fail(error, EIO);

        int wait = -1;
        if (deadline >= 0) {
            std::int64_t left = deadline - NowUs();
            if (left <= 0) return SerialResult::TimedOut;
            // Rounded up to whole milliseconds: 1500 us left gives 2. Rounding down would turn the
            // last part of a millisecond into a wait of 0 and a busy loop. The cap keeps the value
            // within int; a longer wait simply polls again.
            wait = static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 1 << 30));
        }
        pollfd pfd{port, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
        int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno != EINTR) return Fail(error, errno);
        // After a time-out or a signal the transfer is tried once more before the deadline is
        // checked, so bytes that came at the last moment still count.
        if (ready <= 0) continue;
        if (pfd.revents & POLLNVAL) return Fail(error, EBADF);
        // A hang-up is only noted here, because received bytes may still be waiting to be read.
        if (pfd.revents & (POLLHUP | POLLERR)) hungUp = true;
    }
    return SerialResult::Done;
}

// Name order with the numbers of the names compared as numbers: ttyS2 before ttyS10.
bool NameBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ei++;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ej++;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // Leading zeros go first; a run of only zeros becomes empty, as find_first_not_of then
            // gives npos and min picks the size. After that the longer run is the larger number,
            // whatever its length, with no conversion that could overflow: "2" comes before "10"
            // since 1 < 2.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        i++;
        j++;
    }
    // One name has run out, and the one with less left comes first: "tty" before "ttyS0". "ttyS1"
    // and "ttyS01" both have nothing left and rank as equal.
    return a.size() - i < b.size() - j;
}

// A serial-core port tells its UART type; 0 means no UART answers behind the name.
bool HasUart(const std::string& entry) {
    FILE* f = std::fopen((entry + "/type").c_str(), "re");
    if (!f) return true;  // not a serial-core port (USB serial, ACM): the device is enough
    int type = 0;
    bool read = std::fscanf(f, "%d", &type) == 1;
    std::fclose(f);
    // A type file that opens but holds no number counts as no UART.
    return read && type != 0;
}

}  // namespace

// A port is held exclusively; a forked child drops its copy at the fork, so that the
// parent's close frees the port at once.
int SerialOpen(const std::string& path, std::int32_t* port) {
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process. O_NONBLOCK
    // keeps the open from waiting for a carrier and lets Transfer do its waiting in poll.
    return LockedOpen(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, port);
}

void SerialClose(std::int32_t port) { LockedClose(port); }

int SerialConfigure(std::int32_t port, std::uint32_t rate) {
    speed_t speed;
    if (!RateToSpeed(rate, &speed)) return EINVAL;
    termios t{};
    if (tcgetattr(port, &t) != 0) return errno;
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without a carrier signal works; CREAD
    // turns the receiver on.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with whatever is there, possibly nothing. Transfer
    // treats that 0 as a reason to poll, not as the end of the data.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return errno;
    if (tcsetattr(port, TCSANOW, &t) != 0) return errno;
    return 0;
}

int SerialSetRate(std::int32_t port, std::uint32_t rate) {
    speed_t speed;
    if (!RateToSpeed(rate, &speed)) return EINVAL;
    termios t{};
    // Starting from the current settings keeps the mode that SerialConfigure set.
    if (tcgetattr(port, &t) != 0) return errno;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return errno;
    if (tcsetattr(port, TCSANOW, &t) != 0) return errno;
    return 0;
}

SerialResult SerialRead(std::int32_t port, void* buffer, std::int32_t n, std::int32_t timeoutMs,
                        std::int32_t* moved, int* error) {
    return Transfer(true, port, static_cast<std::uint8_t*>(buffer), n, timeoutMs, moved, error);
}

SerialResult SerialWrite(std::int32_t port, const void* buffer, std::int32_t n,
                         std::int32_t timeoutMs, std::int32_t* moved, int* error) {
    // write(2) never changes the bytes; the shared loop only needs one pointer type.
    auto* p = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer));
    return Transfer(false, port, p, n, timeoutMs, moved, error);
}

int SerialPending(std::int32_t port, std::int32_t* count) {
    int n = 0;
    if (ioctl(port, FIONREAD, &n) != 0) return errno;
    *count = n;
    return 0;
}

int SerialFlushInput(std::int32_t port) { return tcflush(port, TCIFLUSH) == 0 ? 0 : errno; }

int SerialPortList(std::vector<std::string>& out) {
    out.clear();
    // A variable that is set but empty gives an empty list, not a scan of the host.
    if (const char* given = std::getenv("KORVA_SERIAL_PORTS")) {
        std::string list = given;
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            // Empty parts are skipped: "a::b" gives "a" and "b".
            if (end > start) out.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return 0;
    }
    const std::string root = "/sys/class/tty";
    DIR* dir = opendir(root.c_str());
    // A system without the tty class has no ports to list, which is success with an empty list.
    if (!dir) return errno == ENOENT ? 0 : errno;
    std::vector<std::string> names;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        std::string entry = root + "/" + name;
        struct stat st {};
        if (stat((entry + "/device").c_str(), &st) != 0) continue;  // virtual terminal
        if (!HasUart(entry)) continue;
        names.push_back(name);
    }
    closedir(dir);
    // Sorted because readdir returns entries in no particular order.
    std::sort(names.begin(), names.end(), NameBefore);
    for (const std::string& name : names) out.push_back("/dev/" + name);
    return 0;
}

}  // namespace korva::os
