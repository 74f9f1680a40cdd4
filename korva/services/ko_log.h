#pragma once
// A named text log with one file per local day: "Log/YYYY-MM-DD/<name>.txt" under the
// working directory, UTF-8, CR LF line ends, only ever appended to. Each entry is three
// lines: a BEGIN banner with the time of writing, the text unchanged and an END banner
// with the same time; every entry is handed to the file before Write returns. Both are
// switches that an owner may turn off. The first Write at or after local midnight
// switches to the new day's file. A switch that fails (the day's directory or file cannot
// be made) fails its Write, which writes nothing, and the next Write tries it again: an
// entry never goes into another day's file. Several threads may write to one log; their
// entries never interleave.

#include <atomic>

#include "korva/core/ko_object.h"
#include "korva/services/ko_critical_section.h"

class KoFileStream;
class KoString;

class KORVA_API KoLog : public KoObject {
public:
    static const KoInt64 Type;  // 0x8300006

    // Switches the owner sets directly (a reporter copies its own onto them before each
    // write), both on from Open: banner frames each entry with its BEGIN and END lines;
    // flush writes the entry back to the file before Write returns.
    std::atomic<bool> banner{true};
    std::atomic<bool> flush{true};

    // Opens today's file, creating "Log", the day's directory and the file as needed. A
    // name that is empty or holds "/", "\", "|", "..", NUL or another control character
    // is refused with InvalidArgument (8192), as it would leave the day's directory.
    // Failures of the file layer (KoIOException) pass on; no log remains.
    static KoLog* Open(const KoWChar* name);
    // Writes back, closes the file and frees the log, nulling the pointer; a failed
    // write-back is thrown after the log was freed. Null asserts false.
    static void Close(KoLog** log);

    // One entry; a null text writes an empty middle line. Failures of the rollover or of
    // the stream pass on, a write-back the file did not take as WriteFailed (4352); lines
    // written before a failure may be in the file.
    void Write(KoString* text);
    // Writes back everything written, failing as Write does; safe from any thread.
    void Sync();

    KoInt64 GetType() const override;

private:
    explicit KoLog(const KoWChar* name);
    ~KoLog() override;
    // Opens the file of the day of now and sets the rollover to the next midnight.
    void Init(KoInt64 now);
    // The stream's blocks to the file, under the lock; WriteFailed when one stays.
    void WriteBack();

    KoString* baseDirectory;
    KoString* name;
    KoCriticalSection lock;
    KoFileStream* stream = nullptr;
    KoInt64 rollover = 0;  // the local midnight that ends the current file's day
};
