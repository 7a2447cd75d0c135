#pragma once
// The about box AboutFrm: the product's picture, name and version. Its texts
// stand as written (they are not looked up in the catalogue); only the
// copyright line follows a re-badging catalogue.

#include <QDialog>
#include <QPixmap>

#include "program/core/MessageCatalogue.h"

class QLabel;
class QPushButton;

namespace core::ui {

class TAboutFrm final : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kMakerNotice = "Copyright \u00A9 Vantor Software. All rights reserved.";
    static constexpr const char* kRebadgedNotice = "Copyright \u00A9 Halvoren Security. All rights reserved.";

    // `picture` is the main window's TgdImg picture, which already follows
    // the brand.
    TAboutFrm(const QPixmap& picture, const MessageCatalogue& catalogue, QWidget* parent = nullptr);

private:
    void FormCreate(const QPixmap& picture, const MessageCatalogue& catalogue);

    QLabel* m_aboutImg;
    QLabel* m_productName;
    QLabel* m_label1;
    QLabel* m_version;
    QLabel* m_copyright;
    QPushButton* m_okButton;
};

}  // namespace core::ui
