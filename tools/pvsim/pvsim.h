#pragma once
// PV-series device simulator: the device side of the serial command protocol, played on a
// pseudo-terminal for tests, demos and benchmarks. It is written from the protocol's
// description alone and never calls the host link, so the two sides cannot share a bug; the
// guard words are the one thing they read from the same place.
//
// Device       the protocol state machine: one received byte in, its answer out.
// Personality  what one model adds (model text, device functions); plugged into a Device.
// Simulator    a Device served on a pty by a thread, with rate gating, faults, a transcript,
//              a call log, and unplug/replug behind one stable path.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tools/pvsim/pty.h"

namespace pvsim {

// CRC-8, polynomial 0x31, initial 0xFF, MSB first, no reflection, no final XOR.
uint8_t Crc8(const uint8_t* data, std::size_t length);

// Status bytes the device answers with (0 is success).
namespace status {
inline constexpr uint8_t Ok = 0x00;
inline constexpr uint8_t InvalidKey = 0xE1;      // guard word missing or wrong
inline constexpr uint8_t InvalidStatus = 0xE2;   // stream command out of order
inline constexpr uint8_t InvalidCommand = 0xE3;  // unknown command byte
inline constexpr uint8_t NotSupported = 0xE4;    // unknown device function
inline constexpr uint8_t OutOfRange = 0xF1;      // index, channel, address or length
}  // namespace status

class Device;

using Clock = std::chrono::steady_clock;

// One device function call as the device sees it after V.
struct FunctionCall {
    int16_t id;
    std::span<const uint8_t, 14> params;  // parameter bytes after the id (zero where unwritten)
    std::size_t paramCount;               // how many of them the host wrote since the last Q
    Clock::time_point time{};             // when V arrived
};

// What a call is about, as far as the model can tell: the named value it reads, writes or
// names. Used by the call log and by call faults that name a value.
struct CallTarget {
    int32_t index = -1;  // -1: no index, or not a named-value function
    std::string name;    // the listed name at that index; empty when not listed
    bool value = false;  // a read or write of the value (not a name or count query)
};

// What a model adds to the common protocol. A new model is a small class over this (or over
// GenericModule, which already serves the named values).
class Personality {
public:
    virtual ~Personality() = default;
    virtual std::string Model() const = 0;
    // Runs a device function. `result` is the cleared 16-byte return buffer; bytes not
    // written stay zero, as the host's return check expects. Returns the status byte.
    virtual uint8_t Run(Device& device, const FunctionCall& call,
                        std::span<uint8_t, 16> result) = 0;
    virtual CallTarget Describe(const FunctionCall&) const { return {}; }
    // Records a model keeps of its own follow the simulator's recording switch.
    virtual void SetRecording(bool) {}
    // A data byte of a memory write stream, for the byte at that memory address; a non-zero
    // status is the byte's answer (the byte is still taken into the chunk).
    virtual uint8_t StreamWrite(Device&, uint32_t /*address*/, uint8_t /*byte*/) { return 0; }
};

struct DeviceConfig {
    std::string serialNumber = "PV00000001";
    std::string version = "1.0.0";
    bool initialised = true;
    int32_t channels = 8;
    int32_t chunkCapacity = 64;  // announced by ")"; larger streams are refused
    std::size_t memorySize = 64 * 1024;
};

// Byte-level faults. Counts are 1-based over the bytes the device handles after SetFaults.
struct Faults {
    bool silent = false;       // answer nothing; bytes are still recorded as received
    uint64_t badStatusAt = 0;  // the answer to this byte is badStatus instead (0: never)
    uint8_t badStatus = 0xF3;
    bool corruptCrc = false;  // every CRC the device reports is inverted
    uint64_t strayAt = 0;     // after the answer to this byte, one extra byte (0: never)
    uint8_t strayByte = 0xA5;
    std::chrono::microseconds delay{0};  // before every answer
};

// Call-level faults, checked when V arrives, before the function runs. A faulted call does not
// run: the value it would read is not consumed and the value it would write stays unwritten.
// Matching calls are counted from 1 since SetCallFaults, per fault.
struct CallFault {
    std::optional<int16_t> id{};  // calls of this function id;
    std::string name{};           // or reads and writes of the named value of this exact name;
                                  // neither: every call
    uint64_t from = 1;            // the first matching call that is faulted
    uint64_t count = 1;           // how many matching calls in a row; 0: all from `from` on
    bool silent = false;          // answer nothing at all (the host times out), not `status`
    uint8_t status = status::NotSupported;
};

// One entry of the call log.
struct CallRecord {
    int16_t id = 0;
    int32_t index = -1;               // named-value functions: the index taken; else -1
    std::string name{};               // the name listed at that index; else empty
    std::vector<uint8_t> params{};    // the parameter bytes after the id, as many as were written
    bool resultWanted = false;        // R came after the last Q: the host reads a result
    std::optional<uint8_t> status{};  // the answer to V; none when the device stayed silent
    Clock::time_point time{};         // when V arrived
};

struct Channel {
    float incremental = 0.0f;
    float magnification = 1.0f;
    std::array<uint8_t, 4> key{};
    float value = 0.0f;
};

class Device {
public:
    explicit Device(std::unique_ptr<Personality> personality, DeviceConfig config = {});

