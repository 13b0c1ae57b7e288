/*
 * Runs fleet requests one at a time on a single worker thread that owns the store connection. Post
 * queues requests and Collect hands back answers, both under mutex_, while Run pops each request
 * and passes it to Work without holding the lock. Writes (give-backs, settles, finish checks,
 * notices, frees) go into undelivered_, and Flush sends them through Deliver in arrival order. A
 * failed write stays at the front of that queue until the next Flush request or heartbeat. store_,
 * online_, failing_ and undelivered_ are used only on the worker thread; the rest of the shared
 * state is guarded by mutex_.
 */
#include "fleet/fleet_worker.h"

namespace callforge::fleet {

namespace {

// Only Kind is set: Ok stays false and the ids stay zero, so the engine must read these answers by
// kind alone.
FleetAnswer Event(AnswerKind kind) {
  FleetAnswer a;
  a.Kind = kind;
  return a;
}

// The notice owed by the request's station for its campaign is recorded: its outbox entry goes.
FleetAnswer NoticeDelivered(const FleetRequest& r) {
  FleetAnswer d = Event(AnswerKind::Delivered);
  d.Entry = OutboxNotice;
  d.Campaign = r.CampaignId;
  d.Station = r.Station;
  return d;
}

}  // namespace

FleetWorker::FleetWorker(std::string conninfo) : conninfo_(std::move(conninfo)) {
  // describe_ is filled before the thread starts, so Describe has a value even before the first
  // Join or Load connects.
  describe_ = DescribeConninfo(conninfo_);
  thread_ = std::thread([this] { Run(); });
}

FleetWorker::~FleetWorker() {
  // The stop deadline comes first, so a round trip in progress, or one still queued, ends within
  // kStopGrace and join cannot hang on a dead link.
  StopWithin(kStopGrace);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Run exits only once the queue is also empty, so requests posted before destruction are still
    // worked before join returns.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FleetWorker::StopWithin(std::chrono::milliseconds limit) {
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         (std::chrono::steady_clock::now() + limit).time_since_epoch())
                         .count();
  // The deadline only ever moves earlier: with stopAt_ already at T, a later limit gives at >= T,
  // the loop exits, and T is kept. A failed compare_exchange_weak reloads before, so the condition
  // is checked again against the value now stored.
  int64_t before = stopAt_.load();
  while ((before == 0 || at < before) && !stopAt_.compare_exchange_weak(before, at)) {
  }
}

void FleetWorker::Post(FleetRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(request));
  }
  // The notify comes after the lock is released, so the woken worker does not block on mutex_ at
  // once.
  wake_.notify_one();
}

std::vector<FleetAnswer> FleetWorker::Collect() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FleetAnswer> out;
  // The swap empties answers_, so each answer is handed out exactly once.
  out.swap(answers_);
  return out;
}

void FleetWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // busy_ matters as well as the queue: while a popped request is being worked the queue is
  // already empty, but the worker is not yet idle.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

size_t FleetWorker::Undelivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return undeliveredCount_;
}

std::string FleetWorker::Describe() {
  std::lock_guard<std::mutex> lock(mutex_);
  return describe_;
}

void FleetWorker::Run() {
  // The round-trip deadline and stop pointer are thread_local, so they must be set here, on the
  // thread that makes the round trips, and not in the constructor.
  SetRoundTripDeadline(kStepDeadline);
  StopRoundTripsBy(&stopAt_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // What was posted before the stop is still worked: a stop's give-backs and results.
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Woken with an empty queue can only mean stop_ is set.
    if (queue_.empty()) break;
    FleetRequest r = std::move(queue_.front());
    queue_.pop_front();
    // busy_ is set before unlocking so WaitIdle cannot see idle while Work runs.
    busy_ = true;
    lock.unlock();
    // Work runs unlocked because Answer and the describe_ update take mutex_ themselves;
    // std::mutex is not recursive, so holding it here would deadlock.
    Work(r);
    lock.lock();
    busy_ = false;
    // undelivered_ belongs to the worker alone; its size is copied here under the lock so
    // Undelivered can read it from any thread.
    undeliveredCount_ = undelivered_.size();
    if (queue_.empty()) idle_.notify_all();
  }
}

void FleetWorker::Answer(FleetAnswer a) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(std::move(a));
}

