/*
 * Opens a bound server socket during construction and hands accepted connections to sockets
 * supplied by the caller. The constructors all run Init, which opens, binds, listens for TCP and
 * last records the port. The handle is the state that later calls depend on, with 0 meaning
 * closed.
 */
#include "korva/net/ko_socket_server.h"

#include "korva/core/ko_exception.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket.h"
#include "korva/net/ko_socket_client.h"
#include "korva/net/ko_socket_client_internal.h"
#include "korva/os/os_socket.h"

namespace os = korva::os;

const KoInt64 KoSocketServer::Type = 0x8310008;

KoSocketServer::KoSocketServer(KoUInt16 p) {
    Init(p, 60000, 60000, true, 511, KoSocketProtocol::TCP);
}

KoSocketServer::KoSocketServer(KoUInt16 p, KoInt32 sendTimeout, KoInt32 recvTimeout, bool blocking,
                               KoInt32 backlog) {
    Init(p, sendTimeout, recvTimeout, blocking, backlog, KoSocketProtocol::TCP);
}

KoSocketServer::KoSocketServer(KoUInt16 p, KoInt32 sendTimeout, KoInt32 recvTimeout, bool blocking,
                               KoInt32 backlog, KoUInt64 protocol) {
    Init(p, sendTimeout, recvTimeout, blocking, backlog, protocol);
}

KoSocketServer::~KoSocketServer() { CloseServer(); }

void KoSocketServer::Init(KoUInt16 p, KoInt32 sendTimeout, KoInt32 recvTimeout, bool blocking,
                          KoInt32 backlog, KoUInt64 protocol) {
    // The last argument asks for the errno value in the exceptions, which the client leaves out.
    handle = korva::OpenSocket(protocol, sendTimeout, recvTimeout, blocking, true);
    // A datagram port belongs to one endpoint: a second one on it must fail to bind.
    int rc = os::SocketBind(handle, p, protocol == KoSocketProtocol::TCP);
    if (rc != 0) {
        // The destructor does not run for an object whose constructor throws, so the socket must
        // be closed here.
        CloseServer();
        throw KoExceptionFactory::CreateSocketException(KoSocketExceptionCode::SocketBindFailed,
                                                        rc);
    }
    // Listening applies to connections only, so the backlog is unused for UDP.
    if (protocol == KoSocketProtocol::TCP) os::SocketListen(handle, backlog);
    // Port 0 binds any free port; keep the one the system chose.
    port = p != 0 ? p : os::SocketLocalPort(handle);
}

void KoSocketServer::Accept(KoSocket* target) {
    // Returning before the accept leaves a waiting connection in the queue for a later call.
    if (!target) return;
    KoInt64 accepted = 0;
    KoUInt32 address = 0;
    KoUInt16 peerPort = 0;
    // The results go to locals first, so the target is touched only once a connection exists.
    if (os::SocketAccept(handle, &accepted, &address, &peerPort) != 0) return;
    target->SetHandle(accepted);
    target->GetIPAddress()->SetValue(address);
    target->GetIPAddress()->SetThePort(peerPort);
}

KoInt64 KoSocketServer::GetHandle() { return handle; }
KoUInt16 KoSocketServer::GetPort() { return port; }

void KoSocketServer::CloseServer() {
    // The check lets the destructor follow an explicit CloseServer without closing a descriptor
    // number the system may have given out again. The port is not reset, so GetPort still reports
    // the last one.
    if (handle == 0) return;
    os::SocketClose(handle);
    handle = 0;
}

KoInt64 KoSocketServer::GetType() const { return Type; }
