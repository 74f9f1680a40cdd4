// The device simulator, spoken to byte by byte over its real pty the way a host would.

#include "tools/pvsim/pvsim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "korva/services/serial/ko_serial_guard.h"
#include "tests/tools/pvsim_host.h"
#include "tools/pvsim/generic_module.h"

namespace {

using namespace std::chrono_literals;
using namespace pvsimtest;
using pvsim::Direction;

// Two measured values and two control values, at indexes 0 and 1 of their tables. "Output" carries
// one float and "Range" two, as its last field says, so both call forms can be tested on one
// module.
std::unique_ptr<pvsim::GenericModule> Module() {
    return std::make_unique<pvsim::GenericModule>(
        "PV-GM1A1", std::vector<pvsim::NamedValue>{{"Voltage", 12.5f}, {"Current", -0.25f}},
        std::vector<pvsim::NamedValue>{{"Output", 1.0f}, {"Range", 2.0f, 10.0f, 2}});
}

// The limits are small enough for a test to step over them with a few bytes, and the device starts
// uninitialised so that the init command has a visible effect.
pvsim::DeviceConfig Config() {
    pvsim::DeviceConfig config;
    config.serialNumber = "SN12345";
    config.version = "2.3.4";
    config.initialised = false;
    config.chunkCapacity = 16;
    config.memorySize = 1024;
    return config;
}

// Gives each test a fresh device and a host connected to it. The host is built from sim.Path(), so
// sim has to come first.
class PvsimTest : public ::testing::Test {
protected:
    pvsim::Simulator sim{Module(), Config()};
    Host host{sim.Path()};
};

TEST(PvsimCrc, CatalogueValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint8_t zeros[16] = {};
    // The array holds nine digits and no terminating zero, so sizeof is the length that the check
    // value is defined over.
    EXPECT_EQ(pvsim::Crc8(digits, sizeof digits), 0xF7);
    // Sixteen zero bytes do not give zero. 0xCF is therefore what a cleared 16-byte buffer
    // answers, and other tests use it as the sign of an empty buffer.
    EXPECT_EQ(pvsim::Crc8(zeros, sizeof zeros), 0xCF);
}

TEST_F(PvsimTest, AnswersEveryByteExactlyOnce) {
    // The rows are one conversation and depend on their order. The unknown command leaves 0xE3 as
    // the last error, 0x5C reads it, 0x5D clears it, and the second 0x5C proves that it is gone.
    // 0x51 and 0x52 then empty the parameter and return buffers for the two CRC rows.
    struct {
        uint8_t sent;
        int answer;
    } cases[] = {
        {0x00, 0xE3},  // unknown command
        {0x5C, 0xE3},  // last error
        {0x5D, 0x00},  // cleared
        {0x5C, 0x00}, {0xFF, 0xE3}, {0x51, 0x00},
        {0x52, 0x00}, {0x5E, 0xCF},  // CRC of the cleared parameter buffer
        {0x5F, 0xCF}, {0x47, 0x00},  // return byte 7
    };
    for (const auto& c : cases) EXPECT_EQ(host.Exchange(c.sent), c.answer) << int{c.sent};
    // A second answer to one of the bytes would have shifted the later rows, and one after the
    // last byte would turn up here.
    EXPECT_EQ(host.Read(100ms), NoAnswer);
}

TEST_F(PvsimTest, IdentificationTexts) {
    struct {
        uint8_t command;
        const char* text;
    } cases[] = {{0x01, "PV-GM1A1"}, {0x02, "SN12345"}, {0x03, "2.3.4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(host.Exchange(c.command), 0);
        Bytes ret = host.ReadReturn(16);  // also checks zeros past the text
        EXPECT_EQ(TextOf(ret), c.text);
    }
}

TEST_F(PvsimTest, ParameterBytesGoLowHalfFirst) {
    EXPECT_EQ(host.Exchange(0x51), 0);
    // A parameter byte is sent as two characters, each carrying four bits. 0x3A brings A for the
    // low half and 0x35 brings 5 for the high half, which makes 0x5A.
    EXPECT_EQ(host.Exchange(0x3A), 0);
    EXPECT_EQ(host.Exchange(0x35), 0);
    // The initialiser sets the first byte and zeroes the other fifteen, so the CRC covers the same
    // 16 bytes as the device's buffer.
    uint8_t local[16] = {0x5A};
    EXPECT_EQ(host.Exchange(0x5E), pvsim::Crc8(local, 16));
    EXPECT_EQ(sim.Inspect([](pvsim::Device& d) { return d.ParamBuffer()[0]; }), 0x5A);
}

TEST_F(PvsimTest, UpdateSerialNumber) {
    EXPECT_EQ(host.Exchange(0x51), 0);
    host.Param({'N', 'E', 'W', '7'});
    // 0x54 takes the new serial number from the parameter buffer. The buffer is cleared again
    // before the read, so the text can no longer come from there.
    EXPECT_EQ(host.Exchange(0x54), 0);
    EXPECT_EQ(host.Exchange(0x51), 0);
    EXPECT_EQ(host.Exchange(0x02), 0);
    EXPECT_EQ(TextOf(host.ReadReturn(16)), "NEW7");
}

TEST_F(PvsimTest, SupportStatusAndErrorNumber) {
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::GetSupport, Le32(0), 16, &ret), 0);
    EXPECT_EQ(Int32Of(ret), 12);
    sim.Inspect([](pvsim::Device& d) {
        // ErrorNo() gives a reference, so the assignment changes the number inside the device, as
        // a fault of its own would.
        static_cast<pvsim::GenericModule&>(d.GetPersonality()).ErrorNo() = 42;
    });
    ASSERT_EQ(host.Call(pvsim::function::GetErrorNo, Le32(0), 16, &ret), 0);
    EXPECT_EQ(Int32Of(ret), 42);
    ASSERT_EQ(host.Call(pvsim::function::ClearError, Le32(0), 0), 0);
    ASSERT_EQ(host.Call(pvsim::function::GetErrorNo, Le32(0), 16, &ret), 0);
    EXPECT_EQ(Int32Of(ret), 0);
}

