/*
 * Makes, fills, traces and recycles the library's exceptions, which are thrown as pointers. The
 * factory takes an object from korva::PooledException, and the kind's Set composes the message
 * from a text, the name of the code and the system's error text. Callers then add frames and
 * arguments to two traces that grow side by side. When the pool has nothing to give, a reserve
 * made in advance is handed out instead, with code OutOfMemory. Recycle first looks for a reserve
 * and then finds the function registered for the exception's type, so each kind needs its own type
 * id. KoExceptionFactoryInit must run before other threads use the factory.
 */
#include "korva/core/ko_exception.h"

#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_encoding_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception_cache.h"
#include "korva/core/ko_exception_cache_internal.h"
#include "korva/core/ko_exception_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/db/ko_database_exception.h"
#include "korva/korva.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_socket_exception.h"
#include "korva/os/os_fork.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_task.h"

using korva::OwnedString;
using korva::ReleaseString;

// One value per thread, so a failure noted by one thread does not overwrite another's.
thread_local KoInt32 KoLastError = 0;

// The type ids are the keys under which Recycle finds the function for an exception, so two kinds
// with one id would share the first function registered.
const KoInt64 KoException::Type = 0x81b0000;
const KoInt64 KoIOException::Type = 0x81b1000;
bool KoException::IsStackTrace = true;

