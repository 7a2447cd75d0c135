#pragma once
// The one place where the logic's byte strings meet QString.
//
// Display texts, key names and key values are bytes in the logic. On Linux
// they are UTF-8, the same bytes a terminal delivers to tessaro-keys, so a key
// typed in either place opens the same files. A catalogue written in an old
// single-byte character set is not valid UTF-8; its texts are shown as
// Latin-1 rather than as replacement characters.

#include <QString>
#include <QValidator>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::qt {

QString fromBytes(std::string_view bytes);
std::string toBytes(const QString& text);

// Paths in the file system's own encoding.
QString fromPath(std::string_view path);
std::string toPath(const QString& path);

// Upper-cases the letters a to z only, as the key word rules do, so that the
// bytes match what the command-line tools store for the same typing.
QString upperAscii(const QString& text);

// An edit validator for the key and password fields: upper-cases a to z as
// they are typed and refuses input whose bytes exceed the field's limit (a
// field's limit counts bytes, and one typed character may take several).
class UpperBytesValidator final : public QValidator {
public:
    UpperBytesValidator(std::size_t maxBytes, QObject* parent);
    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

private:
    std::size_t m_maxBytes;
};

}  // namespace platform::qt