// The counterpart of the 12 in the test before: support depends on the tables having entries.
TEST(PvsimModule, EmptyTablesReportNoSupport) {
    pvsim::Simulator sim(std::make_unique<pvsim::GenericModule>(
        "PV-X1", std::vector<pvsim::NamedValue>{}, std::vector<pvsim::NamedValue>{}));
    Host host(sim.Path());
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::GetSupport, Le32(0), 16, &ret), 0);
    EXPECT_EQ(Int32Of(ret), 0);
}

TEST_F(PvsimTest, NamedValueNamesAndCounts) {
    struct {
        int16_t count;
        int16_t name;
        std::vector<std::string> names;
    } cases[] = {
        {pvsim::function::GetAPCount, pvsim::function::GetAPName, {"Voltage", "Current"}},
        {pvsim::function::GetCPCount, pvsim::function::GetCPName, {"Output", "Range"}},
    };
    for (const auto& c : cases) {
        Bytes ret;
        ASSERT_EQ(host.Call(c.count, Le32(0), 16, &ret), 0);
        // Stops on a wrong count, as the names that follow would then be compared against the
        // wrong table.
        ASSERT_EQ(Int32Of(ret), static_cast<int32_t>(c.names.size()));
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            ASSERT_EQ(host.Call(c.name, Le32(static_cast<int32_t>(i)), 16, &ret), 0);
            EXPECT_EQ(TextOf(ret), c.names[i]);
        }
        // Both tables have two entries, so 2 is the first index past the end. -1 checks that the
        // index is treated as signed and refused, not used as a position.
        EXPECT_EQ(host.Call(c.name, Le32(2), 16, &ret), pvsim::status::OutOfRange);
        EXPECT_EQ(host.Call(c.name, Le32(-1), 16, &ret), pvsim::status::OutOfRange);
    }
}

TEST_F(PvsimTest, ApValuesReadAndWrite) {
    Bytes ret;
    // The member getter's form: 16-bit index, 4 result bytes.
    ASSERT_EQ(host.Call(pvsim::function::GetAPValue, {1, 0}, 4, &ret), 0);
    EXPECT_EQ(FloatOf(ret), -0.25f);
    // The static setter's form: index, value, four zero bytes.
    ASSERT_EQ(host.Call(pvsim::function::SetAPValue, Cat({Le32(0), LeFloat(3.5f), Le32(0)}), 0), 0);
    // Reads through the 4-byte index what was written, while the read above used the 2-byte form;
    // both reach the same table.
    ASSERT_EQ(host.Call(pvsim::function::GetAPValue, Le32(0), 16, &ret), 0);
    EXPECT_EQ(FloatOf(ret), 3.5f);
}

TEST_F(PvsimTest, CpValuesCarryOneOrTwoFloats) {
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le32(1), 16, &ret), 0);
    // The second float follows the first at byte 4 of the result.
    EXPECT_EQ(FloatOf(ret, 0), 2.0f);
    EXPECT_EQ(FloatOf(ret, 4), 10.0f);

    ASSERT_EQ(
        host.Call(pvsim::function::SetCPValue, Cat({Le32(1), LeFloat(4.0f), LeFloat(8.0f)}), 0), 0);
    ASSERT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le32(1), LeFloat(5.0f)}), 0), 0);
    ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le32(1), 16, &ret), 0);
    EXPECT_EQ(FloatOf(ret, 0), 5.0f);
    EXPECT_EQ(FloatOf(ret, 4), 8.0f);  // one float given: the second stays

    // A one-float value leaves the rest zero, so a 4-byte read passes the 16-byte check.
    ASSERT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le32(0), LeFloat(-7.0f)}), 0), 0);
    ASSERT_EQ(host.Call(pvsim::function::GetCPValue, {0, 0}, 4, &ret), 0);
    EXPECT_EQ(FloatOf(ret), -7.0f);
}

TEST_F(PvsimTest, UnknownFunctionIsRefused) {
    EXPECT_EQ(host.Call(1234, Le32(0), 16), pvsim::status::NotSupported);
    // The refusal is also kept as the device's last error, so a host can ask for it after the
    // call.
    EXPECT_EQ(host.Exchange(0x5C), pvsim::status::NotSupported);
}

TEST_F(PvsimTest, ChannelCalibration) {
    // Each row pairs the command that sets a number for a channel with the one that reads it back.
    struct {
        uint8_t set;
        uint8_t get;
        float value;
    } cases[] = {{0x57, 0x59, 1.25f}, {0x58, 0x5A, 4.0f}, {0x62, 0x64, -9.5f}};
    for (const auto& c : cases) {
        EXPECT_EQ(host.Exchange(0x51), 0);
        // A set command takes the channel in the first four parameter bytes and the value in the
        // next four.
        host.Param(Cat({Le32(3), LeFloat(c.value)}));
        EXPECT_EQ(host.Exchange(c.set), 0);
        // Both buffers are emptied between writing and reading, so the float read back has to come
        // from the channel and cannot be a leftover of the set command.
        EXPECT_EQ(host.Exchange(0x51), 0);
        EXPECT_EQ(host.Exchange(0x52), 0);
        host.Param(Le32(3));
        EXPECT_EQ(host.Exchange(c.get), 0);
        EXPECT_EQ(FloatOf(host.ReadReturn(4)), c.value);
    }
    EXPECT_EQ(host.Exchange(0x51), 0);
    // The text form works the same way: the channel first, then the characters directly behind it.
    host.Param(Cat({Le32(3), Bytes{'K', 'E', 'Y', '1'}}));
    EXPECT_EQ(host.Exchange(0x61), 0);
    EXPECT_EQ(host.Exchange(0x51), 0);
    host.Param(Le32(3));
    EXPECT_EQ(host.Exchange(0x63), 0);
    EXPECT_EQ(TextOf(host.ReadReturn(16)), "KEY1");

    EXPECT_EQ(host.Exchange(0x51), 0);
    host.Param(Le32(8));  // 8 channels: 0 to 7
    EXPECT_EQ(host.Exchange(0x59), pvsim::status::OutOfRange);
}

