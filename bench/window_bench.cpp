// The window benchmark, in one run:
//  - time from start to the first rendered state and memory (proportional set size summed
//    over each subject's processes): pl-helpdock against bare WebKitGTK windows showing the
//    same page, one on WebKitGTK's defaults and one with the program's own settings;
//  - the session's own latencies, read off the window's pixels and the development server's
//    log, both on the monotonic clock: start answer → code shown, Cancel click → end request,
//    Cancel click → "Session ended" shown, close request → process exit;
//  - the heartbeat schedule over a long session (pl-heartbeat-bench).
// Runs under its own Xvfb against its own development server on the port the program's build
// names; not a test.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "desktop.hpp"
#include "page_view.hpp"
#include "proc_tree.hpp"

namespace {

using namespace pl::test;
namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

// `find` matches windows by exactly this title. The program and the bare windows all use it, so
// the same polling serves every subject.
constexpr char kTitle[] = "Pelloran Remote Support";
constexpr auto kPollEvery = 2ms; // the resolution of every figure read off the screen

// A missing or unreadable file gives an empty string. `pss_kib` then counts 0 for a process that
// has already gone, and the log check simply keeps waiting.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Milliseconds from `from` to `to` as a double; the result is negative when `to` comes first.
double since(Clock::time_point from, Clock::time_point to) {
    return Ms(to - from).count();
}

// --- processes ------------------------------------------------------------------------

long pss_kib(pid_t root) {
    // Sums the "Pss:" figure of each process in the tree, in the kB the kernel reports.
    // Proportional set size splits shared pages among the processes sharing them, so the total
    // does not count shared libraries once per process.
    long total = 0;
    for (pid_t pid : tree_of(root)) {
        std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        std::string line;
        std::getline(in, line); // the address range of the rollup
        std::string key, unit;
        long value = 0;
        while (in >> key >> value >> unit) {
            if (key == "Pss:") {
                total += value;
                break;
            }
        }
    }
    return total;
}

// A subject that failed is stopped with everything it started, the agent included.
void kill_tree(pid_t root) {
    // The processes are not reaped here.
    for (pid_t pid : tree_of(root)) {
        ::kill(pid, SIGKILL);
    }
}

// The agent: the program's child that runs from the work folder below `temp`.
std::optional<pid_t> agent_of(pid_t program, const fs::path& temp) {
    // The program itself is skipped even if its own executable lies under `temp`. Processes whose
    // link cannot be read are skipped too. The first match is taken.
    for (pid_t pid : tree_of(program)) {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (pid != program && !ec && exe.string().starts_with(temp.string())) {
            return pid;
        }
    }
    return std::nullopt;
}

// The moment a process ends, to the poll: its pidfd becomes readable then.
class EndWatch {
public:
    // `pidfd_open` is called through `syscall`. If it fails, `fd_` is −1, and `ended` then always
    // reports false.
    explicit EndWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~EndWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

    // Whether it has ended by now, waiting at most `wait`.
    bool ended(std::chrono::milliseconds wait = 0ms) {
        // The end time is taken once, when the poll first sees the descriptor readable. Later
        // calls return it without polling again. A `wait` of zero makes the poll return at once.
        if (!at_ && fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
                at_ = Clock::now();
            }
        }
        return at_.has_value();
    }
    std::optional<Clock::time_point> at() const { return at_; }

private:
    int fd_;
    std::optional<Clock::time_point> at_;
};

// --- the screen -------------------------------------------------------------------------

int ignore_x_error(Display*, XErrorEvent*) {
    return 0; // a window that has just gone is no failure here
}

class ScreenProbe {
public:
    // The error handler is installed for the whole process, because Xlib's default handler would
    // end the benchmark on a request about a window that has just closed.
    explicit ScreenProbe(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (display_ != nullptr) {
            XSetErrorHandler(&ignore_x_error);
            root_ = DefaultRootWindow(display_);
        }
    }
    ~ScreenProbe() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    ScreenProbe(const ScreenProbe&) = delete;
    ScreenProbe& operator=(const ScreenProbe&) = delete;

    bool open() const { return display_ != nullptr; }

