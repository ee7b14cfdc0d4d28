/*
 * Encodes the stream's sending and receiving state machines as constant tables of (from, event,
 * to) rows. Each transition query is a linear search of the matching table, and a pair with no row
 * gives nullopt. Each state also gets a text name.
 */
#include "quic/streams/stream_state.hpp"

#include <array>

namespace varn::quic {

namespace {

// One row of a transition table: in state `from`, event `event` leads to `to`.
template <class State, class Event>
struct Transition {
  State from;
  Event event;
  State to;
};

using S = SendState;
using SE = SendEvent;
// DataRecvd and ResetRecvd have no rows, so every event in them gives nullopt. DataSent takes
// SendData and SendFin again for retransmissions without moving. ResetSent accepts only
// ResetAcked, so a second reset is ignored.
constexpr std::array<Transition<S, SE>, 11> kSendTable{{
    {S::Ready, SE::SendData, S::Send},
    {S::Ready, SE::SendFin, S::DataSent},
    {S::Ready, SE::SendReset, S::ResetSent},
    {S::Send, SE::SendData, S::Send},
    {S::Send, SE::SendFin, S::DataSent},
    {S::Send, SE::SendReset, S::ResetSent},
    {S::DataSent, SE::SendFin, S::DataSent},  // a retransmitted FIN
    {S::DataSent, SE::SendData, S::DataSent},
    {S::DataSent, SE::AllAcked, S::DataRecvd},
    {S::DataSent, SE::SendReset, S::ResetSent},
    {S::ResetSent, SE::ResetAcked, S::ResetRecvd},
}};

using R = RecvState;
using RE = RecvEvent;
// DataRecvd has no RecvReset row, so a reset after all data has arrived yields nullopt and the
// data stays readable. DataRead and ResetRead have no rows at all.
constexpr std::array<Transition<R, RE>, 7> kRecvTable{{
    {R::Recv, RE::RecvFin, R::SizeKnown},
    {R::Recv, RE::RecvReset, R::ResetRecvd},
    {R::SizeKnown, RE::AllReceived, R::DataRecvd},
    {R::SizeKnown, RE::RecvReset, R::ResetRecvd},
    {R::DataRecvd, RE::AppReadAll, R::DataRead},
    {R::ResetRecvd, RE::AppReadReset, R::ResetRead},
    // A FIN seen again after the size is known changes nothing.
    {R::SizeKnown, RE::RecvFin, R::SizeKnown},
}};

// The first row matching both state and event wins; each pair appears at most once per table.
// Example: (Send, SendFin) in kSendTable gives DataSent, while (DataRecvd, SendData) matches
// nothing and gives nullopt.
template <class State, class Event, std::size_t N>
std::optional<State> lookup(const std::array<Transition<State, Event>, N>& table, State from,
                            Event event) {
  for (const auto& t : table) {
    if (t.from == from && t.event == event) return t.to;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SendState> next_send_state(SendState state, SendEvent event) {
  return lookup(kSendTable, state, event);
}

std::optional<RecvState> next_recv_state(RecvState state, RecvEvent event) {
  return lookup(kRecvTable, state, event);
}

std::string_view to_string(SendState state) {
  switch (state) {
    case SendState::Ready: return "Ready";
    case SendState::Send: return "Send";
    case SendState::DataSent: return "DataSent";
    case SendState::DataRecvd: return "DataRecvd";
    case SendState::ResetSent: return "ResetSent";
    case SendState::ResetRecvd: return "ResetRecvd";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "?";
}

std::string_view to_string(RecvState state) {
  switch (state) {
    case RecvState::Recv: return "Recv";
    case RecvState::SizeKnown: return "SizeKnown";
    case RecvState::DataRecvd: return "DataRecvd";
    case RecvState::DataRead: return "DataRead";
    case RecvState::ResetRecvd: return "ResetRecvd";
    case RecvState::ResetRead: return "ResetRead";
  }
  return "?";
}

}  // namespace varn::quic
