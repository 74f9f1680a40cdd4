/*
 * Plays the device side of a byte-oriented serial protocol and serves it on a pseudo-terminal. The
 * server thread reads bytes in Serve() and passes them one by one to Handle(), which applies
 * silence, rate and delay, lets Device::Receive() work out the answer, and writes it back.
 * Parameters collect in a 16-byte buffer, results land in a second one that the host fetches byte
 * by byte, and memory moves through a staged chunk. One mutex guards the device, faults and
 * transcript; the pty is replaced only after the server thread has been joined.
 */
#include "tools/pvsim/pvsim.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "korva/services/serial/ko_serial_guard.h"

namespace pvsim {

// Shifts out the top bit and folds in 0x31 whenever that bit was set. Empty input gives the start
// value 0xFF; the single byte 0x00 gives 0xAC.
uint8_t Crc8(const uint8_t* data, std::size_t length) {
    uint8_t crc = 0xFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
        }
    }
    return crc;
}

// ---- Device --------------------------------------------------------------------------------

Device::Device(std::unique_ptr<Personality> personality, DeviceConfig config)
    : personality(std::move(personality)),
      config(config),
      serialNumber(config.serialNumber),
      initialised(config.initialised),
      channels(static_cast<std::size_t>(std::max(config.channels, 0))),
      memory(config.memorySize, 0) {}

// Restarting the count makes the next byte number 1, which is what badStatusAt and strayAt are
// compared with.
void Device::SetFaults(const Faults& newFaults) {
    faults = newFaults;
    handled = 0;
}

// The counters run parallel to the fault list by index, so both are replaced together.
void Device::SetCallFaults(std::vector<CallFault> newFaults) {
    callFaults = std::move(newFaults);
    callFaultSeen.assign(callFaults.size(), 0);
}

// The stream address and length can keep old values: they are read only in states that a new 0x21
// command has to open first.
void Device::ResetLink() {
    param.fill(0);
    paramPos = paramCount = 0;
    lowNibble = -1;
    ret.fill(0);
    returnCleared = false;
    lastError = 0;
    stream = Stream::Idle;
    chunk.clear();
}

std::vector<uint8_t> Device::Receive(uint8_t byte) {
    ++handled;
    // While a write stream still lacks bytes, whatever arrives is data, even 0x56 or 0x27. With a
    // length of 2, the two bytes after 0x24 are data and the third is a command again.
    bool streamData = stream == Stream::Writing && chunk.size() < streamLength;
    std::optional<CallRecord> call;
    std::optional<uint8_t> answer;
    if (streamData) {
        answer = StreamData(byte);
    } else if (byte == 0x56) {
        answer = RunFunction(call.emplace());
    } else {
        answer = Command(byte);
    }
    // A faulted answer replaces the real one; the byte itself was still handled normally.
    if (answer && handled == faults.badStatusAt) answer = faults.badStatus;
    // Logged after the badStatus replacement, so the record holds the status the host gets, not
    // the one the function returned.
    if (call && recording) {
        call->status = answer;
        calls.push_back(std::move(*call));
    }
    if (!answer) return {};
    std::vector<uint8_t> out{*answer};
    // A stray byte needs an answer to follow: if a call fault silences the byte numbered strayAt,
    // nothing is sent.
    if (handled == faults.strayAt) out.push_back(faults.strayByte);
    return out;
}

// Most commands answer with a status and leave their result in ret, which the host then reads with
// 0x40 to 0x4F, one byte per command. Those reads, the CRCs and lastError come back as plain
// values with no status of their own.
uint8_t Device::Command(uint8_t byte) {
    if (byte >= 0x30 && byte <= 0x3F) return HalfByte(byte & 0x0F);
    if (byte >= 0x40 && byte <= 0x4F) return ret[byte - 0x40];
    if (byte >= 0x21 && byte <= 0x29) return StreamCommand(byte);
    switch (byte) {
        case 0x01:
            return PutText(personality->Model());
        case 0x02:
            return PutText(serialNumber);
        case 0x03:
            return PutText(config.version);
        case 0x10: {
            int32_t flag = initialised ? 1 : 0;
            return PutBytes(&flag, sizeof flag);
        }
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x5B:
            return Guarded(byte);
        case 0x51:
            param.fill(0);
            paramPos = 0;
            paramCount = 0;
            lowNibble = -1;
            returnCleared = false;
            return status::Ok;
        case 0x52:
            ret.fill(0);
            returnCleared = true;
            return status::Ok;
        case 0x54: {
            // The text ends at the first zero byte; with none in the buffer, all 16 characters are
            // taken.
            auto end = std::find(param.begin(), param.end(), 0);
            serialNumber.assign(param.begin(), end);
            return status::Ok;
        }
        case 0x57:
        case 0x58:
        case 0x59:
        case 0x5A:
        case 0x61:
        case 0x62:
        case 0x63:
        case 0x64:
            return ChannelCommand(byte);
        case 0x5C:
            // Reading the error does not clear it, and neither does a later success; it stays
            // until 0x5D, a link reset or a newer error.
            return lastError;
        case 0x5D:
            lastError = 0;
            return status::Ok;
        case 0x5E:
            // Covers all 16 bytes however few were written, so the unwritten zeros count too.
            return Crc(param.data(), param.size());
        case 0x5F:
            return Crc(ret.data(), ret.size());
        default:
            return Fail(status::InvalidCommand);
    }
}

