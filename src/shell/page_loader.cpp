/*
 * Loads the shared page module on first use and makes page views through the maker function it
 * exports. make_page_view runs load_module only once per process, under call_once, and caches
 * either the maker or the error, so later calls reuse that result and never retry. load_module
 * tries each place from module_places in turn. An override from set_page_module_places replaces
 * those places entirely, so it must be set before the first page is made.
 */
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "shell/page_view.hpp"

namespace qm::shell {

namespace {

constexpr const char* kModuleName = "libquillmarrow_page.so";

// An empty optional means no override. An override holding an empty list makes load_module look
// nowhere, and it reports "no place".
std::optional<std::vector<std::filesystem::path>>& place_override() {
    static std::optional<std::vector<std::filesystem::path>> places;
    return places;
}

// Next to the executable, else where the build put it (for test binaries in
// another folder of the build tree).
std::vector<std::filesystem::path> module_places() {
    if (place_override()) return *place_override();
    std::vector<std::filesystem::path> places;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back(exe.parent_path() / kModuleName);
#ifdef QM_PAGE_MODULE_PATH
    places.push_back(QM_PAGE_MODULE_PATH);
#endif
    return places;
}

Result<PageMaker> load_module() {
    auto places = module_places();
    std::string looked;
    std::string errors;
    std::error_code ec;
    for (const auto& place : places) {
        looked += (looked.empty() ? "" : ", ") + place.string();
        // A missing file, or an error while checking for it, is skipped without a message. A "not
        // found in" error therefore means no candidate existed.
        if (!std::filesystem::exists(place, ec)) continue;
        // RTLD_NOW resolves every symbol at load time, so a broken module fails here rather than
        // at its first call.
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            errors += std::string("; ") + ::dlerror();
            continue;
        }
        // The handle is not closed, so the returned maker stays callable for the rest of the
        // process.
        if (auto* maker = reinterpret_cast<PageMaker>(::dlsym(module, kPageMaker))) return maker;
        errors += "; " + place.string() + " has no page maker";
    }
    // For example, if the first of two places is missing and the second lacks the maker, the text
    // ends "looked in A, B; B has no page maker".
    return Error(ErrorKind::NotFound, "loading the page module " + std::string(kModuleName) + " failed: " +
                                          (errors.empty() ? "not found in " + (looked.empty() ? "no place" : looked)
                                                          : "looked in " + looked + errors));
}

}  // namespace

void set_page_module_places(std::vector<std::filesystem::path> places) { place_override() = std::move(places); }

Result<std::unique_ptr<PageView>> make_page_view(const std::string& window_label, std::string_view url,
                                                 const PageSources& sources) {
    static std::once_flag once;
    static std::optional<Result<PageMaker>> maker;
    std::call_once(once, [] {
        maker.emplace(load_module());
        // The window stays hidden without its page; without this line the
        // user would see nothing happen and never learn why.
        if (!*maker) std::fprintf(stderr, "the popup cannot be shown: %s\n", maker->error().text.c_str());
    });
    if (!*maker) return maker->error();
    // The caller owns the new view. The maker only receives pointers to the caller's label and
    // sources.
    return std::unique_ptr<PageView>(maker->value()(&window_label, url, &sources));
}

}  // namespace qm::shell
