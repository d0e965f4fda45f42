// First paint and memory of the desktop program under an X server (Xvfb), beside a floor
// window (floor_window.cpp). Each run starts one program with a fresh runtime folder, data folder
// and instance name and records, from the moment before it is started:
//   mapped       its top-level window (found by _NET_WM_PID) is viewable,
//   first paint  the window shows anything but an empty view (an empty view is flat and light:
//                the X server's white root, WebKit's white page, GTK's grey), and
//   drawn        the page's content stands on its background (>= 0.5 % of the pixels differ
//                clearly from the dominant colour): the splash screen for the program, the
//                static page for the floor;
// then, after the rest time, the summed RSS and PSS of the program and all its descendants
// (the web and network processes, their sandbox helpers), from /proc/<pid>/smaps_rollup, and
// the CPU time they have used by then. The kernel's PSS shares a library's pages with every
// process on the machine that maps it (other WebKit programs too), so it moves with whatever
// else runs; "alone" counts the tree's distinct physical pages once each, which is the tree's
// PSS when nothing else shares them, and is the figure to compare across runs.
// Runs alternate program and floor after one unmeasured warm-up of each; the summary gives
// medians and the program-to-floor ratios of one invocation, with the load average around it.
// With --slope MINUTES it instead starts the program once and reports the slope of its summed
// RSS and PSS, sampled every 10 s after the rest time. The program runs as a user starts it, so
// without a relay and web service to sync from this is its slope at rest on the key choice
// screen, not that of a node receiving blocks.
//
// Usage: bench_first_paint [--runs N] [--rest SECONDS] [--slope MINUTES] PROGRAM FLOOR
// The display is $DISPLAY; run_first_paint.sh starts a white-rooted Xvfb for it. Single
// threaded; every process it starts is ended before the next run.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- processes ---------------------------------------------------------------------------

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  long unique_kib = 0;     // distinct physical pages of the whole tree
  double cpu_seconds = 0;  // user + system time of the live processes so far
  std::map<std::string, std::pair<long, long>> by_name;  // comm -> (rss, pss)
};

std::string read_first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The process and all its descendants, from the parent links in /proc/<pid>/stat.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {root};
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_first_line("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    children[parent].push_back(pid);
  }
  closedir(proc);
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// Adds the physical frames of the process's resident pages to `frames`, from its pagemap (the
// frame numbers need root; without it they read as zero and the figure stays 0).
void add_frames(pid_t pid, std::vector<uint64_t>& frames) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream smaps(base + "/smaps");
  const int pagemap = open((base + "/pagemap").c_str(), O_RDONLY);
  if (pagemap < 0) return;
  const long page = sysconf(_SC_PAGESIZE);
  std::string line;
  uint64_t from = 0, to = 0;
  std::vector<uint64_t> entries;
  while (std::getline(smaps, line)) {
    if (const size_t dash = line.find('-');
        dash != std::string::npos && dash < 17 && line.find(' ') > dash) {
      from = std::stoull(line.substr(0, dash), nullptr, 16);
      to = std::stoull(line.substr(dash + 1), nullptr, 16);
      continue;
    }
    if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0) continue;
    entries.resize((to - from) / page);
    const ssize_t bytes =
        pread(pagemap, entries.data(), entries.size() * 8, static_cast<off_t>(from / page * 8));
    for (ssize_t i = 0; i < bytes / 8; ++i) {
      const uint64_t entry = entries[i];
      const uint64_t frame = entry & ((uint64_t{1} << 55) - 1);
      if ((entry >> 63) & 1 && frame != 0) frames.push_back(frame);
    }
  }
  close(pagemap);
}

Memory tree_memory(pid_t root) {
  Memory memory;
  std::vector<uint64_t> frames;
  for (pid_t pid : process_tree(root)) {
    add_frames(pid, frames);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long rss = 0, pss = 0;
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Rss:")) rss = std::atol(line.c_str() + 4);
      if (line.starts_with("Pss:")) pss = std::atol(line.c_str() + 4);
    }
    memory.rss_kib += rss;
    memory.pss_kib += pss;
    const std::string stat = read_first_line("/proc/" + std::to_string(pid) + "/stat");
    if (const size_t close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) ticks += std::atof(field.c_str());
      }
      memory.cpu_seconds += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    auto& named = memory.by_name[read_first_line("/proc/" + std::to_string(pid) + "/comm")];
    named.first += rss;
    named.second += pss;
  }
  std::sort(frames.begin(), frames.end());
  memory.unique_kib =
      static_cast<long>(std::unique(frames.begin(), frames.end()) - frames.begin()) *
      sysconf(_SC_PAGESIZE) / 1024;
  return memory;
}

struct Started {
  pid_t pid = -1;
  std::filesystem::path work;
  Clock::time_point at;
};

