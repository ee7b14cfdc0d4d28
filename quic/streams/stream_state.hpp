// The two state machines of a stream: its sending part and its receiving part.
//
// Sending part:
//
//        Ready ---- send STREAM / STREAM_DATA_BLOCKED ----> Send
//          |  \                                             |  |
//          |   `-- send FIN (through Send) ---------.       |  | send FIN
//          |                                        v       |  v
//          |                                      DataSent <-' |
//     app reset / STOP_SENDING                       |      (same)
//          |            (also from Send and DataSent)| all data and FIN acked
//          v                                         v
//       ResetSent -- RESET_STREAM acked --> ResetRecvd   DataRecvd
//
// Receiving part:
//
//        Recv --- FIN received ---> SizeKnown --- all data received ---> DataRecvd
//          |                            |                                    |
//          `------ RESET_STREAM --------+--> ResetRecvd                  app read all
//                                              |                             v
//                                          app told --> ResetRead         DataRead
//
// A RESET_STREAM that arrives once all data has been received is not
// signalled: the application reads the data (the receiving part stays in
// DataRecvd). Terminal states: DataRecvd and ResetRecvd (sending),
// DataRead and ResetRead (receiving).
//
// `next_send_state` / `next_recv_state` are the transition tables: the state
// an event leads to, or nullopt when the event does not apply in that state
// (a late or duplicate frame, which the caller ignores).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varn::quic {

enum class SendState : std::uint8_t { Ready, Send, DataSent, DataRecvd, ResetSent, ResetRecvd };
enum class RecvState : std::uint8_t { Recv, SizeKnown, DataRecvd, DataRead, ResetRecvd, ResetRead };

enum class SendEvent : std::uint8_t {
  SendData,     // a STREAM frame without FIN, or STREAM_DATA_BLOCKED, went out
  SendFin,      // a STREAM frame with FIN went out
  AllAcked,     // every byte and the FIN are acknowledged
  SendReset,    // the application reset, or the peer sent STOP_SENDING
  ResetAcked,   // the RESET_STREAM was acknowledged
};

enum class RecvEvent : std::uint8_t {
  RecvFin,      // the final size became known from a FIN
  AllReceived,  // every byte up to the final size has arrived
  AppReadAll,   // the application read up to the final size
  RecvReset,    // RESET_STREAM arrived
  AppReadReset, // the application was told of the reset
};

std::optional<SendState> next_send_state(SendState state, SendEvent event);
std::optional<RecvState> next_recv_state(RecvState state, RecvEvent event);

constexpr bool is_terminal(SendState s) {
  return s == SendState::DataRecvd || s == SendState::ResetRecvd;
}
constexpr bool is_terminal(RecvState s) {
  return s == RecvState::DataRead || s == RecvState::ResetRead;
}

std::string_view to_string(SendState state);
std::string_view to_string(RecvState state);

}  // namespace varn::quic
