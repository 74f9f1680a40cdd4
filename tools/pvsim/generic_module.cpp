/*
 * Answers the framework's device calls from two tables of named values and an error number. Run
 * picks the function by its id; counts and names are answered directly, while Read and Write find
 * the entry by the index in the parameters and then call the hooks of derived models. Describe
 * decodes the same index without changing anything. Each answer is a status byte plus up to 16
 * bytes put into the caller's result buffer, which this code fills only in part and does not
 * clear.
 */
#include "tools/pvsim/generic_module.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pvsim {

namespace {

// Copied with memcpy because the offset need not be aligned for the type; offset + 4 must stay
// within the 14 bytes.
int32_t Int32At(std::span<const uint8_t, 14> params, std::size_t offset) {
    int32_t value;
    std::memcpy(&value, params.data() + offset, sizeof value);
    return value;
}

// Low byte first. The cast restores the sign: FF FF becomes -1, which Entry then rejects.
int16_t Int16At(std::span<const uint8_t, 14> params, std::size_t offset) {
    return static_cast<int16_t>(params[offset] | (params[offset + 1] << 8));
}

float FloatAt(std::span<const uint8_t, 14> params, std::size_t offset) {
    float value;
    std::memcpy(&value, params.data() + offset, sizeof value);
    return value;
}

// Cuts data that would run past the 16 bytes; offset itself must not exceed 16.
void Put(std::span<uint8_t, 16> result, std::size_t offset, const void* data, std::size_t size) {
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (size == 0) return;
    std::memcpy(result.data() + offset, data, std::min(size, result.size() - offset));
}

// Gives null for a negative index or one past the end. The pointer holds only until the table is
// resized.
const NamedValue* Entry(const std::vector<NamedValue>& table, int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return nullptr;
    return &table[static_cast<std::size_t>(index)];
}

NamedValue* Entry(std::vector<NamedValue>& table, int32_t index) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is valid since the table came in as non-const.
    return const_cast<NamedValue*>(Entry(std::as_const(table), index));
}

// The index is 32-bit in the framework's static forms and 16-bit in its member getters;
// the cleared parameter buffer makes both read the same as 32-bit.
int32_t IndexOf(const FunctionCall& call) { return Int32At(call.params, 0); }

// A raw write names its entry by a 16-bit index; see the header for how the forms are told
// apart.
bool RawForm(const std::vector<NamedValue>& table, const FunctionCall& call) {
    // Only the low 16 bits can be trusted to be the index here: for parameters 02 00 AA BB they
    // give entry 2, while a 32-bit read would mix in the data bytes.
    const NamedValue* value = Entry(table, Int16At(call.params, 0));
    return value != nullptr && value->raw;
}

uint8_t Count(const std::vector<NamedValue>& table, std::span<uint8_t, 16> result) {
    auto count = static_cast<int32_t>(table.size());
    Put(result, 0, &count, 4);
    return status::Ok;
}

uint8_t Name(std::vector<NamedValue>& table, const FunctionCall& call,
             std::span<uint8_t, 16> result) {
    NamedValue* value = Entry(table, IndexOf(call));
    if (value == nullptr) return status::OutOfRange;
    // A name of 16 bytes or more fills the buffer and leaves no terminating zero.
    Put(result, 0, value->name.data(), value->name.size());
    return status::Ok;
}

// The smallest of the stored size, replyLength and the 16 bytes of the buffer wins: five stored
// bytes with a replyLength of 3 give three.
void Echo(const NamedValue& value, std::span<uint8_t, 16> result) {
    Put(result, 0, value.rawData.data(), std::min(value.rawData.size(), value.replyLength));
}

