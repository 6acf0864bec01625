#include "app/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/utf8.hpp"
#include "sys/linux/current_exe.hpp"
#include "sys/linux/fs_read.hpp"

namespace qm::app::autostart::desktop_entry {

Sources Sources::system() { return Sources{&env_var, &sys::linux::current_exe}; }

std::optional<std::filesystem::path> entry_path(const Sources& from) {
    std::filesystem::path home;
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
    out += "Exec=\"" + escape_exec_path(exe_path) + "\" --autostart\n";
    out += "Icon=quillmarrow\n";
    out += "Terminal=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

namespace {

Status write_whole(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_os();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = Error::last_os();
            ::close(fd);
            return e;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Error::last_os();
    return {};
}

}  // namespace

Status set_enabled(bool enabled, const Sources& from) {
    auto path = entry_path(from);
    if (!path) return Error(ErrorKind::Other, "could not find the home folder");

    if (!enabled) {
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error::last_os();
        return {};
    }

    auto exe = from.own_exe();
    if (!exe) return std::move(exe).error();
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return Error::from(ec);
    return write_whole(*path, content(exe->native()));
}

}  // namespace qm::app::autostart::desktop_entry
