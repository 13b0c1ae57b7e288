// Figures per SIM card, as the device view, the call report's sheet "SIM卡" and
// `callforge-station --status` show them: calls, answered share (ASR), average talk time of an
// answered call (ACD), today's calls and talk minutes, locks, and the SIM's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/callforge_settings.h"

namespace callforge {

class Journal;
struct SimUse;

struct SimFigures {
  std::string Imsi, Name;  // Name from callforge.toml; "" when none
  int Calls = 0, Answered = 0;
  int64_t TalkSeconds = 0;
  int CallsToday = 0;
  int64_t TalkSecondsToday = 0;
  int Locks = 0;
  int64_t RestUntil = 0;  // resting until then (local seconds); 0 when not
  // Answered share of the calls, 0 to 1 (0 without calls).
  double Asr() const { return Calls > 0 ? static_cast<double>(Answered) / Calls : 0; }
  // Average talk seconds of an answered call (0 without one).
  double AcdSeconds() const {
    return Answered > 0 ? static_cast<double>(TalkSeconds) / Answered : 0;
  }
};

// A SIM's figures as a guard or the journal holds them at now (local seconds): the day's counts
// only when they are today's.
SimFigures FiguresOf(const SimUse& use, const records::CallforgeSettings& settings, int64_t now);
// Every SIM the journal knows, in IMSI order, at now.
std::vector<SimFigures> JournalSimFigures(Journal& journal,
                                          const records::CallforgeSettings& settings, int64_t now);

// "45.0%" ("-" without calls) and "32 秒" ("-" without an answered call).
std::string AsrText(const SimFigures& f);
std::string AcdText(const SimFigures& f);

}  // namespace callforge
