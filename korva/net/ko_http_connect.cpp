/*
 * Rebuilds HTTP requests from the bytes a server's connection receives, and keeps the live
 * connections in a list searchable by client ID. AppendRequestData places each chunk by its stream
 * offset in one cache, and TryComplete looks there for a whole head, reads the body's length from
 * it and fills the connection's single request object. When a request is handed out, recvLock
 * stays held until Recycle takes that request back, so no further bytes are appended while it is
 * being answered. The collection counts uses on each record, and PopFreeConnect reads those counts
 * and the records' time fields to choose one to drop.
 */
#include "korva/net/ko_http_connect.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_pooled_internal.h"
#include "korva/korva.h"
#include "korva/net/ko_http_connect_internal.h"
#include "korva/net/ko_http_context.h"
#include "korva/net/ko_http_context_internal.h"
#include "korva/net/ko_http_exception.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_ip_address.h"

const KoInt64 KoHttpConnect::Type = 0x831001a;
static_assert(korva::HttpPooledBufferMax == 2 * KoHttpConnect::ReceiveBufferSize);
const KoInt64 KoHttpConnectCollection::Type = 0x831001b;

namespace {

KoInt64 Now() { return KoEnvironment::GetTickCount(); }

// A tick as a local timestamp, for the request's time fields.
KoInt64 TickToTimestamp(KoInt64 tick) {
    // Zero marks a time that was never set and stays zero; otherwise the tick's age is taken off
    // the current timestamp, so a tick 40 old gives the timestamp of 40 ago.
    if (tick == 0) return 0;
    return KoEnvironment::GetCurrentTimestamp() - (Now() - tick);
}

bool IsLetter(KoByte b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// How many of the last bytes begin a CR LF CR LF (0 to 3).
KoInt64 PartialHeadEnd(const KoByte* b, KoInt64 n) {
    static const KoByte End[] = {'\r', '\n', '\r', '\n'};
    // The longest match is tried first, since a shorter one can match too: bytes closing with CR
    // LF CR give 3, though their last CR alone would give 1. Four is not tried because TryComplete
    // asks only after finding no complete end.
    for (KoInt64 k = n < 3 ? n : 3; k > 0; k--) {
        bool begins = true;
        for (KoInt64 i = 0; i < k && begins; i++) begins = b[n - k + i] == End[i];
        if (begins) return k;
    }
    return 0;
}

// Folds ASCII letters only, so the comparison of header names does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Method, target and version, one blank apart; the method in letters.
bool IsRequestLine(std::string_view line) {
    // In "GET /a HTTP/1.1" the blanks are at 3 and 6, leaving "GET" and "HTTP/1.1". A target with
    // a blank in it, as in "GET /a b HTTP/1.1", leaves "b HTTP/1.1" as the version, which the
    // prefix test refuses.
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos || a == 0) return false;
    std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos || b == a + 1) return false;
    std::string_view method = line.substr(0, a);
    std::string_view version = line.substr(b + 1);
    for (char c : method)
        if (!IsLetter(static_cast<KoByte>(c))) return false;
    if (version.size() < 6 || version.substr(0, 5) != "HTTP/") return false;
    // Control characters, such as a tab, a zero byte or a lone CR or LF, are refused anywhere in
    // the line; bytes of 0x80 and above pass, hence the cast to unsigned.
    for (char c : line)
        if (c == ' ' ? false : static_cast<unsigned char>(c) < 0x21) return false;
    return version.find(' ') == std::string_view::npos;
}

// bodyLength and http10 count only while ok is true; a head without Content-Length leaves the
// length at 0, a request without a body.
struct Framing {
    bool ok = true;
    KoInt64 bodyLength = 0;
    bool http10 = false;  // the request line's version is HTTP/1.0
};

