#pragma once

// The page "个人词典" (/dictionary): the user's terms with the spoken or misrecognised forms that must become them.
// Add, edit, delete, search, and UTF-8 CSV import/export (bad rows are reported by line and skipped).

#include "widgets/titled_page.h"

#include <QString>
#include <memory>

class PersonalDictionary;
class ProviderContainer;
class QLabel;
class QLineEdit;
class QListWidget;
class BrutalButton;

class DictionaryPage : public TitledPage {
    Q_OBJECT
public:
    explicit DictionaryPage(ProviderContainer& container, QWidget* parent = nullptr);

    // The two halves of import and export, without their file dialogs (tests call these directly).
    void importFrom(const QString& path);
    void exportTo(const QString& path);
    // Puts the entry into the editor for editing (or clears the editor for a new entry with an empty term).
    void edit(const QString& term);
    void save();
    void removeSelected();

    // The message line under the editor (errors and import reports).
    QString message() const;
    QStringList shownTerms() const;

    // "芦汐输入法, 卢希输入法、芦希输入法" → the forms, split at commas (half- or full-width), 、 and semicolons.
    static QStringList splitForms(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void showMessage(const QString& text, bool error);
    QString selectedTerm() const;

    std::shared_ptr<PersonalDictionary> m_dictionary;
    QString m_editing; // the term being edited, empty for a new entry
    QLineEdit* m_search;
    QLabel* m_count;
    QLineEdit* m_term;
    QLineEdit* m_forms;
    BrutalButton* m_save;
    BrutalButton* m_cancelEdit;
    QLabel* m_message;
    QListWidget* m_list;
    BrutalButton* m_edit;
    BrutalButton* m_remove;
};
