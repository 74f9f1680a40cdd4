#pragma once
// Codes that name the kind of a value or a record slot, of the form 0x02GGNN00 (group GG,
// member NN). The typed values use their code as their type id.

#include "korva/core/ko_types.h"

class KORVA_API KoDataType {
public:
    // Untyped bytes; also the type id of KoData.
    static constexpr KoInt32 ANY = 0x2000000;
    static constexpr KoInt32 BINARY = 0x2000000;
    static constexpr KoInt32 DATATYPEVALUE = 0x2000000;

    // Text. TEXTUTF8 is not KoEncodingType::UTF8 (0x2010400): 0x2010300 is UTF16BE there,
    // so conversions map this code explicitly.
    static constexpr KoInt32 TEXTGB2312 = 0x2010100;  // narrow text (UTF-8 here)
    static constexpr KoInt32 TEXTUTF16LE = 0x2010200;
    static constexpr KoInt32 TEXTUTF8 = 0x2010300;

    // Named kinds only: nothing reads, converts or checks them; they travel as bytes.
    static constexpr KoInt32 BMP32 = 0x2020100;
    static constexpr KoInt32 BMP24 = 0x2020200;
    static constexpr KoInt32 KoBMP32 = 0x2030100;
    static constexpr KoInt32 KoBMP24 = 0x2030200;
    static constexpr KoInt32 WAVE8000HZ = 0x2050100;
    static constexpr KoInt32 WAVE44100HZ = 0x2050200;
    static constexpr KoInt32 WAVE48000HZ = 0x2050300;
    static constexpr KoInt32 WAVE96000HZ = 0x2050400;
    static constexpr KoInt32 FILEBIN = 0x2070100;
    static constexpr KoInt32 FILEJPG = 0x2070200;
    static constexpr KoInt32 FILEPNG = 0x2070300;
    static constexpr KoInt32 FILEBMP = 0x2070400;
    static constexpr KoInt32 FILEGIF = 0x2070500;
    static constexpr KoInt32 FILETIF = 0x2070600;

    static constexpr KoInt32 ARRAYINT32 = 0x2040100;
    static constexpr KoInt32 ARRAYINT64 = 0x2040200;
    static constexpr KoInt32 ARRAYDOUBLE = 0x2040300;
    static constexpr KoInt32 INFOLIST = 0x2060100;
    static constexpr KoInt32 ARRAYDATA = 0x2060100;

    // The typed value classes (KoDataBool ... KoDataFloat).
    static constexpr KoInt32 BOOL = 0x2080100;
    static constexpr KoInt32 INT8 = 0x2080200;
    static constexpr KoInt32 INT16 = 0x2080300;
    static constexpr KoInt32 INT32 = 0x2080400;
    static constexpr KoInt32 INT64 = 0x2080500;
    static constexpr KoInt32 DOUBLE = 0x2080600;
    static constexpr KoInt32 TIMESTAMP = 0x2080700;
    static constexpr KoInt32 DATETIME = 0x2080800;
    static constexpr KoInt32 BYTE = 0x2080900;
    static constexpr KoInt32 FLOAT = 0x2081000;  // not 0x2080a00

    // True for every code from 0x2000000 to 0x20FFFFF, named or not. Takes a whole type id,
    // so a 64-bit id is never cut down into the range.
    static bool IsDataType(KoInt64 code);
};
