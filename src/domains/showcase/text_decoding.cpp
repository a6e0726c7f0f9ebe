/*
 * Decodes page bytes to UTF-8 in two steps: choosing an encoding, then running the decoder for it.
 * decode_page looks for a byte-order mark first and otherwise takes the encoding from the
 * Content-Type header, passing its name to decode_as. Encoding names are the link between the
 * steps: the label table produces them, and decode_as compares them exactly, first with the
 * encodings handled here and then with the ICU table. A failure inside ICU falls back to a lossy
 * UTF-8 reading, so there is a result on every path.
 */
#include "domains/showcase/text_decoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/media_type.hpp"
#include "common/utf8.hpp"

namespace davrel::showcase {

namespace {

// One row of the lookup from a charset label to an encoding name. The label has to be written in
// lower case, because encoding_for_label lowers only its input and then compares exactly. The
// views point at string literals, so they stay valid for the whole run.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The Encoding Standard's label table.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter behind each legacy encoding of the standard.
constexpr std::pair<std::string_view, const char*> kIcuNames[] = {
    {"IBM866", "IBM866"},          {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},  {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},  {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},          {"macintosh", "macintosh"},     {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"}, {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "GB18030"},            {"gb18030", "GB18030"},         {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},          {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "Shift_JIS"},
    {"EUC-KR", "windows-949"},
};

using utf8::kReplacement;

// Reads two bytes at a time and keeps a high surrogate in `lead` until the next unit shows whether
// it has a partner. Unpaired surrogates become U+FFFD and decoding goes on behind them.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  std::optional<char16_t> lead;
  size_t i = 0;
  // Testing i + 1 keeps the second read in range; with an odd length the last byte is left for the
  // check after the loop.
  for (; i + 1 < in.size(); i += 2) {
    auto a = static_cast<std::uint8_t>(in[i]), b = static_cast<std::uint8_t>(in[i + 1]);
    char16_t unit = big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    if (lead) {
      char16_t l = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half of the pair carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        utf8::append(out, 0x10000 + ((static_cast<char32_t>(l) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The waiting lead had no partner and is replaced, but the current unit is not used up: it
      // goes on to the tests below. D83D 0041 therefore gives U+FFFD followed by "A", and a second
      // lead in a row becomes the new waiting one.
      out += kReplacement;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      utf8::append(out, unit);
    }
  }
  // Input cut off in the middle of a character adds a single U+FFFD, even when a lead is waiting
  // and an odd byte is left as well.
  if (lead || i < in.size()) out += kReplacement;
  return out;
}

// Only bytes 0x80 to 0x9F need the table; the others equal their code point. Byte 0x80 reads
// kHigh[0] and gives U+20AC, while 0xE9 gives U+00E9. The slots for 0x81, 0x8D, 0x8F, 0x90 and
// 0x9D hold the byte's own value, so no byte is refused.
std::string decode_windows_1252(std::string_view in) {
  static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto b = static_cast<std::uint8_t>(ch);
    utf8::append(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

// ASCII stays as it is, and the upper half moves into the private use area: 0x80 becomes U+F780
// and 0xFF becomes U+F7FF. Each byte thus keeps a distinct character.
std::string decode_user_defined(std::string_view in) {
  std::string out;
  for (char ch : in) {
    auto b = static_cast<std::uint8_t>(ch);
    utf8::append(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

// ICU substitutes what it cannot map with U+FFFD, never with its own
// substitution character.
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* status) {
  // Reasons after UCNV_IRREGULAR are reset, close and clone notices, which bring no input to
  // replace. For the others ICU calls in with an error already in `status`; it is cleared so that
  // conversion continues after the substitute instead of stopping there.
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  static const UChar kFffd[1] = {0xFFFD};
  ucnv_cbToUWriteUChars(args, kFffd, 1, 0, status);
}

// Goes through UTF-16: ICU converts the bytes to UChar units, and these are then written as UTF-8.
// If the converter cannot be opened or a conversion fails, the original bytes are read as lossy
// UTF-8 instead, so the caller gets text but no sign of the failure.
std::string decode_icu(const char* name, std::string_view in) {
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr closes the converter on every return path, the early ones included.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name, &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) return utf8::to_lossy(in);
  ucnv_setToUCallBack(conv.get(), &to_replacement, nullptr, nullptr, nullptr, &status);
  // A first guess that usually spares a second pass; the extra 16 keep the buffer from being empty
  // when the input is.
  std::vector<UChar> units(in.size() * 2 + 16);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), in.data(),
                            static_cast<int32_t>(in.size()), &status);
  // On overflow ICU still reports the full length in `n`, so the second pass gets a buffer that
  // fits, with one unit more for the terminator. ucnv_toUChars resets the converter at its start,
  // so the input can simply be given again from the beginning.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.resize(static_cast<size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), in.data(),
                      static_cast<int32_t>(in.size()), &status);
  }
  if (U_FAILURE(status)) return utf8::to_lossy(in);
  std::string out;
  int32_t len = 0;
  status = U_ZERO_ERROR;
  // A measuring call: without a destination it only sets `len` and reports an overflow, which is
  // why `status` is cleared before the real call. 0xFFFD stands in for unpaired surrogates among
  // the units.
  u_strToUTF8WithSub(nullptr, 0, &len, units.data(), n, 0xFFFD, nullptr, &status);
  out.resize(static_cast<size_t>(len));
  status = U_ZERO_ERROR;
  // The buffer has exactly `len` bytes and no room for a terminator. ICU reports that as a
  // warning, which U_FAILURE does not count as an error.
  u_strToUTF8WithSub(out.data(), len, &len, units.data(), n, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8::to_lossy(in);
  return out;
}

// Tab is accepted along with space to tilde. Bytes from 0x80 up fail whether char is signed or
// not: they are either negative or above 0x7E. An empty string passes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// A parameter value as sent, quotes and backslash escapes removed.
std::string unquote(std::string_view v) {
  // A value that does not open with a quote is a plain token and is returned unchanged, as is a
  // lone quote.
  if (v.size() < 2 || v.front() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    // The first unescaped quote ends the value and whatever follows it is dropped. If there is
    // none, the value runs to the end of the input.
    if (v[i] == '"') break;
    // Skips the backslash and keeps the character behind it, so an escaped quote does not end the
    // value. A backslash in last place has nothing to escape and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

// The view returned points into the static table, not into `label`, so it may outlive the
// argument. For example, " Latin1 " is trimmed and lowered to "latin1" and gives "windows-1252".
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && blank(label.front())) label.remove_prefix(1);
  while (!label.empty() && blank(label.back())) label.remove_suffix(1);
  // Only A to Z are lowered, by hand, so the result does not depend on the locale and other bytes
  // stay as they are.
  std::string lower(label);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& l : kLabels)
    if (l.label == lower) return l.encoding;
  return std::nullopt;
}

std::string_view encoding_from_content_type(const std::optional<std::string>& content_type) {
  constexpr std::string_view kDefault = "UTF-8";
  if (!content_type || !visible_ascii(*content_type)) return kDefault;
  auto mt = parse_media_type(*content_type);
  if (!mt) return kDefault;
  for (const auto& [name, value] : mt->params) {
    if (name != "charset") continue;
    // The first charset parameter decides. If its label is unknown the answer is UTF-8, and a
    // later charset is not tried.
    return encoding_for_label(unquote(value)).value_or(kDefault);
  }
  return kDefault;
}

// The names are matched with exact case, so pass what encoding_for_label returned rather than a
// raw label: "utf-16le" would match nothing and be read as UTF-8.
std::string decode_as(std::string_view encoding, std::string_view bytes) {
  if (encoding == "UTF-8") return utf8::to_lossy(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // The content is not decoded at all: input of any length above zero becomes one U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  // The table may name a different converter than the encoding: "GBK" is decoded by GB18030 and
  // "EUC-KR" by windows-949.
  for (const auto& [name, icu] : kIcuNames)
    if (name == encoding) return decode_icu(icu, bytes);
  return utf8::to_lossy(bytes);
}

std::string decode_page(std::string_view bytes, const std::optional<std::string>& content_type) {
  // The marks are tested before the header is looked at, so they win over it: EF BB BF 41 gives
  // "A" even under charset=latin1. Each branch cuts off its own mark, three bytes here and two for
  // UTF-16, which would otherwise show up as U+FEFF in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::to_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  return decode_as(encoding_from_content_type(content_type), bytes);
}

}  // namespace davrel::showcase
