/*
 * Serves the embedded page files to WebKit from memory. register_page_scheme installs serve as the
 * scheme's handler and hands it a heap Table that WebKit deletes with the context. serve checks
 * each request's origin, method and path, unpacks the matching file, and answers with its bytes
 * and fixed headers, or finishes the request with a not-found error.
 */
#include "shell/page/scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/bridge_protocol.hpp"

namespace qm::shell {

namespace {

struct Table {
    std::span<const EmbeddedFile> files;
};

void refuse(WebKitURISchemeRequest* request, const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& table = *static_cast<Table*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request whose URI is not on the page's own origin is refused before any lookup, whatever
    // its path.
    if (!uri || !bridge::is_own_page(uri) || !path) return refuse(request, "not part of the page");
    // A request with no method is let through; any method other than GET is refused.
    if (method && std::string_view(method) != "GET") return refuse(request, "only GET is served");

    const EmbeddedFile* file = find_file(table.files, path);
    if (!file) return refuse(request, std::string("no such file: ") + path);
    auto bytes = unpack(*file);
    if (!bytes) return refuse(request, bytes.error().text);

    // The unpacked bytes move into a heap string that the GBytes frees when its last reference
    // goes, so the body stays valid for as long as the stream is read.
    auto* owned = new std::string(std::move(bytes).value());
    GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    std::string type(mime_type(file->path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Once a response carries headers of its own, the content type must be
    // among them too: with nosniff and no Content-Type the stylesheet loads
    // with no rules and nothing reports it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(owned->size()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the references this function made; the memory stream keeps its own reference
    // to the bytes.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files) {
    std::string scheme(bridge::kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, new Table{files},
                                           [](gpointer p) { delete static_cast<Table*>(p); });
    auto* security = webkit_web_context_get_security_manager(context);
    // Marking the scheme secure lets pages served from it count as a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace qm::shell
