/*
 * Checks how a status byte from the device turns into an exception: the byte is kept as the code,
 * a fixed text is chosen for it, and the type stays the same throughout. Exceptions are passed
 * around as pointers, so both tests also hand them back to the factory and expect the pointer to
 * be cleared.
 */
#include "korva/services/serial/ko_serial_exception.h"

#include "tests/korva/services/serial/serial_fixture.h"

using namespace serialtest;

TEST(KoSerialException, StatusGivesCodeAndMessage) {
    struct {
        KoUInt8 status;
        const char* message;
    } cases[] = {
        {0, "OK"},
        {210, "Verify failed"},
        {224, "Init Failed"},
        {225, "InvalidKey"},
        {226, "InvalidStstus"},
        {227, "InvalidCommandInDataBufferRead"},
        {228, "DataBufferNotSupport"},
        {241, "Param out of range"},
        {242, "Verify failed inside"},
        {243, "IC Exception"},
        {244, "FailedFromOperationEEPROM"},
        {250, "ConnectException"},
        {251, "DataUnavailable"},
        {200, "Unknown error"},
        {255, "Unknown error"},
    };
    for (const auto& c : cases) {
        KoSerialException* e = KoSerialException::CreateSerialException(c.status);
        EXPECT_EQ(e->GetCode(), c.status);
        // A status without a text of its own, such as 200 or 255, keeps its number and gets
        // "Unknown error".
        EXPECT_EQ(Text(e->GetMsg()), c.message);
        EXPECT_EQ(e->GetType(), 0x931003b);
        // Recycle takes the address of a base-class pointer, so the derived pointer is copied into
        // one first.
        KoException* given = e;
        KoExceptionFactory::Recycle(&given);
        EXPECT_EQ(given, nullptr);
    }
}

TEST(KoSerialException, CaughtAsKoExceptionAndRecycled) {
    try {
        throw KoSerialException::CreateSerialException(KoSerialException::ConnectException);
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), 250);
        EXPECT_EQ(e->GetType(), KoSerialException::Type);
        KoExceptionFactory::Recycle(&e);
        EXPECT_EQ(e, nullptr);
    }
}
