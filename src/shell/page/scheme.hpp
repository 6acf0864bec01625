// Serving the embedded page files to the web view from memory, under the
// page's own URI scheme. Only the files of the table are served; any other
// path, host or method is refused.
#pragma once

#include <span>

#include "shell/embedded.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qm::shell {

// Registers the scheme on the context (also as secure and CORS-enabled, so
// the page's module script with `crossorigin` loads). The table must outlive
// the context.
void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files);

}  // namespace qm::shell
