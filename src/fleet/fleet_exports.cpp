#include "fleet/fleet_exports.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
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
                          OR (outcome = 6 AND $8::boolean)
                          OR (outcome = 12 AND $9::boolean))))
ORDER BY list_row)SQL";

// Every number of the campaign with what the report shows of it: the dial time as seconds since
// 1970 and the station's id for a settled number (a claim in progress is not its result), and
// its attempts (its dials; a number waiting for a retry shows its latest attempt's outcome); both
// are made into text here, the stations' names read once, so the server only reads the rows.
// The rows come as COPY's binary stream (one statement, no round trip per block, no result
// held): the text fields as they are, every whole number as 8 bytes.
constexpr char kReportCopy[] = R"SQL(
COPY (SELECT number, state::bigint, outcome::bigint, floor(extract(epoch FROM dialled_at))::bigint,
             talk_seconds::bigint, keys, port::bigint, (CASE WHEN state = 3 THEN station_id END)::bigint,
             dials::bigint
      FROM callforge.numbers
      WHERE campaign_id = %lld
      ORDER BY list_row) TO STDOUT (FORMAT binary))SQL";
constexpr int kReportFields = 9;
// Rows between two looks at the cancel flag.
constexpr unsigned kCancelCheckRows = 4096;

// The time of seconds since 1970, offset seconds east of UTC, as the report writes times
// ("2024-03-05 09:00:00"), into out; false for a year before 1 or after 9999, which
// FormatEpochWide writes.
bool FormatEpoch(long long seconds, long offset, std::string& out) {
  const long long t = seconds + offset;
  long long days = t / 86400, rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The civil date of a day count (days from 1970-01-01), in the proleptic Gregorian calendar.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1 || year > 9999) return false;
  char text[19];
  auto two = [&](int at, long long v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, year / 100);
  two(2, year % 100);
  text[4] = '-';
  two(5, month);
  text[7] = '-';
  two(8, day);
  text[10] = ' ';
  two(11, rest / 3600);
  text[13] = ':';
  two(14, rest / 60 % 60);
  text[16] = ':';
  two(17, rest % 60);
  out.assign(text, sizeof text);
  return true;
}

