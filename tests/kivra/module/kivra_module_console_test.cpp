// The module console driven through a pipe on standard input: script commands, the
// module's own commands, errors, a stop while a read waits, and "exit".

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "kivra/console/ko_cmd_line.h"
#include "kivra/console/ko_cmd_method.h"
#include "kivra/console/ko_cmd_result.h"
#include "kivra/module/kivra_module.h"
#include "korva/korva.h"
#include "korva/services/ko_thread.h"
#include "tests/kivra/module/module_fixture.h"
#include "tests/korva/services/console_fixture.h"

using namespace moduletest;

namespace {

// The console's input is a pipe; the module's console runs on a thread of its own.
class PipedConsole : public consoletest::ConsoleInput {
protected:
    void TearDown() override {
        if (console.joinable()) console.join();
        ConsoleInput::TearDown();
    }
    void RunConsole(KivraModule& module) {
        console = std::thread([&module] { module.Console(); });
    }

    std::thread console;
};

// "value <name>": the device value of that name, read through the module.
class ValueCommand : public KoCmdMethod {
public:
    explicit ValueCommand(KivraModule* module) : KoCmdMethod(u"value"), module(module) {}
    KoCmdResult* Execute(KoCmdLine* line) override {
        KoString* name = line->GetArg(0);
        KoString text;
        try {
            text.Append(module->GetAPValue(name));
        } catch (...) {
            line->Recycle(&name);
            throw;
        }
        line->Recycle(&name);
        return new KoCmdResult(0, &text);
    }

private:
    KivraModule* module;
};

}  // namespace

TEST_F(PipedConsole, RunsScriptAndModuleCommands) {
    pvsim::Simulator sim(Generic(), Config(), 115200);
    SerialPorts ports(sim.Path());
    TestModule module(u"PV-GM1", 1, 115200, 0);
    module.Start();
    ASSERT_TRUE(module.IsDeviceConnected());
    ValueCommand value(&module);
    module.AddCmdMethod(&value);
    RunConsole(module);

    Feed("declare x int\nset x 41\nset x x + 1\nprint x\n");
    Feed("value \"voltage\"\nvalue \"Missing\"\nnothing\nEXIT\n");
    Transcript& out = *module.out;
    ASSERT_TRUE(out.WaitFor("\n\n", 8));
    EXPECT_TRUE(out.WaitFor(">42\n\n"));
    EXPECT_TRUE(out.WaitFor(">12.5\n\n")) << out.Get();
    // A command's failure is printed and the console goes on.
    EXPECT_TRUE(out.WaitFor(">target AP value not support\n\n"));
    EXPECT_TRUE(out.WaitFor(">UNKNOWN METHOD\n\n", 2));
    // "exit" is the exit word only in small letters.
    EXPECT_FALSE(KoThread::IsThreadsAbort());

    module.Stop();
    console.join();
    module.RemoveCmdMethod(&value);
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
}

// Stop ends a console whose read waits for input, and the module stops.
TEST_F(PipedConsole, StopEndsAWaitingRead) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    module.Start();
    RunConsole(module);
    ASSERT_TRUE(module.out->WaitFor(">"));
    Feed("prin");  // a line begun, not ended
    module.Stop();
    console.join();
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
    EXPECT_EQ(module.consolesRecycled, 1);
    // After the stop the console does not start again.
    module.Console();
    // The begun line stayed for the next reader.
    Feed("t 7\n");
    KoConsole reader;
    EXPECT_EQ(ReadLine(reader), "print 7");
}

TEST_F(PipedConsole, EmptyLineWaitsAndPromptsAgain) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    module.Start();
    RunConsole(module);
    Feed("\nprint 5\n");
    EXPECT_TRUE(module.out->WaitFor(">>5\n\n"));
    module.Stop();
}

// Last in this file: "exit" sets the process-wide abort, which only a new start of the
// library clears.
TEST_F(PipedConsole, ExitAbortsTheProcessThreadsAndEndsTheConsole) {
    TestModule module(u"PV-GM1", 0, -1, 0);
    module.Start();
    RunConsole(module);
    Feed("exit\n");
    console.join();
    EXPECT_TRUE(KoThread::IsThreadsAbort());
    module.Stop();
    EXPECT_EQ(module.GetState(), KivraModuleState::Stopped);
    KorvaDispose();
    KorvaInit();
    EXPECT_FALSE(KoThread::IsThreadsAbort());
}
