#include "fleet/fleet_numbers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/scheduler.h"
#include "engine/sim_guard.h"
#include "records/journal.h"

namespace callforge::fleet {

FleetNumbers::FleetNumbers(const std::string& conninfo)
    : worker_(std::make_unique<FleetWorker>(conninfo)) {}

FleetNumbers::~FleetNumbers() = default;

void FleetNumbers::JoinList(const std::string& listName, const std::string& contentHash,
                            std::vector<std::string> numbers, const std::string& stationName,
                            const std::string& phones, uint32_t maxTalking, bool fresh) {
  FleetRequest r;
  r.ListName = listName;
  r.ContentHash = contentHash;
  r.Numbers = std::move(numbers);
  r.Fresh = fresh;
  r.Rules = rules_;
  Join(std::move(r), stationName, phones, maxTalking);
}

void FleetNumbers::LoadList(const std::string& listName, const std::string& contentHash,
                            std::vector<std::string> numbers, bool fresh) {
  FleetRequest r;
  r.Kind = RequestKind::Load;
  r.ListName = listName;
  r.ContentHash = contentHash;
  r.Numbers = std::move(numbers);
  r.Fresh = fresh;
  r.Rules = rules_;
  joining_ = true;
  joinFailed_ = false;
  lastList_ = r;
  worker_->Post(std::move(r));
}

void FleetNumbers::LoadAgainFresh() {
  if (lastList_.Numbers.empty()) return;
  LoadList(lastList_.ListName, lastList_.ContentHash, lastList_.Numbers, true);
}

void FleetNumbers::LoadCampaign(int64_t campaign) {
  FleetRequest r;
  r.Kind = RequestKind::Load;
  r.CampaignId = campaign;
  lastList_ = FleetRequest{};
  joining_ = true;
  joinFailed_ = false;
  worker_->Post(std::move(r));
}

void FleetNumbers::JoinCampaign(int64_t campaign, const std::string& stationName,
                                const std::string& phones, uint32_t maxTalking) {
  FleetRequest r;
  r.CampaignId = campaign;
  Join(std::move(r), stationName, phones, maxTalking);
}

void FleetNumbers::Join(FleetRequest r, const std::string& stationName, const std::string& phones,
                        uint32_t maxTalking) {
  r.Kind = RequestKind::Join;
  r.StationName = stationName;
  r.Place = place_;
  r.Phones = phones;
  r.MaxTalking = maxTalking;
  joining_ = true;
  joinFailed_ = false;
  worker_->Post(std::move(r));
}

std::string DefaultStationName() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) std::strcpy(host, "station");
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof(cwd) - 1)) return host;
  return std::string(host) + ":" + cwd;
}

std::string DefaultStationPlace() {
  std::string machine;
  if (std::FILE* f = std::fopen("/etc/machine-id", "re")) {
    char id[64] = {};
    if (std::fgets(id, sizeof(id), f)) machine = id;
    std::fclose(f);
    while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' '))
      machine.pop_back();
  }
  if (machine.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) machine = host;
  }
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof(cwd) - 1)) return "";
  return machine + ":" + cwd;
}

namespace {

std::string PhonesText(Engine& engine) {
  std::string out;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    const PortEntry& p = engine.Doc->Ports[i];
    if (p.Selected != 1 || engine.Slots[i].Handle == kInvalidHandle) continue;
    if (!out.empty()) out += ',';
    out += "COM" + std::to_string(p.Port);
  }
  return out;
}

uint8_t Clamped(uint32_t n) {
  return static_cast<uint8_t>(std::min<uint32_t>(n, 255));
}

// The most attempts a number called again may have: it came back under one of the rules that
// call again, which one its row does not say.
uint8_t MostAttempts(const records::RetryRules& rules) {
  uint32_t most = 0;
  for (const records::RetryRule* rule : {&rules.NoAnswer, &rules.Failed, &rules.Cut})
    if (rule->On()) most = std::max(most, static_cast<uint32_t>(rule->Attempts));
  return Clamped(most);
}

