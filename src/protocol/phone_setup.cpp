#include "protocol/phone_setup.h"

#include <algorithm>

#include "engine/port_scan.h"
#include "protocol/upload.h"
#include "records/number_import.h"

namespace callforge {

const char* PhoneSetupRefusal(const CCallforgeDoc& doc) {
  return IsIdleTask(doc.Task) ? nullptr : kStopTaskFirstMessage;
}

const char* BeginConnect(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  if (const char* refusal = PhoneSetupRefusal(doc)) return refusal;
  const unsigned before = std::min<unsigned>(doc.PhonesFound, kSlotCount);
  for (unsigned i = 0; i < before; ++i) {
    if (doc.Ports[i].Selected != 1) continue;
    SetSlotOpen(engine, i, false);
    doc.Ports[i].Selected = 0;
  }
  CheckPhones(engine, 0, true);
  return nullptr;
}

ConnectResult FinishConnect(Engine& engine) {
  CCallforgeDoc& doc = *engine.Doc;
  ConnectResult result;
  result.Found = std::min<unsigned>(doc.PhonesFound, kSlotCount);
  for (unsigned j = 0; j < result.Found; ++j) {
    PortEntry& entry = doc.Ports[j];
    result.Status[j] = entry.Status;
    if (entry.Status != PortReady) continue;
    SetSlotOpen(engine, j, true);
    entry.Selected = 1;
    if (engine.Slots[j].Step == StepReady) ++result.Ready;
  }
  return result;
}

const char* BeginUpload(Engine& engine, const bool ticked[kSlotCount], const char* path) {
  CCallforgeDoc& doc = *engine.Doc;
  if (const char* refusal = PhoneSetupRefusal(doc)) return refusal;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    doc.Ports[i].Selected = ticked[i] ? 1 : 0;
    if (ticked[i]) StartVoiceUpload(engine, i, path);
  }
  return nullptr;
}

const char* UploadResultText(uint8_t status) {
  switch (status) {
    case PortUploadOk: return "上传成功";
    case PortUploadFailed: return "上传失败";
    default: return "不可用";
  }
}

}  // namespace callforge
