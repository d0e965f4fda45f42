// Watches a window from its first appearance, for the end-to-end tests: how light is it in each
// frame the X server holds for it, before the page has drawn?
//   x_light_watch <window name> <seconds>
// Waits for a viewable top-level window of that name, then grabs the screen area it covers as
// fast as the server answers until the seconds are up (or it is killed), and prints one line per
// grab: the seconds since the window was first seen viewable and the share of its pixels that are
// light (luma above 0.6, as GTK's default window grey and WebKit's white page are; on the splash
// screen only the title's brightest letters are). Output is flushed line by line, so a killed
// watch leaves whole lines.
// Exits 1 when the display can't be opened or the window does not appear within the seconds.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A viewable window of that name among the root's children and their children (a window
// manager, where one runs, reparents top-level windows into frames).
std::optional<Window> find_window(Display* display, Window parent, const char* name, int depth) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return {};
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &title) && title != nullptr &&
        std::strcmp(title, name) == 0 && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
    if (title != nullptr) XFree(title);
    if (!found && depth > 0) found = find_window(display, children[i], name, depth - 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The share of light pixels on a grid of every second pixel of the window's area on the screen,
// or a negative number when the window can't be read (gone, or not on the screen).
double light_share(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return -1;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, attributes.width,
                            attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  long light = 0, all = 0;
  for (int row = 0; row < image->height; row += 2) {
    for (int column = 0; column < image->width; column += 2) {
      const unsigned long p = XGetPixel(image, column, row);
      const double luma =
          (0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff)) / 255;
      light += luma > 0.6;
      ++all;
    }
  }
  XDestroyImage(image);
  return all == 0 ? -1 : static_cast<double>(light) / static_cast<double>(all);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x_light_watch <window name> <seconds>\n");
    return 2;
  }
  const char* name = argv[1];
  const double limit = std::atof(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_light_watch: cannot open the display\n");
    return 1;
  }
  // A window of another client that goes away between two requests must not end the watch.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const Clock::time_point started = Clock::now();
  std::optional<Window> window;
  while (!window && seconds_since(started) < limit) {
    window = find_window(display, DefaultRootWindow(display), name, 2);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!window) {
    std::fprintf(stderr, "x_light_watch: no viewable window named \"%s\" within %s s\n", name,
                 argv[2]);
    return 1;
  }
  const Clock::time_point seen = Clock::now();
  while (seconds_since(started) < limit) {
    const double share = light_share(display, *window);
    if (share >= 0) {
      std::printf("%.3f %.4f\n", seconds_since(seen), share);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XCloseDisplay(display);
  return 0;
}
