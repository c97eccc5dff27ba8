// SPDX-License-Identifier: GPL-3.0-or-later
// ondrel_bench [--smoke]: measures what Ondrel costs next to its references
// and prints one table. ondrel_bench --startup A B: start-up of two
// programs showing a window titled "Ondrel 1.0", for chasing a difference. Each
// row runs the two sides in alternating pairs (A B A B ...) in the same run and
// reports medians and their ratio. Needs an X display (make bench starts a
// private one). Nothing here passes or fails on a time: --smoke only checks
// that every measurement still runs.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/x_close.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTitle[] = "Ondrel 1.0";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "ondrel_bench: %s\n", message.c_str());
  std::exit(1);
}

// One measured run of a program.
struct Run {
  double seconds;   // from start to the moment measured
  double peak_mib;  // maximum resident set of the process
};

pid_t spawn_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid;
  const int error = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) die("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// Waits for `pid`, dying unless it exited 0; `seconds` is left to the caller.
Run wait_for_success(pid_t pid, const std::string& what) {
  int status;
  rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die(std::string("wait4: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(what + " failed");
  return {0, usage.ru_maxrss / 1024.0};
}

Run run_to_end(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const pid_t pid = spawn_quietly(argv);
  Run run = wait_for_success(pid, argv[0]);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// Watches the X server for the windows a program creates.
class WindowWatcher {
 public:
  WindowWatcher() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_)) die("cannot connect to the X server");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    net_wm_name_ = ondrel::testing::intern_atom(connection_, "_NET_WM_NAME");
    xcb_flush(connection_);
  }
  ~WindowWatcher() { xcb_disconnect(connection_); }

  // Starts `argv`, waits until its window titled kTitle is mapped and first
  // exposed (the time measured), asks it to close, and waits for its end.
  Run run_until_exposed(const std::vector<std::string>& argv) {
    std::set<xcb_window_t> created;
    const auto start = Clock::now();
    const pid_t pid = spawn_quietly(argv);
    std::optional<double> seconds;
    xcb_window_t window = XCB_WINDOW_NONE;
    while (!seconds) {
      xcb_generic_event_t* event = next_event(pid);
      switch (event->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
          // Watch it from its birth, so its first exposure is not missed.
          const auto* create = reinterpret_cast<xcb_create_notify_event_t*>(event);
          const uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
          xcb_change_window_attributes(connection_, create->window, XCB_CW_EVENT_MASK, &mask);
          created.insert(create->window);
          // On a busy machine the program may map and draw it before we
          // listen: then the first exposure went by, and we ask for another.
          if (mapped(create->window)) {
            xcb_clear_area(connection_, 1, create->window, 0, 0, 0, 0);
          }
          xcb_flush(connection_);
          break;
        }
        case XCB_EXPOSE: {
          const auto* expose = reinterpret_cast<xcb_expose_event_t*>(event);
          if (created.contains(expose->window) && title_of(expose->window) == kTitle) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            window = expose->window;
          }
          break;
        }
      }
      std::free(event);
    }
    ondrel::testing::request_close(connection_, window);
    Run run = wait_for_success(pid, argv[0]);
    run.seconds = *seconds;
    return run;
  }

 private:
  // Whether `window` is mapped already (false if it is gone).
  bool mapped(xcb_window_t window) {
    auto* reply = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr);
    if (reply == nullptr) return false;
    const bool result = reply->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(reply);
    return result;
  }

  std::string title_of(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, net_wm_name_, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    if (reply == nullptr) return {};
    std::string title(static_cast<const char*>(xcb_get_property_value(reply)),
                      xcb_get_property_value_length(reply));
    std::free(reply);
    return title;
  }

  xcb_generic_event_t* next_event(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) return event;
      if (xcb_connection_has_error(connection_)) die("lost the X server");
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        die("no window titled \"" + std::string(kTitle) + "\" in 30 seconds");
      }
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      poll(&fd, 1, 100);
    }
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  xcb_atom_t net_wm_name_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs `sides` in turn, `rounds` times, the order reversed every other
// round (A B C, C B A, ...) so that no side always goes first; the runs of
// each side, round by round.
std::vector<std::vector<Run>> interleave(int rounds,
                                         const std::vector<std::function<Run()>>& sides) {
  std::vector<std::vector<Run>> runs(sides.size());
  for (int i = 0; i < rounds; ++i) {
    for (size_t step = 0; step < sides.size(); ++step) {
      const size_t side = i % 2 == 0 ? step : sides.size() - 1 - step;
      runs[side].push_back(sides[side]());
    }
  }
  return runs;
}

