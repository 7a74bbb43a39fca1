// Text typed without a pause into a free-text card on the board canvas is in the board store within
// the autosave's cap, whatever happens after: a window of the program types into the card in a
// process of its own, and that process is killed (SIGKILL) in the middle of the stream.

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "test_support.h"

using namespace qimu;

namespace {

const char* const CHILD_VARIABLE = "QIMU_BOARD_TYPING_CHILD";
const QString STREAM = QStringLiteral(
    "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau "
    "upsilon phi chi psi omega one two three four five six seven eight nine ten eleven twelve thirteen");
// Keys between two of which the child lets its event loop run; at that pace the keys the parent
// waits for take longer than the autosave's cap however fast the machine is.
constexpr int KEY_GAP_MS = 30;
constexpr int KEYS_BEFORE_KILL = 100;
static_assert(KEYS_BEFORE_KILL * KEY_GAP_MS > BOARD_AUTOSAVE_MAX_DELAY_MS + BOARD_AUTOSAVE_MS);

// The child: the program's window on the data root, the board open, a new free-text card, and the
// stream typed into its canvas editor through the canvas view, one key per turn of the event loop.
// It reports each key on standard output and never ends on its own before the stream does.
int typing_child(const QString& root, const QString& board) {
    QimuWindowOptions options;
    options.data_root = root;
    QimuWindow window(QString(), nullptr, options);
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowExposed(&window)) return 4;
    window.board_commands->_open_board(board);
    BoardWorkspace* page = window.board_workspace_page();
    page->_activate_creation_tool(QStringLiteral("free_text"));
    page->_create_from_tool({{"tool", "free_text"}, {"position", QPointF(0, 0)}});
    if (!QTest::qWaitFor([page] { return page->_inline_editor != nullptr; })) return 5;
    int typed = 0;
    QTimer keys;
    keys.setInterval(KEY_GAP_MS);
    QObject::connect(&keys, &QTimer::timeout, [&] {
        if (typed == STREAM.size()) {
            QCoreApplication::exit(3);  // never killed: the test fails
            return;
        }
        const QChar key = STREAM.at(typed++);
        QTest::keyClick(page->view, key.toLatin1());
        std::printf("typed %d\n", typed);
        std::fflush(stdout);
    });
    keys.start();
    return QCoreApplication::exec();
}

}  // namespace

class TestBoardTypingKill : public QObject {
    Q_OBJECT

private slots:
    void killed_stream_leaves_a_prefix_stored() {
        test::TempDataRoot root;
        QString board;
        {
            InspirationBoardRepository store(root.file(BOARD_DATABASE_NAME));
            board = store.create_board(QStringLiteral("打字"));
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(CHILD_VARIABLE), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QIMU_UI_SETTINGS_DIR"), root.path());
        environment.insert(QStringLiteral("QIMU_LOG_DIR"), root.path());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(), {root.path(), board});
        QVERIFY(child.waitForStarted());
        QByteArray output;
        const QByteArray enough = QByteArray("typed ") + QByteArray::number(KEYS_BEFORE_KILL) + '\n';
        while (!output.contains(enough) && child.state() == QProcess::Running) {
            child.waitForReadyRead(200);
            output += child.readAllStandardOutput();
        }
        QVERIFY2(output.contains(enough), child.readAllStandardError().constData());
        QVERIFY(qimu::test::kill_and_wait(child));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        InspirationBoardRepository store(root.file(BOARD_DATABASE_NAME));
        QString stored;
        for (const QVariantMap& item : store.items(board))
            if (item.value("item_type") == QLatin1String("free_text")) stored = item.value("text_content").toString();
        // Typed for longer than the cap: what the autosave wrote is there, spaces and all, and it
        // is what was typed up to some key.
        QVERIFY2(stored.contains(u' '), qPrintable(stored));
        QVERIFY2(STREAM.startsWith(stored), qPrintable(stored));
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet(CHILD_VARIABLE)) {
        QApplication app(argc, argv);
        const QStringList arguments = app.arguments();
        if (arguments.size() < 3) return 2;
        return typing_child(arguments.at(1), arguments.at(2));
    }
    QApplication app(argc, argv);
    TestBoardTypingKill test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_board_typing_kill.moc"
