#pragma once

#include <memory>

#include <QByteArray>
#include <QClipboard>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

class QMimeData;

namespace qimu {

namespace detail {
struct ClipboardReading;
}

// What a paste says when the program holding the clipboard did not answer in time.
inline const QString CLIPBOARD_NO_ANSWER_MESSAGE = QStringLiteral("剪贴板没有响应，未粘贴任何内容。");

// The clipboard as one paste sees it: read once, then asked only for what the paste takes.
//
// On the desktop another program holds what was copied, and every question about it is a request
// to that program which the toolkit waits on for seconds when it does not answer; the toolkit asks
// again for each format a check names (a look for a picture asked twenty times and more). A
// snapshot asks for the list of formats once, answers every check from that list, and asks for a
// payload (a picture, file addresses, text, one format of the program's own) at most once each.
// The first request left unanswered ends the snapshot's reading: it says so (`answered()`), gives
// nothing more and asks nothing more, so that a paste costs one wait at most.
//
// Copies share one reading. Data the program holds itself, and data handed over by a drop, is read
// as it stands.
class ClipboardSnapshot {
public:
    enum class State {
        // The holder listed its formats.
        Content,
        // Nothing on the clipboard: no holder, or one that offers nothing.
        Empty,
        // The holder did not answer a request.
        NoAnswer,
    };

    // An empty clipboard.
    ClipboardSnapshot();
    // Data that a drop or a caller hands over, read as it stands; null reads as an empty clipboard.
    static ClipboardSnapshot of(const QMimeData* data);

    State state() const;
    // False once the holder left a request unanswered.
    bool answered() const { return state() != State::NoAnswer; }
    bool is_empty() const { return state() == State::Empty; }

    QStringList formats() const;
    bool has_format(const QString& format) const;
    bool has_urls() const;
    // A picture format the program decodes, or a picture the program put there itself.
    bool has_image() const;
    bool has_text() const;

    // The bytes of one listed format; empty when it is not listed or there was no answer.
    QByteArray data(const QString& format) const;
    QList<QUrl> urls() const;
    // The local files among the addresses, as paths, in order.
    QStringList local_files() const;
    // The picture (upright, from the first picture format listed); null when there is none or it
    // does not decode.
    QImage image() const;
    // The plain text, or the addresses one per line when there is no text.
    QString text() const;

private:
    friend ClipboardSnapshot read_clipboard(QClipboard::Mode mode);
    explicit ClipboardSnapshot(std::shared_ptr<detail::ClipboardReading> reading);
    std::shared_ptr<detail::ClipboardReading> reading_;
};

// The clipboard (or the selection) for the paste under way. Everything one event sets off reads
// one snapshot: the paste key's check, the field's own paste and the page it hands the paste to
// share it, until control returns to the event loop or the clipboard changes. Logs when the holder
// did not answer; an empty clipboard is no event worth a line.
ClipboardSnapshot read_clipboard(QClipboard::Mode mode = QClipboard::Clipboard);

}  // namespace qimu
