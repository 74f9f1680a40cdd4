/*
 * Answers HTTP requests for one TD7. CreatePage calls Page, which checks the method and then picks
 * the index, a static file or Api by the shape of the path. Api finds the path in a fixed table,
 * reads the "Value" parameter where the row needs one, and calls the vehicle under the lock. Page
 * and Api may throw a KoException: CreatePage turns it into an envelope, then adds the common
 * headers to whatever reply came back.
 */
#include "console/vehicle/td7_server.h"

#include "console/vehicle/td7.h"
#include "console/vehicle/td7_rules.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/ko_api_result.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_request.h"
#include "korva/net/ko_http_response.h"
#include "korva/net/ko_http_server.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/net/ko_url.h"
#include "korva/services/ko_path.h"
#include "korva/services/ko_process.h"

namespace {

using Guard = KoLockGuard<KoCriticalSection>;
using korva::StringHold;

constexpr const KoWChar* ServerName = u"KIVRA-TD7";
constexpr const KoWChar* Root = u"wwwroot";

// The envelope's codes and texts, as the API's clients know them.
constexpr const KoWChar* Ok = u"0";
constexpr const KoWChar* OkText = u"OK";
constexpr const KoWChar* InvalidParam = u"256";
constexpr const KoWChar* InvalidParamText = u"Invalid param";
constexpr const KoWChar* NotFound = u"404";
constexpr const KoWChar* NotFoundText = u"找不到指定页面";
constexpr const KoWChar* BadMethod = u"500";
constexpr const KoWChar* DeviceFailed = u"503";

// Selects which pointer of an ApiPath row Api calls. Temperature uses none of them, as it reads
// three values in one call.
enum class Kind { Integer, Boolean, Read, Temperature };

// One API path: what it takes and what it calls. A setter gets the failure text to fill.
struct ApiPath {
    const KoWChar* path;
    Kind kind;
    KoUInt8 (*setInteger)(TD7*, KoInt8, KoString*) = nullptr;
    KoUInt8 (*setBoolean)(TD7*, bool, KoString*) = nullptr;
    KoInt64 (*read)(TD7*) = nullptr;
};

// Rows fill the pointers by position, so a Read row needs two nullptr before its lambda. Api calls
// the pointer its kind names without checking it; a lambda in the wrong place, or a kind that
// doesn't match, would mean a call through null.
const ApiPath Paths[] = {
    {u"/SetDirection", Kind::Integer,
     [](TD7* v, KoInt8 x, KoString* f) { return v->SetDirection(static_cast<KoFloat>(x), f); }},
    {u"/GetDirection", Kind::Read, nullptr, nullptr,
     [](TD7* v) { return static_cast<KoInt64>(v->GetDirection()); }},
    {u"/SetSwitch", Kind::Integer,
     [](TD7* v, KoInt8 x, KoString* f) { return v->SetSwitch(static_cast<char>(x), f); }},
    {u"/GetSwitch", Kind::Read, nullptr, nullptr,
     [](TD7* v) { return static_cast<KoInt64>(v->GetSwitch()); }},
    {u"/SetGear", Kind::Integer,
     [](TD7* v, KoInt8 x, KoString* f) { return v->SetGear(static_cast<char>(x), f); }},
    {u"/GetGear", Kind::Read, nullptr, nullptr,
     [](TD7* v) { return static_cast<KoInt64>(v->GetGear()); }},
    {u"/GetEnginePower", Kind::Read, nullptr, nullptr,
     [](TD7* v) { return static_cast<KoInt64>(v->GetEnginePower()); }},
    {u"/GetError", Kind::Read, nullptr, nullptr,
     [](TD7* v) { return static_cast<KoInt64>(v->GetError()); }},
    {u"/GetSignal", Kind::Read, nullptr, nullptr,
     [](TD7* v) { return static_cast<KoInt64>(v->GetSignal()); }},
    {u"/GetElectricity", Kind::Read, nullptr, nullptr,
     [](TD7* v) { return static_cast<KoInt64>(v->GetElectricity()); }},
    {u"/GetTemperature", Kind::Temperature},
    {u"/HeadLamps", Kind::Boolean, nullptr,
     [](TD7* v, bool on, KoString* f) { return v->HeadLamps(on, f); }},
    {u"/MarkerLight", Kind::Boolean, nullptr,
     [](TD7* v, bool on, KoString* f) { return v->MarkerLight(on, f); }},
    {u"/Horn", Kind::Boolean, nullptr, [](TD7* v, bool on, KoString* f) { return v->Horn(on, f); }},
};

// Builds the reply from at most one payload: json wins over data, and with neither no data is set.
// The text made by ToString is given back on both ways out; on a failure the half-built response
// is recycled too, before the exception goes on to the caller.
KoHttpResponse* Envelope(const KoWChar* errorno, KoString* message, KoString* data = nullptr,
                         KoJsonValue* json = nullptr) {
    KoApiResult result;
    KoString code(errorno);
    result.SetErrorNo(&code);
    result.SetMessage(message);
    if (json)
        result.SetData(json);
    else if (data)
        result.SetData(data);
    KoString* text = result.ToString();
    KoHttpResponse* r = KoHttpFactory::CreateResponse();
    try {
        r->SetContent(text);
        r->SetHeader(u"Content-Type", u"application/json");
    } catch (KoException*) {
        result.Recycle(&text);
        KoHttpFactory::Recycle(&r);
        throw;
    }
    result.Recycle(&text);
    return r;
}

KoHttpResponse* Envelope(const KoWChar* errorno, const KoWChar* message) {
    KoString text(message);
    return Envelope(errorno, &text);
}

bool IsDigit(KoWChar c) { return c >= u'0' && c <= u'9'; }

}  // namespace