namespace {

// Hex dumps in traces are cut so that a large buffer never makes a huge trace.
constexpr KoInt64 TraceHexMax = 64;

std::u16string Utf16(const std::string& s) {
    // The first pass measures in bytes and the second converts; two bytes make one unit, so "abc"
    // measures 6 and gives a string of 3 units.
    KoInt64 n = korva::ConvertWhole(KoEncodingType::UTF8, s.data(), static_cast<KoInt64>(s.size()),
                                    KoEncodingType::UTF16LE, nullptr, 0);
    std::u16string out(static_cast<std::size_t>(n > 0 ? n / 2 : 0), u'\0');
    if (n > 0)
        korva::ConvertWhole(KoEncodingType::UTF8, s.data(), static_cast<KoInt64>(s.size()),
                            KoEncodingType::UTF16LE, out.data(), n);
    return out;
}

// A fresh pool instance: null when memory is out, which the pools report as OutOfMemory.
template <class F>
auto Fresh(F make) -> decltype(make()) {
    try {
        // The object itself comes from a nothrow new and may be null, but its constructor also
        // takes three strings, and those can throw. Both ways of failing end as null here.
        return make();
    } catch (KoException* inner) {
        // The failure of the strings is itself an exception object and must be given back, or a
        // reserve it may occupy would stay taken.
        KoExceptionFactory::Recycle(&inner);
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// A string that cannot be had gives back those already taken before the failure goes on.
KoException::KoException() {
    // The strings are taken under this object's id and must be released under the same one.
    KoUInt64 id = GetObjectID();
    try {
        message = OwnedString(id);
        stackTrace = OwnedString(id);
        argumentTrace = OwnedString(id);
    } catch (...) {
        // The destructor does not run for an object whose constructor fails, so the strings are
        // released here by hand.
        ReleaseString(id, message);
        ReleaseString(id, stackTrace);
        ReleaseString(id, argumentTrace);
        throw;
    }
}

// The delegated constructor has finished when the body runs, so if Set throws, the destructor runs
// and releases the three strings. The same holds for the constructors below.
KoException::KoException(const char* text) : KoException() {
    message->Set(text);
}
KoException::KoException(const KoWChar* text) : KoException() { message->Set(text); }
KoException::KoException(KoString* text) : KoException() { message->Set(text); }
// The code is stored without its name in the message; the constructors that take a code first go
// through Set, which adds the name.
KoException::KoException(const KoWChar* text, KoUInt64 c) : KoException() {
    message->Set(text);
    code = static_cast<KoInt64>(c);
}
KoException::KoException(KoInt64 c) : KoException() { Set(nullptr, static_cast<KoUInt64>(c), 0); }
KoException::KoException(KoInt64 c, KoInt64 systemError) : KoException() {
    Set(nullptr, static_cast<KoUInt64>(c), systemError);
}

KoException::~KoException() {
    ReleaseString(GetObjectID(), message);
    ReleaseString(GetObjectID(), stackTrace);
    ReleaseString(GetObjectID(), argumentTrace);
}

KoString* KoException::GetMsg() { return message; }
KoInt64 KoException::GetCode() const { return code; }

namespace {
// Traces never throw: a trace that cannot grow (memory gone) stays as it is, and the
// failure of the append is given back at once.
template <class T>
void Put(KoString* trace, T text) {
    // An exception leaving here would replace the one being traced.
    try {
        trace->Append(text);
    } catch (KoException* inner) {
        // Recycle asserts on a null pointer, hence the test.
        if (inner) KoExceptionFactory::Recycle(&inner);
    } catch (const std::bad_alloc&) {
    }
}
}  // namespace

// The newest frame is kept without its closing bracket so that types can still be added, and
// reading the trace closes it. "A::b(int, char" becomes "A::b(int, char)", and a second read adds
// nothing because the frame is no longer open. A trace without frames reads as ")". All types of a
// frame must be added before the first read, or they land behind the bracket.
KoString* KoException::GetStackTrace() {
    if (stackOpen || stackTrace->GetSize() == 0) Put(stackTrace, u")");
    stackOpen = false;
    return stackTrace;
}

KoString* KoException::GetArgumentTrace() {
    if (argumentOpen || argumentTrace->GetSize() == 0) Put(argumentTrace, u")");
    argumentOpen = false;
    return argumentTrace;
}

// Closes the previous frame if no read has done so, starts a new line and leaves the new frame
// open. After "A::b(int" a frame for C and d gives "A::b(int)", a line break and "C::d(".
void KoException::OpenFrame(KoString* trace, bool& open, const char* className,
                            const char* methodName) {
    if (trace->GetSize() > 0) {
        if (open) Put(trace, u")");
        // Exceptions are also traced before the environment starts and after it stops, when
        // NewLine is null.
        Put(trace, KoEnvironment::NewLine ? KoEnvironment::NewLine->GetPointer() : u"\r\n");
    }
    Put(trace, className);
    Put(trace, u"::");
    Put(trace, methodName);
    Put(trace, u"(");
    open = true;
}

// Both traces get the same frame, so their lines match: one lists the argument types, the other
// the values. Call this before adding the types and values of the frame. A null exception is
// ignored.
void KoException::TraceMethod(KoException* e, const char* className, const char* methodName) {
    if (!e) return;
    e->OpenFrame(e->stackTrace, e->stackOpen, className, methodName);
    e->OpenFrame(e->argumentTrace, e->argumentOpen, className, methodName);
    // The first type and the first value of the new frame must not get a comma.
    e->stackHasType = false;
    e->argumentHasValue = false;
}

void KoException::TraceArgType(KoException* e, const char* typeName) {
    if (!e) return;
    if (e->stackHasType) Put(e->stackTrace, u", ");
    Put(e->stackTrace, typeName);
    e->stackHasType = true;
}

// Puts a comma before each value but the first of a frame. Each append must come through here
// exactly once, or the separators no longer match the values.
void KoException::ArgumentPrefix() {
    if (argumentHasValue) Put(argumentTrace, u", ");
    argumentHasValue = true;
}

void KoException::ArgumentTraceAppend(const char* text) {
    ArgumentPrefix();
    Put(argumentTrace, text ? text : "<NULL>");
}
void KoException::ArgumentTraceAppend(const KoWChar* text) {
    ArgumentPrefix();
    Put(argumentTrace, text ? text : u"<NULL>");
}
void KoException::ArgumentTraceAppend(KoString* text) {
    ArgumentPrefix();
    if (text)
        Put(argumentTrace, text);
    else
        Put(argumentTrace, u"<NULL>");
}
void KoException::ArgumentTraceAppend(const KoDataBlock* textBlock) {
    // Returns before ArgumentPrefix, because the overload called here writes the prefix itself;
    // the cast chooses that overload.
    if (!textBlock) return ArgumentTraceAppend(static_cast<const KoWChar*>(nullptr));
    ArgumentPrefix();
    // Only an intact text block is read; anything else is named, not followed.
    if (!korva::DataBlockCheck(textBlock) || korva::DataBlockTag(textBlock) != korva::StringTag ||
        korva::DataBlockSize(textBlock) < 2)
        return Put(argumentTrace, u"<BLOCK>");
    // The block's size is in bytes and includes the two of the terminator: "ab" has 6, of which 4
    // are appended. The size test above keeps the length from going below zero.
    try {
        argumentTrace->Append(reinterpret_cast<const KoWChar*>(korva::DataBlockPayload(textBlock)),
                              korva::DataBlockSize(textBlock) - 2);
    } catch (KoException* inner) {
        if (inner) KoExceptionFactory::Recycle(&inner);
    } catch (const std::bad_alloc&) {
    }
}
void KoException::ArgumentTraceAppend(KoInt64 value) {
    ArgumentPrefix();
    Put(argumentTrace, std::to_string(value).c_str());
}
void KoException::ArgumentTraceAppend(KoInt32 value) {
    ArgumentTraceAppend(static_cast<KoInt64>(value));
}
void KoException::ArgumentTraceAppend(double value) {
    ArgumentPrefix();
    // Append is called directly with the number, so the failures that Put would swallow are
    // handled here.
    try {
        argumentTrace->Append(value);  // the library's own locale-free number text
    } catch (KoException* inner) {
        if (inner) KoExceptionFactory::Recycle(&inner);
    } catch (const std::bad_alloc&) {
    }
}
void KoException::ArgumentTraceAppend(const void* buffer, KoInt64 length) {
    ArgumentPrefix();
    if (!buffer) {
        Put(argumentTrace, u"<NULL>");
        return;
    }
    // A fixed buffer: a trace is written also when memory is gone.
    static const char digits[] = "0123456789ABCDEF";
    // Holds the 5 characters of the tag, two digits for each of at most 64 bytes, and 40 for the
    // note on the full length. That note needs at most 31 with a 64-bit number and the terminator.
    // Raise the 40 if its wording grows.
    char text[5 + 2 * TraceHexMax + 40];
    int at = std::snprintf(text, sizeof text, "<HEX>");
    // A negative length shows no bytes and no note, just the tag.
    KoInt64 shown = length < TraceHexMax ? length : TraceHexMax;
    auto* bytes = static_cast<const KoByte*>(buffer);
    for (KoInt64 i = 0; i < shown; i++) {
        // The high half of the byte comes first: 0xA7 gives "A7".
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 15];
    }
    // Ends the text when no note follows; otherwise the note overwrites this zero. For 100 bytes
    // the trace shows 64 as 128 digits and then "...(100 bytes)".
    text[at] = 0;
    if (shown < length)
        std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), "...(%" PRId64 " bytes)", length);
    Put(argumentTrace, static_cast<const char*>(text));
}

