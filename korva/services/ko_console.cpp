/*
 * Reads lines from the process's input and prints text, numbers, tables, collections and
 * exceptions to its output. In KoConsole the writers turn their value into a temporary KoString
 * and end in the virtual Write(KoString*), which PrintText encodes and sends out. KoConsoleT
 * prints its text directly instead, so its wide and narrow writers bypass that slot. Temporary
 * strings are given back on the normal path and before an exception travels on. Reading polls the
 * abort flag and the console's own stop flag.
 */
#include "korva/services/ko_console.h"

#include <cstring>
#include <string>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/os/os_console.h"
#include "korva/services/ko_thread.h"

namespace {

constexpr KoInt32 EmptyLinePauseMs = 1000;
constexpr KoInt32 LinePauseMs = 100;

// Narrow text is printed as "%s" would: up to its first zero byte.
void PrintNarrow(const char* text) {
    // The bytes go out as they are, without conversion; null prints nothing.
    if (text) korva::os::ConsoleWrite(text, std::strlen(text));
}

void PrintText(KoString* text) {
    if (!text || text->GetSize() == 0) return;
    KoData* utf8 = KoEncoding::GetData(KoEncodingType::ANSI, text);
    const char* bytes = reinterpret_cast<const char*>(utf8->GetPointer());
    std::size_t n = static_cast<std::size_t>(utf8->GetSize());
    // The encoded length may include zero bytes, so the output is cut here to match PrintNarrow:
    // "ab", a zero and "cd" print only "ab".
    const void* zero = std::memchr(bytes, 0, n);
    if (zero) n = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
    korva::os::ConsoleWrite(bytes, n);
    KoEncoding::Recycle(&utf8);
}

// A temporary string of the text for one call of write.
template <class T, class W>
void WithString(T text, W&& write) {
    // The string lives only for the call, so write must not keep the pointer.
    KoString* s = KoStringFactory::CreateString(text);
    try {
        write(s);
    } catch (...) {
        KoStringFactory::Recycle(&s);
        throw;
    }
    KoStringFactory::Recycle(&s);
}

// Text of one cell as its column's type shows it; a never-set cell is empty.
KoString* CellText(KoData* cell, KoInt64 type) {
    // An unset cell gets a new empty string rather than null, so callers can measure and recycle
    // every result alike.
    if (!cell) return KoStringFactory::CreateString();
    return KoConvert::DataToText(cell, type);
}

}  // namespace

const KoInt64 KoConsole::Type = 0x81ff000;
const KoInt64 KoConsoleT::Type = 0x81ffc00;

KoInt64 KoConsole::GetType() const { return Type; }

KoString* KoConsole::Read() {
    std::string line;
    // Loaded once: a flag set by SetStopFlag during a read takes effect from the next read, while
    // changes to the loaded flag's value are seen by this one.
    const std::atomic<bool>* flag = stopFlag;
    auto got = korva::os::ConsoleReadLine(
        line, [flag] { return KoThread::IsThreadsAbort() || (flag && flag->load()); });
    // A stopped read returns before both pauses, so stopping is not delayed.
    if (got == korva::os::ConsoleLine::Stopped) return KoStringFactory::CreateString();
    // The pause after an empty line consumes nothing: the next line stays whole.
    if (got == korva::os::ConsoleLine::Read && line.empty())
        korva::SleepUnlessAborted(EmptyLinePauseMs);
    // An empty line has already waited 1000 ms, so it takes 1100 ms in all unless the abort flag
    // cuts the waits short.
    korva::SleepUnlessAborted(LinePauseMs);
    return KoStringFactory::CreateString(line.data(), static_cast<KoInt64>(line.size()));
}

void KoConsole::SetStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }

KoInt64 KoConsole::ReadNumDec() {
    KoString* line = Read();
    KoInt64 value = 0;
    // A blank line skips the conversion and gives 0. An exception from the conversion reaches the
    // caller after the line is given back.
    if (!KoString::IsNullOrWhiteSpace(line)) {
        try {
            value = KoConvert::StringToInt64(line);
        } catch (...) {
            Recycle(&line);
            throw;
        }
    }
    Recycle(&line);
    return value;
}

