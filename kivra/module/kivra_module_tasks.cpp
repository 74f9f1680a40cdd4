// The control-panel task list (download, apply, outcome and status posts) and the monthly
// task records with the moves of damaged and outdated database files.

#include <algorithm>
#include <utility>
#include <vector>

#include "kivra/module/kivra_control_panel_internal.h"
#include "kivra/module/kivra_failure_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_module.h"
#include "kivra/module/kivra_month_file_internal.h"
#include "kivra/module/kivra_report.h"
#include "kivra/module/kivra_task_list_internal.h"
#include "kivra/module/ko_api_result.h"
#include "kivra/module/ko_http_web_task.h"
#include "korva/core/ko_collection.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_node_ld.h"
#include "korva/db/ko_node_pd.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_path.h"
#include "korva/services/ko_task_scheduler.h"

using kivra::Failure;
using kivra::StringHold;

namespace {

constexpr const char* Class = "KivraModule";
constexpr const KoWChar* TaskTable = u"TaskRecord";
constexpr kivra::MonthField TaskFields[] = {{u"TIMESTAMP", KoDataType::TIMESTAMP},
                                            {u"TASK", KoDataType::TEXTUTF16LE},
                                            {u"SN", KoDataType::TEXTUTF16LE}};
// A damaged file keeps the newest list of each device in the new one.
constexpr kivra::MonthTable TaskRecords{TaskTable, TaskFields, u"SN"};
// Below this many free bytes the archive of outdated files is trimmed.
constexpr KoUInt64 LowDiskBytes = 100000000;
constexpr KoInt64 NotRunning = 256;  // the refusal of a module that does not run here

bool Blank(KoString* text) { return KoString::IsNullOrWhiteSpace(text); }

// One control-panel request with the agent, time-out and tries every call uses, ended by the
// module's stop.
struct ControlPanelCall {
    KoHttpWebTask web{false};
    explicit ControlPanelCall(KivraModule* module) {
        kivra::PrepareCall(web, kivra::ModuleCalls::Stop(module));
    }
};

// A deep copy of a posted object (the tree copy; JSON null for none).
KoJsonValue* CopyOf(KoJsonObject* object) {
    KoJsonValue* copy = object ? KoJsonFactory::Clone(object) : nullptr;
    return copy ? copy : KoJsonFactory::CreateNull();
}

void SetText(KoDataRow* row, KoInt64 column, KoString* text) {
    kivra::Hold<KoData> bytes(KoEncoding::GetData(KoEncodingType::UTF16LE, text));
    row->SetElement(column, bytes.get());
}

}  // namespace

// The task list

void KivraModule::UpdateTask() {
    // The task lock may have been held by a parent thread at the fork.
    if (Inherited()) throw KoExceptionFactory::CreateTaskException(NotRunning);
    korva::Traced(Class, "UpdateTask", [&] {
        KoString url, serial;
        CopyApiTarget(&url, &serial);
        if (Blank(&url) || Blank(&serial)) return;
        StringHold received(KoStringFactory::CreateString());
        KoException* error = nullptr;
        try {
            ControlPanelCall call(this);
            StringHold target(kivra::ControlPanelUrl(&url, u"DownloadDeviceCommand", &serial));
            Alive();
            KoString* reply = kivra::ControlPanelRequest(call.web, target.get(), u"GET", nullptr);
            Alive();
            KoApiResult result(reply);
            if (result.GetErrorNo()->Equals(u"0")) {
                // The reader has decoded every escape already: the data is the list's text.
                KoString* data = result.GetData();
                if (!Blank(data) && !data->Equals(u"null", true)) received->Set(data);
                SetError(nullptr);
            } else {
                ReporterText(result.GetMessage());
                error = Failure(result.GetMessage());
            }
        } catch (KoException* e) {
            Alive();
            ReporterException(e);
            error = kivra::Coded(e);
        }

        // One run at a time from here on: the list, its record and its tasks.
        KoLockGuard guard(taskLock);
        // A failed download keeps the list held and applies it once more.
        if (error) {
            try {
                ExecTask();
            } catch (KoException* e) {
                ReporterException(e);
                kivra::Drop(e);
            }
            throw error;
        }

        KoException* notRecorded = nullptr;
        if (!received->Equals(task) || !taskRecorded) {
            task->Set(received.get());
            taskRecorded = false;
            try {
                RecordTask(task);
                taskRecorded = true;
            } catch (KoException* e) {
                notRecorded = kivra::Coded(e);
                ReporterException(notRecorded);
            }
        }
        try {
            ExecTask();
        } catch (KoException* e) {
            kivra::Drop(notRecorded);
            e = kivra::Coded(e);
            ReporterException(e);
            throw e;
        }
        if (notRecorded) throw notRecorded;
    });
}

