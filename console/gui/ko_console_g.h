#pragma once
// A text console that paints into a graphics target and reads one line of keyboard input.
//
// Output may come from any thread: every writer appends to the last line, NewLine starts
// a new one, and at most 100 lines are kept (the oldest goes first). Read waits until a
// line has been typed into the console's key handler (Enter ends it) or EndRead is called;
// one reader at a time, a second Read waits for the first. Typed keys, the reader and the
// painting meet under one input lock; the lines have a lock of their own, always taken
// before the input lock.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "console/gui/ko_control.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_critical_section.h"

class KoPointCollection;
class KoRectangle;

class KoConsoleLine : public KoString {
public:
    KoUInt8 opacity = 255;
};

class KoConsoleG : public KoControl, public KoConsole {
public:
    static const KoInt64 Type;  // 0x08310037
    static constexpr KoInt64 MaxLines = 100;

    KoConsoleG();  // bounds and painting area (0, 0, 256, 128)
    KoConsoleG(KoInt32 x, KoInt32 y, KoInt32 width, KoInt32 height);
    ~KoConsoleG() override;
    KoInt64 GetType() const override;

    // The typed line (the caller gives it back with Recycle); it is also written to the
    // console, followed by a new line. The abort flag ends the wait with what was typed.
    KoString* Read() override;
    void EndRead();

    using KoConsole::Write;
    void Write(KoString* text) override;
    void NewLine() override;
    // Appends as Write does; the colour is not kept.
    void WriteColored(KoString* text, KoUInt32 color);
    // "Count=" and the number, then one line per point: "N:", i, ",X:", x, ",Y:", y.
    void WritePoints(KoPointCollection* points);

    void OnKeyDown(KoKeyboardEventArgs* args) override;
    void OnPaint(KoGraphics* target) override;

    // For the owner and tests.
    KoInt64 GetLineCount();
    KoString* GetLine(KoInt64 index);  // owned by the console; only while no one writes
    KoRectangle* GetArea() const { return area; }
    bool IsReading();  // a Read waits for its line

private:
    void Insert(const char* text);  // under inputLock
    void Recall(KoInt64 step);      // under both locks

    const KoUInt32 textColor = 0xFFFFFFFFu;
    const KoUInt8 newLineOpacity = 255;
    KoRectangle* area;

    // guards: lines, historyIndex. Taken before inputLock.
    KoCriticalSection linesLock;
    KoList<KoConsoleLine> lines;
    KoInt64 historyIndex = 0;

    // guards: input, lastKey, caret, endRead
    std::mutex inputLock;
    std::condition_variable inputChanged;
    KoString* input = nullptr;  // present only while Read runs
    KoInt32 lastKey = 0;
    KoInt64 caret = 0;
    bool endRead = false;

    std::mutex readerLock;  // one Read at a time
};
