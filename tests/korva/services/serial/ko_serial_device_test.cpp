/*
 * Drives a KoSerialDevice against a simulated module on a pty and judges it from both ends: the
 * bytes the simulator received, and the values, codes and messages the caller gets. Most tests
 * start from a connected Link, may plant a fault in the simulator, run an operation through
 * CodeOf, which gives -1 when nothing is thrown, and then compare the transcript or the simulated
 * device's state. The helpers below build the expected byte sequences from their parts. The tests
 * cover identification, command framing, checksums, refusals, timeouts, unplugging and closed
 * ports.
 */
#include "korva/services/serial/ko_serial_device.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "korva/core/ko_string_factory.h"
#include "korva/services/serial/ko_serial_exception.h"
#include "korva/services/serial/ko_serial_guard.h"
#include "tests/child_support.h"
#include "tests/korva/services/serial/serial_fixture.h"

using namespace serialtest;
using namespace std::chrono_literals;

namespace {

// The two characters a parameter byte goes out as, low half first.
Bytes Param(std::initializer_list<uint8_t> bytes) {
    Bytes out;
    for (uint8_t b : bytes) {
        // For example 'K', 0x4B, becomes 0x3B and then 0x34. Coded bytes stay within 0x30 to 0x3F,
        // so they can't be mistaken for the command bytes around them.
        out.push_back(static_cast<uint8_t>(0x30 | (b & 0x0F)));
        out.push_back(static_cast<uint8_t>(0x30 | (b >> 4)));
    }
    return out;
}

// Codes a guard word the way Param codes parameters. It goes by the word's stored length, not by a
// terminator.
Bytes Word(const korva::SerialGuardWord& word) {
    Bytes out;
    for (std::size_t i = 0; i < word.length; i++) {
        auto b = static_cast<uint8_t>(word.text[i]);
        out.push_back(static_cast<uint8_t>(0x30 | (b & 0x0F)));
        out.push_back(static_cast<uint8_t>(0x30 | (b >> 4)));
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes that fetch a result: one request per result byte, counting up from 0x40, then the
// check request 0x5F. ReadReturn(4) gives 40 41 42 43 5F, and sixteen requests end at 0x4F, still
// clear of the check byte.
Bytes ReadReturn(int count) {
    Bytes out;
    for (int i = 0; i < count; i++) out.push_back(static_cast<uint8_t>(0x40 + i));
    out.push_back(0x5F);
    return out;
}

// Makes a string from the factory, which the caller has to hand back through Recycle.
KoString* Pooled(const char* text) {
    KoString* s = KoStringFactory::CreateString();
    s->Set(text);
    return s;
}

}  // namespace

TEST(KoSerialDevice, Crc8) {
    // Longer than the largest length used below, 272, so even a routine that walked the full
    // length would stay inside the array.
    uint8_t zeros[300] = {};
    const uint8_t* digits = reinterpret_cast<const uint8_t*>("123456789");
    struct {
        const uint8_t* data;
        KoInt64 length;
        uint8_t crc;
    } cases[] = {
        {digits, 9, 0xF7},       {zeros, 16, 0xCF},
        {zeros, 0, 0xFF},        {zeros, 256, 0xFF},  // the length counts in 8 bits
        {zeros, 256 + 16, 0xCF},
    };
    // A length of 256 wraps to 0 and gives the same 0xFF as no data, while 272 wraps to 16 and
    // gives 0xCF like the 16-byte case.
    for (const auto& c : cases) EXPECT_EQ(korva::Crc8(c.data, c.length), c.crc) << c.length;
    // The simulator has a CRC routine of its own. Both must agree, or the checksum tests further
    // down would fail for the wrong reason.
    EXPECT_EQ(korva::Crc8(digits, 9), pvsim::Crc8(digits, 9));
}

TEST(KoSerialDevice, ConnectReadsIdentificationInOrder) {
    pvsim::DeviceConfig config;
    config.serialNumber = "SN0123456789ABCD";  // all 16 bytes, no terminator
    config.version = "2.4.1";
    pvsim::Simulator sim(Module("PV-SG4B2"), config);
    KoSerialDevice device;
    KoString path(sim.Path().c_str());
    device.Connect(&path, 115200);
    EXPECT_EQ(Text(device.GetSN()), "SN0123456789ABCD");
    EXPECT_EQ(Text(device.GetVersion()), "2.4.1");
    EXPECT_EQ(Text(device.GetModel()), "PV-SG4B2");
    EXPECT_EQ(Text(device.GetPath()), sim.Path());
    // Identification is three reads, each a command byte, sixteen result requests and the check.
    // They carry no Q frame, and the order 02, 03, 01 is part of what is tested.
    Bytes expected = Cat({{0x02}, ReadReturn(16), {0x03}, ReadReturn(16), {0x01}, ReadReturn(16)});
    EXPECT_EQ(Sent(sim), expected);

    device.Close();
    // Close empties the texts but leaves them as valid strings, so their length can still be
    // asked. Reconnect takes no arguments, so the device has to keep its path across the close.
    EXPECT_EQ(device.GetSN()->GetLength(), 0);
    EXPECT_EQ(device.GetModel()->GetLength(), 0);
    EXPECT_EQ(device.GetVersion()->GetLength(), 0);
    device.Reconnect();
    EXPECT_EQ(Text(device.GetModel()), "PV-SG4B2");
}

TEST(KoSerialDevice, EveryNameFormConnectsAndIdentifies) {
    pvsim::Simulator sim(Module("PV-SG4B2"));
    KoString wide(sim.Path().c_str());
    std::function<void(KoSerialDevice&)> forms[] = {
        [&](KoSerialDevice& d) { d.Connect(sim.Path().c_str(), 115200); },
        [&](KoSerialDevice& d) { d.Connect(wide.GetPointer(), 115200); },
        [&](KoSerialDevice& d) { d.Connect(&wide, 115200); },
    };
    for (auto& connect : forms) {
        // A new device for each form: the one before has been destroyed by then and no longer
        // holds the port.
        KoSerialDevice device;
        connect(device);
        EXPECT_EQ(Text(device.GetModel()), "PV-SG4B2");
        EXPECT_EQ(Text(device.GetPath()), sim.Path());
    }
}

TEST(KoSerialDevice, ConnectToSilentPortTimesOutAndKeepsEmptyTexts) {
    pvsim::Simulator sim(Module());
    pvsim::Faults silent;
    silent.silent = true;
    sim.SetFaults(silent);
    KoSerialDevice device;
    device.SetTimeout(100);
    KoString path(sim.Path().c_str());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { device.Connect(&path, 115200); }), KoIOExceptionCode::OperationTimeout);
    // The lower bound shows that the call really waited for the set timeout and did not fail early
    // for some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(device.GetSN()->GetLength(), 0);
    EXPECT_EQ(device.GetModel()->GetLength(), 0);
}

