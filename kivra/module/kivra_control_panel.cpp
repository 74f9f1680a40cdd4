/*
 * Builds control-panel URLs and sends requests with them, turning a missing answer into one common
 * failure. A task goes through PrepareCall before ControlPanelRequest, since the request itself
 * sets neither time-out nor tries. Query values pass through one encoder, which checks them first,
 * while the API URL, operation and parameter names go in as given.
 */
#include "kivra/module/kivra_control_panel_internal.h"
#include "kivra/module/kivra_failure_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/ko_http_web_task.h"
#include "korva/core/ko_exception.h"
#include "korva/net/ko_socket_exception.h"
#include "korva/net/ko_url.h"

namespace {

bool HasControl(KoString* text) {
    if (!text) return false;
    for (KoInt64 i = 0; i < text->GetLength(); i++) {
        KoWChar unit = text->CharAt(i);
        // A tab (0x09) or DEL (0x7F) is refused; a space (0x20) passes and is left to the encoder.
        if (unit < 0x20 || unit == 0x7F) return true;
    }
    return false;
}

void AppendEncoded(KoString* url, KoString* value) {
    if (HasControl(value))
        throw KoExceptionFactory::CreateException(
            u"Control character in a control-panel query value", KoExceptionCode::InvalidArgument);
    // A null value adds nothing after the "=", so the parameter stays in the URL with an empty
    // value.
    if (!value) return;
    KoString* encoded = KoUrl::Encode(value);
    url->Append(encoded);
    KoUrl::Recycle(&encoded);
}

// The client's failure when the peer ended the connection instead of answering.
bool Unanswered(KoException* e) {
    if (e->GetType() != KoSocketException::Type) return false;
    KoInt64 code = e->GetCode();
    return code == KoSocketExceptionCode::SocketErrorConnectionClose ||
           code == KoSocketExceptionCode::SocketConnectReset;
}

}  // namespace

KoString* kivra::ControlPanelUrl(KoString* apiUrl, const KoWChar* operation, KoString* sn,
                                 std::initializer_list<QueryParam> params) {
    // The hold frees the half-built URL when a later value is refused; release hands the finished
    // one to the caller.
    StringHold url(KoStringFactory::CreateString(apiUrl));
    url->Append(operation);
    url->Append(u"?SN=");
    AppendEncoded(url, sn);
    for (const QueryParam& p : params) {
        url->Append(u"&");
        url->Append(p.name);
        url->Append(u"=");
        AppendEncoded(url, p.value);
    }
    return url.release();
}

void kivra::PrepareCall(KoHttpWebTask& web, KoHttpStop* stop) {
    web.SetTimeout(ControlPanelTimeoutMs);
    web.SetHeader(u"User-Agent", ControlPanelAgent);
    KoHttpTries tries;
    tries.resendWritten = false;
    tries.stop = stop;
    web.SetTries(tries);
}

KoString* kivra::ControlPanelRequest(KoHttpWebTask& web, KoString* url, const KoWChar* method,
                                     KoString* body) {
    KoString* reply = nullptr;
    try {
        reply = web.Request(url, method, body);
    } catch (KoException* e) {
        if (!Unanswered(e)) throw;
        // The caught exception ends here; reply is still null, so the check below throws "No
        // response." in its place.
        KoExceptionFactory::Recycle(&e);
    }
    if (!reply || !web.GetResponse()) throw Failure(u"No response.");
    return reply;
}
