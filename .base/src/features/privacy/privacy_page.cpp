/*
 * Shows the privacy policy: the Markdown file is read as UTF-8 from the event loop after
 * construction, and the body switches between a spinner, an error label and a read-only text
 * browser as the load settles. rebuild owns that switch and keeps only the current widget alive.
 * applyPolicyStyles restyles the parsed document so headings, paragraphs and list markers get the
 * page's sizes, colours and spacing. stateChanged fires once the load has settled.
 */
#include "features/privacy/privacy_page.h"

#include "theme/theme.h"
#include "widgets/progress_ring.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextList>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Space between blocks (paragraphs, headings), and half of it between list items.
constexpr int kBlockSpacing = 8;

// Reads `path` as UTF-8. Returns the text, or sets `error` to a description of the failure.
std::optional<QString> readUtf8(const QString& path, QString& error) {
    // Three failures are told apart: the file cannot be opened (the message carries the path), the
    // read fails, or the bytes are not valid UTF-8.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString() + QStringLiteral(" (") + path + QStringLiteral(")");
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = file.errorString();
        return std::nullopt;
    }
    // Invalid sequences are flagged during decoding, so hasError is checked after the whole buffer
    // is converted.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        error = QStringLiteral("FormatException: invalid UTF-8 in ") + path;
        return std::nullopt;
    }
    return text;
}

} // namespace

PrivacyPage::PrivacyPage(QWidget* parent) : PrivacyPage(defaultResourcePath(), parent) {}

PrivacyPage::PrivacyPage(const QString& resourcePath, QWidget* parent)
    : TitledPage(QStringLiteral("隐私政策"), true, parent), m_resourcePath(resourcePath) {
    ensureAssetsLoaded();
    // rebuild runs first with neither text nor error set, so the page opens on the spinner.
    rebuild();
    _load();
}

void PrivacyPage::_load() {
    // The read runs from the event loop, after the page has been shown. It is not tied to the page's lifetime:
    // when the page has been closed in the meantime, the guard drops the result.
    QTimer::singleShot(0, qApp, [self = QPointer<PrivacyPage>(this), path = m_resourcePath] {
        QString error;
        std::optional<QString> text = readUtf8(path, error);
        // The file is read even when the page is gone; only storing the result needs the page.
        if (!self)
            return;
        if (text)
            self->m_policyText = std::move(*text);
        else
            self->m_loadError = QStringLiteral("无法加载隐私政策：") + error;
        // The new body is in place before stateChanged, so listeners can already query
        // documentView or errorLabel.
        self->rebuild();
        Q_EMIT self->stateChanged();
    });
}

void PrivacyPage::rebuild() {
    // The old body is hidden at once because deleteLater frees it only when control returns to the
    // event loop.
    if (m_current) {
        bodyLayout()->removeWidget(m_current);
        m_current->hide();
        m_current->deleteLater();
        m_current = nullptr;
    }
    m_document = nullptr;
    m_error = nullptr;
    m_spinner = nullptr;

    // A load error wins, a missing text means still loading, otherwise the document is built.
    if (m_loadError) {
        m_error = new QLabel(*m_loadError, this);
        m_error->setObjectName(QStringLiteral("privacyError"));
        m_error->setTextFormat(Qt::PlainText);
        m_error->setAlignment(Qt::AlignCenter);
        m_error->setWordWrap(true);
        m_error->setContentsMargins(24, 0, 24, 0);
        m_current = m_error;
    } else if (!m_policyText) {
        auto* holder = new QWidget(this);
        auto* layout = new QVBoxLayout(holder);
        m_spinner = new ProgressRing(holder);
        layout->addWidget(m_spinner, 0, Qt::AlignCenter);
        m_current = holder;
    } else {
        m_document = new QTextBrowser(this);
        m_document->setObjectName(QStringLiteral("privacyDocument"));
        m_document->setFrameShape(QFrame::NoFrame);
        // Read only: no selection, and links lead nowhere.
        m_document->setTextInteractionFlags(Qt::NoTextInteraction);
        m_document->setOpenLinks(false);
        m_document->setOpenExternalLinks(false);
        m_document->setStyleSheet(QStringLiteral("QTextBrowser { border: none; padding: 0px; }"));
        QFont base = m_document->font();
        base.setPixelSize(14);
        m_document->document()->setDefaultFont(base);
        m_document->document()->setDocumentMargin(16);
        m_document->setMarkdown(*m_policyText);
        applyPolicyStyles(m_document->document());
        m_current = m_document;
    }
    bodyLayout()->addWidget(m_current, 1);
    m_current->show();
}

