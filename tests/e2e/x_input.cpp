// Real pointer and key input for the end-to-end tests, through the X server's XTest extension:
//   x_input click <x> <y> <button>   moves the pointer to the screen point and clicks the button
//   x_input move <x> <y>             moves the pointer to the screen point
//   x_input key <keysym name>        presses and releases the key (e.g. Escape)
// The display is $DISPLAY. Exits non-zero when the display or the extension is missing.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const bool click = argc == 5 && std::strcmp(argv[1], "click") == 0;
  const bool move = argc == 4 && std::strcmp(argv[1], "move") == 0;
  const bool key = argc == 3 && std::strcmp(argv[1], "key") == 0;
  if (!click && !move && !key) {
    std::fprintf(
        stderr,
        "usage: x_input click <x> <y> <button> | x_input move <x> <y> | x_input key <keysym>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_input: cannot open the display\n");
    return 1;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "x_input: the display has no XTest extension\n");
    return 1;
  }
  if (click || move) {
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    if (click) {
      const unsigned button = static_cast<unsigned>(std::atoi(argv[4]));
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, 50);
    }
  } else {
    const KeySym symbol = XStringToKeysym(argv[2]);
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (code == 0) {
      std::fprintf(stderr, "x_input: no key for %s\n", argv[2]);
      return 1;
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, 50);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