std::vector<double> seconds_of(const std::vector<Run>& runs) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(run.seconds);
  return values;
}

// Both runs of a pair share the machine's mood; their ratio cancels it.
double median_pair_ratio(const std::vector<Run>& a, const std::vector<Run>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i].seconds / b[i].seconds);
  return median(ratios);
}

std::vector<double> peaks_of(const std::vector<Run>& runs) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(run.peak_mib);
  return values;
}

// A sine tone of `seconds`, 44.1 kHz stereo, as 16-bit WAV or 192 kb/s MP3.
void make_tone(const std::string& path, double seconds) {
  std::vector<std::string> argv = {
      "ffmpeg",    "-y",
      "-loglevel", "error",
      "-f",        "lavfi",
      "-i",        "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
      "-ac",       "2"};
  if (path.ends_with(".mp3")) {
    argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", "192k"});
  }
  argv.push_back(path);
  run_to_end(argv);
}

std::vector<std::string> bare_reverse(const std::string& in, const std::string& out) {
  return {"ffmpeg", "-i", in, "-filter_complex", "areverse", out};
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::string model = "unknown processor";
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// Least squares of y = a + b x.
std::pair<double, double> fit_line(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = x.size();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return {(sy - b * sx) / n, b};
}

}  // namespace

// Start-up and peak memory of `a` against `b`, in alternating pairs.
int compare_startup(const std::string& a, const std::string& b) {
  WindowWatcher watcher;
  const auto runs = interleave(20, {[&] { return watcher.run_until_exposed({a}); },
                                    [&] { return watcher.run_until_exposed({b}); }});
  const std::vector<Run>& a_runs = runs[0];
  const std::vector<Run>& b_runs = runs[1];
  std::printf("%s: %.1f ms, %.1f MiB\n%s: %.1f ms, %.1f MiB\n", a.c_str(),
              median(seconds_of(a_runs)) * 1000, median(peaks_of(a_runs)), b.c_str(),
              median(seconds_of(b_runs)) * 1000, median(peaks_of(b_runs)));
  return 0;
}

