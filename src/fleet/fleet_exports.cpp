#include "fleet/fleet_exports.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/records.h"
#include "fleet/fleet_dashboard.h"
#include "platform/gbk.h"
#include "records/call_report.h"

namespace callforge::fleet {

namespace {

// The numbers the boxes choose, as IsOutboundRowSelected chooses rows of the local list: every
// number with "全部"; else a settled number by its outcome, the three "connected" boxes only
// for "呼叫成功". N compares as a whole number of up to 32 bits.
constexpr char kNumbersCursor[] = R"SQL(
DECLARE export_rows NO SCROLL CURSOR FOR
SELECT number FROM callforge.numbers
WHERE campaign_id = $1
  AND ($2::boolean
       OR (state = 3 AND ((outcome = 4 AND ($3::boolean
                                             OR ($4::boolean AND keys <> '')
                                             OR ($5::boolean AND talk_seconds >= $6::bigint)))
                          OR (outcome = 5 AND $7::boolean)
                          OR (outcome = 6 AND $8::boolean))))
ORDER BY list_row)SQL";

// Every number of the campaign with what the report shows of it: the dial time as seconds since
// 1970 and the station's id for a settled number (a claim in progress is not its result); both
// are made into text here, the stations' names read once, so the server only reads the rows.
constexpr char kReportCursor[] = R"SQL(
DECLARE export_rows NO SCROLL CURSOR FOR
SELECT number, state, outcome, floor(extract(epoch FROM dialled_at))::bigint, talk_seconds, keys,
       port, CASE WHEN state = 3 THEN station_id END
FROM callforge.numbers
WHERE campaign_id = $1
ORDER BY list_row)SQL";