    // The managed window with our title, from the window manager's client list.
    std::optional<Window> find(const char* title) {
        // Returns the first client whose window name equals `title`. `XFree` is called on each
        // fetched name whether or not it matched.
        for (Window window : clients()) {
            char* name = nullptr;
            bool match = XFetchName(display_, window, &name) != 0 && name != nullptr &&
                         std::string_view(name) == title;
            XFree(name);
            if (match) {
                return window;
            }
        }
        return std::nullopt;
    }

    // Gives `nullopt` for a window that is unmapped or already gone. Otherwise the result is
    // packed RGB, three bytes per pixel, row after row, which is the form `look_at` reads.
    std::optional<Image> grab(Window window) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display_, window, &a) == 0 || a.map_state != IsViewable) {
            return std::nullopt;
        }
        XImage* x = XGetImage(display_, window, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (x == nullptr) {
            return std::nullopt;
        }
        Image image{a.width, a.height, {}};
        image.rgb.reserve(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height) *
                          3);
        // Xvfb's 24-bit screen hands out 32-bit pixels; per-pixel calls would cost the
        // polling its resolution.
        bool direct = x->bits_per_pixel == 32 && x->byte_order == LSBFirst;
        for (int y = 0; y < a.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(x->data) +
                              static_cast<std::ptrdiff_t>(y) * x->bytes_per_line;
            for (int xx = 0; xx < a.width; ++xx) {
                // In the fast path the bytes are blue, green and red in that order. They are put
                // together as red << 16 | green << 8 | blue, and the three pushes below split them
                // again.
                unsigned long p =
                    direct ? (static_cast<unsigned long>(row[4 * xx + 2]) << 16 |
                              static_cast<unsigned long>(row[4 * xx + 1]) << 8 | row[4 * xx])
                           : XGetPixel(x, xx, y);
                image.rgb.push_back(static_cast<std::uint8_t>(p >> 16));
                image.rgb.push_back(static_cast<std::uint8_t>(p >> 8));
                image.rgb.push_back(static_cast<std::uint8_t>(p));
            }
        }
        XDestroyImage(x);
        return image;
    }

    // A real left click, through the X server's test extension, as a user's would arrive.
    void click(Window window, int x, int y) {
        int root_x = 0, root_y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, root_, x, y, &root_x, &root_y, &child);
        XTestFakeMotionEvent(display_, -1, root_x, root_y, 0);
        XTestFakeButtonEvent(display_, 1, True, 0);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XSync(display_, False);
    }

    // What a window manager sends when the user closes the window.
    void request_close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

private:
    // Reads `_NET_CLIENT_LIST` from the root window, at most 1024 entries. A failed read or a
    // missing property gives an empty list, so `find` keeps polling.
    std::vector<Window> clients() {
        Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        std::vector<Window> windows;
        if (XGetWindowProperty(display_, root_, list, 0, 1024, False, XA_WINDOW, &type, &format,
                               &count, &left, &data) == Success &&
            data != nullptr) {
            auto* ids = reinterpret_cast<Window*>(data);
            windows.assign(ids, ids + count);
        }
        XFree(data);
        return windows;
    }

    Display* display_;
    Window root_ = 0;
};

// Polls the screen every kPollEvery until `done` holds or `limit` has passed.
template <typename Done>
bool watch(Done&& done, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(kPollEvery);
    }
    return true;
}

// --- the development server's log --------------------------------------------------------

struct Logged {
    std::string path;
    Clock::time_point at;
    int handshakes = 0;
};

// Lines like "POST /api/agent/attended/end -> 204 at 1234.567 ms, TLS handshakes 1".
std::vector<Logged> read_log(const fs::path& file) {
    std::vector<Logged> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string method, path, arrow, status, at, unit, tls, word;
        double ms = 0;
        int handshakes = 0;
        if (words >> method >> path >> arrow >> status >> at >> ms >> unit >> tls >> word >>
            handshakes) {
            auto since_boot = std::chrono::duration_cast<Clock::duration>(Ms(ms));
            lines.push_back({path, Clock::time_point(since_boot), handshakes});
        }
    }
    return lines;
}

