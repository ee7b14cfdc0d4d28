/*
 * Names and messages for channel error kinds come from one constant table. The build fails unless
 * covers_every_kind() holds for it, and kind_name and message both read that table.
 */
#include "runtime/channel_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn {

namespace {

constexpr auto kChannelErrorKinds = kind_table<ChannelErrorKind>({
    {ChannelErrorKind::Full, "Full", "channel is full"},
    {ChannelErrorKind::Empty, "Empty", "channel is empty"},
    {ChannelErrorKind::Closed, "Closed", "channel is closed"},
});
static_assert(kChannelErrorKinds.covers_every_kind());

}  // namespace

std::string_view ChannelError::kind_name(Kind kind) { return kChannelErrorKinds.name(kind); }

std::optional<std::string> ChannelError::message() const { return kChannelErrorKinds.message(kind()); }

}  // namespace varn
