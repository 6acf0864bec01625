/*
 * Plays the desktop side of the StatusNotifier protocol for tests. The constructor starts a thread
 * with a GLib context of its own, and serve() on that thread opens a separate session-bus
 * connection, exports the watcher object and claims the watcher name, after which that thread's
 * loop answers registrations and property reads. Registrations are kept in items_ under mutex_,
 * which both the watcher thread and the test thread touch. The query methods run on the test
 * thread: call() sends asynchronous requests to the first registered item and waits through the
 * caller's pump, so item_property, menu and click return null or false until a registration has
 * arrived.
 */
#include "gui/tray_host.hpp"

#include <gio/gio.h>

namespace qmtest {

namespace {

// serve() exports node->interfaces[0], so this node must keep the watcher as its first interface;
// only what is declared here is dispatched to the vtable.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Unwraps nested variants recursively, as a Properties.Get reply holds its value in a "v".
// Strings, object paths, booleans, int32 and uint32 are converted; any other type, such as a
// pixmap array, becomes null.
qm::Json to_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        auto j = to_json(inner);
        g_variant_unref(inner);
        return j;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
        return g_variant_get_string(v, nullptr);
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    return nullptr;
}

}  // namespace

TrayHost::TrayHost(Pump pump) : pump_(std::move(pump)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex started;
    started.lock();
    thread_ = std::thread([this, &started] {
        // Making the new context the thread default means the connection opened in serve() and the
        // objects it registers dispatch their callbacks here, not on the caller's loop.
        g_main_context_push_thread_default(context_);
        serve();
        started.unlock();
        // Runs until the destructor's invoked callback quits it.
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    started.lock();
    started.unlock();
}

void TrayHost::serve() {
    GError* error = nullptr;
    // If there is no address or no connection, bus_ stays null: name_owned_ is never set, so
    // ready() times out, and call() returns null.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_error_free(error);
        return;
    }
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) {
        g_error_free(error);
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        // method calls
        [](GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<TrayHost*>(data);
            // Only item registration is acted on; RegisterStatusNotifierHost and any other method
            // get the same empty reply below.
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                const char* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                // An item names either its object path (bus name = sender) or
                // its bus name (path = the usual one).
                std::string name = sender;
                std::string path = service;
                // Example: service "/org/example/Item" sent from ":1.42" is stored as (":1.42",
                // "/org/example/Item"); service "org.example.Item" is stored as
                // ("org.example.Item", "/StatusNotifierItem").
                if (service[0] != '/') {
                    name = service;
                    path = "/StatusNotifierItem";
                }
                {
                    std::lock_guard lock(self->mutex_);
                    // A repeated registration is appended, not merged; the queries use only the
                    // front entry.
                    self->items_.emplace_back(name, path);
                }
                // The signal carries name and path joined, e.g. ":1.42/StatusNotifierItem", the
                // same form the item list uses.
                g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                              "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                              g_variant_new("(s)", (name + path).c_str()), nullptr);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        // properties
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer data) -> GVariant* {
            auto* self = static_cast<TrayHost*>(data);
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // Every property other than the two constants gets the registered list, built under
            // the lock as name plus path strings.
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            std::lock_guard lock(self->mutex_);
            for (auto& [name, path] : self->items_) g_variant_builder_add(&b, "s", (name + path).c_str());
            return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The acquired callback sets the flag ready() polls; there is no lost handler, so name_owned_
    // never goes back to false.
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
            auto* self = static_cast<TrayHost*>(data);
            std::lock_guard lock(self->mutex_);
            self->name_owned_ = true;
        },
        nullptr, this, nullptr);
}

TrayHost::~TrayHost() {
    // Unowning, unregistering and quitting run inside context_ on the watcher thread, where those
    // ids were made; join waits for them before the connection, loop and context are freed.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<TrayHost*>(data);
            if (self->owner_) g_bus_unown_name(self->owner_);
            if (self->registration_) g_dbus_connection_unregister_object(self->bus_, self->registration_);
            g_main_loop_quit(self->loop_);
            return G_SOURCE_REMOVE;
        },
        this);
    thread_.join();
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool TrayHost::ready() {
    // The flag is set on the watcher thread, so the pump here only serves as a bounded wait of 5
    // seconds.
    return pump_(
        [this] {
            std::lock_guard lock(mutex_);
            return name_owned_;
        },
        std::chrono::seconds(5));
}

