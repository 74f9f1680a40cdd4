// The module's interactive console: one command line at a time through the script
// language, until "exit", the process abort or the module's stop.

#include <memory>

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_result.h"
#include "kivra/console/ko_script_engine.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_use_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/services/ko_console.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_thread.h"

namespace {
constexpr KoInt32 EmptyLinePauseMs = 2000;
}

// The script engine serves one thread at a time: the console's commands and the host's
// changes of the command table take turns.
void KivraModule::AddCmdMethod(KoCmdMethod* method) {
    KoLockGuard guard(scriptLock);
    scriptEngine->AddMethod(method);
}

void KivraModule::RemoveCmdMethod(KoCmdMethod* method) {
    KoLockGuard guard(scriptLock);
    scriptEngine->RemoveMethod(method);
}

void KivraModule::Console() {
    if (Inherited()) return;
    KoConsole* con = nullptr;
    {
        // Under the module lock: Stop either sees this console running and waits for it, or
        // this sees the stop and never begins.
        KoLockGuard locked(moduleLock);
        if (!console || stopping) return;
        con = console;
        consoleRunning = true;
    }
    // Notified under the lock: once Stop sees the console ended it may free the signal, and
    // this thread touches it no more after unlocking.
    auto end = [&] {
        std::lock_guard<std::mutex> wake(stopSignal->lock);
        consoleRunning = false;
        stopSignal->stopped.notify_all();
    };
    try {
        while (!StopRequested()) {
            con->Write(u">");
            KoString* line = con->Read();
            if (StopRequested()) {
                con->Recycle(&line);
                break;
            }
            if (!line || line->GetLength() == 0) {
                if (line) con->Recycle(&line);
                PauseUnlessStopped(EmptyLinePauseMs);
                continue;
            }
            bool exit = false;
            try {
                auto command = std::make_unique<KoCmdLine>(line);
                if (command->GetMethod()->Equals(u"exit")) {
                    KoThread::ThreadsAbort();
                    exit = true;
                } else {
                    KoLockGuard guard(scriptLock);
                    KoCmdResult* result = scriptEngine->Execute(command.get());
                    command.reset();
                    con->Write(result->GetText());
                    con->NewLine();
                    con->NewLine();
                    KoObject* given = result;
                    scriptEngine->Recycle(&given);
                }
            } catch (KoException* e) {
                con->Write(e->GetMsg());
                con->NewLine();
                con->NewLine();
                kivra::Drop(e);
            }
            con->Recycle(&line);
            if (exit) break;
        }
    } catch (...) {
        end();
        throw;
    }
    end();
}
