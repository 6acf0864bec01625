// The real executable in desktop mode, inside a client namespace of the test
// network, with an X server, a session bus and a stand-in tray host of its
// own: the popup shows, the page's switch turns the system on and traffic
// flows through the adapter, a second start hands over to the first and ends
// with 0, the tray's Quit ends it with 0 and leaves no adapter and no route,
// and a start at sign-in stays hidden, without any web process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/popup_window.hpp"
#include "app/state.hpp"
#include "gui/gui.hpp"
#include "gui/tray_host.hpp"
#include "rig/rig.hpp"
#include "run/invoke.hpp"
#include "support/child.hpp"
#include "support/desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qm::Json;
namespace fs = std::filesystem;
using qmtest::gui::pump_for;
using qmtest::gui::pump_until;
using qmtest::gui::sh;

TEST(DesktopNs, TheRealProgramInADesktopSession) {
    QM_REQUIRE_NETNS();
    qmtest::Rig rig;
    rig.start_servers();
    qmtest::TempDir home;
    auto result = rig.run_test(rig.client(), "DesktopNs.DISABLED_Inside",
                               {{"QM_DESKTOP_HOME", home.path().string()}});
    EXPECT_EQ(result.status, 0) << result.out << "\n--- program output ---\n"
                                << [&] {
                                       std::ifstream log(home.path() / "program.log");
                                       return std::string(std::istreambuf_iterator<char>(log), {});
                                   }();
    // Whatever happened inside, nothing of the engine is left behind.
    EXPECT_NE(rig.in(rig.client(), "ip link show QuillMarrow").status, 0);
    EXPECT_EQ(rig.in(rig.client(), "ip route show 0.0.0.0/1").out, "");
    EXPECT_EQ(rig.in(rig.client(), "ip -6 route show ::/1").out, "");
    // Memory figures, for the README.
    std::ifstream figures(home.path() / "memory.txt");
    std::cout << std::string(std::istreambuf_iterator<char>(figures), {});
}

// Xvfb and a session bus for this test, stopped when it ends.
struct Session {
    std::unique_ptr<qmtest::Child> x;
    std::unique_ptr<qmtest::Child> bus;
    std::string display;
    std::string bus_address;

