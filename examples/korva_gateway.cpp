// The start of a gateway built on korva: an HTTP page that answers JSON with what a PV-series
// device reports, and a database table that records every request and reads the newest row
// back.
//
//   korva_gateway [--db PATH] [--serve] [port]
//
// It connects to the device on the serial port given (or the first of the host's ports; the
// simulator's pty is found there when KORVA_SERIAL_PORTS names it), opens or makes the
// database file (korva_gateway.db by default) and serves GET /status on a free port of
// 127.0.0.1. Without --serve it asks its own page twice with the library's HTTP client,
// prints the answers and stops; with --serve it serves until a line (or the end) arrives on
// standard input.
//
//   pvsim &                                   # prints its pty path, e.g. /dev/pts/3
//   KORVA_SERIAL_PORTS=/dev/pts/3 korva_gateway --db /tmp/gateway.db
//
// Who frees what, in short (docs/guide.md has the whole table): texts from a factory go back
// with KoStringFactory::Recycle, what a table hands out with KoDbTable::Recycle, JSON trees
// with KoJsonFactory::Recycle, HTTP requests and responses with KoHttpFactory::Recycle, and
// every caught KoException* with KoExceptionFactory::Recycle. A response a page returns is
// the server's from then on.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "korva/core/ko_container.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string_factory.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_table.h"
#include "korva/korva.h"
#include "korva/korva_version.h"
#include "korva/net/ko_http.h"
#include "korva/net/ko_http_factory.h"
#include "korva/net/ko_http_server.h"
#include "korva/net/ko_http_server_engine.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_url.h"
#include "korva/services/ko_report.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"

namespace {

// The library's text (UTF-16) as UTF-8.
std::string Utf8(KoString* text) {
    if (text == nullptr) return "";
    KoInt64 bytes = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, out.data(), bytes);
    return out;
}

std::u16string Utf16(KoString* text) {
    return std::u16string(text->GetPointer(), static_cast<size_t>(text->GetLength()));
}

// Every failure of the library arrives as a pooled KoException*: print it, give it back.
void Report(const char* what, KoException* e) {
    std::fprintf(stderr, "%s failed: %s (code %lld)\n", what, Utf8(e->GetMsg()).c_str(),
                 static_cast<long long>(e->GetCode()));
    KoExceptionFactory::Recycle(&e);
}

// Where the server's own threads report their failures (a page that threw, say).
class PrintedReport : public KoErrorReport {
public:
    using KoErrorReport::Report;
    void Report(KoException* e) override {  // the server gives e back itself
        std::fprintf(stderr, "server: %s\n", Utf8(e->GetMsg()).c_str());
    }
    void Report(KoString* text) override {
        std::fprintf(stderr, "server: %s\n", Utf8(text).c_str());
    }
};

