#pragma once
// A unit of work run by a scheduler or a thread-pool worker, and the scheduler's exception.

#include <atomic>

#include "korva/core/ko_exception.h"
#include "korva/services/ko_critical_section.h"

class KoDateTime;
class KoTaskScheduler;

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
    // A task still listed trips the locked-object check, but in a forked child for a task
    // listed on a scheduler the child inherited: that listing is let go.
    ~KoTask() override;
    KoTask(const KoTask&) = delete;
    KoTask& operator=(const KoTask&) = delete;
    KoInt64 GetType() const override;

    // The work; the base does nothing. A task throws only KoException and its kinds.
    virtual void Execute();

    // Execution time (local time). GetExecTime gives the task's own object, which it owns
    // and keeps locked; a scheduler sees a change made directly on it within 10 ms, one
    // made through SetExecTime at once. The date-time form copies the fields of its
    // argument (null throws NullPointer); the timestamp form takes ms since 0001-01-01.
    KoDateTime* GetExecTime() const;
    void SetExecTime(KoDateTime* time);
    void SetExecTime(KoInt64 timestamp);
    void SetExecTime(int timestamp) { SetExecTime(static_cast<KoInt64>(timestamp)); }
    void SetExecTime(char) = delete;
    void SetExecTime(char16_t) = delete;
    // The execution time as a timestamp, read under the task's lock: safe while a
    // scheduler or a worker of another thread moves it.
    KoInt64 GetExecTimestamp() const;

    // Plain values (a change wakes the listing scheduler). The getter's name is the
    // system's own.
    void SetStatus(KoInt64 value);
    KoInt64 GetStstus() const;
    void SetInterval(KoInt64 milliseconds);
    KoInt64 GetInterval() const;

    // Owner lock: a worker holds the task from hand-over to the end of its run, so that
    // one task never runs on two workers at once. Lock takes it when nobody holds it
    // (false otherwise, also for the holder's own key); Unlock frees it whoever holds it.
    // A forked child finds every task free: no worker of its parent's runs there.
    bool Lock(KoUInt32 key);
    void Unlock();

private:
    friend class KoTaskScheduler;
    friend class KoThreadPool;

    // The task's lock and owner key with the process that made them. A forked child makes
    // its own at its first use of the task and leaves its parent's: a parent thread may have
    // held that lock at the fork (a scheduler's pass, a read of the execution time), and
    // the key names a parent worker; neither is given back there.
    struct Own {
        explicit Own(KoInt64 process) : process(process) {}
        // The lock's own members, called without a virtual call.
        void Lock() { lock.KoCriticalSection::Lock(); }
        void Unlock() { lock.KoCriticalSection::Unlock(); }
        const KoInt64 process;
        KoCriticalSection lock;  // guards: ownerKey, execTime's value, the listing below
        KoUInt32 ownerKey = 0;   // the worker of this process that holds the task, 0 for none
    };
    // This process's own, made at its first use in a forked child.
    Own& Mine() const {
        Own* o = own.load(std::memory_order_acquire);
        if (o->process != ThisProcess()) o = Renewed(o);
        return *o;
    }
    static KoInt64 ThisProcess();
    Own* Renewed(Own* seen) const;

    // Tells the listing scheduler that the task changed, so it looks again at once.
    void Changed();
    // Runs handOver under the task's lock when no worker holds the task; false otherwise.
    // A worker's Lock from within handOver succeeds, and no one can take the task between
    // the test and the hand-over.
    template <class F>
    bool IfFree(F handOver) {
        Own& mine = Mine();
        KoLockGuard g(mine);
        if (mine.ownerKey != 0) return false;
        handOver();
        return true;
    }
    bool IsHeld();

    KoDateTime* execTime;
    std::atomic<KoInt64> status{StatusNotExecuted};
    std::atomic<KoInt64> interval{0};
    mutable std::atomic<Own*> own;

    // The listing scheduler, the id of its list (whose lock holds the task) and the process
    // that made the scheduler, named before the task is linked: a forked child unties a task
    // listed on a scheduler it inherited by these alone, without that scheduler.
    KoTaskScheduler* scheduler = nullptr;
    KoUInt64 listKey = 0;
    KoInt64 listProcess = 0;
    void ListedOn(KoTaskScheduler* by, KoUInt64 key, KoInt64 process) {
        scheduler = by;
        listKey = key;
        listProcess = process;
    }
    // The listing scheduler's own bookkeeping, under its lock: the monotonic tick at which
    // the task is due and the execution time that tick was worked out from. Due-ness
    // follows the monotonic clock, so a change of the wall clock neither stalls nor
    // floods a task; a new execution time is converted again.
    bool dueKnown = false;
    KoInt64 dueTick = 0;
    KoInt64 dueFrom = 0;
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
