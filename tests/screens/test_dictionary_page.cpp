// The page "个人词典" in the real window over a real SQLite store, driven from the keyboard: add, edit, delete,
// search, and CSV import (bad rows reported by line) and export.
#include "app/mirelo_app.h"
#include "screens/app_window.h"
#include "features/dictionary/dictionary_page.h"
#include "app/app_router.h"
#include "screen_fixture.h"
#include "store/personal_dictionary.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

// Drives the dictionary page in the real app window through keyboard input and direct calls to
// importFrom and exportTo, then checks the page's message and shown terms against the
// PersonalDictionary and the store's box. Each test gets a fresh ScreenFixture and window from
// init, and cleanup destroys the app before the fixture. Helpers find fields by accessible name,
// so tests reach controls the way a screen reader does. The dictionary read from the container is
// the same shared object the page shows, so edits made on either side appear on the other.
class DictionaryPageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<MireloApp> app;
    // Points into the window owned by app, so it is only valid between init and cleanup; init sets
    // it again for every test.
    DictionaryPage* page = nullptr;

    // Searches every QLineEdit under the page for this accessible name and returns the first one
    // findChildren yields, or nullptr when no field carries the name.
    QLineEdit* edit(const QString& name) {
        for (auto* e : page->findChildren<QLineEdit*>())
            if (e->accessibleName() == name)
                return e;
        return nullptr;
    }
    // Found by object name, unlike the fields, which are found by accessible name.
    QListWidget* list() { return page->findChild<QListWidget*>(QStringLiteral("dictionaryList")); }
    // The shared instance from the fixture's container: searchFilters imports through it and
    // expects the page's list to follow without any action on the page.
    std::shared_ptr<PersonalDictionary> dictionary() {
        return f->container->readShared(personalDictionaryProvider);
    }
    // selectAll before insert makes the new text replace the field's whole content, so typing into
    // a field twice leaves only the second text.
    void type(const QString& field, const QString& text) {
        QLineEdit* e = edit(field);
        e->setFocus();
        e->selectAll();
        // What an input method commits (key clicks carry ASCII only).
        e->insert(text);
    }

