#pragma once
// The vehicle's messages: one line each, without a time stamp, on its console control (which
// neither edition paints; it keeps the last lines) and on the standard error, where a user
// of the console program sees them.

#include "kivra/module/ko_message_report.h"

class KoConsole;

class TD7Report : public KoMessageReport {
public:
    explicit TD7Report(KoConsole* console);
    void WriteConsole(KoString* text) override;
};