void KivraModule::ExecTask() {
    KoLockGuard guard(taskLock);
    if (Blank(task)) {
        ClearTask();
        return;
    }
    KoException* held = nullptr;
    try {
        kivra::TaskList list(task);
        if (KoJsonObject* command = list.Command()) {
            try {
                UpdateCommand(command);
            } catch (KoException* e) {
                held = e;
            }
        }
        if (!held) {
            ClearTask();
            if (!list.Elements())
                held = Failure(u"Invalid device command, attr TaskList not exists.",
                               KoExceptionCode::WrongFormat);
        }
        if (!held) {
            list.Walk(
                [&](KoJsonObject* element) {
                    try {
                        if (KoTask* made = CreateTask(element)) {
                            tasks->Push(reinterpret_cast<KoUInt64>(made));
                            scheduler->AddTask(made);
                        }
                        return true;
                    } catch (KoException* e) {
                        held = e;  // the tasks made before it stay scheduled
                        return false;
                    }
                },
                [&](KoInt64 index) {
                    KoString text(u"Invalid device command, TaskList[");
                    text.Append(index);
                    text.Append(u"] is not an object.");
                    ReporterText(&text);
                });
        }
    } catch (KoException* e) {
        kivra::Drop(held);
        throw kivra::Coded(e);
    }
    if (held) throw kivra::Coded(held);
}

void KivraModule::UpdateCommand(KoJsonObject*) {}

KoTask* KivraModule::CreateTask(KoJsonObject*) { return nullptr; }

void KivraModule::ClearTask() {
    if (tasks->Count() != 0) throw Failure(u"KivraModule::ClearTask not override");
}

// Posts

void KivraModule::TaskReport(KoJsonObject* command, KoJsonObject* response, KoUInt8 success) {
    KoString url, serial;
    CopyApiTarget(&url, &serial);
    if (Blank(&url) || Blank(&serial)) return;
    try {
        ControlPanelCall call(this);
        KoString outcome(success ? u"True" : u"False");
        StringHold target(
            kivra::ControlPanelUrl(&url, u"CommandResponse", &serial, {{u"SUCCESS", &outcome}}));
        StringHold body;
        {
            kivra::JsonObjectHold message(KoJsonFactory::CreateObject());
            message->SetAttr(u"Command", CopyOf(command));
            message->SetAttr(u"Response", CopyOf(response));
            body.reset(KoJsonFactory::SerializeObject(message.get()));
        }
        Alive();
        KoString* reply = kivra::ControlPanelRequest(call.web, target.get(), u"POST", body.get());
        Alive();
        KoApiResult result(reply);
        if (!result.GetErrorNo()->Equals(u"0")) ReporterText(result.GetMessage());
    } catch (KoException* e) {
        ReporterException(e);
        kivra::Drop(e);
    }
}

void KivraModule::ReportStatus() {
    KoString url, serial;
    CopyApiTarget(&url, &serial);
    if (Blank(&url) || Blank(&serial)) return;
    {
        KoLockGuard locked(moduleLock);
        if (!webAPI) return;
    }
    try {
        ControlPanelCall call(this);
        StringHold target(kivra::ControlPanelUrl(&url, u"CommitDeviceStatus", &serial));
        StringHold body(GetStatusText());
        Alive();
        KoString* reply = kivra::ControlPanelRequest(call.web, target.get(), u"POST", body.get());
        Alive();
        KoApiResult result(reply);
        if (!result.GetErrorNo()->Equals(u"0")) Report(result.GetMessage(), 0);
    } catch (KoException* e) {
        Report(e);
        kivra::Drop(e);
    }
}

