#pragma once
// The name table of the console commands: a line's method name (ASCII case ignored)
// selects the command that answers it. The engine does not own its commands; whoever adds
// one removes it (or lets the engine's destructor unregister it) before deleting it.
// One thread at a time per engine.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoCmdLine;
class KoCmdMethod;
class KoCmdResult;
class KoKeyValueCollection;
class KoStringCollection;

class KIVRA_API KoCmdEngine : public KoObject {
public:
    static const KoInt64 Type;  // 0x8300003

    KoCmdEngine();
    // Unregisters every command; none is deleted.
    ~KoCmdEngine() override;
    KoCmdEngine(const KoCmdEngine&) = delete;
    KoCmdEngine& operator=(const KoCmdEngine&) = delete;
    KoInt64 GetType() const override;

    // Registers under the command's name. An empty name throws KeyIsBad (2048), a name
    // already there KeyIsExists (2304), a command registered elsewhere ObjectIsLocked
    // (1280), null NullPointer (1792); the table stays as it was.
    bool AddMethod(KoCmdMethod* method);
    // False when the command is not registered here.
    bool RemoveMethod(KoCmdMethod* method);

    // The command's result, or a new one with code -1 and "UNKNOWN METHOD" when no command
    // has the line's method name. The caller deletes the result. Throws what the command
    // throws; a null line throws NullPointer.
    virtual KoCmdResult* Execute(KoCmdLine* line);

protected:
    // The names of the registered commands in registration order, owned by the engine.
    KoStringCollection* GetMethodNames();

private:
    KoKeyValueCollection* methods;  // name -> KoCmdMethod, not owned
};
