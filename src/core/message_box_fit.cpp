#include "core/message_box_fit.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>

namespace qimu {

namespace {

// What a box needs beside its text, kept free of it: the window manager's title bar and border,
// the box's margins and button row, and the details area (100 px and its spacing) once opened.
constexpr int TITLE_AND_BORDER_PX = 48;
constexpr int BOX_CHROME_PX = 120;
constexpr int DETAILS_PX = 140;
// The box wraps a long text at half the screen's width, at most 500 px, less its icon and margins.
constexpr int BOX_TEXT_WIDTH_PX = 500;
constexpr int ICON_AND_MARGINS_PX = 100;

int line_height(const QString& line, const QFontMetrics& metrics, int width) {
    if (line.isEmpty()) return metrics.lineSpacing();
    return metrics.boundingRect(QRect(0, 0, width, 1 << 24), Qt::TextWordWrap, line).height();
}

int text_height(const QString& text, const QFontMetrics& metrics, int width) {
    int height = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) height += line_height(line, metrics, width);
    return height;
}

// The longest start of `line` that, with "…", is at most `height` px tall; cut between code points.
QString cut_line(const QString& line, const QFontMetrics& metrics, int width, int height) {
    const std::u32string code_points = line.toStdU32String();
    const auto start = [&](std::size_t count) {
        return QString::fromStdU32String(code_points.substr(0, count)) + QStringLiteral("…");
    };
    std::size_t low = 0;
    std::size_t high = code_points.size();
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        if (line_height(start(middle), metrics, width) <= height) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return start(low);
}

// The screen the box will open on: its parent's, else its own.
QScreen* screen_of(const QMessageBox* box) {
    const QWidget* parent = box->parentWidget();
    QScreen* screen = parent ? parent->window()->screen() : box->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

bool rich(const QMessageBox* box, const QString& text) {
    return box->textFormat() == Qt::RichText || (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
}

void fit(QMessageBox* box) {
    const QString text = box->text();
    const QString informative = box->informativeText();
    if (rich(box, text) || rich(box, informative)) return;
    const QRect available = screen_of(box)->availableGeometry();
    const QLabel* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const QFontMetrics metrics = label ? label->fontMetrics() : box->fontMetrics();
    const int width = std::max(160, std::min(available.width() / 2, BOX_TEXT_WIDTH_PX) - ICON_AND_MARGINS_PX);
    const bool had_details = !box->detailedText().isEmpty();
    const int room = std::max(metrics.lineSpacing() * 4, available.height() - TITLE_AND_BORDER_PX - BOX_CHROME_PX -
                                                             (had_details ? DETAILS_PX : 0));
    const int informative_height = informative.isEmpty() ? 0 : text_height(informative, metrics, width);
    if (text_height(text, metrics, width) + informative_height <= room) return;
    // The details the cut text points to take room of their own.
    const int text_room = room - (had_details ? 0 : DETAILS_PX);
    const QString fitted =
        message_text_within(text, metrics, width, text_room - std::min(informative_height, text_room / 2));
    const QString fitted_informative =
        informative.isEmpty()
            ? informative
            : message_text_within(informative, metrics, width, text_room - text_height(fitted, metrics, width));
    box->setText(fitted);
    if (!informative.isEmpty()) box->setInformativeText(fitted_informative);
    if (!had_details) {
        box->setDetailedText(informative.isEmpty() ? text : text + QStringLiteral("\n\n") + informative);
    }
}

class MessageBoxFit : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Before the box sizes itself for showing.
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(watched)) fit(box);
        }
        return false;
    }
};

QPointer<MessageBoxFit>& installed_fit() {
    static QPointer<MessageBoxFit> fit;
    return fit;
}

}  // namespace

QString message_text_within(const QString& text, const QFontMetrics& metrics, int width, int height) {
    if (text_height(text, metrics, width) <= height) return text;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The last line stays: it is the question the buttons answer, or the last of the items.
    QString last = lines.size() > 1 ? lines.last() : QString();
    int last_height = lines.size() > 1 ? line_height(last, metrics, width) : 0;
    if (last_height > height / 3) {
        last = cut_line(last, metrics, width, height / 3);
        last_height = line_height(last, metrics, width);
    }
    const qsizetype head_count = lines.size() > 1 ? lines.size() - 1 : lines.size();
    const int room = height - last_height - metrics.lineSpacing();
    QStringList kept;
    int used = 0;
    qsizetype next = 0;
    for (; next < head_count; ++next) {
        const int h = line_height(lines[next], metrics, width);
        if (used + h > room) break;
        kept << lines[next];
        used += h;
    }
    if (kept.isEmpty() && head_count > 0) {
        // A first line taller than the room on its own.
        kept << cut_line(lines[0], metrics, width, room);
        next = 1;
    }
    qsizetype left_out = 0;
    for (qsizetype i = next; i < head_count; ++i) {
        if (!lines[i].trimmed().isEmpty()) ++left_out;
    }
    if (left_out > 0) kept << QStringLiteral("……另有 %1 项").arg(left_out);
    if (lines.size() > 1) kept << last;
    return kept.join(QLatin1Char('\n'));
}

void install_message_box_fit() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || installed_fit()) return;
    installed_fit() = new MessageBoxFit(app);
    app->installEventFilter(installed_fit());
}

}  // namespace qimu