uint8_t Device::Fail(uint8_t code) {
    lastError = code;
    return code;
}

uint8_t Device::Crc(const uint8_t* data, std::size_t length) const {
    uint8_t crc = Crc8(data, length);
    return faults.corruptCrc ? static_cast<uint8_t>(~crc) : crc;
}

uint8_t Device::PutText(const std::string& text) { return PutBytes(text.data(), text.size()); }

// Results always start from a cleared return buffer: the host checks all 16 bytes.
uint8_t Device::PutBytes(const void* data, std::size_t length) {
    ret.fill(0);
    // Longer data is cut to 16 bytes, and a text of exactly 16 characters leaves no terminating
    // zero.
    std::memcpy(ret.data(), data, std::min(length, ret.size()));
    return status::Ok;
}

// Parameter bytes arrive as two characters, low half first.
uint8_t Device::HalfByte(uint8_t nibble) {
    // The byte 0x41 arrives as 0x31 and then 0x34: the first leaves lowNibble at 1, the second
    // gives 1 | 0x40. Only the second half stores anything.
    if (lowNibble < 0) {
        lowNibble = nibble;
        return status::Ok;
    }
    param[paramPos] = static_cast<uint8_t>(lowNibble | (nibble << 4));
    // A 17th byte overwrites param[0], while paramCount stays at 16.
    paramPos = (paramPos + 1) % param.size();
    paramCount = std::min(paramCount + 1, param.size());
    lowNibble = -1;
    return status::Ok;
}

uint8_t Device::Guarded(uint8_t command) {
    const korva::SerialGuardWord& word = command == 0x5B   ? korva::SerialGuardErase
                                         : command == 0x12 ? korva::SerialGuardSync
                                         : command == 0x13 ? korva::SerialGuardRestart
                                                           : korva::SerialGuardInitialise;
    // The word must be exactly what was written since the last 0x51: one byte more or less fails.
    // Testing the length first also keeps memcmp within the 16 bytes of param, as paramCount never
    // exceeds that.
    if (paramCount != word.length || std::memcmp(param.data(), word.text, word.length) != 0) {
        return Fail(status::InvalidKey);
    }
    switch (command) {
        case 0x5B:
            std::fill(memory.begin(), memory.end(), 0xFF);
            break;  // erased flash
        case 0x11:
            initialised = true;
            break;
        case 0x13:  // volatile state only; identity, values and memory survive
            // This also empties the parameter buffer, so the host has to send a guard word again
            // before the next guarded command.
            ResetLink();
            break;
        default:
            break;  // sync has nothing to show on a simulated device
    }
    return status::Ok;
}

