#include "varn/src/config/config_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn::config {

namespace {

// Each row's message is what the value failed to be; `message()` puts the
// variable, the value and the reason around it.
constexpr auto kConfigErrorKinds = kind_table<ConfigErrorKind>({
    {ConfigErrorKind::RelayList, "RelayList", "a relay list"},
    {ConfigErrorKind::RelayUrl, "RelayUrl", "a relay URL"},
    {ConfigErrorKind::PkarrRelayUrl, "PkarrRelayUrl", "a pkarr relay URL"},
    {ConfigErrorKind::OriginDomain, "OriginDomain", "a domain name"},
    {ConfigErrorKind::DnsServer, "DnsServer", "a name server"},
    {ConfigErrorKind::CaFile, "CaFile", "a readable PEM file of certificates"},
});
static_assert(kConfigErrorKinds.covers_every_kind());

}  // namespace

std::string_view ConfigError::kind_name(Kind kind) { return kConfigErrorKinds.name(kind); }

std::optional<std::string> ConfigError::message() const {
  std::string text = variable_;
  text += ": \"";
  text += value_;
  text += "\" is not ";
  text += kConfigErrorKinds.fixed_message(kind());
  text += ": ";
  text += reason_;
  return text;
}

}  // namespace varn::config