// The first line at or after index `from` whose path ends with `suffix`. `from` is the log's
// length before this start, so requests from earlier runs are never matched.
std::optional<Logged> find_logged(const std::vector<Logged>& lines, std::size_t from,
                                  std::string_view suffix) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].path.ends_with(suffix)) {
            return lines[i];
        }
    }
    return std::nullopt;
}

// --- one start of a subject ------------------------------------------------------------

struct StartSample {
    // `first_state_ms` is counted from the spawn; `pss_mib` is taken after the two-second settle.
    double first_state_ms = 0;
    double pss_mib = 0;
};

// All figures are in milliseconds except `handshakes`. The two answer fields stay 0 if no start
// request is found in the log.
struct SessionSample {
    double answer_after_launch = 0;
    double code_after_answer = 0;
    double code_after_first_state = 0;
    double end_request_after_click = 0;
    double ended_after_click = 0;
    double ended_after_agent_exit = 0; // positive: shown once the agent had ended
    double exit_after_close = 0;
    int handshakes = 0;
};

// `is_program` chooses whether a start also waits for the code, runs a session and records its
// latencies. `starts` and `sessions` gather one sample per counted run.
struct Subject {
    std::string name;
    std::string exe;
    std::vector<std::string> args;
    bool is_program = false;
    std::vector<StartSample> starts;
    std::vector<SessionSample> sessions;
};

class Bench {
public:
    // Holds references only. The desktop and the screen probe in `main` outlive the bench.
    Bench(const VirtualDesktop& desktop, ScreenProbe& screen, fs::path log)
        : desktop_(desktop), screen_(screen), log_(std::move(log)) {}

    // One start: first state, settled memory, for the program its session, then the close.
    bool run(Subject& subject) {
        // `pid` stays −1 until the child is spawned. A failure after that kills the whole tree,
        // including any agent, so the next run starts clean.
        pid_t pid = -1;
        bool ok = run(subject, pid);
        if (!ok && pid > 0) {
            kill_tree(pid);
        }
        return ok;
    }

private:
    bool run(Subject& subject, pid_t& pid) {
        ScratchDir temp;
        auto env = desktop_.env();
        // Points the child's temporary folder at this run's scratch folder. That is how `agent_of`
        // tells this run's agent apart by its executable path.
        env["TMPDIR"] = temp.path.string();
        // The log's length before the spawn marks where this run's requests begin.
        std::size_t logged_before = read_log(log_).size();
        auto started = Clock::now();
        Child child = Child::spawn(subject.exe, subject.args, env);
        pid = child.pid();
        // Watching starts right after the spawn, so even an early exit gets its time recorded.
        EndWatch process_end(pid);

        std::optional<Window> window;
        std::optional<Clock::time_point> first_state, code_shown;
        bool seen = watch(
            [&] {
                // The window is looked up until it appears and then reused. Each poll grabs a
                // fresh frame, and a frame that cannot be grabbed counts as a blank view.
                if (!window && !(window = screen_.find(kTitle))) {
                    return false;
                }
                auto image = screen_.grab(*window);
                PageView view = image ? look_at(*image) : PageView{};
                auto now = Clock::now();
                if (!first_state && (view.amber || view.green)) {
                    first_state = now;
                }
                if (!code_shown && view.code_shown) {
                    code_shown = now;
                }
                // A bare window is done at its first amber or green state. The program must also
                // have shown its code.
                return first_state && (!subject.is_program || code_shown);
            },
            30s);
        if (!seen) {
            std::fprintf(stderr, "%s: no first state within 30 s\n", subject.name.c_str());
            return false;
        }
        std::this_thread::sleep_for(2s); // settled memory, not the start-up peak
        subject.starts.push_back(
            {since(started, *first_state), static_cast<double>(pss_kib(child.pid())) / 1024.0});

        std::optional<Clock::time_point> closed_at;
        if (subject.is_program) {
            // The session is ended before the close request, so the close measures a program with
            // no session running.
            auto session = end_session(child.pid(), *window, temp.path, logged_before);
            if (!session) {
                return false;
            }
            // If no start request is logged, the two answer figures stay 0 rather than failing the
            // run.
            auto start = find_logged(read_log(log_), logged_before, "/start");
            if (start) {
                session->answer_after_launch = since(started, start->at);
                session->code_after_answer = since(start->at, *code_shown);
            }
            session->code_after_first_state = since(*first_state, *code_shown);
            subject.sessions.push_back(*session);
        }
        auto close_at = Clock::now();
        screen_.request_close(*window);
        // The end time comes from the pidfd, so the exit figure below does not depend on when the
        // child is reaped.
        if (!process_end.ended(15s)) {
            std::fprintf(stderr, "%s: still running 15 s after the close request\n",
                         subject.name.c_str());
            return false;
        }
        (void)child.wait_exit(1s);
        if (subject.is_program) {
            subject.sessions.back().exit_after_close = since(close_at, *process_end.at());
        }
        return true;
    }