// The SIM of the slot's phone, as its check read it.
FleetSim SimOf(Engine& engine, unsigned slot) {
  const PortEntry& p = engine.Doc->Ports[slot];
  return {std::string(p.Imsi, strnlen(p.Imsi, sizeof(p.Imsi))),
          std::string(p.Imei, strnlen(p.Imei, sizeof(p.Imei))), engine.Slots[slot].Port};
}

SimHold GuardHold(FleetSimHold hold) {
  switch (hold) {
    case FleetSimHold::DayCap:
      return SimHold::DayCap;
    case FleetSimHold::HourCap:
      return SimHold::HourCap;
    case FleetSimHold::Gap:
      return SimHold::Gap;
    case FleetSimHold::Resting:
      return SimHold::Resting;
    default:
      return SimHold::None;
  }
}

}  // namespace

void FleetNumbers::Beat(Engine& engine) {
  FleetRequest r;
  r.Kind = RequestKind::Heartbeat;
  r.Phones = PhonesText(engine);
  r.Active = !stopped_;
  const DeviceSettings& limits = engine.Doc->Settings;
  r.DialLimit = uint64_t{limits.MaxPdd} + limits.MaxAlert + limits.MaxTalking;
  for (const FleetClaim& c : ready_) r.Held.push_back(c.Token);
  for (const SlotHold& h : slots_)
    if (h.State == Hold::Claimed || h.State == Hold::DialAsked || h.State == Hold::DialOk)
      r.Held.push_back(h.Claim.Token);
  worker_->Post(std::move(r));
  nextBeatMs_ = engine.Time->MonotonicMs() + kHeartbeatMs;
}

