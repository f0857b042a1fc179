// The operations on the remote POP3 accounts that the robot fetches. An account
// travels as fields, not as a record: its flag word, the remote mailbox that names
// it, the local recipient and, from the client only, its password. Each operation
// reads its whole request first; a status of 1 covers every refusal and storage
// failure alike, and a list that cannot be read goes out as the count 0. A password
// is never sent, traced or left in memory; the table keeps it enciphered. A server
// built without the table lists no account and refuses every change.
#include <vector>

#include "services/admin/AdminSession.h"
#include "tier3/POP3AgentBase.h"

void AdminSession::listPOP3Agents() {
    int32_t count = 0;
    std::vector<AgentPtr> agents;
    if (!context_.agents || context_.agents->loadAll(count, agents) != 0) agents.clear();
    // The client never receives a password; none stays in memory for the reply.
    for (AgentPtr& agent : agents)
        wipeSecret(agent->password);
    bool written = socket_->writeU32(static_cast<uint32_t>(agents.size())) >= 0;
    for (size_t i = 0; written && i < agents.size(); ++i)
        written = socket_->writeU32(agents[i]->flag) >= 0 &&
                  writeEmail(*socket_, agents[i]->account) >= 0 &&
                  writeEmail(*socket_, agents[i]->localRecipient) >= 0;
    if (!written) fail();
}

void AdminSession::addPOP3Agent() {
    POP3AgentRecord record;
    // The recipient comes before the account here, unlike in the listing.
    const bool read = readU32(record.flag) == 0 && readAddress(record.localRecipient) == 0 &&
                      readAddress(record.account) == 0 && readText(record.password) == 0;
    const int32_t r = read && context_.agents ? context_.agents->addAgent(record) : 1;
    wipeSecret(record.password);
    if (read) sendStatus(r);
}

void AdminSession::deletePOP3Agent() {
    POP3AgentRecord record;
    if (readAddress(record.account) < 0) return;
    sendStatus(context_.agents ? context_.agents->deleteAgent(record) : 1);
}

void AdminSession::setPOP3AgentPassword() {
    POP3AgentRecord record;
    const bool read = readAddress(record.account) == 0 && readText(record.password) == 0;
    const int32_t r = read && context_.agents ? context_.agents->setPassword(record) : 1;
    wipeSecret(record.password);
    if (read) sendStatus(r);
}

void AdminSession::setPOP3AgentForward() {
    POP3AgentRecord record;
    if (readAddress(record.account) < 0 || readAddress(record.localRecipient) < 0) return;
    sendStatus(context_.agents ? context_.agents->setRecipient(record) : 1);
}

void AdminSession::setPOP3AgentFlag() {
    POP3AgentRecord record;
    uint32_t mask = 0, value = 0;
    if (readAddress(record.account) < 0 || readU32(mask) < 0 || readU32(value) < 0) return;
    sendStatus(context_.agents ? context_.agents->setFlag(record, mask, value) : 1);
}
