// Starting at sign-in: a desktop entry in the user's XDG autostart folder.
// The file is the option: it exists exactly while the option is on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"
#include "common/error.hpp"

namespace qm::app::autostart::desktop_entry {

// Where the entry's location and content come from; `system()` uses the
// real environment and the running executable.
struct Sources {
    EnvLookup env;
    std::function<Result<std::filesystem::path>()> own_exe;

    static Sources system();
};

// "<config home>/autostart/quillmarrow.desktop", the configuration home
// being XDG_CONFIG_HOME when set and not empty, else HOME joined with
// ".config"; none without either.
std::optional<std::filesystem::path> entry_path(const Sources& from = Sources::system());

// Whether something exists at the entry's path (links followed).
bool is_enabled(const Sources& from = Sources::system());

// Writes the entry (true) or removes it (false); removing an entry that is
// not there succeeds. The entry is written to "quillmarrow.desktop.tmp",
// created afresh, and renamed over the path: a symbolic link there is
// replaced by the file, never followed.
Status set_enabled(bool enabled, const Sources& from = Sources::system());

// The executable's path for the Exec line: the double quote, back quote,
// dollar sign and backslash get a backslash before them, the percent sign
// is doubled; invalid UTF-8 becomes U+FFFD.
std::string escape_exec_path(std::string_view path);

// The entry's eight lines for the executable at the path.
std::string content(std::string_view exe_path);

}  // namespace qm::app::autostart::desktop_entry
