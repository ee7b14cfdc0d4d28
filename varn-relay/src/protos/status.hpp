// Status: the relay's notice about the state of one client connection,
// carried by the `Status` frame of protocol version 2 and later.
//
// Any byte is a status: 0 `Healthy`, 1 `SameEndpointIdConnected`, every other
// value `Unknown`, which keeps the value so that it can be shown.
#pragma once

#include <cstdint>
#include <string>

namespace varn::relay {

class Status {
 public:
  enum class Kind : std::uint8_t { Healthy, SameEndpointIdConnected, Unknown };

  static constexpr Status healthy() { return Status(0); }
  static constexpr Status same_endpoint_id_connected() { return Status(1); }
  static constexpr Status from_code(std::uint8_t code) { return Status(code); }

  constexpr Kind kind() const {
    return code_ == 0 ? Kind::Healthy : code_ == 1 ? Kind::SameEndpointIdConnected : Kind::Unknown;
  }
  constexpr std::uint8_t code() const { return code_; }

  // The text shown or logged for the status.
  std::string to_string() const;

  friend constexpr bool operator==(Status, Status) = default;

 private:
  explicit constexpr Status(std::uint8_t code) : code_(code) {}
  std::uint8_t code_;
};

}  // namespace varn::relay
