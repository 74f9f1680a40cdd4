#pragma once
// The base of every device program of the framework. A device program derives its class
// from it (or from KivraRobot), names it, and the module then owns everything around the
// device: the serial link and its named values, a scheduler with three periodic tasks, a
// reporter on the module's console that also posts to the control panel, an interactive
// console driven by the script language, and, online, a transport engine and a web API.
//
// The name is also the device series the module accepts (a device is taken only when the
// series of its model equals the name, ASCII case ignored), the seed of its two ports and
// the stem of its working directory.
//
// Lifecycle: created -> Start -> running -> Stop -> stopped -> destruction. Start and Stop
// are ordered lists: a Start that fails part-way undoes what it did and rethrows (the
// module stays created and may be started again); Stop and the destructor take down
// whatever exists, in any state, and a second Stop changes nothing. A module is started
// once: Start of a running or stopped module throws KoTaskException 256 and makes nothing.
// A derived module stops itself in its own destructor, so that no task or console runs one
// of its overrides once it is being destroyed. Stop waits for a task under way, so a module
// task never calls it; it first ends the module's control-panel calls under way (they fail
// within a moment, and none goes out after it), so a task waiting for the panel does not
// hold it. A control-panel call (a report, TaskReport, UpdateTask, the status) to a panel
// that refuses connections fails at once; to one that never accepts, after the connection's
// time-out (60 s); to one that takes the request and stays silent, after 10 s. A failure is
// reported, and its report is a call of the same cost.
//
// Threads: the host thread (construction, Start, Stop, destruction), the scheduler thread
// (the periodic tasks and what a derived module adds), the console thread (whichever runs
// Console), the web API's and the transport engine's threads, and a derived module's own.
// Locks, taken in this order: the lifecycle lock (Start and Stop; Start connects under it,
// and Stop waits under it for the tasks and the console to end, so neither ever takes it),
// the script lock (the console's commands), the task lock (the task list, its tasks and
// records), the connect lock (one device search at a time), the device lock (ValueUpdate's
// pass, DisconnectDevice), the module lock (values, status, the name lists, the device link
// reference, the serial number and the API URL). No device exchange runs under the module
// lock. A derived module's own locks that its overrides take fit between these (the vehicle
// program writes its whole order in one place). The device link is shared through a use-counted
// reference: DisconnectDevice and Stop drop the module's reference and close the link, and a thread
// still using it keeps the object until its call has returned.
//
// The module belongs to the process that made it. A child made by fork runs none of its
// threads, which may have held any of its locks at the fork: a module the child inherited is
// inert there, and takes none of its locks. Start, UpdateTask and RecordTask throw
// KoTaskException 256, the named values KoSerialException 250 (no device), ConnectDevice finds
// none; the status stays as it was (its text is "{}"), the API target, the current device and
// the last recorded list are empty, a remote peer is not allowed; the setters, Collect,
// DisconnectDevice, reports and the console do nothing. Its Stop and its
// deletion end at once: they wait for nothing, delete the engines (whose deletions end at once
// there and close the child's copies of their sockets), close the child's copy of the device
// link when no parent thread held the module lock, leave everything else as it is, and never
// end the parent's control-panel calls.

#include <atomic>
#include <memory>

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoCollection;
class KoConsole;
class KoCriticalSection;
class KoException;
class KoJsonObject;
class KoSerialDevice;
class KoString;
class KoStringCollection;
class KoTask;
class KoTaskScheduler;
class KoCmdMethod;
class KoScriptEngine;
union KoSerialDeviceBuffer;
class KivraModuleAPI;
class KivraReport;
class KivraTransportEngine;
class KivraNamedValues;
struct KivraValueSlot;
enum class KivraValueKind : KoInt32;

namespace kivra {
class UseGate;
struct StopSignal;
struct ModuleCalls;
class ModuleMethods;
class RemotePeers;
}  // namespace kivra

