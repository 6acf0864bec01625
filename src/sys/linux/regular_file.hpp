// Small files of the program's own (settings, usage, records in the runtime
// folder), read and replaced safely: reading looks before it opens, so that a
// FIFO, a device or a huge file can neither block it nor fill the memory;
// replacing writes a temporary file that is created afresh and never reached
// through a symbolic link, then renames it over the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qm::sys::linux {

// What sits at a path, read as a small regular file.
struct FileRead {
    enum class Outcome {
        Read,      // `bytes` holds the whole file, `owner` its owner
        Missing,   // nothing is at the path
        Unusable,  // something is there that cannot be read as such a file; `problem` says why
    };
    Outcome outcome = Outcome::Missing;
    std::string bytes;
    std::string problem;
    uint32_t owner = 0;
};

enum class Links {
    Follow,  // a link to a regular file is read like the file
    Refuse,  // a link at the path is unusable
};

// Reads the regular file at the path, if it holds at most `max_bytes`.
// Anything else there (a folder, a FIFO, a device, a link to nothing, a
// larger file, a file that cannot be opened) is unusable and is not read.
FileRead read_regular_file(const std::filesystem::path& path, size_t max_bytes, Links links = Links::Follow);

// Replaces the file at `path` whole: the bytes go to a new file at
// `temporary` (in the same folder), created exclusively and never through a
// link, with a leftover at that name removed first; they reach the disk; then
// `ready`, when given, may still abandon the save by answering false; a
// rename moves the new file over the target and the folder is synced, so that
// a power cut leaves either the old file or the new one. On any failure the
// temporary file is removed and the target is as it was.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view bytes,
                    const std::function<bool()>& ready = {});

// Renames `from` to `to` unless something is already at `to` (an error of
// kind already-exists then).
Status rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::sys::linux
