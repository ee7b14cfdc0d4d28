// The resolver's lookup of endpoint records: a TXT query under the record
// name, decoded by the address-lookup record rules.
#include <string>
#include <utility>
#include <vector>

#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn-dns/src/dns_resolver.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;

// Takes its arguments by value: a staggered attempt may outlive the call
// that started it.
asio::awaitable<Result<EndpointInfo, LookupError>> lookup_endpoint_once(DnsResolver resolver,
                                                                        EndpointId endpoint_id,
                                                                        std::string origin,
                                                                        Duration timeout) {
  const auto name = address_lookup::record_name(endpoint_id, origin);
  auto records = co_await resolver.lookup_txt(name, timeout);
  if (!records) {
    co_return fail(LookupError(LookupErrorKind::LookupFailed).caused_by(std::move(records).error()));
  }
  std::vector<std::string> texts;
  texts.reserve(records->size());
  for (const auto& record : *records) texts.push_back(record.text());
  auto info = address_lookup::decode_endpoint_info(name, texts);
  if (!info) co_return fail(LookupError(LookupErrorKind::ParseError).caused_by(std::move(info).error()));
  // The name is ours, so the records can only name this endpoint; a record
  // set that decodes to another key is an answer to another question.
  if (info->endpoint_id != endpoint_id) {
    co_return fail(LookupError(LookupErrorKind::LookupFailed)
                       .caused_by(DnsError(DnsErrorKind::InvalidResponse)));
  }
  co_return std::move(*info);
}

}  // namespace

asio::awaitable<Result<EndpointInfo, LookupError>> DnsResolver::lookup_endpoint(
    EndpointId endpoint_id, std::string origin, Duration timeout) const {
  return lookup_endpoint_once(*this, endpoint_id, std::move(origin), timeout);
}

asio::awaitable<Result<EndpointInfo, StaggeredError<LookupError>>>
DnsResolver::staggered_lookup_endpoint(EndpointId endpoint_id, std::string origin,
                                       std::span<const std::chrono::milliseconds> delays) const {
  auto attempt = [resolver = *this, endpoint_id, origin = std::move(origin)] {
    return lookup_endpoint_once(resolver, endpoint_id, origin, kDnsTimeout);
  };
  return stagger<EndpointInfo, LookupError>(std::move(attempt), {delays.begin(), delays.end()});
}

}  // namespace varn
