// The fleet's database work, off the engine's thread. The engine (the window's thread, or the
// station's) only queues requests and collects answers; one worker thread holds the connection
// and runs each request as one short transaction. Why a thread and not libpq's non-blocking
// calls: connecting (name lookup, TLS, a server that does not answer) blocks inside libpq, and
// COPY of a large list takes seconds; a thread keeps every one of those away from the phones'
// timers, and the same code serves the window, the station and the virtual-time tests.
//
// Results, give-backs and the finish check wait in the worker, in order, while the database is
// out of reach or refuses the statement (a timeout, a lock, a deadlock, a read-only server):
// they are tried again on the next heartbeat or Flush, and nothing is dropped until the database
// answered Done, Already or Refused. Each carries its own campaign, station and token, so a
// delivery repeated after a lost answer writes nothing twice and a result of another campaign
// (a station's earlier run) lands where it was dialled. The engine's side keeps the results in
// the journal as well, so that a station killed before they land delivers them at its next
// start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet_store.h"

namespace callforge::fleet {

enum class RequestKind : uint8_t {
  Join,  // connect, make or find the campaign, join it as a station
  Load,  // connect, make or find a list's campaign (or find one by id) without joining it
  Open,  // connect without joining: an earlier run's results can go out
  Claim,
  Dialling,
  GiveBack,
  Settle,
  Heartbeat,  // also: reap silent stations, and connect again when the link is down
  Leave,
  Finish,       // the finish check after a settle (queued by the worker itself)
  NoticeCheck,  // an earlier run finished this campaign: does that station still owe the notice?
  NoticeSent,   // the finisher sent the manager's notice: record it
  FreeHeld,     // an earlier run's claims and dials, freed in one transaction
  Flush,        // try the waiting writes again now
  SimCheck,     // is a SIM the fleet held still held? Nothing is claimed
};

// Kinds of outbox entries the fleet keeps in a station's journal.
enum OutboxKind : uint8_t { OutboxResult = 1, OutboxNotice = 2 };

struct FleetRequest {
  RequestKind Kind = RequestKind::Heartbeat;
  unsigned Slot = 0;
  uint32_t Row = 0;
  int64_t Token = 0;
  bool Interrupted = false;  // Settle, GiveBack: the call was cut (its phone or station lost)
  FleetResult Result;
  // Join: a list to make a campaign of (Numbers non-empty), or a campaign to join by id.
  std::string ListName, ContentHash;
  std::vector<std::string> Numbers;
  int64_t CampaignId = 0;
  int64_t Station = 0;  // Settle, GiveBack, Finish, Notice*: the station that holds the claim
  std::vector<HeldNumber> HeldNumbers;  // FreeHeld
  std::string StationName;
  // Join: the station's place (DefaultStationPlace), whose row of the campaign is taken up
  // again; Fresh: a list makes a new campaign even where one of it exists (called again).
  std::string Place;
  bool Fresh = false;
  // Join, Load: the rules of a campaign the list makes.
  CampaignRules Rules;
  uint32_t MaxTalking = 0;
  // Heartbeat: the phones to show, whether the job runs, and the tokens the slots hold.
  std::string Phones;
  bool Active = false;
  // Heartbeat: how long a call of this station may last from its dial command, in seconds
  // (MaxPdd + MaxAlert + MaxTalking of its settings now).
  uint64_t DialLimit = 0;
  std::vector<int64_t> Held;
  // Claim: the SIM of the slot's phone (its limits are checked in the claim); SimCheck: the SIM
  // asked about; Dialling: the SIM counted; Settle: the SIM and phone of the call, judged by the
  // fleet's limits.
  FleetSim Sim;
  FleetCallSim CallSim;
};

enum class AnswerKind : uint8_t {
  Joined,        // Campaign, Station, CampaignNumbers set; or Ok false with Message
  Loaded,        // Load: Campaign, CampaignNumbers, Info set; or Ok false with Message
  Claimed,       // Ok: Claim set; !Ok: none to be had (Empty), the SIM may not dial now
                 // (Claim.SimHold and SimWaitSeconds), or the link is down
  Dialling,      // Ok: the claim is written as dialling
  Settled,       // Ok: written (or written before)
  LinkDown,      // the fleet went out of reach (Message says why)
  LinkUp,        // back, waiting results delivered
  Finished,      // every number of the campaign is settled
  Delivered,     // an outbox entry (Entry, Campaign, Station, Claim.Token) is in the database
  Released,      // a give-back (Campaign, Claim.Token) is in the database
  Freed,         // FreeHeld done: Held are free
  NoticeOwed,    // Station, the finisher of Campaign, has not sent the notice yet
  WriteFailing,  // a write failed on a live link and is kept (Message: what the server said)
  Progress,      // a heartbeat's count of the campaign's settled numbers (CampaignSettled)
  SimChecked,    // SimCheck: Ok when the database answered; Claim.SimHold None when Sim is free
};

struct FleetAnswer {
  AnswerKind Kind = AnswerKind::LinkDown;
  unsigned Slot = 0;
  bool Ok = false;
  FleetClaim Claim;
  int64_t Campaign = 0, Station = 0;
  uint32_t CampaignNumbers = 0;
  uint8_t Entry = 0;  // Delivered: the outbox entry's kind
  std::vector<HeldNumber> Held;
  uint64_t CampaignSettled = 0;
  FleetSim Sim;                       // Claimed, Settled, SimChecked: the SIM the request named
  FleetSimLock Lock;                  // Settled: the call locked its SIM
  RetryWait Waiting;                  // Progress: the campaign's numbers waiting for a retry
  std::string ListName, ContentHash;  // Joined: the campaign's list
  CampaignInfo Info;                  // Joined, Loaded: the campaign
  records::RetryRules Retry;          // Joined, Loaded: the campaign's rules for attempts
  bool Created = false;               // Loaded: the list's campaign was made by this load
  std::string Message;
};

class FleetWorker {
 public:
  explicit FleetWorker(std::string conninfo);
  ~FleetWorker();
  FleetWorker(const FleetWorker&) = delete;
  FleetWorker& operator=(const FleetWorker&) = delete;

