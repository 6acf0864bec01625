// The connections list: every open flow with the application that owns it,
// its site, its link, its byte counts, its current rates and its age. Rates
// are measured between listings, whoever made them, over a window of at
// least half a second per flow; the samples are kept in the state.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.hpp"
#include "app/state.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/flows.hpp"
#include "net/link.hpp"
#include "sys/linux/sockets.hpp"

namespace qm::app::status {

struct Connection {
    uint64_t id = 0;
    std::string proto;                // "tcp" or "udp"
    std::optional<std::string> app;   // the owning process's name
    std::optional<std::string> host;  // the sniffed site name
    std::string destination;          // "a.b.c.d:port" or "[v6]:port"
    std::optional<std::string> link_id;
    std::optional<std::string> link_name;
    uint64_t rx = 0;  // remote to application
    uint64_t tx = 0;  // application to remote
    uint64_t rx_rate = 0;  // bytes per second since the previous listing
    uint64_t tx_rate = 0;
    uint64_t seconds = 0;  // whole seconds since the flow started

    friend bool operator==(const Connection&, const Connection&) = default;
};

// Link id to the name the user sees: the stored label when there is one (an
// empty one included), else the interface's display name.
using LinkNames = std::map<std::string, std::string>;
LinkNames build_link_names(const Settings& settings, const std::vector<std::shared_ptr<net::Link>>& links);

// Link id to the line rate of its interface in bytes per second, for the
// links whose interface reports one.
using LinkSpeeds = std::map<std::string, uint64_t>;
LinkSpeeds build_link_speeds(const std::vector<std::shared_ptr<net::Link>>& links);

// The shortest window a rate is measured over. The byte counters move in
// steps of up to 64 KiB, handed over at memory speed, so over a few
// milliseconds one step reads as hundreds of MB/s; over half a second a step
// is off by at most 128 KiB/s.
inline constexpr std::chrono::milliseconds kMinRateWindow{500};

// Sorting key, descending: the total rate, then the total bytes.
std::pair<uint64_t, uint64_t> connection_key(const Connection& c);

// Where a listing learns which application is behind a flow; `system()`
// reads /proc for the sockets bound to the adapter's addresses.
struct Owners {
    std::function<sys::linux::sockets::SocketOwners()> sockets;
    std::function<std::optional<std::string>(uint32_t pid)> process_name;

    static Owners system();
};

// The records of the flows at `now`, sorted, and the counts replaced by
// this listing's samples. A flow the previous listing did not see has rates
// 0 and starts its window now. A flow whose window is shorter than
// kMinRateWindow shows the rates it showed last and keeps its window; else
// its rates are measured over the window, capped at its link's line rate,
// and a new window starts. A flow whose owner is not found this time keeps
// the name found before: the application may have closed its socket while
// the flow drains. Each process name is asked for at most once.
std::vector<Connection> connections(const std::vector<std::shared_ptr<engine::Flow>>& flows,
                                    const sys::linux::sockets::SocketOwners& owners,
                                    const std::function<std::optional<std::string>(uint32_t)>& process_name,
                                    const LinkNames& names, FlowCounts& counts,
                                    std::chrono::steady_clock::time_point now, const LinkSpeeds& speeds = {});

Json to_json(const Connection& c);
Json to_json(const std::vector<Connection>& list);
// The text of compact(to_json(list)), written row by row: only one row's
// document exists at a time, where the whole list's takes some six times
// the text's size.
std::string to_compact_json(const std::vector<Connection>& list);

}  // namespace qm::app::status

namespace qm::app::commands {

// Builds the list on the calling thread, which it blocks while /proc is
// read: empty while off, leaving the counts alone.
std::vector<status::Connection> list_connections(AppState& state,
                                                 const status::Owners& owners = status::Owners::system());

// How long a request waits for its list. Reading /proc can take seconds on a
// loaded machine with many sockets, and a read can hang on a process that is
// starting a program; the page keeps its list and asks again, and its next
// request shares the listing still under way.
inline constexpr std::chrono::seconds kListingPatience{5};

// The list_connections command: the list built on the run time's serial
// thread, never on the caller's and never behind the blocking pool's jobs,
// one listing at a time; a request made while one runs shares its list.
// Fails when the list is not ready within the patience (kind timed out), or
// when the run time cannot run the work.
asio::awaitable<Listed> list_connections(std::shared_ptr<AppState> state,
                                         status::Owners owners = status::Owners::system(),
                                         std::chrono::milliseconds patience = kListingPatience);

}  // namespace qm::app::commands
