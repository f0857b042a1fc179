// One stored message on its way to one recipient, with the history of every step
// the delivery touched. Each step records its outcome as a DeliveryStatusCode; the
// heaviest entry (the latest of the heaviest) is the principal one that a delivery
// report names. A job belongs to one thread at a time and is shared by count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RefCounted.h"
#include "platform/kernel/Clock.h"
#include "tier3/DeliveryRecord.h"

enum DeliveryStatusCode : uint32_t {
    kStatusNone = 0,
    kStatusHostUnknown = 1,
    kStatusUserUnknown = 2,
    kStatusConnectionFailed = 3,
    kStatusHostRejected = 4,
    kStatusSystemFailure = 5,
    kStatusNetworkError = 6,
    kStatusDnsError = 7,
    kStatusQuotaExceeded = 8,
    kStatusDelivered = 9,
    kStatusForwardLoop = 10,
    kStatusForwardTooLong = 11,
    kStatusDelayWarning = 12,
    kStatusDialupInvalid = 13,
    kStatusModuleFailed = 14,
};

// The rank of a code: a higher weight wins; codes above 14 weigh 0.
uint32_t statusWeight(uint32_t code);

class DeliveryStatus {
  public:
    static constexpr size_t kReplyTextMax = 1025;
    static constexpr std::string_view kSystemActor = "<system>";

    virtual ~DeliveryStatus() = default;

    std::string actor;
    uint32_t code = kStatusNone;
    int32_t replyCode = 0;
    std::string replyText;
    kernel::SystemTime entryTime{};
};

class DeliveryJob : public RefCounted, public DeliveryRecord {
  public:
    static constexpr size_t kLastReplyMax = 1024;

    DeliveryJob() = default;
    ~DeliveryJob() override = default;

    // Empties the history and the three addresses and drops the list title.
    virtual void reset();
    // A new entry for actor ("<system>" when none), made current, and principal
    // when there is none yet. The entry belongs to the job.
    DeliveryStatus* addStatus(std::optional<std::string_view> actor = std::nullopt);
    // Records code on the current entry and keeps the principal entry. An entry
    // must have been added first; 0 changes nothing.
    void setStatus(uint32_t code);

    DeliveryStatus* current() const { return current_; }
    DeliveryStatus* principal() const { return principal_; }
    const std::vector<std::unique_ptr<DeliveryStatus>>& history() const { return history_; }

    // The reference that the job's queue row holds on the message: a mailbox row
    // may take it over instead of taking one of its own, and the row then goes
    // without a release.
    enum QueueReference : uint8_t { kNoQueueReference = 0, kQueueReferenceHeld, kHandedOver };
    uint8_t queueReference = kNoQueueReference;
    uint8_t deliveredLocally = 0;
    uint8_t permanentFailure = 0;
    uint8_t warningDue = 0;
    std::string lastReply; // at most kLastReplyMax characters

  private:
    DeliveryStatus* current_ = nullptr;
    DeliveryStatus* principal_ = nullptr;
    std::vector<std::unique_ptr<DeliveryStatus>> history_;
};