// The time as FormatEpoch writes it, for a year it cannot hold.
std::string FormatEpochWide(long long seconds, long offset) {
  const std::time_t t = static_cast<std::time_t>(seconds + offset);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char text[64];  // room for any year the fields can hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void AssignNumber(std::string& out, const char* prefix, long long v) {
  char text[32];
  const size_t n = std::strlen(prefix);
  std::memcpy(text, prefix, n);
  const auto end = std::to_chars(text + n, text + sizeof text, v).ptr;
  out.assign(text, static_cast<size_t>(end - text));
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

uint32_t Be32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// A field of a row of a binary COPY: its bytes, or null.
struct CopyField {
  const char* Data = nullptr;
  int32_t Length = -1;  // -1: null
  bool Null() const { return Length < 0; }
  // An 8-byte whole number (a bigint column); 0 when null.
  long long Int() const {
    if (Length != 8) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(Data[i]);
    return static_cast<long long>(v);
  }
};

// The rows of a COPY ... TO STDOUT (FORMAT binary), one at a time as the server sends them: no
// result is ever held whole. A copy left before its end is cancelled on the server and the
// rest of its stream dropped, so the connection can run the next statement.
class BinaryCopy {
 public:
  explicit BinaryCopy(PGconn* conn) : conn_(conn) {}
  ~BinaryCopy() {
    Abandon();
    if (buffer_) PQfreemem(buffer_);
  }
  BinaryCopy(const BinaryCopy&) = delete;
  BinaryCopy& operator=(const BinaryCopy&) = delete;

  bool Start(const std::string& sql) {
    PgResult r(PQexec(conn_, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COPY_OUT) {
      why_ = ErrorOf(conn_, r.get());
      if (why_.empty()) why_ = "连接中断";
      return false;
    }
    copying_ = true;
    return true;
  }

  // The next row's fields, valid until the next call: false at the end, or on a failure
  // (Why() then says what).
  template <size_t N>
  bool Next(CopyField (&fields)[N]) {
    for (;;) {
      if (buffer_ && at_ < size_) return Row(fields);
      if (!copying_) return false;
      if (buffer_) PQfreemem(buffer_);
      buffer_ = nullptr;
      const int n = PQgetCopyData(conn_, &buffer_, 0);
      if (n < 0) return End(n);
      size_ = static_cast<size_t>(n);
      at_ = 0;
      if (!header_ && !Header()) return false;
    }
  }

  // Leaves the copy before its end.
  void Abandon() {
    if (!copying_) return;
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }
    char* rest = nullptr;
    while (PQgetCopyData(conn_, &rest, 0) > 0) {
      PQfreemem(rest);
      rest = nullptr;
    }
    copying_ = false;
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
  }

  const std::string& Why() const { return why_; }

 private:
  bool Fail(const char* why) {
    why_ = why;
    Abandon();
    return false;
  }
  // The stream's header: its signature, flags and extension.
  bool Header() {
    static const char kSignature[] = "PGCOPY\n\377\r\n";  // and its '\0'
    if (size_ < 19 || std::memcmp(buffer_, kSignature, 11) != 0) return Fail("COPY 数据格式不对");
    const uint32_t extension = Be32(buffer_ + 15);  // after the flags
    if (extension > size_ - 19) return Fail("COPY 数据格式不对");
    at_ = 19 + extension;
    header_ = true;
    return true;
  }
  template <size_t N>
  bool Row(CopyField (&fields)[N]) {
    auto take = [&](size_t n) -> const char* {
      if (size_ - at_ < n) return nullptr;
      const char* p = buffer_ + at_;
      at_ += n;
      return p;
    };
    const char* count = take(2);
    if (!count) return Fail("COPY 数据不完整");
    const int16_t fieldCount = static_cast<int16_t>(static_cast<unsigned char>(count[0]) << 8 |
                                                    static_cast<unsigned char>(count[1]));
    if (fieldCount == -1) {  // the trailer
      at_ = size_;
      return Next(fields);
    }
    if (fieldCount != static_cast<int16_t>(N)) return Fail("COPY 数据格式不对");
    for (CopyField& f : fields) {
      const char* length = take(4);
      if (!length) return Fail("COPY 数据不完整");
      f.Length = static_cast<int32_t>(Be32(length));
      f.Data = nullptr;
      if (f.Length < 0) continue;
      f.Data = take(static_cast<size_t>(f.Length));
      if (!f.Data) return Fail("COPY 数据不完整");
    }
    return true;
  }
  // The stream ended (n is what PQgetCopyData said): the statement's own result says how.
  bool End(int n) {
    copying_ = false;
    if (n == -2) why_ = ErrorOf(conn_, nullptr);
    while (PGresult* r = PQgetResult(conn_)) {
      if (why_.empty() && PQresultStatus(r) != PGRES_COMMAND_OK) why_ = ErrorOf(conn_, r);
      PQclear(r);
    }
    if (n == -2 && why_.empty()) why_ = "连接中断";
    return false;
  }

  PGconn* conn_;
  char* buffer_ = nullptr;
  size_t size_ = 0, at_ = 0;
  bool copying_ = false, header_ = false;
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
                                        choice.NoAnswer, choice.DoNotCall});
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
  PGconn* conn = store.Conn();
  PQsetClientEncoding(conn, "UTF8");  // the station names go to the file as UTF-8
  std::string why;                    // the server's failure, or the cancel
  bool open = false;                  // the snapshot's transaction
  auto failed = [&](const PGresult* r) {
    why = ErrorOf(conn, r);
    if (why.empty()) why = "连接中断";
    return false;
  };
  auto stop = [&] { return cancelled && *cancelled; };
  uint32_t byStatus[256] = {};
  CallReportRows report;
  report.Header = CallReportHeader();
  report.Header.push_back(kReportStationColumn);
  report.Header.push_back(kReportAttemptColumn);
  report.Rows = [&](const CallReportRows::Row& row) {
    // The stations and the numbers in one snapshot.
    PgResult r(PQexec(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    if (!Ok(r.get())) return failed(r.get());
    open = true;
    r = Exec(conn, "SELECT id, name FROM callforge.stations WHERE campaign_id = $1",
             {static_cast<long long>(campaign)});
    if (!Ok(r.get())) return failed(r.get());
    std::unordered_map<long long, std::string> names;
    for (int i = 0; i < PQntuples(r.get()); ++i) names[Int(r.get(), i, 0)] = Text(r.get(), i, 1);
    r.reset();
    if (stop()) {
      why = "导出已取消。";
      return false;
    }
    char sql[sizeof kReportCopy + 32];
    std::snprintf(sql, sizeof sql, kReportCopy, static_cast<long long>(campaign));
    BinaryCopy copy(conn);
    if (!copy.Start(sql)) {
      why = copy.Why();
      return false;
    }
    // The cells keep their room from row to row: a row costs no allocation.
    std::vector<std::string> cells(kReportFields);
    CopyField f[kReportFields];
    unsigned sinceLook = 0;
    while (copy.Next(f)) {
      if (++sinceLook == kCancelCheckRows) {
        sinceLook = 0;
        if (stop()) {
          why = "导出已取消。";
          return false;
        }
      }
      const long long state = f[1].Int();
      // A number settled shows its outcome; one being dialled shows so; the rest are not
      // called yet, as in the local list.
      const uint8_t status = state == Settled || (state == Ready && !f[2].Null())
                                 ? static_cast<uint8_t>(f[2].Int())
                             : state == Dialling ? static_cast<uint8_t>(Dialing)
                                                 : static_cast<uint8_t>(NotCalled);
      const bool called = status != NotCalled;
      ++byStatus[status];
      // The list's number as its bytes came (GBK, which plain digits are as they stand).
      const std::string_view number(f[0].Data ? f[0].Data : "", f[0].Null() ? 0 : f[0].Length);
      if (std::all_of(number.begin(), number.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        cells[0].assign(number);
      else
        cells[0] = GbkToUtf8(number);
      cells[1].assign(CallStatusText(status));
      if (!called || f[3].Null())
        cells[2].clear();
      else if (!FormatEpoch(f[3].Int(), utcOffsetSeconds, cells[2]))
        cells[2] = FormatEpochWide(f[3].Int(), utcOffsetSeconds);
      if (called)
        AssignNumber(cells[3], "", f[4].Int());
      else
        cells[3].clear();
      cells[4].assign(f[5].Data ? f[5].Data : "", f[5].Null() ? 0 : f[5].Length);
      cells[5].clear();
      const long long port = f[6].Int();
      if (port > 0)
        AssignNumber(cells[6], "COM", port);
      else
        cells[6].clear();
      const auto station = f[7].Null() ? names.end() : names.find(f[7].Int());
      if (station == names.end())
        cells[7].clear();
      else
        cells[7].assign(station->second);
      if (f[8].Int() > 0)
        AssignNumber(cells[8], "", f[8].Int());
      else
        cells[8].clear();
      if (!row(cells)) return false;  // the copy is left: the file failed
    }
    if (!copy.Why().empty()) {
      why = copy.Why();
      return false;
    }
    open = false;
    r.reset(PQexec(conn, "COMMIT"));
    return Ok(r.get()) || failed(r.get());
  };
  report.Outcomes = [&] { return CountOutcomes(byStatus, true); };
  const char* written = WriteCallReportRows(report, path);
  if (open) PgResult(PQexec(conn, "ROLLBACK"));
  if (!why.empty()) return std::string(kCampaignExportFailed) + "车队数据库出错: " + why;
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
