// Addresses of application-defined transports.
//
// `CustomAddrBytes` holds opaque address bytes: inline when they are at most
// 30 bytes long (a size and 30 bytes, unused ones zero), on the heap from 31
// bytes on. Reading them back always gives exactly the bytes stored, and two
// values are equal when their bytes are, whichever way they are stored.
//
// `CustomAddr` pairs the bytes with the transport's 64-bit identifier. Its
// text form is the identifier in lower-case hexadecimal without leading zeros,
// an underscore, then the bytes in lower-case hexadecimal ("ff_0102").
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn {

class CustomAddrBytes {
 public:
  static constexpr std::size_t kInlineCapacity = 30;

  struct Inline {
    std::uint8_t size = 0;
    std::array<std::uint8_t, kInlineCapacity> data{};
  };
  using Heap = std::vector<std::uint8_t>;

  CustomAddrBytes() : storage_(Inline{}) {}
  static CustomAddrBytes from_bytes(std::span<const std::uint8_t> bytes);
  // The stored forms as they appear in the JSON form; an inline size over 30
  // is refused by the caller before this is reached.
  static CustomAddrBytes from_inline(const Inline& value) { return CustomAddrBytes(value); }
  static CustomAddrBytes from_heap(Heap value) { return CustomAddrBytes(std::move(value)); }

  std::span<const std::uint8_t> bytes() const;
  bool is_inline() const { return std::holds_alternative<Inline>(storage_); }
  const std::variant<Inline, Heap>& storage() const { return storage_; }

  friend bool operator==(const CustomAddrBytes& a, const CustomAddrBytes& b);
  friend std::strong_ordering operator<=>(const CustomAddrBytes& a, const CustomAddrBytes& b);

 private:
  explicit CustomAddrBytes(Inline v) : storage_(v) {}
  explicit CustomAddrBytes(Heap v) : storage_(std::move(v)) {}
  std::variant<Inline, Heap> storage_;
};

enum class CustomAddrParseErrorKind { MissingSeparator, InvalidId, InvalidData };

class CustomAddrParseError : public ErrorRecord<CustomAddrParseError, CustomAddrParseErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "CustomAddrParseError";
  static std::string_view kind_name(CustomAddrParseErrorKind kind);
};

struct CustomAddr {
  std::uint64_t id = 0;
  CustomAddrBytes data;

  static CustomAddr make(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    return CustomAddr{id, CustomAddrBytes::from_bytes(bytes)};
  }
  static Result<CustomAddr, CustomAddrParseError> parse(std::string_view text);
  std::string to_string() const;

  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
  friend std::strong_ordering operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

}  // namespace varn