private Q_SLOTS:
    // Each test opens a new window on the fixture's container and pushes the dictionary page at
    // /dictionary on its router.
    void init() {
        f = std::make_unique<ScreenFixture>();
        QVERIFY(openAppWindow(app, *f->container));
        page = pushPage<DictionaryPage>(*app, QStringLiteral("/dictionary"));
        QVERIFY(page);
    }
    // The app goes first because its window was opened on the fixture's container and must be torn
    // down while that container and its store still exist.
    void cleanup() {
        app.reset();
        f.reset();
    }

    // Every control has a name a screen reader reads.
    void controlsAreNamed() {
        // Only widgets that would be visible and that Tab can reach are checked; if one has no
        // name, its class name becomes the failure message.
        for (QWidget* w : page->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(page) || !(w->focusPolicy() & Qt::TabFocus))
                continue;
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(), w->metaObject()->className());
        }
    }

    // A page just opened shows no message (and no markup where the message will go).
    void opensWithoutMessage() {
        auto* message = page->findChild<QLabel*>(QStringLiteral("dictionaryMessage"));
        QVERIFY(message);
        // An empty QString, so any whitespace or empty markup left in the label would fail the
        // test.
        QCOMPARE(message->text(), QString());
    }

    void addEditDeleteByKeyboard() {
        type(QStringLiteral("词条"), QStringLiteral("芦汐输入法"));
        type(QStringLiteral("读法或误识别"), QStringLiteral("卢希输入法，芦希输入法"));
        // Return in the forms field submits the form; the forms text holds two forms separated by
        // a full-width comma.
        QTest::keyClick(edit(QStringLiteral("读法或误识别")), Qt::Key_Return);
        QCOMPARE(page->message(), QStringLiteral("已添加「芦汐输入法」"));
        // apply rewrites a misrecognised form to its term, which proves the second form was stored
        // with the entry.
        QCOMPARE(dictionary()->apply(QStringLiteral("芦希输入法")), QStringLiteral("芦汐输入法"));
        // A form that belongs to another term is refused with the reason, and nothing changes.
        type(QStringLiteral("词条"), QStringLiteral("别的"));
        type(QStringLiteral("读法或误识别"), QStringLiteral("卢希输入法"));
        // Return in the term field submits as well.
        QTest::keyClick(edit(QStringLiteral("词条")), Qt::Key_Return);
        QCOMPARE(page->message(), QStringLiteral("「卢希输入法」已属于词条「芦汐输入法」"));
        // Still one entry: the refused add created nothing.
        QCOMPARE(dictionary()->entries().size(), 1);
        shoot(app.get(), "dictionary-refused");

        // Enter on the entry in the list opens it for editing; the edit is saved under the same term.
        list()->setFocus();
        list()->setCurrentRow(0);
        // Enter loads the current row into both fields, with the stored forms joined back with a
        // full-width comma.
        QTest::keyClick(list(), Qt::Key_Return);
        QCOMPARE(edit(QStringLiteral("词条"))->text(), QStringLiteral("芦汐输入法"));
        QCOMPARE(edit(QStringLiteral("读法或误识别"))->text(), QStringLiteral("卢希输入法，芦希输入法"));
        type(QStringLiteral("读法或误识别"), QStringLiteral("鲁西输入法"));
        QTest::keyClick(edit(QStringLiteral("读法或误识别")), Qt::Key_Return);
        QCOMPARE(page->message(), QStringLiteral("已保存「芦汐输入法」"));
        // The edited forms replace the old ones rather than being added to them.
        QCOMPARE(dictionary()->find(QStringLiteral("芦汐输入法"))->forms, QStringList{QStringLiteral("鲁西输入法")});
        // A second PersonalDictionary built directly on the store's box must match the shared one,
        // so the save reached the store and not only memory.
        QCOMPARE(PersonalDictionary(f->store->dictionaryBox()).entries(), dictionary()->entries());

        // Delete on the selected entry removes it from the box.
        list()->setFocus();
        list()->setCurrentRow(0);
        QTest::keyClick(list(), Qt::Key_Delete);
        QCOMPARE(page->message(), QStringLiteral("已删除「芦汐输入法」"));
        // The box itself is counted, so the delete must have been written through to the store.
        QCOMPARE(f->store->dictionaryBox()->count(), 0);
        QCOMPARE(page->shownTerms(), QStringList{});
    }

    void searchFilters() {
        // Three lines, the last with no forms.
        dictionary()->importCsv("Kubernetes,k8s\n芦汐输入法,卢希输入法\nKafka\n");
        QCOMPARE(page->shownTerms().size(), 3);
        // The search matches forms as well as terms: 卢希 occurs only in the forms of 芦汐输入法.
        type(QStringLiteral("搜索词条"), QStringLiteral("卢希"));
        QCOMPARE(page->shownTerms(), QStringList{QStringLiteral("芦汐输入法")});
        // The count label reads shown terms over total terms.
        QCOMPARE(page->findChild<QLabel*>(QStringLiteral("dictionaryCount"))->text(), QStringLiteral("1 / 3 条"));
        shoot(app.get(), "dictionary-search");
    }

    void importReportsBadLinesAndExportRoundTrips() {
        const QString in = f->dir.filePath(QStringLiteral("in.csv"));
        QFile file(in);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("词条,读法\nKubernetes,k8s\n,孤儿读法\n容器,k8s\n芦汐输入法,卢希输入法\n");
        file.close();
        page->importFrom(in);
        QCOMPARE(page->message(), QStringLiteral("已导入 2 条，更新 0 条；跳过 2 行：\n第 3 行：词条不能为空\n"
                                                 "第 4 行：「k8s」已属于词条「Kubernetes」"));
        QCOMPARE(page->shownTerms(), (QStringList{QStringLiteral("Kubernetes"), QStringLiteral("芦汐输入法")}));
        QTest::qWait(50); // the layout makes room for the report on the event loop
        shoot(app.get(), "dictionary-import");

        const QString out = f->dir.filePath(QStringLiteral("out.csv"));
        page->exportTo(out);
        QFile exported(out);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        // The exported bytes are the prefix shown, then the header, then each entry in the order
        // shown on the page, with each line ending in CRLF.
        QCOMPARE(exported.readAll(), QByteArray("\xEF\xBB\xBF词条,读法\r\nKubernetes,k8s\r\n芦汐输入法,卢希输入法\r\n"));
        // A missing file is reported in the page's message, and the test expects no exception.
        page->importFrom(f->dir.filePath(QStringLiteral("missing.csv")));
        QVERIFY(page->message().startsWith(QStringLiteral("无法读取文件：")));
    }

    // What is not a UTF-8 dictionary file is refused with a reason and changes nothing: a FIFO or a device is never
    // read (the window would wait for a writer, or read for ever), nor more than 8 MB, nor UTF-16 text.
    void importRefusesWhatIsNoDictionary_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        // Shared by every row that is not a regular file, including the symlink to a FIFO, so a
        // link must be resolved to its target before the check.
        const QString notRegular = QStringLiteral("无法读取文件：不是普通文件");
        const QString utf16 =
            QStringLiteral("导入失败：文件不是 UTF-8 文本（可能是 UTF-16），请另存为 UTF-8 编码的 CSV");
        QString text = QStringLiteral("词条,读法\n容器,k8s\n");
        // Encodes the same CSV text as UTF-16 by hand: le gets a byte order mark and puts each
        // QChar's low byte first; be puts the high byte first and has no mark.
        QByteArray le("\xFF\xFE"), be;
        for (const QChar c : text) {
            le.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
            be.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
        }
        QTest::newRow("FIFO without a writer") << "fifo" << QByteArray() << notRegular;
        QTest::newRow("link to a FIFO") << "fifo link" << QByteArray() << notRegular;
        QTest::newRow("device") << "/dev/zero" << QByteArray() << notRegular;
        QTest::newRow("folder") << "folder" << QByteArray() << notRegular;
        // One byte over 8 * 1024 * 1024, so the limit allows exactly 8 MB and refuses anything
        // larger.
        QTest::newRow("8 MB and a byte") << "file" << QByteArray(8 * 1024 * 1024 + 1, 'a')
                                         << QStringLiteral("文件太大（最多 8 MB）");
        QTest::newRow("UTF-16 LE with BOM") << "file" << le << utf16;
        QTest::newRow("UTF-16 BE without BOM") << "file" << be << utf16;
        QTest::newRow("control character in a row")
            << "file" << QByteArray("容器\x1B[31m,k8s\n")
            << QStringLiteral("已导入 0 条，更新 0 条；跳过 1 行：\n第 1 行：词条和读法不能包含控制字符");
    }
    // kind selects the input: file writes content to in.csv, folder makes a directory at that
    // path, fifo and fifo link make a named pipe with no writer, and anything else, such as
    // /dev/zero, is used as the path itself.
    void importRefusesWhatIsNoDictionary() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
