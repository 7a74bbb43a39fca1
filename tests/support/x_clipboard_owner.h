#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <QByteArray>
#include <QByteArrayList>
#include <QList>

namespace qimu::test {

// Another program on the display that takes the clipboard and the selection, as a program the
// user copied from would, and counts every request for them. It may answer as a program should,
// list its formats and then fall silent, or answer nothing at all, as a hung program does.
class XClipboardOwner {
public:
    enum class Answers {
        // No request is ever answered.
        Nothing,
        // The list of formats is answered, no payload is.
        FormatsOnly,
        // Every request is answered: a listed format with its bytes, anything else refused.
        Everything,
    };

    // `offers`: the formats (X target names such as "image/png" or "UTF8_STRING") and their bytes.
    // Payloads are kept below the display's request size: no incremental transfer.
    XClipboardOwner(const QByteArray& display, Answers answers, QList<std::pair<QByteArray, QByteArray>> offers = {})
        : answers_(answers), offers_(std::move(offers)) {
        connection_ = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
        const xcb_atom_t clipboard = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        for (const auto& offer : offers_) offer_atoms_ << atom(offer.first);
        if (clipboard == XCB_ATOM_NONE || targets_ == XCB_ATOM_NONE) return;
        for (const xcb_atom_t selection : {clipboard, xcb_atom_t(XCB_ATOM_PRIMARY)}) {
            xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
            if (selection == clipboard) owns_ = owner && owner->owner == window_;
            std::free(owner);
        }
        listener_ = std::thread([this] { listen(); });
    }
    ~XClipboardOwner() {
        stop_ = true;
        if (listener_.joinable()) listener_.join();
        xcb_disconnect(connection_);
    }
    XClipboardOwner(const XClipboardOwner&) = delete;
    XClipboardOwner& operator=(const XClipboardOwner&) = delete;

    bool owns() const { return owns_; }
    // Every request so far, unanswered ones included.
    int requests() const { return requests_; }
    // The formats asked for, in order ("TARGETS" for the list of formats).
    QByteArrayList asked() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    xcb_atom_t atom(const QByteArray& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.constData()), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    }

    QByteArray atom_name(xcb_atom_t atom) {
        xcb_get_atom_name_reply_t* reply =
            xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr);
        QByteArray name;
        if (reply) name = QByteArray(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
        std::free(reply);
        return name;
    }

    void answer(const xcb_selection_request_event_t& request) {
        xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        if (request.target == targets_) {
            QList<xcb_atom_t> list{targets_};
            list += offer_atoms_;
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                uint32_t(list.size()), list.constData());
        } else if (const qsizetype index = offer_atoms_.indexOf(request.target); index >= 0) {
            const QByteArray& bytes = offers_.at(index).second;
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                                uint32_t(bytes.size()), bytes.constData());
        } else {
            property = XCB_ATOM_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(connection_);
    }

    void listen() {
        pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (!stop_) {
            ::poll(&wait, 1, 20);
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                    const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
                    const bool formats = request.target == targets_;
                    {
                        const std::lock_guard<std::mutex> lock(mutex_);
                        asked_ << atom_name(request.target);
                    }
                    ++requests_;
                    if (answers_ == Answers::Everything || (formats && answers_ == Answers::FormatsOnly))
                        answer(request);
                }
                std::free(event);
            }
        }
    }

    const Answers answers_;
    const QList<std::pair<QByteArray, QByteArray>> offers_;
    QList<xcb_atom_t> offer_atoms_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    QByteArrayList asked_;
    std::thread listener_;
};

}  // namespace qimu::test