TEST_F(PvsimTest, GuardedCommandsNeedTheirWord) {
    // Each of these commands runs when its own word lies in the parameter buffer. The wrong word
    // is tried first, so the test also shows that a refusal does not block the next attempt.
    struct {
        uint8_t command;
        korva::SerialGuardWord word;
    } cases[] = {{0x11, korva::SerialGuardInitialise},
                 {0x12, korva::SerialGuardSync},
                 {0x13, korva::SerialGuardRestart},
                 {0x5B, korva::SerialGuardErase}};
    for (const auto& c : cases) {
        EXPECT_EQ(host.Exchange(0x51), 0);
        host.Param(Bytes{'N', 'O', 'P', 'E'});
        EXPECT_EQ(host.Exchange(c.command), pvsim::status::InvalidKey);
        // Without this the right word would be added behind the wrong one.
        EXPECT_EQ(host.Exchange(0x51), 0);
        // The word goes out by its length, without a terminating zero.
        host.Param(Bytes(c.word.text, c.word.text + c.word.length));
        EXPECT_EQ(host.Exchange(c.command), 0) << c.word.text;
    }
    // By now the init and erase commands have both run with their right words. Erased memory reads
    // 0xFF, and looking at both ends catches an erase that stops early.
    EXPECT_TRUE(sim.Inspect([](pvsim::Device& d) {
        return d.Initialised() && d.Memory().front() == 0xFF && d.Memory().back() == 0xFF;
    }));
}

TEST_F(PvsimTest, InitialisedFlag) {
    // The return buffer is cleared before each question, so an old flag cannot be taken for the
    // new one.
    auto initFlag = [&] {
        EXPECT_EQ(host.Exchange(0x52), 0);
        EXPECT_EQ(host.Exchange(0x10), 0);
        return Int32Of(host.ReadReturn(16));
    };
    EXPECT_EQ(initFlag(), 0);
    EXPECT_EQ(host.Exchange(0x51), 0);
    host.Param(Bytes{'I', 'N', 'I', 'T'});
    EXPECT_EQ(host.Exchange(0x11), 0);
    EXPECT_EQ(initFlag(), 1);
}

// A memory chunk through the streams, as the host's memory transfers drive them.
class PvsimStreamTest : public PvsimTest {
protected:
    // Announces a chunk: address and length as two 4-byte numbers, then 0x21 to have them checked.
    // Tests that expect a refusal pass its status; otherwise the chunk is accepted and a stream
    // can be opened on it.
    void Address(uint32_t address, int32_t length, int status = 0) {
        EXPECT_EQ(host.Exchange(0x51), 0);
        host.Param(Cat({Le32(static_cast<int32_t>(address)), Le32(length)}));
        EXPECT_EQ(host.Exchange(0x21), status);
    }
    int32_t ChunkCrc() {
        // Puts the CRC of the chunk into the return buffer, from where it is read as a 4-byte
        // number.
        host.Exchange(0x28);  // its answer means nothing
        return Int32Of(host.ReadReturn(16));
    }
    // Sends one chunk: address, 0x24 to open the write stream, the data, 0x27 to close it, the
    // CRC, and 0x22 to commit. The length has to be announced before the data, and until the
    // commit the memory is untouched, so a host can still drop a chunk whose CRC is wrong.
    void Write(uint32_t address, const Bytes& data, bool commit = true) {
        Address(address, static_cast<int32_t>(data.size()));
        EXPECT_EQ(host.Exchange(0x24), 0);
        // Inside the stream each data byte gets a status of its own, and the next one is sent
        // after that answer.
        for (uint8_t b : data) EXPECT_EQ(host.Exchange(b), 0);
        EXPECT_EQ(host.Exchange(0x27), 0);
        EXPECT_EQ(ChunkCrc(), pvsim::Crc8(data.data(), data.size()));
        if (commit) {
            EXPECT_EQ(host.Exchange(0x22), 0);
        }
    }
    // Reads one chunk: address, 0x23 to fetch it from memory, 0x25 to open the read stream, one
    // 0x26 per byte, and 0x27 to close. The CRC is then compared with that of the bytes received.
    Bytes Read(uint32_t address, int32_t length) {
        Address(address, length);
        EXPECT_EQ(host.Exchange(0x23), 0);
        EXPECT_EQ(host.Exchange(0x25), 0);
        Bytes data;
        // In a read stream the answer to 0x26 is the data byte itself and not a status, so a value
        // such as 0xE3 is no error here.
        for (int32_t i = 0; i < length; ++i)
            data.push_back(static_cast<uint8_t>(host.Exchange(0x26)));
        EXPECT_EQ(host.Exchange(0x27), 0);
        EXPECT_EQ(ChunkCrc(), pvsim::Crc8(data.data(), data.size()));
        return data;
    }
};

TEST_F(PvsimStreamTest, CapacityIsAnnounced) {
    EXPECT_EQ(host.Exchange(0x29), 0);
    EXPECT_EQ(Int32Of(host.ReadReturn(16)), 16);
}

TEST_F(PvsimStreamTest, WriteThenReadBack) {
    // Data bytes that look like commands are data inside a write stream.
    Bytes data{0x51, 0x27, 0x56, 0x00, 0xFF, 0x26, 0x30, 0x22};
    Write(100, data);
    EXPECT_EQ(Read(100, 8), data);
    // Looks at the memory directly. Reading back through the streams alone would not notice an
    // address that is wrong by the same amount in both directions.
    EXPECT_TRUE(sim.Inspect([&](pvsim::Device& d) {
        return std::equal(data.begin(), data.end(), d.Memory().begin() + 100);
    }));
}

