/*
 * Keeps one immutable settings snapshot behind a shared pointer: publish swaps in a new one and
 * get hands out the current one, which lives on while a reader holds it.
 */
#include "services/control/CurrentSettings.h"

CurrentSettings::CurrentSettings() {
    ServerSettings defaults(nullptr);
    publish(defaults);
}

std::shared_ptr<const ServerSettings> CurrentSettings::get() const {
    std::lock_guard<std::mutex> g(lock_);
    return snapshot_;
}

void CurrentSettings::publish(ServerSettings& settings) {
    auto* copy = new ServerSettings(nullptr);
    copy->copyFrom(settings);
    // The deleter gives back a reference with release, since the copy is not freed by plain
    // delete.
    std::shared_ptr<const ServerSettings> next(
        copy, [](const ServerSettings* s) { const_cast<ServerSettings*>(s)->release(); });
    std::lock_guard<std::mutex> g(lock_);
    snapshot_ = std::move(next);
}

std::string CurrentSettings::domainName() const {
    return get()->domainName.value_or(std::string());
}
