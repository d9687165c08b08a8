/*
 * Manages a personal dictionary of terms, each with alternative spellings ("forms"). The page has
 * an editor for a term and its forms, a search box with a count, the list of matching entries, and
 * actions to edit, remove, import and export CSV. The data lives in a shared PersonalDictionary:
 * the page writes through save, remove and importCsv, and rebuilds the list from search results
 * when the dictionary emits changed or the search text changes. m_editing holds the term being
 * edited and is empty while adding. edit() fills or clears the fields and relabels the save
 * button, and save hands the old term to the store. Results and errors of every action go to a
 * single message label.
 */
#include "features/dictionary/dictionary_page.h"

#include "common/errors.h"
#include "common/log.h"
#include "providers/providers.h"
#include "store/personal_dictionary.h"
#include "theme/theme.h"
#include "widgets/section_card.h"
#include "widgets/text.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVBoxLayout>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Each list item keeps its bare term under this role, because its display text also lists the
// forms.
constexpr int kTermRole = Qt::UserRole + 1;
// Import reports name at most this many bad lines; the rest are counted.
constexpr int kReportedProblems = 8;

// Shared setup for the editor and search fields: accessible name, placeholder and a clear button.
QLineEdit* field(const QString& name, const QString& placeholder, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(name);
    edit->setPlaceholderText(placeholder);
    edit->setClearButtonEnabled(true);
    return edit;
}

} // namespace

QStringList DictionaryPage::splitForms(const QString& text) {
    // The separators are the ASCII and full-width comma, the enumeration comma, and the ASCII and
    // full-width semicolon.
    static const QRegularExpression separators(QStringLiteral("[,，、;；]"));
    QStringList out;
    // SkipEmptyParts drops only zero-length pieces, so whitespace-only pieces are removed by the
    // trimmed check; for example "卢希输入法，k8s; , " gives ["卢希输入法", "k8s"].
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        if (!part.trimmed().isEmpty())
            out << part.trimmed();
    }
    return out;
}