TEST_F(PvsimStreamTest, UncommittedChunkIsNotStored) {
    Write(0, {1, 2, 3}, false);
    // The memory still holds its starting zeros: the three bytes went through the stream but were
    // never committed.
    EXPECT_EQ(Read(0, 3), Bytes(3, 0));
}

TEST_F(PvsimStreamTest, RefusesBadRangesAndOrder) {
    Address(0, 17, pvsim::status::OutOfRange);    // over the capacity
    // 1020 + 8 is 1028, past the 1024 bytes of memory, although the length alone is within the
    // capacity.
    Address(1020, 8, pvsim::status::OutOfRange);  // past the memory
    Address(0, -1, pvsim::status::OutOfRange);
    // The three refusals above must not leave a half-accepted address behind, or this command
    // would find one to work with.
    EXPECT_EQ(host.Exchange(0x23), pvsim::status::InvalidStatus);  // no address taken
    EXPECT_EQ(host.Exchange(0x22), pvsim::status::InvalidStatus);  // nothing to commit
    EXPECT_EQ(host.Exchange(0x26), 0);                             // data answer: only 0
    // Since 0x26 cannot report a failure in its answer, the last error is where a host finds it.
    EXPECT_EQ(host.Exchange(0x5C), pvsim::status::InvalidStatus);
}

TEST(PvsimStream, LongChunkCrcCountsLengthInEightBits) {
    pvsim::DeviceConfig config = Config();
    // The capacity is raised so that a single chunk can be longer than 255 bytes, the most that
    // eight bits can count.
    config.chunkCapacity = 300;
    pvsim::Simulator sim(Module(), config);
    Bytes memory(300);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 7);
    // Fills the memory from inside, so that the test depends on the read path alone.
    sim.Inspect(
        [&](pvsim::Device& d) { std::copy(memory.begin(), memory.end(), d.Memory().begin()); });
    Host host(sim.Path());
    EXPECT_EQ(host.Exchange(0x51), 0);
    host.Param(Cat({Le32(0), Le32(300)}));
    // Takes the address, fetches the chunk and opens the read stream, in that order.
    for (uint8_t b : {0x21, 0x23, 0x25}) EXPECT_EQ(host.Exchange(b), 0);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(host.Exchange(0x26), memory[i]);
    EXPECT_EQ(host.Exchange(0x27), 0);
    host.Exchange(0x28);
    // The 300 bytes are delivered in full, but the CRC covers 300 - 256 = 44 of them. A host that
    // computes it over the whole chunk would see a mismatch.
    EXPECT_EQ(Int32Of(host.ReadReturn(16)), pvsim::Crc8(memory.data(), 44));
}

TEST_F(PvsimTest, TranscriptHoldsEveryByteInOrder) {
    // Drops anything recorded earlier, so the comparison starts with the bytes below.
    sim.ClearTranscript();
    host.Exchange(0x51);
    host.Exchange(0x5E);
    host.Exchange(0x99);
    // Every byte heard is followed by its answer, and an unknown command is recorded like the
    // others.
    std::vector<pvsim::TranscriptEntry> expected{{Direction::In, 0x51}, {Direction::Out, 0x00},
                                                 {Direction::In, 0x5E}, {Direction::Out, 0xCF},
                                                 {Direction::In, 0x99}, {Direction::Out, 0xE3}};
    EXPECT_EQ(sim.Transcript(), expected);
}

TEST_F(PvsimTest, RecordingOff) {
    sim.ClearTranscript();
    sim.ClearCalls();
    // The switch covers the transcript and the call log together, while the device goes on
    // answering.
    sim.SetRecording(false);
    ASSERT_EQ(host.Call(pvsim::function::GetSupport, {}, 0), 0);
    EXPECT_TRUE(sim.Transcript().empty());
    EXPECT_TRUE(sim.Calls().empty());
    sim.SetRecording(true);
    ASSERT_EQ(host.Call(pvsim::function::GetSupport, {}, 0), 0);
    // One call and not two: what happened while recording was off is not added later.
    EXPECT_EQ(sim.Calls().size(), 1u);
}

TEST_F(PvsimTest, SilentDeviceHearsButNeverAnswers) {
    sim.SetFaults({.silent = true});
    sim.ClearTranscript();
    EXPECT_EQ(host.Exchange(0x51, 200ms), NoAnswer);
    // The host may give up before the simulator's thread has read the byte.
    EXPECT_TRUE(sim.WaitForTranscript(1, 60s));
    std::vector<pvsim::TranscriptEntry> expected{{Direction::In, 0x51}};
    EXPECT_EQ(sim.Transcript(), expected);
    // Default faults mean none, so the device is back without a restart.
    sim.SetFaults({});
    EXPECT_EQ(host.Exchange(0x51), 0);
}

TEST_F(PvsimTest, BadStatusOnTheNthByte) {
    // Bytes are counted from 1 after the faults are set. The second one fails and the third is
    // answered normally, so the fault does not stick.
    sim.SetFaults({.badStatusAt = 2, .badStatus = 0xF4});
    EXPECT_EQ(host.Exchange(0x51), 0);
    EXPECT_EQ(host.Exchange(0x51), 0xF4);
    EXPECT_EQ(host.Exchange(0x51), 0);
}

TEST_F(PvsimTest, CorruptCrc) {
    sim.SetFaults({.corruptCrc = true});
    EXPECT_EQ(host.Exchange(0x51), 0);
    // Every bit of the CRC is flipped, 0xCF to 0x30, for both buffers. Plain statuses such as the
    // 0 above are left alone.
    EXPECT_EQ(host.Exchange(0x5E), 0xCF ^ 0xFF);
    EXPECT_EQ(host.Exchange(0x5F), 0xCF ^ 0xFF);
}

