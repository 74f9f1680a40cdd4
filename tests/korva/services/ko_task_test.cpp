/*
 * Checks a task's defaults and setters, its execution-time object, its owner lock and the
 * exceptions of the task kind. The task tests build their own KoTask on the stack, so none depends
 * on another's run. Exceptions travel as pointers and go back through KoExceptionFactory::Recycle
 * once they have been read.
 */
#include "korva/services/ko_task.h"

#include <gtest/gtest.h>

#include "korva/core/ko_date_time.h"
#include "korva/core/ko_string.h"

TEST(KoTaskTest, NewTaskIsArmedRunOnceAndDueAtOnce) {
    KoTask t;
    EXPECT_EQ(t.GetType(), 0x81fff10);
    EXPECT_EQ(KoTask::Type, 0x81fff10);
    EXPECT_EQ(t.GetStstus(), KoTask::StatusNotExecuted);
    EXPECT_EQ(t.GetInterval(), 0);
    EXPECT_EQ(t.GetExecTimestamp(), 0);
    ASSERT_NE(t.GetExecTime(), nullptr);
    EXPECT_EQ(t.GetExecTime()->ToTimestamp(), 0);
    t.Execute();  // the base does nothing

    t.SetStatus(KoTask::StatusHaveExecuted);
    t.SetInterval(KoTaskInterval::Hourly);
    // The value needs more than 32 bits, so a setter or getter that narrowed it would show here.
    t.SetExecTime(63000000000000);
    EXPECT_EQ(t.GetStstus(), 1);
    EXPECT_EQ(t.GetInterval(), 3600000);
    EXPECT_EQ(t.GetExecTimestamp(), 63000000000000);
    EXPECT_EQ(t.GetExecTime()->ToTimestamp(), 63000000000000);
    // Intervals count milliseconds: 24 * 3600000 is 86400000, and seven of those make 604800000.
    EXPECT_EQ(KoTaskInterval::Daily, 86400000);
    EXPECT_EQ(KoTaskInterval::Weekly, 604800000);
}

TEST(KoTaskTest, ExecutionTimeIsTheTasksOwnObject) {
    KoTask t;
    KoDateTime* own = t.GetExecTime();
    EXPECT_FALSE(own->IsDisposable());  // locked with the task's id: nobody else recycles it
    EXPECT_FALSE(own->SetDisposable(own->GetObjectID(), true));

    KoDateTime when(2024, 2, 29, 23, 59, 58, 7);
    t.SetExecTime(&when);
    EXPECT_EQ(t.GetExecTime(), own);  // copied into, not replaced
    EXPECT_EQ(t.GetExecTimestamp(), when.ToTimestamp());
    when.AddDays(1);
    EXPECT_NE(t.GetExecTimestamp(), when.ToTimestamp());

    // Moved directly through the object, the timestamp follows.
    own->Set(static_cast<KoInt64>(1234));
    EXPECT_EQ(t.GetExecTimestamp(), 1234);

    KoInt64 code = 0;
    try {
        t.SetExecTime(static_cast<KoDateTime*>(nullptr));
    } catch (KoException* e) {
        code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(code, KoExceptionCode::NullPointer);
    // The refused null leaves the earlier 1234 in place.
    EXPECT_EQ(t.GetExecTimestamp(), 1234);
}

TEST(KoTaskTest, OwnerLockTakesOneHolder) {
    KoTask t;
    // The rows run in order on one task, so each result rests on the rows before it: 5 locks, 5
    // and 6 are refused, and after the unlock 6 gets in. The second of the two unlocks in a row
    // meets a free task, and 7 can still lock it. In unlock rows expected is not read.
    struct {
        int step;  // 0 lock, 1 unlock
        KoUInt32 key;
        bool expected;
    } steps[] = {
        {0, 5, true},  {0, 5, false},  // not even the holder twice
        {0, 6, false}, {1, 0, true},   // unlock whoever holds it
        {0, 6, true},  {1, 0, true},  {1, 0, true}, {0, 7, true},
    };
    for (const auto& s : steps) {
        if (s.step == 0)
            EXPECT_EQ(t.Lock(s.key), s.expected) << "key " << s.key;
        else
            t.Unlock();
    }
}

TEST(KoTaskExceptionTest, FactoryMakesTheKindWithTheLibraryMessage) {
    KoTaskException* e = KoExceptionFactory::CreateTaskException(256);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetType(), 0x81fff20);
    EXPECT_EQ(KoTaskException::Type, 0x81fff20);
    EXPECT_EQ(e->GetCode(), 256);
    // The factory's text for 256 differs from the one OwnTable expects for the same code.
    EXPECT_TRUE(e->GetMsg()->Equals(u" ArgumentOutOfRange"));
    try {
        throw e;
    } catch (KoException* caught) {
        EXPECT_EQ(caught, e);
    }
    // Recycled only after the catch, because caught points to the same object.
    KoExceptionFactory::Recycle(&e);
    EXPECT_EQ(e, nullptr);
}

TEST(KoTaskExceptionTest, OwnTable) {
    EXPECT_EQ(std::u16string(KoTaskException::ErrorCodeToMessage(256)),
              u"TaskSchedulerUnexpectedStatus");
    EXPECT_EQ(std::u16string(KoTaskException::ErrorCodeToMessage(257)), u"unknown error");
    EXPECT_EQ(std::u16string(KoTaskException::ErrorCodeToMessage(0)), u"unknown error");

    // The kind's own constructor takes its message from this table.
    struct Probe : KoTaskException {
        Probe() : KoTaskException(256) {}
    } probe;
    EXPECT_EQ(probe.GetCode(), 256);
    EXPECT_TRUE(probe.GetMsg()->Equals(u"TaskSchedulerUnexpectedStatus"));
}