TEST(KoSerialDevice, GetSeries) {
    struct {
        const char* model;
        const char* series;
    } cases[] = {
        {"PV-TD7A1", "PV-TD7"}, {"PV-SG4", "PV-SG4"},
        {"ABC", "ABC"},         {"7A", "7"},
        {"A1b2C", "A1b2"},      {"", ""},
        {"PV-9-xY", "PV-9-x"},
    };
    // In these cases the model is cut before a capital letter that comes after a digit: PV-TD7A1
    // loses A1, and A1b2C loses just the C because lower case doesn't cut. Without such a capital,
    // as in ABC or PV-SG4, the whole model comes back.
    for (const auto& c : cases) {
        KoString model(c.model);
        KoString* series = KoSerialDevice::GetSeries(&model);
        EXPECT_EQ(Text(series), c.series) << c.model;
        // The argument must stay as it was. The series is a separate string that the caller
        // recycles.
        EXPECT_EQ(Text(&model), c.model);
        KoSerialDevice::Recycle(&series);
        EXPECT_EQ(series, nullptr);
    }
}

TEST(KoSerialDevice, RecycleLeavesTheDevicesOwnTexts) {
    Link link;
    KoString* own = link.device.GetSN();
    // Recycle clears the caller's pointer in both cases, but a text that belongs to the device
    // must survive it. A caller can therefore recycle whatever a getter returned without knowing
    // who owns it.
    KoSerialDevice::Recycle(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(Text(link.device.GetSN()), "PV00000001");
    KoString* pooled = Pooled("x");
    KoSerialDevice::Recycle(&pooled);
    EXPECT_EQ(pooled, nullptr);
}

// Each operation's bytes on the wire and its effect on the device.
TEST(KoSerialDevice, CommandSequences) {
    // A setter sends Q, the coded parameters, the parameter check 0x5E, the operation byte and a
    // closing Q. SetIncremental(2, 2.5f) is thus 20 bytes: Q, 8 characters for the channel, 8 for
    // the float, 5E, W, Q. The getters put an R after the first Q, and after the closing Q they
    // fetch the result and end with another R.
    const Bytes Q{'Q'}, R{'R'}, Check{0x5E};
    // 2.5f is 00 00 20 40.
    struct Case {
        const char* name;
        std::function<void(KoSerialDevice&)> run;
        Bytes wire;
        std::function<bool(pvsim::Device&)> effect;
    } cases[] = {
        {"SetIncremental", [](KoSerialDevice& d) { d.SetIncremental(2, 2.5f); },
         Cat({Q, Param({2, 0, 0, 0, 0, 0, 0x20, 0x40}), Check, {'W'}, Q}),
         [](pvsim::Device& d) { return d.ChannelAt(2).incremental == 2.5f; }},
        {"SetMagnification", [](KoSerialDevice& d) { d.SetMagnification(3, 2.5f); },
         Cat({Q, Param({3, 0, 0, 0, 0, 0, 0x20, 0x40}), Check, {'X'}, Q}),
         [](pvsim::Device& d) { return d.ChannelAt(3).magnification == 2.5f; }},
        {"SetValue", [](KoSerialDevice& d) { d.SetValue(1, 2.5f); },
         Cat({Q, Param({1, 0, 0, 0, 0, 0, 0x20, 0x40}), Check, {'b'}, Q}),
         [](pvsim::Device& d) { return d.ChannelAt(1).value == 2.5f; }},
        {"SetKey",
         [](KoSerialDevice& d) {
             // Longer than the four bytes a key has on the wire, so the expected bytes stop after
             // KEYS.
             KoString key("KEYS-long");
             d.SetKey(4, &key);
         },
         Cat({Q, Param({4, 0, 0, 0, 'K', 'E', 'Y', 'S'}), Check, {'a'}, Q}),
         [](pvsim::Device& d) { return std::memcmp(d.ChannelAt(4).key.data(), "KEYS", 4) == 0; }},
        {"SetKeyShort",
         [](KoSerialDevice& d) {
             // Shorter than four bytes, so the rest must go out as zeros and not as leftover
             // memory.
             KoString key("Z");
             d.SetKey(0, &key);
         },
         Cat({Q, Param({0, 0, 0, 0, 'Z', 0, 0, 0}), Check, {'a'}, Q}),
         [](pvsim::Device& d) {
             return std::memcmp(d.ChannelAt(0).key.data(), "Z\0\0\0", 4) == 0;
         }},
        {"GetIncremental", [](KoSerialDevice& d) { d.GetIncremental(5); },
         Cat({Q, R, Param({5, 0, 0, 0}), Check, {'Y'}, Q, ReadReturn(4), R}), nullptr},
        {"GetMagnification", [](KoSerialDevice& d) { d.GetMagnification(5); },
         Cat({Q, R, Param({5, 0, 0, 0}), Check, {'Z'}, Q, ReadReturn(4), R}), nullptr},
        {"GetValue", [](KoSerialDevice& d) { d.GetValue(5); },
         Cat({Q, R, Param({5, 0, 0, 0}), Check, {'d'}, Q, ReadReturn(4), R}), nullptr},
        {"GetKey",
         [](KoSerialDevice& d) {
             // The returned key is the caller's to recycle, even though this case looks at nothing
             // but the wire.
             KoString* k = d.GetKey(5);
             KoSerialDevice::Recycle(&k);
         },
         Cat({Q, R, Param({5, 0, 0, 0}), Check, {'c'}, Q, ReadReturn(16), R}), nullptr},
        {"Earse", [](KoSerialDevice& d) { d.Earse(); },
         Cat({Q, Word(korva::SerialGuardErase), Check, {0x5B}, Q}), nullptr},
        {"Sync", [](KoSerialDevice& d) { d.Sync(); },
         Cat({Q, Word(korva::SerialGuardSync), Check, {0x12}, Q}), nullptr},
        {"Restart", [](KoSerialDevice& d) { d.Restart(); },
         Cat({Q, Word(korva::SerialGuardRestart), Check, {0x13}, Q}), nullptr},
        {"InitDevice", [](KoSerialDevice& d) { d.InitDevice(); },
         Cat({Q, Word(korva::SerialGuardInitialise), Check, {0x11}, Q}),
         [](pvsim::Device& d) { return d.Initialised(); }},
        {"IsDeviceInit", [](KoSerialDevice& d) { d.IsDeviceInit(); },
         Cat({R, {0x10}, ReadReturn(16), {0x5F}}), nullptr},
        {"UpdateSN",
         [](KoSerialDevice& d) {
             // Unlike the other writing commands, the serial number goes out without the 0x5E
             // check, and just its four characters are sent, with no padding.
             KoString sn("AB12");
             d.UpdateSN(&sn);
         },
         Cat({Q, Param({'A', 'B', '1', '2'}), {'T'}, Q}),
         [](pvsim::Device& d) { return d.SerialNumber() == "AB12"; }},
    };
    for (auto& c : cases) {
        pvsim::DeviceConfig config;
        // The device starts uninitialised so that the InitDevice case has a change to show.
        config.initialised = false;
        Link link(config);
        EXPECT_EQ(CodeOf([&] { c.run(link.device); }), -1) << c.name;
        // The whole transcript is compared, so an extra, missing or reordered byte fails the case.
        // It must hold this operation's bytes alone, without those of the connect.
        EXPECT_EQ(Sent(link.sim), c.wire) << c.name;
        // Cases without an effect are judged by their bytes alone.
        if (c.effect) {
            EXPECT_TRUE(link.sim.Inspect(c.effect)) << c.name;
        }
    }
}

TEST(KoSerialDevice, SettingsComeBack) {
    Link link;
    // The three values can be held exactly in a float, so the comparisons below may ask for
    // equality.
    link.device.SetIncremental(1, -0.75f);
    link.device.SetMagnification(1, 3.25f);
    link.device.SetValue(1, 1e6f);
    EXPECT_EQ(link.device.GetIncremental(1), -0.75f);
    EXPECT_EQ(link.device.GetMagnification(1), 3.25f);
    EXPECT_EQ(link.device.GetValue(1), 1e6f);

    KoString key("ab");
    link.device.SetKey(1, &key);
    KoString* back = link.device.GetKey(1);
    // The zeros that pad a short key on the wire must not come back as part of the text.
    EXPECT_EQ(Text(back), "ab");
    KoSerialDevice::Recycle(&back);

    // Exactly the first 4 bytes, whatever the device holds behind them.
    link.sim.Inspect([](pvsim::Device& d) {
        // Four bytes with no zero among them: the text has to end by count, because there is no
        // terminator in the key to stop at.
        d.ChannelAt(2).key = {'W', 'X', 'Y', 'Z'};
        return 0;
    });
    back = link.device.GetKey(2);
    EXPECT_EQ(Text(back), "WXYZ");
    KoSerialDevice::Recycle(&back);
}

TEST(KoSerialDevice, IsDeviceInitFollowsTheDevice) {
    for (bool initialised : {false, true}) {
        pvsim::DeviceConfig config;
        // Both starting states are tried, so an answer that was a constant would fail one of them.
        config.initialised = initialised;
        Link link(config);
        EXPECT_EQ(link.device.IsDeviceInit(), initialised);
        if (!initialised) {
            link.device.InitDevice();
            EXPECT_TRUE(link.device.IsDeviceInit());
        }
    }
}

TEST(KoSerialDevice, ReturnCheckFollowsTheFlagButIsDeviceInitAlwaysChecks) {
    for (bool on : {true, false}) {
        Link link;
        link.device.Checksum(on);
        link.device.IsDeviceInit();
        Bytes sent = Sent(link.sim);
        // IsDeviceInit sends 0x5F twice with the flag on: once at the end of the result read,
        // which follows the flag, and once as its own check, which does not. Coded parameters end
        // at 0x3F and result requests at 0x4F, so counting 0x5F finds nothing but checks.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x5F), on ? 2 : 1);
        // Without this the second count would include the bytes of IsDeviceInit.
        link.sim.ClearTranscript();
        link.device.GetValue(0);
        sent = Sent(link.sim);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x5F), on ? 1 : 0);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x5E), 1);  // the parameter check stays
    }
}

