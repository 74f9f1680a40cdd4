#pragma once
// Exceptions: pooled objects thrown by pointer. The failing method starts a frame in both
// traces; every layer that catches adds its own frame and rethrows the same pointer.

#include <new>
#include <type_traits>

#include "korva/core/ko_object.h"

class KoString;

// The library's global error code, set by low-level routines that return 0, false, null
// or -1 instead of throwing; never reset by the library. One per thread.
extern KORVA_API thread_local KoInt32 KoLastError;

struct KoExceptionCode {
    static constexpr KoInt64 SystemError = 16;
    static constexpr KoInt64 ArgumentOutOfRange = 256;
    static constexpr KoInt64 StructuralFailure = 512;
    static constexpr KoInt64 MemoryInaccessible = 1024;
    static constexpr KoInt64 ObjectIsLocked = 1280;
    static constexpr KoInt64 CodingError = 1536;
    static constexpr KoInt64 NullPointer = 1792;
    static constexpr KoInt64 KeyIsBad = 2048;
    static constexpr KoInt64 KeyIsExists = 2304;
    static constexpr KoInt64 OutOfMemory = 4352;
    static constexpr KoInt64 WrongFormat = 4864;
    static constexpr KoInt64 InitFailed = 5120;
    static constexpr KoInt64 UnknownType = 5888;
    static constexpr KoInt64 OperationFailed = 6144;
    static constexpr KoInt64 ObjectWasNotFound = 6400;
    static constexpr KoInt64 InvalidArgument = 8192;
    static constexpr KoInt64 OperationTimeOut = 8448;
};

struct KoIOExceptionCode {
    static constexpr KoInt64 CanNotOpenFile = 768;
    static constexpr KoInt64 FileNotFound = 4096;
    static constexpr KoInt64 WriteFailed = 4352;
    static constexpr KoInt64 ReadFailed = 4608;
    static constexpr KoInt64 PathIsTooLong = 4864;
    static constexpr KoInt64 DeviceOpenFailed = 5376;
    static constexpr KoInt64 DeviceOperationFailed = 5632;
    static constexpr KoInt64 OperationFailed = 5888;
    static constexpr KoInt64 OperationTimeout = 6144;
    static constexpr KoInt64 FileExistsCreateFailed = 6400;
};

class KORVA_API KoException : public KoObject {
public:
    static const KoInt64 Type;  // 0x81b0000
    // While false, no trace frames are written. Starts true.
    static bool IsStackTrace;

    KoString* GetMsg();
    KoInt64 GetCode() const;
    // Both close the last open frame first; a trace without frames reads ")".
    KoString* GetStackTrace();
    KoString* GetArgumentTrace();

    // One value of the current frame; ", " goes before every value but the first.
    void ArgumentTraceAppend(const char* text);
    void ArgumentTraceAppend(const KoWChar* text);
    void ArgumentTraceAppend(KoString* text);
    void ArgumentTraceAppend(const KoDataBlock* textBlock);
    void ArgumentTraceAppend(KoInt64 value);
    void ArgumentTraceAppend(KoInt32 value);
    void ArgumentTraceAppend(double value);
    // "<HEX>" and the bytes in hex; a large buffer is cut after 64 bytes and its size given.
    void ArgumentTraceAppend(const void* buffer, KoInt64 length);

    // Rebuilds the message (text, a blank and the code's message, a blank and the system's
    // text) and empties both traces.
    void Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError);
    void Clear();

    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    static KoInt64 GetLastError();  // the calling thread's errno

    // A new frame in both traces: "Class::Method(".
    static void TraceMethod(KoException* e, const char* className, const char* methodName);
    static void TraceArgType(KoException* e, const char* typeName);

    KoInt64 GetType() const override;
    KoInt64 GetMemorySize() override;

