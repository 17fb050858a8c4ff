// pl-shellgen: turns the shell configuration, the program's grant, the shell's plugin
// manifests, the page folder and the icons into C++ that the program links.
//
//   pl-shellgen --config <shell.json> --plugins <manifests.json> --out <folder>
//               --namespace <ns> [--depfile <file>]
//
// Writes <folder>/page_assets.cpp and <folder>/shell_tables.cpp.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "emit_sources.hpp"

namespace shellgen {
namespace {

namespace fs = std::filesystem;

// The paths are made absolute when parsed. depfile stays empty when the flag is absent, and
// write_depfile reads that as no depfile to write.
struct Options {
    fs::path config;
    fs::path plugins;
    fs::path out;
    std::string ns;
    fs::path depfile;
};

Expected<Options, GenError> parse_options(int argc, char** argv) {
    std::map<std::string, std::string> values;
    // Arguments are taken as flag-value pairs, and a repeated flag keeps its last value. An even
    // argc means one argument has no value, which is refused just below. For example, "prog --out
    // d" gives argc 3, so --out is paired with d.
    for (int i = 1; i + 1 < argc; i += 2) {
        values[argv[i]] = argv[i + 1];
    }
    if (argc % 2 == 0) {
        return error(
            "usage: pl-shellgen --config F --plugins F --out D --namespace N [--depfile F]");
    }
    for (const auto& [flag, value] : values) {
        static const std::set<std::string> known{"--config", "--plugins", "--out", "--namespace",
                                                 "--depfile"};
        if (!known.contains(flag)) {
            return error("unknown option " + flag);
        }
    }
    // --depfile is the only flag that may be left out.
    for (const char* required : {"--config", "--plugins", "--out", "--namespace"}) {
        if (!values.contains(required)) {
            return error(std::string("missing option ") + required);
        }
    }
    return Options{fs::absolute(values["--config"]), fs::absolute(values["--plugins"]),
                   fs::absolute(values["--out"]), values["--namespace"],
                   values.contains("--depfile") ? fs::absolute(values["--depfile"]) : fs::path{}};
}

// Only the folder's top level is listed, not its sub-folders. The result is sorted, so grants are
// read in the same order whatever order the file system lists them in.
Expected<std::vector<fs::path>, GenError> grant_files(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return error("grant folder " + folder.string() + " is not a folder");
    }
    std::vector<fs::path> files;
    // ec ends the loop at the first listing error, which is reported after the loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") {
            files.push_back(it->path());
        }
    }
    if (ec) {
        return error("cannot list " + folder.string() + ": " + ec.message());
    }
    if (files.empty()) {
        // Without a grant the page's own calls to the shell would all be refused.
        return error("grant folder " + folder.string() + " holds no grant file (*.json)");
    }
    std::sort(files.begin(), files.end());
    return files;
}

Expected<Ok, GenError> check_window_pages(const ShellModel& shell,
                                          const std::vector<PageFile>& files) {
    for (const WindowModel& window : shell.windows) {
        // Page paths begin with "/", so a window URL "index.html" has to match the page file
        // "/index.html".
        std::string path = "/" + window.url;
        bool present = std::any_of(files.begin(), files.end(),
                                   [&](const PageFile& f) { return f.path == path; });
        if (!present) {
            return error("window '" + window.label + "' shows '" + window.url +
                         "', which the page folder does not hold");
        }
    }
    return Ok{};
}

// read_grant accepts only grants aimed at the window 'main', so the configuration must define a
// window with that label.
Expected<Ok, GenError> check_grant_windows(const ShellModel& shell) {
    bool has_main = std::any_of(shell.windows.begin(), shell.windows.end(),
                                [](const WindowModel& w) { return w.label == "main"; });
    if (!has_main) {
        return error("the configuration has no window 'main' for the grants");
    }
    return Ok{};
}

// The configuration's icon list names one ICO; its 32-pixel image is the window's icon.
Expected<RgbaImage, GenError> default_window_icon(const ShellModel& shell, const fs::path& base,
                                                  std::vector<fs::path>& inputs) {
    // Every listed icon is read and recorded as an input, but only the first .ico is kept. Later
    // .ico files and other formats play no part in the window icon.
    std::vector<std::uint8_t> ico;
    for (const std::string& icon : shell.icons) {
        fs::path path = base / icon;
        auto bytes = read_bytes(path);
        if (!bytes) {
            return fail(std::move(bytes).error());
        }
        inputs.push_back(path);
        if (path.extension() == ".ico" && ico.empty()) {
            ico = std::move(*bytes);
        }
    }
    if (ico.empty()) {
        return error("the icon list names no .ico file");
    }
    // The entry taken for size 32 is decoded as PNG, and its real size is checked below, so an
    // entry of another size is refused.
    auto png = ico_image(ico, 32);
    if (!png) {
        return fail(std::move(png).error());
    }
    auto image = decode_png(*png);
    if (!image) {
        return fail(std::move(image).error());
    }
    if (image->width != 32 || image->height != 32) {
        return error("the ICO's 32-pixel entry holds a " + std::to_string(image->width) + "x" +
                     std::to_string(image->height) + " image");
    }
    return image;
}

