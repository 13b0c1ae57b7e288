// The fleet as the engine's number source: a free slot's number is a claim on the shared
// campaign, made as the phone arms the prompt for the call (its previous call and the pause
// after it are over by then), written as dialling in the step before the dial command goes out,
// and its call's result is delivered by the claim's token. Neither is held through the steps
// that lead up to the dial: a number is not kept from the other stations longer than its call
// needs, and the campaign's dial time is the dial's. The engine's thread only queues requests to
// the fleet's worker and takes its answers on the scheduler's tick; it never waits for the
// database.
//
// In a fleet the document's outbound table shows this station's latest calls (its 10,000 rows
// are reused oldest first); the journal still records every call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/sim_guard.h"
#include "fleet/fleet_worker.h"

namespace callforge {
class Journal;
}

namespace callforge::fleet {

// Heartbeat period, engine time.
constexpr uint64_t kHeartbeatMs = 10000;
// After a claim found nothing (or the link was down), the next one waits this long.
constexpr uint64_t kClaimRetryMs = 3000;
// A SIM the fleet holds (a rest, a cap, a gap) is asked about again this often while it waits:
// a lock lifted or a limit raised elsewhere frees it within this long, not at its wait's end.
constexpr uint64_t kSimAskMs = 60000;
// A write the database refused is tried again after 1 s, then twice as long each time, up to a
// heartbeat period; after this long of refusals the station says once what fails.
constexpr uint64_t kWriteRetryFirstMs = 1000;
constexpr uint64_t kWriteFailSayMs = 60000;

inline constexpr char kFleetLostMessage[] =
    "车队数据库连接中断: 暂停取号, 进行中的通话照常结束, 结果先保存在本机, 连接恢复后补交。";
inline constexpr char kFleetBackMessage[] = "车队数据库连接已恢复, 继续取号。";
// Followed by what the server said, with its SQLSTATE.
inline constexpr char kFleetWriteFailingMessage[] =
    "车队数据库拒绝写入, 结果保存在本机并继续重试: ";

// The status line's "总数" and "已完成" in a fleet: the campaign's, this station's beside them
// ("总数: 240 (本站 31)", "已完成: 200 (本站 30)"). False when the engine's numbers are no
// fleet's, or no heartbeat has brought the campaign's count yet: the engine's texts stand.
bool FleetStatusPanes(Engine& engine, std::string& total, std::string& done);

// "host:working folder": how the fleet's status names this station.
std::string DefaultStationName();
// The machine (its /etc/machine-id, else its host name) and the working folder: a station
// that starts again here takes up its row of the campaign; two machines of one host name, or
// two folders of one machine, keep rows of their own.
std::string DefaultStationPlace();

class FleetNumbers : public NumberSource {
 public:
  explicit FleetNumbers(const std::string& conninfo);
  ~FleetNumbers() override;

  // Joins the campaign of a list (made when new) or an existing campaign by id. The answer
  // comes on a later Tick: Joined() or JoinFailed() (Message() says why).
  // fresh: the list makes a new campaign even where one of it exists (it is called again).
  // The station's row is its place's (SetPlace) when it had one in the campaign.
  void JoinList(const std::string& listName, const std::string& contentHash,
                std::vector<std::string> numbers, const std::string& stationName,
                const std::string& phones, uint32_t maxTalking, bool fresh = false);
  void JoinCampaign(int64_t campaign, const std::string& stationName, const std::string& phones,
                    uint32_t maxTalking);
  // The window: makes or finds the list's campaign (or finds one by id) without joining it;
  // the station joins when its job starts (Started). The answer comes on a later Tick:
  // Loaded() or JoinFailed(), and OnLoaded.
  void LoadList(const std::string& listName, const std::string& contentHash,
                std::vector<std::string> numbers, bool fresh);
  void LoadCampaign(int64_t campaign);
  bool Loaded() const { return loaded_; }
  // The last load found the list's campaign made before (not by it, and not fresh): the window
  // asks whether to go on with it.
  bool LoadedExisting() const { return loadedExisting_; }
  // Loads the last list loaded again, in a new campaign of its own.
  void LoadAgainFresh();
  // Where this station works (DefaultStationPlace): its joins take up the row a station of that
  // place had in the campaign. Unset, every join adds a row.
  void SetPlace(std::string place) { place_ = std::move(place); }
  // The rules of a campaign a list makes from now on (callforge.toml's [retry] and country
  // code), and the opt-out key ('\0' off): a result whose keys hold it lists the number.
  void SetRules(CampaignRules rules, char optOutKey) {
    rules_ = std::move(rules);
    optOutKey_ = optOutKey;
  }
  const CampaignRules& Rules() const { return rules_; }
  // The campaign's numbers waiting for a retry, as the last heartbeat heard.
  const RetryWait& Waiting() const { return waiting_; }
  // The campaign loaded or joined, as the database showed it then.
  const CampaignInfo& CampaignDetails() const { return info_; }
  bool Joining() const { return joining_; }
  bool Joined() const { return joined_; }
  bool JoinFailed() const { return joinFailed_; }
  bool Online() const { return online_; }
  bool Finished() const { return finished_; }
  const std::string& Message() const { return message_; }
  int64_t Campaign() const { return campaign_; }
  int64_t Station() const { return station_; }
  uint32_t CampaignNumbers() const { return campaignNumbers_; }
  const std::string& CampaignName() const { return campaignName_; }
  // The SHA-256 of the campaign's list, as the journal knows a list.
  const std::string& CampaignHash() const { return campaignHash_; }
  // host/port/dbname/user, never a password.
  std::string Describe() { return worker_->Describe(); }
  FleetWorker& Worker() { return *worker_; }
  // Called on the tick that joined (ok) or failed to (the head shows it, fills its view).
  std::function<void(bool ok)> OnJoined;
  // Called on the tick that loaded a campaign (ok) or failed to.
  std::function<void(bool ok)> OnLoaded;
  // Called when rows [first, first + count) of the outbound table were filled or reused.
  std::function<void(uint32_t row)> OnRowUsed;

