/*
 * Checks how packages of numbered, typed byte blocks are held in memory and laid out as an image,
 * in a 64-bit and a 32-bit form. Expected images are built byte by byte, compared with what
 * Serialize writes, and read back through Deserialize. Damaged copies of the same images must be
 * refused with one error code. Elements handed out by a package are given back through its
 * Recycle, and packages made by Deserialize through the static one.
 */
#include "korva/services/ko_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_string.h"

namespace {

using Bytes = std::vector<KoByte>;

Bytes Of(KoData* d) { return Bytes(d->GetPointer(), d->GetPointer() + d->GetSize()); }

// Writes v with its lowest byte first, over bytes the image already has: 137 in eight bytes
// becomes 0x89 and seven zeros. The image must reach at least to at + width.
void Put(Bytes& image, std::size_t at, KoUInt64 v, int width) {
    for (int i = 0; i < width; i++) image[at + i] = static_cast<KoByte>(v >> (8 * i));
}

// The image of a package holding "abc" (id 1, type 7) and an empty element (id 2, type 9).
Bytes Example64() {
    // The size is 8 for the count, 2 x 64 for the entries, which end at 136, then a zero byte, the
    // three bytes of "abc" at 137 to 139, and another zero byte before the empty element at 141.
    Bytes image(141, 0);
    Put(image, 0, 2, 8);
    // Within a 64-byte entry the type is at 32, the id at 40, the start at 48 and the end, one
    // past the last byte, at 56. The second entry begins at 8 + 64 = 72. The empty element starts
    // and ends at 141, the size of the image.
    Put(image, 8 + 32, 7, 8);
    Put(image, 8 + 40, 1, 8);
    Put(image, 8 + 48, 137, 8);
    Put(image, 8 + 56, 140, 8);
    Put(image, 72 + 32, 9, 8);
    Put(image, 72 + 40, 2, 8);
    Put(image, 72 + 48, 141, 8);
    Put(image, 72 + 56, 141, 8);
    image[137] = 'a';
    image[138] = 'b';
    image[139] = 'c';
    return image;
}

// Runs f and gives the code of the exception it throws, or 0 if it throws none. Exceptions are
// thrown as pointers, so the catcher reads the code first and then recycles the object.
template <class F>
KoInt64 CodeOf(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

}  // namespace

TEST(KoPackage, TypeIds) {
    KoPackage p;
    KoPackage32 q;
    EXPECT_EQ(p.GetType(), 0x81ff100);
    // Both forms report the same type id, so the id alone does not tell them apart.
    EXPECT_EQ(q.GetType(), 0x81ff100);
    EXPECT_EQ(KoPackage::Type, 0x81ff100);
    EXPECT_EQ(KoPackage32::Type, 0x81ff100);
}

TEST(KoPackage, SerialisesTheExampleImage) {
    KoPackage package;
    KoData abc("abc", 3), empty;
    EXPECT_TRUE(package.Add(1, &abc, 7));
    EXPECT_TRUE(package.Add(2, &empty, 9));
    EXPECT_FALSE(package.Add(1, &empty, 3));  // the id is taken
    // The refused Add left the package as it was.
    EXPECT_EQ(package.Count(), 2);

    KoData image;
    // Serialize must replace what the target holds; appended to these 11 bytes, the image would
    // not match.
    image.Set("old content", 11);
    KoPackage::Serialize(&package, &image);
    EXPECT_EQ(Of(&image), Example64());

    KoPackage* back = KoPackage::Deserialize(&image);
    EXPECT_EQ(back->Count(), 2);
    KoData* first = back->GetElement(0);
    EXPECT_EQ(Of(first), (Bytes{'a', 'b', 'c'}));
    back->Recycle(&first);
    EXPECT_EQ(first, nullptr);
    KoData* second = back->GetElementByID(2);
    EXPECT_EQ(second->GetSize(), 0);
    back->Recycle(&second);
    EXPECT_EQ(back->GetElementByID(3), nullptr);
    EXPECT_EQ(back->GetElementTypeByID(1), 7u);
    EXPECT_EQ(back->GetElementTypeByID(2), 9u);
    // An unknown id gives type 0, the same answer as for an element stored with type 0.
    EXPECT_EQ(back->GetElementTypeByID(5), 0u);
    KoPackage::Recycle(&back);
    EXPECT_EQ(back, nullptr);
}

TEST(KoPackage, EmptyPackageIsTheCountAlone) {
    KoPackage package;
    KoData image;
    KoPackage::Serialize(&package, &image);
    // Eight zero bytes: a count of 0, with no entries and no separating byte after it.
    EXPECT_EQ(Of(&image), Bytes(8, 0));
    KoPackage* back = KoPackage::Deserialize(&image);
    EXPECT_EQ(back->Count(), 0);
    KoPackage::Recycle(&back);
}

TEST(KoPackage, SettingElementsKeepsIdsAndTypes) {
    // A package made with a count has that many elements from the start, to be filled by position.
    // The default constructor starts with none and grows through Add.
    KoPackage package(2);
    EXPECT_EQ(package.Count(), 2);
    KoData one("1", 1), two("22", 2), three("333", 3);
    package.SetElement(0, &one);
    package.SetElement(1, &two);
    KoData* copy = package.GetElement(1);
    EXPECT_EQ(Of(copy), (Bytes{'2', '2'}));
    package.Recycle(&copy);

    KoPackage named;
    named.Add(40, &one, 5);
    named.SetElementByID(40, &three);
    copy = named.GetElementByID(40);
    EXPECT_EQ(Of(copy), (Bytes{'3', '3', '3'}));
    named.Recycle(&copy);
    EXPECT_EQ(named.GetElementTypeByID(40), 5u);

    // Setting by an unknown id throws, whereas getting by one returns null. Positions past the
    // count throw on both, with a different code.
    EXPECT_EQ(CodeOf([&] { named.SetElementByID(41, &three); }),
              KoExceptionCode::ArgumentOutOfRange);
    EXPECT_EQ(CodeOf([&] { named.GetElement(1); }), KoExceptionCode::MemoryInaccessible);
    EXPECT_EQ(CodeOf([&] { named.SetElement(3, &one); }), KoExceptionCode::MemoryInaccessible);
    // A count of 0 is refused here, although a package without elements can be had from the
    // default constructor.
    EXPECT_EQ(CodeOf([] { KoPackage bad(0); }), KoExceptionCode::ArgumentOutOfRange);
}

TEST(KoPackage, RoundTripKeepsOrderIdsTypesAndBytes) {
    KoPackage package;
    std::vector<Bytes> contents;
    for (int i = 0; i < 20; i++) {
        // The sizes run unevenly through 0 to 16: 0 for i = 0, 13 for 1, 9 for 2, and 0 again for
        // 17, so empty elements occur at the start and between others.
        Bytes b(static_cast<std::size_t>(i * 13 % 17), static_cast<KoByte>(i));
        KoData d(b.data(), static_cast<KoInt64>(b.size()));
        // Ids count down from all ones and types sit above bit 40, so a field cut to 32 bits would
        // show up when read back.
        ASSERT_TRUE(package.Add(~static_cast<KoUInt64>(0) - static_cast<KoUInt64>(i), &d,
                                static_cast<KoUInt64>(i) << 40));
        contents.push_back(b);
    }
    KoData image;
    KoPackage::Serialize(&package, &image);
    KoPackage* back = KoPackage::Deserialize(&image);
    ASSERT_EQ(back->Count(), 20);
    for (int i = 0; i < 20; i++) {
        KoUInt64 id = ~static_cast<KoUInt64>(0) - static_cast<KoUInt64>(i);
        KoData* d = back->GetElement(static_cast<KoUInt64>(i));
        EXPECT_EQ(Of(d), contents[static_cast<std::size_t>(i)]);
        back->Recycle(&d);
        EXPECT_EQ(back->GetElementTypeByID(id), static_cast<KoUInt64>(i) << 40);
    }
    KoPackage::Recycle(&back);
}

TEST(KoPackage, RefusesBrokenImages) {
    // Starts each time from the valid image and changes one field, so every refusal has a single
    // cause.
    auto withField = [](std::size_t at, KoUInt64 v) {
        Bytes image = Example64();
        Put(image, at, v, 8);
        return image;
    };
    Bytes shortened = Example64();
    // One byte less than the 8 + 2 x 64 = 136 that a count of 2 needs.
    shortened.resize(135);
    // Against the valid positions, 142 is past the size of 141, 136 is before the start at 137,
    // and 139 is before the first element's end at 140. The wrapping count times 64 is 2^64 + 64,
    // which leaves 64 in 64 bits; 8 + 64 = 72 would seem to fit into the image.
    struct {
        const char* what;
        Bytes image;
    } cases[] = {
        {"count 2 in fewer than 136 bytes", shortened},
        {"no room for the count", Bytes(7, 0)},
        {"first start inside the entry table", withField(8 + 48, 100)},
        {"end past the size", withField(72 + 56, 142)},
        {"end before start", withField(8 + 56, 136)},
        {"second element overlapping the first", withField(72 + 48, 139)},
        // 64 x n wraps to a small number: the count must be refused before it is used.
        {"count that wraps", withField(0, 0x0400000000000001ull)},
        {"count of all ones", withField(0, ~0ull)},
    };
    for (auto& c : cases) {
        KoData image(c.image.data(), static_cast<KoInt64>(c.image.size()));
        EXPECT_EQ(CodeOf([&] {
                      KoPackage* p = KoPackage::Deserialize(&image);
                      KoPackage::Recycle(&p);
                  }),
                  KoExceptionCode::StructuralFailure)
            << c.what;
    }
}

TEST(KoPackage, RefusalTracesOnlyTheStartOfTheImage) {
    Bytes image(5000, 0xAB);
    Put(image, 0, 1000, 8);  // 1000 entries need 64008 bytes
    KoData data(image.data(), static_cast<KoInt64>(image.size()));
    try {
        KoPackage::Deserialize(&data);
        FAIL();
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::StructuralFailure);
        KoString* stack = e->GetStackTrace();
        KoString* args = e->GetArgumentTrace();
        EXPECT_TRUE(stack->Contains("KoPackage::Deserialize("));
        // The count 1000 is 0x3E8, stored as E8 03 and six zero bytes, followed by the 0xAB
        // filling.
        EXPECT_TRUE(args->Contains("<HEX>E803000000000000ABAB"));
        EXPECT_TRUE(args->Contains("5000 bytes"));
        // All 5000 bytes in hex would take 10000 digits, so the limit shows that the trace is cut
        // short.
        EXPECT_LT(args->GetLength(), 400);
        KoExceptionFactory::Recycle(&e);
    }
}

