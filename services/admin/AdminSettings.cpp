// The operations on mailbox aliases, the server settings, the RAS phone book and
// the SMTP and POP3 IP filters. Each reads its whole request first; a request not
// read whole changes nothing. New settings and filters are in force before the
// reply; a registry save that fails is traced, not answered. The settings travel
// with their secrets, so they are never traced.

#include "foundation/IPFilter.h"
#include "foundation/Trace.h"
#include "services/admin/AdminSession.h"
#include "services/control/ServerSettings.h"
#include "services/local/MailBoxAliasResolver.h"
#include "tier3/RuleTables.h"

void AdminSession::listAliases() {
    sendTable(*context_.aliasTable);
}

void AdminSession::addAlias() {
    onRecord<MailBoxAliasRecord>(
        [&](MailBoxAliasRecord& record) { return context_.aliases->addAlias(record); });
}

void AdminSession::removeAlias() {
    removeByUser<MailBoxAliasRecord>(*context_.aliasTable);
}

void AdminSession::updateAlias() {
    onRecord<MailBoxAliasRecord>(
        [&](MailBoxAliasRecord& record) { return context_.aliasTable->update(record); });
}

void AdminSession::readSettings() {
    std::shared_ptr<const ServerSettings> settings = context_.settings();
    // Writing only reads the values of the snapshot.
    if (codec_->writeBag(const_cast<ServerSettings&>(*settings), false) < 0) fail();
}

void AdminSession::saveChanged(const char* what) {
    if (context_.saveSettings && !context_.saveSettings())
        Trace(TraceCategory::General, TraceLevel::Error,
              "P> The %s are in force but could not be saved to the registry", what);
}

void AdminSession::writeSettings() {
    ServerSettings received(nullptr);
    // Loading validates the values and takes the dial flag off OperatingMode.
    if (readRecord(received) < 0) return;
    const bool dialNow = received.dialFlag();
    context_.replaceSettings(received);
    saveChanged("settings");
    if (sendResult(0) < 0) return;
    if (dialNow && context_.startDialupSession) context_.startDialupSession();
}

void AdminSession::listRasEntries() {
    StringArray names;
    const bool listed = context_.rasEntries && context_.rasEntries(names);
    if (!listed) names.clear();
    if (socket_->writeU32(listed ? 1 : 0) < 0) {
        fail();
        return;
    }
    sendNames(names);
}

void AdminSession::readFilters() {
    if (context_.smtpFilter->write(socket_.get()) < 0 ||
        context_.pop3Filter->write(socket_.get()) < 0)
        fail();
}

void AdminSession::writeFilters() {
    IPFilter smtp, pop3;
    if (smtp.read(socket_.get()) != 0 || pop3.read(socket_.get()) != 0) {
        fail();
        return;
    }
    context_.smtpFilter->assign(smtp);
    context_.pop3Filter->assign(pop3);
    // The listeners hold copies; they refuse and admit by the new ones from now on.
    if (context_.applyFilters) context_.applyFilters();
    saveChanged("IP filters");
    sendResult(0);
}
