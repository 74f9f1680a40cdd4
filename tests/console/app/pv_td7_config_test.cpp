// "PV-TD7.config": the defaults written byte for byte into a new file, missing keys added to
// an existing one, values read strictly with their fallbacks, the learnt keys written back
// and read again, and the axis mapping from joystick positions.

#include "console/app/pv_td7_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "console/gui/ko_event_args.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_settings_adapter.h"
#include "tests/korva/services/file_test_support.h"

namespace {

// The file a first run writes, in reading order.
const std::string Defaults =
    "VOLANTE ATTIVATO：si;\r\n"
    "STERZO DISPOSITIVO ID：0;\r\n"
    "STERZO ASSE：x;\r\n"
    "STERZO VALORE MINIMO：0;\r\n"
    "STERZO VALORE MASSIMO：65535;\r\n"
    "STERZO INVERTI：no;\r\n"
    "ACCELERATORE DISPOSITIVO ID：0;\r\n"
    "ACCELERATORE ASSE：z;\r\n"
    "ACCELERATORE VALORE MINIMO：0;\r\n"
    "ACCELERATORE VALORE MASSIMO：32767;\r\n"
    "ACCELERATORE INVERTI：si;\r\n"
    "FRENO DISPOSITIVO ID：0;\r\n"
    "FRENO ASSE：z;\r\n"
    "FRENO VALORE MINIMO：32768;\r\n"
    "FRENO VALORE MASSIMO：65535;\r\n"
    "FRENO INVERTI：no;\r\n"
    "CAMBIO DISPOSITIVO ID：0;\r\n"
    "SEQUENZIALE MINIMO：no;\r\n"
    "AUMENTA LA MARCIA：;\r\n"
    "SCALA LA MARCIA：;\r\n"
    "PRIMA MARCIA：;\r\n"
    "RETRO MARCIA：;\r\n"
    "PANNELLO DI CONTROLLO DISPOSITIVO ID：0;\r\n"
    "LUCI：;\r\n"
    "POSIZIONE：;\r\n"
    "CLACSON：;\r\n"
    "SPEGNERE IL COMPUTER：;\r\n"
    "HOST ATTIVATO：no;\r\n"
    "PORTA HOST：8080;\r\n";

// Read and File work on one path in the test's own folder, so a test can read a configuration and
// then look at what the reading left on disk. Read runs on the real adapter, and the missing
// defaults it adds are part of what is tested.
class Config : public filetest::TempFolder {
protected:
    // Reads the file at path (made with the given text first, unless null).
    PV_TD7Config Read(const char* text, int* failures = nullptr) {
        std::string path = At("PV-TD7.config");
        if (text) filetest::WriteBytes(path, text);
        // The adapter takes the file's text as it is built: the unwritable-file test still gets
        // port 9000 after its file is gone. The text must therefore be on disk before this line.
        KoSettingsAdapter settings(path.c_str());
        PV_TD7Config c;
        // Without a counter a reported failure is dropped and the values come back all the same,
        // so a test that cares about failures has to pass one.
        c.Read(&settings, [&](KoException*) {
            if (failures) ++*failures;
        });
        return c;
    }
    std::string File() { return filetest::ReadBytes(At("PV-TD7.config")); }
};

TEST_F(Config, FirstRunWritesEveryDefault) {
    // The empty text makes a file of zero bytes; the null pointer would leave the path untouched.
    PV_TD7Config c = Read("");
    EXPECT_EQ(File(), Defaults);
    PV_TD7Config d;
    EXPECT_TRUE(c.joystickControl);
    EXPECT_EQ(c.steering.letter, u'x');
    EXPECT_EQ(c.throttle.maximum, 32767);
    EXPECT_TRUE(c.throttle.inverted);
    EXPECT_EQ(c.brake.minimum, 32768);
    // An empty gear or horn mask reads as -1, not set, while the empty shutdown mask below reads
    // as 0.
    EXPECT_EQ(c.gearUpMask, -1);
    EXPECT_EQ(c.hornMask, -1);
    EXPECT_EQ(c.shutdownMask, 0);
    EXPECT_FALSE(c.hostOn);
    EXPECT_EQ(c.hostPort, 8080);
    // A configuration that has read nothing already holds the port that a first run writes, so the
    // default in the class and the one in the file have to change together.
    EXPECT_EQ(d.hostPort, c.hostPort);
}

TEST_F(Config, MissingKeysAreAddedAfterThePresentOnes) {
    PV_TD7Config c = Read("PORTA HOST：9000;\r\n");
    EXPECT_EQ(c.hostPort, 9000);
    std::string expected = "PORTA HOST：9000;\r\n" + Defaults;
    // Erasing from a position without a length cuts to the end of the string. That removes just
    // the port line because it is the last of the 29 defaults; a key added after it would be lost
    // from the expectation too.
    expected.erase(expected.find("PORTA HOST：8080;\r\n"));
    EXPECT_EQ(File(), expected);
}

// A file that an editor began with a UTF-8 byte-order mark keeps its first key (no default
// appended in its place) and its mark.
TEST_F(Config, AByteOrderMarkKeepsTheFirstKey) {
    // The last hex escape ends at the V, which is no hex digit. A first key beginning with A to F
    // would be swallowed into the escape, and the literal would have to be split there.
    PV_TD7Config c = Read("\xEF\xBB\xBFVOLANTE ATTIVATO：no;\r\nPORTA HOST：9000;\r\n");
    EXPECT_FALSE(c.joystickControl);
    EXPECT_EQ(c.hostPort, 9000);
    std::string expected = "\xEF\xBB\xBFVOLANTE ATTIVATO：no;\r\nPORTA HOST：9000;\r\n" + Defaults;
    expected.erase(expected.find("PORTA HOST：8080;\r\n"));
    const std::string defaultFirst = "VOLANTE ATTIVATO：si;\r\n";
    // Here the length matters: only the default's own line goes, and the 27 keys that the file
    // lacks stay. The search cannot hit the file's first line, which says "no" where the default
    // says "si".
    expected.erase(expected.find(defaultFirst), defaultFirst.size());
    EXPECT_EQ(File(), expected);
}

TEST_F(Config, ValuesAreReadStrictly) {
    // A value counts only as a whole, with blanks around it ignored: "12a" is not 12 and "0x10" is
    // not 16. The fallback depends on the key: -1 for a device or a lamp mask, 0 for a limit, a
    // port or the shutdown mask. A port of 0 is accepted as written, so only hostPortRefused tells
    // it from a bad one. The switches take exactly "si", in lower case, and an axis takes the
    // first letter of its text.
    struct {
        const char* line;
        std::function<bool(const PV_TD7Config&)> check;
    } cases[] = {
        {"STERZO DISPOSITIVO ID：12a", [](auto& c) { return c.steering.joystick == -1; }},
        {"STERZO DISPOSITIVO ID： 3 ", [](auto& c) { return c.steering.joystick == 3; }},
        {"STERZO VALORE MASSIMO：99999999999", [](auto& c) { return c.steering.maximum == 0; }},
        {"STERZO VALORE MINIMO：-5", [](auto& c) { return c.steering.minimum == -5; }},
        {"ACCELERATORE VALORE MINIMO：0x10", [](auto& c) { return c.throttle.minimum == 0; }},
        {"PORTA HOST：70000", [](auto& c) { return c.hostPort == 0 && c.hostPortRefused; }},
        {"PORTA HOST：-1", [](auto& c) { return c.hostPort == 0 && c.hostPortRefused; }},
        {"PORTA HOST：12a", [](auto& c) { return c.hostPort == 0 && c.hostPortRefused; }},
        {"PORTA HOST：65535", [](auto& c) { return c.hostPort == 65535 && !c.hostPortRefused; }},
        {"PORTA HOST：0", [](auto& c) { return c.hostPort == 0 && !c.hostPortRefused; }},
        {"PORTA HOST：", [](auto& c) { return c.hostPort == 0 && c.hostPortRefused; }},
        {"SPEGNERE IL COMPUTER：65536", [](auto& c) { return c.shutdownMask == 0; }},
        {"SPEGNERE IL COMPUTER：-3", [](auto& c) { return c.shutdownMask == 0; }},
        {"SPEGNERE IL COMPUTER：16", [](auto& c) { return c.shutdownMask == 16; }},
        {"LUCI：4", [](auto& c) { return c.headLampMask == 4; }},
        {"LUCI：4b", [](auto& c) { return c.headLampMask == -1; }},
        {"HOST ATTIVATO： si ", [](auto& c) { return c.hostOn; }},
        {"HOST ATTIVATO：SI", [](auto& c) { return !c.hostOn; }},
        {"HOST ATTIVATO：sì", [](auto& c) { return !c.hostOn; }},
        {"VOLANTE ATTIVATO：no", [](auto& c) { return !c.joystickControl; }},
        {"STERZO ASSE：zeta", [](auto& c) { return c.steering.letter == u'z'; }},
        {"STERZO ASSE：", [](auto& c) { return c.steering.letter == 0; }},
    };
    // Each case writes its single line as the file's text, so the other 28 keys come from the
    // defaults.
    for (const auto& c : cases) {
        std::string text = std::string(c.line) + ";\r\n";
        EXPECT_TRUE(c.check(Read(text.c_str()))) << c.line;
    }
}

// The 21 learnt keys go back into the file, and a new reading gives the same mapping; the
// keys that learning does not touch keep their text.
TEST_F(Config, LearntKeysAreWrittenBackAndReadAgain) {
    // The result is not needed: this reading fills the file with the missing defaults, so that the
    // later one finds nothing to add. The three keys given here are outside the learnt set, and
    // "junk" shows that even text that does not parse is kept.
    Read("PRIMA MARCIA：1;\r\nLUCI：4;\r\nCLACSON：junk;\r\n");
    std::string path = At("PV-TD7.config");
    PV_TD7Config learnt;
    // The values stand in the order joystick, letter, minimum, maximum, inverted.
    learnt.steering = {2, u'y', 100, 60000, true};
    learnt.throttle = {1, u'r', 5, 32000, false};
    learnt.brake = {1, 0, 40000, 65535, true};  // no axis: written back empty
    learnt.gearJoystick = 3;
    learnt.sequential = true;
    learnt.gearUpMask = 8;
    learnt.gearDownMask = 16;
    learnt.panelJoystick = 4;
    learnt.joystickControl = false;
    {
        KoSettingsAdapter settings(path.c_str());
        learnt.WriteLearnt(&settings);
    }
    std::string file = File();
    // The learnt keys are the wheel switch, five for each of the three axes, the gear device, the
    // sequential flag, the two shift masks and the panel device. The closing semicolon in each
    // text makes the search match the whole value: "PRIMA MARCIA：1;" would not be found in a line
    // holding 16.
    for (const char* line :
         {"VOLANTE ATTIVATO：no;", "STERZO DISPOSITIVO ID：2;", "STERZO ASSE：y;",
          "STERZO VALORE MINIMO：100;", "STERZO VALORE MASSIMO：60000;", "STERZO INVERTI：si;",
          "ACCELERATORE ASSE：r;", "ACCELERATORE INVERTI：no;", "FRENO ASSE：;",
          "FRENO VALORE MINIMO：40000;", "CAMBIO DISPOSITIVO ID：3;", "SEQUENZIALE MINIMO：si;",
          "AUMENTA LA MARCIA：8;", "SCALA LA MARCIA：16;",
          "PANNELLO DI CONTROLLO DISPOSITIVO ID：4;", "PRIMA MARCIA：1;", "LUCI：4;",
          "CLACSON：junk;"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
    PV_TD7Config again = Read(nullptr);
    EXPECT_EQ(File(), file);  // nothing was missing: the file stays byte for byte
    EXPECT_EQ(again.steering.joystick, 2);
    EXPECT_EQ(again.steering.letter, u'y');
    EXPECT_EQ(again.steering.maximum, 60000);
    EXPECT_TRUE(again.steering.inverted);
    EXPECT_EQ(again.throttle.letter, u'r');
    EXPECT_EQ(again.brake.letter, 0);
    EXPECT_EQ(again.gearUpMask, 8);
    EXPECT_EQ(again.gearDownMask, 16);
    EXPECT_TRUE(again.sequential);
    EXPECT_FALSE(again.joystickControl);
    EXPECT_EQ(again.firstGearMask, 1);
    EXPECT_EQ(again.hornMask, -1);
}

// A file that cannot be written is reported once; the values still hold in memory.
TEST_F(Config, UnwritableFileIsReportedOnceAndReadingGoesOn) {
    std::string path = At("PV-TD7.config");
    filetest::WriteBytes(path, "PORTA HOST：9000;\r\n");
    KoSettingsAdapter settings(path.c_str());
    // The file's place is taken by a folder that nothing can replace.
    std::filesystem::remove(path);
    // The folder can only be made once the file is removed, as a path cannot lead through a
    // regular file. The inner folder keeps it from being empty, so neither a rename nor a plain
    // removal can clear it away.
    std::filesystem::create_directories(path + "/inside");
    int failures = 0;
    PV_TD7Config c;
    c.Read(&settings, [&](KoException*) { failures++; });
    // 28 keys are missing, yet the callback runs once, not once for each key.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(c.hostPort, 9000);
    EXPECT_EQ(c.brake.minimum, 32768);
    // The default was added to the adapter in memory although it never reached the disk.
    EXPECT_TRUE(settings.IsKeyExists(u"FRENO VALORE MINIMO："));
    EXPECT_NE(filetest::CodeOf([&] { c.WriteLearnt(&settings); }), -1);
}

TEST(PV_TD7Axis, PositionsMapToControls) {
    KoJoystickEventArgs e;
    // Every axis has its own value, so a letter wired to the wrong field shows up.
    e.X = 1, e.Y = 2, e.Z = 3, e.R = 4, e.U = 5, e.V = 6;
    struct {
        KoWChar letter;
        KoInt32 position;
    } letters[] = {{u'x', 1}, {u'y', 2}, {u'z', 3}, {u'r', 4}, {u'u', 5},
                   {u'v', 6}, {u'X', 0}, {0, 0},    {u'w', 0}};
    for (auto l : letters) {
        PV_TD7Axis a;
        a.letter = l.letter;
        EXPECT_EQ(a.Position(e), l.position) << static_cast<int>(l.letter);
    }

    // By default throttle and brake share the z axis, split at its middle: the throttle is
    // inverted over 0 to 32767, the brake runs from 32768 to 65535. A position outside a pedal's
    // half is held to the nearer end, which is 0 for both.
    PV_TD7Config d;
    struct {
        KoInt32 position;
        KoInt32 steering;  // truncated as the vehicle takes it
        KoInt32 throttle, brake;
    } cases[] = {
        {0, -39, 100, 0}, {65535, 39, 0, 100}, {32767, 0, 0, 0},
        {32768, 0, 0, 0}, {16384, -19, 50, 0}, {49151, 19, 0, 49},
    };
    // For 16384 the throttle is 50.002 percent along its range, cut to 50 and then inverted to 50;
    // inverting first would give 49.998 and so 49. The brake at 49151 is 16383 of 32767, 49.998
    // percent, cut to 49.
    for (auto c : cases) {
        // The cast cuts towards zero: 16384 of 65535 on the span from -39 to 39 is about -19.5,
        // which becomes -19, not -20.
        EXPECT_EQ(static_cast<KoInt32>(d.steering.Steering(c.position)), c.steering) << c.position;
        EXPECT_EQ(d.throttle.Pedal(c.position), c.throttle) << c.position;
        EXPECT_EQ(d.brake.Pedal(c.position), c.brake) << c.position;
    }

    // An empty range is neutral whatever the inversion; an upside-down one stays in range.
    PV_TD7Axis empty{0, u'x', 500, 500, true};
    // With equal limits there is no span to divide by.
    EXPECT_EQ(empty.Steering(100), 0.0f);
    EXPECT_EQ(empty.Pedal(100), 0);
    PV_TD7Axis failed{0, u'z', 0, 0, true};  // two failed parses
    // Inverting a plain 0 here would give 100, a pedal pressed fully because of a file that could
    // not be read.
    EXPECT_EQ(failed.Pedal(300), 0);
    PV_TD7Axis upsideDown{0, u'z', 65535, 0, false};
    for (KoInt32 p : {0, 300, 32768, 65535, 70000}) {
        EXPECT_GE(upsideDown.Pedal(p), 0) << p;
        EXPECT_LE(upsideDown.Pedal(p), 100) << p;
        EXPECT_GE(upsideDown.Steering(p), -39.0f) << p;
        EXPECT_LE(upsideDown.Steering(p), 39.0f) << p;
    }
    // The minimum is the resting end even when it is the larger number: 0 lies at the maximum, so
    // the pedal is full.
    EXPECT_EQ(upsideDown.Pedal(0), 100);
    EXPECT_EQ(upsideDown.Pedal(65535), 0);
    PV_TD7Axis narrow{0, u'z', 100, 200, false};
    EXPECT_EQ(narrow.Pedal(300), 100);  // held to the range, never narrowed past it
    EXPECT_EQ(narrow.Pedal(0), 0);
}

TEST(PV_TD7Config, ButtonMasks) {
    EXPECT_TRUE(PV_TD7Config::Matches(4, 4));
    EXPECT_FALSE(PV_TD7Config::Matches(4, 8));
    EXPECT_TRUE(PV_TD7Config::Matches(4, 0));    // 0 matches every button
    EXPECT_FALSE(PV_TD7Config::Matches(4, -1));  // not set: none
    // The mask is a negative 32-bit number; widened with its sign it becomes 0xFFFFFFFF80000000.
    // Only -1 means not set, so other negative masks must still match.
    EXPECT_TRUE(PV_TD7Config::Matches(0xFFFFFFFF80000000ull, static_cast<KoInt32>(0x80000000)));
    EXPECT_TRUE(PV_TD7Config::Matches(5, 5));
    // Mask 5 asks for two buttons together, bits 1 and 4; one of them alone is not enough.
    EXPECT_FALSE(PV_TD7Config::Matches(1, 5));
}

}  // namespace
