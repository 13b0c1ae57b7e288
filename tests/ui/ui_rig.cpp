/*
 * Builds the whole window for tests: the simulated phones, the application and its frame. It moves
 * virtual time forward in steps and clicks list check boxes where the style draws them. The
 * constructor hands the control form the virtual clock and a callback that advances the simulated
 * ports to each new time, so AdvanceMs and Drive move the engine's timers and the phones together.
 */
#include "ui/ui_rig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeWidget>

#include "ui/form_dev.h"

namespace callforge::test {

// Asks the list's style where it draws the row's check indicator and clicks its centre on the
// viewport. A missing row fails the test and returns without clicking.
void ClickTick(CFormDev& view, int row) {
  QTreeWidget* list = view.List();
  QTreeWidgetItem* item = list->topLevelItem(row);
  ASSERT_NE(item, nullptr);
  QStyleOptionViewItem option;
  option.initFrom(list);
  option.rect = list->visualItemRect(item);
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  const QRect box =
      list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
}

UiRig::UiRig(std::initializer_list<unsigned> comPorts) {
  App();
  for (unsigned port : comPorts) {
    phonesim::PhoneConfig config;
    phonesim::IdentifyByPort(config, port);
    // Seeding with the port number gives each phone its own fixed seed.
    config.Seed = port;
    ports.AddPhone(port, config);
  }
  // The path names a folder that does not exist, so no settings file is found and the defaults
  // hold.
  app.InitInstance("/nonexistent-callforge-dir/devcfg.txt", [this](CMainFrame& frame) {
    frame.CtrlForm->UseVirtualTimers(&clock.NowMs, [this](uint64_t now) { ports.AdvanceTo(now); });
  });
}

UiRig::~UiRig() = default;

void UiRig::AdvanceMs(uint64_t ms) {
  // In steps, so that what the timers raise reaches the window as it would in real time.
  while (ms > 0) {
    // At most 50 ms per step: 120 ms runs as 50, 50 and 20, with events processed after each step.
    const uint64_t step = ms < 50 ? ms : 50;
    Ctrl().AdvanceVirtualMs(step);
    ms -= step;
    QCoreApplication::processEvents();
  }
}

std::unique_ptr<QTimer> UiRig::Drive(uint64_t stepMs) {
  auto timer = std::make_unique<QTimer>();
  QObject::connect(timer.get(), &QTimer::timeout,
                   [this, stepMs] { Ctrl().AdvanceVirtualMs(stepMs); });
  // Fires about every real millisecond until the caller drops the returned timer.
  timer->start(1);
  return timer;
}

}  // namespace callforge::test
