/*
 * Maps job, port and call state codes to the text the views show, and zero-fills a new document's
 * job record, settings and title.
 */
#include "engine/records.h"

#include <cstring>

namespace callforge {

const char* TaskStateText(uint8_t task) {
  switch (task) {
    case NoTask: return "任务: 无";
    case TaskStopped: return "任务: 停止";
    case TaskDone: return "任务: 完成";
    case CheckingPhones: return "任务: 检查话机";
    case UploadingVoice: return nullptr;
    case TaskRunning: return "任务:\t运行中";
    case TaskWaiting: return "任务: 等待";
    case SendingNotice: return "任务: 发送短信";
    case TaskStopping: return "任务: 正在停止";
    default: return nullptr;
  }
}

const char* PortStatusText(uint8_t status) {
  switch (status) {
    // PortChecking, PortOpenFailed and PortUploading reach the default and get nullptr.
    case PortRemoved: return "已删除";
    case PortUnavailable: return "不可用";
    case PortOccupied: return "被占用";
    case PortReady: return "准备好";
    case PortUploadOk: return "上传成功";
    case PortUploadFailed: return "上传失败";
    default: return nullptr;
  }
}

const char* CallStatusText(uint8_t status) {
  static const char* const kTexts[] = {"--",       "正在拨号", "等待接听", "通话中", "呼叫成功",
                                       "呼叫失败", "无应答",   "来电振铃", "通话中", "通话中",
                                       "已接听",   "无应答",   "免打扰"};
  // The 13 texts cover codes 0 to 12 (DoNotCall), so code 13 or above gives "".
  return status < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[status] : "";
}

CCallforgeDoc::CCallforgeDoc() {
  ClearJobRecord();
  std::memset(&Settings, 0, sizeof(Settings));
  std::memset(Title, 0, sizeof(Title));
}

void CCallforgeDoc::ClearJobRecord() {
  // Casting to the JobRecord base limits the fill to the inherited fields, so Settings and Title
  // are left untouched here.
  std::memset(static_cast<JobRecord*>(this), 0, sizeof(JobRecord));
}

}  // namespace callforge
