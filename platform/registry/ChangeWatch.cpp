/*
 * Turns inotify events and directory fingerprints into change counts per open key, and wakes
 * blocked threads or sets armed events from them. Events are read under the notifier's lock, by
 * its own thread or by a caller of drain, then matched to keys by watch descriptor and recorded
 * through addChangeLocked. Writers announce a temporary name before renaming it, so that the
 * resulting event is credited to their thread; changes with origin 0 wake everyone. The notifier's
 * mutex is taken before a key's mutex, so key code must release its own lock before calling into
 * the notifier.
 */
#include "platform/registry/ChangeWatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/kernel/EventObject.h"
#include "platform/registry/HiveFiles.h"

namespace registry {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kPollIntervalMs = 100;
// IN_CLOSE_WRITE reports a finished write once, where IN_MODIFY could report every chunk.
// IN_ONLYDIR makes the watch fail on anything but a directory.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr size_t kMaxPendingMoves = 1024;
// A removed directory that is still open gives no inotify event; waits look for it.
constexpr auto kGoneCheckInterval = std::chrono::milliseconds(500);

// Incremented before use, so the first thread gets 1 and 0 stays free to mean a foreign change.
std::atomic<uint64_t> threadTags{0};

} // namespace

uint64_t currentThreadTag() {
    thread_local uint64_t tag = ++threadTags;
    return tag;
}

// The process-wide inotify reader. It is never destroyed, so that its thread may
// run until the process ends without touching destroyed objects.
class ChangeNotifier {
  public:
    static ChangeNotifier& instance() {
        static ChangeNotifier* n = new ChangeNotifier;
        return *n;
    }

    // False when the key has to be polled.
    bool attach(KeyChanges* k) {
        std::lock_guard<std::mutex> g(mutex_);
        if (inotifyFd_ < 0 || !startThreadLocked()) return false;
        // The kernel returns the same descriptor when one inotify instance watches a directory
        // again, so two handles on one key share a list in watches_.
        int wd = ::inotify_add_watch(inotifyFd_, k->path_.c_str(), kWatchMask);
        if (wd < 0) return false;
        k->wd_ = wd;
        watches_[wd].push_back(k);
        return true;
    }

    // Once this returns, the notifier thread cannot reach the key, because it follows these
    // pointers only while holding mutex_. The kernel watch goes with the last key on it; a wd_ of
    // -1 matches no entry.
    void detach(KeyChanges* k) {
        std::lock_guard<std::mutex> g(mutex_);
        polled_.erase(std::remove(polled_.begin(), polled_.end(), k), polled_.end());
        for (auto it = own_.begin(); it != own_.end();)
            it = it->second.key == k ? own_.erase(it) : std::next(it);
        auto w = watches_.find(k->wd_);
        if (w == watches_.end()) return;
        auto& v = w->second;
        v.erase(std::remove(v.begin(), v.end(), k), v.end());
        if (v.empty()) {
            ::inotify_rm_watch(inotifyFd_, w->first);
            watches_.erase(w);
        }
    }

    // The entry must be in place before the rename, or the event would be counted as someone
    // else's. Both locks are needed: own_ belongs to the notifier, the waiter lists to the key.
    void noteOwnWrite(KeyChanges* k, const std::string& tempName) {
        std::lock_guard<std::mutex> g(mutex_);
        std::lock_guard<std::mutex> kg(k->mutex_);
        // A write made while someone waits on this handle wakes every waiter.
        const bool waited = !k->armed_.empty() || !k->syncWaiters_.empty();
        own_[tempName] = Own{k, waited ? 0 : currentThreadTag()};
    }

    void forgetOwnWrite(const std::string& tempName) {
        std::lock_guard<std::mutex> g(mutex_);
        own_.erase(tempName);
    }

    // Counts every change already queued: inotify queues an event within the
    // writer's own call, so a write that has returned is seen here.
    void drain() {
        std::lock_guard<std::mutex> g(mutex_);
        drainLocked();
    }

