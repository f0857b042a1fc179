// What routing made of a recipient, as local routing gives it and the sender
// reads it, and the send-flag bit that routing and the sender share.
#pragma once

#include <cstdint>

enum class RouteResult {
    Delivered,
    Changed,
    Remote,
    Failed,
    // Local delivery cannot be reached now: the job is tried again later.
    Deferred,
};

// Send-flag bit: the job was redirected to the postmaster once already.
constexpr uint32_t kSendFlagPostmaster = 0x1;