// An empty element read from an image takes no data block of its own, so what an image of
// many of them costs follows its size; it reads and writes back as an empty element.
TEST(KoPackage, EmptyElementsFromAnImageTakeNoBlock) {
    constexpr KoInt64 Elements = 4096;
    // Runs the same steps through both forms. The lambdas capture nothing, so they convert to
    // plain function pointers.
    struct {
        const char* form;
        void (*write)(KoPackage*, KoData*);
        KoPackage* (*read)(KoData*);
    } cases[] = {
        {"KoPackage", [](KoPackage* p, KoData* image) { KoPackage::Serialize(p, image); },
         [](KoData* image) { return KoPackage::Deserialize(image); }},
        {"KoPackage32",
         [](KoPackage* p, KoData* image) {
             KoPackage32::Serialize(static_cast<KoPackage32*>(p), image);
         },
         [](KoData* image) -> KoPackage* { return KoPackage32::Deserialize(image); }},
    };
    for (const auto& c : cases) {
        // The source is a KoPackage32 for both cases, since the second writer casts its argument
        // to that type. When the read package is written again, the cast holds because that case's
        // reader made a KoPackage32.
        KoPackage32 source;
        for (KoInt64 i = 0; i < Elements; i++) source.Add(static_cast<KoUInt64>(i), nullptr, 3);
        KoData image, again;
        c.write(&source, &image);

        KoUInt64 before, during, bytes;
        KoMemory::AllocInfo(&before, &bytes);
        KoPackage* back = c.read(&image);
        KoMemory::AllocInfo(&during, &bytes);
        // One block for each element would add at least 4096; the bound of 16 leaves room just for
        // a fixed number of tables.
        EXPECT_LT(during - before, 16u) << c.form;  // its id, type and element tables alone
        ASSERT_EQ(back->Count(), Elements) << c.form;
        KoData* last = back->GetElementByID(Elements - 1);
        ASSERT_NE(last, nullptr) << c.form;
        EXPECT_EQ(last->GetSize(), 0) << c.form;
        back->Recycle(&last);
        c.write(back, &again);
        EXPECT_TRUE(again.Equals(&image)) << c.form;
        KoPackage::Recycle(&back);
    }
}