    // A scratch folder per run, removed with all its contents when `run` returns, whether it
    // succeeds or fails.
    struct ScratchDir {
        ScratchDir() {
            char name[] = "/tmp/pl-bench-XXXXXX";
            if (::mkdtemp(name) != nullptr) {
                path = name;
            }
        }
        ~ScratchDir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
        fs::path path;
    };

    // Cancel, then the end request, the agent's end and "Session ended" on the screen.
    std::optional<SessionSample> end_session(pid_t program, Window window, const fs::path& temp,
                                             std::size_t logged_before) {
        // The Cancel button's position is read from the current frame. The run fails if the button
        // is not on screen or no agent is found.
        auto image = screen_.grab(window);
        PageView view = image ? look_at(*image) : PageView{};
        auto agent = agent_of(program, temp);
        if (!view.cancel_shown || !agent) {
            std::fprintf(stderr, "pl-helpdock: %s\n",
                         agent ? "no Cancel button on the screen" : "no agent running");
            return std::nullopt;
        }
        EndWatch agent_end(*agent);
        auto clicked = Clock::now();
        screen_.click(window, view.cancel_x, view.cancel_y);
        std::optional<Clock::time_point> ended_shown;
        std::optional<Logged> end_request;
        bool done = watch(
            [&] {
                (void)agent_end.ended();
                // The log is read again on every poll until the end request shows up.
                if (!end_request) {
                    end_request = find_logged(read_log(log_), logged_before, "/end");
                }
                if (!ended_shown) {
                    auto now_image = screen_.grab(window);
                    PageView now = now_image ? look_at(*now_image) : PageView{};
                    // "Session ended" counts as shown on the first frame that is grey with neither
                    // the code nor amber on it.
                    if (now.grey && !now.code_shown && !now.amber) {
                        ended_shown = Clock::now();
                    }
                }
                // All three events are needed before the session counts as over.
                return end_request && ended_shown && agent_end.at();
            },
            10s);
        if (!done) {
            std::fprintf(stderr, "pl-helpdock: the session did not end within 10 s of Cancel\n");
            return std::nullopt;
        }
        SessionSample sample;
        sample.end_request_after_click = since(clicked, end_request->at);
        sample.ended_after_click = since(clicked, *ended_shown);
        sample.ended_after_agent_exit = since(*agent_end.at(), *ended_shown);
        // The server's handshake total is cumulative, so this session's share is the total at the
        // end request minus the total at the last line before this run. For example, 7 minus 6
        // gives 1.
        sample.handshakes = end_request->handshakes - handshakes_before(logged_before);
        return sample;
    }

    // Reads the total from the last line logged before this run. An empty log before the run means
    // the total was 0.
    int handshakes_before(std::size_t logged_before) {
        auto lines = read_log(log_);
        return logged_before == 0 ? 0 : lines[logged_before - 1].handshakes;
    }

    const VirtualDesktop& desktop_;
    ScreenProbe& screen_;
    fs::path log_;
};

// --- the report ---------------------------------------------------------------------------

struct Spread {
    double median = 0, min = 0, max = 0;
};

// Sorts a copy of the values. For an even count the "median" is the upper middle value: {1, 2, 3,
// 4} gives 3. No samples give all zeros.
template <typename Sample, typename Field>
Spread spread_of(const std::vector<Sample>& samples, Field field) {
    std::vector<double> values;
    for (const Sample& s : samples) {
        values.push_back(static_cast<double>(field(s)));
    }
    std::sort(values.begin(), values.end());
    if (values.empty()) {
        return {};
    }
    return {values[values.size() / 2], values.front(), values.back()};
}

