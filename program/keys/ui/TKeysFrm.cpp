/*
 * Shows the key book in a two-column grid and passes add and delete commands on to the key file.
 * Each showing runs UpdateKeysGrid, which copies the records into m_records and builds the rows
 * from that copy. fillValues writes the value column alone, from the same copy, so toggling the
 * check box needs no new read. Row r of the grid stands for m_records[r], and deletion relies on
 * that match. done() drops the copy and the rows when the dialog closes.
 */
#include "program/keys/ui/TKeysFrm.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "platform/qt/Pictures.h"
#include "program/keys/KeyBookRules.h"
#include "program/keys/ui/DialogControls.h"
#include "program/keys/ui/DialogTexts.h"
#include "program/keys/ui/TNewKeyFrm.h"

namespace keys::ui {

using platform::qt::named;
using platform::qt::Pictures;

TKeysFrm::TKeysFrm(KeyFile& keyFile, KeyMessages& messages, platform::qt::Reporter& boxes,
                   platform::qt::HelpDesk& help, QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithoutButtons),
      m_keyFile(keyFile),
      m_messages(messages),
      m_boxes(boxes),
      m_help(help) {
    setObjectName(QStringLiteral("KeysFrm"));
    QFont bold = font();
    bold.setBold(true);
    m_nameLbl = named(new QLabel(this), "NameLbl");
    m_nameLbl->setFont(bold);
    m_valueLbl = named(new QLabel(this), "ValueLbl");
    m_valueLbl->setFont(bold);

    m_keysGrd = named(new QTableWidget(0, 2, this), "KeysGrd");
    m_keysGrd->horizontalHeader()->hide();
    m_keysGrd->verticalHeader()->hide();
    m_keysGrd->setShowGrid(false);
    m_keysGrd->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_keysGrd->setSelectionMode(QAbstractItemView::SingleSelection);
    m_keysGrd->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_keysGrd->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_keysGrd->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Names and values are blank-padded: a fixed-pitch font shows the padding.
    m_keysGrd->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    m_showValuesChk = named(new QCheckBox(this), "ShowValuesChk");
    m_okBtn = glyphButton(this, "OKBtn", Pictures::Glyph::Ok);
    m_addBtn = glyphButton(this, "AddBtn", Pictures::Glyph::Add);
    m_delBtn = glyphButton(this, "DelBtn", Pictures::Glyph::Delete);
    // There is no row to delete until UpdateKeysGrid has filled the grid and decided this again.
    m_delBtn->setEnabled(false);
    m_helpBtn = glyphButton(this, "HelpBtn", Pictures::Glyph::Help);

    auto* labels = new QHBoxLayout;
    labels->setSpacing(0);
    labels->addWidget(m_nameLbl);
    labels->addWidget(m_valueLbl, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_showValuesChk);
    buttons->addStretch();
    buttons->addWidget(m_okBtn);
    buttons->addWidget(m_addBtn);
    buttons->addWidget(m_delBtn);
    buttons->addWidget(m_helpBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(labels);
    layout->addWidget(m_keysGrd, 1);
    layout->addLayout(buttons);

    connect(m_okBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_addBtn, &QPushButton::clicked, this, [this] { AddBtnClick(); });
    connect(m_delBtn, &QPushButton::clicked, this, [this] { DelBtnClick(); });
    connect(m_helpBtn, &QPushButton::clicked, this, [this] { m_help.showTopic(this, kHelpContext); });
    connect(m_showValuesChk, &QCheckBox::toggled, this, [this] { fillValues(); });
    FormCreate();
}

void TKeysFrm::FormCreate() {
    setWindowTitle(translated(m_messages, "Key Book"));
    m_nameLbl->setText(translated(m_messages, "Key Name"));
    m_valueLbl->setText(translated(m_messages, "Key Value"));
    m_okBtn->setText(translated(m_messages, "&OK"));
    m_addBtn->setText(translated(m_messages, "&Add"));
    m_delBtn->setText(translated(m_messages, "&Del"));
    m_helpBtn->setText(translated(m_messages, "&Help"));
    m_showValuesChk->setText(translated(m_messages, "Show Values"));
    fixClientSize(*this, QSize(499, 308));
    // Column widths depend on the viewport, so they are set after the dialog has its fixed size;
    // resizeEvent repeats this when the layout brings a new size.
    alignColumns();
}

// Column 0 takes a third of the grid, column 1 the rest; the labels stand
// over their columns.
void TKeysFrm::alignColumns() {
    const int width = m_keysGrd->viewport()->width();
    m_keysGrd->setColumnWidth(0, width / 3);
    // The remainder of the division goes to column 1, so the two widths always add up to the
    // viewport: 400 pixels give 133 and 267.
    m_keysGrd->setColumnWidth(1, width - width / 3);
    // The viewport starts inside the grid's frame, so the frame width is added to make the second
    // label begin where column 1 does.
    m_nameLbl->setFixedWidth(m_keysGrd->frameWidth() + width / 3);
}

void TKeysFrm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    alignColumns();
}

void TKeysFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

void TKeysFrm::FormActivate() {
    UpdateKeysGrid();
    m_okBtn->setFocus();
}

// Rebuilds the grid from the key file. The records are fetched first because fillValues reads
// them, and the row count is set before the items because QTableWidget takes items only for rows
// that exist. The current row goes back to the first one, also after an add or a delete.
void TKeysFrm::UpdateKeysGrid() {
    m_records = m_keyFile.records();
    const int rows = static_cast<int>(m_records.size());
    m_keysGrd->clearContents();
    m_keysGrd->setRowCount(rows);
    for (int r = 0; r < rows; ++r)
        m_keysGrd->setItem(r, 0, new QTableWidgetItem(platform::qt::fromBytes(m_records[r].name)));
    fillValues();
    if (rows > 0) m_keysGrd->setCurrentCell(0, 0);
    m_delBtn->setEnabled(rows > 0);
    m_addBtn->setEnabled(addEnabled(rows));
}

void TKeysFrm::fillValues() {
    const bool shown = m_showValuesChk->isChecked();
    // Runs over m_records and not over the grid's rows, so it writes nothing once done() has
    // emptied the records.
    for (int r = 0; r < static_cast<int>(m_records.size()); ++r) {
        const QString text = shown ? platform::qt::fromBytes(m_records[r].value.view())
                                   : QString::fromLatin1(kMaskedValue);
        // The grid owns its items: setItem deletes the one it replaces, so a value shown before
        // does not stay behind in the cell.
        m_keysGrd->setItem(r, 1, new QTableWidgetItem(text));
    }
}

void TKeysFrm::AddBtnClick() {
    // Delete stays disabled while the new-key dialog is open; UpdateKeysGrid enables it again if
    // there are rows.
    m_delBtn->setEnabled(false);
    if (m_newKeyFrm != nullptr) m_newKeyFrm->exec();
    // Runs however the new-key dialog ended, since it also restores the Delete button after a
    // cancel.
    UpdateKeysGrid();
}

void TKeysFrm::DelBtnClick() {
    if (m_boxes.askYesNo(this, translated(m_messages, "Are You Sure ?")) != platform::qt::Answer::Yes) return;
    const int row = m_keysGrd->currentRow();
    // currentRow is -1 when no cell is current. The upper bound guards the index into m_records.
    if (row < 0 || row >= static_cast<int>(m_records.size())) return;
    // The stored bytes of the name, not the cell's text: a name that is not
    // valid UTF-8 still names its record.
    const std::string name = m_records[static_cast<std::size_t>(row)].name;
    const RemoveResult result = m_keyFile.removeKey(name);
    if (result == RemoveResult::WrongPassword) m_boxes.error(this, translated(m_messages, "Wrong Password !"));
    // The rows are rebuilt only after a real removal; with any other result the grid and its
    // current row stay as they were.
    if (result == RemoveResult::Removed) UpdateKeysGrid();
}

// The order matters: unticking the check box fires fillValues, which finds m_records already empty
// and so puts no cells back. Unticking also means that the next showing starts with masked values.
void TKeysFrm::done(int result) {
    m_records.clear();
    m_keysGrd->clearContents();
    m_keysGrd->setRowCount(0);
    m_showValuesChk->setChecked(false);
    QDialog::done(result);
}

}  // namespace keys::ui
