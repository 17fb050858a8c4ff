// Time from start to the first rendered state and memory (proportional set size summed over
// the program's processes): pl-helpdock against a bare WebKitGTK window with default
// settings showing the same page. Runs under its own Xvfb; not a test.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop.hpp"

namespace {

using namespace pl::test;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Pelloran Remote Support";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t parent_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

std::vector<pid_t> tree_of(pid_t root) {
    std::vector<pid_t> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            all.push_back(std::stoi(name));
        }
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (pid_t pid : all) {
            if (parent_of(pid) == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

long pss_kib(pid_t root) {
    long total = 0;
    for (pid_t pid : tree_of(root)) {
        std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        std::string key;
        long value = 0;
        std::string unit;
        std::getline(in, key); // the address range of the rollup
        while (in >> key >> value >> unit) {
            if (key == "Pss:") {
                total += value;
                break;
            }
        }
    }
    return total;
}

// Whether the window shows the page's amber status dot.
bool shows_first_state(Display* display, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
        return false;
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    int amber = 0;
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            amber += XGetPixel(image, x, y) == 0xf4b400;
        }
    }
    XDestroyImage(image);
    return amber >= 20;
}

struct Sample {
    double start_ms = 0;
    long pss_kib = 0;
};

std::optional<Sample> measure(const VirtualDesktop& desktop, Display* display,
                              const std::string& exe) {
    auto started = Clock::now();
    Child child = Child::spawn(exe, {}, desktop.env());
    std::optional<Window> window;
    bool rendered = eventually(
        [&] {
            if (!window) {
                if (auto id = desktop.find_window(kTitle)) {
                    window = std::stoul(*id);
                }
                return false;
            }
            return shows_first_state(display, *window);
        },
        30s);
    if (!rendered) {
        return std::nullopt;
    }
    Sample sample;
    sample.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::this_thread::sleep_for(2s); // settled memory, not the start-up peak
    sample.pss_kib = pss_kib(child.pid());
    (void)desktop.run({"wmctrl", "-c", kTitle});
    (void)child.wait_exit(15s);
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void report(const char* name, const std::vector<Sample>& samples) {
    std::vector<double> times, memory;
    for (const Sample& s : samples) {
        times.push_back(s.start_ms);
        memory.push_back(static_cast<double>(s.pss_kib) / 1024.0);
    }
    std::printf("%-28s runs %zu  first state: median %.0f ms (min %.0f)  PSS: median %.1f MiB\n",
                name, samples.size(), median(times), *std::min_element(times.begin(), times.end()),
                median(memory));
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg.starts_with("--runs=")) {
            std::from_chars(arg.data() + 7, arg.data() + arg.size(), runs);
        }
    }
    VirtualDesktop desktop(true);
    if (!desktop.ready()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(desktop.display().c_str());
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", desktop.display().c_str());
        return 1;
    }
    Child server = Child::spawn(PL_DEVSERVER_EXE, {"--port=8443"}, {});
    std::this_thread::sleep_for(500ms);

    struct Subject {
        const char* name;
        const char* exe;
        std::vector<Sample> samples;
    };
    Subject subjects[] = {{"pl-helpdock", PL_HELPDOCK_EXE, {}},
                          {"bare WebKitGTK (defaults)", PL_BARE_WEBVIEW_EXE, {}}};
    for (int run = 0; run < runs; ++run) {
        for (Subject& subject : subjects) {
            if (auto sample = measure(desktop, display, subject.exe)) {
                subject.samples.push_back(*sample);
            }
        }
    }
    XCloseDisplay(display);
    for (const Subject& subject : subjects) {
        if (subject.samples.empty()) {
            std::printf("%-28s never rendered\n", subject.name);
            return 1;
        }
        report(subject.name, subject.samples);
    }
    return 0;
}
