#include "kivra/module/kivra_sensor.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivra/module/kivra_control_panel_internal.h"
#include "kivra/module/kivra_failure_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_month_file_internal.h"
#include "kivra/module/kivra_param_queue_internal.h"
#include "kivra/module/ko_api_result.h"
#include "kivra/module/ko_http_web_task.h"
#include "kivra/module/ko_value_collection.h"
#include "korva/core/ko_convert.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_table.h"
#include "korva/core/ko_data_type.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_object_collection.h"
#include "korva/db/ko_channel.h"
#include "korva/db/ko_db_table.h"
#include "korva/db/ko_node_pd.h"
#include "korva/db/ko_table.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_path.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_process_internal.h"

using kivra::Failure;
using kivra::StringHold;

namespace {

constexpr const KoWChar* ParamTable = u"ParamRecord";
constexpr kivra::MonthField ParamColumns[] = {{u"TIMESTAMP", KoDataType::TIMESTAMP},
                                              {u"TYPE", KoDataType::INT64},
                                              {u"VALUE", KoDataType::DOUBLE},
                                              {u"SN", KoDataType::TEXTUTF16LE}};
// A damaged queue file hands every record it still reads to the new one.
constexpr kivra::MonthTable ParamRecords{ParamTable, ParamColumns};
constexpr KoInt64 SensorUpdateTaskInterval = 86400000;

// The refusals after which a parameter is dropped: trying again cannot help.
constexpr const KoWChar* FinalRefusals[] = {u"Invalid timestamp", u"Unbind serial number",
                                            u"Invalid serial number", u"Bad Request"};

bool Blank(KoString* text) { return KoString::IsNullOrWhiteSpace(text); }

std::u16string Key(KoString* path) {
    return std::u16string(path->GetPointer(), static_cast<std::size_t>(path->GetLength()));
}

// "Type=..., Value=..., Timestamp=..." of a parameter, for the reports about it.
void Describe(KoString* text, KoUInt64 type, double value, KoInt64 timestamp) {
    text->Append(u" Type=");
    text->Append(type);
    text->Append(u", Value=");
    text->Append(value);
    text->Append(u", Timestamp=");
    text->Append(timestamp);
}

// One queued record as stored.
struct StoredParam {
    KoInt64 type = 0;
    double value = 0;
    KoInt64 stamp = 0;
    KoString sn;
};

struct ParamFields {
    KoInt64 type, sn, stamp, value;
};

KoInt64 ReadInt64(KoDbTable* table, KoInt64 row, KoInt64 field, bool& ok) {
    kivra::Hold<KoData> data(table->DataGetValue(row, field));
    if (data->GetSize() != 8) ok = false;
    return ok ? data->GetValueInt64(0) : 0;
}

// False for a record whose values are missing, of the wrong size, or not sendable.
bool ReadStored(KoDbTable* table, KoInt64 row, const ParamFields& f, StoredParam& out) {
    bool ok = true;
    out.type = ReadInt64(table, row, f.type, ok);
    out.stamp = ReadInt64(table, row, f.stamp, ok);
    KoInt64 bits = ReadInt64(table, row, f.value, ok);
    if (!ok) return false;
    out.value = std::bit_cast<double>(bits);
    kivra::Hold<KoData> sn(table->DataGetValue(row, f.sn));
    out.sn.Clear();
    KoEncoding::GetString(KoEncodingType::UTF16LE, sn.get(), &out.sn);
    return kivra::Sendable(out.value);
}

KoString* ParamDirectory(KivraModule& module) {
    KoString* dir = KoStringFactory::CreateString(module.GetSeries());
    dir->Append(u".DIR/PARAM");
    return dir;
}

// The queues of this process by folder (IdentifyFolder), each with its users: the uses under
// way, and the sensors whose last use it served, which keep what it knows of its records
// (those passed over) for their next use. A child made by fork makes a registry of its own at
// its first use: a parent thread may have held this one's lock, or a queue's, at the fork.
// What the child inherited is left as it is.
struct QueueRegistry {
    explicit QueueRegistry(KoInt64 process) : process(process) {}
    const KoInt64 process;
    struct Use {
        std::unique_ptr<kivra::ParamQueue> queue;
        KoInt64 users;
    };
    // guards: queues, and each sensor's queue of its last use. A leaf: held for the map's work
    // only.
    std::mutex lock;
    std::map<kivra::FolderId, Use> queues;
};
std::atomic<QueueRegistry*> queueRegistry{nullptr};

QueueRegistry& Registry() { return korva::OfThisProcess(queueRegistry); }

// Under the registry's lock: one user fewer for queue, which its last user takes out into
// last, to be freed once the lock is released.
void Leave(QueueRegistry& r, kivra::ParamQueue* queue, std::unique_ptr<kivra::ParamQueue>& last) {
    for (auto it = r.queues.begin(); it != r.queues.end(); ++it) {
        if (it->second.queue.get() != queue) continue;
        if (--it->second.users == 0) {
            last = std::move(it->second.queue);
            r.queues.erase(it);
        }
        return;
    }
}

// A use of queue given back, and queue cleared. A sensor that never queued or sent takes no
// lock at its end.
void LeaveQueue(kivra::ParamQueue*& queue) {
    if (!queue) return;
    std::unique_ptr<kivra::ParamQueue> last;
    QueueRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.lock);
    Leave(r, queue, last);
    queue = nullptr;
}

