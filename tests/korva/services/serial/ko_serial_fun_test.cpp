/*
 * Runs function calls and memory transfers of a serial device against a simulated one and checks
 * both ends: the results and error codes the caller gets, and the calls and raw bytes the device
 * saw. The helpers at the top build parameter bytes and decode the sent bytes back into streams
 * and commands. The queue tests share one pattern: the device holds the first call, further
 * callers are started behind it, and the release comes last. The memory tests vary the chunk
 * capacity and inject faults to see where a transfer splits and when it stops.
 */
#include "korva/services/serial/ko_serial_fun.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "korva/core/ko_object.h"
#include "korva/services/ko_thread.h"
#include "korva/services/ko_thread_internal.h"
#include "korva/services/serial/ko_serial_device.h"
#include "korva/services/serial/ko_serial_exception.h"
#include "tests/child_support.h"
#include "tests/korva/services/serial/recording_device.h"
#include "tests/korva/services/serial/serial_fixture.h"
#include "tests/korva/services/thread_sleeps.h"

using namespace serialtest;
using namespace std::chrono_literals;
using F = KoSerialFunctionCode;

namespace {

// Lowest byte first: Int32(1) is 01 00 00 00. The cast to uint32_t makes the shifts of a negative
// value plain bit moves.
Bytes Int32(int32_t v) {
    Bytes b(4);
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    return b;
}

std::string Name(const KoSerialDeviceBuffer& b) { return std::string(b.text); }

// The address and length of every stream the host opened, read back from the wire, and
// the bytes that were not stream data.
struct Stream {
    uint32_t address, length;
    bool operator==(const Stream&) const = default;
};
// Walks the bytes as a small state machine. 'Q' empties the parameter, each pair of bytes from
// 0x30 to 0x3F adds one byte to it, and '!' takes its first eight bytes as address and length. A
// '$' skips as many bytes as the latest stream is long.
std::vector<Stream> Streams(const Bytes& sent, Bytes* commands = nullptr) {
    std::vector<Stream> out;
    Bytes param;
    // -1 means that no low half is waiting, since 0 is a valid half.
    int low = -1;
    for (std::size_t i = 0; i < sent.size(); i++) {
        uint8_t b = sent[i];
        // Stored before the skip below, so the '$' itself counts as a command and the data after
        // it does not.
        if (commands) commands->push_back(b);
        if (b == 'Q') {
            param.clear();
            low = -1;
        } else if (b >= 0x30 && b <= 0x3F) {
            if (low < 0) {
                low = b & 0x0F;
            } else {
                // The low half comes first: 0x30 then 0x34 gives 0x40.
                param.push_back(static_cast<uint8_t>(low | ((b & 0x0F) << 4)));
                low = -1;
            }
        } else if (b == '!' && param.size() >= 8) {
            // Puts four parameter bytes together, lowest first, the reverse of Int32.
            auto word = [&](int at) {
                uint32_t v = 0;
                for (int k = 0; k < 4; k++) v |= static_cast<uint32_t>(param[at + k]) << (8 * k);
                return v;
            };
            out.push_back({word(0), word(4)});
        } else if (b == '$' && !out.empty()) {
            // Data can hold any value: byte 41 of Pattern(150, 3) is 3 + 287 = 290, cut to 34,
            // which is '"'. Read as a command it would spoil the counts. The loop's own i++ then
            // steps off the last data byte.
            i += out.back().length;  // data bytes, not commands
        }
    }
    return out;
}

// Callers arriving at the call queue, one at a time. A queued call makes its queue entry, a
// library object, under the queue's lock: a new one while no finished entry waits to be used
// again, as behind a first call held under way. Object ids grow with each object made in the
// process, a probe's own too, and nothing else makes objects while the callers queue: once
// an object has been made since the last look, the caller is in the queue or holds its lock,
// and a caller started after it queues behind it.
class Arrivals {
public:
    // Two probes in a row measure how far the id moves when nothing else is made, so the step is
    // not assumed to be 1. Construct this only once the held call is in the device, or that call's
    // own objects could count as an arrival.
    Arrivals() {
        last = Probe();
        KoUInt64 next = Probe();
        step = next - last;
        last = next;
    }
    // Waits (up to a wide bound) for a queue entry made since the last look.
    bool WaitQueued() {
        // The deadline is tested after a probe, so at least one look is taken however late the
        // thread runs.
        for (auto until = std::chrono::steady_clock::now() + 60s;;) {
            KoUInt64 id = Probe();
            // With a step of 1 and a last id of 10, the probe itself gives 11; 12 or more means
            // something else was made in between. Two callers started before one wait could pass
            // as a single arrival, so start one and wait for it.
            bool made = id - last > step;
            last = id;
            if (made) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

private:
    // The object is gone at the end of the expression; only its id is kept.
    static KoUInt64 Probe() { return KoObject().GetObjectID(); }
    KoUInt64 last = 0, step = 0;
};

// Values wrap at 256. As 7 is odd, they repeat only after 256 bytes, so a chunk stored 64 bytes
// off its place shows up as a difference.
Bytes Pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace

TEST(KoSerialFun, NamedValuesThroughFunctionCalls) {
    for (bool checksum : {true, false}) {
        Logged t;
        KoSerialDevice& d = t.link.device;
        d.Checksum(checksum);
        KoSerialDeviceBuffer ret;
        d.FunExec(F::GetSupport, 0, &ret);
        EXPECT_EQ(ret.ints[0] & 0xC, 0xC);
        d.FunExec(F::GetAPCount, 0, &ret);
        EXPECT_EQ(ret.ints[0], 3);
        d.FunExec(F::GetAPName, 1, &ret);
        EXPECT_EQ(Name(ret), "Signal");
        // The cast picks the 16-bit overload, which the check of calls[3] below relies on.
        d.FunExec(F::GetAPValue, static_cast<KoInt16>(0), &ret);
        EXPECT_EQ(ret.floats[0], 12.5f);
        d.FunExec(F::GetCPValue, 0, &ret);
        EXPECT_EQ(ret.floats[0], 1.0f);
        EXPECT_EQ(ret.floats[1], 2.0f);
        // Index in bytes 0 to 3, value in bytes 4 to 7; the last four stay zero.
        KoByte set[12] = {};
        std::memcpy(set, Int32(1).data(), 4);
        float v = 4.25f;
        std::memcpy(set + 4, &v, 4);
        d.FunExec(F::SetAPValue, set, 12, nullptr);
        d.FunExec(F::GetAPValue, 1, &ret);
        EXPECT_EQ(ret.floats[0], 4.25f);
        // The float form sends the float's bytes: index 0x40000000, refused.
        EXPECT_EQ(CodeOf([&] { d.FunExec(F::GetAPValue, 2.0f, &ret); }), 0xF1);

        Bytes sent = Sent(t.link.sim);
        // Comparing with the flag lets one line serve both runs: the byte must appear with the
        // checksum on and be absent with it off.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x5E) > 0, checksum);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x5F) > 0, checksum);
        auto calls = t.log->Calls();
        // The refused float call reached the device too, so it is the eighth. This must be an
        // ASSERT, as the lines below index into the list.
        ASSERT_EQ(calls.size(), 8u);
        EXPECT_EQ(calls[3].params, Bytes({0, 0}));  // the 16-bit form: 2 bytes
        EXPECT_EQ(calls[5].params.size(), 12u);
        float two = 2.0f;
        Bytes twoBytes(4);
        std::memcpy(twoBytes.data(), &two, 4);
        EXPECT_EQ(calls[7].params, twoBytes);
    }
}

TEST(KoSerialFun, ExchangeShape) {
    Logged t;
    KoSerialDevice& d = t.link.device;
    KoSerialDeviceBuffer ret;
    Bytes twenty = Pattern(20, 1);
    struct {
        const char* name;
        std::function<void()> call;
        // Parameter bytes that reach the device, which can be fewer than were passed: 20 are cut
        // to 14, and a null pointer sends none whatever length it comes with.
        std::size_t params;
        // Whether an 'R' goes out, expected just where some of the result will be read.
        bool clearsReturn;
        // Result reads on the wire: the count asked for, held to 16, so 40 gives 16. A count of 0
        // or a null result gives none.
        int reads;
    } cases[] = {
        {"20 parameter bytes", [&] { d.FunExec(F::GetSupport, twenty.data(), 20, &ret, 4); }, 14,
         true, 4},
        {"no count reads 16", [&] { d.FunExec(F::GetSupport, twenty.data(), 4, &ret); }, 4, true,
         16},
        {"count 0", [&] { d.FunExec(F::GetSupport, twenty.data(), 4, &ret, 0); }, 4, false, 0},
        {"null result", [&] { d.FunExec(F::ClearError, twenty.data(), 4, nullptr, 8); }, 4, false,
         0},
        {"null parameters", [&] { d.FunExec(F::GetSupport, nullptr, 6, &ret, 40); }, 0, true, 16},
    };
    for (auto& c : cases) {
        // The transcript starts afresh for each case, but the call log keeps growing, hence the
        // count taken before the call.
        t.link.sim.ClearTranscript();
        std::size_t before = t.log->Calls().size();
        c.call();
        auto calls = t.log->Calls();
        ASSERT_EQ(calls.size(), before + 1) << c.name;
        EXPECT_EQ(calls.back().params, Bytes(twenty.begin(), twenty.begin() + c.params)) << c.name;
        Bytes sent = Sent(t.link.sim);
        EXPECT_EQ(sent[0], 'Q') << c.name;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 'R'), c.clearsReturn ? 1 : 0) << c.name;
        // 'Q' is 0x51 and 'R' 0x52, so neither falls in the range counted as reads.
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [](uint8_t b) { return b >= 0x40 && b <= 0x4F; }),
                  c.reads)
            << c.name;
    }
}

