#pragma once
// The report sink of a program or module: every message and exception becomes one console
// line, with the local time in front while ShowTimestamp is on, and, when the sink was
// given a log name, an entry in that dated log. Reports of several threads are written one
// after another under the sink's lock. No report operation keeps or recycles what it is
// given.

#include "kivra/kivra_api.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_report.h"

class KoConsole;
class KoLog;

class KIVRA_API KoMessageReport : public KoErrorReport {
public:
    // The console is not owned and must outlive the sink. A null log name writes no log;
    // any other opens Log/<YYYY-MM-DD>/<name>.txt (what KoLog::Open throws passes on).
    KoMessageReport(KoConsole* console, const KoWChar* logName);
    ~KoMessageReport() override;
    KoMessageReport(const KoMessageReport&) = delete;
    KoMessageReport& operator=(const KoMessageReport&) = delete;

    // A message to the console and the log.
    void Report(const KoWChar* text) override;
    void Report(const char* text) override;  // UTF-8
    void Report(KoString* text) override;
    // "<Exception> message:", the message and " Code:" with the code; the log also gets
    // the stack and argument traces while KoException::IsStackTrace is on.
    void Report(KoException* e) override;

    // One console line; takes no lock.
    virtual void WriteConsole(KoString* text);
    // consoleOnly keeps the log out. A failing log write becomes the console line
    // "<Exception Write Log> message:" with its message; nothing leaves these.
    virtual void ReportException(KoException* e, KoUInt8 consoleOnly);
    virtual void ReportMessage(KoString* text, KoUInt8 consoleOnly);

    // Copied onto the log before every log write: BEGIN and END lines around each entry,
    // and a flush after it.
    KoUInt8 LogBanner = 1;
    KoUInt8 LogSync = 1;
    KoUInt8 ShowTimestamp = 1;

protected:
    KoConsole* GetConsole() { return console; }
    // The exception's one-line text: head, the message, " Code:" and the code.
    static void ExceptionLine(KoException* e, const KoWChar* head, KoString* text);
    // The stack and argument traces after the line, while KoException::IsStackTrace is on.
    static void AppendTraces(KoException* e, KoString* text);

private:
    // The log entry, with the switches applied; a failure is turned into its console line.
    void WriteLog(KoString* text);

    KoLog* log = nullptr;
    KoCriticalSection lock;  // guards: the console and log writes of the report operations
    KoConsole* console;
};
