/*
 * Turns the event stream of a Linux joystick device into complete controller states. Opening a
 * device asks the driver for its axis map once and fixes the slot of each driver axis; after that
 * Read drains the queued events into an accumulated state and copies it out, while Wait is the
 * call that blocks. LinuxAxisSlot and LinuxAxisValue hold the mapping rules apart from any device.
 */
#include "console/gui/linux/ko_linux_joystick_backend.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/joystick.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "korva/services/ko_thread.h"

namespace korva::gui {

namespace {

// Equals LinuxAxisValue(0), so an axis the device lacks reads the same as one at rest.
constexpr KoInt32 Centre = 32767;

std::string DevicePath(KoInt32 id) { return "/dev/input/js" + std::to_string(id); }

int OpenDevice(KoInt32 id) {
    if (id < 0 || id >= 16) return -1;
    // Read relies on O_NONBLOCK: it reads until the queue is empty and would otherwise hang there.
    return open(DevicePath(id).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool Contains(const KoUInt8* codes, KoInt32 count, KoUInt8 code) {
    for (KoInt32 i = 0; i < count; i++)
        if (codes[i] == code) return true;
    return false;
}

class LinuxJoystickDevice final : public JoystickDevice {
public:
    // Takes over fd, which the destructor closes. When the count or the map cannot be had,
    // axisCount ends as 0: axis events are then ignored, but buttons still work.
    explicit LinuxJoystickDevice(int fd) : fd(fd) {
        __u8 n = 0;
        if (ioctl(fd, JSIOCGAXES, &n) < 0) n = 0;
        axisCount = n;
        __u8 map[ABS_CNT] = {};
        // The count is a byte and may exceed ABS_CNT, the size of codes and slots.
        if (axisCount > ABS_CNT || ioctl(fd, JSIOCGAXMAP, map) < 0) axisCount = 0;
        // All codes are stored before any slot is chosen, because LinuxAxisSlot searches the whole
        // map: a throttle may be listed ahead of ABS_Z.
        for (KoInt32 i = 0; i < axisCount; i++) codes[i] = map[i];
        for (KoInt32 i = 0; i < axisCount; i++)
            slots[i] = LinuxAxisSlot(codes[i], codes, axisCount);
        for (auto& a : current.axes) a = Centre;
    }
    ~LinuxJoystickDevice() override { close(fd); }

    bool Read(JoystickState* state) override {
        js_event events[64];
        for (;;) {
            ssize_t n = read(fd, events, sizeof events);
            if (n < 0) {
                if (errno == EINTR) continue;
                // EAGAIN means the queue is empty and current is up to date; any other error is a
                // failed device, and *state stays untouched.
                if (errno != EAGAIN) return false;
                break;
            }
            if (n == 0) return false;
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(js_event)); i++)
                Apply(events[i]);
            // A batch of fewer than 64 events has emptied the queue; a full one may have left
            // more.
            if (n < static_cast<ssize_t>(sizeof events)) break;
        }
        *state = current;
        return true;
    }

    void Wait(KoInt32 timeoutMs) override {
        // The abort ends the wait too, so that the polling thread sees it at once.
        pollfd p[2] = {{fd, POLLIN, 0}, {korva::AbortWakeDescriptor(), POLLIN, 0}};
        // The result is not needed: after events, a timeout, a signal or a device error, the next
        // Read finds out what happened.
        poll(p, 2, timeoutMs);
    }

private:
    void Apply(const js_event& e) {
        // The driver's first events (JS_EVENT_INIT) give the state at opening.
        switch (e.type & ~JS_EVENT_INIT) {
            case JS_EVENT_BUTTON:
                // The button word has 32 bits, and shifting by 32 or more would be undefined.
                if (e.number >= 32) return;
                if (e.value)
                    current.buttons |= 1u << e.number;
                else
                    current.buttons &= ~(1u << e.number);
                return;
            case JS_EVENT_AXIS:
                if (e.number >= axisCount || slots[e.number] < 0) return;
                current.axes[slots[e.number]] = LinuxAxisValue(e.value);
                return;
            default:
                return;
        }
    }

    const int fd;
    KoInt32 axisCount = 0;
    KoUInt8 codes[ABS_CNT] = {};
    KoInt32 slots[ABS_CNT] = {};
    // Kept between reads, since an event tells only what changed.
    JoystickState current;
};

}  // namespace

KoInt32 LinuxAxisValue(KoInt32 value) {
    if (value < -32767) value = -32767;
    if (value > 32767) value = 32767;
    // -32767 gives 0, 0 gives 32767 (32767.5 cut off) and 32767 gives 65535. The product reaches
    // 65534 x 65535, too large for 32 bits signed.
    return static_cast<KoInt32>((static_cast<KoInt64>(value) + 32767) * 65535 / 65534);
}

KoInt32 LinuxAxisSlot(KoUInt8 code, const KoUInt8* codes, KoInt32 count) {
    switch (code) {
        case ABS_X:
            return AxisX;
        case ABS_Y:
            return AxisY;
        case ABS_Z:
            return AxisZ;
        case ABS_THROTTLE:
            // With both present the throttle is dropped, so that two driver axes never write the
            // same slot; the rudder yields to ABS_RZ likewise.
            return Contains(codes, count, ABS_Z) ? -1 : AxisZ;
        case ABS_RZ:
            return AxisR;
        case ABS_RUDDER:
            return Contains(codes, count, ABS_RZ) ? -1 : AxisR;
        case ABS_RX:
            return AxisU;
        case ABS_RY:
            return AxisV;
        default:
            return -1;
    }
}

bool LinuxJoystickBackend::GetName(KoInt32 id, std::string* name) {
    int fd = OpenDevice(id);
    if (fd < 0) return false;
    char text[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte always ends the text.
    int n = ioctl(fd, JSIOCGNAME(sizeof text - 1), text);
    close(fd);
    if (n < 0) return false;
    name->assign(text);
    return true;
}

std::unique_ptr<JoystickDevice> LinuxJoystickBackend::Open(KoInt32 id) {
    int fd = OpenDevice(id);
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxJoystickDevice>(fd);
}

}  // namespace korva::gui
