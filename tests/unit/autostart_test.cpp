/*
 * Tests the desktop entry that starts the program at sign-in. sources builds an entry::Sources
 * from a fixed environment map and executable path, so path rules, escaping of the Exec value, the
 * exact file content and turning the entry on and off can be checked without the real environment.
 * On and off run inside a TempDir reached through XDG_CONFIG_HOME, including a planted link and
 * the failure paths.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/autostart.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/fs_read.hpp"

namespace {

namespace entry = qm::app::autostart::desktop_entry;
using qmtest::TempDir;
namespace fs = std::filesystem;

// env is captured by value, so the Sources outlives the map argument. A missing name gives
// nullopt, which the path rules treat differently from an empty value.
entry::Sources sources(std::map<std::string, std::string> env, fs::path exe = "/usr/bin/quillmarrow") {
    entry::Sources s;
    s.env = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    s.own_exe = [exe]() -> qm::Result<fs::path> { return exe; };
    return s;
}

// An empty XDG_CONFIG_HOME falls back to HOME/.config, an empty HOME gives a relative path, and
// without HOME there is no path even when XDG_CONFIG_HOME is present but empty.
TEST(SignInEntry, PathRules) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* want;  // nullptr: none
    } cases[] = {
        {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}}, "/x/autostart/quillmarrow.desktop"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/quillmarrow.desktop"},
        {{{"HOME", "/home/u"}}, "/home/u/.config/autostart/quillmarrow.desktop"},
        {{{"HOME", ""}}, ".config/autostart/quillmarrow.desktop"},
        {{{"XDG_CONFIG_HOME", ""}}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        auto p = entry::entry_path(sources(c.env));
        if (c.want) {
            ASSERT_TRUE(p) << c.want;
            EXPECT_EQ(p->string(), c.want);
        } else {
            // The message is evaluated only when p holds a value.
            EXPECT_FALSE(p) << p->string();
        }
    }
}

// Spaces, single quotes and valid UTF-8 pass unchanged; dollar, backtick, double quote and
// backslash get a backslash; a percent sign is doubled; the invalid byte 0xFF becomes the UTF-8
// replacement character.
TEST(SignInEntry, ExecPathEscaping) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/opt/a b/quillmarrow", "/opt/a b/quillmarrow"},
        {"/o/$HOME/`x`", "/o/\\$HOME/\\`x\\`"},
        {"/o/\"q\"\\b", "/o/\\\"q\\\"\\\\b"},
        {"/o/100%/%u", "/o/100%%/%%u"},
        {"/o/'it'/\xC3\xA9", "/o/'it'/\xC3\xA9"},
        {"/o/\xFF", "/o/\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry::escape_exec_path(c.in), c.out) << c.in;
}

// The path is quoted inside Exec and followed by --autostart; the content ends with a newline.
TEST(SignInEntry, EightLines) {
    EXPECT_EQ(entry::content("/opt/a b/quillmarrow"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=QuillMarrow\n"
              "Comment=Starts QuillMarrow when you sign in.\n"
              "Exec=\"/opt/a b/quillmarrow\" --autostart\n"
              "Icon=quillmarrow\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// The steps depend on each other in order: off at first, on creates the folders, on again
// rewrites, off removes, off again still succeeds.
TEST(SignInEntry, TurningOnAndOff) {
    TempDir dir;
    auto src = sources({{"XDG_CONFIG_HOME", (dir / "cfg").string()}}, "/usr/bin/quillmarrow");
    auto file = dir / "cfg/autostart/quillmarrow.desktop";
    EXPECT_FALSE(entry::is_enabled(src));

    ASSERT_TRUE(entry::set_enabled(true, src).ok());  // the folder is created
    EXPECT_TRUE(entry::is_enabled(src));
    EXPECT_EQ(qm::sys::linux::read_file(file).value_or(""), entry::content("/usr/bin/quillmarrow"));

    // Writing again replaces the content with the current executable.
    auto moved = sources({{"XDG_CONFIG_HOME", (dir / "cfg").string()}}, "/opt/$q/quillmarrow");
    ASSERT_TRUE(entry::set_enabled(true, moved).ok());
    EXPECT_EQ(qm::sys::linux::read_file(file).value_or(""), entry::content("/opt/$q/quillmarrow"));

    ASSERT_TRUE(entry::set_enabled(false, src).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(entry::set_enabled(false, src).ok());  // already gone
    EXPECT_FALSE(entry::is_enabled(src));

    // A link to an existing file counts; a dangling one does not.
    dir.write("target", "x");
    // is_enabled follows links: a link to an existing file counts as on, a dangling one as off.
    dir.symlink("cfg/autostart/quillmarrow.desktop", (dir / "target").string());
    EXPECT_TRUE(entry::is_enabled(src));
    fs::remove(dir / "target");
    EXPECT_FALSE(entry::is_enabled(src));
}

// A link planted at the entry's path (to a file the user can write, say)
// must not turn writing the entry into writing that file.
TEST(SignInEntry, APlantedLinkIsReplacedNotFollowed) {
    TempDir dir;
    auto src = sources({{"XDG_CONFIG_HOME", (dir / "cfg").string()}}, "/usr/bin/quillmarrow");
    auto file = dir / "cfg/autostart/quillmarrow.desktop";
    dir.write("elsewhere/profile", "keep me\n");
    dir.mkdir("cfg/autostart");
    dir.symlink("cfg/autostart/quillmarrow.desktop", (dir / "elsewhere/profile").string());

    ASSERT_TRUE(entry::set_enabled(true, src).ok());
    EXPECT_EQ(qm::sys::linux::read_file(dir / "elsewhere/profile").value_or(""), "keep me\n");
    // symlink_status does not follow links, so this checks that the path itself is now a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << "the link itself is replaced";
    EXPECT_EQ(qm::sys::linux::read_file(file).value_or(""), entry::content("/usr/bin/quillmarrow"));
    // No temporary file is left beside the entry after a successful write.
    EXPECT_FALSE(fs::exists(dir / "cfg/autostart/quillmarrow.desktop.tmp"));
}

// With neither HOME nor XDG_CONFIG_HOME both directions fail with the same Other error, and
// is_enabled is false.
TEST(SignInEntry, Failures) {
    for (bool on : {true, false}) {
        auto r = entry::set_enabled(on, sources({}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, qm::ErrorKind::Other);
        EXPECT_EQ(r.error().text, "could not find the home folder");
    }
    EXPECT_FALSE(entry::is_enabled(sources({})));

    TempDir dir;
    // The executable's path cannot be found: that error, and nothing written.
    auto src = sources({{"XDG_CONFIG_HOME", (dir / "cfg").string()}});
    // When the executable's path fails, nothing is created, not even the config folder.
    src.own_exe = []() -> qm::Result<fs::path> { return qm::Error::os(ENOENT); };
    auto r = entry::set_enabled(true, src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, qm::Error::os(ENOENT).text);
    EXPECT_FALSE(fs::exists(dir / "cfg"));

    // The folder cannot be created.
    dir.write("file", "x");
    // XDG_CONFIG_HOME names a regular file, so the autostart folder cannot be made beneath it.
    r = entry::set_enabled(true, sources({{"XDG_CONFIG_HOME", (dir / "file").string()}}));
    EXPECT_FALSE(r.ok());

    // Something that is not a file sits at the entry's path.
    dir.mkdir("cfg2/autostart/quillmarrow.desktop/x");
    auto folder = sources({{"XDG_CONFIG_HOME", (dir / "cfg2").string()}});
    r = entry::set_enabled(false, folder);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().os_code, 0);
    EXPECT_TRUE(fs::exists(dir / "cfg2/autostart/quillmarrow.desktop/x"));
    EXPECT_FALSE(entry::set_enabled(true, folder).ok());
}

}  // namespace