    // Handles one received byte; returns what the device sends back: one answer byte, plus a
    // stray one when that fault is armed; nothing when a call fault keeps the device silent.
    std::vector<uint8_t> Receive(uint8_t byte);
    void SetFaults(const Faults& faults);
    void SetCallFaults(std::vector<CallFault> faults);
    // Forgets what the wire left half done (a parameter byte, a stream, the buffers), as a
    // power cycle does; identity, values and memory stay.
    void ResetLink();

    // Every function call since the last ClearCalls, in order.
    const std::vector<CallRecord>& Calls() const { return calls; }
    void ClearCalls() { calls.clear(); }
    void SetRecording(bool on) {
        recording = on;
        personality->SetRecording(on);
    }

    // State, for personalities and tests.
    Personality& GetPersonality() { return *personality; }
    const std::string& SerialNumber() const { return serialNumber; }
    bool Initialised() const { return initialised; }
    uint8_t LastError() const { return lastError; }
    std::vector<uint8_t>& Memory() { return memory; }
    Channel& ChannelAt(int32_t index) { return channels.at(static_cast<std::size_t>(index)); }
    const std::array<uint8_t, 16>& ParamBuffer() const { return param; }
    const std::array<uint8_t, 16>& ReturnBuffer() const { return ret; }
    // A rate the model switched its UART to (0: none); the simulator then answers only at it.
    uint32_t LineRate() const { return lineRate; }
    void SetLineRate(uint32_t rate) { lineRate = rate; }

private:
    enum class Stream { Idle, Addressed, ReadOpened, Reading, Writing, ReadEnded, WriteEnded };

    uint8_t Command(uint8_t byte);
    uint8_t Fail(uint8_t code);
    uint8_t Crc(const uint8_t* data, std::size_t length) const;
    uint8_t PutText(const std::string& text);
    uint8_t PutBytes(const void* data, std::size_t length);
    uint8_t HalfByte(uint8_t nibble);
    uint8_t Guarded(uint8_t command);
    std::optional<uint8_t> RunFunction(CallRecord& record);
    const CallFault* MatchFault(const FunctionCall& call, const CallTarget& target);
    uint8_t ChannelCommand(uint8_t command);
    uint8_t StreamCommand(uint8_t command);
    uint8_t StreamData(uint8_t byte);
    int32_t ParamInt32(std::size_t offset) const;
    float ParamFloat(std::size_t offset) const;

    std::unique_ptr<Personality> personality;
    DeviceConfig config;
    std::string serialNumber;
    bool initialised;
    std::vector<Channel> channels;
    std::vector<uint8_t> memory;

