// Limits per SIM card: calls and talk minutes a day, calls an hour, a gap between two calls of a
// SIM, and a rest after a run of calls that failed fast or were cut short (operators block SIMs
// that call like machines). A SIM is known by the IMSI the phone check read, so its counts go
// with it to whichever port its phone is plugged into. The scheduler asks before it gives a
// number to a phone; the journal keeps the counts, so a restart does not reset them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "engine/records.h"
#include "records/callforge_settings.h"

namespace callforge {

struct Engine;

// Seconds since 1970-01-01 00:00 of a local time read as it stands (the station's local day).
int64_t LocalSeconds(const CallTime& t);
CallTime LocalTimeOf(int64_t seconds);

// What keeps a SIM from dialling now.
enum class SimHold : uint8_t { None, DayCap, HourCap, Gap, Resting };

// One SIM's figures.
struct SimUse {
  std::string Imsi, Imei;
  uint8_t Port = 0;  // where its phone is plugged in now
  int64_t Day = -1;  // the local day (days since 1970) of the day's counts
  int CallsToday = 0;
  int64_t TalkSecondsToday = 0;
  std::deque<int64_t> RecentDials;  // dial times of the last hour
  int64_t LastDial = 0;             // the last dial; 0: none
  int64_t NextDial = 0;             // earliest next dial (the gap); 0: any time
  int Strain = 0;                   // consecutive calls that failed fast or were short
  int64_t RestUntil = 0;            // locked and resting until then; 0: not locked
  int Locks = 0;                    // times locked, all told
  int Calls = 0, Answered = 0;      // all told
  int64_t TalkSeconds = 0;
  // In a fleet, the database judges the SIM: it is held for Outside until OutsideUntil.
  SimHold Outside = SimHold::None;
  int64_t OutsideUntil = 0;
  int64_t LockCheckedAt = 0;  // when LockStands was last asked of its rest
};

class SimGuard {
 public:
  // Takes the limits and names of callforge.toml; with the limits held elsewhere, its names only.
  void Configure(const records::CallforgeSettings& settings);
  // In a fleet the fleet's database holds the limits and judges each claim: the guard keeps the
  // SIMs' names of what it is configured with (now and from then on) and no limit of its own,
  // and holds a SIM only for the fleet (HoldFromOutside) or for a lock it counted itself.
  void SetLimitsHeldElsewhere(bool elsewhere);
  bool LimitsHeldElsewhere() const { return elsewhere_; }
  const records::CallforgeSettings& Settings() const { return settings_; }
  void Seed(uint64_t seed) { random_.seed(seed); }
  // Fills a SIM's figures from what was kept (the journal) when the guard first meets it.
  std::function<void(SimUse&, int64_t now)> Restore;
  // Writes a lock as it happens (the journal): imsi, port, when, until.
  std::function<void(const SimUse&, int64_t at)> NoteLock;
  // Writes a lock lifted by hand.
  std::function<void(const std::string& imsi, int64_t at)> NoteLift;
  // Whether a resting SIM's lock still stands where the locks are kept (a lift written there by
  // another program frees the SIM); asked at most every kLockCheckSeconds of a SIM's rest.
  std::function<bool(const std::string& imsi)> LockStands;
  static constexpr int64_t kLockCheckSeconds = 5;

  // The SIM of the slot's phone; null when the phone check read no IMSI.
  SimUse* Of(Engine& engine, unsigned slot, int64_t now);
  SimUse* Find(const std::string& imsi);
  // Whether the slot's SIM may dial now; until: when that changes (0 for None).
  SimHold Hold(Engine& engine, unsigned slot, int64_t now, int64_t* until = nullptr);
  // The slot's phone is dialling now.
  void Dialled(Engine& engine, unsigned slot, int64_t now);
  // The slot's outbound call settled: record (its final state), refused when the dial was
  // refused. A run of calls that failed fast or were short locks the SIM, with one message.
  void Settled(Engine& engine, unsigned slot, const CallRecord& record, bool refused, int64_t now);
  // The fleet's database holds the SIM (why) until then: it does not dial before, whatever the
  // guard's own limits say.
  void HoldFromOutside(const std::string& imsi, SimHold why, int64_t until);
  // Lifts a SIM's lock by hand; false when it was not locked.
  bool Lift(const std::string& imsi, int64_t now);
  // The SIM's state for the device view: "" (free), "限额", "间隔", "休息至 14:20".
  std::string StateText(const SimUse& use, int64_t now) const;
  const std::map<std::string, SimUse>& Sims() const { return sims_; }

 private:
  SimHold HoldOf(const SimUse& use, int64_t now, int64_t* until) const;
  static void Roll(SimUse& use, int64_t now);
  std::map<std::string, SimUse> sims_;
  records::CallforgeSettings settings_;
  bool elsewhere_ = false;
  std::mt19937_64 random_{1};
  int64_t dialAt_[kSlotCount] = {};
};

// The message of a SIM locked after a run of strain calls that failed fast or were short:
// "COM3 的 SIM 卡 移动-07 (460001234567890) 连续 4 次呼叫失败或通话过短, 已锁定, 休息至 14:20!"
// (no rest when restUntil is 0).
std::string SimLockText(uint8_t port, const std::string& name, const std::string& imsi, int strain,
                        int64_t restUntil, int64_t now);

// The text of a time a SIM waits for: "14:20", or "12-18 14:20" on another day than now.
std::string SimTimeText(int64_t at, int64_t now);

}  // namespace callforge