// The process id is kept so that the destructor can tell the maker from a forked child. The root
// path is combined once here, so a later change of working directory doesn't move it.
TD7Server::TD7Server(TD7* vehicle, KoUInt16 port)
    : KoHttpServerEngine(nullptr, port), vehicle(vehicle), process(KoProcess::GetCurrentPID()) {
    GetServerName()->Append(ServerName);
    StringHold cwd(KoEnvironment::GetCurrentWorkingDirectory());
    KoString name(Root);
    root = KoPath::Combine(cwd.get(), &name);
}

TD7Server::~TD7Server() {
    // A forked child's copy: the engine's deletion ends it, and the root, which a parent
    // worker may have been reading, is left.
    if (process != KoProcess::GetCurrentPID()) return;
    // No request may reach the page of a server that is half gone.
    Stop();
    KoPath::Recycle(&root);
}

// Text is trimmed, then may carry one sign, "+" included. " -200 " gives magnitude 200 and so
// -128. On false, out is left unwritten.
bool TD7Server::ParseInteger(KoString* text, KoInt8* out) {
    if (!text) return false;
    KoString value(text);
    value.TrimThis();
    KoInt64 n = value.GetLength(), i = 0;
    bool negative = n > 0 && value.CharAt(0) == u'-';
    if (negative || (n > 0 && value.CharAt(0) == u'+')) i = 1;
    // Nothing left after the optional sign: empty text, or a lone "-" or "+".
    if (i == n) return false;
    // Saturates as it goes: beyond the signed byte nothing changes the result any more.
    KoInt64 magnitude = 0;
    for (; i < n; i++) {
        KoWChar c = value.CharAt(i);
        if (!IsDigit(c)) return false;
        // Growth stops once the magnitude reaches 1000, so it never exceeds 9999 and can't
        // overflow: "12345" stays at 1234 and becomes 127. The loop still runs to the end, so
        // "12345x" is refused.
        if (magnitude < 1000) magnitude = magnitude * 10 + (c - u'0');
    }
    *out = TD7Rules::SaturatedByte(negative ? -magnitude : magnitude);
    return true;
}

bool TD7Server::ParseBool(KoString* text) { return KoConvert::StringToBool(text); }

KoHttpResponse* TD7Server::CreatePage(KoHttpRequest* request) {
    KoHttpResponse* r;
    try {
        r = Page(request);
    } catch (KoException* e) {
        // Nothing is thrown to the engine: the failure becomes the reply.
        KoString message(e->GetMsg());
        // The message is taken from e before this, because the envelope is built after e is gone.
        KoExceptionFactory::Recycle(&e);
        r = Envelope(NotFound, &message);
    }
    // Without a response there is nothing to put headers on, so null is handed back as it is.
    if (!r) return r;
    KoString server(u"Server");
    r->SetHeader(&server, GetServerName());
    // Done after Page, so files, refusals and caught failures get the header as well as API
    // replies.
    if (KoString* origin = request->GetHeaderValue(u"Origin")) {
        KoString allow(u"Access-Control-Allow-Origin");
        r->SetHeader(&allow, origin);
    }
    return r;
}

