#include "protocol/http/basic_auth.hpp"

#include "protocol/text.hpp"

namespace corvane::protocol::http {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // What was decoded before a defect may be part of a secret: wiped.
  auto fail = [&out]() -> std::optional<std::string> {
    core::wipe_string(out);
    return std::nullopt;
  };
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[g + k];
      if (c == '=') {
        // Padding only closes the last group, at its end, at most twice.
        if (!last || k < 2) return fail();
        ++pad;
        s[k] = 0;
      } else {
        if (pad > 0) return fail();
        s[k] = sextet(c);
        if (s[k] < 0) return fail();
      }
    }
    unsigned v = static_cast<unsigned>(s[0] << 18 | s[1] << 12 | s[2] << 6 | s[3]);
    if (pad == 2 && (s[1] & 0x0F) != 0) return fail();
    if (pad == 1 && (s[2] & 0x03) != 0) return fail();
    out += static_cast<char>(v >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<BasicCredentials> decode_basic_credentials(std::string_view header_value) {
  auto value = trim(header_value);
  if (!value.starts_with("Basic ")) return std::nullopt;
  auto token = trim(value.substr(6));
  auto decoded = base64_decode_strict(token);
  if (!decoded) return std::nullopt;
  core::WipeOnExit wipe(*decoded);
  if (!is_valid_utf8(*decoded)) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  BasicCredentials out;
  out.username = decoded->substr(0, colon);
  out.password = core::SecretString(decoded->substr(colon + 1));
  return out;
}

}  // namespace corvane::protocol::http
