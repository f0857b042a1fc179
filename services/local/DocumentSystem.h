// Named documents, each the text of one stored message: sent as new mail on
// request of the auto-reply and the mailing lists, replaced by mail to the local
// address made of the document prefix and the document's name. A document holds one
// reference to its message; replacing or deleting the document drops it. Results: 0
// done or found, 1 not concerned, not found, blank name or present already, -1
// storage or file failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "foundation/LockBase.h"
#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/routing/DeliveryJob.h"
#include "services/routing/MailBagSystem.h"
#include "tier3/RuleTables.h"

class DocumentSystem {
  public:
    // The longest prefix held; a longer one is refused, never cut.
    static constexpr size_t kMaxPrefix = 63;
    // PostMasterFlag bit: the postmaster hears of documents that cannot be sent.
    static constexpr uint32_t kNotifyPostmaster = 0x2;

    // Mails the postmaster a notice (subject, text).
    using Notifier = std::function<void(const std::string&, const std::string&)>;
    // Whether an envelope sender may replace documents by mail.
    using SenderCheck = std::function<bool(const email&)>;

    DocumentSystem(MailBagSystem& mailBag, const HostIdentity& identity,
                   const CurrentSettings& settings);
    virtual ~DocumentSystem() = default;

    virtual int32_t addDocument(const TextValue& name, const TextValue& remark);
    // id all zero unless 0 is returned.
    virtual int32_t getDocument(const TextValue& name, MessageId& id);
    virtual int32_t deleteDocument(const TextValue& name);
    // Takes the mail when its recipient is a document address and its sender may
    // replace documents; the document's text becomes the mail.
    virtual int32_t onMessage(DeliveryJob& job);
    virtual int32_t isDocumentAddress(const std::string& localName);
    // 0, or 1 (the prefix stays as it was) for a prefix longer than kMaxPrefix.
    virtual int32_t setPrefix(const std::string& text);
    // No local name is a document address until the next setPrefix.
    void closeAddresses();
    // Queues a copy of the document from one address to the other: 0 also when there
    // is nothing to send (no recipient, no such document, no text yet).
    virtual int32_t sendDocument(const std::string& documentName, const email& from,
                                 const email& to);
    // Writes the copy's spool file: generated head lines, then the document's text.
    virtual int32_t copyDocument(const MessageId& document, MessageFile& copy, const email& from,
                                 const email& to, uint32_t& headerFlags);

    std::string prefix();
    // Every document as a record: 0, 1 none, -1.
    int32_t listDocuments(ObjectArray& records);
    DocBase& table() { return table_; }

    void setNotifier(Notifier notify) { notify_ = std::move(notify); }
    void setSenderCheck(SenderCheck check) { mayReplace_ = std::move(check); }
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

  private:
    // The document name in localName after the prefix; false when there is none.
    bool documentName(const std::string& localName, std::string& name);
    // Whether a document of that name exists (0), under the read lock.
    int32_t documentExists(const std::string& name);
    // Like getDocument, with a reference of its own on the message (released by the
    // caller), so that a replacement meanwhile cannot take the text away.
    int32_t holdDocument(const std::string& name, MessageId& id);
    int32_t readDocument(const TextValue& name, MessageId& id, bool hold);
    void notice(const char* subject, const char* format, const std::string& document,
                const email& to);

    DocBase table_;
    std::optional<std::string> prefix_ = std::string();
    ReadWriteLock lock_;
    MailBagSystem& mailBag_;
    const HostIdentity& identity_;
    const CurrentSettings& settings_;
    Notifier notify_;
    SenderCheck mayReplace_;
    std::function<void()> wake_;
};