bool TrayHost::wait_for_item(std::chrono::milliseconds limit) {
    return pump_(
        [this] {
            std::lock_guard lock(mutex_);
            return !items_.empty();
        },
        limit);
}

// After this, call() and item_property() return null until the next registration.
void TrayHost::forget_items() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

GVariant* TrayHost::call(const std::string& path, const char* interface, const char* method, GVariant* args,
                         const char* reply_type) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty() || !bus_) {
            // args is a floating reference that g_dbus_connection_call would consume; sinking and
            // dropping it gives the early return the same ownership.
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        name = items_.front().first;
    }
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
    };
    // The reply callback is dispatched in the calling thread's default context, so it fires only
    // while pump_ runs that loop, and Outcome lives on the heap so a callback that comes after a
    // timeout still has somewhere to write.
    auto* outcome = new Outcome;
    g_dbus_connection_call(
        bus_, name.c_str(), path.c_str(), interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            // The error is discarded: callers see null both for a failed call and for a timeout.
            out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            out->done = true;
        },
        outcome);
    if (!pump_([outcome] { return outcome->done; }, std::chrono::seconds(10))) {
        return nullptr;  // the outcome is left to the late callback
    }
    GVariant* reply = outcome->reply;
    delete outcome;
    return reply;
}

// Properties.Get with reply type "(v)": child 0 is the boxed value, which to_json unwraps.
qm::Json TrayHost::item_property(const std::string& property) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return nullptr;
        path = items_.front().second;
    }
    GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), "(v)");
    if (!reply) return nullptr;
    GVariant* value = g_variant_get_child_value(reply, 0);
    auto j = to_json(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return j;
}

// Reads the item's Menu property as an object path and asks GetLayout from parent 0 with depth -1
// and no property filter. The reply is (revision, (id, props, children)); child 1 is the root
// layout and its child 2 the top-level items, each boxed in a variant. Only that level is turned
// into JSON.
qm::Json TrayHost::menu() {
    auto path = item_property("Menu");
    if (!path.is_string()) return nullptr;
    // A list holding only the terminator gives an empty "as", which asks for every property.
    const char* names[] = {nullptr};
    GVariant* reply = call(path.get<std::string>(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, names), "(u(ia{sv}av))");
    if (!reply) return nullptr;
    qm::Json items = qm::Json::array();
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        int id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        qm::Json item{{"id", id}};
        GVariant* label = g_variant_lookup_value(props, "label", G_VARIANT_TYPE_STRING);
        GVariant* type = g_variant_lookup_value(props, "type", G_VARIANT_TYPE_STRING);
        GVariant* visible = g_variant_lookup_value(props, "visible", G_VARIANT_TYPE_BOOLEAN);
        // A missing label becomes "" and a missing type "standard"; "hidden" is added only when
        // visible is present and false.
        item["label"] = label ? g_variant_get_string(label, nullptr) : "";
        item["type"] = type ? g_variant_get_string(type, nullptr) : "standard";
        if (visible && !g_variant_get_boolean(visible)) item["hidden"] = true;
        for (GVariant* v : {label, type, visible}) {
            if (v) g_variant_unref(v);
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        items.push_back(std::move(item));
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

// Only the first top-level item with a matching label is clicked. The Event arguments are its id,
// "clicked", an int32 0 as data and timestamp 0; the result is true only when the item answered.
bool TrayHost::click(const std::string& label) {
    auto items = menu();
    if (!items.is_array()) return false;
    auto path = item_property("Menu");
    for (const auto& item : items) {
        if (item["label"] != label) continue;
        GVariant* reply = call(path.get<std::string>(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", item["id"].get<int>(), "clicked", g_variant_new_int32(0), 0u),
                               nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    return false;
}

}  // namespace qmtest
