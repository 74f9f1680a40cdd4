/*
 * Sends and receives bytes over a system socket handle and turns system errors into socket
 * exceptions, thrown as pointers. The object's Send and Recv check the size and the handle, then
 * pass the work to the static overloads, which make the system calls. Send goes on until the whole
 * buffer is taken, while Recv returns after one successful call. A handle of 0 means that no
 * socket is open.
 */
#include "korva/net/ko_socket.h"

#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket_internal.h"
#include "korva/os/os_socket.h"
#include "korva/os/os_system.h"

using korva::Arg;
using korva::ArgBytes;
using korva::os::SocketFailure;

namespace os = korva::os;

const KoInt64 KoSocket::Type = 0x8310006;
// In milliseconds and shared by all sockets; Send holds its retries for buffer space against it.
KoInt32 KoSocket::Timeout = 2000;

namespace {

// The most that Send offers the system at once: 10000 bytes go out as 4096, 4096 and 1808 when
// each piece is taken whole.
constexpr KoInt64 Piece = 4096;
constexpr int RefusalsBetweenClockReads = 255;

KoSocketException* SocketError(KoInt64 code) {
    return KoExceptionFactory::CreateSocketException(code);
}

}  // namespace

// Returns the exception for the caller to throw. The handle must still be open, since its blocking
// mode decides what "would block" means; on a non-blocking socket that error ends up as
// SystemError.
KoSocketException* korva::TransferError(KoInt64 handle, int error) {
    SocketFailure kind = os::ClassifySocketError(error);
    // A blocking socket only reports "would block" when its time-out ran out.
    if (kind == SocketFailure::WouldBlock && os::SocketIsBlocking(handle))
        return SocketError(KoSocketExceptionCode::SocketErrorTimeout);
    // The derived struct only makes the member reachable from this free function; no object of it
    // is created.
    struct Exposed : KoSocket {
        using KoSocket::SysErrCodeToException;
    };
    return Exposed::SysErrCodeToException(error);
}

KoSocket::KoSocket() : address(new KoIPAddress()) { address->SetDisposable(GetObjectID(), false); }
KoSocket::KoSocket(KoInt64 h) : KoSocket() { handle = h; }

// The mark set in the constructor is lifted with the same object ID before the address is deleted.
// The handle stays open, as only Close gives it back to the system.
KoSocket::~KoSocket() {
    address->SetDisposable(GetObjectID(), true);
    delete address;
}

// A negative size throws even without an open handle, because it is checked first; a handle of 0
// then gives -1 instead of an exception. Exceptions from the static overload get a frame for this
// call and are rethrown as the same pointer.
KoInt64 KoSocket::Send(void* buffer, KoInt64 size) {
    auto frame = [&](KoException* e) {
        return korva::Frame(e, "KoSocket", "Send", ArgBytes("KoPBuf", buffer, size < 0 ? 0 : size),
                            Arg("KoInt64", size));
    };
    if (size < 0)
        throw frame(KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange));
    if (handle == 0) return -1;
    try {
        return Send(handle, buffer, size);
    } catch (KoException* e) {
        frame(e);
        throw;
    }
}

KoInt64 KoSocket::Recv(void* buffer, KoInt64 size) {
    auto frame = [&](KoException* e) {
        return korva::Frame(e, "KoSocket", "Recv", Arg("KoPBuf", KoInt64(0)), Arg("KoInt64", size));
    };
    if (size < 0)
        throw frame(KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange));
    if (handle == 0) return -1;
    try {
        return Recv(handle, buffer, size);
    } catch (KoException* e) {
        frame(e);
        throw;
    }
}

// Clearing the handle makes a second Close do nothing and lets later calls of the object's Send
// and Recv return -1.
void KoSocket::Close() {
    if (handle == 0) return;
    os::SocketClose(handle);
    handle = 0;
}

KoIPAddress* KoSocket::GetIPAddress() { return address; }
KoInt64 KoSocket::GetHandle() { return handle; }
// The earlier handle is not closed; call Close first if nothing else holds it.
void KoSocket::SetHandle(KoInt64 h) { handle = h; }

