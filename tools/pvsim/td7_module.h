#pragma once
// The TD7 vehicle controller: a generic module with the vehicle's named values, which decodes
// every control write into the vehicle state it carries and keeps each one with its time, so
// tests can check what the vehicle sent and when.
//
// CP values: "Direction" (steering, one float), "Switch" (signed speed and a second number),
// "Status" (the lamp and horn word as one float), and, with sync, "Sync": a raw value that
// takes the 3-byte control block (direction int8, speed int8, low byte of the status word)
// and answers 7 bytes: the error number, then engine power, signal, electricity and the
// temperatures E, C and B, each a signed byte; the rest of the return buffer stays zero.
// A block shorter than 3 bytes is refused with OutOfRange and changes nothing.
//
// AP values: "EnginePower", "Signal", "Electricity", "Error", "TmpE", "TmpC" and, unless left
// out, "TmpB". "Error" is the device's error number (function -273): reading it gives the
// number, writing it sets the number. A sync reply takes the current values as they stand
// (scripted readings are taken only by reads of the values themselves), each truncated toward
// zero and held to -128..127; a device without "TmpB" sends -127 in its place.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pvsim/generic_module.h"

namespace pvsim {

struct Td7Options {
    std::string model = "PV-TD7A1";  // the series is the text before "A1": "PV-TD7"
    bool sync = true;                // lists "Sync"
    bool tmpB = true;                // lists "TmpB"
};

// The vehicle state as the device last received it.
struct Td7State {
    float direction = 0.0f;
    float speed = 0.0f;   // signed: forward above 0
    float second = 0.0f;  // the second number of the last two-number "Switch" write
    uint32_t status = 0;  // the status word (from a sync block: its low byte)

    bool MarkerLight() const { return (status & 2) != 0; }
    bool HeadLamps() const { return (status & 4) != 0; }
    bool Horn() const { return (status & 8) != 0; }
    // The gear as far as the device can tell: the sign of the speed.
    int Motion() const { return speed > 0.0f ? 1 : speed < 0.0f ? -1 : 0; }
};

// One control write the device took.
struct Td7Write {
    enum class Kind { Direction, Switch, Status, Sync };
    Kind kind;
    Clock::time_point time;      // when its call arrived
    Td7State state;              // the whole state after the write
    std::vector<uint8_t> block;  // Sync: the data bytes as received
};

class Td7Module : public GenericModule {
public:
    explicit Td7Module(Td7Options options = {});

    // The module of a device that plays a TD7 (through Simulator::Inspect).
    static Td7Module& Of(Device& device);

    const Td7Options& Options() const { return options; }
    const Td7State& State() const { return state; }
    const std::vector<Td7Write>& Writes() const { return writes; }
    void ClearWrites() { writes.clear(); }

    // Sets an AP value by name ("Error" sets the error number); false when not listed.
    bool SetAp(const std::string& name, float value);
    void SetErrorNo(int32_t error) { ErrorNo() = error; }

    void SetRecording(bool on) override { recording = on; }

protected:
    void Written(Table table, NamedValue& value, const FunctionCall& call) override;
    uint8_t WriteRaw(NamedValue& value, std::span<const uint8_t> data, const FunctionCall& call,
                     std::span<uint8_t, 16> result) override;
    void BeforeRead(Table table, NamedValue& value) override;

private:
    void Record(Td7Write::Kind kind, const FunctionCall& call, std::vector<uint8_t> block = {});
    int8_t ApByte(const char* name, int8_t missing);

    Td7Options options;
    Td7State state;
    std::vector<Td7Write> writes;
    bool recording = true;
};

}  // namespace pvsim
