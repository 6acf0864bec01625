// Files built into the executable: the page's files (each a Brotli stream,
// served decompressed), the manifest document and the icon pictures. The
// build generates the tables (tools/embed); this header names them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qm::shell {

struct EmbeddedFile {
    std::string_view path;                  // rooted: "/index.html"
    std::span<const unsigned char> stored;  // as kept in the executable
    size_t size = 0;                        // bytes once unpacked
    bool brotli = false;
};

// The page's files, sorted by path.
std::span<const EmbeddedFile> page_files();

// The manifest document (JSON text) and the pictures (PNG).
std::span<const unsigned char> manifest_document();
std::span<const unsigned char> tray_on_png();
std::span<const unsigned char> tray_off_png();
std::span<const unsigned char> window_icon_png();

// The file with exactly this path, or none.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);

// The file's bytes; an error when the stream is damaged or does not unpack
// to the recorded size (a broken build).
Result<std::string> unpack(const EmbeddedFile& file);

// The Content-Type to serve a path with, by its extension; text types carry
// their character set. Unknown extensions are served as opaque bytes.
std::string_view mime_type(std::string_view path);

}  // namespace qm::shell
