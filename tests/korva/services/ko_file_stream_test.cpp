/*
 * Checks the buffered text stream against real files in a temporary folder. A test writes raw
 * bytes, opens a stream on them with OpenOn and compares what comes back as UTF-16 text, with -1
 * marking the end. Written text is held back until Sync or Close, so the write tests read the file
 * on disk between the steps to see when it arrives.
 */
#include "korva/services/ko_file_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_string.h"
#include "korva/services/ko_thread.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using filetest::ReadBytes;
using filetest::WriteBytes;

class KoFileStreamTest : public filetest::TempFolder {
protected:
    KoFileStream* OpenOn(const std::string& bytes) {
        WriteBytes(At("s.txt"), bytes);
        // This string ends with the call, so the tests rely on the stream not needing it once it
        // is open.
        KoString path(At("s.txt").c_str());
        return KoFileStream::Open(&path);
    }
};

std::u16string Text(KoString* s) {
    return std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()));
}

TEST_F(KoFileStreamTest, ReadLineSplitsAtCrLfAndEndsWithMinusOne) {
    struct {
        std::string bytes;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"one\r\ntwo", {u"one", u"two"}},
        {"\r\n", {u""}},
        {"", {}},
        {"a\nb\r\n", {u"a\nb"}},  // a lone LF stays in the line
        {"\xC3\xA9t\xC3\xA9\r\n", {u"\u00e9t\u00e9"}},
    };
    for (const auto& c : cases) {
        KoFileStream* stream = OpenOn(c.bytes);
        KoString line;
        for (const auto& expected : c.lines) {
            // The result counts UTF-16 bytes without the CR LF: "one" gives 6. An empty line gives
            // 0, which keeps it apart from the end.
            EXPECT_EQ(stream->ReadLine(&line), static_cast<KoInt64>(expected.size() * 2));
            EXPECT_EQ(Text(&line), expected);
        }
        EXPECT_EQ(stream->ReadLine(&line), -1);
        EXPECT_EQ(line.GetLength(), 0);
        KoFileStream::Close(&stream);
    }
}

TEST_F(KoFileStreamTest, LinesAcrossThe256BytePieces) {
    // 255 bytes, so CR ends the first piece and LF begins the next; then a two-byte
    // character split between the second and third piece.
    std::string first(255, 'a');
    std::string second = std::string(255, 'b') + "\xC3\xA9" + "c";
    KoFileStream* stream = OpenOn(first + "\r\n" + second + "\r\n");
    KoString line;
    EXPECT_EQ(stream->ReadLine(&line), 510);
    EXPECT_EQ(Text(&line), std::u16string(255, u'a'));
    // 255 letters, the accented one and "c" make 257 units, though they take 258 bytes in the
    // file.
    EXPECT_EQ(stream->ReadLine(&line), 257 * 2);
    EXPECT_EQ(Text(&line), std::u16string(255, u'b') + u"\u00e9c");
    EXPECT_EQ(stream->ReadLine(&line), -1);
    KoFileStream::Close(&stream);
}

TEST_F(KoFileStreamTest, ReadByteGivesUnsignedBytesThenMinusOne) {
    KoFileStream* stream = OpenOn("\xFF\x01");
    // Taken as a signed char, 0xFF would be -1 and look like the end.
    EXPECT_EQ(stream->ReadByte(), 255);
    EXPECT_EQ(stream->ReadByte(), 1);
    EXPECT_EQ(stream->ReadByte(), -1);
    KoFileStream::Close(&stream);
}

TEST_F(KoFileStreamTest, WrittenTextReachesTheFileOnSyncAndClose) {
    KoFileStream* stream = OpenOn("");
    KoString x("x");
    EXPECT_EQ(stream->WriteLine(&x), 3);
    EXPECT_EQ(ReadBytes(At("s.txt")), "");
    EXPECT_EQ(stream->ReadByte(), -1);  // not written back yet
    stream->Sync();
    EXPECT_EQ(ReadBytes(At("s.txt")), "x\r\n");
    KoString more(u"\u00e9");
    // The count is in encoded bytes, so this single character gives 2.
    EXPECT_EQ(stream->Write(&more), 2);
    KoString* all = stream->ReadToEnd();
    EXPECT_EQ(Text(all), u"x\r\n");  // as far as the file reaches
    KoFileStream::Recycle(&all);
    EXPECT_EQ(all, nullptr);
    KoFileStream::Close(&stream);
    EXPECT_EQ(ReadBytes(At("s.txt")), "x\r\n\xC3\xA9");
}

TEST_F(KoFileStreamTest, CloseReportsAFailedWriteBack) {
    KoString full("/dev/full");
    KoFileStream* stream = KoFileStream::Open(&full);
    KoString text("lost");
    // Opening /dev/full succeeds and this call only fills the buffer, so the failure first shows
    // in Close, which still clears the pointer.
    stream->WriteLine(&text);
    EXPECT_EQ(filetest::CodeOf([&] { KoFileStream::Close(&stream); }),
              KoIOExceptionCode::WriteFailed);
    EXPECT_EQ(stream, nullptr);
}

}  // namespace
