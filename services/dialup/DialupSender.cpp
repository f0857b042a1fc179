// Stand-in for the relay sender until it lands: every pass does nothing.
#include "services/dialup/DialupSender.h"
DialupSender::DialupSender(const RelayParts& parts, std::function<bool()> o) : parts_(parts), ownerStopping_(std::move(o)) {}
DialupSender::~DialupSender() = default;
int32_t DialupSender::pendingCount() { int32_t n = parts_.queue.countWaiting(); return n < 0 ? 0 : n; }
int32_t DialupSender::sendAll() { return 1; }
int32_t DialupSender::connect() { return -1; }
bool DialupSender::sendOne(DeliveryJobView&) { return true; }
int32_t DialupSender::quit() { return -1; }
void DialupSender::retryLater(DeliveryJobView&) {}
void DialupSender::report(DeliveryJobView&) {}
int32_t DialupSender::resetQueue() { return parts_.queue.resetSendingLocked(); }
void DialupSender::setRelay(const std::string& h, uint16_t p) { std::lock_guard g(relayLock_); if (h.empty()) { relayHost_.clear(); return; } relayHost_ = h; relayPort_ = p; }
std::string DialupSender::relayHost() const { std::lock_guard g(relayLock_); return relayHost_; }
uint16_t DialupSender::relayPort() const { std::lock_guard g(relayLock_); return relayPort_; }
void DialupSender::run() { while (!stopRequested() && !(ownerStopping_ && ownerStopping_())) { workEvent_.wait(INFINITE); if (stopRequested() || (ownerStopping_ && ownerStopping_())) break; sendAll(); doneEvent_.set(); } }
void DialupSender::requestStop() { ThreadBase::requestStop(); workEvent_.set(); }