DictionaryPage::DictionaryPage(ProviderContainer& container, QWidget* parent)
    : TitledPage(QStringLiteral("个人词典"), true, parent),
      m_dictionary(container.readShared(personalDictionaryProvider)) {
    setObjectName(QStringLiteral("dictionaryPage"));
    auto* body = new QWidget(this);
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(14);

    // The editor.
    auto* editor = new QWidget();
    auto* ed = new QVBoxLayout(editor);
    ed->setContentsMargins(0, 0, 0, 0);
    ed->setSpacing(8);
    ed->addWidget(makeText(QStringLiteral("专有名词、人名和术语：识别结果里出现读法或误识别的写法时，保存和插入前会换成词条。"),
                           13, 600, palette::mutedInk(), 1.45, editor));
    m_term = field(QStringLiteral("词条"), QStringLiteral("词条，如 芦汐输入法、Kubernetes"), editor);
    m_forms = field(QStringLiteral("读法或误识别"), QStringLiteral("读法或误识别的写法，用逗号分隔，如 卢希输入法，k8s"), editor);
    ed->addWidget(m_term);
    ed->addWidget(m_forms);
    auto* buttons = new QHBoxLayout();
    m_save = new BrutalButton(QStringLiteral("添加"), [this] { save(); }, std::nullopt, true, false, editor);
    m_save->setAccessibleName(QStringLiteral("保存词条"));
    m_cancelEdit = new BrutalButton(QStringLiteral("取消编辑"), [this] { edit(QString()); }, std::nullopt, true, true, editor);
    buttons->addWidget(m_save);
    buttons->addWidget(m_cancelEdit);
    ed->addLayout(buttons);
    m_message = makeText(QString(), 13, 600, palette::mutedInk(), 0, editor);
    m_message->setObjectName(QStringLiteral("dictionaryMessage"));
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText); // import reports are one problem per line
    m_message->setAccessibleName(QStringLiteral("词典提示"));
    // Selectable so an import report or an error can be copied.
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ed->addWidget(m_message);
    col->addWidget(new SectionCard(editor));
    // Enter in either editor field saves, just like the button.
    connect(m_term, &QLineEdit::returnPressed, this, [this] { save(); });
    connect(m_forms, &QLineEdit::returnPressed, this, [this] { save(); });

    // Search, the list and what can be done with the selected entry.
    auto* searchRow = new QHBoxLayout();
    m_search = field(QStringLiteral("搜索词条"), QStringLiteral("搜索词条或读法"), body);
    searchRow->addWidget(m_search, 1);
    m_count = makeText(QString(), 13, 700, palette::ink(), 0, body);
    m_count->setObjectName(QStringLiteral("dictionaryCount"));
    searchRow->addWidget(m_count);
    col->addLayout(searchRow);
    // Filters the list again on each keystroke in the search box.
    connect(m_search, &QLineEdit::textChanged, this, &DictionaryPage::render);

    m_list = new QListWidget(body);
    m_list->setObjectName(QStringLiteral("dictionaryList"));
    m_list->setAccessibleName(QStringLiteral("词条列表"));
    m_list->setMinimumHeight(160);
    m_list->setStyleSheet(QStringLiteral("QListWidget { border: 2px solid #191511; font-size: 14px; }"
                                         "QListWidget::item { padding: 6px; }"
                                         "QListWidget::item:selected { background: #FFF4EB; color: #191511; }"));
    col->addWidget(m_list, 1);
    // Double click or Enter on an item loads that entry into the editor.
    connect(m_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        edit(item->data(kTermRole).toString());
    });
    // Lets eventFilter handle the Delete key on the list.
    m_list->installEventFilter(this);

    auto* actions = new QHBoxLayout();
    m_edit = new BrutalButton(QStringLiteral("编辑"), [this] { edit(selectedTerm()); }, std::nullopt, true, true, body);
    m_edit->setAccessibleName(QStringLiteral("编辑所选词条"));
    m_remove = new BrutalButton(QStringLiteral("删除"), [this] { removeSelected(); }, std::nullopt, true, true, body);
    m_remove->setAccessibleName(QStringLiteral("删除所选词条"));
    auto* importButton = new BrutalButton(
        QStringLiteral("导入 CSV"),
        [this] {
            const QString path = QFileDialog::getOpenFileName(
                this, QStringLiteral("导入个人词典"), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                QStringLiteral("CSV 文件 (*.csv);;所有文件 (*)"));
            if (!path.isEmpty())
                importFrom(path);
        },
        std::nullopt, true, true, body);
    importButton->setAccessibleName(QStringLiteral("导入 CSV"));
    auto* exportButton = new BrutalButton(
        QStringLiteral("导出 CSV"),
        [this] {
            const QString path = QFileDialog::getSaveFileName(
                this, QStringLiteral("导出个人词典"),
                QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/个人词典.csv"),
                QStringLiteral("CSV 文件 (*.csv)"));
            if (!path.isEmpty())
                exportTo(path);
        },
        std::nullopt, true, true, body);
    exportButton->setAccessibleName(QStringLiteral("导出 CSV"));
    for (auto* b : {m_edit, m_remove, importButton, exportButton})
        actions->addWidget(b);
    col->addLayout(actions);
    connect(m_list, &QListWidget::currentRowChanged, this, [this] {
        // selectedTerm is empty when no item is selected, so the edit and remove buttons follow
        // the selection.
        const bool any = !selectedTerm().isEmpty();
        m_edit->setEnabled(any);
        m_remove->setEnabled(any);
    });

    bodyLayout()->addWidget(body);
    setTabOrder(m_term, m_forms);
    // Any change to the store, including this page's own saves, removals and imports, rebuilds the
    // list.
    connect(m_dictionary.get(), &PersonalDictionary::changed, this, &DictionaryPage::render);
    // Starts in add mode: empty fields, an add label and the cancel button hidden.
    edit(QString());
    render();
}

bool DictionaryPage::eventFilter(QObject* watched, QEvent* event) {
    // Delete on the list removes the selected entry, as in every list of the desktop.
    if (watched == m_list && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        removeSelected();
        // The key event is consumed so the list does not also handle it.
        return true;
    }
    return TitledPage::eventFilter(watched, event);
}

