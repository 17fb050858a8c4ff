/*
 * Builds the shell's AppContext from values compiled into the program. build_app_context wraps the
 * page files, then builds the configuration and the package info from a single ShellConfigSource,
 * attaches the default icon and compiles the page permissions. The first step that fails returns
 * at once as a ContextError whose cause keeps the original error type, so no later step runs on a
 * bad value.
 */
#include "shell/app_context.hpp"

#include "shell/embedded_sources.hpp"

namespace pl::shell {
namespace {

// Only the dev-server address is parsed; every other field is copied as given, so an unparsable
// address is the only way this can fail.
Expected<ShellConfig, ContextError> build_shell_config(const ShellConfigSource& source) {
    auto dev_server = parse_server_address(source.dev_server);
    if (!dev_server) {
        return fail(ContextError{std::move(dev_server).error()});
    }
    ShellConfig config;
    config.product_name = source.product_name;
    config.version = source.version;
    config.identifier = source.identifier;
    config.windows = source.windows;
    config.build = {std::string(source.page_folder), std::move(*dev_server)};
    config.icons = source.icons;
    config.security = {source.csp, source.dev_csp};
    config.plugins = source.plugins;
    return config;
}

Expected<PackageInfo, ContextError> build_package_info(const ShellConfigSource& source) {
    auto version = parse_semantic_version(source.version);
    if (!version) {
        return fail(ContextError{std::move(version).error()});
    }
    return PackageInfo{std::string(source.product_name), *version, "", "",
                       std::string(source.package_name)};
}

} // namespace

std::string ContextError::text() const {
    // Each alternative in the variant has its own text(), so the message comes from whichever
    // error caused the failure.
    return std::visit([](const auto& error) { return error.text(); }, cause);
}

Expected<AppContext, ContextError> build_app_context(PageAssets assets) {
    AppContext context;
    context.assets = std::make_unique<EmbeddedPageAssets>(assets);

    // The source is read once and shared by both builders, so the configuration and the package
    // describe the same values.
    const ShellConfigSource source = embedded_shell_config();
    auto config = build_shell_config(source);
    if (!config) {
        return fail(std::move(config).error());
    }
    auto package = build_package_info(source);
    if (!package) {
        return fail(std::move(package).error());
    }
    context.config = std::move(*config);
    context.package = std::move(*package);

    auto icon = embedded_default_window_icon();
    // The embedded icon is always a kWindowIconSide square, so both sides are that constant.
    context.default_window_icon = {icon, kWindowIconSide, kWindowIconSide};

    auto permissions = build_page_permissions(embedded_manifests(), embedded_allowed_commands(),
                                              embedded_denied_commands());
    if (!permissions) {
        return fail(ContextError{std::move(permissions).error()});
    }
    context.permissions = std::move(*permissions);
    return context;
}

} // namespace pl::shell