// Works in two passes: the first finds each column's width from its name and all its cells, the
// second prints. For a column named Id with cell texts 7 and 100 the width is 3, so 7 is followed
// by two blanks.
void KoConsole::Write(KoDataTable* table) {
    if (!table) return;
    KoColumnCollection* columns = table->Columns;
    KoRowCollection* rows = table->Rows;
    KoInt64 nColumns = columns->Count(), nRows = rows->Count();

    std::vector<KoInt64> widths(static_cast<std::size_t>(nColumns));
    for (KoInt64 c = 0; c < nColumns; c++) widths[c] = columns->GetColumn(c)->GetLength();
    for (KoInt64 r = 0; r < nRows; r++)
        for (KoInt64 c = 0; c < nColumns; c++) {
            KoString* text = CellText(rows->GetRow(r)->GetElement(c), columns->GetElementType(c));
            if (text->GetLength() > widths[c]) widths[c] = text->GetLength();
            KoStringFactory::Recycle(&text);
        }

    auto border = [&](const KoWChar* left, const KoWChar* middle, const KoWChar* right) {
        Write(left);
        for (KoInt64 c = 0; c < nColumns; c++) {
            if (c) Write(middle);
            for (KoInt64 i = 0; i < widths[c]; i++) Write(u"\u2500");
        }
        Write(right);
    };
    auto padded = [&](KoString* text, KoInt64 width) {
        Write(text);
        // The width is the maximum over these same texts, so the difference is never negative.
        // Both passes must therefore take cell texts from CellText in the same way.
        std::u16string blanks(static_cast<std::size_t>(width - text->GetLength()), u' ');
        if (!blanks.empty()) Write(blanks.c_str());
    };

    NewLine();
    border(u"\u250C", u"\u252C", u"\u2510");
    NewLine();
    for (KoInt64 c = 0; c < nColumns; c++) {
        Write(u"\u2502");
        padded(columns->GetColumn(c), widths[c]);
    }
    Write(u"\u2502");
    // The separator is drawn before each row, so a table without rows shows just its names between
    // the top and bottom borders.
    for (KoInt64 r = 0; r < nRows; r++) {
        NewLine();
        border(u"\u251C", u"\u253C", u"\u2524");
        NewLine();
        for (KoInt64 c = 0; c < nColumns; c++) {
            Write(u"\u2502");
            KoString* text = CellText(rows->GetRow(r)->GetElement(c), columns->GetElementType(c));
            try {
                padded(text, widths[c]);
            } catch (...) {
                KoStringFactory::Recycle(&text);
                throw;
            }
            KoStringFactory::Recycle(&text);
        }
        Write(u"\u2502");
    }
    NewLine();
    border(u"\u2514", u"\u2534", u"\u2518");
    NewLine();
}

void KoConsole::Write(KoKeyValueCollection*) {}

void KoConsole::Write(KoCollection* collection) {
    if (!collection) return;
    Write(u"KoConllection Address=");  // the misspelling is what readers of logs know
    // The cast selects the number writer; passing the pointer itself would call this method again.
    Write(static_cast<KoInt64>(reinterpret_cast<KoIntPtr>(collection)));
    NewLine();
    Write(u"Length=");
    Write(collection->Count());
    // Labels count from 1 while GetElement counts from 0, so N=1 shows element 0.
    for (KoInt64 i = 1; i <= collection->Count(); i++) {
        NewLine();
        Write(u"N=");
        Write(i);
        Write(u" Value=");
        Write(static_cast<KoInt64>(collection->GetElement(i - 1)));
    }
}

void KoConsole::Write(KoException* exception) {
    if (!exception) return;
    Write(u"[Get Exception]\n");
    Write(u"Message:");
    Write(exception->GetMsg());
    NewLine();
    Write(u"Code:");
    Write(exception->GetCode());
}

void KoConsole::Write(KoInt64 value) {
    KoString* text = KoConvert::Int64ToString(value);
    try {
        Write(text);
    } catch (...) {
        KoConvert::Recycle(&text);
        throw;
    }
    KoConvert::Recycle(&text);
}

void KoConsole::Write(KoString* text) { PrintText(text); }

// The call inside the lambda is virtual, so a subclass that replaces Write(KoString*) receives
// this text too.
void KoConsole::Write(const KoWChar* text) {
    if (text) WithString(text, [&](KoString* s) { Write(s); });
}

void KoConsole::Write(const char* text) {
    if (text) WithString(text, [&](KoString* s) { Write(s); });
}

void KoConsole::Write(KoData* data) {
    if (!data) return;
    KoString* text = KoConvert::DataToText(data);
    try {
        Write(text);
    } catch (...) {
        KoConvert::Recycle(&text);
        throw;
    }
    KoConvert::Recycle(&text);
}

// Accepts a null argument and a null string. The caller's pointer ends up null, so a second call
// does nothing.
void KoConsole::Recycle(KoString** text) {
    if (!text) return;
    if (*text) KoStringFactory::Recycle(text);
    *text = nullptr;
}

void KoConsole::NewLine() { Write(u"\n"); }

KoInt64 KoConsoleT::GetType() const { return Type; }

// The qualified call runs the base formatting, which then calls this class's Write(KoString*)
// through the virtual slot.
void KoConsoleT::Write(KoInt64 value) { KoConsole::Write(value); }

void KoConsoleT::Write(KoString* text) { PrintText(text); }

// Goes to PrintText directly, so a subclass that replaces only Write(KoString*) does not see this
// text.
void KoConsoleT::Write(const KoWChar* text) {
    if (text) WithString(text, [](KoString* s) { PrintText(s); });
}

void KoConsoleT::Write(const char* text) { PrintNarrow(text); }

// The largest unsigned value prints as -1.
void KoConsoleT::Write(KoUInt64 value) { Write(static_cast<KoInt64>(value)); }