// Device value names compare ignoring ASCII case; a listed name fills at most 16 bytes.
bool SameName(const char* listed, const std::string& wanted) {
    std::string name(listed, std::find(listed, listed + 16, '\0'));
    return std::equal(name.begin(), name.end(), wanted.begin(), wanted.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The device: its serial number, and one of its AP (measured) values read by name with the
// named device calls of KoSerialFunctionCode.
class Device {
public:
    void Connect(const char* port) {
        KoString* name = KoStringFactory::CreateString();
        KoList<KoString>* ports = nullptr;
        try {
            if (port != nullptr) {
                name->Set(port);
            } else {
                ports = KoSerial::GetDeviceList();
                if (ports->Count() == 0)
                    throw KoExceptionFactory::CreateException(
                        "no serial port: give one or set KORVA_SERIAL_PORTS");
                name->Set(ports->GetFirst());
            }
            link.Connect(name, 115200);
        } catch (KoException*) {
            if (ports) KoSerial::Recycle(&ports);
            KoStringFactory::Recycle(&name);
            throw;
        }
        if (ports) KoSerial::Recycle(&ports);
        KoStringFactory::Recycle(&name);
    }
    void Close() { link.Close(); }
    // Owned by the link, valid until it closes.
    KoString* SerialNumber() { return link.GetSN(); }

    // The AP value of that name: the device lists its AP values by index.
    float Value(const char* wanted) {
        KoSerialDeviceBuffer out{};
        if (index < 0) {
            link.FunExec(KoSerialFunctionCode::GetAPCount, KoInt32{0}, &out);
            KoInt32 count = out.ints[0];
            for (KoInt32 i = 0; i < count && index < 0; i++) {
                link.FunExec(KoSerialFunctionCode::GetAPName, i, &out);
                if (SameName(out.text, wanted)) index = i;
            }
            if (index < 0) throw KoExceptionFactory::CreateException("AP value not listed");
        }
        link.FunExec(KoSerialFunctionCode::GetAPValue, index, &out);
        return out.floats[0];
    }

private:
    KoSerialDevice link;
    KoInt32 index = -1;
};

// The request log: the table "Requests" (TIME, PATH, VALUE) in a database file. A table
// takes no lock of its own, and pages run on several threads: one request at a time here.
class RequestLog {
public:
    explicit RequestLog(const std::string& path) {
        KoString* file = KoStringFactory::CreateString(path.c_str());
        try {
            KoChannel::Create(file, 5, 3, false);  // false when the file is there already
            channel = KoChannel::Open(Utf16(file).c_str());
        } catch (KoException*) {
            KoStringFactory::Recycle(&file);
            throw;
        }
        KoStringFactory::Recycle(&file);
        if (!KoTable::Exists(channel, u"Requests")) {
            KoDbTable::Create(channel, u"Requests");
            table = KoDbTable::Open(channel, u"Requests");
            table->FieldAdd(u"TIME", KoDataType::DATETIME);
            table->FieldAdd(u"PATH", KoDataType::TEXTUTF16LE);
            table->FieldAdd(u"VALUE", KoDataType::DOUBLE);
        } else {
            table = KoDbTable::Open(channel, u"Requests");
        }
    }
    ~RequestLog() {
        KoDbTable::Close(&table);
        KoChannel::Close(&channel);
    }
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Adds a row and syncs the file; then puts the newest row (read back from the file) and
    // the row count into the object.
    void Record(KoString* path, double value, KoJsonObject* into) {
        std::lock_guard<std::mutex> one(lock);
        KoInt64 row = table->DataAdd();
        KoData* time = KoDataFactory::CreateDateTime(KoEnvironment::GetCurrentTimestamp());
        KoData* number = KoDataFactory::CreateDouble(value);
        try {
            table->DataSetValue(row, 1, time);
            table->DataSetValue(row, 2, path);
            table->DataSetValue(row, 3, number);
        } catch (KoException*) {
            KoDataFactory::Recycle(&time);
            KoDataFactory::Recycle(&number);
            throw;
        }
        KoDataFactory::Recycle(&time);
        KoDataFactory::Recycle(&number);
        channel->SYNC();

        KoJsonObject* newest = KoJsonFactory::CreateObject();
        into->SetAttr(u"newest", newest);  // the object holds it from here on
        KoInt64 last = table->DataGetLast();
        for (KoInt64 field = 1; field <= table->FieldCount(); field++) {
            KoString* name = table->GetFieldName(field);
            KoString* text = table->DataGetValueString(last, field);
            newest->SetAttr(name, text);  // copies both texts
            KoDbTable::Recycle(&text);
            KoDbTable::Recycle(&name);
        }
        into->SetAttr(u"rows", table->DataCount());
    }

private:
    std::mutex lock;
    KoChannel* channel = nullptr;
    KoDbTable* table = nullptr;
};

// GET /status answers {"sn": ..., "Voltage": ..., "newest": {...}, "rows": n}.
class Gateway : public KoHttpServerEngine {
public:
    Gateway(KoErrorReport* report, Device& device, RequestLog& log)
        : KoHttpServerEngine(report, 0), device(device), log(log) {
        GetServerName()->Append("korva_gateway");
    }
    // Pages run on the server's threads until it stops: stop before the members go.
    ~Gateway() override { Stop(); }

protected:
    KoHttpResponse* CreatePage(KoHttpRequest* request) override {
        KoString* path = request->GetUrl()->GetPath();  // the request's own
        if (!path->Equals(u"/status")) return KoHttpServer::Page404(GetServerName()->GetPointer());
        // A throw from here on becomes a 500 answer and goes to the report.
        KoJsonObject* answer = KoJsonFactory::CreateObject();
        KoString* text = nullptr;
        KoHttpResponse* response = nullptr;
        try {
            double value = device.Value("Voltage");
            answer->SetAttr(u"sn", device.SerialNumber());
            answer->SetAttr(u"Voltage", KoJsonFactory::CreateDecimal(value));
            log.Record(path, value, answer);
            text = KoJsonFactory::SerializeObject(answer);
            std::string body = Utf8(text);
            response = KoHttpFactory::CreateResponse();
            response->SetContent(body.data(), static_cast<KoInt64>(body.size()));
            response->SetHeader(u"Content-Type", u"application/json");
        } catch (KoException*) {
            if (response) KoHttpFactory::Recycle(&response);
            if (text) KoJsonFactory::Recycle(&text);
            KoJsonFactory::Recycle(&answer);
            throw;
        }
        KoJsonFactory::Recycle(&text);
        KoJsonFactory::Recycle(&answer);
        return response;  // the server sends it and gives it back
    }

private:
    Device& device;
    RequestLog& log;
};

// Asks the page once with the library's client; the answer's JSON, read back, or null.
KoJsonValue* Ask(KoUInt16 port) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    KoHttpRequest* request = KoHttpFactory::CreateRequest();
    KoString* text = KoStringFactory::CreateString(url.c_str());
    KoHttpResponse* response = nullptr;
    KoString* body = nullptr;
    KoJsonValue* json = nullptr;
    try {
        request->SetUrl(text);
        request->SetMethod(u"GET");
        response = KoHttp::Request(request, 20000);
        body = response->GetContentString();
        std::printf("%s -> %s %s\n", url.c_str(), Utf8(response->GetStatus()).c_str(),
                    Utf8(body).c_str());
        json = KoJsonFactory::DeserializeObject(body);
    } catch (KoException* e) {
        Report("request", e);
    }
    if (body) KoStringFactory::Recycle(&body);
    if (response) KoHttpFactory::Recycle(&response);
    KoStringFactory::Recycle(&text);
    KoHttpFactory::Recycle(&request);
    return json;
}

// The newest row's PATH and the row count of one answer.
bool Looks(KoJsonValue* answer, KoInt64* rows) {
    if (!answer || answer->GetType() != KoJsonObject::Type) return false;
    auto* o = static_cast<KoJsonObject*>(answer);
    KoJsonValue* count = o->GetAttr(u"rows");
    KoJsonValue* newest = o->GetAttr(u"newest");
    if (!count || !newest || newest->GetType() != KoJsonObject::Type) return false;
    *rows = std::stoll(Utf8(count->Val()));
    KoJsonValue* path = static_cast<KoJsonObject*>(newest)->GetAttr(u"PATH");
    return path && Utf8(path->Val()) == "/status";
}

bool Run(const std::string& database, bool serve, const char* port) {
    PrintedReport report;  // outlives the server
    Device device;
    bool ok = false;
    try {
        device.Connect(port);
        std::printf("device %s\n", Utf8(device.SerialNumber()).c_str());
        RequestLog log(database);
        Gateway server(&report, device, log);
        server.Start();
        std::printf("serving http://127.0.0.1:%u/status\n", server.GetPort());
        std::fflush(stdout);
        if (serve) {
            std::string line;
            std::getline(std::cin, line);
            ok = true;
        } else {
            // Each request adds a row, and each answer shows it as the newest.
            KoJsonValue* first = Ask(server.GetPort());
            KoJsonValue* second = Ask(server.GetPort());
            KoInt64 before = 0, after = 0;
            ok = Looks(first, &before) && Looks(second, &after) && after == before + 1;
            if (first) KoJsonFactory::Recycle(&first);
            if (second) KoJsonFactory::Recycle(&second);
        }
        // Leaving the scope stops the server before the log and the device go.
    } catch (KoException* e) {
        Report("gateway", e);
    }
    device.Close();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string database = "korva_gateway.db";
    bool serve = false;
    const char* port = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            database = argv[++i];
        } else if (std::strcmp(argv[i], "--serve") == 0) {
            serve = true;
        } else {
            port = argv[i];
        }
    }
    std::printf("korva %s gateway\n", KORVA_VERSION);
    if (!KorvaInit()) return 1;
    bool ok = Run(database, serve, port);

    // The stop in order: every library thread ends, then the library.
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    KorvaDispose();
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
