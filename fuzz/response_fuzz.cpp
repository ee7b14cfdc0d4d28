// Arbitrary bytes into the link response decoder: nothing may crash; an
// accepted response must render for debugging and name its tag; errors must
// name a position inside the input when they have one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host_link/messages.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = varn::host_link::decode_response(text);
  if (response) {
    const std::string rendered = varn::host_link::debug_string(*response);
    require(!rendered.empty());
    require(!varn::host_link::result_tag(*response).empty());
    // The same bytes decode to the same response every time.
    auto again = varn::host_link::decode_response(text);
    require(again.has_value() && *again == *response);
  } else {
    const auto& error = response.error();
    require(!error.to_string().empty());
    require(!error.debug().empty());
    if (error.has_position()) {
      std::size_t lines = 1;
      for (char c : text) lines += c == '\n' ? 1 : 0;
      require(error.line() <= lines);
      require(error.column() <= size);
    }
  }
  return 0;
}
