// A fresh folder under the system's temporary folder, removed with its
// contents when the value goes away.
#pragma once

#include <filesystem>
#include <string>

namespace qmtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::string& rel, const std::string& content) const;
    // Creates a symbolic link (and its folder) pointing at target.
    void symlink(const std::string& rel, const std::string& target) const;
    void mkdir(const std::string& rel) const;

private:
    std::filesystem::path path_;
};

}  // namespace qmtest