// Joins the parts with single spaces, each part being optional. Text "x" with code FileNotFound
// from the IO table gives "x File Not Found", and a system error adds its text behind that.
// Without a text the message begins with the space. The table comes in as a parameter so that each
// kind can name its own codes. The appends can throw, which the factory's callers of Set catch.
void KoException::Compose(const KoWChar* text, KoUInt64 c, KoInt64 systemError, MessageTable table) {
    message->Clear();
    if (text) message->Append(text);
    // A zero code adds no name and leaves the stored code as it was; Clear is what resets it to
    // zero.
    if (c != 0) {
        message->Append(u" ");
        message->Append(table(static_cast<KoInt64>(c)));
        code = static_cast<KoInt64>(c);
    }
    if (systemError != 0) {
        message->Append(u" ");
        // This string is new and belongs to this method, so it is given back once it has been
        // copied into the message.
        KoString* system = LastErrorToMessage(systemError);
        message->Append(system);
        Recycle(&system);
    }
}

// Starts the exception afresh: new message and empty traces.
void KoException::Set(const KoWChar* text, KoUInt64 c, KoInt64 systemError) {
    Compose(text, c, systemError, &KoException::ErrorCodeToMessage);
    stackTrace->Clear();
    argumentTrace->Clear();
    // The flags describe the end of the traces and must be reset with them. A frame still marked
    // open would put a bracket into an empty trace, and a leftover value flag a comma.
    stackOpen = argumentOpen = stackHasType = argumentHasValue = false;
}

// Unlike Set this also zeroes the code, so nothing of an earlier use remains. ReserveOf relies on
// that before it hands out a used reserve.
void KoException::Clear() {
    message->Clear();
    stackTrace->Clear();
    argumentTrace->Clear();
    stackOpen = argumentOpen = stackHasType = argumentHasValue = false;
    code = 0;
}

// Returns string literals, so the result is not freed, and it is not null even for a code outside
// the table. Compose can append it without a test.
const KoWChar* KoException::ErrorCodeToMessage(KoInt64 c) {
    switch (c) {
        case KoExceptionCode::SystemError: return u"SystemError";
        case KoExceptionCode::ArgumentOutOfRange: return u"ArgumentOutOfRange";
        case KoExceptionCode::StructuralFailure: return u"StructuralFailure";
        case KoExceptionCode::MemoryInaccessible: return u"MemoryInaccessible";
        case KoExceptionCode::ObjectIsLocked: return u"ObjectIsLocked";
        case KoExceptionCode::CodingError: return u"CodingError";
        case KoExceptionCode::NullPointer: return u"NullPointer";
        case KoExceptionCode::KeyIsBad: return u"KeyIsBad";
        case KoExceptionCode::KeyIsExists: return u"KeyIsExists";
        case KoExceptionCode::OutOfMemory: return u"OutOfMemory";
        case KoExceptionCode::WrongFormat: return u"WrongFormat";
        case KoExceptionCode::InitFailed: return u"InitFailed";
        case KoExceptionCode::UnknownType: return u"UnknownType";
        case KoExceptionCode::OperationFailed: return u"OperationFailed";
        case KoExceptionCode::ObjectWasNotFound: return u"ObjectWasNotFound";
        case KoExceptionCode::InvalidArgument: return u"Invalid Argument";
        case KoExceptionCode::OperationTimeOut: return u"The operation has time out.";
        default: return u"unknown error";
    }
}