// The queue of the folder that holds a sensor's queue files now, taken at each use, held for
// the use: after another current directory, a link changed or a move, a sensor shares the
// queue of the folder it reaches then with every sensor that reaches it. slot is the sensor's
// queue of its last use, of which it stays a user until the next use or its end.
class QueueUse {
public:
    QueueUse(kivra::ParamQueue*& slot, KoString* folder)
        : entered{Enter(slot, folder)}, hold(entered.queue->lock) {}
    QueueUse(const QueueUse&) = delete;
    QueueUse& operator=(const QueueUse&) = delete;
    kivra::ParamQueue& Queue() { return *entered.queue; }

private:
    static kivra::ParamQueue* Enter(kivra::ParamQueue*& slot, KoString* folder) {
        kivra::FolderId id = kivra::IdentifyFolder(std::u16string_view(
            folder->GetPointer(), static_cast<std::size_t>(folder->GetLength())));
        std::unique_ptr<kivra::ParamQueue> last;
        QueueRegistry& r = Registry();
        std::lock_guard<std::mutex> hold(r.lock);
        auto found = r.queues.find(id);
        if (found == r.queues.end())
            found = r.queues
                        .emplace(std::move(id),
                                 QueueRegistry::Use{std::make_unique<kivra::ParamQueue>(), 0})
                        .first;
        kivra::ParamQueue* queue = found->second.queue.get();
        found->second.users++;
        if (slot != queue) {
            found->second.users++;
            if (slot) Leave(r, slot, last);
            slot = queue;
        }
        return queue;
    }
    // Given back once the queue's lock is released.
    struct Entered {
        kivra::ParamQueue* queue;
        ~Entered() { LeaveQueue(queue); }
    } entered;
    KoLockGuard<KoCriticalSection> hold;
};

}  // namespace

bool kivra::Sendable(double value) {
    constexpr double Limit = 9223372036854775808.0;  // 2^63
    return std::isfinite(value) && std::fabs(value) < Limit;
}

kivra::ParamOutcome kivra::ExchangeParam(KoUInt64 type, double value, KoInt64 timestamp,
                                         KoString* apiUrl, KoString* sn, KoHttpStop* stop,
                                         KoException** failure) {
    *failure = nullptr;
    try {
        KoHttpWebTask web(false);
        PrepareCall(web, stop);
        StringHold typeText(KoConvert::UInt64ToString(type));
        StringHold valueText(KoConvert::DoubleToString(value, 6));
        StringHold stampText(KoConvert::Int64ToString(timestamp));
        StringHold url(ControlPanelUrl(apiUrl, u"CommitEnvironmentParam", sn,
                                       {{u"Type", typeText.get()},
                                        {u"Value", valueText.get()},
                                        {u"Timestamp", stampText.get()}}));
        KoString* reply = ControlPanelRequest(web, url.get(), u"GET", nullptr);
        KoApiResult result(reply);
        if (result.GetErrorNo()->Equals(u"0")) return ParamOutcome::Done;
        for (const KoWChar* final : FinalRefusals)
            if (result.GetMessage()->Equals(final, true)) return ParamOutcome::Done;
        *failure = Failure(result.GetMessage());
        return ParamOutcome::Refused;
    } catch (KoException* e) {
        *failure = Coded(e);
        return ParamOutcome::Failed;
    }
}

// Construction

KivraSensor::KivraSensor(const KoWChar* name, KoInt64 baud)
    : KivraModule(name, baud), queue(nullptr) {
    SetUpdateTaskInterval(SensorUpdateTaskInterval);
}