TEST_F(PvsimTest, StrayByteAfterAnAnswer) {
    // The extra byte comes behind the first answer. The test has to read it away before the next
    // exchange, which would otherwise take 0x77 for its own status.
    sim.SetFaults({.strayAt = 1, .strayByte = 0x77});
    EXPECT_EQ(host.Exchange(0x51), 0);
    EXPECT_EQ(host.Read(2000ms), 0x77);
    EXPECT_EQ(host.Exchange(0x51), 0);
    EXPECT_EQ(host.Read(100ms), NoAnswer);
}

TEST_F(PvsimTest, DelayBeforeEveryAnswer) {
    sim.SetFaults({.delay = 50ms});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Exchange(0x51), 0);
    EXPECT_EQ(host.Exchange(0x51), 0);
    // Two answers of at least 50 ms each. There is no upper bound, since a busy machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(PvsimTest, UnplugHangsUpTheHost) {
    EXPECT_EQ(host.Exchange(0x51), 0);
    const std::string pty = sim.PtyPath();
    // Remembers the node's change time while the device exists; it is compared below if a node of
    // the same name turns up.
    struct stat before {};
    ASSERT_EQ(stat(pty.c_str(), &before), 0);
    sim.Unplug();
    EXPECT_FALSE(sim.Plugged());
    // poll reports a hang-up or an error even though POLLIN is the one event asked for.
    pollfd pfd{host.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 30000), 1);
    EXPECT_TRUE(pfd.revents & (POLLHUP | POLLERR));
    uint8_t byte = 0x51;
    EXPECT_NE(write(host.fd, &byte, 1), 1);
    // The path goes with the device, so a host that reopens finds nothing.
    struct stat link {};
    // lstat looks at the link itself. stat would also fail for a link that was left behind
    // pointing nowhere, and could not tell the two cases apart.
    EXPECT_NE(lstat(sim.Path().c_str(), &link), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sim.PtyPath(), "");
    // So does the pty node. Another program's pty may take the freed number at once: a node
    // there then is a new one, made after ours.
    struct stat after {};
    if (stat(pty.c_str(), &after) == 0) {
        EXPECT_TRUE(after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                    after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            << pty << " outlived its device";
    }
}

TEST(PvsimRate, AnswersOnlyAtItsRate) {
    pvsim::Simulator sim(Module(), Config(), 9600);
    // The host opens at a rate that differs from the simulator's 9600.
    Host host(sim.Path(), B115200);
    EXPECT_EQ(host.Exchange(0x51, 200ms), NoAnswer);
    // Also makes sure that the byte has been handled at the wrong rate before the host changes it;
    // read later, it could be answered after all and disturb the next exchange.
    EXPECT_TRUE(sim.WaitForTranscript(1, 60s));  // heard, not answered
    host.SetRate(B9600);
    EXPECT_EQ(host.Exchange(0x51), 0);
    // Goes from the right rate to a wrong one again, so the rate is checked for each byte and not
    // just at the first contact.
    host.SetRate(B2000000);
    EXPECT_EQ(host.Exchange(0x51, 200ms), NoAnswer);
}

// Without a rate argument the simulator does not look at the speed, so each host is answered.
TEST(PvsimRate, AnyRateWhenNoneIsSet) {
    pvsim::Simulator sim(Module(), Config());
    for (speed_t speed : {B2400, B115200, B2000000}) {
        Host host(sim.Path(), speed);
        EXPECT_EQ(host.Exchange(0x51), 0);
    }
}

// ---- Raw control values ----------------------------------------------------------------------

// A raw value sits between float values, so the index picks the form, never the length.
std::unique_ptr<pvsim::GenericModule> RawModule(std::size_t replyLength) {
    // "Block" is marked raw and replyLength limits how much of it is sent back. The two float
    // values stand at 0 and 2, with the raw one at index 1 between them.
    pvsim::NamedValue block{"Block"};
    block.raw = true;
    block.replyLength = replyLength;
    return std::make_unique<pvsim::GenericModule>(
        "PV-GM1A1", std::vector<pvsim::NamedValue>{{"Voltage", 12.5f}},
        std::vector<pvsim::NamedValue>{{"Output", 1.0f}, block, {"Range", 2.0f, 10.0f, 2}});
}

Bytes Le16(int16_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }

Bytes Series(std::size_t n, uint8_t seed) {
    // Gives recognisable bytes that depend on position, wrapping at 256: Series(3, 5) is 5, 22,
    // 39. A shorter series is the start of a longer one with the same seed, which
    // ReplyLengthCapsTheEcho uses.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 17 * i);
    return b;
}

TEST(PvsimRaw, DataBytesAreKeptAndEchoed) {
    pvsim::Simulator sim(RawModule(16), Config());
    Host host(sim.Path());
    // 6 and 10 data bytes give the float forms' counts of 8 and 12.
    for (std::size_t n : {0u, 1u, 3u, 6u, 10u, 12u}) {
        // The length is also the seed, so the data of one round cannot pass for that of the round
        // before.
        Bytes data = Series(n, static_cast<uint8_t>(n));
        Bytes ret;
        ASSERT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le16(1), data}), 16, &ret), 0) << n;
        Bytes echo = data;
        // The rest of the 16 result bytes has to be zero, so leftovers of a longer earlier echo
        // would show.
        echo.resize(16, 0);
        EXPECT_EQ(ret, echo) << n;
        auto calls = sim.Calls();
        ASSERT_FALSE(calls.empty());
        // The log keeps the call exactly as long as it was sent, 2 index bytes plus n, even with
        // no data at all.
        EXPECT_EQ(calls.back().params, Cat({Le16(1), data})) << n;
        EXPECT_EQ(calls.back().index, 1);
        EXPECT_EQ(calls.back().name, "Block");
        EXPECT_EQ(sim.Inspect([](pvsim::Device& d) {
            return static_cast<pvsim::GenericModule&>(d.GetPersonality()).Cp()[1].rawData;
        }),
                  data);
    }
    // A read gives the last data back.
    Bytes ret;
    // The last round wrote 12 bytes with seed 12.
    ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le16(1), 12, &ret), 0);
    EXPECT_EQ(ret, Series(12, 12));
}

