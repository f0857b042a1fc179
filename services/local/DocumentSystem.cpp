/*
 * Stores named texts and turns them into outgoing mail. One lock_ guards the prefix and the table:
 * lookups share it, changes take it alone. Incoming mail passes the prefix test, the existence
 * test and the sender's check before its stripped copy is swapped in as the document's new
 * message. Outgoing mail holds a reference on the document's message, writes a copy with new head
 * lines, gives the reference back and queues the copy. NewSpoolFile removes a written file on each
 * path that fails before the mail bag has taken it.
 */
#include "services/local/DocumentSystem.h"

#include <cstring>
#include <memory>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/message/GeneratedMessage.h"
#include "services/message/HeaderAccess.h"

namespace {

constexpr HeaderRule kDocumentDropped[] = {{"RECEIVED", HeaderAction::Drop}};
constexpr size_t kDroppedWidth = 19;
// Every header line that names the old message's people or identity goes.
constexpr uint32_t kStripAll = 0xFF;
// Clears three bits of the incoming mail's header flags before its stripped copy is stored: 0x39
// becomes 0x10.
constexpr uint32_t kKeptFlagsMask = ~(0x1u | 0x8u | 0x20u);
// The copy answers a message, automatically: well-behaved peers do not answer it.
constexpr const char* kAutoSubmitted = "Auto-Submitted: auto-replied\r\n";

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The file of a copy being written: deleted unless it was kept.
class NewSpoolFile {
  public:
    explicit NewSpoolFile(uint32_t salt) : file_(salt) {}
    ~NewSpoolFile() {
        if (!kept_) drop();
    }
    MessageFile& file() { return file_; }
    void keep() { kept_ = true; }
    // Closes before deleting, and sets kept_ so that the destructor does not delete a second time.
    void drop() {
        file_.close();
        file_.id().deleteEml();
        kept_ = true;
    }

  private:
    MessageFile file_;
    bool kept_ = false;
};

} // namespace

DocumentSystem::DocumentSystem(MailBagSystem& mailBag, const HostIdentity& identity,
                               const CurrentSettings& settings)
    : mailBag_(mailBag), identity_(identity), settings_(settings) {}

std::string DocumentSystem::prefix() {
    ReadGuard g(lock_);
    return prefix_.value_or(std::string());
}

void DocumentSystem::closeAddresses() {
    WriteGuard g(lock_);
    // No value is not the same as an empty prefix: with an empty one, any non-empty local name is
    // looked up as a document name.
    prefix_.reset();
}

int32_t DocumentSystem::setPrefix(const std::string& text) {
    if (text.size() > kMaxPrefix) return 1;
    WriteGuard g(lock_);
    prefix_ = isBlank(text) ? std::string() : text;
    return 0;
}

int32_t DocumentSystem::listDocuments(ObjectArray& records) {
    ReadGuard g(lock_);
    return table_.selectAll(records);
}

int32_t DocumentSystem::addDocument(const TextValue& name, const TextValue& remark) {
    if (isBlank(name)) return 1;
    DocumentRecord record;
    record.name = *name;
    lowerCase(*record.name);
    record.remark = dupNonBlank(remark);
    WriteGuard g(lock_);
    return table_.insert(record);
}

// The id comes without a reference, so a replacement or deletion may release the message while the
// caller still has the id.
int32_t DocumentSystem::getDocument(const TextValue& name, MessageId& id) {
    return readDocument(name, id, false);
}

int32_t DocumentSystem::holdDocument(const std::string& name, MessageId& id) {
    return readDocument(name, id, true);
}

int32_t DocumentSystem::readDocument(const TextValue& name, MessageId& id, bool hold) {
    id = MessageId();
    if (isBlank(name)) return 1;
    DocumentRecord record;
    record.name = name;
    ReadGuard g(lock_);
    const int32_t result = table_.get(record);
    if (result != 0) return result;
    // The reference is taken before the lock goes: no replacement can drop the text first.
    if (hold && !record.messageId().isZero() && mailBag_.addMessageRef(record.messageId()) != 0)
        return -1;
    // This may be zero although the result is 0, when the document has no text yet; callers must
    // test the id as well.
    id = record.messageId();
    return 0;
}

int32_t DocumentSystem::deleteDocument(const TextValue& name) {
    if (isBlank(name)) return 1;
    DocumentRecord record;
    record.name = name;
    WriteGuard g(lock_);
    // The row is read before it is removed because it holds the id of the message to release. If
    // the removal fails, the row still needs that message, so it is not released.
    const int32_t found = table_.get(record);
    if (found != 0) return found;
    const int32_t removed = table_.remove(record);
    if (removed == 0 && !record.messageId().isZero()) mailBag_.releaseMessage(record.messageId());
    return removed;
}

// With the prefix "doc-", "doc-price" gives "price", while "doc-" alone is refused because no name
// is left. The prefix is copied so that the lock is free again before callers take it for the
// table.
bool DocumentSystem::documentName(const std::string& localName, std::string& name) {
    std::string p;
    {
        ReadGuard g(lock_);
        if (!prefix_) return false;
        p = *prefix_;
    }
    // Case counts: local names arrive lower-cased, so a prefix with capitals never matches.
    if (localName.size() <= p.size() || localName.compare(0, p.size(), p) != 0) return false;
    name = localName.substr(p.size());
    return true;
}

int32_t DocumentSystem::isDocumentAddress(const std::string& localName) {
    std::string name;
    if (!documentName(localName, name)) return 1;
    return documentExists(name);
}

int32_t DocumentSystem::documentExists(const std::string& name) {
    ReadGuard g(lock_);
    return table_.exists(name);
}

