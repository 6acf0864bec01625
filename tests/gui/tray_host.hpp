// A stand-in tray host for tests: it owns org.kde.StatusNotifierWatcher on
// the session bus (on a connection and thread of its own, so a synchronous
// call of the item to the watcher can never wait on the test's loop), takes
// the registration of a StatusNotifierItem, and reads the item and its
// dbusmenu the way a desktop panel does.
//
// Calls to the item are asynchronous and answered while `pump` runs the
// caller's loop, because the item may live in the same process and loop.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace qmtest {

class TrayHost {
public:
    // How to wait for an answer: run the caller's loop until the condition
    // holds or the time is up.
    using Pump = std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>;

    explicit TrayHost(Pump pump);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Whether the watcher owns its name on the bus.
    bool ready();
    // The first registered item as (bus name, object path), once there is one.
    bool wait_for_item(std::chrono::milliseconds limit);
    // Forgets the items registered so far (their program has ended).
    void forget_items();

    // A property of org.kde.StatusNotifierItem, as JSON.
    qm::Json item_property(const std::string& name);
    // The menu as [{"id":n,"label":..,"type":..}, ...], top level only.
    qm::Json menu();
    // Sends the "clicked" event for the menu item with the label; false when
    // there is none.
    bool click(const std::string& label);

private:
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                   const char* reply_type);
    void serve();

    Pump pump_;
    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    unsigned owner_ = 0;
    unsigned registration_ = 0;

    std::mutex mutex_;
    bool name_owned_ = false;
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace qmtest