KoInt64 KoException::GetLastError() { return korva::os::LastError(); }

// Gives a new string that the caller hands back to Recycle. If the system has no text for the
// error, the message says so with the number of that second failure.
KoString* KoException::LastErrorToMessage(KoInt64 error) {
    std::string text;
    int failed = korva::os::ErrorText(static_cast<int>(error), text);
    if (failed != 0) text = "FormatMessage Error: " + std::to_string(failed);
    auto* s = new KoString();
    std::u16string units = Utf16(text);
    s->Set(units.c_str());
    return s;
}

// Deletes the string only if it is disposable, but clears the caller's pointer in either case.
// Null is accepted silently.
void KoException::Recycle(KoString** text) {
    if (!text || !*text) return;
    if ((*text)->IsDisposable()) delete *text;
    *text = nullptr;
}

KoInt64 KoException::GetType() const { return Type; }

KoInt64 KoException::GetMemorySize() {
    return 8 + 8 + message->GetMemorySize() + stackTrace->GetMemorySize() +
           argumentTrace->GetMemorySize();
}

// Returns null when memory is out and does not throw for it, so callers must test the result.
KoException* KoException::NewObject() {
    return Fresh([] { return new (std::nothrow) KoException(); });
}

void KoException::DeleteObject(KoException* e) { delete e; }

// KoIOException

KoIOException::KoIOException() = default;
// The base is built empty and the code set afterwards, because the base's own code constructor
// would name the code from the base table.
KoIOException::KoIOException(KoInt64 c) { Set(nullptr, static_cast<KoUInt64>(c), 0); }
KoIOException::KoIOException(KoInt64 c, KoInt64 s) { Set(nullptr, static_cast<KoUInt64>(c), s); }
KoIOException::KoIOException(const KoWChar* t, KoInt64 c) { Set(t, static_cast<KoUInt64>(c), 0); }
KoIOException::KoIOException(const KoWChar* t, KoInt64 c, KoInt64 s) {
    Set(t, static_cast<KoUInt64>(c), s);
}

const KoWChar* KoIOException::ErrorCodeToMessage(KoInt64 c) {
    switch (c) {
        case KoIOExceptionCode::CanNotOpenFile: return u"Can Not Open File";
        case KoIOExceptionCode::FileNotFound: return u"File Not Found";
        case KoIOExceptionCode::PathIsTooLong: return u"Path Is Too Long";
        case KoIOExceptionCode::DeviceOpenFailed: return u"Device Open Failed";
        case KoIOExceptionCode::DeviceOperationFailed: return u"Operation Failed";
        case KoIOExceptionCode::OperationFailed: return u"Operation Failed";
        case KoIOExceptionCode::OperationTimeout: return u"Operation Timeout";
        case KoIOExceptionCode::FileExistsCreateFailed: return u"File Exists Create Failed";
        // Codes outside this table get the base's name, so general codes work in an IO exception
        // too and unknown ones end as "unknown error".
        default: return KoException::ErrorCodeToMessage(c);
    }
}

// Rewrites the message and, for a nonzero code, the code. The traces stay as they are, unlike in
// KoException::Set.
void KoIOException::Set(const KoWChar* text, KoUInt64 c, KoInt64 systemError) {
    Compose(text, c, systemError, &KoIOException::ErrorCodeToMessage);
}

KoInt64 KoIOException::GetType() const { return Type; }

KoIOException* KoIOException::NewObject() {
    return Fresh([] { return new (std::nothrow) KoIOException(); });
}
void KoIOException::DeleteObject(KoIOException* e) { delete e; }

// KoDatabaseException

// ErrorCodeToMessage lives with the database (korva/db/ko_database_exception.cpp).

void KoDatabaseException::Set(const KoWChar* text, KoUInt64 c, KoInt64 systemError) {
    Compose(text, c, systemError, &KoDatabaseException::ErrorCodeToMessage);
}