#ifdef Q_OS_WIN
        // On Windows only the rows that write a regular file run.
        if (kind != QLatin1String("file"))
            QSKIP("FIFOs and /dev are Unix things");
#endif
        QString path = f->dir.filePath(QStringLiteral("in.csv"));
        if (kind == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), content.size());
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind.startsWith(QLatin1String("fifo"))) {
#ifndef Q_OS_WIN
            const QString fifo = f->dir.filePath(QStringLiteral("pipe"));
            // Creates the pipe with mode 0600; mkfifo returns 0 on success.
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            if (kind == QLatin1String("fifo"))
                path = fifo;
            else
                QVERIFY(QFile::link(fifo, path));
#endif
        } else {
            path = kind;
        }
        // Recorded before the import so that the last two checks prove the refused import added
        // nothing.
        const QStringList before = page->shownTerms();
        page->importFrom(path);
        QCOMPARE(page->message(), message);
        QCOMPARE(page->shownTerms(), before);
        QCOMPARE(dictionary()->entries().size(), before.size());
    }

    // Per the rows below, splitForms splits on full-width and ASCII commas, the enumeration comma,
    // and both kinds of semicolon; it trims each form, drops empty ones, and keeps spaces inside a
    // form.
    void splitForms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("forms");
        QTest::newRow("mixed separators") << "卢希输入法，k8s, kube、库伯;酷伯；" << QStringList{"卢希输入法", "k8s", "kube", "库伯", "酷伯"};
        QTest::newRow("blank") << " ， " << QStringList{};
        QTest::newRow("spaces inside a form stay") << "vs code" << QStringList{"vs code"};
    }
    void splitForms() {
        QFETCH(QString, text);
        QFETCH(QStringList, forms);
        QCOMPARE(DictionaryPage::splitForms(text), forms);
    }
};

// QTEST_MAIN generates main, which runs each private slot with init before it and cleanup after
// it.
QTEST_MAIN(DictionaryPageTest)
#include "test_dictionary_page.moc"