Expected<PageFileSet, GenError> prepare_pages(const fs::path& folder,
                                              std::vector<fs::path>& inputs) {
    std::vector<fs::path> folders;
    auto files = read_page_files(folder, folders);
    if (!files) {
        return fail(std::move(files).error());
    }
    // Every folder visited becomes an input, so adding a file to any of them makes the build run
    // the generator again. Each file is also an input, with the leading "/" of its page path
    // dropped so the path joins onto the folder.
    inputs.insert(inputs.end(), folders.begin(), folders.end());
    for (const PageFile& file : *files) {
        inputs.push_back(folder / file.path.substr(1));
    }
    // Compression fills each file's compressed bytes in place. The index and the script hashes
    // read the same sorted vector afterwards.
    if (auto done = compress_page_files(*files); !done) {
        return fail(std::move(done).error());
    }
    auto index = build_page_index(*files);
    if (!index) {
        return fail(std::move(index).error());
    }
    std::vector<std::string> hashes = script_hashes(*files);
    return PageFileSet{std::move(*files), std::move(*index), std::move(hashes)};
}

std::string depfile_path(const fs::path& path) {
    std::string out;
    for (char c : path.generic_string()) {
        if (c == ' ' || c == '#') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out;
}

Expected<Ok, GenError> write_depfile(const Options& options, const std::vector<fs::path>& inputs) {
    if (options.depfile.empty()) {
        return Ok{};
    }
    // page_assets.cpp is named as the one target, and each input follows on a continuation line
    // that ends the line before it with a backslash.
    std::string text = depfile_path(options.out / "page_assets.cpp") + ":";
    for (const fs::path& input : inputs) {
        text += " \\\n  " + depfile_path(input);
    }
    text += "\n";
    // Written only when changed, like the sources, so an unchanged depfile does not trigger
    // rebuilds.
    return write_if_changed(options.depfile, text);
}

Expected<Ok, GenError> generate(const Options& options) {
    // The grant folder, the page folder and the icons are all found relative to the folder that
    // holds the configuration.
    const fs::path base = options.config.parent_path();
    std::vector<fs::path> inputs{options.config, options.plugins};

    auto shell = read_shell_config(options.config);
    if (!shell) {
        return fail(std::move(shell).error());
    }
    auto manifests = read_plugin_manifests(options.plugins);
    if (!manifests) {
        return fail(std::move(manifests).error());
    }
    const fs::path grant_folder = base / "capabilities";
    auto grants_in = grant_files(grant_folder);
    if (!grants_in) {
        return fail(std::move(grants_in).error());
    }
    inputs.push_back(grant_folder);
    inputs.insert(inputs.end(), grants_in->begin(), grants_in->end());
    // The check on the window 'main' runs before any grant file is parsed.
    if (auto checked = check_grant_windows(*shell); !checked) {
        return checked;
    }
    auto grants = read_grants(*manifests, *grants_in);
    if (!grants) {
        return fail(std::move(grants).error());
    }
    // lexically_normal collapses "." and ".." steps, so the page paths later joined onto this
    // folder stay short.
    auto pages = prepare_pages((base / shell->page_folder).lexically_normal(), inputs);
    if (!pages) {
        return fail(std::move(pages).error());
    }
    if (auto checked = check_window_pages(*shell, pages->files); !checked) {
        return checked;
    }
    auto icon = default_window_icon(*shell, base, inputs);
    if (!icon) {
        return fail(std::move(icon).error());
    }

    // Nothing is written until every input has been read and checked, so a failure leaves earlier
    // outputs untouched.
    std::error_code ec;
    fs::create_directories(options.out, ec);
    if (ec) {
        return error("cannot make " + options.out.string() + ": " + ec.message());
    }
    if (auto written = write_if_changed(options.out / "page_assets.cpp",
                                        page_assets_source(options.ns, *pages));
        !written) {
        return written;
    }
    if (auto written =
            write_if_changed(options.out / "shell_tables.cpp",
                             shell_tables_source(options.ns, *shell, *manifests, *grants, *icon));
        !written) {
        return written;
    }
    // The depfile comes last, after both sources have been written successfully.
    return write_depfile(options, inputs);
}

} // namespace
} // namespace shellgen

namespace {

// Prints the single error line to stderr and gives the process exit status 1.
int report(const shellgen::GenError& error) {
    std::fprintf(stderr, "pl-shellgen: %s\n", error.text.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    auto options = shellgen::parse_options(argc, argv);
    if (!options) {
        return report(options.error());
    }
    auto done = shellgen::generate(*options);
    if (!done) {
        return report(done.error());
    }
    return 0;
}
