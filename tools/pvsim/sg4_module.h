#pragma once
// The SG4 signal recorder: six output channels, each fed from a signal source and shaped by
// a maximum, a minimum, an offset and an inversion flag; signal sources with a sensitivity
// and a value; battery, core temperature, charging, the UART rate, PWM; and the record
// memory (the Device's memory, zeroed at start) with its size and 32-bit byte sum.
//
// Settings: the channel and source settings are live at once; Save (24) keeps them as the
// saved settings and Reset (25) brings the saved ones back. Setting mode (22/23) is a flag
// the device reports through its status word (bit 0).
//
// SetUartBaud (44) takes one of the rates 4800, 9600, 115200, 460800, 921600 and 2000000;
// the answer to the call still goes out at the old rate, then the device listens only at
// the new one.
//
// Test knobs (set through Simulator::Inspect): a wrong byte sum, a failed byte in a memory
// write stream, and a record memory size other than the real one. Calls are in the
// simulator's call log; call faults come from the simulator too.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/pvsim/pvsim.h"

namespace pvsim {

namespace sg4 {
inline constexpr int16_t GetStatus = -257;
inline constexpr int16_t GetError = -273;
inline constexpr int16_t GetChxSSRC = 16;
inline constexpr int16_t SetChxSSRC = 17;
inline constexpr int16_t GetSensibility = 18;
inline constexpr int16_t SetSensibility = 19;
inline constexpr int16_t GetBatVoltage = 20;
inline constexpr int16_t GetCoreTemp = 21;
inline constexpr int16_t EnterSetting = 22;
inline constexpr int16_t ExitSetting = 23;
inline constexpr int16_t Save = 24;
inline constexpr int16_t Reset = 25;
inline constexpr int16_t GetCharge = 26;
inline constexpr int16_t SetCharge = 27;
inline constexpr int16_t GetChxMax = 32;
inline constexpr int16_t SetChxMax = 33;
inline constexpr int16_t GetChxMin = 34;
inline constexpr int16_t SetChxMin = 35;
inline constexpr int16_t GetChxOffset = 36;
inline constexpr int16_t SetChxOffset = 37;
inline constexpr int16_t GetChxInv = 38;
inline constexpr int16_t SetChxInv = 39;
inline constexpr int16_t GetChxValue = 40;
inline constexpr int16_t SetChxValue = 41;
inline constexpr int16_t GetSourceValue = 42;
inline constexpr int16_t GetUartBaud = 43;
inline constexpr int16_t SetUartBaud = 44;
inline constexpr int16_t SetPwmEnable = 48;
inline constexpr int16_t GetPwmEnable = 49;
inline constexpr int16_t GetPwmDuty = 50;
inline constexpr int16_t SetPwmDuty = 51;
inline constexpr int16_t GetPwmFrequency = 54;
inline constexpr int16_t SetPwmFrequency = 55;
inline constexpr int16_t PrepareDownload = 80;
inline constexpr int16_t GetRecordSize = 81;
inline constexpr int16_t GetByteSum = 82;
inline constexpr int16_t EnableTrigger = 84;
inline constexpr int16_t Play = 86;

inline constexpr int ChannelCount = 6;  // numbered 1 to 6
inline constexpr int SourceCount = 8;   // numbered 0 to 7
}  // namespace sg4

struct Sg4Channel {
    uint16_t source = 0;
    uint16_t maximum = 65535;
    uint16_t minimum = 0;
    int16_t offset = 0;
    uint8_t invert = 0;
    bool operator==(const Sg4Channel&) const = default;
};

struct Sg4Settings {
    std::array<Sg4Channel, sg4::ChannelCount> channels{};
    std::array<uint16_t, sg4::SourceCount> sensitivity{};
    bool operator==(const Sg4Settings&) const = default;
};

class Sg4Module : public Personality {
public:
    explicit Sg4Module(std::string model = "PV-SG4A1");

    std::string Model() const override { return model; }
    uint8_t Run(Device& device, const FunctionCall& call, std::span<uint8_t, 16> result) override;
    uint8_t StreamWrite(Device& device, uint32_t address, uint8_t byte) override;

    // The 32-bit byte sum of the record memory, as function 82 gives it without the knob.
    static uint32_t ByteSum(const std::vector<uint8_t>& memory);

    // State; tests read and change it through Simulator::Inspect.
    Sg4Settings live;
    Sg4Settings saved;
    std::array<uint16_t, sg4::ChannelCount> values{};  // the channels' output values
    std::array<uint16_t, sg4::ChannelCount> holds{};   // the third number of each SetChxValue
    std::array<uint16_t, sg4::SourceCount> sourceValues{};
    int32_t status = 0;
    int32_t error = 0;
    uint16_t batteryRaw = 1234;  // hundredths of a volt
    uint16_t coreTemperature = 36;
    bool settingMode = false;
    uint8_t charge = 0;
    int32_t uartRate = 115200;
    uint8_t pwmEnable = 0;
    std::array<float, 2> pwmDuty{};
    int16_t pwmFrequency = 50;
    bool trigger = true;
    int32_t played = -1;  // the last number given to Play
    uint32_t downloadsPrepared = 0;

    // Knobs.
    bool wrongByteSum = false;                  // function 82 answers the sum plus one
    std::optional<uint32_t> failStreamAddress;  // a write of this memory byte fails, once
    uint8_t failStreamStatus = 0xF3;
    std::optional<int32_t> reportedSize;  // function 81 answers this instead of the real size

private:
    std::string model;
};

}  // namespace pvsim
