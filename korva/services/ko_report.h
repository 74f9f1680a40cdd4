#pragma once
// Report sinks: receivers of messages and exceptions for work that runs on its own thread
// and cannot throw to a caller. Every body here does nothing; a derived sink overrides the
// overloads it needs. Arguments are borrowed for the call only: a sink keeps, changes and
// recycles nothing it is given.

#include "korva/core/ko_object.h"

class KoString;
class KoException;

class KORVA_API KoReport : public KoObject {
public:
    static const KoInt64 Type;  // 0x81ffffa
    KoReport() = default;
    ~KoReport() override = default;
    KoInt64 GetType() const override;

    virtual void Report(const KoWChar* text);
    virtual void Report(const char* text);  // UTF-8
    virtual void Report(KoString* text);
};

class KORVA_API KoErrorReport : public KoReport {
public:
    static const KoInt64 Type;  // 0x81ffffb
    KoErrorReport() = default;
    ~KoErrorReport() override = default;
    KoInt64 GetType() const override;

    using KoReport::Report;
    // The caller recycles the exception as soon as this returns.
    virtual void Report(KoException* e);
};
