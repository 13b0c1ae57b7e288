// The fleet's database work, off the engine's thread. The engine (the window's thread, or the
// station's) only queues requests and collects answers; one worker thread holds the connection
// and runs each request as one short transaction. Why a thread and not libpq's non-blocking
// calls: connecting (name lookup, TLS, a server that does not answer) blocks inside libpq, and
// COPY of a large list takes seconds; a thread keeps every one of those away from the phones'
// timers, and the same code serves the window, the station and the virtual-time tests.
//
// While the database is out of reach, results and give-backs wait in the worker, in order, and
// are delivered when a heartbeat finds the server again; each carries its claim's token, so a
// delivery repeated after a lost answer writes nothing twice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet_store.h"

namespace callforge::fleet {

enum class RequestKind : uint8_t {
  Join,       // connect, make or find the campaign, join it as a station
  Claim,
  Dialling,
  GiveBack,
  Settle,
  Heartbeat,  // also: reap silent stations, and connect again when the link is down
  Leave,
};

struct FleetRequest {
  RequestKind Kind = RequestKind::Heartbeat;
  unsigned Slot = 0;
  uint32_t Row = 0;
  int64_t Token = 0;
  bool Interrupted = false;
  FleetResult Result;
  // Join: a list to make a campaign of (Numbers non-empty), or a campaign to join by id.
  std::string ListName, ContentHash;
  std::vector<std::string> Numbers;
  int64_t CampaignId = 0;
  std::string StationName;
  uint32_t MaxTalking = 0;
  // Heartbeat: the phones to show, whether the job runs, and the tokens the slots hold.
  std::string Phones;
  bool Active = false;
  std::vector<int64_t> Held;
};

enum class AnswerKind : uint8_t {
  Joined,     // Campaign, Station, CampaignNumbers set; or Ok false with Message
  Claimed,    // Ok: Claim set; !Ok: none to be had (Empty) or the link is down
  Dialling,   // Ok: the claim is written as dialling
  Settled,    // Ok: written (or written before); NoticeMine: this station finished the campaign
  LinkDown,   // the fleet went out of reach (Message says why)
  LinkUp,     // back, waiting results delivered
  Finished,   // every number of the campaign is settled
  Progress,   // a heartbeat's count of the campaign's settled numbers (CampaignSettled)
};

struct FleetAnswer {
  AnswerKind Kind = AnswerKind::LinkDown;
  unsigned Slot = 0;
  bool Ok = false;
  bool NoticeMine = false;
  FleetClaim Claim;
  int64_t Campaign = 0, Station = 0;
  uint32_t CampaignNumbers = 0;
  uint64_t CampaignSettled = 0;
  std::string ListName, ContentHash;  // Joined: the campaign's list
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
  // Results and give-backs waiting for the link.
  size_t Undelivered();
  // host/port/dbname/user, never a password.
  std::string Describe();
  // The string it connects with, for a connection of another thread's own (an export): it may
  // hold a password, so it is never shown. Set once, so any thread may read it.
  const std::string& Conninfo() const { return conninfo_; }

 private:
  void Run();
  void Work(FleetRequest& r);
  bool Deliver(FleetRequest& r);  // a result or a give-back; false: the link is down
  void Answer(FleetAnswer a);
  void LinkLost();
  bool Online() { return store_.Connected() && online_; }

  std::string conninfo_;
  FleetStore store_;
  bool online_ = false;
  bool joined_ = false;
  int64_t campaign_ = 0, station_ = 0;
  unsigned beats_ = 0;  // heartbeats worked, for the reap on every third
  std::deque<FleetRequest> undelivered_;  // worker thread only; size mirrored below

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<FleetRequest> queue_;
  std::vector<FleetAnswer> answers_;
  size_t undeliveredCount_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::string describe_;
  std::thread thread_;
};

}  // namespace callforge::fleet
