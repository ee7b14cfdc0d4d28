/*
 * Runs DNS queries through a c-ares channel driven on one Asio strand. AresClient::query posts a
 * submit to the strand and waits on a oneshot; Core hands the query to c-ares with a heap Pending
 * that on_answer frees. c-ares reports socket interest through on_socket_state, which Core turns
 * into descriptor waits; readiness and the retransmission timer both feed ares_process_fd and then
 * reschedule the timer. Handlers reach Core only through weak references.
 */
#include "varn-dns/src/ares_client.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <sys/time.h>

#include "runtime/oneshot.hpp"
#include "runtime/trace.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using Reply = Result<std::vector<std::uint8_t>, NameServerError>;
using WaitType = asio::posix::stream_descriptor::wait_type;

constexpr std::string_view kAresTarget = "varn::dns";
constexpr int kDefaultPort = 53;
// Without a system configuration: per-try time and tries per server. A
// lookup's own bound (seconds) caps the whole; staggering covers loss.
constexpr int kTimeoutMs = 2000;
constexpr int kTries = 2;

void init_library() {
  static std::once_flag once;
  // The library is initialised once per process, however many clients open.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One query's way back to the task that asked.
struct Pending {
  oneshot::Sender<Reply> reply;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  // Takes back the Pending allocated in submit; c-ares calls this once per query, so it is freed
  // here whatever the status. A failed send is ignored: the asking task may have stopped waiting.
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(arg));
  if (status == ARES_SUCCESS) {
    (void)pending->reply.send(std::vector<std::uint8_t>(answer, answer + length));
  } else {
    (void)pending->reply.send(fail(name_server_error_from_status(status)));
  }
}

std::vector<SocketAddr> read_servers(ares_channel channel) {
  std::vector<SocketAddr> out;
  ares_addr_port_node* list = nullptr;
  if (ares_get_servers_ports(channel, &list) != ARES_SUCCESS) return out;
  for (const ares_addr_port_node* node = list; node != nullptr; node = node->next) {
    // A zero UDP port from the library means the standard port 53.
    const auto port = static_cast<std::uint16_t>(node->udp_port != 0 ? node->udp_port : kDefaultPort);
    if (node->family == AF_INET6) {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &node->addr.addr6, bytes.size());
      out.emplace_back(IpAddr::v6(bytes), port);
    } else {
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &node->addr.addr4, bytes.size());
      out.emplace_back(IpAddr::v4(bytes), port);
    }
  }
  ares_free_data(list);
  return out;
}

int write_servers(ares_channel channel, const std::vector<SocketAddr>& servers) {
  // The vector's nodes are chained into a linked list, each pointing at the next; an empty list is
  // passed as nullptr.
  std::vector<ares_addr_port_node> nodes(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto& node = nodes[i];
    std::memset(&node, 0, sizeof node);
    node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    const auto& ip = servers[i].ip();
    if (ip.is_v6()) {
      node.family = AF_INET6;
      std::memcpy(&node.addr.addr6, ip.raw().data(), 16);
    } else {
      node.family = AF_INET;
      std::memcpy(&node.addr.addr4, ip.raw().data(), 4);
    }
    node.udp_port = servers[i].port();
    node.tcp_port = servers[i].port();
  }
  return ares_set_servers_ports(channel, nodes.empty() ? nullptr : nodes.data());
}

NameServerError library_error(int status, std::string_view what) {
  return NameServerError(NameServerErrorKind::Other)
      .caused_by(AnyError::from_message(std::string(what) + ": " + ares_strerror(status)));
}

}  // namespace

class AresClient::Core : public std::enable_shared_from_this<Core> {
 public:
  // One socket of the channel and the readiness waits on it. The descriptor
  // never owns the socket: the library opens and closes it.
  struct Watch {
    Watch(const asio::strand<asio::any_io_executor>& strand, ares_socket_t fd)
        : descriptor(strand, fd) {}
    // Releasing instead of closing leaves the socket to c-ares, which owns it.
    ~Watch() { descriptor.release(); }

    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    // False once the library has let go of the socket.
    bool open = true;
  };

