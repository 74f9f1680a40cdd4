/*
 * Covers the whole life of an exception: its message from text and code table, its two traces, the
 * locks on its strings, recycling by type id, and the reserves for threads out of memory.
 * Exceptions are thrown as pointers, so whoever catches one owns it and hands it to
 * KoExceptionFactory::Recycle. Frames are added innermost first, one for each layer the exception
 * passes. The tracing switch is static and shared by the tests, so the one that turns it off turns
 * it on again.
 */
#include "korva/core/ko_exception.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>

#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string.h"
#include "korva/db/ko_database_exception.h"
#include "tests/child_support.h"

namespace {

std::string Utf8(KoString* s) {
    std::string out(static_cast<std::size_t>(s->GetSize() * 2), '\0');
    KoInt64 n =
        KoEncoding::GetBytes(KoEncodingType::UTF8, s, out.data(), static_cast<KoInt64>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A method of one KoInt64 argument that fails, and a caller of two that passes it on.
void Inner(KoInt64 v) {
    // Frame adds the method and its arguments to the exception and returns it, so it can be thrown
    // in the same expression.
    throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument),
                       "KoInner", "Fail", korva::Arg("KoInt64", v));
}
void Outer(const KoWChar* name, KoInt32 n) {
    // Traced runs the lambda and, when an exception comes out of it, adds this caller's frame and
    // lets the exception go on.
    korva::Traced(
        "KoOuter", "Call", [] { Inner(5); }, korva::Arg("KoWChar*", name),
        korva::Arg("KoInt32", n));
}

using childtest::EndOf;

}  // namespace

TEST(KoExceptionTest, MessagesFollowTheCodeTables) {
    // The size is in bytes, 6 for three UTF-16 characters. Without it the text would end at its
    // zero character.
    KoString withZero(u"a\0b", 6);
    // A message is the given text, then a space and the text of the code. Without a text the space
    // still leads, and with code 0 nothing is added. A system error number as second argument
    // appends the system's own wording: 2 gives "No such file or directory" while the code stays
    // 6144.
    struct {
        KoException* e;
        std::string message;
        KoInt64 code;
    } cases[] = {
        {KoExceptionFactory::CreateException(KoExceptionCode::ObjectIsLocked), " ObjectIsLocked",
         1280},
        // A text with a zero character keeps what follows it.
        {KoExceptionFactory::CreateException(&withZero), std::string("a\0b", 3), 0},
        {KoExceptionFactory::CreateException(&withZero, 1280),
         std::string("a\0b ObjectIsLocked", 18), 1280},
        {KoExceptionFactory::CreateException(static_cast<KoString*>(nullptr), 1280),
         " ObjectIsLocked", 1280},
        {KoExceptionFactory::CreateException(u"x", 8448), "x The operation has time out.", 8448},
        {KoExceptionFactory::CreateException("plain"), "plain", 0},
        {KoExceptionFactory::CreateException(static_cast<KoInt64>(12345)), " unknown error", 12345},
        {KoExceptionFactory::CreateException(static_cast<KoInt64>(8192)), " Invalid Argument",
         8192},
        {KoExceptionFactory::CreateIOException(4608), " unknown error", 4608},
        {KoExceptionFactory::CreateIOException(4352), " OutOfMemory", 4352},
        {KoExceptionFactory::CreateIOException(u"f.txt", 4096), "f.txt File Not Found", 4096},
        {KoExceptionFactory::CreateIOException(5888), " Operation Failed", 5888},
        {KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed, 2),
         " OperationFailed No such file or directory", 6144},
    };
    // Taken by reference and not const, since Recycle has to null the pointer in the table itself.
    for (auto& c : cases) {
        EXPECT_EQ(Utf8(c.e->GetMsg()), c.message);
        EXPECT_EQ(c.e->GetCode(), c.code);
        KoExceptionFactory::Recycle(&c.e);
        EXPECT_EQ(c.e, nullptr);
    }
}

