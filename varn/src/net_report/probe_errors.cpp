/*
 * Gives each error record its kind names and display text from one table per kind enum. A kind
 * listed with a third field has that fixed text. `InvalidResponse` and `NoAddrFound` compose
 * theirs from the fields their factories set, and every other `message` defers to its table.
 */
#include "varn/src/net_report/probe_errors.hpp"

#include <utility>

#include <boost/beast/http/status.hpp>

#include "runtime/kind_table.hpp"

namespace varn::net_report {

namespace {

constexpr auto kProbesErrorKinds = kind_table<ProbesErrorKind>({
    {ProbesErrorKind::ProbeFailure, "ProbeFailure", "Probe failed"},
    {ProbesErrorKind::AllProbesFailed, "AllProbesFailed", "All probes failed"},
    {ProbesErrorKind::Cancelled, "Cancelled", "Probe cancelled"},
    {ProbesErrorKind::Timeout, "Timeout", "Probe timed out"},
});
// The assertion fails the build when an enumerator is missing from the table, so a new kind must
// be listed here before it compiles.
static_assert(kProbesErrorKinds.covers_every_kind());

constexpr auto kProbeErrorKinds = kind_table<ProbeErrorKind>({
    {ProbeErrorKind::ClientGone, "ClientGone", "Client is gone"},
    {ProbeErrorKind::NotUseful, "NotUseful", "Probe is no longer useful"},
    {ProbeErrorKind::Https, "Https", "Failed to run HTTPS probe"},
});
static_assert(kProbeErrorKinds.covers_every_kind());

// `InvalidResponse` builds its text from the status.
constexpr auto kMeasureKinds = kind_table<MeasureHttpsLatencyErrorKind>({
    {MeasureHttpsLatencyErrorKind::InvalidUrl, "InvalidUrl"},
    {MeasureHttpsLatencyErrorKind::DnsLookup, "DnsLookup"},
    {MeasureHttpsLatencyErrorKind::CreateHttpClient, "CreateHttpClient", "Creating HTTP client failed"},
    {MeasureHttpsLatencyErrorKind::HttpRequest, "HttpRequest", "HTTP request failed"},
    {MeasureHttpsLatencyErrorKind::InvalidResponse, "InvalidResponse"},
});
static_assert(kMeasureKinds.covers_every_kind());

constexpr auto kCaptiveKinds = kind_table<CaptivePortalErrorKind>({
    {CaptivePortalErrorKind::DnsLookup, "DnsLookup"},
    {CaptivePortalErrorKind::CreateHttpClient, "CreateHttpClient", "Creating HTTP client failed"},
    {CaptivePortalErrorKind::HttpRequest, "HttpRequest", "HTTP request failed"},
});
static_assert(kCaptiveKinds.covers_every_kind());

// `NoAddrFound` builds its text from its fields.
constexpr auto kRelayAddrKinds = kind_table<GetRelayAddrErrorKind>({
    {GetRelayAddrErrorKind::InvalidHostname, "InvalidHostname", "No valid hostname in the relay URL"},
    {GetRelayAddrErrorKind::NoAddrFound, "NoAddrFound"},
    {GetRelayAddrErrorKind::DnsLookup, "DnsLookup", "DNS lookup failed"},
    {GetRelayAddrErrorKind::MissingPort, "MissingPort", "No port available for this protocol"},
});
static_assert(kRelayAddrKinds.covers_every_kind());

}  // namespace

// These messages come straight from the table; ProbeFailure's text says nothing of its cause,
// which the error keeps separately.
std::string_view ProbesError::kind_name(Kind kind) { return kProbesErrorKinds.name(kind); }
std::optional<std::string> ProbesError::message() const { return kProbesErrorKinds.message(kind()); }

std::string_view ProbeError::kind_name(Kind kind) { return kProbeErrorKinds.name(kind); }
std::optional<std::string> ProbeError::message() const { return kProbeErrorKinds.message(kind()); }

std::string_view MeasureHttpsLatencyError::kind_name(Kind kind) { return kMeasureKinds.name(kind); }

// The factory is the only place status_ is set; errors of every other kind keep 0.
MeasureHttpsLatencyError MeasureHttpsLatencyError::invalid_response(unsigned status, std::source_location where) {
  MeasureHttpsLatencyError error(Kind::InvalidResponse, where);
  error.status_ = status;
  return error;
}

std::optional<std::string> MeasureHttpsLatencyError::message() const {
  if (kind() == Kind::InvalidResponse) {
    // The number is cast to Beast's status and mapped to its reason phrase, so 503 gives "Error
    // response from server 503: Service Unavailable".
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status_));
    return "Error response from server " + std::to_string(status_) + ": " + std::string(reason);
  }
  // Kinds without a third table field, such as InvalidUrl or DnsLookup, get no fixed text here.
  return kMeasureKinds.message(kind());
}

std::string_view CaptivePortalError::kind_name(Kind kind) { return kCaptiveKinds.name(kind); }
std::optional<std::string> CaptivePortalError::message() const { return kCaptiveKinds.message(kind()); }

std::string_view GetRelayAddrError::kind_name(Kind kind) { return kRelayAddrKinds.name(kind); }

GetRelayAddrError GetRelayAddrError::no_addr_found(RelayUrl relay, std::string addr_type,
                                                   std::source_location where) {
  GetRelayAddrError error(Kind::NoAddrFound, where);
  // relay_ and addr_type_ stay empty for errors built by the plain constructor, whatever their
  // kind.
  error.relay_ = std::move(relay);
  error.addr_type_ = std::move(addr_type);
  return error;
}

std::optional<std::string> GetRelayAddrError::message() const {
  if (kind() == Kind::NoAddrFound) {
    // Without a relay the URL part is empty; with a relay and "AAAA" the text reads "No suitable
    // relay address found for " plus the URL, then " (AAAA)".
    return "No suitable relay address found for " + (relay_ ? relay_->as_str() : std::string()) + " (" +
           addr_type_ + ")";
  }
  return kRelayAddrKinds.message(kind());
}

}  // namespace varn::net_report