protected:
    KoException();
    explicit KoException(const char* text);
    explicit KoException(const KoWChar* text);
    explicit KoException(KoString* text);
    KoException(const KoWChar* text, KoUInt64 code);
    explicit KoException(KoInt64 code);
    KoException(KoInt64 code, KoInt64 systemError);
    ~KoException() override;

    static KoString* LastErrorToMessage(KoInt64 error);
    static void Recycle(KoString** text);
    static KoException* NewObject();
    static void DeleteObject(KoException* e);

    using MessageTable = const KoWChar* (*)(KoInt64 code);
    // The message rule shared by every kind, with the kind's own table.
    void Compose(const KoWChar* text, KoUInt64 code, KoInt64 systemError, MessageTable table);
    void SetCode(KoInt64 value) { code = value; }

private:
    friend class KoExceptionFactory;
    void OpenFrame(KoString* trace, bool& open, const char* className, const char* methodName);
    void ArgumentPrefix();

    KoInt64 code = 0;
    KoString* message = nullptr;
    KoString* stackTrace = nullptr;
    KoString* argumentTrace = nullptr;
    bool stackOpen = false, stackHasType = false;
    bool argumentOpen = false, argumentHasValue = false;
};

class KORVA_API KoIOException : public KoException {
public:
    static const KoInt64 Type;  // 0x81b1000
    static const KoWChar* ErrorCodeToMessage(KoInt64 code);
    void Set(const KoWChar* text, KoUInt64 code, KoInt64 systemError);
    KoInt64 GetType() const override;

protected:
    KoIOException();
    explicit KoIOException(KoInt64 code);
    KoIOException(KoInt64 code, KoInt64 systemError);
    KoIOException(const KoWChar* text, KoInt64 code);
    KoIOException(const KoWChar* text, KoInt64 code, KoInt64 systemError);
    static KoIOException* NewObject();
    static void DeleteObject(KoIOException* e);
    friend class KoExceptionFactory;
};

class KoDatabaseException;
class KoTaskException;
class KoJsonException;
class KoSocketException;
class KoHttpException;

using KoRecycleFunction = void (*)(void* exception);

class KORVA_API KoExceptionFactory {
public:
    static KoException* CreateException();
    static KoException* CreateException(const char* text);
    static KoException* CreateException(const KoWChar* text);
    static KoException* CreateException(KoString* text);
    static KoException* CreateException(const char* text, KoUInt64 code);
    static KoException* CreateException(const KoWChar* text, KoUInt64 code);
    static KoException* CreateException(KoString* text, KoInt64 code);
    static KoException* CreateException(KoInt64 code);
    static KoException* CreateException(KoInt64 code, KoInt64 systemError);

    static KoIOException* CreateIOException(KoInt64 code);
    static KoIOException* CreateIOException(KoInt64 code, KoInt64 systemError);
    static KoIOException* CreateIOException(const KoWChar* text, KoInt64 code);
    static KoIOException* CreateIOException(const KoWChar* text, KoInt64 code, KoInt64 systemError);

    static KoDatabaseException* CreateDatabaseException();
    static KoDatabaseException* CreateDatabaseException(KoUInt64 code);

    // Message from the library's code table, as every pooled exception's.
    static KoTaskException* CreateTaskException(KoInt64 code);

    static KoSocketException* CreateSocketException(KoInt64 code);
    static KoSocketException* CreateSocketException(KoInt64 code, KoInt64 systemError);

    static KoHttpException* CreateHttpException(KoInt64 code);
    static KoHttpException* CreateHttpException(const char* text, KoInt64 code);
    static KoHttpException* CreateHttpException(const KoWChar* text, KoInt64 code);
    static KoHttpException* CreateHttpException(KoString* text);
    static KoHttpException* CreateHttpException(KoInt64 code, KoInt64 systemError);

    // () leaves the message empty and the code 0; (code) gives " " and the code's name.
    static KoJsonException* CreateJsonException();
    static KoJsonException* CreateJsonException(KoUInt64 code);

