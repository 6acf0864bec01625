// Feeds arbitrary first bytes of a flow to the site-name sniffer and the
// names it finds to the site key, checking the promises callers rely on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "engine/sniff.hpp"

#include "check.hpp"

namespace {

using namespace qm::engine::sniff;

// The key is a view of the end of the text it was cut from.
void check_key(std::string_view host) {
    std::string_view key = site_key(host);
    FUZZ_CHECK(key.size() <= host.size());
    FUZZ_CHECK(key.data() + key.size() == host.data() + host.size());
}

void check_tls(std::span<const uint8_t> data, const SniffResult& r) {
    if (data.size() <= 4) {
        FUZZ_CHECK(std::holds_alternative<NeedMore>(r));
        return;
    }
    HelloSni sni = client_hello_sni(data);
    if (auto* name = std::get_if<hello::Name>(&sni)) {
        FUZZ_CHECK(std::holds_alternative<Host>(r) && std::get<Host>(r).name == name->host);
    } else {
        FUZZ_CHECK(!std::holds_alternative<Host>(r));
    }
    // Nothing past the first record counts.
    size_t record_end = 5 + ((size_t{data[3]} << 8) | data[4]);
    if (data.size() > record_end) FUZZ_CHECK(sniff(data.first(record_end)) == r);
}

void check_http(std::string_view text, const SniffResult& r) {
    // Nothing past the end of a header block counts.
    size_t blank = text.find("\r\n\r\n");
    if (blank != std::string_view::npos && blank + 4 < text.size()) FUZZ_CHECK(sniff(text.substr(0, blank + 4)) == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::span<const uint8_t> data(bytes, size);
    std::string_view text(reinterpret_cast<const char*>(bytes), size);

    SniffResult r = sniff(data);
    if (auto* host = std::get_if<Host>(&r)) {
        FUZZ_CHECK(qm::utf8::valid(host->name));
        check_key(host->name);
    }
    if (size > 0 && bytes[0] == 22) check_tls(data, r);
    else check_http(text, r);

    check_key(text);
    if (qm::utf8::valid(text)) {
        FUZZ_CHECK(qm::utf8::valid(qm::unicode::to_lower_full(text)));
        std::string_view t = qm::unicode::trim_white_space(text);
        FUZZ_CHECK(t.data() >= text.data() && t.data() + t.size() <= text.data() + text.size());
    }
    return 0;
}
