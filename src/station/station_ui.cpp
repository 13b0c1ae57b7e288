#include "station/station_ui.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fleet/fleet_numbers.h"

namespace callforge {

namespace {

// How long the same message for the same phone is not repeated.
constexpr uint64_t kRepeatQuietMs = 60000;

}  // namespace

std::string NamingPort(const std::string& text, unsigned port) {
  if (port == 0) return text;
  const std::string name = "COM" + std::to_string(port);
  // The text names the port already when "COMn" stands in it, not followed by another digit.
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end >= text.size() || text[end] < '0' || text[end] > '9') return text;
  }
  return name + ": " + text;
}

StationUi::StationUi(PortDriver& ports, Clock& clock, StationOutput& output)
    : ports_(ports), clock_(clock), output_(output) {}

void StationUi::MessageBox(const char* text, int slot) {
  const std::string message = text ? text : "";
  const uint64_t now = clock_.MonotonicMs();
  auto [it, fresh] = lastSaid_.try_emplace({message, slot}, now);
  if (!fresh) {
    if (now - it->second < kRepeatQuietMs) return;
    it->second = now;
  }
  output_.Message(NamingPort(message, engine_ && slot >= 0 && slot < static_cast<int>(kSlotCount)
                                          ? engine_->Slots[slot].Port
                                          : 0));
}

void StationUi::ShowCallPopup(const char*) {
  // The window's pop-up says a call was answered; the call's line comes when it settles.
}

void StationUi::ShowSmsResult(const char* number, const char* text, const char* result) {
  const bool sent = result && std::strcmp(result, "OK") == 0;
  ++(sent ? smsSent_ : smsFailed_);
  output_.Sms(number, text, sent);
}

void StationUi::SetStatusPane(int pane, const char* text) {
  std::string total, done;
  if ((pane == 1 || pane == 2) && engine_ && fleet::FleetStatusPanes(*engine_, total, done))
    text = pane == 1 ? total.c_str() : done.c_str();
  if (pane >= 0 && pane < 3) panes_[pane] = text ? text : "";
}

void StationUi::StartTimer(int id, unsigned periodMs) {
  // Starting a running timer again restarts it with the new period, as a window timer does.
  timers_[id] = {periodMs, clock_.MonotonicMs() + periodMs};
}

void StationUi::StopTimer(int id) {
  timers_.erase(id);
}

void StationUi::PhoneGone(int slot) {
  if (!engine_ || slot < 0 || slot >= static_cast<int>(kSlotCount)) return;
  const PortEntry& row = engine_->Doc->Ports[slot];
  output_.Phone(row.Port, PortStatusText(row.Status) ? row.Status : uint8_t{PortRemoved}, false, 0,
                "", "");
}

bool StationUi::Watched(unsigned slot) const {
  if (!engine_) return false;
  const PortHandle h = engine_->Slots[slot].Handle;
  // The engine may set a handle without telling (a scan); what it holds now is what counts.
  return h != kInvalidHandle && !engine_->ReadFaultReported[slot];
}

bool StationUi::FireDue(uint64_t now) {
  int dueId = -1;
  uint64_t dueAt = 0;
  for (const auto& [id, timer] : timers_) {
    if (timer.NextDueMs <= now && (dueId < 0 || timer.NextDueMs < dueAt)) {
      dueId = id;
      dueAt = timer.NextDueMs;
    }
  }
  if (readPassPending_ && readPassAtMs_ <= now && (dueId < 0 || readPassAtMs_ <= dueAt)) {
    readPassPending_ = false;
    RunReadPass(*engine_);
    return true;
  }
  if (dueId < 0) return false;
  Timer& timer = timers_[dueId];
  // A late timer fires once, not once for every period it missed.
  timer.NextDueMs += timer.PeriodMs ? timer.PeriodMs : 1;
  if (timer.NextDueMs <= now) timer.NextDueMs = now + (timer.PeriodMs ? timer.PeriodMs : 1);
  OnEngineTimer(*engine_, dueId);
  return true;
}

bool StationUi::RunOnce(int wakeFd) {
  if (!engine_) return true;
  // Everything due now, earliest first; an engine handler may start or stop timers.
  for (int guard = 0; guard < 64 && FireDue(clock_.MonotonicMs()); ++guard) {
  }
  const uint64_t now = clock_.MonotonicMs();
  uint64_t next = now + 1000;
  for (const auto& [id, timer] : timers_) next = std::min(next, timer.NextDueMs);
  if (readPassPending_) next = std::min(next, readPassAtMs_);
  const int timeout = next > now ? static_cast<int>(next - now) : 0;

  pollfd fds[kSlotCount + 1];
  nfds_t n = 0;
  if (wakeFd >= 0) fds[n++] = {wakeFd, POLLIN, 0};
  const nfds_t firstPort = n;
  // One pass takes everything that arrived until it runs: the ports sleep meanwhile, so a line
  // trickling in costs one wake-up per pass, not one per byte.
  if (!readPassPending_) {
    for (unsigned i = 0; i < kSlotCount; ++i) {
      if (!Watched(i)) continue;
      const int fd = ports_.Descriptor(engine_->Slots[i].Handle);
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
  }
  const int ready = ::poll(fds, n, timeout);
  if (ready <= 0) return true;  // time is up, or a signal arrived (its byte is in wakeFd)
  if (wakeFd >= 0 && (fds[0].revents & POLLIN)) return false;
  for (nfds_t k = firstPort; k < n; ++k) {
    if (fds[k].revents == 0) continue;
    readPassPending_ = true;
    readPassAtMs_ = NextReadPassMs(*engine_, clock_.MonotonicMs());
    break;
  }
  return true;
}

}  // namespace callforge
