#pragma once
// Ready responses for servers built on the engine: the index page, HTML status pages,
// redirects and files with a content type chosen by extension. Each returns a new
// response from KoHttpFactory that belongs to the caller. Texts put into a page (server
// name, path, message) are HTML-escaped, so request text cannot become markup.

#include "korva/core/ko_object.h"

class KoString;
class KoHttpResponse;

class KORVA_API KoHttpServer : public KoObject {
public:
    static const KoInt64 Type;  // 0x831001d

    // Pages; a null server name is left out.
    static KoHttpResponse* DefaultIndex(const KoWChar* serverName);
    static KoHttpResponse* Page204(const KoWChar* serverName);
    static KoHttpResponse* Page400(const KoWChar* serverName);
    static KoHttpResponse* Page401(const KoWChar* serverName);
    static KoHttpResponse* Page403(const KoWChar* serverName);
    static KoHttpResponse* Page404(const KoWChar* serverName);
    // With the extra line "RequestPath:" and the path.
    static KoHttpResponse* Page404(const KoWChar* serverName, KoString* path);
    static KoHttpResponse* Page405(const KoWChar* serverName);
    static KoHttpResponse* Page413(const KoWChar* serverName);
    static KoHttpResponse* Page431(const KoWChar* serverName);
    // With the message as the extra line.
    static KoHttpResponse* Page500(const KoWChar* serverName, KoString* message);

    // Header "Location" with the text, no body.
    static KoHttpResponse* Response301(KoString* location);
    static KoHttpResponse* Response302(KoString* location);

    // Status 200 with "Cache-Control: max-age=3600" and the file's bytes (an empty file is
    // served empty); the extension picks "Content-Type" (none for .obj;
    // "application/octet-stream" for an extension not in the table, or none). Null, never a
    // throw, for a path with a ".." segment, a missing file, anything but a regular file,
    // or a failed read. The two-part form takes a request's URL path below root (the site
    // directory): its %XX are decoded to UTF-8 once ("+" stays), a decoded NUL or bytes
    // that are no UTF-8 give null, and the checks apply to the decoded name; it also
    // refuses a file whose real path, links resolved, lies outside the root.
    static KoHttpResponse* ResponseFile(KoString* path);
    static KoHttpResponse* ResponseFile(KoString* root, KoString* path);

    KoInt64 GetType() const override;

private:
    KoHttpServer() = default;
};
