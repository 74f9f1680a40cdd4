#pragma once
// The running program and other processes: ids, names, lists and lookups, starting and
// ending programs, memory figures, and a process object that reads and writes another
// process's memory. Programs are started without a shell; the library reaps the children
// it starts.

#include "korva/core/ko_object.h"

class KoCollection;
class KoString;

class KORVA_API KoProcess : public KoObject {
public:
    static const KoInt64 Type;  // 0x831003a

    // A process object for the id; its memory operations fail when the process could not be
    // reached at construction.
    explicit KoProcess(KoInt64 pid);
    ~KoProcess() override;
    KoProcess(const KoProcess&) = delete;
    KoProcess& operator=(const KoProcess&) = delete;
    KoInt64 GetType() const override;
    KoInt64 GetPID() const;

    // Non-zero when the whole range was read into the buffer (written from it), 0 otherwise.
    // The 32-bit forms reach the lowest 4 GiB only; the 64-bit forms reach everything.
    KoInt32 Read(KoUInt32 address, void* buffer, KoInt64 count);
    KoInt32 Write(KoUInt32 address, const void* buffer, KoInt64 count);
    KoInt32 Read64(KoUInt64 address, void* buffer, KoInt64 count);
    KoInt32 Write64(KoUInt64 address, const void* buffer, KoInt64 count);

    // Starts the program file (no arguments, no shell, the caller's standard input and
    // output, no other inherited descriptors); null when the file does not exist (nothing
    // is tried) or the start fails. Paths of any length.
    static KoProcess* Create(KoString* path);
    // The same with count arguments after the program's own path, each passed as it is (no
    // shell splits or expands them).
    static KoProcess* Create(KoString* path, KoString* const* arguments, KoInt64 count);
    // Ends the process at once; true. Failure throws KoIOException OperationFailed (5888)
    // with the system error.
    static bool Kill(KoInt64 pid);

    // Running processes (zombies do not count). The name forms compare the program's file
    // name with the trimmed name exactly: case matters and no extension is added. Exists by
    // name throws OperationFailed (6144) when the processes cannot be listed; the others give
    // false, an empty collection or null.
    static bool Exists(KoInt64 pid);
    static bool Exists(KoString* name);
    static KoCollection* GetIDByExeName(KoString* name);
    static KoCollection* GetIDList();              // ascending ids
    static KoString* GetProcessName(KoInt64 pid);  // pooled, or null

    static KoInt64 GetCurrentPID();
    // Pooled; of any length. Failure throws SystemError (16) with the system error.
    static KoString* GetCurrentExeFilePath();
    // Resident bytes, and swapped-out bytes, of the process; -1 when unreadable.
    static KoInt64 GetMemoryUsage(KoInt64 pid);
    static KoInt64 GetSwapUsage(KoInt64 pid);

    // Strings go back to the string factory, collections and processes are deleted; the
    // pointer is nulled. Null asserts false.
    static void Recycle(KoString** text);
    static void Recycle(KoCollection** collection);
    static void Recycle(KoProcess** process);

private:
    KoInt64 pid;
    bool reachable;
};
