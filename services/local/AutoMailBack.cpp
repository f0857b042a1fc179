/*
 * Keeps the reply rules and decides whether a message to a local user is answered with a rule's
 * document. Rule changes first bring the record into the table's form, a lower-cased user and "*"
 * for a blank subject, and then pass it to table_. For a message, onMessage asks whether the user
 * has rules, reads the subject, finds the rule, and only then lets isAutomatic examine the message
 * head through AutomaticMarks. Writing and queueing the answer is left to DocumentSystem.
 */
#include "services/local/AutoMailBack.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string_view>

#include "foundation/TextUtils.h"
#include "services/message/HeaderAccess.h"
#include "services/message/Mime.h"

namespace {

// The message file is searched for a subject only when headerFlags has this bit; without it the
// subject counts as blank.
constexpr uint32_t kSubjectSeen = 0x10;
constexpr size_t kSubjectMax = 2048;
// Caps what is stored of one line. A value may pass it by one folded line, since its size is
// tested before appending: 200 characters and a fold of 100 give 300, and the next fold is
// ignored.
constexpr size_t kMarkMax = 256;

// The head lines that mark automatic mail, their folded lines joined, by lower-cased
// name (the first of each). A folded value begins on its next line, so the whole
// field counts, not its first line alone.
class AutomaticMarks {
  public:
    explicit AutomaticMarks(const std::string& path) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                             &std::fclose);
        if (!file) return;
        std::string line, name, value;
        bool reading = false;
        for (int c; (c = std::getc(file.get())) != EOF;) {
            if (c != '\n') {
                if (line.size() < kMarkMax) line.push_back(char(c));
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) break; // the body
            if (line[0] == ' ' || line[0] == '\t') {
                if (reading && value.size() < kMarkMax) value += line;
            } else {
                // A field ends only when the next unfolded line arrives, so the previous one is
                // stored here, before name and value are reused.
                if (reading) keep(name, value);
                const size_t colon = line.find(':');
                // Blanks before the colon are cut, so "Precedence : bulk" is found too; a line
                // without a colon becomes the name whole but is not read as a mark.
                name = trim(line.substr(0, colon));
                lowerCase(name);
                value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
                reading = colon != std::string::npos && isMark(name);
            }
            line.clear();
        }
        // The last field has no header line after it that would store it.
        if (reading) keep(name, value);
    }
    bool has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
    // The first word of the value, lower-cased ("auto-replied; x" gives "auto-replied").
    std::string firstWord(std::string_view name) const {
        const auto it = values_.find(std::string(name));
        if (it == values_.end()) return {};
        const std::string& v = it->second;
        const size_t begin = v.find_first_not_of(" \t");
        if (begin == std::string::npos) return {};
        // Without a delimiter the count is huge and substr stops at the end of the text. For "
        // auto-replied; x" begin is 1 and the ";" stands at 13, so 12 characters are taken.
        std::string word = v.substr(begin, v.find_first_of("; \t(", begin) - begin);
        return lowerCase(word);
    }

  private:
    static bool isMark(const std::string& name) {
        for (const char* mark :
             {"auto-submitted", "precedence", "list-id", "list-post", "list-unsubscribe"})
            if (name == mark) return true;
        return false;
    }
    static std::string trim(std::string text) {
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
        return text;
    }
    void keep(const std::string& name, const std::string& value) { values_.emplace(name, value); }

    std::map<std::string, std::string> values_;
};

// A blank SUBJECT stands for the "*" rule during an operation; the caller's record
// keeps its own value.
class AnySubjectForBlank {
  public:
    // The subject is saved before it is replaced, and the destructor restores it when the caller's
    // scope ends, after the table has answered. The record must outlive this object.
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
    // The file is read last, when the job's own data has not settled the question.
    const AutomaticMarks marks(job.messageId.emlPath());
    // Any Auto-Submitted but "no" (an empty value too) marks automatic mail.
    if (marks.has("auto-submitted") && marks.firstWord("auto-submitted") != "no") return true;
    const std::string precedence = marks.firstWord("precedence");
    if (precedence == "bulk" || precedence == "junk" || precedence == "list") return true;
    // Mail from a list elsewhere.
    return marks.has("list-id") || marks.has("list-post") || marks.has("list-unsubscribe");
}

int32_t AutoMailBack::onMessage(DeliveryJob& job) {
    const std::string user = job.recipient.user();
    // Asked first, so that mail to a user without rules costs no read of the message file.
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
    // The answer runs the other way: the recipient becomes its sender.
    return documents_.sendDocument(rule.docName.value_or(std::string()), job.recipient, job.sender);
}