KoDatabaseException* KoDatabaseException::NewObject() {
    return Fresh([] { return new (std::nothrow) KoDatabaseException(); });
}
KoDatabaseException* KoDatabaseException::NewObject(KoInt64 c) {
    return Fresh([c] { return new (std::nothrow) KoDatabaseException(static_cast<KoUInt64>(c)); });
}
void KoDatabaseException::DeleteObject(KoDatabaseException* e) { delete e; }

// KoExceptionFactory

namespace {

// The lock is held only to look up or change the list, never while another lock is waited
// for, so the fork's hook takes it and a child gets a whole list and a free lock: a thread
// registers at every serial exception it makes. A plain mutex, as a child can free it.
struct Registry {
    std::mutex lock;
    // Searched from the front; RegisterRecycleFunction keeps each type in it at most once.
    std::vector<std::pair<KoInt64, KoRecycleFunction>> entries;
    // While this is false, Recycle destroys an exception of an unregistered type instead of
    // reporting it.
    bool started = false;
};
// Never destroyed: a thread may recycle an exception while the process ends.
constinit korva::os::Lasting<Registry> theRegistry;
void BeforeFork() { theRegistry->lock.lock(); }
void AfterFork() { theRegistry->lock.unlock(); }  // in a child too: taken by this thread
// Code that wants the registry comes through here, so that the fork hooks are in place before the
// lock is first taken. The Once object is initialised at compile time and works even before other
// statics are constructed.
Registry& registry() {
    static constinit korva::os::Once hooked;
    hooked.Call([] { korva::os::OnFork(&BeforeFork, &AfterFork, &AfterFork); });
    return *theRegistry;
}


// A few exceptions of each kind, made at start, are handed out when no new one can be
// made, so that a failure never throws a null pointer. Each is taken by one thread at a
// time, so that threads out of memory at once do not write over each other's message and
// traces; Recycle frees it again. Only when every one is out is the last one shared.
constexpr int ReservesPerKind = 8;

// The reserves of one kind, eight to be lent singly and one to be shared, nine objects in all.
// slots[i] and taken[i] belong together. Slots are filled under the making lock and then keep
// their object, so readers need no lock.
struct ReserveSet {
    std::mutex making;
    // Set once all nine objects exist; until then each request tries to make the ones still
    // lacking.
    std::atomic<bool> made{false};
    std::atomic<KoException*> slots[ReservesPerKind] = {};
    std::atomic<bool> taken[ReservesPerKind] = {};
    // Has no taken flag, since several threads may hold it at once.
    std::atomic<KoException*> shared{nullptr};
};

// Declared without a body, so using a kind that has no index fails to compile. A new kind needs
// the next free number and a larger reserveSets.
template <class E>
struct KindIndex;
template <>
struct KindIndex<KoException> : std::integral_constant<int, 0> {};
template <>
struct KindIndex<KoIOException> : std::integral_constant<int, 1> {};
template <>
struct KindIndex<KoTaskException> : std::integral_constant<int, 2> {};
template <>
struct KindIndex<KoDatabaseException> : std::integral_constant<int, 3> {};
template <>
struct KindIndex<KoJsonException> : std::integral_constant<int, 4> {};
template <>
struct KindIndex<KoSocketException> : std::integral_constant<int, 5> {};
template <>
struct KindIndex<KoHttpException> : std::integral_constant<int, 6> {};
// One set for each index from 0 to 6.
ReserveSet reserveSets[7];

// True for a reserve, which is then free to be handed out again.
bool GiveBackReserve(KoException* e) {
    // A reserve is recognised by its address, without reading the object. The pointer must not be
    // null, because a slot still unfilled holds null and would match.
    for (ReserveSet& set : reserveSets) {
        for (int i = 0; i < ReservesPerKind; i++)
            if (set.slots[i].load(std::memory_order_acquire) == e) {
                // Pairs with the exchange in ReserveOf: the next thread to take this slot sees all
                // that this one wrote to the exception.
                set.taken[i].store(false, std::memory_order_release);
                return true;
            }
        // Nothing is marked free here, but the answer must be true, or Recycle would go on to
        // destroy an object other threads may hold.
        if (set.shared.load(std::memory_order_acquire) == e) return true;
    }
    return false;
}

}  // namespace

// Every kind's destructor is virtual, so one function destroys them all.
void KoExceptionFactory::DestroyException(void* e) {
    KoException::DeleteObject(static_cast<KoException*>(e));
}

