/*
 * Lays out the about box in code: a sunken panel with a picture, the product lines and a notice,
 * above a centred OK button. The picture comes from the caller, and the catalogue decides which of
 * two notices is shown. Both are put in before the dialog's size is measured and fixed.
 */
#include "program/core/ui/TAboutFrm.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/qt/Named.h"
#include "platform/qt/Pictures.h"

namespace core::ui {

using platform::qt::named;

TAboutFrm::TAboutFrm(const QPixmap& picture, const MessageCatalogue& catalogue, QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithSystemMenu) {
    setObjectName(QStringLiteral("AboutFrm"));
    setWindowTitle(QStringLiteral("About"));
    auto* panel = named(new QFrame(this), "Panel1");
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    m_aboutImg = named(new QLabel(panel), "AboutImg");
    m_aboutImg->setFixedSize(72, 72);
    // The picture is stretched to the label's 72 by 72 pixels, whatever its own proportions.
    m_aboutImg->setScaledContents(true);
    m_productName = named(new QLabel(QStringLiteral("Security System"), panel), "ProductName");
    QFont big = font();
    big.setPointSize(big.pointSize() + 4);
    big.setBold(true);
    m_productName->setFont(big);
    m_label1 = named(new QLabel(QStringLiteral("Encryption Module"), panel), "Label1");
    m_version = named(new QLabel(QStringLiteral("Version 2.0"), panel), "Version");
    m_copyright = named(new QLabel(QString::fromUtf8(kMakerNotice), panel), "Copyright");
    m_copyright->setWordWrap(true);
    m_okButton = named(new QPushButton(QStringLiteral("OK"), this), "OKButton");
    m_okButton->setIcon(platform::qt::Pictures::glyph(platform::qt::Pictures::Glyph::Ok, 16));
    m_okButton->setDefault(true);

    auto* grid = new QGridLayout(panel);
    // The picture spans the three rows of product lines; the notice below takes both columns.
    grid->addWidget(m_aboutImg, 0, 0, 3, 1, Qt::AlignTop);
    grid->addWidget(m_productName, 0, 1);
    grid->addWidget(m_label1, 1, 1);
    grid->addWidget(m_version, 2, 1);
    grid->addWidget(m_copyright, 3, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_okButton);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel, 1);
    layout->addLayout(buttons);
    connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);
    // Must come before the sizing, because the wrapped notice affects the height needed.
    FormCreate(picture, catalogue);
    adjustSize();
    // 279 by 229 is a minimum: a hint of 300 by 200 would give 300 by 229.
    setFixedSize(sizeHint().expandedTo(QSize(279, 229)));
    m_okButton->setFocus();
}

void TAboutFrm::FormCreate(const QPixmap& picture, const MessageCatalogue& catalogue) {
    m_aboutImg->setPixmap(picture);
    // A text that comes back unchanged counts as untranslated and leaves the first notice in
    // place.
    if (catalogue.TranslateText("Halvoren") != "Halvoren") m_copyright->setText(QString::fromUtf8(kRebadgedNotice));
}

}  // namespace core::ui