KivraSensor::KivraSensor(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online)
    : KivraModule(name, connectAtStart, baud, online), queue(nullptr) {
    SetUpdateTaskInterval(SensorUpdateTaskInterval);
}

KivraSensor::~KivraSensor() {
    // A forked child's copy: a parent task may have been walking the queue, which is left,
    // with its use, in the parent's registry.
    if (Inherited()) return;
    // No task of this sensor may still walk the queue once it has left it.
    KivraModule::Stop();
    LeaveQueue(queue);
}

// Committing

void KivraSensor::ReportParam(KoUInt64 type, double value, KoInt64 timestamp, KoString* apiUrl,
                              KoString* sn) {
    if (!kivra::Sendable(value)) {
        KoString text(u"Parameter value cannot be sent:");
        Describe(&text, type, value, timestamp);
        throw Failure(&text, KoExceptionCode::ArgumentOutOfRange);
    }
    if (Blank(apiUrl) || Blank(sn))
        throw Failure(u"No API URL or serial number", KoExceptionCode::ArgumentOutOfRange);
    KoException* failure = nullptr;
    if (kivra::ExchangeParam(type, value, timestamp, apiUrl, sn, nullptr, &failure) !=
        kivra::ParamOutcome::Done)
        throw failure;
}

void KivraSensor::ReportParam(KoUInt64 type, double value) {
    // Measured now: every attempt and the queued record carry this stamp.
    KoInt64 stamp = KoEnvironment::GetCurrentTimestamp();
    // A forked child's copy: a parent thread may hold the queue's lock or be in its file.
    if (Inherited()) {
        KoString text(u"Parameter not queued:");
        Describe(&text, type, value, stamp);
        text.Append(u": the sensor does not run in this process");
        throw Failure(&text);
    }
    Alive();
    if (!kivra::Sendable(value)) {
        KoString text(u"Parameter value cannot be sent:");
        Describe(&text, type, value, stamp);
        Report(&text, 0);
        return;
    }
    KoString url, serial;
    CopyApiTarget(&url, &serial);
    KoException* last = nullptr;
    bool delivered = false;
    // Without a control panel to call there is nothing to try: the parameter waits.
    for (KoInt32 i = 0; i < Attempts && !Blank(&url) && !Blank(&serial); i++) {
        Alive();
        if (kivra::ExchangeParam(type, value, stamp, &url, &serial, kivra::ModuleCalls::Stop(this),
                                 &last) == kivra::ParamOutcome::Done) {
            delivered = true;
            break;
        }
        // At the stop or the abort this failure is the last one.
        if (!kivra::ModuleCalls::Pause(this, RetryPauseMs)) break;
        if (i + 1 < Attempts) kivra::Drop(last);
    }
    if (!delivered) {
        Alive();
        try {
            RecordParam(type, value, stamp);
        } catch (KoException* e) {
            if (last) Report(last);
            kivra::Drop(last);
            e = kivra::Coded(e);
            KoString text(u"Parameter not queued:");
            Describe(&text, type, value, stamp);
            text.Append(u": ");
            text.Append(e->GetMsg());
            Report(&text, 0);
            throw e;
        }
        if (last) Report(last);
        kivra::Drop(last);
        return;
    }
    try {
        ReportRecordParam();
    } catch (KoException* e) {
        Report(e);
        kivra::Drop(e);
    }
}

// The queue

namespace {

// Whether the queue file at path is this month's.
bool InThisMonth(KoString* path) {
    KoString month;
    kivra::AppendMonthName(&month, KoEnvironment::GetCurrentTimestamp());
    StringHold name(KoPath::GetName(path));
    return name->Equals(&month);
}

// Closes file, handing out what the close throws.
KoException* Closed(kivra::MonthFile& file) {
    try {
        file.Close();
        return nullptr;
    } catch (KoException* e) {
        return kivra::Coded(e);
    }
}

// Says a queue file moved aside: the records it still read are new ones in the new file.
kivra::MovedAsideFn MovedQueueFile(KivraModule* sensor, kivra::ParamQueue* queue) {
    return [sensor, queue](KoString* from, KoString* to) {
        queue->Forget(Key(from));
        kivra::ModuleCalls::SayMovedAside(sensor, from, to);
    };
}

// One walk over one open queue file: each record is sent and removed, from the first on;
// records passed over stay where they are and the walk goes on behind them.
class QueueWalk {
public:
    QueueWalk(KivraSensor& sensor, kivra::ParamQueue& queue, kivra::MonthFile& file, KoString* path,
              KoString* apiUrl, KoException*& pending)
        : sensor(sensor),
          queue(queue),
          file(file),
          path(path),
          key(Key(path)),
          apiUrl(apiUrl),
          pending(pending),
          folder(path) {}

