/*
 * Opens, connects and closes client sockets. The shorter Connect overloads fill in default
 * arguments and end in the six-argument one, which drops a held socket and lets Init open and
 * connect the next. The inherited handle is the state they share: 0 means nothing is open, and a
 * Connect that throws leaves it at 0. Connecting and transfers run inside a trace wrapper, so one
 * short Connect shows up as several nested trace entries.
 */
#include "korva/net/ko_socket_client.h"

#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket_client_internal.h"
#include "korva/os/os_socket.h"

using korva::Arg;

namespace os = korva::os;

const KoInt64 KoSocketClient::Type = 0x8310007;
const KoInt32 KoSocketClient::DefaultTimeout = 60000;

namespace {

KoSocketException* SocketError(KoInt64 code, KoInt64 systemError = 0) {
    // A system error of 0 selects the factory call without one, so the exception then carries the
    // code alone.
    return systemError ? KoExceptionFactory::CreateSocketException(code, systemError)
                       : KoExceptionFactory::CreateSocketException(code);
}

// The address as text for a trace ("<NULL>" for none).
struct AddressText {
    explicit AddressText(KoIPAddress* a) : text(a ? a->ToString() : nullptr) {}
    // The text is held until the traced call has returned or thrown, and is given back on both
    // ways out.
    ~AddressText() {
        if (text) KoIPAddress::Recycle(&text);
    }
    KoString* text;
};

}  // namespace

KoInt64 korva::OpenSocket(KoUInt64 protocol, KoInt32 sendTimeout, KoInt32 recvTimeout,
                          bool blocking, bool withSystemError) {
    using C = KoSocketExceptionCode;
    if (protocol != KoSocketProtocol::TCP && protocol != KoSocketProtocol::UDP)
        throw SocketError(C::SocketErrorInvalidSocket);
    KoInt64 handle = 0;
    int rc = os::SocketOpen(protocol == KoSocketProtocol::UDP, &handle);
    // Without withSystemError the errno value is replaced by 0 here, which makes SocketError build
    // the plain exception for the code.
    if (rc != 0) throw SocketError(C::SocketErrorInvalidSocket, withSystemError ? rc : 0);
    rc = os::SocketSetBlocking(handle, blocking);
    if (rc != 0) {
        // The handle has not reached the caller yet, so nobody else could close it once the
        // exception leaves.
        os::SocketClose(handle);
        throw SocketError(C::SocketErrorOnOperation, withSystemError ? rc : 0);
    }
    os::SocketSetSendTimeout(handle, sendTimeout);
    os::SocketSetRecvTimeout(handle, recvTimeout);
    return handle;
}

KoSocketClient::KoSocketClient() = default;

KoSocketClient::~KoSocketClient() {
    // In a destructor the virtual call resolves to this class's Close. The base destructor closes
    // nothing, so without this call the socket would stay open.
    if (handle != 0) Close();
}

KoInt64 KoSocketClient::Send(void* buffer, KoInt64 size) {
    // The qualified call reaches the base class's transfer; an unqualified one would enter this
    // override again without end. The trace gets 0 in place of the buffer pointer.
    return korva::Traced(
        "KoSocketClient", "Send", [&] { return KoSocket::Send(buffer, size); },
        Arg("KoPBuf", KoInt64(0)), Arg("KoInt64", size));
}

KoInt64 KoSocketClient::Recv(void* buffer, KoInt64 size) {
    return korva::Traced(
        "KoSocketClient", "Recv", [&] { return KoSocket::Recv(buffer, size); },
        Arg("KoPBuf", KoInt64(0)), Arg("KoInt64", size));
}

void KoSocketClient::Close() {
    os::SocketClose(handle);
    // The zero makes the destructor and the next Connect skip another close, which could hit an
    // unrelated descriptor that has since received the same number.
    handle = 0;
}

KoInt64 KoSocketClient::GetHandle() { return handle; }