QString DictionaryPage::selectedTerm() const {
    const QListWidgetItem* item = m_list->currentItem();
    // A current item that has been deselected counts as no selection.
    return item && item->isSelected() ? item->data(kTermRole).toString() : QString();
}

void DictionaryPage::render() {
    // The selected term is saved before clear() and matched again by term, so the selection
    // survives reordering; it is lost if the entry no longer matches the search.
    const QString keep = selectedTerm();
    const QList<DictionaryEntry> shown = m_dictionary->search(m_search->text());
    m_list->clear();
    for (const DictionaryEntry& e : shown) {
        const QString text = e.forms.isEmpty() ? e.term : e.term + QStringLiteral("  ←  ") + e.forms.join(QStringLiteral("、"));
        auto* item = new QListWidgetItem(text, m_list);
        item->setData(kTermRole, e.term);
        if (e.term == keep) {
            m_list->setCurrentItem(item);
            item->setSelected(true);
        }
    }
    const int total = int(m_dictionary->entries().size());
    // Without a search this is the total; with a search it is shown over total, for example "3 /
    // 120 条".
    m_count->setText(m_search->text().trimmed().isEmpty()
                         ? QStringLiteral("共 %1 条").arg(total)
                         : QStringLiteral("%1 / %2 条").arg(shown.size()).arg(total));
    // Recomputed here because the list has just been rebuilt.
    const bool any = !selectedTerm().isEmpty();
    m_edit->setEnabled(any);
    m_remove->setEnabled(any);
}

void DictionaryPage::showMessage(const QString& text, bool error) {
    m_message->setText(text);
    QPalette p = m_message->palette();
    // The colour is set through both the palette and a style sheet; the style sheet is emptied for
    // normal messages so that the palette colour applies again.
    p.setColor(QPalette::WindowText, error ? palette::dangerRed() : palette::mutedInk());
    m_message->setPalette(p);
    m_message->setStyleSheet(error ? QStringLiteral("color: #E11D48;") : QString());
}

QString DictionaryPage::message() const {
    return m_message->text();
}

QStringList DictionaryPage::shownTerms() const {
    QStringList out;
    for (int i = 0; i < m_list->count(); ++i)
        out << m_list->item(i)->data(kTermRole).toString();
    return out;
}

void DictionaryPage::edit(const QString& term) {
    m_editing.clear();
    m_term->clear();
    m_forms->clear();
    // An empty term, or one the store no longer has, leaves the editor cleared in add mode.
    if (auto entry = term.isEmpty() ? std::nullopt : m_dictionary->find(term)) {
        m_editing = entry->term;
        m_term->setText(entry->term);
        // Joined with the full-width comma, which splitForms accepts on the way back.
        m_forms->setText(entry->forms.join(QStringLiteral("，")));
        // Focus moves to the editor only when an entry was loaded.
        m_term->setFocus();
    }
    m_save->setLabel(m_editing.isEmpty() ? QStringLiteral("添加") : QStringLiteral("保存修改"));
    m_cancelEdit->setVisible(!m_editing.isEmpty());
}

void DictionaryPage::save() {
    const DictionaryEntry entry{m_term->text(), splitForms(m_forms->text())};
    try {
        // Records whether this is an add (empty) or an edit, which picks the success message.
        const QString before = m_editing;
        m_dictionary->save(entry, m_editing);
        showMessage(before.isEmpty() ? QStringLiteral("已添加「%1」").arg(entry.term.trimmed())
                                     : QStringLiteral("已保存「%1」").arg(entry.term.trimmed()),
                    false);
        // On success the editor returns to add mode; on failure the fields are kept so the input
        // can be corrected.
        edit(QString());
        m_term->setFocus();
    } catch (const DictionaryEntryError& e) {
        showMessage(e.message(), true);
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DictionaryPage.save failed: "), e);
        showMessage(QStringLiteral("保存失败：") + errorText(e), true);
    }
}