// Task records

void KivraModule::GetCurrentMonthFileName(KoString* out) {
    kivra::AppendMonthName(out, KoEnvironment::GetCurrentTimestamp());
}

void KivraModule::RecordTask(KoString* text) {
    if (Inherited()) throw KoExceptionFactory::CreateTaskException(NotRunning);
    KoLockGuard guard(taskLock);
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    StringHold path(KoStringFactory::CreateString(workingDirectory));
    path->Append(u"/TASK");
    kivra::MakeDirectory(path);
    path->Append(u"/");
    kivra::AppendMonthName(path, now);

    KoDataTable rows;
    rows.Columns->Add(u"TIMESTAMP", KoDataType::TIMESTAMP);
    rows.Columns->Add(u"TASK", KoDataType::TEXTUTF16LE);
    rows.Columns->Add(u"SN", KoDataType::TEXTUTF16LE);
    KoDataRow* row = rows.Rows->NewRow();
    KoData stamp(8);
    stamp.SetValueInt64(0, now);
    row->SetElement(0, &stamp);
    SetText(row, 1, text);
    KoString serial;
    CopyApiTarget(nullptr, &serial);
    SetText(row, 2, &serial);
    kivra::AppendRow(path, TaskRecords, &rows, [&](KoString* from, KoString* to) {
        kivra::ModuleCalls::SayMovedAside(this, from, to);
    });
}

namespace {

// The newest record of serial in an open "TaskRecord" table, from the last record back.
// damaged is set for a table without the three fields or with an entry that fails its
// check; a record that cannot be read is reported and passed over.
template <class Reporter, class Alive>
bool FindNewest(kivra::MonthFile& file, KoString* path, KoString* serial, KoString* out,
                bool& damaged, Reporter&& report, Alive&& alive) {
    KoDbTable* table = file.Table();
    KoInt64 snField = table->GetFieldIndex(u"SN");
    KoInt64 taskField = table->GetFieldIndex(u"TASK");
    if (snField == 0 || table->GetFieldIndex(u"TIMESTAMP") == 0 || taskField == 0) {
        report(u"Invalid field.", nullptr);
        damaged = true;
        return false;
    }
    // The ends the table names, read at one moment: a row that another module links in
    // meanwhile goes after the last, and every row between them is whole.
    KoInt64 first = 0, last = 0;
    {
        kivra::MonthFolderLock making(path);
        first = table->DataGetFirst();
        last = table->DataGetLast();
    }
    KoInt64 met = 0;  // the last record met
    for (KoInt64 row = last; row != 0; row = table->DataGetPrev(row)) {
        met = row;
        if (!KoNodePD::Check(file.Channel(), row)) {
            report(u"Invalid PD.", nullptr);
            damaged = true;
            return false;
        }
        if (!KoNodeLD::Check(file.Channel(), KoNodePD::GetLD(file.Channel(), row))) continue;
        try {
            StringHold sn(table->DataGetValueString(row, snField));
            if (sn->Equals(serial)) {
                StringHold text(table->DataGetValueString(row, taskField));
                out->Set(text.get());
                return true;
            }
        } catch (KoException* e) {
            report(nullptr, e);
            kivra::Drop(e);
        }
        alive();
    }
    // A start short of the first record the table names is a link that leads nowhere: the
    // records before it go with the file's carry.
    if (met != first) {
        report(u"Invalid PD.", nullptr);
        damaged = true;
    }
    return false;
}

}  // namespace

