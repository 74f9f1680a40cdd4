// The toolkit controls: button, list box, gauge and the graphical console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "console/gui/ko_axle.h"
#include "console/gui/ko_button.h"
#include "console/gui/ko_console_g.h"
#include "console/gui/ko_control_container.h"
#include "console/gui/ko_list_box.h"
#include "korva/core/ko_string.h"
#include "korva/graphics/ko_graphics.h"
#include "korva/graphics/ko_rectangle.h"
#include "tests/console/gui/gui_test_support.h"

namespace {

class Controls : public gui_test::HeadlessGui {};

int CountPixels(KoGraphics& g, KoUInt32 color) {
    int n = 0;
    for (KoInt32 y = 0; y < g.GetHeight(); y++)
        for (KoInt32 x = 0; x < g.GetWidth(); x++) n += g.GetPixel(x, y) == color;
    return n;
}

TEST_F(Controls, AButtonDrawsItsTextOverItsFillAndDarkensWhilePressed) {
    KoGraphics target(60, 30);
    KoButton button(0, 0, 60, 30);
    EXPECT_TRUE(button.GetText()->Equals("button"));
    button.OnPaint(&target);
    EXPECT_EQ(target.GetPixel(0, 0), 0xFFDFDFDFu);
    int text = CountPixels(target, 0xFF000000u);
    EXPECT_GT(text, 10);  // the text is on top of the fill
    EXPECT_EQ(text + CountPixels(target, 0xFFDFDFDFu), 60 * 30);
    KoMouseEventArgs at(1, 1);
    button.OnMouseDown(&at);
    button.OnPaint(&target);
    EXPECT_EQ(target.GetPixel(0, 0), 0xFFAFAFAFu);
    EXPECT_EQ(CountPixels(target, 0xFF000000u), text);
    button.OnMouseUp(&at);
    button.OnPaint(&target);
    EXPECT_EQ(target.GetPixel(59, 29), 0xFFDFDFDFu);
    button.SetVisible(false);
    target.Fill(0u);
    button.OnPaint(&target);
    EXPECT_EQ(target.GetPixel(0, 0), 0u);
}

class CountingListBox : public KoListBox {
public:
    void OnSelectionChanged() override { changes++; }
    int changes = 0;
};

TEST_F(Controls, AListBoxStacksItsItemsAndSelectsOnALeftPress) {
    KoWindow window(200, 200);
    CountingListBox list;
    window.GetChildren()->Add(&list);
    KoString names[] = {KoString("one"), KoString("two"), KoString("three")};
    for (KoString& n : names) list.AddItem(&n);
    EXPECT_EQ(list.GetItem(0)->GetBounds()->GetY(), 0);
    EXPECT_EQ(list.GetItem(2)->GetBounds()->GetY(), 30);
    EXPECT_EQ(list.GetItem(2)->GetBounds()->GetHeight(), 15);
    EXPECT_EQ(list.GetItem(2)->GetBounds()->GetWidth(), 100);
    EXPECT_TRUE(list.GetItem(1)->GetText()->Equals("two"));
    EXPECT_EQ(list.GetSelectedIndex(), -1);

    auto* h = gui_test::Headless(&window);
    // The list box sits at (3, 15): item 1 covers window rows 30 to 44.
    h->InjectButton(KoWindowMessage::Right, true, 10, 35);  // only the right button
    h->InjectButton(KoWindowMessage::Right, false, 10, 35);
    EXPECT_EQ(list.GetSelectedIndex(), -1);
    h->InjectButton(KoWindowMessage::Left, true, 10, 35);
    EXPECT_EQ(list.GetSelectedIndex(), 1);
    EXPECT_EQ(list.changes, 1);
    EXPECT_TRUE(list.GetItem(1)->IsHighlighted());  // the item got the focus
    h->InjectButton(KoWindowMessage::Left, false, 10, 35);
    h->InjectButton(KoWindowMessage::Left, true, 10, 36);  // the selected one again
    EXPECT_EQ(list.changes, 1);
    h->InjectButton(KoWindowMessage::Left, false, 10, 36);
}

TEST_F(Controls, AClickOnALongListIsOneWalk) {
    KoWindow window(200, 200);
    CountingListBox list;
    window.GetChildren()->Add(&list);
    constexpr KoInt32 Items = 30000;
    KoString name("item");
    for (KoInt32 i = 0; i < Items; i++) list.AddItem(&name);
    // Items far below the list box's bounds: the clicks go to the list box itself, in its
    // own coordinates.
    const KoInt32 clicks[] = {Items - 1, 0, Items / 2, Items - 2, 1, Items - 1};
    korva::gui::SetMouseButton(korva::gui::LeftButtonBit, true);
    auto start = std::chrono::steady_clock::now();
    for (KoInt32 index : clicks) {
        KoMouseEventArgs at(5, index * 15 + 5);
        list.OnMouseDown(&at);
        EXPECT_EQ(list.GetSelectedIndex(), index);
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(list.changes, 6);
    // Milliseconds each; a walk from the head for every item takes seconds per click.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Controls, AListBoxTakesClicksAndPaintsWhileAnotherThreadChangesItsItems) {
    KoWindow window(200, 200);
    CountingListBox list;
    window.GetChildren()->Add(&list);
    KoString shortName("a"), longName("a much longer item name that needs a bigger block");
    for (int i = 0; i < 8; i++) list.AddItem(&shortName);
    std::atomic<bool> stop{false};
    std::atomic<int> room{8};  // the list keeps 8 to 16 items
    // Removes and deletes the first item and renames others: texts of two lengths, so that
    // each change takes a new block.
    std::thread remover([&] {
        for (int round = 0; !stop; round++) {
            KoControl* first = list.GetItem(0);
            if (first && list.GetChildren()->Remove(first)) {
                delete first;
                room++;
            }
            for (KoInt64 i = 0; i < 4; i++)
                if (KoListItem* item = list.GetItem(i))
                    item->SetText(round % 2 ? &longName : &shortName);
        }
    });
    std::thread adder([&] {
        while (!stop)
            if (room > 0) {
                room--;
                list.AddItem(&shortName);
            } else {
                std::this_thread::yield();
            }
    });
    std::thread painter([&] {
        while (!stop) window.Present();
    });
    auto* h = gui_test::Headless(&window);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
        KoInt32 y = 15 + (i % 8) * 15 + 5;
        h->InjectButton(KoWindowMessage::Left, true, 10, y);
        h->InjectButton(KoWindowMessage::Left, false, 10, y);
    }
    stop = true;
    remover.join();
    adder.join();
    painter.join();
    EXPECT_GT(list.changes, 0);
}

TEST_F(Controls, AHighlightedItemInvertsItsText) {
    KoGraphics target(50, 20);
    target.SetColor(0xFF102030u);
    KoString name("ab");
    KoListItem item(0, 0, 50, 15, &name);
    item.OnPaint(&target);
    EXPECT_EQ(target.GetPixel(0, 0), 0xFF102030u);  // the outline
    EXPECT_EQ(target.GetPixel(45, 12), 0u);         // not filled
    KoMouseEventArgs at(1, 1);
    item.OnMouseEnter(&at);
    item.OnPaint(&target);
    EXPECT_EQ(target.GetPixel(45, 8), 0xFF102030u);  // filled
    EXPECT_GT(CountPixels(target, 0xFFEFDFCFu), 0);  // the text in NOT c
}

TEST_F(Controls, AGaugeFillsInProportionAndDrawsNothingOutOfRange) {
    EXPECT_EQ(KoAxle::FillHeight(32768, 0, 65535), 40);
    EXPECT_EQ(KoAxle::FillHeight(65535, 0, 65535), 80);
    EXPECT_EQ(KoAxle::FillHeight(0, 0, 65535), 0);
    EXPECT_EQ(KoAxle::FillHeight(5, 5, 5), 0);  // an empty range fills nothing
    KoString label("x");
    const KoUInt32 color = 0xFFFFAD18u;
    KoAxle axle(135, 0, 65535, &label, color);
    KoGraphics target(200, 130);
    axle.SetValue(32768);
    axle.OnPaint(&target);
    EXPECT_EQ(target.GetPixel(140, 30 + 80 - 1), color);  // inside the fill
    EXPECT_EQ(target.GetPixel(140, 30 + 80 - 40), color);
    EXPECT_EQ(target.GetPixel(140, 30 + 80 - 42), 0u);  // above it
    KoAxle low(135, 100, 200, &label, color);
    KoGraphics empty(200, 130);
    low.SetValue(50);
    low.OnPaint(&empty);
    EXPECT_EQ(empty.GetPixel(140, 30 + 80 - 2), 0u);
    EXPECT_EQ(empty.GetPixel(135, 30), color);  // the outline
    // Both range numbers, right-aligned to x - 2: something left of the gauge at the top
    // and at the bottom.
    int top = 0, bottom = 0;
    for (KoInt32 x = 100; x < 133; x++)
        for (KoInt32 y = 0; y < 8; y++) {
            top += empty.GetPixel(x, 30 + y) == color;
            bottom += empty.GetPixel(x, 30 + 79 - y) == color;
        }
    EXPECT_GT(top, 0);
    EXPECT_GT(bottom, 0);
}

std::string Text(KoString* s) {
    std::string out;
    for (KoInt64 i = 0; i < s->GetLength(); i++) out += static_cast<char>(s->CharAt(i));
    return out;
}

void Type(KoConsoleG& console, std::initializer_list<KoInt32> keys) {
    for (KoInt32 k : keys) {
        KoKeyboardEventArgs a(k);
        console.OnKeyDown(&a);
    }
}

// Reads on a thread of its own; the result is there once done.
struct Reader {
    explicit Reader(KoConsoleG& console)
        : thread([this, &console] {
              KoString* s = console.Read();
              text = Text(s);
              console.Recycle(&s);
              done = true;
          }) {}
    ~Reader() { thread.join(); }
    bool Wait() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done;
    }
    std::string text;
    std::atomic<bool> done{false};
    std::thread thread;
};