TEST(KoSerialDevice, CrcMismatchIsVerifyFailed) {
    Link link;
    pvsim::Faults faults;
    faults.corruptCrc = true;
    link.sim.SetFaults(faults);
    // Three kinds of check: over coded parameters, over a guard word and over a result that was
    // read.
    std::function<void()> operations[] = {
        [&] { link.device.SetValue(0, 1.0f); },
        [&] { link.device.Sync(); },
        [&] { link.device.IsDeviceInit(); },
    };
    for (auto& op : operations) {
        std::string message;
        EXPECT_EQ(CodeOf(op, &message), KoSerialException::VerifyFailed);
        EXPECT_EQ(message, "Verify failed");
    }
    // With the checksum flag off the check of the command sequences still holds.
    link.device.Checksum(false);
    EXPECT_EQ(CodeOf([&] { link.device.SetValue(0, 1.0f); }), KoSerialException::VerifyFailed);
}

TEST(KoSerialDevice, StatusErrorCarriesTheWholePath) {
    Link link;
    pvsim::Faults faults;
    faults.badStatusAt = 1;  // the first Q
    faults.badStatus = 0xF1;
    link.sim.SetFaults(faults);
    std::string message, stack;
    // The raw status byte becomes the exception's code, and the message is the text belonging to
    // that status.
    EXPECT_EQ(CodeOf([&] { link.device.SetValue(7, 1.5f); }, &message, &stack), 0xF1);
    EXPECT_EQ(message, "Param out of range");
    // The trace must name both the inner call that met the status and the public operation the
    // caller used.
    EXPECT_NE(stack.find("KoSerialDevice::ExecCommand(KoUInt8)"), std::string::npos);
    EXPECT_NE(stack.find("KoSerialDevice::SetValue(KoInt32, KoFloat)"), std::string::npos);
    // The lock was released: another thread gets through.
    link.sim.SetFaults({});
    float value = 0;
    // A second thread is needed: with a lock that its owner may take again, this thread would get
    // through even if it had not been released.
    std::thread other([&] { value = link.device.GetValue(7); });
    other.join();
    // The refusal came on the first Q, before the value was sent, so the channel still holds zero.
    EXPECT_EQ(value, 0.0f);
}

