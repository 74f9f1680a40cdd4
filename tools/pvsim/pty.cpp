/*
 * Opens a pseudo-terminal pair in raw mode and translates the line speed set on it into bits per
 * second. The constructor either ends with both descriptors open or closes what it had opened and
 * throws. Close() puts both descriptors back to -1, the value by which the other methods recognise
 * a closed pty.
 */
#include "tools/pvsim/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace pvsim {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct RateEntry {
    speed_t code;
    uint32_t rate;
};

// A speed_t code is a platform constant that need not equal the rate it names, so Rate() looks it
// up here: B9600 gives 9600.
constexpr RateEntry Rates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

Pty::Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0) ThrowErrno("posix_openpt");
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        // Close() makes system calls that may change errno, so the cause is saved first.
        int err = errno;
        Close();
        throw std::system_error(err, std::generic_category(), "pty setup");
    }
    slavePath = name;
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    slaveHold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slaveHold < 0) {
        int err = errno;
        Close();
        throw std::system_error(err, std::generic_category(), "open pty slave");
    }
}

Pty::~Pty() { Close(); }

uint32_t Pty::Rate() const {
    termios tio{};
    if (master < 0 || tcgetattr(master, &tio) != 0) return 0;
    speed_t code = cfgetospeed(&tio);
    for (const RateEntry& e : Rates) {
        if (e.code == code) return e.rate;
    }
    return 0;
}

void Pty::Close() {
    // The -1 checks make a second call harmless, such as the destructor running after an explicit
    // Close().
    if (slaveHold >= 0) close(slaveHold);
    if (master >= 0) close(master);
    slaveHold = -1;
    master = -1;
}

}  // namespace pvsim