// Produces text such as "12 ms [10–15]": the median, the unit, then the range.
std::string show(const Spread& s, const char* unit, int decimals = 0) {
    char text[96];
    std::snprintf(text, sizeof text, "%.*f %s [%.*f–%.*f]", decimals, s.median, unit, decimals,
                  s.min, decimals, s.max);
    return text;
}

// Returns what follows ": " on the first "model name" line, or a fixed fallback when there is
// none.
std::string cpu_model() {
    std::istringstream in(read_file("/proc/cpuinfo"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("model name")) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown CPU";
}

void report_machine() {
    // The one-minute load average at the start, so a busy machine shows up next to the figures.
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("machine: %s, %u hardware threads, load %.2f at the start\n\n", cpu_model().c_str(),
                std::thread::hardware_concurrency(), load[0]);
}

void report_starts(const std::vector<Subject>& subjects) {
    std::printf("%-44s %5s  %-28s %s\n", "start-up", "runs", "first state: median [range]",
                "summed PSS: median [range]");
    for (const Subject& s : subjects) {
        std::printf(
            "%-44s %5zu  %-28s %s\n", s.name.c_str(), s.starts.size(),
            show(spread_of(s.starts, [](auto& x) { return x.first_state_ms; }), "ms").c_str(),
            show(spread_of(s.starts, [](auto& x) { return x.pss_mib; }), "MiB", 1).c_str());
    }
    // `subjects[0]` is the program, as `main` sets up. Each ratio is the program's median over the
    // other subject's median: 300 ms against 200 ms prints 1.50×.
    const Subject& program = subjects[0];
    auto program_time = spread_of(program.starts, [](auto& x) { return x.first_state_ms; });
    auto program_pss = spread_of(program.starts, [](auto& x) { return x.pss_mib; });
    for (std::size_t i = 1; i < subjects.size(); ++i) {
        auto time = spread_of(subjects[i].starts, [](auto& x) { return x.first_state_ms; });
        auto pss = spread_of(subjects[i].starts, [](auto& x) { return x.pss_mib; });
        std::printf("pl-helpdock / %-30s first state %.2f×, PSS %.2f×\n", subjects[i].name.c_str(),
                    program_time.median / time.median, program_pss.median / pss.median);
    }
}

// One line per latency. Each shows the median and range over the counted sessions, with TLS
// handshakes as a whole number.
void report_session(const Subject& program) {
    const auto& s = program.sessions;
    std::printf("\nsession latencies (pl-helpdock, %zu sessions): median [range]\n", s.size());
    std::printf("  launch → start answer sent                %s\n",
                show(spread_of(s, [](auto& x) { return x.answer_after_launch; }), "ms", 1).c_str());
    std::printf("  start answer sent → code shown            %s\n",
                show(spread_of(s, [](auto& x) { return x.code_after_answer; }), "ms", 1).c_str());
    std::printf(
        "  first state shown → code shown            %s\n",
        show(spread_of(s, [](auto& x) { return x.code_after_first_state; }), "ms", 1).c_str());
    std::printf(
        "  Cancel click → end request received       %s\n",
        show(spread_of(s, [](auto& x) { return x.end_request_after_click; }), "ms", 1).c_str());
    std::printf("  Cancel click → \"Session ended\" shown      %s\n",
                show(spread_of(s, [](auto& x) { return x.ended_after_click; }), "ms", 1).c_str());
    std::printf(
        "  agent's exit → \"Session ended\" shown      %s\n",
        show(spread_of(s, [](auto& x) { return x.ended_after_agent_exit; }), "ms", 1).c_str());
    std::printf("  close request → process exit              %s\n",
                show(spread_of(s, [](auto& x) { return x.exit_after_close; }), "ms", 1).c_str());
    std::printf("  TLS handshakes per session                %s\n",
                show(spread_of(s, [](auto& x) { return x.handshakes; }), "").c_str());
}

// The heartbeat figures come from a program of their own; its lines are passed through.
bool report_heartbeats() {
    std::printf("\nheartbeats over a long session (pl-heartbeat-bench):\n");
    // Flushes the heading so it comes out before the child's output.
    std::fflush(stdout);
    // Runs the heartbeat program with its default options. If it fails, `main` returns 1 after the
    // other reports have already printed.
    auto out = capture({PL_HEARTBEAT_BENCH_EXE}, {});
    if (!out) {
        std::printf("  pl-heartbeat-bench failed\n");
        return false;
    }
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        std::printf("  %s\n", line.c_str());
    }
    return true;
}