TEST(KoSerialFun, DeviceRefusalIsTracedAsFunExec) {
    Logged t;
    KoSerialDeviceBuffer ret;
    std::string message, stack;
    EXPECT_EQ(CodeOf([&] { t.link.device.FunExec(1234, 0, &ret); }, &message, &stack), 0xE4);
    EXPECT_EQ(message, "DataBufferNotSupport");
    // The trace names the pointer-and-length form, though the call above used a shorter one.
    EXPECT_NE(
        stack.find("KoSerialDevice::FunExec(KoInt16, KoPBuf, KoInt64, KoSerialDeviceBuffer*)"),
        std::string::npos);
    EXPECT_EQ(CodeOf([&] { t.link.device.FunExec(F::GetAPName, 99, &ret); }), 0xF1);
}

// Calls pile up behind a first one the device holds; the worker then runs them.
TEST(KoSerialFun, QueueRunsHighestPriorityFirstInArrivalOrder) {
    Logged t;
    KoSerialDevice& d = t.link.device;
    d.queuedMode = true;
    // Must be set before the first thread starts, or its call could run through without being
    // held.
    t.log->holdFirst = true;
    KoSerialDeviceBuffer first, b, c1, c2;
    std::thread held([&] { d.FunExec(F::GetAPCount, 0, &first); });
    // The first call must already be in the device; otherwise a later one with a higher priority
    // could go ahead of it.
    t.log->WaitEntered();
    Arrivals queue;
    // The callers pass these by address, so they must live until the joins.
    KoInt32 zero = 0, one = 1;
    // The last argument is the priority. This call arrives first but with 1 against 3, so it must
    // run last.
    std::thread low([&] { d.FunExec(F::GetAPValue, &zero, 4, &b, 4, 1); });
    EXPECT_TRUE(queue.WaitQueued());
    std::thread high1([&] { d.FunExec(F::GetAPName, &zero, 4, &c1, 16, 3); });
    EXPECT_TRUE(queue.WaitQueued());
    std::thread high2([&] { d.FunExec(F::GetAPName, &one, 4, &c2, 16, 3); });
    EXPECT_TRUE(queue.WaitQueued());
    // Released only with all three callers queued, so the order seen below is the queue's choice
    // and not a matter of thread timing.
    t.log->Release();
    for (std::thread* th : {&held, &low, &high1, &high2}) th->join();

    auto calls = t.log->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].id, F::GetAPCount);
    EXPECT_EQ(calls[1].id, F::GetAPName);
    // The index tells the two calls of equal priority apart: 0 arrived before 1 and must run
    // before it.
    EXPECT_EQ(calls[1].params, Int32(0));
    EXPECT_EQ(calls[2].id, F::GetAPName);
    EXPECT_EQ(calls[2].params, Int32(1));
    EXPECT_EQ(calls[3].id, F::GetAPValue);
    EXPECT_EQ(first.ints[0], 3);
    EXPECT_EQ(b.floats[0], 12.5f);
    EXPECT_EQ(Name(c1), "EnginePower");
    EXPECT_EQ(Name(c2), "Signal");
}