    // Puts the key on the list that run() checks periodically; keys watched by inotify come here
    // too, for the removed-directory check. Writing to wakeFd_ interrupts a poll that may be
    // sleeping without a timeout.
    void pollArmed(KeyChanges* k) {
        std::lock_guard<std::mutex> g(mutex_);
        if (!startThreadLocked()) return;
        if (std::find(polled_.begin(), polled_.end(), k) == polled_.end()) polled_.push_back(k);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

  private:
    struct Own {
        KeyChanges* key;
        uint64_t origin;
    };

    ChangeNotifier() {
        inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    bool startThreadLocked() {
        if (started_) return true;
        if (wakeFd_ < 0) return false;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        started_ = true;
        return true;
    }

    void run() {
        for (;;) {
            int timeout;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // With nothing armed the thread sleeps until a descriptor is ready. One armed
                // polled key (100 ms) and one armed watched key (500 ms) give a timeout of 100.
                timeout = -1;
                for (KeyChanges* k : polled_) {
                    const int t =
                        k->polled_ ? kPollIntervalMs : static_cast<int>(kGoneCheckInterval.count());
                    timeout = timeout < 0 ? t : std::min(timeout, t);
                }
            }
            pollfd p[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int r = ::poll(p, 2, timeout);
            if (r < 0 && errno != EINTR) std::this_thread::sleep_for(kPollInterval);
            uint64_t drained;
            [[maybe_unused]] ssize_t w = ::read(wakeFd_, &drained, sizeof drained);
            std::lock_guard<std::mutex> g(mutex_);
            drainLocked();
            for (auto it = polled_.begin(); it != polled_.end();) {
                std::lock_guard<std::mutex> kg((*it)->mutex_);
                if ((*it)->polled_)
                    (*it)->pollOnceLocked();
                else
                    (*it)->checkGoneLocked();
                // A key leaves the list when none of its events is armed any more; disarm relies
                // on this and does not touch the list itself.
                it = (*it)->armed_.empty() ? polled_.erase(it) : std::next(it);
            }
        }
    }

    // Reading and dispatching under one lock keeps the events of a rename together.
    void drainLocked() {
        if (inotifyFd_ < 0) return;
        for (;;) {
            ssize_t n = ::read(inotifyFd_, buf_, sizeof buf_);
            if (n <= 0) return;
            dispatch(buf_, static_cast<size_t>(n));
        }
    }

    void addChange(int wd, uint64_t origin, KeyChanges* writer) {
        auto w = watches_.find(wd);
        if (w == watches_.end()) return;
        for (KeyChanges* k : w->second) {
            std::lock_guard<std::mutex> kg(k->mutex_);
            // Only the handle the write went through learns its origin. Another handle on the same
            // directory gets 0, even if the same thread waits on it.
            k->addChangeLocked(k == writer ? origin : 0);
        }
    }

    // Whose write renamed this temporary file into place (writer null: nobody's here).
    std::pair<uint64_t, KeyChanges*> ownerOf(const std::string& tempName) {
        auto it = own_.find(tempName);
        if (it == own_.end()) return {0, nullptr};
        auto r = std::make_pair(it->second.origin, it->second.key);
        own_.erase(it);
        return r;
    }

    void dispatch(const char* buf, size_t len) {
        // Collected first so that the loop below can look one event ahead. The pointers refer into
        // buf and hold until the next read.
        std::vector<const inotify_event*> events;
        for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
            auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            events.push_back(e);
            at += sizeof(inotify_event) + e->len;
        }
        for (size_t i = 0; i < events.size(); ++i) {
            const inotify_event* e = events[i];
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every key may have changed, and no write can be told as own.
                own_.clear();
                movesFromTemp_.clear();
                for (auto& [wd, keys] : watches_)
                    addChange(wd, 0, nullptr);
                continue;
            }
            const std::string name = e->len ? std::string(e->name) : std::string();
            if (name.empty()) {
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                    selfGone(e->wd, e->mask);
                continue;
            }
            const bool temp = isTempName(name);
            if (e->mask & IN_MOVED_FROM) {
                if (temp) {
                    // Bounds the renames whose second half has not come. One whose entry was
                    // cleared is later counted with origin 0, so a writer may be woken by its own
                    // change.
                    if (movesFromTemp_.size() > kMaxPendingMoves) movesFromTemp_.clear();
                    movesFromTemp_[e->cookie] = name;
                    continue;
                }
                // A value or key moved to a temporary name is being deleted.
                if (i + 1 < events.size() && (events[i + 1]->mask & IN_MOVED_TO) &&
                    events[i + 1]->cookie == e->cookie && events[i + 1]->len &&
                    isTempName(events[i + 1]->name)) {
                    auto [origin, writer] = ownerOf(events[i + 1]->name);
                    addChange(e->wd, origin, writer);
                    ++i;
                } else {
                    addChange(e->wd, 0, nullptr);
                }
                continue;
            }
            if (temp || name[0] == '.') continue;
            if (e->mask & IN_MOVED_TO) {
                auto m = movesFromTemp_.find(e->cookie);
                if (m != movesFromTemp_.end()) {
                    // Example: with nobody waiting, thread 3 announces a temporary name and
                    // renames it with cookie 7. IN_MOVED_FROM stored the name under 7, ownerOf
                    // gives 3, and the writing handle's own_[3] grows by one while other handles
                    // count a foreign change.
                    auto [origin, writer] = ownerOf(m->second);
                    movesFromTemp_.erase(m);
                    addChange(e->wd, origin, writer);
                    continue;
                }
            }
            addChange(e->wd, 0, nullptr);
        }
    }