// Keys typed before Read has made its input are dropped: wait for the reader first.
bool WaitReading(KoConsoleG& console) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!console.IsReading() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return console.IsReading();
}

TEST_F(Controls, AConsoleKeepsAHundredLines) {
    KoConsoleG console;
    console.Write("first");
    for (int i = 0; i < 100; i++) console.NewLine();
    EXPECT_EQ(console.GetLineCount(), 100);
    for (KoInt64 i = 0; i < console.GetLineCount(); i++)
        EXPECT_FALSE(console.GetLine(i)->Equals("first"));
    console.Write("a");
    console.Write(u"b");
    console.Write(static_cast<KoInt64>(-3));
    EXPECT_EQ(Text(console.GetLine(99)), "ab-3");
}

TEST_F(Controls, ReadReturnsTheTypedLineInLowerCase) {
    KoConsoleG console;
    Type(console, {65});  // no reader: dropped
    Reader reader(console);
    ASSERT_TRUE(WaitReading(console));
    Type(console, {65, 66, 97, 13});
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.text, "ab1");
    EXPECT_EQ(console.GetLineCount(), 2);
    EXPECT_EQ(Text(console.GetLine(0)), "ab1");
    EXPECT_EQ(Text(console.GetLine(1)), "");
}

TEST_F(Controls, EditingKeysMoveTheCaretAndDelete) {
    KoConsoleG console;
    Reader reader(console);
    ASSERT_TRUE(WaitReading(console));
    // a b c, left, backspace (b goes), right, right (stops at the end), backspace (c goes),
    // comma, point, 8 at the start after two lefts.
    Type(console, {65, 66, 67, 37, 8, 39, 39, 8, 188, 190, 37, 37, 37, 37, 8, 13});
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.text, "a,.");
}

