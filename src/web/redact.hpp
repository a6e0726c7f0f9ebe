#pragma once
// Secrets carried in a URL, kept out of log lines.
#include <string>
#include <string_view>
#include <vector>

namespace davrel::web {

inline constexpr std::string_view kRedacted = "[redacted]";

// What of a route's URL must not reach a log line: path parameters by name,
// query parameters by key (matched form-decoded, so "tok%65n" names
// "token"). A secret path parameter must follow a literal segment: that
// segment is what marks the secret in any target (see TargetSecrets).
struct Secrets {
  std::vector<std::string> path;
  std::vector<std::string> query;
};

// The secrets of a request target, told by its shape alone, so that a near
// miss of a route (a trailing slash, "//", an extra segment, dot segments,
// the absolute form, a path that no route matches, any method) hides them
// as well as a hit.
struct TargetSecrets {
  // Path segments whose following segment is a secret ("invites" for
  // "/api/v1/invites/{code}").
  std::vector<std::string> after_segment;
  // Query keys whose values are secrets, on every path.
  std::vector<std::string> query;
};

// `text` with the bytes outside the visible range %-escaped.
std::string loggable_text(std::string_view text);

// `target` as a log line may show it: the secrets of `secrets` become
// "[redacted]" and bytes outside the visible range are %-escaped.
//
// The path is read both as the router reads it (segments end at "/" only)
// and as a server or proxy might (segments end at "/" or at an encoded one,
// "%2F"), so that no reading puts a secret in place while the log shows it.
// In both, segments are compared percent-decoded, empty and "." segments
// are skipped, and ".." takes back the segment before it. A segment is a
// secret when, in either reading, it follows a marking segment (which
// covers the segment right after one as sent, empty and dot segments
// aside); it is hidden up to the next "/". So "invites/..%2FCODE", which
// the router takes as the code "..%2FCODE", is hidden though the "%2F"
// reading's ".." takes back "invites".
std::string loggable_target(std::string_view target, const TargetSecrets& secrets);

}  // namespace davrel::web