// Made at start; a reserve asked for earlier, or one that could not be made then, is made
// on the first request.
template <class E>
void KoExceptionFactory::MakeReserves() {
    ReserveSet& set = reserveSets[KindIndex<E>::value];
    // The usual case once all are made, without the lock.
    if (set.made.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(set.making);
    bool all = true;
    auto make = [&](std::atomic<KoException*>& slot) {
        // Fills just the empty slots. If memory allowed five of the nine, made stays false and a
        // later call tries the other four. The five keep their place, as they may already be lent
        // out.
        if (!slot.load()) slot.store(E::NewObject(), std::memory_order_release);
        all = all && slot.load();
    };
    for (auto& slot : set.slots) make(slot);
    make(set.shared);
    set.made.store(all, std::memory_order_release);
}

template <class E>
E* KoExceptionFactory::ReserveOf() {
    MakeReserves<E>();
    ReserveSet& set = reserveSets[KindIndex<E>::value];
    KoException* e = nullptr;
    for (int i = 0; i < ReservesPerKind && !e; i++) {
        KoException* r = set.slots[i].load(std::memory_order_acquire);
        // The exchange returns the old flag, so of several threads that try one slot just one sees
        // false and gets it. The loop stops at the first slot won.
        if (r && !set.taken[i].exchange(true, std::memory_order_acq_rel)) e = r;
    }
    if (!e) e = set.shared.load(std::memory_order_acquire);
    if (e) {
        // Wipes what the previous holder left. The code is OutOfMemory whatever the caller asked
        // for, since that is the failure being reported.
        e->Clear();
        e->SetCode(KoExceptionCode::OutOfMemory);
    }
    // The set of this kind is filled by E::NewObject alone, so the cast is exact. The result is
    // null only if no slot was free and the shared object could not be made either.
    return static_cast<E*>(e);
}

KoException* KoExceptionFactory::Reserve() { return ReserveOf<KoException>(); }

KoException* KoExceptionFactory::CreateException() {
    KoException* e = korva::PooledException<KoException>();
    return e ? e : Reserve();
}

// Takes an exception from the pool and lets fill write to it. A reserve is returned without
// calling fill and keeps its OutOfMemory code. If fill throws an exception of the library, that
// one is recycled and the caller gets the first with as much as was written.
template <class F>
KoException* KoExceptionFactory::MakeException(F&& fill) {
    KoException* e = korva::PooledException<KoException>();
    if (!e) return Reserve();
    try {
        fill(e);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
    }
    return e;
}

KoException* KoExceptionFactory::CreateException(const char* text) {
    return MakeException([&](KoException* e) {
        // The temporary string turns the narrow text into UTF-16, and Set copies from it before it
        // goes away.
        KoString t(text);
        e->Set(t.GetPointer(), 0, 0);
    });
}
KoException* KoExceptionFactory::CreateException(const KoWChar* text) {
    return MakeException([&](KoException* e) { e->Set(text, 0, 0); });
}
// The text goes in with its length: a NUL in it is kept, with what follows.
KoException* KoExceptionFactory::CreateException(KoString* text) {
    return MakeException([&](KoException* e) {
        // Clears the message and the traces of the pooled object before the text is appended.
        e->Set(nullptr, 0, 0);
        e->GetMsg()->Append(text);
    });
}
KoException* KoExceptionFactory::CreateException(const char* text, KoUInt64 code) {
    return MakeException([&](KoException* e) {
        KoString t(text);
        e->Set(t.GetPointer(), code, 0);
    });
}
KoException* KoExceptionFactory::CreateException(const KoWChar* text, KoUInt64 code) {
    return MakeException([&](KoException* e) { e->Set(text, code, 0); });
}
KoException* KoExceptionFactory::CreateException(KoString* text, KoInt64 code) {
    return MakeException([&](KoException* e) {
        // Composes the name of the code first, as Set takes text without a length, and then puts
        // the caller's text in front. With "abc" and KeyIsBad the message is " KeyIsBad", is
        // copied to name, becomes "abc" and ends as "abc KeyIsBad".
        e->Set(nullptr, static_cast<KoUInt64>(code), 0);
        if (!text) return;
        // The whole text by its length: a zero character in it ends nothing.
        KoString name(e->GetMsg());
        e->GetMsg()->Set(text);
        e->GetMsg()->Append(&name);
    });
}
KoException* KoExceptionFactory::CreateException(KoInt64 code) {
    return MakeException([&](KoException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), 0); });
}
KoException* KoExceptionFactory::CreateException(KoInt64 code, KoInt64 systemError) {
    return MakeException(
        [&](KoException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), systemError); });
}

