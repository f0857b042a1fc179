/*
 * Keeps a job's status history: addStatus opens an entry, setStatus then records codes on it by
 * weight and moves the principal pointer to the heaviest entry.
 */
#include "services/routing/DeliveryJob.h"

#include <array>
#include <cassert>

namespace {
// Indexed by status code. An entry at code 8 (weight 12) ignores a later 9 (weight 2) but gives
// way to 5 (weight 13).
constexpr std::array<uint32_t, 15> kWeights = {1, 8, 4, 9, 10, 13, 7, 6, 12, 2, 11, 11, 3, 7, 5};
} // namespace

uint32_t statusWeight(uint32_t code) {
    return code < kWeights.size() ? kWeights[code] : 0;
}

void DeliveryJob::reset() {
    history_.clear();
    // Both pointers point into history_, so they must not survive its clearing.
    current_ = nullptr;
    principal_ = nullptr;
    sender.clear();
    storedRecipient.clear();
    recipient.clear();
    listTitle.reset();
    queueReference = kNoQueueReference;
}

DeliveryStatus* DeliveryJob::addStatus(std::optional<std::string_view> actor) {
    auto entry = std::make_unique<DeliveryStatus>();
    entry->actor = std::string(actor ? *actor : DeliveryStatus::kSystemActor);
    entry->entryTime = kernel::localTime();
    current_ = entry.get();
    if (!principal_) principal_ = current_;
    history_.push_back(std::move(entry));
    return current_;
}

void DeliveryJob::setStatus(uint32_t code) {
    if (code == kStatusNone) return;
    assert(current_ && "a status entry is added before a code is recorded");
    if (!current_) return;
    if (!principal_) principal_ = current_;
    if (statusWeight(code) >= statusWeight(current_->code)) {
        current_->code = code;
        current_->entryTime = kernel::localTime();
    }
    // On equal weight the later entry becomes principal.
    if (current_ != principal_ && statusWeight(current_->code) >= statusWeight(principal_->code))
        principal_ = current_;
}
