// The device view's connect and prompt upload as operations on the engine, shared by every
// head (the window's device view, the station). Each is begun, waited for until the job state
// is idle again (IsIdleTask: the head waits its own way, a progress dialog or its event loop)
// and then finished by reading the port table.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace callforge {

// nullptr when phones may be connected or given a prompt (the job state is idle), else the
// refusal to show.
const char* PhoneSetupRefusal(const CCallforgeDoc& doc);

// Connect ("联机"): closes every selected phone and clears its selection, then scans COM 1 to
// 254 and starts the check of each port found. Returns the refusal, or nullptr once started.
const char* BeginConnect(Engine& engine);

// Each port's state as the check left it, before the ready phones were opened.
struct ConnectResult {
  unsigned Found = 0;  // rows of the port table, at most kSlotCount
  unsigned Ready = 0;  // phones opened and selected
  uint8_t Status[kSlotCount] = {};
};

// Once the check is over: every phone that ended ready is opened (it then takes calls) and
// selected; every other phone stays closed and unselected.
ConnectResult FinishConnect(Engine& engine);

// Upload ("上传语音"): marks the ticked phones selected and the others not, and starts the
// upload of the file at path on each ticked phone. Returns the refusal, or nullptr (also when a
// phone could not start; the engine has said why).
const char* BeginUpload(Engine& engine, const bool ticked[kSlotCount], const char* path);

// A ticked phone's result once the upload is over: "上传成功", "上传失败" or "不可用".
const char* UploadResultText(uint8_t status);

}  // namespace callforge