void FleetNumbers::Tick(Engine& engine) {
  const uint64_t now = engine.Time->MonotonicMs();
  for (FleetAnswer& a : worker_->Collect()) {
    switch (a.Kind) {
      case AnswerKind::Joined:
        joining_ = false;
        if (!a.Ok) {
          joinFailed_ = true;
          message_ = a.Message;
        } else {
          joined_ = online_ = true;
          finished_ = noticeMine_ = false;
          nextRow_ = 0;
          freeRows_.clear();
          campaign_ = a.Campaign;
          refusals_.clear();
          station_ = a.Station;
          campaignNumbers_ = a.CampaignNumbers;
          campaignName_ = a.ListName;
          campaignHash_ = a.ContentHash;
          info_ = a.Info;
          campaignRetry_ = a.Retry;
          loaded_ = true;
          nextBeatMs_ = now + kHeartbeatMs;
          noticeRecorded_ = false;
          noticeStation_ = 0;
          Recover(engine);
        }
        if (OnJoined) OnJoined(a.Ok);
        break;
      case AnswerKind::Loaded:
        joining_ = false;
        if (!a.Ok) {
          joinFailed_ = true;
          message_ = a.Message;
        } else {
          // A campaign chosen anew: this station is in none until its job starts.
          joined_ = false;
          loaded_ = true;
          finished_ = a.Info.Finished;
          campaign_ = a.Campaign;
          station_ = 0;
          campaignNumbers_ = a.CampaignNumbers;
          campaignName_ = a.ListName;
          campaignHash_ = a.ContentHash;
          info_ = a.Info;
          campaignRetry_ = a.Retry;
          progressKnown_ = false;
        }
        loadedExisting_ = a.Ok && !a.Created && !lastList_.Fresh && !lastList_.Numbers.empty();
        if (OnLoaded) OnLoaded(a.Ok);
        break;
      case AnswerKind::Claimed: {
        // The slot that asked, while it still waits for it (it may have rung in, or been
        // stopped, meanwhile: a claim is then kept for the next slot, or given back).
        const bool waiting = a.Slot < kSlotCount && slots_[a.Slot].State == Hold::Claiming;
        if (waiting) slots_[a.Slot].State = Hold::Free;
        if (!a.Ok && a.Claim.SimHold != FleetSimHold::None) {
          // The fleet holds the SIM: its phone waits as it would for its own limits, and the
          // other phones go on claiming.
          if (engine.Time)
            HoldSim(engine, a.Sim, GuardHold(a.Claim.SimHold),
                    LocalSeconds(engine.Time->LocalNow()) + a.Claim.SimWaitSeconds);
        } else if (!a.Ok) {
          claimAfterMs_ = now + kClaimRetryMs;
        } else {
          if (engine.Log)
            engine.Log->Hold({campaign_, station_, a.Claim.Token, a.Claim.Row, false});
          // A claim reserved on one SIM is not another SIM's to dial: it goes back too.
          if (stopped_ || finished_ || (!waiting && !a.Sim.Imsi.empty())) {
            FleetRequest g;
            g.Kind = RequestKind::GiveBack;
            g.Row = a.Claim.Row;
            g.Token = a.Claim.Token;
            PostResult(engine, std::move(g));
          } else if (waiting) {
            Assign(engine, a.Slot, a.Claim);
          } else {
            ready_.push_back(a.Claim);
          }
        }
        break;
      }
      case AnswerKind::Dialling:
        for (SlotHold& h : slots_)
          if (h.State == Hold::DialAsked && h.Claim.Token == a.Claim.Token)
            h.State = a.Ok ? Hold::DialOk : Hold::DialRefused;
        break;
      case AnswerKind::Settled:
        if (a.Lock.Locked && engine.Time) {
          // One message naming the port and the SIM, as a station alone gives; the SIM rests.
          const int64_t at = LocalSeconds(engine.Time->LocalNow());
          const int64_t until = a.Lock.RestSeconds > 0 ? at + a.Lock.RestSeconds : 0;
          if (until) HoldSim(engine, a.Sim, SimHold::Resting, until);
          const std::string text =
              SimLockText(a.Sim.Port, a.Lock.Name, a.Sim.Imsi, a.Lock.Strain, until, at);
          engine.Ui->MessageBox(text.c_str(), static_cast<int>(a.Slot));
        }
        break;
      case AnswerKind::NoticeOwed:
        // Kept in the journal until the notice is recorded sent, so a later run still knows.
        if (a.Campaign == campaign_ && !noticeRecorded_) {
          noticeMine_ = true;
          noticeStation_ = a.Station;
        }
        // (A station set to send no notice owes none.)
        if (engine.Log && engine.Doc->Settings.NoticeSmsSendFlag == 1) {
          OutboxEntry e;
          e.Kind = OutboxNotice;
          e.Campaign = a.Campaign;
          e.Station = a.Station;
          engine.Log->RemoveOutbox(e);
          engine.Log->AddOutbox(e);
        }
        break;
      case AnswerKind::Delivered:
        if (engine.Log) {
          OutboxEntry e;
          e.Kind = a.Entry;
          e.Campaign = a.Campaign;
          e.Station = a.Station;
          e.Token = a.Claim.Token;
          engine.Log->RemoveOutbox(e);
        }
        break;
      case AnswerKind::Released:
        if (engine.Log) engine.Log->Release(a.Campaign, a.Claim.Token);
        break;
      case AnswerKind::Freed:
        if (engine.Log)
          for (const HeldNumber& h : a.Held) engine.Log->Release(h.Campaign, h.Token);
        break;
      case AnswerKind::WriteFailing:
        failure_ = a.Message;
        if (failingSinceMs_ == 0) failingSinceMs_ = now;
        break;
      case AnswerKind::LinkDown:
        if (online_) engine.Ui->MessageBox(kFleetLostMessage, -1);
        online_ = false;
        break;
      case AnswerKind::LinkUp:
        if (!online_) engine.Ui->MessageBox(kFleetBackMessage, -1);
        online_ = true;
        claimAfterMs_ = 0;
        break;
      case AnswerKind::Finished:
        finished_ = true;
        break;
      case AnswerKind::SimChecked: {
        auto it = heldSims_.find(a.Sim.Imsi);
        if (it == heldSims_.end()) break;
        it->second.Asked = false;
        if (!a.Ok || !engine.Time) break;  // not asked: again at the next time
        if (a.Claim.SimHold == FleetSimHold::None) {
          // Free now (a lock lifted, a limit raised): its phone claims at its next turn.
          if (engine.Sims) engine.Sims->HoldFromOutside(a.Sim.Imsi, SimHold::None, 0);
          heldSims_.erase(it);
        } else {
          HoldSim(engine, a.Sim, GuardHold(a.Claim.SimHold),
                  LocalSeconds(engine.Time->LocalNow()) + a.Claim.SimWaitSeconds);
        }
        break;
      }
      case AnswerKind::Progress:
        campaignSettled_ = a.CampaignSettled;
        waiting_ = std::move(a.Waiting);
        progressKnown_ = true;
        break;
    }
  }
  if (joined_ && now >= nextBeatMs_) Beat(engine);
  if (joined_) Retry(engine, now);
  if (joined_ && !stopped_ && online_) AskHeldSims(engine, now);
}

