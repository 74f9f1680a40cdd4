#pragma once
// Facts of the host: ticks, local time in the library's unit, host name, working
// directory, the local address, and the process-wide text values.

#include "korva/core/ko_types.h"

class KoString;

class KORVA_API KoEnvironment {
public:
    static KoString* NewLine;  // "\r\n", made at library start
    static bool UseMemPoolCache;
    static const KoInt64 CurrentCharacterEncodingType;      // ANSI (UTF-8 here)
    static const KoInt64 CurrentWideCharacterEncodingType;  // UTF16LE

    // Milliseconds of a monotonic 64-bit clock; it never wraps or jumps.
    static KoInt64 GetTickCount();
    // Local time as milliseconds since 0001-01-01 00:00:00.000.
    static KoInt64 GetCurrentTimestamp();
    static void SetCurrentTimestamp(KoInt64 value);
    static bool GetLocalIP(KoUInt32* address);
    static KoString* GetHostName();
    static KoString* GetCurrentWorkingDirectory();
    static void SetCurrentWorkingDirectory(KoString* path);
    static bool IsCharacterEncodingType(const KoDataBlock* textBlock);
    static bool IsCharacterEncodingType(KoString* text);
    static bool IsWideCharacterEncodingType(const KoDataBlock* textBlock);
    static bool IsWideCharacterEncodingType(KoString* text);
    // Deletes a string from GetHostName or GetCurrentWorkingDirectory.
    static void Recycle(KoString** text);
};
