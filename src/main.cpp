// The quillmarrow executable. With "--headless" anywhere on the command line
// it runs headless mode and ends with its exit code; otherwise, for now, it
// discovers the machine's uplinks and prints them as JSON.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/headless.hpp"
#include "common/json.hpp"
#include "net/links.hpp"

int main(int argc, char** argv) {
    // A write to a peer that has gone fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) return qm::app::headless::run();
    }

    qm::net::Links links;
    links.refresh();
    auto def = links.default_link();
    qm::Json out = qm::Json::array();
    for (const auto& link : links.all()) {
        auto info = link->info();
        qm::Json j;
        j["id"] = link->id();
        j["name"] = info.name;
        j["description"] = info.description;
        j["kind"] = info.kind;
        j["index"] = info.index;
        j["ipv4"] = info.ipv4 ? qm::Json(qm::to_text(*info.ipv4)) : qm::Json(nullptr);
        j["ipv6"] = info.ipv6 ? qm::Json(qm::to_text(*info.ipv6)) : qm::Json(nullptr);
        j["gateway"] = info.gateway ? qm::Json(*info.gateway) : qm::Json(nullptr);
        j["speed"] = info.speed ? qm::Json(*info.speed) : qm::Json(nullptr);
        j["online"] = info.online;
        j["isDefault"] = def == link;
        out.push_back(std::move(j));
    }
    std::puts(qm::compact(out).c_str());
    return 0;
}