TEST_F(Controls, UpRecallsTheNewestEarlierLineStartingWithAPrompt) {
    KoConsoleG console;
    for (const char* line : {">go", "noise", ">stop", "more"}) {
        console.Write(line);
        console.NewLine();
    }
    Reader reader(console);
    ASSERT_TRUE(WaitReading(console));
    Type(console, {38});      // ">stop" without its ">"
    Type(console, {38, 38});  // ">go"; nothing earlier
    Type(console, {40});      // down again: ">stop"
    Type(console, {13});
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.text, "stop");
}

TEST_F(Controls, TwoReadersTakeTurnsAndEndReadEndsAWait) {
    KoConsoleG console;
    auto first = std::make_unique<Reader>(console);
    auto second = std::make_unique<Reader>(console);
    ASSERT_TRUE(WaitReading(console));
    Type(console, {88, 13});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!first->done && !second->done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The other reader gets its own input and is ended without a line.
    ASSERT_TRUE(WaitReading(console));
    console.EndRead();
    ASSERT_TRUE(first->Wait());
    ASSERT_TRUE(second->Wait());
    EXPECT_EQ(first->text + second->text, "x");
}

TEST_F(Controls, PaintingShowsTheNewestLines) {
    KoConsoleG console;
    for (int i = 0; i < 8; i++) {
        console.Write(std::to_string(i).c_str());
        console.NewLine();
    }
    KoGraphics target(256, 128);
    console.OnPaint(&target);
    // m = 128 / 10 - 7 = 5: the newest six lines, the empty last one included.
    int lit = CountPixels(target, 0xFFFFFFFFu);
    EXPECT_GT(lit, 0);
    KoConsoleG few;
    few.Write("0");
    KoGraphics one(256, 128);
    few.OnPaint(&one);
    EXPECT_GT(CountPixels(one, 0xFFFFFFFFu), 0);
}

}  // namespace