    // Records sent (or refused for good): done with, whatever becomes of their file and of
    // their removal.
    std::vector<KoInt64> sent;
    // Whether a record the walk passed over could still be sent (one refused again and
    // again, not one that cannot be read): its file is not done with.
    bool leftToSend = false;
    // The last record left in the file (0: none): at the walk's end, the last it held.
    KoInt64 kept = 0;

    // True when the file was found damaged.
    bool Run() {
        KoDbTable* table = file.Table();
        ParamFields f{table->GetFieldIndex(u"TYPE"), table->GetFieldIndex(u"SN"),
                      table->GetFieldIndex(u"TIMESTAMP"), table->GetFieldIndex(u"VALUE")};
        if (f.type == 0 || f.sn == 0 || f.stamp == 0 || f.value == 0) {
            Say(u"Invalid field, drop database.");
            return true;
        }
        for (;;) {
            KoInt64 row = 0;
            StoredParam p;
            KoException* unread = nullptr;
            Met met = Next(kept, f, row, p, unread);
            if (unread) {
                sensor.Report(unread);
                kivra::Drop(unread);
            }
            if (met == Met::End) return false;
            if (met == Met::CutShort || met == Met::BadEntry) {
                Say(u"Invalid PD, drop database.");
                return true;
            }
            if (met == Met::BadData) {
                Say(u"Invalid data, drop data.");
                if (!Remove(row)) return damagedOnRemoval;
                continue;
            }
            bool readable = met == Met::Readable;
            auto mark = queue.passedOver.find({key, row});
            // Another record at the place of one passed over in a file made anew.
            if (mark != queue.passedOver.end() && readable && mark->second.stamp != p.stamp) {
                queue.passedOver.erase(mark);
                mark = queue.passedOver.end();
            }
            if (mark != queue.passedOver.end() &&
                mark->second.count >= KivraSensor::RefusalsBeforePassingOver) {
                leftToSend = leftToSend || readable;
                kept = row;
                continue;
            }
            if (!readable) {
                KoString text(u"Unreadable parameter record, left in the queue: ");
                text.Append(path);
                text.Append(u" record ");
                text.Append(row);
                sensor.Report(&text, 0);
                queue.passedOver[{key, row}] = {0, KivraSensor::RefusalsBeforePassingOver};
                kept = row;
                continue;
            }
            // A failure of an earlier file is told first; this record comes next pass.
            if (pending) {
                sensor.Report(pending);
                kivra::Drop(pending);
                continue;
            }
            sensor.Alive();
            KoException* failure = nullptr;
            kivra::ParamOutcome outcome =
                kivra::ExchangeParam(static_cast<KoUInt64>(p.type), p.value, p.stamp, apiUrl, &p.sn,
                                     kivra::ModuleCalls::Stop(&sensor), &failure);
            sensor.Alive();
            if (outcome == kivra::ParamOutcome::Done) {
                queue.passedOver.erase({key, row});
                sent.push_back(row);
                if (!Remove(row)) return damagedOnRemoval;
                continue;
            }
            if (outcome == kivra::ParamOutcome::Refused) {
                kivra::ParamQueue::Mark& m = queue.passedOver[{key, row}];
                m.stamp = p.stamp;
                if (++m.count >= KivraSensor::RefusalsBeforePassingOver) {
                    leftToSend = true;
                    KoString text(u"Parameter refused again, left in the queue:");
                    Describe(&text, static_cast<KoUInt64>(p.type), p.value, p.stamp);
                    text.Append(u": ");
                    text.Append(failure->GetMsg());
                    sensor.Report(&text, 0);
                    kivra::Drop(failure);
                    kept = row;
                    continue;
                }
            }
            pending = failure;
            return false;
        }
    }

private:
    enum class Met {
        End,         // no record after kept, the last the table names
        CutShort,    // no record after kept, short of the last the table names: a link that
                     // leads nowhere, and the records behind it go with the file's carry
        BadEntry,    // a record whose entry fails its check
        BadData,     // a record whose data fails its check
        Unreadable,  // a record whose values do not read, or cannot be sent
        Readable,
    };

