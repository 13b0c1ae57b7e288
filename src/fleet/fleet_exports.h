// What the window exports when it works in a fleet: the whole campaign, not this station's share.
// The numbers the export dialog's boxes choose (the local export's rules, over the campaign's
// settled outcomes), the call report with the station that settled each row, and the answered
// share by hour that the history shows.
//
// A campaign holds up to a million numbers: rows come from the server through a cursor, a few
// thousand a round trip, and go to the file as they come, so neither the result nor the file's
// rows are ever all in memory. The file is written under a new name and takes the chosen one
// only when complete: a server lost halfway leaves no part of a file.
//
// The statements run on a thread of its own with a connection of its own (ExportTask), never
// on the window's thread, which drives the phones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fleet/fleet_store.h"
#include "records/call_export.h"
#include "records/call_report.h"
#include "records/journal.h"
#include "records/journal_hours.h"

namespace callforge::fleet {

// The report's column after the local ones: the name of the station that settled the row.
inline constexpr char kReportStationColumn[] = "工作站";
// The campaign report's last column: a number's attempts (its dials), empty when never dialled;
// named as in a station's own call report.
inline constexpr const char* kReportAttemptColumn = kReportAttemptsHeader;
// Said, with the reason after it, when the campaign could not be read: no file was written.
inline constexpr char kCampaignExportFailed[] = "无法从车队数据库读取任务, 没有写文件: ";
// Rows a round trip brings.
constexpr int kExportFetchRows = 5000;

// The campaign's numbers the choice selects, in list order, one "%s\r\n" line each, as the
// local export writes a list's. A settled number counts by its outcome, keys and talk time; a
// number not settled yet (ready, claimed, being dialled) only with "全部", as a row not called
// or still in its call is in the local list. "" when written; otherwise the text to show
// (kCampaignExportFailed and why, kOpenFileFailedMessage, kWriteFileFailedMessage).
// cancelled, when given, is looked at between round trips: once set, the export stops and
// writes nothing.
std::string ExportCampaignNumbers(FleetStore& store, int64_t campaign, const ExportChoice& choice,
                                  const std::string& path,
                                  const std::atomic<bool>* cancelled = nullptr);

// The campaign's call report (CSV, or a workbook when IsXlsxPath): the local report's columns
// for every number in list order, then kReportStationColumn and kReportAttemptColumn. Times are the
// server's, shown at utcOffsetSeconds from UTC (the viewer's local time); the recording column
// stays empty, as a recording lies on the station that made it. "" when written, otherwise the text
// to show.
std::string WriteCampaignReport(FleetStore& store, int64_t campaign, const std::string& path,
                                long utcOffsetSeconds,
                                const std::atomic<bool>* cancelled = nullptr);

// One piece of work on a thread of its own. The work registers how to interrupt its statement
// (OnCancel) and looks at Cancelled() between steps; Done gets its message ("" when it
// succeeded, or when it was cancelled) on the task's thread. Destroying the task cancels it
// and waits for the thread.
class ExportTask {
 public:
  using Work = std::function<std::string(ExportTask& task)>;
  using Done = std::function<void(const std::string& failure, bool cancelled)>;
  ExportTask(Work work, Done done);
  ~ExportTask();
  ExportTask(const ExportTask&) = delete;
  ExportTask& operator=(const ExportTask&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_; }
  const std::atomic<bool>& CancelledFlag() const { return cancelled_; }
  // Called by Cancel() (from another thread) while set; the work clears it before its
  // connection goes.
  void OnCancel(std::function<void()> interrupt);

 private:
  std::mutex mutex_;
  std::function<void()> interrupt_;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// A campaign's exports as the window starts them: each gives the work for a task, which opens
// a connection of its own to the fleet. Tests put work of their own in place.
struct CampaignExports {
  int64_t Campaign = 0;
  std::function<ExportTask::Work(const ExportChoice& choice, const std::string& path)> Numbers;
  std::function<ExportTask::Work(const std::string& path)> Report;
  // The answered share by hour of the day over the campaign, into *hours (which must outlive
  // the task); the work's failure text says why it could not be read.
  std::function<ExportTask::Work(HourlyAnswers* hours)> Hours;
  // The campaign's outcomes as the history's bars show a job's, into *outcomes (which must
  // outlive the task).
  std::function<ExportTask::Work(JournalJobSummary* outcomes)> Outcomes;
};

// The exports of campaign over the fleet of conninfo; times and hours at utcOffsetSeconds.
CampaignExports FleetCampaignExports(const std::string& conninfo, int64_t campaign,
                                     long utcOffsetSeconds);

// Opens store for a task: registers the cancel of its statements with the task. False: why, in
// one sentence without a password, is in *failure.
bool OpenForTask(FleetStore& store, const std::string& conninfo, ExportTask& task,
                 std::string* failure);

}  // namespace callforge::fleet
