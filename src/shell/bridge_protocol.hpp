// The page bridge's rules, free of GTK: what a message from the page holds,
// which names are the shell's own commands, the texts calls are rejected
// with, and the event listeners a page has registered.
//
// A message is the JSON text {"cmd": name, "args": object}. Names beginning
// with "shell:" are the shell's built-in commands and must be allowed for
// the calling window by the manifest's permission table; every other name
// goes to the program's command dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace qm::shell::bridge {

// The URI scheme the page is served from, and the page's origin.
inline constexpr std::string_view kScheme = "quillmarrow";
inline constexpr std::string_view kOrigin = "quillmarrow://localhost";
// The script-message channel the page posts to.
inline constexpr std::string_view kChannel = "quillmarrow";

inline constexpr std::string_view kBuiltinPrefix = "shell:";
inline constexpr std::string_view kListen = "shell:event.listen";
inline constexpr std::string_view kUnlisten = "shell:event.unlisten";

struct Message {
    std::string command;
    Json args = Json::object();  // absent or null arguments read as {}
};

Result<Message> parse_message(std::string_view text);

bool is_builtin(std::string_view command);
// Whether a document address belongs to the embedded page.
bool is_own_page(std::string_view uri);

// "Command {} not found"
std::string not_found(std::string_view command);
// The rejection of a built-in command the permission table does not allow.
std::string not_allowed(std::string_view command, std::string_view window);

// The listeners one loaded page has registered: id to event name. Ids start
// at 1 and are never reused within a page.
class Listeners {
public:
    uint32_t add(std::string event);
    // False when the id is unknown.
    bool remove(uint32_t id);
    bool any(std::string_view event) const;
    // A new page starts with none.
    void clear() { by_id_.clear(); }

private:
    std::map<uint32_t, std::string> by_id_;
    uint32_t next_ = 1;
};

}  // namespace qm::shell::bridge