int main(int argc, char* argv[]) {
  if (argc == 4 && std::string(argv[1]) == "--startup") {
    return compare_startup(argv[2], argv[3]);
  }
  const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  const int startup_rounds = smoke ? 1 : 30;
  const int reversal_pairs = smoke ? 1 : 40;
  // The smoke run counts seconds where the real run counts minutes.
  const double unit = smoke ? 1 : 60;
  const char* unit_name = smoke ? "s" : "min";
  const std::vector<double> lengths = {1, 5, 10};

  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("ondrel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);

  WindowWatcher watcher;
  const auto startup_runs =
      interleave(startup_rounds, {[&] { return watcher.run_until_exposed({ONDREL_BINARY}); },
                                  [&] { return watcher.run_until_exposed({PLAIN_WINDOW_BINARY}); },
                                  [&] { return watcher.run_until_exposed({FLOOR_BINARY}); }});
  const std::vector<Run>& ondrel_runs = startup_runs[0];
  const std::vector<Run>& plain_runs = startup_runs[1];
  const std::vector<Run>& floor_runs = startup_runs[2];

  const std::string source = work / "long tone.wav";
  const std::string copy = work / "long tone_reversed.wav";
  make_tone(source, lengths.back() * unit);
  const auto fresh = [&](const std::vector<std::string>& command) {
    std::filesystem::remove(copy);
    return run_to_end(command);
  };
  fresh(bare_reverse(source, copy));  // warm the page cache for both sides
  const auto reversal_runs =
      interleave(reversal_pairs, {[&] {
                                    return fresh({REVERSE_FILE_BINARY, source});
                                  },
                                  [&] { return fresh(bare_reverse(source, copy)); }});
  const std::vector<Run>& reverse_runs = reversal_runs[0];
  const std::vector<Run>& bare_runs = reversal_runs[1];

  struct Sized {
    std::string format;
    double length;
    Run run;
  };
  std::vector<Sized> sized;
  for (const std::string format : {"wav", "mp3"}) {
    for (const double length : lengths) {
      const std::string in = work / ("tone." + format);
      const std::string out = work / ("tone_reversed." + format);
      make_tone(in, length * unit);
      std::filesystem::remove(out);
      sized.push_back({format, length, run_to_end(bare_reverse(in, out))});
    }
  }
  std::filesystem::remove_all(work);

  std::printf(
      "Measured on %s; medians of %d start-up rounds and %d reversal pairs. The ratio is\n"
      "the median of the ratios within each round, which a slow spell of the machine sways\n"
      "less than the ratio of the medians.\n\n",
      machine().c_str(), startup_rounds, reversal_pairs);
  const auto verdict = [](bool met, const char* goal) {
    return std::string(goal) + (met ? ": met" : ": not met");
  };
  std::printf("| Measure | Ondrel | Reference | Ondrel / reference | Goal |\n");
  std::printf("|---|---|---|---|---|\n");
  const double ondrel_start = median(seconds_of(ondrel_runs)) * 1000;
  const double plain_start = median(seconds_of(plain_runs)) * 1000;
  const double floor_start = median(seconds_of(floor_runs)) * 1000;
  const double start_ratio = median_pair_ratio(ondrel_runs, plain_runs);
  std::printf("| Start-up to first expose | %.1f ms | %.1f ms (plain window) | %.3f | %s |\n",
              ondrel_start, plain_start, start_ratio,
              verdict(start_ratio <= 1.05, "at most 1.05").c_str());
  const double ondrel_peak = median(peaks_of(ondrel_runs));
  const double plain_peak = median(peaks_of(plain_runs));
  const double floor_peak = median(peaks_of(floor_runs));
  std::printf("| Peak memory | %.1f MiB | %.1f MiB (plain window) | %+.1f MiB | %s |\n",
              ondrel_peak, plain_peak, ondrel_peak - plain_peak,
              verdict(ondrel_peak <= plain_peak + 1, "at most +1 MiB").c_str());
  const double reverse_time = median(seconds_of(reverse_runs));
  const double bare_time = median(seconds_of(bare_runs));
  const double reverse_ratio = median_pair_ratio(reverse_runs, bare_runs);
  std::printf("| Reversal of %g %s WAV | %.3f s | %.3f s (bare ffmpeg) | %.3f | %s |\n",
              lengths.back(), unit_name, reverse_time, bare_time, reverse_ratio,
              verdict(reverse_ratio <= 1.02, "at most 1.02").c_str());
  std::printf("| Start-up, for scale | %.1f ms | %.1f ms (empty window) | %.3f | none |\n",
              ondrel_start, floor_start, median_pair_ratio(ondrel_runs, floor_runs));
  std::printf(
      "| Peak memory, for scale | %.1f MiB | %.1f MiB (empty window) | %+.1f MiB | none |\n",
      ondrel_peak, floor_peak, ondrel_peak - floor_peak);

  std::printf("\n| Input | Length | ffmpeg peak memory | ffmpeg time |\n");
  std::printf("|---|---|---|---|\n");
  for (const Sized& s : sized) {
    std::printf("| %s | %g %s | %.0f MiB | %.2f s |\n", s.format.c_str(), s.length, unit_name,
                s.run.peak_mib, s.run.seconds);
  }
  std::printf("\n");
  for (const std::string format : {"wav", "mp3"}) {
    std::vector<double> x, peak, time;
    for (const Sized& s : sized) {
      if (s.format != format) continue;
      x.push_back(s.length);
      peak.push_back(s.run.peak_mib);
      time.push_back(s.run.seconds);
    }
    const auto [peak_base, peak_slope] = fit_line(x, peak);
    const auto [time_base, time_slope] = fit_line(x, time);
    std::printf("%s: memory grows linearly, %.0f MiB + %.1f MiB per %s of audio", format.c_str(),
                peak_base, peak_slope, unit_name);
    if (!smoke) std::printf(" (%.0f MiB for an hour)", peak_base + 60 * peak_slope);
    std::printf("; time %.2f s + %.2f s per %s.\n", time_base, time_slope, unit_name);
  }
  return 0;
}
