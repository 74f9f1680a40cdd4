/*
 * Pins down how a KotpContext keeps its name and value pairs and how they map to the byte image
 * that travels between peers. The tests go both ways: values set by hand are serialized and
 * checked at fixed offsets, and images built or damaged by hand are loaded and read back. An image
 * starts with an 8-byte element count, followed by one 64-byte entry per element, two entries to a
 * pair, and then the texts and bytes they point to. Objects returned by Serialize, GetString and
 * GetData belong to the caller, who recycles them.
 */
#include "kivra/transport/kotp_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivra/transport/kotp_method.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "tests/kivra/transport/kotp_test_support.h"

using kotp_test::Bytes;

namespace {

Bytes Of(KoData* d) { return Bytes(d->GetPointer(), d->GetPointer() + d->GetSize()); }

std::u16string Text(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : u"<null>";
}

std::u16string Value(KotpContext& c, const KoWChar* name) {
    KoString* s = c.GetString(name);
    std::u16string t = Text(s);
    // Recycled only after Text has copied the characters, since the string is the caller's to give
    // back.
    if (s) KotpContext::Recycle(&s);
    return t;
}

using kotp_test::CodeOf;

void Load(KotpContext& c, const Bytes& image) {
    KoData data(image.data(), static_cast<KoInt64>(image.size()));
    c.Set(&data);
}

}  // namespace

TEST(KotpContext, TypeIds) {
    KotpContext c;
    KotpRequest q;
    KotpResponse r;
    KotpMethod m(u"status");
    EXPECT_EQ(c.GetType(), 0x831000A);
    EXPECT_EQ(q.GetType(), 0x831000B);
    EXPECT_EQ(r.GetType(), 0x831000C);
    EXPECT_EQ(m.GetType(), 0x831000D);
}

// The "status" request's image, as the wire carries it after kind and sequence.
TEST(KotpContext, SerializesTheStatusRequestByteForByte) {
    Bytes message = kotp_test::StatusRequest(7);
    ASSERT_EQ(message.size(), 166u);
    KotpRequest q;
    q.Set(u"method", u"status");
    KoData* image = q.Serialize();
    // The first 16 bytes are the message head, so the image is the remaining 150 of the 166.
    EXPECT_EQ(Of(image), Bytes(message.begin() + 16, message.end()));
    KotpContext::Recycle(&image);
}

// An entry's id is its position minus one, so the very first wraps round to all ones. Element 2,
// the name of the second pair, starts at 8 + 64 * 2 = 136, with its type at 168 and its id, 1, at
// 176.
TEST(KotpContext, PairIdsFollowPositions) {
    KotpContext c;
    c.Set(u"a", u"1");
    c.Set(u"b", u"2");
    KoData* image = c.Serialize();
    Bytes b = Of(image);
    KotpContext::Recycle(&image);
    struct {
        int element;
        KoUInt64 type, id;
    } cases[] = {{0, 0x2010300, ~KoUInt64{0}}, {1, 0, 0}, {2, 0x2010300, 1}, {3, 0, 2}};
    ASSERT_EQ(kotp_test::GetU64(b, 0), 4u);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.element);
        EXPECT_EQ(kotp_test::GetU64(b, 8 + 64 * k.element + 32), k.type);
        EXPECT_EQ(kotp_test::GetU64(b, 8 + 64 * k.element + 40), k.id);
    }
}

TEST(KotpContext, ReadsPairsByPositionAndNamesIgnoringCase) {
    // Ids on the wire are not looked at: a reader goes by position.
    Bytes image = kotp_test::PairsImage({{"method", "status"}, {"x", "\xE6\x97\xA5"}});
    // Overwrites the id of element 0, which lies 40 bytes into the first entry.
    kotp_test::PutU64(image, 8 + 40, 1234);
    KotpContext c;
    // Loading an image replaces the earlier pairs and does not merge with them, so this one must
    // be gone afterwards.
    c.Set(u"stale", u"gone");
    Load(c, image);
    EXPECT_EQ(c.Count(), 2);
    EXPECT_EQ(Value(c, u"METHOD"), u"status");
    EXPECT_EQ(Value(c, u"x"), u"\u65e5");
    EXPECT_EQ(Value(c, u"stale"), u"<null>");
    EXPECT_EQ(Text(c.GetName(0)), u"method");
}

TEST(KotpContext, SettersReplaceOrAppend) {
    KotpContext c;
    c.Set(u"errorno", KoInt64{-512});
    c.Set(u"Name", u"first");
    c.Set(u"NAME", u"second");  // same name, other case: replaced in place
    KoString text(u"\u00e9t\u00e9");
    c.Set(u"text", &text);
    Bytes raw = {0, 1, 2, 0xFF};
    KoData bin(raw.data(), 4);
    c.SetData(u"fileData", &bin);
    EXPECT_EQ(c.Count(), 4);
    EXPECT_EQ(Value(c, u"errorno"), u"-512");
    EXPECT_EQ(Value(c, u"name"), u"second");
    // Replacing a value keeps the spelling under which the name was first set.
    EXPECT_EQ(Text(c.GetName(1)), u"Name");

    // Round trip through the image keeps order, names and bytes.
    KoData* image = c.Serialize();
    KotpContext back;
    back.Set(image);
    KotpContext::Recycle(&image);
    EXPECT_EQ(back.Count(), 4);
    EXPECT_EQ(Value(back, u"text"), u"\u00e9t\u00e9");
    KoData* got = back.GetData(u"FILEDATA");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Of(got), raw);
    KotpContext::Recycle(&got);
    EXPECT_EQ(back.GetData(u"absent"), nullptr);
}

