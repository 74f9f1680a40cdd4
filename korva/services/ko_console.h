#pragma once
// The text console on the process's standard input and output. Every operation is
// virtual so that a subclass can redirect the output: all text and number writers build a
// string and pass it to Write(KoString*), so replacing that one slot moves them all.
// Output is UTF-8, cut at the first U+0000 of a text. All consoles share the process's
// input and output; the only state of one is the flag that stops its reads.

#include <atomic>

#include "korva/core/ko_object.h"

class KoCollection;
class KoData;
class KoDataTable;
class KoException;
class KoKeyValueCollection;
class KoString;

class KORVA_API KoConsole : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ff000
    KoInt64 GetType() const override;

    // One line of input without its LF, of any length, as a new string given back with
    // Recycle. An empty line waits 1000 ms first and every line 100 ms after (a loop that
    // reads without input stays slow). The end of input gives empty strings. Under the abort
    // flag (KoThread::IsThreadsAbort) the read ends at once with an empty string and
    // consumes nothing; so does it once the console's stop flag is true.
    virtual KoString* Read();
    // The flag (not owned; null: none) that also ends Read, as the abort flag does, so that
    // its owner can stop a read that waits for input. It must outlive the reads.
    void SetStopFlag(const std::atomic<bool>* flag);
    // Read, then the line's decimal number; 0 for an empty line or no number.
    virtual KoInt64 ReadNumDec();

    // A box-drawn grid of the table: names on top, one row of cells a line.
    virtual void Write(KoDataTable* table);
    virtual void Write(KoKeyValueCollection* collection);  // writes nothing
    // The address, the count and each value as a signed number.
    virtual void Write(KoCollection* collection);
    // "[Get Exception]", the message and the code.
    virtual void Write(KoException* exception);
    virtual void Write(KoInt64 value);
    virtual void Write(KoString* text);
    virtual void Write(const KoWChar* text);
    virtual void Write(const char* text);
    virtual void Write(KoData* data);  // hex digits
    virtual void Recycle(KoString** text);
    virtual void NewLine();  // a single LF

private:
    std::atomic<const std::atomic<bool>*> stopFlag{nullptr};
};

// A console whose text and number writers print straight to standard output.
class KORVA_API KoConsoleT : public KoConsole {
public:
    static const KoInt64 Type;  // 0x81ffc00
    KoInt64 GetType() const override;

    using KoConsole::Write;
    void Write(KoInt64 value) override;
    void Write(KoString* text) override;
    void Write(const KoWChar* text) override;
    void Write(const char* text) override;
    // Printed as the signed number with its bits, as every number writer of the library.
    virtual void Write(KoUInt64 value);
};