  explicit Core(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)), timer_(strand_) {}

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  ~Core() {
    // Fails the queries still in flight and closes the library's sockets,
    // which drops their watches.
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  int init(const AresConfig& config) {
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &Core::on_socket_state;
    // The channel keeps this raw pointer, so Core must outlive it; the destructor destroys the
    // channel before Core goes.
    options.sock_state_cb_data = this;
    // Without the system setting, /dev/null is read as resolv.conf, so nothing comes from the
    // host; config_path must live until ares_init_options returns, since resolvconf_path points
    // into it.
    std::string config_path = config.system ? config.system_config_path : "/dev/null";
    options.resolvconf_path = config_path.data();
    mask |= ARES_OPT_RESOLVCONF;
    if (!config.system) {
      // Nothing from the host: no search domains, fixed retry behaviour.
      options.ndomains = 0;
      options.domains = nullptr;
      options.ndots = 1;
      options.timeout = kTimeoutMs;
      options.tries = kTries;
      mask |= ARES_OPT_DOMAINS | ARES_OPT_NDOTS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    }
    if (config.tcp) {
      // ARES_FLAG_USEVC sends every query over TCP.
      options.flags = ARES_FLAG_USEVC;
      mask |= ARES_OPT_FLAGS;
    }
    return ares_init_options(&channel_, &options, mask);
  }

  ares_channel channel() const { return channel_; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // On the strand.
  void submit(const std::string& name, RecordType type, oneshot::Sender<Reply> reply) {
    auto* pending = new Pending{std::move(reply)};
    ares_search(channel_, name.c_str(), ns_c_in, static_cast<int>(type), &on_answer, pending);
    // Rescheduled because a new query can bring an earlier deadline.
    schedule_timer();
  }

 private:
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Core*>(data)->socket_state(fd, readable != 0, writable != 0);
  }

  void socket_state(ares_socket_t fd, bool readable, bool writable) {
    // Neither readable nor writable means c-ares is done with the socket. open is cleared before
    // release so queued handlers return without touching the channel; release aborts pending
    // waits, whose handlers still hold the Watch.
    if (!readable && !writable) {
      const auto found = watches_.find(fd);
      if (found == watches_.end()) return;
      found->second->open = false;
      found->second->descriptor.release();
      watches_.erase(found);
      return;
    }
    auto& watch = watches_[fd];
    // A socket seen for the first time gets a Watch; later calls only update its interest.
    if (!watch) watch = std::make_shared<Watch>(strand_, fd);
    watch->want_read = readable;
    watch->want_write = writable;
    arm(watch);
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->want_read) wait(watch, WaitType::wait_read);
    if (watch->want_write) wait(watch, WaitType::wait_write);
  }

  void wait(const std::shared_ptr<Watch>& watch, WaitType type) {
    bool& waiting = type == WaitType::wait_read ? watch->reading : watch->writing;
    // At most one wait per direction is in flight; a repeat call while waiting does nothing.
    if (waiting) return;
    waiting = true;
    watch->descriptor.async_wait(
        type, asio::bind_executor(strand_, [weak = weak_from_this(), watch,
                                            type](const boost::system::error_code& error) {
          (type == WaitType::wait_read ? watch->reading : watch->writing) = false;
          // The flag is cleared first so the watch can be re-armed. The handler holds the Watch
          // but only a weak Core, so pending waits never keep Core alive.
          if (error == asio::error::operation_aborted || !watch->open) return;
          if (auto core = weak.lock()) core->ready(watch, type);
        }));
  }

  void ready(const std::shared_ptr<Watch>& watch, WaitType type) {
    const ares_socket_t fd = watch->descriptor.native_handle();
    // Only the ready direction is passed. c-ares may close the socket inside this call, clearing
    // open through socket_state, so re-arming checks it.
    ares_process_fd(channel_, type == WaitType::wait_read ? fd : ARES_SOCKET_BAD,
                    type == WaitType::wait_write ? fd : ARES_SOCKET_BAD);
    if (watch->open) arm(watch);
    schedule_timer();
  }

  // Sets the timer to the library's next retransmission deadline.
  void schedule_timer() {
    timeval buffer{};
    // A null result means no query is pending, so the timer is stopped.
    const timeval* next = ares_timeout(channel_, nullptr, &buffer);
    if (next == nullptr) {
      timer_.cancel();
      return;
    }
    // A new expiry cancels the earlier wait, whose handler sees operation_aborted, so one timer
    // wait is live at a time.
    timer_.expires_after(std::chrono::seconds(next->tv_sec) +
                         std::chrono::microseconds(next->tv_usec));
    timer_.async_wait(asio::bind_executor(
        strand_, [weak = weak_from_this()](const boost::system::error_code& error) {
          if (error == asio::error::operation_aborted) return;
          auto core = weak.lock();
          if (!core) return;
          // With both sockets bad, ares_process_fd only handles timeouts and retries.
          ares_process_fd(core->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
          core->schedule_timer();
        }));
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  ares_channel channel_ = nullptr;
  std::unordered_map<ares_socket_t, std::shared_ptr<Watch>> watches_;
};

Result<std::unique_ptr<AresClient>, NameServerError> AresClient::open(
    const asio::any_io_executor& executor, const AresConfig& config) {
  init_library();
  // Checked here so a missing system file fails with its path named.
  if (config.system && !std::ifstream(config.system_config_path).is_open()) {
    return fail(NameServerError(NameServerErrorKind::Other)
                    .caused_by(AnyError::from_message("cannot read " + config.system_config_path)));
  }
  auto core = std::make_shared<Core>(executor);
  if (const int status = core->init(config); status != ARES_SUCCESS) {
    return fail(library_error(status, "cannot start a DNS channel"));
  }
  // System servers come first, then the configured ones; without the system setting only the
  // configured list is written.
  std::vector<SocketAddr> servers = config.system ? read_servers(core->channel()) : std::vector<SocketAddr>{};
  servers.insert(servers.end(), config.servers.begin(), config.servers.end());
  if (const int status = write_servers(core->channel(), servers); status != ARES_SUCCESS) {
    return fail(library_error(status, "cannot set the DNS servers"));
  }
  VARN_DEBUG(kAresTarget, "DNS channel ready", {"servers", servers.size()}, {"tcp", config.tcp});
  return std::unique_ptr<AresClient>(new AresClient(std::move(core), std::move(servers)));
}

AresClient::AresClient(std::shared_ptr<Core> core, std::vector<SocketAddr> servers)
    : core_(std::move(core)), servers_(std::move(servers)) {}

AresClient::~AresClient() {
  // The channel's waits and timer live on the strand: end it there.
  const auto strand = core_->strand();
  // The client's reference is dropped on the strand; a query still queued holds its own and keeps
  // Core alive until it runs.
  asio::post(strand, [core = std::move(core_)]() mutable { core.reset(); });
}

asio::awaitable<Reply> AresClient::query(std::string name, RecordType type) {
  // The copy keeps Core alive for the posted submit even if the client is destroyed meanwhile.
  auto core = core_;
  auto [sender, receiver] = oneshot::channel<Reply>();
  VARN_TRACE(kAresTarget, "query", {"name", name}, {"type", static_cast<int>(type)});
  asio::post(core->strand(), [core, name = std::move(name), type,
                              sender = std::move(sender)]() mutable {
    core->submit(name, type, std::move(sender));
  });
  auto reply = co_await receiver.recv();
  // An empty receive means the sender was dropped without a reply.
  if (!reply) {
    co_return fail(NameServerError(NameServerErrorKind::Other)
                       .caused_by(AnyError::from_message("the DNS channel closed")));
  }
  co_return std::move(*reply);
}

}  // namespace varn