// The states of a module (GetState).
struct KIVRA_API KivraModuleState {
    static constexpr KoInt64 Running = 1;
    static constexpr KoInt64 Stopping = 2;
    static constexpr KoInt64 Stopped = 3;
    static constexpr KoInt64 Disposing = 4;
    static constexpr KoInt64 Disposed = 5;
    static constexpr KoInt64 Created = 6;
};

class KIVRA_API KivraModule : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310223, of every module class
    // SetError reconnects once the count of consecutive errors exceeds this.
    static const KoInt32 ErrorCountNeedReconnect;  // 8
    // Pause after a failed reconnect (ms); it ends early when the module stops.
    static const KoInt32 WaitNoDevice;  // 60000
    // The time-out of every control-panel request (ms).
    static const KoInt32 WaitError;  // 10000

    // baud: the rate ConnectDevice is given (-1 tries every rate of the table). Online
    // modules run the periodic tasks, the web API, the transport engine and the task
    // download. The short form connects at start and is online.
    KivraModule(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online);
    KivraModule(const KoWChar* name, KoInt64 baud);
    ~KivraModule() override;
    KivraModule(const KivraModule&) = delete;
    KivraModule& operator=(const KivraModule&) = delete;
    KoInt64 GetType() const override;

    // Device link. ConnectDevice finds and attaches a device of the module's series on the
    // serial ports (rates of the baud table from the highest down, or only `baud`) and
    // learns its named values; true when a device is attached afterwards. With a device
    // attached it only refreshes the serial number. Once Stop has been asked it attaches
    // nothing: a device found then is closed again, and the result is false.
    virtual KoUInt8 ConnectDevice(KoInt64 baud);
    // Closes and drops the link; the serial number and the name lists stay.
    virtual void DisconnectDevice();
    virtual KoUInt8 IsDeviceConnected();

    virtual void Start();
    // The interactive console on the calling thread: prompt ">", one command line at a
    // time through the script language, until "exit" (which sets the process-wide abort),
    // the abort, or Stop. Returns at once before Start or after Stop.
    virtual void Console();
    // Fills the module's status object and returns it; it stays the module's (Recycle on
    // it does nothing). Members: "StartTime", "Version", "WorkTime", "SN",
    // "FirmwareVersion", "Values".
    virtual KoJsonObject* GetStatus();
    // Reports pass the report gate (EnableReport); before Start and after Stop they go
    // nowhere. The exception's message goes to the console and the control panel; the
    // caller keeps and recycles the exception.
    virtual void Report(KoException* e);
    // flag 0: console and control panel; 1: console only.
    virtual void Report(KoString* text, KoUInt8 flag);
    // Null before Start and after Stop. Use it only while the module runs.
    virtual KivraReport* GetReporter();
    virtual void Stop();
    // The error counter: a text counts one more consecutive error (reported when it
    // differs from the last one) and from the 9th on reconnects the device; null or empty
    // text ends an error state.
    virtual void SetError(KoString* text);
    // Reads every device value into the value snapshot ("Values" of the status); a value
    // whose name is empty cannot be a member and is passed over. A name that is no UTF-8
    // becomes a member in the form its lookup takes back; when that form is another listed
    // name's own, the value is passed over too.
    virtual void ValueUpdate();
    // Commits values; runs hourly when online. The base does nothing.
    virtual void ValueCommit();
    // The control-panel task list. UpdateTask downloads it ("DownloadDeviceCommand"; every
    // 600000 ms online, and when asked), records each change in this month's task file and
    // applies it again; a failed download (no reply, a status other than 200, an "errorno"
    // other than "0") re-applies the list held and throws with a non-zero code. Runs of
    // UpdateTask and ExecTask are serialised.
    virtual void UpdateTask();
    // Hooks: the whole command object of the object form, before its tasks are made; and
    // one task per list element that is an object (null skips it). A task made belongs to
    // `tasks` and the scheduler until ClearTask removes it.
    virtual void UpdateCommand(KoJsonObject* command);
    virtual KoTask* CreateTask(KoJsonObject* element);
    // Posts a task's outcome ("CommandResponse") and the status ("CommitDeviceStatus", an
    // online started module only). Neither throws: failures go to the reporter.
    void TaskReport(KoJsonObject* command, KoJsonObject* response, KoUInt8 success);
    void ReportStatus();
    // Console commands; the module does not own them.
    virtual void AddCmdMethod(KoCmdMethod* method);
    virtual void RemoveCmdMethod(KoCmdMethod* method);
    virtual void Collect();
    // The serial number read from the last device (empty before the first); it survives a
    // disconnect and a failed reconnect.
    virtual KoString* GetSN();

