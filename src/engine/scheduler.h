// The outbound job: start, stop, and the tick that hands numbers to free phones inside the
// daily time windows.
#pragma once

#include <string>

#include "engine/engine.h"
#include "records/callforge_settings.h"

namespace callforge {

void StartJob(Engine& engine);
void StopJob(Engine& engine);
int SchedulerTick(Engine& engine);
// 0 no window enabled, 1 inside an enabled window, 2 outside all enabled windows.
int CheckTimeWindows(Engine& engine);
// The slot's row was never dialled: it goes back to its source (the list, uncalled and
// uncounted, or the fleet) for the next free phone. The slot no longer points at it.
void ReturnOutRow(Engine& engine, unsigned slot);
// The slot's dial was refused and the refusal is not held against the number (the phone was at
// fault, or that was never found out): the attempt is settled as not called and the row goes
// back, its refusals unchanged.
void ReturnRefusedRow(Engine& engine, unsigned slot);
// The slot holds a row no call was placed for (about to dial, or asking why its dial was
// refused): the row goes back, as ReturnOutRow or ReturnRefusedRow. False when it holds none.
bool ReturnUnplacedRow(Engine& engine, unsigned slot);
// Takes a phone out of the job, as a failed check does ("不可用"), with one message naming it
// and why ("COM<n> <why>, 已停止使用!"). A row it holds is dealt with by the caller.
void TakePhoneOut(Engine& engine, unsigned slot, const char* why);
// Retries of the job's own list: rows whose next attempt is pending, and the first time one of
// them may be dialled (its due time, moved on to the next daily window when outside them; local
// seconds; 0 when none is pending).
struct RetryWait {
  uint32_t Pending = 0;
  int64_t Next = 0;
};
RetryWait PendingRetries(Engine& engine);
// The job has nothing left but retries that are not due yet: it waits for them. The status line
// says "等待重拨 N 个, 下次 14:20" (with the date when the next is on another day).
bool WaitingForRetries(Engine& engine, RetryWait* wait = nullptr);
std::string RetryWaitText(const RetryWait& wait, int64_t now);
// The job taken up again (its settled rows restored): the calls it had in progress when the
// program ended were cut by the lost station. Under the rule for cut calls each is an attempt of
// its row, settled now as failed (all that is known of it is its dial): the row is due again the
// rule's delay after now, or, its attempts used up, stays so. Without that rule nothing changes
// (the rows are dialled again at once). Returns the rows it settled that were not settled.
uint32_t SettleStationCuts(CCallforgeDoc& doc, Journal& log, int64_t job,
                           const records::RetryRules& rules, const CallTime& now);
// The rule a settled call of rec is judged by: the rule for cut calls when its phone was lost
// during it (cut), else its outcome's; none for an answered call.
const records::RetryRule* RuleOfCall(const records::RetryRules& rules, const CallRecord& rec,
                                     bool cut);
// The first time at or after t (local seconds) inside an enabled daily window; t when none is
// enabled.
int64_t NextWindowTime(const DeviceSettings& settings, int64_t t);
inline constexpr char kWhyNoNetwork[] = "话机没有网络";
inline constexpr char kWhyNoSim[] = "话机没有可用的 SIM 卡";
inline constexpr char kWhyRefusing[] = "话机连续拒绝拨号";
inline constexpr char kWhyNoAnswer[] = "话机没有应答";

}  // namespace callforge
