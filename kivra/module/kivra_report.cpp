#include "kivra/module/kivra_report.h"

#include "kivra/module/kivra_control_panel_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/ko_api_result.h"
#include "kivra/module/ko_http_web_task.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"

KivraReport::KivraReport(KoConsole* console, KivraModule* module)
    : KoMessageReport(console, nullptr),
      module(module),
      lastText(kivra::OwnedString(GetObjectID())) {}

KivraReport::~KivraReport() { kivra::ReleaseString(GetObjectID(), lastText); }

void KivraReport::ReportException(KoException* e, KoUInt8 doNotPost) {
    if (!e) return;
    // The same text as the message sink's, with a capital M, and the traces on the console.
    KoString text;
    ExceptionLine(e, u"<Exception> Message:", &text);
    AppendTraces(e, &text);
    ReportMessage(&text, doNotPost);
}

bool KivraReport::Repeats(KoString* text, KoInt64 now) {
    KoLockGuard guard(lastLock);
    return lastTime != 0 && lastText->Equals(text) && now - lastTime < RepeatWindowMs;
}

void KivraReport::ReportMessage(KoString* text, KoUInt8 doNotPost) {
    if (!text) return;
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    if (Repeats(text, now)) return;
    if (!doNotPost && module) {
        KoString apiUrl, sn;
        module->CopyApiTarget(&apiUrl, &sn);
        if (!KoString::IsNullOrEmpty(&apiUrl) && !KoString::IsNullOrEmpty(&sn)) {
            try {
                Post(text, &apiUrl, &sn);
                KoLockGuard guard(lastLock);
                lastTime = now;
                lastText->Set(text);
            } catch (KoException* e) {
                // For a reply that is not "200" the message is its status text.
                WriteConsole(e->GetMsg());
                kivra::Drop(e);
            }
        }
    }
    WriteConsole(text);
}

void KivraReport::Post(KoString* text, KoString* apiUrl, KoString* sn) {
    KoHttpWebTask task(false);
    kivra::PrepareCall(task, kivra::ModuleCalls::Stop(module));
    KoString isException(text->Contains(u"<Exception>") ? u"True" : u"False");
    kivra::StringHold url(
        kivra::ControlPanelUrl(apiUrl, u"DeviceReport", sn, {{u"IsException", &isException}}));
    KoString* reply = kivra::ControlPanelRequest(task, url.get(), u"POST", text);
    KoApiResult result(reply);
    task.Recycle(&reply);
    if (!result.GetErrorNo()->Equals(u"0")) WriteConsole(result.GetMessage());
}