    // Gives the exception back through the function registered for its type and nulls
    // the pointer; an unregistered type throws UnknownType and the pointer stays.
    static void Recycle(KoException** e);
    static void Recycle(KoIOException** e);
    static void Recycle(KoDatabaseException** e);
    static void Recycle(KoTaskException** e);
    static void Recycle(KoSocketException** e);
    static void Recycle(KoHttpException** e);
    static void Recycle(KoJsonException** e);
    static void RegisterRecycleFunction(KoInt64 type, KoRecycleFunction fn);
    static void Collect(bool smart);

    // Handed out when memory is gone: a failure never throws a null pointer. Code
    // OutOfMemory, empty texts. Each reserve goes to one caller at a time until it is
    // recycled, so that threads out of memory at once keep their own messages and traces;
    // only when all are out is the last one shared.
    static KoException* Reserve();

private:
    static void DestroyException(void* e);
    template <class E>
    static E* ReserveOf();
    template <class E>
    static void MakeReserves();
    template <class F>
    static KoException* MakeException(F&& fill);
    template <class E, class F>
    static E* MakeKind(F&& fill);
    friend void KoExceptionFactoryInit();
};

namespace korva {

// The code a throwing method uses for a failure reported by a low-level routine.
inline KoInt64 LastErrorCode() {
    if (KoLastError == 0) KoLastError = static_cast<KoInt32>(KoExceptionCode::OutOfMemory);
    return KoLastError;
}

// One traced argument: its type alias and its value.
struct TraceBytes {
    const void* data;
    KoInt64 length;
};
template <class T>
struct TraceArg {
    const char* type;
    T value;
};
template <class T>
TraceArg<T> Arg(const char* type, T value) {
    return {type, value};
}
inline TraceArg<TraceBytes> ArgBytes(const char* type, const void* data, KoInt64 length) {
    return {type, {data, length}};
}

template <class T>
void AppendTraceValue(KoException* e, const T& v) {
    if constexpr (std::is_same_v<T, TraceBytes>)
        e->ArgumentTraceAppend(v.data, v.length);
    else if constexpr (std::is_same_v<T, bool>)
        e->ArgumentTraceAppend(static_cast<KoInt32>(v));
    else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4)
        e->ArgumentTraceAppend(static_cast<KoInt32>(v));
    else if constexpr (std::is_integral_v<T>)
        e->ArgumentTraceAppend(static_cast<KoInt64>(v));
    else if constexpr (std::is_floating_point_v<T>)
        e->ArgumentTraceAppend(static_cast<double>(v));
    else if constexpr (std::is_pointer_v<T> &&
                       (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char> ||
                        std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, KoWChar> ||
                        std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, KoDataBlock>))
        e->ArgumentTraceAppend(v);
    else if constexpr (std::is_convertible_v<T, KoString*>)
        e->ArgumentTraceAppend(static_cast<KoString*>(v));
    else
        static_assert(sizeof(T) == 0, "no trace form for this argument");
}

// Adds a frame with the given arguments to e (while tracing is on) and returns e, so that
// `throw Frame(...)` throws the kind's own pointer type.
template <class E, class... T>
E* Frame(E* e, const char* className, const char* methodName, const TraceArg<T>&... args) {
    if (e && KoException::IsStackTrace) {
        KoException::TraceMethod(e, className, methodName);
        (KoException::TraceArgType(e, args.type), ...);
        (AppendTraceValue(e, args.value), ...);
    }
    return e;
}

// Runs body; the language's out-of-memory failure (std::bad_alloc from a standard
// container or new) comes out as the library's OutOfMemory, which callers catch.
template <class F>
decltype(auto) MemoryChecked(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    }
}

// Runs body; an exception passing through gets this method's frame and goes on as the
// same pointer of the same type.
template <class F, class... T>
decltype(auto) Traced(const char* className, const char* methodName, F&& body,
                      const TraceArg<T>&... args) {
    try {
        return body();
    } catch (KoException* e) {
        Frame(e, className, methodName, args...);
        throw;
    }
}

}  // namespace korva

// The kinds the factory makes, complete for a caller that throws or catches what it hands
// out (each includes this header, whose declarations are all above).
#include "korva/db/ko_database_exception.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_socket_exception.h"
#include "korva/services/ko_task.h"
