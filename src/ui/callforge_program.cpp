#include "ui/callforge_program.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "fleet/fleet_dashboard.h"
#include "records/callforge_settings.h"
#include "ui/form_ctrl.h"
#include "ui/main_frame.h"
#include "ui/message_box.h"

namespace callforge {

namespace {

// The fleet view's reader: a connection of its own, opened on the reader's thread at its first
// read and again after it broke, reading the campaign the window joined (none before).
DashboardRead DashboardReader(std::string conninfo,
                              std::shared_ptr<std::atomic<int64_t>> campaign) {
  auto store = std::make_shared<fleet::FleetStore>();
  return [conninfo = std::move(conninfo), campaign = std::move(campaign),
          store]() -> std::optional<fleet::DashboardFigures> {
    const int64_t id = campaign->load();
    if (id == 0) return fleet::DashboardFigures{};
    if (!store->Connected() && !store->Open(conninfo)) return std::nullopt;
    std::optional<fleet::DashboardFigures> figures = fleet::ReadDashboard(*store, id);
    if (!figures && !store->Connected()) store->Close();
    return figures;
  };
}

}  // namespace

CallforgeProgram::CallforgeProgram() = default;

CallforgeProgram::~CallforgeProgram() = default;

bool CallforgeProgram::Start() {
  // Before anything reads or writes the folder: a copy already working here would have its
  // live recordings repaired and its running job offered as unfinished.
  if (folder_.Take() == FolderLockResult::Held) {
    LoadQtTranslations();
    ShowMessage(nullptr, QString::fromUtf8(FolderHeldText()));
    return false;
  }
  // A folder that cannot be locked at all (a file system without locks) is worked in as before.
  if (!app_.InitInstance()) return false;
  if (CFormCtrl* ctrl = MainFrame()->CtrlForm) {
    // A journal that cannot be written is still read; it says so once, and no job dials while
    // it cannot record (the engine refuses the start, or stops the job).
    journal_.Open(kJournalFileName, ctrl);
    ctrl->Eng().Log = &journal_;
    // The do-not-call rules of the settings file beside devcfg.txt (every default without it).
    const records::DoNotCallSettings rules =
        records::LoadCallforgeSettings(records::kCallforgeSettingsFile).Settings.DoNotCall;
    journal_.SetCountryCode(rules.CountryCode);
    ctrl->Eng().OptOutKey = rules.OptOutKey;
    if (!fleetConninfo_.empty()) JoinFleet();
  }
  return true;
}

// The connection is tried once here, before any phone is open, so that a fleet that cannot be
// joined is said at once (one message) and the window works alone. From then on every database
// step runs on the fleet's own thread.
void CallforgeProgram::JoinFleet() {
  CFormCtrl* ctrl = MainFrame()->CtrlForm;
  fleet::FleetStore probe;
  if (!probe.Open(fleetConninfo_)) {
    const std::string text = "未能加入车队, 本机单独工作: " + probe.Message();
    ctrl->MessageBox(text.c_str(), -1);
    return;
  }
  const std::string where = probe.Describe();
  probe.Close();
  fleet_ = std::make_unique<fleet::FleetNumbers>(fleetConninfo_);
  // Results an earlier run in this folder could not deliver go out now, whatever list comes.
  fleet_->DeliverEarlier(journal_);
  Engine& engine = ctrl->Eng();
  engine.Numbers = fleet_.get();
  CMainFrame* frame = MainFrame();
  frame->SetFleetPane(QString::fromStdString("车队: " + where));
  frame->EnableFleetView(DashboardReader(fleetConninfo_, viewCampaign_));
  fleet::FleetNumbers* joined = fleet_.get();
  joined->OnJoined = [joined, &engine, frame, where, campaign = viewCampaign_](bool ok) {
    if (!ok) {
      engine.Ui->MessageBox(joined->Message().c_str(), -1);
      return;
    }
    engine.Doc->NumbersLoaded = 1;
    campaign->store(joined->Campaign());
    if (frame->FleetReader()) frame->FleetReader()->ReadNow();
    frame->SetFleetPane(QString::fromStdString(
        "车队: " + where + " 任务 " + std::to_string(joined->Campaign()) + " (" +
        std::to_string(joined->CampaignNumbers()) + " 个号码)"));
  };
}

int RunCallforge(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  CallforgeProgram program;
  std::string fleet;
  if (const char* env = std::getenv("CALLFORGE_FLEET")) fleet = env;
  const QStringList args = qtApp.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == "--fleet" && i + 1 < args.size()) {
      fleet = args[++i].toStdString();
    } else if (args[i].startsWith("--fleet=")) {
      fleet = args[i].mid(8).toStdString();
    } else {
      std::fprintf(stderr, "callforge: unknown option %s (use --fleet CONNINFO)\n",
                   args[i].toLocal8Bit().constData());
      return 2;
    }
  }
  program.SetFleet(fleet);
  if (!program.Start()) return 1;
  return qtApp.exec();
}

}  // namespace callforge
