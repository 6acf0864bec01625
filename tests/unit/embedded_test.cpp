// The page files built into the executable: each unpacks to its recorded
// size, index.html names only files that are there, and each is served
// with the right type.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "shell/embedded.hpp"

namespace {

// Every embedded file must be brotli-compressed, have an absolute path, and unpack to exactly its
// recorded size.
TEST(EmbeddedPage, EveryFileUnpacksToItsRecordedSize) {
    auto files = qm::shell::page_files();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        EXPECT_TRUE(file.brotli) << file.path;
        EXPECT_TRUE(file.path.starts_with("/")) << file.path;
        auto bytes = qm::shell::unpack(file);
        ASSERT_TRUE(bytes) << bytes.error().text;
        EXPECT_EQ(bytes->size(), file.size) << file.path;
    }
}

TEST(EmbeddedPage, IndexNamesOnlyEmbeddedFilesAndHoldsOneScriptOneStylesheetAndTheLogo) {
    auto files = qm::shell::page_files();
    const auto* index = qm::shell::find_file(files, "/index.html");
    ASSERT_NE(index, nullptr);
    auto html = qm::shell::unpack(*index);
    ASSERT_TRUE(html);
    // Group 2 captures each src or href value, which must match an embedded path exactly.
    std::regex ref(R"re((src|href)="([^"]+)")re");
    int scripts = 0, sheets = 0, pngs = 0;
    for (std::sregex_iterator it(html->begin(), html->end(), ref), end; it != end; ++it) {
        std::string path = (*it)[2];
        EXPECT_NE(qm::shell::find_file(files, path), nullptr) << path << " is named by index.html but not embedded";
        // Each bool adds 0 or 1, so these count references by extension.
        scripts += path.ends_with(".js");
        sheets += path.ends_with(".css");
        pngs += path.ends_with(".png");
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(pngs, 1);
    EXPECT_NE(html->find(R"(<div id="root"></div>)"), std::string::npos);
    EXPECT_NE(html->find("<title>QuillMarrow</title>"), std::string::npos);
}

// Reads the PNG header: the signature spells "PNG" at bytes 1–3, and the IHDR width and height are
// big-endian at 16 and 20. Bit depth sits at 24 and colour type at 25, so 26 bytes are needed.
TEST(EmbeddedPage, TheLogoIsA64PixelRgbaPng) {
    for (const auto& file : qm::shell::page_files()) {
        if (!file.path.ends_with(".png")) continue;
        auto png = qm::shell::unpack(file);
        ASSERT_TRUE(png);
        ASSERT_GE(png->size(), 26u);
        auto be32 = [&](size_t at) {
            // Each byte goes through uint8_t first so a negative char is not sign-extended into
            // the high bits.
            return (uint32_t(uint8_t((*png)[at])) << 24) | (uint32_t(uint8_t((*png)[at + 1])) << 16) |
                   (uint32_t(uint8_t((*png)[at + 2])) << 8) | uint32_t(uint8_t((*png)[at + 3]));
        };
        EXPECT_EQ(png->substr(1, 3), "PNG");
        EXPECT_EQ(be32(16), 64u);
        EXPECT_EQ(be32(20), 64u);
        EXPECT_EQ((*png)[24], 8);  // bit depth
        EXPECT_EQ((*png)[25], 6);  // RGBA
    }
}

// Being one byte short of the recorded size, or cut in half, both fail. Lookups need the exact
// path, with its leading slash.
TEST(EmbeddedPage, ADamagedStreamIsAnErrorNotAShortFile) {
    const auto* index = qm::shell::find_file(qm::shell::page_files(), "/index.html");
    ASSERT_NE(index, nullptr);
    auto wrong_size = *index;
    wrong_size.size -= 1;
    EXPECT_FALSE(qm::shell::unpack(wrong_size));
    auto cut = *index;
    cut.stored = cut.stored.first(cut.stored.size() / 2);
    EXPECT_FALSE(qm::shell::unpack(cut));
    EXPECT_EQ(qm::shell::find_file(qm::shell::page_files(), "/index.htm"), nullptr);
    EXPECT_EQ(qm::shell::find_file(qm::shell::page_files(), "index.html"), nullptr);
}

// Only the last segment's final extension counts, in any case. "/dir.js/file" has none, and "gz"
// is not a known type.
TEST(EmbeddedPage, TypesByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-DP4kT_y2.js", "text/javascript; charset=utf-8"},
        {"/assets/index-CJdHStT5.css", "text/css; charset=utf-8"},
        {"/assets/northpine-crafts-JdA2kCWI.png", "image/png"},
        {"/assets/LOGO.PNG", "image/png"},
        {"/a.svg", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::shell::mime_type(c.path), c.type) << c.path;
}

}  // namespace
