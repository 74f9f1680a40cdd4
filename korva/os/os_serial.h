#pragma once
// Serial ports: raw 8N1 lines on a device file held exclusively, with transfers bounded by
// one deadline each. Failures give errno values; a hang-up reads as EIO.

#include <cstdint>
#include <string>
#include <vector>

namespace korva::os {

// Opens the device for reading and writing, non-blocking, and takes its exclusive lock
// (another holder gives EWOULDBLOCK). 0 and the descriptor, or errno. A forked child holds
// none of its parent's ports: its copies are closed at the fork. A number alone does not
// tell whose port it is (a child's own open may get it again): only the process that
// opened a port closes it, and the caller keeps that process with the number.
int SerialOpen(const std::string& path, std::int32_t* port);
void SerialClose(std::int32_t port);

// Raw mode, 8 data bits, no parity, one stop bit, no flow control, at the given rate.
// 0, or errno (EINVAL for a rate the line has no speed for).
int SerialConfigure(std::int32_t port, std::uint32_t rate);
// Only the line rate changes; 0 or errno.
int SerialSetRate(std::int32_t port, std::uint32_t rate);

enum class SerialResult { Done, TimedOut, Failed };
// Moves exactly n bytes, waiting at most timeoutMs in all (below 0: no bound).
// *moved gets the bytes moved; *error the errno of a failure.
SerialResult SerialRead(std::int32_t port, void* buffer, std::int32_t n, std::int32_t timeoutMs,
                        std::int32_t* moved, int* error);
SerialResult SerialWrite(std::int32_t port, const void* buffer, std::int32_t n,
                         std::int32_t timeoutMs, std::int32_t* moved, int* error);

// Bytes received and not yet read; 0 or errno.
int SerialPending(std::int32_t port, std::int32_t* count);
// Drops whatever was received and not read; 0 or errno.
int SerialFlushInput(std::int32_t port);

// The host's serial ports as device paths: the ttys under /sys/class/tty backed by a real
// device (a serial-core port only with a UART behind it), in name order with numbers
// compared as numbers. When KORVA_SERIAL_PORTS is set, its ":"-separated paths instead,
// in the order given. 0, or errno when the tty class cannot be read.
int SerialPortList(std::vector<std::string>& out);

}  // namespace korva::os