// Does for the other kinds what MakeException does for the base. The reserve comes from the same
// kind, so a handler that catches E* also gets it when memory is out.
template <class E, class F>
E* KoExceptionFactory::MakeKind(F&& fill) {
    E* e = korva::PooledException<E>();
    if (!e) return ReserveOf<E>();
    try {
        fill(e);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
    }
    return e;
}

KoIOException* KoExceptionFactory::CreateIOException(KoInt64 code) {
    return MakeKind<KoIOException>([&](KoIOException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), 0); });
}
KoIOException* KoExceptionFactory::CreateIOException(KoInt64 code, KoInt64 systemError) {
    return MakeKind<KoIOException>(
        [&](KoIOException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), systemError); });
}
KoIOException* KoExceptionFactory::CreateIOException(const KoWChar* text, KoInt64 code) {
    return MakeKind<KoIOException>([&](KoIOException* e) { e->Set(text, static_cast<KoUInt64>(code), 0); });
}
KoIOException* KoExceptionFactory::CreateIOException(const KoWChar* text, KoInt64 code,
                                                     KoInt64 systemError) {
    return MakeKind<KoIOException>(
        [&](KoIOException* e) { e->Set(text, static_cast<KoUInt64>(code), systemError); });
}

KoDatabaseException* KoExceptionFactory::CreateDatabaseException() {
    return MakeKind<KoDatabaseException>([](KoDatabaseException* e) { e->Set(nullptr, 0, 0); });
}
KoDatabaseException* KoExceptionFactory::CreateDatabaseException(KoUInt64 code) {
    return MakeKind<KoDatabaseException>([&](KoDatabaseException* e) { e->Set(nullptr, code, 0); });
}

KoTaskException* KoExceptionFactory::CreateTaskException(KoInt64 code) {
    return MakeKind<KoTaskException>(
        [&](KoTaskException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), 0); });
}

KoSocketException* KoExceptionFactory::CreateSocketException(KoInt64 code) {
    return MakeKind<KoSocketException>(
        [&](KoSocketException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), 0); });
}
KoSocketException* KoExceptionFactory::CreateSocketException(KoInt64 code, KoInt64 systemError) {
    return MakeKind<KoSocketException>(
        [&](KoSocketException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), systemError); });
}

KoHttpException* KoExceptionFactory::CreateHttpException(KoInt64 code) {
    return MakeKind<KoHttpException>(
        [&](KoHttpException* e) { e->Set(nullptr, static_cast<KoUInt64>(code), 0); });
}
KoHttpException* KoExceptionFactory::CreateHttpException(const char* text, KoInt64 code) {
    return MakeKind<KoHttpException>([&](KoHttpException* e) {
        KoString t(text);
        e->Set(t.GetPointer(), static_cast<KoUInt64>(code), 0);
    });
}
KoHttpException* KoExceptionFactory::CreateHttpException(const KoWChar* text, KoInt64 code) {
    return MakeKind<KoHttpException>(
        [&](KoHttpException* e) { e->Set(text, static_cast<KoUInt64>(code), 0); });
}
KoHttpException* KoExceptionFactory::CreateHttpException(KoString* text) {
    return MakeKind<KoHttpException>([&](KoHttpException* e) {
        // A bare text reads as a server failure, as the kind's own text constructor has it.
        e->Set(text ? text->GetPointer() : nullptr, 0, 0);
        // Comes after Set so that the code is stored without its name being added to the message.
        e->SetCode(500);
    });
}
KoHttpException* KoExceptionFactory::CreateHttpException(KoInt64 code, KoInt64 systemError) {
    return MakeKind<KoHttpException>([&](KoHttpException* e) {
        e->Set(nullptr, static_cast<KoUInt64>(code), systemError);
    });
}

KoJsonException* KoExceptionFactory::CreateJsonException() {
    return MakeKind<KoJsonException>([](KoJsonException*) {});
}
KoJsonException* KoExceptionFactory::CreateJsonException(KoUInt64 code) {
    return MakeKind<KoJsonException>([&](KoJsonException* e) { e->Set(nullptr, code, 0); });
}

// The first function registered for a type stays, and repeated calls change nothing, so callers
// may register each time they need to.
void KoExceptionFactory::RegisterRecycleFunction(KoInt64 type, KoRecycleFunction fn) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto& entry : r.entries)
        if (entry.first == type) return;
    r.entries.emplace_back(type, fn);
}

