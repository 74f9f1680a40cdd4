/*
 * Keeps a bounded list of output lines, paints the newest of them and lets one thread at a time
 * wait for a typed line. Read publishes an input string, OnKeyDown edits it and wakes the reader
 * on Enter, and Read then echoes it through Write and NewLine like other output. OnPaint draws the
 * lines, the unfinished input behind the last one and a blinking caret. Code that needs both locks
 * takes linesLock first, then inputLock.
 */
#include "console/gui/ko_console_g.h"

#include <chrono>
#include <string>

#include "console/gui/ko_event_args.h"
#include "console/gui/ko_gui_hold_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_string_factory.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_point_collection.h"
#include "korva/graphics/ko_rectangle.h"
#include "korva/services/ko_thread.h"

const KoInt64 KoConsoleG::Type = 0x08310037;

namespace {

using Guard = KoLockGuard<KoCriticalSection>;
constexpr KoInt32 Enter = 13;

// Keys that type a character, by the low byte of their code.
const char* Typed(KoInt32 key) {
    static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* const letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                          "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                          "s", "t", "u", "v", "w", "x", "y", "z"};
    if (key >= 48 && key <= 57) return digits[key - 48];
    // Key 66 gives index 1, "b"; letters are typed in lower case only.
    if (key >= 65 && key <= 90) return letters[key - 65];
    if (key >= 96 && key <= 105) return digits[key - 96];
    switch (key) {
        case 32:
            return " ";
        case 188:
            return ",";
        case 190:
        case 110:
            return ".";
        case 222:
            return "\"";
        case 186:
            return ":";
        case 111:
            return "/";
        case 107:
            return "+";
        case 109:
            return "-";
        case 106:
            return "*";
        case 191:
            return "?";
        default:
            // Null tells OnKeyDown to try the key as an editing key instead.
            return nullptr;
    }
}

KoInt32 TextWidth(KoString* text) {
    korva::Hold<KoShape> s(KoGraphicsFactory::CreateShape());
    s->Add(0, 0, text);
    return s->GetWidth();
}

}  // namespace

KoConsoleG::KoConsoleG() : KoConsoleG(0, 0, 256, 128) {}

// OnPaint places the text by area, a rectangle separate from the control's bounds. The first
// NewLine matters: Write appends to the last line and relies on there being one.
KoConsoleG::KoConsoleG(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height)
    : KoControl(x, y, width, height), area(new KoRectangle(x, y, width, height)) {
    NewLine();
}

KoConsoleG::~KoConsoleG() {
    {
        Guard g(linesLock);
        while (KoConsoleLine* line = lines.Pop()) delete line;
    }
    delete area;
    std::lock_guard<std::mutex> g(inputLock);
    if (input) KoStringFactory::Recycle(&input);
}

KoInt64 KoConsoleG::GetType() const { return Type; }

void KoConsoleG::Write(KoString* text) {
    Guard g(linesLock);
    lines.GetLast()->Append(text);
}

void KoConsoleG::WriteColored(KoString* text, KoUInt32) { Write(text); }

void KoConsoleG::NewLine() {
    Guard g(linesLock);
    // At 100 lines the oldest is freed before the new one is added, so the count stays at 100 and
    // the index of each kept line drops by one.
    if (lines.Count() >= MaxLines) delete lines.DeQueue();
    auto* line = new KoConsoleLine();
    line->opacity = newLineOpacity;
    lines.EnQueue(line);
    // Recall starts from the new last line again.
    historyIndex = lines.Count() - 1;
    std::lock_guard<std::mutex> in(inputLock);
    // Read does not reset the caret itself; the NewLine after its echo does that for the next
    // Read.
    caret = 0;
}

// Each Write and NewLine locks on its own, so output of other threads can fall in between. A first
// point (3, 4) gives "N:1,X:3,Y:4": the numbers shown start at 1, the elements at 0.
void KoConsoleG::WritePoints(KoPointCollection* points) {
    if (!points) return;
    KoInt64 n = points->Count();
    Write("Count=");
    Write(n);
    NewLine();
    for (KoInt64 i = 1; i <= n; i++) {
        Write("N:");
        Write(i);
        Write(",X:");
        Write(static_cast<KoInt64>(points->GetElementX(i - 1)));
        Write(",Y:");
        Write(static_cast<KoInt64>(points->GetElementY(i - 1)));
        NewLine();
    }
}

KoString* KoConsoleG::Read() {
    std::lock_guard<std::mutex> one(readerLock);
    KoString* text;
    {
        korva::AbortListener abort(inputLock, inputChanged);
        std::unique_lock<std::mutex> g(inputLock);
        input = KoStringFactory::CreateString();
        // endRead stays set until a Read clears it, so an EndRead made while nobody reads ends the
        // next Read at once.
        inputChanged.wait(
            g, [&] { return endRead || lastKey == Enter || KoThread::IsThreadsAbort(); });
        text = input;
        // From here OnKeyDown ignores keys and the string belongs to this call alone. Clearing
        // lastKey as well keeps the next Read from ending on the old Enter.
        input = nullptr;
        lastKey = 0;
    }
    // Written only after inputLock is released: Write and NewLine take linesLock, which must come
    // before it.
    Write(text);
    NewLine();
    std::lock_guard<std::mutex> g(inputLock);
    endRead = false;
    return text;
}

void KoConsoleG::EndRead() {
    {
        std::lock_guard<std::mutex> g(inputLock);
        endRead = true;
    }
    inputChanged.notify_all();
}