TEST(PvsimRaw, ReplyLengthCapsTheEcho) {
    // A host that asks for 3 bytes passes its 16-byte return check only when the rest is zero.
    pvsim::Simulator sim(RawModule(3), Config());
    Host host(sim.Path());
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le16(1), Series(12, 5)}), 3, &ret), 0);
    // The limit applies to the answer alone: three bytes come back, while the device keeps the
    // twelve it was given, as the next check shows.
    EXPECT_EQ(ret, Series(3, 5));
    EXPECT_EQ(sim.Inspect([](pvsim::Device& d) {
        return static_cast<pvsim::GenericModule&>(d.GetPersonality()).Cp()[1].rawData;
    }),
              Series(12, 5));
}

TEST(PvsimRaw, FloatValuesKeepTheirFormsBesideARawOne) {
    pvsim::Simulator sim(RawModule(16), Config());
    Host host(sim.Path());
    // The indexes on both sides of the raw value are written with a 4-byte index, and their floats
    // have to start at byte 4 and not right behind a 2-byte one.
    ASSERT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le32(0), LeFloat(-3.0f)}), 0), 0);
    ASSERT_EQ(
        host.Call(pvsim::function::SetCPValue, Cat({Le32(2), LeFloat(4.0f), LeFloat(8.0f)}), 0), 0);
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le32(0), 4, &ret), 0);
    EXPECT_EQ(FloatOf(ret), -3.0f);
    ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le32(2), 8, &ret), 0);
    EXPECT_EQ(FloatOf(ret, 0), 4.0f);
    EXPECT_EQ(FloatOf(ret, 4), 8.0f);
    // Neither float write may end up in the raw value between them.
    EXPECT_TRUE(sim.Inspect([](pvsim::Device& d) {
        return static_cast<pvsim::GenericModule&>(d.GetPersonality()).Cp()[1].rawData.empty();
    }));
    // An index past the table is refused in either form.
    EXPECT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le16(3), Series(6, 0)}), 0),
              pvsim::status::OutOfRange);
}

// ---- Scripted readings -----------------------------------------------------------------------

TEST_F(PvsimTest, ScriptedReadingsAreTakenOnePerReadAndTheLastSticks) {
    sim.Inspect([](pvsim::Device& d) {
        auto& m = static_cast<pvsim::GenericModule&>(d.GetPersonality());
        // A script has one entry per read. For a value with two floats, as in the next line, an
        // entry holds both.
        m.Ap()[0].readings = {{1.0f}, {2.0f}, {3.0f}};
        m.Cp()[1].readings = {{5.0f, 6.0f}, {7.0f, 8.0f}};
    });
    Bytes ret;
    // Three readings for five reads: the last one is repeated and the value does not fall back to
    // its old 12.5.
    for (float expected : {1.0f, 2.0f, 3.0f, 3.0f, 3.0f}) {
        ASSERT_EQ(host.Call(pvsim::function::GetAPValue, {0, 0}, 4, &ret), 0);
        EXPECT_EQ(FloatOf(ret), expected);
    }
    for (auto [a, b] : {std::pair{5.0f, 6.0f}, {7.0f, 8.0f}, {7.0f, 8.0f}}) {
        ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le32(1), 16, &ret), 0);
        EXPECT_EQ(FloatOf(ret, 0), a);
        EXPECT_EQ(FloatOf(ret, 4), b);
    }
    // A write in between is read back until a new script is given.
    ASSERT_EQ(host.Call(pvsim::function::SetAPValue, Cat({Le32(0), LeFloat(9.0f)}), 0), 0);
    ASSERT_EQ(host.Call(pvsim::function::GetAPValue, {0, 0}, 4, &ret), 0);
    EXPECT_EQ(FloatOf(ret), 9.0f);
}

TEST_F(PvsimTest, ReadCallbackRunsOnEveryRead) {
    sim.Inspect([](pvsim::Device& d) {
        // The callback may change the value before it is sent: -0.25 + 1 already gives 0.75 on the
        // first read. The change stays, so the next read starts from there.
        static_cast<pvsim::GenericModule&>(d.GetPersonality()).Ap()[1].onRead =
            [](pvsim::NamedValue& v) { v.first += 1.0f; };
    });
    Bytes ret;
    for (float expected : {0.75f, 1.75f, 2.75f}) {
        ASSERT_EQ(host.Call(pvsim::function::GetAPValue, {1, 0}, 4, &ret), 0);
        EXPECT_EQ(FloatOf(ret), expected);
    }
}

// ---- Call faults and the call log ------------------------------------------------------------