// A refusal during the serial-number update keeps its message and carries the status,
// never code 0.
TEST(KoSerialDevice, UpdateSNRefusalsNameTheirStep) {
    // The numbers count the bytes of UpdateSN for "X9": Q is 1, the two characters of X are 2 and
    // 3, those of 9 are 4 and 5, T is 6 and the last Q is 7. Positions 2 and 5 are the two ends of
    // the data.
    struct {
        uint64_t at;
        const char* message;
    } cases[] = {
        {1, "Device update failed on clean device buffer."},
        {2, "Device update failed on data send."},
        {5, "Device update failed on data send."},
        {6, "Device update failed on copy device buffer."},
        {7, "Device update failed on final clean."},
    };
    for (const auto& c : cases) {
        Link link;
        pvsim::Faults faults;
        faults.badStatusAt = c.at;
        faults.badStatus = 0xF4;
        link.sim.SetFaults(faults);
        KoString sn("X9");
        std::string message;
        EXPECT_EQ(CodeOf([&] { link.device.UpdateSN(&sn); }, &message), 0xF4) << c.at;
        EXPECT_EQ(message, c.message) << c.at;
    }
}

TEST(KoSerialDevice, UpdateSNRefusesWhatTheDeviceCannotHold) {
    struct {
        const KoWChar* sn;
        KoInt64 code;
    } cases[] = {
        {u"0123456789ABCDEFG", KoExceptionCode::ArgumentOutOfRange},  // 17
        {u"PV\u00e9", KoExceptionCode::InvalidArgument},
        {u"PV\u4e2d", KoExceptionCode::InvalidArgument},
    };
    for (const auto& c : cases) {
        Link link;
        KoString sn(c.sn);
        EXPECT_EQ(CodeOf([&] { link.device.UpdateSN(&sn); }), c.code);
        // The text is refused before anything is sent, so a bad serial number can't leave an
        // update half done on the device.
        EXPECT_TRUE(Sent(link.sim).empty());
        EXPECT_EQ(link.sim.Inspect([](pvsim::Device& d) { return d.SerialNumber(); }),
                  "PV00000001");
    }
    Link link;
    // Sixteen characters are the longest that fit, next to the refused seventeen above.
    // Reconnecting reads the number from the device again, so the check doesn't rest on a text
    // kept in memory.
    KoString sixteen("0123456789ABCDEF");
    link.device.UpdateSN(&sixteen);
    link.device.Reconnect();
    EXPECT_EQ(Text(link.device.GetSN()), "0123456789ABCDEF");
}

