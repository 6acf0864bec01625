/*
 * Turns the manifest's JSON into a Manifest, reading only the keys the shell uses and keeping the
 * defaults for absent ones. parse_manifest reports any thrown type mismatch or missing required
 * field as an InvalidData error. manifest() parses the built-in document once, on first use, and
 * ends the process when it does not read.
 */
#include "shell/manifest.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/json.hpp"
#include "shell/embedded.hpp"

namespace qm::shell {

namespace {

// Takes an optional key of the given type; a wrong type is an error.
template <class T>
void take(const Json& obj, const char* key, T& into) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    // get<T> throws on a wrong type; parse_manifest catches that and turns it into its error.
    into = it->template get<T>();
}

WindowConfig read_window(const Json& j) {
    WindowConfig w;
    // Throws rather than returning an error, so one bad window fails the whole manifest through
    // the catch in parse_manifest.
    if (!j.is_object()) throw std::runtime_error("a window is not an object");
    take(j, "label", w.label);
    take(j, "url", w.url);
    take(j, "title", w.title);
    take(j, "width", w.width);
    take(j, "height", w.height);
    take(j, "resizable", w.resizable);
    take(j, "maximizable", w.maximizable);
    take(j, "minimizable", w.minimizable);
    take(j, "decorations", w.decorations);
    take(j, "transparent", w.transparent);
    take(j, "shadow", w.shadow);
    take(j, "alwaysOnTop", w.always_on_top);
    take(j, "skipTaskbar", w.skip_taskbar);
    take(j, "visible", w.visible);
    if (w.label.empty()) throw std::runtime_error("a window has no label");
    return w;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view json) {
    try {
        Json doc = Json::parse(json);
        if (!doc.is_object()) return Error(ErrorKind::InvalidData, "the manifest is not a JSON object");
        Manifest m;
        take(doc, "productName", m.product_name);
        take(doc, "version", m.version);
        take(doc, "identifier", m.identifier);
        if (auto it = doc.find("windows"); it != doc.end()) {
            for (const auto& w : *it) m.windows.push_back(read_window(w));
        }
        if (auto it = doc.find("security"); it != doc.end()) {
            // A csp of null counts as absent, leaving m.csp empty, instead of failing the string
            // conversion.
            if (auto csp = it->find("csp"); csp != it->end() && !csp->is_null()) m.csp = csp->get<std::string>();
        }
        if (auto it = doc.find("permissions"); it != doc.end()) {
            for (const auto& p : *it) {
                // at throws when either key is missing, so a permission without a command or a
                // windows list fails the whole document.
                m.permissions.push_back({p.at("command").get<std::string>(),
                                         p.at("windows").get<std::vector<std::string>>()});
            }
        }
        if (auto plugins = doc.find("plugins"); plugins != doc.end()) {
            if (auto up = plugins->find("updater"); up != plugins->end()) {
                take(*up, "endpoints", m.updater.endpoints);
                take(*up, "pubkey", m.updater.pubkey);
                take(*up, "requireSignedVersion", m.updater.require_signed_version);
            }
        }
        // Checked after all reading, so this error appears only when nothing threw earlier.
        if (m.product_name.empty() || m.version.empty() || m.identifier.empty()) {
            return Error(ErrorKind::InvalidData, "the manifest lacks the product's name, version or identifier");
        }
        return m;
    } catch (const std::exception& e) {
        return Error(ErrorKind::InvalidData, std::string("reading the manifest failed: ") + e.what());
    }
}

const Manifest& manifest() {
    // A function-local static: it is built on the first call, and every later call, including a
    // concurrent first one by C++ rules, shares that one value.
    static const Manifest built = [] {
        auto doc = manifest_document();
        auto parsed = parse_manifest(std::string_view(reinterpret_cast<const char*>(doc.data()), doc.size()));
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().text.c_str());
            std::abort();
        }
        return std::move(parsed).value();
    }();
    return built;
}

}  // namespace qm::shell
