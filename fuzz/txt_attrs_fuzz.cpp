// Any bytes as an endpoint record found in DNS: the first line is the record
// name, each further line the text of one TXT record.
//
// Checked: nothing crashes; an accepted set holds the key the name's second
// label spells (in any letter case, spare bits aside), and writes back exactly
// the texts it read, grouped by attribute in the order read; those texts read
// again give the same set. The endpoint record it holds takes no more
// addresses than there were values, user data only from a UTF-8 value, and
// comes back unchanged through its own TXT texts under any origin.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "varn-base/src/endpoint_info/attr.hpp"
#include "varn-base/src/endpoint_info/endpoint_info.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn-base/src/utf8.hpp"

namespace {

using namespace varn;
using namespace varn::address_lookup;

// Ends the run at a property that does not hold, naming its line.
void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The texts an accepted set writes back: each text as read (the key up to the
// first '=', the value all the rest), attribute by attribute.
std::vector<std::string> expected_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const Attr attr : kAllAttrs) {
    for (const std::string_view text : texts) {
      const auto first = text.find('=');
      require(first != std::string_view::npos);
      const auto key = text.substr(0, first);
      const auto parsed = attr_from_key(key);
      require(parsed.has_value());
      if (*parsed != attr) continue;
      out.emplace_back(text);
    }
  }
  return out;
}

void check_info(const TxtAttrs& attrs) {
  const EndpointInfo info = attrs.to_endpoint_info();
  require(info.endpoint_id == attrs.endpoint_id());
  const auto count = [&](Attr attr) {
    auto it = attrs.values().find(attr);
    return it == attrs.values().end() ? std::size_t{0} : it->second.size();
  };
  require(info.data.relay_urls().size() <= count(Attr::Relay));
  require(info.data.direct_addrs().size() <= count(Attr::Addr));
  require(info.data.addrs.size() == info.data.relay_urls().size() + info.data.direct_addrs().size());
  if (info.data.user_data) {
    // The first UTF-8 user-data value.
    std::optional<std::string> first;
    for (const auto& value : attrs.values().at(Attr::UserData)) {
      if (utf8::is_valid(value)) {
        first = value;
        break;
      }
    }
    require(first == info.data.user_data);
  } else if (count(Attr::UserData) > 0) {
    for (const auto& value : attrs.values().at(Attr::UserData)) require(!utf8::is_valid(value));
  }

  for (const std::string_view origin : {"", "dns.example.", "Varn.Example"}) {
    auto again = decode_endpoint_info(record_name(info.endpoint_id, origin), encode_endpoint_info(info));
    require(again.has_value() && *again == info);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end_of_name = input.find('\n');
  const std::string_view name = input.substr(0, end_of_name);
  std::vector<std::string> texts;
  if (end_of_name != std::string_view::npos) {
    std::string_view rest = input.substr(end_of_name + 1);
    for (;;) {
      const auto end = rest.find('\n');
      texts.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  auto attrs = TxtAttrs::from_txt_texts(name, texts);
  if (!attrs) {
    const auto& error = attrs.error();
    require(!error.to_string().empty());
    if (error.kind() == ParseErrorKind::UnexpectedFormat) {
      require(error.text().find('=') == std::string::npos);
    }
    return 0;
  }

  // "_varn.<key>" then any origin, perhaps absolute.
  require(name.substr(0, kRecordLabel.size() + 1) == std::string(kRecordLabel) + ".");
  const auto key_label = ascii_lower(name.substr(kRecordLabel.size() + 1));
  const auto key_text = std::string_view(key_label).substr(0, key_label.find('.'));
  // The last character's spare bits are not read.
  const std::string z32 = attrs->endpoint_id().to_z32();
  require(key_text.size() == z32.size() && key_text.substr(0, z32.size() - 1) == z32.substr(0, z32.size() - 1));

  const auto written = attrs->to_txt_texts();
  require(written == expected_texts(texts));
  auto again = TxtAttrs::from_txt_texts(relative_record_name(attrs->endpoint_id()), written);
  require(again.has_value() && again->endpoint_id() == attrs->endpoint_id() &&
          again->values() == attrs->values());

  check_info(*attrs);
  return 0;
}
