/*
 * Writes messages and exceptions to a console and, if one was opened, to a log. The Report
 * overloads pass through ReportMessage or ReportException, which hold the lock while WriteConsole
 * and WriteLog run. The console comes first, so a console failure skips the log entry. A
 * KoException raised while writing is dropped here, because a failing report must not disturb the
 * caller that reports.
 */
#include "kivra/module/ko_message_report.h"

#include "kivra/module/kivra_hold_internal.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_log.h"

KoMessageReport::KoMessageReport(KoConsole* console, const KoWChar* logName) : console(console) {
    if (logName) log = KoLog::Open(logName);
}

KoMessageReport::~KoMessageReport() {
    if (!log) return;
    try {
        // An exception that left a destructor would end the program, so a failing close is
        // dropped.
        KoLog::Close(&log);
    } catch (KoException* e) {
        kivra::Drop(e);
    }
}

void KoMessageReport::Report(const KoWChar* text) {
    KoString copy(text);
    ReportMessage(&copy, 0);
}

void KoMessageReport::Report(const char* text) {
    KoString copy(text);
    ReportMessage(&copy, 0);
}

void KoMessageReport::Report(KoString* text) {
    KoString copy(text);
    ReportMessage(&copy, 0);
}

void KoMessageReport::Report(KoException* e) { ReportException(e, 0); }

void KoMessageReport::WriteConsole(KoString* text) {
    if (!console) return;
    if (ShowTimestamp) {
        KoDateTime now(KoEnvironment::GetCurrentTimestamp());
        kivra::StringHold stamp(KoStringFactory::CreateString());
        now.ToString(stamp.get());
        // One line takes up to four console calls; the lock held by the report operations keeps
        // them together.
        console->Write(stamp.get());
        console->Write(u" ");
    }
    console->Write(text);
    console->NewLine();
}

void KoMessageReport::WriteLog(KoString* text) {
    try {
        // The switches are copied for each entry, so a change takes effect with the next write.
        log->banner = LogBanner != 0;
        log->flush = LogSync != 0;
        log->Write(text);
    } catch (KoException* e) {
        KoString line(u"<Exception Write Log> message:");
        line.Append(e->GetMsg());
        kivra::Drop(e);
        // Goes straight to the console: ReportMessage would try the failing log again.
        WriteConsole(&line);
    }
}

void KoMessageReport::ReportMessage(KoString* text, KoUInt8 consoleOnly) {
    KoLockGuard guard(lock);
    try {
        WriteConsole(text);
        if (!consoleOnly && log) WriteLog(text);
    } catch (KoException* e) {
        KoString line(u"<Exception Write Log> message:");
        line.Append(e->GetMsg());
        kivra::Drop(e);
        // The console may be what failed, so this second attempt has its own catch and then gives
        // up.
        try {
            WriteConsole(&line);
        } catch (KoException* again) {
            kivra::Drop(again);
        }
    }
}

void KoMessageReport::ReportException(KoException* e, KoUInt8 consoleOnly) {
    if (!e) return;
    KoLockGuard guard(lock);
    try {
        KoString text;
        ExceptionLine(e, u"<Exception> message:", &text);
        WriteConsole(&text);
        // Added after the console write, so the console keeps its single line, such as
        // "<Exception> message:timeout Code:5", and the log gets the same line followed by the
        // traces.
        AppendTraces(e, &text);
        if (!consoleOnly && log) WriteLog(&text);
    } catch (KoException* failure) {
        // Drops the failure of the reporting itself; e remains the caller's.
        kivra::Drop(failure);
    }
}

void KoMessageReport::ExceptionLine(KoException* e, const KoWChar* head, KoString* text) {
    text->Set(head);
    text->Append(e->GetMsg());
    text->Append(u" Code:");
    text->Append(e->GetCode());
}

void KoMessageReport::AppendTraces(KoException* e, KoString* text) {
    if (!KoException::IsStackTrace) return;
    text->Append(KoEnvironment::NewLine);
    text->Append(u"StackTrace:");
    text->Append(KoEnvironment::NewLine);
    text->Append(e->GetStackTrace());
    text->Append(KoEnvironment::NewLine);
    text->Append(u"ArgumentTrace:");
    text->Append(KoEnvironment::NewLine);
    text->Append(e->GetArgumentTrace());
    text->Append(KoEnvironment::NewLine);
}