    void selfGone(int wd, uint32_t mask) {
        auto w = watches_.find(wd);
        if (w == watches_.end()) return;
        for (KeyChanges* k : w->second) {
            std::lock_guard<std::mutex> kg(k->mutex_);
            // A moved directory counts as changed but not as deleted. IN_IGNORED means the kernel
            // has already dropped the watch, so below the list goes as well and wd_ becomes -1,
            // which keeps detach from removing it again.
            if (mask & (IN_DELETE_SELF | IN_IGNORED)) k->deleted_ = true;
            k->addChangeLocked(0);
        }
        if (mask & IN_IGNORED) {
            for (KeyChanges* k : w->second)
                k->wd_ = -1;
            watches_.erase(w);
        }
    }

    std::mutex mutex_;
    alignas(inotify_event) char buf_[65536];
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    bool started_ = false;
    std::map<int, std::vector<KeyChanges*>> watches_;
    std::map<std::string, Own> own_;
    // Keyed by rename cookie and kept across reads, because the two halves of a rename can arrive
    // in different ones.
    std::map<uint32_t, std::string> movesFromTemp_;
    std::vector<KeyChanges*> polled_;
};

KeyChanges::KeyChanges(std::string path, bool pollOnly) : path_(std::move(path)) {
    struct stat st {};
    fileOnly_ = ::stat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    // Held open so that checkGoneLocked can read the link count of a directory whose path no
    // longer exists.
    if (!fileOnly_) selfFd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    polled_ = pollOnly || fileOnly_;
    if (!polled_ && !ChangeNotifier::instance().attach(this)) polled_ = true;
    if (polled_) baseline_ = fingerprint();
}

KeyChanges::~KeyChanges() {
    // Detaching comes first, so that no notifier pass can reach this object while it is torn down.
    ChangeNotifier::instance().detach(this);
    closeAll();
}

void KeyChanges::checkGoneLocked() {
    struct stat st {};
    // A removed directory can still be examined through the open descriptor and then has a link
    // count of 0. Testing deleted_ makes this count the removal once.
    if (deleted_ || !selfFd_ || ::fstat(selfFd_.get(), &st) != 0 || st.st_nlink > 0) return;
    deleted_ = true;
    addChangeLocked(0);
}

void KeyChanges::addChangeLocked(uint64_t origin) {
    if (origin == 0)
        ++foreign_;
    else
        ++own_[origin];
    bool fired = false;
    for (auto it = armed_.begin(); it != armed_.end();) {
        // An event armed by the thread that made the change stays armed. With events armed by
        // threads 2 and 5, a change of origin 5 sets the first only; origin 0 sets both.
        if (origin == 0 || origin != it->second) {
            it->first->set();
            it = armed_.erase(it);
            fired = true;
        } else {
            ++it;
        }
    }
    // The events just set have reported these changes, so the counts are cleared to keep the next
    // arm from firing for them again. A blocked thread still needs the counts to leave its loop
    // and clears them itself.
    if (fired && syncWaiters_.empty()) consumeLocked();
    cv_.notify_all();
}

