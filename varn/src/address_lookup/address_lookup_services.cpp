/*
 * Implements the combinator: a service list under a shared mutex, a separate mutex that serialises
 * publishes, and a merged resolve stream. Resolve snapshots the list and collects the stream of
 * each service that resolves. It wraps them in a source that polls them round-robin and passes
 * items and service errors on as they become ready. That source ends with a NoResults error when
 * no item appeared, or yields NoServiceConfigured at once when the list was empty.
 */
#include "varn/src/address_lookup/address_lookup_services.hpp"

#include <cstddef>
#include <utility>

#include "runtime/trace.hpp"

namespace varn::address_lookup {

namespace {

// The merge of every service's stream for one resolve.
class MergedSource final : public ResolveStream::Source {
 public:
  explicit MergedSource(std::vector<ServiceStream> streams, bool no_services)
      : streams_(std::move(streams)), no_services_(no_services) {}

  // An outer nullopt means nothing is ready yet; an engaged but empty inner value means the merged
  // stream has ended.
  std::optional<std::optional<ResolveResult>> poll() override {
    std::optional<std::optional<ResolveResult>> out;
    if (ended_) {
      out.emplace();
      return out;
    }
    if (no_services_) {
      ended_ = true;
      out.emplace(fail(AnyError(AddressLookupError::no_service_configured())));
      return out;
    }
    // Start after the stream that delivered last, so a busy service cannot
    // starve the others.
    std::size_t checked = 0;
    while (checked < streams_.size()) {
      const std::size_t index = (next_ + checked) % streams_.size();
      auto ready = streams_[index].try_next();
      if (!ready) {
        ++checked;
        continue;
      }
      if (!*ready) {
        // An ended stream is erased, and `next_` is shifted to keep pointing at the same following
        // stream: with three streams, `next_` 2 and index 0 erased, `next_` becomes 1. `checked`
        // is not advanced because the indices have moved.
        streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(index));
        if (next_ > index) --next_;
        if (!streams_.empty()) next_ %= streams_.size();
        continue;
      }
      next_ = (index + 1) % streams_.size();
      out.emplace(pass_on(**ready));
      return out;
    }
    // This point is also reached on the first poll when services exist but none of them resolves,
    // since `streams_` starts empty. That case ends with a NoResults error holding no failures.
    if (streams_.empty()) {
      ended_ = true;
      out.emplace();
      if (!produced_item_) out->emplace(fail(AnyError(AddressLookupError::no_results(std::move(errors_)))));
    }
    return out;
  }

  void arm(const std::shared_ptr<varn::detail::Waiter>& waiter, ResolveStream::Guards& guards) override {
    // With nothing left to wait on, the waiter is woken at once so that the next poll reports the
    // end.
    if (ended_ || no_services_ || streams_.empty()) {
      waiter->wake();
      return;
    }
    for (auto& stream : streams_) stream.source().arm(waiter, guards);
  }

 private:
  ResolveResult pass_on(ServiceResult& result) {
    if (result.has_value()) {
      produced_item_ = true;
      return std::move(result.value());
    }
    const Error& error = result.error();
    VARN_DEBUG(kLogTarget, "address lookup error: " + error.to_string());
    // The error is copied into `errors_` for the final NoResults and is also passed on by itself.
    errors_.push_back(error);
    return fail(AnyError(error));
  }

  std::vector<ServiceStream> streams_;
  const bool no_services_;
  std::size_t next_ = 0;
  bool produced_item_ = false;
  bool ended_ = false;
  std::vector<Error> errors_;
};

}  // namespace

void AddressLookupServices::add(std::shared_ptr<AddressLookup> service) {
  std::unique_lock lock(services_mutex_);
  services_.push_back(std::move(service));
}

bool AddressLookupServices::empty() const {
  std::shared_lock lock(services_mutex_);
  return services_.empty();
}

std::vector<std::shared_ptr<AddressLookup>> AddressLookupServices::services_snapshot() const {
  std::shared_lock lock(services_mutex_);
  return services_;
}

void AddressLookupServices::publish(const EndpointData& data) {
  std::lock_guard lock(publish_mutex_);
  EndpointData filtered = addr_filter_.apply(data);
  for (const auto& service : services_snapshot()) service->publish(filtered);
  last_data_ = std::move(filtered);
}

ResolveStream AddressLookupServices::resolve(const EndpointId& endpoint_id) const {
  const auto services = services_snapshot();
  std::vector<ServiceStream> streams;
  for (const auto& service : services) {
    if (auto stream = service->resolve(endpoint_id)) streams.push_back(std::move(*stream));
  }
  // Emptiness is checked on the snapshot, which separates "no service at all" from "services that
  // do not resolve".
  return ResolveStream(std::make_unique<MergedSource>(std::move(streams), services.empty()));
}

std::optional<EndpointData> AddressLookupServices::last_data() const {
  std::lock_guard lock(publish_mutex_);
  return last_data_;
}

}  // namespace varn::address_lookup
