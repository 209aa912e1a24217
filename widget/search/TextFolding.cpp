#include "search/TextFolding.h"

namespace {

// Letters that Unicode does not decompose but that a French reader spells out.
const char *ligature(QChar c)
{
    switch (c.unicode()) {
    case 0x0152: // Œ
    case 0x0153: // œ
        return "oe";
    case 0x00C6: // Æ
    case 0x00E6: // æ
        return "ae";
    case 0x00DF: // ß
        return "ss";
    default:
        return nullptr;
    }
}

void appendFolded(QChar c, QString &out)
{
    const ushort code = c.unicode();
    if ((code >= 'a' && code <= 'z') || (code >= '0' && code <= '9') || code == '%' ||
        code == '_') {
        out += c;
        return;
    }
    if (code >= 'A' && code <= 'Z') {
        out += QChar(code + ('a' - 'A'));
        return;
    }
    if (code < 0x80)
        return; // ASCII punctuation, spaces and controls
    if (const char *spelt = ligature(c)) {
        out += QLatin1String(spelt);
        return;
    }
    // é → e + combining accent (dropped below), ﬁ → fi, ² → 2.
    const QString decomposed = c.decomposition();
    if (!decomposed.isEmpty()) {
        for (QChar part : decomposed)
            appendFolded(part, out);
        return;
    }
    if (c.isLetterOrNumber())
        out += c.toCaseFolded();
}

} // namespace

namespace TextFolding {

QString fold(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        appendFolded(c, out);
    return out;
}

} // namespace TextFolding
