// The socket layer's counters: monotonic, 64-bit, readable from any thread.
//
// The receive path counts bytes by the kind of transport they came over and
// datagrams (a coalesced receive counts each datagram, and once as a GRO
// receive); the send path counts bytes sent over IPv4, IPv6 and relays; the
// remote-state actors count connections and paths; the socket actor counts
// its ticks by branch.
#pragma once

#include <atomic>
#include <cstdint>

namespace varn::socket {

struct SocketMetrics {
  using Counter = std::atomic<std::uint64_t>;

  Counter update_direct_addrs{0};
  Counter send_ipv4{0};
  Counter send_ipv6{0};
  Counter send_relay{0};
  Counter recv_data_relay{0};
  Counter recv_data_custom{0};
  Counter recv_data_ipv4{0};
  Counter recv_data_ipv6{0};
  Counter recv_datagrams{0};
  Counter recv_gro_datagrams{0};
  Counter relay_home_change{0};
  Counter holepunch_attempts{0};
  Counter paths_direct{0};
  Counter paths_relay{0};
  Counter paths_custom{0};
  Counter num_conns_direct{0};
  Counter num_conns_opened{0};
  Counter num_conns_closed{0};
  Counter transport_ip_paths_added{0};
  Counter transport_ip_paths_removed{0};
  Counter transport_relay_paths_added{0};
  Counter transport_relay_paths_removed{0};
  Counter transport_custom_paths_added{0};
  Counter transport_custom_paths_removed{0};
  Counter actor_tick_main{0};
  Counter actor_tick_msg{0};
  Counter actor_tick_re_stun{0};
  Counter actor_tick_portmap_changed{0};
  Counter actor_tick_direct_addr_heartbeat{0};
  Counter actor_link_change{0};
  Counter actor_tick_other{0};

  static void add(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
  static std::uint64_t get(const Counter& counter) { return counter.load(std::memory_order_relaxed); }
};

}  // namespace varn::socket