bool KeyChanges::pendingForLocked(uint64_t self) const {
    if (foreign_ > 0 || (deleted_ && !deletedSeen_)) return true;
    for (auto& [thread, count] : own_)
        if (thread != self && count > 0) return true;
    return false;
}

void KeyChanges::consumeLocked() {
    foreign_ = 0;
    own_.clear();
    // From here on waitForChange and arm return false.
    if (deleted_) deletedSeen_ = true;
}

// Drains before locking, to respect the lock order and to credit this thread's earlier writes
// before it starts to wait. Also returns true when the key is closed during the wait.
bool KeyChanges::waitForChange() {
    const uint64_t self = currentThreadTag();
    if (!polled_) ChangeNotifier::instance().drain();
    std::unique_lock<std::mutex> l(mutex_);
    if (deletedSeen_) return false;
    // Registered before sleeping, so that noteOwnWrite sees a waiter and gives new writes origin
    // 0.
    syncWaiters_.push_back(self);
    while (!pendingForLocked(self) && !closed_) {
        if (polled_) {
            cv_.wait_for(l, kPollInterval);
            pollOnceLocked();
        } else {
            cv_.wait_for(l, kGoneCheckInterval);
            checkGoneLocked();
        }
    }
    syncWaiters_.erase(std::find(syncWaiters_.begin(), syncWaiters_.end(), self));
    if (!polled_) {
        // Changes made before this returns are reported with it, not once more later.
        l.unlock();
        ChangeNotifier::instance().drain();
        l.lock();
    }
    consumeLocked();
    return true;
}

bool KeyChanges::arm(kernel::EventObject* event) {
    const uint64_t self = currentThreadTag();
    if (!polled_) ChangeNotifier::instance().drain();
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (deletedSeen_) return false;
        if (pendingForLocked(self) || closed_) {
            consumeLocked();
            event->set();
            return true;
        }
        auto same = [&](auto& a) { return a.first == event; };
        // Arming the same event again replaces its entry, with the calling thread as the new
        // owner.
        armed_.erase(std::remove_if(armed_.begin(), armed_.end(), same), armed_.end());
        armed_.emplace_back(event, self);
    }
    ChangeNotifier::instance().pollArmed(this);
    return true;
}

void KeyChanges::disarm(kernel::EventObject* event) {
    std::lock_guard<std::mutex> l(mutex_);
    armed_.erase(
        std::remove_if(armed_.begin(), armed_.end(), [&](auto& a) { return a.first == event; }),
        armed_.end());
}

void KeyChanges::closeAll() {
    std::lock_guard<std::mutex> l(mutex_);
    // Stays set, so blocked waits end and a later arm sets its event at once.
    closed_ = true;
    for (auto& [event, thread] : armed_)
        event->set();
    armed_.clear();
    cv_.notify_all();
}

void KeyChanges::noteOwnWrite(const std::string& tempName) {
    // Temporary names matter only to the matching of inotify events. Polling sees just that the
    // fingerprint differs and counts that with origin 0.
    if (!polled_) ChangeNotifier::instance().noteOwnWrite(this, tempName);
}

void KeyChanges::forgetOwnWrite(const std::string& tempName) {
    if (!polled_) ChangeNotifier::instance().forgetOwnWrite(tempName);
}

std::string KeyChanges::fingerprint() const {
    auto stamp = [](const struct stat& st) {
        // The inode number tells a file replaced by rename even if its size is equal; ctime also
        // catches changes that leave the modification time alone.
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    };
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return "gone";
    if (fileOnly_) return stamp(st);
    kernel::UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return "gone";
    DIR* d = ::fdopendir(dir.get());
    if (!d) return "gone";
    const int fd = dir.release(); // the stream's now
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat es {};
        if (::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0)
            entries.push_back(std::string(e->d_name) + "=" + stamp(es));
    }
    ::closedir(d);
    // readdir promises no order; unsorted, an unchanged directory could look changed.
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (auto& e : entries)
        out += e + "\n";
    return out;
}

bool KeyChanges::pollOnceLocked() {
    std::string now = fingerprint();
    if (now == baseline_) return false;
    baseline_ = std::move(now);
    // A missing directory means that the key is deleted. A missing file counts as a change only,
    // and its return as another.
    if (baseline_ == "gone" && !fileOnly_) deleted_ = true;
    addChangeLocked(0);
    return true;
}

} // namespace registry