// The id is the first two parameter bytes, low byte first: 0x02, 0x01 is 258. With fewer than two
// written, the zeros in the buffer complete it and paramCount is 0.
std::optional<uint8_t> Device::RunFunction(CallRecord& record) {
    FunctionCall call{static_cast<int16_t>(param[0] | (param[1] << 8)),
                      std::span<const uint8_t, 14>(param.data() + 2, 14),
                      paramCount > 2 ? paramCount - 2 : 0, Clock::now()};
    // Described before the function runs, because faults can match on the target's name and a
    // faulted call must still be logged.
    CallTarget target = personality->Describe(call);
    record = {call.id,
              target.index,
              target.name,
              std::vector<uint8_t>(call.params.begin(), call.params.begin() + call.paramCount),
              returnCleared,
              std::nullopt,
              call.time};
    const CallFault* fault = MatchFault(call, target);
    // Leaves ret and lastError untouched; Receive() still logs the call, without a status.
    if (fault != nullptr && fault->silent) return std::nullopt;
    uint8_t result = fault != nullptr ? fault->status : status::Ok;
    if (fault == nullptr) {
        ret.fill(0);
        result = personality->Run(*this, call, std::span<uint8_t, 16>(ret));
    }
    // A fault whose status is Ok also leaves here, with ret as it was before the call, since the
    // function did not run.
    if (result == status::Ok) return result;
    // Drops whatever the function wrote before it failed, so no partial result can be read.
    ret.fill(0);
    return Fail(result);
}

// Every fault counts its own matching calls; the first one that fires decides.
const CallFault* Device::MatchFault(const FunctionCall& call, const CallTarget& target) {
    const CallFault* fired = nullptr;
    for (std::size_t i = 0; i < callFaults.size(); ++i) {
        const CallFault& f = callFaults[i];
        // A name takes precedence over an id, and it matches only value reads and writes, not name
        // or count queries.
        bool matches = !f.name.empty() ? target.value && target.name == f.name
                       : f.id          ? *f.id == call.id
                                       : true;
        if (!matches) continue;
        uint64_t n = ++callFaultSeen[i];
        // With from = 3 and count = 2, calls 3 and 4 fire and call 5 does not, as 5 - 3 is no
        // longer below 2. Testing n >= from first keeps the unsigned subtraction from wrapping.
        bool inWindow = n >= f.from && (f.count == 0 || n - f.from < f.count);
        // No early exit here: the faults further down still have to count this call.
        if (inWindow && fired == nullptr) fired = &f;
    }
    return fired;
}

// Bytes 0 to 3 of the parameters hold the channel index and bytes 4 to 7 the new value. The
// reading commands put four bytes into ret and answer Ok. A device configured with no channels
// refuses every index.
uint8_t Device::ChannelCommand(uint8_t command) {
    int32_t index = ParamInt32(0);
    if (index < 0 || static_cast<std::size_t>(index) >= channels.size()) {
        return Fail(status::OutOfRange);
    }
    Channel& ch = channels[static_cast<std::size_t>(index)];
    switch (command) {
        case 0x57:
            ch.incremental = ParamFloat(4);
            return status::Ok;
        case 0x58:
            ch.magnification = ParamFloat(4);
            return status::Ok;
        case 0x62:
            ch.value = ParamFloat(4);
            return status::Ok;
        case 0x61:
            std::copy_n(param.begin() + 4, 4, ch.key.begin());
            return status::Ok;
        case 0x59:
            return PutBytes(&ch.incremental, 4);
        case 0x5A:
            return PutBytes(&ch.magnification, 4);
        case 0x64:
            return PutBytes(&ch.value, 4);
        default:
            return PutBytes(ch.key.data(), 4);  // 0x63
    }
}