protected:
    // Factory hooks: a KivraModuleTransportEngine on the UDP port, a KivraModuleAPI on the
    // TCP port with the module's name and reporter, a KoConsoleT on standard input and
    // output. The Recycle hooks delete a non-null object and null the pointer.
    virtual KivraTransportEngine* CreateTransportEngine(KoUInt16 port);
    virtual void RecycleTransportEngine(KivraTransportEngine** engine);
    virtual KivraModuleAPI* CreateWebAPI(KoUInt16 port);
    virtual void RecycleWebAPI(KivraModuleAPI** api);
    virtual KoConsole* CreateConsole();
    virtual void RecycleConsole(KoConsole** console);
    // Applies the current task list: ClearTask, then CreateTask for each element. Throws
    // for a list that is no JSON, of another kind or without "TaskList", and what a hook
    // throws (tasks made before it stay scheduled).
    virtual void ExecTask();
    // Removes the tasks of the previous list. The base throws "KivraModule::ClearTask not
    // override" while `tasks` holds any: a module that makes tasks removes them from the
    // scheduler, empties `tasks` and frees them.
    virtual void ClearTask();
    // The gate of the two Report operations; open after construction.
    virtual void EnableReport(KoUInt8 on);

    // Task records: workingDirectory/TASK/YYYYMM, table "TaskRecord" (TIMESTAMP, TASK, SN).
    // A damaged file is one the database finds broken or holding a node kind or text
    // encoding it does not know, or one that fails the structure check after its table was
    // not found, could not be opened or made, or failed a read or a write (one refused for
    // lack of room is no sign of damage and runs no check); it is moved aside as
    // InvalidFileStruct does and said on the console, and the newest list of each device
    // that it still reads goes into a new file in its place, written and flushed beside it
    // before it moves: a kill at any moment leaves the lists where the next use of the file
    // finds them, and a new file without room leaves the damaged one in place, whole, for
    // a later try. RecordTask appends a row to
    // this month's file, after those lists when it replaced a damaged one; a row that cannot
    // be written (a full disk) throws, is not kept, and the rows recorded before stay.
    // Modules of one series in one process share the file. GetLastRecordTask sets out to
    // the newest list recorded for this device (newest month first); a damaged file is
    // replaced and searched again, a file that cannot be opened now is left for later, and
    // such a failure is thrown when the search ends (out is set when a list was found).
    void RecordTask(KoString* text);
    KoUInt8 GetLastRecordTask(KoString* out);
    // Appends the six digits of the current local year and month.
    void GetCurrentMonthFileName(KoString* out);
    // Move a database file aside: a damaged one to "BAD_SECTOR_OCCUPY" (said on the
    // console), one of an earlier month to "NORMAL_OCCUPY" (this month's stays), both in
    // the current directory and named by the timestamp of the move; no file is ever
    // replaced. NormalFileStruct also deletes the oldest moved files while the disk has
    // less than 100000000 bytes free.
    void InvalidFileStruct(KoString* path);
    void NormalFileStruct(KoString* path);
    // Not the process that made the module: a forked child's copy, where its threads do not
    // run. A derived module's own stop and deletion end at once there too.
    bool Inherited() const;

    // What the derived module's hooks work on: the tasks made for the current list, and
    // the scheduler that runs them.
    KoCollection* tasks;
    KoTaskScheduler* scheduler;