TEST_F(PvsimTest, CallFaultsFailTheChosenCalls) {
    using pvsim::function::GetAPValue;
    using pvsim::function::GetErrorNo;
    // A fault picks calls by function id or by value name. from counts matching calls starting at
    // 1, count says how many fail from there, one when left out, and 0 means no end. So from 2
    // with count 2 hits the second and third call.
    struct {
        const char* what;
        pvsim::CallFault fault;
        std::vector<int> statuses;  // of five reads of "Current" in a row
    } cases[] = {
        {"second call of an id", {.id = GetAPValue, .from = 2, .status = 0xF2}, {0, 0xF2, 0, 0, 0}},
        {"every call of an id",
         {.id = GetAPValue, .count = 0, .status = 0xF3},
         {0xF3, 0xF3, 0xF3, 0xF3, 0xF3}},
        {"calls 2 and 3 of a name",
         {.name = "Current", .from = 2, .count = 2, .status = 0xF4},
         {0, 0xF4, 0xF4, 0, 0}},
        {"another name", {.name = "Voltage", .count = 0}, {0, 0, 0, 0, 0}},
        {"another id", {.id = GetErrorNo, .count = 0}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Setting the fault anew for each row starts its counting again, and clearing the log lets
        // the indexes below match the row's five reads.
        sim.SetCallFaults({c.fault});
        sim.ClearCalls();
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            Bytes ret;
            int st = host.Call(GetAPValue, {1, 0}, 4, &ret);
            EXPECT_EQ(st, c.statuses[i]) << c.what << " call " << i + 1;
            if (st == 0) {
                // A read that is not hit must still give the right number, so a fault may not
                // damage its neighbours.
                EXPECT_EQ(FloatOf(ret), -0.25f);
            } else {
                EXPECT_EQ(host.Exchange(0x5C), c.statuses[i]) << c.what;  // the device's error
            }
        }
        auto calls = sim.Calls();
        ASSERT_EQ(calls.size(), c.statuses.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The log has to show the status the host received, for failed and good calls alike.
            EXPECT_EQ(calls[i].status, std::optional<uint8_t>(c.statuses[i])) << c.what;
        }
    }
}

TEST_F(PvsimTest, FaultedCallDoesNotRun) {
    // The name alone would match a read of "Output" as well, but the fault lasts for one call and
    // the write below uses it up.
    sim.SetCallFaults({{.name = "Output", .status = 0xF5}});
    sim.Inspect([](pvsim::Device& d) {
        static_cast<pvsim::GenericModule&>(d.GetPersonality()).Cp()[0].readings = {{4.0f}};
    });
    EXPECT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le32(0), LeFloat(9.0f)}), 0), 0xF5);
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le32(0), 4, &ret), 0);
    // Had the write run, the read would give 9; had it touched the script, the 4 would be gone.
    EXPECT_EQ(FloatOf(ret), 4.0f);  // not written, and the scripted reading still there
}

TEST_F(PvsimTest, SilentCallsGetNoAnswerThenTheDeviceAnswersAgain) {
    // With neither id nor name the fault matches any call, and it swallows the first two.
    sim.SetCallFaults({{.count = 2, .silent = true}});
    sim.Inspect([](pvsim::Device& d) {
        static_cast<pvsim::GenericModule&>(d.GetPersonality()).Ap()[0].readings = {{1.0f}, {2.0f}};
    });
    for (std::size_t i = 1; i <= 2; ++i) {
        // The device hears the call: wait for it in the log, then make sure nothing follows.
        EXPECT_EQ(host.Call(pvsim::function::GetAPValue, {0, 0}, 4, nullptr, 0ms), NoAnswer);
        ASSERT_TRUE(sim.WaitForCalls(i, 30000ms));
        EXPECT_EQ(host.Read(200ms), NoAnswer);
    }
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::GetAPValue, {0, 0}, 4, &ret), 0);
    EXPECT_EQ(FloatOf(ret), 1.0f);  // the silent reads took nothing
    auto calls = sim.Calls();
    ASSERT_EQ(calls.size(), 3u);
    // A call without an answer has no status, which the log keeps apart from a status of 0.
    EXPECT_EQ(calls[0].status, std::nullopt);
    EXPECT_EQ(calls[1].status, std::nullopt);
    EXPECT_EQ(calls[2].status, std::optional<uint8_t>(0));
}

TEST_F(PvsimTest, CallLogDecodesEveryCall) {
    // Starts from an empty log, because the entries are compared by position.
    sim.ClearCalls();
    auto before = pvsim::Clock::now();
    Bytes ret;
    ASSERT_EQ(host.Call(pvsim::function::GetCPName, Le32(1), 16, &ret), 0);
    ASSERT_EQ(
        host.Call(pvsim::function::SetCPValue, Cat({Le32(1), LeFloat(4.0f), LeFloat(8.0f)}), 0), 0);
    ASSERT_EQ(host.Call(pvsim::function::GetAPValue, {0, 0}, 4, &ret), 0);
    // The refused calls are part of the test: they have to be logged with their parameters like
    // the successful ones.
    EXPECT_EQ(host.Call(pvsim::function::GetAPValue, Le32(7), 4, &ret), pvsim::status::OutOfRange);
    ASSERT_EQ(host.Call(pvsim::function::GetSupport, {}, 4, &ret), 0);
    EXPECT_EQ(host.Call(77, {1, 2, 3}, 0), pvsim::status::NotSupported);
    auto after = pvsim::Clock::now();

    // What the log should say about each call above, in the same order. Index is -1 and the name
    // empty where the function takes no value index; index 7 is kept as sent, but has no name
    // because the table ends before it.
    struct Expected {
        int16_t id;
        int32_t index;
        std::string name;
        Bytes params;
        bool resultWanted;
        uint8_t status;
    } expected[] = {
        {pvsim::function::GetCPName, 1, "Range", Le32(1), true, 0},
        {pvsim::function::SetCPValue, 1, "Range", Cat({Le32(1), LeFloat(4.0f), LeFloat(8.0f)}),
         false, 0},
        {pvsim::function::GetAPValue, 0, "Voltage", {0, 0}, true, 0},
        {pvsim::function::GetAPValue, 7, "", Le32(7), true, pvsim::status::OutOfRange},
        {pvsim::function::GetSupport, -1, "", {}, true, 0},
        {77, -1, "", {1, 2, 3}, false, pvsim::status::NotSupported},
    };
    auto calls = sim.Calls();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].id, expected[i].id) << i;
        EXPECT_EQ(calls[i].index, expected[i].index) << i;
        EXPECT_EQ(calls[i].name, expected[i].name) << i;
        EXPECT_EQ(calls[i].params, expected[i].params) << i;
        EXPECT_EQ(calls[i].resultWanted, expected[i].resultWanted) << i;
        EXPECT_EQ(calls[i].status, std::optional<uint8_t>(expected[i].status)) << i;
        // Times may not run backwards, and the first and last are held between the two clock
        // readings of the test.
        EXPECT_GE(calls[i].time, i == 0 ? before : calls[i - 1].time) << i;
        EXPECT_LE(calls[i].time, after) << i;
    }
}

