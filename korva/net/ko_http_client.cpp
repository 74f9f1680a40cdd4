#include "korva/net/ko_http_client.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_http_client_internal.h"
#include "korva/net/ko_http_context_internal.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_header.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_ip_address.h"
#include "korva/net/ko_socket_client.h"
#include "korva/net/ko_url.h"
#include "korva/os/os_abort_wake.h"
#include "korva/os/os_process.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_thread.h"

using korva::Arg;
using korva::StringHold;

const KoInt64 KoHttpClient::Type = 0x831001c;

namespace {

constexpr KoInt64 ReadSize = korva::HttpReadSize;
constexpr KoInt64 HeadLimit = korva::HttpAnswerHeadLimit;
constexpr KoInt64 ChunkLineMax = 256;
constexpr KoUInt64 ChunkSizeMax = 0x1000000;
constexpr KoInt64 Pauses[] = {1000, 3000, 5000};
constexpr int Attempts = 4;

// Ends at the abort, and at the stop of the request that pauses.
void RealPause(KoInt64 ms) {
    if (korva::os::ThreadStopWake() < 0)
        korva::SleepUnlessAborted(static_cast<KoInt32>(ms));
    else
        korva::os::PollOrAbort(nullptr, 0, static_cast<KoInt32>(ms), true);
}
std::atomic<korva::HttpRetryPause> retryPause{&RealPause};

// A stop's descriptor on the calling thread for one call, so that its waits end at Stop.
class StopScope {
public:
    explicit StopScope(int wake) : set(wake >= 0) {
        if (set) before = korva::os::SetThreadStopWake(wake);
    }
    ~StopScope() {
        if (set) korva::os::SetThreadStopWake(before);
    }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const bool set;
    int before = -1;
};

KoException* StoppedError() {
    return KoExceptionFactory::CreateException(u"Request stopped",
                                               KoExceptionCode::OperationFailed);
}

KoHttpException* HttpError(KoInt64 code) { return KoExceptionFactory::CreateHttpException(code); }

// The source bytes of a request, for traces.
korva::TraceArg<korva::TraceBytes> RequestArg(const char* type, KoHttpRequest* request) {
    KoData* s = request ? request->GetSource() : nullptr;
    return korva::ArgBytes(type, s ? s->GetPointer() : nullptr, s ? s->GetSize() : 0);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The status code at the start of the status text ("204 No Content"), 0 when none.
KoInt64 StatusCode(KoString* status) {
    KoInt64 code = 0;
    const KoWChar* s = status->GetPointer();
    for (KoInt64 i = 0; i < status->GetLength() && s[i] >= u'0' && s[i] <= u'9' && i < 4; i++)
        code = code * 10 + (s[i] - u'0');
    return code;
}

// A Content-Length value: decimal digits only, else the response is refused.
KoInt64 ContentLength(KoString* value) {
    StringHold v(value->Trim());
    const KoWChar* s = v->GetPointer();
    KoInt64 n = v->GetLength();
    if (n == 0 || n > 18) throw HttpError(KoHttpExceptionCode::BadResponseData);
    KoInt64 length = 0;
    for (KoInt64 i = 0; i < n; i++) {
        if (s[i] < u'0' || s[i] > u'9') throw HttpError(KoHttpExceptionCode::BadResponseData);
        length = length * 10 + (s[i] - u'0');
    }
    return length;
}

// Decodes chunks from `in` starting at `at`; appends their data to `body`. Returns true
// once the last chunk and the trailer section after it have arrived; false when more
// bytes are needed. A size line that is no size throws ChunkBadSize.
bool DecodeChunks(const std::string& in, std::size_t& at, std::string& body) {
    for (;;) {
        std::size_t lineEnd = in.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            if (in.size() - at >= ChunkLineMax) throw HttpError(KoHttpExceptionCode::ChunkBadSize);
            return false;
        }
        if (lineEnd - at >= ChunkLineMax || !IsHex(in[at]))
            throw HttpError(KoHttpExceptionCode::ChunkBadSize);
        KoUInt64 size = 0;
        std::size_t i = at;
        for (; i < lineEnd && IsHex(in[i]); i++) {
            char c = in[i];
            size = size * 16 + static_cast<KoUInt64>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            if (size > ChunkSizeMax) throw HttpError(KoHttpExceptionCode::ChunkBadSize);
        }
        // Only blanks or a chunk extension may follow the digits.
        if (i < lineEnd && in[i] != ';' && in[i] != ' ' && in[i] != '\t')
            throw HttpError(KoHttpExceptionCode::ChunkBadSize);
        if (size == 0) {
            // The trailer section ends with an empty line; it is consumed so that nothing
            // of this response is left for the next one.
            std::size_t end = in.find("\r\n\r\n", lineEnd);
            if (end == std::string::npos) {
                if (static_cast<KoInt64>(in.size() - lineEnd) > HeadLimit + 3)
                    throw HttpError(KoHttpExceptionCode::BadResponseData);
                return false;
            }
            if (static_cast<KoInt64>(end - lineEnd) > HeadLimit)
                throw HttpError(KoHttpExceptionCode::BadResponseData);
            at = end + 4;
            return true;
        }
        std::size_t dataStart = lineEnd + 2;
        if (in.size() < dataStart + size + 2) return false;
        if (in.compare(dataStart + size, 2, "\r\n") != 0)
            throw HttpError(KoHttpExceptionCode::ChunkBadSize);
        body.append(in, dataStart, size);
        at = dataStart + size + 2;
    }
}

// The position of the empty line that ends the head at the start of `in`, reading more as
// needed. Each search goes on from where the last one ended. A head whose end does not begin
// within `allowed` bytes is refused, however its bytes arrive.
template <class ReadMore>
KoInt64 NextHeadEnd(ReadMore& readMore, std::string& in, KoInt64 allowed) {
    std::size_t searched = 0;
    for (;;) {
        if (allowed < 0) throw HttpError(KoHttpExceptionCode::BadResponseData);
        if (in.size() > searched) {
            KoInt64 p = korva::FindHeadEnd(reinterpret_cast<const KoByte*>(in.data()) + searched,
                                           static_cast<KoInt64>(in.size() - searched));
            if (p >= 0) {
                p += static_cast<KoInt64>(searched);
                if (p > allowed) throw HttpError(KoHttpExceptionCode::BadResponseData);
                return p;
            }
            // An end may begin in the last three bytes and end in the next read.
            searched = in.size() < 3 ? 0 : in.size() - 3;
            if (static_cast<KoInt64>(in.size()) > allowed + 3)
                throw HttpError(KoHttpExceptionCode::BadResponseData);
        }
        if (!readMore()) throw HttpError(KoHttpExceptionCode::BadResponseData);
    }
}

}  // namespace

