// Where a connection gets its randomness and the connection IDs it issues.
//
// The core reads no clock and no global random state: everything random comes
// through `Entropy`, so a simulation can replay a run from a seed. The
// connection IDs a connection issues come from a `ConnectionIdSource`, which
// the endpoint owns: it fixes the ID length (short headers do not encode it),
// routes the IDs, and derives the stateless reset token of each ID from a
// key, so that it can still send a reset after the connection's state is
// gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quic/connection_id.hpp"
#include "quic/stateless_reset.hpp"
#include "quic/wire_buffer.hpp"

namespace varn::quic {

class Entropy {
 public:
  virtual ~Entropy() = default;
  virtual void fill(MutableByteSpan out) = 0;
};

// The operating system's random source (through the crypto library).
std::shared_ptr<Entropy> system_entropy();

// A fast, reproducible generator for tests and simulations. Not for keys.
std::shared_ptr<Entropy> seeded_entropy(std::uint64_t seed);

class ConnectionIdSource {
 public:
  virtual ~ConnectionIdSource() = default;
  // Every ID issued has this length.
  virtual std::size_t length() const = 0;
  virtual ConnectionId generate() = 0;
  virtual StatelessResetToken reset_token(const ConnectionId& id) = 0;
};

// Random IDs of `length` bytes with random tokens, for connections that run
// without an endpoint (tests) or an endpoint that keeps tokens per ID.
std::shared_ptr<ConnectionIdSource> random_connection_ids(std::size_t length, std::shared_ptr<Entropy> entropy);

}  // namespace varn::quic