    std::array<uint8_t, 16> param{};
    std::size_t paramPos = 0;    // next byte, wraps at 16 like the host's local copy
    std::size_t paramCount = 0;  // bytes written since Q, at most 16
    int lowNibble = -1;          // first half of a parameter byte, waiting for the second
    std::array<uint8_t, 16> ret{};
    bool returnCleared = false;  // R since the last Q
    uint8_t lastError = 0;

    Stream stream = Stream::Idle;
    uint32_t streamAddress = 0;
    std::size_t streamLength = 0;
    std::vector<uint8_t> chunk;  // bytes moved in the current or last stream

    Faults faults;
    uint64_t handled = 0;  // bytes since SetFaults
    std::vector<CallFault> callFaults;
    std::vector<uint64_t> callFaultSeen;  // matching calls per fault since SetCallFaults
    std::vector<CallRecord> calls;
    bool recording = true;
    uint32_t lineRate = 0;
};

enum class Direction { In, Out };  // In: host to device

struct TranscriptEntry {
    Direction direction;
    uint8_t value;
    bool operator==(const TranscriptEntry&) const = default;
};

// A Device served on a pty by its own thread until destruction or Unplug.
//
// The host opens Path(), a symbolic link in a private temporary directory to the current pty,
// so that a device unplugged and plugged in again shows up under the same path, as a USB
// adapter does under a stable device name. The link is there only while the device is plugged.
class Simulator {
public:
    // rate: the only line rate the device answers at (as the host set it on its descriptor);
    // 0 answers at any rate. Throws std::system_error when no pty can be opened.
    explicit Simulator(std::unique_ptr<Personality> personality, DeviceConfig config = {},
                       uint32_t rate = 0);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The path the host opens as its serial port; the same for the simulator's whole life.
    const std::string& Path() const { return path; }
    // The pty slave the path points to now; empty while unplugged.
    std::string PtyPath() const;

    // Faults; silence and delay act here, the rest in the Device.
    void SetFaults(const Faults& faults);
    void SetCallFaults(std::vector<CallFault> faults);

    // Unplug closes the pty (the host sees a hang-up) and removes the path. Replug opens a new
    // pty for the same device (identity, values, memory and faults kept; the link state reset)
    // and puts the path back; it unplugs first when the device is still plugged.
    void Unplug();
    void Replug();
    bool Plugged() const;

    // On by default. A long-running device (the program) turns the transcript and the call
    // log off, so they do not grow without end.
    void SetRecording(bool on);

    // Every byte on the wire in order, answers recorded just before they are written.
    std::vector<TranscriptEntry> Transcript() const;
    void ClearTranscript();
    // Waits until the transcript holds at least `count` entries (for bytes that get no answer).
    bool WaitForTranscript(std::size_t count, std::chrono::milliseconds timeout) const;

    // Every function call the device decoded, with its answer and time.
    std::vector<CallRecord> Calls() const;
    void ClearCalls();
    bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const;

    // Runs f on the device under the simulator's lock.
    template <class F>
    auto Inspect(F&& f) {
        std::lock_guard<std::mutex> guard(mutex);
        return f(device);
    }
    // Waits until pred(device) holds, checked under the lock after every byte the device
    // handles. pred must not call back into the simulator.
    template <class P>
    bool WaitUntil(P&& pred, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(device); });
    }

private:
    void Serve();
    void Handle(uint8_t byte);
    void Plug();

    std::string directory;  // private temporary directory holding the link
    std::string path;       // the link
    uint32_t rate;
    std::thread server;
    std::atomic<bool> stop{false};

    mutable std::mutex mutex;
    // guards: everything below; `changed` is signalled after every byte the device handles
    mutable std::condition_variable changed;
    std::unique_ptr<Pty> pty;  // null while unplugged; swapped only while no server runs
    Device device;
    Faults faults;
    std::vector<TranscriptEntry> transcript;
    bool recording = true;
};

}  // namespace pvsim
