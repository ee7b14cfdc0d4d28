// Any bytes as the probe's address argument: decoding never crashes, and a
// decoded address survives its own encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varn-base/src/custom_addr.hpp"
#include "varn-base/src/endpoint_addr_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = varn::endpoint_addr_from_json(text);
  if (addr) {
    auto again = varn::endpoint_addr_from_json(varn::endpoint_addr_to_json(*addr));
    if (!again || !(*again == *addr)) std::abort();
  } else {
    (void)addr.error().to_string();
    (void)addr.error().debug();
  }
  auto custom = varn::CustomAddr::parse(text);
  if (custom) {
    auto back = varn::CustomAddr::parse(custom->to_string());
    if (!back || !(*back == *custom)) std::abort();
  }
  return 0;
}
