#pragma once
// The vehicle's HTTP API: GET requests to fixed paths set or read one TD7's values and get a
// JSON reply in the reply envelope ("errorno", "message", "data"); other paths with a file
// extension are static files from "wwwroot" beside the program.
//
// Every envelope has HTTP status 200, "Content-Type: application/json" and the server name
// "KIVRA-TD7" in "Server". Paths are trimmed and compared ignoring ASCII case:
//   /SetDirection /SetSwitch /SetGear        "Value" integer
//   /HeadLamps /MarkerLight /Horn            "Value" "true" or "false" (any case)
//   /GetDirection /GetSwitch /GetGear /GetEnginePower /GetError /GetSignal
//   /GetElectricity                          data: the value as signed decimal text
//   /GetTemperature                          data: {"E": e, "C": c, "B": b}
// Refusals ("errorno", "message"):
//   "256" "Invalid param"   "Value" missing, empty or not an integer (an optional "-" and
//                           digits; values beyond the range, 64-bit included, saturate)
//   "503" and the device's message   the vehicle could not send the value (for example no
//                           device); the value stays stored and is sent once it can be
//   "404" "找不到指定页面"   a path without extension that is not an API path
//   "404" and the message    a value that does not parse as a boolean
//   "500" "不支持 <method> 方法"   a method other than GET
// "/" serves "wwwroot/index.html" when there is one, else the built-in index page; a path
// with an extension serves the file from inside "wwwroot" (links resolved, regular files
// only, ".." refused), else the built-in not-found page. An empty file is served empty.
//
// A request with an "Origin" header gets "Access-Control-Allow-Origin" with that origin;
// credentials are never allowed (no "Access-Control-Allow-Credentials").
//
// Requests run on the engine's pool threads; the server lock makes this server's vehicle
// calls one at a time. The vehicle is not owned: its owner deletes the server first.
//
// A server a child made by fork inherited is inert there, as its engine is: it serves
// nothing, and its deletion ends at once and leaves what a parent worker may have used.

#include "korva/net/ko_http_server_engine.h"
#include "korva/services/ko_critical_section.h"

class KoHttpRequest;
class KoHttpResponse;
class KoString;
class TD7;

class TD7Server : public KoHttpServerEngine {
public:
    // The static root is "wwwroot" in the working directory at construction.
    TD7Server(TD7* vehicle, KoUInt16 port);
    ~TD7Server() override;

    // The query value rules, for the API and its tests: an integer held to the signed byte
    // (false for text that is no integer), and a boolean (throws the parse error).
    static bool ParseInteger(KoString* text, KoInt8* out);
    static bool ParseBool(KoString* text);

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override;

private:
    KoHttpResponse* Page(KoHttpRequest* request);
    KoHttpResponse* Api(KoString* path, KoHttpRequest* request);

    TD7* const vehicle;
    KoString* root;          // owned
    KoCriticalSection lock;  // guards: the vehicle calls of this server
    const KoInt64 process;   // the one that made the server
};
