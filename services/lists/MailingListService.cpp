/*
 * Runs mailing lists: it keeps titles and members, carries out subscription commands sent by mail,
 * and distributes postings. processListMail resolves the recipient to a list, lets
 * handleSubscriptionMail try the subject as a command, and otherwise has createListMail build one
 * new message addressed to the members. Replies and copies are written to a spool file, stored in
 * the mail bag and followed by wake(). Until storing succeeds the spool file belongs to the code
 * here, so the failure paths after its creation must drop it. Names are lowered before they are
 * looked up.
 */
#include "services/lists/MailingListService.h"

#include <array>
#include <cstring>

#include "foundation/PackedTime.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/message/GeneratedMessage.h"
#include "services/message/HeaderAccess.h"
#include "services/message/Mime.h"
#include "services/message/TextFilter.h"

namespace {

// Removed from every copy whatever the list's flags. createListMail writes its own Message-ID, so
// keeping the old one would give the copy two.
constexpr uint32_t kAlwaysStripped =
    kStripCc | kStripMessageId | kStripReturnPath | kStripReturnReceiptTo;
// Header flag bit telling that the message has a Subject; without it no command is looked for.
constexpr uint32_t kSubjectSeen = 0x10;
constexpr size_t kSubjectMax = 2048;

std::string lowered(std::string text) {
    return lowerCase(text);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because a string_view need not end in a zero, and so that a
    // mere prefix does not match.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The Received header lines of a spool file's header section; -1 when it cannot be read.
int32_t receivedLines(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    int32_t count = 0;
    char line[1024];
    // fgets cuts long lines: one of 1500 characters arrives as 1023 and then 477. Only a piece
    // that begins a line is examined, so a tail that happens to start with "received:" is not
    // counted.
    bool lineStart = true;
    while (std::fgets(line, sizeof line, f)) {
        const bool whole = std::strchr(line, '\n') != nullptr;
        if (lineStart) {
            // The blank line ends the header section; Received lines quoted in the body do not
            // count.
            if (line[0] == '\r' || line[0] == '\n') break;
            if (::strncasecmp(line, "received:", 9) == 0) ++count;
        }
        lineStart = whole;
    }
    std::fclose(f);
    return count;
}

uint32_t storeFlagsOf(const DeliveryJob& job) {
    // The "unloaded" value is a marker, not a set of flags, and must not be stored as if its bits
    // meant something.
    return job.headerFlags == DeliveryRecord::kHeaderFlagsUnloaded ? 0 : job.headerFlags;
}

void dropSpoolFile(Envelope& envelope) {
    if (MessageFile* f = envelope.messageFile()) {
        // The id is copied out first, because the envelope is reset before the file is deleted and
        // f must not be used after that.
        const MessageId id = f->id();
        envelope.reset();
        id.deleteEml();
    } else {
        envelope.reset();
    }
}

std::string dotted(uint32_t a) {
    // Prints the highest byte first, so the address is expected as a number in host byte order.
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

} // namespace

MailingListService::MailingListService(MailBagSystem& mailBag, const HostIdentity& identity,
                                       HostPolicy& policy)
    : mailBag_(mailBag), identity_(identity), policy_(policy) {}

bool MailingListService::isOwnListAddress(const email& address) {
    if (address.isEmpty()) return false;
    const std::string host = lowered(address.domain());
    // The host is checked before the title lookup, so a foreign address whose user part equals a
    // list title is not taken for a list. isAliasHost answers 0 for a match.
    const bool ownHost =
        host == kDefaultDomain || policy_.matchesDomain(host) || policy_.isAliasHost(host) == 0;
    if (!ownHost) return false;
    MailingListTitleRecord record;
    // A lookup error is negative and counts as "not a list".
    return titles_.resolveAddress(lowered(address.user()), record) > 0;
}

int32_t MailingListService::createList(MailingListTitleRecord& record) {
    return titles_.create(record);
}

int32_t MailingListService::updateList(MailingListTitleRecord& record) {
    return titles_.update(record);
}

int32_t MailingListService::findList(const std::string& title) {
    return titles_.titleExists(title);
}

int32_t MailingListService::deleteList(int32_t number) {
    // Members first: a number reused later must not find old members.
    if (members_.deleteList(number) < 0) {
        Trace(TraceCategory::General, TraceLevel::Error,
              "D> Error deleting members of mailing list [%d]", number);
        return -1;
    }
    // If this step fails the list still exists, but its members are already gone.
    if (titles_.deleteList(number) != 0) {
        Trace(TraceCategory::General, TraceLevel::Error, "D> Error deleting mailing list [%d]",
              number);
        return -1;
    }
    return 0;
}

int32_t MailingListService::subscribe(int32_t number, const email& member) {
    // tokenExists answers 0 for an existing list, so an unknown number gives 1, just like an empty
    // member address.
    if (member.isEmpty() || titles_.tokenExists(number) != 0) return 1;
    return members_.subscribe(number, member);
}

int32_t MailingListService::unsubscribe(int32_t number, const email& member) {
    if (member.isEmpty() || titles_.tokenExists(number) != 0) return 1;
    return members_.unsubscribe(number, member);
}

int32_t MailingListService::requestSubscribe(const std::string& title, const email& member,
                                             int32_t byMail) {
    if (member.isEmpty()) return 1;
    int32_t number = kNoList;
    uint32_t flags = 0;
    // Any nonzero lookup result goes to the caller unchanged; number and flags are used only after
    // a 0.
    if (int32_t r = titles_.lookupTitle(lowered(title), number, nullptr, &flags)) return r;
    // The list's join permission binds only requests made by mail (byMail 1); other callers pass
    // without it.
    if (byMail == 1 && !(flags & kListJoinByMail)) return kCommandNotAllowed;
    // A list of this server as a member would feed its copies back into a list.
    if (byMail == 1 && isOwnListAddress(member)) return kCommandNotAllowed;
    return subscribe(number, member);
}

int32_t MailingListService::requestUnsubscribe(const std::string& title, const email& member,
                                               int32_t byMail) {
    if (member.isEmpty()) return 1;
    int32_t number = kNoList;
    uint32_t flags = 0;
    if (int32_t r = titles_.lookupTitle(lowered(title), number, nullptr, &flags)) return r;
    // There is no own-list check as in requestSubscribe: a list address that did become a member
    // can still be removed.
    if (byMail == 1 && !(flags & kListLeaveByMail)) return kCommandNotAllowed;
    return unsubscribe(number, member);
}

int32_t MailingListService::processListMail(DeliveryJob& job) {
    MailingListTitleRecord record;
    // Results: 0 when the mail was dealt with, 1 when the recipient is no list, 2 when the posting
    // is refused.
    const int32_t kind = titles_.resolveAddress(lowered(job.recipient.user()), record);
    if (kind <= 0 || static_cast<int32_t>(record.token) == kNoList) return 1;
    // Mail without a sender, such as a delivery report, is swallowed here: it never reaches the
    // members and gets no answer.
    if (job.sender.isEmpty()) return 0;
    // The list's own copies coming back to it.
    if (isOwnListAddress(job.sender)) {
        MailingListTitleRecord senderList;
        titles_.resolveAddress(lowered(job.sender.user()), senderList);
        // Tokens are compared rather than names, since one list can be reached under more than one
        // name.
        if (senderList.token == record.token) return 2;
    }
    const bool command =
        (record.flags & (kListJoinByMail | kListLeaveByMail)) && (job.headerFlags & kSubjectSeen);
    // This kind of name takes commands only; a posting sent to it is refused.
    const bool distributable = kind != kPublicOfSecretList;
    if (!distributable && !command) return 2;
    if (command) {
        const int32_t answer = handleSubscriptionMail(record, job);
        // Only a completed join (1) or leave (2) ends here. With 0 (no command) or a negative
        // answer (the command failed) the mail goes on as an ordinary posting.
        if (answer == 1 || answer == 2) {
            if (record.flags & kListDistributeCommands) {
                // Membership is tested after the command took effect: on a members-only name a
                // fresh subscriber's mail is distributed, while that of someone who has just left
                // is not.
                if (kind != kMembersOnlyName ||
                    members_.isSubscribed(static_cast<int32_t>(record.token), job.sender) == 1)
                    createListMail(job, record, kind);
            }
            // The command has been carried out, so the result of distributing it does not matter.
            return 0;
        }
        if (!distributable) return 2;
    }
    if (kind == kMembersOnlyName &&
        members_.isSubscribed(static_cast<int32_t>(record.token), job.sender) != 1)
        return 2;
    return createListMail(job, record, kind) == 0 ? 0 : 2;
}

int32_t MailingListService::handleSubscriptionMail(MailingListTitleRecord& record,
                                                   DeliveryJob& job) {
    // Results: 1 joined, 2 left, -1 or -2 when that join or leave failed, 0 when the mail is no
    // command this list accepts.
    std::string subject;
    if (job.headerFlags & kSubjectSeen) {
        if (findHeader(job.messageId.emlPath(), "subject", subject, kSubjectMax) != 1)
            subject.clear();
    }
    if (isBlank(subject)) return 0;
    // Decoded before the comparison, so that a command sent as an encoded word is recognised too.
    decodeEncodedWord(subject);
    int32_t leave = -1;
    // The whole subject must match: "SUB" is a command, "Re: subscribe" is not.
    if (equalsIgnoringCase(subject, "subscribe") || equalsIgnoringCase(subject, "sub"))
        leave = 0;
    else if (equalsIgnoringCase(subject, "unsubscribe") || equalsIgnoringCase(subject, "unsub"))
        leave = 1;
    if (leave < 0) return 0;
    // Each direction needs its own permission: on a list that allows only leaving by mail,
    // "subscribe" counts as plain text.
    if (!(record.flags & (leave ? kListLeaveByMail : kListJoinByMail))) return 0;
    if (sendSubscriptionReply(leave, record, job) == 0) return leave ? 2 : 1;
    return leave ? -2 : -1;
}

int32_t MailingListService::sendSubscriptionReply(int32_t leave, MailingListTitleRecord& record,
                                                  DeliveryJob& job) {
    const email member = job.sender;
    const auto number = static_cast<int32_t>(record.token);
    // Only joining is barred to this server's own lists; leaving stays possible.
    if (!leave && isOwnListAddress(member)) return 1;
    const int32_t changed =
        leave ? members_.unsubscribe(number, member) : members_.subscribe(number, member);
    // The membership changes before any reply is made, and a nonzero result returns without one.
    if (changed != 0) return changed;

    // Replies are tried in order: the document registered for this list and direction, then the
    // one named in the list's record, then the built-in text below. One that cannot be sent falls
    // through to the next.
    if (documents_) {
        std::optional<std::string> name;
        titles_.getDocument(number, leave, name);
        if (name && documents_(*name, job.recipient, member) == 0) return 0;
        const TextValue& own = leave ? record.leaveDocument : record.joinDocument;
        if (!isBlank(own) && documents_(*own, job.recipient, member) == 0) return 0;
    }

    Envelope envelope;
    uint32_t headerFlags = 0;
    if (startGeneratedMessage(identity_, job.recipient.user(), job.recipient.domain(),
                              member.user(), member.domain(), envelope, headerFlags) != 0) {
        dropSpoolFile(envelope);
        return -1;
    }
    // Starts with a Subject line because the generated header is still open; the empty line after
    // it begins the body.
    const std::string text = leave ? "Subject: un-subscription\r\n\r\n"
                                     "We have received your un-subscription request.\r\n.\r\n"
                                   : "Subject: subscription\r\n\r\n"
                                     "We have received your subscription request.\r\n.\r\n";
    std::FILE* out = envelope.messageFile()->stream();
    // The close is checked as well, since buffered text may reach the disk, and fail, only then.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || envelope.closeFile() != 0) {
        dropSpoolFile(envelope);
        return -1;
    }
    if ((record.flags & kListRemoveUndeliverable) && !isBlank(record.title)) {
        envelope.setListTitle(*record.title);
        envelope.setSendFlags(envelope.sendFlags() | DeliveryRecord::kSendFlagListCopy);
    }
    envelope.setPriority(kPriority);
    const int32_t stored = mailBag_.storeMessage(
        envelope,
        {.notices = false, .subscriptionReply = true, .headerFlags = headerFlags | kSubjectSeen});
    if (stored != 0) {
        dropSpoolFile(envelope);
        return stored;
    }
    wake();
    return 0;
}

int32_t MailingListService::createListMail(DeliveryJob& job, MailingListTitleRecord& record,
                                           int32_t kind) {
    const uint32_t flags = record.flags;
    const std::string title = record.title.value_or("");
    const email listAddress(title, kDefaultDomain);
    const bool asAuthor = flags & kListAsAuthor;
    const bool asSender = flags & kListAsSender;
    const email* replyTo = nullptr;
    // The list's address wins when both flags are set; with neither, the posting's own Reply-To is
    // kept.
    if (asSender)
        replyTo = &listAddress;
    else if (asAuthor)
        replyTo = &job.sender;
    // A posting to the secret name loses its To line, which would show that name to the members.
    const bool dropTo = asAuthor || kind == kSecretName;

    // Every list copy adds a hop: lists that feed each other end at the limit.
    const std::string posting = job.messageId.emlPath();
    const int32_t hops = receivedLines(posting);
    // An unreadable posting (-1) is refused like one over the limit. The sign is tested first, as
    // -1 cast to unsigned would be a huge count. A posting with 4 Received lines gives copies with
    // 5.
    if (hops < 0 || static_cast<uint32_t>(hops) >= kMaxHops) {
        Trace(TraceCategory::General, TraceLevel::Error,
              "D> Mailing-list <%s>: too many hops, not distributed", title.c_str());
        return -1;
    }

    Envelope envelope;
    int32_t count = 0;
    members_.collectMembers(static_cast<int32_t>(record.token), envelope, count);
    // A list without members counts as success, and returning now leaves no spool file behind.
    if (count == 0) return 0;
    if (asSender ? envelope.setSender(title, std::string(kDefaultDomain)) != 0
                 : envelope.copySender(job.sender) != 0) {
        // No file exists yet, so a plain reset is enough; from the next step on dropSpoolFile is
        // needed.
        envelope.reset();
        return -1;
    }
    if (envelope.newMessageFile(identity_.firstAddress()) != 0 ||
        envelope.messageFile()->open() != 0) {
        dropSpoolFile(envelope);
        return -1;
    }
    MessageFile* file = envelope.messageFile();
    // Names that go into header lines pass through headerSafe.
    const std::string host = headerSafe(identity_.firstHostName("localhost"));
    std::string head = "Message-ID: <" + file->id().toHex() + "@" + host + ">\r\n";
    // Goes together with kStripFrom below: the posting's own From must be removed whenever this
    // line is written.
    if (asAuthor) head += "From: " + headerSafe(title) + "@localhost\r\n";
    if (replyTo)
        head += "Reply-To: " + headerSafe(replyTo->user()) + "@" + headerSafe(replyTo->domain()) +
                "\r\n";
    // The continuation lines begin with blanks, so receivedLines counts the whole field as one
    // hop.
    head += "Received: From " + headerSafe(title) + "@localhost by " + host + " [" +
            dotted(identity_.firstAddress()) + "]\r\n          with " +
            std::string(HostIdentity::kProduct) + " " + std::string(HostIdentity::kBuildTag) +
            "\r\n          msgid " + file->id().toHex() + " ; " + rfc822Date() + "\r\n";
    std::FILE* out = file->stream();
    // The new lines must precede the copied posting, whose header section ends with the blank line
    // that closes this one too.
    if (std::fwrite(head.data(), 1, head.size(), out) != head.size()) {
        dropSpoolFile(envelope);
        return -1;
    }
    std::FILE* in = std::fopen(posting.c_str(), "rb");
    if (!in) {
        dropSpoolFile(envelope);
        Trace(TraceCategory::General, TraceLevel::Error, "D> Create email error for mailing-list");
        return -1;
    }
    uint32_t mask = kAlwaysStripped;
    if (dropTo) mask |= kStripTo;
    if (asAuthor) mask |= kStripFrom;
    // Stripped only when a new Reply-To was written above, so the copy never carries two.
    if (replyTo) mask |= kStripReplyTo;
    if (flags & kListRewriteTo) {
        mask |= kStripTo;
        envelope.setSendFlags(envelope.sendFlags() | DeliveryRecord::kSendFlagToLine);
    }
    const int32_t copied = copyMessageStripHeaders(out, in, mask);
    // Closed before the result is examined, so that the failure path does not leak the input file.
    std::fclose(in);
    if (copied != 0 || envelope.closeFile() != 0) {
        dropSpoolFile(envelope);
        return -1;
    }
    // The title and the list-copy flag are set only for lists that remove undeliverable members;
    // an untitled list is left unmarked.
    if ((flags & kListRemoveUndeliverable) && !title.empty()) {
        envelope.setListTitle(title);
        envelope.setSendFlags(envelope.sendFlags() | DeliveryRecord::kSendFlagListCopy);
    }
    envelope.setPriority(kPriority);
    const int32_t stored = mailBag_.storeMessage(
        envelope, {.notices = !(flags & kListNoReports), .headerFlags = storeFlagsOf(job)});
    if (stored != 0) {
        // The mail bag did not take the message, so its file is still ours to delete.
        dropSpoolFile(envelope);
        return stored;
    }
    wake();
    return 0;
}