// How long the body is, from the parsed header lines (never from the bytes at large):
// refuses what a peer could frame two ways.
Framing ReadFraming(std::string_view head, bool proxyTrusted) {
    Framing f;
    bool haveLength = false;
    std::size_t at = 0;
    int lineNo = 0;
    while (at <= head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(at, end - at);
        at = end + 2;
        // lineNo is not advanced for a PROXY line, so the line after it is still checked as the
        // request line. From a peer not marked as trusted, such a line makes the whole request
        // bad.
        if (lineNo == 0 && line.size() >= 6 && EqualsNoCase(line.substr(0, 6), "PROXY ")) {
            if (!proxyTrusted) f.ok = false;
            if (!f.ok) return f;
            continue;  // the request line follows
        }
        if (lineNo++ == 0) {
            if (!IsRequestLine(line)) f.ok = false;
            if (!f.ok) return f;
            f.http10 = EqualsNoCase(line.substr(line.rfind(' ') + 1), "HTTP/1.0");
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        // A body is measured by Content-Length alone, so any Transfer-Encoding, whatever its
        // value, refuses the request instead of leaving the body's end open to two readings.
        if (EqualsNoCase(name, "Transfer-Encoding")) {
            f.ok = false;
            return f;
        }
        if (!EqualsNoCase(name, "Content-Length")) continue;
        // Fifteen digits give at most 999999999999999, so neither the sum below nor the total in
        // TryComplete can overflow 64 bits. Leading zeros count towards the fifteen.
        if (value.empty() || value.size() > 15) {
            f.ok = false;
            return f;
        }
        KoInt64 n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') {
                f.ok = false;
                return f;
            }
            n = n * 10 + (c - '0');
        }
        // A repeated length is accepted when the numbers agree ("5" and "05" do) and refused when
        // they differ. A list such as "5, 5" has already failed the digit test.
        if (haveLength && n != f.bodyLength) {
            f.ok = false;
            return f;
        }
        haveLength = true;
        f.bodyLength = n;
    }
    if (lineNo == 0) f.ok = false;  // a PROXY line and nothing after it
    return f;
}

}  // namespace

// ---- KoHttpConnect

KoHttpConnect::KoHttpConnect() : cache(nullptr), request(nullptr), address(nullptr) {
    // Runs while cache is still null, which is why Reset must not touch the cache, the request or
    // the address.
    Reset();
    KoUInt64 id = GetObjectID();
    KoLockGuard g(recvLock);
    try {
        cache = KoDataFactory::CreateData();
        // The mark is set under this object's ID, and Release lifts it with the same ID before it
        // frees the object; the request and the address are handled alike.
        cache->SetDisposable(id, false);
        request = KoHttpFactory::CreateRequest();
        request->SetDisposable(id, false);
        address = new KoIPAddress();
        address->SetDisposable(id, false);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so what was already
        // made is freed here; the pointers start as null so that Release can pass over the rest.
        Release();
        throw;
    }
}

KoHttpConnect::~KoHttpConnect() { Release(); }

void KoHttpConnect::Release() {
    KoUInt64 id = GetObjectID();
    KoLockGuard g(recvLock);
    if (cache) {
        cache->SetDisposable(id, true);
        KoDataFactory::Recycle(&cache);
    }
    if (request) {
        request->SetDisposable(id, true);
        // Release also runs from the destructor, which an exception must not leave, so a failure
        // to recycle the request is dropped here.
        try {
            KoHttpFactory::Recycle(&request);
        } catch (KoException* e) {
            KoExceptionFactory::Recycle(&e);
        }
    }
    if (address) {
        address->SetDisposable(id, true);
        delete address;
        address = nullptr;
    }
    if (KoByte* b = receiveBuffer.exchange(nullptr)) KoMemory::RecycleBuffer(b);
}

KoHttpConnect* KoHttpConnect::NewObject() { return new KoHttpConnect(); }
void KoHttpConnect::DeleteObject(KoHttpConnect* connect) { delete connect; }

KoInt64 KoHttpConnect::GetType() const { return Type; }

// Sets the state for a new connection but leaves the cache's size alone. Clear must have emptied a
// used cache before, since TryComplete waits until the size and the received count agree. The
// locks are taken one after another, never nested, so no lock order arises here.
void KoHttpConnect::Reset() {
    KoInt64 now = Now();
    timeStart = now;
    lastUse = now;
    recvBegin = 0;
    recvEmptyLine = 0;
    requestBegin = 0;
    recvEnded = false;
    sendShutdown = false;
    proxyTrusted = false;
    {
        KoLockGuard g(useLock);
        useCount = 0;
    }
    {
        KoLockGuard g(recvLock);
        received = 0;
        requestStart = 0;
        consumed = 0;
        bytesMoved = 0;
    }
    keepAlive = true;
    requestHttp10 = false;
    headSizeLimit = HttpHeadSizeLimitDefault;
    bodySizeLimit = HttpBodySizeLimitDefault;
    KoLockGuard g(socketLock);
    socketClosed = false;
    socketShut = false;
    socketSendShut = false;
    engineClosed = false;
    engineClosedAt = 0;
    receiveOffset = 0;
}

