#include "engine/sim_guard.h"

#include <cstdio>
#include <cstring>

#include "engine/engine.h"

namespace callforge {

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t DayOf(int64_t seconds) {
  return seconds >= 0 ? seconds / kDay : (seconds - kDay + 1) / kDay;
}

}  // namespace

int64_t LocalSeconds(const CallTime& t) {
  return DaysFromCivil(t.Year, t.Month, t.Day) * kDay + t.Hour * kHour + t.Minute * 60 + t.Second;
}

CallTime LocalTimeOf(int64_t seconds) {
  int64_t z = DayOf(seconds);
  const int64_t rest = seconds - z * kDay;
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  CallTime t{};
  t.Year = static_cast<uint16_t>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  t.Month = static_cast<uint8_t>(m);
  t.Day = static_cast<uint8_t>(d);
  t.Hour = static_cast<uint8_t>(rest / kHour);
  t.Minute = static_cast<uint8_t>(rest % kHour / 60);
  t.Second = static_cast<uint8_t>(rest % 60);
  return t;
}

std::string SimTimeText(int64_t at, int64_t now) {
  const CallTime t = LocalTimeOf(at);
  char text[32];
  if (DayOf(at) == DayOf(now))
    std::snprintf(text, sizeof(text), "%02u:%02u", t.Hour, t.Minute);
  else
    std::snprintf(text, sizeof(text), "%02u-%02u %02u:%02u", t.Month, t.Day, t.Hour, t.Minute);
  return text;
}

void SimGuard::Configure(const records::CallforgeSettings& settings) {
  settings_ = settings;
  if (!elsewhere_) return;
  settings_.AllSims = {};
  for (auto& [imsi, sim] : settings_.Sims) {
    records::SimEntry named;
    named.Name = sim.Name;
    sim = named;
  }
}

void SimGuard::SetLimitsHeldElsewhere(bool elsewhere) {
  elsewhere_ = elsewhere;
  Configure(settings_);
}

SimUse* SimGuard::Find(const std::string& imsi) {
  auto it = sims_.find(imsi);
  return it == sims_.end() ? nullptr : &it->second;
}

SimUse* SimGuard::Of(Engine& engine, unsigned slot, int64_t now) {
  if (slot >= kSlotCount) return nullptr;
  const PortEntry& row = engine.Doc->Ports[slot];
  const std::string imsi(row.Imsi, strnlen(row.Imsi, sizeof(row.Imsi)));
  if (imsi.empty()) return nullptr;
  auto [it, fresh] = sims_.try_emplace(imsi);
  SimUse& use = it->second;
  if (fresh) {
    use.Imsi = imsi;
    if (Restore) Restore(use, now);
    const int gap = settings_.LimitsFor(imsi).MinGapSeconds;
    if (use.LastDial > 0 && gap > 0) use.NextDial = use.LastDial + gap + 1;
  }
  use.Imei.assign(row.Imei, strnlen(row.Imei, sizeof(row.Imei)));
  use.Port = engine.Slots[slot].Port;
  Roll(use, now);
  if (use.RestUntil != 0 && LockStands && now - use.LockCheckedAt >= kLockCheckSeconds) {
    use.LockCheckedAt = now;
    if (!LockStands(imsi)) {
      use.RestUntil = 0;
      use.Strain = 0;
    }
  }
  return &use;
}

// A new day starts the day's counts afresh; dials older than an hour drop out of the hour's.
void SimGuard::Roll(SimUse& use, int64_t now) {
  if (use.Day != DayOf(now)) {
    use.Day = DayOf(now);
    use.CallsToday = 0;
    use.TalkSecondsToday = 0;
  }
  while (!use.RecentDials.empty() && use.RecentDials.front() <= now - kHour)
    use.RecentDials.pop_front();
  if (use.RestUntil != 0 && now >= use.RestUntil) use.RestUntil = 0;
}

SimHold SimGuard::HoldOf(const SimUse& use, int64_t now, int64_t* until) const {
  const records::SimLimits limits = settings_.LimitsFor(use.Imsi);
  auto hold = [&](SimHold why, int64_t at) {
    if (until) *until = at;
    return why;
  };
  if (use.Outside != SimHold::None && now < use.OutsideUntil)
    return hold(use.Outside, use.OutsideUntil);
  if (use.RestUntil != 0) return hold(SimHold::Resting, use.RestUntil);
  const int64_t tomorrow = (DayOf(now) + 1) * kDay;
  if (limits.CallsPerDay > 0 && use.CallsToday >= limits.CallsPerDay)
    return hold(SimHold::DayCap, tomorrow);
  if (limits.TalkMinutesPerDay > 0 &&
      use.TalkSecondsToday >= int64_t{limits.TalkMinutesPerDay} * 60)
    return hold(SimHold::DayCap, tomorrow);
  if (limits.CallsPerHour > 0 &&
      use.RecentDials.size() >= static_cast<size_t>(limits.CallsPerHour)) {
    // Free when enough of the hour's dials have dropped out.
    const size_t over = use.RecentDials.size() - static_cast<size_t>(limits.CallsPerHour);
    return hold(SimHold::HourCap, use.RecentDials[over] + kHour);
  }
  if (now < use.NextDial) return hold(SimHold::Gap, use.NextDial);
  if (until) *until = 0;
  return SimHold::None;
}