// For a positive size the result is always the full size, since anything less ends in an
// exception. Size 0 returns before the buffer or handle is touched.
KoInt64 KoSocket::Send(KoInt64 h, const void* buffer, KoInt64 size) {
    if (size == 0) return 0;
    return korva::Traced(
        "KoSocket", "Send",
        [&]() -> KoInt64 {
            const KoByte* at = static_cast<const KoByte*>(buffer);
            const KoByte* end = at + size;
            KoInt64 start = os::MonotonicMs();
            int refusals = RefusalsBetweenClockReads;
            KoInt64 sent = 0;
            while (at < end) {
                KoInt64 n = end - at < Piece ? end - at : Piece;
                int error = 0;
                KoInt64 rc = os::SocketSend(h, at, n, &error);
                if (rc > 0) {
                    // The system may take less than the piece offered, so the next round starts at
                    // the first byte not yet taken.
                    sent += rc;
                    at += rc;
                    continue;
                }
                if (rc == 0) throw SocketError(KoSocketExceptionCode::SocketErrorConnectionClose);
                if (os::ClassifySocketError(error) != SocketFailure::NoBuffers)
                    throw korva::TransferError(h, error);
                // No buffer space: retry at once, and look at the clock now and then.
                if (--refusals > 0) continue;
                // Reached on every 255th refusal. The time counts from the start of the call, sent
                // pieces included: with a Timeout of 2000, 2000 ms still goes on and 2001 throws.
                if (os::MonotonicMs() - start > Timeout)
                    throw SocketError(KoSocketExceptionCode::SocketErrorTimeout);
                refusals = RefusalsBetweenClockReads;
            }
            return sent;
        },
        Arg("KoIntPtr", h), ArgBytes("KoPBuf", buffer, size), Arg("KoInt64", size));
}

// May return fewer bytes than asked for, so a caller that needs an exact count must loop.
KoInt64 KoSocket::Recv(KoInt64 h, void* buffer, KoInt64 size) {
    if (size == 0) return 0;
    return korva::Traced(
        "KoSocket", "Recv",
        [&]() -> KoInt64 {
            // A negative size would reach the system as a huge count and let it write
            // past the buffer.
            if (size < 0)
                throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
            // One call carries what a 32-bit count can say.
            KoInt64 n = size > 0x7FFFFFFF ? 0x7FFFFFFF : size;
            int error = 0;
            KoInt64 rc = os::SocketRecv(h, buffer, n, &error);
            if (rc > 0) return rc;
            // Size 0 has already returned above, so a count of 0 here means that the peer has
            // closed its side.
            if (rc == 0) throw SocketError(KoSocketExceptionCode::SocketErrorConnectionClose);
            throw korva::TransferError(h, error);
        },
        Arg("KoIntPtr", h), Arg("KoPBuf", KoInt64(0)), Arg("KoInt64", size));
}

KoSocketException* KoSocket::SysErrCodeToException(KoInt32 systemError) {
    using C = KoSocketExceptionCode;
    switch (os::ClassifySocketError(systemError)) {
        case SocketFailure::NotSocket:
        case SocketFailure::NotConnected:
            return SocketError(C::SocketErrorNotConnect);
        case SocketFailure::NetReset:
        case SocketFailure::Reset:
            return SocketError(C::SocketConnectReset);
        case SocketFailure::Aborted:
            return SocketError(C::SocketConnectAborted);
        case SocketFailure::Shutdown:
            return SocketError(C::SocketErrorConnectionClose);
        case SocketFailure::TimedOut:
            return SocketError(C::SocketErrorTimeout);
        case SocketFailure::Refused:
            return SocketError(C::SocketConnectRefused);
        // Kinds without a case, such as WouldBlock and NoBuffers, become SystemError, which
        // carries the system's own number.
        default:
            break;
    }
    return KoExceptionFactory::CreateSocketException(C::SystemError, systemError);
}

KoInt64 KoSocket::GetType() const { return Type; }

void SocketsStartup() {}
void SocketsCleanup() {}