void KoHttpConnect::Clear() {
    {
        // requestStart goes back to 0 together with the buffer, because the offsets of the next
        // connection's stream are measured from it.
        KoLockGuard g(recvLock);
        BufferReset();
        requestStart = 0;
        address->Set(0u);
        address->SetThePort(0);
        // On the way to the pool, what a large request made the buffers grow goes (the
        // request's with its Clear); a live connection keeps them for its next request.
        korva::GiveBackGrown(cache, korva::HttpPooledBufferMax);
        request->KoHttpContext::Clear();
        handedOut = false;
    }
    lastUse = Now();
    recvBegin = 0;
    recvEmptyLine = 0;
    requestBegin = 0;
    KoLockGuard g(useLock);
    useCount = 0;
}

// Called with recvLock held. It leaves requestStart alone: TryComplete moves that on by the
// request's length, and only Clear and Reset set it to 0.
void KoHttpConnect::BufferReset() {
    cache->NewSize(0);
    received = 0;
    consumed = 0;
}

KoInt64 KoHttpConnect::GetClientID() { return clientId; }

void KoHttpConnect::SetClientID(KoInt64 id) {
    clientId = id;
    KoLockGuard g(recvLock);
    request->SetHandle(id);
}

// Made at the first call: the engine receives into its workers' buffers, and a record
// made for every short connection would otherwise zero 128 KiB it never uses.
KoInt64 KoHttpConnect::GetHandle() {
    KoByte* b = receiveBuffer.load();
    if (b) return reinterpret_cast<KoInt64>(b);
    auto* fresh = static_cast<KoByte*>(KoMemory::CreateBuffer(ReceiveBufferSize));
    if (!fresh) throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    // Two threads may both find no buffer. The one that loses the exchange frees its own and
    // returns the winner's, which the failed exchange has stored in b. The connection keeps
    // ownership until Release.
    if (!receiveBuffer.compare_exchange_strong(b, fresh)) {
        KoMemory::RecycleBuffer(fresh);
        return reinterpret_cast<KoInt64>(b);
    }
    return reinterpret_cast<KoInt64>(fresh);
}

void KoHttpConnect::SetIP(KoUInt32 value, KoUInt16 port) {
    KoLockGuard g(recvLock);
    request->GetClientIP()->Set(value);
    request->GetClientIP()->SetThePort(port);
    address->Set(value);
    address->SetThePort(port);
}

KoIPAddress* KoHttpConnect::GetIP() { return address; }

void KoHttpConnect::InUse() {
    {
        KoLockGuard g(useLock);
        useCount++;
    }
    lastUse = Now();
}

void KoHttpConnect::UseComplete() {
    {
        KoLockGuard g(useLock);
        // An unmatched call, for instance after Clear has zeroed the count, must not take it below
        // zero: IsUseComplete tests for exactly 0, so the record would then look busy while idle.
        if (useCount > 0) useCount--;
    }
    lastUse = Now();
}

bool KoHttpConnect::IsUseComplete() {
    KoLockGuard g(useLock);
    return useCount == 0;
}

KoInt64 KoHttpConnect::GetCacheSize() {
    KoLockGuard g(recvLock);
    return received;
}

KoData* KoHttpConnect::GetCache() {
    // Shown from the current request's first byte, as the caller knows it.
    KoLockGuard g(recvLock);
    // The caller gets the live cache, not a copy, and the lock ends with this call, so a later
    // append may change what it sees.
    Compact();
    return cache;
}

KoInt64 KoHttpConnect::FindFromRequest(const void* bytes, KoInt64 size) {
    KoLockGuard g(recvLock);
    if (!bytes || size <= 0) return cache->Find(bytes, size);
    // The search starts behind the requests already handed out, and the result counts from there:
    // with 300 bytes consumed, a match at byte 320 of the cache gives 20. Nothing is moved for it.
    const KoByte* from = cache->GetPointer() + consumed;
    const KoByte* end = cache->GetPointer() + cache->GetSize();
    const auto* pattern = static_cast<const KoByte*>(bytes);
    const KoByte* at = std::search(from, end, pattern, pattern + size);
    return at == end ? -1 : at - from;
}