void KoConsoleG::Insert(const char* text) {
    KoString s(text);
    input->Insert(caret, &s);
    caret += s.GetLength();
}

// Steps to the nearest line that starts with ">" and copies the rest of it into the input. With
// ">a", "x", ">b" and an empty last line, the first step back gives "b", the next skips "x" and
// gives "a". If none is found the input stays as it was, though historyIndex has moved to the end
// of the list.
void KoConsoleG::Recall(KoInt64 step) {
    KoInt64 last = lines.Count() - 1;
    while (step < 0 ? historyIndex > 0 : historyIndex < last) {
        historyIndex += step;
        KoConsoleLine* line = lines.GetElement(historyIndex);
        if (!line->StartsWith(">")) continue;
        // The size is in bytes, two per character: ">run" has length 4, so 6 bytes are copied from
        // behind the ">".
        input->Set(line->GetPointer() + 1, (line->GetLength() - 1) * 2);
        caret = input->GetLength();
        return;
    }
}

void KoConsoleG::OnKeyDown(KoKeyboardEventArgs* args) {
    // Needed for Recall, which reads the lines; taken here because it may not be taken once
    // inputLock is held.
    Guard lg(linesLock);
    std::unique_lock<std::mutex> g(inputLock);
    // Keys count only while a Read waits; after Enter the line is frozen until the reader has
    // taken it.
    if (!input || lastKey == Enter) return;
    lastKey = args->GetKey();
    if (lastKey == Enter) {
        g.unlock();
        inputChanged.notify_all();
        return;
    }
    KoInt32 key = lastKey & 0xFF;
    if (const char* typed = Typed(key)) return Insert(typed);
    switch (key) {
        case 37:
            if (caret > 0) caret--;
            break;
        case 39:
            if (caret < input->GetLength()) caret++;
            break;
        case 38:
            Recall(-1);
            break;
        case 40:
            Recall(1);
            break;
        case 8:
            if (caret > 0) {
                // The tail is copied before the string is cut. With "abcd" and the caret at 3, "d"
                // is saved, "ab" is kept, and the result is "abd" with the caret at 2.
                KoString* after = input->SubString(caret, input->GetLength() - caret);
                input->SubStringThis(0, caret - 1);
                input->Append(after);
                KoString::Recycle(&after);
                caret--;
            }
            break;
        default:
            break;
    }
}

void KoConsoleG::OnPaint(KoGraphics* target) {
    if (!target) return;
    const KoInt32 x0 = area->GetX();
    KoInt32 y = area->GetY();
    KoInt32 xEnd = x0;
    std::u16string typed;
    KoInt64 typedCaret = 0;
    {
        Guard g(linesLock);
        KoInt64 n = lines.Count();
        KoInt64 m = area->GetHeight() / 10 - 7;
        KoInt64 first = n - (n < m ? n : m);
        if (first < 1) first = 1;
        KoInt64 number = 1;
        for (KoConsoleLine* line = lines.GetFirst(); line;
             line = KoList<KoConsoleLine>::GetNext(line), number++) {
            if (number < first) continue;
            korva::Hold<KoShape> s(KoGraphicsFactory::CreateShape());
            if (line->GetLength() > 0) {
                KoUInt32 color =
                    (static_cast<KoUInt32>(line->opacity) << 24) | (textColor & 0xFFFFFF);
                s->Add(x0, y, line, color);
                target->Draw(s.get());
                xEnd = x0 + s->GetWidth();
            } else {
                xEnd = x0;
            }
            // The last line does not advance y, so the input and the caret land on its row,
            // starting at xEnd.
            if (number < n) y += line->GetLength() > 0 ? s->GetHeight() + 1 : 10;
        }
        std::lock_guard<std::mutex> in(inputLock);
        if (input && input->GetLength() > 0) {
            korva::Hold<KoShape> s(KoGraphicsFactory::CreateShape());
            s->Add(xEnd, y, input, textColor);
            target->Draw(s.get());
        }
        if (input) {
            // Copied so that the caret can be measured and drawn after both locks are released.
            typed.assign(input->GetPointer(), static_cast<std::size_t>(input->GetLength()));
            typedCaret = caret;
        }
    }
    // The caret blinks: shown in every odd second.
    if ((KoEnvironment::GetTickCount() / 1000) % 2 == 0) return;
    // With no input, or the caret at 0, the mark stands right behind the last line, even when no
    // Read is running.
    KoInt32 c = xEnd;
    if (typedCaret > 0) {
        KoString head(typed.data(), typedCaret * 2);
        c += TextWidth(&head);
    }
    korva::Hold<KoShape> mark(KoGraphicsFactory::CreateShape());
    KoLine upper(c, y + 9, c + 5, y + 9), lower(c, y + 10, c + 5, y + 10);
    mark->Add(&upper, 0xFFFFFFFFu);
    mark->Add(&lower, 0xFFFFFFFFu);
    target->Draw(mark.get());
}

bool KoConsoleG::IsReading() {
    std::lock_guard<std::mutex> g(inputLock);
    // Already false while Read echoes the finished line.
    return input != nullptr;
}

KoInt64 KoConsoleG::GetLineCount() {
    Guard g(linesLock);
    return lines.Count();
}

KoString* KoConsoleG::GetLine(KoInt64 index) {
    Guard g(linesLock);
    if (index < 0 || index >= lines.Count()) return nullptr;
    return lines.GetElement(index);
}