// Streams: "!" takes address and length, then "#" "%" and n times "&" read, or "$" and n data
// bytes write; "'" ends, "(" gives the chunk's CRC, '"' commits a written chunk to memory.
uint8_t Device::StreamCommand(uint8_t command) {
    switch (command) {
        case 0x21: {
            auto address = static_cast<uint32_t>(ParamInt32(0));
            int32_t length = ParamInt32(4);
            chunk.clear();
            // The sum is taken in 64 bits: in 32 bits, address 0xFFFFFFFF plus length 64 would
            // wrap to 63 and pass. A refused request also abandons the previous stream, including
            // a written chunk not yet committed.
            if (length < 0 || length > config.chunkCapacity ||
                uint64_t{address} + static_cast<uint64_t>(length) > memory.size()) {
                stream = Stream::Idle;
                return Fail(status::OutOfRange);
            }
            streamAddress = address;
            streamLength = static_cast<std::size_t>(length);
            stream = Stream::Addressed;
            return status::Ok;
        }
        case 0x22:
            if (stream != Stream::WriteEnded) return Fail(status::InvalidStatus);
            // Fits without another check, because 0x21 tested address and length, and 0x27 counts
            // as a command only once the chunk is full. Going back to Idle refuses a second
            // commit.
            std::copy(chunk.begin(), chunk.end(), memory.begin() + streamAddress);
            stream = Stream::Idle;
            return status::Ok;
        case 0x23:
            if (stream != Stream::Addressed) return Fail(status::InvalidStatus);
            stream = Stream::ReadOpened;
            return status::Ok;
        case 0x24:
            if (stream != Stream::Addressed) return Fail(status::InvalidStatus);
            stream = Stream::Writing;
            return status::Ok;
        case 0x25:
            if (stream != Stream::ReadOpened) return Fail(status::InvalidStatus);
            stream = Stream::Reading;
            return status::Ok;
        case 0x26: {
            // The answer is data, so a clock outside a read stream can only give 0.
            if (stream != Stream::Reading || chunk.size() >= streamLength) {
                // Set directly rather than through Fail(), which would return the error code and
                // have the host take it for data.
                lastError = status::InvalidStatus;
                return 0;
            }
            // The chunk size doubles as the read position: from address 0x100, the third 0x26
            // reads 0x102.
            uint8_t value = memory[streamAddress + chunk.size()];
            chunk.push_back(value);
            return value;
        }
        case 0x27:
            // A read may end early; the CRC then covers only the bytes sent so far.
            if (stream == Stream::Reading) {
                stream = Stream::ReadEnded;
            } else if (stream == Stream::Writing) {
                stream = Stream::WriteEnded;
            } else {
                return Fail(status::InvalidStatus);
            }
            return status::Ok;
        case 0x28: {
            // The host counts the chunk length in 8 bits; doing the same keeps chunks over
            // 255 bytes verifiable.
            int32_t crc = Crc(chunk.data(), chunk.size() % 256);
            return PutBytes(&crc, sizeof crc);
        }
        default:  // 0x29
            return PutBytes(&config.chunkCapacity, sizeof config.chunkCapacity);
    }
}

uint8_t Device::StreamData(uint8_t byte) {
    // Computed before the push, so it is this byte's own address. The byte goes only into the
    // chunk; memory changes at 0x22.
    auto address = streamAddress + static_cast<uint32_t>(chunk.size());
    uint8_t answer = personality->StreamWrite(*this, address, byte);
    chunk.push_back(byte);
    return answer;
}

int32_t Device::ParamInt32(std::size_t offset) const {
    int32_t value;
    // Copied bytewise because the buffer has no alignment guarantee for wider types. The offset
    // must be at most 12.
    std::memcpy(&value, param.data() + offset, sizeof value);
    return value;
}

float Device::ParamFloat(std::size_t offset) const {
    float value;
    std::memcpy(&value, param.data() + offset, sizeof value);
    return value;
}

// ---- Simulator -----------------------------------------------------------------------------

