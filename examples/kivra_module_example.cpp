// A small device program on the framework, as a user of the installed package writes one:
// a module of the generic series PV-GM1 that finds its device on the serial ports, lists
// its named values, reads and writes a few by name, and then takes commands on its console
// until "exit".
//
//   kivra_module_example
//
// The device simulator's pty is found among the serial ports when KORVA_SERIAL_PORTS names
// it; the console reads standard input, so commands can come through a pipe:
//   pvsim &            # prints its device's path, e.g. /tmp/pvsim.zWEsZR/tty
//   printf 'value "Voltage"\nexit\n' | KORVA_SERIAL_PORTS=<that path> kivra_module_example
//
// Console commands of this program, besides the script language's declare, set and print
// (quote value names: unquoted words are taken as script variables):
//   value "Name"            the device value of that name (AP or CP, any letter case)
//   write "Name" N          sets the control value of that name to N

#include <cstdio>
#include <string>

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_method.h"
#include "kivra/console/ko_cmd_result.h"
#include "kivra/kivra.h"
#include "kivra/module/kivra_module.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/services/serial/ko_serial_device.h"
#include "korva/services/serial/ko_serial_fun.h"

namespace {

std::string Utf8(KoString* text) {
    if (text == nullptr) return "";
    KoInt64 bytes = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, out.data(), bytes);
    return out;
}

// The argument of a command line as a pooled string, given back at the end of the scope.
struct Arg {
    Arg(KoCmdLine* line, KoInt64 index) : line(line), text(line->GetArg(index)) {}
    ~Arg() { line->Recycle(&text); }
    KoCmdLine* line;
    KoString* text;
};

// The generic device module. Its value names are the device's: measurements (AP) such as
// "Voltage", controls (CP) such as "Output" and "Range".
class MeterModule : public KivraModule {
public:
    MeterModule() : KivraModule(u"PV-GM1", 1, -1, 0), value(this), write(this) {
        AddCmdMethod(&value);
        AddCmdMethod(&write);
    }
    ~MeterModule() override {
        Stop();
        RemoveCmdMethod(&value);
        RemoveCmdMethod(&write);
    }

    // A value by name, wherever the device lists it.
    KoFloat Read(KoString* name) {
        if (IsSupportAP(name)) return GetAPValue(name);
        KoFloat value = 0;
        GetCPValue(name, &value);
        return value;
    }

private:
    class ValueCommand : public KoCmdMethod {
    public:
        explicit ValueCommand(MeterModule* module) : KoCmdMethod(u"value"), module(module) {}
        KoCmdResult* Execute(KoCmdLine* line) override {
            Arg name(line, 0);
            KoString text(name.text);
            text.Append(u" = ");
            text.Append(module->Read(name.text));
            return new KoCmdResult(0, &text);
        }

    private:
        MeterModule* module;
    };

    class WriteCommand : public KoCmdMethod {
    public:
        explicit WriteCommand(MeterModule* module) : KoCmdMethod(u"write"), module(module) {}
        KoCmdResult* Execute(KoCmdLine* line) override {
            Arg name(line, 0);
            auto value = static_cast<KoFloat>(line->GetArgInt(1));
            module->SetCPValue(name.text, value);
            KoString text(name.text);
            text.Append(u" := ");
            text.Append(module->Read(name.text));
            return new KoCmdResult(0, &text);
        }

    private:
        MeterModule* module;
    };

    ValueCommand value;
    WriteCommand write;
};

// The device's two lists of value names, asked of the device through its functions.
void ListNames(KoSerialDevice* device, KoInt16 countFunction, KoInt16 nameFunction,
               const char* kind) {
    KoSerialDeviceBuffer buffer{};
    device->FunExec(countFunction, nullptr, 0, &buffer);
    KoInt32 count = buffer.ints[0];
    std::printf("%s values:", kind);
    for (KoInt32 i = 0; i < count; i++) {
        device->FunExec(nameFunction, i, &buffer);
        std::printf(" %.16s", buffer.text);
    }
    std::printf("\n");
}

void Show(MeterModule& module, const char16_t* name) {
    KoString text(name);
    std::printf("%s = %g\n", Utf8(&text).c_str(), static_cast<double>(module.Read(&text)));
}

bool Demonstrate(MeterModule& module) {
    try {
        if (!module.IsDeviceConnected()) {
            std::fprintf(stderr, "no PV-GM1 device found: set KORVA_SERIAL_PORTS\n");
            return false;
        }
        std::printf("device found, serial number %s\n", Utf8(module.GetSN()).c_str());
        KoSerialDevice* device = module.GetCurrentDevice();
        ListNames(device, KoSerialFunctionCode::GetAPCount, KoSerialFunctionCode::GetAPName,
                  "measured (AP)");
        ListNames(device, KoSerialFunctionCode::GetCPCount, KoSerialFunctionCode::GetCPName,
                  "control (CP)");

        // Names in any letter case.
        Show(module, u"voltage");
        Show(module, u"CURRENT");
        module.SetCPValue("Output", 5.0f);
        Show(module, u"output");
        module.SetCPValue(u"Range", 3.0f, 30.0f);
        Show(module, u"Range");

        module.ValueUpdate();
        KoString* status = module.GetStatusText();
        std::printf("status: %s\n", Utf8(status).c_str());
        KoStringFactory::Recycle(&status);
        return true;
    } catch (KoException* e) {
        std::fprintf(stderr, "failed: %s\n", Utf8(e->GetMsg()).c_str());
        KoExceptionFactory::Recycle(&e);
        return false;
    }
}

}  // namespace

int main() {
    KivraInit();
    bool ok = false;
    {
        MeterModule module;
        module.Start();  // finds the device on the serial ports
        ok = Demonstrate(module);
        if (ok) {
            std::printf("console (\"exit\" ends it):\n");
            std::fflush(stdout);
            module.Console();
            std::printf("\n");
        }
        module.Stop();
    }
    KivraDispose();
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
