#include "ui/form_call_list.h"

#include <QHeaderView>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableView>
#include <algorithm>
#include <cstring>

namespace callforge {

CFormCallList::CFormCallList(CCallforgeDoc& doc, Engine& engine, CallListKind kind,
                             const ControlSpec* specs, size_t n, const ButtonPlace* buttons,
                             size_t buttonCount, QWidget* parent)
    : QWidget(parent),
      doc_(doc),
      engine_(engine),
      kind_(kind),
      specs_(specs),
      specCount_(n),
      buttons_(buttons),
      buttonCount_(buttonCount) {
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

void CFormCallList::OnInitialUpdate() {
  if (list_) return;
  BuildControls(this, specs_, specCount_, TemplateFont("宋体", 9));
  list_ = FindControl<QTableView>(this, IdList);
  model_ = new CallListModel(doc_, kind_, this);
  if (list_) {
    list_->setModel(model_);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setTextElideMode(Qt::ElideRight);
    QHeaderView* rows = list_->verticalHeader();
    // Rows of one height: the view then never measures 10000 rows one by one.
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(list_->fontMetrics().height() + 4);
    QHeaderView* columns = list_->horizontalHeader();
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 0; c < CallListModel::ColumnCount; ++c)
      columns->resizeSection(c, CallListModel::ColumnWidth(c));
  }
  for (size_t i = 0; i < buttonCount_; ++i) {
    const int id = buttons_[i].Id;
    if (auto* b = FindControl<QPushButton>(this, id))
      connect(b, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
  }

  model_->Fill();
  uint8_t* flags = kind_ == CallListKind::Outbound ? doc_.OutRowChanged : doc_.InRowChanged;
  std::memset(flags, 0, kind_ == CallListKind::Outbound ? kMaxOutRecords : kMaxInRecords);
  LayoutReady = 1;
  timer_.start();
  Relayout();
}

void CFormCallList::OnTimer() {
  if (model_) model_->RedrawFlagged();
}

void CFormCallList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (LayoutReady == 1) Relayout();
}

void CFormCallList::Relayout() {
  const int w = width();
  const int h = height();
  if (list_) list_->setGeometry(6, 10, std::max(0, w - 26), std::max(0, h - 80));
  for (size_t i = 0; i < buttonCount_; ++i) {
    if (auto* b = FindControl<QPushButton>(this, buttons_[i].Id))
      b->setGeometry(buttons_[i].Left, h - 56, 80, 40);
  }
}

}  // namespace callforge