void PrivacyPage::applyPolicyStyles(QTextDocument* document) {
    QTextCharFormat bulletFormat;
    bulletFormat.setForeground(palette::brandOrange());
    bulletFormat.setFontWeight(800);
    QFont bulletFont = document->defaultFont();
    bulletFont.setWeight(QFont::ExtraBold);
    const QFontMetricsF bulletMetrics(bulletFont);
    // Line height 1.5 of the text size, as a fixed line box (a proportional height would scale the font's own,
    // larger line spacing).
    const int basePx = document->defaultFont().pixelSize() > 0 ? document->defaultFont().pixelSize() : 14;
    const qreal lineHeight = qRound(basePx * 1.5);

    struct Run {
        int position;
        int length;
        QTextCharFormat format;
    };
    struct Item {
        int blockNumber;
        QString marker;
        int depth;
    };
    std::vector<Run> runs;
    std::vector<Item> items;
    std::vector<int> paragraphs;
    std::vector<int> headings;

    // First look at everything (numbering of ordered lists needs the lists intact), then change it.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Level-2 headings get brand orange and all else ink; levels 1 and 2 lose point size
            // and size adjustment so the pixel sizes 22 and 18 apply.
            QTextCharFormat f = fragment.charFormat();
            f.setForeground(level == 2 ? palette::brandOrange() : palette::ink());
            if (level == 1 || level == 2) {
                f.clearProperty(QTextFormat::FontPointSize);
                f.clearProperty(QTextFormat::FontSizeAdjustment);
                f.setProperty(QTextFormat::FontPixelSize, level == 1 ? 22 : 18);
                f.setFontWeight(level == 1 ? 900 : 800);
            }
            runs.push_back({fragment.position(), fragment.length(), f});
        }
        // Heading blocks stop here, so they never count as list items or paragraphs.
        if (level != 0) {
            headings.push_back(block.blockNumber());
            continue;
        }
        if (QTextList* list = block.textList()) {
            const auto style = list->format().style();
            const bool bullet = style == QTextListFormat::ListDisc || style == QTextListFormat::ListCircle ||
                                style == QTextListFormat::ListSquare;
            // Bullet styles get a dot; other styles keep the list's own item text, read while the
            // lists are still intact; depth is the list indent, at least 1.
            items.push_back({block.blockNumber(),
                             (bullet ? QStringLiteral("•") : list->itemText(block)) + QLatin1Char(' '),
                             qMax(1, list->format().indent())});
        } else {
            paragraphs.push_back(block.blockNumber());
        }
    }

    QTextCursor edit(document);
    edit.beginEditBlock();
    // Runs go in before any marker text, since inserting markers would shift their stored
    // positions; block numbers stay valid because markers add no blocks.
    for (const Run& run : runs) {
        QTextCursor c(document);
        c.setPosition(run.position);
        c.setPosition(run.position + run.length, QTextCursor::KeepAnchor);
        c.setCharFormat(run.format);
    }
    for (int number : paragraphs) {
        QTextCursor c(document->findBlockByNumber(number));
        QTextBlockFormat bf = c.blockFormat();
        bf.setLineHeight(lineHeight, QTextBlockFormat::FixedHeight);
        bf.setBottomMargin(kBlockSpacing);
        c.setBlockFormat(bf);
    }
    for (int number : headings) {
        QTextCursor c(document->findBlockByNumber(number));
        QTextBlockFormat bf = c.blockFormat();
        // The document's first block gets no top margin, so a leading heading sits flush with the
        // document margin.
        bf.setTopMargin(number == 0 ? 0 : kBlockSpacing);
        bf.setBottomMargin(kBlockSpacing);
        c.setBlockFormat(bf);
    }
    // The text layout draws list markers in the palette's text colour only. Items become plain blocks with a
    // hanging indent behind a marker of our own, so the marker can be brand orange and extra bold.
    for (const Item& item : items) {
        QTextBlock block = document->findBlockByNumber(item.blockNumber);
        if (QTextList* list = block.textList())
            list->remove(block);
        const qreal markerWidth = bulletMetrics.horizontalAdvance(item.marker);
        QTextBlockFormat bf = block.blockFormat();
        bf.setLineHeight(lineHeight, QTextBlockFormat::FixedHeight);
        bf.setIndent(0);
        // With depth 2 and a 10 px marker, the left margin is 8 + 20 + 10 = 38 and the text indent
        // -10, so the marker starts at 28 and wrapped lines align with the text after it.
        bf.setLeftMargin(8 + 20 * (item.depth - 1) + markerWidth);
        bf.setTextIndent(-markerWidth);
        bf.setBottomMargin(kBlockSpacing / 2);
        bf.setProperty(kListItemProperty, true);
        QTextCursor c(block);
        c.setBlockFormat(bf);
        // The cursor sits at the block's start, so the marker goes in front of the text, in the
        // bullet format.
        c.insertText(item.marker, bulletFormat);
    }
    edit.endEditBlock();
}