void KoSocketClient::Connect(KoIPAddress* address, KoUInt16 port, KoInt32 sendTimeout,
                             KoInt32 recvTimeout, bool blocking, KoUInt64 protocol) {
    AddressText text(address);
    korva::Traced(
        "KoSocketClient", "Connect",
        [&] {
            // Init overwrites the handle, so the earlier socket must be closed first or its handle
            // would be lost. If the new connection then fails, the earlier one is gone as well.
            if (handle != 0) Close();
            Init(address, port, sendTimeout, recvTimeout, blocking, protocol);
        },
        Arg("KoIPAddress*", text.text), Arg("KoUInt16", port), Arg("KoInt32", sendTimeout),
        Arg("KoInt32", recvTimeout), Arg("KoBool", blocking), Arg("KoUInt64", protocol));
}

void KoSocketClient::Connect(KoIPAddress* address, KoUInt16 port, KoInt32 sendTimeout,
                             KoInt32 recvTimeout, bool blocking) {
    AddressText text(address);
    korva::Traced(
        "KoSocketClient", "Connect",
        [&] { Connect(address, port, sendTimeout, recvTimeout, blocking, KoSocketProtocol::TCP); },
        Arg("KoIPAddress*", text.text), Arg("KoUInt16", port), Arg("KoInt32", sendTimeout),
        Arg("KoInt32", recvTimeout), Arg("KoBool", blocking));
}

void KoSocketClient::Connect(KoIPAddress* address) {
    AddressText text(address);
    korva::Traced(
        "KoSocketClient", "Connect",
        [&] {
            // A null address is not rejected here: it gives port 0, and Init turns it into the
            // address value 0.
            KoUInt16 port = address ? address->GetThePort() : 0;
            Connect(address, port, DefaultTimeout, DefaultTimeout, true, KoSocketProtocol::TCP);
        },
        Arg("KoIPAddress*", text.text));
}

void KoSocketClient::Connect(KoIPAddress* address, KoUInt16 port) {
    AddressText text(address);
    korva::Traced(
        "KoSocketClient", "Connect",
        [&] {
            Connect(address, port, DefaultTimeout, DefaultTimeout, true, KoSocketProtocol::TCP);
        },
        Arg("KoIPAddress*", text.text), Arg("KoUInt16", port));
}

void KoSocketClient::Init(KoIPAddress* address, KoUInt16 port, KoInt32 sendTimeout,
                          KoInt32 recvTimeout, bool blocking, KoUInt64 protocol) {
    AddressText text(address);
    korva::Traced(
        "KoSocketClient", "Init",
        [&] {
            // When OpenSocket throws, the assignment does not happen and the handle keeps the 0 it
            // had.
            handle = korva::OpenSocket(protocol, sendTimeout, recvTimeout, blocking, false);
            // A UDP socket is complete at this point; the address and port arguments go unused for
            // it.
            if (protocol != KoSocketProtocol::TCP) return;
            KoUInt32 value = address ? address->GetValue() : 0;
            if (os::SocketConnect(handle, value, port) != 0) {
                Close();
                throw SocketError(KoSocketExceptionCode::SocketConnectFailed);
            }
        },
        Arg("KoIPAddress*", text.text), Arg("KoUInt16", port), Arg("KoInt32", sendTimeout),
        Arg("KoInt32", recvTimeout), Arg("KoBool", blocking), Arg("KoUInt64", protocol));
}

void KoSocketClient::SetTimeout(KoInt64 milliseconds) {
    // The casts keep the low 32 bits: 4294972296, which is 2^32 + 5000, sets 5000 ms.
    auto ms = static_cast<KoInt32>(static_cast<KoUInt32>(static_cast<KoUInt64>(milliseconds)));
    os::SocketSetSendTimeout(handle, ms);
    os::SocketSetRecvTimeout(handle, ms);
}

KoInt64 KoSocketClient::GetType() const { return Type; }