TEST(KoSerialFun, IdenticalPendingCallsShareOneExchange) {
    struct {
        const char* name;
        int16_t id;
        KoInt64 firstCount, secondCount;
        // Exchanges made for the two callers, not counting the call that holds the device.
        std::size_t exchanges;
        // The value -1 stands for a call that threw nothing. A failure is not shared: both callers
        // get 0xE4, each from an exchange of its own.
        KoInt64 code;  // of both callers
    } cases[] = {
        {"same count", F::GetAPValue, 4, 4, 1, -1},
        {"other count", F::GetAPValue, 4, 8, 2, -1},
        {"failed exchange", 1234, 4, 4, 2, 0xE4},
    };
    for (const auto& c : cases) {
        Logged t;
        KoSerialDevice& d = t.link.device;
        d.queuedMode = true;
        t.log->holdFirst = true;
        KoSerialDeviceBuffer held, r1, r2;
        // Different fill bytes, so that neither buffer can hold the expected value before its call
        // has filled it.
        std::memset(&r1, 0xAA, sizeof r1);
        std::memset(&r2, 0x55, sizeof r2);
        std::thread first([&] { d.FunExec(F::GetSupport, 0, &held); });
        t.log->WaitEntered();
        Arrivals queue;
        KoInt32 index = 2;
        KoInt64 code1 = 0, code2 = 0;
        std::thread a(
            [&] { code1 = CodeOf([&] { d.FunExec(c.id, &index, 4, &r1, c.firstCount, 5); }); });
        EXPECT_TRUE(queue.WaitQueued()) << c.name;
        std::thread b(
            [&] { code2 = CodeOf([&] { d.FunExec(c.id, &index, 4, &r2, c.secondCount, 5); }); });
        // A call that will end up sharing makes a queue entry as well, so waiting for an arrival
        // works in every case.
        EXPECT_TRUE(queue.WaitQueued()) << c.name;
        t.log->Release();
        first.join();
        a.join();
        b.join();
        // The added 1 is the held GetSupport call.
        EXPECT_EQ(t.log->Calls().size(), 1 + c.exchanges) << c.name;
        EXPECT_EQ(code1, c.code) << c.name;
        EXPECT_EQ(code2, c.code) << c.name;
        if (c.code == -1) {
            EXPECT_EQ(r1.floats[0], 7.0f) << c.name;
            EXPECT_EQ(r2.floats[0], 7.0f) << c.name;
        }
    }
}