TEST(KotpContext, RefusesBadNamesAndLeavesValues) {
    KotpContext c;
    c.Set(u"keep", u"1");
    EXPECT_EQ(CodeOf([&] { c.Set(u"", u"x"); }), KoExceptionCode::KeyIsBad);
    EXPECT_EQ(CodeOf([&] { c.Set(static_cast<const KoWChar*>(nullptr), u"x"); }),
              KoExceptionCode::NullPointer);
    // Neither refused call may have added a pair or dropped the one already there.
    EXPECT_EQ(c.Count(), 1);
}

TEST(KotpContext, MalformedImagesAreRefusedAndLeaveNoValues) {
    Bytes good = kotp_test::PairsImage({{"method", "status"}});
    Bytes pastEnd = good;
    // The value's entry is the second one, at 8 + 64 = 72, with the start of its bytes at offset
    // 48 and their end at 56.
    kotp_test::PutU64(pastEnd, 72 + 56, good.size() + 1);  // value ends past the image
    Bytes odd = kotp_test::PairsImage({{"method", "status"}});
    kotp_test::PutU64(odd, 0, 1);  // a lone name
    Bytes emptyName = kotp_test::PairsImage({{"", "v"}});
    Bytes hugeCount = good;
    kotp_test::PutU64(hugeCount, 0, ~KoUInt64{0} / 2);
    Bytes backwards = good;
    // Two entries reach up to 8 + 2 * 64 = 136, so a start of 100 falls among them.
    kotp_test::PutU64(backwards, 72 + 48, 100);  // value starts inside the entries
    struct {
        const char* what;
        Bytes image;
        KoInt64 code;
    } cases[] = {
        {"short", Bytes(5, 0), KoExceptionCode::StructuralFailure},
        {"end past image", pastEnd, KoExceptionCode::StructuralFailure},
        {"odd count", odd, KoExceptionCode::StructuralFailure},
        {"huge count", hugeCount, KoExceptionCode::StructuralFailure},
        {"overlapping", backwards, KoExceptionCode::StructuralFailure},
        {"empty name", emptyName, KoExceptionCode::KeyIsBad},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        KotpContext c;
        // Gives the context something to lose: a refused image must also clear what was there
        // before, not leave the old pairs standing.
        c.Set(u"old", u"v");
        KoData data(k.image.data(), static_cast<KoInt64>(k.image.size()));
        // Caught by hand because the trace has to be read before the exception is recycled.
        KoException* caught = nullptr;
        try {
            c.Set(&data);
        } catch (KoException* e) {
            caught = e;
        }
        ASSERT_NE(caught, nullptr);
        EXPECT_EQ(caught->GetCode(), k.code);
        // The trace names the context's own frame with the image.
        KoString* trace = caught->GetStackTrace();
        EXPECT_NE(Text(trace).find(u"KotpContext::Set(KoData*"), std::u16string::npos);
        KoExceptionFactory::Recycle(&caught);
        EXPECT_EQ(c.Count(), 0);
    }
}

TEST(KotpContext, PeerIdAndAddress) {
    KotpRequest q;
    // With no room to copy into, the call still reports the full id length.
    EXPECT_EQ(q.GetId(nullptr, 0), 16);
    KoByte id[20];
    for (int i = 0; i < 20; i++) id[i] = static_cast<KoByte>(i + 1);
    // Only the first 16 of the 20 bytes are kept; the rest are cut off.
    q.SetId(id, 20);
    KoByte out[16] = {};
    EXPECT_EQ(q.GetId(out, 16), 16);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(id, id + 16));
    q.SetId("AB", 2);  // a short id overwrites only its own bytes
    EXPECT_EQ(q.GetId(out, 3), 3);
    // The third byte is still the 3 from the longer id set before.
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{'A', 'B', 3}));

    KoByte address[128];
    for (int i = 0; i < 128; i++) address[i] = static_cast<KoByte>(255 - i);
    q.SetAddress(address);
    EXPECT_EQ(Bytes(q.GetAddress(), q.GetAddress() + 128), Bytes(address, address + 128));
    EXPECT_EQ(q.GetSequence(), 0u);
    // All ones shows that the full 64 bits survive, without narrowing or a sign.
    q.SetSequence(~KoUInt64{0});
    EXPECT_EQ(q.GetSequence(), ~KoUInt64{0});
}
