/*
 * Composes the mail that the server itself sends. SystemMail::compose drives the work: it fills
 * the envelope, opens a new message file, writes the headers and calls the virtual writeBody,
 * where DeliveryReport and NoticeMail add their MIME parts. Variable text passes through
 * SpoolWriter::put, while framing and the copied original go to the same FILE directly, so the
 * writer has to be told through atLineStart where a new line begins. A failed step stops the
 * composing and comes back to the caller as a negative result.
 */
#include "services/routing/DeliveryReport.h"

#include <array>
#include <cstdio>
#include <memory>

#include "services/message/GeneratedMessage.h"
#include "services/message/Mime.h"
#include "services/message/TextFilter.h"

namespace {

constexpr char kSubjectPrefix[] = "Returned mail: ";
constexpr char kMimeType[] = "multipart/mixed";
constexpr char kEightBit[] = "8bit";
constexpr char kTextPlain[] = "text/plain";
constexpr char kRfc822[] = "message/rfc822";
// Must be written with putRaw: SpoolWriter::put would double the dot, and the line would no longer
// end the mail.
constexpr char kMailEnd[] = "\r\n.\r\n";
constexpr char kPreamble[] = "\r\n\r\nThis is a MIME-encapsulated message\r\n\r\n";
constexpr char kReceiptLine[] = "<%s@%s> has already received your message.\r\n";
constexpr char kMessageTo[] = "Message to <%s@%s>:\r\n";
constexpr char kProblems[] = "The original message had delivery problems.\r\n";
constexpr char kReceivedAt[] = "Received at %04d/%02d/%02d %02d:%02d:%02d:%02d\r\n";
constexpr char kExternalFailed[] = "Cannot invoke external module\r\n";
constexpr char kHostSaid[] =
    "Destination host responded message as follows:\r\n----------------------------------\r\n";
constexpr char kQuotaText[] =
    "Please resend your mail after the receiver clean up his mailbox.\r\n";
constexpr char kWhileSending[] = "While trying sending message to <%s@%s>,\r\n";
constexpr char kLoopText[] = "the forwarding chain constitute a loop.\r\n";
constexpr char kTooLongText[] = "the forwarding chain is too long.\r\n";
constexpr char kWarningText[] = "Failed to send this message for %d times.\r\nThe mail server will "
                                "try to resend it for %d times and give up.";
constexpr char kTransactions[] = "\r\n\r\nTRANSCATION\r\n";
constexpr char kEntryRule[] = "===============================\r\n";
constexpr char kEntryDate[] = "DATE: %04d/%04d/%d %02d:%02d:%02d:%02d\r\n";
constexpr char kPartsBetween[] = "\r\n\r\n";
constexpr char kMissingOriginal[] =
    "Subject: Not Found\r\n\r\n ---- Original Message File Not Found ----\r\n";

// For short texts of fixed shape. snprintf returns the full length even when it cuts the output,
// so the length is clamped: a result of 300 characters yields the first 255. An encoding error
// yields an empty string.
std::string format(const char* fmt, auto... args) {
    char buffer[256];
    int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
    return n < 0 ? std::string()
                 : std::string(buffer, std::min<size_t>(size_t(n), sizeof buffer - 1));
}

// A line naming an address: its parts go in as data, never into the format.
std::string addressLine(const char* before, const email& a, const char* after) {
    return before + a.user() + "@" + a.domain() + after;
}

// The subject flag matters for kStatusDialupInvalid alone, which has a short form for the subject
// line and a sentence for the history. Code 0 and unknown codes give "Error unknown".
std::string reasonText(uint32_t code, int32_t replyCode, bool subject) {
    switch (code) {
    case kStatusHostUnknown:
        return "Host unknown";
    case kStatusUserUnknown:
        return "User unknown";
    case kStatusConnectionFailed:
        return "Connection failed";
    case kStatusHostRejected:
        return format("Host reject action (%d) ", replyCode);
    case kStatusSystemFailure:
        return "Mail system failure";
    case kStatusNetworkError:
        return "Network error";
    case kStatusDnsError:
        return "DNS error";
    case kStatusQuotaExceeded:
        return "User quota exceed";
    case kStatusDelivered:
        return "Receipt";
    case kStatusForwardLoop:
    case kStatusForwardTooLong:
        return "Forwarding error";
    case kStatusDelayWarning:
        return "Warning";
    case kStatusDialupInvalid:
        return subject ? "Dialup System Invalid" : "Dialup system could not work.";
    case kStatusModuleFailed:
        return "Cannot Invoke External Module";
    default:
        return "Error unknown";
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A short write counts as a failure. Empty input succeeds without touching the file.
int32_t putRaw(std::FILE* f, const std::string& bytes) {
    if (bytes.empty()) return 0;
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() ? 0 : -1;
}

} // namespace

std::string reportSubject(uint32_t code, int32_t replyCode) {
    return kSubjectPrefix + reasonText(code, replyCode, true);
}

std::string reportReason(uint32_t code, int32_t replyCode) {
    return reasonText(code, replyCode, false);
}

// The state lives in the members, so a line end may be split between two calls: after "x\r", a put
// of "\n.y" skips the LF and writes "..y". Likewise "a\n.b" becomes "a", CR LF, "..b".
int32_t SpoolWriter::put(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        if (ch == '\n' && afterCR_) { // the LF of a CR LF already written
            afterCR_ = false;
            continue;
        }
        afterCR_ = false;
        if (ch == '\0') continue;
        if (ch == '\r' || ch == '\n') {
            out += "\r\n";
            afterCR_ = ch == '\r';
            lineStart_ = true;
            continue;
        }
        if (lineStart_ && ch == '.') out += '.';
        lineStart_ = false;
        out += ch;
    }
    return putRaw(file_, out);
}

SystemMail::~SystemMail() {
    envelope_.reset();
}

MessageId SystemMail::messageId() const {
    const MessageFile* f = envelope_.messageFile();
    return f ? f->id() : MessageId();
}

void SystemMail::discard() {
    // The id is copied first, because messageId() reads it through the envelope, which the next
    // step resets.
    MessageId id = messageId();
    envelope_.reset();
    if (!id.isZero()) id.deleteEml();
}

// The order matters: the envelope gets its addresses, then its message file, and the headers need
// the open file and its id. On a negative result a spool file may already exist; discard() removes
// it.
int32_t SystemMail::compose(std::string_view fromUser, std::string_view fromHost,
                            std::string_view toUser, std::string_view toHost,
                            std::string_view subject) {
    headerFlags_ = 0;
    boundary_ = newMimeBoundary();
    envelope_.reset();
    if (envelope_.setSender(std::string(fromUser), std::string(fromHost)) != 0) return -1;
    try {
        envelope_.addRecipient(std::string(toUser),
                               toHost.empty() ? std::string(kDefaultDomain) : std::string(toHost));
    } catch (int) {
        return -1;
    }
    if (envelope_.newMessageFile(identity_.firstAddress()) != 0) return -1;
    MessageFile* file = envelope_.messageFile();
    if (file->open() != 0) return -1;
    SpoolWriter writer(file->stream());
    // writer_ points to a local object, so out() may be used in writeMimeHeader and writeBody but
    // not after compose has returned.
    writer_ = &writer;
    int32_t r = writeStandardHeaders(identity_, file->stream(), headerFlags_, file->id(),
                                     kSystemMailName, fromUser, fromHost, toUser, toHost, subject);
    if (r >= 0) r = writeMimeHeader();
    if (r >= 0) {
        writer.atLineStart();
        r = writeBody();
    }
    writer_ = nullptr;
    // closeFile stands first in the test so that the file is closed even when writing has failed.
    if (envelope_.closeFile() != 0 || r < 0) return -1;
    return r;
}

int32_t SystemMail::writeMimeHeader() {
    // The leading :: is needed: inside the class the member of the same name hides the free
    // function.
    return ::writeMimeHeader(out().file(), boundary_, kMimeType, kEightBit) < 0 ? -1 : 0;
}

int32_t SystemMail::writeBody() {
    return putRaw(out().file(), kMailEnd);
}

uint32_t DeliveryReport::principalCode() const {
    // A missing principal or an index past the history counts as no status, so the subject then
    // reads "Returned mail: Error unknown".
    if (!facts_.principal || *facts_.principal >= facts_.history.size()) return kStatusNone;
    return facts_.history[*facts_.principal].code;
}

std::string DeliveryReport::subject() const {
    int32_t reply = 0;
    if (facts_.principal && *facts_.principal < facts_.history.size())
        reply = facts_.history[*facts_.principal].replyCode;
    return reportSubject(principalCode(), reply);
}

int32_t DeliveryReport::send(std::string_view toUser, std::string_view toHost) {
    std::string host(toHost);
    // Filled in here because compose would otherwise put its default domain in place of an empty
    // host.
    if (host.empty()) host = identity_.ownHostName();
    return compose({}, {}, toUser, host, subject());
}

int32_t DeliveryReport::run() {
    const email& sender = facts_.record.sender;
    // Mail without a sender gets no report. Reports are themselves composed with an empty sender,
    // so a report that fails does not produce another one.
    if (sender.isEmpty()) return 0;
    return send(sender.user(), sender.domain());
}

// Writes the preamble, the text part with the explanation and history, the part with the original,
// the closing boundary and the end line, in that order. The first error ends the work.
int32_t DeliveryReport::writeBody() {
    SpoolWriter& w = out();
    const uint32_t code = principalCode();
    const DeliveryRecord& r = facts_.record;
    std::string text = kPreamble;
    if (w.put(text) < 0) return -1;
    if (writeMimePartHeader(w.file(), boundary(), kTextPlain, kEightBit, {}, {}) < 0) return -1;
    // The part header went to the FILE past the writer; this resets its state, so that a dot at
    // the start of the next text is doubled.
    w.atLineStart();

    // A receipt names the address that the mail finally reached; the other reports name the stored
    // one, which routing leaves alone when it replaces recipient.
    if (code == kStatusDelivered)
        text = addressLine("<", r.recipient, "> has already received your message.\r\n");
    else
        text = addressLine("Message to <", r.storedRecipient, ">:\r\n") + kProblems;
    const SystemTime& t = r.receivedTime;
    text += format(kReceivedAt, t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
    if (w.put(text) < 0) return -1;

    text.clear();
    switch (code) {
    case kStatusModuleFailed:
        text = kExternalFailed;
        break;
    case kStatusHostRejected:
        text = kHostSaid;
        // The index is in range here: principalCode() yields this code only from an existing
        // entry.
        if (facts_.principal) text += facts_.history[*facts_.principal].replyText;
        break;
    case kStatusQuotaExceeded:
        text = kQuotaText;
        break;
    case kStatusForwardLoop:
    case kStatusForwardTooLong:
        text = addressLine("While trying sending message to <", r.storedRecipient, ">,\r\n");
        text += code == kStatusForwardLoop ? kLoopText : kTooLongText;
        break;
    case kStatusDelayWarning:
        text = format(kWarningText, static_cast<int>(r.retries),
                      static_cast<int>(facts_.maxSendRetry));
        break;
    default:
        break;
    }
    if (w.put(text) < 0 || w.put(kTransactions) < 0) return -1;

    const auto& h = facts_.history;
    // With two or more entries the first is left out, while a single entry is listed: three
    // entries give 1 and 2, one entry gives 0. Entries that carry no code are skipped as well.
    for (size_t i = h.size() >= 2 ? 1 : 0; i < h.size(); ++i) {
        if (h[i].code == kStatusNone) continue;
        if (w.put(kEntryRule) < 0 || writeTransaction(h[i]) < 0) return -1;
    }

    if (w.put(kPartsBetween) < 0) return -1;
    if (writeMimePartHeader(w.file(), boundary(), kRfc822, kEightBit, {}, {}) < 0) return -1;
    w.atLineStart();
    // A receipt returns the header section alone; the other reports carry the whole message.
    int32_t a = code == kStatusDelivered ? attachOriginalHeader() : attachOriginal();
    if (a < 0) return -1;
    if (writeMimeClosing(w.file(), boundary()) < 0) return -1;
    return putRaw(w.file(), kMailEnd);
}

// The entry is built as one string and written with put, so line ends and leading dots in a peer's
// reply cannot break the stored form. The reply text is added for a rejection by the host only.
int32_t DeliveryReport::writeTransaction(const ReportEntry& e) {
    const SystemTime& t = e.time;
    std::string text =
        format(kEntryDate, t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
    text += "DESTINATION HOST: " + e.actor + "\r\n";
    text += "REASON: " + reportReason(e.code, e.replyCode) + "\r\n";
    if (e.code == kStatusHostRejected) text += "RECEIVER SAID: " + e.replyText + "\r\n";
    return out().put(text);
}

int32_t DeliveryReport::attachOriginal() {
    return copyOriginal(false);
}

int32_t DeliveryReport::attachOriginalHeader() {
    return copyOriginal(true);
}

int32_t DeliveryReport::writeMissingOriginal() {
    // The text has its own Subject line and blank line, so the message/rfc822 part still holds a
    // well-formed message.
    return out().put(kMissingOriginal);
}

// The stored text is already in the stored form; it is copied unchanged but for its
// end line (and, for the header only, everything after the header section).
int32_t DeliveryReport::copyOriginal(bool headerOnly) {
    // An original that cannot be opened does not fail the report; a substitute text takes its
    // place.
    std::unique_ptr<std::FILE, FileCloser> in(
        std::fopen(facts_.record.messageId.emlPath().c_str(), "rbe"));
    if (!in) return writeMissingOriginal();
    std::FILE* dst = out().file();
    // Two filters run in a chain: limit cuts after the header section when asked to, and stuff
    // watches for the end line. Each keeps its state between bytes, so buffer borders do not
    // matter.
    TextFilterState limit, stuff;
    uint32_t lines = 0;
    std::array<char, kReportCopyBuffer> buffer;
    std::string chunk;
    bool ended = false;
    // Passes one byte through dotStuff, which may change d. A result of 1 asks for another call
    // with -1 to fetch a byte held back, and -1 means the end was reached. The test d > 0 drops
    // zero bytes and the -1 that stands for no byte.
    auto emit = [&](int byte) {
        int d = byte;
        for (int r = dotStuff(stuff, d);; r = dotStuff(stuff, d)) {
            if (d > 0) chunk.push_back(static_cast<char>(d));
            if (r == -1) ended = true;
            if (r != 1) break;
            d = -1;
        }
    };
    while (!ended) {
        size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) break;
        for (size_t i = 0; i < n && !ended; ++i) {
            // Without the cast, a byte of 0xFF would become -1 where char is signed, and be taken
            // for "no byte".
            int b = static_cast<uint8_t>(buffer[i]);
            if (!headerOnly) {
                emit(b);
                continue;
            }
            // Follows the same protocol as emit: 1 means call again with -1, and -1 means stop.
            // With a limit of 0 body lines, the copy ends after the header.
            for (int last = limitBodyLines(limit, b, 0, lines);;
                 last = limitBodyLines(limit, b, 0, lines)) {
                if (b != -1) emit(b);
                if (last == -1) ended = true;
                if (last != 1 || ended) break;
                b = -1;
            }
        }
        if (putRaw(dst, chunk) < 0) return -1;
        chunk.clear();
    }
    // fread returns 0 at the end of the file and on an error alike; only the latter fails the
    // report.
    if (std::ferror(in.get())) return -1;
    out().atLineStart();
    return 0;
}

int32_t NoticeMail::writeBody() {
    SpoolWriter& w = out();
    if (w.put(kPreamble) < 0) return -1;
    if (writeMimePartHeader(w.file(), boundary(), kTextPlain, kEightBit, {}, {}) < 0) return -1;
    w.atLineStart();
    // The notice text goes through put, so a line holding just "." cannot end the mail early.
    if (w.put(text_) < 0) return -1;
    if (writeMimeClosing(w.file(), boundary()) < 0) return -1;
    return putRaw(w.file(), kMailEnd);
}
