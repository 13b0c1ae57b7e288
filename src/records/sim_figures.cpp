/*
 * Turns a SIM's stored use counters into the figures shown per SIM card, and formats their ASR and
 * ACD as text. JournalSimFigures loads each SIM the journal knows and passes it through FiguresOf
 * at the same now.
 */
#include "records/sim_figures.h"

#include <cmath>
#include <cstdio>

#include "engine/sim_guard.h"
#include "records/journal.h"

namespace callforge {

SimFigures FiguresOf(const SimUse& use, const records::CallforgeSettings& settings, int64_t now) {
  SimFigures f;
  f.Imsi = use.Imsi;
  f.Name = settings.SimName(use.Imsi);
  f.Calls = use.Calls;
  f.Answered = use.Answered;
  f.TalkSeconds = use.TalkSeconds;
  // Rounds down to the day number, also before the epoch: now = -1 gives (-1 - 86399) / 86400 =
  // -1, where plain division would give 0.
  const int64_t today = now >= 0 ? now / 86400 : (now - 86399) / 86400;
  // Counts kept for another day stay at 0, so a SIM unused today shows no calls today.
  if (use.Day == today) {
    f.CallsToday = use.CallsToday;
    f.TalkSecondsToday = use.TalkSecondsToday;
  }
  f.Locks = use.Locks;
  // A rest that has already ended shows as 0, the "not resting" value.
  f.RestUntil = use.RestUntil > now ? use.RestUntil : 0;
  return f;
}

std::vector<SimFigures> JournalSimFigures(Journal& journal,
                                          const records::CallforgeSettings& settings, int64_t now) {
  std::vector<SimFigures> all;
  for (const std::string& imsi : journal.KnownSims()) {
    SimUse use;
    use.Imsi = imsi;
    journal.LoadSimUse(use, now);
    all.push_back(FiguresOf(use, settings, now));
  }
  return all;
}

std::string AsrText(const SimFigures& f) {
  if (f.Calls == 0) return "-";
  char text[16];
  // The largest text, "100.0%", needs 7 bytes of the 16.
  std::snprintf(text, sizeof text, "%.1f%%", f.Asr() * 100);
  return text;
}

std::string AcdText(const SimFigures& f) {
  if (f.Answered == 0) return "-";
  // llround rounds halves away from zero: 31.5 seconds shows as "32 秒".
  return std::to_string(std::llround(f.AcdSeconds())) + " 秒";
}

}  // namespace callforge
