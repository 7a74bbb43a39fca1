#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QStyleFactory>

#include "core/error.h"
#include "core/logging.h"
#include "library/config.h"
#include "library/theme.h"

namespace {

// An exception that escapes an event handler is logged and the event loop goes on; the action
// that failed is abandoned.
class QimuApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            qimu::log_unhandled_exception(std::current_exception());
            return false;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace qimu;
    QString log_file;
    try {
        log_file = configure_logging(application_log_dir());
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QimuApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setApplicationVersion(APP_VERSION);
    register_font_substitutions();
    apply_fixed_light_palette(&app);
    get_logger().info(QStringLiteral("Starting %1 %2").arg(APP_NAME, APP_VERSION));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("%1 %2").arg(APP_NAME, APP_VERSION));
    window.resize(1280, 820);
    window.show();
    return app.exec();
}
