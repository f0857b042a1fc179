/*
 * Builds the opening header lines of a server-written message and puts them into a spool file.
 * startGeneratedMessage prepares the envelope, has it create the file, opens that and passes its
 * stream and id to writeStandardHeaders. The flags carry choices in and report the optional lines
 * out. The empty line that ends the header is not written, so the caller can add further lines
 * first.
 */
#include "services/message/GeneratedMessage.h"

#include "foundation/PackedTime.h"
#include "services/message/Mime.h"

namespace {

constexpr std::string_view kMailerDaemonFrom = "Mail Delivery Subsystem <MAILER-DAEMON@";
constexpr std::string_view kIndent = "          "; // ten blanks

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

} // namespace

int writeStandardHeaders(const HostIdentity& identity, std::FILE* file, uint32_t& flags,
                         const MessageId& id, std::string_view fullName, std::string_view fromUser,
                         std::string_view fromHost, std::string_view toUser,
                         std::string_view toHost, std::string_view subject) {
    if (!file) return -1;
    const std::string host = headerSafe(identity.firstHostName("localhost"));
    const std::string date = rfc822Date();
    // The lines are gathered here and written at once, so a single length check at the end covers
    // them.
    std::string text;
    text += "Received: From " + headerSafe(fromHost) + " by " + host + " [" +
            dotted(identity.firstAddress()) + "]\r\n";
    text += std::string(kIndent) + "with " + std::string(HostIdentity::kProduct) + " " +
            std::string(HostIdentity::kBuildTag) + "\r\n";
    text += std::string(kIndent) + "msgid " + id.toHex() + " ; " + date + "\r\n";
    if (!(flags & kHeaderNoMessageId)) text += "Message-ID: <" + id.toHex() + "@" + host + ">\r\n";
    text += "Date: " + date + "\r\n";
    if (!fromUser.empty()) {
        std::string address = "<" + headerSafe(fromUser) + "@" + headerSafe(fromHost) + ">";
        text += fullName.empty() ? "From: " + address + "\r\n"
                                 : "From: " + headerSafe(fullName) + " " + address + "\r\n";
    } else {
        // The constant leaves its angle bracket open; the domain and the ">" complete the address.
        text +=
            "From: " + std::string(kMailerDaemonFrom) + headerSafe(identity.domainName()) + ">\r\n";
    }
    if (!toUser.empty()) {
        text += "To: <" + headerSafe(toUser) + "@" + headerSafe(toHost) + ">\r\n";
        // The bits are set before the write, so they describe the file only when the result is 0.
        flags |= kHeaderTo;
    }
    if (!subject.empty()) {
        text += "Subject: " + headerSafe(subject) + "\r\n";
        flags |= kHeaderSubject;
    }
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() ? 0 : -1;
}

int startGeneratedMessage(const HostIdentity& identity, std::string_view fromUser,
                          std::string_view fromHost, std::string_view toUser,
                          std::string_view toHost, Envelope& envelope, uint32_t& flags) {
    // Clears whatever the caller passed in, so a message started here gets its Message-ID line.
    flags = 0;
    // An envelope that was used before is emptied, which leaves the new recipient as its only one.
    if (envelope.recipientCount() != 0 || envelope.messageFile()) envelope.reset();
    if (envelope.setSender(std::string(fromUser), std::string(fromHost)) != 0) return -1;
    try {
        envelope.addRecipient(std::string(toUser),
                              toHost.empty() ? std::string(kDefaultDomain) : std::string(toHost));
    } catch (int) {
        // Only a thrown int is turned into -1; other exceptions pass through to the caller.
        return -1;
    }
    if (envelope.newMessageFile(identity.firstAddress()) != 0) return -1;
    MessageFile* file = envelope.messageFile();
    if (file->open() != 0) return -1;
    // Full name and subject are empty, so no Subject line is written and its bit stays clear.
    return writeStandardHeaders(identity, file->stream(), flags, file->id(), {}, fromUser, fromHost,
                                toUser, toHost, {});
}
