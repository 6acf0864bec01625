/*
 * Moves the day's byte record between memory and its file. parse accepts an object with date and
 * bytes, or a two-element array, and load falls back to the empty record on any failure.
 * to_file_text writes the object form, and save hands that text to persist::write together with a
 * callback that checks the text parses.
 */
#include "app/usage.hpp"

#include <ctime>

#include "app/persist.hpp"

namespace qm::app {

namespace {

using persist::Node;
using Kind = Node::Kind;

// The record, and the date list inside it.
constexpr size_t kMaxDepth = 2;

// Accepts exactly three unsigned numbers, each at most 65535, taken as year, month and day; their
// ranges are not checked beyond that.
bool read_date(const Node& n, LocalDate& out) {
    if (n.kind != Kind::Array || n.items.size() != 3) return false;
    uint16_t v[3];
    for (size_t i = 0; i < 3; ++i) {
        const Node& item = n.items[i];
        if (item.kind != Kind::Unsigned || item.number > UINT16_MAX) return false;
        v[i] = static_cast<uint16_t>(item.number);
    }
    out = LocalDate{v[0], v[1], v[2]};
    return true;
}

bool read_bytes(const Node& n, uint64_t& out) {
    if (n.kind != Kind::Unsigned) return false;
    out = n.number;
    return true;
}

}  // namespace

LocalDate LocalDate::today() {
    std::time_t now = std::time(nullptr);
    // localtime_r does not look at the time zone again by itself; this
    // follows a zone changed while the program runs.
    ::tzset();
    std::tm tm{};
    // A failed conversion gives (0, 0, 0), the same date as the empty record.
    if (!::localtime_r(&now, &tm)) return LocalDate{};
    // tm_year counts years from 1900 and tm_mon months from 0, hence the two offsets.
    return LocalDate{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                     static_cast<uint16_t>(tm.tm_mday)};
}

std::optional<Usage> Usage::parse(std::string_view text) {
    auto doc = persist::parse(text, kMaxDepth);
    if (!doc) return std::nullopt;
    Usage u;
    if (doc->kind == Kind::Array) {
        // The positional form: the date, then the count.
        if (doc->items.size() != 2) return std::nullopt;
        if (!read_date(doc->items[0], u.date) || !read_bytes(doc->items[1], u.bytes)) return std::nullopt;
        return u;
    }
    if (doc->kind != Kind::Object) return std::nullopt;
    bool has_date = false, has_bytes = false;
    // Keys other than date and bytes are skipped, while a repeated date or bytes key rejects the
    // whole record.
    for (const auto& [key, value] : doc->members) {
        if (key == "date") {
            if (has_date || !read_date(value, u.date)) return std::nullopt;
            has_date = true;
        } else if (key == "bytes") {
            if (has_bytes || !read_bytes(value, u.bytes)) return std::nullopt;
            has_bytes = true;
        }
    }
    if (!has_date || !has_bytes) return std::nullopt;
    return u;
}

Usage Usage::load(const std::filesystem::path& path) {
    auto text = persist::read(path);
    if (!text) return Usage{};
    // Text that reads but does not parse also gives the empty record.
    return parse(*text).value_or(Usage{});
}

std::string Usage::to_file_text() const {
    std::string out;
    out.reserve(128);
    out += "{\"date\":[";
    out += std::to_string(date.year);
    out += ',';
    out += std::to_string(date.month);
    out += ',';
    out += std::to_string(date.day);
    out += "],\"bytes\":";
    out += std::to_string(bytes);
    out += '}';
    return out;
}

void Usage::save(const std::filesystem::path& path) const {
    persist::write(path, to_file_text(), [](std::string_view text) { return parse(text).has_value(); });
}

void Usage::count(uint64_t delta, LocalDate today) {
    // On the same day D, (D, 500) plus 20 gives (D, 520); on another day E it gives (E, 20) and
    // the old count is dropped.
    if (date == today) {
        bytes += delta;
    } else {
        date = today;
        bytes = delta;
    }
}

}  // namespace qm::app
