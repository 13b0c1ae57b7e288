// What callforge-station tells: one event at a time, as a line for a person or, with --json, as
// a JSON object on a line of its own for a script. On a terminal the job's progress stays on
// one status line below the event lines; elsewhere only the event lines are written. Messages
// (the engine's message boxes, warnings) go to standard error as well. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/records.h"
#include "records/number_import.h"

namespace callforge {

struct StationSummary {
  uint32_t Numbers = 0;    // rows of the list
  uint32_t Succeeded = 0;  // rows by outcome, the list as it stands at the end
  uint32_t Failed = 0;
  uint32_t NoAnswer = 0;
  uint32_t NotCalled = 0;
  uint32_t CallsMade = 0;  // outbound calls this run settled
  uint32_t InAnswered = 0;
  uint32_t InMissed = 0;
  uint32_t SmsSent = 0;
  uint32_t SmsFailed = 0;
  uint64_t Seconds = 0;  // from the start of the run
  std::string Result;    // "done", "stopped", "no phone"
};

class StationOutput {
 public:
  // out: the event stream (standard output); err: messages. statusLine: draw the status line
  // (out is a terminal and not --json).
  StationOutput(std::FILE* out, std::FILE* err, bool json, bool statusLine);

  bool Json() const { return json_; }

  // A message of the engine or the station: one line on err; an event with --json.
  void Message(const std::string& text);
  // A phone found and checked: its port, the device view's status text, and for a ready phone
  // signal, IMEI and IMSI.
  void Phone(unsigned port, const char* status, bool ready, unsigned signal, const char* imei,
             const char* imsi);
  void UploadStarted(const std::string& file, uint32_t bytes, unsigned phones);
  void UploadProgress(int percent);
  void UploadResult(unsigned port, const char* result);
  // The list loaded: its name, the numbers, the lines without a number, and the lines not read
  // (after an empty line, past the most numbers a list takes).
  void ListLoaded(const std::string& file, uint32_t numbers, uint32_t skipped,
                  const ListFacts& facts = {});
  // The journal's decision: a job taken up again (restored rows settled before) or a new one.
  void JobResumed(int64_t job, uint32_t restored, bool byDefault);
  void JobNew(int64_t job);
  // A new job that takes the numbers an earlier job (of the list before it changed) settled as
  // settled: restored rows.
  void JobCarried(int64_t job, int64_t from, uint32_t restored);
  // The station joined a fleet's campaign: where (host, port, database, user: never a password),
  // the campaign, this station's id in it, the campaign's list and its numbers.
  void FleetJoined(const std::string& where, int64_t campaign, int64_t station,
                   const std::string& list, uint32_t numbers);
  void JobState(uint8_t task);
  // A settled call, outbound or incoming. record's number is GBK.
  void Call(bool outbound, uint32_t row, const CallRecord& record);
  // A short message sent or failed; number and text GBK.
  void Sms(const char* number, const char* text, bool sent);
  void Summary(const StationSummary& summary);

  // The status line's text (drawn on a terminal only), set as often as wanted.
  void SetStatus(const std::string& text);
  // Takes the status line away (at the end).
  void ClearStatus();

 private:
  // Writes one event line, keeping the status line below it.
  void EmitLine(const std::string& line);
  void DrawStatus();
  void EraseStatus();

  std::FILE* out_;
  std::FILE* err_;
  bool json_;
  bool statusLine_;
  std::string status_;
  bool statusShown_ = false;
  int lastProgressStep_ = -1;
};

// "YYYY-MM-DD hh:mm:ss" of a call's start; "" for a time never set.
std::string CallTimeText(const CallTime& t);

// The columns a terminal shows of text (a wide East Asian character counts two).
size_t DisplayWidth(const std::string& utf8);
// The longest start of text that fits in columns, cut at a character boundary.
std::string FitToWidth(const std::string& utf8, size_t columns);

}  // namespace callforge
