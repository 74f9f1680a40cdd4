/*
 * Passes each message to the base report, then writes it as UTF-8 to stderr; a null text gives a
 * bare newline.
 */
#include "console/vehicle/td7_report.h"

#include <cstdio>
#include <string>

#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string.h"

TD7Report::TD7Report(KoConsole* console) : KoMessageReport(console, nullptr) { ShowTimestamp = 0; }

void TD7Report::WriteConsole(KoString* text) {
    KoMessageReport::WriteConsole(text);
    // The first call only measures, so the buffer fits the bytes exactly.
    KoInt64 n = text ? KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0) : 0;
    std::string line(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, line.data(), n);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}
