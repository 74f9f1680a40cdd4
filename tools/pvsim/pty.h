#pragma once
// The pseudo-terminal a simulated device sits on: the master side is the device's wire, the
// slave path is what the host opens as its serial port.

#include <cstdint>
#include <string>

namespace pvsim {

class Pty {
public:
    // Opens a new pty in raw mode (no echo, so the device never hears its own answers).
    // Throws std::system_error when the system has none to give.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return master; }
    const std::string& SlavePath() const { return slavePath; }
    bool IsOpen() const { return master >= 0; }

    // The line rate the host last set on its side (in bits per second; 0 when closed or not
    // a standard rate). On Linux the master reports the slave's settings, so this is the
    // rate of the host's own descriptor.
    uint32_t Rate() const;

    // Unplugs: closes both sides; the host's descriptor sees a hang-up.
    void Close();

private:
    int master = -1;
    int slaveHold = -1;  // kept open so the master never sees a hang-up between host opens
    std::string slavePath;
};

}  // namespace pvsim