  void Post(FleetRequest request);
  // Answers that came in since the last call, oldest first.
  std::vector<FleetAnswer> Collect();
  // Blocks until every request posted so far has been worked (tests step virtual time on it).
  void WaitIdle();
  // From now, the worker's round trips end within limit whatever the link does (a request left
  // then fails as on a lost link); the destructor does so with kStopGrace.
  void StopWithin(std::chrono::milliseconds limit);
  // Writes waiting for the link or for the database to take them.
  size_t Undelivered();
  // host/port/dbname/user, never a password.
  std::string Describe();
  // The string it connects with, for a connection of another thread's own (an export): it may
  // hold a password, so it is never shown. Set once, so any thread may read it.
  const std::string& Conninfo() const { return conninfo_; }

 private:
  void Run();
  void Work(FleetRequest& r);
  // The waiting writes, oldest first, while the link holds and none failed since the last try.
  void Flush();
  // One write; false: kept (Failing said why). *next: a write that follows it (the finish check).
  bool Deliver(FleetRequest& r, std::optional<FleetRequest>* next);
  bool Failing();
  void Answer(FleetAnswer a);
  void LinkLost();
  bool Online() { return store_.Connected() && online_; }

  std::string conninfo_;
  FleetStore store_;
  bool online_ = false;
  bool joined_ = false;
  int64_t campaign_ = 0, station_ = 0;
  unsigned beats_ = 0;                    // heartbeats worked, for the reap on every third
  bool failing_ = false;                  // a write failed on a live link: wait for the next try
  std::deque<FleetRequest> undelivered_;  // worker thread only; size mirrored below

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<FleetRequest> queue_;
  std::vector<FleetAnswer> answers_;
  size_t undeliveredCount_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::string describe_;
  std::atomic<int64_t> stopAt_{0};  // steady clock, ns; 0: not stopping
  std::thread thread_;
};

}  // namespace callforge::fleet