    // The record after kept (the first when none) and its values, read under the folder's
    // lock: no module of the process links a row in or takes one out meanwhile, so an end
    // met is the end and a record met is whole. A failure to read the values is handed out.
    Met Next(KoInt64 kept, const ParamFields& f, KoInt64& row, StoredParam& p,
             KoException*& unread) {
        KoLockGuard making(&folder.Lock());
        KoDbTable* table = file.Table();
        row = kept ? table->DataGetNext(kept) : table->DataGetFirst();
        if (row == 0) return kept == table->DataGetLast() ? Met::End : Met::CutShort;
        if (!KoNodePD::Check(file.Channel(), row)) return Met::BadEntry;
        if (!kivra::RecordReads(file.Channel(), KoNodePD::GetLD(file.Channel(), row)))
            return Met::BadData;
        try {
            return ReadStored(table, row, f, p) ? Met::Readable : Met::Unreadable;
        } catch (KoException* e) {
            unread = e;
            return Met::Unreadable;
        }
    }

    void Say(const KoWChar* text) {
        KoString t(text);
        sensor.Report(&t, 0);
    }

    // False when the record could not be removed: the walk of this file ends rather than
    // take the same record again, with the failure pending, or with the file damaged when
    // the structure check finds it so (a refusal for lack of room is no damage).
    bool Remove(KoInt64 row) {
        bool removed = false;
        KoInt64 errors = file.Channel()->G_EN();
        try {
            KoLockGuard making(&folder.Lock());
            removed = file.Table()->DataRemove(row);
        } catch (KoException* e) {
            kivra::Drop(e);
        }
        if (removed) return true;
        Say(u"Delete PD failed.");
        damagedOnRemoval = !kivra::NoRoomSince(file.Channel(), errors) && file.Damaged(nullptr);
        if (!damagedOnRemoval) pending = Failure(u"Delete PD failed.");
        return false;
    }

    KivraSensor& sensor;
    kivra::ParamQueue& queue;
    kivra::MonthFile& file;
    bool damagedOnRemoval = false;
    KoString* path;
    std::u16string key;
    KoString* apiUrl;
    KoException*& pending;
    kivra::MonthFolder folder;
};

}  // namespace

void KivraSensor::RecordParam(KoUInt64 type, double value, KoInt64 timestamp) {
    StringHold path(ParamDirectory(*this));
    kivra::MakeDirectory(path);
    QueueUse use(queue, path);
    path->Append(u"/");
    kivra::AppendMonthName(path, timestamp);

    KoDataTable rows;
    rows.Columns->Add(u"TIMESTAMP", KoDataType::TIMESTAMP);
    rows.Columns->Add(u"TYPE", KoDataType::INT64);
    rows.Columns->Add(u"VALUE", KoDataType::DOUBLE);
    rows.Columns->Add(u"SN", KoDataType::TEXTUTF16LE);
    KoDataRow* row = rows.Rows->NewRow();
    KoData stamp(8), typeData(8), valueData(8);
    stamp.SetValueInt64(0, timestamp);
    typeData.SetValueInt64(0, static_cast<KoInt64>(type));
    valueData.SetValueDouble(0, value);
    row->SetElement(0, &stamp);
    row->SetElement(1, &typeData);
    row->SetElement(2, &valueData);
    KoString serial;
    CopyApiTarget(nullptr, &serial);
    kivra::Hold<KoData> sn(KoEncoding::GetData(KoEncodingType::UTF16LE, &serial));
    row->SetElement(3, sn.get());
    kivra::AppendRow(path, ParamRecords, &rows, MovedQueueFile(this, &use.Queue()));
}