public:
    // Named values of the attached device, by name in any letter case. Every form throws
    // KoSerialException 250 without a device, except the priority setters, which then do
    // nothing. The getters throw KoException "target AP value not support" / "target CP
    // value not support" for a name the device does not list, the setters and priority
    // setters MemoryInaccessible (1024); the setters add their trace frame. A name whose
    // bytes are no UTF-8 is found by those bytes, by the form the status gives it ("\xE9"
    // as text for each such byte), and by U+FFFD for each such byte while no other name
    // reads so (docs/device-programs.md).
    KoUInt8 IsSupportAP(KoString* name);
    KoUInt8 IsSupportAP(const KoWChar* name);
    KoUInt8 IsSupportAP(const char* name);
    KoUInt8 IsSupportCP(KoString* name);
    KoUInt8 IsSupportCP(const KoWChar* name);
    KoUInt8 IsSupportCP(const char* name);
    KoFloat GetAPValue(KoString* name);
    KoFloat GetAPValue(const KoWChar* name);
    KoFloat GetAPValue(const char* name);
    // The first float of the value.
    void GetCPValue(KoString* name, KoFloat* value);
    void GetCPValue(const KoWChar* name, KoFloat* value);
    void GetCPValue(const char* name, KoFloat* value);
    void SetAPValue(KoString* name, KoFloat value);
    void SetAPValue(const KoWChar* name, KoFloat value);
    void SetAPValue(const char* name, KoFloat value);
    void SetCPValue(KoString* name, KoFloat value);
    void SetCPValue(const KoWChar* name, KoFloat value);
    void SetCPValue(const char* name, KoFloat value);
    void SetCPValue(KoString* name, KoFloat first, KoFloat second);
    void SetCPValue(const KoWChar* name, KoFloat first, KoFloat second);
    void SetCPValue(const char* name, KoFloat first, KoFloat second);
    // Raw form: the 16-bit index, then the first min(length, 12) bytes of data; the result
    // goes to ret with the given length.
    void SetCPValue(const KoWChar* name, const void* data, KoInt64 length,
                    KoSerialDeviceBuffer* ret, KoInt64 retLength);
    // The priority that goes with every exchange of the value (the link's queued mode runs
    // the highest first). Priorities survive a reconnect by index.
    void SetAPPriority(KoString* name, KoInt32 priority);
    void SetAPPriority(const KoWChar* name, KoInt32 priority);
    void SetAPPriority(const char* name, KoInt32 priority);
    void SetCPPriority(KoString* name, KoInt32 priority);
    void SetCPPriority(const KoWChar* name, KoInt32 priority);
    void SetCPPriority(const char* name, KoInt32 priority);

    // Named values on a given link (not null), searched on the device itself, priority 0.
    // A name the device does not list: false, or KoException "AP not support" / "CP not
    // support".
    static KoUInt8 IsSupportAP(KoSerialDevice* device, KoString* name);
    static KoUInt8 IsSupportAP(KoSerialDevice* device, const KoWChar* name);
    static KoUInt8 IsSupportAP(KoSerialDevice* device, const char* name);
    static KoUInt8 IsSupportCP(KoSerialDevice* device, KoString* name);
    static KoUInt8 IsSupportCP(KoSerialDevice* device, const KoWChar* name);
    static KoUInt8 IsSupportCP(KoSerialDevice* device, const char* name);
    static KoFloat GetAPValue(KoSerialDevice* device, KoString* name);
    static KoFloat GetAPValue(KoSerialDevice* device, const KoWChar* name);
    static KoFloat GetAPValue(KoSerialDevice* device, const char* name);
    static void GetCPValue(KoSerialDevice* device, KoString* name, KoFloat* first, KoFloat* second);
    static void GetCPValue(KoSerialDevice* device, const KoWChar* name, KoFloat* first,
                           KoFloat* second);
    static void GetCPValue(KoSerialDevice* device, const char* name, KoFloat* first,
                           KoFloat* second);
    static void SetAPValue(KoSerialDevice* device, KoString* name, KoFloat value);
    static void SetAPValue(KoSerialDevice* device, const KoWChar* name, KoFloat value);
    static void SetAPValue(KoSerialDevice* device, const char* name, KoFloat value);
    static void SetCPValue(KoSerialDevice* device, KoString* name, KoFloat first, KoFloat second);
    static void SetCPValue(KoSerialDevice* device, const KoWChar* name, KoFloat first,
                           KoFloat second);
    static void SetCPValue(KoSerialDevice* device, const char* name, KoFloat first, KoFloat second);
    // The device's error number, and clearing it; a null device throws ArgumentOutOfRange.
    static KoInt32 GetErrorNo(KoSerialDevice* device);
    static void ClearError(KoSerialDevice* device);

    // Per-channel calibration on the attached link (KoSerialException 250 without one).
    KoFloat GetIncremental(KoInt32 channel);
    void SetIncremental(KoInt32 channel, KoFloat value);
    KoFloat GetMagnification(KoInt32 channel);
    void SetMagnification(KoInt32 channel, KoFloat value);
    // A new string with the key; give it back with Recycle.
    KoString* GetKey(KoInt32 channel);
    void SetKey(KoInt32 channel, KoString* key);

    // Link switches. SetTimeout acts on the attached link only; the checksum setting is
    // also kept for every later link; SetASync sets the attached link's queued mode.
    void SetTimeout(KoInt32 milliseconds);
    void Checksum(KoUInt8 on);
    void SetASync(KoUInt8 on);

    // Intervals of the three periodic tasks, before or after Start.
    void SetValueUpdateInterval(KoInt64 milliseconds);
    void SetValueCommitInterval(KoInt64 milliseconds);
    void SetUpdateTaskInterval(KoInt64 milliseconds);

    void SetApiUrl(KoString* url);
    // The module's own text; read it on the thread that sets it (reporters use
    // CopyApiTarget).
    KoString* GetApiUrl();
    // Copies of the API URL and of GetSN's text, taken together under the module lock.
    void CopyApiTarget(KoString* apiUrl, KoString* sn);
    // GetStatus as JSON text, made under the module lock, so that another thread's
    // GetStatus cannot change the object while it is written. Give it back with
    // KoStringFactory::Recycle.
    KoString* GetStatusText();

    KoString* GetWorkingDirectory();  // name + ".DIR"
    // The attached link, or null; valid while it stays attached.
    KoSerialDevice* GetCurrentDevice();
    KoString* GetSeries();  // the name
    KoInt64 GetState() const { return state; }
    void Alive();

    // A string the module handed out (GetKey) goes back to the string factory; the
    // module's own are only dropped. Null asserts false.
    void Recycle(KoString** text);
    // The status object stays the module's: nothing happens.
    void Recycle(KoJsonObject* status);

    // Web port 30000 and engine port 20000, each plus the sum of the name's UTF-16 code
    // units, kept to 16 bits.
    static KoUInt16 GetWebPort(KoString* name);
    static KoUInt16 GetEnginePort(KoString* name);
    // Ports other than the name's, for tests and hosts that run two modules of one name.
    void SetWebPort(KoUInt16 port);
    void SetEnginePort(KoUInt16 port);

    // Remote callers the transport engine answers beside loopback and the hub's address:
    // IPv4 values (first octet in the lowest byte). They take effect at once, also while the
    // module runs; ClearRemotePeers removes the added ones.
    void AllowRemotePeer(KoUInt32 address);
    void ClearRemotePeers();
    bool IsRemotePeerAllowed(KoUInt32 address);

