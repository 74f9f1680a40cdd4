#pragma once
// The generic device module: a model text and two tables of named values, the AP values
// (measurements) and the CP values (controls), served through the framework's device
// functions. Other models derive from it and answer their own functions first, or take the
// hooks below.
//
// Writing a CP value (-771) comes in two forms, told apart by the value's table entry:
// - float values take a 32-bit index and one float (8 bytes) or two floats (12 bytes);
// - raw values take a 16-bit index and up to 12 data bytes. The 2-byte index makes the
//   parameter count 2 + n, which meets the float forms at 8 and 12, so the device does not
//   guess from the count: the low 16 bits of the index pick the entry, and a raw entry takes
//   every write in the raw form. The data bytes are kept (`rawData`) and echoed into the
//   return buffer, at most `replyLength` of them; the rest stays zero, so a host that asks for
//   `replyLength` bytes (or more) passes its return check.
// A read of a raw value gives its last data bytes the same way.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tools/pvsim/pvsim.h"

namespace pvsim {

struct Reading {
    float first = 0.0f;
    float second = 0.0f;
};

struct NamedValue {
    std::string name;  // ANSI, at most 16 bytes reach the host
    float first = 0.0f;
    float second = 0.0f;
    int floats = 1;    // 1 or 2: a read returns this many, the rest of the buffer stays zero
    bool raw = false;  // CP only: written in the raw form (see above)
    std::size_t replyLength = 16;    // raw: how many data bytes the reply echoes
    std::vector<uint8_t> rawData{};  // raw: the data bytes of the last write
    // Scripted readings: each read takes the next one into first/second, so the last one
    // sticks. onRead, when set, runs before every read (after a scripted reading is taken)
    // under the simulator's lock and may change the value; it must not call the simulator.
    std::deque<Reading> readings{};
    std::function<void(NamedValue&)> onRead{};
};

// Device function ids of the module framework.
namespace function {
inline constexpr int16_t GetSupport = -257;
inline constexpr int16_t GetErrorNo = -273;
inline constexpr int16_t ClearError = -274;
inline constexpr int16_t GetAPCount = -512;
inline constexpr int16_t GetAPName = -513;
inline constexpr int16_t GetAPValue = -514;
inline constexpr int16_t SetAPValue = -515;
inline constexpr int16_t GetCPCount = -768;
inline constexpr int16_t GetCPName = -769;
inline constexpr int16_t GetCPValue = -770;
inline constexpr int16_t SetCPValue = -771;
}  // namespace function

class GenericModule : public Personality {
public:
    GenericModule(std::string model, std::vector<NamedValue> ap, std::vector<NamedValue> cp);

    std::string Model() const override { return model; }
    uint8_t Run(Device& device, const FunctionCall& call, std::span<uint8_t, 16> result) override;
    CallTarget Describe(const FunctionCall& call) const override;

    // The tables and error number, for tests (through Simulator::Inspect) and derived models.
    std::vector<NamedValue>& Ap() { return ap; }
    std::vector<NamedValue>& Cp() { return cp; }
    int32_t& ErrorNo() { return errorNo; }
    // The entry of that exact name, or null.
    NamedValue* FindAp(const std::string& name);
    NamedValue* FindCp(const std::string& name);

protected:
    enum class Table { Ap, Cp };
    // After a float write has been stored in the entry.
    virtual void Written(Table, NamedValue&, const FunctionCall&) {}
    // A raw write: by default keeps the data and echoes it. Returns the status byte.
    virtual uint8_t WriteRaw(NamedValue& value, std::span<const uint8_t> data,
                             const FunctionCall& call, std::span<uint8_t, 16> result);
    // Before a read is answered (after scripted readings and onRead).
    virtual void BeforeRead(Table, NamedValue&) {}

private:
    uint8_t Read(Table table, const FunctionCall& call, std::span<uint8_t, 16> result);
    uint8_t Write(Table table, const FunctionCall& call, std::span<uint8_t, 16> result);
    std::vector<NamedValue>& Of(Table table) { return table == Table::Ap ? ap : cp; }

    std::string model;
    std::vector<NamedValue> ap;
    std::vector<NamedValue> cp;
    int32_t errorNo = 0;
};

}  // namespace pvsim