  // The results and notices an earlier run left in the journal go out now, before any list is
  // joined, each to its own campaign (its numbers held are freed at the join, once the phones
  // are checked). Done once; a join does it when it was not done before.
  void DeliverEarlier(Journal& journal);

  void Tick(Engine& engine) override;
  bool Next(Engine& engine, unsigned slot) override;
  void PromptArming(Engine& engine, unsigned slot) override;
  void DialComing(Engine& engine, unsigned slot) override;
  DialPermit Dialling(Engine& engine, unsigned slot) override;
  void GiveBack(Engine& engine, unsigned slot) override;
  void Settled(Engine& engine, unsigned slot) override;
  bool AllSettled(Engine&) override { return finished_; }
  bool SendsNotice(Engine&) override { return noticeMine_; }
  bool NoticeOwed(Engine&) override { return noticeMine_ && finished_ && !noticeRecorded_; }
  void NoticeSent(Engine& engine) override;
  // The campaign's numbers and how many are settled, as the last heartbeat heard; false
  // before one has since the join.
  bool CampaignProgress(uint64_t& numbers, uint64_t& settled) const;
  void Started(Engine& engine) override;
  void Stopped(Engine& engine) override;

 private:
  // Claiming: the slot's claim is asked, no answer yet. Claimed: the slot holds its claim, not
  // yet asked to be written as dialling.
  enum class Hold : uint8_t { Free, Claiming, Claimed, DialAsked, DialOk, DialRefused };
  struct SlotHold {
    Hold State = Hold::Free;
    FleetClaim Claim;
    FleetSim Sim;           // the SIM the claim was made for (its IMSI "" when none was read)
    uint64_t DialAtMs = 0;  // engine time of the dial
  };
  // Posts a join (a list's campaign or one by id, as r says) for this station.
  void Join(FleetRequest r, const std::string& stationName, const std::string& phones,
            uint32_t maxTalking);
  void Beat(Engine& engine);
  uint32_t TakeRow(Engine& engine);
  // The slot takes claim: a row of the outbound table shows its number.
  void Assign(Engine& engine, unsigned slot, const FleetClaim& claim);
  void AskDialling(unsigned slot);
  void FreeRow(Engine& engine, uint32_t row);

  // Posts a write that must land, and keeps a copy of a result in the journal's outbox.
  void PostResult(Engine& engine, FleetRequest r);
  // Entries an earlier run left in this folder's journal: delivered before anything is claimed.
  void Recover(Engine& engine);
  void PostOutbox(Journal& journal);
  // Has the waiting writes tried again, backing off, and says once when they keep failing.
  void Retry(Engine& engine, uint64_t now);
  // The fleet holds sim until until (local seconds): its phone waits, and it is asked again.
  void HoldSim(Engine& engine, const FleetSim& sim, SimHold why, int64_t until);
  // Asks about the SIMs held whose time to ask again has come.
  void AskHeldSims(Engine& engine, uint64_t now);

  std::unique_ptr<FleetWorker> worker_;
  bool joining_ = false, joined_ = false, joinFailed_ = false, loaded_ = false;
  CampaignInfo info_;
  std::string place_;
  CampaignRules rules_;
  // The joined campaign's rules for attempts: the rows count a number's attempts under them.
  records::RetryRules campaignRetry_;
  char optOutKey_ = 0;
  RetryWait waiting_;
  bool OptedOut(const std::string& keys) const;
  bool loadedExisting_ = false;
  FleetRequest lastList_;  // the last list loaded, numbers and all
  bool online_ = false, finished_ = false, noticeMine_ = false, stopped_ = true;
  bool noticeRecorded_ = false;
  // The finisher that owes this campaign's notice (this run, or an earlier one).
  int64_t noticeStation_ = 0;
  bool outboxPosted_ = false, heldFreed_ = false;
  uint64_t retryAtMs_ = 0, retryDelayMs_ = kWriteRetryFirstMs;
  uint64_t failingSinceMs_ = 0;  // 0: no write refused since the last one landed
  bool failureSaid_ = false;
  std::string failure_;
  std::string message_;
  int64_t campaign_ = 0, station_ = 0;
  uint32_t campaignNumbers_ = 0;
  uint64_t campaignSettled_ = 0;
  bool progressKnown_ = false;  // a heartbeat since the join brought campaignSettled_
  std::string campaignName_, campaignHash_;
  SlotHold slots_[kSlotCount];
  std::deque<FleetClaim> ready_;  // claims granted whose slot went on without them
  struct SimAsk {
    FleetSim Sim;
    uint64_t AtMs = 0;   // engine time of the next question
    bool Asked = false;  // a question is on its way
  };
  std::map<std::string, SimAsk> heldSims_;  // by IMSI: SIMs the fleet holds
  uint64_t claimAfterMs_ = 0;
  uint64_t nextBeatMs_ = 0;
  uint64_t nextRow_ = 0;            // rows handed out so far; the table's row is this mod 10,000
  std::vector<uint32_t> freeRows_;  // rows of numbers given back, used again first
  // Dials of a campaign row this station's phones refused, by campaign row: a refused number
  // goes back to the campaign, and its count comes back with it when this station claims it
  // again, so its third refusal here settles it as failed.
  std::unordered_map<uint32_t, uint8_t> refusals_;
};

}  // namespace callforge::fleet
