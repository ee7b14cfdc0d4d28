// Feeds arbitrary bytes to the transport parameter decoder as sent by either
// side. Nothing may crash; whatever decodes must encode again and decode to
// the same parameters.
#include "quic/transport_parameters.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varn::quic;
  for (const Role sender : {Role::Client, Role::Server}) {
    auto params = decode_transport_parameters(ByteSpan(data, size), sender);
    if (!params) continue;
    std::vector<std::uint8_t> buf(encoded_size(*params));
    WireWriter out(buf);
    auto written = encode_transport_parameters(out, *params);
    if (!written || *written != buf.size()) std::abort();
    auto again = decode_transport_parameters(buf, sender);
    if (!again || !(*again == *params)) std::abort();
  }
  return 0;
}
