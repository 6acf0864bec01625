/*
 * Reads, writes and removes the sign-in desktop entry. entry_path derives the entry's location
 * from Sources, and both is_enabled and set_enabled start from that path, so tests can replace the
 * environment and the executable lookup. set_enabled writes content(), whose Exec line quotes the
 * executable path through escape_exec_path.
 */
#include "app/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/utf8.hpp"
#include "sys/linux/current_exe.hpp"
#include "sys/linux/fs_read.hpp"
#include "sys/linux/regular_file.hpp"

namespace qm::app::autostart::desktop_entry {

Sources Sources::system() { return Sources{&env_var, &sys::linux::current_exe}; }

std::optional<std::filesystem::path> entry_path(const Sources& from) {
    std::filesystem::path home;
    // An empty XDG_CONFIG_HOME counts as unset. For example, HOME=/home/u alone gives
    // /home/u/.config/autostart/quillmarrow.desktop.
    if (auto xdg = from.env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        home = *xdg;
    } else if (auto h = from.env("HOME")) {
        home = std::filesystem::path(*h) / ".config";
    } else {
        return std::nullopt;
    }
    return home / "autostart" / "quillmarrow.desktop";
}

bool is_enabled(const Sources& from) {
    auto path = entry_path(from);
    return path && sys::linux::path_exists(*path);
}

std::string escape_exec_path(std::string_view raw) {
    // The loop escapes byte by byte. UTF-8 lead and continuation bytes are all 0x80 or above, so
    // they never match the ASCII cases and pass through unchanged.
    std::string text = utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '"':
            case '`':
            case '$':
            case '\\':
                out += '\\';
                out += c;
                break;
            // The percent sign is doubled, so "/opt/a%b" becomes "/opt/a%%b".
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out;
}

std::string content(std::string_view exe_path) {
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=QuillMarrow\n";
    out += "Comment=Starts QuillMarrow when you sign in.\n";
    // The double quotes keep a path with spaces as one argument.
    out += "Exec=\"" + escape_exec_path(exe_path) + "\" --autostart\n";
    out += "Icon=quillmarrow\n";
    out += "Terminal=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

Status set_enabled(bool enabled, const Sources& from) {
    auto path = entry_path(from);
    if (!path) return Error(ErrorKind::Other, "could not find the home folder");

    if (!enabled) {
        // ENOENT counts as success, so turning off an entry that is already gone works.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error::last_os();
        return {};
    }

    auto exe = from.own_exe();
    if (!exe) return std::move(exe).error();
    std::error_code ec;
    // The autostart folder may not exist yet. Parents already present are not an error.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return Error::from(ec);
    // Written the way the settings are: a link planted at the entry's path is
    // replaced, never followed into a file elsewhere.
    auto temporary = *path;
    temporary += ".tmp";
    return sys::linux::replace_file(*path, temporary, content(exe->native()));
}

}  // namespace qm::app::autostart::desktop_entry