TEST(KoSerialDevice, ParameterByteGoesOutLowHalfFirst) {
    Link link;
    CodeOf([&] { link.device.SetValue(0x5A, 0.0f); });  // the device may refuse the channel
    Bytes sent = Sent(link.sim);
    ASSERT_GE(sent.size(), 3u);
    // Index 0 holds the opening Q. Channel 0x5A then starts with its low half A as 0x3A, followed
    // by the high half 5 as 0x35.
    EXPECT_EQ(sent[1], 0x3A);
    EXPECT_EQ(sent[2], 0x35);
}

TEST(KoSerialDevice, BlockModeTestsEveryAnswer) {
    // Q is byte 1; the 16 half-byte answers of SetValue are bytes 2 to 17 of one block.
    for (uint64_t at : {2u, 9u, 17u}) {
        // The positions are the first, a middle and the last answer of the block, so a test of
        // just one end would be noticed.
        Link link;
        link.device.blockMode = true;
        pvsim::Faults faults;
        faults.badStatusAt = at;
        faults.badStatus = 0xE3;
        link.sim.SetFaults(faults);
        std::string message;
        EXPECT_EQ(CodeOf([&] { link.device.SetValue(1, 2.0f); }, &message), 0xE3) << at;
        EXPECT_EQ(message, "Device update failed on data send.");
    }
    // Without faults, block mode must store and read back values just as the normal mode does.
    Link link;
    link.device.blockMode = true;
    link.device.SetValue(1, 2.0f);
    EXPECT_EQ(link.device.GetValue(1), 2.0f);
    EXPECT_EQ(Text(link.device.GetSN()), "PV00000001");
}