void DictionaryPage::removeSelected() {
    const QString term = selectedTerm();
    if (term.isEmpty())
        return;
    // The row is taken before removal so the neighbouring entry can be selected afterwards.
    const int row = m_list->currentRow();
    try {
        m_dictionary->remove(term);
        if (m_editing == term)
            edit(QString());
        showMessage(QStringLiteral("已删除「%1」").arg(term), false);
        // The next entry takes the selection, so that Delete can be pressed again.
        if (m_list->count() > 0) {
            // Clamped to the last row when the last entry was removed; for example, after removing
            // row 4 of 5, min(4, 3) selects row 3.
            m_list->setCurrentRow(std::min(row, m_list->count() - 1));
            // Selected explicitly because selectedTerm needs the item to be selected, not only
            // current.
            m_list->currentItem()->setSelected(true);
        }
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DictionaryPage.remove failed: "), e);
        showMessage(QStringLiteral("删除失败：") + errorText(e), true);
    }
}

namespace {
// 5,000 entries of 20 forms fit easily; anything much larger is not a dictionary.
constexpr qint64 kMaxImportBytes = 8 * 1024 * 1024;

// Opens `path` for reading only when it is a regular file: a FIFO would block the window until someone writes to it,
// and a device (/dev/zero) never ends. The check is made on the opened file, so the path cannot be swapped between.
bool openRegular(QFile& file, const QString& path, QString* problem) {
#ifdef Q_OS_WIN
    // On Windows the regular-file check is made on the path, before the file is opened.
    if (!QFileInfo(path).isFile()) {
        *problem = QStringLiteral("不是普通文件");
        return false;
    }
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return false;
    }
    return true;
#else
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; O_CLOEXEC
    // keeps the descriptor out of child processes, and O_NOCTTY stops a terminal from becoming the
    // controlling terminal.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *problem = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *problem = QStringLiteral("不是普通文件");
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // With AutoCloseHandle, QFile closes the descriptor when it closes; if open fails, the
    // descriptor is closed here instead.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *problem = file.errorString();
        return false;
    }
    return true;
#endif
}
} // namespace

void DictionaryPage::importFrom(const QString& path) {
    QFile file;
    QString problem;
    if (!openRegular(file, path, &problem)) {
        showMessage(QStringLiteral("无法读取文件：") + problem, true);
        return;
    }
    // At most one byte past the limit: the size a file reports may not be what reading it gives.
    const QByteArray data = file.read(kMaxImportBytes + 1);
    // The limit is 8,388,608 bytes: a file of exactly that size is accepted, and reading one byte
    // more rejects it.
    if (data.size() > kMaxImportBytes) {
        showMessage(QStringLiteral("文件太大（最多 8 MB）"), true);
        return;
    }
    try {
        // The report counts added and updated entries and lists each skipped line with its reason.
        const DictionaryImportReport report = m_dictionary->importCsv(data);
        QString text = QStringLiteral("已导入 %1 条，更新 %2 条").arg(report.added).arg(report.updated);
        if (!report.problems.isEmpty()) {
            QStringList lines;
            // For example, 11 problems list the first 8 lines, followed by "另有 3 行".
            for (int i = 0; i < report.problems.size() && i < kReportedProblems; ++i)
                lines << QStringLiteral("第 %1 行：%2").arg(report.problems[i].line).arg(report.problems[i].reason);
            if (report.problems.size() > kReportedProblems)
                lines << QStringLiteral("另有 %1 行").arg(report.problems.size() - kReportedProblems);
            text += QStringLiteral("；跳过 %1 行：\n").arg(report.problems.size()) + lines.join(u'\n');
        }
        // The message shows as an error whenever a line was skipped, even if other lines were
        // imported.
        showMessage(text, !report.problems.isEmpty());
        render();
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DictionaryPage.import failed: "), e);
        showMessage(QStringLiteral("导入失败：") + errorText(e), true);
    }
}

void DictionaryPage::exportTo(const QString& path) {
    QSaveFile file(path);
    // QSaveFile replaces the target only on commit, so a failed write leaves any existing file
    // untouched; the conditions short-circuit, and the error of the first failing step is shown.
    if (!file.open(QIODevice::WriteOnly) || file.write(m_dictionary->exportCsv()) < 0 || !file.commit()) {
        showMessage(QStringLiteral("无法写入文件：") + file.errorString(), true);
        return;
    }
    // The reported count is read from the store after the export.
    showMessage(QStringLiteral("已导出 %1 条到 %2").arg(m_dictionary->entries().size()).arg(path), false);
}
