// A small program using korva as any user would: start the library, read and write JSON,
// talk to a PV-series device on a serial port, and shut down.
//
//   korva_example [port]
//
// Without a port it takes the first of the host's serial ports; the device simulator's
// pseudo-terminal is found there when KORVA_SERIAL_PORTS names it:
//   pvsim &            # prints its pty path, e.g. /dev/pts/3
//   KORVA_SERIAL_PORTS=/dev/pts/3 korva_example

#include <cstdio>
#include <string>

#include "korva/core/ko_container.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/korva_version.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "korva/services/ko_thread.h"
#include "korva/services/serial/ko_serial_device.h"

namespace {

// The library's text (UTF-16) as UTF-8 for printing.
std::string Utf8(KoString* text) {
    if (text == nullptr) return "";
    KoInt64 bytes = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, out.data(), bytes);
    return out;
}

void Report(const char* what, KoException* e) {
    std::fprintf(stderr, "%s failed: %s (code %lld)\n", what, Utf8(e->GetMsg()).c_str(),
                 static_cast<long long>(e->GetCode()));
    std::fprintf(stderr, "  trace: %s\n", Utf8(e->GetStackTrace()).c_str());
}

// Reads a JSON text, adds a member and writes it back.
bool JsonRoundTrip() {
    KoString* text = KoStringFactory::CreateString();
    KoJsonValue* root = nullptr;
    KoString* written = nullptr;
    bool ok = false;
    try {
        text->Set(R"({"device":"PV-GM1A1","channels":[1,2,3],"ok":true})");
        root = KoJsonFactory::DeserializeObject(text);
        auto* object = static_cast<KoJsonObject*>(root);
        object->SetAttr(u"reading", 42);
        written = KoJsonFactory::SerializeObject(root);
        std::printf("json: %lld members, written back as %s\n",
                    static_cast<long long>(object->AttrCount()), Utf8(written).c_str());
        ok = true;
    } catch (KoException* e) {
        Report("JSON", e);
        KoExceptionFactory::Recycle(&e);
    }
    if (written) KoJsonFactory::Recycle(&written);
    if (root) KoJsonFactory::Recycle(&root);
    KoStringFactory::Recycle(&text);
    return ok;
}

// Connects to the device, prints its identification and its first measured value.
bool ReadDevice(const char* port) {
    KoSerialDevice device;
    KoString* name = KoStringFactory::CreateString();
    KoList<KoString>* ports = nullptr;
    bool ok = false;
    try {
        if (port != nullptr) {
            name->Set(port);
        } else {
            ports = KoSerial::GetDeviceList();
            if (ports->Count() == 0) {
                std::fprintf(stderr, "no serial port: give one or set KORVA_SERIAL_PORTS\n");
                throw KoExceptionFactory::CreateException("no serial port");
            }
            name->Set(ports->GetFirst());
        }
        device.Connect(name, 115200);
        std::printf("device on %s: model %s, serial number %s, version %s\n", Utf8(name).c_str(),
                    Utf8(device.GetModel()).c_str(), Utf8(device.GetSN()).c_str(),
                    Utf8(device.GetVersion()).c_str());

        // The module's first measured (AP) value: its name, then its value.
        KoSerialDeviceBuffer label{};
        KoSerialDeviceBuffer value{};
        device.FunExec(KoSerialFunctionCode::GetAPName, KoInt32{0}, &label);
        device.FunExec(KoSerialFunctionCode::GetAPValue, KoInt32{0}, &value);
        std::printf("measurement 0: %.16s = %g\n", label.text,
                    static_cast<double>(value.floats[0]));
        device.Close();
        ok = true;
    } catch (KoException* e) {
        Report("device", e);
        KoExceptionFactory::Recycle(&e);
    }
    if (ports) KoSerial::Recycle(&ports);
    KoStringFactory::Recycle(&name);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("korva %s\n", KORVA_VERSION);
    if (!KorvaInit()) {
        std::fprintf(stderr, "the library did not start\n");
        return 1;
    }
    bool ok = JsonRoundTrip();
    ok = ReadDevice(argc > 1 ? argv[1] : nullptr) && ok;

    // Every library thread ends before the library stops.
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    KorvaDispose();
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