// With queued mode on, the device's refusal must still be thrown in the calling thread, and the
// next call must work as usual.
TEST(KoSerialFun, QueuedFailureReachesTheCaller) {
    Logged t;
    t.link.device.queuedMode = true;
    KoSerialDeviceBuffer ret;
    EXPECT_EQ(CodeOf([&] { t.link.device.FunExec(1234, 0, &ret); }), 0xE4);
    t.link.device.FunExec(F::GetAPValue, 0, &ret);
    EXPECT_EQ(ret.floats[0], 12.5f);
}

// A queued call never waits for a worker that is gone: neither one pending when the worker
// ends nor one made afterwards.
TEST(KoSerialFun, QueuedCallRunsDirectlyWithoutAWorker) {
    {
        Logged t;
        KoSerialDevice& d = t.link.device;
        d.queuedMode = true;
        t.log->holdFirst = true;
        KoSerialDeviceBuffer held, waiting, later;
        std::thread first([&] { d.FunExec(F::GetAPCount, 0, &held); });
        t.log->WaitEntered();
        std::thread second([&] { d.FunExec(F::GetAPValue, 0, &waiting); });
        // Gives the second call time to queue. Should it come later than the abort, it must still
        // return the same value, so the checks hold either way.
        std::this_thread::sleep_for(50ms);
        // The abort comes before the release, so the second call is still pending when the worker
        // is told to end.
        KoThread::ThreadsAbort();
        t.log->Release();
        first.join();
        second.join();
        EXPECT_EQ(held.ints[0], 3);
        EXPECT_EQ(waiting.floats[0], 12.5f);
        ThreadApiDispose();  // waits until the worker has ended
        // Starts the thread support again, so the call below meets a device that has lost its
        // worker and not a process without threads.
        ThreadApiInit();
        d.FunExec(F::GetAPValue, 1, &later);
        EXPECT_EQ(later.floats[0], -3.0f);
    }
    // No thread could be made for the worker.
    auto refuse = [](void (*)(void*), void*) { return 11; };
    korva::ThreadStarter previous = korva::SetThreadStarter(refuse);
    {
        Logged t;
        // The refusal is needed only while the link is built, and is lifted before the call so
        // that nothing later is refused a thread.
        korva::SetThreadStarter(previous);
        t.link.device.queuedMode = true;
        KoSerialDeviceBuffer ret;
        t.link.device.FunExec(F::GetAPCount, 0, &ret);
        EXPECT_EQ(ret.ints[0], 3);
    }
}