TEST(KoSerialDevice, TimeOutAndUnplug) {
    // The device goes by a name of its own that leaves with it, as an adapter's node does:
    // the freed pty number itself may be taken at once by another program's pty.
    pvsim::Simulator sim(Module());
    const char* base = std::getenv("KORVA_TEST_TMP");
    std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir);
    // The process number keeps test runs that go on at the same time from sharing a name.
    std::filesystem::path port = dir / ("unplugged-port-" + std::to_string(getpid()));
    // A link left behind by an earlier run would make create_symlink throw.
    std::filesystem::remove(port);
    std::filesystem::create_symlink(sim.Path(), port);
    KoSerialDevice device;
    device.Connect(port.c_str(), 115200);
    device.SetTimeout(100);
    pvsim::Faults silent;
    silent.silent = true;
    sim.SetFaults(silent);
    auto start = std::chrono::steady_clock::now();
    std::string stack;
    EXPECT_EQ(CodeOf([&] { device.GetValue(0); }, nullptr, &stack),
              KoIOExceptionCode::OperationTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // The trace has to lead from the port's read through Exec up to the public operation.
    EXPECT_NE(stack.find("KoSerial::Read(KoVoid*, KoInt32)"), std::string::npos);
    EXPECT_NE(stack.find("KoSerialDevice::Exec(KoUInt8*, KoInt32, KoUInt8*, KoInt32)"),
              std::string::npos);
    EXPECT_NE(stack.find("KoSerialDevice::GetValue(KoInt32)"), std::string::npos);

    sim.SetFaults({});
    // With a minute's timeout, the failure after the unplug can't be an ordinary timeout that
    // happened to come soon.
    device.SetTimeout(60000);
    // Shows that the device works again after the timeout, so the next failure comes from the
    // unplug.
    EXPECT_EQ(CodeOf([&] { device.GetValue(0); }), -1);
    sim.Unplug();
    // With the link gone, Reconnect finds nothing under the stored path and fails at the open, not
    // at a transfer.
    std::filesystem::remove(port);
    // A hang-up fails at once, not after the minute.
    std::string message;
    EXPECT_EQ(CodeOf([&] { device.GetValue(0); }, &message),
              KoIOExceptionCode::DeviceOperationFailed);
    EXPECT_EQ(CodeOf([&] { device.Reconnect(); }), KoIOExceptionCode::DeviceOpenFailed);
}