int32_t DocumentSystem::onMessage(DeliveryJob& job) {
    std::string name;
    if (!documentName(job.recipient.user(), name)) return 1;
    // Every local recipient comes here, and the sender's check may ask the DNS:
    // it is made only for mail to a document that exists.
    if (const int32_t found = documentExists(name); found != 0) return found;
    // Only the postmaster and local users may change what the server sends out.
    if (mayReplace_ && !mayReplace_(job.sender)) return 1;

    MessageId old;
    int32_t swapped = 0;
    {
        WriteGuard g(lock_);
        // Asked again under the write lock: the document may have been deleted since the first
        // look, which held the lock only briefly.
        if (const int32_t found = table_.exists(name); found != 0) return found;

        NewSpoolFile fresh(identity_.firstAddress());
        FilePtr source(std::fopen(job.messageId.emlPath().c_str(), "rb"));
        if (!source || fresh.file().open() != 0) return -1;
        if (copyMessageStripHeaders(fresh.file().stream(), source.get(), kStripAll) != 0 ||
            fresh.file().close() != 0)
            return -1;
        // The unloaded marker is not a set of flags, so it must not be stored as one.
        const uint32_t flags =
            job.headerFlags == DeliveryRecord::kHeaderFlagsUnloaded ? 0 : job.headerFlags;
        old = fresh.file().id();
        if (mailBag_.messages()->add(old, 1, job.sender, false, false, false, email(),
                                     flags & kKeptFlagsMask) != 0)
            return -1;
        // The mail bag has the message now; from here its file goes by releaseMessage, not by the
        // destructor.
        fresh.keep();
        const MessageId copy = old;
        // old goes in as the new message and comes back as the replaced one. With A stored and B
        // arriving, success leaves A to be released; failure puts B back into old, so B is
        // released and A stays.
        swapped = table_.swapMessage(name, old);
        // The new text has no holder when its row could not be written.
        if (swapped != 0) old = copy;
    }
    if (!old.isZero()) mailBag_.releaseMessage(old);
    return swapped;
}

void DocumentSystem::notice(const char* subject, const char* format, const std::string& document,
                            const email& to) {
    if (!(settings_.get()->postMasterFlag & kNotifyPostmaster) || !notify_) return;
    // The text is first made long enough: format plus arguments exceeds the result by the three
    // "%s", 6 characters. "a %s %s@%s" with d, u and h gives 13 characters of room for the 7 of "a
    // d u@h". The format must take document, user and domain in that order.
    std::string text(format);
    text += document + to.user() + to.domain();
    const int n = std::snprintf(text.data(), text.size() + 1, format, document.c_str(),
                                to.user().c_str(), to.domain().c_str());
    text.resize(n > 0 ? size_t(n) : 0);
    notify_(subject, text);
}

int32_t DocumentSystem::sendDocument(const std::string& documentName, const email& from,
                                     const email& to) {
    if (to.isEmpty()) return 0;
    MessageId document;
    // The id alone decides what follows: a blank name, a missing document and one without text all
    // leave it zero.
    holdDocument(documentName, document);
    if (document.isZero()) {
        Trace(TraceCategory::General, TraceLevel::Error, "D> No document of %s to send for <%s@%s>",
              documentName.c_str(), to.user().c_str(), to.domain().c_str());
        notice("Error: Doucment Missed", "\r\nCannot find document '%s' to send for <%s@%s>\r\n",
               documentName, to);
        return 0;
    }
    NewSpoolFile copy(identity_.firstAddress());
    uint32_t flags = 0;
    const int32_t written = copyDocument(document, copy.file(), from, to, flags);
    // Given back before the result is tested, so that success and failure both drop the reference.
    mailBag_.releaseMessage(document);
    if (written != 0) {
        Trace(TraceCategory::General, TraceLevel::Error,
              "D> Cannot generate a copy of document for <%s@%s>", to.user().c_str(),
              to.domain().c_str());
        notice("Error: Doucment Error",
               "\r\nCannot generate a document '%s' to send for <%s@%s>\r\n", documentName, to);
        return written;
    }
    // No reports about a copy: an answer that cannot be delivered is not answered.
    const int32_t stored = mailBag_.storeSingle(copy.file().id(), from, to, false, false, flags);
    if (stored != 0) {
        Trace(TraceCategory::General, TraceLevel::Error,
              "D> Cannot send a copy of document for <%s@%s>", to.user().c_str(),
              to.domain().c_str());
        return stored;
    }
    copy.keep();
    // Called after the copy is stored, so whoever is woken can find it.
    if (wake_) wake_();
    return 0;
}

int32_t DocumentSystem::copyDocument(const MessageId& document, MessageFile& copy,
                                     const email& from, const email& to, uint32_t& headerFlags) {
    FilePtr source(std::fopen(document.emlPath().c_str(), "rb"));
    if (!source || copy.open() != 0) return -1;
    std::FILE* out = copy.stream();
    // The Auto-Submitted line must come before the document's text, which ends the head.
    // AutoMailBack reads it as a mark, so a copy to a local user with rules is not answered.
    if (writeStandardHeaders(identity_, out, headerFlags, copy.id(), {}, from.user(), from.domain(),
                             to.user(), to.domain(), {}) != 0 ||
        std::fputs(kAutoSubmitted, out) == EOF)
        return -1;
    // The text's own path stays behind: a copy carries this server's Received line only.
    if (copyWithoutHeaders(out, source.get(), kDocumentDropped, kDroppedWidth) != 0) return -1;
    // Buffered output may fail only when the file is closed, so the close counts as part of the
    // writing.
    return copy.close() == 0 ? 0 : -1;
}