// An idle connected link's worker sleeps until a call comes; the abort ends its wait at
// once, without a time-out to poll the flag with.
TEST(KoSerialFun, IdleWorkerSleepsUntilACallOrTheAbort) {
    // Made before the link, so it is in place when the worker starts and outlives it.
    threadtest::SleepCounter counter;
    Link link;
    KoSerialDevice& d = link.device;
    d.queuedMode = true;
    KoSerialDeviceBuffer ret;
    d.FunExec(F::GetAPValue, 0, &ret);  // the worker has run a call and waits again
    // Without a counted thread the low sleep count below would prove nothing.
    ASSERT_EQ(counter.Threads(), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(counter.SleepsDuring(500ms), 10);  // polling every 5 ms it was about 100
    d.FunExec(F::GetAPValue, 1, &ret);
    EXPECT_EQ(ret.floats[0], -3.0f);

    KoThread::ThreadsAbort();
    bool ended = false;
    // Up to 30000 waits of 1 ms, at least 30 s on a slow machine, but the loop leaves as soon as
    // the worker is gone.
    for (int i = 0; i < 30000 && !ended; i++) {
        ended = korva::RunningThreadCount() == 0;
        if (!ended) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended);
    d.FunExec(F::GetAPValue, 0, &ret);  // runs here: no worker
    EXPECT_EQ(ret.floats[0], 12.5f);
    ThreadApiDispose();
    ThreadApiInit();
}

TEST(KoSerialFun, MemoryChunksFollowTheCapacity) {
    pvsim::DeviceConfig config;
    config.chunkCapacity = 64;
    Link link(config);
    Bytes data = Pattern(150, 3);
    EXPECT_EQ(link.device.WriteMemory(0x100, data.data(), 150, false), 150);
    // The '"' bytes are counted among the commands only, because the pattern holds that value as
    // data.
    Bytes commands;
    // 150 bytes at a capacity of 64 go as 64 + 64 + 22, each address moving on by the chunk before
    // it.
    EXPECT_EQ(Streams(Sent(link.sim), &commands),
              (std::vector<Stream>{{0x100, 64}, {0x140, 64}, {0x180, 22}}));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), '"'), 3);
    Bytes stored = link.sim.Inspect([](pvsim::Device& d) {
        return Bytes(d.Memory().begin() + 0x100, d.Memory().begin() + 0x100 + 150);
    });
    EXPECT_EQ(stored, data);

    link.sim.ClearTranscript();
    Bytes back(150);
    EXPECT_EQ(link.device.ReadMemory(0x100, back.data(), 150, true), 150);
    EXPECT_EQ(back, data);
    // A read sends no data bytes, so the raw transcript can be counted directly.
    Bytes sent = Sent(link.sim);
    EXPECT_EQ(Streams(sent), (std::vector<Stream>{{0x100, 64}, {0x140, 64}, {0x180, 22}}));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '"'), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '('), 3);
}

