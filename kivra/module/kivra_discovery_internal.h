#pragma once
// Finding a module's device: every serial port of the host (KoSerial::GetDeviceList, so
// KORVA_SERIAL_PORTS when it is set), each at the rates of the baud table from the last
// entry down, until a device answers whose model's series equals the wanted series (ASCII
// case ignored). Inside the process a search holds a claim on the port it walks (by the
// port's resolved path) for its whole walk of the rates, and another search of that port
// waits for the walk's end. A port that cannot be opened because another holder has its
// lock (another process probing it, most often, or a link that keeps its device) is tried
// again every 10 ms at the same rate until it has stayed locked for 500 ms in all; every
// other open failure (no such path, a folder, a file that is no terminal) moves on at once.
// Ports and rates in, a connected link out; it keeps no state of its own beyond the claims
// of the walks under way.

#include <atomic>
#include <functional>

#include "korva/core/ko_types.h"

class KoString;
class KoSerialDevice;

namespace kivra {

// The rates tried, from the last entry to the first.
inline constexpr KoInt64 BaudTable[] = {4800, 9600, 115200, 460800, 921600, 2000000};

// Where the search tells what it met, with Report's flag: the attempt text of a port
// without success (its path, then the model or the failure of its last attempt) with 0,
// and the text of the port where the device answered with 1.
using DiscoveryReport = std::function<void(KoString* text, KoUInt8 flag)>;

// baud -1 tries every rate of the table, any other value only the table entry equal to it
// (a rate outside the table tries nothing). Returns a new connected link with a reply
// time-out of 500 ms (the caller owns it), or null when no port answers with the series or
// stop became true. Throws what listing the ports throws.
KoSerialDevice* FindDevice(KoString* series, KoInt64 baud, const DiscoveryReport& report,
                           const std::atomic<bool>& stop);

// How many ports the searches of this process found locked by another holder and waited
// for, and how many pauses of 10 ms those waits took in all: tests count them.
KoInt64 HeldPortsWaitedFor();
KoInt64 HeldPortPauses();

// Wakes every search waiting for another's walk of a port, so that one whose stop flag was
// set just before ends at once; the others wait on. The abort and a Terminate wake them
// without this.
void WakeDeviceSearches();

}  // namespace kivra