TEST(KoPackage32, ImageAndLowBitsOfIds) {
    KoPackage32 package;
    KoData abc("abc", 3), empty;
    package.Add(0x100000001ull, &abc, 0x2010300);
    package.Add(2, &empty, 0);
    KoData image;
    KoPackage32::Serialize(&package, &image);

    // The same layout with 4-byte fields and 16-byte entries of type, id, start and end: the table
    // ends at 4 + 32 = 36, a zero byte follows, "abc" is at 37 to 39, and after another zero byte
    // the empty element is at 41, the size. The first id, 0x100000001, is stored as 1.
    Bytes expected(4 + 32 + 1 + 3 + 1, 0);
    Put(expected, 0, 2, 4);
    Put(expected, 4, 0x2010300, 4);
    Put(expected, 8, 1, 4);
    Put(expected, 12, 37, 4);
    Put(expected, 16, 40, 4);
    Put(expected, 20, 0, 4);
    Put(expected, 24, 2, 4);
    Put(expected, 28, 41, 4);
    Put(expected, 32, 41, 4);
    expected[37] = 'a';
    expected[38] = 'b';
    expected[39] = 'c';
    EXPECT_EQ(Of(&image), expected);

    KoPackage32* back = KoPackage32::Deserialize(&image);
    EXPECT_EQ(back->Count(), 2);
    KoData* d = back->GetElementByID(1);  // the id's low 32 bits
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Of(d), (Bytes{'a', 'b', 'c'}));
    back->Recycle(&d);
    KoPackage32::Recycle(&back);

    // A count whose 16 x n wraps in 32 bits, and a start in the table.
    Bytes wraps = expected;
    // 0x10000001 x 16 is 0x100000010, which leaves 16 in 32 bits, so 4 + 16 = 20 bytes would seem
    // to fit into 41.
    Put(wraps, 0, 0x10000001u, 4);
    Bytes inTable = expected;
    // Position 20 is where the second entry begins, before the table's end at 36.
    Put(inTable, 12, 20, 4);
    for (const Bytes& broken : {wraps, inTable}) {
        KoData bad(broken.data(), static_cast<KoInt64>(broken.size()));
        EXPECT_EQ(CodeOf([&] {
                      KoPackage32* p = KoPackage32::Deserialize(&bad);
                      KoPackage32::Recycle(&p);
                  }),
                  KoExceptionCode::StructuralFailure);
    }
}
