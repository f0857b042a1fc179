// The settings now in force, as readers see them: an immutable copy made at each
// change, so an administrator's change never replaces a text that a reader uses.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "services/control/ServerSettings.h"

class CurrentSettings {
  public:
    // Starts with the defaults.
    CurrentSettings();
    std::shared_ptr<const ServerSettings> get() const;
    // Makes a copy of settings the one that later readers get.
    void publish(ServerSettings& settings);
    std::string domainName() const;

  private:
    mutable std::mutex lock_;
    std::shared_ptr<const ServerSettings> snapshot_;
};
