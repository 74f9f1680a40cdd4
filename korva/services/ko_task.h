#pragma once
// A unit of work run by a scheduler or a thread-pool worker, and the scheduler's exception.

#include <atomic>

#include "korva/core/ko_exception.h"
#include "korva/services/ko_critical_section.h"

// Common task intervals in milliseconds.
struct KoTaskInterval {
    static constexpr KoInt64 Hourly = 3600000;
    static constexpr KoInt64 Daily = 86400000;
    static constexpr KoInt64 Weekly = 604800000;
};

class KORVA_API KoTask : public KoObject {
public:
    static const KoInt64 Type;                        // 0x81fff10
    static constexpr KoInt64 StatusHaveExecuted = 1;  // has run; not run again
    static constexpr KoInt64 StatusNotExecuted = 2;   // armed

    // Armed, run once (interval 0), due at once (execution time 0001-01-01), not held.
    KoTask();
    ~KoTask() override;
    KoTask(const KoTask&) = delete;
    KoTask& operator=(const KoTask&) = delete;
    KoInt64 GetType() const override;

    // The work; the base does nothing. A task throws only KoException and its kinds.
    virtual void Execute();

    // Execution time as a timestamp (ms since 0001-01-01 00:00:00.000, local time).
    void SetExecTime(KoInt64 timestamp);
    KoInt64 GetExecTimestamp() const;

    // Plain accessors: no lock is taken. The getter's name is the system's own.
    void SetStatus(KoInt64 value);
    KoInt64 GetStstus() const;
    void SetInterval(KoInt64 milliseconds);
    KoInt64 GetInterval() const;

    // Owner lock: a worker holds the task from hand-over to the end of its run, so that
    // one task never runs on two workers at once. Lock takes it when nobody holds it
    // (false otherwise, also for the holder's own key); Unlock frees it whoever holds it.
    bool Lock(KoUInt32 key);
    void Unlock();

private:
    std::atomic<KoInt64> execTime{0};
    std::atomic<KoInt64> status{StatusNotExecuted};
    std::atomic<KoInt64> interval{0};
    KoCriticalSection lock;
    KoUInt32 ownerKey = 0;
};

// Every scheduler error is one of these with code 256, made by
// KoExceptionFactory::CreateTaskException.
class KORVA_API KoTaskException : public KoException {
public:
    static const KoInt64 Type;  // 0x81fff20
    // "TaskSchedulerUnexpectedStatus" for 256, "unknown error" for any other code.
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    KoInt64 GetType() const override;

protected:
    KoTaskException();
    // Message: the code's text from this kind's table.
    explicit KoTaskException(KoInt64 code);
    static KoTaskException* NewObject();
    static KoTaskException* NewObject(KoInt64 code);
    static void DeleteObject(KoTaskException* e);
    friend class KoExceptionFactory;
};
