/*
 * Implements TempDir: the constructor creates a uniquely named folder with mkdtemp or throws, the
 * helpers create files, links and folders beneath it, and the destructor removes the whole tree.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace qmtest {

TempDir::TempDir() {
    auto tpl = (std::filesystem::temp_directory_path() / "qmtest-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tpl's own buffer, so tpl holds the created name afterwards.
    if (!::mkdtemp(tpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // Truncates an existing file; write errors are not reported.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

void TempDir::symlink(const std::string& rel, const std::string& target) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
}

void TempDir::mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ / rel); }

}  // namespace qmtest
