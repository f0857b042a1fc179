// An SMTP backend held in memory: settings, local hosts, users with the room left
// in their mailboxes, a spam list and trusted relay clients as a test sets them up,
// and every stored message recorded with the text of its spool file. A recorded
// message's spool file is removed, so what stays in the mail directory is what the
// session left behind.
#pragma once

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/smtp/SMTPBackend.h"
#include "tier3/UserBase.h"

struct StoredSmtpMessage {
    std::string sender;                  // "user@domain", "" for the null sender
    std::vector<std::string> recipients; // "user@domain", in the envelope's order
    bool wantNotices = false;
    uint32_t headerFlags = 0;
    std::string text; // the spool file as the session wrote it
};

class MemorySmtpBackend : public SMTPBackend {
  public:
    static constexpr uint32_t kNoLimit = 0x7FFFFFFF;

    MemorySmtpBackend() : settings_(std::make_shared<ServerSettings>()) {}

    // Set up before a session starts; sessions read them from their own thread.
    ServerSettings& editSettings() { return *settings_; }
    void setIdentity(std::string hostName, uint32_t address) {
        hostName_ = std::move(hostName);
        address_ = address;
    }
    void setClientName(std::string name) { clientName_ = std::move(name); }
    void addLocalHost(const std::string& host) { localHosts_.insert(lowered(host)); }
    void trustRelay(uint32_t address) { trusted_.insert(address); }
    void addSpamHost(const std::string& domain) { spamHosts_.insert(lowered(domain)); }
    // remaining: the room left in the mailbox, kNoLimit without a limit.
    void addUser(const std::string& name, uint32_t remaining = kNoLimit, uint32_t flags = 0) {
        users_[lowered(name)] = User{remaining, flags};
    }

    std::vector<StoredSmtpMessage> stored() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    int wakes() const { return wakes_.load(); }

    std::shared_ptr<const ServerSettings> settings() override { return settings_; }
    std::string firstHostName() override { return hostName_; }
    uint32_t firstAddress() override { return address_; }
    int32_t clientName(uint32_t, std::string& name) override {
        name = clientName_;
        return clientName_.empty() ? -1 : 0;
    }
    bool isTrustedRelayClient(uint32_t address) override { return trusted_.count(address) != 0; }
    int isLocalHost(const std::string& host, bool& local) override {
        local = false;
        if (host.find_first_not_of(" \t") == std::string::npos) return 1;
        local = localHosts_.count(lowered(host)) != 0;
        return 0;
    }
    int32_t isUnknownLocalUser(const std::string& localPart) override {
        return users_.count(lowered(localPart)) ? 0 : 1;
    }
    int32_t remainingQuota(const std::string& user, uint32_t& remaining,
                           uint32_t& userFlags) override {
        auto it = users_.find(lowered(user));
        remaining = it == users_.end() ? kNoLimit : it->second.remaining;
        userFlags = it == users_.end() ? kUnknownUserFlag : it->second.flags;
        return 0;
    }
    int32_t isSpamHost(const std::string& domain) override {
        return spamHosts_.count(lowered(domain)) ? 1 : 0;
    }
    int32_t storeMessage(Envelope& envelope, bool wantNotices, uint32_t headerFlags) override {
        const MessageFile* file = envelope.messageFile();
        if (!file) return -1;
        StoredSmtpMessage m;
        if (!envelope.sender().isEmpty())
            m.sender = envelope.sender().user() + "@" + envelope.sender().domain();
        for (const auto& r : envelope.recipients())
            m.recipients.push_back(r->user() + "@" + r->domain());
        m.wantNotices = wantNotices;
        m.headerFlags = headerFlags;
        {
            std::ifstream in(file->id().emlPath(), std::ios::binary);
            if (!in) return -1;
            std::stringstream s;
            s << in.rdbuf();
            m.text = s.str();
        }
        file->id().deleteEml();
        std::lock_guard lock(mutex_);
        stored_.push_back(std::move(m));
        return 0;
    }
    void wakeDispatcher() override { ++wakes_; }

  private:
    struct User {
        uint32_t remaining;
        uint32_t flags;
    };
    static std::string lowered(std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    }

    std::shared_ptr<ServerSettings> settings_;
    std::string hostName_ = "localhost";
    uint32_t address_ = 0;
    std::string clientName_;
    std::set<std::string> localHosts_;
    std::set<uint32_t> trusted_;
    std::set<std::string> spamHosts_;
    std::map<std::string, User> users_;
    mutable std::mutex mutex_;
    std::vector<StoredSmtpMessage> stored_;
    std::atomic<int> wakes_{0};
};