void FleetWorker::LinkLost() {
  // One LinkDown per drop: online_ stays false until Open, Join or a heartbeat's Reopen sets it
  // again.
  if (!online_) return;
  online_ = false;
  FleetAnswer a;
  a.Kind = AnswerKind::LinkDown;
  a.Message = store_.Message();
  Answer(std::move(a));
}

// Always returns false, so callers can write return Failing(). On a dead connection it reports the
// lost link instead and does not set failing_.
bool FleetWorker::Failing() {
  if (!store_.Connected()) {
    LinkLost();
    return false;
  }
  failing_ = true;
  FleetAnswer a;
  a.Kind = AnswerKind::WriteFailing;
  a.Message = store_.Message();
  // The SQLSTATE is appended only when the store reports one.
  if (!store_.SqlState().empty()) a.Message += " (SQLSTATE " + store_.SqlState() + ")";
  Answer(std::move(a));
  return false;
}

// true means the entry is finished and can be dropped, including when the database answered
// Already or Refused. false keeps it.
bool FleetWorker::Deliver(FleetRequest& r, std::optional<FleetRequest>* next) {
  switch (r.Kind) {
    case RequestKind::GiveBack: {
      if (store_.GiveBack(r.CampaignId, r.Row, r.Token, r.Interrupted) == StepOutcome::Failed)
        return Failing();
      FleetAnswer a;
      a.Kind = AnswerKind::Released;
      a.Campaign = r.CampaignId;
      a.Claim.Token = r.Token;
      Answer(std::move(a));
      return true;
    }
    case RequestKind::Settle: {
      FleetSimLock lock;
      const StepOutcome o = store_.Settle(r.CampaignId, r.Station, r.Row, r.Token, r.Result,
                                          r.Interrupted, &r.CallSim, &lock);
      if (o == StepOutcome::Failed) return Failing();
      // Delivered is sent even for Refused, so the outbox result entry goes whatever the outcome.
      // Only Settled.Ok tells Done or Already from Refused.
      FleetAnswer d;
      d.Kind = AnswerKind::Delivered;
      d.Entry = OutboxResult;
      d.Campaign = r.CampaignId;
      d.Station = r.Station;
      d.Claim.Token = r.Token;
      Answer(std::move(d));
      FleetAnswer a;
      a.Kind = AnswerKind::Settled;
      a.Slot = r.Slot;
      a.Campaign = r.CampaignId;
      a.Claim.Row = r.Row;
      a.Claim.Token = r.Token;
      a.Ok = o == StepOutcome::Done || o == StepOutcome::Already;
      a.Sim = {r.CallSim.Imsi, r.CallSim.Imei, r.Result.Port};
      a.Lock = std::move(lock);
      Answer(std::move(a));
      if (o != StepOutcome::Refused) {
        // The finish check also follows a repeated delivery: the first one's may have been lost.
        FleetRequest f;
        f.Kind = RequestKind::Finish;
        f.CampaignId = r.CampaignId;
        f.Station = r.Station;
        *next = std::move(f);
      }
      return true;
    }
    case RequestKind::Finish:
    case RequestKind::NoticeCheck: {
      // The optional is empty on failure. true means the station still owes the notice; false
      // means it does not.
      const auto owed = store_.FinishIfComplete(r.CampaignId, r.Station);
      if (!owed) return Failing();
      if (*owed) {
        FleetAnswer a;
        a.Kind = AnswerKind::NoticeOwed;
        a.Campaign = r.CampaignId;
        a.Station = r.Station;
        Answer(std::move(a));
        // Finished is reported only for the campaign this worker joined; a check for an earlier
        // run's campaign only yields NoticeOwed.
        if (r.CampaignId == campaign_) Answer(Event(AnswerKind::Finished));
      } else if (r.Kind == RequestKind::NoticeCheck) {
        Answer(NoticeDelivered(r));  // sent before, or owed by no one: the entry goes
      }
      return true;
    }
    case RequestKind::NoticeSent: {
      if (store_.NoticeSent(r.CampaignId, r.Station) == StepOutcome::Failed) return Failing();
      Answer(NoticeDelivered(r));
      return true;
    }
    case RequestKind::FreeHeld: {
      if (store_.FreeHeld(r.HeldNumbers) == StepOutcome::Failed) return Failing();
      FleetAnswer a;
      a.Kind = AnswerKind::Freed;
      a.Held = std::move(r.HeldNumbers);
      Answer(std::move(a));
      return true;
    }
    default:
      return true;
  }
}

