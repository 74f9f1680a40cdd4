#include "korva/core/ko_convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "korva/core/ko_convert_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_date_time_internal.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_encoding_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"

using korva::Arg;
using korva::ArgBytes;

namespace {

constexpr KoInt64 OutOfRange = KoExceptionCode::ArgumentOutOfRange;
// Narrow text is converted on the stack; more than this is refused.
constexpr KoInt64 NarrowMax = 256;

void SetOutOfRange() { KoLastError = static_cast<KoInt32>(OutOfRange); }

// Units are read and written by bytes: a string's text may sit at an odd address.
KoUInt32 UnitAt(const void* text, KoInt64 i) {
    auto* p = static_cast<const KoByte*>(text);
    return static_cast<KoUInt32>(p[2 * i]) | (static_cast<KoUInt32>(p[2 * i + 1]) << 8);
}
void PutUnit(void* out, KoInt64 i, KoUInt32 unit) {
    auto* p = static_cast<KoByte*>(out);
    p[2 * i] = static_cast<KoByte>(unit);
    p[2 * i + 1] = static_cast<KoByte>(unit >> 8);
}

KoInt32 HexValue(KoUInt32 u) {
    if (u >= '0' && u <= '9') return static_cast<KoInt32>(u - '0');
    if (u >= 'A' && u <= 'F') return static_cast<KoInt32>(u - 'A' + 10);
    if (u >= 'a' && u <= 'f') return static_cast<KoInt32>(u - 'a' + 10);
    return -1;
}

constexpr char HexDigits[] = "0123456789ABCDEF";

bool HexPrefix(const void* text, KoInt64 units) {
    return units >= 2 && UnitAt(text, 0) == '0' && UnitAt(text, 1) == 'x';
}

KoUInt64 Magnitude(KoInt64 v) {
    return v < 0 ? 0 - static_cast<KoUInt64>(v) : static_cast<KoUInt64>(v);
}

// The digits of v in the base, most significant first.
KoInt64 WriteUnsigned(KoUInt64 v, KoUInt32 base, char* out) {
    // Decimal is most of what gets written (JSON numbers, tables, logs): the faster path.
    if (base == 10) return std::to_chars(out, out + 20, v).ptr - out;
    char reversed[24];
    KoInt64 n = 0;
    do {
        reversed[n++] = HexDigits[v % base];
        v /= base;
    } while (v != 0);
    for (KoInt64 i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

KoInt64 WriteSigned(KoInt64 v, KoUInt32 base, char* out) {
    KoInt64 n = 0;
    if (v < 0) out[n++] = '-';
    return n + WriteUnsigned(Magnitude(v), base, out + n);
}

constexpr double Powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
constexpr KoInt64 MaxDigits = 12;

// The writer names the doubles that have no digits; the fraction reader takes the names back.
constexpr std::string_view NaNName = "NaN";
constexpr std::string_view InfinityName = "Infinity";
constexpr std::string_view NegativeInfinityName = "-Infinity";

bool IsExactly(const void* text, KoInt64 units, std::string_view name) {
    if (units != static_cast<KoInt64>(name.size())) return false;
    for (KoInt64 i = 0; i < units; ++i)
        if (UnitAt(text, i) != static_cast<KoUInt32>(name[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

// True, with the value, when the whole text is one of the writer's names (letter case
// and all); any other text is left to the digit readers.
bool ReadNamedNumber(const void* text, KoInt64 units, double* value) {
    if (IsExactly(text, units, NaNName))
        *value = std::numeric_limits<double>::quiet_NaN();
    else if (IsExactly(text, units, InfinityName))
        *value = std::numeric_limits<double>::infinity();
    else if (IsExactly(text, units, NegativeInfinityName))
        *value = -std::numeric_limits<double>::infinity();
    else
        return false;
    return true;
}

// Numbers in forms the digit-by-digit readers cannot take: with an exponent (1e+300 or
// 1.5e-13, as JSON writes them) or with more integer digits than an int64 holds (a large
// double written digit for digit). Such a text, when it is exactly
// -?[0-9]+(.[0-9]+)?([eE][+-]?[0-9]+)?, is read as the double it names, however long it
// is; false for every other text, which the lenient readers take as they always have.
bool ReadWideNumber(const void* text, KoInt64 units, double* value) {
    // Enough for a double in full and its 12 fraction digits, with room to spare; a longer
    // text is copied to the heap.
    constexpr KoInt64 OnStack = 1024;
    // A text has fewer units than this, so an exponent held here still outweighs the place
    // of any digit, and their sum stays inside int64.
    constexpr KoInt64 PowerHeld = KoInt64{1} << 62;
    if (!text || units <= 0) return false;
    KoInt64 i = 0, digits = 0;
    bool exponent = false;
    auto digitsFrom = [&](KoInt64 at) {
        KoInt64 k = at;
        while (k < units && UnitAt(text, k) >= '0' && UnitAt(text, k) <= '9') ++k;
        return k - at;
    };
    auto firstNonZero = [&](KoInt64 at, KoInt64 n) {
        for (KoInt64 k = at; k < at + n; ++k)
            if (UnitAt(text, k) != '0') return k;
        return KoInt64{-1};
    };
    // The power of ten of the first significant digit, the exponent included: what tells a
    // value past a double's range from one below it.
    KoInt64 magnitude = 0;
    if (UnitAt(text, 0) == '-') ++i;
    digits = digitsFrom(i);
    if (digits == 0) return false;
    KoInt64 first = firstNonZero(i, digits);
    if (first >= 0) magnitude = i + digits - 1 - first;
    i += digits;
    if (i < units && UnitAt(text, i) == '.') {
        KoInt64 fraction = digitsFrom(i + 1);
        if (fraction == 0) return false;
        if (first < 0 && (first = firstNonZero(i + 1, fraction)) >= 0) magnitude = i - first;
        i += 1 + fraction;
    }
    if (i < units && (UnitAt(text, i) == 'e' || UnitAt(text, i) == 'E')) {
        KoInt64 at = i + 1;
        bool negativePower = at < units && UnitAt(text, at) == '-';
        if (at < units && (UnitAt(text, at) == '+' || negativePower)) ++at;
        KoInt64 power = digitsFrom(at);
        if (power == 0) return false;
        KoInt64 written = 0;
        for (KoInt64 k = at; k < at + power; ++k)
            written =
                written >= PowerHeld / 10 ? PowerHeld : written * 10 + (UnitAt(text, k) - '0');
        magnitude += negativePower ? -written : written;
        i = at + power;
        exponent = true;
    }
    // Up to 18 digits the integer readers are exact.
    if (i != units || (!exponent && digits <= 18)) return false;
    char onStack[OnStack];
    std::string onHeap;
    char* ascii = onStack;
    if (units > OnStack) {
        onHeap =
            korva::MemoryChecked([&] { return std::string(static_cast<std::size_t>(units), '0'); });
        ascii = onHeap.data();
    }
    for (KoInt64 k = 0; k < units; ++k) ascii[k] = static_cast<char>(UnitAt(text, k));
    auto r = std::from_chars(ascii, ascii + units, *value);
    if (r.ec == std::errc::result_out_of_range) {
        // Past a double: the infinity of the sign for a value of 1 or more, else zero.
        double bound = magnitude >= 0 ? HUGE_VAL : 0.0;
        *value = ascii[0] == '-' ? -bound : bound;
    } else if (r.ec != std::errc() || r.ptr != ascii + units) {
        return false;
    }
    return true;
}

bool HasExponent(const void* text, KoInt64 units) {
    for (KoInt64 k = 0; k < units; ++k)
        if (UnitAt(text, k) == 'e' || UnitAt(text, k) == 'E') return true;
    return false;
}

struct Text {
    const void* units;
    KoInt64 n;
};
Text TextOf(KoString* s) { return s ? Text{s->GetPointer(), s->GetLength()} : Text{nullptr, 0}; }
Text TextOf(const KoWChar* text, KoInt64 bytes) {
    return {text, text && bytes > 0 ? bytes / 2 : 0};
}

KoString* NewText(const char* ascii, KoInt64 n) {
    korva::Hold<KoString> s(KoStringFactory::CreateString());
    s->Set(ascii, n);
    return s.release();
}

KoString* DecimalText(KoInt64 v) {
    char buffer[korva::NumberTextMax];
    return NewText(buffer, korva::WriteDecimal(v, buffer));
}

KoString* DoubleText(double v, KoInt64 digits) {
    if (digits < 1 || digits > MaxDigits) throw KoExceptionFactory::CreateException(OutOfRange);
    char buffer[korva::NumberTextMax];
    return NewText(buffer, korva::WriteDouble(v, digits, buffer));
}

void RequireNumberText(KoString* text) {
    if (KoString::IsNullOrWhiteSpace(text)) throw KoExceptionFactory::CreateException(OutOfRange);
}

// What the integer reader reads as written: decimal digits after an optional minus within
// int64, "0x" and at most 16 hex digits, or an exponent form beyond int64 (held to its end).
bool IsIntegerText(Text t) {
    if (HexPrefix(t.units, t.n)) {
        if (t.n == 2 || t.n > 18) return false;
        for (KoInt64 i = 2; i < t.n; ++i)
            if (HexValue(UnitAt(t.units, i)) < 0) return false;
        return true;
    }
    if (double wide = 0; HasExponent(t.units, t.n))
        return ReadWideNumber(t.units, t.n, &wide) && std::fabs(wide) >= 9223372036854775808.0;
    bool negative = UnitAt(t.units, 0) == '-';
    KoUInt64 limit = negative ? KoUInt64{1} << 63 : (KoUInt64{1} << 63) - 1;
    KoUInt64 value = 0;
    if (t.n == (negative ? 1 : 0)) return false;
    for (KoInt64 i = negative ? 1 : 0; i < t.n; ++i) {
        KoUInt32 u = UnitAt(t.units, i);
        if (u < '0' || u > '9') return false;
        KoUInt64 d = u - '0';
        if (value > (limit - d) / 10) return false;
        value = value * 10 + d;
    }
    return true;
}

// What the fraction reader reads as written: one of the writer's names, an integer text,
// or -?[0-9]+(.[0-9]+)?([eE][+-]?[0-9]+)?.
bool IsFractionText(Text t) {
    double named = 0;
    if (ReadNamedNumber(t.units, t.n, &named) || IsIntegerText(t)) return true;
    KoInt64 i = 0;
    auto digits = [&] {
        KoInt64 from = i;
        while (i < t.n && UnitAt(t.units, i) >= '0' && UnitAt(t.units, i) <= '9') ++i;
        return i > from;
    };
    if (UnitAt(t.units, 0) == '-') ++i;
    if (!digits()) return false;
    if (i < t.n && UnitAt(t.units, i) == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.n && (UnitAt(t.units, i) == 'e' || UnitAt(t.units, i) == 'E')) {
        ++i;
        if (i < t.n && (UnitAt(t.units, i) == '+' || UnitAt(t.units, i) == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.n;
}

// The number kinds store no number for text that is none: the lenient reader would read
// it as another one. Nor one past the kind's range [low, high], whose cut to its width
// would keep the low bits of another number: hex text is a bit pattern of that width, and
// the exponent form past int64 holds to the range's end.
KoInt64 IntegerOf(KoString* text, KoInt64 low = std::numeric_limits<KoInt64>::min(),
                  KoInt64 high = std::numeric_limits<KoInt64>::max()) {
    RequireNumberText(text);
    Text t = TextOf(text);
    if (!IsIntegerText(t)) throw KoExceptionFactory::CreateException(OutOfRange);
    KoInt64 value = KoConvert::StringToInt64(text);
    if (HexPrefix(t.units, t.n)) {
        KoUInt64 widest = static_cast<KoUInt64>(high) - static_cast<KoUInt64>(low);
        if (static_cast<KoUInt64>(value) > widest)
            throw KoExceptionFactory::CreateException(OutOfRange);
        return value;
    }
    if (HasExponent(t.units, t.n)) return std::clamp(value, low, high);
    if (value < low || value > high) throw KoExceptionFactory::CreateException(OutOfRange);
    return value;
}

template <class T>
KoInt64 IntegerOf(KoString* text) {
    return IntegerOf(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}
void RequireFractionText(KoString* text) {
    RequireNumberText(text);
    if (!IsFractionText(TextOf(text))) throw KoExceptionFactory::CreateException(OutOfRange);
}

[[noreturn]] void ThrowNull(const char* method, const char* type) {
    throw korva::Frame(KoExceptionFactory::CreateException(OutOfRange), "KoConvert", method,
                       ArgBytes(type, nullptr, 0));
}

// Narrow text as UTF-16 in the caller's 512-byte buffer; returns the code units. Null or
// empty text gives none.
KoInt64 WidenNarrow(const char* text, KoInt64 bytes, KoWChar* buffer) {
    if (!text || bytes <= 0) return 0;
    KoInt64 written = korva::ConvertWhole(KoEncodingType::ANSI, text, bytes,
                                          KoEncodingType::UTF16LE, buffer, 2 * NarrowMax);
    return written > 0 ? written / 2 : 0;
}

KoInt64 NarrowLength(const char* text) {
    return text ? static_cast<KoInt64>(std::strlen(text)) : 0;
}

// The trace shows the refused text; it is copied with its length, not read to a zero.
[[noreturn]] void ThrowTooLong(const char* method, const char* text, KoInt64 bytes) {
    KoException* e = KoExceptionFactory::CreateException(OutOfRange);
    KoString* shown = nullptr;
    try {
        shown = KoStringFactory::CreateString(text, bytes);
    } catch (KoException* inner) {
        KoExceptionFactory::Recycle(&inner);
    }
    korva::Frame(e, "KoConvert", method, Arg("KoChar*", shown), Arg("KoInt64", bytes));
    if (shown) KoStringFactory::Recycle(&shown);
    throw e;
}

template <class T>
bool Store(T* result, T value) {
    if (!result) {
        SetOutOfRange();
        return false;
    }
    *result = value;
    return true;
}

bool Refuse() {
    SetOutOfRange();
    return false;
}

// A decimal integer and nothing else: an optional "-", then one or more digits, with no
// blank, sign or prefix around them and within the int64 range. Record files are found by
// names of this form, so a name that merely starts with digits must not count.
bool ReadDecimalInteger(Text t, KoInt64* value) {
    if (!t.units || t.n <= 0) return false;
    bool negative = UnitAt(t.units, 0) == '-';
    KoInt64 i = negative ? 1 : 0;
    if (i == t.n) return false;
    // The magnitude may reach 2^63 only for a negative number.
    const KoUInt64 limit = negative ? KoUInt64{1} << 63 : (KoUInt64{1} << 63) - 1;
    KoUInt64 magnitude = 0;
    for (; i < t.n; ++i) {
        KoUInt32 u = UnitAt(t.units, i);
        if (u < '0' || u > '9') return false;
        KoUInt64 digit = u - '0';
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    *value = static_cast<KoInt64>(negative ? 0 - magnitude : magnitude);
    return true;
}

bool TryDecimalInteger(Text t, KoInt64* result) {
    KoInt64 value = 0;
    if (!ReadDecimalInteger(t, &value)) return Refuse();
    return Store(result, value);
}

// Array text: fields between "," or 0x00A3 (which also swallows the unit after it). field
// sees every unit of a field, store ends one (last is true for the final one).
template <class Field, class End>
void ScanFields(Text t, Field&& field, End&& end) {
    for (KoInt64 i = 0; i < t.n; ++i) {
        KoUInt32 u = UnitAt(t.units, i);
        if (u == ',' || u == 0xA3) {
            end(false);
            if (u == 0xA3) ++i;
        } else {
            field(u);
        }
    }
    end(true);
}

KoInt64 FieldCount(Text t) {
    KoInt64 count = 0;
    ScanFields(
        t, [](KoUInt32) {}, [&](bool) { ++count; });
    return count;
}

// ARRAYINT32 / ARRAYINT64: the count, then the values, all of one width.
KoData* ReadIntegerArray(Text t, KoInt64 width) {
    KoInt64 count = FieldCount(t);
    korva::Hold<KoData> data(KoDataFactory::CreateData());
    data->NewSize(width * (count + 1));
    if (data->GetSize() != width * (count + 1))
        throw KoExceptionFactory::CreateException(korva::LastErrorCode());
    auto put = [&](KoInt64 i, KoUInt64 v) {
        if (width == 4)
            data->SetValueInt32(i, static_cast<KoInt32>(static_cast<KoUInt32>(v)));
        else
            data->SetValueInt64(i, static_cast<KoInt64>(v));
    };
    put(0, static_cast<KoUInt64>(count));
    KoInt64 index = 1;
    KoUInt64 value = 0;
    bool negative = false;
    ScanFields(
        t,
        [&](KoUInt32 u) {
            if (u >= '0' && u <= '9') value = value * 10 + (u - '0');
            if (u == '-') negative = true;
        },
        [&](bool) {
            put(index++, negative ? 0 - value : value);
            value = 0;
            negative = false;
        });
    return data.release();
}

// ARRAYDOUBLE: the count as a double, then the values. A field keeps its digits and
// points (at most FieldMax of them) and is read as a decimal fraction; a field that is
// exactly one of the writer's names reads as the value it names.
KoData* ReadDoubleArray(Text t) {
    // Room for the longest field the writer gives: a double's 309 integer digits.
    constexpr KoInt64 FieldMax = korva::NumberTextMax;
    constexpr KoInt64 NameMax = static_cast<KoInt64>(NegativeInfinityName.size());
    KoInt64 count = FieldCount(t);
    korva::Hold<KoData> data(KoDataFactory::CreateData());
    data->NewSize(8 * (count + 1), 0);
    if (data->GetSize() != 8 * (count + 1))
        throw KoExceptionFactory::CreateException(korva::LastErrorCode());
    data->SetValueDouble(0, static_cast<double>(count));
    KoWChar field[FieldMax], whole[NameMax] = {};
    KoInt64 collected = 0, units = 0, index = 1;
    bool negative = false;
    ScanFields(
        t,
        [&](KoUInt32 u) {
            if (u == '-') negative = true;
            if (((u >= '0' && u <= '9') || u == '.') && collected < FieldMax)
                field[collected++] = static_cast<KoWChar>(u);
            if (units < NameMax) whole[units] = static_cast<KoWChar>(u);
            ++units;
        },
        [&](bool last) {
            double named = 0;
            if (units <= NameMax && ReadNamedNumber(whole, units, &named)) {
                data->SetValueDouble(index, named);
            } else if (!last || collected > 0) {  // an empty last field keeps the slot's 0
                double v = collected > 0 ? korva::ReadDecimal(field, collected) : 0.0;
                data->SetValueDouble(index, negative ? -v : v);
            }
            ++index;
            collected = 0;
            units = 0;
            negative = false;
        });
    return data.release();
}

// Array data as text; a count that runs past the bytes throws MemoryInaccessible from
// the element read.
KoString* JoinArray(KoData* data, KoInt64 type) {
    KoInt64 count;
    if (type == KoDataType::ARRAYINT32) {
        count = data->GetValueInt32(0);
    } else if (type == KoDataType::ARRAYINT64) {
        count = data->GetValueInt64(0);
    } else {
        double n = data->GetValueDouble(0);
        KoInt64 stored = data->GetSize() / 8 - 1;
        // The first index past the end makes the read throw.
        count =
            n >= 1 ? (n > static_cast<double>(stored) ? stored + 1 : static_cast<KoInt64>(n)) : 0;
    }
    korva::Hold<KoString> text(KoStringFactory::CreateString());
    char buffer[korva::NumberTextMax];
    for (KoInt64 i = 1; i <= count; ++i) {
        KoInt64 n;
        if (type == KoDataType::ARRAYINT32)
            n = korva::WriteDecimal(data->GetValueInt32(i), buffer);
        else if (type == KoDataType::ARRAYINT64)
            n = korva::WriteDecimal(data->GetValueInt64(i), buffer);
        else
            n = korva::WriteDouble(data->GetValueDouble(i), 0, buffer);
        if (i > 1) text->Append(",", 1);
        text->Append(buffer, n);
    }
    return text.release();
}

// The data read as the typed value class V: itself when it is one, else a factory view.
template <class V>
class View {
public:
    View(KoData* data, KoInt64 type) : value(dynamic_cast<V*>(data)) {
        if (!value) {
            owned = KoDataFactory::CreateData(type, data);
            value = static_cast<V*>(owned);
        }
    }
    ~View() {
        if (owned) KoDataFactory::Recycle(&owned);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    V* operator->() const { return value; }

private:
    V* value;
    KoData* owned = nullptr;
};

template <class V>
KoString* DecimalOf(KoData* data, KoInt64 type) {
    return DecimalText(static_cast<KoInt64>(View<V>(data, type)->GetValue()));
}

KoString* AutomaticText(double v) {
    char buffer[korva::NumberTextMax];
    return NewText(buffer, korva::WriteDouble(v, 0, buffer));
}

}  // namespace

double korva::DataDouble(KoData* data, KoInt64 type) {
    if (type == KoDataType::FLOAT) return View<KoDataFloat>(data, type)->GetValue();
    return View<KoDataDouble>(data, type)->GetValue();
}

// The writers and readers

namespace korva {

KoInt64 WriteDecimal(KoInt64 value, char* out) { return WriteSigned(value, 10, out); }
KoInt64 WriteHex(KoInt64 value, char* out) { return WriteSigned(value, 16, out); }

// Automatic precision (digits 0) or exactly digits fraction digits, rounded half up on one
// extra digit. Beyond the int64 range every double is whole and is written digit for digit.
KoInt64 WriteDouble(double x, KoInt64 digits, char* out) {
    auto copy = [&](std::string_view name) {
        std::memcpy(out, name.data(), name.size());
        return static_cast<KoInt64>(name.size());
    };
    if (std::isnan(x)) return copy(NaNName);
    if (std::isinf(x)) return copy(x < 0 ? NegativeInfinityName : InfinityName);
    double whole = std::trunc(x);
    KoInt64 n = 0;
    if (std::fabs(x) >= 9223372036854775808.0) {
        // Whole already: its exact digits.
        n = std::to_chars(out, out + NumberTextMax, x, std::chars_format::fixed, 0).ptr - out;
        if (digits > 0) {
            out[n++] = '.';
            for (KoInt64 i = 0; i < digits; ++i) out[n++] = '0';
        }
        return n;
    }
    double fraction = std::fabs(x - whole);
    KoInt64 kept = digits;
    if (kept == 0) {
        if (fraction <= 1e-12) return WriteDecimal(static_cast<KoInt64>(whole), out);
        double y = std::fabs(x);
        while (y - std::trunc(y) > 1e-12 && kept <= MaxDigits) {
            y *= 10;
            ++kept;
        }
        if (kept > MaxDigits) kept = MaxDigits;
    }
    double power = Powers[kept];
    auto f = static_cast<KoUInt64>(std::trunc(fraction * power * 10));
    auto i = static_cast<KoUInt64>(std::fabs(whole));
    KoUInt64 extra = f % 10;
    f /= 10;
    if (extra >= 5 && ++f == static_cast<KoUInt64>(power)) {
        f = 0;
        ++i;
    }
    if (x < 0) out[n++] = '-';
    n += WriteUnsigned(i, 10, out + n);
    out[n++] = '.';
    for (KoInt64 k = kept; k > 0; --k, f /= 10) out[n + k - 1] = static_cast<char>('0' + f % 10);
    return n + kept;
}

KoInt64 ReadInteger(const void* text, KoInt64 units) {
    if (!text || units <= 0) {
        SetOutOfRange();
        return 0;
    }
    if (HexPrefix(text, units)) return static_cast<KoInt64>(ReadHex(text, units));
    // The exponent form beyond the int64 range: held to the range's end. Within the range
    // the integer reader knows no exponent.
    if (double wide = 0; HasExponent(text, units) && ReadWideNumber(text, units, &wide) &&
                         std::fabs(wide) >= 9223372036854775808.0)
        return wide > 0 ? std::numeric_limits<KoInt64>::max() : std::numeric_limits<KoInt64>::min();
    bool negative = UnitAt(text, 0) == '-';
    KoUInt64 value = 0;
    // Every unit counts, digit or not: callers validate first.
    for (KoInt64 i = negative ? 1 : 0; i < units; ++i)
        value = value * 10 + static_cast<KoUInt64>(static_cast<KoInt64>(UnitAt(text, i)) - 48);
    return static_cast<KoInt64>(negative ? 0 - value : value);
}

KoUInt64 ReadHex(const void* text, KoInt64 units) {
    if (!text || units < 1) {
        SetOutOfRange();
        return 0;
    }
    KoUInt64 value = 0;
    for (KoInt64 i = HexPrefix(text, units) ? 2 : 0; i < units; ++i)
        if (KoInt32 d = HexValue(UnitAt(text, i)); d >= 0)
            value = value * 16 + static_cast<KoUInt64>(d);
    return value;
}

double ReadDecimal(const void* text, KoInt64 units) {
    if (!text || units <= 0) {
        SetOutOfRange();
        return 0.0;
    }
    if (double named = 0; ReadNamedNumber(text, units, &named)) return named;
    if (double wide = 0; ReadWideNumber(text, units, &wide)) return wide;
    KoInt64 point = -1;
    for (KoInt64 i = units - 1; i >= 0 && point < 0; --i)
        if (UnitAt(text, i) == '.') point = i;
    if (point < 0) return static_cast<double>(ReadInteger(text, units));
    auto* p = static_cast<const KoByte*>(text);
    double value = point > 0 ? static_cast<double>(Magnitude(ReadInteger(p, point))) : 0.0;
    KoInt64 k = units - point - 1;
    if (k > MaxDigits) k = MaxDigits;
    if (k > 0) value += static_cast<double>(ReadInteger(p + 2 * (point + 1), k)) / Powers[k];
    return UnitAt(text, 0) == '-' ? -value : value;
}

KoInt64 HexTextToBytes(const void* text, KoInt64 units, void* out) {
    if (!text || units <= 0) return 0;
    if (!out) return units / 2;
    auto* bytes = static_cast<KoByte*>(out);
    KoInt64 written = 0;
    KoInt32 high = -1;
    bool inLabel = false;
    for (KoInt64 i = 0; i < units; ++i) {
        KoUInt32 u = UnitAt(text, i);
        if (inLabel) {
            inLabel = u != ']';
            continue;
        }
        if (u == '[') {
            inLabel = true;
            continue;
        }
        KoInt32 d = HexValue(u);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            bytes[written++] = static_cast<KoByte>(high << 4 | d);
            high = -1;
        }
    }
    return written;
}

KoInt64 HexDump(KoInt64 base, const void* bytes, KoInt64 n, KoInt64 lineLength, bool labels,
                bool blanks, void* out) {
    if (!bytes || n <= 0) return 0;
    auto* data = static_cast<const KoByte*>(bytes);
    KoInt64 units = 0;
    auto put = [&](KoUInt32 u) {
        if (out) PutUnit(out, units, u);
        ++units;
    };
    char offset[NumberTextMax];
    for (KoInt64 i = 0; i < n; ++i) {
        if (lineLength > 0 && i % lineLength == 0) {
            if (i > 0) {
                put('\r');
                put('\n');
            }
            if (labels) {
                put('[');
                put('0');
                put('x');
                KoInt64 at =
                    static_cast<KoInt64>(static_cast<KoUInt64>(base) + static_cast<KoUInt64>(i));
                KoInt64 count = WriteHex(at, offset);
                for (KoInt64 k = 0; k < count; ++k) put(static_cast<KoUInt32>(offset[k]));
                put(']');
                put(' ');
                put(' ');
            }
        }
        put(static_cast<KoUInt32>(HexDigits[data[i] >> 4]));
        put(static_cast<KoUInt32>(HexDigits[data[i] & 15]));
        if (blanks) put(' ');
    }
    return units;
}

}  // namespace korva

// Pointers and handles

KoPVoid KoConvert::IntPtrToPVoid(KoIntPtr value) { return reinterpret_cast<KoPVoid>(value); }
KoUInt64 KoConvert::IntPtrToUInt64(KoIntPtr value) { return static_cast<KoUInt64>(value); }
KoUInt64 KoConvert::PVoidToUInt64(const void* pointer) {
    return reinterpret_cast<KoUInt64>(pointer);
}
KoIntPtr KoConvert::PVoidToIntPtr(const void* pointer) {
    return reinterpret_cast<KoIntPtr>(pointer);
}
KoIntPtr KoConvert::UInt64ToIntPtr(KoUInt64 value) { return static_cast<KoIntPtr>(value); }
KoPVoid KoConvert::UInt64ToPVoid(KoUInt64 value) { return reinterpret_cast<KoPVoid>(value); }

// Numbers to text

KoString* KoConvert::Int32ToString(KoInt32 value) { return DecimalText(value); }
KoString* KoConvert::UInt32ToString(KoUInt32 value) { return DecimalText(value); }
KoString* KoConvert::Int64ToString(KoInt64 value) { return DecimalText(value); }
KoString* KoConvert::UInt64ToString(KoUInt64 value) {
    char buffer[korva::NumberTextMax];
    return NewText(buffer, WriteUnsigned(value, 10, buffer));
}

KoString* KoConvert::UInt32ToStringHex(KoUInt32 value) {
    char buffer[korva::NumberTextMax];
    return NewText(buffer, korva::WriteHex(value, buffer));
}

KoString* KoConvert::Int64ToStringHex(KoInt64 value) {
    char buffer[korva::NumberTextMax];
    return NewText(buffer, korva::WriteHex(value, buffer));
}

KoInt64 KoConvert::UInt64ToStringHex(KoUInt64 value, KoWChar* out) {
    if (!out) {
        SetOutOfRange();
        return 0;
    }
    char buffer[korva::NumberTextMax];
    KoInt64 n = WriteUnsigned(value, 16, buffer);
    for (KoInt64 i = 0; i < n; ++i) PutUnit(out, i, static_cast<KoUInt32>(buffer[i]));
    return 2 * n;
}

KoString* KoConvert::DoubleToString(double value) { return AutomaticText(value); }
KoString* KoConvert::FloatToString(float value) { return AutomaticText(value); }
KoString* KoConvert::DoubleToString(double value, KoInt64 digits) {
    return DoubleText(value, digits);
}
KoString* KoConvert::FloatToString(float value, KoInt64 digits) {
    return DoubleText(value, digits);
}

// Text to numbers

KoInt64 KoConvert::StringToInt64(KoString* text) {
    if (KoString::IsNullOrWhiteSpace(text)) throw KoExceptionFactory::CreateException(OutOfRange);
    Text t = TextOf(text);
    return korva::ReadInteger(t.units, t.n);
}

KoInt64 KoConvert::StringToInt64(const KoWChar* text, KoInt64 bytes) {
    Text t = TextOf(text, bytes);
    return korva::ReadInteger(t.units, t.n);
}

KoInt64 KoConvert::StringToInt64(const char* text, KoInt64 bytes) {
    if (bytes > NarrowMax) ThrowTooLong("StringToInt64", text, bytes);
    KoWChar buffer[NarrowMax];
    return korva::ReadInteger(buffer, WidenNarrow(text, bytes, buffer));
}

KoInt64 KoConvert::StringToInt64(const char* text) {
    return StringToInt64(text, NarrowLength(text));
}

KoInt32 KoConvert::StringToInt32(KoString* text) {
    Text t = TextOf(text);
    return static_cast<KoInt32>(korva::ReadInteger(t.units, t.n));
}

KoUInt32 KoConvert::StringToUInt32(KoString* text) {
    Text t = TextOf(text);
    return static_cast<KoUInt32>(korva::ReadInteger(t.units, t.n));
}

KoInt64 KoConvert::StringToInt64Hex(KoString* text) {
    Text t = TextOf(text);
    return static_cast<KoInt64>(korva::ReadHex(t.units, t.n));
}

KoUInt64 KoConvert::StringToUInt64Hex(const KoWChar* text, KoInt64 bytes) {
    Text t = TextOf(text, bytes);
    return korva::ReadHex(t.units, t.n);
}

KoUInt64 KoConvert::StringToUInt64Hex(const KoWChar* text) {
    return StringToUInt64Hex(text, 2 * KoWStrLen(text));
}

KoUInt64 KoConvert::StringToUInt64Hex(const char* text, KoInt64 bytes) {
    if (bytes > NarrowMax) ThrowTooLong("StringToUInt64Hex", text, bytes);
    KoWChar buffer[NarrowMax];
    return korva::ReadHex(buffer, WidenNarrow(text, bytes, buffer));
}

KoUInt64 KoConvert::StringToUInt64Hex(const char* text) {
    return StringToUInt64Hex(text, NarrowLength(text));
}

double KoConvert::StringToDouble(KoString* text) {
    Text t = TextOf(text);
    return korva::ReadDecimal(t.units, t.n);
}

// The nearest float; past a float's range (1e300 reads as itself) the infinity of the sign.
float KoConvert::StringToFloat(KoString* text) { return static_cast<float>(StringToDouble(text)); }

bool KoConvert::StringToBool(KoString* text) {
    if (text && text->Equals("true", true)) return true;
    if (text && text->Equals("false", true)) return false;
    throw korva::Frame(KoExceptionFactory::CreateException(OutOfRange), "KoConvert", "StringToBool",
                       Arg("KoString*", text));
}

// Try forms

bool KoConvert::TryStringToInt64(KoString* text, KoInt64* result) {
    return TryDecimalInteger(TextOf(text), result);
}

bool KoConvert::TryStringToInt64(const char* text, KoInt64 bytes, KoInt64* result) {
    if (bytes > NarrowMax) return Refuse();
    KoWChar buffer[NarrowMax];
    return TryDecimalInteger({buffer, WidenNarrow(text, bytes, buffer)}, result);
}

bool KoConvert::TryStringToInt64(const KoWChar* text, KoInt64 bytes, KoInt64* result) {
    return TryDecimalInteger(TextOf(text, bytes), result);
}

bool KoConvert::TryStringToInt64(const KoWChar* text, KoInt64* result) {
    return TryDecimalInteger(TextOf(text, 2 * KoWStrLen(text)), result);
}

bool KoConvert::TryStringToInt32(KoString* text, KoInt32* result) {
    return Store(result, StringToInt32(text));
}

bool KoConvert::TryStringToUInt32(KoString* text, KoUInt32* result) {
    return Store(result, StringToUInt32(text));
}

bool KoConvert::TryStringToInt64Hex(KoString* text, KoInt64* result) {
    return Store(result, StringToInt64Hex(text));
}

bool KoConvert::TryStringToUInt32Hex(KoString* text, KoUInt32* result) {
    return Store(result, static_cast<KoUInt32>(StringToInt64Hex(text)));
}

bool KoConvert::TryStringToUInt64Hex(const char* text, KoInt64 bytes, KoUInt64* result) {
    if (bytes > NarrowMax) return Refuse();
    return Store(result, StringToUInt64Hex(text, bytes));
}

bool KoConvert::TryStringToUInt64Hex(const char* text, KoUInt64* result) {
    return Store(result, StringToUInt64Hex(text, NarrowLength(text)));
}

bool KoConvert::TryStringToUInt64Hex(const KoWChar* text, KoInt64 bytes, KoUInt64* result) {
    return Store(result, StringToUInt64Hex(text, bytes));
}

bool KoConvert::TryStringToUInt64Hex(const KoWChar* text, KoUInt64* result) {
    return Store(result, StringToUInt64Hex(text));
}

bool KoConvert::TryStringToDouble(KoString* text, double* result) {
    return Store(result, StringToDouble(text));
}

bool KoConvert::TryStringToBool(KoString* text, bool* result) {
    if (text && text->Equals("true", true)) return Store(result, true);
    if (text && text->Equals("false", true)) return Store(result, false);
    return Refuse();
}

// Dates

KoData* KoConvert::DateTimeToData(KoDateTime* value) {
    if (!value) ThrowNull("DateTimeToData", "KoDateTime*");
    return value->ToData();
}

KoString* KoConvert::DateTimeToString(KoDateTime* value) {
    if (!value) ThrowNull("DateTimeToString", "KoDateTime*");
    return value->ToString();
}

KoString* KoConvert::DateTimeToStringYMD(KoDateTime* value) {
    if (!value) ThrowNull("DateTimeToStringYMD", "KoDateTime*");
    korva::Hold<KoString> text(value->ToString());
    if (text->GetLength() > 10) text->SubStringThis(0, 10);
    return text.release();
}

KoDateTime* KoConvert::StringToDateTime(KoString* text) {
    return korva::Traced(
        "KoConvert", "StringToDateTime",
        [&] {
            return new KoDateTime(korva::ReadDateTimeText(text ? text->GetPointer() : nullptr,
                                                          text ? text->GetSize() : 0));
        },
        Arg("KoString*", text));
}

// Typed data

KoData* KoConvert::TextToData(KoString* text, KoInt64 type) {
    switch (type) {
        case KoDataType::TEXTGB2312:
            return KoEncoding::GetData(KoEncodingType::ANSI, text);
        case KoDataType::TEXTUTF16LE:
            return KoEncoding::GetData(KoEncodingType::UTF16LE, text);
        // Not the encoding id of the same number (that one is UTF-16BE).
        case KoDataType::TEXTUTF8:
            return KoEncoding::GetData(KoEncodingType::UTF8, text);
        case KoDataType::ARRAYINT32:
            return ReadIntegerArray(TextOf(text), 4);
        case KoDataType::ARRAYINT64:
            return ReadIntegerArray(TextOf(text), 8);
        case KoDataType::ARRAYDOUBLE:
            return ReadDoubleArray(TextOf(text));
        case KoDataType::BOOL:
            return KoDataFactory::CreateBool(text && text->Equals("True", true));
        case KoDataType::INT8:
            return KoDataFactory::CreateInt8(static_cast<KoInt8>(IntegerOf<KoInt8>(text)));
        case KoDataType::INT16:
            return KoDataFactory::CreateInt16(static_cast<KoInt16>(IntegerOf<KoInt16>(text)));
        case KoDataType::INT32:
            return KoDataFactory::CreateInt32(static_cast<KoInt32>(IntegerOf<KoInt32>(text)));
        case KoDataType::INT64:
            return KoDataFactory::CreateInt64(IntegerOf(text));
        case KoDataType::TIMESTAMP:
            return KoDataFactory::CreateTimestamp(IntegerOf(text));
        case KoDataType::BYTE:
            return KoDataFactory::CreateByte(static_cast<KoUInt8>(IntegerOf<KoUInt8>(text)));
        // The fraction reader takes null, blank or other text as some number: refused here
        // as the integer kinds refuse it, so that no number is stored for a missing one.
        case KoDataType::DOUBLE:
            RequireFractionText(text);
            return KoDataFactory::CreateDouble(StringToDouble(text));
        case KoDataType::FLOAT:
            RequireFractionText(text);
            return KoDataFactory::CreateFloat(StringToFloat(text));
        case KoDataType::DATETIME: {
            std::unique_ptr<KoDateTime> when(StringToDateTime(text));
            return KoDataFactory::CreateDateTime(when.get());
        }
        default:
            return TextToData(text);
    }
}

KoString* KoConvert::DataToText(KoData* data, KoInt64 type) {
    if (!data) ThrowNull("DataToText", "KoData*");
    switch (type) {
        case KoDataType::TEXTGB2312:
            return KoEncoding::GetString(KoEncodingType::ANSI, data);
        case KoDataType::TEXTUTF16LE:
            return KoEncoding::GetString(KoEncodingType::UTF16LE, data);
        case KoDataType::TEXTUTF8:
            return KoEncoding::GetString(KoEncodingType::UTF8, data);
        case KoDataType::ARRAYINT32:
        case KoDataType::ARRAYINT64:
        case KoDataType::ARRAYDOUBLE:
            return JoinArray(data, type);
        // Only a first byte of exactly 1 is true here.
        case KoDataType::BOOL:
            return data->GetValueByte(0) == 1 ? NewText("True", 4) : NewText("False", 5);
        case KoDataType::INT8:
            return DecimalOf<KoDataInt8>(data, type);
        case KoDataType::INT16:
            return DecimalOf<KoDataInt16>(data, type);
        case KoDataType::INT32:
            return DecimalOf<KoDataInt32>(data, type);
        case KoDataType::INT64:
            return DecimalOf<KoDataInt64>(data, type);
        case KoDataType::TIMESTAMP:
            return DecimalOf<KoDataTimestamp>(data, type);
        case KoDataType::BYTE:
            return DecimalOf<KoDataByte>(data, type);
        case KoDataType::DOUBLE:
            return AutomaticText(View<KoDataDouble>(data, type)->GetValue());
        case KoDataType::FLOAT:
            return AutomaticText(View<KoDataFloat>(data, type)->GetValue());
        case KoDataType::DATETIME:
            return View<KoDataDatetime>(data, type)->ToString();
        default:
            return DataToText(data);
    }
}

KoData* KoConvert::TextToData(KoString* text) {
    Text t = TextOf(text);
    korva::Hold<KoData> data(KoDataFactory::CreateData());
    KoInt64 most = korva::HexTextToBytes(t.units, t.n, nullptr);
    data->NewSize(most);
    if (data->GetSize() != most) throw KoExceptionFactory::CreateException(korva::LastErrorCode());
    data->NewSize(korva::HexTextToBytes(t.units, t.n, data->GetPointer()));
    return data.release();
}

KoData* KoConvert::TextToData(const KoWChar* text) {
    korva::Hold<KoString> s(KoStringFactory::CreateString(text));
    return TextToData(s.get());
}

KoString* KoConvert::DataToText(KoData* data) {
    if (!data) ThrowNull("DataToText", "KoData*");
    return DataToText(0, data->GetPointer(), data->GetSize(), 0, false, false);
}

KoString* KoConvert::DataToText(KoUInt32 base, KoData* data) {
    if (!data) ThrowNull("DataToText", "KoData*");
    return DataToText(base, data->GetPointer(), data->GetSize(), 16, true, true);
}

KoString* KoConvert::DataToText(KoUInt32 base, KoData* data, KoInt64 lineLength, bool labels,
                                bool blanks) {
    if (!data) ThrowNull("DataToText", "KoData*");
    return DataToText(base, data->GetPointer(), data->GetSize(), lineLength, labels, blanks);
}

KoString* KoConvert::DataToText(KoUInt32 base, const void* bytes, KoInt64 n, KoInt64 lineLength,
                                bool labels, bool blanks) {
    if (n < 0 || (!bytes && n > 0))
        throw korva::Frame(KoExceptionFactory::CreateException(OutOfRange), "KoConvert",
                           "DataToText", Arg("KoUInt32", base), ArgBytes("void*", bytes, 0),
                           Arg("KoInt64", n));
    korva::Hold<KoString> text(KoStringFactory::CreateString());
    KoInt64 units = korva::HexDump(base, bytes, n, lineLength, labels, blanks, nullptr);
    if (units == 0) return text.release();
    void* buffer = KoMemory::CreateBuffer(2 * units);
    if (!buffer) throw KoExceptionFactory::CreateException(korva::LastErrorCode());
    std::unique_ptr<void, void (*)(void*)> held(buffer, KoMemory::RecycleBuffer);
    korva::HexDump(base, bytes, n, lineLength, labels, blanks, buffer);
    text->Set(static_cast<const KoWChar*>(buffer), 2 * units);
    return text.release();
}

// Giving back

void KoConvert::Recycle(KoString** text) { KoStringFactory::Recycle(text); }
void KoConvert::Recycle(KoData** data) { KoDataFactory::Recycle(data); }

void KoConvert::Recycle(KoDateTime** value) {
    if (!value || !*value) return KorvaAssert(false);
    if ((*value)->IsDisposable()) delete *value;
    *value = nullptr;
}
