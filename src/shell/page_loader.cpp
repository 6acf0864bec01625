#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "shell/page_view.hpp"

namespace qm::shell {

namespace {

constexpr const char* kModuleName = "libquillmarrow_page.so";

// Next to the executable, else where the build put it (for test binaries in
// another folder of the build tree).
Result<PageMaker> load_module() {
    std::vector<std::filesystem::path> places;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back(exe.parent_path() / kModuleName);
#ifdef QM_PAGE_MODULE_PATH
    places.push_back(QM_PAGE_MODULE_PATH);
#endif
    std::string errors;
    for (const auto& place : places) {
        if (!std::filesystem::exists(place, ec)) continue;
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            errors += std::string("; ") + ::dlerror();
            continue;
        }
        if (auto* maker = reinterpret_cast<PageMaker>(::dlsym(module, kPageMaker))) return maker;
        errors += "; " + place.string() + " has no page maker";
    }
    return Error(ErrorKind::NotFound, "loading the page module " + std::string(kModuleName) + " failed" +
                                          (errors.empty() ? ": not found" : errors));
}

}  // namespace

Result<std::unique_ptr<PageView>> make_page_view(const std::string& window_label, std::string_view url,
                                                 const PageSources& sources) {
    static std::once_flag once;
    static std::optional<Result<PageMaker>> maker;
    std::call_once(once, [] { maker.emplace(load_module()); });
    if (!*maker) return maker->error();
    return std::unique_ptr<PageView>(maker->value()(&window_label, url, &sources));
}

}  // namespace qm::shell