void FleetWorker::Flush() {
  while (Online() && !failing_ && !undelivered_.empty()) {
    FleetRequest r = std::move(undelivered_.front());
    undelivered_.pop_front();
    std::optional<FleetRequest> next;
    if (!Deliver(r, &next)) {
      // Put back at the front, so the order of the waiting writes is kept for the next try.
      undelivered_.push_front(std::move(r));
      break;
    }
    // A follow-up goes to the front, so a settle's finish check runs right after it, ahead of
    // older waiting writes.
    if (next) undelivered_.push_front(std::move(*next));
  }
}

void FleetWorker::Work(FleetRequest& r) {
  switch (r.Kind) {
    case RequestKind::Join:
    case RequestKind::Load: {
      const bool load = r.Kind == RequestKind::Load;
      FleetAnswer a;
      a.Kind = load ? AnswerKind::Loaded : AnswerKind::Joined;
      // An answer with Ok false and the store's message, and nothing else changes.
      if (!store_.Open(conninfo_)) {
        a.Message = store_.Message();
        Answer(std::move(a));
        return;
      }
      {
        // Under the lock because Describe reads describe_ from other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        describe_ = store_.Describe();
      }
      std::optional<CampaignInfo> info;
      if (!r.Numbers.empty()) {
        store_.SetCampaignRules(r.Rules);
        const auto id =
            store_.MakeCampaign(r.ListName, r.ContentHash, r.Numbers, &a.Created, r.Fresh);
        // The list is dropped at once so its memory is freed before the rest of the join runs.
        r.Numbers.clear();
        r.Numbers.shrink_to_fit();
        if (id) info = store_.FindCampaign(*id);
      } else {
        info = store_.FindCampaign(r.CampaignId);
        // Shown only when connected; otherwise the store's own message, taken below, explains the
        // failure.
        if (!info && store_.Connected())
          a.Message = "车队中没有编号为 " + std::to_string(r.CampaignId) + " 的任务。";
        else if (info && info->Archived) {
          a.Message = "车队的任务 " + std::to_string(r.CampaignId) + " 已归档。";
          info.reset();
        }
      }
      std::optional<int64_t> station;
      if (info && !load)
        station = store_.JoinStation(info->Id, r.StationName, r.Phones, r.MaxTalking, r.Place);
      if (!info || (!load && !station)) {
        if (a.Message.empty()) a.Message = store_.Message();
        // A failed join or load closes the connection again.
        store_.Close();
        Answer(std::move(a));
        return;
      }
      a.Ok = true;
      a.Campaign = info->Id;
      a.CampaignNumbers = info->Numbers;
      a.ListName = info->ListName;
      a.ContentHash = info->ContentHash;
      a.Info = *info;
      if (const auto rules = store_.RulesOf(info->Id)) a.Retry = rules->Retry;
      if (load) {
        Answer(std::move(a));
        return;
      }
      // campaign_ and station_ are set only by Join; Claim, Dialling, SimCheck and Heartbeat all
      // work on these.
      campaign_ = info->Id;
      station_ = *station;
      joined_ = online_ = true;
      a.Station = station_;
      Answer(std::move(a));
      if (info->Finished) Answer(Event(AnswerKind::Finished));
      return;
    }
    case RequestKind::Claim: {
      FleetAnswer a;
      a.Kind = AnswerKind::Claimed;
      a.Slot = r.Slot;
      a.Sim = r.Sim;
      Flush();  // what waits goes out before anything is claimed
      if (Online()) {
        // An empty IMSI passes no SIM to the claim.
        const FleetSim* sim = r.Sim.Imsi.empty() ? nullptr : &r.Sim;
        uint64_t barred = 0;
        StepOutcome o = store_.Claim(campaign_, station_, &a.Claim, sim, &barred);
        if (o == StepOutcome::Empty) {
          // Nothing ready: numbers of silent stations may be due back; else the end may be.
          if (store_.ReapSilent(campaign_).value_or(0) > 0)
            o = store_.Claim(campaign_, station_, &a.Claim, sim, &barred);
          else if (auto info = store_.FindCampaign(campaign_); info && info->Finished)
            Answer(Event(AnswerKind::Finished));
        }
        a.Ok = o == StepOutcome::Done;
        // With a live link a failed claim just answers Ok false; no WriteFailing is raised,
        // because a claim is not kept for retry.
        if (o == StepOutcome::Failed && !store_.Connected()) LinkLost();
        if (barred > 0) {
          // Listed numbers were settled without a dial: they may have been the last ones.
          FleetRequest f;
          f.Kind = RequestKind::Finish;
          f.CampaignId = campaign_;
          f.Station = station_;
          // Appended at the back, so the trailing Flush delivers it after any older writes.
          undelivered_.push_back(std::move(f));
        }
      }
      Answer(std::move(a));
      break;
    }
    case RequestKind::SimCheck: {
      FleetAnswer a;
      a.Kind = AnswerKind::SimChecked;
      a.Slot = r.Slot;
      a.Sim = r.Sim;
      // joined_ is checked because campaign_ and station_ hold nothing before a Join.
      if (Online() && joined_) {
        const StepOutcome o = store_.SimHeldNow(campaign_, station_, r.Sim, &a.Claim);
        a.Ok = o != StepOutcome::Failed;
        if (o == StepOutcome::Failed && !store_.Connected()) LinkLost();
      }
      Answer(std::move(a));
      return;
    }
    case RequestKind::Dialling: {
      FleetAnswer a;
      a.Kind = AnswerKind::Dialling;
      a.Slot = r.Slot;
      a.Claim.Token = r.Token;
      if (Online()) {
        const StepOutcome o = store_.MarkDialling(campaign_, r.Row, r.Token, r.Sim.Imsi);
        a.Ok = o == StepOutcome::Done;
        if (o == StepOutcome::Failed && !store_.Connected()) LinkLost();
      }
      Answer(std::move(a));
      return;
    }
    case RequestKind::Open:
      // This leaves joined_ unset, so heartbeats still do nothing; only the trailing Flush sends
      // waiting writes.
      if (!store_.Connected() && store_.Open(conninfo_)) online_ = true;
      break;
    case RequestKind::GiveBack:
    case RequestKind::Settle:
    case RequestKind::Finish:
    case RequestKind::NoticeCheck:
    case RequestKind::NoticeSent:
    case RequestKind::FreeHeld:
      // Kept whatever the link does: delivered once it holds (after a join at the latest).
      undelivered_.push_back(std::move(r));
      break;
    case RequestKind::Flush:
      // The trailing Flush then retries the waiting writes.
      failing_ = false;
      break;
    case RequestKind::Heartbeat: {
      // This returns before the trailing Flush, so before a join the waiting writes go out only on
      // other requests.
      if (!joined_) return;
      if (!Online()) {
        if (!store_.Reopen()) return;  // still out of reach; the next heartbeat tries again
        online_ = true;
        failing_ = false;
        Flush();
        // Claims and dials whose answers were lost with the link were never used: back.
        if (!undelivered_.empty() ||
            store_.Reconcile(campaign_, station_, r.Held) == StepOutcome::Failed) {
          online_ = store_.Connected();
          if (!online_) return;
        }
        Answer(Event(AnswerKind::LinkUp));
      }
      failing_ = false;  // a heartbeat period is the longest a failed write waits
      bool finished = false;
      FleetAnswer progress = Event(AnswerKind::Progress);
      if (store_.Heartbeat(station_, r.Phones, r.Active, r.DialLimit, &finished,
                           &progress.CampaignSettled) == StepOutcome::Failed) {
        if (!store_.Connected()) LinkLost();
        return;
      }
      if (!finished)
        if (auto waiting = store_.RetriesWaiting(campaign_)) progress.Waiting = std::move(*waiting);
      Answer(std::move(progress));
      if (finished) Answer(Event(AnswerKind::Finished));
      // Every third heartbeat (30 s, the claim lease) is enough with many stations reaping, and
      // a station that finds nothing to claim reaps at once; a reap after every heartbeat of a
      // thousand stations would be a hundred a second.
      if (beats_++ % 3 == 0) store_.ReapSilent(campaign_);
      break;
    }
    case RequestKind::Leave:
      // This returns without the trailing Flush, so any waiting writes stay in undelivered_.
      if (Online()) store_.Leave(station_, campaign_);
      return;
  }
  // Writes go out in the order they came, while the link holds.
  Flush();
}

}  // namespace callforge::fleet
