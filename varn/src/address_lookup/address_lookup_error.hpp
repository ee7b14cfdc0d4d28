// The errors of address lookup as a whole.
//
// `Error` is one service's failure to resolve: the service's name and the
// failure underneath, kept as the cause. `AddressLookupError` is what the
// combinator adds of its own: nothing to ask (`NoServiceConfigured`), or
// every service done without one answer (`NoResults`, which lists the
// service failures it saw, one an indented line). `AddressLookupBuilderError`
// is why a service could not be set up for an endpoint.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace varn::address_lookup {

enum class ErrorKind { ServiceFailed };

class Error : public ErrorRecord<Error, ErrorKind> {
 public:
  static constexpr std::string_view kTypeName = "Error";
  static std::string_view kind_name(ErrorKind) { return "ServiceFailed"; }

  // `provenance` must have static storage, as in `Item`.
  Error(std::string_view provenance, AnyError source,
        std::source_location where = std::source_location::current());

  std::string_view provenance() const { return provenance_; }
  // The service's own error; always present.
  const AnyError& source() const { return *cause(); }
  std::optional<std::string> message() const;

 private:
  std::string_view provenance_;
};

enum class AddressLookupErrorKind { NoServiceConfigured, NoResults };

class AddressLookupError : public ErrorRecord<AddressLookupError, AddressLookupErrorKind> {
 public:
  using Kind = AddressLookupErrorKind;
  static constexpr std::string_view kTypeName = "AddressLookupError";
  static std::string_view kind_name(Kind kind);

  static AddressLookupError no_service_configured(
      std::source_location where = std::source_location::current());
  static AddressLookupError no_results(std::vector<Error> errors,
                                       std::source_location where = std::source_location::current());

  // For `NoResults`: the service failures seen, in the order they arrived.
  const std::vector<Error>& errors() const { return errors_; }
  std::optional<std::string> message() const;

 private:
  AddressLookupError(Kind kind, std::vector<Error> errors, std::source_location where)
      : ErrorRecord(kind, where), errors_(std::move(errors)) {}
  std::vector<Error> errors_;
};

enum class AddressLookupBuilderErrorKind { EndpointClosed, User };

class AddressLookupBuilderError
    : public ErrorRecord<AddressLookupBuilderError, AddressLookupBuilderErrorKind> {
 public:
  using Kind = AddressLookupBuilderErrorKind;
  static constexpr std::string_view kTypeName = "AddressLookupBuilderError";
  static std::string_view kind_name(Kind kind);

  static AddressLookupBuilderError endpoint_closed(
      std::source_location where = std::source_location::current());
  // A service's own construction failure; `source` becomes the cause.
  static AddressLookupBuilderError user(std::string_view provenance, AnyError source,
                                        std::source_location where = std::source_location::current());

  // For `User`: the service's name (static storage).
  std::string_view provenance() const { return provenance_; }
  std::optional<std::string> message() const;

 private:
  AddressLookupBuilderError(Kind kind, std::string_view provenance, std::source_location where)
      : ErrorRecord(kind, where), provenance_(provenance) {}
  std::string_view provenance_;
};

}  // namespace varn::address_lookup
