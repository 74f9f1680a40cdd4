#pragma once
// The twelve remote methods of an online module, answered on its transport engine's
// workers (several calls at a time). Each holds its module (not owned) and answers with
// text values, "fileData" being bytes; "errorno" is a decimal exception code.
//
// | method              | request | reply                                                  |
// | "status"            |         | "return": the status object as JSON text ("/status")  |
// | "collect" and the seven below | | "return" = "ok" after KivraModule::Collect        |
// | "updatetask"        |         | "errorno" "0" and "return" "ok", or the failure's code |
// |                     |         | and message; 1280 while busy (see the class)           |
// | "GetFileAndDirList" | "path"  | "dirList", "fileList", "fileSize" (joined by ","),     |
// |                     |         | then "errorno" on failure, "return"                   |
// | "GetFile"           | "path"  | "fileData", then "errorno" on failure, "return"        |
//
// The file methods serve only what lies beneath the module's working directory (name +
// ".DIR") once every link is resolved, and only regular files. A path is refused with 256
// (ArgumentOutOfRange) when it is missing, longer than 255 UTF-16 units, holds ".." or a
// control character, or leads out of the directory; a name that is not there, or is no
// directory (listing) or no regular file (reading), answers 4096 (FileNotFound); a file over
// MaxFileSize answers 256 with a message of its own. A refused reply still carries its other
// keys, empty.

#include <memory>

#include "kivra/kivra_api.h"
#include "kivra/transport/kotp_method.h"

class KivraModule;

// What the twelve share: the module they serve.
class KIVRA_API KivraModuleMethod : public KotpMethod {
public:
    KivraModuleMethod(KivraModule* module, const KoWChar* name);
    ~KivraModuleMethod() override;

protected:
    KivraModule* GetModule() const { return module; }

private:
    KivraModule* module;
};

class KIVRA_API KivraModuleMethodStatus : public KivraModuleMethod {
public:
    explicit KivraModuleMethodStatus(KivraModule* module);
    KotpResponse* Execute(KotpRequest* request) override;
};

class KIVRA_API KivraModuleMethodCollect : public KivraModuleMethod {
public:
    explicit KivraModuleMethodCollect(KivraModule* module);
    KotpResponse* Execute(KotpRequest* request) override;

protected:
    KivraModuleMethodCollect(KivraModule* module, const KoWChar* name);
};

// Seven methods that, as the system has them, run Collect and answer "ok": they read nothing
// from the request and reach none of the module's like-named operations.
class KIVRA_API KivraModuleMethodGetIncremental : public KivraModuleMethodCollect {
public:
    explicit KivraModuleMethodGetIncremental(KivraModule* module);
};
class KIVRA_API KivraModuleMethodGetMagnification : public KivraModuleMethodCollect {
public:
    explicit KivraModuleMethodGetMagnification(KivraModule* module);
};
class KIVRA_API KivraModuleMethodSetIncremental : public KivraModuleMethodCollect {
public:
    explicit KivraModuleMethodSetIncremental(KivraModule* module);
};
class KIVRA_API KivraModuleMethodSetMagnification : public KivraModuleMethodCollect {
public:
    explicit KivraModuleMethodSetMagnification(KivraModule* module);
};
class KIVRA_API KivraModuleMethodSetKey : public KivraModuleMethodCollect {
public:
    explicit KivraModuleMethodSetKey(KivraModule* module);
};
class KIVRA_API KivraModuleMethodGetKey : public KivraModuleMethodCollect {
public:
    explicit KivraModuleMethodGetKey(KivraModule* module);
};
class KIVRA_API KivraModuleMethodSync : public KivraModuleMethodCollect {
public:
    explicit KivraModuleMethodSync(KivraModule* module);
};

// Runs the module's task download (KivraModule::UpdateTask) on the calling worker. One
// download at a time: calls that arrive while one runs wait for the next one, which starts
// after them and answers them all, so a burst of calls costs at most two downloads. At most
// four calls are in the method at once (the running one included), so that waiting calls
// never take every worker of the engine; the others are answered at once with "errorno"
// 1280 (ObjectIsLocked) and a "return" text saying it is busy.
class KIVRA_API KivraModuleMethodUpdateTask : public KivraModuleMethod {
public:
    explicit KivraModuleMethodUpdateTask(KivraModule* module);
    ~KivraModuleMethodUpdateTask() override;
    KotpResponse* Execute(KotpRequest* request) override;

private:
    struct Runs;
    std::unique_ptr<Runs> runs;
};

class KIVRA_API KivraModuleMethodGetFileAndDirList : public KivraModuleMethod {
public:
    explicit KivraModuleMethodGetFileAndDirList(KivraModule* module);
    KotpResponse* Execute(KotpRequest* request) override;
};

class KIVRA_API KivraModuleMethodGetFile : public KivraModuleMethod {
public:
    // The largest file sent: the whole file travels in one reply.
    static constexpr KoInt64 MaxFileSize = 16ll << 20;

    explicit KivraModuleMethodGetFile(KivraModule* module);
    KotpResponse* Execute(KotpRequest* request) override;
};
