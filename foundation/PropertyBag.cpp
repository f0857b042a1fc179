/*
 * Implements the generic operations on a bag purely through the slots that describe and extraField
 * return, so a subclass need only expose its storage. Reads of a value of the wrong kind give 0 or
 * null.
 */
#include "foundation/PropertyBag.h"

#include "foundation/TextUtils.h"

namespace {
void copyValue(const ValueSlot& to, const ValueSlot& from) {
    // The target's kind decides what is copied; a source slot of another kind leaves 0 or an
    // absent value.
    if (uint32_t* d = to.asDword()) {
        const uint32_t* s = from.asDword();
        *d = s ? *s : 0;
    } else if (TextValue* t = to.asText()) {
        const TextValue* s = from.asText();
        *t = s ? dupNonBlank(*s) : std::nullopt;
    } else if (WordArrayValue* a = to.asWordArray()) {
        const WordArrayValue* s = from.asWordArray();
        *a = s ? *s : std::nullopt;
    }
}

void freeValue(const ValueSlot& slot) {
    if (uint32_t* d = slot.asDword()) *d = 0;
    if (TextValue* t = slot.asText()) t->reset();
    if (WordArrayValue* a = slot.asWordArray()) a->reset();
}

} // namespace

uint32_t PropertyBag::getInt(int32_t i) {
    const uint32_t* d = describe(i).asDword();
    return d ? *d : 0;
}

const std::string* PropertyBag::getString(int32_t i) {
    const TextValue* t = describe(i).asText();
    // The pointer refers to the bag's own string, so it must not be kept past a change to that
    // value.
    return t && *t ? &**t : nullptr;
}

uint32_t* PropertyBag::intPtr(int32_t i) {
    return describe(i).asDword();
}

TextValue* PropertyBag::stringPtr(int32_t i) {
    return describe(i).asText();
}

int32_t PropertyBag::copyFrom(PropertyBag& other) {
    // This bag is emptied before the source is read, so other has to be a different bag.
    freeValues();
    for (int32_t i = 0; i < fieldCount(); ++i)
        copyValue(describe(i), other.describe(i));
    for (int32_t i = 0; i < extraFieldCount(); ++i)
        copyValue(extraField(i), other.extraField(i));
    return afterLoad();
}

void PropertyBag::freeValues() {
    for (int32_t i = 0; i < fieldCount(); ++i)
        freeValue(describe(i));
    for (int32_t i = 0; i < extraFieldCount(); ++i)
        freeValue(extraField(i));
}