private:
    using Link = std::shared_ptr<KoSerialDevice>;
    // The reporter's and the sensor's control-panel calls end at the module's stop too.
    friend struct kivra::ModuleCalls;

    void Init(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online);
    // Stop's list; inDestructor uses this class's own recycle hooks.
    void TearDown(bool inDestructor);
    void RecycleServers(KivraTransportEngine* engine, KivraModuleAPI* api, bool inDestructor);
    // A forked child's stop and deletion of the module it inherited.
    void DropInherited(bool inDestructor);
    void StartWebAPI();
    void StartTransportEngine();
    void ResumeTaskList();

    // The link for one call: a use of it, or KoSerialException 250 without one.
    Link UseLink();
    Link PeekLink();
    // Attaches a found link; takes it over.
    void Attach(KoSerialDevice* found);
    // Reads the link's value names and installs them (a failure midway keeps those learnt so
    // far); false, nothing installed, when the module stops meanwhile.
    bool LearnNames(KoSerialDevice* link);
    // The link's device is the one whose serial number the module holds (or tells none).
    bool SameDevice(KoSerialDevice* link);
    void TakeSerialNumber(KoSerialDevice* link);
    // Waits up to ms, ending early when the module stops or the process aborts.
    void PauseUnlessStopped(KoInt32 ms);
    bool StopRequested() const;

    // The reporter for one call, or null (before Start, after Stop); give it back with
    // LeaveReporter when not null.
    KivraReport* EnterReporter();
    void LeaveReporter();
    void ReporterText(const KoWChar* text);
    void ReporterText(KoString* text);
    void ReporterException(KoException* e);
    void ReporterMessage(KoString* text, KoUInt8 doNotPost);

    // Named-value building blocks.
    KivraValueSlot Find(KivraValueKind kind, KoString* name, bool needListed);
    KoUInt8 IsSupported(KivraValueKind kind, KoString* name);
    KoFloat ReadValue(KivraValueKind kind, KoString* name);
    void WriteValue(KivraValueKind kind, KoString* name, const KoFloat* values, KoInt32 count);
    void SetPriority(KivraValueKind kind, KoString* name, KoInt32 priority);

    KoCriticalSection* connectLock;  // one device search at a time
    KoCriticalSection* deviceLock;   // ValueUpdate's pass and DisconnectDevice
    KoCriticalSection* moduleLock;
    // guards: values, status, names, device, sn, apiUrl, lastError, console, reporter
    KoJsonObject* values;
    KoJsonObject* status;
    KivraNamedValues* names;
    Link& device;  // held apart: a forked child's deletion leaves it as a parent thread left it
    KoString* sn;  // locked with the module's id, as are name, workingDirectory, apiUrl
    KoString* apiUrl;
    KoString* lastError;
    KoConsole* console = nullptr;
    KivraReport* reporter = nullptr;
    kivra::UseGate* reporterUses;  // reports in flight; Stop waits for them

    KoCriticalSection* lifecycleLock;  // Start and Stop, one at a time
    KoString* name;
    KoString* workingDirectory;
    KoCriticalSection* taskLock;  // guards: task, tasks and the task records (one run at a time)
    KoString* task;
    // False while the held list failed to be recorded: the next download records it again,
    // the same list included.
    bool taskRecorded = true;
    KoTask* taskValueUpdate;
    KoTask* taskValueCommit;
    KoTask* taskUpdateTask;
    KoCriticalSection* scriptLock;  // guards: scriptEngine
    KoScriptEngine* scriptEngine;
    KivraTransportEngine* transportEngine = nullptr;
    KivraModuleAPI* webAPI = nullptr;
    KoInt64 baud;
    KoInt32 webPort = -1;  // -1: from the name
    KoInt32 enginePort = -1;
    KoUInt8 connectAtStart;
    KoUInt8 online;
    std::atomic<KoUInt8> checksum{1};
    std::atomic<KoUInt8> reportEnabled{1};
    std::atomic<KoUInt8> errorState{0};
    std::atomic<KoInt64> errorCount{0};
    std::atomic<KoInt64> state{KivraModuleState::Created};
    std::atomic<KoInt64> startTime{0};
    std::atomic<KoInt64> aliveTime{0};
    std::atomic<bool> consoleRunning{false};
    std::atomic<bool> stopping{false};  // set by Stop: ends the console, pauses and searches
    kivra::StopSignal* stopSignal;
    kivra::ModuleMethods* methods;    // the twelve remote methods, added to each engine
    kivra::RemotePeers* remotePeers;  // takes no other lock
    const KoInt64 process;            // the one that made the module
};
