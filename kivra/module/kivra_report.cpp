#include "kivra/module/kivra_report.h"

#include <string>

#include "kivra/module/kivra_control_panel_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/ko_api_result.h"
#include "kivra/module/ko_http_web_task.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"

namespace {

// Text as the console shows it: C0 controls, DEL and U+0080 to U+009F become \u00XX, so
// that text from outside can neither move the cursor nor command the terminal.
void AppendShown(KoString* out, KoString* text) {
    if (!text) return;
    std::u16string shown;
    shown.reserve(static_cast<std::size_t>(text->GetLength()));
    for (KoInt64 i = 0; i < text->GetLength(); i++) {
        KoWChar c = text->CharAt(i);
        if (c >= 0x20 && (c < 0x7F || c > 0x9F)) {
            shown.push_back(c);
            continue;
        }
        static const char16_t hex[] = u"0123456789ABCDEF";
        shown.append(u"\\u00");
        shown.push_back(hex[(c >> 4) & 0xF]);
        shown.push_back(hex[c & 0xF]);
    }
    out->Append(shown.data(), static_cast<KoInt64>(shown.size() * 2));
}

}  // namespace

KivraReport::KivraReport(KoConsole* console, KivraModule* module)
    : KoMessageReport(console, nullptr),
      module(module),
      lastText(kivra::OwnedString(GetObjectID())) {}

KivraReport::~KivraReport() { kivra::ReleaseString(GetObjectID(), lastText); }

void KivraReport::ReportException(KoException* e, KoUInt8 doNotPost) {
    if (!e) return;
    // The same text as the message sink's, with a capital M, and the traces on the console;
    // the traces are the program's own lines, shown as they are.
    KoString text;
    ExceptionLine(e, u"<Exception> Message:", &text);
    KoString shown;
    AppendShown(&shown, &text);
    KoString traces;
    AppendTraces(e, &traces);
    text.Append(&traces);
    shown.Append(&traces);
    Deliver(&text, &shown, doNotPost);
}

bool KivraReport::Repeats(KoString* text, KoInt64 now) {
    KoLockGuard guard(lastLock);
    return lastTime != 0 && lastText->Equals(text) && now - lastTime < RepeatWindowMs;
}

void KivraReport::ReportMessage(KoString* text, KoUInt8 doNotPost) {
    if (!text) return;
    KoString shown;
    AppendShown(&shown, text);
    Deliver(text, &shown, doNotPost);
}

void KivraReport::Deliver(KoString* text, KoString* shown, KoUInt8 doNotPost) {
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
                KoString reason;
                AppendShown(&reason, e->GetMsg());
                kivra::Drop(e);
                WriteConsole(&reason);
            }
        }
    }
    WriteConsole(shown);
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
    if (!result.GetErrorNo()->Equals(u"0")) {
        KoString reason;
        AppendShown(&reason, result.GetMessage());
        WriteConsole(&reason);
    }
}