// With duplicate names the first entry is found.
NamedValue* Find(std::vector<NamedValue>& table, const std::string& name) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const NamedValue& v) { return v.name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

GenericModule::GenericModule(std::string model, std::vector<NamedValue> ap,
                             std::vector<NamedValue> cp)
    : model(std::move(model)), ap(std::move(ap)), cp(std::move(cp)) {}

NamedValue* GenericModule::FindAp(const std::string& name) { return Find(ap, name); }
NamedValue* GenericModule::FindCp(const std::string& name) { return Find(cp, name); }

uint8_t GenericModule::Run(Device&, const FunctionCall& call, std::span<uint8_t, 16> result) {
    switch (call.id) {
        case function::GetSupport: {
            // Bit 4 stands for a non-empty AP table and bit 8 for a non-empty CP table, so a
            // module with both answers 12.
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
            return Read(Table::Ap, call, result);
        case function::SetAPValue:
            return Write(Table::Ap, call, result);
        case function::GetCPCount:
            return Count(cp, result);
        case function::GetCPName:
            return Name(cp, call, result);
        case function::GetCPValue:
            return Read(Table::Cp, call, result);
        case function::SetCPValue:
            return Write(Table::Cp, call, result);
        default:
            return status::NotSupported;
    }
}

// Consumes no scripted reading and runs no hook. An index outside the table is still reported,
// with an empty name; functions that address no entry give a default CallTarget.
CallTarget GenericModule::Describe(const FunctionCall& call) const {
    const std::vector<NamedValue>* table = nullptr;
    bool value = true;
    switch (call.id) {
        case function::GetAPName:
            value = false;
            [[fallthrough]];
        case function::GetAPValue:
        case function::SetAPValue:
            table = &ap;
            break;
        case function::GetCPName:
            value = false;
            [[fallthrough]];
        case function::GetCPValue:
        case function::SetCPValue:
            table = &cp;
            break;
        default:
            return {};
    }
    // Must choose the index form just as Write does, or the description would name another entry
    // than the one written.
    int32_t index = call.id == function::SetCPValue && RawForm(cp, call) ? Int16At(call.params, 0)
                                                                         : IndexOf(call);
    const NamedValue* entry = Entry(*table, index);
    return {index, entry != nullptr ? entry->name : std::string(), value};
}

uint8_t GenericModule::Read(Table table, const FunctionCall& call, std::span<uint8_t, 16> result) {
    NamedValue* value = Entry(Of(table), IndexOf(call));
    if (value == nullptr) return status::OutOfRange;
    // Readings 1 and 2 make three reads give 1, 2 and 2, because the last one stays in first and
    // second after the queue is empty.
    if (!value->readings.empty()) {
        value->first = value->readings.front().first;
        value->second = value->readings.front().second;
        value->readings.pop_front();
    }
    if (value->onRead) value->onRead(*value);
    BeforeRead(table, *value);
    // Tested after the hooks, so a change they make to rawData, or to raw itself, shows in this
    // answer.
    if (value->raw) {
        Echo(*value, result);
        return status::Ok;
    }
    Put(result, 0, &value->first, 4);
    if (value->floats > 1) Put(result, 4, &value->second, 4);
    return status::Ok;
}

// Index, then one float, or two for a two-float value when the host sent 12 bytes; or the
// raw form for a raw CP value.
uint8_t GenericModule::Write(Table table, const FunctionCall& call, std::span<uint8_t, 16> result) {
    if (table == Table::Cp && RawForm(cp, call)) {
        // Entry cannot be null here, as RawForm has just found it by the same index.
        NamedValue& value = *Entry(cp, Int16At(call.params, 0));
        // The two index bytes are not data: a count of 14 leaves 12 bytes, and a count of 2 or
        // less leaves none, which empties rawData. The count must not exceed the 14 bytes of
        // params.
        std::size_t length = call.paramCount > 2 ? call.paramCount - 2 : 0;
        return WriteRaw(value, call.params.subspan(2, length), call, result);
    }
    NamedValue* value = Entry(Of(table), IndexOf(call));
    if (value == nullptr) return status::OutOfRange;
    value->first = FloatAt(call.params, 4);
    // An 8-byte write to a two-float value changes first and leaves second as it was.
    if (value->floats > 1 && call.paramCount >= 12) value->second = FloatAt(call.params, 8);
    Written(table, *value, call);
    return status::Ok;
}

uint8_t GenericModule::WriteRaw(NamedValue& value, std::span<const uint8_t> data,
                                const FunctionCall&, std::span<uint8_t, 16> result) {
    // data only views the call's parameters, so the bytes are copied to outlive the call. They are
    // stored before Echo, which answers from rawData.
    value.rawData.assign(data.begin(), data.end());
    Echo(value, result);
    return status::Ok;
}

}  // namespace pvsim