TEST_F(PvsimTest, ByteFaultOnVIsWhatTheLogShows) {
    sim.ClearCalls();
    // Q, two characters for each of the two id bytes, the CRC check, then V: byte 7.
    sim.SetFaults({.badStatusAt = 7, .badStatus = 0xF6});
    // GetSupport itself would succeed. The byte fault replaces the answer on the wire, and the log
    // must agree with what the host saw.
    EXPECT_EQ(host.Call(pvsim::function::GetSupport, {}, 0), 0xF6);
    auto calls = sim.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, std::optional<uint8_t>(0xF6));
}

// ---- Unplug and replug -----------------------------------------------------------------------

TEST_F(PvsimTest, ReplugKeepsThePathAndTheDevice) {
    // The path is kept to show that a host can use the same name after the replug, even though the
    // pty behind it is a new one.
    const std::string path = sim.Path();
    ASSERT_EQ(host.Call(pvsim::function::SetCPValue, Cat({Le32(0), LeFloat(6.5f)}), 0), 0);
    EXPECT_EQ(host.Exchange(0x51), 0);
    EXPECT_EQ(host.Exchange(0x3A), 0);  // half a parameter byte, lost with the power

    // Called without Unplug first, so Replug has to drop the old pty itself.
    sim.Replug();
    EXPECT_TRUE(sim.Plugged());
    EXPECT_EQ(sim.Path(), path);
    pollfd pfd{host.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 30000), 1);
    EXPECT_TRUE(pfd.revents & (POLLHUP | POLLERR));  // the old descriptor is dead

    std::error_code ec;
    // The public path is a link, and it must now point to the new pty. With the error code given,
    // a missing link yields an empty path and fails the comparison instead of throwing.
    EXPECT_EQ(std::filesystem::read_symlink(path, ec).string(), sim.PtyPath());
    Host again(path);
    // Sends the same half byte again. If the first half had survived, the two would join to 0xAA
    // and the CRC below would not be that of an empty buffer.
    EXPECT_EQ(again.Exchange(0x3A), 0);
    EXPECT_EQ(again.Exchange(0x5E), 0xCF);  // nothing of the half byte survived
    Bytes ret;
    ASSERT_EQ(again.Call(pvsim::function::GetCPValue, Le32(0), 4, &ret), 0);
    // The buffers are lost with the power, but the values stay: 6.5 was written before the replug,
    // and the serial number below is still there too.
    EXPECT_EQ(FloatOf(ret), 6.5f);
    again.Exchange(0x02);
    EXPECT_EQ(TextOf(again.ReadReturn(16)), "SN12345");
}

TEST_F(PvsimTest, UnplugThenReplug) {
    sim.Unplug();
    sim.Unplug();  // twice is harmless
    // The path is gone while the device is unplugged, and Replug brings it back.
    EXPECT_NE(access(sim.Path().c_str(), F_OK), 0);
    sim.Replug();
    Host again(sim.Path());
    EXPECT_EQ(again.Exchange(0x51), 0);
}

// ---- The program -----------------------------------------------------------------------------

TEST(PvsimProgram, ServesItsTablesUntilStopped) {
    // Span=3:4.25 gives a control value two floats, while a single number gives it one. The rate
    // option means that the host below has to open at 9600 to be answered.
    Program program({"--model", "PV-GM9Z1", "--serial", "SN777", "--rate", "9600", "--ap",
                     "Volts=1.5,Amps=-2", "--cp", "Out=0,Span=3:4.25"});
    std::string path = program.FirstLine();
    ASSERT_FALSE(path.empty());
    {
        // The host lives in a block of its own, so its descriptor is closed before the program is
        // told to stop.
        Host host(path, B9600);
        for (auto [command, text] : {std::pair{0x01, "PV-GM9Z1"}, {0x02, "SN777"}}) {
            EXPECT_EQ(host.Exchange(command), 0);
            EXPECT_EQ(TextOf(host.ReadReturn(16)), text);
        }
        Bytes ret;
        ASSERT_EQ(host.Call(pvsim::function::GetAPCount, {}, 4, &ret), 0);
        EXPECT_EQ(Int32Of(ret), 2);
        ASSERT_EQ(host.Call(pvsim::function::GetAPValue, Le32(1), 4, &ret), 0);
        EXPECT_EQ(FloatOf(ret), -2.0f);
        ASSERT_EQ(host.Call(pvsim::function::GetCPName, Le32(1), 16, &ret), 0);
        EXPECT_EQ(TextOf(ret), "Span");
        ASSERT_EQ(host.Call(pvsim::function::GetCPValue, Le32(1), 8, &ret), 0);
        EXPECT_EQ(FloatOf(ret, 0), 3.0f);
        EXPECT_EQ(FloatOf(ret, 4), 4.25f);
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    // A clean stop removes the link and also the directory that held it, so repeated runs leave
    // nothing behind.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access(std::filesystem::path(path).parent_path().c_str(), F_OK), 0);
}

TEST(PvsimProgram, RefusesBadArguments) {
    // One mistake per row: no number, no name, an empty second number, text in place of a number,
    // digits followed by a letter, an unknown personality, an option without its value and an
    // unknown option. The program has to give up with status 2 and not start serving.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--ap", "Volts"},
                                               {"--cp", "=1"},
                                               {"--cp", "A=1:"},
                                               {"--ap", "A=x"},
                                               {"--rate", "12a"},
                                               {"--personality", "robot"},
                                               {"--model"},
                                               {"--what", "1"}}) {
        Program program(args);
        EXPECT_EQ(program.Wait(), 2) << args[0];
    }
}

}  // namespace