Started start_program(const std::string& program, int serial) {
  Started started;
  started.work = std::filesystem::temp_directory_path() /
                 ("qv-paint-" + std::to_string(getpid()) + "-" + std::to_string(serial));
  std::filesystem::remove_all(started.work);
  std::filesystem::create_directories(started.work / "runtime");
  std::filesystem::permissions(started.work / "runtime", std::filesystem::perms::owner_all);
  const std::string runtime = (started.work / "runtime").string();
  const std::string identifier =
      "qv-paint-" + std::to_string(getpid()) + "-" + std::to_string(serial);
  started.at = Clock::now();
  started.pid = fork();
  if (started.pid == 0) {
    setpgid(0, 0);
    if (chdir(started.work.c_str()) != 0) _exit(127);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QV_IDENTIFIER", identifier.c_str(), 1);
    setenv("QV_DATA_DIR", started.work.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return started;
}

void stop_program(const Started& started) {
  const std::vector<pid_t> tree = process_tree(started.pid);
  kill(-started.pid, SIGTERM);
  for (pid_t pid : tree) kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(started.pid, nullptr, WNOHANG) == started.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 49) {
      kill(-started.pid, SIGKILL);
      waitpid(started.pid, nullptr, 0);
    }
  }
  // Sandboxed helpers may sit in sessions of their own: end the ones still there.
  for (pid_t pid : tree) {
    if (pid != started.pid && kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
  std::filesystem::remove_all(started.work);
}

// ---- the window on the screen ------------------------------------------------------------

std::optional<Window> window_of(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root_back, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_back, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable && attributes.width >= 100) {
        found = children[i];
      }
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

enum class Look { empty, background, content };

// What the window shows, judged on a grid of every second pixel of the screen area it covers.
Look look_of(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return Look::empty;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, attributes.width,
                            attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return Look::empty;
  std::vector<uint32_t> pixels;
  for (int row = 0; row < image->height; row += 2) {
    for (int column = 0; column < image->width; column += 2) {
      pixels.push_back(static_cast<uint32_t>(XGetPixel(image, column, row)) & 0xffffff);
    }
  }
  XDestroyImage(image);
  std::map<uint32_t, size_t> bins;  // 4 bits a channel
  for (uint32_t p : pixels) ++bins[(p >> 4) & 0x0f0f0f];
  const uint32_t bin = std::max_element(bins.begin(), bins.end(), [](auto& a, auto& b) {
                         return a.second < b.second;
                       })->first;
  const auto channel = [](uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); };
  const int dominant[3] = {channel(bin << 4, 16) + 8, channel(bin << 4, 8) + 8,
                           channel(bin << 4, 0) + 8};
  size_t clearly_different = 0;
  for (uint32_t p : pixels) {
    const int distance =
        std::max({std::abs(channel(p, 16) - dominant[0]), std::abs(channel(p, 8) - dominant[1]),
                  std::abs(channel(p, 0) - dominant[2])});
    if (distance > 40) ++clearly_different;
  }
  const double spread = static_cast<double>(clearly_different) / pixels.size();
  const double light = (0.299 * dominant[0] + 0.587 * dominant[1] + 0.114 * dominant[2]) / 255;
  if (spread >= 0.005 && light < 0.6) return Look::content;
  if (spread < 0.005 && light >= 0.6) return Look::empty;
  return Look::background;
}

// ---- runs --------------------------------------------------------------------------------

struct Figures {
  double mapped = NAN, first_paint = NAN, drawn = NAN;
  Memory memory;
};

Figures measure(Display* display, const std::string& program, int serial, double rest_seconds,
                bool print_processes) {
  Figures figures;
  const Started started = start_program(program, serial);
  std::optional<Window> window;
  while (seconds_since(started.at) < 60 && std::isnan(figures.drawn)) {
    if (waitpid(started.pid, nullptr, WNOHANG) == started.pid) {
      std::fprintf(stderr, "%s ended early\n", program.c_str());
      std::exit(1);
    }
    if (!window) {
      window = window_of(display, started.pid);
      if (window) figures.mapped = seconds_since(started.at);
    }
    if (window) {
      const double at = seconds_since(started.at);
      const Look look = look_of(display, *window);
      if (look != Look::empty && std::isnan(figures.first_paint)) figures.first_paint = at;
      if (look == Look::content) figures.drawn = at;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  while (seconds_since(started.at) < rest_seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  figures.memory = tree_memory(started.pid);
  if (print_processes) {
    for (const auto& [name, kib] : figures.memory.by_name) {
      std::printf("    %-24s RSS %7.1f MiB  PSS %7.1f MiB\n", name.c_str(), kib.first / 1024.0,
                  kib.second / 1024.0);
    }
  }
  stop_program(started);
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return NAN;
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::vector<double> mapped, first_paint, drawn, rss, pss, unique, cpu;
  void add(const Figures& f) {
    unique.push_back(f.memory.unique_kib / 1024.0);
    cpu.push_back(f.memory.cpu_seconds);
    mapped.push_back(f.mapped);
    first_paint.push_back(f.first_paint);
    drawn.push_back(f.drawn);
    rss.push_back(f.memory.rss_kib / 1024.0);
    pss.push_back(f.memory.pss_kib / 1024.0);
  }
};

void print_run(const char* who, int run, const Figures& f) {
  std::printf(
      "%-7s run %d: mapped %.3f s  first paint %.3f s  drawn %.3f s  RSS %.1f  PSS %.1f  alone "
      "%.1f MiB  CPU %.1f s\n",
      who, run, f.mapped, f.first_paint, f.drawn, f.memory.rss_kib / 1024.0,
      f.memory.pss_kib / 1024.0, f.memory.unique_kib / 1024.0, f.memory.cpu_seconds);
  std::fflush(stdout);
}

void print_series(const char* who, const Series& s) {
  std::printf(
      "%-7s median: mapped %.3f s  first paint %.3f s  drawn %.3f s  RSS %.1f  PSS %.1f  alone "
      "%.1f MiB  CPU %.1f s\n",
      who, median(s.mapped), median(s.first_paint), median(s.drawn), median(s.rss), median(s.pss),
      median(s.unique), median(s.cpu));
}

int compare(Display* display, const std::string& program, const std::string& floor, int runs,
            double rest) {
  std::printf("load before: %s\n", load_average().c_str());
  int serial = 0;
  std::printf("warm-up (not counted)\n");
  print_run("program", 0, measure(display, program, ++serial, 0, false));
  print_run("floor", 0, measure(display, floor, ++serial, 0, false));
  Series ours, floors;
  for (int run = 1; run <= runs; ++run) {
    const bool program_first = run % 2 == 1;
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_program = (turn == 0) == program_first;
      const Figures f = measure(display, is_program ? program : floor, ++serial, rest, run == 1);
      (is_program ? ours : floors).add(f);
      print_run(is_program ? "program" : "floor", run, f);
    }
  }
  std::printf("load after: %s\n", load_average().c_str());
  print_series("program", ours);
  print_series("floor", floors);
  std::printf(
      "ratio program/floor: mapped %.2f  first paint %.2f  drawn %.2f  RSS %.2f  PSS %.2f  alone "
      "%.2f\n",
      median(ours.mapped) / median(floors.mapped),
      median(ours.first_paint) / median(floors.first_paint),
      median(ours.drawn) / median(floors.drawn), median(ours.rss) / median(floors.rss),
      median(ours.pss) / median(floors.pss), median(ours.unique) / median(floors.unique));
  std::printf("goals: first paint ratio <= 1.25, PSS ratio <= 1.30\n");
  return 0;
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

int memory_slope(const std::string& program, double rest, double minutes) {
  std::printf("load before: %s\n", load_average().c_str());
  const Started started = start_program(program, 1);
  std::this_thread::sleep_for(std::chrono::duration<double>(rest));
  std::vector<double> at, rss, pss, alone;
  const Clock::time_point from = Clock::now();
  while (seconds_since(from) <= minutes * 60) {
    const Memory memory = tree_memory(started.pid);
    at.push_back(seconds_since(from) / 60);
    rss.push_back(memory.rss_kib / 1024.0);
    pss.push_back(memory.pss_kib / 1024.0);
    alone.push_back(memory.unique_kib / 1024.0);
    std::printf("%6.2f min  RSS %.1f  PSS %.1f  alone %.1f MiB\n", at.back(), rss.back(),
                pss.back(), alone.back());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  stop_program(started);
  std::printf("load after: %s\n", load_average().c_str());
  std::printf("slope over %.1f min: RSS %+.3f  PSS %+.3f  alone %+.3f MiB/min\n", minutes,
              slope(at, rss), slope(at, pss), slope(at, alone));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double rest = 30, slope_minutes = 0;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--rest" && i + 1 < argc) {
      rest = std::atof(argv[++i]);
    } else if (arg == "--slope" && i + 1 < argc) {
      slope_minutes = std::atof(argv[++i]);
    } else {
      programs.push_back(arg);
    }
  }
  if (slope_minutes > 0 && programs.size() == 1)
    return memory_slope(programs[0], rest, slope_minutes);
  if (programs.size() != 2 || runs < 1) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--rest SECONDS] PROGRAM FLOOR\n"
                 "       %s [--rest SECONDS] --slope MINUTES PROGRAM\n",
                 argv[0], argv[0]);
    return 2;
  }
  // Windows of ended programs may vanish between a query and the next request.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int status = compare(display, programs[0], programs[1], runs, rest);
  XCloseDisplay(display);
  return status;
}