SimHold SimGuard::Hold(Engine& engine, unsigned slot, int64_t now, int64_t* until) {
  if (until) *until = 0;
  SimUse* use = Of(engine, slot, now);
  return use ? HoldOf(*use, now, until) : SimHold::None;
}

void SimGuard::Dialled(Engine& engine, unsigned slot, int64_t now) {
  SimUse* use = Of(engine, slot, now);
  if (!use) return;
  dialAt_[slot] = now;
  use->LastDial = now;
  ++use->CallsToday;
  ++use->Calls;
  use->RecentDials.push_back(now);
  const records::SimLimits limits = settings_.LimitsFor(use->Imsi);
  int64_t gap = limits.MinGapSeconds;
  if (limits.RandomGapSeconds > 0)
    gap += std::uniform_int_distribution<int64_t>(0, limits.RandomGapSeconds)(random_);
  // The clock reads whole seconds: one more keeps the gap whole whatever the fraction.
  use->NextDial = gap > 0 ? now + gap + 1 : 0;
}

void SimGuard::Settled(Engine& engine, unsigned slot, const CallRecord& record, bool refused,
                       int64_t now) {
  SimUse* use = Of(engine, slot, now);
  if (!use) return;
  const bool answered = record.Status == Succeeded;
  if (answered) {
    ++use->Answered;
    use->TalkSeconds += record.TalkSeconds;
    use->TalkSecondsToday += record.TalkSeconds;
  }
  const records::SimLimits limits = settings_.LimitsFor(use->Imsi);
  if (limits.LockAfterCalls <= 0) return;
  const bool fastFail =
      !answered &&
      (refused || (limits.FastFailSeconds > 0 && now - dialAt_[slot] < limits.FastFailSeconds));
  const bool shortCall = answered && limits.ShortCallSeconds > 0 &&
                         record.TalkSeconds < static_cast<uint32_t>(limits.ShortCallSeconds);
  if (!fastFail && !shortCall) {
    use->Strain = 0;
    return;
  }
  if (++use->Strain < limits.LockAfterCalls) return;
  const int strain = use->Strain;
  use->Strain = 0;
  ++use->Locks;
  use->RestUntil = now + int64_t{limits.RestHours} * kHour;
  if (limits.RestHours <= 0) use->RestUntil = 0;
  if (NoteLock) NoteLock(*use, now);
  const std::string text =
      SimLockText(use->Port, settings_.SimName(use->Imsi), use->Imsi, strain, use->RestUntil, now);
  engine.Ui->MessageBox(text.c_str(), static_cast<int>(slot));
}

std::string SimLockText(uint8_t port, const std::string& name, const std::string& imsi, int strain,
                        int64_t restUntil, int64_t now) {
  std::string text = "COM" + std::to_string(port) + " 的 SIM 卡 " +
                     (name.empty() ? imsi : name + " (" + imsi + ")") + " 连续 " +
                     std::to_string(strain) + " 次呼叫失败或通话过短, 已锁定";
  text += restUntil ? ", 休息至 " + SimTimeText(restUntil, now) + "!" : "!";
  return text;
}

void SimGuard::HoldFromOutside(const std::string& imsi, SimHold why, int64_t until) {
  // A SIM the guard has not met (the scheduler meets every free phone's before its claim) is
  // met afresh, from what was kept, by the next look.
  SimUse* use = Find(imsi);
  if (!use) return;
  use->Outside = why;
  use->OutsideUntil = why == SimHold::None ? 0 : until;
}

bool SimGuard::Lift(const std::string& imsi, int64_t now) {
  SimUse* use = Find(imsi);
  if (!use || use->RestUntil == 0 || now >= use->RestUntil) return false;
  use->RestUntil = 0;
  use->Strain = 0;
  if (NoteLift) NoteLift(imsi, now);
  return true;
}

std::string SimGuard::StateText(const SimUse& use, int64_t now) const {
  SimUse copy = use;
  Roll(copy, now);
  int64_t until = 0;
  switch (HoldOf(copy, now, &until)) {
    case SimHold::Resting:
      return "休息至 " + SimTimeText(until, now);
    case SimHold::DayCap:
    case SimHold::HourCap:
      return "限额";
    case SimHold::Gap:
      return "间隔";
    default:
      return "";
  }
}

}  // namespace callforge