KoHttpResponse* TD7Server::Page(KoHttpRequest* request) {
    KoString* method = request->GetMethod();
    if (!method || !method->Equals(u"GET")) {
        KoString message(u"不支持 ");
        if (method) message.Append(method);
        message.Append(u" 方法");
        return Envelope(BadMethod, &message);
    }
    KoString path(request->GetUrl()->GetPath());
    path.TrimThis();
    if (path.Equals(u"/", true)) {
        KoString index(u"index.html");
        // A null response means the file can't be served, and the built-in page takes its place.
        if (KoHttpResponse* r = KoHttpServer::ResponseFile(root, &index)) return r;
        return KoHttpServer::DefaultIndex(GetServerName()->GetPointer());
    }
    // The extension decides between file and API, so a table path containing one would never reach
    // Api.
    StringHold extension(KoPath::GetExtension(&path));
    if (extension->GetLength() > 0) {
        // The path below the root, without its leading separators.
        KoInt64 skip = 0;
        while (skip < path.GetLength() && (path.CharAt(skip) == u'/' || path.CharAt(skip) == u'\\'))
            skip++;
        // The length is in bytes, two for each UTF-16 unit: "/a.js" has 5 units, skip is 1, and 8
        // bytes are passed.
        KoString relative(path.GetPointer() + skip, (path.GetLength() - skip) * 2);
        if (KoHttpResponse* r = KoHttpServer::ResponseFile(root, &relative)) return r;
        return KoHttpServer::Page404(GetServerName()->GetPointer());
    }
    return Api(&path, request);
}

// The lock is held just for the vehicle call. Parsing comes before it and the reply is built after
// it, so a bad value or a slow reply doesn't hold up other requests.
KoHttpResponse* TD7Server::Api(KoString* path, KoHttpRequest* request) {
    const ApiPath* api = nullptr;
    for (const ApiPath& p : Paths)
        if (path->Equals(p.path, true)) api = &p;
    if (!api) return Envelope(NotFound, NotFoundText);

    KoString failure;
    KoUInt8 taken = 1;
    switch (api->kind) {
        case Kind::Integer:
        case Kind::Boolean: {
            KoString* value = request->GetUrl()->GetParam(u"Value");
            if (!value || value->GetLength() == 0) return Envelope(InvalidParam, InvalidParamText);
            if (api->kind == Kind::Integer) {
                // Has no initial value; it is read only after ParseInteger has returned true.
                KoInt8 n;
                if (!ParseInteger(value, &n)) return Envelope(InvalidParam, InvalidParamText);
                Guard g(lock);
                taken = api->setInteger(vehicle, n, &failure);
            } else {
                // Throws on text that is no boolean, before the lock is taken; CreatePage then
                // makes the "404" envelope.
                bool on = ParseBool(value);
                Guard g(lock);
                taken = api->setBoolean(vehicle, on, &failure);
            }
            // Zero from the setter means the value was not sent, and failure then holds the text
            // the setter filled in.
            if (!taken) return Envelope(DeviceFailed, &failure);
            // A successful setter passes an empty data text, whereas the refusals pass no data at
            // all.
            KoString ok(OkText), empty;
            return Envelope(Ok, &ok, &empty);
        }
        case Kind::Read: {
            // Declared outside the inner block so that the value outlives the guard.
            KoInt64 v;
            {
                Guard g(lock);
                v = api->read(vehicle);
            }
            KoString ok(OkText), data;
            data.Append(v);
            return Envelope(Ok, &ok, &data);
        }
        case Kind::Temperature: {
            char e, c, b;
            {
                Guard g(lock);
                vehicle->GetTemperature(&e, &c, &b);
            }
            // The hold keeps the object alive until Envelope has turned it into text.
            kivra::JsonObjectHold object(KoJsonFactory::CreateObject());
            object->SetAttr(u"E", static_cast<KoInt64>(e));
            object->SetAttr(u"C", static_cast<KoInt64>(c));
            object->SetAttr(u"B", static_cast<KoInt64>(b));
            KoString ok(OkText);
            return Envelope(Ok, &ok, nullptr, object.get());
        }
    }
    // Each case above returns, so this is reached only by a kind that has no case; a new Kind
    // needs its own.
    return Envelope(NotFound, NotFoundText);
}
