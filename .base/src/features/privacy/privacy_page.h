#pragma once

// The privacy policy, read from the application's resources when the page opens and rendered as Markdown.
// While the text is being read a spinner shows; a failure shows "无法加载隐私政策：" and the reason instead.

#include "widgets/titled_page.h"

#include <QTextFormat>
#include <optional>

class QLabel;
class QTextBrowser;
class QTextDocument;
class ProgressRing;

class PrivacyPage : public TitledPage {
    Q_OBJECT
public:
    static QString defaultResourcePath() { return QStringLiteral(":/assets/privacy.md"); }

    explicit PrivacyPage(QWidget* parent = nullptr);
    // `resourcePath` replaces the policy resource (tests).
    explicit PrivacyPage(const QString& resourcePath, QWidget* parent = nullptr);

    const std::optional<QString>& policyText() const { return m_policyText; }
    const std::optional<QString>& loadError() const { return m_loadError; }

    // What the body shows now; only the one for the current state exists.
    QTextBrowser* documentView() const { return m_document; }
    QLabel* errorLabel() const { return m_error; }
    ProgressRing* spinner() const { return m_spinner; }

    // Block property set on list items (their markers are text of their own).
    static constexpr int kListItemProperty = QTextFormat::UserProperty + 1;

    // The four styles of the policy: level-1 headings, level-2 headings, list bullets, paragraphs.
    static void applyPolicyStyles(QTextDocument* document);

Q_SIGNALS:
    // The body changed state (text loaded or load failed).
    void stateChanged();

private:
    void _load();
    void rebuild();

    QString m_resourcePath;
    std::optional<QString> m_policyText;
    std::optional<QString> m_loadError;
    QWidget* m_current = nullptr;
    QTextBrowser* m_document = nullptr;
    QLabel* m_error = nullptr;
    ProgressRing* m_spinner = nullptr;
};