TEST(KoExceptionTest, UnknownSystemErrorSaysTheLookupFailed) {
    KoException* e = KoExceptionFactory::CreateException(KoExceptionCode::SystemError, 987654);
    std::string msg = Utf8(e->GetMsg());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The message then ends with the number of the failed lookup, checked below by its last digit.
    EXPECT_EQ(msg.rfind(" SystemError FormatMessage Error: ", 0), 0u) << msg;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(msg.back())));
    KoExceptionFactory::Recycle(&e);
}

TEST(KoExceptionTest, TracesGrowOneFramePerLayer) {
    try {
        Outer(nullptr, 3);
        FAIL();
    } catch (KoException* e) {
        // The stack trace holds the argument types and the argument trace their values, frame by
        // frame in the same order, joined by "\r\n". A null text is written as <NULL>.
        EXPECT_EQ(Utf8(e->GetStackTrace()),
                  "KoInner::Fail(KoInt64)\r\nKoOuter::Call(KoWChar*, KoInt32)");
        EXPECT_EQ(Utf8(e->GetArgumentTrace()), "KoInner::Fail(5)\r\nKoOuter::Call(<NULL>, 3)");
        // Reading a trace twice does not close it twice.
        EXPECT_EQ(Utf8(e->GetStackTrace()),
                  "KoInner::Fail(KoInt64)\r\nKoOuter::Call(KoWChar*, KoInt32)");
        KoExceptionFactory::Recycle(&e);
    }
}

TEST(KoExceptionTest, ValuesEndingInParenthesisDoNotConfuseTheFrames) {
    // Whether a frame is open is known, not guessed from its last character.
    KoException* e = KoExceptionFactory::CreateException();
    korva::Frame(e, "KoA", "M", korva::Arg("KoChar*", "x)"));
    korva::Frame(e, "KoB", "N");
    // The first parenthesis after x belongs to the value; the second is the one that closes the
    // frame when KoB::N is added.
    EXPECT_EQ(Utf8(e->GetArgumentTrace()), "KoA::M(x))\r\nKoB::N()");
    KoExceptionFactory::Recycle(&e);
}

TEST(KoExceptionTest, ArgumentValueForms) {
    KoException* e = KoExceptionFactory::CreateException();
    // Opens a frame and leaves it open, so that each append below adds one more value to it.
    // Reading the trace closes it.
    KoException::TraceMethod(e, "KoX", "Y");
    e->ArgumentTraceAppend(static_cast<const KoWChar*>(nullptr));
    e->ArgumentTraceAppend(static_cast<const KoWChar*>(nullptr));
    KoByte bytes[] = {0x0A, 0xFF};
    // Raw bytes are written as two hex digits each: 0x0A and 0xFF become 0AFF.
    e->ArgumentTraceAppend(bytes, 2);
    e->ArgumentTraceAppend(static_cast<const void*>(nullptr), 4);
    e->ArgumentTraceAppend(2.5);
    KoString s(u"txt");
    e->ArgumentTraceAppend(s.GetStructPointer());
    KoData notText("ab", 2);  // a data block is named, never read as text
    e->ArgumentTraceAppend(notText.GetStructPointer());
    EXPECT_EQ(Utf8(e->GetArgumentTrace()),
              "KoX::Y(<NULL>, <NULL>, <HEX>0AFF, <NULL>, 2.5, txt, <BLOCK>)");
    KoExceptionFactory::Recycle(&e);
}

TEST(KoExceptionTest, LargeBuffersAreCutInTraces) {
    std::string big(5000, '\x11');
    KoException* e = KoExceptionFactory::CreateException();
    korva::Frame(e, "KoX", "Y", korva::ArgBytes("KoPBuf", big.data(), 5000));
    std::string trace = Utf8(e->GetArgumentTrace());
    // Each byte 0x11 prints as "11", so the 128 digits show the first 64 bytes; the full size
    // follows the cut.
    EXPECT_EQ(trace, "KoX::Y(<HEX>" + std::string(128, '1') + "...(5000 bytes))");
    KoExceptionFactory::Recycle(&e);
}