KoUInt8 KivraModule::GetLastRecordTask(KoString* out) {
    if (Inherited()) return 0;
    KoLockGuard guard(taskLock);
    StringHold dir(KoStringFactory::CreateString(workingDirectory));
    dir->Append(u"/TASK");
    if (!KoFileDirectory::Exists(dir.get())) return 0;
    KoException* held = nullptr;  // the last failure; earlier ones are reported
    auto hold = [&](KoException* e) {
        if (held) {
            ReporterException(held);
            kivra::Drop(held);
        }
        held = e;
    };
    // A replace that a kill cut off puts its new file in place before the files are listed.
    try {
        kivra::FinishReplaces(dir, TaskRecords, [&](KoString* from, KoString* to) {
            kivra::ModuleCalls::SayMovedAside(this, from, to);
        });
    } catch (KoException* e) {
        hold(e);
    }
    korva::SplitHold files(KoFileDirectory::GetFiles(dir, true, false));
    // Month files by their number, newest first; other names are not month files.
    std::vector<std::pair<KoInt64, KoInt64>> months;
    for (KoInt64 i = 0; i < files->Count(); i++) {
        StringHold name(KoPath::GetName(files->GetElement(i)));
        KoInt64 number = 0;
        if (KoConvert::TryStringToInt64(name.get(), &number)) months.emplace_back(number, i);
    }
    std::sort(months.begin(), months.end(), std::greater<>());

    KoString serial;
    CopyApiTarget(nullptr, &serial);
    bool found = false;
    auto report = [&](const KoWChar* text, KoException* e) {
        if (text) ReporterText(text);
        if (e) ReporterException(e);
    };
    // A damaged file is replaced by one with its newest readable lists, searched in turn.
    bool replaced = false;
    for (std::size_t m = 0; m < months.size(); m += replaced ? 0 : 1) {
        KoString* path = files->GetElement(months[m].second);
        bool again = replaced;
        replaced = false;
        kivra::MonthFile file;
        KoException* failure = nullptr;
        kivra::MonthFileState state = file.Open(path, TaskTable, &failure);
        bool damaged = state == kivra::MonthFileState::Damaged;
        if (state == kivra::MonthFileState::Unavailable) hold(failure);
        if (state == kivra::MonthFileState::Ready) {
            try {
                found = FindNewest(file, path, &serial, out, damaged, report, [&] { Alive(); });
            } catch (KoException* e) {
                // Damage met on the way is damage as much as that met at the open.
                if (file.Damaged(e)) {
                    damaged = true;
                    kivra::Drop(e);
                } else {
                    hold(e);
                }
            }
        }
        try {
            file.Close();
        } catch (KoException* e) {
            hold(e);
        }
        if (damaged) {
            try {
                replaced =
                    kivra::ModuleCalls::ReplaceDamaged(this, file, path, TaskRecords) && !again;
            } catch (KoException* e) {
                hold(e);
            }
        }
        if (found) break;
    }
    if (held) throw kivra::Coded(held);
    return found ? 1 : 0;
}

// Moving files aside

void KivraModule::InvalidFileStruct(KoString* path) {
    KoString movedTo;
    korva::Traced(Class, "InvalidFileStruct",
                  [&] { kivra::MoveAside(path, kivra::DamagedDirectory, &movedTo); });
    kivra::ModuleCalls::SayMovedAside(this, path, &movedTo);
}

bool kivra::ModuleCalls::ReplaceDamaged(KivraModule* module, MonthFile& file, KoString* path,
                                        const MonthTable& table,
                                        const std::vector<KoInt64>& leftOut) {
    KoString movedTo;
    bool made = false;
    try {
        korva::Traced(Class, "InvalidFileStruct",
                      [&] { made = file.ReplaceFound(path, table, leftOut, &movedTo); });
    } catch (KoException*) {
        if (movedTo.GetLength() > 0) SayMovedAside(module, path, &movedTo);
        throw;
    }
    if (movedTo.GetLength() > 0) SayMovedAside(module, path, &movedTo);
    return made;
}

void kivra::ModuleCalls::SayMovedAside(KivraModule* module, KoString* path, KoString* movedTo) {
    KoString text(u"Damaged file moved aside: ");
    text.Append(path);
    text.Append(u" to ");
    text.Append(movedTo);
    module->ReporterText(&text);
}

void KivraModule::NormalFileStruct(KoString* path) {
    korva::Traced(Class, "NormalFileStruct", [&] {
        KoString month;
        GetCurrentMonthFileName(&month);
        StringHold name(KoPath::GetName(path));
        if (!name->Equals(&month)) kivra::MoveAside(path, kivra::OutdatedDirectory);
        kivra::TrimOldest(kivra::OutdatedDirectory, LowDiskBytes);
    });
}
