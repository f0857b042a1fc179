/*
 * Sizes, empties and unmarks the vector behind a mailbox listing; references to entries end with
 * the next clear or allocate.
 */
#include "services/routing/MailboxEntryList.h"

#include <new>
#include <stdexcept>

void MailboxEntryList::clear() {
    // The swap frees the memory, which vector::clear would keep as capacity.
    std::vector<MailboxEntry>().swap(entries_);
}

bool MailboxEntryList::allocate(int32_t n) {
    clear();
    if (n <= 0) return n == 0;
    try {
        entries_.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        clear();
        return false;
    } catch (const std::length_error&) {
        clear();
        return false;
    }
    return true;
}

void MailboxEntryList::clearDeletedMarks() {
    for (MailboxEntry& e : entries_)
        e.deleted = 0;
}
