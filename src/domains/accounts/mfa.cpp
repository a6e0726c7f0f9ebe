/*
 * Creates TOTP secrets, checks codes against them and encrypts them for storage. Enrolment
 * generates a base32 secret and seals it with the key from storage_key; a check goes through
 * open_stored_secret to matching_step, which compares the code with hotp values around the current
 * time. The sealed form is "v1:" followed by base64 of nonce, ciphertext and tag. No state is held
 * here: matching_step reports which step matched, and the caller must record it to refuse a
 * replay.
 */
#include "domains/accounts/mfa.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "domains/accounts/password.hpp"
#include "common/crypto.hpp"
#include "config/config.hpp"

namespace davrel::auth::mfa {
namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Neither '1' nor ':' is in the base32 alphabet, so a plain secret cannot be mistaken for a sealed
// one.
constexpr std::string_view kSealedPrefix = "v1:";
// Twelve bytes is the default GCM nonce length in OpenSSL, so the init calls below set no length;
// another size would need that.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Takes both letter cases. Anything else gives -1, including '=', so padded base32 does not
// decode.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

std::string_view as_text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Standard base64 with padding for the sealed form; decoding also takes it
// without padding.
std::string base64_padded(std::string_view bytes) {
  std::string out = password::b64_encode(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}
// Strips at most two '=' and only when the length is a multiple of four: "QQ==" is decoded as
// "QQ".
std::optional<std::string> base64_any(std::string_view text) {
  if (text.size() % 4 == 0) {
    if (text.ends_with("==")) text.remove_suffix(2);
    else if (text.ends_with("=")) text.remove_suffix(1);
  }
  return password::b64_decode(text);
}

// Gives nullopt for an odd length or a character that is not a hexadecimal digit. "4a" becomes 4 *
// 16 + 10 = 74.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Writes no padding characters. The byte 0xFF gives 11111 and then 111 filled up to 11100, the
// values 31 and 28, hence "74".
std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits are shifted out at the top and never cleared. That is harmless, since at most 4
    // waiting bits plus 8 new ones are still needed.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

// The reverse of base32_encode: "74" gathers 10 bits, 1020, and 1020 >> 2 gives back 255. Bits
// left after the last whole byte are dropped without a check, and empty text decodes to an empty
// string.
std::optional<std::string> base32_decode(std::string_view text) {
  // Lengths that no whole number of bytes encodes to.
  size_t rem = text.size() % 8;
  // These remainders leave 5, 7 or 6 bits beyond the last whole byte, while the encoder fills in
  // at most 4.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Works on bytes, so a character of several UTF-8 bytes becomes several escapes; '@' becomes
// "%40".
std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would index outside digits below.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

// The ':' between issuer and account is the label's separator and stays unescaped. The secret goes
// in as it is, since base32 text needs no escaping.
std::string key_uri(std::string_view secret_base32, std::string_view account_name) {
  std::string uri = "otpauth://totp/";
  uri += percent_encode(kIssuer);
  uri += ':';
  uri += percent_encode(account_name);
  uri += "?secret=";
  uri += secret_base32;
  uri += "&issuer=";
  uri += percent_encode(kIssuer);
  return uri;
}

std::string hotp(std::string_view key, uint64_t counter) {
  char msg[8];
  // Fills from the last byte back: HOTP hashes the counter in big-endian order on any machine.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xFF);
    counter >>= 8;
  }
  auto mac = crypto::hmac_sha1(key, {msg, sizeof msg});
  // Dynamic truncation (RFC 4226 §5.3).
  size_t off = mac[19] & 0x0F;
  // The offset is at most 15, so the four bytes end at index 18 at the latest, within the 20-byte
  // MAC. Masking the top bit keeps the number to 31 bits.
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  uint32_t value = bin % 1000000;
  std::string out(6, '0');
  // Filled from the right so that leading zeros stay: 42 becomes "000042".
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out;
}

Result<TotpSecret, std::string> generate_totp_secret(std::string_view account_name) {
  // A colon in the name would be ambiguous with the one that separates issuer and account in the
  // URI.
  if (account_name.find(':') != std::string_view::npos)
    return unexpected(std::string("the account name must not contain ':'"));
  std::array<uint8_t, kSecretBytes> raw{};
  crypto::random_bytes(raw.data(), raw.size());
  std::string secret = base32_encode(as_text(raw.data(), raw.size()));
  // OPENSSL_cleanse is used because a plain memset before the end of a buffer's life may be
  // optimized away.
  OPENSSL_cleanse(raw.data(), raw.size());
  std::string uri = key_uri(secret, account_name);
  return TotpSecret{std::move(secret), std::move(uri)};
}

// An error means that the secret or the clock is unusable; a wrong code is a success holding
// nullopt. Callers must tell the two apart.
Result<std::optional<uint64_t>, std::string> matching_step(std::string_view secret_base32, std::string_view code,
                                                           std::optional<int64_t> now_unix) {
  auto key = base32_decode(secret_base32);
  if (!key) return unexpected(std::string("the stored secret is not base32"));
  if (key->size() < kMinSecretBytes) {
    OPENSSL_cleanse(key->data(), key->size());
    return unexpected(std::string("the stored secret is shorter than 128 bits"));
  }
  int64_t now = now_unix ? *now_unix
                         : std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The step counter is unsigned, so a negative time could wrap to a huge step.
  if (now < 0) {
    OPENSSL_cleanse(key->data(), key->size());
    return unexpected(std::string("the system clock is set before 1970"));
  }
  uint64_t t = static_cast<uint64_t>(now / kStepSeconds);
  std::optional<uint64_t> matched;
  // Every candidate is computed and compared, so the time taken does not
  // tell which step matched.
  for (uint64_t c : {t - 1, t, t + 1}) {
    if (c == UINT64_MAX) continue;  // T - 1 at the epoch
    // Accepts one step either side of the current one, for clock drift and slow typing. Should a
    // code fit more than one step, the latest is kept.
    if (crypto::constant_time_equal(hotp(*key, c), code)) matched = c;
  }
  OPENSSL_cleanse(key->data(), key->size());
  return matched;
}

// Text of 64 characters is tried as hexadecimal first and then as base64, but 64 base64 characters
// hold more than 32 bytes, so the size check still refuses them.
Result<Key, std::string> parse_key(std::string_view text) {
  std::optional<std::string> raw;
  if (text.size() == 64) raw = hex_decode(text);
  if (!raw) raw = base64_any(text);
  if (!raw || raw->size() != 32)
    return unexpected(std::string("MFA_ENCRYPTION_KEY must be 32 bytes written as 64 hexadecimal digits or base64"));
  Key k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return k;
}

// Reads the source at each call and wipes the text once parsed. mfa_setup calls this first, so a
// missing or malformed key ends enrolment before a code is counted or a secret written.
Result<Key, std::string> storage_key(const config::SecretSource& key_text) {
  auto text = key_text.get();
  if (!text)
    return unexpected(std::string("MFA_ENCRYPTION_KEY is not set, so second-factor secrets cannot be stored"));
  auto k = parse_key(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return k;
}

Result<std::string, std::string> seal_secret(std::string_view secret_base32, const Key& key) {
  std::array<uint8_t, kNonceBytes> nonce{};
  // A fresh nonce for each sealing: repeating one under the same key would break GCM's secrecy and
  // integrity. It also makes two sealings of one secret differ.
  crypto::random_bytes(nonce.data(), nonce.size());
  // GCM ciphertext is as long as its input: a 32-character secret takes 12 + 32 + 16 = 60 bytes,
  // which is 80 base64 characters after the prefix.
  std::string sealed(kNonceBytes + secret_base32.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<uint8_t*>(sealed.data());
  std::copy(nonce.begin(), nonce.end(), out);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: the tag can be read only after the final call. In GCM the update call
  // already writes the whole ciphertext and the final call adds no bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &len, reinterpret_cast<const uint8_t*>(secret_base32.data()),
                        static_cast<int>(secret_base32.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + secret_base32.size()) != 1)
    return unexpected(std::string("AES-256-GCM encryption failed"));
  return std::string(kSealedPrefix) + base64_padded(sealed);
}

Result<std::string, std::string> open_secret(std::string_view stored, const std::optional<Key>& key) {
  // A value without the prefix is taken as a plain secret and returned unchanged, with no key
  // needed.
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  if (!key) return unexpected(std::string("the stored secret is sealed and no MFA_ENCRYPTION_KEY is usable"));
  auto raw = base64_any(stored.substr(kSealedPrefix.size()));
  // Without the minimum of 28 bytes, the subtraction for n below would wrap around.
  if (!raw || raw->size() < kNonceBytes + kTagBytes)
    return unexpected(std::string("the stored secret is not a sealed value"));
  const auto* in = reinterpret_cast<const uint8_t*>(raw->data());
  size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  std::array<uint8_t, kTagBytes> tag{};
  std::copy(in + kNonceBytes + n, in + raw->size(), tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The final call is what compares the tag, so the tag has to be set before it. Until it
  // succeeds, the bytes in plain are unauthenticated.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, in + kNonceBytes,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    // Decryption may already have written text here before the tag failed, so it is wiped and not
    // returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return unexpected(std::string("the stored secret does not open with MFA_ENCRYPTION_KEY (wrong key or altered)"));
  }
  return plain;
}

Result<std::string, std::string> open_stored_secret(std::string_view stored, const config::SecretSource& key_text) {
  std::optional<Key> key;
  // The key is read only for a sealed value, so a plain one opens even while MFA_ENCRYPTION_KEY is
  // unset.
  if (stored.starts_with("v1:")) {
    auto k = storage_key(key_text);
    if (!k) return unexpected(std::move(k).error());
    key = *k;
  }
  return open_secret(stored, key);
}

}  // namespace davrel::auth::mfa
