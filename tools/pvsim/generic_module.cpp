#include "tools/pvsim/generic_module.h"

#include <algorithm>
#include <cstring>

namespace pvsim {

namespace {

int32_t Int32At(std::span<const uint8_t, 14> params, std::size_t offset) {
    int32_t value;
    std::memcpy(&value, params.data() + offset, sizeof value);
    return value;
}

float FloatAt(std::span<const uint8_t, 14> params, std::size_t offset) {
    float value;
    std::memcpy(&value, params.data() + offset, sizeof value);
    return value;
}

void Put(std::span<uint8_t, 16> result, std::size_t offset, const void* data, std::size_t size) {
    std::memcpy(result.data() + offset, data, std::min(size, result.size() - offset));
}

// The index is 32-bit in the framework's static forms and 16-bit in its member getters;
// the cleared parameter buffer makes both read the same as 32-bit.
NamedValue* At(std::vector<NamedValue>& table, std::span<const uint8_t, 14> params) {
    int32_t index = Int32At(params, 0);
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return nullptr;
    return &table[static_cast<std::size_t>(index)];
}

uint8_t Count(const std::vector<NamedValue>& table, std::span<uint8_t, 16> result) {
    auto count = static_cast<int32_t>(table.size());
    Put(result, 0, &count, 4);
    return status::Ok;
}

uint8_t Name(std::vector<NamedValue>& table, const FunctionCall& call,
             std::span<uint8_t, 16> result) {
    NamedValue* value = At(table, call.params);
    if (value == nullptr) return status::OutOfRange;
    Put(result, 0, value->name.data(), value->name.size());
    return status::Ok;
}

uint8_t Read(std::vector<NamedValue>& table, const FunctionCall& call,
             std::span<uint8_t, 16> result) {
    NamedValue* value = At(table, call.params);
    if (value == nullptr) return status::OutOfRange;
    Put(result, 0, &value->first, 4);
    if (value->floats > 1) Put(result, 4, &value->second, 4);
    return status::Ok;
}

// Index, then one float, or two for a two-float value when the host sent 12 bytes.
uint8_t Write(std::vector<NamedValue>& table, const FunctionCall& call) {
    NamedValue* value = At(table, call.params);
    if (value == nullptr) return status::OutOfRange;
    value->first = FloatAt(call.params, 4);
    if (value->floats > 1 && call.paramCount >= 12) value->second = FloatAt(call.params, 8);
    return status::Ok;
}

}  // namespace

GenericModule::GenericModule(std::string model, std::vector<NamedValue> ap,
                             std::vector<NamedValue> cp)
    : model(std::move(model)), ap(std::move(ap)), cp(std::move(cp)) {}

uint8_t GenericModule::Run(Device&, const FunctionCall& call, std::span<uint8_t, 16> result) {
    switch (call.id) {
        case function::GetSupport: {
            int32_t mask = (ap.empty() ? 0 : 4) | (cp.empty() ? 0 : 8);
            Put(result, 0, &mask, 4);
            return status::Ok;
        }
        case function::GetErrorNo:
            Put(result, 0, &errorNo, 4);
            return status::Ok;
        case function::ClearError:
            errorNo = 0;
            return status::Ok;
        case function::GetAPCount:
            return Count(ap, result);
        case function::GetAPName:
            return Name(ap, call, result);
        case function::GetAPValue:
            return Read(ap, call, result);
        case function::SetAPValue:
            return Write(ap, call);
        case function::GetCPCount:
            return Count(cp, result);
        case function::GetCPName:
            return Name(cp, call, result);
        case function::GetCPValue:
            return Read(cp, call, result);
        case function::SetCPValue:
            return Write(cp, call);
        default:
            return status::NotSupported;
    }
}

}  // namespace pvsim
