#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kivra/module/kivra_discovery_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/services/ko_process_internal.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"

namespace {

constexpr KoInt32 FoundTimeoutMs = 500;
constexpr KoInt32 BusyPauseMs = 10;

bool Stopped(const std::atomic<bool>& stop) { return stop || KoThread::IsThreadsAbort(); }

std::atomic<KoInt64> heldPorts{0}, heldPortPauses{0};

// The searches of this process, by the resolved path of the port each is walking. A search
// holds its port's claim for its whole walk of the rates, so that another search of the
// port waits for the walk's end rather than finding the port locked at one rate and free
// only for the moment between two.
struct PortClaim {
    bool held = false;
    int waiters = 0;  // the entry stays while any search waits on `freed`
    std::condition_variable freed;
};

// A forked child's own, as a parent thread may have held the lock at the fork. Never
// destroyed: a search may still run while the process ends.
struct PortClaims {
    explicit PortClaims(KoInt64 process) : process(process) {}
    const KoInt64 process;
    std::mutex lock;
    // guards: ports and every claim in it
    std::map<std::string, PortClaim> ports;
};
std::atomic<PortClaims*> claims{nullptr};

PortClaims& Claims() { return korva::OfThisProcess(claims); }

// The port's own file, as KoSerial opens it (a name without "/" is in /dev), with links
// resolved: two names of one port share one claim. A path that cannot be resolved (an
// absent one) is its own key.
std::string ClaimKey(KoString* port) {
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::UTF8, port, nullptr, 0);
    std::string path(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, port, path.data(), n);
    if (path.empty() || path[0] != '/') path = "/dev/" + path;
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved.string();
}

// A port's claim, held from a successful Take until destruction.
class ClaimHold {
public:
    explicit ClaimHold(std::string key) : key(std::move(key)) {}
    ~ClaimHold() {
        if (!taken) return;
        PortClaims& claims = Claims();
        std::lock_guard<std::mutex> guard(claims.lock);
        auto entry = claims.ports.find(key);
        entry->second.held = false;
        if (entry->second.waiters > 0)
            entry->second.freed.notify_one();
        else
            claims.ports.erase(entry);
    }
    ClaimHold(const ClaimHold&) = delete;
    ClaimHold& operator=(const ClaimHold&) = delete;

    // Waits while another search of this process holds the claim; false when stop, the
    // abort or a Terminate of this thread came first.
    bool Take(const std::atomic<bool>& stop) {
        PortClaims& claims = Claims();
        PortClaim* claim;
        {
            std::lock_guard<std::mutex> guard(claims.lock);
            claim = &claims.ports[key];
            if (!claim->held) {
                claim->held = taken = true;
                return true;
            }
            claim->waiters++;  // keeps the entry, and its condition, for the wait below
        }
        {
            korva::AbortListener abort(claims.lock, claim->freed);
            std::unique_lock<std::mutex> wait(claims.lock);
            claim->freed.wait(wait, [&] { return !claim->held || Stopped(stop); });
            if (!Stopped(stop)) claim->held = taken = true;
        }
        std::lock_guard<std::mutex> guard(claims.lock);
        claim->waiters--;
        if (!taken && !claim->held) {
            // Stopped: the claim that was freed meanwhile goes to the next waiter.
            if (claim->waiters > 0)
                claim->freed.notify_one();
            else
                claims.ports.erase(key);
        }
        return taken;
    }

private:
    std::string key;
    bool taken = false;
};

// One attempt: the link when the port answers with the series; otherwise the attempt's
// failure is appended to the log text, and *locked tells whether the port could not be
// opened because another holder has its lock (the one refusal that passes).
KoSerialDevice* Attempt(KoString* port, KoInt64 rate, KoString* series, KoString* log,
                        bool* locked) {
    *locked = false;
    auto link = std::make_unique<KoSerialDevice>();
    try {
#ifdef KIVRA_CONSOLE_EDITION
        // The console program waits at most 500 ms for each identification reply too.
        link->SetTimeout(FoundTimeoutMs);
#endif
        link->Connect(port, rate);
#ifndef KIVRA_CONSOLE_EDITION
        link->SetTimeout(FoundTimeoutMs);
#endif
        KoString* model = link->GetModel();
        kivra::StringHold found(KoSerialDevice::GetSeries(model));
        log->Append(u" ");
        log->Append(model);
        if (found->Equals(series, true)) return link.release();
        throw KoExceptionFactory::CreateException(u"Other series");
    } catch (KoException* e) {
        *locked = e->GetType() == KoIOException::Type &&
                  e->GetCode() == KoIOExceptionCode::DeviceOpenFailed && link->IsHeldElsewhere();
        log->Append(u" ");
        log->Append(e->GetMsg());
        kivra::Drop(e);
        return nullptr;
    }
}

// One port at every rate asked for, under the port's claim: *found gets the link when the
// series answers, and log the text of the last attempt. False when stop (or the abort) ended
// the walk without a device.
bool Walk(KoString* port, KoInt64 baud, KoString* series, KoString* log,
          const std::atomic<bool>& stop, KoSerialDevice** found) {
    auto asked = [baud](KoInt64 rate) { return baud == -1 || rate == baud; };
    // A rate outside the table tries nothing, so it need not wait for the port either.
    if (std::none_of(std::begin(kivra::BaudTable), std::end(kivra::BaudTable), asked))
        return !Stopped(stop);
    ClaimHold claim(ClaimKey(port));
    if (!claim.Take(stop)) return false;
    KoInt64 lockedSince = -1;
    for (auto rate = std::rbegin(kivra::BaudTable); rate != std::rend(kivra::BaudTable) && !*found;
         ++rate) {
        if (!asked(*rate)) continue;
        if (Stopped(stop)) return false;
        log->Set(port);
        bool locked = false;
        *found = Attempt(port, *rate, series, log, &locked);
        // Another process probing this port holds its lock only for moments: the port is
        // waited for until it has stayed locked for the reply time-out.
        if (locked && lockedSince < 0) {
            lockedSince = KoEnvironment::GetTickCount();
            heldPorts++;
        }
        while (locked && !Stopped(stop) &&
               KoEnvironment::GetTickCount() - lockedSince < FoundTimeoutMs) {
            KoThread::Sleep(BusyPauseMs);
            heldPortPauses++;
            log->Set(port);
            *found = Attempt(port, *rate, series, log, &locked);
        }
    }
    return *found || !Stopped(stop);
}

}  // namespace

KoInt64 kivra::HeldPortsWaitedFor() { return heldPorts.load(); }
KoInt64 kivra::HeldPortPauses() { return heldPortPauses.load(); }

void kivra::WakeDeviceSearches() {
    PortClaims& claims = Claims();
    std::lock_guard<std::mutex> guard(claims.lock);
    for (auto& [key, claim] : claims.ports) claim.freed.notify_all();
}

KoSerialDevice* kivra::FindDevice(KoString* series, KoInt64 baud, const DiscoveryReport& report,
                                  const std::atomic<bool>& stop) {
    KoList<KoString>* ports = KoSerial::GetDeviceList();
    KoSerialDevice* found = nullptr;
    try {
        for (KoString* port = ports->GetFirst(); port && !found;
             port = KoList<KoString>::GetNext(port)) {
            KoString log;
            if (!Walk(port, baud, series, &log, stop, &found)) break;
            report(&log, found ? 1 : 0);
        }
    } catch (...) {
        delete found;
        KoSerial::Recycle(&ports);
        throw;
    }
    KoSerial::Recycle(&ports);
    return found;
}