void KoHttpConnect::Recycle(KoHttpRequest** r) {
    if (!r || !*r) return KorvaAssert(false);
    // A request that is not this connection's own is left alone, pointer included.
    if (*r != request) return;
    *r = nullptr;
    // Releases the recvLock that AppendRequestData kept. The flag stops a second call from
    // unlocking again, and it is cleared before the unlock because another thread may hand out the
    // next request right after it.
    if (handedOut) {
        handedOut = false;
        // Bytes that came behind the request begin the next one now: the time its page
        // took is not the peer's.
        if (received > 0) requestBegin = Now();
        recvLock.Unlock();
    }
}

void KoHttpConnect::Recycle(KoIPAddress** a) {
    if (!a || !*a) return KorvaAssert(false);
    if (*a == address) *a = nullptr;
}

void KoHttpConnect::Recycle(KoData** d) {
    if (!d || !*d) return KorvaAssert(false);
    if (*d == cache) *d = nullptr;
}

KoInt64 KoHttpConnect::GetTimeStart() { return timeStart; }
KoInt64 KoHttpConnect::GetLastUse() { return lastUse; }
KoInt64 KoHttpConnect::GetRecvBegin() { return recvBegin; }
KoInt64 KoHttpConnect::GetRecvEmptyLine() { return recvEmptyLine; }
bool KoHttpConnect::IsKeepAlive() { return keepAlive; }
void KoHttpConnect::SetKeepAlive(bool on) { keepAlive = on; }
bool KoHttpConnect::IsRecvEnded() { return recvEnded; }
void KoHttpConnect::SetRecvEnded(bool on) { recvEnded = on; }
bool KoHttpConnect::IsSendShutdown() { return sendShutdown; }
void KoHttpConnect::SetSendShutdown(bool on) { sendShutdown = on; }
KoInt64 KoHttpConnect::GetHeadSizeLimit() { return headSizeLimit; }
void KoHttpConnect::SetHeadSizeLimit(KoInt64 bytes) { headSizeLimit = bytes; }
KoInt64 KoHttpConnect::GetBodySizeLimit() { return bodySizeLimit; }
void KoHttpConnect::SetBodySizeLimit(KoInt64 bytes) { bodySizeLimit = bytes; }
bool KoHttpConnect::IsProxyTrusted() { return proxyTrusted; }
void KoHttpConnect::SetProxyTrusted(bool on) { proxyTrusted = on; }

// Returns 0 with *out null while more bytes are needed, 0 with *out set for a complete request, or
// a Result code that refuses the input. A size of 0 adds nothing and only tries for the next
// request among bytes already received.
KoInt64 KoHttpConnect::AppendRequestData(const void* data, KoInt64 offset, KoInt64 size,
                                         KoHttpRequest** out) {
    *out = nullptr;
    // Locked by hand and not by a guard, since the lock must outlive this call when a request is
    // handed out; every other way out unlocks.
    recvLock.Lock();
    KoInt64 result;
    try {
        if (size > 0) {
            // Offsets count from the connection's first byte. After a request of 300 bytes, a
            // chunk of 50 at offset 340 goes to position 40 and the cache grows to 90. With
            // received at 50, TryComplete waits until the 40 bytes at offset 300 arrive. Each byte
            // must come once, since received only adds up sizes.
            KoInt64 at = offset - requestStart;
            if (at < 0) {
                // Bytes of a request already handed out: the offsets are broken.
                recvLock.Unlock();
                return ResultBadRequest;
            }
            // What was handed out goes once per read, not once per request taken.
            Compact();
            if (received == 0) {
                recvBegin = Now();
                requestBegin = recvBegin.load();
            }
            if (cache->GetSize() < at + size) cache->NewSize(at + size);
            KoMemory::Copy(cache->GetPointer() + at, data, size);
            received += size;
        }
        result = TryComplete(out);
    } catch (...) {
        recvLock.Unlock();
        throw;
    }
    if (!*out) recvLock.Unlock();
    return result;
}

void KoHttpConnect::Compact() {
    // Needs recvLock. Afterwards position 0 of the cache is the stream's byte requestStart, which
    // AppendRequestData relies on to place a chunk.
    if (consumed == 0) return;
    KoInt64 rest = cache->GetSize() - consumed;
    // The rest may overlap the bytes it moves over.
    if (rest > 0) std::memmove(cache->GetPointer(), cache->GetPointer() + consumed, rest);
    cache->NewSize(rest);
    bytesMoved += rest;
    consumed = 0;
}