void KivraSensor::ReportRecordParam() {
    StringHold dir(ParamDirectory(*this));
    if (!KoFileDirectory::Exists(dir.get())) return;
    QueueUse use(queue, dir);
    kivra::ParamQueue& shared = use.Queue();
    KoException* pending = nullptr;  // the last failure; one replaced is reported
    auto hold = [&](KoException* e) {
        if (pending) {
            Report(pending);
            kivra::Drop(pending);
        }
        pending = e;
    };
    // A replace that a kill cut off is finished before the files are listed.
    try {
        kivra::FinishReplaces(dir, ParamRecords, MovedQueueFile(this, &shared));
    } catch (KoException* e) {
        hold(kivra::Coded(e));
    }
    korva::SplitHold files(KoFileDirectory::GetFiles(dir, true, false));
    KoString url;
    CopyApiTarget(&url, nullptr);
    for (KoInt64 i = 0; i < files->Count(); i++) {
        KoString* path = files->GetElement(i);
        // The queue is the month files: a file another module or process is making has
        // another name until it is whole. One whose replace could not be finished is
        // damaged, and holds records sent already: what it reads goes out from its new file.
        StringHold name(KoPath::GetName(path));
        if (!kivra::IsMonthName(name) || kivra::ReplacePending(path)) continue;
        std::u16string key = Key(path);
        kivra::MonthFile file;
        KoException* failure = nullptr;
        kivra::MonthFileState state = file.Open(path, ParamTable, &failure);
        bool damaged = state == kivra::MonthFileState::Damaged;
        // Out of reach for now (held by another process, no permission, no descriptor
        // left): it stays where it is for a later walk.
        if (state == kivra::MonthFileState::Unavailable) {
            hold(failure);
            continue;
        }
        std::vector<KoInt64> sent;
        bool leftToSend = false;
        KoInt64 last = 0;
        if (state == kivra::MonthFileState::Ready) {
            QueueWalk walk(*this, shared, file, path, &url, pending);
            try {
                damaged = walk.Run();
            } catch (KoException* e) {
                // Damage met on the way is damage as much as that met at the open.
                if (file.Damaged(e)) {
                    damaged = true;
                    kivra::Drop(e);
                } else {
                    hold(kivra::Coded(e));
                }
            }
            sent = std::move(walk.sent);
            leftToSend = walk.leftToSend;
            last = walk.kept;
        }
        if (!damaged && !InThisMonth(path)) {
            // A file of an earlier month moves aside only when nothing left in it could still
            // be sent, and nothing was queued in it since the walk ended (another sensor of
            // the series may still queue there): checked, closed and moved under the folder's
            // lock, so that a parameter queued meanwhile waits and goes to a new file.
            KoException* failed = nullptr;
            {
                kivra::MonthFolderLock making(path);
                bool untouched = false;
                try {
                    untouched = file.Table() ? file.Table()->DataGetLast() == last
                                             : !KoTable::Exists(file.Channel(), ParamTable);
                } catch (KoException* e) {
                    failed = kivra::Coded(e);
                }
                if (KoException* e = Closed(file)) {
                    kivra::Drop(failed);
                    failed = e;
                }
                try {
                    if (!failed && !pending && !leftToSend && untouched) NormalFileStruct(path);
                } catch (KoException* e) {
                    failed = kivra::Coded(e);
                }
            }
            if (!KoFile::Exists(path)) shared.Forget(key);
            if (failed) hold(failed);
            continue;
        }
        // Removals that did not reach the disk leave their records to be sent again.
        if (KoException* failed = Closed(file)) hold(failed);
        try {
            if (damaged) {
                // What it still reads, but for what was sent (its removal may not have reached
                // the disk), stays queued in a new file.
                shared.Forget(key);
                kivra::ModuleCalls::ReplaceDamaged(this, file, path, ParamRecords, sent);
            } else if (!pending) {
                NormalFileStruct(path);  // this month's file stays; the archive is trimmed
            }
        } catch (KoException* e) {
            hold(kivra::Coded(e));
        }
    }
    if (pending) throw pending;
}

// Readings

void KivraSensor::Keep(KoValueCollection* values, double min, double max) {
    for (KoInt64 i = 0; i < values->Count();) {
        double v = values->GetElement(i);
        if (min > v || v > max)
            values->RemoveElement(i);
        else
            i++;
    }
}

double KivraSensor::GetValuation(KoValueCollection* values, double threshold) {
    KoValueCollection rest(*values);
    rest.RemoveByValue(rest.GetMax());
    if (rest.Count() > 0) rest.RemoveByValue(rest.GetMin());
    auto mean = [](KoValueCollection& of, KoInt64 from, KoInt64 to, auto take) {
        double sum = 0;
        KoInt64 n = 0;
        for (KoInt64 i = from; i < to; i++) {
            double v = of.GetElement(i);
            if (!take(v)) continue;
            sum += v;
            n++;
        }
        return sum / static_cast<double>(n);
    };
    auto all = [](double) { return true; };
    KoInt64 n = rest.Count();
    if (n == 0) return mean(*values, 0, values->Count(), all);
    if (n < 5) return mean(rest, 0, n, all);
    rest.MinToMax();
    KoInt64 third = n / 3;
    double median = rest.GetElement(n / 2);
    return mean(rest, third, 2 * third,
                [&](double v) { return std::fabs(v - median) < threshold; });
}