// Nine counted runs per subject by default. Each `--bare` adds one more bare subject, whose
// options are split at white space.
struct Options {
    int runs = 9;
    std::vector<std::vector<std::string>> extra_bare; // --bare="--ours --try=..."
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg.starts_with("--runs=")) {
            // The value starts after the seven characters of "--runs=". "--runs=0" and "--runs=3x"
            // are both rejected.
            auto [end, ec] = std::from_chars(arg.data() + 7, arg.data() + arg.size(), options.runs);
            if (ec != std::errc{} || end != arg.data() + arg.size() || options.runs < 1) {
                return false;
            }
        } else if (arg.starts_with("--bare=")) {
            std::istringstream words{std::string(arg.substr(7))};
            options.extra_bare.emplace_back(std::istream_iterator<std::string>(words),
                                            std::istream_iterator<std::string>());
        } else {
            return false;
        }
    }
    return true;
}

// Joins the words with single spaces, giving each extra subject its printed name.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: pl-window-bench [--runs=N] [--bare=\"pl-bare-webview options\"]...\n");
        return 2;
    }
    VirtualDesktop desktop(true);
    if (!desktop.ready()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ScreenProbe screen(desktop.display());
    if (!screen.open()) {
        std::fprintf(stderr, "cannot open %s\n", desktop.display().c_str());
        return 1;
    }
    // The log file is named after this process's ID, so parallel benchmarks do not share a log.
    fs::path log = fs::temp_directory_path() / ("pl-window-bench-" + std::to_string(::getpid()));
    Child server = Child::spawn(PL_DEVSERVER_EXE, {"--port=" PL_BENCH_PORT, "--timing"}, {}, log);
    // The server must have logged "listening" within 10 s. The usual reason it does not is that
    // the fixed port is already taken.
    if (!eventually([&] { return read_file(log).find("listening") != std::string::npos; }, 10s)) {
        std::fprintf(stderr,
                     "the development server did not start (is port " PL_BENCH_PORT " taken?)\n");
        return 1;
    }

    // The program must come first, because `report_starts` and `report_session` read it as
    // `subjects[0]`.
    std::vector<Subject> subjects = {
        {"pl-helpdock", PL_HELPDOCK_EXE, {}, true, {}, {}},
        {"bare, defaults", PL_BARE_WEBVIEW_EXE, {}, false, {}, {}},
        {"bare, our settings", PL_BARE_WEBVIEW_EXE, {"--ours"}, false, {}, {}}};
    for (auto& args : options.extra_bare) {
        subjects.push_back({"bare " + joined(args), PL_BARE_WEBVIEW_EXE, args, false, {}, {}});
    }
    report_machine();
    Bench bench(desktop, screen, log);
    // One round more than counted: the first starts read the libraries from disk, and the
    // first subject would pay for the others.
    for (int run = -1; run < options.runs; ++run) {
        for (Subject& subject : subjects) {
            // One failed start ends the benchmark with status 1. The failing run has already
            // killed its own process tree.
            if (!bench.run(subject)) {
                return 1;
            }
            // The warm-up round's samples are thrown away, so each subject keeps exactly `runs`
            // samples.
            if (run < 0) {
                subject.starts.clear();
                subject.sessions.clear();
            }
        }
    }
    // The server is stopped before reporting, and its log is removed, because all figures have
    // already been read from it.
    server.kill();
    std::error_code ec;
    fs::remove(log, ec);
    report_starts(subjects);
    report_session(subjects[0]);
    // Status 0 only if the heartbeat program succeeded too.
    return report_heartbeats() ? 0 : 1;
}
