#include <memory>

#include "kivra/module/kivra_discovery_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"

namespace {

constexpr KoInt32 FoundTimeoutMs = 500;
constexpr KoInt32 BusyPauseMs = 10;

// One attempt: the link when the port answers with the series; otherwise the attempt's
// failure is appended to the log text, and *unopened tells whether the port could not be
// opened at all (another holder, most often).
KoSerialDevice* Attempt(KoString* port, KoInt64 rate, KoString* series, KoString* log,
                        bool* unopened) {
    *unopened = false;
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
        *unopened = e->GetType() == KoIOException::Type &&
                    e->GetCode() == KoIOExceptionCode::DeviceOpenFailed;
        log->Append(u" ");
        log->Append(e->GetMsg());
        kivra::Drop(e);
        return nullptr;
    }
}

}  // namespace

KoSerialDevice* kivra::FindDevice(KoString* series, KoInt64 baud, const DiscoveryReport& report,
                                  const std::atomic<bool>& stop) {
    KoList<KoString>* ports = KoSerial::GetDeviceList();
    KoSerialDevice* found = nullptr;
    try {
        for (KoString* port = ports->GetFirst(); port && !found;
             port = KoList<KoString>::GetNext(port)) {
            KoString log;
            KoInt64 busySince = -1;
            for (auto rate = std::rbegin(BaudTable); rate != std::rend(BaudTable) && !found;
                 ++rate) {
                if (baud != -1 && *rate != baud) continue;
                if (stop || KoThread::IsThreadsAbort()) break;
                log.Set(port);
                bool unopened = false;
                found = Attempt(port, *rate, series, &log, &unopened);
                // Another module probing this port holds it only for moments: the port is
                // waited for until it has stayed closed for the reply time-out.
                if (unopened && busySince < 0) busySince = KoEnvironment::GetTickCount();
                while (unopened && !(stop || KoThread::IsThreadsAbort()) &&
                       KoEnvironment::GetTickCount() - busySince < FoundTimeoutMs) {
                    KoThread::Sleep(BusyPauseMs);
                    log.Set(port);
                    found = Attempt(port, *rate, series, &log, &unopened);
                }
            }
            if (!found && (stop || KoThread::IsThreadsAbort())) break;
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
