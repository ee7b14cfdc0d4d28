// The errors of the reportgen actor's probes and of looking up a relay's
// address. Each error's display text is its own message only; a wrapping
// error keeps the inner one as its cause.
//
//   ProbesError         one probe task's outcome: the probe failed
//                       (`ProbeFailure`, cause a `ProbeError`), timed out or
//                       was cancelled
//   ProbeError          why one probe failed; `Https` is caused by a
//                       `MeasureHttpsLatencyError`
//   MeasureHttpsLatencyError
//                       the HTTPS latency measurement; `InvalidResponse`
//                       carries the status code
//   CaptivePortalError  the captive-portal check
//   GetRelayAddrError   resolving a relay's UDP address for one family;
//                       `NoAddrFound` carries the relay and "A" or "AAAA"
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "varn-base/src/relay_url.hpp"

namespace varn::net_report {

enum class ProbesErrorKind { ProbeFailure, AllProbesFailed, Cancelled, Timeout };

class ProbesError : public ErrorRecord<ProbesError, ProbesErrorKind> {
 public:
  using Kind = ProbesErrorKind;
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "ProbesError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

enum class ProbeErrorKind { ClientGone, NotUseful, Https };

class ProbeError : public ErrorRecord<ProbeError, ProbeErrorKind> {
 public:
  using Kind = ProbeErrorKind;
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "ProbeError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

enum class MeasureHttpsLatencyErrorKind { InvalidUrl, DnsLookup, CreateHttpClient, HttpRequest, InvalidResponse };

class MeasureHttpsLatencyError : public ErrorRecord<MeasureHttpsLatencyError, MeasureHttpsLatencyErrorKind> {
 public:
  using Kind = MeasureHttpsLatencyErrorKind;
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "MeasureHttpsLatencyError";
  static std::string_view kind_name(Kind kind);

  static MeasureHttpsLatencyError invalid_response(unsigned status,
                                                   std::source_location where = std::source_location::current());
  // For `InvalidResponse`: the response's status code.
  unsigned status() const { return status_; }

  std::optional<std::string> message() const;

 private:
  unsigned status_ = 0;
};

enum class CaptivePortalErrorKind { DnsLookup, CreateHttpClient, HttpRequest };

class CaptivePortalError : public ErrorRecord<CaptivePortalError, CaptivePortalErrorKind> {
 public:
  using Kind = CaptivePortalErrorKind;
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "CaptivePortalError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

enum class GetRelayAddrErrorKind { InvalidHostname, NoAddrFound, DnsLookup, MissingPort };

class GetRelayAddrError : public ErrorRecord<GetRelayAddrError, GetRelayAddrErrorKind> {
 public:
  using Kind = GetRelayAddrErrorKind;
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "GetRelayAddrError";
  static std::string_view kind_name(Kind kind);

  // `addr_type` is "A" or "AAAA".
  static GetRelayAddrError no_addr_found(RelayUrl relay, std::string addr_type,
                                         std::source_location where = std::source_location::current());
  // For `NoAddrFound`: the relay and the record type looked for.
  const std::optional<RelayUrl>& relay() const { return relay_; }
  const std::string& addr_type() const { return addr_type_; }

  std::optional<std::string> message() const;

 private:
  std::optional<RelayUrl> relay_;
  std::string addr_type_;
};

}  // namespace varn::net_report
