/*
 * Builds JSON decoders for endpoint addresses from small combinators and writes the same shapes
 * back by hand with a Writer. Leaf decoders turn strings into keys, URLs and socket addresses by
 * calling each type's own parse and passing its error text through as the failure. Custom
 * addresses decode through a two-variant externally tagged enum. The TransportAddr and
 * EndpointAddr decoders are built once in function-local statics and reused by every call to the
 * public decode functions.
 */
#include "varn-base/src/endpoint_addr_json.hpp"

#include "varn-base/src/json/decode.hpp"
#include "varn-base/src/json/writer.hpp"

namespace varn {
namespace {

json::Decoder<EndpointId> endpoint_id_decoder() {
  return json::parsed_string<EndpointId>(
      "a string", [](std::string_view text) -> Result<EndpointId, std::string> {
        auto key = PublicKey::parse(text);
        // The key parser's error text becomes the decode failure message unchanged.
        if (!key) return fail(key.error().to_string());
        return *key;
      });
}

json::Decoder<RelayUrl> relay_url_decoder() {
  return json::parsed_string<RelayUrl>(
      "a string representing an URL", [](std::string_view text) -> Result<RelayUrl, std::string> {
        auto url = RelayUrl::parse(text);
        if (!url) return fail(url.error().to_string());
        return *std::move(url);
      });
}

json::Decoder<SocketAddr> socket_addr_decoder() {
  return json::parsed_string<SocketAddr>(
      "socket address", [](std::string_view text) -> Result<SocketAddr, std::string> {
        auto addr = SocketAddr::parse(text);
        if (!addr) return fail(addr.error().to_string());
        return *addr;
      });
}

json::Decoder<CustomAddrBytes> custom_addr_bytes_decoder() {
  // The Inline form is read as a plain record first and its size is checked afterwards in
  // and_then, because the u8 field decoder accepts any size from 0 to 255.
  auto inline_bytes = json::and_then(
      json::variant_record<CustomAddrBytes::Inline>(
          "CustomAddrBytes::Inline",
          [](std::uint8_t size, std::array<std::uint8_t, 30> data) {
            return CustomAddrBytes::Inline{size, data};
          },
          json::field("size", json::u8()),
          json::field("data", json::fixed_array<std::uint8_t, 30>(json::u8()))),
      [](CustomAddrBytes::Inline value) -> Result<CustomAddrBytes, std::string> {
        // More used bytes than there is room for would read past the array.
        if (value.size > CustomAddrBytes::kInlineCapacity)
          return fail(std::string("invalid value: inline size ") + std::to_string(value.size) +
                      ", expected at most 30");
        // Only sizes 0 through 30 reach here, e.g. size 31 fails above with "inline size 31,
        // expected at most 30".
        return CustomAddrBytes::from_inline(value);
      });
  // Heap takes the number list as given, of any length, with no capacity check.
  auto heap_bytes = json::convert(json::array(json::u8()), [](std::vector<std::uint8_t> bytes) {
    return CustomAddrBytes::from_heap(std::move(bytes));
  });
  return json::external_enum<CustomAddrBytes>(
      "CustomAddrBytes", {json::newtype_variant<CustomAddrBytes>("Inline", std::move(inline_bytes)),
                          json::newtype_variant<CustomAddrBytes>("Heap", std::move(heap_bytes))});
}

json::Decoder<CustomAddr> custom_addr_decoder() {
  return json::record<CustomAddr>(
      "CustomAddr",
      [](std::uint64_t id, CustomAddrBytes data) { return CustomAddr{id, std::move(data)}; },
      json::field("id", json::u64()), json::field("data", custom_addr_bytes_decoder()));
}

const json::Decoder<TransportAddr>& transport_addr_decoder() {
  // Built on the first call only; function-local static initialisation is thread-safe in C++11 and
  // later, and the returned reference stays valid for the program's life.
  static const auto decoder = json::external_enum<TransportAddr>(
      "TransportAddr", {json::newtype_variant<TransportAddr>("Relay", relay_url_decoder()),
                        json::newtype_variant<TransportAddr>("Ip", socket_addr_decoder()),
                        json::newtype_variant<TransportAddr>("Custom", custom_addr_decoder())});
  return decoder;
}

const json::Decoder<EndpointAddr>& endpoint_addr_decoder() {
  static const auto decoder = json::record<EndpointAddr>(
      "EndpointAddr",
      [](EndpointId id, std::vector<TransportAddr> addrs) {
        // The array may repeat an address; building the set keeps one copy of each in sorted
        // order, so the input's order is not kept.
        return EndpointAddr(id, std::set<TransportAddr>(addrs.begin(), addrs.end()));
      },
      json::field("id", endpoint_id_decoder()),
      json::field("addrs", json::array(transport_addr_decoder())));
  return decoder;
}

void write_custom(json::Writer& w, const CustomAddr& custom) {
  w.begin_object().key("id").unsigned_integer(custom.id).key("data").begin_object();
  // Inline storage is written with its size and all 30 array bytes, including unused ones past
  // size, so decoding the output gives back the same stored form.
  if (const auto* in = std::get_if<CustomAddrBytes::Inline>(&custom.data.storage())) {
    w.key("Inline").begin_object().key("size").unsigned_integer(in->size).key("data").begin_array();
    for (auto b : in->data) w.unsigned_integer(b);
    w.end_array().end_object();
  } else {
    // Heap storage is written as a plain number array under the Heap tag.
    w.key("Heap").begin_array();
    for (auto b : custom.data.bytes()) w.unsigned_integer(b);
    w.end_array();
  }
  w.end_object().end_object();
}

}  // namespace

Result<EndpointAddr, json::Error> endpoint_addr_from_json(std::string_view text) {
  return json::decode(text, endpoint_addr_decoder());
}

Result<TransportAddr, json::Error> transport_addr_from_json(std::string_view text) {
  return json::decode(text, transport_addr_decoder());
}

std::string endpoint_addr_to_json(const EndpointAddr& addr) {
  json::Writer w;
  // Addresses come out in set order (relays, then IP, then custom), which can differ from the
  // order of the JSON that was decoded.
  w.begin_object().key("id").string(addr.id().to_string()).key("addrs").begin_array();
  for (const auto& a : addr.addrs()) {
    w.begin_object();
    if (const auto* relay = a.relay()) {
      w.key("Relay").string(relay->as_str());
    } else if (const auto* ip = a.ip()) {
      w.key("Ip").string(ip->to_string());
    } else {
      w.key("Custom");
      write_custom(w, *a.custom());
    }
    w.end_object();
  }
  w.end_array().end_object();
  // Every string written here is ASCII and the structure is balanced.
  return std::move(w).finish().value();
}

}  // namespace varn
