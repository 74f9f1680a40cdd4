/*
 * Answers the simulated recorder's function calls from state kept in one object. Run reads the
 * arguments out of a 14-byte parameter block, picks a case by the call's id, changes or reads a
 * member, and returns a status byte with any answer copied into the 16-byte result. Channel and
 * source settings sit in a live copy that calls edit and a saved copy that is exchanged with it
 * only as a whole. The record memory belongs to the Device, so the size and byte sum are taken
 * from there, and StreamWrite only decides whether a byte's write reports failure.
 */
#include "tools/pvsim/sg4_module.h"

#include <algorithm>
#include <cstring>

namespace pvsim {

namespace {

// Builds the number low byte first whatever the host's byte order: bytes 0x34 0x12 give 0x1234.
// The offset may be at most 12, as nothing here checks it.
uint16_t U16At(std::span<const uint8_t, 14> p, std::size_t offset) {
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}

int32_t I32At(std::span<const uint8_t, 14> p, std::size_t offset) {
    int32_t v;
    // Copying the bytes avoids a misaligned read through a cast pointer; unlike U16At, the result
    // follows the host's byte order.
    std::memcpy(&v, p.data() + offset, 4);
    return v;
}

float FloatAt(std::span<const uint8_t, 14> p, std::size_t offset) {
    float v;
    std::memcpy(&v, p.data() + offset, 4);
    return v;
}

// The type of the value sets the width of the answer, so a uint8_t member fills one byte and an
// int32_t four; bytes outside that range are left as they were. Offset plus size must stay within
// 16. Returning Ok lets a case write its answer and finish in one statement.
template <class T>
uint8_t Put(std::span<uint8_t, 16> result, const T& value, std::size_t offset = 0) {
    std::memcpy(result.data() + offset, &value, sizeof value);
    return status::Ok;
}

// Only an exact match counts: 19200 lies between two listed rates and is still refused.
bool KnownRate(int32_t rate) {
    for (int32_t r : {4800, 9600, 115200, 460800, 921600, 2000000})
        if (r == rate) return true;
    return false;
}

}  // namespace

Sg4Module::Sg4Module(std::string model) : model(std::move(model)) {
    for (std::size_t i = 0; i < live.channels.size(); ++i) {
        // Channels 1 to 6 start on sources 0 to 5, which leaves sources 6 and 7 unused until a
        // call selects them.
        live.channels[i].source = static_cast<uint16_t>(i);
        values[i] = 32767;
    }
    live.sensitivity.fill(100);
    // Copied last, so that a Reset before any Save brings back these starting settings and not the
    // bare member defaults.
    saved = live;
}

// Unsigned addition wraps modulo 2^32, so a large memory still has a well-defined sum.
uint32_t Sg4Module::ByteSum(const std::vector<uint8_t>& memory) {
    uint32_t sum = 0;
    for (uint8_t b : memory) sum += b;
    return sum;
}

uint8_t Sg4Module::StreamWrite(Device&, uint32_t address, uint8_t) {
    if (!failStreamAddress || *failStreamAddress != address) return status::Ok;
    // Cleared before returning, so a second write of the same address succeeds. Being optional,
    // the knob can also name address 0.
    failStreamAddress.reset();
    return failStreamStatus;
}

uint8_t Sg4Module::Run(Device& device, const FunctionCall& call, std::span<uint8_t, 16> result) {
    const auto& p = call.params;
    // Channels are numbered 1 to 6 on the wire, sources 0 to 7.
    const uint16_t number = U16At(p, 0);
    // The null pointer doubles as the range check: 0 and anything above 6 give null. Number and
    // both checks are worked out for every call, but mean something only in cases whose first
    // argument is a channel or source.
    Sg4Channel* channel =
        number >= 1 && number <= sg4::ChannelCount ? &live.channels[number - 1] : nullptr;
    const bool source = number < sg4::SourceCount;
    auto needChannel = [&](auto f) { return channel ? f(*channel) : status::OutOfRange; };

    switch (call.id) {
        case sg4::GetStatus:
            return Put(result, static_cast<int32_t>(status | (settingMode ? 1 : 0)));
        case sg4::GetError:
            return Put(result, error);
        case sg4::GetChxSSRC:
            return needChannel([&](Sg4Channel& c) { return Put(result, c.source); });
        case sg4::SetChxSSRC:
            // Both checks come before the assignment, so a bad source or a bad channel leaves the
            // setting unchanged.
            if (U16At(p, 2) >= sg4::SourceCount) return status::OutOfRange;
            return needChannel([&](Sg4Channel& c) {
                c.source = U16At(p, 2);
                return status::Ok;
            });
        case sg4::GetSensibility:
            return source ? Put(result, live.sensitivity[number]) : status::OutOfRange;
        case sg4::SetSensibility:
            if (!source) return status::OutOfRange;
            live.sensitivity[number] = U16At(p, 2);
            return status::Ok;
        case sg4::GetBatVoltage:
            return Put(result, batteryRaw);
        case sg4::GetCoreTemp:
            return Put(result, coreTemperature);
        case sg4::EnterSetting:
        case sg4::ExitSetting:
            settingMode = call.id == sg4::EnterSetting;
            return status::Ok;
        case sg4::Save:
            saved = live;
            return status::Ok;
        case sg4::Reset:
            // Only the channel and source settings return; output values, holds, PWM, charge and
            // the UART rate keep their present state.
            live = saved;
            return status::Ok;
        case sg4::GetCharge:
            return Put(result, charge);
        case sg4::SetCharge:
            charge = p[0];
            return status::Ok;
        case sg4::GetChxMax:
            return needChannel([&](Sg4Channel& c) { return Put(result, c.maximum); });
        case sg4::SetChxMax:
            return needChannel([&](Sg4Channel& c) {
                c.maximum = U16At(p, 2);
                return status::Ok;
            });
        case sg4::GetChxMin:
            return needChannel([&](Sg4Channel& c) { return Put(result, c.minimum); });
        case sg4::SetChxMin:
            return needChannel([&](Sg4Channel& c) {
                c.minimum = U16At(p, 2);
                return status::Ok;
            });
        case sg4::GetChxOffset:
            return needChannel([&](Sg4Channel& c) { return Put(result, c.offset); });
        case sg4::SetChxOffset:
            return needChannel([&](Sg4Channel& c) {
                // The 16 bits are reread as signed, so 0xFFFF becomes -1.
                c.offset = static_cast<int16_t>(U16At(p, 2));
                return status::Ok;
            });
        case sg4::GetChxInv:
            return needChannel([&](Sg4Channel& c) { return Put(result, c.invert); });
        case sg4::SetChxInv:
            return needChannel([&](Sg4Channel& c) {
                c.invert = p[2];
                return status::Ok;
            });
        case sg4::GetChxValue:
            return channel ? Put(result, values[number - 1]) : status::OutOfRange;
        case sg4::SetChxValue:
            if (!channel) return status::OutOfRange;
            // Indexing with number - 1 relies on the channel check above, since number 0 would
            // otherwise fall outside the array.
            values[number - 1] = U16At(p, 2);
            holds[number - 1] = U16At(p, 4);
            return status::Ok;
        case sg4::GetSourceValue:
            return source ? Put(result, sourceValues[number]) : status::OutOfRange;
        case sg4::GetUartBaud:
            return Put(result, uartRate);
        case sg4::SetUartBaud: {
            int32_t rate = I32At(p, 0);
            // Refusing first keeps uartRate and the device's line rate in step, and means the cast
            // below never meets a negative number.
            if (!KnownRate(rate)) return status::OutOfRange;
            uartRate = rate;
            device.SetLineRate(static_cast<uint32_t>(rate));
            return status::Ok;
        }
        case sg4::SetPwmEnable:
            pwmEnable = p[0];
            return status::Ok;
        case sg4::GetPwmEnable:
            return Put(result, pwmEnable);
        case sg4::GetPwmDuty:
            // The two duties go out as floats at bytes 0 and 4, the same layout SetPwmDuty reads.
            Put(result, pwmDuty[0]);
            return Put(result, pwmDuty[1], 4);
        case sg4::SetPwmDuty:
            pwmDuty = {FloatAt(p, 0), FloatAt(p, 4)};
            return status::Ok;
        case sg4::GetPwmFrequency:
            return Put(result, pwmFrequency);
        case sg4::SetPwmFrequency:
            pwmFrequency = static_cast<int16_t>(U16At(p, 0));
            return status::Ok;
        case sg4::PrepareDownload:
            downloadsPrepared++;
            return status::Ok;
        case sg4::GetRecordSize:
            // The knob changes only this answer; the byte sum still covers the real memory.
            return Put(result, reportedSize.value_or(static_cast<int32_t>(device.Memory().size())));
        case sg4::GetByteSum:
            // Summed afresh on each call, so it follows the memory's present contents.
            return Put(result, ByteSum(device.Memory()) + (wrongByteSum ? 1u : 0u));
        case sg4::EnableTrigger:
            trigger = p[0] != 0;
            return status::Ok;
        case sg4::Play:
            played = I32At(p, 0);
            return status::Ok;
        default:
            return status::NotSupported;
    }
}

}  // namespace pvsim