void FleetNumbers::HoldSim(Engine& engine, const FleetSim& sim, SimHold why, int64_t until) {
  if (!engine.Sims || sim.Imsi.empty()) return;
  engine.Sims->HoldFromOutside(sim.Imsi, why, until);
  SimAsk& ask = heldSims_[sim.Imsi];
  ask.Sim = sim;
  ask.AtMs = engine.Time->MonotonicMs() + kSimAskMs;
}

void FleetNumbers::AskHeldSims(Engine& engine, uint64_t now) {
  if (heldSims_.empty()) return;  // every tick: nothing to read while no SIM is held
  const int64_t local = LocalSeconds(engine.Time->LocalNow());
  for (auto it = heldSims_.begin(); it != heldSims_.end();) {
    SimAsk& ask = it->second;
    const SimUse* use = engine.Sims ? engine.Sims->Find(it->first) : nullptr;
    if (!use || use->Outside == SimHold::None || local >= use->OutsideUntil) {
      // Its wait is over (or was ended): the next claim asks anyway.
      it = heldSims_.erase(it);
      continue;
    }
    if (!ask.Asked && now >= ask.AtMs) {
      FleetRequest r;
      r.Kind = RequestKind::SimCheck;
      r.Slot = kSlotCount;
      r.Sim = ask.Sim;
      worker_->Post(std::move(r));
      ask.Asked = true;
      ask.AtMs = now + kSimAskMs;
    }
    ++it;
  }
}

void FleetNumbers::NoticeSent(Engine&) {
  if (!noticeMine_ || noticeRecorded_) return;
  // Recorded in the database; the journal's entry goes once that is written.
  noticeRecorded_ = true;
  FleetRequest r;
  r.Kind = RequestKind::NoticeSent;
  r.CampaignId = campaign_;
  r.Station = noticeStation_ ? noticeStation_ : station_;
  worker_->Post(std::move(r));
}

void FleetNumbers::Retry(Engine& engine, uint64_t now) {
  if (worker_->Undelivered() == 0) {
    retryDelayMs_ = kWriteRetryFirstMs;
    retryAtMs_ = 0;
    failingSinceMs_ = 0;
    failureSaid_ = false;
    return;
  }
  if (failingSinceMs_ != 0 && !failureSaid_ && now - failingSinceMs_ >= kWriteFailSayMs) {
    failureSaid_ = true;
    engine.Ui->MessageBox((kFleetWriteFailingMessage + failure_).c_str(), -1);
  }
  if (!online_ || failingSinceMs_ == 0) return;
  if (retryAtMs_ == 0) retryAtMs_ = now + retryDelayMs_;
  if (now < retryAtMs_) return;
  FleetRequest r;
  r.Kind = RequestKind::Flush;
  worker_->Post(std::move(r));
  retryDelayMs_ = std::min<uint64_t>(retryDelayMs_ * 2, kHeartbeatMs);
  retryAtMs_ = now + retryDelayMs_;
}

void FleetNumbers::PostResult(Engine& engine, FleetRequest r) {
  r.CampaignId = campaign_;
  r.Station = station_;
  if (r.Kind == RequestKind::Settle && engine.Log) {
    OutboxEntry e;
    e.Kind = OutboxResult;
    e.Campaign = r.CampaignId;
    e.Station = r.Station;
    e.Token = r.Token;
    e.Row = r.Row;
    e.Interrupted = r.Interrupted;
    e.Status = r.Result.Status;
    e.TalkSeconds = r.Result.TalkSeconds;
    e.Keys = r.Result.Keys;
    e.Port = r.Result.Port;
    e.Imsi = r.CallSim.Imsi;
    e.Imei = r.CallSim.Imei;
    e.Refused = r.CallSim.Refused;
    e.DialToEndSeconds = r.CallSim.DialToEndSeconds;
    // Written with the call's own settle in the journal, in one transaction.
    engine.Log->StageOutbox(e);
  }
  worker_->Post(std::move(r));
}

