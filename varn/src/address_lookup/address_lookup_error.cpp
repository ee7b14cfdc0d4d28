/*
 * Builds the messages and kind names of the address-lookup errors. A service failure stores its
 * provenance and attaches the underlying error as its cause. A builder's User error carries its
 * source the same way. The combinator's NoResults message lists each collected service failure
 * after its heading.
 */
#include "varn/src/address_lookup/address_lookup_error.hpp"

#include <utility>

namespace varn::address_lookup {

Error::Error(std::string_view provenance, AnyError source, std::source_location where)
    : ErrorRecord(ErrorKind::ServiceFailed, where), provenance_(provenance) {
  caused_by(std::move(source));
}

std::optional<std::string> Error::message() const {
  return "Service '" + std::string(provenance_) + "' failed";
}

std::string_view AddressLookupError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::NoServiceConfigured: return "NoServiceConfigured";
    case Kind::NoResults: return "NoResults";
  }
  // Reached only when `kind` holds a value outside the listed enumerators.
  return "Unknown";
}

AddressLookupError AddressLookupError::no_service_configured(std::source_location where) {
  return AddressLookupError(Kind::NoServiceConfigured, {}, where);
}

AddressLookupError AddressLookupError::no_results(std::vector<Error> errors,
                                                  std::source_location where) {
  return AddressLookupError(Kind::NoResults, std::move(errors), where);
}

std::optional<std::string> AddressLookupError::message() const {
  switch (kind()) {
    case Kind::NoServiceConfigured: return "No address lookup configured";
    case Kind::NoResults: {
      // With two collected failures, the text is the heading followed by two more lines, each
      // starting with a newline and four spaces, in the order the failures were stored.
      std::string text = "All address lookup services failed or produced no results";
      for (const auto& error : errors_) {
        text += "\n    ";
        text += error.to_string();
      }
      return text;
    }
  }
  // Reached only for a kind outside the listed enumerators.
  return std::nullopt;
}

std::string_view AddressLookupBuilderError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::EndpointClosed: return "EndpointClosed";
    case Kind::User: return "User";
  }
  return "Unknown";
}

AddressLookupBuilderError AddressLookupBuilderError::endpoint_closed(std::source_location where) {
  return AddressLookupBuilderError(Kind::EndpointClosed, {}, where);
}

AddressLookupBuilderError AddressLookupBuilderError::user(std::string_view provenance,
                                                          AnyError source,
                                                          std::source_location where) {
  AddressLookupBuilderError error(Kind::User, provenance, where);
  error.caused_by(std::move(source));
  return error;
}

std::optional<std::string> AddressLookupBuilderError::message() const {
  // EndpointClosed returns nullopt here, so it supplies no message text beyond its kind.
  if (kind() == Kind::User) return "Service '" + std::string(provenance_) + "' error";
  return std::nullopt;
}

}  // namespace varn::address_lookup
