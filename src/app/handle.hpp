// The application handle: the desktop shell's reference to the running
// application, through which the command bodies, the ticker, the tray and the
// popup reach managed state, the window "popup", the tray icon "main", the
// run time and the exit request. The shell implements it over GTK; tests use
// a recording stand-in.
//
// Every call may come from any thread (a run-time worker, the GUI thread, the
// single-instance listener); an implementation carries what must happen on
// its event loop there and waits for the answer where one is returned.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "app/window.hpp"
#include "common/error.hpp"
#include "rt/runtime.hpp"

namespace qm::app {

// The two images of the tray icon; the shell holds their pixels.
enum class TrayIcon { Off, On };

inline constexpr std::string_view kPopupLabel = "popup";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kToggleItemId = "toggle";

class AppHandle : public std::enable_shared_from_this<AppHandle> {
public:
    explicit AppHandle(rt::Runtime& runtime) : runtime_(runtime) {}
    virtual ~AppHandle() = default;
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;

    // Managed state, one value per type. Registering a type twice, or asking
    // for one that was never registered, is a programming error that ends
    // the process.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        if (!states_.emplace(std::type_index(typeid(T)), std::move(value)).second) {
            broken_invariant("a managed state type was registered twice");
        }
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    T& state() const {
        auto value = try_state<T>();
        if (!value) broken_invariant("a managed state was used before it was registered");
        return *value;  // managed state lives as long as the handle
    }

    // Where tasks of the asynchronous run time are spawned.
    rt::Runtime& runtime() const { return runtime_; }
    asio::any_io_executor executor() const { return runtime_.executor(); }

    // Sends an event with a JSON payload (compact text) to the window with
    // the label; a missing window or page is an error the callers ignore.
    virtual Result<void> emit(std::string_view window, std::string_view event, std::string payload_json) = 0;
    // Whether the window exists and is visible; a failed query is false.
    virtual bool window_visible(std::string_view window) = 0;

    // The tray icon registered under the id, if the shell has one.
    virtual bool has_tray(std::string_view tray_id) = 0;
    virtual Result<void> set_tray_icon(std::string_view tray_id, TrayIcon icon) = 0;
    virtual Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) = 0;
    // The text of a menu item of the tray's menu, by the item's id.
    virtual Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) = 0;

    // The window with the label, or none when the shell has no such window.
    virtual std::shared_ptr<Window> window(std::string_view label) { return nullptr; }

    // Asks the event loop to end; the process then exits with the code after
    // the exit hook has run.
    virtual void request_exit(int code) = 0;

    // Whether the caller runs on the shell's event loop.
    virtual bool on_event_loop() const { return true; }
    // Runs `work` later on the event loop, without waiting for it; false, and
    // `work` dropped, once the loop has ended. A handle without a loop of its
    // own runs it at once.
    virtual bool post(std::function<void()> work) {
        work();
        return true;
    }

protected:
    [[noreturn]] static void broken_invariant(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

private:
    rt::Runtime& runtime_;
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace qm::app