void FleetNumbers::DeliverEarlier(Journal& journal) {
  if (!journal.IsOpen() || outboxPosted_) return;
  FleetRequest r;
  r.Kind = RequestKind::Open;
  worker_->Post(std::move(r));
  PostOutbox(journal);
}

void FleetNumbers::PostOutbox(Journal& journal) {
  if (outboxPosted_) return;
  outboxPosted_ = true;
  for (const OutboxEntry& e : journal.Outbox()) {
    FleetRequest r;
    r.CampaignId = e.Campaign;
    r.Station = e.Station;
    if (e.Kind == OutboxNotice) {
      r.Kind = RequestKind::NoticeCheck;
    } else if (e.Kind == OutboxResult) {
      r.Kind = RequestKind::Settle;
      r.Row = e.Row;
      r.Token = e.Token;
      r.Interrupted = e.Interrupted;
      r.Result.Status = e.Status;
      r.Result.TalkSeconds = e.TalkSeconds;
      r.Result.Keys = e.Keys;
      r.Result.Port = e.Port;
      r.Result.OptedOut = OptedOut(e.Keys);
      // Settled on its SIM as it would have been live (an entry kept before the SIM was has none).
      r.CallSim.Imsi = e.Imsi;
      r.CallSim.Imei = e.Imei;
      r.CallSim.Refused = e.Refused;
      r.CallSim.DialToEndSeconds = e.DialToEndSeconds;
      r.Slot = kSlotCount;  // no slot of this run
    } else {
      continue;
    }
    worker_->Post(std::move(r));
  }
}

void FleetNumbers::Recover(Engine& engine) {
  Journal* log = engine.Log;
  if (!log || !log->IsOpen()) return;
  PostOutbox(*log);
  if (heldFreed_) return;  // once: later joins of this run hold numbers of their own
  heldFreed_ = true;
  // What the last run held and never settled or gave back: its calls are over (the phones were
  // checked before the join), so claimed numbers go back and dialled ones are dialled again.
  FleetRequest f;
  f.Kind = RequestKind::FreeHeld;
  for (const HeldEntry& h : log->Held())
    f.HeldNumbers.push_back({h.Campaign, h.Row, h.Token, h.Dialled});
  if (!f.HeldNumbers.empty()) worker_->Post(std::move(f));
}

bool FleetNumbers::CampaignProgress(uint64_t& numbers, uint64_t& settled) const {
  if (!joined_ || !progressKnown_) return false;
  numbers = campaignNumbers_;
  settled = campaignSettled_;
  return true;
}

bool FleetStatusPanes(Engine& engine, std::string& total, std::string& done) {
  const auto* fleet = dynamic_cast<const FleetNumbers*>(engine.Numbers);
  uint64_t numbers = 0, settled = 0;
  if (!fleet || !engine.Doc || !fleet->CampaignProgress(numbers, settled)) return false;
  total =
      "总数: " + std::to_string(numbers) + " (本站 " + std::to_string(engine.Doc->OutCount) + ")";
  done = "已完成: " + std::to_string(settled) + " (本站 " +
         std::to_string(engine.Doc->CompletedCount) + ")";
  return true;
}

uint32_t FleetNumbers::TakeRow(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  uint32_t row;
  if (!freeRows_.empty()) {
    row = freeRows_.back();
    freeRows_.pop_back();
  } else {
    // The oldest row goes when the table is full; a row a phone still holds is passed over.
    for (;;) {
      row = static_cast<uint32_t>(nextRow_ % kMaxOutRecords);
      ++nextRow_;
      bool held = false;
      for (const DeviceSlot& s : engine.Slots) held = held || s.OutRow == row;
      if (!held) break;
    }
    if (doc.OutCount < kMaxOutRecords && row >= doc.OutCount) doc.OutCount = row + 1;
  }
  return row;
}

void FleetNumbers::FreeRow(Engine& engine, uint32_t row) {
  CCallforgeDoc& doc = *engine.Doc;
  if (row >= kMaxOutRecords) return;
  std::memset(&doc.OutRecord(row), 0, sizeof(CallRecord));
  doc.OutRowChanged[row] = 1;
  freeRows_.push_back(row);
}

