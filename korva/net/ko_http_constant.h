#pragma once
// The protocol constants the message model, the client and the server compare against and
// write. Made by KorvaInit and locked with the library's key, so no Recycle can take them;
// null outside the library's life.

#include "korva/core/ko_types.h"

class KoData;
class KoString;

struct KORVA_API KoHttpConstant {
    static KoData* NewLine;    // CR LF
    static KoData* EmptyLine;  // CR LF CR LF
    static KoString* NewLineString;
    // Header names, as ASCII bytes without terminator and as text.
    static KoData* HeaderNameLocation;
    static KoString* HeaderNameLocationString;
    static KoData* HeaderNameContentType;
    static KoString* HeaderNameContentTypeString;
    static KoData* HeaderNameContentLength;
    static KoString* HeaderNameContentLengthString;
    static KoData* HeaderNameCacheControl;
    static KoString* HeaderNameCacheControlString;
    static KoData* HeaderNameHost;
    static KoString* HeaderNameHostString;
    static KoData* HeaderNameXFF;
    static KoString* HeaderNameXFFString;
    static KoData* HeaderNameTransferEncoding;
    static KoString* HeaderNameTransferEncodingString;
};
