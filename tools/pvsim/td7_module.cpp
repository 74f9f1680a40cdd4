/*
 * Simulates the vehicle controller on top of GenericModule by supplying its value tables and
 * overriding the hooks for writes, raw blocks and reads. A control write first updates the carried
 * vehicle state and then goes to Record, which logs a copy of that whole state, so this order must
 * be kept. The error number lives outside the AP table and is brought into line with the "Error"
 * entry on writes and before reads.
 */
#include "tools/pvsim/td7_module.h"

#include <cmath>
#include <cstring>

namespace pvsim {

namespace {

// Truncated toward zero and held to the signed byte; NaN gives 0.
int8_t SignedByte(float value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it. The
    // limits likewise come before the cast: 300.0 gives 127, 87.9 gives 87.
    if (std::isnan(value)) return 0;
    if (value <= -128.0f) return -128;
    if (value >= 127.0f) return 127;
    return static_cast<int8_t>(value);
}

int8_t SignedByte(int32_t value) {
    return static_cast<int8_t>(value < -128 ? -128 : value > 127 ? 127 : value);
}

std::vector<NamedValue> ApTable(const Td7Options& options) {
    std::vector<NamedValue> ap{{"EnginePower", 0.0f}, {"Signal", 4.0f}, {"Electricity", 87.0f},
                               {"Error", 0.0f},       {"TmpE", 36.0f},  {"TmpC", 28.0f}};
    if (options.tmpB) ap.push_back({"TmpB", 31.0f});
    return ap;
}

std::vector<NamedValue> CpTable(const Td7Options& options) {
    std::vector<NamedValue> cp{{"Direction", 0.0f}, {"Switch", 0.0f, 0.0f, 2}, {"Status", 0.0f}};
    if (options.sync) {
        NamedValue sync{"Sync"};
        sync.raw = true;
        // Must equal the length of the reply array that WriteRaw copies out.
        sync.replyLength = 7;
        cp.push_back(std::move(sync));
    }
    return cp;
}

int32_t ErrorNumber(float value) {
    if (std::isnan(value)) return 0;
    if (value <= -2147483648.0f) return INT32_MIN;
    // As a float this limit rounds up to 2147483648, so the test catches every value too big for
    // the cast; the next float below, 2147483520, still converts.
    if (value >= 2147483647.0f) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// The status word travels as a float; anything that is not a word gives 0.
uint32_t StatusWord(float value) {
    // Written as a negated comparison so that NaN is refused along with negative numbers. A value
    // of 6.0 gives 6, marker light and head lamps on.
    if (!(value >= 0.0f) || value >= 4294967296.0f) return 0;
    return static_cast<uint32_t>(value);
}

}  // namespace

// The base is built before the members, so the tables are made from the parameter, which hides the
// member of the same name.
Td7Module::Td7Module(Td7Options options)
    : GenericModule(options.model, ApTable(options), CpTable(options)), options(options) {}

// Throws std::bad_cast when the device plays some other personality.
Td7Module& Td7Module::Of(Device& device) {
    return dynamic_cast<Td7Module&>(device.GetPersonality());
}

bool Td7Module::SetAp(const std::string& name, float value) {
    NamedValue* entry = FindAp(name);
    if (entry == nullptr) return false;
    entry->first = value;
    if (name == "Error") ErrorNo() = ErrorNumber(value);
    return true;
}

// Runs with the new number already in the value. AP writes are never logged; only control writes
// reach Record.
void Td7Module::Written(Table table, NamedValue& value, const FunctionCall& call) {
    if (table == Table::Ap) {
        if (value.name == "Error") ErrorNo() = ErrorNumber(value.first);
        return;
    }
    if (value.name == "Direction") {
        state.direction = value.first;
        Record(Td7Write::Kind::Direction, call);
    } else if (value.name == "Switch") {
        state.speed = value.first;
        // A shorter write leaves the second number from an earlier one in place.
        if (call.paramCount >= 12) state.second = value.second;
        Record(Td7Write::Kind::Switch, call);
    } else if (value.name == "Status") {
        state.status = StatusWord(value.first);
        Record(Td7Write::Kind::Status, call);
    }
}

uint8_t Td7Module::WriteRaw(NamedValue& value, std::span<const uint8_t> data,
                            const FunctionCall& call, std::span<uint8_t, 16> result) {
    if (value.name != "Sync") return GenericModule::WriteRaw(value, data, call, result);
    if (data.size() < 3) return status::OutOfRange;
    value.rawData.assign(data.begin(), data.end());
    // The byte is taken as signed: 0x9C means -100.
    state.direction = static_cast<int8_t>(data[0]);
    state.speed = static_cast<int8_t>(data[1]);
    // Replaces the whole word, so higher bits set by an earlier "Status" write are lost: 0x0104
    // followed by a block with 4 leaves 4.
    state.status = data[2];
    Record(Td7Write::Kind::Sync, call, value.rawData);

    const int8_t reply[7] = {SignedByte(ErrorNo()), ApByte("EnginePower", 0),
                             ApByte("Signal", 0),   ApByte("Electricity", 0),
                             ApByte("TmpE", -127),  ApByte("TmpC", -127),
                             ApByte("TmpB", -127)};
    std::memcpy(result.data(), reply, sizeof reply);
    return status::Ok;
}

void Td7Module::BeforeRead(Table table, NamedValue& value) {
    // SetErrorNo changes only the number, so the entry is refreshed here. Float keeps whole
    // numbers exactly up to 2^24: 16777217 reads as 16777216.
    if (table == Table::Ap && value.name == "Error") value.first = static_cast<float>(ErrorNo());
}

void Td7Module::Record(Td7Write::Kind kind, const FunctionCall& call, std::vector<uint8_t> block) {
    // With recording off the state still follows each write; only the log stops growing.
    if (recording) writes.push_back({kind, call.time, state, std::move(block)});
}

int8_t Td7Module::ApByte(const char* name, int8_t missing) {
    NamedValue* value = FindAp(name);
    if (value == nullptr) return missing;
    return SignedByte(value->first);
}

}  // namespace pvsim