TEST(KoSerialDevice, PlainTransfersAndClosedPort) {
    Link link;
    // Q and R are answered with status 0 and 0x7F with another status. WriteData and ReadData pass
    // the bytes through, so a bad status arrives as data and throws nothing.
    uint8_t out[3] = {'Q', 'R', 0x7F}, in[3] = {};
    EXPECT_EQ(link.device.WriteData(out, 3), 3);
    EXPECT_EQ(link.device.ReadData(in, 3), 3);
    EXPECT_EQ(in[0], 0);
    EXPECT_EQ(in[1], 0);
    EXPECT_NE(in[2], 0);  // not a command
    link.device.Close();
    EXPECT_EQ(CodeOf([&] { link.device.GetValue(0); }), KoExceptionCode::NullPointer);
    // Never connected: the same refusal, as the header says (250 is the framework's).
    KoSerialDevice fresh;
    EXPECT_EQ(CodeOf([&] { fresh.GetValue(0); }), KoExceptionCode::NullPointer);
    KoSerialDeviceBuffer b{};
    // Calls by function number must refuse an unopened port with the same code as the direct
    // operations.
    EXPECT_EQ(CodeOf([&] { fresh.FunExec(-514, KoInt32{0}, &b); }), KoExceptionCode::NullPointer);
}
