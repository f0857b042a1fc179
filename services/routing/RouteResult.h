// What routing made of a recipient, as local routing gives it and the sender
// reads it, and the send-flag bit that routing and the sender share.
#pragma once

#include <cstdint>

namespace RouteResult {
constexpr int32_t Delivered = 0;
constexpr int32_t Changed = 1;
constexpr int32_t Remote = 2;
constexpr int32_t Failed = 4;
// Local delivery cannot be reached now: the job is tried again later.
constexpr int32_t Deferred = 8;
} // namespace RouteResult

// Send-flag bit: the job was redirected to the postmaster once already.
constexpr uint32_t kSendFlagPostmaster = 0x1;
