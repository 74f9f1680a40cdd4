#pragma once
// The platform layer: the only door from the library to the operating system. Everything
// above it calls these narrow functions and includes no system header.

#include <cstdint>
#include <string>

namespace korva::os {

// The system's page size, read at the first call: a program's own static constructor may
// ask before any start-up code of the library's has run.
std::size_t PageBytes();

// Runtime heap. Blocks are at least 16-aligned. Blocks of HeapMappedFrom bytes or more
// are pages of their own: the C heap keeps large freed blocks resident for good (it raises
// its mapping threshold as they are freed, and freed room inside its arenas stays), as a
// sanitizer's heap does in its quarantine. The pages of a freed large block are kept for
// the next large block while work goes on, and given back to the system once they have
// gone unused for about a second, or past a cap of 128 MiB: a steady workload takes no
// fresh pages per operation, and memory returns once the work is over.
constexpr std::size_t HeapMappedFrom = std::size_t{1} << 20;
// A large block's payload begins this many bytes before a page boundary: a caller whose own
// head takes them (the library allocator's) hands out memory that starts a page, so that file
// pages read into it, or pages copied, land on whole pages.
constexpr std::size_t HeapLargeHeadRoom = 32;
void* HeapAlloc(std::size_t n);
// Grows or shrinks in place where it can; the bytes a block gains are not zeroed.
void* HeapRealloc(void* p, std::size_t n);
void* HeapAllocZeroed(std::size_t n);
void HeapFree(void* p);
// Tests let memory run out on purpose: while a hook is set, every request and growth asks
// it first and fails, as an exhausted heap does, when it answers true. Null removes it.
// Returns the hook in force before.
using HeapFailHook = bool (*)();
HeapFailHook SetHeapFailHook(HeapFailHook hook);
// Page protection over the pages that hold [start, start + n): 1 read-write, 2 read-only,
// 3 no access. Returns false when the system refuses.
bool PageProtect(void* start, std::int64_t n, int mode);
// Resident size of the process in bytes.
bool ProcessWorkingSet(std::uint64_t* bytes);

// Time. The monotonic clock drives every duration; wall time is only shown and stored.
std::int64_t MonotonicMs();
std::int64_t RealtimeMs();  // ms since 1970-01-01 UTC
// Clock sources behind the two readings above. Tests replace them to move time without
// touching the machine's clock; null puts the system's clock back. Each returns the
// source in force before.
using ClockFn = std::int64_t (*)();
ClockFn SetMonotonicClock(ClockFn fn);
ClockFn SetRealtimeClock(ClockFn fn);
// Offset of local time from UTC, in seconds, at the given UTC second: the C library's, read
// without its zone code (os_time_zone.h), so that it never waits on a lock there.
std::int64_t LocalOffsetSeconds(std::int64_t unixSeconds);

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
// Sets the system clock to a local time, read in the same zone; 0 or an errno value. Tests replace
// the setter, so that no test ever moves the machine's clock.
using SetLocalTimeFn = int (*)(const LocalTime&);
int SetLocalTime(const LocalTime& t);
SetLocalTimeFn SetLocalTimeHook(SetLocalTimeFn fn);  // returns the previous setter

// Host and process.
bool HostName(std::string& out);                   // UTF-8
int GetWorkingDirectory(std::string& out);         // 0 or errno
int SetWorkingDirectory(const std::string& path);  // 0 or errno
bool FirstLocalIPv4(std::uint32_t* addr);          // first octet in the lowest byte

// Errors. System error numbers are errno values.
int LastError();
void SetLastError(int e);
// The system's text for an error; 0, or the error of the failed lookup.
int ErrorText(int e, std::string& out);

// Recursive in-process lock living in caller-provided storage.
std::size_t CriticalSectionSize();
void CriticalSectionInit(void* storage);
void CriticalSectionEnter(void* storage);
// Enters when free or already the caller's; false, without waiting, when another holds it.
bool CriticalSectionTryEnter(void* storage);
void CriticalSectionLeave(void* storage);
void CriticalSectionDestroy(void* storage);

// Robust recursive system mutex. Lock gives 0, 0x80 when the previous owner ended
// without releasing it, or an errno value; Unlock non-zero on success.
std::uint64_t MutexCreate();
int MutexLock(std::uint64_t h);
int MutexUnlock(std::uint64_t h);
void MutexClose(std::uint64_t h);

// Sleeps of the calling thread on the monotonic clock; a signal does not cut them short.
// Zero or less only yields the processor.
void SleepMilliseconds(std::int64_t ms);
void SleepMicroseconds(std::int64_t us);
void YieldThread();

// Opens /dev/null on any of standard input, output and error that is closed, so that no
// descriptor the library makes later takes one of those numbers (a console would read it).
void KeepStandardDescriptors();

// Steps run around a fork: before it in the parent, then after it in the parent or in the
// child (which runs only the forking thread; CurrentProcessId is already its own there).
// Before steps run in the reverse of their listing, the others in its order; any may be
// null. Forks of one process run their steps one at a time. A part made by a Once
// (os_fork.h) lists its steps in it: those listed while a fork waits for the Once steps under
// way run in that fork too, after the others. A before step takes only leaf locks, under
// which nothing else is taken or waited for, nor a fork made. Listing waits for no lock
// (only for a fork under way to end) and is for the library's own parts, whose number of
// steps is fixed. 0 or errno.
int OnFork(void (*before)(), void (*inParent)(), void (*inChild)());

}  // namespace korva::os