// Gives an exception back and clears the caller's pointer. The function is looked up under the
// lock but called outside it. After an UnknownType failure the pointer is unchanged and the
// exception still belongs to the caller.
void KoExceptionFactory::Recycle(KoException** e) {
    if (!e || !*e) return KorvaAssert(false);
    // Must come before the lookup: a reserve has the type of an ordinary exception, and its
    // registered function would destroy an object that the slots still point to.
    if (GiveBackReserve(*e)) {
        *e = nullptr;
        return;
    }
    KoRecycleFunction fn = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        KoInt64 type = (*e)->GetType();
        for (auto& entry : r.entries)
            if (entry.first == type) {
                fn = entry.second;
                break;
            }
        // Before the library starts nothing is registered: destroy the exception plainly.
        if (!fn && !r.started) fn = &KoExceptionFactory::DestroyException;
    }
    // Stands outside the locked block because making an exception may register a type, and taking
    // this mutex twice in one thread would hang.
    if (!fn) throw CreateException(KoExceptionCode::UnknownType);
    fn(*e);
    *e = nullptr;
}

// A pointer to a derived pointer does not convert to one to the base, so the work is done on a
// copy. The caller's pointer is cleared once the copy has been. A null argument reaches the base
// version as a null exception and asserts there. The overloads below work the same way.
void KoExceptionFactory::Recycle(KoIOException** e) {
    KoException* base = e ? *e : nullptr;
    Recycle(&base);
    if (e && !base) *e = nullptr;
}

void KoExceptionFactory::Recycle(KoDatabaseException** e) {
    KoException* base = e ? *e : nullptr;
    Recycle(&base);
    if (e && !base) *e = nullptr;
}

void KoExceptionFactory::Recycle(KoTaskException** e) {
    KoException* base = e ? *e : nullptr;
    Recycle(&base);
    if (e && !base) *e = nullptr;
}

void KoExceptionFactory::Recycle(KoSocketException** e) {
    KoException* base = e ? *e : nullptr;
    Recycle(&base);
    if (e && !base) *e = nullptr;
}

void KoExceptionFactory::Recycle(KoHttpException** e) {
    KoException* base = e ? *e : nullptr;
    Recycle(&base);
    if (e && !base) *e = nullptr;
}

void KoExceptionFactory::Recycle(KoJsonException** e) {
    KoException* base = e ? *e : nullptr;
    Recycle(&base);
    if (e && !base) *e = nullptr;
}

void KoExceptionFactory::Collect(bool smart) {
    korva::Traced("KoExceptionFactory", "Collect", [&] { korva::ExceptionCachesCollect(smart); },
                  korva::Arg("KoBool", smart));
}

void KoExceptionFactoryInit() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> g(r.lock);
        // A second start does nothing.
        if (r.started) return;
        // The lock is released after this, as RegisterRecycleFunction takes it again. From here
        // until the types below are registered, recycling one of them would fail as UnknownType,
        // so start must finish before others use exceptions.
        r.started = true;
    }
    korva::ExceptionCachesInit();
    KoExceptionFactory::RegisterRecycleFunction(KoException::Type, &KoExceptionFactory::DestroyException);
    KoExceptionFactory::RegisterRecycleFunction(KoIOException::Type, &KoExceptionFactory::DestroyException);
    KoExceptionFactory::RegisterRecycleFunction(KoTaskException::Type, &KoExceptionFactory::DestroyException);
    KoExceptionFactory::RegisterRecycleFunction(KoSocketException::Type, &KoExceptionFactory::DestroyException);
    KoExceptionFactory::RegisterRecycleFunction(KoHttpException::Type, &KoExceptionFactory::DestroyException);
    KoExceptionFactory::RegisterRecycleFunction(KoJsonException::Type, &KoExceptionFactory::DestroyException);
    // Made while memory is still to be had, so that a later shortage finds them ready.
    KoExceptionFactory::MakeReserves<KoException>();
    KoExceptionFactory::MakeReserves<KoIOException>();
    KoExceptionFactory::MakeReserves<KoTaskException>();
    KoExceptionFactory::MakeReserves<KoDatabaseException>();
    KoExceptionFactory::MakeReserves<KoSocketException>();
    KoExceptionFactory::MakeReserves<KoHttpException>();
    KoExceptionFactory::MakeReserves<KoJsonException>();
}

// Returns the factory to its state before the start, so that it can be started again. Afterwards
// Recycle destroys ordinary exceptions directly. The reserves are kept, since a thread may still
// hold one.
void KoExceptionFactoryDispose() {
    // Done before the registry's lock is taken, which must not be held while other locks are
    // waited for.
    korva::ExceptionCachesDispose();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.started) return;
    r.entries.clear();
    r.started = false;
}
