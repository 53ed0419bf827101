#include "OuterBounds.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#if METRONOME_HAVE_XCB
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <xcb/xcb.h>
#endif

namespace platform {

namespace {

#if METRONOME_HAVE_XCB
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    const Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Asks the window manager, before the window is mapped, what frame it will
// put around it (_NET_REQUEST_FRAME_EXTENTS), so that the window can be shown
// at its final size at once. Left, right, top, bottom; none where there is no
// window manager that answers within a moment.
std::optional<QMargins> predictedFrame(QWidget& window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return std::nullopt;
    xcb_connection_t* c = x11->connection();
    const auto win = static_cast<xcb_window_t>(window.winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t supported = atom(c, "_NET_SUPPORTED");
    const xcb_atom_t request = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_atom_t extents = atom(c, "_NET_FRAME_EXTENTS");
    if (supported == XCB_ATOM_NONE || request == XCB_ATOM_NONE || extents == XCB_ATOM_NONE)
        return std::nullopt;

    const Reply<xcb_get_property_reply_t> list(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (!list || list->format != 32)
        return std::nullopt;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list.get()));
    const int count = xcb_get_property_value_length(list.get()) / 4;
    if (std::find(atoms, atoms + count, request) == atoms + count)
        return std::nullopt;

    xcb_client_message_event_t ask{};
    ask.response_type = XCB_CLIENT_MESSAGE;
    ask.format = 32;
    ask.window = win;
    ask.type = request;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ask));
    xcb_flush(c);

    // A window manager answers within milliseconds; past a short bound the
    // window is shown anyway and fitted when its frame arrives.
    using namespace std::chrono;
    const auto end = steady_clock::now() + milliseconds(200);
    do {
        const Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, win, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr));
        if (r && r->format == 32 && xcb_get_property_value_length(r.get()) == 16) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
            return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
        }
        std::this_thread::sleep_for(milliseconds(2));
    } while (steady_clock::now() < end);
    return std::nullopt;
}
#else
std::optional<QMargins> predictedFrame(QWidget&)
{
    return std::nullopt;
}
#endif

} // namespace

OuterBounds::OuterBounds(QWidget& window, const QRect& outer) : QObject(&window), window_(window), outer_(outer)
{
    window_.move(outer_.topLeft()); // a window's position is its frame's
    window_.resize(outer_.size());
    window_.installEventFilter(this);
}

bool OuterBounds::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != &window_)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Show && !asked_) {
        // Before the window is mapped: shown at its final size, no flicker.
        asked_ = true;
        if (const auto frame = predictedFrame(window_)) // the client area inside it
            window_.setGeometry(
                QRect(outer_.topLeft() + QPoint(frame->left(), frame->top()), outer_.size().shrunkBy(*frame)));
    }
    // The frame itself comes after the first show, when the window manager
    // has reparented the window; the moves and resizes that follow carry it.
    // Fitted once: a later resize is the user's.
    if (event->type() == QEvent::Show || event->type() == QEvent::Move || event->type() == QEvent::Resize) {
        const QSize frame = window_.frameGeometry().size() - window_.geometry().size();
        if (frame.width() > 0 || frame.height() > 0) {
            window_.removeEventFilter(this);
            if (window_.frameGeometry().size() != outer_.size())
                window_.resize(outer_.size() - frame);
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace platform
