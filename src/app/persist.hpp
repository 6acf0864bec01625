// The per-user JSON files: read strictly into a small document tree, written
// through a temporary sibling that a rename moves over the target, and never
// written over a file the program could not read back.
//
// The document tree keeps what a record reader needs and nlohmann's own tree
// loses: every member of an object in order, duplicates included, and
// whether a number was written as an unsigned integer, with a minus sign or
// as a fraction.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::app::persist {

struct Node {
    enum class Kind {
        Null,
        Bool,
        Unsigned,  // a non-negative integer that fits 64 bits, in `number`
        Negative,  // an integer written with a minus sign (also "-0")
        Float,     // a fraction, an exponent, or an integer too large for 64 bits
        String,    // in `text`
        Array,     // in `items`
        Object,    // in `members`, duplicates kept
        Deep,      // a list or object nested deeper than the reader keeps
    };
    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t number = 0;
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};

// One JSON value with optional white space (space, tab, line feed, carriage
// return) around it and nothing else: no byte-order mark, no comments, no
// trailing bytes. Lists and objects nested deeper than max_depth are kept as
// Deep markers (their content is still checked for well-formedness). None
// when the text is not such a value.
std::optional<Node> parse(std::string_view text, size_t max_depth);

// The text as a JSON string literal: the quotation mark and the backslash
// escaped with a backslash, the control characters 8, 9, 10, 12 and 13 as
// \b, \t, \n, \f, \r, the others below 32 as \u00xx; everything else as
// UTF-8 (invalid sequences become U+FFFD).
std::string quote(std::string_view text);

// The most a file of ours may hold: far beyond any settings or usage file,
// little enough to read into memory.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// The whole file, when it is a regular file (a link to one is followed) of at
// most kMaxFileBytes; none when it is missing or anything else is there.
// Never waits on a FIFO or a device.
std::optional<std::string> read(const std::filesystem::path& path);

// How many copies of one file moved aside are kept, the newest.
inline constexpr size_t kKeptAside = 3;

// Whether a file's text is one this program reads back (its parser accepts it).
using Readable = std::function<bool(std::string_view)>;

// Saves the bytes at the path: the parent folders are created first (an
// error there is ignored), the bytes go to the path with its extension
// replaced by "json.tmp" (created afresh, never through a link), and a rename
// moves that file over the target. What the target holds is never lost:
// when it is not a file of ours that `readable` accepts (malformed, no
// regular file, too large, unreadable), it is first moved aside to
// "<name>.bad-<local time>" with a warning; when that fails, the save ends
// and the target stays. Of the copies moved aside, the newest kKeptAside
// are kept and older ones removed. Bytes that the reader would refuse (more
// than kMaxFileBytes) are not written at all (a warning). Nothing else is
// reported: a failed save leaves the target untouched and no temporary file
// behind.
void write(const std::filesystem::path& path, std::string_view bytes, const Readable& readable);

// The name an unreadable file is moved aside to, for a local time:
// "settings.json" gives "settings.json.bad-20240517-093000"; the tie-breaker
// counts from 2 for a name already taken ("...-093000-2").
std::filesystem::path aside_name(const std::filesystem::path& path, const std::tm& local, unsigned tie_breaker = 1);

}  // namespace qm::app::persist
