/*
 * Implements X11Remote on its own Xlib connection, which the constructor opens and the destructor
 * closes, with an error handler that drops X errors. Impl keeps the display and root window and
 * wraps atom lookup, property reads, client messages and selection replies. FindWindow searches
 * the window tree a few levels below the root. DropFiles acts as an XDND drag source: it creates a
 * hidden source window and takes the XdndSelection, then sends Enter and Position. After that it
 * polls its own connection, answering the target's selection requests and reacting to its Status
 * and Finished messages until they arrive or the timeout ends.
 */
#include "X11Remote.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QUrl>
#include <functional>
#include <stdexcept>

// Xlib's macros stay inside this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrano::test {

namespace {

// Sent in the top byte of XdndEnter's second data word, as 5 << 24.
constexpr int kXdndVersion = 5;

// Windows come and go while the remote looks at them; a request about one that is gone fails,
// which Xlib's default handler would answer by ending the process.
int IgnoreXErrors(Display*, XErrorEvent*) {
    // Xlib ignores the handler's return value. A failed request is then seen only through the
    // calling function's own result, for example a zero from XGetWindowAttributes.
    return 0;
}
// The time in milliseconds that DropFiles waits for the target's replies before it gives up and
// returns false.
constexpr qint64 kReplyTimeoutMs = 10000;

}  // namespace

struct X11Remote::Impl {
    // Owned by this object and closed in the destructor; every method needs the constructor to
    // have opened it.
    Display* display = nullptr;
    Window root = 0;

    // Passing False creates the atom when it does not exist yet, so a lookup never fails just
    // because no client has used the name.
    Atom Intern(const char* name) { return XInternAtom(display, name, False); }

    // The property `name` of `window` as up to `length` items of `type`, with their format;
    // empty when the window has no such property.
    QByteArray Property(Window window, const char* name, Atom type, long length,
                        int* format = nullptr) {
        Atom actualType = 0;
        int actualFormat = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        QByteArray bytes;
        // The length is counted in 32-bit units. A property of a different type gives no items, so
        // the result is empty.
        if (XGetWindowProperty(display, window, Intern(name), 0, length, False, type, &actualType,
                               &actualFormat, &count, &after, &data) == Success &&
            data) {
            // Xlib hands out 32-bit items as longs.
            const int itemSize = actualFormat == 32 ? int(sizeof(long)) : actualFormat / 8;
            bytes = QByteArray(reinterpret_cast<const char*>(data),
                               static_cast<qsizetype>(count) * itemSize);
            XFree(data);
        }
        // Written even when the read failed, and then it stays 0.
        if (format != nullptr) {
            *format = actualFormat;
        }
        return bytes;
    }

    QString TitleOf(Window window) {
        // Reading 1024 units allows titles of up to 4096 bytes. A window that sets only WM_NAME
        // reads as empty, so FindWindow will not match it.
        return QString::fromUtf8(Property(window, "_NET_WM_NAME", Intern("UTF8_STRING"), 1024));
    }

    // Builds a ClientMessage with five 32-bit data words. With an empty event mask, X delivers it
    // to the client that created `target`.
    void SendClientMessage(Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.display = display;
        event.xclient.window = target;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        event.xclient.data.l[0] = l0;
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        XSendEvent(display, target, False, NoEventMask, &event);
        // Flushed at once because this connection runs no event loop that would send queued
        // requests.
        XFlush(display);
    }

    // Hands the dropped files to the window that asks for them.
    void AnswerSelectionRequest(const XSelectionRequestEvent& request, const QByteArray& uris) {
        const Atom uriList = Intern("text/uri-list");
        const Atom targets = Intern("TARGETS");
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = request.property;
        // The URI list is written as 8-bit data into the property that the requestor named.
        if (request.target == uriList) {
            XChangeProperty(display, request.requestor, request.property, uriList, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(uris.data()),
                            static_cast<int>(uris.size()));
        } else if (request.target == targets) {
            // For a TARGETS request, both supported targets are offered as 32-bit atoms so the
            // requestor can pick the list.
            const Atom offered[] = {targets, uriList};
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(offered), 2);
        } else {
            // A property of 0 (None) in the reply tells the requestor that its target was refused.
            reply.xselection.property = 0;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        XFlush(display);
    }
};

X11Remote::X11Remote(const QString& display) : d(std::make_unique<Impl>()) {
    d->display = XOpenDisplay(display.toLocal8Bit().constData());
    if (!d->display) {
        throw std::runtime_error("cannot open display " + display.toStdString());
    }
    d->root = DefaultRootWindow(d->display);
    // The handler applies to every Xlib connection in the process, not only this one.
    XSetErrorHandler(IgnoreXErrors);
}

X11Remote::~X11Remote() {
    XCloseDisplay(d->display);
}

// search(root, 3) checks root's children, then recurses with depth 2 into grandchildren and depth
// 1 into great-grandchildren, where it stops. A match needs both the title and the viewable state.
// A window that has the title but is unmapped is searched into like any other. The first hit in
// XQueryTree's order (bottom to top) wins.
unsigned long X11Remote::FindWindow(const QString& title) {
    // A window manager that frames windows puts each program window one or two levels down.
    std::function<Window(Window, int)> search = [&](Window under, int depth) -> Window {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(d->display, under, &rootReturn, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                XWindowAttributes attributes{};
                if (d->TitleOf(children[i]) == title &&
                    XGetWindowAttributes(d->display, children[i], &attributes) &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                } else if (depth > 1) {
                    found = search(children[i], depth - 1);
                }
            }
            // The child list is freed on every path that XQueryTree filled.
            XFree(children);
        }
        return found;
    };
    return search(d->root, 3);
}