    explicit Session(const fs::path& dir) {
        auto display_file = dir / "display";
        auto bus_file = dir / "bus";
        x = std::make_unique<qmtest::Child>(
            std::vector<std::string>{"sh", "-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>" +
                                                     display_file.string()},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        bus = std::make_unique<qmtest::Child>(
            std::vector<std::string>{"sh", "-c", "exec dbus-daemon --session --nofork --print-address=3 3>" +
                                                     bus_file.string()},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        auto read_line = [](const fs::path& file) {
            for (int i = 0; i < 500; ++i) {
                std::ifstream in(file);
                std::string line;
                if (std::getline(in, line) && !line.empty()) return line;
                std::this_thread::sleep_for(20ms);
            }
            return std::string();
        };
        display = ":" + read_line(display_file);
        bus_address = read_line(bus_file);
    }
};

// The window of the program with this pid that is mapped, if any.
std::string visible_window(pid_t pid) {
    auto out = sh("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^QuillMarrow$' 2>/dev/null");
    return out.substr(0, out.find('\n'));
}

struct Geometry {
    int x = -1, y = -1, height = -1;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};
Geometry window_origin(const std::string& id) {
    auto text = sh("xwininfo -id " + id);
    auto number = [&](const std::string& key) {
        auto at = text.find(key);
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
    };
    return {number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Height:")};
}

// The popup's place once its page has rendered: the page reports its height
// when it has drawn its status, and the window is then resized and moved to
// its corner. Until then a click aimed at the page would land elsewhere.
// Settled means changed from the manifest's first height (or given 15 s to)
// and then still for a second and a half.
Geometry settled_origin(const std::string& id) {
    auto last = window_origin(id);
    for (int i = 0; i < 60 && last.height == 533; ++i) {
        pump_for(250ms);
        last = window_origin(id);
    }
    for (int same = 0, i = 0; same < 6 && i < 80; ++i) {
        pump_for(250ms);
        auto now = window_origin(id);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Where the page's master switch sits inside the popup (physical pixels from
// the window's corner): the same page shown in this process, over a state
// with scripted engines, measured and hidden again.
std::pair<int, int> measure_switch(const fs::path& dir) {
    static qm::rt::Runtime runtime(2);
    static qmtest::FakeEngines engines;
    qm::net::Links::Source source{[] {
                                      return qm::net::Discovered{{"eth0", qmtest::interface_info(2, "Wired")},
                                                                 {"wlan0", qmtest::interface_info(3, "Wireless")}};
                                  },
                                  [] { return std::optional<uint32_t>(2); }};
    auto state = std::make_shared<qm::app::AppState>(runtime.executor(), dir / "measure", false,
                                                     qm::app::StateSources{engines.starter(), source});
    qm::shell::ShellConfig config;
    config.manifest = &qm::shell::manifest();
    config.files = qm::shell::page_files();
    config.invoke = &qm::run::invoke_handler;
    auto built = qm::shell::GtkShell::build(runtime, std::move(config));
    if (!built) return {-1, -1};
    static auto shell = std::move(built).value();
    shell->manage(std::make_shared<qm::app::PopupState>());
    shell->manage(state);
    qm::app::popup::show(*shell);
    if (!qmtest::gui::wait_for_page(*shell)) return {-1, -1};
    auto box = qmtest::gui::run_js(*shell, R"(
        for (let i = 0; i < 100 && !document.querySelector('[role=switch]'); i++) {
          await new Promise((r) => setTimeout(r, 50));
        }
        const r = document.querySelector('[role=switch]').getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2, window.devicePixelRatio];)");
    qm::app::popup::hide(*shell);
    pump_for(200ms);
    double scale = box[2].get<double>();
    return {static_cast<int>(box[0].get<double>() * scale), static_cast<int>(box[1].get<double>() * scale)};
}

TEST(DesktopNs, DISABLED_Inside) {
    const char* home_env = std::getenv("QM_DESKTOP_HOME");
    ASSERT_NE(home_env, nullptr);
    fs::path home = home_env;
    fs::path runtime_dir = home / "run";
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);

    Session session(home);
    ASSERT_NE(session.display, ":");
    ASSERT_FALSE(session.bus_address.empty());
    ::setenv("DISPLAY", session.display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "measure-run").c_str(), 1);
    fs::create_directories(home / "measure-run");

    qmtest::TrayHost host([](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return pump_until(done, limit);
    });
    ASSERT_TRUE(host.ready());
    auto [switch_x, switch_y] = measure_switch(home);
    ASSERT_GE(switch_x, 0);

    std::map<std::string, std::string> env = {
        {"DISPLAY", session.display},
        {"DBUS_SESSION_BUS_ADDRESS", session.bus_address},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime_dir.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"NO_AT_BRIDGE", "1"},
        {"PATH", std::getenv("PATH")},
    };
    auto log = (home / "program.log").string();
    auto start = [&](std::vector<std::string> args) {
        args.insert(args.begin(), QM_EXECUTABLE);
        return std::make_unique<qmtest::Child>(args, env, log);
    };
    std::ofstream memory(home / "memory.txt");

    // Without a display the shell cannot be built: status 101 and the text.
    {
        auto no_display = env;
        no_display["DISPLAY"] = ":999";
        auto failed_log = (home / "no-display.log").string();
        qmtest::Child failed({QM_EXECUTABLE}, no_display, failed_log);
        EXPECT_EQ(failed.wait(20s), 101);
        std::ifstream in(failed_log);
        std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(text.find("error while starting QuillMarrow: "), std::string::npos) << text;
    }

    // First start: the popup shows and the tray registers.
    auto first = start({});
    ASSERT_TRUE(host.wait_for_item(20s));
    std::string window;
    ASSERT_TRUE(pump_until([&] { return !(window = visible_window(first->pid())).empty(); }, 20s));
    EXPECT_TRUE(pump_until([&] { return host.menu()[1]["label"] == "Turn on"; }, 5s)) << host.menu();

    // A real click on the page's switch turns on, from the page.
    auto origin = settled_origin(window);
    sh("xdotool mousemove " + std::to_string(origin.x + switch_x) + " " + std::to_string(origin.y + switch_y) +
       " click 1");
    ASSERT_TRUE(pump_until([] { return sh("ip route show 0.0.0.0/1").find("dev QuillMarrow") != std::string::npos; },
                           20s));
    ASSERT_TRUE(pump_until([&] { return host.menu()[1]["label"] == "Turn off"; }, 5s));
    // Traffic to the stand-in internet goes through the adapter.
    EXPECT_NE(sh("ip route get 203.0.113.10").find("dev QuillMarrow"), std::string::npos);
    auto answer = sh("python3 -c \"import socket; s = socket.create_connection(('203.0.113.10', 443), 5); "
                     "print(s.recv(100).decode().strip())\"");
    EXPECT_TRUE(answer.starts_with("192.168.")) << answer;
    pump_for(2s);
    memory << "shown once, on: " << qmtest::resident_kib_with_descendants(first->pid()) / 1024 << " MB (";
    for (const auto& name : qmtest::descendant_names(first->pid())) memory << name << " ";
    memory << ")\n";

    // Escape hides the popup; a second start shows it again and ends with 0.
    sh("xdotool key --window " + window + " Escape");
    ASSERT_TRUE(pump_until([&] { return visible_window(first->pid()).empty(); }, 10s));
    auto second = start({});
    EXPECT_EQ(second->wait(20s), 0);
    EXPECT_TRUE(pump_until([&] { return !visible_window(first->pid()).empty(); }, 10s));

    // Quit from the tray: turned off, exit status 0, nothing left.
    ASSERT_TRUE(host.click("Quit"));
    EXPECT_EQ(first->wait(20s), 0);
    EXPECT_EQ(sh("ip route show 0.0.0.0/1"), "");
    EXPECT_NE(sh("ip link show QuillMarrow 2>&1").find("does not exist"), std::string::npos);
    host.forget_items();

    // A start at sign-in: the tray comes up, the popup stays hidden and no
    // web process is started. `on` was saved, so it turns on again.
    auto autostart = start({"--autostart"});
    ASSERT_TRUE(host.wait_for_item(20s));
    pump_for(3s);
    EXPECT_TRUE(visible_window(autostart->pid()).empty());
    auto names = qmtest::descendant_names(autostart->pid());
    for (const auto& name : names) EXPECT_EQ(name.find("WebKit"), std::string::npos) << name;
    memory << "autostart, never shown: " << qmtest::resident_kib_with_descendants(autostart->pid()) / 1024
           << " MB (" << names.size() << " child processes)\n";
    ASSERT_TRUE(pump_until([&] { return host.menu()[1]["label"] == "Turn off"; }, 10s));
    ASSERT_TRUE(host.click("Quit"));
    EXPECT_EQ(autostart->wait(20s), 0);
    EXPECT_EQ(sh("ip route show 0.0.0.0/1"), "");
    host.forget_items();

    // Another session's desktop start (runtime and configuration folders of
    // its own, so the lock does not see it) while a headless instance runs
    // here: the tray comes up, the system stays off, and the running
    // instance's routes stay as they are.
    fs::create_directories(home / "headless-run");
    auto headless_env = env;
    headless_env["XDG_RUNTIME_DIR"] = (home / "headless-run").string();
    qmtest::Child headless({QM_EXECUTABLE, "--headless", "--config", (home / "headless-config").string()},
                           headless_env, (home / "headless.log").string());
    ASSERT_TRUE(pump_until([] { return sh("ip route show 0.0.0.0/1").find("dev QuillMarrow") != std::string::npos; },
                           20s));
    const auto routes = sh("ip route; ip -6 route");
    fs::create_directories(home / "other-run");
    fs::permissions(home / "other-run", fs::perms::owner_all);
    auto other_env = env;
    other_env["XDG_RUNTIME_DIR"] = (home / "other-run").string();
    other_env["XDG_CONFIG_HOME"] = (home / "other-config").string();
    qmtest::Child other({QM_EXECUTABLE, "--autostart", "--turn-on"}, other_env, (home / "other.log").string());
    // The tray is made after the start-up clean-up.
    ASSERT_TRUE(host.wait_for_item(20s));
    pump_for(2s);
    EXPECT_EQ(host.menu()[1]["label"], "Turn on");
    EXPECT_EQ(sh("ip route; ip -6 route"), routes);
    ASSERT_TRUE(host.click("Quit"));
    EXPECT_EQ(other.wait(20s), 0);
    EXPECT_EQ(sh("ip route; ip -6 route"), routes);
    ::kill(headless.pid(), SIGTERM);
    EXPECT_EQ(headless.wait(20s), 0);
    EXPECT_EQ(sh("ip route show 0.0.0.0/1"), "");
}

}  // namespace