KoInt64 KoHttpConnect::TryComplete(KoHttpRequest** out) {
    // The current request's bytes start after what was handed out before it.
    KoInt64 n = cache->GetSize() - consumed;
    // Wait while an earlier chunk is missing.
    if (received == 0 || n != received) return 0;
    const KoByte* b = cache->GetPointer() + consumed;
    // Checked on the first byte already, so a peer that speaks something else, such as a TLS
    // handshake, is refused without waiting for an end of head. A blank line ahead of a request is
    // refused too.
    if (!IsLetter(b[0])) return ResultNotLetter;
    KoInt64 limit = headSizeLimit;
    KoInt64 p = korva::FindHeadEnd(b, n);
    // Refused only once no end can still begin within the limit: the bytes received may
    // close with the first bytes of an end the next read completes.
    if (p < 0) return n - PartialHeadEnd(b, n) > limit ? ResultHeadTooLarge : 0;
    // Kept from the first time the end is seen: while a body is still arriving, each read finds
    // the same head again.
    if (recvEmptyLine == 0) recvEmptyLine = Now();
    if (p > limit) return ResultHeadTooLarge;

    Framing f =
        ReadFraming(std::string_view(reinterpret_cast<const char*>(b), static_cast<std::size_t>(p)),
                    proxyTrusted);
    if (!f.ok) return ResultBadRequest;
    // Judged from the header alone, so an oversized body is refused before it is received or room
    // is made for it.
    if (f.bodyLength > bodySizeLimit) return ResultBodyTooLarge;
    // The 4 is the CR LF CR LF that ends the head: a head of 96 bytes with Content-Length 200
    // makes 300.
    KoInt64 total = p + 4 + f.bodyLength;
    if (n < total) return 0;

    // With earlier requests still at the front of the buffer, or later bytes behind this one, a
    // swap would give the request bytes that are not its own; those cases build it from just its
    // part.
    bool handedOver = consumed == 0 && n == total;
    try {
        if (handedOver) {
            // The buffer holds this request alone: it becomes the request's source as it
            // stands, and the source's block takes its place, where a copy of a large body
            // would cost as much again.
            korva::SwapBytes(cache, request->GetSource());
            request->Set(request->GetSource());
        } else {
            KoData whole(b, total);
            request->Set(&whole);
        }
    } catch (KoException* e) {
        // Puts the received bytes back into the cache before the failure is passed on or turned
        // into a result. Only bad request data becomes a result; any other exception goes to the
        // caller.
        if (handedOver) korva::SwapBytes(cache, request->GetSource());
        if (e->GetCode() != KoHttpExceptionCode::BadRequestData) throw;
        KoExceptionFactory::Recycle(&e);
        return ResultBadRequest;
    }
    // Later bytes start the next request: they stay where they are.
    if (n == total) {
        BufferReset();
    } else {
        // With 500 bytes buffered and a request of 300, consumed becomes 300 and received 200. The
        // next TryComplete starts at byte 300, and the 200 bytes are moved only when new data
        // comes or GetCache is called.
        consumed += total;
        received = n - total;
    }
    requestStart += total;
    requestHttp10 = f.http10;
    KoInt64 now = Now();
    // The times are taken before recvBegin is moved on, below, to stand for the bytes of the next
    // request.
    request->SetTime(1, TickToTimestamp(recvBegin));
    request->SetTime(2, TickToTimestamp(now));
    request->SetTime(3, TickToTimestamp(recvBegin));
    request->SetTime(4, TickToTimestamp(now));
    if (received > 0) recvBegin = now;
    // Zero while the request is being answered, so PopFreeConnect does not count a slow page as a
    // slow peer. Recycle or the next first byte sets it again.
    requestBegin = 0;
    lastUse = now;
    handedOut = true;
    *out = request;
    return 0;
}

KoInt64 korva::HttpConnectProbe::BytesMoved(KoHttpConnect* c) {
    KoLockGuard g(c->recvLock);
    return c->bytesMoved;
}

// ---- KoHttpConnectCollection

KoHttpConnectCollection::KoHttpConnectCollection() = default;

KoHttpConnectCollection::~KoHttpConnectCollection() {
    // Only unlinks the records; it deletes none of them, so whoever made them must free them.
    KoLockGuard g(lock);
    while (list.Count() > 0) list.DeQueue();
    order.clear();
    byId.clear();
}

KoInt64 KoHttpConnectCollection::GetType() const { return Type; }

bool KoHttpConnectCollection::IsConnectExists(KoInt64 id) { return byId.count(id) != 0; }

