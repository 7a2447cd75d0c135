#pragma once
// The program's pictures, drawn with QPainter so that they need no image
// files: the two file marks, the toolbar glyphs, the eight frames of the exit
// animation, the key, the monitor's picture (also the product picture) and
// the other brand's picture.
// Every picture is drawn anew on each call; callers that show one often keep
// the pixmap.

#include <QPixmap>

namespace platform::qt {

class Pictures {
public:
    static constexpr int kMarkSize = 16;
    static constexpr int kGlyphSize = 36;
    static constexpr int kExitFrames = 8;

    // The marks of an encrypted file in the file list and the method list.
    static QPixmap lockMark();
    static QPixmap blowfishMark();

    enum class Glyph { KeyBook, Tools, Help, Exit, Encrypt, Decrypt, Add, Delete, Ok, Cancel, Password };
    static QPixmap glyph(Glyph which, int size = kGlyphSize);

    // Frame 0 … 7 of the exit animation: the door swings shut.
    static QPixmap exitFrame(int index, int size = kGlyphSize);

    static QPixmap key(int size = 24);
    // The resident monitor's picture, also the product picture of the about box.
    static QPixmap monitor(int size = 48);
    // The picture of the other brand, shown when the catalogue re-badges.
    static QPixmap halvoren(int size = 48);
};

}  // namespace platform::qt