TEST(KoSerialFun, MemoryRoundTrips) {
    struct {
        const char* name;
        // Chunk size limit: 200 bytes at 64 make 64 + 64 + 64 + 8. The capacity of 300 is there
        // because 300 is 44 past 256.
        int32_t capacity;
        bool block;
        bool checksum;
        std::size_t length;
    } cases[] = {
        {"bytes", 64, false, true, 200},
        {"blocks", 100, true, true, 333},
        {"small capacity in block mode", 16, true, false, 40},
        {"chunk over 256 bytes", 300, false, true, 300},  // CRC over its first 44 bytes
        {"empty", 64, false, true, 0},
    };
    for (const auto& c : cases) {
        pvsim::DeviceConfig config;
        config.chunkCapacity = c.capacity;
        Link link(config);
        link.device.blockMode = c.block;
        link.device.Checksum(c.checksum);
        // One byte more than is read, as a sentinel: 0xEE must survive, which catches a read that
        // runs past its length.
        Bytes data = Pattern(c.length, 11), back(c.length + 1, 0xEE);
        EXPECT_EQ(link.device.WriteMemory(40, data.data(), c.length, true),
                  static_cast<KoInt64>(c.length))
            << c.name;
        EXPECT_EQ(link.device.ReadMemory(40, back.data(), c.length, true),
                  static_cast<KoInt64>(c.length))
            << c.name;
        EXPECT_EQ(Bytes(back.begin(), back.end() - 1), data) << c.name;
        EXPECT_EQ(back.back(), 0xEE) << c.name;
    }
}

TEST(KoSerialFun, MemoryFailures) {
    Bytes data = Pattern(150, 5);
    {
        // A stream status waits for the end of the transfer; every chunk still goes out.
        pvsim::DeviceConfig config;
        config.chunkCapacity = 64;
        Link link(config);
        pvsim::Faults faults;
        // ")", 16 reads and their check, Q, 16 half-bytes, "!", "$": 37 bytes; then data.
        faults.badStatusAt = 37 + 5;
        // The 37 is 1 + 16 + 1 + 1 + 16 + 1 + 1, so the bad status falls within the first chunk's
        // 64 data bytes, with two chunks still to go.
        faults.badStatus = 0xF2;
        link.sim.SetFaults(faults);
        std::string message;
        EXPECT_EQ(CodeOf([&] { link.device.WriteMemory(0, data.data(), 150, false); }, &message),
                  0xF2);
        Bytes commands;
        Streams(Sent(link.sim), &commands);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), '"'), 3);
    }
    {
        // A CRC mismatch ends the transfer at once.
        Link link;
        pvsim::Faults faults;
        faults.corruptCrc = true;
        link.device.Checksum(false);
        link.sim.SetFaults(faults);
        std::string stack;
        EXPECT_EQ(
            CodeOf([&] { link.device.WriteMemory(0, data.data(), 150, true); }, nullptr, &stack),
            KoSerialException::VerifyFailed);
        EXPECT_NE(stack.find("KoSerialDevice::MemoryWrite(KoVoid*, KoInt64, KoBool)"),
                  std::string::npos);
        Bytes commands;
        Streams(Sent(link.sim), &commands);
        // No '"' at all: the mismatch stops the first chunk before that byte is sent.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), '"'), 0);
        Bytes back(150);
        EXPECT_EQ(CodeOf([&] { link.device.ReadMemory(0, back.data(), 150, true); }),
                  KoSerialException::VerifyFailed);
    }
    for (int32_t capacity : {0, -5}) {
        // No chunk could make progress: refused, not looped on.
        pvsim::DeviceConfig config;
        config.chunkCapacity = capacity;
        Link link(config);
        link.device.Checksum(false);
        EXPECT_EQ(CodeOf([&] { link.device.WriteMemory(0, data.data(), 10, false); }),
                  KoIOExceptionCode::DeviceOperationFailed);
        Bytes back(10);
        EXPECT_EQ(CodeOf([&] { link.device.ReadMemory(0, back.data(), 10, false); }),
                  KoIOExceptionCode::DeviceOperationFailed);
        // An empty transfer needs no chunk, so it succeeds even with a capacity that can carry
        // nothing.
        EXPECT_EQ(link.device.WriteMemory(0, data.data(), 0, false), 0);
    }
    {
        Link link;
        EXPECT_EQ(CodeOf([&] { link.device.ReadMemory(0, nullptr, 10, false); }),
                  KoExceptionCode::NullPointer);
    }
}