korva::HttpRetryPause korva::SetHttpRetryPause(HttpRetryPause p) {
    return retryPause.exchange(p ? p : &RealPause);
}

void korva::ReadHttpResponse(const HttpRecv& recv, bool noBodyRequest, KoHttpResponse* response,
                             char* buffer) {
    // Not zeroed: only what a read delivers is looked at.
    std::unique_ptr<char[]> own;
    if (!buffer) {
        own.reset(new char[static_cast<std::size_t>(ReadSize)]);
        buffer = own.get();
    }
    std::string in;
    auto readMore = [&] {
        KoInt64 n = recv(buffer, ReadSize);
        if (n <= 0) return false;
        in.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    // The head, after any interim answers: each is dropped from the input, and all of them
    // together with the final head stay within the limit.
    KoInt64 allowed = HeadLimit;
    KoInt64 headEnd = -1;
    KoInt64 code = 0;
    for (;;) {
        headEnd = NextHeadEnd(readMore, in, allowed);
        KoData head(in.data(), headEnd + 4);
        response->Set(&head);
        if (response->GetStatus()->GetLength() == 0 || headEnd == 0)
            throw HttpError(KoHttpExceptionCode::BadResponseData);
        code = StatusCode(response->GetStatus());
        if (code < 100 || code >= 200 || code == 101) break;
        allowed -= headEnd + 4;
        in.erase(0, static_cast<std::size_t>(headEnd + 4));
    }
    std::size_t at = static_cast<std::size_t>(headEnd + 4);

    if (noBodyRequest || (code >= 100 && code < 200) || code == 204 || code == 304) {
        response->GetContent()->Clear();
        return;
    }
    KoHttpHeader* coding = response->GetHeader(u"Transfer-Encoding");
    if (coding && coding->GetValue()->EndWith(u"chunked", true)) {
        std::string body;
        while (!DecodeChunks(in, at, body))
            if (!readMore()) throw HttpError(KoHttpExceptionCode::BadResponseData);
        response->SetContent(body.data(), static_cast<KoInt64>(body.size()));
        return;
    }
    if (KoHttpHeader* length = response->GetHeader(u"Content-Length")) {
        KoInt64 want = ContentLength(length->GetValue());
        while (static_cast<KoInt64>(in.size() - at) < want)
            if (!readMore()) throw HttpError(KoHttpExceptionCode::BadResponseData);
        // Bytes past the length belong to nothing: the client sends one request at a time.
        response->GetContent()->Set(in.data() + at, want);
        return;
    }
    // Neither length nor chunks: the body ends where the peer closes.
    for (;;) {
        try {
            if (!readMore()) break;
        } catch (KoSocketException* e) {
            if (e->GetCode() != KoSocketExceptionCode::SocketErrorConnectionClose) throw;
            KoExceptionFactory::Recycle(&e);
            break;
        }
    }
    response->GetContent()->Set(in.data() + at, static_cast<KoInt64>(in.size() - at));
}

KoHttpStop::KoHttpStop() : wake(korva::os::StopWakeOpen()) {}

KoHttpStop::~KoHttpStop() { korva::os::StopWakeClose(wake); }

void KoHttpStop::Stop() {
    stopped = true;
    korva::os::StopWakeSet(wake);
}

bool KoHttpStop::IsStopped() const { return stopped; }

KoHttpClient::KoHttpClient() : lock(new KoCriticalSection()), socketLock(new KoCriticalSection()) {}

KoHttpClient::~KoHttpClient() {
    status |= KoHttpClientStatus::Disposing;
    DropSocket();
    delete remoteAddress;
    delete socketLock;
    delete lock;
}

void KoHttpClient::Connect(KoIPAddress* address, KoUInt16 p) {
    KoLockGuard<KoCriticalSection> g(lock);
    StopScope scope(tries.stop ? tries.stop->wake : -1);
    DropSocket();
    status &= ~KoHttpClientStatus::Connected;
    if (IsStopped()) throw StoppedError();
    try {
        TakeSocket(CreateSocket(address, p));
    } catch (KoException* e) {
        throw AsStopped(e);
    }
    KoIPAddress* copy = new KoIPAddress(address);
    delete remoteAddress;
    remoteAddress = copy;
    port = p;
    status |= KoHttpClientStatus::Connected;
}

KoHttpResponse* KoHttpClient::Request(KoHttpRequest* request) {
    auto frame = [&](KoException* e) {
        return korva::Frame(e, "KoHttpClient", "Request", RequestArg("KoHttpRequest", request));
    };
    if (!remoteAddress) throw frame(HttpError(KoHttpExceptionCode::Unconnected));
    if (request && request->GetUrl()->GetProtocol()->Equals(u"https", true))
        throw frame(HttpError(KoHttpExceptionCode::UrlError));
    KoLockGuard<KoCriticalSection> g(lock);
    StopScope scope(tries.stop ? tries.stop->wake : -1);
    // A request of a forked child on its parent's connection would go on the parent's stream.
    if (socket && socketProcess != korva::os::CurrentProcessId()) Close();
    auto fail = [&](KoException* e) {
        Close();
        status &= ~KoHttpClientStatus::Working;
        return frame(AsStopped(e));
    };
    // A connection that fails before the first attempt is no attempt.
    if (!(status & KoHttpClientStatus::Connected)) {
        try {
            Reconnect();
        } catch (KoException* e) {
            throw frame(AsStopped(e));
        }
    }
    status |= KoHttpClientStatus::Working;
    for (int attempt = 1;; attempt++) {
        if (IsStopped()) throw fail(StoppedError());
        sentOnNew = false;
        try {
            if (attempt > 1 || !(status & KoHttpClientStatus::Connected)) Reconnect();
            KoHttpResponse* response = SendRequest(request);
            status &= ~KoHttpClientStatus::Working;
            return response;
        } catch (KoException* e) {
            errorCount++;
            // At the abort or the stop the failure is the last: nothing waits or tries
            // again; nor after a request the peer may have, when it is not to go twice.
            if (attempt == Attempts || KoThread::IsThreadsAbort() || IsStopped() ||
                (sentOnNew && !tries.resendWritten))
                throw fail(e);
            retryPause.load()(Pauses[attempt - 1]);
            if (IsStopped()) throw fail(e);
            KoExceptionFactory::Recycle(&e);
        }
    }
}

KoHttpResponse* KoHttpClient::SendRequest(KoHttpRequest* request) {
    return korva::Traced(
        "KoHttpClient", "SendRequest",
        [&] {
            if (!socket || !request) throw HttpError(KoHttpExceptionCode::Unconnected);
            {
                korva::DataHold bytes(request->ToData());
                socket->Send(bytes->GetPointer(), bytes->GetSize());
            }
            sentOnNew = socketUses++ == 0;
            KoHttpResponse* response = KoHttpFactory::CreateResponse();
            try {
                KoSocketClient* s = socket;
                // One read buffer per client, kept between requests: the client runs
                // one request at a time, and a fresh 128 KiB per request cost more than
                // the exchange itself.
                if (!readBuffer) readBuffer.reset(new char[static_cast<std::size_t>(ReadSize)]);
                korva::ReadHttpResponse([s](void* b, KoInt64 n) { return s->Recv(b, n); },
                                        request->GetMethod()->Equals(u"HEAD", true), response,
                                        readBuffer.get());
            } catch (...) {
                KoHttpFactory::Recycle(&response);
                throw;
            }
            return response;
        },
        RequestArg("KoHttpRequest*", request));
}

void KoHttpClient::SetTimeout(KoInt32 ms) {
    // Stored first: a connection put in place after this lock takes it in TakeSocket.
    timeout = ms;
    KoLockGuard<KoCriticalSection> g(socketLock);
    if (socket && socketProcess == korva::os::CurrentProcessId()) socket->SetTimeout(ms);
}

void KoHttpClient::SetTries(const KoHttpTries& t) {
    KoLockGuard<KoCriticalSection> g(lock);
    tries = t;
}

void KoHttpClient::TakeSocket(KoSocketClient* made) {
    KoLockGuard<KoCriticalSection> g(socketLock);
    socket = made;
    socketProcess = korva::os::CurrentProcessId();
    socketUses = 0;
    // A SetTimeout while it was made reached the connection before it.
    socket->SetTimeout(timeout);
}

void KoHttpClient::DropSocket() {
    KoSocketClient* old = nullptr;
    {
        KoLockGuard<KoCriticalSection> g(socketLock);
        std::swap(old, socket);
    }
    if (!old) return;
    old->Close();
    SocketRecycle(&old);
}

bool KoHttpClient::IsStopped() const { return tries.stop && tries.stop->IsStopped(); }

KoException* KoHttpClient::AsStopped(KoException* e) const {
    if (!IsStopped()) return e;
    KoExceptionFactory::Recycle(&e);
    return StoppedError();
}

KoInt64 KoHttpClient::GetRemoteAddress() { return remoteAddress ? remoteAddress->GetValue() : 0; }
KoUInt16 KoHttpClient::GetPort() { return port; }
bool KoHttpClient::IsWorking() { return (status & KoHttpClientStatus::Working) != 0; }

void KoHttpClient::WorkNow() {
    KoLockGuard<KoCriticalSection> g(lock);
    status |= KoHttpClientStatus::Working;
}

KoInt64 KoHttpClient::GetErrorCount() { return errorCount; }

void KoHttpClient::Recycle(KoHttpResponse** response) { KoHttpFactory::Recycle(response); }

KoSocketClient* KoHttpClient::CreateSocket(KoIPAddress* address, KoUInt16 p) {
    KoSocketClient* s = new KoSocketClient();
    try {
        s->Connect(address, p, timeout, timeout, true);
    } catch (KoException* e) {
        SocketRecycle(&s);
        StringHold text(address ? address->ToString() : nullptr);
        throw korva::Frame(e, "KoHttpClient", "CreateSocket", Arg("KoIPAddress", text.get()),
                           Arg("KoUInt16", p));
    }
    return s;
}

void KoHttpClient::SocketRecycle(KoSocketClient** s) {
    if (!s || !*s) return KorvaAssert(false);
    delete *s;
    *s = nullptr;
}

void KoHttpClient::Reconnect() {
    if (!remoteAddress)
        throw korva::Frame(HttpError(KoHttpExceptionCode::Unconnected), "KoHttpClient",
                           "Reconnect");
    DropSocket();
    status &= ~KoHttpClientStatus::Connected;
    TakeSocket(CreateSocket(remoteAddress, port));
    status |= KoHttpClientStatus::Connected;
}

void KoHttpClient::Close() {
    if (!socket) return;
    status &= ~(KoHttpClientStatus::Working | KoHttpClientStatus::Connected);
    DropSocket();
}

KoInt64 KoHttpClient::GetType() const { return Type; }
