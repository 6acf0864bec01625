// The application manifest: the fixed configuration the desktop shell is
// built with (product, the popup window, the page's security setting, the
// shell commands the page may call, the self-updater's settings). It is the
// document manifest/manifest.json, built into the executable and read once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace qm::shell {

struct WindowConfig {
    std::string label;
    std::string url;  // relative to the page's root: "index.html"
    std::string title;
    double width = 0;   // logical pixels
    double height = 0;  // logical pixels
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
};

// One allowed shell command and the window labels it is allowed for.
struct Permission {
    std::string command;
    std::vector<std::string> windows;
};

// Held for the self-updater; with no endpoint and no key it never runs.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = true;

    bool usable() const { return !endpoints.empty() && !pubkey.empty(); }
};

struct Manifest {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::optional<std::string> csp;
    std::vector<Permission> permissions;
    UpdaterSettings updater;

    const WindowConfig* window(std::string_view label) const {
        for (const auto& w : windows) {
            if (w.label == label) return &w;
        }
        return nullptr;
    }
    // Whether the table allows the shell command for the window.
    bool allows(std::string_view command, std::string_view window_label) const {
        for (const auto& p : permissions) {
            if (p.command != command) continue;
            for (const auto& w : p.windows) {
                if (w == window_label) return true;
            }
        }
        return false;
    }
};

// Reads a manifest document. Keys the shell does not act on (packaging,
// descriptions, development settings) are accepted and left out.
Result<Manifest> parse_manifest(std::string_view json);

// The built-in manifest, read at its first use; a document that does not
// read is a broken build and ends the process.
const Manifest& manifest();

}  // namespace qm::shell
