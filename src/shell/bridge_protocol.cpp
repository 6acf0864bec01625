/*
 * Parses the page's JSON messages, sorts command names and document addresses, formats the
 * bridge's rejection texts, and keeps the per-page table that maps listener ids to event names.
 */
#include "shell/bridge_protocol.hpp"

namespace qm::shell::bridge {

Result<Message> parse_message(std::string_view text) {
    // With exceptions off, text that does not parse yields a discarded value, which is reported
    // the same way as valid JSON that is not an object.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return Error(ErrorKind::InvalidData, "the page sent a message that is not a JSON object");
    }
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) {
        return Error(ErrorKind::InvalidData, "the page sent a message without a command name");
    }
    Message message;
    message.command = cmd->get<std::string>();
    // An args key holding null counts as absent and leaves the default empty object.
    if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
        if (!args->is_object()) {
            return Error(ErrorKind::InvalidData, "the arguments of command " + message.command + " are not a JSON object");
        }
        message.args = std::move(*args);
    }
    return message;
}

bool is_builtin(std::string_view command) { return command.starts_with(kBuiltinPrefix); }

bool is_own_page(std::string_view uri) {
    return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string not_allowed(std::string_view command, std::string_view window) {
    return "command " + std::string(command) + " is not allowed for the window \"" + std::string(window) + "\"";
}

// The counter is not reset by clear(), so ids stay distinct across pages as well.
uint32_t Listeners::add(std::string event) {
    uint32_t id = next_++;
    by_id_.emplace(id, std::move(event));
    return id;
}

bool Listeners::remove(uint32_t id) { return by_id_.erase(id) > 0; }

// Several ids may name the same event; the event counts as listened to while any one of them
// remains.
bool Listeners::any(std::string_view event) const {
    for (const auto& [id, name] : by_id_) {
        if (name == event) return true;
    }
    return false;
}

}  // namespace qm::shell::bridge