bool FleetNumbers::Next(Engine& engine, unsigned slot) {
  if (!joined_ || stopped_ || finished_ || slot >= kSlotCount) return false;
  // The phone goes on towards its call and claims as it arms the prompt; only while the fleet
  // is in reach (a station that cannot write stops taking numbers), and not again at once
  // after a claim found none.
  return !ready_.empty() || (online_ && engine.Time->MonotonicMs() >= claimAfterMs_);
}

void FleetNumbers::PromptArming(Engine& engine, unsigned slot) {
  if (!joined_ || stopped_ || finished_ || slot >= kSlotCount) return;
  if (slots_[slot].State != Hold::Free) return;
  if (!ready_.empty()) {
    const FleetClaim claim = ready_.front();
    ready_.pop_front();
    slots_[slot].Sim = {};
    Assign(engine, slot, claim);
    return;
  }
  if (!online_) return;  // refused at the dial: the phone waits for the next round
  FleetRequest r;
  r.Kind = RequestKind::Claim;
  r.Slot = slot;
  r.Sim = SimOf(engine, slot);
  slots_[slot].Sim = r.Sim;
  worker_->Post(std::move(r));
  slots_[slot].State = Hold::Claiming;
}

void FleetNumbers::Assign(Engine& engine, unsigned slot, const FleetClaim& claim) {
  SlotHold& h = slots_[slot];
  h.Claim = claim;
  h.State = Hold::Claimed;
  const uint32_t row = TakeRow(engine);
  CallRecord& rec = engine.Doc->OutRecord(row);
  std::memset(&rec, 0, sizeof(rec));
  CopyTextField(rec.Number, sizeof(rec.Number), h.Claim.Number.c_str(), h.Claim.Number.size() + 1);
  rec.Status = NotCalled;
  // Its attempts so far by every station of the campaign.
  rec.Attempts = Clamped(h.Claim.Dials);
  rec.AttemptsAllowed = h.Claim.Dials > 0 ? MostAttempts(campaignRetry_) : 0;
  if (auto it = refusals_.find(h.Claim.Row); it != refusals_.end()) rec.DialRefusals = it->second;
  engine.Doc->OutRowChanged[row] = 1;
  engine.Slots[slot].OutRow = row;
  if (OnRowUsed) OnRowUsed(row);
}

void FleetNumbers::AskDialling(unsigned slot) {
  SlotHold& h = slots_[slot];
  h.State = Hold::DialAsked;
  FleetRequest r;
  r.Kind = RequestKind::Dialling;
  r.Slot = slot;
  r.Row = h.Claim.Row;
  r.Token = h.Claim.Token;
  r.Sim.Imsi = h.Sim.Imsi;
  worker_->Post(std::move(r));
}

void FleetNumbers::DialComing(Engine&, unsigned slot) {
  if (slot < kSlotCount && slots_[slot].State == Hold::Claimed) AskDialling(slot);
}

DialPermit FleetNumbers::Dialling(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return DialPermit::Refused;
  switch (slots_[slot].State) {
    case Hold::Claimed:
      // Its claim came after the step before the dial: asked now.
      if (!online_) return DialPermit::Refused;
      AskDialling(slot);
      return DialPermit::Wait;
    case Hold::DialOk:
      // Written before the dial command goes out: a later run knows the call may have happened.
      if (engine.Log) engine.Log->HoldDialled(campaign_, slots_[slot].Claim.Token);
      slots_[slot].DialAtMs = engine.Time->MonotonicMs();
      return DialPermit::Go;
    case Hold::Claiming:
    case Hold::DialAsked:
      // The answer is on its way; while the link is down none will say yes.
      return online_ ? DialPermit::Wait : DialPermit::Refused;
    default:
      return DialPermit::Refused;
  }
}

