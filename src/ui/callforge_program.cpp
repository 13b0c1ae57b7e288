#include "ui/callforge_program.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/sim_guard.h"
#include "fleet/fleet_dashboard.h"
#include "records/callforge_settings.h"
#include "records/job_list.h"
#include "ui/form_ctrl.h"
#include "ui/main_frame.h"
#include "ui/message_box.h"

namespace callforge {

namespace {

// The fleet view's reader: a connection of its own, opened on the reader's thread at its first
// read and again after it broke, reading the fleet's campaigns and the one on show (the one the
// window loaded, or one chosen in the view; none before). Its archiving runs there too.
struct DashboardReaderParts {
  DashboardRead Read;
  std::function<std::string(bool station, int64_t id)> Archive;
};

DashboardReaderParts DashboardReader(std::string conninfo,
                                     std::shared_ptr<std::atomic<int64_t>> campaign) {
  auto store = std::make_shared<fleet::FleetStore>();
  DashboardReaderParts parts;
  parts.Read = [conninfo, campaign = std::move(campaign),
                store]() -> std::optional<fleet::DashboardFigures> {
    if (!store->Connected() && !store->Open(conninfo)) return std::nullopt;
    std::vector<fleet::CampaignInfo> list = store->Campaigns();
    if (!store->Message().empty()) {
      if (!store->Connected()) store->Close();
      return std::nullopt;
    }
    const int64_t id = campaign->load();
    std::optional<fleet::DashboardFigures> figures =
        id == 0 ? std::optional(fleet::DashboardFigures{}) : fleet::ReadDashboard(*store, id);
    if (!figures && !store->Connected()) store->Close();
    if (figures) figures->Campaigns = std::move(list);
    return figures;
  };
  parts.Archive = [conninfo, store](bool station, int64_t id) -> std::string {
    if (!store->Connected() && !store->Open(conninfo)) return store->Message();
    const std::string what = (station ? "站点 " : "任务 ") + std::to_string(id);
    switch (station ? store->ArchiveStation(id) : store->ArchiveCampaign(id)) {
      case fleet::ArchiveOutcome::Done:
      case fleet::ArchiveOutcome::Already:
        return "";
      case fleet::ArchiveOutcome::Unknown:
        return "车队中没有" + what + "。";
      case fleet::ArchiveOutcome::AtWork:
        return station ? what + " 仍在工作, 停止后才能归档。"
                       : what + " 仍有工作站在工作, 全部停止后才能归档。";
      case fleet::ArchiveOutcome::Failed:
        break;
    }
    const std::string why = store->Message();
    if (!store->Connected()) store->Close();
    return why;
  };
  return parts;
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
    // The program's own settings from callforge.toml beside devcfg.txt (every default
    // without it; a bad file is said once): the limits per SIM card and the opt-out key.
    const records::CallforgeSettingsLoad settings =
        records::LoadCallforgeSettings(records::kCallforgeSettingsFile);
    if (!settings.Error.empty()) ctrl->MessageBox(settings.Error.c_str(), -1);
    journal_.SetCountryCode(settings.Settings.DoNotCall.CountryCode);
    ctrl->Eng().OptOutKey = settings.Settings.DoNotCall.OptOutKey;
    ctrl->Eng().Retry = settings.Settings.Retry;
    sims_.Configure(settings.Settings);
    sims_.Seed(static_cast<uint64_t>(std::time(nullptr)));
    KeepSimUseIn(journal_, sims_);
    ctrl->Eng().Sims = &sims_;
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
  fleet_->SetPlace(fleet::DefaultStationPlace());
  // The fleet's limits per SIM card rule alone (each claim checks them); the file only names
  // the SIMs here, also when the settings pages save it again.
  sims_.SetLimitsHeldElsewhere(true);
  {
    // The rules of a campaign this window makes, and the opt-out key (the file's error, if
    // any, was said when the window started).
    const records::CallforgeSettingsLoad own =
        records::LoadCallforgeSettings(records::kCallforgeSettingsFile);
    fleet_->SetRules({own.Settings.Retry, own.Settings.DoNotCall.CountryCode},
                     own.Settings.DoNotCall.OptOutKey);
  }
  // Results an earlier run in this folder could not deliver go out now, whatever list comes.
  fleet_->DeliverEarlier(journal_);
  Engine& engine = ctrl->Eng();
  engine.Numbers = fleet_.get();
  CMainFrame* frame = MainFrame();
  frame->SetFleetPane(QString::fromStdString("车队: " + where));
  DashboardReaderParts reader = DashboardReader(fleetConninfo_, viewCampaign_);
  frame->EnableFleetView(std::move(reader.Read));
  if (CFleetReader* view = frame->FleetReader())
    view->SetActions({[campaign = viewCampaign_](int64_t id) { campaign->store(id); },
                      std::move(reader.Archive)});
  fleet::FleetNumbers* joined = fleet_.get();
  // A list loaded makes or finds its campaign; the window is no station of it until it calls.
  auto shown = [joined, frame, where, campaign = viewCampaign_] {
    campaign->store(joined->Campaign());
    if (frame->FleetReader()) frame->FleetReader()->ReadNow();
    frame->SetFleetPane(
        QString::fromStdString("车队: " + where + " 任务 " + std::to_string(joined->Campaign()) +
                               " (" + std::to_string(joined->CampaignNumbers()) + " 个号码)"));
  };
  joined->OnLoaded = [joined, &engine, shown, frame](bool ok) {
    if (!ok) {
      engine.Ui->MessageBox(joined->Message().c_str(), -1);
      return;
    }
    engine.Doc->NumbersLoaded = 1;
    shown();
    if (!joined->LoadedExisting()) return;
    // The list's campaign was made before (running, or finished): asked once the engine's
    // turn is over, "否" calls the list again in a new campaign.
    QPointer<CMainFrame> where(frame);
    QTimer::singleShot(0, frame, [joined, where] {
      if (!where) return;
      const fleet::CampaignInfo& c = joined->CampaignDetails();
      const QString facts =
          QString::fromUtf8("车队任务 %1: %2\n%3 个号码\n状态: %4")
              .arg(c.Id)
              .arg(QString::fromStdString(fleet::CampaignDisplayName(c)))
              .arg(c.Numbers)
              .arg(c.Finished
                       ? QString::fromUtf8("已完成 %1").arg(QString::fromStdString(c.FinishedAt))
                       : QString::fromUtf8("进行中"));
      if (!AskYesNo(where, QString::fromUtf8(kResumeQuestion), facts)) joined->LoadAgainFresh();
    });
  };
  joined->OnJoined = [joined, &engine, shown](bool ok) {
    if (!ok) {
      engine.Ui->MessageBox(joined->Message().c_str(), -1);
      return;
    }
    engine.Doc->NumbersLoaded = 1;
    shown();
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