namespace {

std::string MakePrivateDirectory() {
    // mkdtemp replaces the X characters in place, so pattern ends up holding the real name, and it
    // creates the directory for this user only.
    std::string pattern = (std::filesystem::temp_directory_path() / "pvsim.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

// Points the link at target in one step, so the host never finds a half-made link.
void PointLink(const std::string& link, const std::string& target) {
    std::string fresh = link + ".new";
    // symlink refuses an existing name, so a leftover from an earlier attempt has to go first. The
    // rename then replaces any old link atomically.
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
        int err = errno;
        unlink(fresh.c_str());
        throw std::system_error(err, std::generic_category(), "pty link");
    }
}

}  // namespace

Simulator::Simulator(std::unique_ptr<Personality> personality, DeviceConfig config, uint32_t rate)
    : directory(MakePrivateDirectory()),
      path(directory + "/tty"),
      rate(rate),
      device(std::move(personality), std::move(config)) {
    try {
        Plug();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the directory is removed here.
        rmdir(directory.c_str());
        throw;
    }
}

Simulator::~Simulator() {
    // Must come before rmdir, which removes only an empty directory, and it joins the thread,
    // which may not be destroyed while joinable.
    Unplug();
    rmdir(directory.c_str());
}

// Must run only when no server thread exists, since assigning to a joinable std::thread ends the
// program. If the pty or the link fails, the exception leaves before pty is touched and the device
// stays unplugged.
void Simulator::Plug() {
    auto fresh = std::make_unique<Pty>();
    PointLink(path, fresh->SlavePath());
    {
        std::lock_guard<std::mutex> guard(mutex);
        pty = std::move(fresh);
        device.ResetLink();
    }
    // Cleared before the thread starts; a leftover true from Unplug() would end Serve() at once.
    stop = false;
    server = std::thread(&Simulator::Serve, this);
}

std::string Simulator::PtyPath() const {
    std::lock_guard<std::mutex> guard(mutex);
    return pty ? pty->SlavePath() : std::string();
}

bool Simulator::Plugged() const {
    std::lock_guard<std::mutex> guard(mutex);
    return pty != nullptr;
}

void Simulator::SetFaults(const Faults& newFaults) {
    std::lock_guard<std::mutex> guard(mutex);
    faults = newFaults;
    device.SetFaults(newFaults);
}

void Simulator::SetRecording(bool on) {
    std::lock_guard<std::mutex> guard(mutex);
    recording = on;
    device.SetRecording(on);
}

void Simulator::SetCallFaults(std::vector<CallFault> newFaults) {
    std::lock_guard<std::mutex> guard(mutex);
    device.SetCallFaults(std::move(newFaults));
}

void Simulator::Unplug() {
    stop = true;
    // Joined before the mutex is taken, because the server locks it in Handle() and would never
    // finish otherwise. A second Unplug() finds no thread and no pty and returns.
    if (server.joinable()) server.join();
    std::lock_guard<std::mutex> guard(mutex);
    if (!pty) return;
    // The path goes first: a host that reopens at once finds nothing, not a dead pty.
    unlink(path.c_str());
    pty.reset();
}

void Simulator::Replug() {
    Unplug();
    Plug();
}

std::vector<TranscriptEntry> Simulator::Transcript() const {
    std::lock_guard<std::mutex> guard(mutex);
    return transcript;
}

void Simulator::ClearTranscript() {
    std::lock_guard<std::mutex> guard(mutex);
    transcript.clear();
}

// Returns false if the time runs out first. With recording off no entries are added, so a count
// not yet reached simply times out.
bool Simulator::WaitForTranscript(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return transcript.size() >= count; });
}

std::vector<CallRecord> Simulator::Calls() const {
    std::lock_guard<std::mutex> guard(mutex);
    return device.Calls();
}

void Simulator::ClearCalls() {
    std::lock_guard<std::mutex> guard(mutex);
    device.ClearCalls();
}

bool Simulator::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The wait releases the mutex, so the server thread can go on handling bytes and adding calls.
    return changed.wait_for(lock, timeout, [&] { return device.Calls().size() >= count; });
}

void Simulator::Serve() {
    int master = pty->Master();  // the pty stays until this thread has been joined
    while (!stop) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;  // the short wait keeps Unplug prompt
        uint8_t buffer[256];
        // A wake-up without POLLIN, such as a hang-up, counts as a failed read; the pause below
        // then keeps the loop from spinning.
        ssize_t n = (pfd.revents & POLLIN) ? read(master, buffer, sizeof buffer) : -1;
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // stop is tested per byte, so with a long answer delay Unplug() does not have to wait for
        // the rest of the buffer.
        for (ssize_t i = 0; i < n && !stop; ++i) Handle(buffer[i]);
    }
}

// The lock is taken twice and released in between, so the delay does not block other threads. A
// byte dropped for silence or a wrong rate never reaches the device: it changes no state and does
// not advance the fault count.
void Simulator::Handle(uint8_t byte) {
    bool answers;
    std::chrono::microseconds delay;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (recording) transcript.push_back({Direction::In, byte});
        // At another rate a real device hears only noise: it stays silent.
        uint32_t wanted = device.LineRate() != 0 ? device.LineRate() : rate;
        answers = !faults.silent && (wanted == 0 || pty->Rate() == wanted);
        delay = faults.delay;
    }
    changed.notify_all();
    if (!answers) return;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> guard(mutex);
        out = device.Receive(byte);
        if (recording) {
            for (uint8_t b : out) transcript.push_back({Direction::Out, b});
        }
    }
    changed.notify_all();

    // Like a UART, the device never waits long for a host that does not read.
    int master = pty->Master();
    std::size_t done = 0;
    // The descriptor is non-blocking, so a full buffer gives EAGAIN and a wait of up to 10 ms.
    // After 100 tries, about a second, the rest of the answer is dropped, although the transcript
    // already lists it.
    for (int tries = 0; done < out.size() && tries < 100 && !stop; ++tries) {
        ssize_t n = write(master, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        } else {
            pollfd pfd{master, POLLOUT, 0};
            poll(&pfd, 1, 10);
        }
    }
}

}  // namespace pvsim
