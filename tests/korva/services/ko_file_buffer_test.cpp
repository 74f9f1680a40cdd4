#include "korva/services/ko_file_buffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_string.h"
#include "tests/korva/services/file_test_support.h"

namespace {

using filetest::CodeOf;
using filetest::ReadBytes;
using filetest::WriteBytes;

constexpr KoInt64 Block = 0x80000;

class KoFileBufferTest : public filetest::TempFolder {
protected:
    KoFileBuffer* OpenOn(const std::string& name, const std::string& bytes) {
        WriteBytes(At(name), bytes);
        KoString path(At(name).c_str());
        return KoFileBuffer::Open(&path, 0, 0);  // two 512 KiB blocks
    }
};

// A file-size limit for this process while it lives; writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = bytes;
        previous = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, previous);
    }

private:
    rlimit old{};
    sighandler_t previous;
};

TEST_F(KoFileBufferTest, AnEvictedBlockIsWrittenBackAndLoadedAgain) {
    KoFileBuffer* buffer = OpenOn("data.bin", "");
    for (KoInt64 block = 0; block < 3; ++block) buffer->Write(block * Block, "x", 1);
    EXPECT_EQ(ReadBytes(At("data.bin")), "x");  // block 0 went back when block 2 came in
    char b = 0;
    buffer->Read(0, &b, 1);
    EXPECT_EQ(b, 'x');
    EXPECT_TRUE(buffer->Sync());
    EXPECT_EQ(buffer->GetFileSize(), 2 * Block + 1);
    KoFileBuffer::Close(&buffer);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(KoFileBufferTest, BytesPastTheEndReadAsZeroUntilWritten) {
    KoFileBuffer* buffer = OpenOn("small.bin", std::string(100, 'a'));
    char back[8];
    buffer->Read(200, back, 8);
    EXPECT_EQ(std::string(back, 8), std::string(8, '\0'));
    buffer->Write(1000, "z", 1);
    EXPECT_EQ(buffer->GetFileSize(), 100);  // nothing reaches the file before a write-back
    EXPECT_TRUE(buffer->Sync());
    EXPECT_EQ(buffer->GetFileSize(), 1001);
    KoData* all = buffer->ReadAll();
    EXPECT_EQ(all->GetSize(), 1001);
    EXPECT_EQ(all->GetPointer()[1000], 'z');
    KoBuffer::Recycle(&all);
    KoFileBuffer::Close(&buffer);
}

TEST_F(KoFileBufferTest, WriteBackPutsExactlyTheModifiedRange) {
    KoFileBuffer* buffer = OpenOn("range.bin", std::string(1024, 'a'));
    buffer->Write(10, "X", 1);
    buffer->Write(500, "Y", 1);
    // Another handle changes the file inside and outside that range meanwhile.
    std::string changed = std::string(1024, 'a');
    changed[300] = 'Z';
    changed[700] = 'W';
    WriteBytes(At("range.bin"), changed);
    EXPECT_TRUE(buffer->Sync());
    std::string after = ReadBytes(At("range.bin"));
    EXPECT_EQ(after[10], 'X');
    EXPECT_EQ(after[500], 'Y');
    EXPECT_EQ(after[300], 'a');  // rewritten from the block: inside the range
    EXPECT_EQ(after[700], 'W');  // outside the range: untouched
    KoFileBuffer::Close(&buffer);
}

TEST_F(KoFileBufferTest, AShortWriteBackKeepsTheBlockAndItsBytes) {
    KoFileBuffer* buffer = OpenOn("limited.bin", "");
    std::string payload(130 * 1024, 'p');
    buffer->Write(Block + 8 * 1024, payload.data(), static_cast<KoInt64>(payload.size()));
    {
        FileSizeLimit limit(600 * 1024);  // the range crosses it: part written, then EFBIG
        KoLastError = 0;
        bool synced = true;
        EXPECT_EQ(CodeOf([&] { synced = buffer->Sync(); }), -1);  // answered, not thrown
        EXPECT_FALSE(synced);
        EXPECT_EQ(KoLastError, KoIOExceptionCode::WriteFailed);
        // Eviction of that block needs its write-back too: it fails and the block stays.
        buffer->Write(0, "a", 1);
        EXPECT_EQ(CodeOf([&] { buffer->Write(2 * Block, "c", 1); }),
                  KoIOExceptionCode::WriteFailed);
    }
    EXPECT_EQ(buffer->GetMemorySizeUsed(), 2 * Block);
    EXPECT_TRUE(buffer->Sync());
    KoFileBuffer::Close(&buffer);
    std::string file = ReadBytes(At("limited.bin"));
    ASSERT_EQ(file.size(), static_cast<std::size_t>(Block + 8 * 1024 + payload.size()));
    EXPECT_EQ(file.substr(Block + 8 * 1024), payload);
    EXPECT_EQ(file[0], 'a');
}

// Sync and Collect answer a failed write-back with false: the block stays in memory,
// modified, and a later write-back that succeeds still has its bytes.
TEST_F(KoFileBufferTest, SyncAndCollectAnswerFalseAndKeepTheBlock) {
    KoString full("/dev/full");
    KoFileBuffer* buffer = KoFileBuffer::Open(&full, 0, 0);
    buffer->Write(0, "kept", 4);
    buffer->Write(Block, "too", 3);
    for (int pass = 0; pass < 2; ++pass) {
        bool answer = true;
        KoLastError = 0;
        EXPECT_EQ(CodeOf([&] { answer = pass == 0 ? buffer->Sync() : buffer->Collect(); }), -1);
        EXPECT_FALSE(answer) << pass;
        EXPECT_EQ(KoLastError, KoIOExceptionCode::WriteFailed) << pass;
        EXPECT_EQ(buffer->GetMemorySizeUsed(), 2 * Block) << pass;
    }
    char back[4] = {};
    buffer->Read(0, back, 4);
    EXPECT_EQ(std::string(back, 4), "kept");
    EXPECT_EQ(CodeOf([&] { KoFileBuffer::Close(&buffer); }), KoIOExceptionCode::WriteFailed);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(KoFileBufferTest, CloseReportsAFailedWriteBackAndStillFreesTheBuffer) {
    KoString full("/dev/full");
    KoFileBuffer* buffer = KoFileBuffer::Open(&full, 0, 0);
    buffer->Write(0, "lost", 4);
    try {
        KoFileBuffer::Close(&buffer);
        FAIL() << "the failed write-back was not reported";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoIOExceptionCode::WriteFailed);
        EXPECT_TRUE(e->GetStackTrace()->Contains("KoFileBuffer::Close"));
        EXPECT_TRUE(e->GetArgumentTrace()->Contains("4"));  // the bytes that were not written
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_EQ(buffer, nullptr);  // the sanitizer's leak check sees the rest
}

TEST_F(KoFileBufferTest, OpenNeedsAnExistingFile) {
    KoString path(At("missing.bin").c_str());
    EXPECT_EQ(CodeOf([&] { KoFileBuffer::Open(&path, 0, 0); }), KoIOExceptionCode::OperationFailed);
}

}  // namespace
