#include "ui/emoji_text.h"

#include "ui/theme_model.h"

#include <QTextBoundaryFinder>

namespace lumaret {

namespace {

constexpr char16_t kEmojiPresentation = 0xFE0F;

// Escapes markup and keeps line breaks; runs of blanks stay through the pre-wrap block.
QString plainToMarkup(const QString& text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

} // namespace

QString colourEmojiMarkup(const QString& text) {
    if (!text.contains(QChar(kEmojiPresentation))) {
        return {};
    }
    // The colour emoji font closes the theme's list of faces.
    const QString open =
        QStringLiteral("<span style=\"font-family:'%1'\">").arg(ThemeModel::textFamilies().last());
    QString body;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        clusters.setPosition(start);
        qsizetype end = clusters.toNextBoundary();
        if (end <= start) {
            end = text.size();
        }
        const QString cluster = text.mid(start, end - start);
        if (cluster.contains(QChar(kEmojiPresentation))) {
            body += open + cluster.toHtmlEscaped() + QStringLiteral("</span>");
        } else {
            body += plainToMarkup(cluster);
        }
        start = end;
    }
    return QStringLiteral("<div style=\"white-space:pre-wrap\">") + body + QStringLiteral("</div>");
}

} // namespace lumaret
