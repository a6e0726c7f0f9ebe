#pragma once
// Turning a fetched page's bytes into UTF-8 text the way browsers do: the
// charset label of the Content-Type header looked up in the WHATWG Encoding
// Standard's label table, a byte-order mark overriding it, and malformed
// sequences becoming U+FFFD (decoding never fails). UTF-8, UTF-16 and
// windows-1252 are decoded here; the other legacy encodings through ICU.
#include <optional>
#include <string>
#include <string_view>

namespace davrel::showcase {

// The encoding's name as the standard spells it ("UTF-8", "windows-1252",
// "Shift_JIS"), or none for a label it does not define. Blanks around the
// label are ignored and letters compared case-insensitively.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The encoding a Content-Type header names: its `charset` parameter's
// encoding, or UTF-8 when the header is absent, not visible ASCII, not a
// media type, without `charset`, or naming an unknown label.
std::string_view encoding_from_content_type(const std::optional<std::string>& content_type);

// Decodes `bytes` (a byte-order mark first selects UTF-8, UTF-16LE or
// UTF-16BE and is removed) into UTF-8.
std::string decode_page(std::string_view bytes, const std::optional<std::string>& content_type);

// Decodes bytes in the named encoding (a name encoding_for_label gives).
std::string decode_as(std::string_view encoding, std::string_view bytes);

}  // namespace davrel::showcase
