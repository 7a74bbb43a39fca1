// The edit dialogs on a 1366 × 768 laptop screen, with the program's style sheet and fonts:
// every field at its natural height (a long form scrolls instead of squeezing its rows, a short one
// never scrolls), the whole dialog on the screen, and the first field ready for typing.

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include "ai/services/gemini_credential_dialog.h"
#include "ai/services/gemini_credentials.h"
#include "app/main_window.h"
#include "boards/board_card_dialogs.h"
#include "boards/board_card_item.h"
#include "core/dialog_fit.h"
#include "layout_faults.h"
#include "library/theme.h"
#include "platform/platform.h"
#include "test_support.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

namespace {

// Fields shorter than they need: the cut text of a squeezed form.
QStringList squeezed_fields(QDialog& dialog) {
    QStringList faults;
    const auto check = [&](QWidget* field, int needed) {
        if (field->isVisible() && field->height() < needed) {
            faults << QStringLiteral("%1 %2 is %3 px high for %4")
                          .arg(QString::fromLatin1(field->metaObject()->className()), field->objectName())
                          .arg(field->height())
                          .arg(needed);
        }
    };
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>()) {
        if (!qobject_cast<QAbstractSpinBox*>(field->parentWidget()) && !qobject_cast<QComboBox*>(field->parentWidget()))
            check(field, field->sizeHint().height());
    }
    for (QComboBox* field : dialog.findChildren<QComboBox*>()) check(field, field->sizeHint().height());
    for (QAbstractSpinBox* field : dialog.findChildren<QAbstractSpinBox*>()) check(field, field->sizeHint().height());
    for (QCheckBox* field : dialog.findChildren<QCheckBox*>()) check(field, field->sizeHint().height());
    return faults + test::LayoutFaults(&dialog).cut_labels();
}

}  // namespace

class TestDialogSizes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        register_font_substitutions();
        QVERIFY2(QGuiApplication::primaryScreen()->availableGeometry().size() == QSize(1366, 768),
                 "the test's own main sets up a 1366 × 768 screen");
    }
    void dialogs_show_every_field_data();
    void dialogs_show_every_field();
    void window_frame_fits_screen();
};

void TestDialogSizes::dialogs_show_every_field_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<bool>("long_form");
    QTest::newRow("new pattern project") << "project" << true;
    QTest::newRow("new task") << "task" << true;
    QTest::newRow("text card") << "text card" << false;
    QTest::newRow("material card") << "material card" << true;
    QTest::newRow("Gemini key after a refused save") << "gemini" << false;
}

void TestDialogSizes::dialogs_show_every_field() {
    QFETCH(QString, dialog);
    QFETCH(bool, long_form);
    test::TempDataRoot root;
    DesignWorkflowRepository workflow(root.file(QStringLiteral("design_workflow.db")));
    std::unique_ptr<QDialog> shown;
    QWidget* first = nullptr;
    std::unique_ptr<BoardCardItem> card;
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    GeminiCredentialStore credentials(std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets),
                                      QHash<QString, QString>());

    if (dialog == QLatin1String("project")) {
        auto* project = new ProjectDialog(&workflow, std::nullopt, {});
        first = project->factory_edit;
        shown.reset(project);
    } else if (dialog == QLatin1String("task")) {
        auto* task = new TaskDialog(&workflow, std::nullopt, {});
        first = task->title_edit;
        shown.reset(task);
    } else if (dialog.endsWith(QLatin1String(" card"))) {
        const QString kind = dialog == QLatin1String("text card") ? QStringLiteral("text") : QStringLiteral("material");
        card = std::make_unique<BoardCardItem>(QVariantMap{{"id", "c1"},
                                                           {"item_type", kind},
                                                           {"title", QStringLiteral("标题")},
                                                           {"text_content", QStringLiteral("正文")},
                                                           {"x", 0.0},
                                                           {"y", 0.0},
                                                           {"width", 280.0},
                                                           {"height", 200.0}});
        auto* editor = new CardEditorDialog(card.get());
        first = editor->title;
        shown.reset(editor);
    } else {
        auto* key = new GeminiCredentialDialog(credentials);
        first = key->key_edit();
        shown.reset(key);
    }
    shown->setStyleSheet(QimuWindow::_stylesheet());
    shown->show();
    QVERIFY(QTest::qWaitForWindowActive(shown.get()));
    if (auto* key = qobject_cast<GeminiCredentialDialog*>(shown.get())) {
        // The refusal puts a second line above the status.
        for (QPushButton* button : key->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("保存 Key")) button->click();
        }
        QCOMPARE(key->status_label()->text().count(u'\n'), 1);
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(shown->frameGeometry().height() <= screen.height(),
             qPrintable(QStringLiteral("%1 px high").arg(shown->frameGeometry().height())));
    const QStringList faults = squeezed_fields(*shown);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    if (!long_form) {
        for (QScrollArea* scroll : shown->findChildren<QScrollArea*>()) {
            if (scroll->isVisible()) QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        }
    }
    QCOMPARE(QApplication::focusWidget(), first);
}

// The main window opens with its whole frame on the laptop screen, title bar included.
void TestDialogSizes::window_frame_fits_screen() {
    test::TempDataRoot root;
    QimuWindowOptions options;
    options.data_root = root.path();
    QimuWindow window({}, nullptr, options);
    keep_frame_on_screen(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY2(window.frameGeometry() != window.geometry(), "the platform reports no frame");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QTRY_VERIFY2(screen.contains(window.frameGeometry()),
                 qPrintable(QStringLiteral("frame %1,%2 %3×%4")
                                .arg(window.frameGeometry().x())
                                .arg(window.frameGeometry().y())
                                .arg(window.frameGeometry().width())
                                .arg(window.frameGeometry().height())));
    QVERIFY(window.width() >= window.minimumWidth() && window.height() >= window.minimumHeight());
}

// A 1366 × 768 screen for the offscreen platform, set up before the application starts.
int main(int argc, char** argv) {
    QTemporaryDir config_dir;
    const QString config = config_dir.filePath(QStringLiteral("screen.json"));
    test::write_file(config, R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768,
                                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qimu::test::put_environment("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.toLocal8Bit());
    QApplication app(argc, argv);
    TestDialogSizes test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dialog_sizes.moc"
