// probe QR_JSON ENDPOINT_ID [ADDR_JSON]
//
// Dials the host named by a pairing payload (or the given endpoint address),
// follows one messaging endpoint's digest and prints every change. Exit
// status 0 after "END" or "ERROR"; 101 when a step before the follow loop
// fails, with the step's label on standard error.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host_link/link.hpp"
#include "host_link/messages.hpp"
#include "probe/output.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace_stderr.hpp"
#include "varn-base/src/endpoint_addr_json.hpp"
#include "varn-base/src/json/debug_text.hpp"
#include "varn-base/src/utf8.hpp"

namespace {

using boost::asio::awaitable;
using varn::host_link::HostLink;

constexpr int kFailedStepStatus = 101;

// Writes all of `text` to `fd` in as few calls as the kernel allows; a line
// is always handed over in one call first.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stops the probe at once: the report names where and why, then exit 101.
[[noreturn]] void stop(std::string_view message,
                       std::source_location where = std::source_location::current()) {
  std::string report = "probe: failed at ";
  report += where.file_name();
  report += ':';
  report += std::to_string(where.line());
  report += ":\n";
  report += message;
  report += '\n';
  write_all(STDERR_FILENO, report);
  std::_Exit(kFailedStepStatus);
}

[[noreturn]] void stop_with(std::string_view label, std::string_view debug,
                            std::source_location where = std::source_location::current()) {
  std::string message(label);
  message += ": ";
  message += debug;
  stop(message, where);
}

void print(int fd, std::string_view line) {
  if (!write_all(fd, line)) {
    const int err = errno;
    stop_with(fd == STDOUT_FILENO ? "failed printing to stdout" : "failed printing to stderr",
              varn::json::debug_quote(std::system_category().message(err)));
  }
}

// An argument that is not valid UTF-8, quoted with its stray bytes as \xNN.
std::string quote_raw(std::string_view raw) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < raw.size()) {
    // The longest valid prefix goes through the usual escaping.
    std::size_t len = 1;
    while (i + len <= raw.size() && !varn::utf8::is_valid(raw.substr(i, len)) && len < 4) ++len;
    if (i + len <= raw.size() && varn::utf8::is_valid(raw.substr(i, len))) {
      const auto quoted = varn::json::debug_quote(raw.substr(i, len));
      out += quoted.substr(1, quoted.size() - 2);
      i += len;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(raw[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      ++i;
    }
  }
  out += '"';
  return out;
}

// The arguments after the program name, checked as they are taken: each must
// be valid UTF-8.
class Args {
 public:
  Args(int argc, char** argv) : argv_(argv + 1, argv + argc) {}

  std::optional<std::string> take() {
    if (next_ >= argv_.size()) return std::nullopt;
    std::string arg = argv_[next_++];
    if (!varn::utf8::is_valid(arg))
      stop_with("argument " + std::to_string(next_) + " is not valid Unicode",
                quote_raw(arg));
    return arg;
  }

 private:
  std::vector<const char*> argv_;
  std::size_t next_ = 0;
};

awaitable<int> main_task(Args args) {
  auto qr_text = args.take();
  if (!qr_text) stop("arg 1: qr payload json");
  auto payload = varn::host_link::decode_qr_payload(*qr_text);
  if (!payload) stop_with("qr json", payload.error().debug());

  auto endpoint_id = args.take();
  if (!endpoint_id) stop("arg 2: endpoint id");

  std::optional<varn::EndpointAddr> addr;
  if (auto addr_text = args.take()) {
    auto parsed = varn::endpoint_addr_from_json(*addr_text);
    if (!parsed) stop_with("addr json", parsed.error().debug());
    addr.emplace(*std::move(parsed));
  }

  std::optional<HostLink> link;
  if (addr) {
    std::string token = payload->token;
    auto dialled = co_await HostLink::connect_to(*std::move(addr), std::move(token));
    if (!dialled) stop_with("connect_to", varn::json::debug_quote(dialled.error()));
    link.emplace(*std::move(dialled));
  } else {
    auto dialled = co_await HostLink::connect(*payload);
    if (!dialled) stop_with("connect", varn::json::debug_quote(dialled.error()));
    link.emplace(*std::move(dialled));
  }

  print(STDERR_FILENO, varn::probe::connected_line(*endpoint_id));

  std::string endpoint = *endpoint_id;
  auto follow = co_await link->digest_follow(std::move(endpoint));
  if (!follow) stop_with("digest_follow", varn::json::debug_quote(follow.error()));

  for (;;) {
    auto item = co_await follow->next();
    if (auto* delta = std::get_if<varn::host_link::FollowDelta>(&item)) {
      print(STDOUT_FILENO, varn::probe::delta_line(delta->text));
      continue;
    }
    if (std::holds_alternative<varn::host_link::FollowEnd>(item)) {
      print(STDOUT_FILENO, varn::probe::end_line());
    } else {
      print(STDOUT_FILENO, varn::probe::error_line(std::get<varn::host_link::FollowError>(item).text));
    }
    break;
  }

  follow.value() = varn::host_link::FollowStream({});
  co_await link->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is reported as a failed write, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);

  // Diagnostics stay off unless VARN_LOG asks for them; a filter that does
  // not parse is reported rather than ignored.
  if (auto logging = varn::trace::init_from_env(); !logging)
    stop_with("VARN_LOG", logging.error().alternate());

  auto runtime = varn::Runtime::build();
  if (!runtime) stop_with("Failed building the Runtime", runtime.error().alternate());
  try {
    return runtime->block_on(main_task(Args(argc, argv)));
  } catch (const std::exception& e) {
    stop_with("probe main task failed", varn::json::debug_quote(e.what()));
  }
}
