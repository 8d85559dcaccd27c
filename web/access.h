#pragma once
// Who may use the server. A page of another site, opened in the operator's
// own browser, can reach 127.0.0.1 or the LAN address as easily as the page
// of this program: the browser tells the two apart only by the Origin header
// of the WebSocket upgrade, and a name that its owner re-points at this
// machine (DNS rebinding) only by the Host header. Clients that are no
// browser send no Origin and are let in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// The host part of a Host header value (lower case, without port, brackets
// or a final dot), or nothing when the value is malformed.
std::optional<std::string> host_of(std::string_view host_header);

// Whether a request with this Host header may be served: an IP literal,
// "localhost", or one of `names` (this machine's names and the configured
// ones, compared without case). A request without Host (HTTP/1.0 tools) is
// no browser's and is served.
bool host_allowed(std::string_view host_header, const std::vector<std::string>& names);

// Whether a WebSocket upgrade with this Origin may go on: no Origin, or an
// origin whose host and port are those of the Host header (the page was
// served by this server under the same name).
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header);

// The names a machine called `machine` answers to: each as given, with
// ".local" (multicast DNS) added to the bare ones.
std::vector<std::string> machine_host_names(const std::vector<std::string>& machine);

// A header value made fit for one log line: at most `max` characters, bytes
// outside printable ASCII shown as '?'.
std::string loggable(std::string_view value, std::size_t max = 60);

}  // namespace varnel