void FleetNumbers::GiveBack(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  SlotHold& h = slots_[slot];
  DeviceSlot& s = engine.Slots[slot];
  // A claim still on its way goes to the next slot that arms its prompt (or back, once stopped).
  if (h.State == Hold::Claiming) h.State = Hold::Free;
  if (h.State != Hold::Free) {
    // Also after a refused dial permit: the token makes it harmless when it is not ours.
    FleetRequest r;
    r.Kind = RequestKind::GiveBack;
    r.Slot = slot;
    r.Row = h.Claim.Row;
    r.Token = h.Claim.Token;
    PostResult(engine, std::move(r));
    if (s.OutRow < kMaxOutRecords && engine.Doc->OutRecord(s.OutRow).DialRefusals > 0)
      refusals_[h.Claim.Row] = engine.Doc->OutRecord(s.OutRow).DialRefusals;
    h.State = Hold::Free;
  }
  if (s.OutRow < kMaxOutRecords) FreeRow(engine, s.OutRow);
  s.OutRow = kMaxOutRecords;
}

void FleetNumbers::Settled(Engine& engine, unsigned slot) {
  if (slot >= kSlotCount) return;
  SlotHold& h = slots_[slot];
  if (h.State != Hold::DialOk) return;  // never dialled under a claim: nothing to deliver
  refusals_.erase(h.Claim.Row);
  const DeviceSlot& s = engine.Slots[slot];
  if (s.OutRow >= kMaxOutRecords) return;
  CallRecord& rec = engine.Doc->OutRecord(s.OutRow);
  // This attempt counted, and the most its number may have under the rule that judges the call,
  // as the campaign's settle does.
  rec.Attempts = Clamped(h.Claim.Dials + 1);
  const records::RetryRule* rule = RuleOfCall(campaignRetry_, rec, s.CallCut != 0);
  if (rule && rule->On()) rec.AttemptsAllowed = Clamped(static_cast<uint32_t>(rule->Attempts));
  engine.Doc->OutRowChanged[s.OutRow] = 1;
  FleetRequest r;
  r.Kind = RequestKind::Settle;
  r.Slot = slot;
  r.Row = h.Claim.Row;
  r.Token = h.Claim.Token;
  r.Interrupted = s.CallCut != 0;  // its phone was lost during the call
  r.Result.Status = rec.Status;
  r.Result.TalkSeconds = rec.TalkSeconds;
  r.Result.Keys.assign(rec.Keys, strnlen(rec.Keys, sizeof(rec.Keys)));
  r.Result.Port = rec.Port;
  // The SIM the claim was made for (the phone's when the claim came from another slot).
  const FleetSim sim = h.Sim.Imsi.empty() ? SimOf(engine, slot) : h.Sim;
  r.CallSim.Imsi = sim.Imsi;
  r.CallSim.Imei = sim.Imei;
  r.CallSim.Refused = s.DialRefused != 0;
  r.CallSim.DialToEndSeconds =
      static_cast<uint32_t>((engine.Time->MonotonicMs() - h.DialAtMs) / 1000);
  r.Result.OptedOut = OptedOut(r.Result.Keys);
  PostResult(engine, std::move(r));
  h.State = Hold::Free;
}

bool FleetNumbers::OptedOut(const std::string& keys) const {
  return optOutKey_ != 0 && keys.find(optOutKey_) != std::string::npos;
}

void FleetNumbers::Started(Engine& engine) {
  stopped_ = false;
  claimAfterMs_ = 0;
  if (joined_) {
    Beat(engine);
  } else if (loaded_ && !joining_) {
    // A window joins the campaign it loaded as a station now that it calls.
    FleetRequest r;
    r.CampaignId = campaign_;
    Join(std::move(r), DefaultStationName(), "", engine.Doc->Settings.MaxTalking);
  }
}

void FleetNumbers::Stopped(Engine& engine) {
  stopped_ = true;
  // Claims no slot has taken yet go back at once; Leave gives back any the answers of which
  // are still on their way (a claim that arrives later is given back as it comes).
  for (const FleetClaim& c : ready_) {
    FleetRequest r;
    r.Kind = RequestKind::GiveBack;
    r.Row = c.Row;
    r.Token = c.Token;
    PostResult(engine, std::move(r));
  }
  ready_.clear();
  if (joined_) {
    FleetRequest r;
    r.Kind = RequestKind::Leave;
    worker_->Post(std::move(r));
  }
}

}  // namespace callforge::fleet
