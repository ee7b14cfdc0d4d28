// TxtAttrs: an endpoint's address record as the texts of DNS TXT records.
//
// Each TXT record holds one attribute as "key=value": one record per relay
// URL, one per direct address (an IP socket address or a custom-transport
// address in their text forms), and at most one for the user data. The
// records live under the name "_varn.<z-base-32 key>" followed by the DNS
// service's origin; inside a signed packet the origin is left out.
//
// A `TxtAttrs` holds the endpoint id and, per attribute in `Attr` order, the
// values in the order they were added; that is the order the texts are
// written in.
//
// Reading is strict about structure and lenient about values: a name that is
// not an endpoint record, a text without "=" or an unknown key fails the whole
// record set, while a value that does not parse as what its key says is
// skipped. The key ends at the first "="; the value is all that follows, more
// "=" included. Only the first user-data value counts.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/endpoint_info/attr.hpp"
#include "varn-base/src/endpoint_info/endpoint_info.hpp"
#include "varn-base/src/endpoint_info/parse_error.hpp"
#include "varn-base/src/key.hpp"

namespace varn::address_lookup {

// The first label of every endpoint record name.
inline constexpr std::string_view kRecordLabel = "_varn";

// "_varn.<z-base-32 key>", the name inside the key's own zone.
std::string relative_record_name(const EndpointId& endpoint_id);
// "_varn.<z-base-32 key>.<origin>"; an empty origin gives the relative name.
std::string record_name(const EndpointId& endpoint_id, std::string_view origin);

// The text of one TXT record: its character-strings one after another.
std::string txt_record_text(std::span<const std::string> character_strings);

class TxtAttrs {
 public:
  using Values = std::map<Attr, std::vector<std::string>>;

  static TxtAttrs from_endpoint_info(const EndpointInfo& info);

  // Reads the TXT texts found under `name`. The name may be absolute (a
  // trailing dot) and may carry any origin after the key's label; the key's
  // label is read case-insensitively, as DNS answers may change letter case.
  static Result<TxtAttrs, ParseError> from_txt_texts(std::string_view name,
                                                     std::span<const std::string> texts);

  const EndpointId& endpoint_id() const { return endpoint_id_; }
  const Values& values() const { return values_; }

  // "key=value" for every value, attribute by attribute in `Attr` order.
  std::vector<std::string> to_txt_texts() const;
  // Values that do not parse are skipped; duplicates collapse.
  EndpointInfo to_endpoint_info() const;

 private:
  TxtAttrs(EndpointId endpoint_id, Values values)
      : endpoint_id_(endpoint_id), values_(std::move(values)) {}
  EndpointId endpoint_id_;
  Values values_;
};

// Shorthands for the round trip through TXT texts.
std::vector<std::string> encode_endpoint_info(const EndpointInfo& info);
Result<EndpointInfo, ParseError> decode_endpoint_info(std::string_view name,
                                                      std::span<const std::string> texts);

}  // namespace varn::address_lookup
