// Any bytes as the DNS message inside a signed packet. The decoder never
// reads outside its input and places every fault inside it; a decoded message
// encodes again (it holds nothing the wire form cannot carry), the encoding
// decodes to the same message and encodes to the same bytes; TXT data splits
// into character-strings that rebuild it byte for byte; a name whose labels
// hold no dot comes back unchanged through its text form.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "varn/src/address_lookup/dns_wire.hpp"

namespace {

namespace dns_wire = varn::address_lookup::dns_wire;

// Ends the run at a property that does not hold, naming its line.
void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

void check_name_text(const dns_wire::Name& name) {
  for (const auto& label : name) {
    require(!label.empty() && label.size() <= dns_wire::kMaxLabelLength);
    if (label.find('.') != std::string::npos) return;
  }
  auto again = dns_wire::name_from_text(dns_wire::name_to_text(name));
  require(again.has_value() && *again == name);
}

void check_records(const std::vector<dns_wire::Record>& records) {
  for (const auto& record : records) {
    check_name_text(record.name);
    require(record.rdata.size() <= 0xFFFF);
    auto strings = dns_wire::txt_strings(record.rdata);
    // The decoder refuses TXT records whose data is not character-strings.
    if (record.type == dns_wire::kTypeTxt) require(strings.has_value());
    if (!strings) continue;
    auto rebuilt = dns_wire::txt_rdata(*strings);
    require(rebuilt.has_value() && *rebuilt == record.rdata);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  auto message = dns_wire::decode(input);
  if (!message) {
    require(message.error().offset() <= size);
    require(!message.error().to_string().empty());
  } else {
    for (const auto& question : message->questions) check_name_text(question.name);
    check_records(message->answers);
    check_records(message->authorities);
    check_records(message->additionals);

    auto encoded = dns_wire::encode(*message);
    require(encoded.has_value());
    auto again = dns_wire::decode(*encoded);
    require(again.has_value() && *again == *message);
    auto stable = dns_wire::encode(*again);
    require(stable.has_value() && *stable == *encoded);
  }

  // The same bytes as TXT record data on their own (which is at most 65535
  // bytes in a message).
  if (size > 0xFFFF) return 0;
  if (auto strings = dns_wire::txt_strings(input)) {
    auto rebuilt = dns_wire::txt_rdata(*strings);
    require(rebuilt.has_value() &&
            std::equal(rebuilt->begin(), rebuilt->end(), input.begin(), input.end()));
  } else {
    require(strings.error().offset() <= size);
  }
  return 0;
}