TEST(KoExceptionTest, NoFramesWhileTracingIsOff) {
    // With the switch off no frame is written, but reading a trace still adds the closing
    // parenthesis, which is then all it holds.
    KoException::IsStackTrace = false;
    try {
        Outer(u"a", 1);
    } catch (KoException* e) {
        EXPECT_EQ(Utf8(e->GetStackTrace()), ")");
        EXPECT_EQ(Utf8(e->GetArgumentTrace()), ")");
        KoExceptionFactory::Recycle(&e);
    }
    KoException::IsStackTrace = true;
}

TEST(KoExceptionTest, StringsAreLockedForTheExceptionsLife) {
    KoException* e = KoExceptionFactory::CreateException(u"m", 16);
    EXPECT_FALSE(e->GetMsg()->IsDisposable());
    // The lock carries the id of the exception that set it, and a request with another id is
    // refused.
    EXPECT_FALSE(e->GetMsg()->SetDisposable(e->GetObjectID() + 1, true));
    // Clear resets code and message but keeps the string itself, which can still be read
    // afterwards.
    e->Clear();
    EXPECT_EQ(e->GetCode(), 0);
    EXPECT_EQ(e->GetMsg()->GetSize(), 0);
    KoExceptionFactory::Recycle(&e);
}

namespace {
// Reports a type id for which no recycle function is registered yet.
struct StrangeException : KoException {
    KoInt64 GetType() const override { return 0x7777; }
};
}  // namespace

TEST(KoExceptionTest, RecycleDispatchesOnTheTypeId) {
    KoDatabaseException* db = KoExceptionFactory::CreateDatabaseException(7);
    // The database kind reports the base's id, so its type alone does not tell it apart from a
    // plain KoException.
    EXPECT_EQ(db->GetType(), KoException::Type);
    EXPECT_EQ(db->GetCode(), 7);
    KoExceptionFactory::Recycle(&db);
    EXPECT_EQ(db, nullptr);

    KoException* strange = new StrangeException();
    try {
        KoExceptionFactory::Recycle(&strange);
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::UnknownType);
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_NE(strange, nullptr);  // the caller keeps what could not be given back
    // The function gets a bare void pointer and must cast it to the real class, so that delete
    // runs the right destructor.
    KoExceptionFactory::RegisterRecycleFunction(
        0x7777, [](void* p) { delete static_cast<StrangeException*>(p); });
    KoExceptionFactory::Recycle(&strange);
    EXPECT_EQ(strange, nullptr);
}

TEST(KoExceptionTest, ReservesOfThreadsOutOfMemoryAtOnceAreTheirOwn) {
    // Both threads hold a reserve at the same time, each writing its own message and frame.
    std::barrier both(2);
    KoException* held[2] = {};
    std::string messages[2], traces[2];
    auto run = [&](int id) {
        KoException* e = KoExceptionFactory::Reserve();
        held[id] = e;
        std::string name = "thread" + std::to_string(id);
        e->GetMsg()->Append(name.c_str());
        korva::Frame(e, "KoReserveTest", name.c_str());
        both.arrive_and_wait();  // the other has written too
        messages[id] = Utf8(e->GetMsg());
        traces[id] = Utf8(e->GetStackTrace());
        both.arrive_and_wait();  // the other has read too
        EXPECT_EQ(e->GetCode(), KoExceptionCode::OutOfMemory);
        KoExceptionFactory::Recycle(&e);
        EXPECT_EQ(e, nullptr);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    // Both reserves have been given back by now; only their addresses are compared.
    EXPECT_NE(held[0], held[1]);
    for (int id = 0; id < 2; id++) {
        std::string name = "thread" + std::to_string(id);
        EXPECT_EQ(messages[id], name);
        EXPECT_EQ(traces[id], "KoReserveTest::" + name + "()");
    }

    // A reserve given back is handed out again, empty.
    KoException* again = KoExceptionFactory::Reserve();
    // Either of the two may come back, as the threads return them in no fixed order.
    EXPECT_TRUE(again == held[0] || again == held[1]);
    EXPECT_EQ(again->GetMsg()->GetLength(), 0);
    KoExceptionFactory::Recycle(&again);
}