QRect X11Remote::ClientGeometry(unsigned long window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d->display, window, &attributes)) {
        // An empty QRect means the window could not be queried, for example because it is gone.
        return {};
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translates the window's origin into root coordinates. Width and height come from the window
    // itself, so they exclude any frame.
    XTranslateCoordinates(d->display, window, d->root, 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

QMargins X11Remote::FrameExtents(unsigned long window) {
    int format = 0;
    const QByteArray data = d->Property(window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4, &format);
    // Anything other than exactly four 32-bit items, including a missing property, gives empty
    // margins.
    if (format != 32 || data.size() != 4 * qsizetype(sizeof(long))) {
        return {};
    }
    const auto* extents =
        reinterpret_cast<const long*>(data.constData());  // left, right, top, bottom
    // The property order is left, right, top, bottom, while QMargins takes left, top, right,
    // bottom, hence the index order 0, 2, 1, 3.
    return QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
}

bool X11Remote::WindowManagerRunning() {
    // The property is on the root window, and a window manager following EWMH sets it there.
    return !d->Property(d->root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).isEmpty();
}

bool X11Remote::IsShown(unsigned long window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d->display, window, &attributes) &&
           attributes.map_state == IsViewable;
}

QSize X11Remote::ScreenSize() {
    return QSize(DisplayWidth(d->display, DefaultScreen(d->display)),
                 DisplayHeight(d->display, DefaultScreen(d->display)));
}

bool X11Remote::DropFiles(unsigned long window, const QStringList& paths) {
    QList<QByteArray> bytes;
    for (const QString& path : paths) {
        // encodeName gives the bytes that the local file system uses for the path.
        bytes << QFile::encodeName(path);
    }
    return DropFiles(window, bytes);
}

bool X11Remote::DropFiles(unsigned long window, const QList<QByteArray>& paths) {
    QByteArray uris;
    for (const QByteArray& path : paths) {
        uris += "file://" + path.toPercentEncoding("/") + "\r\n";
    }
    Display* display = d->display;
    // An unmapped 1×1 window whose id names the drag source in every message.
    const Window source = XCreateSimpleWindow(display, d->root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = d->Intern("XdndSelection");
    XSetSelectionOwner(display, selection, source, CurrentTime);

    XWindowAttributes attributes{};
    // The result goes unchecked. A window that is gone leaves the size at 0, so the drop point
    // becomes its origin.
    XGetWindowAttributes(display, window, &attributes);
    int x = 0;
    int y = 0;
    Window child = 0;
    // The drop point is the window's middle. For example, an 800×600 window at root (100, 50)
    // gives (500, 350).
    XTranslateCoordinates(display, window, d->root, attributes.width / 2, attributes.height / 2, &x,
                          &y, &child);

    const long copy = static_cast<long>(d->Intern("XdndActionCopy"));
    // In the Enter message, bit 0 of the second word is clear, which means the types are listed in
    // words 2 to 4. Only text/uri-list is given.
    d->SendClientMessage(window, d->Intern("XdndEnter"), static_cast<long>(source),
                         kXdndVersion << 24, static_cast<long>(d->Intern("text/uri-list")), 0, 0);
    // The root position is packed as x in the high 16 bits and y in the low 16 bits. For example,
    // (500, 350) becomes (500 << 16) | 350.
    d->SendClientMessage(window, d->Intern("XdndPosition"), static_cast<long>(source), 0,
                         (x << 16) | y, CurrentTime, copy);

    bool dropped = false;
    bool finished = false;
    QElapsedTimer timer;
    timer.start();
    // Polling instead of blocking in XNextEvent keeps the timeout in force when the target stays
    // silent.
    while (!finished && timer.elapsed() < kReplyTimeoutMs) {
        if (!XPending(display)) {
            QThread::msleep(5);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) {
            d->AnswerSelectionRequest(event.xselectionrequest, uris);
        } else if (event.type == ClientMessage &&
                   event.xclient.message_type == d->Intern("XdndStatus") && !dropped) {
            // Bit 0 of XdndStatus word 1 says whether the target accepts. On refusal the drag is
            // ended with Leave and the result stays false.
            if (!(event.xclient.data.l[1] & 1)) {
                d->SendClientMessage(window, d->Intern("XdndLeave"), static_cast<long>(source), 0,
                                     0, 0, 0);
                break;
            }
            dropped = true;
            d->SendClientMessage(window, d->Intern("XdndDrop"), static_cast<long>(source), 0,
                                 CurrentTime, 0, 0);
        } else if (event.type == ClientMessage &&
                   event.xclient.message_type == d->Intern("XdndFinished")) {
            // Bit 0 of XdndFinished word 1 reports whether the target took the drop. The loop ends
            // either way.
            finished = (event.xclient.data.l[1] & 1) != 0;
            break;
        }
    }
    // Destroying the source window also ends its ownership of XdndSelection.
    XDestroyWindow(display, source);
    XFlush(display);
    // True only when the target both accepted at Status and reported success at Finished. A
    // timeout gives false.
    return dropped && finished;
}

void X11Remote::Close(unsigned long window) {
    // WM_DELETE_WINDOW goes in word 0 and the time in word 1. The program decides itself whether
    // to close, and nothing here waits for it.
    d->SendClientMessage(window, d->Intern("WM_PROTOCOLS"),
                         static_cast<long>(d->Intern("WM_DELETE_WINDOW")), CurrentTime, 0, 0, 0);
}

}  // namespace kestrano::test
