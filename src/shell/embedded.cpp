/*
 * Finds, unpacks and types the files built into the executable. Lookup is a linear search by exact
 * path, unpacking is a Brotli decode checked against the recorded size, and the Content-Type is
 * chosen by the path's extension.
 */
#include "shell/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qm::shell {

// The match is case-sensitive and needs the leading slash, so "index.html" finds nothing.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const auto& file : files) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

Result<std::string> unpack(const EmbeddedFile& file) {
    // A file stored as is gets copied out without any size check.
    if (!file.brotli) return std::string(reinterpret_cast<const char*>(file.stored.data()), file.stored.size());
    // One byte more than recorded: a stream that holds more than it should
    // then fails instead of being cut silently.
    std::string out(file.size + 1, '\0');
    size_t size = out.size();
    auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
    // A stream that decodes short yields fewer bytes than recorded, and one that decodes long
    // fills the spare byte, so both fail. For example, with 100 recorded, an output of 101 bytes
    // is a mismatch.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
        return Error(ErrorKind::InvalidData, "unpacking the embedded file \"" + std::string(file.path) + "\" failed");
    }
    out.resize(size);
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // Only the part after the last slash is searched for a dot, so "/a.b/file" has no extension
    // and "/.css" counts as ".css".
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = name.substr(dot);
        for (const auto& [known, type] : kTypes) {
            // Only the path's letters are lowercased, so "/LOGO.PNG" maps to image/png; the
            // table's extensions must therefore stay lowercase.
            if (std::equal(ext.begin(), ext.end(), known.begin(), known.end(),
                           [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

}  // namespace qm::shell