// The time of seconds since 1970, offset seconds east of UTC, as the report writes times.
std::string FormatEpoch(long long seconds, long offset) {
  const std::time_t t = static_cast<std::time_t>(seconds + offset);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char text[64];  // room for any year the fields can hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string ErrorOf(PGconn* conn, const PGresult* r) {
  return FirstLine(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
}

// Runs a DECLARE of the cursor export_rows in a read-only snapshot and hands each block the
// cursor fetches to block, until it is empty or block returns false. False when a statement
// failed (*why says why) or block stopped it; the transaction is over either way.
class Cursor {
 public:
  Cursor(PGconn* conn, const std::atomic<bool>* cancelled) : conn_(conn), cancelled_(cancelled) {}
  ~Cursor() {
    if (open_) PgResult(PQexec(conn_, "ROLLBACK"));
  }

  bool Declare(const char* declare, std::initializer_list<PgParam> params) {
    PgResult r(PQexec(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    if (!Ok(r.get())) return Failed(r.get());
    open_ = true;
    r = Exec(conn_, declare, params);
    return Ok(r.get()) || Failed(r.get());
  }

  // A statement in the cursor's snapshot; null on a failure (Why() then non-empty).
  PgResult Run(const char* sql, std::initializer_list<PgParam> params) {
    PgResult r = Exec(conn_, sql, params);
    if (Ok(r.get())) return r;
    Failed(r.get());
    return nullptr;
  }

  // The next block; null at the end or on a failure (Why() then non-empty).
  PgResult Next() {
    if (cancelled_ && *cancelled_) {
      why_ = "导出已取消。";
      return nullptr;
    }
    PgResult r =
        Exec(conn_, "FETCH FORWARD " + std::to_string(kExportFetchRows) + " FROM export_rows");
    if (!Ok(r.get())) {
      Failed(r.get());
      return nullptr;
    }
    if (PQntuples(r.get()) == 0) {
      Close();
      return nullptr;
    }
    return r;
  }

  // Ends the transaction; true when every block was read.
  bool Close() {
    if (open_) {
      open_ = false;
      PgResult r(PQexec(conn_, why_.empty() ? "COMMIT" : "ROLLBACK"));
      if (!Ok(r.get()) && why_.empty()) Failed(r.get());
    }
    return why_.empty();
  }

  const std::string& Why() const { return why_; }

 private:
  PgResult Exec(PGconn* c, const std::string& sql, std::initializer_list<PgParam> params = {}) {
    return fleet::Exec(c, sql.c_str(), params);
  }
  bool Failed(const PGresult* r) {
    why_ = ErrorOf(conn_, r);
    if (why_.empty()) why_ = "连接中断";
    return false;
  }

  PGconn* conn_;
  const std::atomic<bool>* cancelled_;
  bool open_ = false;
  std::string why_;
};

// The campaign is known, else why not.
bool CheckCampaign(FleetStore& store, int64_t campaign, std::string* failure) {
  if (!store.Connected()) {
    *failure = std::string(kCampaignExportFailed) + "未连接车队数据库。";
    return false;
  }
  if (store.FindCampaign(campaign)) return true;
  *failure = std::string(kCampaignExportFailed) +
             (store.Message().empty() ? "车队中没有任务 " + std::to_string(campaign) + "。"
                                      : store.Message());
  return false;
}

std::string ReadFailure(const Cursor& cursor) {
  return std::string(kCampaignExportFailed) + "车队数据库出错: " + cursor.Why();
}

}  // namespace

std::string ExportCampaignNumbers(FleetStore& store, int64_t campaign, const ExportChoice& choice,
                                  const std::string& path, const std::atomic<bool>* cancelled) {
  if (path.empty()) return kOpenFileFailedMessage;
  std::string failure;
  if (!CheckCampaign(store, campaign, &failure)) return failure;
  Cursor cursor(store.Conn(), cancelled);
  bool opened = true, written = true;
  const bool ok = WriteThroughNewFile(path, [&](const std::string& fresh) {
    std::FILE* file = std::fopen(fresh.c_str(), "wbe");
    if (!file) return opened = false;
    bool read =
        cursor.Declare(kNumbersCursor, {static_cast<long long>(campaign), choice.All,
                                        choice.Connected, choice.WithKeys, choice.TalkAtLeast,
                                        static_cast<unsigned long>(choice.Seconds), choice.Failed,
                                        choice.NoAnswer});
    std::string block;
    while (read && written) {
      PgResult rows = cursor.Next();
      if (!rows) break;
      block.clear();
      for (int i = 0; i < PQntuples(rows.get()); ++i) {
        block.append(PQgetvalue(rows.get(), i, 0), PQgetlength(rows.get(), i, 0));
        block += "\r\n";
      }
      written = std::fwrite(block.data(), 1, block.size(), file) == block.size();
    }
    read = read && cursor.Close();
    written = std::fclose(file) == 0 && written;
    return read && written;
  });
  if (ok) return {};
  if (!cursor.Why().empty()) return ReadFailure(cursor);
  return opened ? kWriteFileFailedMessage : kOpenFileFailedMessage;
}

std::string WriteCampaignReport(FleetStore& store, int64_t campaign, const std::string& path,
                                long utcOffsetSeconds, const std::atomic<bool>* cancelled) {
  std::string failure;
  if (!CheckCampaign(store, campaign, &failure)) return failure;
  PQsetClientEncoding(store.Conn(), "UTF8");  // the station names go to the file as UTF-8
  Cursor cursor(store.Conn(), cancelled);
  uint32_t byStatus[256] = {};
  CallReportRows report;
  report.Header = CallReportHeader();
  report.Header.push_back(kReportStationColumn);
  report.Rows = [&](const CallReportRows::Row& row) {
    if (!cursor.Declare(kReportCursor, {static_cast<long long>(campaign)})) return false;
    PgResult stations = cursor.Run("SELECT id, name FROM callforge.stations WHERE campaign_id = $1",
                                   {static_cast<long long>(campaign)});
    if (!stations) return false;
    std::unordered_map<long long, std::string> names;
    for (int i = 0; i < PQntuples(stations.get()); ++i)
      names[Int(stations.get(), i, 0)] = Text(stations.get(), i, 1);
    std::vector<std::string> cells(8);
    for (;;) {
      PgResult rows = cursor.Next();
      if (!rows) break;
      const PGresult* r = rows.get();
      for (int i = 0; i < PQntuples(r); ++i) {
        const long long state = Int(r, i, 1);
        // A number settled shows its outcome; one being dialled shows so; the rest are not
        // called yet, as in the local list.
        const uint8_t status = state == Settled    ? static_cast<uint8_t>(Int(r, i, 2))
                               : state == Dialling ? static_cast<uint8_t>(Dialing)
                                                   : static_cast<uint8_t>(NotCalled);
        const bool called = status != NotCalled;
        ++byStatus[status];
        const long long port = Int(r, i, 6);
        cells[0] = GbkToUtf8(Text(r, i, 0));
        cells[1] = CallStatusText(status);
        cells[2] =
            called && !PQgetisnull(r, i, 3) ? FormatEpoch(Int(r, i, 3), utcOffsetSeconds) : "";
        cells[3] = called ? std::to_string(Int(r, i, 4)) : "";
        cells[4] = Text(r, i, 5);
        cells[5].clear();
        cells[6] = port > 0 ? "COM" + std::to_string(port) : "";
        const auto station = PQgetisnull(r, i, 7) ? names.end() : names.find(Int(r, i, 7));
        cells[7] = station == names.end() ? std::string() : station->second;
        if (!row(cells)) return false;
      }
    }
    return cursor.Close();
  };
  report.Outcomes = [&] { return CountOutcomes(byStatus, true); };
  const char* written = WriteCallReportRows(report, path);
  if (!cursor.Why().empty()) return ReadFailure(cursor);
  return written ? written : "";
}

ExportTask::ExportTask(Work work, Done done)
    : thread_([this, work = std::move(work), done = std::move(done)] {
        const std::string failure = work(*this);
        OnCancel(nullptr);
        done(failure, cancelled_);
      }) {}

ExportTask::~ExportTask() {
  Cancel();
  thread_.join();
}

void ExportTask::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (interrupt_) interrupt_();
}

void ExportTask::OnCancel(std::function<void()> interrupt) {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupt_ = std::move(interrupt);
}

bool OpenForTask(FleetStore& store, const std::string& conninfo, ExportTask& task,
                 std::string* failure) {
  if (!store.Open(conninfo)) {
    *failure = store.Message();
    return false;
  }
  std::shared_ptr<PGcancel> cancel(PQgetCancel(store.Conn()), PQfreeCancel);
  if (cancel)
    task.OnCancel([cancel] {
      char error[256];
      PQcancel(cancel.get(), error, sizeof error);
    });
  return true;
}

CampaignExports FleetCampaignExports(const std::string& conninfo, int64_t campaign,
                                     long utcOffsetSeconds) {
  CampaignExports e;
  e.Campaign = campaign;
  e.Numbers = [conninfo, campaign](const ExportChoice& choice, const std::string& path) {
    return [conninfo, campaign, choice, path](ExportTask& task) -> std::string {
      FleetStore store;
      std::string failure;
      if (!OpenForTask(store, conninfo, task, &failure)) return kCampaignExportFailed + failure;
      if (task.Cancelled()) return {};
      failure = ExportCampaignNumbers(store, campaign, choice, path, &task.CancelledFlag());
      task.OnCancel(nullptr);
      return failure;
    };
  };
  e.Report = [conninfo, campaign, utcOffsetSeconds](const std::string& path) {
    return [conninfo, campaign, utcOffsetSeconds, path](ExportTask& task) -> std::string {
      FleetStore store;
      std::string failure;
      if (!OpenForTask(store, conninfo, task, &failure)) return kCampaignExportFailed + failure;
      if (task.Cancelled()) return {};
      failure = WriteCampaignReport(store, campaign, path, utcOffsetSeconds, &task.CancelledFlag());
      task.OnCancel(nullptr);
      return failure;
    };
  };
  e.Hours = [conninfo, campaign, utcOffsetSeconds](HourlyAnswers* hours) {
    return [conninfo, campaign, utcOffsetSeconds, hours](ExportTask& task) -> std::string {
      FleetStore store;
      std::string failure;
      if (!OpenForTask(store, conninfo, task, &failure)) return failure;
      if (task.Cancelled()) return {};
      if (!ReadAnsweredByHour(store, campaign, *hours, utcOffsetSeconds))
        failure = store.Message().empty() ? "车队数据库出错。" : store.Message();
      task.OnCancel(nullptr);
      return failure;
    };
  };
  e.Outcomes = [conninfo, campaign](JournalJobSummary* outcomes) {
    return [conninfo, campaign, outcomes](ExportTask& task) -> std::string {
      FleetStore store;
      std::string failure;
      if (!OpenForTask(store, conninfo, task, &failure)) return failure;
      if (task.Cancelled()) return {};
      if (!ReadCampaignOutcomes(store, campaign, *outcomes))
        failure = store.Message().empty() ? "车队数据库出错。" : store.Message();
      task.OnCancel(nullptr);
      return failure;
    };
  };
  return e;
}

}  // namespace callforge::fleet
