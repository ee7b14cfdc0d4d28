/*
 * Tests how endpoint errors render. The plain string is only the outermost error's message, while
 * the alternate form appends each cause after ": ", down the whole chain. Errors are built by
 * wrapping with caused_by, and the strings are compared exactly, so any change of wording in any
 * layer shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "varn/src/endpoint/bind_error.hpp"
#include "varn/src/endpoint/connection/connect_errors.hpp"

namespace varn {
namespace endpoint_errors_test {

// What a user sees is the outer error's own text; the causes show only in the
// alternate form.
TEST(EndpointErrors, DisplayIsTheOwnMessageAndCausesJoinInTheAlternate) {
  struct Case {
    std::string display;
    std::string alternate;
    std::string expected_display;
    std::string expected_alternate;
  };
  // The display of this ConnectError is only its kind name; the self-connect text appears only in
  // the alternate form.
  const ConnectError self_connect =
      ConnectError(ConnectErrorKind::Connect).caused_by(StartConnectError(StartConnectErrorKind::SelfConnect));
  // The chain is four levels deep, and the alternate joins all four messages, including the
  // AuthenticationError kind name in the middle.
  const ConnectError no_remote_id =
      ConnectError(ConnectErrorKind::Connecting)
          .caused_by(ConnectingError(ConnectingErrorKind::HandshakeFailure)
                         .caused_by(AuthenticationError(AuthenticationErrorKind::RemoteId)
                                        .caused_by(RemoteEndpointIdError(RemoteEndpointIdErrorKind::NoRemoteId))));
  const ConnectingError no_alpn =
      ConnectingError(ConnectingErrorKind::HandshakeFailure).caused_by(AuthenticationError(AuthenticationErrorKind::NoAlpn));
  // The cause has the same type as the outer error, and it still appears only in the alternate
  // form.
  const BindError sockets = BindError(BindErrorKind::Sockets).caused_by(BindError(BindErrorKind::InvalidTransportConfig));
  const Case cases[] = {
      {self_connect.to_string(), self_connect.alternate(), "ConnectError::Connect",
       "ConnectError::Connect: Connecting to ourself is not supported"},
      {no_remote_id.to_string(), no_remote_id.alternate(), "ConnectError::Connecting",
       "ConnectError::Connecting: Failure finalizing the handshake: AuthenticationError::RemoteId: "
       "Protocol error: no remote id available"},
      {no_alpn.to_string(), no_alpn.alternate(), "Failure finalizing the handshake",
       "Failure finalizing the handshake: no ALPN provided"},
      {sockets.to_string(), sockets.alternate(), "Failed to bind sockets",
       "Failed to bind sockets: Invalid transport configuration"},
  };
  // Display and alternate are computed when the cases are built; this loop only compares them.
  for (const Case& c : cases) {
    EXPECT_EQ(c.display, c.expected_display);
    EXPECT_EQ(c.alternate, c.expected_alternate);
  }
  // The two consistency errors differ in case, as each layer words it.
  EXPECT_EQ(StartConnectError(StartConnectErrorKind::InternalConsistencyError).to_string(),
            "Internal consistency error");
  // This text is lower case, unlike the StartConnectError text just above.
  EXPECT_EQ(ConnectingError(ConnectingErrorKind::InternalConsistencyError).to_string(),
            "internal consistency error");
  EXPECT_EQ(StartConnectError(StartConnectErrorKind::EndpointClosed).to_string(), "Endpoint is closed");
}

}  // namespace endpoint_errors_test
}  // namespace varn
