// The settings file on any bytes: loading must keep every text field terminated inside its
// field, and saving what was loaded then loading it again must give the same settings.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "records/settings_file.h"

using namespace callforge;

namespace {

template <size_t N>
bool Terminated(const char (&field)[N]) {
  return std::memchr(field, 0, N) != nullptr;
}

void CheckFields(const DeviceSettings& s) {
  FUZZ_CHECK(Terminated(s.AddPrefix));
  FUZZ_CHECK(Terminated(s.ManagerNumber));
  FUZZ_CHECK(Terminated(s.NoticeSmsContent));
  FUZZ_CHECK(Terminated(s.CustomerSmsContent));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The documents are large (their call tables); one set serves every run.
  static auto loaded = std::make_unique<CCallforgeDoc>();
  static auto saved = std::make_unique<CCallforgeDoc>();
  static auto reloaded = std::make_unique<CCallforgeDoc>();
  const std::string in = fuzz::ScratchDir() + "/in.txt";
  const std::string out = fuzz::ScratchDir() + "/devcfg.txt";
  fuzz::WriteFile(in, std::string(reinterpret_cast<const char*>(data), size));

  FUZZ_CHECK(LoadSettings(*loaded, in));
  CheckFields(loaded->Settings);

  FUZZ_CHECK(SaveSettings(*saved, SettingsFormFrom(loaded->Settings), out));
  CheckFields(saved->Settings);
  FUZZ_CHECK(fuzz::ReadFile(out) == FormatSettingsFile(saved->Settings));

  FUZZ_CHECK(LoadSettings(*reloaded, out));
  if (FormatSettingsFile(reloaded->Settings) != FormatSettingsFile(saved->Settings) ||
      reloaded->Settings.SmsTextMode != saved->Settings.SmsTextMode) {
    std::fprintf(stderr, "saved:\n%s\nloaded again:\n%s\n",
                 FormatSettingsFile(saved->Settings).c_str(),
                 FormatSettingsFile(reloaded->Settings).c_str());
    FUZZ_CHECK(!"save then load changed the settings");
  }
  return 0;
}
