/*
 * Converts between byte strings and QString, and keeps typed keys within a byte limit. Texts go
 * through UTF-8 and paths through Qt's file name encoding, so the two pairs are not
 * interchangeable. Both validator methods use upperAscii, so typed and repaired input follow one
 * rule.
 */
#include "platform/qt/ByteText.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>

namespace platform::qt {

QString fromBytes(std::string_view bytes) {
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Stateless makes a sequence cut off at the end an error too, so a text ending in the lone
    // byte E9 falls back to Latin-1.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(raw);
    if (utf8.hasError()) return QString::fromLatin1(raw);
    return text;
}

std::string toBytes(const QString& text) {
    const QByteArray raw = text.toUtf8();
    return std::string(raw.constData(), static_cast<std::size_t>(raw.size()));
}

QString fromPath(std::string_view path) {
    return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

std::string toPath(const QString& path) {
    const QByteArray raw = QFile::encodeName(path);
    return std::string(raw.constData(), static_cast<std::size_t>(raw.size()));
}

QString upperAscii(const QString& text) {
    QString result = text;
    for (QChar& c : result)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 'a' + 'A');
    return result;
}

UpperBytesValidator::UpperBytesValidator(std::size_t maxBytes, QObject* parent)
    : QValidator(parent), m_maxBytes(maxBytes) {}

QValidator::State UpperBytesValidator::validate(QString& input, int& pos) const {
    (void)pos;  // upper-casing keeps the length, so the cursor stays valid
    input = upperAscii(input);
    // With a limit of 3, two é need 4 bytes and the edit is refused.
    return static_cast<std::size_t>(input.toUtf8().size()) <= m_maxBytes ? Acceptable : Invalid;
}

// Cuts from the end until the bytes fit, so validate accepts what is left.
void UpperBytesValidator::fixup(QString& input) const {
    input = upperAscii(input);
    while (!input.isEmpty() && static_cast<std::size_t>(input.toUtf8().size()) > m_maxBytes) input.chop(1);
}

}  // namespace platform::qt
