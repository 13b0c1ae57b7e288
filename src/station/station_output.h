// What callforge-station tells: one event at a time, as a line for a person or, with --json, as
// a JSON object on a line of its own for a script. On a terminal the job's progress stays on
// one status line below the event lines; elsewhere only the event lines are written. Messages
// (the engine's message boxes, warnings) go to standard error as well. Texts are UTF-8.
//
// Every JSON event has a stable English "event" and "time" (ISO 8601 with the UTC offset); an
// event about something with a state has a stable English "state" and, beside it, the "label"
// the window shows. The first event is "start", with the format's version. When the event
// stream cannot be written any more (its reader went: EPIPE), nothing more is written there and
// Closed() holds; the station stops its job on that.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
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
  uint32_t DoNotCall = 0;  // settled as on the do-not-call list, never dialled
  uint32_t CallsMade = 0;  // outbound calls this run settled
  uint32_t InAnswered = 0;
  uint32_t InMissed = 0;
  uint32_t SmsSent = 0;
  uint32_t SmsFailed = 0;
  uint64_t Seconds = 0;  // from the start of the run
  std::string Result;    // "done", "stopped", "no_phone", "bad_list", "no_fleet", ...
};

// The version of the JSON events' format, in the first event.
constexpr int kJsonFormatVersion = 2;

// Stable English names for the engine's codes, as the JSON events carry them.
const char* TaskStateName(uint8_t task);
const char* PortStatusName(uint8_t status);
const char* CallStatusName(uint8_t status);
// "bad_input" for ExitBadInput, and so on; "" for 0.
const char* ExitName(int exitStatus);
// "2026-12-16T09:05:07.250+08:00": a time in the local time zone with its offset; ms < 0 leaves
// the fraction out.
std::string IsoTime(int64_t unixSeconds, int ms);
// A call's start as ISO 8601 in the local time zone with its offset; "" for a time never set.
std::string IsoCallTime(const CallTime& t);
// The error that ends the program as one JSON document on a line of its own ("event": "error",
// with "format" as a first event has it): for --status --json and a command line that cannot be
// parsed.
std::string ErrorDocument(int exitStatus, const std::string& text);
// Tabs and line breaks in a label become single spaces.
std::string OneLine(std::string text);

class StationOutput {
 public:
  // out: the event stream (standard output); err: messages. statusLine: draw the status line
  // (out is a terminal and not --json).
  StationOutput(std::FILE* out, std::FILE* err, bool json, bool statusLine);

  bool Json() const { return json_; }
  // The event stream's reader went (EPIPE): nothing more is written there.
  bool Closed() const { return closed_; }

  // A message of the engine or the station: one line on err; an event with --json.
  void Message(const std::string& text);
  // The failure that ends the program with exitStatus: one line on err; with --json an "error"
  // event as well.
  void Error(int exitStatus, const std::string& text);
  // A phone found and checked: its port, its status (PortStatus), and for a ready phone signal,
  // IMEI and IMSI.
  void Phone(unsigned port, uint8_t status, bool ready, unsigned signal, const char* imei,
             const char* imsi);
  void UploadStarted(const std::string& file, uint32_t bytes, unsigned phones);
  void UploadProgress(int percent);
  // The upload's outcome on one phone: PortUploadOk, PortUploadFailed, or another status when
  // the phone went.
  void UploadResult(unsigned port, uint8_t status);
  // The list loaded: its name, the numbers, the lines without a number, and the lines not read
  // (after an empty line, past the most numbers a list takes).
  void ListLoaded(const std::string& file, uint32_t numbers, const ListFacts& facts = {});
  // The journal's decision: a job taken up again (restored rows settled before) or a new one.
  void JobResumed(int64_t job, uint32_t restored, bool byDefault);
  void JobNew(int64_t job);
  // A new job that takes the numbers an earlier job (of the list before it changed) settled as
  // settled: restored rows.
  void JobCarried(int64_t job, int64_t from, uint32_t restored);
  // The station joined a fleet's campaign: where (host, port, database, user: never a password),
  // the campaign, this station's id in it, the campaign's list and its numbers.
  // started: when the campaign was made ("YYYY-MM-DD hh:mm"), which tells campaigns of one list
  // apart.
  void FleetJoined(const std::string& where, int64_t campaign, int64_t station,
                   const std::string& list, uint32_t numbers, const std::string& started = "");
  // The list's campaign is finished and --new was not given: one line (standard error), and the
  // "campaign_finished" event.
  void CampaignFinished(int64_t campaign, const std::string& list, const std::string& started,
                        const std::string& finished);
  void JobState(uint8_t task);
  // Every phone of the job waits for its SIM card until untilLocal (LocalSeconds); 0: the wait
  // is over. An event with --json only ("sims_waiting", "until" or null).
  void SimsWaiting(int64_t untilLocal);
  // A fleet's campaign has numbers waiting for their retries (waiting 0: none now); next:
  // the earliest one's due time, "hh:mm" of the server. JSON only, on each change.
  void RetriesWaiting(uint64_t waiting, const std::string& next, const std::string& text);
  // A number dialled (each attempt); number is GBK.
  void Dial(unsigned port, uint32_t row, const std::string& number);
  // A settled call, outbound or incoming. record's number is GBK.
  void Call(bool outbound, uint32_t row, const CallRecord& record);
  // A short message sent or failed; number and text GBK.
  void Sms(const char* number, const char* text, bool sent);
  void Summary(const StationSummary& summary);

  // The status line's text (drawn on a terminal only), set as often as wanted.
  void SetStatus(const std::string& text);
  // Takes the status line away (at the end).
  void ClearStatus();
  // The terminal is now columns wide: the status line is taken away whole (a terminal that
  // rewraps its lines may have made several rows of it) and drawn again, cut to fit.
  void Resized(size_t columns);
  size_t Columns() const { return columns_; }

 private:
  // Writes one event line, keeping the status line below it.
  void EmitLine(const std::string& line);
  // A JSON event: "event" and "time" first, then fields.
  void EmitEvent(const char* event, nlohmann::ordered_json fields);
  // One line on standard error, and with --json the event with fields on standard output.
  void Say(const std::string& text, const char* event, nlohmann::ordered_json fields);
  // Writes to out_ unless it is closed; notes a reader that went.
  void Put(const std::string& bytes);
  void Flush();
  void DrawStatus();
  void EraseStatus();

  std::FILE* out_;
  std::FILE* err_;
  bool json_;
  bool statusLine_;
  bool closed_ = false;
  bool started_ = false;  // the "start" event is out
  size_t columns_ = 80;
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
