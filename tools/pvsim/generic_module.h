#pragma once
// The generic device module: a model text and two tables of named values, the AP values
// (measurements) and the CP values (controls), served through the framework's device
// functions. Other models derive from it and answer their own functions first.

#include <string>
#include <vector>

#include "tools/pvsim/pvsim.h"

namespace pvsim {

struct NamedValue {
    std::string name;  // ANSI, at most 16 bytes reach the host
    float first = 0.0f;
    float second = 0.0f;
    int floats = 1;  // 1 or 2: a read returns this many, the rest of the buffer stays zero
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

    // The tables and error number, for tests (through Simulator::Inspect) and derived models.
    std::vector<NamedValue>& Ap() { return ap; }
    std::vector<NamedValue>& Cp() { return cp; }
    int32_t& ErrorNo() { return errorNo; }

private:
    std::string model;
    std::vector<NamedValue> ap;
    std::vector<NamedValue> cp;
    int32_t errorNo = 0;
};

}  // namespace pvsim
