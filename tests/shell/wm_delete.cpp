// Xlib in a file of its own: its macros (None, Bool, Status…) clash with GoogleTest's names.
#include <X11/Xlib.h>

#include <string>

namespace brisolt::test {

// Opens a connection of its own and closes it before returning, so no Display is shared with the
// caller. A true result means only that the event was handed to Xlib for sending; the window's
// owner may still ignore it or close later, so a caller has to wait for the effect itself.
bool sendWmDelete(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // With format 32, Xlib takes the data as longs even where a long has 64 bits, hence the cast
    // and the l array.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask makes the server deliver the event to the client that created the
    // window, whatever events that client selected.
    Status sent = XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
    XCloseDisplay(d);
    return sent != 0;
}

}  // namespace brisolt::test

namespace brisolt::test {

// Completing the connection handshake is the whole test; no window or window manager has to exist
// yet.
bool displayAnswers(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

}  // namespace brisolt::test

#include <X11/Xatom.h>

#include <utility>
#include <vector>

namespace brisolt::test {

// Gives one width and height pair per icon, in the order stored. An unreachable display, an absent
// property and a format other than 32 all give an empty list.
std::vector<std::pair<long, long>> windowIconSizes(const std::string& display,
                                                   unsigned long window) {
    std::vector<std::pair<long, long>> sizes;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return sizes;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Format 32 properties arrive as longs: width, height, then width × height pixels, per icon.
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 22, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const long* values = reinterpret_cast<const long*>(data);
        // Each step jumps over a two-value header and its pixels: a 16 × 16 icon fills 2 + 256 =
        // 258 values, so the next header is at index 258. The bound ensures both header values
        // exist before they are read.
        for (unsigned long i = 0; i + 2 <= count;) {
            const long width = values[i], height = values[i + 1];
            sizes.emplace_back(width, height);
            i += 2 + static_cast<unsigned long>(width * height);
        }
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return sizes;
}

}  // namespace brisolt::test