// Drops a record just taken off the list from the order and the index; under the lock.
void KoHttpConnectCollection::Forget(KoHttpConnect* connect) {
    auto at = byId.find(connect->GetClientID());
    // The ID may by now lead to a different record, whose entry must stay.
    if (at != byId.end() && at->second == connect) byId.erase(at);
    for (auto it = order.end(); it != order.begin();) {
        if (*--it == connect) {
            order.erase(it);
            break;
        }
    }
}

bool KoHttpConnectCollection::EnQueue(KoHttpConnect* connect) {
    KoLockGuard g(lock);
    KoInt64 id = connect->GetClientID();
    // The ID must be set before the record is queued, as it becomes the index key. On false
    // nothing was added and the record remains the caller's to deal with.
    if (IsConnectExists(id)) return false;
    list.EnQueue(connect);  // a record listed elsewhere throws here, nothing added
    order.push_back(connect);
    byId.emplace(id, connect);
    return true;
}

KoHttpConnect* KoHttpConnectCollection::GetElement(KoInt64 index) {
    KoLockGuard g(lock);
    if (index < 0 || index >= static_cast<KoInt64>(order.size()))
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    // Oldest first. Unlike GetByClientID this counts no use, so PopFreeConnect may still take the
    // record as idle.
    return order[static_cast<std::size_t>(index)];
}

KoHttpConnect* KoHttpConnectCollection::DeQueue() {
    KoLockGuard g(lock);
    if (list.Count() == 0) return nullptr;
    KoHttpConnect* c = list.DeQueue();
    Forget(c);
    return c;
}

KoHttpConnect* KoHttpConnectCollection::GetByClientID(KoInt64 id) {
    KoLockGuard g(lock);
    auto at = byId.find(id);
    if (at == byId.end()) return nullptr;
    // Counted before the lock is released, so that PopFreeConnect, which takes the same lock,
    // cannot find the record idle in between. The caller ends the use with Recycle.
    at->second->InUse();
    return at->second;
}

KoHttpConnect* KoHttpConnectCollection::RemoveByClientID(KoInt64 id) {
    KoLockGuard g(lock);
    auto at = byId.find(id);
    if (at == byId.end()) return nullptr;
    KoHttpConnect* c = at->second;
    list.RemoveElement(c);
    Forget(c);
    return c;
}

bool KoHttpConnectCollection::Remove(KoHttpConnect* connect) {
    KoLockGuard g(lock);
    // A record not in this list leaves the order and the index untouched.
    if (!list.RemoveElement(connect)) return false;
    Forget(connect);
    return true;
}

void KoHttpConnectCollection::Recycle(KoHttpConnect** connect) {
    // Ends one use and clears the caller's pointer; the record stays listed and is not freed.
    if (!connect || !*connect) return KorvaAssert(false);
    (*connect)->UseComplete();
    *connect = nullptr;
}

KoInt64 KoHttpConnectCollection::Count() {
    KoLockGuard g(lock);
    return list.Count();
}

bool KoHttpConnectCollection::IsExists(KoInt64 id) {
    KoLockGuard g(lock);
    return IsConnectExists(id);
}

KoHttpConnect* KoHttpConnectCollection::PopFreeConnect(bool checkTime) {
    // Read before waiting for the lock: a record used during the wait then has a later lastUse
    // than now and is kept.
    KoInt64 now = Now();
    KoLockGuard g(lock);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        KoHttpConnect* c = *it;
        bool idle = c->IsUseComplete();
        bool ended = c->IsRecvEnded();
        KoInt64 begin = c->GetRecvBegin();
        KoInt64 request = c->requestBegin;
        // Picked even while in use: a connection ended on both sides, one whose request has been
        // incomplete for longer than freeTime, and one that sent nothing for that long since
        // timeStart. An idle one goes when its peer has ended, or by its last use; without
        // checkTime any idle one will do. With freeTime 30 and now 100, a last use at 69 is picked
        // and one at 70 is kept.
        bool pick = (c->IsSendShutdown() && ended) || (idle && ended) ||
                    (idle && (!checkTime || c->GetLastUse() + freeTime < now)) ||
                    (request != 0 && request + freeTime < now) ||
                    (begin == 0 && c->GetTimeStart() + freeTime < now);
        if (pick) {
            // Taken off under the lock, so no two callers get the same record. Forget erases from
            // the vector being walked, which invalidates the iterator, so the loop must end here;
            // a caller wanting more calls again until it gets null.
            list.RemoveElement(c);
            Forget(c);
            return c;
        }
    }
    return nullptr;
}
