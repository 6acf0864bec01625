// One call of the page to a named command, as the shell hands it to the
// program's dispatcher, and the channel its answer goes back through.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/handle.hpp"
#include "common/json.hpp"

namespace qm::shell {

// The waiting page's promise. The first answer counts and later ones are
// dropped; either may be given from any thread.
class Reply {
public:
    virtual ~Reply() = default;
    // Resolves with a JSON value (its compact text).
    virtual void resolve(std::string json) = 0;
    // Rejects with a text; the page sees an Error with it as the message.
    virtual void reject(std::string text) = 0;
};

struct Call {
    std::string command;
    Json args = Json::object();
    std::string window;  // the calling window's label
    std::shared_ptr<Reply> reply;
};

// The program's dispatcher: true when it took the call (the reply is or will
// be given); false when it does not know the name.
using InvokeHandler = std::function<bool(app::AppHandle& app, Call& call)>;

}  // namespace qm::shell
