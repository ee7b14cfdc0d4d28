// One way of asking name servers a question: the DNS library's own channel
// over UDP or TCP, DNS over TLS, or DNS over HTTPS.
//
// `query` sends one question and yields the whole answer message, already
// checked to answer that question with records in it (see `check_response`).
// Failures are values; cancelling the calling task unwinds the query. A
// client is shared by concurrent queries from any task and must live until
// its queries have ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "varn-dns/src/dns_message.hpp"
#include "varn-dns/src/name_server_error.hpp"

namespace varn {

class NameServerClient {
 public:
  NameServerClient() = default;
  NameServerClient(const NameServerClient&) = delete;
  NameServerClient& operator=(const NameServerClient&) = delete;
  virtual ~NameServerClient() = default;

  virtual boost::asio::awaitable<Result<std::vector<std::uint8_t>, NameServerError>> query(
      std::string name, RecordType type) = 0;
};

}  // namespace varn
