#pragma once
// The one place that builds control-panel URLs: the API URL, the operation, "?SN=" and the
// serial number, then the "&" parameters. Every query value is percent-encoded (letters,
// digits and !()*-._ stay, so an alphanumeric serial number goes out byte for byte), and a
// value holding a control character is refused before anything is sent.

#include <initializer_list>
#include <vector>

#include "korva/core/ko_types.h"

class KivraModule;
class KoHttpStop;
class KoHttpWebTask;
class KoString;

namespace kivra {

class MonthFile;
struct MonthTable;

struct QueryParam {
    const KoWChar* name;
    KoString* value;
};

// The timeout of every control-panel request and its user agent.
constexpr KoInt32 ControlPanelTimeoutMs = 10000;
inline constexpr const KoWChar* ControlPanelAgent = u"KIVRA-CONTROLPANEL";

// A new pooled URL (give it back with KoStringFactory::Recycle). Throws KoException
// InvalidArgument (8192) for a serial number or parameter value with a control character.
KoString* ControlPanelUrl(KoString* apiUrl, const KoWChar* operation, KoString* sn,
                          std::initializer_list<QueryParam> params = {});

// Gives a new web task the time-out, the user agent and the tries of every control-panel
// call: a request written whole on its connection is not sent again, since the panel may
// have it (a time-out or a close while waiting for the answer fails the call at once); a
// failed first connection fails it at once too; a connection lost before the request was
// written keeps the client's four attempts with pauses of 1, 3 and 5 s. The call
// ends within a moment of the stop (the module's; null for none).
void PrepareCall(KoHttpWebTask& web, KoHttpStop* stop);

// What ends a module's control-panel calls and pauses at its Stop, and what its reporter
// says for the module's own records.
struct ModuleCalls {
    // The stop of the module's calls; null without a module.
    static KoHttpStop* Stop(KivraModule* module);
    // Waits up to ms, ending early when the module stops or the process aborts: false then.
    static bool Pause(KivraModule* module, KoInt32 ms);
    // Reports "Damaged file moved aside: <path> to <movedTo>" through the module's reporter
    // (its console and the control panel).
    static void SayMovedAside(KivraModule* module, KoString* path, KoString* movedTo);
    // Moves the damaged month file that file found at path aside as InvalidFileStruct does,
    // after what it still reads went into a new file in its place (MonthFile::ReplaceFound,
    // leftOut left out), and says so; true when a file made anew stands at path. A file
    // that another module moved or put there since stays. Throws what that throws, after
    // saying a move that was made.
    static bool ReplaceDamaged(KivraModule* module, MonthFile& file, KoString* path,
                               const MonthTable& table, const std::vector<KoInt64>& leftOut = {});
};

// One request of a control-panel call: the reply body, owned by the task. A call the
// control panel leaves without a reply (the connection closed or reset before a whole reply
// came) throws "No response.", the words of the control panel's own tools; every other
// failure (no connection, time-out, a status other than "200") throws as the task does.
KoString* ControlPanelRequest(KoHttpWebTask& web, KoString* url, const KoWChar* method,
                              KoString* body);

}  // namespace kivra
