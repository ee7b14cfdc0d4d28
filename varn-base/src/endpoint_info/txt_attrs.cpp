/*
 * Converts between endpoint info and the key=value TXT texts of its address record, through
 * TxtAttrs, which holds the value strings keyed by attribute kind. Encoding goes EndpointInfo to
 * TxtAttrs to texts. Decoding checks the record name's labels and key, splits each text at its
 * first '=', then parses the values into addresses. Errors in the name or in the key=value
 * structure fail the whole decode, while values that are not valid addresses or UTF-8 are dropped.
 */
#include "varn-base/src/endpoint_info/txt_attrs.hpp"

#include <optional>
#include <utility>

#include "varn-base/src/utf8.hpp"

namespace varn::address_lookup {

namespace {

std::vector<std::string_view> split_labels(std::string_view name) {
  // A trailing dot adds no label: "a.b." and "a.b" both give two labels, and an empty name or "."
  // gives none.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::string_view> labels;
  if (name.empty()) return labels;
  for (;;) {
    const auto dot = name.find('.');
    // substr with npos takes the rest, so the last label is pushed before the loop ends; two dots
    // in a row give an empty label.
    labels.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return labels;
}

// Only ASCII letters change; the key label is lowered before from_z32, so names differing only in
// letter case decode to the same key.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<TransportAddr> parse_direct_addr(std::string_view text) {
  // IP socket syntax is tried first and custom syntax only after it fails; text neither accepts
  // yields nullopt and is skipped by the caller.
  if (auto ip = SocketAddr::parse(text)) return TransportAddr(*ip);
  if (auto custom = CustomAddr::parse(text)) return TransportAddr(std::move(*custom));
  return std::nullopt;
}

}  // namespace

std::string relative_record_name(const EndpointId& endpoint_id) {
  std::string name(kRecordLabel);
  name += '.';
  name += endpoint_id.to_z32();
  return name;
}

std::string record_name(const EndpointId& endpoint_id, std::string_view origin) {
  std::string name = relative_record_name(endpoint_id);
  // An empty origin leaves the relative name with no dot appended.
  if (!origin.empty()) {
    name += '.';
    name += origin;
  }
  return name;
}

std::string txt_record_text(std::span<const std::string> character_strings) {
  std::string text;
  // The strings are joined with no separator, since one TXT record's text may be split over
  // several character strings of at most 255 bytes.
  for (const auto& part : character_strings) text += part;
  return text;
}

TxtAttrs TxtAttrs::from_endpoint_info(const EndpointInfo& info) {
  Values values;
  for (const auto& addr : info.data.addrs) {
    if (const auto* relay = addr.relay()) {
      // IP and custom addresses share the addr key and are told apart again only when parsed back.
      values[Attr::Relay].push_back(relay->to_string());
    } else if (const auto* ip = addr.ip()) {
      values[Attr::Addr].push_back(ip->to_string());
    } else if (const auto* custom = addr.custom()) {
      values[Attr::Addr].push_back(custom->to_string());
    }
  }
  // User data is at most one value.
  if (info.data.user_data) values[Attr::UserData].push_back(*info.data.user_data);
  return TxtAttrs(info.endpoint_id, std::move(values));
}

Result<TxtAttrs, ParseError> TxtAttrs::from_txt_texts(std::string_view name,
                                                      std::span<const std::string> texts) {
  // Checks run in order (UTF-8, label count, first label, key) and the first failure is returned;
  // labels past the second, such as the origin, are ignored.
  if (!utf8::is_valid(name)) return fail(ParseError::utf8());
  const auto labels = split_labels(name);
  if (labels.size() < 2) return fail(ParseError::num_labels(labels.size()));
  if (labels[0] != kRecordLabel) return fail(ParseError::not_an_varn_record(std::string(labels[0])));
  auto key = PublicKey::from_z32(ascii_lower(labels[1]));
  if (!key) return fail(ParseError::decoding_error(std::move(key).error()));

  Values values;
  for (const auto& text : texts) {
    const std::string_view whole(text);
    const auto first = whole.find('=');
    // A text without '=' fails the whole record, e.g. "relay" alone.
    if (first == std::string_view::npos) return fail(ParseError::unexpected_format(text));
    const std::string_view key_text = whole.substr(0, first);
    const auto attr = attr_from_key(key_text);
    if (!attr) return fail(ParseError::attr_from_string(std::string(key_text)));
    // The value is everything after the key's '=': relay URLs (query
    // strings) and user data may hold '=' themselves, and are written whole.
    values[*attr].emplace_back(whole.substr(first + 1));
  }
  return TxtAttrs(*key, std::move(values));
}

std::vector<std::string> TxtAttrs::to_txt_texts() const {
  std::vector<std::string> texts;
  for (const auto& [attr, list] : values_) {
    for (const auto& value : list) {
      std::string text(attr_key(attr));
      text += '=';
      text += value;
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

EndpointInfo TxtAttrs::to_endpoint_info() const {
  EndpointInfo info{endpoint_id_, {}};
  if (auto it = values_.find(Attr::Relay); it != values_.end()) {
    for (const auto& value : it->second)
      if (auto url = RelayUrl::parse(value)) info.data.addrs.insert(TransportAddr(std::move(*url)));
  }
  if (auto it = values_.find(Attr::Addr); it != values_.end()) {
    for (const auto& value : it->second)
      if (auto addr = parse_direct_addr(value)) info.data.addrs.insert(std::move(*addr));
  }
  if (auto it = values_.find(Attr::UserData); it != values_.end()) {
    // Text that is not UTF-8 is not user data; a later value may still be.
    for (const auto& value : it->second) {
      if (utf8::is_valid(value)) {
        // The first valid value wins; the rest are not read.
        info.data.user_data = value;
        break;
      }
    }
  }
  return info;
}

std::vector<std::string> encode_endpoint_info(const EndpointInfo& info) {
  return TxtAttrs::from_endpoint_info(info).to_txt_texts();
}

Result<EndpointInfo, ParseError> decode_endpoint_info(std::string_view name,
                                                      std::span<const std::string> texts) {
  // On a ParseError this returns early with that error.
  VARN_TRY(attrs, TxtAttrs::from_txt_texts(name, texts));
  return attrs.to_endpoint_info();
}

}  // namespace varn::address_lookup
