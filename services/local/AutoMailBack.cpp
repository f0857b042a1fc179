#include "services/local/AutoMailBack.h"

#include <strings.h>

#include "foundation/TextUtils.h"
#include "services/message/HeaderAccess.h"
#include "services/message/Mime.h"

namespace {

constexpr uint32_t kSubjectSeen = 0x10;
constexpr size_t kSubjectMax = 2048;
constexpr size_t kMarkMax = 256;

// The first word of a header value, lower-cased ("auto-replied; x" gives "auto-replied").
std::string firstWord(const std::string& path, std::string_view name) {
    std::string value;
    if (findHeader(path, name, value, kMarkMax) != 1) return {};
    const size_t end = value.find_first_of("; \t\r\n(");
    std::string word = value.substr(0, end);
    return lowerCase(word);
}

bool hasHeader(const std::string& path, std::string_view name) {
    std::string value;
    return findHeader(path, name, value, kMarkMax) == 1;
}

// A blank SUBJECT stands for the "*" rule during an operation; the caller's record
// keeps its own value.
class AnySubjectForBlank {
  public:
    explicit AnySubjectForBlank(AutoMailBackRecord& r) : record_(r), saved_(r.subject) {
        if (isBlank(r.subject)) r.subject = std::string(kAnySubject);
    }
    ~AnySubjectForBlank() { record_.subject = saved_; }

  private:
    AutoMailBackRecord& record_;
    TextValue saved_;
};

} // namespace

AutoMailBack::AutoMailBack(DocumentSystem& documents) : documents_(documents) {}

RefPtr<PropertyBag> AutoMailBack::newRecord() {
    return RefPtr<PropertyBag>(new AutoMailBackRecord);
}

int32_t AutoMailBack::hasRules(const std::string& name) {
    return table_.hasRules(name);
}

int32_t AutoMailBack::addRule(AutoMailBackRecord& record) {
    if (isBlank(record.user)) return 1;
    if (isBlank(record.docName) || documents_.table().exists(record.docName) != 0) return 2;
    lowerCase(*record.user);
    AnySubjectForBlank any(record);
    return table_.insert(record);
}

int32_t AutoMailBack::removeRule(AutoMailBackRecord& record) {
    if (isBlank(record.user)) return 1;
    lowerCase(*record.user);
    AnySubjectForBlank any(record);
    return table_.remove(record);
}

int32_t AutoMailBack::updateRule(AutoMailBackRecord& record) {
    if (isBlank(record.user)) return 1;
    lowerCase(*record.user);
    if (documents_.table().exists(record.docName) != 0) return 2;
    AnySubjectForBlank any(record);
    return table_.setDocument(record);
}

bool AutoMailBack::isAutomatic(const DeliveryJob& job) {
    const std::string sender = job.sender.user();
    if (sender == "mailer-daemon" || sender == "postmaster") return true;
    if (isPostmaster_ && isPostmaster_(job.sender)) return true;
    if (job.sendFlags & DeliveryRecord::kSendFlagListCopy) return true;
    const std::string path = job.messageId.emlPath();
    const std::string submitted = firstWord(path, "auto-submitted");
    if (!submitted.empty() && submitted != "no") return true;
    const std::string precedence = firstWord(path, "precedence");
    if (precedence == "bulk" || precedence == "junk" || precedence == "list") return true;
    // Mail from a list elsewhere.
    return hasHeader(path, "list-id") || hasHeader(path, "list-post") ||
           hasHeader(path, "list-unsubscribe");
}

int32_t AutoMailBack::onMessage(DeliveryJob& job) {
    const std::string user = job.recipient.user();
    if (const int32_t r = table_.hasRules(user); r != 0) return r;

    std::string subject;
    if (job.headerFlags & kSubjectSeen) {
        if (findHeader(job.messageId.emlPath(), "subject", subject, kSubjectMax) != 1)
            subject.clear();
    }
    AutoMailBackRecord rule;
    rule.user = user;
    if (isBlank(subject)) {
        rule.subject.emplace(kAnySubject);
    } else {
        decodeEncodedWord(subject);
        rule.subject = std::move(subject);
    }
    if (const int32_t r = table_.findRule(rule); r != 0) return r;
    // Taken: an answer to nobody, or to mail that is itself automatic, is not sent.
    if (job.sender.isEmpty() || isAutomatic(job)) return 0;
    return documents_.sendDocument(rule.docName.value_or(std::string()), job.recipient, job.sender);
}
