// What an SMTP receiver session asks of the server: the settings in force, the
// server's own name and address, the client's name, relay trust and locality, the
// recipient's mailbox quota, the spam list, and the store of a received message.
// The running server's backend is SMTPSystemBackend; tests give their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/control/ServerSettings.h"
#include "tier3/Envelope.h"

class SMTPBackend {
  public:
    virtual ~SMTPBackend() = default;

    // The settings now in force; the copy never changes.
    virtual std::shared_ptr<const ServerSettings> settings() = 0;
    // The first own host name (the own host name when there is none), and the
    // first own address in host byte order (0 when none).
    virtual std::string firstHostName() = 0;
    virtual uint32_t firstAddress() = 0;
    // The client's canonical name by reverse look-up (address in host byte order),
    // lower-cased: 0 with the name, else no name.
    virtual int32_t clientName(uint32_t address, std::string& name) = 0;
    // address in host byte order.
    virtual bool isTrustedRelayClient(uint32_t address) = 0;
    // 0 with the local flag, 1 for a blank host, -1 on failure.
    virtual int isLocalHost(const std::string& host, bool& local) = 0;
    // 0 known, 1 unknown.
    virtual int32_t isUnknownLocalUser(const std::string& localPart) = 0;
    // The quota left (0x7FFFFFFF without a limit) and the user's flags
    // (kUnknownUserFlag for an unknown user).
    virtual int32_t remainingQuota(const std::string& user, uint32_t& remaining,
                                   uint32_t& userFlags) = 0;
    // 1 listed on the spam list, 0 not, -1 the look-up failed.
    virtual int32_t isSpamHost(const std::string& domain) = 0;
    // Stores the received message with its header flags: 0 when stored.
    virtual int32_t storeMessage(Envelope& envelope, bool wantNotices, uint32_t headerFlags) = 0;
    // A message was stored: the dispatcher may send it at once.
    virtual void wakeDispatcher() = 0;
    // A member joins (leave false) or leaves a mailing list by list command: 0 done,
    // anything else refused.
    virtual int32_t listCommand(const std::string&, const email&, bool) { return 1; }
    // A session counts in the monitor channel while it runs.
    virtual void sessionStarted() {}
    virtual void sessionEnded() {}
};
