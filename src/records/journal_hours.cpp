#include "records/journal_hours.h"

#include <sqlite3.h>

#include "engine/records.h"
#include "records/journal.h"

namespace callforge {

bool ReadAnsweredByHour(sqlite3* db, HourlyAnswers& out) {
  if (!db) return false;
  // "started" is "YYYY-MM-DD hh:mm:ss": the hour is its characters 12 and 13.
  static const char kSql[] =
      "SELECT CAST(substr(started, 12, 2) AS INTEGER) AS hour, count(*), sum(status = ?1) "
      "FROM calls WHERE direction = 'out' AND ended IS NOT NULL AND status IN (?1, ?2, ?3) "
      "GROUP BY hour";
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &q, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int(q, 1, Succeeded);
  sqlite3_bind_int(q, 2, NoAnswer);
  sqlite3_bind_int(q, 3, Failed);
  HourlyAnswers hours;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    const int hour = sqlite3_column_int(q, 0);
    if (hour < 0 || hour > 23) continue;  // a time written by another hand
    hours.Calls[hour] = static_cast<uint32_t>(sqlite3_column_int64(q, 1));
    hours.Answered[hour] = static_cast<uint32_t>(sqlite3_column_int64(q, 2));
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) return false;
  out = hours;
  return true;
}

std::string JournalFilePath(Journal& journal) {
  const char* file = journal.IsOpen() ? sqlite3_db_filename(journal.Db(), "main") : nullptr;
  return file ? file : "";
}

AnsweredByHourReader::AnsweredByHourReader(std::string journalPath, Done done)
    : thread_([this, path = std::move(journalPath), done = std::move(done)] { Run(path, done); }) {}

AnsweredByHourReader::~AnsweredByHourReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (db_) sqlite3_interrupt(db_);
  }
  thread_.join();
}

void AnsweredByHourReader::Run(const std::string& path, const Done& done) {
  sqlite3* db = nullptr;
  HourlyAnswers hours;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(db, 1000);
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = db;
    ok = !cancelled_;
  }
  if (ok) ok = ReadAnsweredByHour(db, hours);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = nullptr;
  }
  sqlite3_close_v2(db);
  if (!cancelled_) done(ok, hours);
}

}  // namespace callforge
