#pragma once
// The reporter of a module: a message sink on the module's console that also posts every
// report to the control panel as "DeviceReport" (IsException "True" when the text holds
// "<Exception>"), as long as the module has an API URL and a serial number. A text that
// repeats the last posted one within an hour is dropped altogether. A failed post costs
// the report nothing: its reason is written to the console before the report. The
// reporter writes no log.
//
// On the console every text, the panel's answers included, shows C0 controls (CR and LF
// too), DEL and U+0080 to U+009F as \u00XX, as it may come from outside; the traces of a
// reported exception keep their lines. The panel gets the text as it is.

#include "kivra/module/ko_message_report.h"

class KivraModule;

class KIVRA_API KivraReport : public KoMessageReport {
public:
    // Console and module are not owned; the module passes its own console.
    KivraReport(KoConsole* console, KivraModule* module);
    ~KivraReport() override;

    // The exception's message, code and (while KoException::IsStackTrace is on) traces,
    // beginning "<Exception> Message:", go to ReportMessage as one text.
    void ReportException(KoException* e, KoUInt8 doNotPost) override;
    // doNotPost: the console only.
    void ReportMessage(KoString* text, KoUInt8 doNotPost) override;

    static constexpr KoInt64 RepeatWindowMs = 3600000;

private:
    // Whether the text repeats the last posted one within the window.
    bool Repeats(KoString* text, KoInt64 now);
    // Posts text unless told not to, and writes shown, its console form, after any reason
    // the post failed.
    void Deliver(KoString* text, KoString* shown, KoUInt8 doNotPost);
    // Posts the text; throws what the request throws.
    void Post(KoString* text, KoString* apiUrl, KoString* sn);

    KivraModule* module;
    KoCriticalSection lastLock;  // guards: lastText, lastTime
    KoString* lastText;
    KoInt64 lastTime = 0;  // when lastText was posted; 0: nothing yet
};
