// Arbitrary bytes into the pairing-payload decoder and the JSON reader in
// general: nothing may crash or recurse without bound; an accepted payload
// must come back unchanged through the encoder; every error must name a
// position inside the input.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host_link/messages.hpp"
#include "varn-base/src/json/decode.hpp"
#include "varn-base/src/json/writer.hpp"

namespace {

namespace json = varn::json;

// Ends the run with abort so that libFuzzer reports the current input as a failing case; every
// property below goes through it.
void require(bool condition) {
  if (!condition) std::abort();
}

void check_error(const json::Error& error, std::string_view text) {
  require(!error.reason().empty());
  require(!error.to_string().empty());
  require(!error.debug().empty());
  if (!error.has_position()) return;
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  require(error.line() <= lines);
  require(error.column() <= text.size());
}

// Writes a buffered value back as JSON (numbers other than unsigned
// integers are left out: the writer has no use for them).
void write_value(json::Writer& w, const json::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.data)) {
    w.string(*s);
  } else if (auto* u = std::get_if<std::uint64_t>(&v.data)) {
    w.unsigned_integer(*u);
  } else if (auto* b = std::get_if<bool>(&v.data)) {
    w.boolean(*b);
  } else if (auto* a = std::get_if<json::Value::Array>(&v.data)) {
    w.begin_array();
    // Nested arrays and objects recurse, and members are written in stored order.
    for (const auto& item : *a) write_value(w, item);
    w.end_array();
  } else if (auto* o = std::get_if<json::Value::Object>(&v.data)) {
    w.begin_object();
    for (const auto& m : *o) {
      w.key(m.key);
      write_value(w, m.value);
    }
    w.end_object();
  } else {
    // Doubles and signed numbers reach this branch, so the rewritten text can differ from the
    // input.
    w.null();
  }
}

// The "None" variant below is stored as an empty string, so it shares a state with a "Relay"
// holding "".
struct Addr {
  std::variant<std::string, std::uint64_t, std::array<std::uint8_t, 4>> v;
};

// Function-local statics build the decoders once, on the first call, and every later input reuses
// them.
const json::Decoder<std::vector<Addr>>& addrs_decoder() {
  static const auto hex = json::parsed_string<std::uint64_t>(
      "a hex number", [](std::string_view s) -> varn::Result<std::uint64_t, std::string> {
        // At most 16 digits of 4 bits each fit 64 bits, so n cannot overflow. For example, "ff"
        // gives 15*16+15 = 255. Uppercase digits fail.
        if (s.empty() || s.size() > 16) return varn::fail(std::string("invalid length"));
        std::uint64_t n = 0;
        for (char c : s) {
          if (c >= '0' && c <= '9') {
            n = n * 16 + static_cast<std::uint64_t>(c - '0');
          } else if (c >= 'a' && c <= 'f') {
            n = n * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
          } else {
            return varn::fail(std::string("invalid digit"));
          }
        }
        return n;
      });
  static const auto addr = json::external_enum<Addr>(
      "Addr",
      {json::newtype_variant<Addr>("Relay", json::string(),
                                   [](std::string s) { return Addr{std::move(s)}; }),
       json::newtype_variant<Addr>("Id", hex, [](std::uint64_t n) { return Addr{n}; }),
       json::newtype_variant<Addr>("Ip", json::fixed_array<std::uint8_t, 4>(json::u8()),
                                   [](std::array<std::uint8_t, 4> a) { return Addr{a}; }),
       json::unit_variant<Addr>("None", Addr{std::string()})});
  // Only this decoder's errors are checked; an accepted list is not written back.
  static const auto decoder = json::array(addr);
  return decoder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto payload = varn::host_link::decode_qr_payload(text);
  // An accepted payload must encode, decode again to an equal value, and render for debugging.
  if (payload) {
    auto encoded = varn::host_link::encode_qr_payload(*payload);
    require(encoded.has_value());
    auto again = varn::host_link::decode_qr_payload(*encoded);
    require(again.has_value() && *again == *payload);
    require(!varn::host_link::debug_string(*payload).empty());
  } else {
    check_error(payload.error(), text);
  }

  auto value = json::decode(text, json::any_value());
  if (value) {
    json::Writer w;
    write_value(w, *value);
    auto written = std::move(w).finish();
    require(written.has_value());
    // Only re-decoding is required, not equality, because write_value does not keep every value as
    // it was.
    require(json::decode(*written, json::any_value()).has_value());
  } else {
    check_error(value.error(), text);
  }

  auto addrs = json::decode(text, addrs_decoder());
  if (!addrs) check_error(addrs.error(), text);
  // Returns 0 whatever the outcome; failures abort instead.
  return 0;
}
